/*
 * Shows elements as items of a 2D graphics scene and turns key, mouse, wheel and touch input into
 * zooming, panning or calls to the controller. Elements come in through updateElement, which
 * makes, refreshes or drops their item. The items hang under one root item whose shift keeps scene
 * coordinates small, so a position may be in viewport pixels, scene or root coordinates; the
 * cursor readout and the grid use root coordinates. The view element has to be set before elements
 * arrive, since it decides which of them are shown. Zooming ends with changedViewRes, through
 * which the items learn the new resolution. Axes, readout and grid are painted over the finished
 * scene.
 */
#include "views/MVCViewer2d.h"

#include "CImgCacheFactory.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "items2d/Viewer2dVisBase.h"
#include "items2d/Viewer2dVisPro.h"
#include "items2d/Viewer2dVisReg.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "mvc/MVCController2d.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "views/QVisibilityEditor.h"
#include "widgets/QControlOverlay.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTouchEvent>
#include <QWheelEvent>

#include <cmath>

namespace {

// The main window's editor; null for a view outside a project.
QVisibilityEditor *visibilityEditor(const MVCViewBase *view)
{
    ProjectSession *s = view->getSession();
    return s ? qobject_cast<QVisibilityEditor *>(s->getManager()->views().visibilityEditor())
             : nullptr;
}

} // namespace

