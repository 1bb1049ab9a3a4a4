/*
 * Sends a view from its splitter, box layout or grid to a full-screen holder window and back, by
 * calling toggleFullScreen twice, and checks that it regains its place. A place that cannot be
 * restored is refused with false and the view stays put. The screenshot tests answer a modal save
 * dialog through a handler that has to be registered before saveScreenShot is called. They share
 * the static lastScreenShotDir, so those that depend on its start value set it first. The last
 * test moves a cursor label with hand-made hover events.
 */
#include "widgets/QFullScreenAdapter.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "widgets/QCursorLabel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLineEdit>
#include <QPointer>
#include <QSplitter>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QTest>

namespace {

class FullScreen : public ::testing::Test
{
protected:
    // Delivers the window events the toggles left in the queue, so that they do not arrive during
    // the next test.
    void TearDown() override { QCoreApplication::processEvents(); }
};

TEST_F(FullScreen, ViewInASplitterComesBackToItsIndex)
{
    QSplitter splitter;
    auto *left = new QWidget;
    auto *view = new QWidget;
    auto *right = new QWidget;
    splitter.addWidget(left);
    splitter.addWidget(view);
    splitter.addWidget(right);
    splitter.show();
    QFullScreenAdapter adapter(view);

    ASSERT_TRUE(adapter.toggleFullScreen());
    ASSERT_NE(adapter.holder(), nullptr);
    EXPECT_EQ(view->parentWidget(), adapter.holder());
    EXPECT_TRUE(adapter.holder()->windowState() & Qt::WindowFullScreen);
    // With the view gone, the right widget has moved up to index 1. Coming back therefore means
    // inserting at 1; appending would leave the view at 2.
    EXPECT_EQ(splitter.count(), 2);

    ASSERT_TRUE(adapter.toggleFullScreen());
    EXPECT_EQ(adapter.holder(), nullptr);
    EXPECT_EQ(view->parentWidget(), &splitter);
    EXPECT_EQ(splitter.indexOf(view), 1);
    EXPECT_TRUE(view->isVisible());
}

TEST_F(FullScreen, ViewInABoxLayoutComesBackToItsIndex)
{
    QWidget parent;
    auto *box = new QHBoxLayout(&parent);
    auto *view = new QWidget;
    box->addWidget(new QWidget);
    box->addWidget(new QWidget);
    box->addWidget(view, 3);
    box->addWidget(new QWidget);
    parent.show();
    QFullScreenAdapter adapter(view);
    ASSERT_TRUE(adapter.toggleFullScreen());
    EXPECT_EQ(box->indexOf(view), -1);
    ASSERT_TRUE(adapter.toggleFullScreen());
    EXPECT_EQ(box->indexOf(view), 2);
    // Only the index is restored. The view went in with stretch 3 and comes back with the default
    // of 0.
    EXPECT_EQ(box->stretch(2), 0);
}

TEST_F(FullScreen, ViewInAGridComesBackToItsCell)
{
    QWidget parent;
    auto *grid = new QGridLayout(&parent);
    auto *view = new QWidget;
    grid->addWidget(new QWidget, 0, 0);
    grid->addWidget(new QWidget, 0, 1);
    grid->addWidget(new QWidget, 1, 0);
    grid->addWidget(view, 1, 1);
    parent.show();
    QFullScreenAdapter adapter(view);
    ASSERT_TRUE(adapter.toggleFullScreen());
    ASSERT_TRUE(adapter.toggleFullScreen());
    // Row and column start at -1, which no cell has. getItemPosition leaves them alone for an
    // index the grid does not hold, so a lost view cannot pass.
    int row = -1, column = -1, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(view), &row, &column, &rows, &columns);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(column, 1);
}

TEST_F(FullScreen, PlacesThatCannotBeRememberedRefuse)
{
    QWidget stackParent;
    auto *stack = new QStackedLayout(&stackParent);
    auto *stacked = new QWidget;
    stack->addWidget(stacked);
    QFullScreenAdapter inStack(stacked);
    EXPECT_FALSE(inStack.toggleFullScreen());
    // The refusal has to come before the view is reparented, otherwise it would be left without
    // its place.
    EXPECT_EQ(stacked->parentWidget(), &stackParent);

    // A child that no layout manages has neither index nor cell to return to, so it is refused
    // like the stacked one.
    QWidget plain;
    auto *loose = new QWidget(&plain);
    QFullScreenAdapter noLayout(loose);
    EXPECT_FALSE(noLayout.toggleFullScreen());
    EXPECT_EQ(loose->parentWidget(), &plain);
}

