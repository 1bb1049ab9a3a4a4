// The import view's context menus on an open project without files: scans
// in the list and cluster tree, the registration scan table, and the feature
// searches and registration runs they hand to the job list.

#include "BaseProcessTask.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"
#include "import/MVCImportView.h"
#include "import/ScanRepresentationWidget.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/ElementTableModel.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "project/TaskRegistry.h"
#include "projectfiles/KtpFileHandler.h"
#include "views/QClusterTreeView.h"

#include <QApplication>
#include <QListWidget>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

namespace {

// Feature searches that end at once, so the queued jobs can be followed.
class InstantTask : public BaseProcessTask
{
public:
    // One instance serves all tests of the process; the getter that SetUp puts into the registry
    // hands out this same task.
    static std::shared_ptr<InstantTask> getInstance()
    {
        static std::shared_ptr<InstantTask> task = std::make_shared<InstantTask>();
        return task;
    }

protected:
    void run() override
    {
        // The empty work still goes through the base class's runTask, so a queued search takes the
        // normal path of a job without looking for features.
        runTask([] {});
    }
};

// Gives each test a main window with its job list, a new project model and an import view. The
// view is not registered with the model here: tests that check how it follows the model do that
// themselves, and the others fill the list, tree or table by hand, so nothing but the test decides
// which rows exist.
class ImportMenus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The project manager is a singleton that outlives a single test, so the controller is
        // created only when there is none yet.
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
        model = pm()->requestNewModel();
        pm()->setKtpHandler(std::make_shared<KtpFileHandler>());
        jobs = qobject_cast<MVCJobList *>(window->getDock(DockJobList));
        ASSERT_TRUE(jobs);
        jobs->setModel(model);
        model->registerView(jobs);
        // The registry is shared by the whole process. The real getter is kept before it is
        // replaced, so that TearDown can put it back for later tests.
        featureSearchTask = TaskRegistry::forType(ElementType::FeatureFind);
        TaskRegistry::setForType(ElementType::FeatureFind, [] {
            return std::shared_ptr<BaseProcessTask>(InstantTask::getInstance());
        });
        view = std::make_unique<MVCImportView>(&pm()->session());
        view->installContextMenus();
        // Tall enough to leave free space below a few rows, which the test for a click under the
        // last row needs.
        view->resize(800, 1400);
        view->show();
        reg = pm()->getRegistrationElement();
        // Starts from a registration that is not computed; a finished one makes the menu ask
        // before it changes the origin.
        reg->setFinished(false);
    }
    void TearDown() override
    {
        // Jobs are stopped and waited for first, while the model, the task getter and the window
        // they may use still exist. The view goes before the project is closed, and the window,
        // which holds the job list, goes last.
        jobs->getJobHelper()->dequeueAndStop(nullptr);
        jobs->getJobHelper()->wait(60000);
        TaskRegistry::setForType(ElementType::FeatureFind, featureSearchTask);
        model->unregisterView(jobs);
        view.reset();
        pm()->closeProject();
        window->detachProject();
        window.reset();
    }
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    // Without a parent the scan goes directly under the registration. Name, id and status are set
    // before the model learns of the scan, so views that are told of it find it complete.
    std::shared_ptr<ElementScan> scan(const QString &name, qint64 id, int status = 0,
                                      std::shared_ptr<Element> parent = nullptr)
    {
        auto s = std::make_shared<ElementScan>();
        s->setName(name);
        s->setScanID(id);
        s->setRegStatus(status);
        (parent ? parent : std::static_pointer_cast<Element>(reg))->addChild(s);
        model->addElement(s, false);
        return s;
    }
    // A job that reads the given scans.
    std::shared_ptr<ElementProcessable> jobUsing(const QList<qint64> &used)
    {
        auto e = std::dynamic_pointer_cast<ElementProcessable>(
            ElementFactory::getInstance()->createElement(ElementType::CloudExport));
        e->setUsedScans(used);
        model->addElement(std::dynamic_pointer_cast<Element>(e), false);
        return e;
    }
    // The centre of a row in the coordinates of the list's viewport, as the context menu slot
    // takes it. The row has to exist.
    QPoint listRow(int row)
    {
        QListWidgetItem *item = view->lw_scans->item(row);
        return view->lw_scans->visualItemRect(item).center();
    }
    // Names in the order of the view's rows, so the sort tests can compare them directly.
    QStringList listNames()
    {
        QStringList names;
        for (ScanRepresentationWidget *r : view->rows())
            names << r->scan_->getName();
        return names;
    }
    // A tree item for the element, selected.
    void selectInTree(const std::shared_ptr<Element> &elem)
    {
        // Stands in for the tree's own filling in tests that do not register the view. The element
        // is stored under the first user role, where the menu code looks for it.
        auto *item = new QStandardItem(elem->getName());
        item->setData(QVariant::fromValue(elem), Qt::UserRole + 1);
        // The item has a valid index only once it is in the model, so it is appended before it is
        // selected.
        view->clusterModel->appendRow(item);
        view->tv_cluster->selectionModel()->select(item->index(), QItemSelectionModel::Select);
        // Sets the current index as well as the selection, so the menu finds the element whichever
        // of the two it reads.
        view->tv_cluster->selectionModel()->setCurrentIndex(item->index(),
                                                            QItemSelectionModel::Select);
    }
    void waitForJobs()
    {
        // A failed assertion here leaves only this helper; the calling test goes on with its own
        // checks.
        ASSERT_TRUE(jobs->getJobHelper()->wait(60000));
        // The results of finished jobs reach the views through the event loop. The second round
        // takes up what handlers of the first may have queued.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Owns the docks, so the plain jobs pointer below is valid only until TearDown resets the
    // window.
    std::unique_ptr<MainWindowMireveld> window;
    MVCModelBase *model = nullptr;
    MVCJobList *jobs = nullptr;
    std::unique_ptr<MVCImportView> view;
    std::shared_ptr<ElementRegistration> reg;
    TaskRegistry::Getter featureSearchTask;
};