// Draws the glyphs twice: first as a path stroked with a wide halo pen, then as plain text on top.
// The stroke is centred on the outline and so also covers the glyphs' inner edge, which the second
// pass paints over. The position is the left end of the baseline in both passes.
void drawOutlinedText(QPointF pos, QPainter *painter, QColor text, QColor halo, QString str,
                      QFont font)
{
    painter->save();
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                            QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addText(pos, font, str);
    painter->setPen(QPen(halo, 2.75, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->setBrush(text);
    painter->drawPath(path);
    painter->setBrush(text);
    painter->setPen(QPen(text, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->setFont(font);
    painter->drawText(QPoint(int(pos.x()), int(pos.y())), str);
    painter->restore();
}

MVCViewer2d::MVCViewer2d(QWidget *parent) : QGraphicsView(parent), QFullScreenAdapter(this)
{
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    viewport()->setAttribute(Qt::WA_ShowWithoutActivating);
    setDragMode(QGraphicsView::ScrollHandDrag);

    // The scene belongs to the view and has to exist before createRootItem, which adds the root to
    // it.
    setScene(new QGraphicsScene(this));
    createRootItem();

    // The setting is in bytes, the cache limit in kilobytes.
    QPixmapCache::setCacheLimit(
        int(ConfigFileHandler::getInstance()->getInt("ViewerCacheSize", 104857600) / 1024));

    setMinimumSize(100, 100);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    // Qt keeps no point fixed while zooming or resizing, so the handlers below read the centre
    // first and restore it with centerOn.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setAttribute(Qt::WA_MouseTracking);
    // Without tracking, move events come only while a button is down, and the cursor readout would
    // stand still.
    viewport()->setAttribute(Qt::WA_MouseTracking);
    setInteractive(true);
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                   QPainter::SmoothPixmapTransform);
    resetTransform();
    // Flips the vertical axis so that y grows upwards, as in the elements' coordinates; Qt's own y
    // grows downwards.
    scale(1, -1);

    colorSet = ConfigFileHandler::getInstance()->getColorSetting(false);

    overlay = new QControlOverlay(this, QControlOverlay::Visibility | QControlOverlay::Layer);
    // The order matters: setViewElement enables entry i by bit i of the section's layer mask.
    for (const QString &name :
         {tr("Layout"), tr("Reflectivity"), tr("Color"), tr("Delta"), tr("Indexed")}) {
        overlay->layerCombo_->addItem(QIcon(), name, QVariant());
    }
    // Connected after the entries are in: the first entry added to an empty combo box changes the
    // current index, which would call onLayerChanged during construction.
    connect(overlay->layerCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MVCViewer2d::onLayerChanged);
    // Both buttons share one slot, which tells them apart by sender().
    connect(overlay->visibilityButton_, &QPushButton::pressed, this, &MVCViewer2d::onOverlayButton);
    connect(overlay->layerButton_, &QPushButton::pressed, this, &MVCViewer2d::onOverlayButton);
}

MVCViewer2d::~MVCViewer2d()
{
    // The window's editor, shown as this view's child, outlives the view. It
    // is found among the children: the project may be gone already.
    for (QVisibilityEditor *editor :
         findChildren<QVisibilityEditor *>(QString(), Qt::FindDirectChildrenOnly))
        if (editor->isVisible()) {
            editor->setParent(nullptr);
            editor->hide();
        }
    // Ends the signals this view sends before its items are deleted below.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    // This passes a null element to setViewElement, which then returns before it asks for the
    // session.
    clearViewBase();
}

// Makes the common parent of the view's items. Needs a scene, and expects that no former root is
// left in it.
void MVCViewer2d::createRootItem()
{
    rootItem = new QGBaseItem(nullptr, 1000);
    scene()->addItem(rootItem);
}

// ---- accessors ----

std::shared_ptr<colorSetting> MVCViewer2d::getColorSetting()
{
    return colorSet;
}

void MVCViewer2d::setColorSetting(std::shared_ptr<colorSetting> setting)
{
    // Only items made from now on are handed the new set, in finishViewItem; those already in the
    // scene are not told.
    colorSet = setting;
}

bool MVCViewer2d::isCoordInfoVisible()
{
    return coordInfoVisible;
}

void MVCViewer2d::setCoordInfoVisible(bool on)
{
    // Only stores the flag. paintEvent reads it, so the change shows with the next repaint; the
    // same holds for the axis and grid setters.
    coordInfoVisible = on;
}

bool MVCViewer2d::isAxisVisible()
{
    return axisVisible;
}

void MVCViewer2d::setAxisVisible(bool on)
{
    axisVisible = on;
}

bool MVCViewer2d::isGridVisible()
{
    return gridVisible;
}

void MVCViewer2d::setGridVisible(bool on)
{
    gridVisible = on;
}

bool MVCViewer2d::isPanMode()
{
    return panMode;
}

void MVCViewer2d::setPanMode(bool on)
{
    // While this is set, mouse presses and moves pan the view and do not reach the controller.
    panMode = on;
}

bool MVCViewer2d::isUCSEnabled()
{
    return ucsEnabled;
}

void MVCViewer2d::setUCSEnabled(bool on)
{
    // getViewRes depends on this flag, but nothing is emitted here: call updateViewRes or
    // fitInView afterwards so that the items get the new resolution.
    ucsEnabled = on;
}

QTransform MVCViewer2d::getUCSTransform()
{
    return ucsTransform;
}

void MVCViewer2d::setUCSTransform(QTransform transform)
{
    // The transform is used inverted, to turn root into UCS coordinates. Qt returns the identity
    // for a singular one, so such a transform acts as if none were set.
    ucsTransform = transform;
}

// ---- model/view ----

void MVCViewer2d::setViewElement(std::shared_ptr<Element> elem)
{
    viewElement = elem;
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(elem);
    // A null element or one that is no section is still stored as the view element; the root's
    // transform and the layer entries then stay as they were.
    if (!section || !rootItem) {
        return;
    }
    // Scene coordinates are kept small: relative to the section's origin with
    // the project's geo-reference shift taken off.
    ProjectSession *s = getSession();
    const cv::Mat S = s ? cv::Mat(s->getManager()->getGeoRefShift(ElementType::Scan))
                        : cv::Mat(cv::Mat::eye(4, 4, CV_64F));
    cv::Mat M;
    // Converted to double because at<double> below reads the raw memory and needs exactly that
    // type.
    section->getSectionMotion().convertTo(M, CV_64F);
    // A motion that is not a 4x4 matrix, such as an empty one, leaves the root where it was.
    if (M.rows == 4 && M.cols == 4) {
        // Multiplying by (0, 0, 0, 1) picks the translation of M times the inverse shift. With a
        // translation of (100, 50, 0) and no shift, p is (100, 50, 0, 1), the root moves by (-100,
        // -50), and a point at root (103, 52) lies at scene (3, 2).
        const cv::Mat p = M * cv::invertMotion(S) * (cv::Mat_<double>(4, 1) << 0, 0, 0, 1);
        rootItem->setTransform(QTransform::fromTranslate(-p.at<double>(0), -p.at<double>(1)));
    }
    if (overlay && overlay->layerCombo_) {
        auto *model = qobject_cast<QStandardItemModel *>(overlay->layerCombo_->model());
        const qint64 layers = section->getLayerTypes();
        for (int i = 0; model && i < 5 && i < model->rowCount(); ++i) {
            // A mask of 5, binary 101, enables entries 0 and 2, Layout and Color, and greys out
            // the other three.
            model->item(i)->setEnabled((layers & (qint64(1) << i)) != 0);
        }
    }
}

void MVCViewer2d::setModel(MVCModelBase *value)
{
    MVCViewBase::setModel(value);
    // The root's shift depends on the session, so it is worked out again once a model is set.
    if (value && viewElement)
        setViewElement(viewElement);
}

// Handles new and changed elements alike: a known element is refreshed, or dropped if it no longer
// belongs here, and an unknown one gets an item if createViewItem finds it should be shown.
void MVCViewer2d::updateElement(std::shared_ptr<Element> elem)
{
    if (!elem) {
        return;
    }
    auto found = itemMap.find(elem);
    if (found != itemMap.end()) {
        // The same test as in createViewItem: an element with flag 0x80 is shown whatever its
        // parent, another one only in the view of its viewable parent.
        const bool elsewhere =
            !(elem->getFlags() & 0x80) && elem->getViewAbleParent() != viewElement;
        // Flag 0x8 takes an existing item away, just as it keeps createViewItem from making one.
        if (elsewhere || (elem->getFlags() & 0x8)) {
            removeElement(elem);
        } else {
            found.value()->notify(elem);
        }
        return;
    }
    QGBaseItem *item = createViewItem(elem);
    if (!item) {
        return;
    }
    // Keeps the item's resolution in step with later zooming; the current value is handed over
    // directly below, since no signal may come for a while.
    connect(this, &MVCViewer2d::changedViewRes, item, &QGBaseItem::setViewResolution,
            Qt::UniqueConnection);
    itemMap.insert(elem, item);
    item->setViewResolution(getViewRes());
    item->notify(elem);
    // Setting the parent also puts the item into the scene. The second notify therefore runs with
    // the item in place under the root, the first one without parent or scene.
    item->setParentItem(rootItem);
    item->notify(elem);
}

void MVCViewer2d::removeElement(std::shared_ptr<Element> elem)
{
    auto found = itemMap.find(elem);
    if (found == itemMap.end()) {
        return;
    }
    // Fetched before the map entry is removed, since that makes the iterator invalid.
    QGBaseItem *item = found.value();
    QObject::disconnect(item, nullptr, nullptr, nullptr);
    const int removed = itemMap.remove(elem);
    if (removed != 1) {
        qDebug() << " Warning: Removed " + QString::number(removed) + " of " + elem->typeName();
    }
    // Deleting the item also takes it out of the scene and deletes its child items.
    delete item;
}

void MVCViewer2d::clearViewBase()
{
    setViewElement(nullptr);
    // The map and the root pointer are emptied before clear() deletes the items, so nothing called
    // meanwhile finds a deleted one; getViewRes, for one, tests rootItem. A new root follows at
    // once, because updateElement parents new items to it.
    itemMap.clear();
    rootItem = nullptr;
    scene()->clear();
    createRootItem();
}

// With false, scene changes no longer repaint the viewport, for use around bulk updates. Each such
// call needs an endUpdate, or the view stays frozen.
void MVCViewer2d::beginUpdate(bool enabled)
{
    setViewportUpdateMode(enabled ? QGraphicsView::MinimalViewportUpdate
                                  : QGraphicsView::NoViewportUpdate);
}

void MVCViewer2d::endUpdate()
{
    beginUpdate(true);
    // Changes made while updates were off scheduled no repaint, so the whole scene is marked; an
    // empty rectangle stands for all of it.
    scene()->invalidate(QRectF(), QGraphicsScene::AllLayers);
    viewport()->update();
}

// Decides whether an export box appears in this view. getViewAbleElement must not be null here,
// which createViewItem has checked before calling.
bool MVCViewer2d::showsCloudExport(const std::shared_ptr<Element> &elem)
{
    const int type = getViewType();
    if (type != WTypeStandard && type != WTypeLayout && type != WType2dPano) {
        return false;
    }
    const int own = elem->getProjection();
    const int seen = getViewAbleElement()->getViewProjection();
    // Projections 4 and 16 exclude each other: a box of the one is not shown in a view of the
    // other.
    if ((own == 16 && seen == 4) || (own == 4 && seen == 16)) {
        return false;
    }
    // The export box belongs to a section; without one there is nothing to
    // decide the views by.
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(elem->getParent());
    if (!section) {
        qDebug() << "MVCViewer2d::createViewItem"
                 << "Cloud export without a section as parent:" << elem->getName();
        return false;
    }
    // A box of a standard view section appears in the views of type WTypeStandard, a box of
    // another section only in the view showing that section.
    if (section->isStandardView()) {
        return type == WTypeStandard;
    }
    return std::dynamic_pointer_cast<Element>(section) == viewElement;
}

// Picks the item class and stacking height for an element. Null means that the element is not
// shown in this view, which updateElement takes as nothing to do. The new item has no parent yet
// and belongs to the caller.
QGBaseItem *MVCViewer2d::createViewItem(std::shared_ptr<Element> elem)
{
    auto viewAble = getViewAbleElement();
    if (!elem || !viewAble || (elem->getFlags() & 0x8)) {
        return nullptr;
    }
    if (!(elem->getFlags() & 0x80) && elem->getViewAbleParent() != viewElement) {
        return nullptr;
    }
    const int viewElementType = viewElement ? viewElement->getType() : 0;
    QGBaseItem *item = nullptr;
    // Height for the types that set none. Tiles lie at -1 below all others, scans at 1, and the
    // selection at 1000 on top.
    double z = 2;
    switch (elem->getType()) {
    case ElementType::Tile:
        item = new QGTileItem(nullptr);
        z = -1;
        break;
    case ElementType::Scan: {
        if (ElementType::isUnrolled(viewElementType)) {
            return nullptr;
        }
        auto section = std::dynamic_pointer_cast<ElementBaseSection>(viewElement);
        auto scan = std::dynamic_pointer_cast<ElementScan>(elem);
        if (!scan) {
            return nullptr;
        }
        // A section that is no standard view shows only the scans it lists as used.
        if (section && !section->isStandardView() &&
            !section->getUsedScans().contains(scan->getScanID())) {
            return nullptr;
        }
        if (!scan->isRectLinear() || !scan->hasValidPose()) {
            return nullptr;
        }
        item = new QGScanItem(nullptr);
        // Without bit 0x80 in the registration status the scan is drawn but cannot be selected.
        if (scan->getRegStatus() & 0x80) {
            item->setFlag(QGraphicsItem::ItemIsSelectable, true);
        }
        z = 1;
        break;
    }
    case ElementType::Dist:
        item = new QGDistItem(nullptr);
        break;
    case ElementType::Area:
        item = new QGAreaItem(nullptr);
        break;
    case ElementType::PlaneFeature:
        qDebug() << "MVCViewer2d::createViewItem"
                 << " Create Plane Feature";
        item = new QGAreaItem(nullptr);
        break;
    case ElementType::Angle:
        item = new QGAngleItem(nullptr);
        break;
    case ElementType::Text:
        item = new QGTextItem(nullptr);
        break;
    case ElementType::HeightPoint:
        if (ElementType::isUnrolled(viewElementType)) {
            return nullptr;
        }
        item = new QGHeightPointItem(nullptr);
        z = 3;
        break;
    case ElementType::Select:
        item = new QGSelectItem(nullptr);
        z = 1000;
        break;
    case ElementType::Merger:
        item = new QGMergerItem(nullptr);
        z = 3;
        break;
    case ElementType::WebExport:
        item = new QGWebItem(nullptr);
        z = 4;
        break;
    case ElementType::Section: {
        auto section = std::dynamic_pointer_cast<ElementBaseSection>(elem);
        const int p = viewAble->getViewProjection();
        // Other sections are marked only in standard views with projection 1, 4 or 16, and
        // standard view sections get no marker at all.
        if (getViewType() != WTypeStandard || (p != 1 && p != 16 && p != 4) || !section ||
            section->isStandardView()) {
            return nullptr;
        }
        item = new QGBaseSectionItem(nullptr);
        break;
    }
    case ElementType::Transform:
        item = new QGAlignItem(nullptr);
        break;
    case ElementType::Mesh:
        item = new QGMeshItem(nullptr);
        z = 3;
        break;
    case ElementType::ContourVectorizer:
        item = new QGContourItem(nullptr);
        z = 3;
        break;
    case ElementType::Volume:
        item = new QGVolumeItem(nullptr);
        z = 3;
        break;
    case ElementType::PhotoMatch:
        item = new QGPhotoMatchItem(nullptr);
        break;
    case ElementType::AutoVectorizer:
        item = new QGAutoVectorizerItem(nullptr);
        z = 4;
        break;
    case ElementType::VecLine:
        item = new QGVecLineItem(nullptr);
        z = 5;
        break;
    case ElementType::LinePointFind:
        qDebug() << "MVCViewer2d::createViewItem"
                 << "Created ELEM_LINEPOINTFIND";
        item = new QGVecPointFindItem(nullptr);
        z = 10;
        break;
    case ElementType::VecCurve:
        item = new QGVecCurveItem(nullptr);
        z = 5;
        break;
    case ElementType::VecPoint:
        item = new QGVecPointItem(nullptr);
        z = 5;
        break;
    case ElementType::CylindricalSection:
    case ElementType::PolySection:
    case ElementType::CurveSection: {
        // Below this view's own element such a section is always shown. Elsewhere it needs a
        // standard view, and either the section or the view must have projection 1.
        if (!elem->hasAncestor(viewElement)) {
            if (getViewType() != WTypeStandard ||
                (elem->getProjection() != 1 && viewAble->getViewProjection() != 1)) {
                return nullptr;
            }
        }
        if (elem->getType() == ElementType::CylindricalSection) {
            item = new QGCylidricalSectionItem(nullptr);
        } else if (elem->getType() == ElementType::PolySection) {
            item = new QGPolySectionItem(nullptr);
        } else {
            item = new QGCurveSectionItem(nullptr);
        }
        z = 3;
        break;
    }
    case ElementType::CloudExport: {
        if (!showsCloudExport(elem)) {
            return nullptr;
        }
        item = new QGCloudExportItem(nullptr);
        z = 4;
        break;
    }
    case ElementType::SphereFeature:
        item = new QGSphereRectItem(nullptr);
        break;
    case ElementType::TargetFeature:
        item = new QGTargetRectItem(nullptr);
        break;
    case ElementType::PointFeature:
        item = new QGPointRectItem(nullptr);
        break;
    // Types without a case get no item, so a new element type stays invisible until it is added
    // above.
    default:
        return nullptr;
    }
    return finishViewItem(item, z, viewAble);
}

// The setup common to all item classes, kept in one place so that no case of the switch can miss a
// part of it.
QGBaseItem *MVCViewer2d::finishViewItem(QGBaseItem *item, double z,
                                        const std::shared_ptr<ElementViewAble> &viewAble)
{
    item->setZValue(z);
    item->setViewAbleElement(viewAble);
    item->setColorSetting(colorSet);
    item->setViewResolution(getViewRes());
    return item;
}

// ---- geometry ----

double MVCViewer2d::getViewRes()
{
    // Gives the root units covered by one pixel, from the x distance between pixels (0, 0) and (1,
    // 1). Units are metres: at 200 pixels per metre the result is 0.005, which the readout shows
    // as 5.0 mm per pixel. Without a root the value is tiny but not zero.
    if (!scene() || !rootItem) {
        return 1e-10;
    }
    QPointF a = rootItem->mapFromScene(mapToScene(QPoint(0, 0)));
    QPointF b = rootItem->mapFromScene(mapToScene(QPoint(1, 1)));
    if (ucsEnabled) {
        const QTransform inv = ucsTransform.inverted();
        a = inv.map(a);
        b = inv.map(b);
    }
    return std::abs(b.x() - a.x());
}

void MVCViewer2d::updateViewRes()
{
    emit changedViewRes(getViewRes());
}

QRectF MVCViewer2d::getVisibleSceneRect()
{
    if (!scene()) {
        return QRectF();
    }
    const int h = horizontalScrollBar()->value();
    const int v = verticalScrollBar()->value();
    // Scroll values are the viewport's offset in transformed scene pixels, so adding the
    // viewport's size and undoing the transform gives the rectangle. If either value is 0, the
    // corners are mapped one by one instead.
    if (h != 0 && v != 0) {
        const QRect vp = viewport()->rect();
        const QRectF r(QPointF(h, v), QPointF(vp.right() + h, vp.bottom() + v));
        return transform().inverted().mapRect(r);
    }
    const QPointF a = mapToScene(QPoint(0, 0));
    const QPointF b = mapToScene(QPoint(width() - 2, height() - 2));
    // With y flipped the upper left pixel has the larger scene y, so the raw rectangle has a
    // negative height.
    return QRectF(a, b).normalized();
}

void MVCViewer2d::fitInView()
{
    // Drops the former zoom and any rotation; the flip has to be set again, since the reset
    // removes it too.
    resetTransform();
    scale(1, -1);
    if (scene()) {
        // Fixes the scrollable area to what the items cover now; items added outside later do not
        // widen it until the next call.
        setSceneRect(scene()->itemsBoundingRect());
    }
    const double f = ConfigFileHandler::getInstance()->getDouble("InitSceneScale", 0.7);
    QGraphicsView::fitInView(cv::scaleRect(sceneRect(), f), Qt::KeepAspectRatio);
    emit changedViewRes(getViewRes());
}

void MVCViewer2d::locateElement(std::shared_ptr<Element> elem, double factor)
{
    // Does nothing for an element that has no item in this view.
    auto found = itemMap.find(elem);
    if (found == itemMap.end()) {
        return;
    }
    QGraphicsView::fitInView(cv::scaleRect(found.value()->sceneBoundingRect(), factor),
                             Qt::KeepAspectRatio);
    emit changedViewRes(getViewRes());
}

// Converts a viewport pixel to root coordinates. With constrain set and Shift held, the result is
// snapped to a horizontal, vertical or diagonal line through the last reference point.
QPointF MVCViewer2d::mapToRootItem(QPoint pos, bool constrain)
{
    QPointF p = mapToScene(pos);
    if (rootItem) {
        p = rootItem->mapFromScene(p);
    }
    // A reference point of exactly (0, 0) counts as not set, so nothing is snapped then.
    if (!constrain || !(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier) ||
        referencePoint.isNull()) {
        return p;
    }
    const QPointF R = referencePoint;
    const QPointF d = p - R;
    // The absolute angle runs from 0 to pi, so up and down are treated alike. From R, an offset of
    // (10, 2) has angle 0.20, below pi/8 = 0.39, and becomes (10, 0); (3, 10) has 1.28, between
    // 1.18 and 1.96, and becomes (0, 10).
    const double a = std::abs(std::atan2(d.y(), d.x()));
    if (a < M_PI / 8 || a > 7 * M_PI / 8) {
        p.setY(R.y());
    } else if (a > 3 * M_PI / 8 && a < 5 * M_PI / 8) {
        p.setX(R.x());
    } else {
        // The longer side sets both, with the signs kept: (10, 6) becomes (10, 10) and (-4, 7)
        // becomes (-7, 7).
        const double m = std::max(std::abs(d.x()), std::abs(d.y()));
        p = QPointF(R.x() + (d.x() >= 0 ? m : -m), R.y() + (d.y() >= 0 ? m : -m));
    }
    return p;
}

void MVCViewer2d::print(QGraphicsItem *item, int depth)
{
    qDebug() << "Graphic Items -----------";
    // A call without an item starts at the root's children; from there the recursion passes real
    // items only.
    if (!item) {
        if (rootItem) {
            for (QGraphicsItem *child : rootItem->childItems()) {
                print(child, 0);
            }
        }
        return;
    }
    QList<std::shared_ptr<Element>> elems;
    // The map leads from element to item, so the way back needs a full search for each item; fit
    // for debug output only.
    for (auto it = itemMap.cbegin(); it != itemMap.cend(); ++it) {
        if (it.value() == item) {
            elems << it.key();
        }
    }
    QString line(depth * 2, QLatin1Char(' '));
    if (elems.isEmpty()) {
        line += QString(" +: %1 %2 %3")
                    .arg(item->type())
                    .arg(" No element: ", elementTypeName(item->type()));
    } else if (elems.size() == 1) {
        line += QString(" +: %1 %2 ").arg(item->type()).arg(elems.first()->typeName());
    } else {
        line += QString(" +: %1 %2 %3")
                    .arg(item->type())
                    .arg(" MultiElem: ", elementTypeName(item->type()));
    }
    qDebug().noquote() << line;
    for (QGraphicsItem *child : item->childItems()) {
        print(child, depth + 1);
    }
}

void MVCViewer2d::on3DMove(std::vector<float> &)
{}

void MVCViewer2d::onWidgetsRpos()
{
    (void)horizontalScrollBar()->value();
    (void)verticalScrollBar()->value();
}

// ---- overlay ----

void MVCViewer2d::onOverlayButton()
{
    // sender() is null when this is called directly and not by a signal, and then nothing happens.
    QObject *from = sender();
    if (!from || !overlay) {
        return;
    }
    if (from == overlay->visibilityButton_) {
        QVisibilityEditor *editor = visibilityEditor(this);
        if (!editor) {
            return;
        }
        // One editor serves all views of the window. Pressing the button of the view that shows it
        // puts it away; pressing it in another view moves it there.
        if (editor->isVisible() && editor->parent() == this) {
            editor->setParent(nullptr);
            editor->hide();
        } else {
            editor->setParent(this);
            const QPushButton *b = overlay->visibilityButton_;
            editor->showPopup(QPoint(b->x(), b->y() + b->height() + 2));
            // Changing the parent hides a widget, so it has to be shown again.
            editor->show();
        }
    } else if (from == overlay->layerButton_) {
        QComboBox *combo = overlay->layerCombo_;
        combo->setVisible(combo->isHidden());
    }
}

void MVCViewer2d::onLayerChanged(int index)
{
    if (overlay && overlay->layerCombo_) {
        // The list closes after a choice, even when there is nothing to switch.
        overlay->layerCombo_->hide();
    }
    // A view of no layout, or a layout whose window is gone, has no tiles to
    // switch: nothing is removed.
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(viewElement);
    if (!section) {
        return;
    }
    ProjectSession *s = getSession();
    QCustomMdiSubWindow *window = s ? s->getManager()->getView(section->getOutputFile()) : nullptr;
    if (!window) {
        return;
    }
    // Cached images of the former layer must not appear under the new one, so the window gets an
    // empty cache before the old tiles go.
    window->setImgCache(CImgCacheFactory::getInstance()->createCache());
    if (MVCModelBase *model = s->getModel()) {
        model->removeElements(section->getChildren(ElementType::Tile, false));
    }
    // Other handlers can run in here and may change the view; after this only the index, a local
    // copy, is used.
    QCoreApplication::processEvents();
    if (index < 0 || index > 5) {
        return;
    }
    qDebug() << "MVCViewer2d::onLayerChanged"
             << "layer" << (quint64(1) << index) << "has no layout reader in this build";
}

// ---- events ----

void MVCViewer2d::keyPressEvent(QKeyEvent *event)
{
    auto *ctrl = dynamic_cast<MVCController2d *>(getController());
    // Copying the selection does not consume the key: the view and its tool
    // see Ctrl+C as well.
    if (event->key() == Qt::Key_C &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        if (ProjectSession *s = getSession())
            s->selectionToClipboard();
    }
    if (event->key() == Qt::Key_Control) {
        setPanMode(true);
        QGuiApplication::setOverrideCursor(Qt::OpenHandCursor);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_U) {
        auto viewAble = getViewAbleElement();
        if (viewAble && viewAble->getViewProjection() == 1) {
            // The UCS applies to views of projection 1 only. Switching it changes the resolution,
            // which fitInView then reports.
            ucsEnabled = !ucsEnabled;
            fitInView();
        }
    } else if (event->key() == Qt::Key_G) {
        gridVisible = !gridVisible;
        scene()->invalidate(QRectF(), QGraphicsScene::AllLayers);
        viewport()->update();
    } else if (event->key() == Qt::Key_A && event->modifiers() == Qt::NoModifier) {
        // The exclusive or flips both hints together; text smoothing is left as it is.
        setRenderHints(renderHints() ^ (QPainter::Antialiasing | QPainter::SmoothPixmapTransform));
    }
    // Key events arrive already accepted. Cleared first, the flag shows after the base call
    // whether the scene or the scroll area used the key, and then the view's own shortcuts must
    // not act on it.
    event->ignore();
    QGraphicsView::keyPressEvent(event);
    if (event->isAccepted()) {
        return;
    }
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (key == Qt::Key_H && mods == Qt::NoModifier) {
        fitInView();
        emit changedViewRes(getViewRes());
    } else if (key == Qt::Key_Plus || key == Qt::Key_Minus) {
        const QPointF c = getVisibleSceneRect().center();
        // The two factors are inverse to each other, so plus followed by minus gives the former
        // zoom.
        const double f = key == Qt::Key_Plus ? 1.2 : 1 / 1.2;
        scale(f, f);
        emit changedViewRes(getViewRes());
        centerOn(c);
    } else if ((mods & Qt::ControlModifier) && (key == Qt::Key_Up || key == Qt::Key_Down ||
                                                key == Qt::Key_Left || key == Qt::Key_Right)) {
        // The step is taken in pixels and not in scene units, so the view moves by 10 pixels at
        // any zoom.
        QPoint px = mapFromScene(getVisibleSceneRect().center());
        if (key == Qt::Key_Up) {
            px.ry() -= 10;
        } else if (key == Qt::Key_Down) {
            px.ry() += 10;
        } else if (key == Qt::Key_Left) {
            px.rx() -= 10;
        } else {
            px.rx() += 10;
        }
        centerOn(mapToScene(px));
    } else if (key == Qt::Key_F11 ||
               (key == Qt::Key_Escape && QFullScreenAdapter::isFullScreen())) {
        // Escape comes here only in full screen; otherwise it goes on to the controller, which may
        // use it.
        toggleFullScreen();
    } else if (key == Qt::Key_F12) {
        saveScreenShot();
    } else if (ctrl) {
        ctrl->keyPressEvent(this, event);
    } else {
        // Left unaccepted so that the parent widget gets the key.
        event->ignore();
        return;
    }
    event->accept();
}

void MVCViewer2d::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Shift) {
        qDebug() << "Shift Key released";
    }
    if (event->key() == Qt::Key_Control) {
        // Takes away the hand cursor set on the key press; override cursors form a stack, and one
        // left on it would stay for the whole application.
        QGuiApplication::restoreOverrideCursor();
        setPanMode(false);
        event->accept();
        return;
    }
    if (auto *ctrl = dynamic_cast<MVCController2d *>(getController())) {
        ctrl->keyReleaseEvent(this, event);
    }
}

// The base class is not called from the mouse handlers, so neither Qt's own hand dragging nor the
// items' mouse handling takes part: a press pans or goes to the controller.
void MVCViewer2d::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::MiddleButton) {
        // With Ctrl held the open hand is on the cursor stack already; it is removed first so that
        // the closed hand replaces it.
        if (panMode) {
            QGuiApplication::restoreOverrideCursor();
        }
        QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
        setPanMode(true);
        event->accept();
        return;
    }
    if (panMode) {
        QGuiApplication::restoreOverrideCursor();
        QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    auto *ctrl = dynamic_cast<MVCController2d *>(getController());
    if (!ctrl) {
        return;
    }
    ctrl->mousePressEvent(this, event);
    if (event->button() == Qt::LeftButton) {
        // Set after the controller has run, so a tool calling mapToRootItem in its press handler
        // is still snapped to the former point.
        referencePoint = mapToRootItem(event->pos(), true);
    }
}

