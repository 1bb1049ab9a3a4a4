// Panoramas of a converted scan of an open project: the image generated for
// saving, and a turn of the panorama written into the scan in place.

#include "ProjectOperationsFixture.h"

#include "CloudExportTask.h"
#include "GuiTestSupport.h"
#include "OpenProject.h"
#include "PanoFixtures.h"
#include "PanoTask.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTile.h"
#include "elements/ElementTransform.h"
#include "widgets/StandardMessages.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace projectfixture;

namespace {

const int kRows = 60;
const int kCols = 180;

// Presses OK on the next message box, past the progress pages shown
// before it; its text, once answered.
std::shared_ptr<QString> answerNextBox()
{
    // Returned at once and still empty. The timer fills it later from inside the box's own event
    // loop, so this has to be called before the call that opens the box, and the text read after
    // it.
    auto text = std::make_shared<QString>();
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, text] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // A progress page is no QMessageBox, so the cast gives null and the next tick, 10 ms
        // later, looks again.
        if (!box || !box->isVisible())
            return;
        // Stopped before the click, so that one call answers one box. The timer is still emitting
        // its signal here, which is why it is deleted later and not at once.
        timer->stop();
        timer->deleteLater();
        *text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    timer->start(10);
    return text;
}

// Types the path into the next file dialog and accepts it. The dialog fills
// in the proposed name once it is shown; the typed one goes in after that.
std::shared_ptr<guitest::SeenModal> typeIntoSaveDialog(const QString &typed)
{
    return guitest::answerNextModal([typed](QWidget *w) {
        // The dialog may be gone by the time the delayed step runs; the QPointer then reads as
        // null.
        QPointer<QFileDialog> dialog = qobject_cast<QFileDialog *>(w);
        ASSERT_TRUE(dialog);
        QTimer::singleShot(200, [dialog, typed] {
            if (!dialog)
                return;
            // fileNameEdit is the object name of the name field in Qt's own file dialog. A native
            // dialog has no such child widget.
            if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                edit->setText(typed);
            // QFileDialog::accept is protected, so it is called by name through the meta object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
    });
}

// Writes the scan's file into the index before the project is opened, so that the project comes up
// with exactly one scan, which the tests use through the scan member. A failed ASSERT in SetUp
// keeps the test body from running.
class PanoramaProject : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        ASSERT_TRUE(panofixture::writeRoomScan(*index, 0, QStringLiteral("room"),
                                               dir.file("index/room.vyx"), kRows, kCols,
                                               pose(0.4, 10, -3, 1.2), -1));
        open();
        const auto scans = model->getElementsOfType(ElementType::Scan);
        ASSERT_EQ(scans.size(), 1);
        scan = std::dynamic_pointer_cast<ElementScan>(scans.first());
    }

    std::shared_ptr<ElementScan> scan;
};

TEST_F(PanoramaProject, GeneratedImageIsTheIntensityOfAScanWithoutColour)
{
    // Cleared first, so that the 0x300000 expected below must come from generatePano. The status
    // is the opposite check: 2 goes in and 2 has to be there afterwards.
    scan->setPanoLayerTypes(0);
    scan->setStatus(2);
    const cv::Mat image = pm()->generatePano(scan);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(scan->getPanoLayerTypes(), 0x300000);
    EXPECT_EQ(scan->getStatus(), 2);
    EXPECT_TRUE(PanoTask::getInstance()->panoViews.isEmpty());
    double lo = 0, hi = 0;
    // minMaxLoc wants a single channel, so reshape(1) lays the channels out side by side. A
    // maximum above the minimum rules out a uniform image.
    cv::minMaxLoc(image.reshape(1), &lo, &hi);
    EXPECT_GT(hi, lo) << "the column ramp of the room scan";
}

TEST_F(PanoramaProject, TurnedPanoramaLeavesNoTransformOrTilesBehind)
{
    // Without a tile to begin with, the empty tile list checked after the turn would prove
    // nothing.
    scan->addChild(std::make_shared<ElementTile>());
    const QByteArray before = readAll(dir.file("index/room.vyx"));
    ASSERT_FALSE(before.isEmpty());
    EXPECT_TRUE(pm()->onTransformPanorama({scan}, ElementTransform::Rotate180));
    EXPECT_TRUE(scan->getChildren(ElementType::Transform, false).isEmpty());
    EXPECT_TRUE(scan->getChildren(ElementType::Tile, false).isEmpty());
    // The turn goes into the scan's own file, so its bytes have to differ from those read before.
    EXPECT_NE(readAll(dir.file("index/room.vyx")), before);
    EXPECT_FALSE(StandardMessages::getInstance()->getMessageDialog()->isVisible());
}

TEST_F(PanoramaProject, TurnIsRefusedWhileACloudExportRuns)
{
    const QByteArray before = readAll(dir.file("index/room.vyx"));
    const std::shared_ptr<CloudExportTask> task = CloudExportTask::getInstance();
    // A transform of an empty index that waits for the project file.
    auto other = std::make_shared<ElementTransform>();
    other->setTransformType(ElementTransform::T3D);
    other->setVYXx(std::make_shared<vyx::VYXx>());
    {
        // The export started under this lock cannot get the project file until the block ends,
        // which keeps it running through all the checks inside.
        const LockedAccess<KtpFileHandler> held = OpenProject::getInstance()->lockKtpHandler();
        task->setTryStop(false);
        task->setElement(other);
        task->start();
        ASSERT_TRUE(task->isRunning());
        // Set up before the turn, because the refusal opens a modal box and the call does not
        // return until that is answered.
        auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
        EXPECT_FALSE(pm()->onTransformPanorama({scan}, ElementTransform::Rotate180));
        EXPECT_TRUE(seen->seen);
        EXPECT_TRUE(seen->text.contains("another process")) << seen->text.toStdString();
        // The running export was left alone.
        EXPECT_TRUE(task->isRunning());
    }
    // Has to stay outside the block: waiting with the lock still held would never end, as the
    // export waits for that lock.
    task->wait();
    // The task is a shared instance that outlives this test, so the element is taken out again.
    task->setElement(nullptr);
    EXPECT_TRUE(scan->getChildren(ElementType::Transform, false).isEmpty());
    EXPECT_EQ(readAll(dir.file("index/room.vyx")), before);
}

