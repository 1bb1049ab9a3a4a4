// The registration editor on an open project, offscreen: scan selection in
// both combo boxes, the quality of a pair, and the graph's cell presses.

#include "ProjectOperationsFixture.h"

#include "PanoFixtures.h"
#include "PointCloudTask.h"
#include "ScanIds.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "mainwindow/mainwindow.h"
#include "views/MVCAdjGraphView.h"
#include "views/MVCPanoViewer2d.h"
#include "views/MVCRegistrationView.h"
#include "views/ScanBackgroundLoader.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// The order is as for the panorama: addRoom(), open(), then makeView(). Whatever the view should
// find from the start, such as features or a status, is set between open() and makeView().
class RegistrationView : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        ConfigFileHandler::getInstance()->setBool(QStringLiteral("ScanBackGroundLoader"), false);
    }

    void TearDown() override
    {
        // A test may have deleted the view itself or never made one. Otherwise it leaves the model
        // first, so no pointer to it stays behind.
        if (view) {
            model->unregisterView(view);
            delete view;
        }
        OpenProjectTest::TearDown();
    }

    // The position uses the id modulo 100, so even the largest id puts its scan less than 100 away
    // from the origin.
    void addRoom(qint64 id, const QString &name)
    {
        ASSERT_TRUE(panofixture::writeRoomScan(*index, id, name, dir.file("index/" + name + ".vyx"),
                                               30, 90, pose(0, double(id % 100), 0, 0), -1));
    }

    void makeView()
    {
        view = new MVCRegistrationView;
        model->registerView(view);
        view->setModel(model);
        // Notified in id order, as a fresh project lists them.
        QList<std::shared_ptr<ElementScan>> scans;
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            scans << std::dynamic_pointer_cast<ElementScan>(e);
        // The view puts the first scan it hears of on the left and the second on the right.
        // Sorting makes that independent of the order in which the model lists its elements.
        std::sort(scans.begin(), scans.end(),
                  [](const auto &a, const auto &b) { return a->getScanID() < b->getScanID(); });
        for (const auto &scan : scans)
            view->updateElement(scan);
        settle();
    }

    // Waits for one side after the other, without a time limit. Events handled while waiting for
    // the left side also move the right one on. The last call delivers what is still queued.
    void settle()
    {
        for (MVCPanoViewer2d *pano : {view->mvc2d_leftview, view->mvc2d_rightview})
            while (pano->isLoading())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
    }

    std::shared_ptr<ElementScan> scanNamed(const QString &name)
    {
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            if (e->getName() == name)
                return std::dynamic_pointer_cast<ElementScan>(e);
        return nullptr;
    }

    // Features of one scan at the given points, 1 mm apart from the truth.
    void addPoints(const QString &scan, const cv::Mat &motion)
    {
        // Every call uses the same five points and the names P0 to P4, so two scans filled by it
        // have five features in common, each in its own frame.
        const double pts[5][3] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {2, 2, 1}, {-1, 3, 2}};
        for (int i = 0; i < 5; ++i) {
            auto f = std::make_shared<ElementPointFeature>();
            f->setName(QStringLiteral("P%1").arg(i));
            // Numbered already, so the model keeps the name.
            f->setFeatureId(++features);
            const cv::Mat p = motion * point(pts[i][0], pts[i][1], pts[i][2]);
            // A row range shares its data with the matrix it was cut from; the clone gives the
            // feature its own three values, without the fourth homogeneous one.
            f->setPosition(p.rowRange(0, 3).clone());
            // A variance of 1e-6 is a deviation of 0.001 on each axis. The positions themselves
            // are exact, so two scans fit without any remaining error.
            f->setCovariance(cv::Mat::eye(3, 3, CV_64F) * 1e-6);
            scanNamed(scan)->addChild(f);
        }
    }

    MVCRegistrationView *view = nullptr;
    // Counts on over all calls in a test: the first scan gets 1 to 5, the second 6 to 10, and no
    // number comes twice.
    int features = 0;
};

TEST_F(RegistrationView, FirstScanLeftSecondRight)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("b"));
    addRoom(3, QStringLiteral("c"));
    open();
    makeView();
    EXPECT_EQ(view->cb_left->count(), 3);
    EXPECT_EQ(view->cb_left->currentText(), "a");
    EXPECT_EQ(view->cb_right->currentText(), "b");
    EXPECT_EQ(view->mvc2d_leftview->getViewElement(), scanNamed("a"));
    EXPECT_EQ(view->mvc2d_rightview->getViewElement(), scanNamed("b"));
    // The first entry has nothing above it, so only the way down is open on the left. On the
    // right, entry two of three can go both ways.
    EXPECT_FALSE(view->tb_leftUp->isEnabled());
    EXPECT_TRUE(view->tb_leftDown->isEnabled());
    EXPECT_TRUE(view->tb_rightUp->isEnabled());
    EXPECT_TRUE(view->pb_searchCorres->isEnabled());
    EXPECT_TRUE(view->pb_searchC2C->isEnabled());

    // Sends the button's signal directly, without a mouse event.
    view->tb_rightDown->pressed();
    settle();
    EXPECT_EQ(view->cb_right->currentText(), "c");
    EXPECT_FALSE(view->tb_rightDown->isEnabled());
}

