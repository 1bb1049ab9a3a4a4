/*
 * Keeps a square of coloured cells in step with a sorted map of scans and recolours it in batches.
 * Element updates change scanMap together with insertRow or removeRow, so that after each change
 * row i and column i belong to the i-th entry of the map. Changed scans go to a pending list,
 * which a one-second timer empties by counting common features along the scan's row and column. A
 * cell holds just a packed row and column key and asks the view for its two scans on hover or
 * press. Labels and cluster outlines are not patched but thrown away and rebuilt.
 */
#include "views/MVCAdjGraphView.h"

#include "ConstellationFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/Elements.h"
#include "matrix/matrixGeom.h"
#include "project/ProjectManager.h"
#include "widgets/QCursorLabel.h"

#include <QCursor>
#include <QDebug>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsTextItem>
#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>

namespace {

// Edge of a cell in scene units. Cell positions, label offsets and cluster boxes are computed from
// it, so they stay aligned when it changes.
const double kCell = 20;
const char *const kPlusLine = "++++++++++++++++++++++++++++++";

// The range test relies on the feature types being numbered without a gap from SphereFeature to
// PlaneFeature; a type placed between them would count as a feature too.
bool isFeatureType(int type)
{
    return type >= ElementType::SphereFeature && type <= ElementType::PlaneFeature;
}

} // namespace

// ---------------------------------------------------------------- cells

QGConItem::QGConItem(MVCAdjGraphView *owner) : view(owner)
{
    colors << QColor(0, 0, 0, 0) << QColor(255, 0, 0, 128) << QColor(255, 255, 0, 128)
           << QColor(0, 255, 0, 128) << QColor(0, 0, 255, 128);
    setFlag(QGraphicsItem::ItemIsSelectable, true);
    // Hover events are off by default for an item; without this the enter and leave handlers that
    // drive the cursor label would not run.
    setAcceptHoverEvents(true);
}

QRectF QGConItem::boundingRect() const
{
    return QRectF(0, 0, kCell, kCell);
}

void QGConItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    painter->setPen(QPen(QColor(255, 255, 255, 128), 1));
    painter->setBrush(colors.value(colorIndex));
    painter->drawRect(boundingRect());
}

// The low 16 bits are the column and give x, the high 16 bits are the row and give y. Key
// 0x00020003 is row 2, column 3 and puts the cell at (60, 40).
void QGConItem::setConnectionKey(uint key)
{
    if (key == connectionKey)
        return;
    connectionKey = key;
    const QRectF r = boundingRect();
    setTransform(QTransform::fromTranslate((key & 0xffff) * r.width(), (key >> 16) * r.height()));
}

// Looks the scans up at each hover instead of storing them, because inserting or removing a row
// gives the cell another key. Equal parent names give one cluster line, different ones a
// connection line.
void QGConItem::hoverEnterEvent(QGraphicsSceneHoverEvent *)
{
    const auto pair = view->getScanPair(connectionKey);
    if (!pair.first || !pair.second)
        return;
    const std::shared_ptr<Element> a = pair.first->getParent();
    const std::shared_ptr<Element> b = pair.second->getParent();
    const QString ca = a ? a->getName() : QString();
    const QString cb = b ? b->getName() : QString();
    QString text = QObject::tr("Scan") +
                   QStringLiteral(": %1 -> %2").arg(pair.first->getName(), pair.second->getName()) +
                   QStringLiteral("<br/>");
    if (ca == cb)
        text += QObject::tr("Cluster") + QStringLiteral(": ") + ca;
    else
        text += QObject::tr("Cluster connection") + QStringLiteral(": ") + ca +
                QStringLiteral(" -> ") + cb;
    if (QCursorLabel *label = view->getCursorLabel()) {
        label->setText(text);
        label->show();
    }
}

void QGConItem::hoverLeaveEvent(QGraphicsSceneHoverEvent *)
{
    if (QCursorLabel *label = view->getCursorLabel()) {
        label->setText(QString());
        label->hide();
    }
}

void QGConItem::mousePressEvent(QGraphicsSceneMouseEvent *)
{
    const auto pair = view->getScanPair(connectionKey);
    qDebug() << "QGConItem::mousePressEvent" << (pair.first ? pair.first->getName() : QString())
             << (pair.second ? pair.second->getName() : QString());
    emit view->openScans(pair.first, pair.second);
}

void QGClusterItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    painter->setPen(
        QPen(QBrush(QColor("#f59d06")), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->setBrush(QColor(0, 0, 0, 0));
    painter->drawRect(rect);
}

// ---------------------------------------------------------------- view

MVCAdjGraphView::MVCAdjGraphView(QWidget *parent) : QGraphicsView(parent), QFullScreenAdapter(this)
{
    setScene(new QGraphicsScene(this));
    setMinimumSize(100, 100);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    // The view must not move its content by itself while scaling, since wheelEvent places the
    // centre afterwards.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setInteractive(true);
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                   QPainter::SmoothPixmapTransform);
    resetTransform();
    setBackgroundBrush(QBrush(QColor(25, 25, 25), Qt::SolidPattern));

    connect(&timer, &QTimer::timeout, this, &MVCAdjGraphView::updateConnections,
            Qt::QueuedConnection);
    timer.start(1000);
}

// The guarded pointer turns null when the label dies with its parent window, so the next call
// makes a new one. Without a session or a window the view itself becomes the parent.
QCursorLabel *MVCAdjGraphView::getCursorLabel()
{
    if (cursorLabel)
        return cursorLabel;
    ProjectSession *s = getSession();
    QWidget *window = s ? s->getManager()->views().host() : nullptr;
    cursorLabel = new QCursorLabel(window ? window : this);
    // Where the mouse is now: the parent's next move places it anew.
    cursorLabel->move(QCursor::pos() + QPoint(10, 10));
    return cursorLabel;
}

MVCAdjGraphView::~MVCAdjGraphView()
{
    disconnect(&timer, &QTimer::timeout, this, &MVCAdjGraphView::updateConnections);
    timer.stop();
    // The label may live on the main window, which outlives the view.
    if (cursorLabel && cursorLabel->parent() != this)
        delete cursorLabel.data();
}

// Builds the sort key from the parent's and the scan's name. A null scan or one without a parent
// returns false and leaves key untouched.
bool MVCAdjGraphView::keyOf(const std::shared_ptr<Element> &scan, ScanKey &key)
{
    const std::shared_ptr<Element> cluster = scan ? scan->getParent() : nullptr;
    if (!cluster)
        return false;
    key = ScanKey(cluster->getName(), scan->getName());
    return true;
}

// Queues a scan once, however many of its features change before the next timer tick. Null is
// ignored, so a feature without a parent can be passed on unchecked.
void MVCAdjGraphView::addPending(const std::shared_ptr<Element> &scan)
{
    if (scan && !pending.contains(scan))
        pending << scan;
}

QGConItem *MVCAdjGraphView::cellAt(int row, int column) const
{
    return cellMap.value(connectionKey(row, column), nullptr);
}

// Splits the key into row and column and looks both up in the map's values. These come in key
// order, which is also the order of the rows.
QPair<std::shared_ptr<ElementScan>, std::shared_ptr<ElementScan>>
MVCAdjGraphView::getScanPair(uint key)
{
    const int row = int(key >> 16);
    const int column = int(key & 0xffff);
    const QList<std::shared_ptr<Element>> scans = scanMap.values();
    auto at = [&scans](int i) {
        return i >= 0 && i < scans.size() ? std::dynamic_pointer_cast<ElementScan>(scans[i])
                                          : nullptr;
    };
    return {at(row), at(column)};
}

// Searches by object, not by name, so a scan that has been renamed is still found under its old
// key.
int MVCAdjGraphView::getScanIndex(std::shared_ptr<Element> scan)
{
    int i = 0;
    for (auto it = scanMap.cbegin(); it != scanMap.cend(); ++it, ++i)
        if (it.value() == scan)
            return i;
    return -1;
}

// Takes the cell out under its old key before storing it under the new one. The target key must be
// free already: an insert over a stored cell would drop it from the map while it stays in the
// scene.
void MVCAdjGraphView::moveCell(uint from, uint to, const char *pass)
{
    QGConItem *cell = cellMap.take(from);
    if (!cell) {
        qDebug() << "MVCAdjGraphView::insertRow" << pass;
        return;
    }
    cell->setConnectionKey(to);
    cellMap.insert(to, cell);
}

