#pragma once

#include "jobs/JobProcessHelper.h"
#include "mvc/MVCBase.h"

#include <QDockWidget>
#include <QHash>
#include <QList>
#include <QModelIndex>
#include <QPoint>
#include <QStringList>

#include <memory>

class ElementScan;
class JobTableModel;
class ProjectManager;
class QPushButton;
class QTableView;

// The job list dock: every processing element of the open project as a row,
// started, stopped and followed through the job runner, post-processed when
// it ends, and edited through the table's context menus.
class MVCJobList : public QDockWidget, public MVCViewBase
{
    Q_OBJECT

public:
    explicit MVCJobList(QWidget *parent = nullptr);
    ~MVCJobList() override;

    // Off: the jobs that are not hidden; on: only the hidden ones.
    virtual bool isShowHidden() const { return showHidden_; }
    virtual void setShowHidden(bool value) { showHidden_ = value; }

    // The list keeps the project of the model it is handed after the model
    // goes: a closing project takes the model away before the list has done
    // with it (a transform job's product opens as the next project).
    void setModel(MVCModelBase *value) override;
    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;

    // Before the project closes: every waiting job is taken off, the running
    // one stopped, the runner waited for, and what it told of its jobs
    // handled while the project is still whole. No layout is opened for a
    // job that ends meanwhile.
    void endQueue();

    void openJobResult(std::shared_ptr<Element> elem);
    void onContextMenuRequestMulti(const QPoint &pos, QList<std::shared_ptr<Element>> &jobs);
    void onContextMenuRequestSingle(const QPoint &pos);

    JobProcessHelper *getJobHelper() const { return jobHelper_; }
    JobTableModel *getJobModel() const { return jobModel_; }
    QTableView *getTableView() const { return tableView_; }
    QPushButton *getProcessButton() const { return processButton_; }

public slots:
    void updateViewMode();
    void onUpdateStatusElement(std::shared_ptr<Element> elem, QString msg, float part, float base);
    bool preProcess(std::shared_ptr<Element> elem);
    bool preProcessRegistration(std::shared_ptr<Element> elem);
    void onProcessAll(int type = ElementType::Abstract);
    void onProcessElem(std::shared_ptr<Element> elem);
    // A view's request that its job run: unlike the row's button it never
    // takes the job off or stops it. True when the job runs, waits or is
    // still the runner's (a job ending now: its end brings the view back);
    // false when the list could not take it (a tool is busy).
    bool onStartElem(std::shared_ptr<Element> elem);
    void onProcessRow(int row);
    void onJobStateChanged(std::shared_ptr<Element> elem, JobProcessHelper::JobState state);
    void onContextMenuRequest(QPoint pos);
    void onSelected(QModelIndex index);
    void onOpen(QModelIndex index);

protected:
    // The main window's project actions.
    virtual bool openLayoutFile(const QString &file);
    virtual void openSinglePanoView(std::shared_ptr<ElementScan> scan);
    virtual void generateStandardViews();
    virtual void openProject(const QString &ktpFile);

private:
    // The open project's model, controller and hub; null without a project.
    MVCModelBase *projectModel() const;
    MVCControllerBase *projectController() const;
    ProjectManager *hub() const;
    // The controller's tool is busy: it is told to finish, and true.
    bool finishBusyTool();
    void notify(const std::shared_ptr<Element> &elem, bool withChildren = false);
    void addRow(const std::shared_ptr<Element> &elem);
    bool isHidden(const std::shared_ptr<Element> &elem) const;
    void showRowFor(int row);
    // Widens the Job column to the widest name of the rows shown.
    void fitJobColumn();
    void onJobFinished(std::shared_ptr<Element> elem);
    // Selects the job as a click with these keys does in a list.
    void selectJobs(const std::shared_ptr<Element> &job, Qt::KeyboardModifiers keys);
    // Tells the user what a finished job noted on its element (a product it
    // could not write, a limit it reached), and the disabled scans it read.
    void showJobNote(const std::shared_ptr<Element> &elem, const QStringList &disabled);
    // Queues the job with the project as the user left it; false when the
    // runner did not take it. A job that names scans disabled now is noted,
    // to be told when it ends.
    bool enqueueJob(const std::shared_ptr<Element> &job,
                    const std::shared_ptr<const QString> &projectState);
    void onRegistrationPrepared(std::shared_ptr<Element> elem);
    // The messages of a registration's findings in status; false when it
    // holds none of them.
    bool tellRegistrationFindings(int status);
    // A job that ended without its result, and why as its status says.
    void tellJobFailed(const std::shared_ptr<Element> &elem, int status);
    void autoOpenAndMerge(std::shared_ptr<Element> elem);
    void onEditJob(std::shared_ptr<Element> elem);
    void deleteJobs(const QList<std::shared_ptr<Element>> &jobs);
    void deleteNonProcessed();
    void showInFolder(std::shared_ptr<Element> elem, const QString &displayFile);

    JobProcessHelper *jobHelper_ = nullptr;
    JobTableModel *jobModel_ = nullptr;
    QTableView *tableView_ = nullptr;
    QPushButton *processButton_ = nullptr;
    bool showHidden_ = false;
    // Set while endQueue handles what the runner told.
    bool ending_ = false;
    // The disabled scans each queued or running job names, as told when it ends.
    QHash<const Element *, QStringList> disabledNamed_;
    // The job a Shift click extends the selection from.
    std::weak_ptr<Element> anchor_;
};
