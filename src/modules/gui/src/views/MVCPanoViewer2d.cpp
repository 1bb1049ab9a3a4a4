/*
 * Shows one scan's panorama as a grid of image tiles and reads values under the cursor from the
 * same cache. openScan clears the view and starts a numbered loader run; onBackgroundLoaded
 * accepts that run's end, cuts the loaded layer into tiles and may start a second run for the
 * points. Choosing another layer drops the tiles and goes through the same path again. Loader,
 * cache and run numbers are shared by these steps, so a run has to be over before the loader gets
 * new settings. The view also publishes its viewing direction through the scan to the standard
 * views.
 */
#include "views/MVCPanoViewer2d.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTile.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"
#include "items2d/Viewer2dVisBase.h"
#include "items2d/Viewer2dVisPro.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "views/ScanBackgroundLoader.h"
#include "widgets/EventLoopWait.h"
#include "widgets/QControlOverlay.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

namespace {

// Edge of a panorama tile in pixels; scene units equal panorama pixels, so it is also the grid
// step in the scene.
const int kTile = 512;

// Combo box order; the index is what onLayerChanged receives.
const quint64 kLayerOfIndex[] = {ktdefs::TCL_PANOREFLECTION, ktdefs::TCL_PANOCOLOR,
                                 ktdefs::TCL_PANODEPTH,      ktdefs::TCL_PANOVALID,
                                 ktdefs::TCL_PANONORMALS,    ktdefs::TCL_PANOHISTEQ,
                                 ktdefs::TCL_PANOGHDR,       ktdefs::TCL_PANOSUPERPIX};

// Used when the configuration holds no ramp of its own. The first and the last stop are the same
// red, so the two ends of the ramp look alike.
const char *const kDepthRamp =
    "DepthColorMap: QLinearGradient(x1: 0, y1: 0, x2: 5, y2: 0, stop: 0 #ffff0000, stop: 0.1 "
    "#ffff9900, stop: 0.2 #ffccff00, stop: 0.3 #ff32ff00, stop: 0.4 #ff00ff65, stop: 0.5 "
    "#ff00ffff, stop: 0.6 #ff0065ff, stop: 0.7 #ff3300ff, stop: 0.8 #ffcb00ff, stop: 0.9 "
    "#ffff0098, stop: 1 #ffff0000)";

// The inverse of layerOfIndex. A layer that is not in the table gives 0, the reflectivity entry;
// the bound 8 must follow the table's length here and there.
int indexOfLayer(quint64 layer)
{
    for (int i = 0; i < 8; ++i)
        if (kLayerOfIndex[i] == layer)
            return i;
    return 0;
}

// Exact comparison without a tolerance. Two empty matrices are equal, an empty and a filled one
// are not, and converting to double lets matrices of different number types be compared.
bool sameMatrix(const cv::Mat &a, const cv::Mat &b)
{
    if (a.empty() || b.empty())
        return a.empty() && b.empty();
    if (a.size() != b.size())
        return false;
    cv::Mat da, db;
    a.convertTo(da, CV_64F);
    b.convertTo(db, CV_64F);
    return cv::norm(da, db, cv::NORM_INF) == 0;
}

} // namespace

// An index outside the table, such as the -1 of a combo box without a selection, gives
// reflectivity.
quint64 MVCPanoViewer2d::layerOfIndex(int index)
{
    return index >= 0 && index < 8 ? kLayerOfIndex[index] : ktdefs::TCL_PANOREFLECTION;
}

