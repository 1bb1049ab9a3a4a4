// Opening and closing projects and the list of recently opened ones.

#include "mainwindow/mainwindow.h"

#include "dialogs/ProjectInfoPage.h"
#include "import/MVCImportView.h"
#include "jobs/MVCJobList.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "mvc/StandInViews.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"
#include "views/MVCHistoryViewDock.h"
#include "views/MVCViewer2d.h"
#include "views/QVisibilityEditor.h"
#include "widgets/StandardMessages.h"
// The element model declares the element pointer's meta type already.
#define VYX_ELEMENT_PTR_METATYPE
#include "StatisticsHandler.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QMap>
#include <QMenu>

namespace {

// Opens, closes and re-reads projects for the main window and rebuilds the menu of recent ones. A
// project opens in stages: the project file and its scan index are read and checked, both are
// handed to the project manager, a new model is filled from the index, and the windows are
// arranged according to whether the index is registered. An open project is closed first, and that
// close can end the opening. Closing passes an answer code from the question step to the closing
// step, which may open the same project again and then reports that it was not closed.
constexpr double kCurrentKtpVersion = 3.3;
constexpr int kMaxRecent = 7;
constexpr int kRecentLabelChars = 50;
constexpr double kLargeExtent = 1000;

// The end of a path is kept because it holds the file name. A path of 60 characters becomes three
// dots and its last 47, so the label has exactly 50.
QString recentLabel(const QString &path)
{
    if (path.size() <= kRecentLabelChars)
        return path;
    return QStringLiteral("...") + path.right(kRecentLabelChars - 3);
}

} // namespace

// Brings the project's layouts, and those nested in them, to the current format by working through
// a list that grows as it goes. Returns true only if every layout was converted; only then is the
// new version written to the project file.
bool MainWindowMireveld::convertLayouts(const std::shared_ptr<KtpFileHandler> &ktp)
{
    QStringList names, paths;
    QList<bool> standard;
    ktp->getLayoutReferences(names, paths, standard, 0, false);
    QStringList failed;
    // The list grows with the layouts shown inside layouts; a layout named
    // again (sections pointing back at it) is converted once only.
    for (int i = 0; i < paths.size(); ++i) {
        // Taken as a copy, since appending to the list further down may move its contents.
        const QString path = paths.at(i);
        qDebug() << "*** Convert ZYB: " << path;
        ZybFileHandler converter;
        if (!converter.updateZybFile(path)) {
            qDebug() << "ERROR: Failed to update ZYB";
            failed << path;
            continue;
        }
        if (!converter.saveXMLFile(QString(), false)) {
            qDebug() << "ERROR: Failed to save updated ZYB";
            failed << path;
            continue;
        }
        // The nested layouts are looked up in a fresh handler that reads the file just saved, so
        // the save has to come first. A layout that fails at any step adds no nested ones.
        ZybFileHandler reread;
        if (!reread.readXMLFile(path)) {
            qDebug() << "ERROR: Failed to reread ZYB";
            failed << path;
            continue;
        }
        reread.parseAnnoElements();
        for (const std::shared_ptr<Element> &e : qAsConst(reread.elements)) {
            // Only sections that name an output file lead to another layout. If A shows B, the
            // list grows from A to A, B; when B points back at A, nothing is added and the loop
            // ends.
            auto section = std::dynamic_pointer_cast<ElementBaseSection>(e);
            if (!section || section->getOutputFile().isEmpty() ||
                paths.contains(section->getOutputFile()))
                continue;
            paths << section->getOutputFile();
            qDebug() << "Append: " << section->getOutputFile();
        }
    }
    if (!failed.isEmpty()) {
        // The project stays at its old version, so the next opening tries
        // the conversion again instead of treating the layouts as current.
        qWarning() << Q_FUNC_INFO << "layouts not converted:" << failed;
        StandardMessages::getInstance()->showMessage(219, nullptr, {QVariant(failed.join(", "))});
        return false;
    }
    // Reached only with no failures. Raising the version after a partial conversion would stop the
    // question from being asked at the next opening.
    ktp->setVersion(kCurrentKtpVersion);
    ktp->saveXMLFile();
    return true;
}