void MVCViewer2d::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF p =
        rootItem ? rootItem->mapFromScene(mapToScene(event->pos())) : mapToScene(event->pos());
    if (panMode && (event->buttons() & (Qt::LeftButton | Qt::MiddleButton))) {
        // Moves the centre against the cursor's motion, so the point that was grabbed stays under
        // it. The motion is measured in root coordinates but used in the scene, which works
        // because setViewElement gives the root a pure translation.
        centerOn(getVisibleSceneRect().center() - (p - lastCursorPos));
        event->accept();
    }
    // Mapped anew because centerOn has moved the scene under the cursor. If the cursor goes from
    // 10 to 12, the centre shifts by -2 and the same pixel is at 10 again; keeping 12 would
    // distort the next step.
    lastCursorPos =
        rootItem ? rootItem->mapFromScene(mapToScene(event->pos())) : mapToScene(event->pos());
    // The readout is painted in paintEvent, so it follows the cursor only if each move asks for a
    // repaint.
    scene()->update(getVisibleSceneRect());
    if (!panMode) {
        if (auto *ctrl = dynamic_cast<MVCController2d *>(getController())) {
            ctrl->mouseMoveEvent(this, event);
        }
    }
}

void MVCViewer2d::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::MiddleButton) {
        QGuiApplication::restoreOverrideCursor();
        setPanMode(false);
        event->accept();
        return;
    }
    if (panMode) {
        QGuiApplication::restoreOverrideCursor();
        // Ctrl is still down here, so the closed hand gives way to the open one and pan mode goes
        // on.
        QGuiApplication::setOverrideCursor(Qt::OpenHandCursor);
    }
    if (auto *ctrl = dynamic_cast<MVCController2d *>(getController())) {
        // Releases are passed on in pan mode too, so the controller can get one without a press
        // before it.
        ctrl->mouseReleaseEvent(this, event);
    }
}