MVCPanoViewer2d::MVCPanoViewer2d(QWidget *parent) : MVCViewer2d(parent)
{
    resetTransform();
    setViewType(WType2dPano);
    setCoordInfoVisible(true);

    // Replaced before the connections below are made, since they need the buttons of the new
    // overlay.
    delete overlay;
    overlay = new QControlOverlay(this, QControlOverlay::Visibility | QControlOverlay::Bubble |
                                            QControlOverlay::Layer | QControlOverlay::Loading);
    // The names must keep the order of kLayerOfIndex. They are added before currentIndexChanged is
    // connected, because the first entry added selects itself and would call onLayerChanged.
    for (const char *name : {"Reflectivity", "Color", "Distance", "Validity", "Normal",
                             "Enhanced Reflectivity", "Super Color", "Super Pixel"})
        overlay->layerCombo_->addItem(QIcon(), tr(name), QVariant());
    connect(overlay->visibilityButton_, &QPushButton::pressed, this,
            &MVCPanoViewer2d::onOverlayButton);
    // Queued, so the button has finished handling its press before the slot runs.
    connect(overlay->bubbleButton_, &QPushButton::pressed, this, &MVCPanoViewer2d::onOverlayButton,
            Qt::QueuedConnection);
    connect(overlay->layerButton_, &QPushButton::pressed, this, &MVCPanoViewer2d::onOverlayButton);
    connect(overlay->layerCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MVCPanoViewer2d::onLayerChanged);

    // A copy of its own, so that changing the background below does not alter the palette held by
    // the configuration.
    if (const std::shared_ptr<colorSetting> palette =
            ConfigFileHandler::getInstance()->getColorSetting(true))
        colorSet = std::make_shared<colorSetting>(*palette);
    if (colorSet) {
        colorSet->colors[9] = QColor(24, 24, 24, 255);
        setBackgroundBrush(QBrush(colorSet->colors[9], Qt::SolidPattern));
    }

    auto created = std::make_shared<ScanBackgroundLoader>();
    created->setImgCache(CImgCacheFactory::getInstance()->createCache());
    setBackgroundLoader(created);
}

// clearViewBase stops a running load first. The loader can have other owners, so it is
// disconnected and waited for explicitly instead of relying on reset to end it.
MVCPanoViewer2d::~MVCPanoViewer2d()
{
    clearViewBase();
    if (overlay && overlay->bubbleButton_)
        disconnect(overlay->bubbleButton_, nullptr, this, nullptr);
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    if (loader) {
        disconnect(loader.get(), nullptr, this, nullptr);
        loader->wait();
    }
    loader.reset();
}

std::shared_ptr<ScanBackgroundLoader> MVCPanoViewer2d::getBackgroundLoader()
{
    return loader;
}

// The old loader may live on elsewhere and must no longer report here. The queued connection
// brings the end of a run to the view's own thread.
void MVCPanoViewer2d::setBackgroundLoader(std::shared_ptr<ScanBackgroundLoader> value)
{
    if (loader)
        disconnect(loader.get(), nullptr, this, nullptr);
    loader = std::move(value);
    if (loader)
        connect(loader.get(), &ScanBackgroundLoader::finished, this,
                &MVCPanoViewer2d::onBackgroundLoaded, Qt::QueuedConnection);
}

// A run counts as loading until its end has been handled, which covers the time between the end of
// the thread and the arrival of the queued signal.
bool MVCPanoViewer2d::isLoading() const
{
    return (loader && loader->isRunning()) || handledRun != startedRun;
}

std::shared_ptr<ElementScan> MVCPanoViewer2d::shownScan() const
{
    return std::dynamic_pointer_cast<ElementScan>(viewElement);
}

// Needs a loader that is not running, since it changes its settings. The number goes up before the
// start, so a finished signal still queued from an earlier run no longer matches and is ignored.
void MVCPanoViewer2d::startLoader(quint64 layers)
{
    loader->setLayers(layers);
    loader->setRun(++startedRun);
    loader->start();
    if (overlay && overlay->loadingBar_)
        overlay->loadingBar_->show();
}