// The cluster tree shows the registration's clusters with their scans, and
// follows a change of the tree's shape without losing the user's selection
// on other changes.
TEST_F(ImportMenus, TheClusterTreeShowsClustersWithTheirScans)
{
    auto north = std::make_shared<ElementTransform>();
    north->setName("North");
    reg->addChild(north);
    model->addElement(north, false);
    const auto a = scan("a", 1, 0, north);
    scan("b", 2, 0, north);
    view->setModel(model);
    model->registerView(view.get());
    // Registering alone does not replay what the model already holds; this call fills the view the
    // first time.
    model->updateView(view.get(), {});
    QCoreApplication::processEvents();
    QStandardItemModel *tree = view->tv_cluster->getItemModel();
    ASSERT_EQ(tree->rowCount(), 1);
    EXPECT_EQ(tree->item(0)->text(), "North");
    ASSERT_EQ(tree->item(0)->rowCount(), 2);

    const QModelIndex first = tree->item(0)->child(0)->index();
    view->tv_cluster->selectionModel()->select(first, QItemSelectionModel::Select);
    // Adding an element the model already holds counts as a change of it. The tree keeps its
    // shape, so its items must not be rebuilt: a rebuild would drop the selection that is checked
    // through the old index.
    model->addElement(a, false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->tv_cluster->selectionModel()->isSelected(first))
        << "a change that leaves the tree as it is keeps the selection";

    scan("c", 3, 0, north);
    QCoreApplication::processEvents();
    EXPECT_EQ(tree->item(0)->rowCount(), 3);
    // The model must not keep a pointer to the view, which TearDown destroys before it closes the
    // project.
    model->unregisterView(view.get());
}

// The list shows every scan of the open project once: those the model holds
// when the view learns of it, one added later, and no longer a removed one.
TEST_F(ImportMenus, TheListShowsEveryScanOfTheProjectOnce)
{
    // This test is about which scans are listed and how often, not about their order, so the names
    // are sorted before comparing. A duplicate row would still show as a repeated name.
    const auto sorted = [this] {
        QStringList names = listNames();
        names.sort();
        return names;
    };
    const auto a = scan("a", 1);
    const auto b = scan("b", 2);
    view->setModel(model);
    model->registerView(view.get());
    model->updateView(view.get(), {});
    EXPECT_EQ(sorted(), (QStringList{"a", "b"}));
    model->addElement(a, false);
    EXPECT_EQ(sorted(), (QStringList{"a", "b"})) << "a changed scan keeps its one row";
    scan("c", 3);
    EXPECT_EQ(sorted(), (QStringList{"a", "b", "c"}));
    model->removeElement(b, nullptr, true);
    EXPECT_EQ(sorted(), (QStringList{"a", "c"}));
    model->unregisterView(view.get());
}