// A view window with the adapter mixed in, as the project views have it.
class AdaptedView : public QWidget, public QFullScreenAdapter
{
public:
    // QWidget is the first base, so it is already constructed when the adapter receives the
    // pointer. On destruction the adapter goes first, while the QWidget part still exists.
    AdaptedView() : QFullScreenAdapter(this) {}
};

TEST_F(FullScreen, ViewClosedWhileFullScreenTakesItsHolderAlong)
{
    QSplitter splitter;
    auto *view = new AdaptedView;
    splitter.addWidget(view);
    splitter.show();
    ASSERT_TRUE(view->toggleFullScreen());
    // QPointer turns null when its object is destroyed, so the holder can be checked later without
    // touching freed memory.
    QPointer<QWidget> holder = view->holder();
    delete view;
    // Deferred deletions normally wait for the event loop, which does not run here. Passing
    // nullptr carries them out for all receivers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(holder.isNull());
    EXPECT_EQ(splitter.count(), 0);
}

TEST_F(FullScreen, PlaceClosedWhileFullScreenLeavesTheViewAWindow)
{
    auto *splitter = new QSplitter;
    auto *view = new QWidget;
    splitter->addWidget(view);
    splitter->show();
    QFullScreenAdapter adapter(view);
    ASSERT_TRUE(adapter.toggleFullScreen());
    // The view is a child of the holder at this point, so it survives its splitter. The next
    // toggle still succeeds, but with no place left it turns the view into a normal window.
    delete splitter;
    ASSERT_TRUE(adapter.toggleFullScreen());
    EXPECT_EQ(view->parentWidget(), nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(view->isFullScreen());
    // Without a parent nobody else deletes the view.
    delete view;
}

TEST_F(FullScreen, StandAloneWindowTogglesItsState)
{
    QWidget window;
    window.show();
    // A window without a parent has no place to leave, so its own window state is switched.
    QFullScreenAdapter adapter(&window);
    ASSERT_TRUE(adapter.toggleFullScreen());
    EXPECT_TRUE(window.isFullScreen());
    ASSERT_TRUE(adapter.toggleFullScreen());
    EXPECT_FALSE(window.isFullScreen());
}

// Answers the save dialog with a name typed into its file field.
std::shared_ptr<guitest::SeenModal> answerSave(const QString &file, QString *proposed = nullptr)
{
    // The handler runs while the dialog keeps saveScreenShot waiting, after this function has
    // returned. The file name is therefore captured by value, and the string behind proposed must
    // live until the dialog is answered.
    return guitest::answerNextModal([file, proposed](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return;
        if (proposed)
            *proposed = dialog->directory().absolutePath();
        // An empty name stands for cancelling. The proposed folder has been noted before that, so
        // a cancelled dialog still reports it.
        if (file.isEmpty()) {
            dialog->reject();
            return;
        }
        // This is the object name of the name field in Qt's own file dialog; a native dialog has
        // no such child.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (name)
            name->setText(file);
        // QFileDialog declares accept as protected, so it is called by name through the
        // meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

// One name typed into the dialog and the file expected from it. The two differ when the suffix is
// absent or not supported for writing; format is the name QImageReader reports, such as jpeg for a
// .JPG file.
struct ShotCase
{
    const char *name;
    const char *typed;
    const char *written;
    const char *format;
};

class ScreenShots : public ::testing::TestWithParam<ShotCase>
{
};

TEST_P(ScreenShots, AreWrittenInTheFormatOfTheirName)
{
    const ShotCase &c = GetParam();
    TempFolder folder;
    QWidget window;
    window.resize(120, 80);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QFullScreenAdapter adapter(&window);
    auto seen = answerSave(folder.file(c.typed));
    ASSERT_TRUE(adapter.saveScreenShot());
    EXPECT_TRUE(seen->seen);
    const QString written = folder.file(c.written);
    ASSERT_TRUE(QFile::exists(written)) << written.toStdString();
    EXPECT_EQ(QImageReader(written).format(), QByteArray(c.format));
    EXPECT_EQ(QImageReader(written).size(), QSize(120, 80));
    // A completed save makes the folder of the file the one remembered for the next dialog.
    EXPECT_EQ(QFullScreenAdapter::lastScreenShotDir, folder.path());
}

// A supported suffix is kept as typed, whatever its case. Otherwise .png is appended to the whole
// name: e becomes e.png, and f.gif becomes f.gif.png instead of losing its old suffix.
INSTANTIATE_TEST_SUITE_P(Formats, ScreenShots,
                         ::testing::Values(ShotCase{"png", "a.png", "a.png", "png"},
                                           ShotCase{"jpegUpperCase", "b.JPG", "b.JPG", "jpeg"},
                                           ShotCase{"tiff", "c.tif", "c.tif", "tiff"},
                                           ShotCase{"bmp", "d.bmp", "d.bmp", "bmp"},
                                           ShotCase{"noSuffix", "e", "e.png", "png"},
                                           ShotCase{"otherSuffix", "f.gif", "f.gif.png", "png"}),
                         vyxtest::CaseName());

TEST(ScreenShot, CancelKeepsTheFolderAndTheNextDialogProposesTheLastOne)
{
    TempFolder folder;
    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    QFullScreenAdapter adapter(&window);
    // The folder is static and outlives each adapter, so it is set here instead of relying on what
    // an earlier test left.
    QFullScreenAdapter::lastScreenShotDir = folder.path();
    auto cancelled = answerSave(QString());
    EXPECT_FALSE(adapter.saveScreenShot());
    EXPECT_TRUE(cancelled->seen);
    EXPECT_EQ(QFullScreenAdapter::lastScreenShotDir, folder.path());

    QString proposed;
    auto again = answerSave(QString(), &proposed);
    // This dialog is cancelled too; only the folder it opened with matters.
    adapter.saveScreenShot();
    EXPECT_EQ(proposed, folder.path());
}

TEST(ScreenShot, FirstDialogProposesTheDesktopOrElseTheHomeFolder)
{
    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    QFullScreenAdapter adapter(&window);
    // An empty folder puts the adapter back in the state before its first screenshot.
    QFullScreenAdapter::lastScreenShotDir.clear();
    const QString desktop =
        QStandardPaths::standardLocations(QStandardPaths::DesktopLocation).value(0);
    // The test's private home starts without a desktop folder.
    ASSERT_FALSE(QFileInfo(desktop).exists());
    QString proposed;
    auto seen = answerSave(QString(), &proposed);
    EXPECT_FALSE(adapter.saveScreenShot());
    EXPECT_EQ(proposed, QDir::homePath());

    // Once the desktop folder exists it is preferred to the home folder. Clearing the remembered
    // folder again keeps this half independent of the first.
    ASSERT_TRUE(QDir().mkpath(desktop));
    QFullScreenAdapter::lastScreenShotDir.clear();
    auto again = answerSave(QString(), &proposed);
    adapter.saveScreenShot();
    EXPECT_EQ(proposed, QDir(desktop).absolutePath());
}

TEST(CursorLabel, FollowsTheMouseOnlyWhileItHasText)
{
    QWidget parent;
    parent.setAttribute(Qt::WA_Hover);
    parent.resize(200, 200);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QCursorLabel label(&parent);

    QHoverEvent empty(QEvent::HoverMove, QPointF(20, 30), QPointF(0, 0));
    // The event goes to the parent, not to the label, which has to pick it up from there.
    QApplication::sendEvent(&parent, &empty);
    EXPECT_FALSE(label.isVisible());

    label.setText("12.5 m");
    QHoverEvent move(QEvent::HoverMove, QPointF(40, 50), QPointF(20, 30));
    QApplication::sendEvent(&parent, &move);
    EXPECT_TRUE(label.isVisible());
    // The position is in screen coordinates, 10 pixels right of and below the mouse: (40, 50) in
    // the parent puts the label at (50, 60) from its corner.
    EXPECT_EQ(label.pos(), parent.mapToGlobal(QPoint(40, 50)) + QPoint(10, 10));

    // Leaving the parent hides the label although its text is still set.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&parent, &leave);
    EXPECT_FALSE(label.isVisible());
}

} // namespace