// Clearing comes first, because it ends the previous run and still needs the previous scan. A null
// scan leaves the view as it is and counts as success.
bool MVCPanoViewer2d::openScan(std::shared_ptr<ElementScan> scan)
{
    if (!scan)
        return true;
    TicTocHelper timer(QStringLiteral("%1 Open Scan2d: %2 %3 Upright: %4")
                           .arg(objectName())
                           .arg(scan->getScanID())
                           .arg(scan->getName())
                           .arg(scan->isUpright() ? 1 : 0));
    clearViewBase();
    setViewElement(scan);

    resetTransform();
    // Mirroring both axes turns the picture by 180 degrees for a scan that is not upright.
    if (!scan->isUpright())
        scale(-1, -1);

    // Reopening the same scan keeps its cache object, which clearViewBase has cleared. Another
    // scan gets a new one, and listeners are told of the change.
    if (loader->getScan() != scan) {
        std::shared_ptr<CImgCache> cache = CImgCacheFactory::getInstance()->createCache();
        cache->setYDown(1);
        loader->setImgCache(cache);
        loader->setScan(scan);
        CImgCacheFactory::getInstance()->cleanUp();
        emit backGroundChanged();
    }

    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    quint64 layers = 0;
    // Without tiles the configured layer is loaded to build them. Any choice but reflectivity also
    // asks for validity and reflectivity, which gives onBackgroundLoaded something to fall back
    // on.
    if (scan->getChildren(ElementType::Tile, false).isEmpty()) {
        const QString choice = config->getQString(QStringLiteral("PanoramaViewLayerPreSelection"),
                                                  QStringLiteral("Reflectivity"));
        layers = choice == QLatin1String("Reflectivity")
                     ? quint64(ktdefs::TCL_PANOREFLECTION)
                     : ktdefs::panoLayerFromString(choice) | ktdefs::TCL_PANOVALID |
                           ktdefs::TCL_PANOREFLECTION;
    } else {
        // Tiles from an earlier opening are shown at once. The run below then fetches just
        // validity and, unless switched off, the points, both of which the cursor readout needs.
        if (MVCModelBase *m = getModel())
            m->addElement(scan, true);
        fitInView();
        layers = config->getBool(QStringLiteral("ScanBackGroundLoader"), true)
                     ? quint64(ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOVALID)
                     : quint64(ktdefs::TCL_PANOVALID);
    }
    startLoader(layers);
    return true;
}

void MVCPanoViewer2d::onBackgroundLoaded()
{
    // Only the current run's end counts, and only once.
    if (loader->getFinishedRun() != startedRun || handledRun == startedRun)
        return;
    handledRun = startedRun;
    // finished() is the run's last act; its thread ends right after it.
    loader->wait();

    const std::shared_ptr<ElementScan> scan = loader->getScan();
    const std::shared_ptr<CImgCache> cache = loader->getImgCache();
    // The view may show another scan by now; the result of this run is then of no use to it.
    if (!scan || !cache || scan != shownScan())
        return;
    if (!scan->getChildren(ElementType::Tile, false).isEmpty()) {
        qDebug() << "MVCPanoViewer2d::onBackgroundLoaded"
                 << "Tiles reused";
    } else {
        QComboBox *combo = overlay->layerCombo_;
        // Setting the index below would otherwise call onLayerChanged, which removes the tiles
        // just built and starts another load.
        const QSignalBlocker blocker(combo);
        const quint64 requested = loader->getLayers();
        // The first layer that was both requested and loaded wins. Validity and reflectivity stand
        // last because openScan requests them along with the chosen layer, and they must not win
        // over it.
        const quint64 preference[] = {ktdefs::TCL_PANOCOLOR,   ktdefs::TCL_PANODEPTH,
                                      ktdefs::TCL_PANONORMALS, ktdefs::TCL_PANOHISTEQ,
                                      ktdefs::TCL_PANOGHDR,    ktdefs::TCL_PANOSUPERPIX,
                                      ktdefs::TCL_PANOVALID,   ktdefs::TCL_PANOREFLECTION};
        for (quint64 layer : preference) {
            if ((requested & layer) && cache->hasLayer(layer)) {
                setPanoramaLayer(scan, cache, layer);
                combo->setCurrentIndex(indexOfLayer(layer));
                break;
            }
        }
        if (MVCModelBase *m = getModel())
            m->addElement(scan, true);
        // Fitted after the scan has been added, as the fit measures the items in the scene.
        fitInView();
    }

    if (overlay->loadingBar_)
        overlay->loadingBar_->hide();
    ProjectSession *s = getSession();
    const std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    const bool hasPoints = index && index->hasDataType(scan->getScanID(), 1);
    // Asked once per scan: when the points cannot be read, asking again
    // after every load would load for ever.
    if (hasPoints && !cache->hasLayer(ktdefs::TCL_PANOPOINTS) && pointsTried.lock() != scan &&
        ConfigFileHandler::getInstance()->getBool(QStringLiteral("ScanBackGroundLoader"), true)) {
        // Noted before the run starts, so the end of that run finds the scan here and does not ask
        // again. By then the scan has its tiles, and that second pass leaves them alone.
        pointsTried = scan;
        startLoader(ktdefs::TCL_PANOPOINTS);
    }
    emit backGroundChanged();
}