TEST_F(ImportMenus, ListSortsByNameInTextOrderAndBackById)
{
    // The rows go in as B, a, A, which is neither name order nor id order, so both sorts have
    // something to do.
    for (const auto &s : {scan("B", 3), scan("a", 1), scan("A", 2)})
        view->addScanRow(s);
    EXPECT_TRUE(view->lw_scans->count() == 3);
    auto seen = guitest::answerNextMenu(QStringLiteral("Sort by name"));
    view->onContextMenuListViewRequest(listRow(0));
    ASSERT_TRUE(seen->seen);
    // Compared by character code, capitals come first: A is 65, B is 66 and a is 97. A sort that
    // ignores case would put a next to A.
    EXPECT_EQ(listNames(), (QStringList{"A", "B", "a"}));
    seen = guitest::answerNextMenu(QStringLiteral("Sort by id"));
    view->onContextMenuListViewRequest(listRow(0));
    EXPECT_EQ(listNames(), (QStringList{"a", "A", "B"}));
}

TEST_F(ImportMenus, NoMenuBelowTheLastRowAndNoSortOfAWaitingList)
{
    view->addScanRow(scan("A", 1));
    const QRect last = view->lw_scans->visualItemRect(view->lw_scans->item(0));
    ASSERT_LT(last.bottom() + 5, view->lw_scans->viewport()->height());
    // The short limit matters for the second half of the test. This answer stays first in the
    // queue while its record is held, but after the 250 ms wait it is past its 200 ms and gives
    // way to the answer armed next, which would otherwise never get its turn.
    auto none = guitest::answerNextMenu(QString(), 200);
    view->onContextMenuListViewRequest(QPoint(5, last.bottom() + 5));
    QTest::qWait(250);
    EXPECT_FALSE(none->seen);

    // One scan that is not imported yet is enough to disable sorting for the whole list. The entry
    // stays visible, so the test checks for it among all entries and for its absence among the
    // enabled ones.
    view->addScanRow(scan("B", 2, REGSTATUS_UNIMPORTED));
    auto seen = guitest::answerNextMenu(QString());
    view->onContextMenuListViewRequest(listRow(0));
    ASSERT_TRUE(seen->seen);
    EXPECT_TRUE(seen->entries.contains(QStringLiteral("Sort by name")));
    EXPECT_FALSE(seen->enabled.contains(QStringLiteral("Sort by name")));
    EXPECT_FALSE(seen->enabled.contains(QStringLiteral("Colorize scan")));
}

TEST_F(ImportMenus, DisablingTheOriginDropsItsMarkForGood)
{
    auto origin = scan("O", 1, REGSTATUS_ORIGIN);
    view->addScanRow(origin);
    // The returned record is dropped at once. The waiting answer keeps it alive itself and gives
    // up only after its 30 second limit, so the menu opened on the next line is still answered.
    guitest::answerNextMenu(QStringLiteral("Disable scan"));
    view->onContextMenuListViewRequest(listRow(0));
    // An exact comparison, not a bit test: the origin bit has to be gone already while the scan is
    // disabled, so that enabling it later leads to 0 and not back to the origin.
    EXPECT_EQ(origin->getRegStatus(), int(REGSTATUS_DISABLED));
    guitest::answerNextMenu(QStringLiteral("Enable scan"));
    view->onContextMenuListViewRequest(listRow(0));
    EXPECT_EQ(origin->getRegStatus(), 0);
}

// A removed scan's id leaves every job that names it: a scan entered later
// under that id is read by none of them. A job that named only this scan
// keeps naming it (an empty list would read every scan) and fails as before.
TEST_F(ImportMenus, RemovingAScanTakesItsIdOutOfTheJobsThatNameIt)
{
    auto a = scan("a", 1);
    auto b = scan("b", 2);
    const auto job = [this](const QList<qint64> &used) {
        auto e = std::dynamic_pointer_cast<ElementProcessable>(
            ElementFactory::getInstance()->createElement(ElementType::CloudExport));
        e->setUsedScans(used);
        model->addElement(std::dynamic_pointer_cast<Element>(e), false);
        return e;
    };
    const auto both = job({1, 2});
    const auto onlyA = job({1});
    const auto onlyB = job({2});
    view->addScanRow(a);
    view->addScanRow(b);
    // The question opens while the menu choice is being carried out, so both answers are armed
    // before the menu. They wait in separate queues and cannot take each other's turn. The button
    // text includes its ampersand because press compares the exact text.
    auto yes = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&Yes"); });
    guitest::answerNextMenu(QStringLiteral("Remove scan"));
    view->onContextMenuListViewRequest(listRow(0));
    ASSERT_TRUE(yes->seen);
    EXPECT_FALSE(model->containsElement(a));
    // The list {1, 2} shrinks to {2}, while {1} stays as it is because removing its only id would
    // leave it empty.
    EXPECT_EQ(both->getUsedScans(), QList<qint64>{2});
    EXPECT_EQ(onlyA->getUsedScans(), QList<qint64>{1});
    EXPECT_EQ(onlyB->getUsedScans(), QList<qint64>{2});
}