// Turns the n by n square into n+1 by n+1 with a free row and column at a. From 2 by 2 with a = 1,
// column 1 moves to 2, two cells fill column 1, row 1 moves to 2 and three cells fill row 1, which
// makes 9. New cells have colour 0 until their scan is worked off from the pending list.
void MVCAdjGraphView::insertRow(int a)
{
    // The size comes from the number of cells, so the map has to hold a full square between calls.
    // Indices stay below 0xffff and fit the 16 bits of the key; a cell's initial key therefore
    // matches no real place.
    const int n = int(std::lround(std::sqrt(double(cellMap.size()))));
    if (a < 0 || a > n || n >= 0xffff)
        return;
    // Runs from the last column down, so each target has been vacated before a cell moves there.
    for (int i = n; i > a; --i)
        for (int j = 0; j < n; ++j)
            moveCell(connectionKey(j, i - 1), connectionKey(j, i), "1 No Hash");
    for (int i = 0; i < n; ++i) {
        auto *cell = new QGConItem(this);
        cell->setConnectionKey(connectionKey(i, a));
        scene()->addItem(cell);
        cellMap.insert(connectionKey(i, a), cell);
    }
    // The rows are already one cell wider here, hence the inclusive bound for i.
    for (int b = n - 1; b >= a; --b)
        for (int i = 0; i <= n; ++i)
            moveCell(connectionKey(b, i), connectionKey(b + 1, i), "2 No Hash");
    for (int i = 0; i <= n; ++i) {
        auto *cell = new QGConItem(this);
        cell->setConnectionKey(connectionKey(a, i));
        scene()->addItem(cell);
        cellMap.insert(connectionKey(a, i), cell);
    }
}

// Reverses insertRow: column r goes first and the columns behind it close up, then row r goes and
// the rows below close up. From 3 by 3 this deletes 3 and then 2 cells and leaves 4.
void MVCAdjGraphView::removeRow(int r)
{
    const int n = int(std::lround(std::sqrt(double(cellMap.size()))));
    qDebug() << "Remove Scan: " << r;
    if (r < 0 || r >= n)
        return;
    auto drop = [this](uint key) {
        if (QGConItem *cell = cellMap.take(key)) {
            scene()->removeItem(cell);
            delete cell;
        }
    };
    for (int j = 0; j < n; ++j)
        drop(connectionKey(j, r));
    // Runs upwards, the other way round from insertRow, because the free column now lies in front
    // of the ones that move.
    for (int i = r + 1; i < n; ++i)
        for (int j = 0; j < n; ++j)
            moveCell(connectionKey(j, i), connectionKey(j, i - 1), "1 No Hash");
    for (int i = 0; i < n - 1; ++i)
        drop(connectionKey(r, i));
    for (int b = r + 1; b < n; ++b)
        for (int i = 0; i < n - 1; ++i)
            moveCell(connectionKey(b, i), connectionKey(b - 1, i), "2 No Hash");
}

// The map takes the scan first, since its index in the new order tells where the row belongs. A
// scan whose cluster and name are already in the map gets no second row.
void MVCAdjGraphView::insertScan(std::shared_ptr<ElementScan> scan)
{
    ScanKey key;
    if (!keyOf(scan, key) || scanMap.contains(key))
        return;
    scanMap.insert(key, scan);
    insertRow(getScanIndex(scan));
    addPending(scan);
}

void MVCAdjGraphView::removeScan(std::shared_ptr<ElementScan> scan)
{
    const int index = getScanIndex(scan);
    // A scan that leaves the matrix has no colours left to compute.
    pending.removeAll(scan);
    if (index < 0)
        return;
    // The map is changed last: index still names the same entry in keys() as it did when it was
    // looked up.
    removeRow(index);
    scanMap.remove(scanMap.keys().at(index));
}