void MVCPanoViewer2d::onLayerChanged(int index)
{
    const std::shared_ptr<ElementScan> scan = shownScan();
    if (!scan || !loader)
        return;
    overlay->layerCombo_->hide();
    QPointer<MVCPanoViewer2d> self(this);
    // The view may go while events are handled; the loader waited for is
    // kept alive by this copy.
    while (loader->isRunning()) {
        const std::shared_ptr<ScanBackgroundLoader> running = loader;
        waitHandlingEvents([running] { running->wait(); });
        if (!self)
            return;
    }
    if (overlay->loadingBar_)
        overlay->loadingBar_->show();

    // The model is told while the tiles are still children of the scan. With none left,
    // onBackgroundLoaded takes the branch that builds tiles from the new layer.
    if (MVCModelBase *m = getModel())
        m->removeElements(scan->getChildren(ElementType::Tile, false));
    for (const std::shared_ptr<Element> &tile : scan->getChildren(ElementType::Tile, false))
        scan->removeChild(tile);

    quint64 layer = layerOfIndex(index);
    // The colour entry falls back to reflectivity when the project's index is absent or lists no
    // data of that type for this scan.
    if (index == 1) {
        ProjectSession *s = getSession();
        const std::shared_ptr<vyx::VYXx> vyx = s ? s->getVYXx() : nullptr;
        if (!vyx || !vyx->hasDataType(scan->getScanID(), 7))
            layer = ktdefs::TCL_PANOREFLECTION;
    }
    loader->setScan(scan);
    startLoader(layer);
}

// Adds the tiles as children of the scan; showing them is left to the caller. False means a
// missing argument, a tile that could not be created or a view deleted on the way. Pieces that
// could not be read do not make it fail.
bool MVCPanoViewer2d::setPanoramaLayer(std::shared_ptr<ElementScan> scan,
                                       std::shared_ptr<CImgCache> cache, quint64 layer)
{
    if (!scan || !cache)
        return false;
    const qint64 rows = scan->getRowCount();
    const qint64 cols = scan->getColCount();
    TicTocHelper timer(QStringLiteral("Set Panorama %1x%2 - %3")
                           .arg(rows)
                           .arg(cols)
                           .arg(ktdefs::layerTypeNames(layer)));
    QLinearRamp ramp;
    if (layer == ktdefs::TCL_PANODEPTH)
        ramp.fromStyleSheet(ConfigFileHandler::getInstance()->getQString(
            QStringLiteral("PanoramaDepthColorMap"), QString::fromLatin1(kDepthRamp)));

    // The view's background colour fills the requested rectangles, with alpha 0.
    const QColor bg = colorSet ? colorSet->colors[9] : QColor(24, 24, 24);
    const cv::Scalar fill(bg.red(), bg.green(), bg.blue(), 0);
    // Rounds up, so a remainder gets its own tile: 1300 columns give (1300 + 511) / 512 = 3 tiles,
    // the last one 1300 - 1024 = 276 wide.
    const qint64 nx = (cols + kTile - 1) / kTile;
    const qint64 ny = (rows + kTile - 1) / kTile;
    // A piece the cache could not read (its swap file lost) is left out and
    // the rest drawn; the view says so once, not a line per piece.
    const CImgCache::FaultWatch watch(*cache);
    int unread = 0;
    QPointer<MVCPanoViewer2d> self(this);
    for (qint64 x = 0; x < nx; ++x) {
        for (qint64 y = 0; y < ny; ++y) {
            // Keeps the window responsive while many tiles are built. An event may delete the
            // view, so self is checked before a member is used again.
            QCoreApplication::processEvents();
            if (!self)
                return false;
            const QRectF rect(double(x * kTile), double(y * kTile),
                              double(std::min<qint64>(cols - x * kTile, kTile)), double(kTile));
            cv::Mat values = cache->getRect(layer, rect, false, fill);
            if (values.empty()) {
                ++unread;
                continue;
            }
            cv::Mat shown;
            // Converts the layer's values to an image by kind. Validity is multiplied by 255, so a
            // 1 becomes full white; depth goes through the ramp read above.
            if (layer == ktdefs::TCL_PANOVALID)
                values.convertTo(shown, CV_8U, 255);
            else if (layer == ktdefs::TCL_PANODEPTH)
                shown = ktdefs::mat2ColorRamp(values, ramp, 0);
            else if (layer == ktdefs::TCL_PANONORMALS)
                shown = cv::matrix2Color(values, 0, 1, false);
            else
                shown = values;
            auto image = std::make_shared<QImage>(cv::Mat2QImage(shown));

            auto tile = std::dynamic_pointer_cast<ElementTile>(
                ElementFactory::getInstance()->createElement(ElementType::Tile));
            if (!tile)
                return false;
            tile->setProjection(0);
            tile->setTileLayer(1);
            tile->setMinMax(QPointF(0, 255));
            tile->setVisible(true);
            tile->setSelected(false);
            tile->setMarked(false);
            tile->setName(QStringLiteral("PanoTile_%1_%2_%3").arg(scan->getScanID()).arg(x).arg(y));
            tile->setFlags(0);
            tile->setImage(image);
            tile->setPixWidth(image->width());
            const double x0 = double(x * kTile);
            const double y0 = double(y * kTile);
            const double w = image->width();
            const double h = image->height();
            // One corner per column, running around the tile, in homogeneous coordinates with z =
            // 0. A full tile at x = 1, y = 0 has the corners (512, 0), (1024, 0), (1024, 512) and
            // (512, 512).
            tile->setCorners((cv::Mat_<double>(4, 4) << x0, x0 + w, x0 + w, x0, //
                              y0, y0, y0 + h, y0 + h,                           //
                              0, 0, 0, 0,                                       //
                              1, 1, 1, 1));
            scan->addChild(tile);
        }
    }
    // Empty pieces alone give no warning; the watch must have seen an error of the cache.
    if (watch.errorCode() != 0)
        qWarning() << Q_FUNC_INFO << "the panorama's layer" << ktdefs::layerTypeNames(layer)
                   << "could not all be read:" << unread << "of" << nx * ny
                   << "pieces are not shown";
    return true;
}

