#pragma once

#include <QAbstractTableModel>
#include <QList>

#include <memory>

class Element;

// A table of elements for the import view's registration tables: name
// (editable), type, status and scan id, one row per element.
class ElementTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit ElementTableModel(QObject *parent = nullptr);

    QList<std::shared_ptr<Element>> &getElementList() { return elements; }
    void setElementList(const QList<std::shared_ptr<Element>> &list);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    QList<std::shared_ptr<Element>> elements;
};