// A virtual scan removed from the project, as from its tree, leaves the jobs
// the same way.
TEST_F(ImportMenus, RemovingAVirtualScanTakesItsIdOutOfTheJobsThatNameIt)
{
    auto real = scan("real", 1);
    auto merged = scan("merged", 2, REGSTATUS_VIRTUAL);
    const auto both = jobUsing({1, 2});
    const auto onlyMerged = jobUsing({2});
    const auto onlyReal = jobUsing({1});
    // Goes straight to the model without the menu and its question, which shows that the ids are
    // taken out by the removal itself and not by the view's menu code.
    model->removeElement(merged, nullptr, true);
    EXPECT_FALSE(model->containsElement(merged));
    EXPECT_TRUE(model->containsElement(real));
    EXPECT_EQ(both->getUsedScans(), QList<qint64>{1});
    EXPECT_EQ(onlyMerged->getUsedScans(), QList<qint64>{2});
    EXPECT_EQ(onlyReal->getUsedScans(), QList<qint64>{1});
}

TEST_F(ImportMenus, FeatureSearchesForAllScansRunInTheJobList)
{
    auto a = scan("a", 1);
    scan("disabled", 2, REGSTATUS_DISABLED);
    scan("virtual", 3, REGSTATUS_VIRTUAL);
    auto cluster = reg->addScanToCluster(QStringLiteral("C"), nullptr);
    auto b = scan("b", 4, 0, cluster);
    // Only a gets a row. Scan b, inside the cluster, must still be searched, since the entry works
    // on the scans of the registration and not on the rows of the list. The disabled and the
    // virtual scan are left out, which makes two searches.
    view->addScanRow(a);
    guitest::answerNextMenu(QStringLiteral("Search features all scans"));
    view->onContextMenuListViewRequest(listRow(0));
    // Read before waiting for the jobs, because finished searches are taken out of the
    // registration.
    const auto searches = reg->getChildren(ElementType::FeatureFind, false);
    ASSERT_EQ(searches.size(), 2);
    QList<std::shared_ptr<ElementScan>> searched;
    for (const auto &s : searches)
        searched << std::dynamic_pointer_cast<ElementFeatureFind>(s)->getScan();
    EXPECT_TRUE(searched.contains(a));
    EXPECT_TRUE(searched.contains(b));
    waitForJobs();
    EXPECT_TRUE(reg->getChildren(ElementType::FeatureFind, false).isEmpty())
        << "done searches leave the list";
}

TEST_F(ImportMenus, NewClusterTakesTheFirstFreeNumber)
{
    // Passing no scan creates an empty cluster. With 1 and 3 taken, the gap at 2 has to be filled;
    // counting the clusters or going on from the highest number would give 3 or 4.
    reg->addScanToCluster(QStringLiteral("Empty_1"), nullptr);
    reg->addScanToCluster(QStringLiteral("Empty_3"), nullptr);
    guitest::answerNextMenu(QStringLiteral("New cluster"));
    view->onContextMenuTreeViewRequest(QPoint(5, 5));
    QStringList names;
    for (const auto &c : reg->getChildren(ElementType::Transform, true))
        names << c->getName();
    EXPECT_TRUE(names.contains(QStringLiteral("Empty_2"))) << names.join(',').toStdString();
}