TEST_F(RegistrationView, SameScanOnBothSidesIsTheIdentity)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("b"));
    open();
    makeView();
    // Null leaves that side as it is. The left side already shows "a", so now both do.
    view->setScanSelection(nullptr, scanNamed("a"));
    settle();
    EXPECT_EQ(view->pb_quality->format(), "Identity scan");
    EXPECT_EQ(view->pb_quality->value(), 100);
    EXPECT_FALSE(view->pb_searchCorres->isEnabled());
}

TEST_F(RegistrationView, PairWithCommonFeaturesShowsItsPrecision)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("b"));
    open();
    // The features come before the view, so they are there when it first looks at the pair.
    addPoints("a", cv::Mat::eye(4, 4, CV_64F));
    addPoints("b", pose(0.3, 2, 1, 0));
    makeView();
    // The second notice for "b" makes sure the quality shown takes its features into account.
    view->updateElement(scanNamed("b"));
    // The number after # is the count of common features, here all five.
    EXPECT_TRUE(view->pb_quality->format().startsWith("#5 Precision "))
        << view->pb_quality->format().toStdString();
    EXPECT_FALSE(view->pb_quality->format().contains("(inf)"));
    EXPECT_EQ(view->pb_quality->value(), 100);
}

TEST_F(RegistrationView, FewCommonFeaturesHaveNoPrecision)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("b"));
    open();
    makeView();
    // Asked for directly, with no features added: none in common gives an infinite precision and
    // an empty bar.
    view->updateQuality(scanNamed("a"), scanNamed("b"));
    EXPECT_EQ(view->pb_quality->format(), "#0 Precision (inf) mm");
    EXPECT_EQ(view->pb_quality->value(), 0);
}

TEST_F(RegistrationView, VirtualScanIsNotOffered)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("v"));
    open();
    // Set before makeView(), which fills the combo boxes. This replaces the whole status instead
    // of adding a bit.
    scanNamed("v")->setRegStatus(REGSTATUS_VIRTUAL);
    makeView();
    EXPECT_EQ(view->cb_left->count(), 1);
    EXPECT_FALSE(view->findScan("v"));
}

// Ids beyond the largest one are refused where an index is read; up to it,
// no scan is taken for another.
TEST_F(RegistrationView, ScanWithTheLargestIdStaysApart)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(vyx::kMaxScanId, QStringLiteral("b"));
    open();
    makeView();
    EXPECT_EQ(view->cb_left->count(), 2);
    // Compared with the scans the model holds, so two ids falling together would show as the wrong
    // pointer.
    EXPECT_EQ(view->findScan("a"), scanNamed("a"));
    EXPECT_EQ(view->findScan("b"), scanNamed("b"));
}

TEST_F(RegistrationView, RemovedScanResetsBothCombos)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("b"));
    addRoom(3, QStringLiteral("c"));
    open();
    makeView();
    view->setScanSelection(nullptr, scanNamed("c"));
    settle();
    // Only the view is told. The model still has the scan, so scanNamed() finds it while
    // findScan() no longer does.
    view->removeElement(scanNamed("c"));
    EXPECT_EQ(view->cb_left->count(), 2);
    // The right box stood at index 2, which no longer exists with two entries left, and goes back
    // to the first.
    EXPECT_EQ(view->cb_right->currentIndex(), 0);
    EXPECT_FALSE(view->findScan("c"));
}

TEST_F(RegistrationView, GraphPressOpensBothScans)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("b"));
    open();
    makeView();
    // Stands for a press on a cell of the graph. With the same scan for both sides, the left one
    // has to change while the right one stays.
    emit view->w_adjeditor->openScans(scanNamed("b"), scanNamed("b"));
    settle();
    EXPECT_EQ(view->mvc2d_leftview->getViewElement(), scanNamed("b"));
    EXPECT_EQ(view->mvc2d_rightview->getViewElement(), scanNamed("b"));
    EXPECT_EQ(view->pb_quality->format(), "Identity scan");
}

