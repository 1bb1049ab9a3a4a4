/*
 * Turns mesh, volume and photo match elements into drawable scene items. Each item's notify reads
 * the element, refreshes cached geometry, markers and labels, and asks for a redraw; paint then
 * draws mostly from these caches, so a changed element shows only after a notify. The volume item
 * reuses the mesh item's outline, markers and open-polygon drawing but has its own notify and
 * paint, so it never builds triangle edges. The photo item also manages an image pyramid through a
 * shared cache and guards notify against paint with a mutex.
 */
#include "items2d/Viewer2dVisProducts.h"

#include "items2d/Viewer2dVisHelpers.h"

using namespace viewer2d;

// ---- QGMeshItem ----

QGMeshItem::QGMeshItem(QGraphicsItem *parent) : QGBaseItem(parent, ElementType::Mesh)
{
    setFlag(ItemIsSelectable, true);
    setZValue(2);
}

QGMeshItem::~QGMeshItem() = default;

// Rebuilds outlinePolygon from the element. The pending point is appended in either case, the
// first point only while the area is open: three drawn points give 3 + 1 + 1 = 5 entries. An
// element that is not an area leaves the old outline in place.
void QGMeshItem::updateOutline(const std::shared_ptr<Element> &elem)
{
    auto *area = dynamic_cast<ElementAreaAdapter *>(elem.get());
    if (!area) {
        return;
    }
    QPolygonF P = area->getPolygon();
    P << area->getPendingPoint();
    if (P.size() > 2 && !area->isClosed()) {
        P << P.first();
    }
    outlinePolygon = P;
    QRectF r = P.boundingRect();
    setBoundRect(r, true, 10);
}

void QGMeshItem::updateVertexMarkers()
{
    // The two entries that are not vertices are taken off: an open area with three drawn points
    // has five entries and gets three markers. The loop below uses the marker index on
    // outlinePolygon, so the drawn vertices must stay at its front.
    fitVertexMarkers(vertexMarkers, outlinePolygon.size() - 2, this, colorSet);
    const bool shown = element && element->isMarked() && !isProcessed(element);
    for (int i = 0; i < vertexMarkers.size(); ++i) {
        vertexMarkers[i]->setColorSetting(colorSet);
        vertexMarkers[i]->setFullTransform(outlinePolygon[i], 0, viewRes);
        vertexMarkers[i]->setVisible(shown);
    }
}

void QGMeshItem::notify(std::shared_ptr<Element> elem)
{
    QGBaseItem::notify(elem);
    auto mesh = std::dynamic_pointer_cast<ElementMesh>(elem);
    if (!mesh) {
        return;
    }
    updateOutline(elem);
    shapePath = QPainterPath();
    shapePath.addPolygon(outlinePolygon);
    updateVertexMarkers();
    // Compared by pointer: only another mesh object empties the projected points, and empty
    // edgePoints is what makes buildMeshLines project again.
    if (mesh->getMesh() != meshCache) {
        meshCache = mesh->getMesh();
        edgePoints.clear();
        vertexPoints.clear();
    }
    buildMeshLines();
    invalidateScene();
}

// Projects the mesh into the view once and keeps the result, so paint needs no matrix work. Filled
// edgePoints count as done, so whoever replaces meshCache must clear both point lists first.
void QGMeshItem::buildMeshLines()
{
    if (!edgePoints.isEmpty() || !meshCache) {
        return;
    }
    const cv::Mat V = viewer2d::viewMatrixOf(viewAbleElement);
    for (const auto &part : qAsConst(meshCache->triangles)) {
        for (const auto &tri : part) {
            if (!tri) {
                continue;
            }
            const cv::Mat a = mapPoint(V, tri->vertexA);
            const cv::Mat b = mapPoint(V, tri->vertexB);
            const cv::Mat c = mapPoint(V, tri->vertexC);
            // One corner that cannot be mapped drops the whole triangle, which keeps the point
            // list in complete pairs.
            if (a.empty() || b.empty() || c.empty()) {
                continue;
            }
            const QPointF pa = xyOf(a), pb = xyOf(b), pc = xyOf(c);
            // drawLines takes the points in pairs, so these six are the edges AB, AC and CB. An
            // edge shared by two triangles is stored twice.
            edgePoints << pa << pb << pa << pc << pc << pb;
        }
    }
    for (const cv::Mat_<double> &v : meshCache->getUniqueVertList()) {
        const cv::Mat p = mapPoint(V, v);
        if (!p.empty()) {
            vertexPoints << xyOf(p);
        }
    }
}