// Returns true once the project is set up in the window, and false if the user or a failed check
// stops it. With warn false, a registered project that lacks its standard views is opened without
// a message and without generating them.
bool MainWindowMireveld::openKtpProject(QString fpath, bool warn)
{
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    // Remembered before any check, so the next file dialog starts in this folder even if the
    // project does not open.
    config->setQString(QStringLiteral("KTPPath"), QFileInfo(fpath).path());
    config->saveXMLFile();
    if (!fpath.endsWith(QStringLiteral(".ktp")))
        return false;

    ProjectManager *pm = manager();
    if (!pm)
        return false;
    // A false here also covers the case where the user had the old project read again: it stays
    // open and the new one is not opened.
    if (pm->getKtpHandler() && !onCloseProjectFile())
        return false;

    qDebug() << "Open Project:  " << fpath;
    StandardMessagesHelper progress(313, this);
    std::shared_ptr<StandardMessages> messages = StandardMessages::getInstance();

    auto ktp = std::make_shared<KtpFileHandler>();
    if (!ktp->readXMLFile(fpath)) {
        qDebug() << "KTP File Invalid";
        messages->showMessage(214);
        return false;
    }
    // A project of version 3.2 asks, one of 3.3 does not. Declining gives up the opening; after
    // agreeing, the opening goes on even if some layouts could not be converted.
    if (ktp->getVersion() < kCurrentKtpVersion) {
        if (QuestionMessage::question(516, QApplication::activeWindow(),
                                      QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return false;
        convertLayouts(ktp);
    }

    auto index = std::make_shared<vyx::VYXx>();
    // Only the first source path is read as the index. Without one, the project cannot open.
    const QStringList sources = ktp->getScanSourcePaths();
    if (sources.isEmpty() || !index->readXMLFile(sources.first())) {
        qDebug() << "VYXX File can not be read";
        messages->showMessage(214);
        return false;
    }
    if (!index->checkIntegrity(false)) {
        messages->showMessage(216, nullptr, {QVariant(index->getMissingScanFiles(false))});
        return false;
    }
    const QStringList repaired = index->repair();
    if (!repaired.isEmpty()) {
        // The project opens with the repair either way; an index that kept
        // another program's change instead says so.
        indexsave::saveOrTell(*index, tr("The repair of the scan index"), this);
        messages->showMessage(250, nullptr, {QVariant(repaired)});
    }
    // The fallback name ends at the first dot: Hall.v2.ktp gives Hall. It is set on the handler in
    // memory and not saved at this point.
    if (ktp->getProjectName().isEmpty())
        ktp->setProjectName(QFileInfo(ktp->getFilePath()).baseName());
    if (ktp->getOperator().isEmpty())
        ktp->setOperator(config->getQString(QStringLiteral("WebExport_Team"), QString()));

    // The manager gets the handler and the index only after both passed their checks, so an
    // earlier return leaves it without a half-read project.
    pm->setKtpHandler(ktp);
    pm->setVYXx(index);
    // What looks left over may be the other program's save or job copy
    // under way.
    if (pm->session().isOpenElsewhere())
        messages->showMessage(393, this);
    else
        pm->session().removeLeftovers();
    const bool registered = index->isRegistered();
    qDebug() << "Registered VYXX: " << registered;
    if (registered && ktp->getProjectType() == 0) {
        // Each of the first three rows holds a lower and an upper bound. A row from 0 to 1200
        // exceeds the limit of 1000; the message appears once, however many rows do.
        const cv::Mat box = index->getProjectBoundingBox(-1, false);
        if (!box.empty() && box.rows >= 3 && box.cols >= 2) {
            bool large = false;
            for (int r = 0; r < 3; ++r)
                large = large || box.at<double>(r, 1) - box.at<double>(r, 0) > kLargeExtent;
            if (large)
                messages->showMessage(326);
        }
    }

    MVCModelBase *model = pm->requestNewModel();
    // Has to follow the handover of the project handler, as it refreshes the window title and the
    // recent list for the open project.
    onKtpOpened();
    // View updates stay off while the imports fill the model. There is no return before they are
    // switched on again, and an added one would have to restore them.
    model->setViewUpdateEnabled(false);
    pm->importRegistrationTag(index);
    pm->importScansTag(index);
    pm->importGeodeticsTag(index);
    std::shared_ptr<Element> settings =
        ElementFactory::getInstance()->createElement(ElementType::View3D);
    if (settings) {
        pm->initElement(settings);
        model->addElement(settings, false);
    }
    pm->adjustGrid();
    model->setViewUpdateEnabled(true);

    QStringList names, paths;
    QList<bool> standard;
    if (!registered) {
        mdiArea->switchViewMode(1);
        showImportRegistration();
        pm->getSingletonView(WTypeRegSplit, nullptr);
    } else {
        mdiArea->switchViewMode(0);
        ktp->getLayoutReferences(names, paths, standard, 0, true);
        // The index moves on only after a success. A layout that does not open is taken out of
        // both lists and the next one slides into its place, so afterwards the paths are just the
        // layouts that opened.
        for (int i = 0; i < paths.size();) {
            if (openLayoutFile(paths.at(i), 1)) {
                ++i;
                continue;
            }
            names.removeAt(i);
            paths.removeAt(i);
        }
        // The layouts the user made come back as jobs, without windows.
        pm->session().restoreLayoutJobs();
        mdiArea->tileSubWindows();
    }

    updateGeometry();
    // Pending layout events run before the viewers update their resolution, and again before they
    // fit their content, so both steps work with settled window sizes.
    QCoreApplication::processEvents();
    QList<MVCViewer2d *> viewers;
    for (QMdiSubWindow *sub : mdiArea->subWindowList(QMdiArea::CreationOrder))
        if (auto *viewer = qobject_cast<MVCViewer2d *>(sub->widget()))
            viewers << viewer;
    for (MVCViewer2d *viewer : qAsConst(viewers))
        viewer->updateViewRes();
    QCoreApplication::processEvents();
    for (int i = 0; i < viewers.size(); ++i) {
        // The list is in creation order, so the focus goes to the planar viewer created first.
        if (i == 0)
            viewers.at(i)->setFocus(Qt::OtherFocusReason);
        viewers.at(i)->fitInView();
    }
    QCoreApplication::processEvents();
    if (MVCControllerBase *controller = pm->getController())
        controller->setTool(MVCControllerBase::SelectTool, nullptr);

    if (!registered) {
        model->updateElements({});
        std::shared_ptr<ElementRegistration> registration = pm->getRegistrationElement();
        registration->setSelected(true);
        model->addElement(registration, false);
    } else {
        // The element the index's registration tag made is not the user's
        // choice: a registered project opens with nothing selected.
        std::shared_ptr<ElementRegistration> registration = pm->getRegistrationElement();
        if (registration && registration->isSelected()) {
            // The flag is changed before the element is handed to the model, so the model receives
            // it already deselected.
            registration->setSelected(false);
            model->addElement(registration, false);
        }
        // Counts the layouts that really opened: if one of three failed, two remain and the
        // message appears. Generation also needs at least one scan in the index.
        if (warn && paths.size() != 3) {
            qDebug() << "Number of Standard views available: " << paths.size();
            messages->showMessage(210, this);
            for (int id : {DockJobEditor, DockJobList})
                if (QWidget *w = dockMap.value(id))
                    w->setVisible(true);
            if (!index->getScanIDs().isEmpty())
                onGenerateStandardViews(false);
        }
        if (index->getScanIDs().isEmpty())
            if (auto *importer = qobject_cast<MVCImportView *>(dockMap.value(DockImporter))) {
                importer->setVisible(true);
                model->updateView(importer, {});
            }
    }
    if (auto *page = qobject_cast<ProjectInfoPage *>(dockMap.value(DockProjectInfo)))
        page->reset();
    // The Layers list belongs to the window and outlives the project it was
    // last set for: it says what the views show of this one.
    if (QVisibilityEditor *layers = getVisibilityEditor()) {
        // A type counts as shown if at least one of its elements is visible: one hidden and one
        // visible element give true. Only types whose entry in the list differs are changed.
        QMap<int, bool> shown;
        for (const std::shared_ptr<Element> &e : model->getAllElements(true))
            shown[e->getType()] = shown.value(e->getType()) || e->isVisible();
        for (auto it = shown.cbegin(); it != shown.cend(); ++it)
            if (layers->isTypeVisible(it.key()) != it.value())
                layers->onVisibilityChanged(it.key(), it.value());
    }
    StatisticsHandler::getInstance()->addToQueue(
        QStringLiteral("/Statistics/System/ProjectsOpened"), QVariant());
    return true;
}

// Lets the user pick a project or a single layout. A layout opens only into a project that is
// already open, and one whose file is locked is refused with its own message.
bool MainWindowMireveld::onOpenProjectFile()
{
    const QString filter = tr("All supported") + QStringLiteral(" (*.ktp; *.zyb)") +
                           QStringLiteral(";; KTP (*.ktp)") + QStringLiteral(";; ZYB (*.zyb)");
    const QString start =
        ConfigFileHandler::getInstance()->getQString(QStringLiteral("KTPPath"), QString());
    const QString file = QFileDialog::getOpenFileName(this, tr("Open project file"), start, filter);
    if (file.isEmpty())
        return false;
    if (auto *importer = qobject_cast<MVCImportView *>(dockMap.value(DockImporter)))
        importer->resetImportGUIValues();
    const QString lower = file.toLower();
    std::shared_ptr<StandardMessages> messages = StandardMessages::getInstance();
    if (lower.endsWith(QStringLiteral(".ktp"))) {
        if (openKtpProject(file, true))
            return true;
        messages->showMessage(214);
        return false;
    }
    if (lower.endsWith(QStringLiteral(".zyb"))) {
        ProjectManager *pm = manager();
        if (!pm)
            return false;
        if (pm->getKtpHandler() && pm->isLockedFile(file)) {
            messages->showMessage(301, this);
            return false;
        }
        if (pm->getKtpHandler() && openLayoutFile(file, 1))
            return true;
        messages->showMessage(218);
    }
    return false;
}

// True means that no project is left open. The question comes before anything is closed, so after
// Cancel the job queue and the docks are untouched.
bool MainWindowMireveld::onCloseProjectFile()
{
    const int answer = registrationOnClose();
    return answer != QMessageBox::Cancel && closeProjectFile(answer);
}

// NoButton means that a plain close may follow, because there is no project or its registration
// was saved. Any other result is the user's answer to the refused save.
int MainWindowMireveld::registrationOnClose()
{
    ProjectManager *pm = manager();
    if (!pm || !pm->getKtpHandler() || pm->saveRegistrationForClose())
        return QMessageBox::NoButton;
    return leaveWithoutSaving();
}

int MainWindowMireveld::leaveWithoutSaving()
{
    // A save the scan index refused would be refused again at every try:
    // the user leaves by dropping the changes made here, either with the
    // project read again or closed, or keeps it open with its jobs. A
    // project another program removed cannot be read again: it is closed
    // or kept.
    ProjectManager *pm = manager();
    // Agreeing gives YesToAll rather than Yes, because closeProjectFile reads the project again
    // after Yes, which is impossible for one that is gone.
    if (pm && pm->isProjectGone())
        return QuestionMessage::question(519, this, QMessageBox::Yes | QMessageBox::No) ==
                       QMessageBox::Yes
                   ? QMessageBox::YesToAll
                   : QMessageBox::Cancel;
    const int choice = QuestionMessage::question(518, this, QMessageBox::Yes | QMessageBox::No);
    // Every reply other than Yes and YesToAll becomes Cancel, so callers have just three results
    // to handle.
    return choice == QMessageBox::Yes || choice == QMessageBox::YesToAll ? choice
                                                                         : QMessageBox::Cancel;
}

// NoButton tries a normal close, YesToAll drops the changes and closes, Yes drops them and reads
// the project again. Cancel must be filtered out by the caller: passed in, it would take the
// dropping path.
bool MainWindowMireveld::closeProjectFile(int answer)
{
    ProjectManager *pm = manager();
    // Every way a project closes (the menu, another project opened, an
    // import) ends the job queue first: a job started after the close would
    // write into a project no longer open.
    if (auto *jobs = qobject_cast<MVCJobList *>(dockMap.value(DockJobList)))
        jobs->endQueue();
    QString reload;
    {
        // The inner block ends the closing message before the reload begins, which shows a
        // progress message of its own.
        StandardMessagesHelper progress(228, this);
        cadConnectAction->setChecked(false);
        cadConnectAction->setEnabled(false);
        if (QWidget *importer = dockMap.value(DockImporter))
            importer->setVisible(false);
        if (!pm)
            return true;
        if (answer == QMessageBox::NoButton) {
            if (pm->closeProject())
                return true;
            // Refused only now, by a save of another program since the
            // question: asked again, the jobs already ended.
            if (!pm->isKeptOpenByIndex() || !pm->getKtpHandler())
                return false;
            answer = leaveWithoutSaving();
            if (answer == QMessageBox::Cancel)
                return false;
        }
        // Read before the close, while the handler is still there to give the path.
        const QString path = pm->getKtpHandler() ? pm->getKtpHandler()->getFilePath() : QString();
        if (!pm->closeProject(ProjectManager::IndexOnClose::Drop))
            return false;
        if (answer == QMessageBox::YesToAll || path.isEmpty())
            return true;
        reload = path;
    }
    // Open again, the project is not closed for whoever asked to close it.
    openKtpProject(reload, true);
    return false;
}

// Enables the controls that need a project and refreshes what shows its data; onKtpClosed is the
// counterpart that disables them.
void MainWindowMireveld::onKtpOpened()
{
    for (QAction *a : qAsConst(projectActions))
        a->setEnabled(true);
    for (QWidget *w : qAsConst(projectWidgets))
        w->setEnabled(true);
    const MireveldApplication *app = MireveldApplication::instance();
    if (app && app->edition == 2) {
        // Relies on the order of the list: the widget reserved for this edition must be the last
        // one added, and the list must not be empty.
        projectWidgets.last()->setVisible(true);
        for (QAction *a : qAsConst(velmoraActions))
            a->setEnabled(true);
    }
    for (int id : {DockJobEditor, DockJobList})
        if (QWidget *w = dockMap.value(id)) {
            w->setVisible(true);
            w->setEnabled(true);
        }
    if (auto *page = qobject_cast<ProjectInfoPage *>(dockMap.value(DockProjectInfo)))
        page->reset();
    mdiArea->switchViewMode(0);
    QCoreApplication::processEvents();
    updateGeometry();
    QCoreApplication::processEvents();
    updateWindowTitle();
    updateRecentOpened();
}

void MainWindowMireveld::onKtpClosed()
{
    QCoreApplication::processEvents();
    for (QAction *a : qAsConst(projectActions))
        a->setEnabled(false);
    for (QWidget *w : qAsConst(projectWidgets))
        w->setEnabled(false);
    for (int id : {DockJobEditor, DockJobList})
        if (QWidget *w = dockMap.value(id)) {
            w->setVisible(false);
            w->setEnabled(false);
        }
    if (auto *page = qobject_cast<ProjectInfoPage *>(dockMap.value(DockProjectInfo)))
        page->reset();
    updateWindowTitle();
    QCoreApplication::processEvents();
}

// Puts the open project at the top of the stored list and rebuilds the menu from it. With no
// project open, the list is only trimmed and shown.
void MainWindowMireveld::updateRecentOpened()
{
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    QStringList list = config->getQStringList(QStringLiteral("RecentOpenedKTP"), QStringList());
    if (std::shared_ptr<KtpFileHandler> ktp = openKtp()) {
        list.prepend(ktp->getFilePath());
        // The search starts at 1 to skip the entry just added. With A, B, C stored, opening B
        // gives B, A, B, C and then B, A, C.
        const int again = list.indexOf(list.first(), 1);
        if (again > 0)
            list.removeAt(again);
    }
    // A new project on a full list makes eight entries, and the one opened longest ago drops out.
    while (list.size() > kMaxRecent)
        list.removeLast();
    config->setQStringList(QStringLiteral("RecentOpenedKTP"), list);
    config->saveXMLFile();

    // The pointers are dropped first, because clearing the menu deletes the actions it owns.
    recentActions_.clear();
    recentMenu_->clear();
    for (const QString &path : qAsConst(list)) {
        QAction *action = recentMenu_->addAction(recentLabel(path));
        connect(action, &QAction::triggered, this, &MainWindowMireveld::onMenuAction);
        // Kept in the order of the stored list, since a shortened label no longer contains the
        // full path.
        recentActions_ << action;
    }
}