void MVCViewer2d::mouseDoubleClickEvent(QMouseEvent *event)
{
    auto *ctrl = dynamic_cast<MVCController2d *>(getController());
    if (!ctrl) {
        return;
    }
    ctrl->mouseDoubleClickEvent(this, event);
    if (event->button() == Qt::LeftButton) {
        referencePoint = mapToRootItem(event->pos(), true);
    }
}

void MVCViewer2d::wheelEvent(QWheelEvent *event)
{
    if (!scene()) {
        return;
    }
    const QRectF v = getVisibleSceneRect();
    const QRectF s = scene()->sceneRect();
    const double a = ConfigFileHandler::getInstance()->getDouble("ZoomSpeed", 0.25);
    // With the default speed of 0.25 a step zooms by 1.25 or 0.75.
    const double f = event->angleDelta().y() < 0 ? 1 - a : 1 + a;
    // Zooming out stops only when the view exceeds the scene in both directions, so a long, narrow
    // scene can still be seen whole.
    if (f < 1 && v.width() > 1.5 * s.width() && v.height() > 2 * s.height()) {
        return;
    }
    // Below 0.1 mm per pixel nothing more can be seen.
    if (f > 1 && getViewRes() < 1e-4) {
        return;
    }
    const QPointF c = v.center();
    const QPointF m = mapToScene(event->position().toPoint());
    // The centre goes part of the way to the cursor: with centre x at 0, the cursor at 100 and a
    // speed of 0.25 it moves to 25. The cursor is mapped before scale, which would change the
    // result.
    const QPointF centre = c + (m - c) * a;
    scale(f, f);
    centerOn(centre);
    emit changedViewRes(getViewRes());
}