// Draws the finished segments and then the rubber band from the last vertex to the pending point.
// It returns early for a closed polygon, so callers need not check that themselves.
void QGMeshItem::paintOpenPolygon(QPainter *painter)
{
    auto *area = dynamic_cast<ElementAreaAdapter *>(element.get());
    if (!area) {
        return;
    }
    const QPolygonF A = area->getPolygon();
    if (A.size() >= 2 && A.isClosed()) {
        return;
    }
    const QPointF pending = area->getPendingPoint();
    painter->setBrush(Qt::NoBrush);
    painter->setPen(pen(paletteColor(13), 2 * viewRes, Qt::DashDotLine, true));
    for (int i = 0; i + 1 < A.size(); ++i) {
        painter->drawLine(A[i], A[i + 1]);
    }
    // The pen changes after the finished segments are drawn, so only the rubber band takes the
    // other colour when the new segment would cross the polygon.
    if (area->newSegmentIntersects()) {
        painter->setPen(pen(paletteColor(12), 2 * viewRes, Qt::DashDotLine, true));
    }
    painter->drawLine(A.isEmpty() ? pending : A.last(), pending);
}

void QGMeshItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    if (!edgePoints.isEmpty()) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(pen(paletteColor(isSelected() ? 14 : 22), viewRes, Qt::SolidLine, false));
        painter->drawLines(edgePoints);
        // The point size is fixed in scene units, not pixels: at a viewRes of 0.01 a vertex is 2.5
        // pixels wide, at 0.005 it is 5. Further out the points would only clutter the edges.
        if (viewRes < 0.01) {
            painter->setPen(pen(paletteColor(15), 0.025, Qt::SolidLine, false));
            painter->drawPoints(vertexPoints);
        }
    } else {
        painter->setBrush(paletteColor(isSelected() ? 3 : (isProcessed(element) ? 2 : 4)));
        if (outlinePolygon.size() > 2) {
            painter->setPen(Qt::NoPen);
            painter->drawPolygon(outlinePolygon, Qt::OddEvenFill);
        }
    }
    auto *area = dynamic_cast<ElementAreaAdapter *>(element.get());
    if (area && !area->getPolygon().isEmpty()) {
        paintOpenPolygon(painter);
    }
}

// ---- QGVolumeItem ----

QGVolumeItem::QGVolumeItem(QGraphicsItem *parent) : QGMeshItem(parent)
{
    // The mesh constructor has already set the type to Mesh, so it is replaced here.
    setItemType(ElementType::Volume);
    labelItem = viewer2d::childLabel(this);
    labelText = viewer2d::makeLabelText();
    labelText->setFlags(0x1010);
    labelText->setScaleY(-1);
    labelText->setFont(QFont("Arial", 11));
}

QGVolumeItem::~QGVolumeItem() = default;