TEST_F(RegistrationView, OpenedByTheProjectManagerShowsTheProject)
{
    addRoom(1, QStringLiteral("a"));
    addRoom(2, QStringLiteral("b"));
    // The clusters are written to the index before the project opens; the graph shows one item for
    // each of the two.
    index->setScanCluster(1, QStringLiteral("North"));
    index->setScanCluster(2, QStringLiteral("South"));
    auto window = std::make_unique<MainWindowMireveld>();
    // The window is attached before the project opens and detached only after it has closed.
    window->attachProject(pm().get());
    open();
    auto *editor = dynamic_cast<MVCRegistrationView *>(pm()->getSingletonView(WTypeRegSplit));
    ASSERT_TRUE(editor);
    EXPECT_EQ(pm()->getSingletonView(WTypeRegSplit), editor) << "one editor per project";
    // settle() cannot be used here, since it works on the fixture's own view, which this test
    // never makes.
    for (MVCPanoViewer2d *pano : {editor->mvc2d_leftview, editor->mvc2d_rightview})
        while (pano->isLoading())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(editor->cb_left->count(), 2);
    EXPECT_NE(editor->cb_left->currentText(), editor->cb_right->currentText());
    EXPECT_EQ(editor->w_adjeditor->matrixSize(), 2);
    EXPECT_EQ(editor->w_adjeditor->getClusterItems().size(), 2);
    EXPECT_TRUE(pm()->closeProject());
    window->detachProject();
}

// A scan whose name, read on another thread than the GUI's, waits until
// released: holds a cloud-to-cloud search at its start.
class HeldScan : public ElementScan
{
public:
    QString getName() const override
    {
        // Until it is armed the name can be read from any thread. The GUI thread is never held,
        // since it is the one that has to call release().
        if (armed && QThread::currentThread() != qApp->thread()) {
            std::unique_lock<std::mutex> lock(mutex);
            started = true;
            changed.notify_all();
            // The condition is checked before and after each wake-up, so a release that came
            // earlier is not missed and a wake-up without reason does not let the thread through.
            changed.wait(lock, [this] { return released; });
        }
        return ElementScan::getName();
    }
    // Lasting and harmless to repeat, as the flag is never set back. It changes under the lock, so
    // a thread about to wait cannot miss it.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Atomic because one thread sets it while others read it without the lock.
    std::atomic<bool> armed{false};

private:
    // Mutable because getName() is const and still has to lock and wait.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool started = false;
    bool released = false;
};

// Adds a third scan "c" that holds a search on it until released, and selects it on the right
// against "a".
class CloudSearch : public RegistrationView
{
protected:
    void SetUp() override
    {
        RegistrationView::SetUp();
        addRoom(1, QStringLiteral("a"));
        addRoom(2, QStringLiteral("b"));
        open();
        held = std::make_shared<HeldScan>();
        held->setScanID(3);
        held->setName(QStringLiteral("c"));
        // This scan has no file in the index, so it is put into the tree beside "a" and announced
        // to the model by hand, before the view lists the scans.
        scanNamed("a")->getParent()->addChild(held);
        model->addElement(held, false);
        makeView();
        view->setScanSelection(scanNamed("a"), held);
        settle();
        ASSERT_TRUE(view->pb_searchC2C->isEnabled());
        // Armed last: a panorama load that read the name earlier would wait for a release, and
        // settle() would never return.
        held->armed = true;
    }

    void TearDown() override
    {
        // The order matters: the worker may still be held, so waiting for the task before the
        // release would never end. The view is deleted only once the task is over.
        held->release();
        PointCloudTask::getInstance()->wait();
        RegistrationView::TearDown();
    }

    std::shared_ptr<HeldScan> held;
};

TEST_F(CloudSearch, SelectionAndClosingAreLockedWhileItRuns)
{
    // The first two start with the value the test rejects, so they fail if the timer never fires.
    bool locked = false, closed = true, other = false;
    // onSearchC2C() below returns only when the search is over but handles events meanwhile, so
    // this runs in the middle of it. Everything is read before the release, while the search
    // cannot finish.
    QTimer::singleShot(50, [&] {
        locked = view->isSearching() && !view->cb_left->isEnabled();
        view->setScanSelection(scanNamed("b"), nullptr);
        other = view->mvc2d_leftview->getViewElement() == scanNamed("b");
        closed = view->close();
        held->release();
    });
    view->onSearchC2C();
    EXPECT_TRUE(locked);
    EXPECT_FALSE(other) << "the left scan stayed";
    EXPECT_FALSE(closed);
    EXPECT_FALSE(view->isSearching());
    EXPECT_TRUE(view->cb_left->isEnabled());
    EXPECT_FALSE(PointCloudTask::getInstance()->isRunning());
}

TEST_F(CloudSearch, ViewDeletedDuringTheSearchEndsThePoll)
{
    // Becomes null by itself when the view is deleted, which the plain pointer of the fixture does
    // not.
    QPointer<MVCRegistrationView> watched(view);
    QTimer::singleShot(50, [&] {
        // Released before the view goes, so the worker can finish.
        held->release();
        // As closing the project deletes its windows.
        model->unregisterView(view);
        delete view;
        view = nullptr;
    });
    // The view is deleted inside this call, so afterwards only the watching pointer may be asked
    // about it.
    watched->onSearchC2C();
    EXPECT_FALSE(watched);
    EXPECT_FALSE(PointCloudTask::getInstance()->isRunning());
}

} // namespace