bool MVCViewer2d::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        auto *touch = static_cast<QTouchEvent *>(event);
        const QList<QTouchEvent::TouchPoint> points = touch->touchPoints();
        if (points.size() == 2) {
            const QLineF start(points[0].startPos(), points[1].startPos());
            const QLineF now(points[0].pos(), points[1].pos());
            // Both lengths are measured from the gesture's start, so the ratio
            // is the whole gesture's zoom; multiplying it up on every event
            // would zoom by its power.
            if (start.length() > 0) {
                pinchFactor = now.length() / start.length();
            }
            // The zoom is applied once, when a finger is lifted: starting 100 pixels apart and
            // ending at 150 scales by 1.5. The factor goes back to 1 for the next gesture.
            if (touch->touchPointStates() & Qt::TouchPointReleased) {
                const QPointF c = getVisibleSceneRect().center();
                scale(pinchFactor, pinchFactor);
                emit changedViewRes(getViewRes());
                centerOn(c);
                pinchFactor = 1.0;
            }
        }
        // Claiming the begin event is what makes Qt send the updates and the end of the gesture.
        return true;
    }
    default:
        return QGraphicsView::viewportEvent(event);
    }
}

void MVCViewer2d::resizeEvent(QResizeEvent *event)
{
    // Read before the base class adjusts the scroll ranges, then restored, so the same spot stays
    // in the middle.
    const QPointF c = getVisibleSceneRect().center();
    QGraphicsView::resizeEvent(event);
    centerOn(c);
}