void QGVolumeItem::notify(std::shared_ptr<Element> elem)
{
    // Calls the base notify directly and skips QGMeshItem::notify, so meshCache and edgePoints
    // stay empty for a volume.
    QGBaseItem::notify(elem);
    auto volume = std::dynamic_pointer_cast<ElementVolume>(elem);
    if (!volume) {
        return;
    }
    updateOutline(elem);
    QPolygonF S = volume->getPolygon();
    S << volume->getPendingPoint();
    shapePath = QPainterPath();
    shapePath.addPolygon(S);
    updateVertexMarkers();

    // Placed after updateOutline so that the label is centred on the current outline, pending
    // point included.
    labelText->setPos(boundRect.center());
    labelText->setColor(paletteColor(18));
    // Emptied first so that an area that is no longer processed does not keep its old value; the
    // label is hidden as well further down.
    labelText->setText("");
    const bool processed = volume->getStatus() == 2;
    if (processed) {
        const ktdefs::UNITS u = globalUnit();
        QString prefix;
        switch (volume->getMethod()) {
        case 0:
            prefix = "(REB) ";
            break;
        case 1:
            prefix = "(REB_P) ";
            break;
        case 2:
            prefix = "(S) ";
            break;
        default:
            break;
        }
        const QString unit = QString(" [%1]").arg(ktdefs::unit2shortQString(u, 3));
        const double v = volume->getVolume();
        // The not-computed value is 0.9 times the largest double.
        if (v < 1e300) {
            labelText->setText(prefix +
                               QLocale().toString(ktdefs::convertFromMeter(v, u, 3), 'f',
                                                  ktdefs::unitPrec(3, u, 3)) +
                               unit);
        } else {
            labelText->setText("---" + unit);
        }
    }
    updateLabel(labelItem, labelText, colorSet, viewRes);
    labelItem->setVisible(processed);
    invalidateScene();
}

void QGVolumeItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (!element || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    painter->setBrush(paletteColor(isSelected() ? 3 : (isProcessed(element) ? 2 : 4)));
    if (outlinePolygon.size() > 2) {
        painter->setPen(Qt::NoPen);
        painter->drawPolygon(outlinePolygon, Qt::OddEvenFill);
    }
    paintOpenPolygon(painter);
}

// ---- QGPhotoMatchItem ----

QGPhotoMatchItem::QGPhotoMatchItem(QGraphicsItem *parent)
    : QGBaseItem(parent, ElementType::PhotoMatch)
{
    // Created without a parent, so nothing else owns the markers until placeHandles puts them into
    // a scene.
    centerMarker = new QGMarkerItem(1024, nullptr);
    centerMarker->setZValue(2);
    for (auto &m : cornerMarkers) {
        m = new QGMarkerItem(1, nullptr);
        m->setZValue(2);
    }
    setFlag(ItemIsSelectable, true);
}

QGPhotoMatchItem::~QGPhotoMatchItem()
{
    if (pyramid) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this,
                   &QGPhotoMatchItem::pyrcomputed);
        PyramideImageCache::getInstance()->removePyramideImage(pyramid);
    }
    // The markers sit beside the photo, not under it: free them here, those
    // in a scene once the scene is done with them, the others at once.
    QGMarkerItem *markers[5] = {centerMarker, cornerMarkers[0], cornerMarkers[1], cornerMarkers[2],
                                cornerMarkers[3]};
    for (QGMarkerItem *m : markers) {
        // The pointers are guarded and read as null when the scene has already deleted a marker,
        // which prevents a double delete.
        if (!m) {
            continue;
        }
        if (m->scene()) {
            m->deleteLater();
        } else {
            delete m;
        }
    }
}

// Picks a level one finer than the zoom strictly needs, so an image is shrunk rather than
// enlarged. With baseResolution 0.5 and vres 4 the ratio is 8, log2 gives 3 and the level is 2.
// Ratios below 4 give level 0, those from 32 up level 4. Unknown or zero resolutions also give 0,
// which avoids a bad logarithm.
int QGPhotoMatchItem::levelFor(double vres) const
{
    if (baseResolution <= 0 || vres <= 0) {
        return 0;
    }
    const int level = int(std::floor(std::log2(vres / baseResolution))) - 1;
    return std::clamp(level, 0, 4);
}

