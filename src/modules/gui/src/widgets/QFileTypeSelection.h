#pragma once

#include <QList>
#include <QListWidget>

// A check list of export file types, by their ids in the shared export lists.
class QFileTypeSelection : public QListWidget
{
    Q_OBJECT

public:
    explicit QFileTypeSelection(QWidget *parent = nullptr);

    // Appends a row for the file type id with its export name.
    void addFileType(int id, bool checked);
    bool isChecked(int id) const;
    QList<int> typeIds() const { return ids_; }

signals:
    void checkStateChanged(int id);

public slots:
    void onCheckChanged(QListWidgetItem *item);
    void clear();

private:
    QList<int> ids_;
};