// Chooses an item and its stacking height, or returns null for an element this view does not show.
// Flag 0x8 keeps an element out; flag 0x80 lets one in whose viewable parent is not the shown
// scan.
QGBaseItem *MVCPanoViewer2d::createViewItem(std::shared_ptr<Element> elem)
{
    const std::shared_ptr<ElementScan> shown = shownScan();
    const std::shared_ptr<ElementViewAble> viewAble = getViewAbleElement();
    if (!elem || !shown || !viewAble || (elem->getFlags() & 0x8))
        return nullptr;
    if (!(elem->getFlags() & 0x80) && elem->getViewAbleParent() != viewElement)
        return nullptr;

    QGBaseItem *item = nullptr;
    double z = 2;
    switch (elem->getType()) {
    case ElementType::Tile:
        item = new QGTileItem(nullptr);
        // Below the other items, so the picture lies behind everything drawn on it.
        z = -1;
        break;
    case ElementType::Scan: {
        auto other = std::dynamic_pointer_cast<ElementScan>(elem);
        if (!other || other == shown)
            return nullptr;
        // Other scans are placed by their pose, so the shown scan must be registered or the other
        // one marked extern.
        if (!(shown->getRegStatus() & REGSTATUS_REGISTERED) &&
            !(other->getRegStatus() & REGSTATUS_EXTERN))
            return nullptr;
        const cv::Mat a = shown->getMotion();
        const cv::Mat b = other->getMotion();
        if (a.rows < 3 || a.cols < 4 || b.rows < 3 || b.cols < 4)
            return nullptr;
        cv::Mat da, db;
        a.convertTo(da, CV_64F);
        b.convertTo(db, CV_64F);
        const double d = ConfigFileHandler::getInstance()->getDouble(
            QStringLiteral("PanoramaVisualScanDistance"), 20);
        // The fourth column holds the position. Squares are compared to save the root: with the
        // default 20 the limit is 400, and an offset of (12, 16, 0) gives exactly 400 and is
        // already too far.
        const cv::Mat t = da(cv::Rect(3, 0, 1, 3)) - db(cv::Rect(3, 0, 1, 3));
        if (t.dot(t) >= d * d)
            return nullptr;
        auto *scanItem = new QGScanItem(nullptr);
        scanItem->setDisplayState(1);
        item = scanItem;
        z = 1;
        break;
    }
    case ElementType::PlaneFeature:
        qDebug() << "MVCPanoViewer2d::createViewItem"
                 << " Create Plane Feature";
        item = new QGAreaItem(nullptr);
        break;
    case ElementType::Select:
        item = new QGSelectItem(nullptr);
        z = 1000;
        break;
    case ElementType::HeightPoint:
    case ElementType::Dist:
        // A measurement of another scan leaves item null and ends in the message below.
        if (elem->getParent() != viewElement)
            break;
        item = elem->getType() == ElementType::HeightPoint
                   ? static_cast<QGBaseItem *>(new QGHeightPointItem(nullptr))
                   : new QGDistItem(nullptr);
        z = 3;
        break;
    case ElementType::SphereFeature:
    case ElementType::TargetFeature:
    case ElementType::PointFeature:
    case ElementType::Transform:
    case ElementType::Mesh:
    case ElementType::CloudExport:
    case ElementType::LinePointFind:
        // The feature, alignment, mesh, export and line-finder items come
        // from the project view's item table.
        item = MVCViewer2d::createViewItem(elem);
        // Line-finder items lie on top at 10, features at 2 and the rest at 3. The comparison
        // relies on the feature types of this case being numbered up to PointFeature and the
        // others after it.
        z = elem->getType() == ElementType::LinePointFind  ? 10
            : elem->getType() <= ElementType::PointFeature ? 2
                                                           : 3;
        break;
    default:
        break;
    }
    if (!item) {
        qDebug() << "Not supported by Pano Viewer: " << elem->typeName();
        return nullptr;
    }
    return finishViewItem(item, z, viewAble);
}