TEST_F(ImportMenus, ClusterScansAreDisabledAndEnabledTogether)
{
    auto cluster = reg->addScanToCluster(QStringLiteral("C"), nullptr);
    auto a = scan("a", 1, REGSTATUS_ORIGIN, cluster);
    auto b = scan("b", 2, 0, cluster);
    selectInTree(cluster);
    guitest::answerNextMenu(QStringLiteral("Disable scans in cluster"));
    view->onContextMenuTreeViewRequest(QPoint(5, 5));
    EXPECT_EQ(a->getRegStatus(), int(REGSTATUS_DISABLED));
    EXPECT_EQ(b->getRegStatus(), int(REGSTATUS_DISABLED));
    guitest::answerNextMenu(QStringLiteral("Enable scans in cluster"));
    view->onContextMenuTreeViewRequest(QPoint(5, 5));
    // The scan was the origin before it was disabled; as in the list menu, enabling does not bring
    // that mark back.
    EXPECT_EQ(a->getRegStatus(), 0);

    // Compared with the value read beforehand, so the check does not depend on the default of the
    // flag.
    const bool geodetics = cluster->getFlag4();
    guitest::answerNextMenu(QStringLiteral("Use geodetics"));
    view->onContextMenuTreeViewRequest(QPoint(5, 5));
    EXPECT_EQ(cluster->getFlag4(), !geodetics);
}

TEST_F(ImportMenus, TheTreeSetsTheOriginAfterAskingAboutAComputedRegistration)
{
    auto a = scan("a", 1);
    auto b = scan("b", 2);
    selectInTree(b);
    reg->setFinished(true);
    auto no = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&No"); });
    guitest::answerNextMenu(QStringLiteral("Set scan as origin"));
    view->onContextMenuTreeViewRequest(QPoint(5, 5));
    EXPECT_TRUE(no->seen);
    EXPECT_FALSE(b->getRegStatus() & REGSTATUS_ORIGIN);
    // Answering no leaves everything as it was: b is not the origin and the registration still has
    // the status 2 of a finished one.
    EXPECT_EQ(reg->getStatus(), 2);

    auto yes = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&Yes"); });
    guitest::answerNextMenu(QStringLiteral("Set scan as origin"));
    view->onContextMenuTreeViewRequest(QPoint(5, 5));
    EXPECT_TRUE(b->getRegStatus() & REGSTATUS_ORIGIN);
    EXPECT_FALSE(a->getRegStatus() & REGSTATUS_ORIGIN);
    // Moving the origin makes the computed result invalid, so after yes the status falls from 2
    // back to 0.
    EXPECT_EQ(reg->getStatus(), 0);
}

TEST_F(ImportMenus, RegistrationTableStartsSearchesAndTheRegistration)
{
    auto a = scan("a", 1);
    auto v = scan("v", 2, REGSTATUS_VIRTUAL);
    view->scanTableModel->setElementList({a, v});
    // Switched on so that the check further down means something: a search that copied the setting
    // would report planes as searched.
    reg->setSearchPlanes(true);

    // An empty part of the table: only the entries for all scans.
    QTableView *table = view->tv_regScans;
    // Ten pixels below the second and last row, so the point hits no scan and the entries for a
    // single scan are disabled.
    const QPoint empty(5, table->rowViewportPosition(1) + table->rowHeight(1) + 10);
    auto seen = guitest::answerNextMenu(QStringLiteral("Search features"));
    view->onContextMenuRequestScans(empty);
    ASSERT_TRUE(seen->seen);
    EXPECT_FALSE(seen->enabled.contains(QStringLiteral("Disable scan")));
    EXPECT_FALSE(seen->enabled.contains(QStringLiteral("Search features in scan")));
    auto searches = reg->getChildren(ElementType::FeatureFind, false);
    ASSERT_EQ(searches.size(), 1) << "virtual scans are skipped";
    auto job = std::dynamic_pointer_cast<ElementFeatureFind>(searches.first());
    EXPECT_EQ(job->getScan(), a);
    EXPECT_FALSE(job->isSearchPlanes()) << "the planes setting is not copied for all scans";
    // Empties the queue, so the later wait concerns the registration alone.
    waitForJobs();

    // Without an origin the first usable scan becomes it, and the
    // registration is queued (asked about scans without features: no).
    auto question = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&No"); });
    guitest::answerNextMenu(QStringLiteral("Update registration"));
    view->onContextMenuRequestScans(empty);
    EXPECT_NE(jobs->getJobModel()->getRow(reg), -1);
    // Scan a is the only candidate, as v is virtual.
    EXPECT_TRUE(a->getRegStatus() & REGSTATUS_ORIGIN);
    // One scan of its own and no feature: the registration cannot run, and
    // says why.
    auto told = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); });
    waitForJobs();
    // The message may appear only after the job itself has ended, so the test goes on waiting
    // until the window has been answered.
    ASSERT_TRUE(vyxtest::waitFor([&told] { return told->seen; }, 60000));
    EXPECT_FALSE(told->text.isEmpty());
}

} // namespace
