/*
 * Builds a small project on disk, opens it through the OpenProject singleton and drives the
 * WebTask singleton over it. makeProject writes a layout and a scan index, reads the index back,
 * and hands that one shared index to the scan elements, the open project and the web element. The
 * tests call loadReaders before it, runExport with the element it made, and closeProject at the
 * end, because the open project outlives a single test.
 */
#include "WebExportFixture.h"

#include "../processsection/PanoFixtures.h"
#include "../processsection/SectionLayoutFixture.h"
#include "ElementStore.h"
#include "OpenProject.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "WebTask.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementWeb.h"

#include <QCoreApplication>
#include <QDir>

#include <cmath>
#include <functional>
#include <limits>

namespace webtest {

namespace {
// Used both for the written scan files and for the scan elements, so the two agree on the grid
// size.
const int kRows = 24;
const int kCols = 72;
} // namespace

QList<ScanSpec> standardScans()
{
    // The positions lie inside the 80 by 40 metre layout, and the heights 10, 12 and 20 differ so
    // that the map has to give the markers different icons.
    return {{0, QStringLiteral("Nord \"A\" </script><b>x"), 10, 10, 10.0},
            {1, QStringLiteral("O'Brien & Co"), 40, 20, 12.0},
            {2, QStringLiteral("Scan 3"), 70, 30, 20.0}};
}

QList<QColor> wallColours()
{
    // wallColourAt picks by 2 * axis + side, so the order matters and six entries are needed.
    return {QColor(220, 40, 40),  QColor(40, 200, 40),  QColor(40, 60, 220),
            QColor(230, 200, 30), QColor(200, 40, 200), QColor(30, 200, 200)};
}

namespace {

// The colour of the wall a point of the room scan lies on.
cv::Vec3b wallColourAt(const cv::Vec3d &p)
{
    const QList<QColor> colours = wallColours();
    int best = 0;
    double nearest = std::numeric_limits<double>::max();
    for (int k = 0; k < 3; ++k)
        for (int side = 0; side < 2; ++side) {
            const double off =
                std::abs(p[k] - (side ? panofixture::kUpper[k] : panofixture::kLower[k]));
            // The strict comparison keeps the first wall on a tie: a point on the edge of lower x
            // (0) and lower y (2) gets colour 0. A ceiling point has k = 2 and side = 1, which
            // gives 5.
            if (off < nearest) {
                nearest = off;
                best = 2 * k + side;
            }
        }
    const QColor c = colours[best];
    // Red comes first here, not the blue-first order common in OpenCV.
    return cv::Vec3b(uchar(c.red()), uchar(c.green()), uchar(c.blue()));
}

} // namespace

void loadReaders()
{
    auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
    // The manager is shared by the test suites of the process, so a later call finds the plug-ins
    // and loads nothing.
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
}

// The open project is replaced only after the index was read back; an earlier failure leaves it as
// it was and project.web unset.
bool makeProject(const QString &folder, const QList<ScanSpec> &scans, Project &project,
                 QString &error, int projection)
{
    project.folder = folder;
    sectiontest::LayoutDescription desc;
    desc.resolution = 0.25;
    desc.tilePixels = 40;
    desc.background = Qt::white;
    desc.projection = projection;
    sectiontest::LayerPicture layer;
    layer.id = 1;
    // 320 columns by 160 rows at 0.25 m give the 80 by 40 metres, cut into 8 by 4 tiles of 40
    // pixels.
    layer.picture = sectiontest::pattern(160, 320, CV_8UC3);
    desc.layers << layer;
    project.layoutPath = sectiontest::writeLayout(folder, QStringLiteral("plan"), desc);
    if (project.layoutPath.isEmpty()) {
        error = QStringLiteral("layout not written");
        return false;
    }
    const QString indexPath = folder + QStringLiteral("/project.vyxx");
    {
        // The writing index lives only in this block, so it is gone before another object reads
        // the same path.
        vyx::VYXx fresh;
        if (!fresh.createNew(indexPath)) {
            error = QStringLiteral("index not made");
            return false;
        }
        for (const ScanSpec &s : scans) {
            if (!panofixture::writeRoomScan(
                    fresh, s.id, s.name, folder + QStringLiteral("/scan%1.vyx").arg(s.id), kRows,
                    kCols, panofixture::poseOf(0.0, s.x, s.y, s.z), -1,
                    s.coloured ? wallColourAt : std::function<cv::Vec3b(const cv::Vec3d &)>())) {
                error = QStringLiteral("scan not written");
                return false;
            }
            // The mark goes into the index alone and must be set before the save; the scan
            // elements below are not told that they are cubes.
            if (s.dataType == 2)
                fresh.getScanElement(s.id).setAttribute(QStringLiteral("datatype"),
                                                        QStringLiteral("cube"));
        }
        if (!fresh.saveXMLFile()) {
            error = QStringLiteral("index not saved");
            return false;
        }
    }
    project.index = std::make_shared<vyx::VYXx>();
    if (!project.index->readXMLFile(indexPath)) {
        error = QStringLiteral("index not read");
        return false;
    }
    auto store = std::make_shared<ElementStore>();
    for (const ScanSpec &s : scans) {
        auto scan = std::make_shared<ElementScan>();
        scan->setScanID(s.id);
        scan->setName(s.name);
        scan->setVYXx(project.index);
        scan->setRowCount(kRows);
        scan->setColCount(kCols);
        scan->setMotion(panofixture::poseOf(0.0, s.x, s.y, s.z));
        store->insert(scan);
        store->addTopLevel(scan);
    }
    OpenProject::getInstance()->setVYXx(project.index);
    OpenProject::getInstance()->setElementStore(store);

    auto web = std::make_shared<ElementWeb>();
    web->setName(QStringLiteral("Web"));
    web->setInputFiles({project.layoutPath});
    web->setOutputFile(folder + QStringLiteral("/out/site.html"));
    QDir().mkpath(folder + QStringLiteral("/out"));
    web->setVYXx(project.index);
    web->setLayerTypes(1);
    web->setSRect(QRectF(0, 0, 80, 40));
    // Type 6 switches the web pages and type 7 the PDF report; tests turn one of them off to look
    // at the other.
    web->setExportType(6, true);
    web->setExportType(7, true);
    web->setTitle(QStringLiteral("Hall <7> & \"yard\""));
    web->setTeam(QStringLiteral("Survey team"));
    web->setDateFrom(QDate(2026, 3, 1));
    web->setDateTo(QDate(2026, 3, 4));
    web->setComment(QStringLiteral("first line\n</script>second"));
    web->setDPI(300);
    web->setPaperFormat(4);
    web->setPDFPoses(true);
    web->setPDFInfo(true);
    web->setUseColorPanos(false);
    QList<qint64> used;
    for (const ScanSpec &s : scans)
        used << s.id;
    web->setUsedScans(used);
    project.web = web;
    return true;
}

bool runExport(const std::shared_ptr<ElementWeb> &web)
{
    auto task = WebTask::getInstance();
    task->setElement(web);
    task->start();
    // Short waits with event handling in between let events queued for this thread be delivered
    // while the task runs.
    while (!task->wait(25))
        QCoreApplication::processEvents();
    return !task->isError();
}

void closeProject()
{
    OpenProject::getInstance()->setElementStore(nullptr);
    OpenProject::getInstance()->setVYXx(nullptr);
}

} // namespace webtest