// The first registration update fills an empty matrix; later ones leave it as it is. As long as
// the matrix is empty, updates of scans, features and clusters have no effect.
void MVCAdjGraphView::updateElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    const int type = element->getType();
    if (type == ElementType::Registration && scanMap.isEmpty()) {
        qDebug() << kPlusLine;
        qDebug() << "MVCAdjGraphView::updateElement"
                 << "Type: " << element->typeName();
        const QList<std::shared_ptr<Element>> clusters =
            element->getChildren(ElementType::Transform, false);
        qDebug() << "Number of Transforms: " << clusters.size();
        for (const std::shared_ptr<Element> &cluster : clusters) {
            const QList<std::shared_ptr<Element>> scans =
                cluster->getChildren(ElementType::Scan, false);
            qDebug() << cluster->getName() << scans.size();
            for (const std::shared_ptr<Element> &scan : scans)
                scanMap.insert(ScanKey(cluster->getName(), scan->getName()), scan);
        }
        qDebug() << "About to Insert: " << scanMap.size();
        // Read after the map is filled, so the scans come in sorted order and each insertRow(i)
        // adds its row and column at the end without shifting a cell.
        const QList<std::shared_ptr<Element>> scans = scanMap.values();
        for (int i = 0; i < scans.size(); ++i) {
            insertRow(i);
            addPending(scans[i]);
        }
        qDebug() << kPlusLine;
    }
    if (scanMap.isEmpty())
        return;
    if (type == ElementType::Scan) {
        ScanKey key;
        // A key that is not in the map means a new, renamed or moved scan. Removing finds the old
        // row by object, and inserting puts it where the new key sorts.
        if (keyOf(element, key) && !scanMap.contains(key)) {
            qDebug() << "Scan Name changed or moved or new inserted";
            const auto scan = std::dynamic_pointer_cast<ElementScan>(element);
            removeScan(scan);
            insertScan(scan);
        }
    } else if (isFeatureType(type)) {
        addPending(element->getParent());
    }
    if (type == ElementType::Transform || type == ElementType::Scan) {
        updateScanText();
        updateCluster();
    }
}

void MVCAdjGraphView::removeElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    const int type = element->getType();
    if (type == ElementType::Registration) {
        qDebug() << kPlusLine;
        qDebug() << "MVCAdjGraphView::removeElement"
                 << "Type: " << element->typeName();
        qDebug() << kPlusLine;
    } else if (type == ElementType::Scan) {
        removeScan(std::dynamic_pointer_cast<ElementScan>(element));
    } else if (isFeatureType(type)) {
        // The parent is read from the feature itself, so it has to be still attached when this is
        // called.
        addPending(element->getParent());
    }
    if (type == ElementType::Transform || type == ElementType::Scan) {
        updateScanText();
        updateCluster();
    }
}

// Recolours the row and column of each queued scan and leaves the other cells alone. The list is
// copied and emptied first; a scan that has left the matrix in the meantime is skipped.
void MVCAdjGraphView::updateConnections()
{
    const QList<std::shared_ptr<Element>> work = pending;
    pending.clear();
    const int n = scanMap.size();
    const QList<std::shared_ptr<Element>> scans = scanMap.values();
    for (const std::shared_ptr<Element> &s : work) {
        const int idx = getScanIndex(s);
        if (idx < 0)
            continue;
        for (int i = 0; i < n; ++i) {
            int colour = 4;
            if (i != idx) {
                const int k = ConstellationFeatures::getCommonFeatures(scans[i], s).size();
                // Counts of 0, 1 and 2 are the colour index themselves, and anything above becomes
                // 3: five common features give 3. The scan against itself keeps 4.
                colour = k > 2 ? 3 : k;
            }
            // Common features count for both directions, so one comparison sets the cell and its
            // mirror across the diagonal.
            for (QGConItem *cell : {cellAt(i, idx), cellAt(idx, i)}) {
                if (cell && cell->colorIndex != colour) {
                    cell->colorIndex = colour;
                    cell->update();
                }
            }
        }
    }
}