void QGPhotoMatchItem::notify(std::shared_ptr<Element> elem)
{
    // Held for the whole update, so paint cannot see a half-changed image, pyramid or transform.
    // The mutex is not recursive: nothing called from here may lock it again.
    QMutexLocker lock(&paintMutex);
    QGBaseItem::notify(elem);
    auto photo = std::dynamic_pointer_cast<ElementPhotoMatch>(elem);
    if (!photo) {
        return;
    }
    auto S = std::dynamic_pointer_cast<ElementBaseSection>(elem->getParent());
    if (photo->rawImage && !photo->rawImage->isNull()) {
        imageRect = photo->rawImage->rect();
    }
    // The layout file is opened only while no positive resolution is known, so a value set
    // beforehand wins and later notifies skip the file access.
    if (baseResolution <= 0 && S && QFileInfo::exists(S->getLayoutFile())) {
        ZybFileHandler zyb(S->getLayoutFile());
        zyb.setActiveLayer(0);
        baseResolution = zyb.getTileResolution();
    }
    QRectF r(imageRect);
    setBoundRect(r, false, 10);

    cv::Mat H = toDouble(photo->getHomography());
    // An empty or wrongly sized homography falls back to identity, so the photo is still placed,
    // untransformed.
    if (H.rows != 3 || H.cols != 3) {
        H = cv::Mat::eye(3, 3, CV_64F);
    }
    auto h = [&](int row, int col) { return H.at<double>(row, col); };
    // The matrix is handed over transposed, because OpenCV multiplies column vectors and
    // QTransform row vectors: the x shift in h(0, 2) becomes the seventh argument. The last
    // element is fixed at 1, so H must be scaled to have 1 there.
    const QTransform T(h(0, 0), h(1, 0), h(2, 0), h(0, 1), h(1, 1), h(2, 1), h(0, 2), h(1, 2), 1);
    placeHandles(*photo, T);
    setTransform(T);

    // A pyramid of an older draw image is dropped and built again. The image
    // it was built from is kept, as its level 0 is not always at hand while
    // the levels are computed.
    if (pyramid && pyramidSource != photo->drawImage) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this,
                   &QGPhotoMatchItem::pyrcomputed);
        PyramideImageCache::getInstance()->removePyramideImage(pyramid);
        pyramid.reset();
        pyramidSource.reset();
    }
    if (photo->drawImage && !pyramid) {
        auto cache = PyramideImageCache::getInstance();
        pyramid = cache->createPyramideImageFromImage(photo->drawImage, 5, false);
        pyramidSource = photo->drawImage;
        if (pyramid) {
            // Connected before the pyramid goes to the cache, so no later finish is missed. The
            // queued connection runs the slot in this item's thread, wherever the signal is
            // emitted.
            connect(pyramid.get(), &PyramideImageRunnable::finished, this,
                    &QGPhotoMatchItem::pyrcomputed, Qt::QueuedConnection);
            cache->addPyramideImage(pyramid);
        }
    }
    invalidateScene();
}

// Handles are siblings of the photo, so their positions are mapped through T here instead of being
// inherited. The centre is the mean of the four mapped corners, which under perspective differs
// from the mapped image centre. It does nothing once any marker is gone.
void QGPhotoMatchItem::placeHandles(ElementPhotoMatch &photo, const QTransform &T)
{
    QGMarkerItem *all[5] = {centerMarker, cornerMarkers[0], cornerMarkers[1], cornerMarkers[2],
                            cornerMarkers[3]};
    for (QGMarkerItem *m : all) {
        if (!m) {
            return;
        }
    }
    const QPointF c3 = T.map(photo.imagePoints.value(3));
    const QPointF c2 = T.map(photo.imagePoints.value(2));
    const QPointF c4 = T.map(photo.imagePoints.value(4));
    const QPointF c5 = T.map(photo.imagePoints.value(5));
    const QPointF centre = (c3 + c2 + c4 + c5) / 4;

    const bool handleMode = photo.getHandleMode();
    std::shared_ptr<colorSetting> cornerPalette = colorSet;
    if (handleMode && colorSet) {
        // The palette is copied before the change because colorSet is shared; writing to it
        // directly would recolour everything else that uses it.
        cornerPalette = std::make_shared<colorSetting>(*colorSet);
        cornerPalette->colors[15] = cornerPalette->colors[3];
    }
    for (QGMarkerItem *m : cornerMarkers) {
        m->setMarkerType(handleMode ? 2 : 1);
        m->setColorSetting(cornerPalette);
    }
    centerMarker->setColorSetting(colorSet);

    // The constructor has no scene yet, so the markers join at the first call that finds one. They
    // enter together, hence the centre marker is tested for all five.
    if (scene() && !centerMarker->scene()) {
        for (QGMarkerItem *m : all) {
            if (parentItem()) {
                m->setParentItem(parentItem());
            } else {
                scene()->addItem(m);
            }
        }
    }
    centerMarker->setFullTransform(centre, 0, viewRes);
    // This order fixes which image point each marker index stands for: 0 is point 3, 1 is point 5,
    // 2 is point 2 and 3 is point 4. Users of getCornerMarker depend on it.
    const QPointF corners[4] = {c3, c5, c2, c4};
    for (int i = 0; i < 4; ++i) {
        cornerMarkers[i]->setFullTransform(corners[i], 0, viewRes);
        cornerMarkers[i]->setVisible(photo.isMarked());
    }
    centerMarker->setVisible(photo.isMarked() && !handleMode);
    // Comes last, as it overrides the visibility set just above.
    if (photo.getStatus() == 2) {
        for (QGMarkerItem *m : all) {
            m->setVisible(false);
        }
    }
}

