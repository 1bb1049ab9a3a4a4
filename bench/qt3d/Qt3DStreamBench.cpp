// Level-of-detail streaming of the 3D view: the frame computation with its
// point budget for 10 scans of 5,000 blocks, block loading in records per
// second, a scan from insertion to its full level-7 frame, frame time in the
// software renderer at 1 and 5 million points (on an X display, e.g. under
// xvfb-run), and memory against loaded blocks when free memory is low.

#include "Qt3DFixtures.h"
#include "TestSupport.h"
#include "elements/Element3DView.h"
#include "elements/ElementRegisterScan.h"
#include "qt3d/FrameBlockUpdate.h"
#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DAdvancedWindow.h"
#include "qt3d/Qt3DObjectBuffer.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/Qt3DPointCloudManager.h"
#include "qt3d/Qt3DPointCloudUpdater.h"
#include "qt3d/Qt3DScanEntity.h"
#include "qt3d/Qt3DViewerBase.h"
#include "qt3d/UpdateBlockRunner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSurfaceFormat>
#include <QThreadPool>
#include <Qt3DExtras/QForwardRenderer>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QRenderCapture>
#include <Qt3DRender/QRenderSettings>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>

namespace {

// Counts the calling thread only. Time spent sleeping or waiting is not in it, nor is work done on
// other threads, which is why frameBench prints it beside the wall time.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The highest resident size of the process so far, from KiB on Linux. It does not fall when blocks
// are dropped, so in the low-memory part a steady value is the sign that memory stays bounded.
double peakMegabytes()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// Ten scans of about 5,000 blocks each (levels 0 to 5 of a full octree over
// a 64 m cube, then the rest of level 5), all in front of the camera.
void frameBench()
{
    // Declared before the manager that is given its address, so it is destroyed after it.
    Qt3DRender::QCamera camera;
    camera.setPosition(QVector3D(0, 0, 150));
    camera.setViewCenter(QVector3D(0, 0, 0));
    camera.setUpVector(QVector3D(0, 1, 0));
    camera.lens()->setPerspectiveProjection(45, 16.f / 9.f, 0.1f, 10000);
    camera.setTop(540);
    camera.setBottom(-540);
    Qt3DPointCloudManager manager;
    manager.setCamera(&camera);
    manager.setPointNumber(15000000);
    QList<std::shared_ptr<ElementScan>> scans;
    // Runs on across all scans: it numbers the blocks, and scan s stops growing when it reaches
    // 5000 * (s + 1), which gives each scan 5000 of its own.
    int blocks = 0;
    for (int s = 0; s < 10; ++s) {
        auto scan = std::make_shared<ElementScan>();
        scan->setShown3D(true);
        scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
        scan->setRectLinear(false);
        scans.append(scan);
        Qt3DScanEntity *entity = manager.updateScanEntity(scan);
        // Grows depth first until the scan's share is used up. The root and the complete subtree
        // of its first octant take 1 + 4681 = 4682 blocks; the last 318 go into the second octant,
        // and the other six stay empty. It is a std::function because the lambda has to call
        // itself.
        std::function<void(Qt3DCore::QNode *, int, QVector3D, double)> grow =
            [&](Qt3DCore::QNode *parent, int level, QVector3D origin, double size) {
                if (blocks >= 5000 * (s + 1))
                    return;
                // At 4000 points a block, the 50,000 blocks stand for 200 million points, far
                // above both budgets below, so the budget has to cut the frame.
                auto *b = qt3dtest::makeBlock(blocks, level, size, origin, 4000);
                b->setParent(parent);
                ++blocks;
                if (level == 5)
                    return;
                const double h = size / 2;
                // The bits of o choose the octant, bit 0 for x, bit 1 for y and bit 2 for z: o = 5
                // moves the origin by h in x and z and leaves y alone.
                for (int o = 0; o < 8; ++o)
                    grow(b, level + 1,
                         origin + QVector3D(float(o & 1 ? h : 0), float(o & 2 ? h : 0),
                                            float(o & 4 ? h : 0)),
                         h);
            };
        // Each scan's cube lies 8 m further along x than the one before, from -72 for the first to
        // 0 for the last, so neighbouring cubes overlap.
        grow(entity, 0, QVector3D(-32, -32, -32) + QVector3D(float(s * 8 - 40), 0, 0), 64);
    }
    // Holds the size of the frame announced last; the lambda below overwrites it on each request.
    int frameSize = 0;
    QObject::connect(&manager, &Qt3DPointCloudManager::updateFrameRequest,
                     [&frameSize](sptr_<FrameBlockUpdate> f) { frameSize = f->blocks.size(); });
    manager.computeFrame(7); // the first frame also switches every block on
    for (qint64 budget : {qint64(15000000), qint64(5000000)}) {
        manager.setPointNumber(budget);
        const int rounds = 20;
        QElapsedTimer clock;
        // Wall and CPU time are both averaged over the rounds. A delay inside computeFrame shows
        // up as the gap between the two.
        const double cpu0 = threadCpuSeconds();
        clock.start();
        for (int i = 0; i < rounds; ++i)
            manager.computeFrame(7);
        const double ms = double(clock.nsecsElapsed()) / 1e6 / rounds;
        const double cpuMs = (threadCpuSeconds() - cpu0) * 1000 / rounds;
        std::printf("computeFrame, budget %lld: %d blocks in 10 scans, %d in the frame, %.2f ms a "
                    "frame (%.2f ms CPU; coarse delay 10 ms)\n",
                    budget, blocks, frameSize, ms, cpuMs);
    }
    for (auto &scan : scans)
        manager.removeElement(scan);
}

// Takes three measurements on one written set, and their order matters: the first loads the blocks
// through the manager, and the other two work on the block list that this leaves in the updater.
void loadBench(const QString &folder)
{
    auto scan = qt3dtest::writeLevelOfDetailScan(folder, "bench");
    if (!scan) {
        std::printf("could not write the level-of-detail set\n");
        return;
    }
    Qt3DRender::QCamera camera;
    camera.setPosition(QVector3D(4, 2, 20));
    camera.setViewCenter(QVector3D(4, 2, 0.5f));
    camera.setUpVector(QVector3D(0, 1, 0));
    camera.lens()->setPerspectiveProjection(45, 4.f / 3.f, 0.1f, 10000);
    camera.setTop(300);
    camera.setBottom(-300);
    Qt3DPointCloudManager manager;
    manager.setCamera(&camera);
    // Reports a fixed 8 GiB free, so the memory of the machine at hand does not influence the
    // first load.
    manager.getUpdater()->setFreeMemorySource([] { return qint64(8) << 30; });
    auto settings = std::make_shared<Element3DView>();
    settings->setType(ElementType::View3D);
    manager.updateElement(settings);
    scan->setType(ElementType::Scan);

    QElapsedTimer clock;
    clock.start();
    manager.updateElement(scan);
    auto loaded = [&] {
        int n = 0;
        for (auto *b : manager.getUpdater()->getBlocks(scan))
            n += b->hasMesh() ? 1 : 0;
        return n;
    };
    // Complete means that the scan has its super block and 16 blocks have a mesh. After a timeout
    // the line below is still printed, and its block count then falls short of 16.
    qt3dtest::waitFor([&] { return manager.getUpdater()->getSuperBlock(scan) && loaded() == 16; },
                      60000);
    std::printf(
        "insertScan to a full level-7 frame: %lld ms (%d blocks, includes the 500 ms rest)\n",
        clock.elapsed(), loaded());

    // Block loads alone: every block of the set read by runners on the pool.
    const QList<Qt3DPointCloudBlockEntity *> blocks = manager.getUpdater()->getBlocks(scan);
    QThreadPool pool;
    qint64 records = 0;
    clock.restart();
    for (int round = 0; round < 5; ++round) {
        // The runners are kept because their data is read after the pool has finished, and they
        // are deleted here. This needs runners that the pool does not delete itself.
        QList<UpdateBlockRunner *> runners;
        for (auto *b : blocks) {
            auto *r = new UpdateBlockRunner();
            r->setBlock(b);
            runners.append(r);
            pool.start(r);
        }
        pool.waitForDone();
        for (auto *r : runners) {
            // A record takes 19 bytes, laid out as in renderBench: three floats, three single
            // bytes and one more float.
            records += r->getVertexData().size() / 19;
            delete r;
        }
    }
    const double s = double(clock.nsecsElapsed()) / 1e9;
    std::printf("block loads: %.1f million records/s (%lld records, %d threads)\n",
                double(records) / s / 1e6, records, pool.maxThreadCount());

    // Low free memory: every frame asks for other blocks; garbage keeps what
    // is held bounded.
    qint64 held = 0;
    // Free memory is 1 GiB less what the blocks hold. The lambda captures held by reference, so
    // the updater sees the current value each time it asks.
    manager.getUpdater()->setFreeMemorySource([&held] { return (qint64(1) << 30) - held; });
    for (int frame = 0; frame < 6; ++frame) {
        QList<Qt3DPointCloudBlockEntity *> list;
        // Even frames ask for blocks 0, 2, 4 and so on, odd frames for 1, 3, 5, so no frame shares
        // a block with the one before it.
        for (int i = frame % 2; i < blocks.size(); i += 2)
            list.append(blocks[i]);
        held = 0;
        for (auto *b : blocks)
            held += b->vertexData.size();
        manager.getUpdater()->updateFrame(std::make_shared<FrameBlockUpdate>(list));
        qt3dtest::waitFor([&] { return manager.getUpdater()->getRunningBlocks().isEmpty(); },
                          20000);
        // Counted again once no block is running: held now includes what this frame loaded and
        // leaves out what was dropped.
        int withData = 0;
        held = 0;
        for (auto *b : blocks) {
            withData += b->vertexData.isEmpty() ? 0 : 1;
            held += b->vertexData.size();
        }
        std::printf("low memory, frame %d: %d blocks loaded, %.1f MB of records, peak %.0f MB\n",
                    frame, withData, double(held) / 1048576.0, peakMegabytes());
    }
    manager.removeElement(scan);
}

void renderBench()
{
    // main() chooses xcb only when DISPLAY is set, so without a display the function ends here.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::printf("frame time: skipped, no X display (run under xvfb-run)\n");
        return;
    }
    for (int millions : {1, 5}) {
        Qt3DViewerBase viewer;
        Qt3DAdvancedWindow *window = viewer.getWindow();
        // The capture node becomes the root of the frame graph with the window's own renderer
        // beneath it; that way the usual rendering stays in place and its result can be requested.
        auto *capture = new Qt3DRender::QRenderCapture();
        window->forwardRenderer->setParent(capture);
        window->renderSettings->setActiveFrameGraph(capture);
        viewer.resize(1280, 720);
        viewer.show();
        // Rendering needs an exposed window, so no capture is requested before this.
        qt3dtest::waitFor([&] { return window->isExposed(); }, 5000);
        Qt3DRender::QCamera *camera = viewer.getCamera();
        camera->setPosition(QVector3D(0, 0, 30));
        camera->setViewCenter(QVector3D(0, 0, 0));
        auto *block = qt3dtest::makeBlock(0, 0, 20, QVector3D(), millions * 1000000);
        // A fixed seed gives the same points in every run, which keeps the times comparable.
        QRandomGenerator rng(7);
        block->vertexData.resize(millions * 1000000 * 19);
        char *p = block->vertexData.data();
        for (int i = 0; i < millions * 1000000; ++i, p += 19) {
            const float xyz[3] = {float(rng.bounded(20.0) - 10), float(rng.bounded(20.0) - 10),
                                  float(rng.bounded(20.0) - 10)};
            // Copied with memcpy because records of 19 bytes leave the floats unaligned: record 1
            // starts at byte 19 and its index at byte 34. A float holds whole numbers exactly up
            // to 16777216, so indices below 5 million lose nothing.
            std::memcpy(p, xyz, 12);
            p[12] = char(rng.bounded(256));
            p[13] = char(rng.bounded(256));
            p[14] = char(rng.bounded(256));
            const float index = float(i);
            std::memcpy(p + 15, &index, 4);
        }
        block->setParent(viewer.getRootEntity());
        // Has to follow the filling of vertexData, from which the mesh is made.
        block->updateMesh();
        viewer.getObjectBuffer()->getPointCloudMaterial()->setPointSize(1.5);
        // Requests one image and waits until it has arrived, so a grab covers drawing the frame
        // and reading it back. The caller owns the reply, hence the scoped pointer.
        auto grab = [&] {
            QScopedPointer<Qt3DRender::QRenderCaptureReply> reply(capture->requestCapture());
            qt3dtest::waitFor([&] { return reply->isComplete(); }, 60000);
        };
        // Two grabs outside the clock, so that first-time work such as uploading the points does
        // not count as frame time.
        grab();
        grab();
        const int frames = 5;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < frames; ++i) {
            // One degree further each time, so every timed frame shows a new view.
            camera->panAboutViewCenter(1);
            grab();
        }
        std::printf("frame time, %d million points: %.0f ms\n", millions,
                    double(clock.elapsed()) / frames);
    }
}

} // namespace

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    // The platform and the default surface format are both set before the application object
    // exists, since Qt takes them up from there on.
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setVersion(4, 0);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    QSurfaceFormat::setDefaultFormat(format);
    QApplication app(argc, argv);
    // Critical messages keep their text; the pattern turns the other levels into empty text, which
    // keeps them out of the figures.
    qSetMessagePattern("%{if-critical}%{message}%{endif}");
    TempFolder folder;
    frameBench();
    loadBench(folder.path());
    renderBench();
    return 0;
}