// ---- painting ----

int MVCViewer2d::viewProjection()
{
    auto viewAble = getViewAbleElement();
    return viewAble ? viewAble->getViewProjection() : 64;
}

bool MVCViewer2d::isUnrolledOrPano()
{
    return getViewType() == 16 || (viewElement && ElementType::isUnrolled(viewElement->getType()));
}

void MVCViewer2d::paintEvent(QPaintEvent *event)
{
    QGraphicsView::paintEvent(event);
    // Opened after the base class has painted, so the following lies on top of the items, in
    // viewport pixels that do not scale with the zoom.
    QPainter painter(viewport());
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                           QPainter::SmoothPixmapTransform);
    QString a = "X";
    QString b = "Y";
    if (ucsEnabled) {
        a = "UCS X";
        b = "UCS Y";
    }
    const int P = viewProjection();
    // viewProjection also returns 64 when there is no viewable element; this test keeps the plain
    // X and Y labels in that case.
    if (getViewAbleElement()) {
        if (P == 16 || P == 32) {
            b = "Z";
        } else if (P == 4 || P == 8) {
            a = "Y";
            b = "Z";
        } else if (P == 64) {
            a = "*";
            b = "Z";
        }
    }
    // Comes last so that U and V win over the labels chosen above, the UCS ones included.
    if (isUnrolledOrPano()) {
        a = "U";
        b = "V";
    }
    if (axisVisible) {
        drawAxes(painter, a, b, P);
    }
    if (coordInfoVisible) {
        drawReadout(painter, a, b, P);
    }
    if (gridVisible && (getViewType() == 1 || getViewType() == 2)) {
        drawGrid(painter);
    }
}

