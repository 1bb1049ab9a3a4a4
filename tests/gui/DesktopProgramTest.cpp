// The desktop program and its window on an X server (run under Xvfb): the
// program shows a window that is not blank, and the standard views of an
// open project show the rendered layouts' pixels.

#include "MainWindowFixtures.h"
#include "TestSupport.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "views/MVCViewer2d.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace mainwindowtest;

// Distinct colours of an image, counted up to a small bound.
int colours(const QImage &image, int bound = 16)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) {
            seen.insert(image.pixel(x, y));
            if (seen.size() >= bound)
                return bound;
        }
    return seen.size();
}

// Keeps a grab for a look by eye when VYX_SHOTS names a folder.
void keep(const QImage &image, const QString &name)
{
    const QString folder = qEnvironmentVariable("VYX_SHOTS");
    if (!folder.isEmpty())
        image.save(QDir(folder).filePath(name + ".png"));
}

bool onX()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

TEST(DesktopProgram, StartsAndShowsItsWindow)
{
    if (!onX())
        GTEST_SKIP() << "needs an X server";
    // No update check at start: the test has no network.
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    config->setInt("UpdateCheckLast", QDateTime::currentSecsSinceEpoch());
    ASSERT_TRUE(config->saveXMLFile());
    const QImage empty = QGuiApplication::primaryScreen()->grabWindow(0).toImage();

    QProcess program;
    program.start(vyxtest::besideTests(VYX_DESKTOP_EXE), QStringList());
    ASSERT_TRUE(program.waitForStarted(10000));
    QImage shot;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        QTest::qWait(250);
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (colours(shot) > 4)
            break;
    }
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_LE(colours(empty), 2);
    EXPECT_GT(colours(shot), 4);
    keep(shot, "desktop-program");
    program.terminate();
    if (!program.waitForFinished(10000))
        program.kill();
}

TEST(DesktopProgram, StandardViewsShowTheRenderedLayouts)
{
    if (!onX())
        GTEST_SKIP() << "needs an X server";
    const QString source = fixtures().registered;
    ASSERT_FALSE(source.isEmpty());
    TempFolder dir;
    ASSERT_EQ(QProcess::execute("cp", {"-a", QFileInfo(source).absolutePath(), dir.path()}), 0);
    const QString ktp = dir.file("reg/room.ktp");

    if (!pm()->getController())
        pm()->setController(new MVCControllerBase);
    MainWindowMireveld window;
    window.attachProject(pm().get());
    window.resize(1200, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    {
        ModalAnswers answers;
        ASSERT_TRUE(window.openKtpProject(ktp, true));
    }
    QList<MVCViewer2d *> viewers;
    for (QMdiSubWindow *sub : window.getMdiArea()->subWindowList())
        if (auto *viewer = qobject_cast<MVCViewer2d *>(sub->widget()))
            viewers << viewer;
    ASSERT_EQ(viewers.size(), 3);
    // The tiles' images are read in the background; each view fills in.
    // Its layout's pixels are what changes when its tiles are hidden.
    QTest::qWait(3000);
    for (MVCViewer2d *viewer : qAsConst(viewers)) {
        const QImage shown = viewer->grab().toImage();
        keep(shown, viewer->objectName());
        const QList<std::shared_ptr<Element>> tiles =
            viewer->getViewElement()->getChildren(ElementType::Tile, false);
        ASSERT_FALSE(tiles.isEmpty());
        for (const auto &tile : tiles)
            tile->setVisible(false);
        pm()->getModel()->updateElements(tiles);
        QTest::qWait(200);
        const QImage bare = viewer->grab().toImage();
        ASSERT_EQ(shown.size(), bare.size());
        int changed = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                changed += shown.pixel(x, y) != bare.pixel(x, y) ? 1 : 0;
        EXPECT_GT(changed, 50) << viewer->objectName().toStdString();
    }
    {
        ModalAnswers answers;
        pm()->closeProject();
    }
    window.detachProject();
}

} // namespace

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    // This program is run on an X server of its own (xvfb-run).
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    return RUN_ALL_TESTS();
}
