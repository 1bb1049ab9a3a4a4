#pragma once

#include <QAbstractTableModel>
#include <QList>

#include <memory>

class Element;
class QLabel;
class QProgressBar;
class QPushButton;

// The rows of the job list: one job per row with its name label, progress
// bar and start/stop button, shown by the list's table as index widgets. A
// row's look follows only its job's status, selection, output file, name and
// type at the last refresh.
class JobTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column : int
    {
        ButtonColumn = 0,
        LabelColumn = 1,
        BarColumn = 2,
        ColumnCount = 3
    };

    explicit JobTableModel(QObject *parent = nullptr);
    ~JobTableModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    std::shared_ptr<Element> getElement(int row) const;
    int getRow(std::shared_ptr<Element> elem) const;
    void updateJobRow(std::shared_ptr<Element> elem);

    // A new row at the end, refreshed; its widgets belong to the caller's
    // view once placed there. The row number.
    int addJob(std::shared_ptr<Element> elem);
    // False when the job has no row.
    bool removeJob(std::shared_ptr<Element> elem);
    void clearJobs();

    QPushButton *getButton(int row) const { return buttons_.value(row); }
    QProgressBar *getBar(int row) const { return bars_.value(row); }
    QLabel *getLabel(int row) const { return labels_.value(row); }

    // The text the progress bar of a job shows while it is not running.
    static QString jobKindText(const std::shared_ptr<Element> &elem);
    // Why a job with this status failed, in the user's words; empty for a
    // status that is no failure.
    static QString failureText(int status);

signals:
    void startStopIndex(int row);

public slots:
    void onStartPressed();
    void setEnableAllJobs(bool val = true);
    void setEnableJob(int row, bool val = true);

private:
    QList<std::shared_ptr<Element>> jobs_;
    QList<QPushButton *> buttons_;
    QList<QProgressBar *> bars_;
    QList<QLabel *> labels_;
};