void MVCViewer2d::drawAxes(QPainter &painter, const QString &a, const QString &b, int P)
{
    const QRect R = rect();
    // Keeps the axes 20 pixels from the edge, plus the bar's size once the view is scrolled.
    const int mx = 20 + (verticalScrollBar()->value() != 0 ? verticalScrollBar()->width() : 0);
    const int my = 20 + (horizontalScrollBar()->value() != 0 ? horizontalScrollBar()->height() : 0);
    // In projections 4 and 32 the horizontal axis runs to the left, so the cross stands in the
    // right corner; drawReadout negates x for the same two.
    const bool mirrored = P == 4 || P == 32;
    const double sx = mirrored ? -1 : 1;
    // In a view 800 by 600 without scroll bars the origin is at (20, 580), or (780, 580) when
    // mirrored, and the horizontal arrow ends at x = 65 or 735.
    const QPointF O(mirrored ? R.width() - mx : mx, R.height() - my);
    const QColor col = colorSet ? colorSet->colors[18] : QColor(Qt::black);
    painter.setPen(QPen(col, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(col);
    painter.drawLine(O, O + QPointF(30 * sx, 0));
    const QPointF tipH = O + QPointF(45 * sx, 0);
    painter.drawPolygon(
        QPolygonF(QVector<QPointF>{tipH, O + QPointF(30 * sx, -3), O + QPointF(30 * sx, 3)}));
    painter.drawLine(O, O + QPointF(0, -30));
    const QPointF tipV = O + QPointF(0, -45);
    painter.drawPolygon(
        QPolygonF(QVector<QPointF>{tipV, O + QPointF(-3, -30), O + QPointF(3, -30)}));
    QFont font = painter.font();
    font.setPixelSize(20);
    font.setWeight(50);
    painter.setFont(font);
    painter.drawText(QPointF(mirrored ? tipH.x() - 15 : tipH.x() + 5, O.y() + 8), a);
    painter.drawText(QPointF(O.x() - 5, tipV.y() - 5), b);
}

void MVCViewer2d::drawReadout(QPainter &painter, const QString &a, const QString &b, int P)
{
    painter.save();
    const QColor T = colorSet ? colorSet->colors[18] : QColor(Qt::black);
    QColor H = T;
    // The halo is the inverse of the text colour, white around black, so the text stands out from
    // whatever lies behind it.
    H.setRgbF(1 - T.redF(), 1 - T.greenF(), 1 - T.blueF(), T.alphaF());
    QFont font = painter.font();
    font.setPixelSize(13);
    font.setWeight(50);
    QPointF xy = lastCursorPos;
    if (ucsEnabled) {
        xy = ucsTransform.inverted().map(xy);
    }
    double x = xy.x();
    double y = xy.y();
    if (P == 4 || P == 32) {
        x = -x;
    }
    auto viewAble = getViewAbleElement();
    const int type = getViewType();
    if (P == 64 && viewAble && type != 32 && type != 64 && type != 128) {
        const cv::Mat V = viewer2d::viewMatrixOf(viewAble);
        const cv::Mat q = cv::invertMotion(V) * (cv::Mat_<double>(4, 1) << x, y, 0, 1);
        // Here y runs within the section plane. Taking the point back through the inverse view
        // matrix gives its spatial position, whose third coordinate is the height to be shown.
        y = q.at<double>(2);
    }
    const QRect R = rect();
    const int e = verticalScrollBar()->isVisible() ? -verticalScrollBar()->width() - 5 : -5;
    const QFontMetricsF fm(font, this);
    const auto draw = [&](const QString &line, int offset) {
        // Right aligned: the text's width is subtracted from the edge, and the blanks ending some
        // lines keep their text further in. The offsets 13, 26 and 39 are baselines one 13 pixel
        // line apart.
        const QPointF pos(R.right() + e - fm.horizontalAdvance(line), R.top() + offset);
        drawOutlinedText(pos, &painter, T, H, line, font);
    };
    if (isUnrolledOrPano()) {
        draw(QString("%1 : %2          ").arg(x, 0, 'f', 4).arg(a), 26);
        draw(QString("%1 : %2          ").arg(y, 0, 'f', 4).arg(b), 39);
    } else {
        const auto cfg = ConfigFileHandler::getInstance();
        const ktdefs::UNITS u = ktdefs::unitFromString(cfg->getQString("GlobalUnit", "meter"));
        const int prec = ktdefs::unitPrec(4, u, 1);
        const QString sym = ktdefs::unit2shortQString(u, 1);
        // The resolution is in metres per pixel and always shown in millimetres; the two lines
        // below follow the unit chosen in the settings.
        draw(QString("%1 : R [mm/p]").arg(getViewRes() * 1000, 0, 'f', 1), 13);
        draw(QString("%1 : %2 [%3]      ")
                 .arg(ktdefs::convertFromMeter(x, u, 1), 0, 'f', prec)
                 .arg(a, sym),
             26);
        draw(QString("%1 : %2 [%3]      ")
                 .arg(ktdefs::convertFromMeter(y, u, 1), 0, 'f', prec)
                 .arg(b, sym),
             39);
    }
    painter.restore();
}

void MVCViewer2d::drawGrid(QPainter &painter)
{
    const auto cfg = ConfigFileHandler::getInstance();
    const double s = cfg->getDouble("GridStep", 5.0);
    const double g = cfg->getDouble("GridAngle", 0.0);
    // Written this way round so that a step that is not a number is refused as well as zero and
    // negative ones, with which the loops below would not end.
    if (!(s > 0) || !rootItem) {
        return;
    }
    // The grid lies in root coordinates, where the elements are.
    const QRectF V =
        cv::scaleRect(rootItem->mapRectFromScene(getVisibleSceneRect()), 4).normalized();
    // The limits are multiples of the step, so the lines stay in place while the view moves. For a
    // step of 5 and a range from -12 to 13, x runs from -15 to 15, rounded outwards, and y from
    // -10 to 10, rounded inwards.
    const double x0 = std::floor(V.left() / s) * s;
    const double x1 = std::ceil(V.right() / s) * s;
    const double y0 = std::ceil(V.top() / s) * s;
    const double y1 = std::floor(V.bottom() / s) * s;
    // A step far below a pixel would draw millions of lines.
    if ((x1 - x0) / s > 20000 || (y1 - y0) / s > 20000) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QColor col = colorSet ? colorSet->colors[21] : QColor(0, 0, 255, 64);
    painter.setBrush(col);
    painter.setPen(QPen(col, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    QTransform G;
    // Turns the grid about the root's origin, not about the centre of the view; at 90 degrees (5,
    // 0) goes to (0, 5).
    G.rotate(g);
    // Goes from grid to root to scene to viewport pixels. As only the end points are mapped, the
    // lines stay one pixel wide at any zoom.
    const auto toView = [&](QPointF p) { return mapFromScene(rootItem->mapToScene(G.map(p))); };
    for (double x = x0; x <= x1; x += s) {
        painter.drawLine(toView(QPointF(x, V.top())), toView(QPointF(x, V.top() + V.height())));
    }
    for (double y = y0; y <= y1; y += s) {
        painter.drawLine(toView(QPointF(x0, y)), toView(QPointF(x1, y)));
    }
    painter.restore();
}