// Runs once per pyramid: it drops the connection and redraws, so that paint can switch from the
// full image to a coarser level.
void QGPhotoMatchItem::pyrcomputed()
{
    if (pyramid) {
        disconnect(pyramid.get(), &PyramideImageRunnable::finished, this,
                   &QGPhotoMatchItem::pyrcomputed);
    }
    invalidateScene();
}

void QGPhotoMatchItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    auto photo = std::dynamic_pointer_cast<ElementPhotoMatch>(element);
    if (!photo || !colorSet) {
        return;
    }
    painter->setClipRect(option->exposedRect, Qt::ReplaceClip);
    // A running notify is not waited for; the next frame draws.
    if (!paintMutex.tryLock()) {
        return;
    }
    // Releases the lock on each of the returns below.
    auto unlock = qScopeGuard([this] { paintMutex.unlock(); });

    std::shared_ptr<QImage> image = photo->drawImage;
    if (image && !image->isNull()) {
        if (viewRes == 0) {
            return;
        }
        const int level = levelFor(viewRes);
        std::shared_ptr<Tile> tile;
        // Level 0 is the draw image itself and needs no tile. If a coarser level has no data yet,
        // the full image is drawn instead, so the photo does not vanish while levels are computed.
        if (level > 0 && pyramid) {
            tile = pyramid->requestTile(level);
            auto imageTile = std::dynamic_pointer_cast<QImageTile>(tile);
            std::shared_ptr<QImage> data = imageTile ? imageTile->getData() : nullptr;
            if (data && !data->isNull()) {
                image = data;
            }
        }
        painter->save();
        painter->setOpacity(1 - photo->getTransparency());
        painter->setRenderHint(QPainter::Antialiasing, false);
        // The target is imageRect at every level, so a smaller image is stretched to the same
        // place and size.
        painter->drawImage(QRectF(imageRect), *image, QRectF(image->rect()));
        painter->restore();
        // Each tile obtained must be given back, even one without usable data, and only after
        // drawing, since image may point to its data.
        if (tile) {
            pyramid->releaseTile(level);
        }
        if (photo->getHandleMode()) {
            painter->setPen(pen(paletteColor(0), 5 * viewRes, Qt::DotLine, false));
            painter->setBrush(paletteColor(0));
            const double W = imageRect.width();
            const double H = imageRect.height();
            painter->drawLine(QPointF(0, 0), QPointF(W, H));
            painter->drawLine(QPointF(0, H), QPointF(W, 0));
        }
        return;
    }
    // Without a draw image a filled rectangle stands in for the photo, coloured by selection and
    // status.
    QColor fill;
    if (isSelected()) {
        painter->setPen(pen(paletteColor(5), viewRes, Qt::SolidLine, false));
        fill = paletteColor(3);
    } else {
        painter->setPen(pen(paletteColor(7), viewRes, Qt::SolidLine, false));
        fill = paletteColor(photo->getStatus() == 2 ? 2 : 4);
    }
    fill.setAlphaF(std::clamp(photo->getTransparency(), 0.0, 1.0));
    painter->setBrush(fill);
    painter->drawRect(boundRect);
}