// The scene rectangle is taken anew from the items first, then scaled by the configured factor for
// the fit. The resolution is updated even when there is no scene.
void MVCPanoViewer2d::fitInView()
{
    if (scene()) {
        setSceneRect(scene()->itemsBoundingRect());
        const double f =
            ConfigFileHandler::getInstance()->getDouble(QStringLiteral("InitSceneScale"), 0.7);
        QGraphicsView::fitInView(cv::scaleRect(sceneRect(), f), Qt::KeepAspectRatio);
    }
    updateViewRes();
}

void MVCPanoViewer2d::onOverlayButton()
{
    QObject *from = sender();
    if (from && from == overlay->layerButton_) {
        overlay->layerCombo_->setVisible(!overlay->layerCombo_->isVisible());
    } else if (from && from == overlay->bubbleButton_) {
        const std::shared_ptr<ElementScan> scan = shownScan();
        if (!scan)
            return;
        scan->setPanoPlanar(false);
        // The view may be gone when the request goes out; the hub is not.
        ProjectSession *s = getSession();
        QPointer<ProjectManager> manager(s ? s->getManager() : nullptr);
        // The lambda holds the scan and a guarded pointer to the manager but not this view. The
        // timer has no context object, so the request goes out even if the view has been deleted.
        QTimer::singleShot(1, [scan, manager] {
            // The main window opens the bubble view in this view's place.
            if (manager)
                manager->requestPanorama(scan);
        });
    } else {
        MVCViewer2d::onOverlayButton();
    }
}

void MVCPanoViewer2d::clearViewBase()
{
    if (loader) {
        const std::shared_ptr<CImgCache> cache = loader->getImgCache();
        // The request to stop is repeated every 25 ms until the thread has ended. The cache may be
        // cleared only after that, since the run works on it.
        while (loader->isRunning()) {
            if (cache)
                cache->setTryStop(true);
            qDebug() << "Wait for stop Backgroundloader: " << cache.get();
            loader->wait(25);
        }
        if (cache)
            cache->clear();
        // A stopped run may end without finished(); none is awaited now.
        handledRun = startedRun;
    }
    CImgCacheFactory::getInstance()->cleanUp();
    publishViewDirection();
    // publishViewDirection may just have written a direction. The empty matrix is the same mark it
    // uses when nobody looks through this view.
    if (const std::shared_ptr<ElementScan> scan = shownScan())
        scan->setViewDirection(cv::Mat(0, 0, CV_64F));
    MVCViewer2d::clearViewBase();
}