TEST_F(PanoramaProject, FailedTurnIsReported)
{
    // Overwritten only after the project was opened: the scan is still in the model, but its file
    // no longer reads as one. The message is expected to name the scan, "room".
    ASSERT_TRUE(writeAll(dir.file("index/room.vyx"), "not a scan"));
    const std::shared_ptr<QString> text = answerNextBox();
    EXPECT_FALSE(pm()->onTransformPanorama({scan}, ElementTransform::FlipVertically));
    EXPECT_TRUE(text->contains("room")) << text->toStdString();
    EXPECT_TRUE(scan->getChildren(ElementType::Transform, false).isEmpty());
}

// A scan whose panorama job waits, in the task's thread, until released.
class WaitingScan : public ElementScan
{
public:
    int getRegStatus() const override
    {
        // Only calls from other threads wait. The test's thread is the one that calls release, so
        // blocking it here would leave nobody to end the wait.
        if (QThread::currentThread() != qApp->thread()) {
            std::unique_lock<std::mutex> lock(mutex);
            started = true;
            changed.notify_all();
            // The predicate covers spurious wake-ups and a release that came first. Once released
            // stays true, later calls pass straight through.
            changed.wait(lock, [this] { return released; });
        }
        return ElementScan::getRegStatus();
    }
    // Returns once the task's thread has reached getRegStatus. Both directions share one condition
    // variable, so each side uses notify_all and checks its own flag.
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return started; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    // getRegStatus is const yet locks, sets started and waits, hence the mutable members. released
    // is written by release alone, which is not const.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool started = false;
    bool released = false;
};

TEST_F(PanoramaProject, PanoramaIsRefusedWhileThePanoramaTaskRuns)
{
    const std::shared_ptr<PanoTask> task = PanoTask::getInstance();
    auto job = std::make_shared<WaitingScan>();
    task->setTryStop(false);
    task->setElement(job);
    task->start();
    // Makes sure the job is really under way, so that the refusal below does not depend on how
    // fast the thread starts.
    job->waitStarted();
    const std::shared_ptr<QString> text = answerNextBox();
    EXPECT_TRUE(pm()->generatePano(scan).empty());
    EXPECT_TRUE(text->contains("another process")) << text->toStdString();
    // The job keeps its scan.
    EXPECT_EQ(task->getElement(), job);
    // Must come before wait, which would otherwise block on a job that is still held.
    job->release();
    task->wait();
    task->setElement(nullptr);
    // The same call now succeeds, so the refusal above was due to the running task and not to the
    // scan.
    EXPECT_FALSE(pm()->generatePano(scan).empty());
}

// A name typed into the save dialog and the file written for it.
struct SaveCase
{
    const char *name;
    const char *typed;
    const char *written;
};

class PanoramaSave : public PanoramaProject, public ::testing::WithParamInterface<SaveCase>
{
};

TEST_P(PanoramaSave, OnlyTheFourImageExtensionsAreKept)
{
    const QString typed = dir.file(GetParam().typed);
    auto seen = typeIntoSaveDialog(typed);
    // Any value but 0 would do: the test expects saving to set it back to 0.
    scan->setPanoMaxVisCol(90);
    pm()->onSavePanorama(scan);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(scan->getPanoMaxVisCol(), 0);
    EXPECT_EQ(scan->getPanoLayerTypes(), 0x300000);
    // QImage is null both when the file is missing and when it cannot be decoded, so this checks
    // name and content together. On failure the folder's files are listed.
    const QImage written(dir.file(GetParam().written));
    EXPECT_FALSE(written.isNull())
        << QDir(dir.path()).entryList(QDir::Files).join(' ').toStdString();
}

// A plain TEST_F on the parameterised fixture: it runs once and must not call GetParam.
TEST_F(PanoramaSave, ImageThatCannotBeWrittenIsReported)
{
    const QString typed = dir.file("no/such/folder/pano.png");
    auto seen = typeIntoSaveDialog(typed);
    // Both helpers are armed before the call. This one passes over the file dialog, which is no
    // message box, and answers the error that follows it.
    const std::shared_ptr<QString> text = answerNextBox();
    pm()->onSavePanorama(scan);
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(text->contains("pano.png")) << text->toStdString();
}

// "pano" gets .png added, "pano.JPG" is kept because case does not matter, and "pano.jpeg" is not
// among the kept extensions and becomes "pano.jpeg.png".
INSTANTIATE_TEST_SUITE_P(Names, PanoramaSave,
                         ::testing::Values(SaveCase{"no_extension", "pano", "pano.png"},
                                           SaveCase{"upper_case_jpg", "pano.JPG", "pano.JPG"},
                                           SaveCase{"jpeg", "pano.jpeg", "pano.jpeg.png"}),
                         vyxtest::CaseName());

} // namespace