void MVCAdjGraphView::updateScanText()
{
    for (QGraphicsTextItem *label : labelItems) {
        scene()->removeItem(label);
        label->deleteLater();
    }
    labelItems.clear();
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(10);
    font.setWeight(50);
    const QList<std::shared_ptr<Element>> scans = scanMap.values();
    for (int i = 0; i < scans.size(); ++i) {
        const QString name = scans[i]->getName();
        auto *row = new QGraphicsTextItem(name);
        row->setFont(font);
        row->setDefaultTextColor(QColor("#ffffff"));
        // Ends each row label 5 units left of the matrix: a text 40 wide starts at x = -45.
        row->setTransform(QTransform::fromTranslate(-row->boundingRect().width() - 5, i * kCell));
        auto *column = new QGraphicsTextItem(name);
        column->setFont(font);
        column->setDefaultTextColor(QColor("#ffffff"));
        // Moved first and then turned, so the text starts 5 units above its column and reads
        // upwards.
        QTransform t;
        t.translate(i * kCell, -5);
        t.rotate(-90);
        column->setTransform(t);
        scene()->addItem(row);
        scene()->addItem(column);
        labelItems << row << column;
    }
}

// Clusters are sorted by name, as the matrix rows are, and each box starts where the one before it
// ended. Clusters with 2 and 3 scans give a box of 40 at (0, 0) and one of 60 at (40, 40). Without
// a registration the old boxes are still removed.
void MVCAdjGraphView::updateCluster()
{
    for (QGClusterItem *box : clusterItems) {
        scene()->removeItem(box);
        delete box;
    }
    clusterItems.clear();
    ProjectSession *s = getSession();
    const std::shared_ptr<ElementRegistration> registration =
        s ? s->getRegistrationElement() : nullptr;
    if (!registration)
        return;
    QMap<QString, std::shared_ptr<Element>> clusters;
    for (const std::shared_ptr<Element> &cluster :
         registration->getChildren(ElementType::Transform, false))
        clusters.insert(cluster->getName(), cluster);
    int offset = 0;
    for (const std::shared_ptr<Element> &cluster : clusters) {
        const int k = cluster->getChildren(ElementType::Scan, false).size();
        auto *box = new QGClusterItem(QRectF(0, 0, k * kCell, k * kCell));
        box->setTransform(QTransform::fromTranslate(offset * kCell, offset * kCell));
        scene()->addItem(box);
        clusterItems << box;
        offset += k;
    }
}

void MVCAdjGraphView::clearViewBase()
{
    qDebug() << "MVCAdjGraphView::clearViewBase";
    // Deletes the items themselves, so the lists that point to them must be emptied before
    // anything uses them again. The empty scan map also lets the next registration update fill the
    // view anew.
    scene()->clear();
    cellMap.clear();
    scanMap.clear();
    labelItems.clear();
    clusterItems.clear();
    pending.clear();
}

void MVCAdjGraphView::fitInView()
{
    // Set explicitly because wheelEvent measures its zoom-out limit against this rectangle.
    setSceneRect(scene()->itemsBoundingRect());
    QGraphicsView::fitInView(cv::scaleRect(sceneRect(), 1.3), Qt::KeepAspectRatio);
}

void MVCAdjGraphView::wheelEvent(QWheelEvent *event)
{
    if (!scene())
        return;
    const QRectF visible = mapToScene(viewport()->rect()).boundingRect();
    const QRectF all = sceneRect();
    double factor = 1.25;
    // Zooming out stops once the visible area exceeds both 1.5 times the width and twice the
    // height of the scene. The two factors are not inverse: one step in and one out leave 0.9375
    // of the scale.
    if (event->angleDelta().y() < 0) {
        if (visible.width() > 1.5 * all.width() && visible.height() > 2 * all.height())
            return;
        factor = 0.75;
    }
    const QPointF c = visible.center();
    const QPointF p = mapToScene(event->position().toPoint());
    scale(factor, factor);
    // c and p were taken before scaling. The centre moves a quarter of the way to the cursor: from
    // x = 100 with the cursor at 180 it goes to 120.
    centerOn(c + (p - c) * 0.25);
}

void MVCAdjGraphView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F11 ||
        (event->key() == Qt::Key_Escape && QFullScreenAdapter::isFullScreen()))
        toggleFullScreen();
    else if (event->key() == Qt::Key_F12)
        saveScreenShot();
    else if (event->key() == Qt::Key_H)
        fitInView();
    QGraphicsView::keyPressEvent(event);
    // Accepted after the base class has seen the key, so it does not travel on to the parent
    // widgets.
    event->accept();
}