// Turns the visible part of the panorama into a rotation and an opening angle. When the cursor is
// outside the view or the scan has no columns, the matrix stays empty and the angle 0, which
// withdraws an earlier direction.
void MVCPanoViewer2d::publishViewDirection()
{
    const std::shared_ptr<ElementScan> scan = shownScan();
    if (!scan)
        return;
    cv::Mat V;
    double fov = 0;
    const double cols = double(scan->getColCount());
    if (cols > 0 && rect().contains(mapFromGlobal(QCursor::pos()))) {
        const QRectF r = getVisibleSceneRect();
        // The full width stands for one turn. With 4000 columns and columns 500 to 1500 visible,
        // the centre 1000 gives -pi/2 and the width 1000 an angle of pi/2.
        const double kappa = -(r.x() + r.width() / 2) * 2 * M_PI / cols;
        V = cv::Mat::eye(4, 4, CV_64F);
        cv::angles2Rotation(0, 0, kappa, V);
        fov = std::min(2 * M_PI, r.width() * 2 * M_PI / cols);
    }
    // This runs for each viewport event, so an unchanged direction must stop here or the standard
    // views would be updated all the time.
    if (sameMatrix(scan->getViewDirection(), V) && scan->getViewAngle() == fov)
        return;
    scan->setViewDirection(V);
    scan->setViewAngle(fov);
    ProjectSession *s = getSession();
    if (!s)
        return;
    for (QCustomMdiSubWindow *window : s->getManager()->getViews(WTypeStandard))
        if (auto *view = window ? dynamic_cast<MVCViewBase *>(window->widget()) : nullptr)
            view->updateElement(scan);
}

// Publishes before the event is handled, which keeps the direction current while the user pans,
// zooms or moves the mouse.
bool MVCPanoViewer2d::viewportEvent(QEvent *event)
{
    publishViewDirection();
    return event ? MVCViewer2d::viewportEvent(event) : false;
}

void MVCPanoViewer2d::leaveEvent(QEvent *event)
{
    MVCViewer2d::leaveEvent(event);
    // The cursor has usually left the view by now, so this normally withdraws the direction
    // without waiting for another viewport event.
    publishViewDirection();
}

void MVCPanoViewer2d::paintEvent(QPaintEvent *event)
{
    MVCViewer2d::paintEvent(event);
    // While the loader runs, its thread may be filling the cache the readout would read from, so
    // the text is left out until the run is over.
    if (!shownScan() || !isCoordInfoVisible() || !loader || loader->isRunning() ||
        !loader->getImgCache())
        return;
    QPainter painter(viewport());
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                           QPainter::SmoothPixmapTransform);
    drawPanoramaReadout(painter);
}

// Gives X, Y, Z and the distance, plus three lines for the normal when that layer is chosen.
// Values that cannot be read appear as a dash, which keeps the lines in place. Without a scan or a
// cache the list is empty.
QStringList MVCPanoViewer2d::readoutLines(QPointF scenePos)
{
    QStringList lines;
    const std::shared_ptr<ElementScan> scan = shownScan();
    const std::shared_ptr<CImgCache> cache = loader ? loader->getImgCache() : nullptr;
    if (!scan || !cache)
        return lines;
    const int unit = ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
    const QString symbol = ktdefs::unit2shortQString(ktdefs::UNITS(unit));

    // Floor, not a cast: -0.5 becomes -1 and lies outside the panorama, where a cast would read
    // column 0.
    const int u = int(std::floor(scenePos.x()));
    const int v = int(std::floor(scenePos.y()));
    bool hasPoint = false;
    cv::Mat P;
    double range = 0;
    if (cache->hasLayer(ktdefs::TCL_PANOPOINTS) && cache->hasLayer(ktdefs::TCL_PANOVALID)) {
        bool ok = false;
        // The validity is asked first, so a pixel marked 0 or one that cannot be read yields
        // dashes instead of a meaningless point.
        const double valid = cache->getPixel(u, v, ktdefs::TCL_PANOVALID, ok);
        const cv::Mat px = ok && valid != 0
                               ? cache->getRect(ktdefs::TCL_PANOPOINTS, QRectF(u, v, 1, 1), true,
                                                cv::Scalar::all(0))
                               : cv::Mat();
        if (!px.empty() && px.channels() >= 3) {
            cv::Mat p3;
            px.reshape(1, 1).convertTo(p3, CV_64F);
            const double x = p3.at<double>(0), y = p3.at<double>(1), z = p3.at<double>(2);
            cv::Mat pose = scan->getMotion();
            // Without a full 4 by 4 pose the identity is used, and the readout shows the scan's
            // own coordinates.
            if (pose.rows != 4 || pose.cols != 4)
                pose = cv::Mat::eye(4, 4, CV_64F);
            pose.convertTo(pose, CV_64F);
            P = pose * (cv::Mat_<double>(4, 1) << x, y, z, 1);
            // Taken from the point before the pose is applied, so it is the distance from the
            // scan's own origin: (3, 4, 0) gives 5 wherever the scan stands.
            range = std::sqrt(x * x + y * y + z * z);
            hasPoint = std::isfinite(range);
        }
    }

    const int prec = ktdefs::unitPrec(4, ktdefs::UNITS(unit), 1);
    const char *axes[] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i)
        lines << (hasPoint
                      ? QStringLiteral("%1 : %2 [%3]    ")
                            .arg(ktdefs::convertFromMeter(P.at<double>(i), unit), 0, 'f', prec)
                            .arg(QLatin1String(axes[i]), symbol)
                      : QStringLiteral("- : %1 [%2]     ").arg(QLatin1String(axes[i]), symbol));
    lines << (hasPoint ? QStringLiteral("%1 : D [%2]    ")
                             .arg(ktdefs::convertFromMeter(range, unit), 0, 'f', 4)
                             .arg(symbol)
                       : QStringLiteral("- : D [%1]     ").arg(symbol));

    // Index 4 is the normals entry of kLayerOfIndex. The normal is shown as stored, not turned by
    // the pose as the point is, and reads as zero when the pixel gives none.
    if (overlay->layerCombo_->currentIndex() == 4 && cache->hasLayer(ktdefs::TCL_PANONORMALS)) {
        const cv::Mat n =
            cache->getRect(ktdefs::TCL_PANONORMALS, QRectF(u, v, 1, 1), true, cv::Scalar::all(0));
        double nv[3] = {-0.0, -0.0, -0.0};
        if (!n.empty() && n.channels() >= 3) {
            cv::Mat n3;
            n.reshape(1, 1).convertTo(n3, CV_64F);
            for (int i = 0; i < 3; ++i)
                nv[i] = n3.at<double>(i);
        }
        const char *names[] = {"nx", "ny", "nz"};
        for (int i = 0; i < 3; ++i)
            lines
                << QStringLiteral("%1 : %2    ").arg(nv[i], 0, 'f', 3).arg(QLatin1String(names[i]));
    }
    return lines;
}

void MVCPanoViewer2d::drawPanoramaReadout(QPainter &painter)
{
    QFont font = painter.font();
    font.setPixelSize(13);
    font.setWeight(50);
    const QColor text = colorSet ? colorSet->colors[18] : QColor(Qt::white);
    // The outline takes the inverse of the text colour, so the text stands out against light and
    // dark parts of the picture.
    const QColor halo =
        QColor::fromRgbF(1 - text.redF(), 1 - text.greenF(), 1 - text.blueF(), text.alphaF());
    // Right edge for the text, moved in by the scroll bar's width when that is visible; each line
    // starts its own width to the left of it.
    int right = rect().right() - 5;
    if (verticalScrollBar()->isVisible())
        right -= verticalScrollBar()->width();
    const QFontMetrics metrics(font);
    const QStringList lines = readoutLines(lastCursorPos);
    for (int i = 0; i < lines.size(); ++i) {
        // Coordinates from 55 px down, the normal below a gap from 107 px.
        const int baseline = i < 4 ? 55 + 13 * i : 107 + 13 * (i - 4);
        drawOutlinedText(
            QPointF(right - metrics.horizontalAdvance(lines[i]), rect().top() + baseline), &painter,
            text, halo, lines[i], font);
    }
}
