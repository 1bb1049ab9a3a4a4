/*
 * Keeps one entity per scan and works out, for the current camera, which blocks are to be drawn.
 * Timers started by camera and element changes lead to computeFrame, which walks each scan's block
 * tree, cuts the list to the point budget and sends it to the updater. The updater answers through
 * queued signals: onInsertScan hangs a finished block hierarchy under its scan entity, and
 * onFrameUpdated lets blocks attach or drop their meshes. A scan needs its entity before its load
 * is requested, because a hierarchy that arrives for an unknown scan is deleted. The mutex guards
 * the scan map only.
 */
#include "qt3d/Qt3DPointCloudManager.h"

#include "elements/Element3DView.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/QDelayedTimer.h"
#include "foundation/cputimer.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"
#include "qt3d/FrameBlockUpdate.h"
#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DObjectBuffer.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/Qt3DPointCloudUpdater.h"
#include "qt3d/Qt3DScanEntity.h"

#include <QDebug>
#include <QFont>
#include <QMutexLocker>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QCamera>

#include <cmath>

namespace {

bool nearlyEqual(float a, float b)
{
    // Relative tolerance of one part in 100000, measured against the smaller value: 100 and
    // 100.0005 are equal (50 <= 100). Against 0 the right side is 0, so only an exact 0 matches.
    return std::abs(a - b) * 100000.f <= std::min(std::abs(a), std::abs(b));
}

void registerTypes()
{
    // Queued connections store their arguments in an event, which needs these types known to the
    // meta-object system. The static initialiser runs once, however many managers are made.
    static const bool done = [] {
        qRegisterMetaType<sptr_<Element>>("sptr_<Element>");
        qRegisterMetaType<sptr_<ElementScan>>("sptr_<ElementScan>");
        qRegisterMetaType<sptr_<FrameBlockUpdate>>("sptr_<FrameBlockUpdate>");
        return true;
    }();
    Q_UNUSED(done);
}

} // namespace

Qt3DPointCloudManager::Qt3DPointCloudManager(QObject *parent) : QObject(parent)
{
    registerTypes();
    moveTimer = std::make_shared<QDelayedTimer>();
    restTimer = std::make_shared<QDelayedTimer>();
    makeUpdater();
    connect(moveTimer.get(), &QDelayedTimer::timeout, this,
            qOverload<>(&Qt3DPointCloudManager::computeFrame), Qt::QueuedConnection);
    connect(restTimer.get(), &QDelayedTimer::timeout, this,
            qOverload<>(&Qt3DPointCloudManager::computeFrame), Qt::QueuedConnection);
}

Qt3DPointCloudManager::~Qt3DPointCloudManager()
{
    // The updater goes first: its destructor waits for the runners and still reads the blocks,
    // which the entities deleted below own.
    if (updater)
        updater->setTryStop(true);
    updater.reset();
    moveTimer.reset();
    restTimer.reset();
    // Entities a view has put into its scene belong to that scene; the
    // others have no owner but this manager.
    for (Qt3DScanEntity *entity : scans) {
        if (!entity->parentNode())
            delete entity;
    }
}

void Qt3DPointCloudManager::makeUpdater()
{
    updater = std::make_shared<Qt3DPointCloudUpdater>();
    Qt3DPointCloudUpdater *u = updater.get();
    connect(u, &Qt3DPointCloudUpdater::insertScan, this, &Qt3DPointCloudManager::onInsertScan,
            Qt::QueuedConnection);
    connect(u, &Qt3DPointCloudUpdater::frameUpdate, this, &Qt3DPointCloudManager::onFrameUpdated,
            Qt::QueuedConnection);
    // Requests are queued too, so a frame may arrive after some of its blocks were deleted; the
    // receivers therefore check each block pointer.
    connect(this, &Qt3DPointCloudManager::updateFrameRequest, u,
            &Qt3DPointCloudUpdater::updateFrame, Qt::QueuedConnection);
    connect(this, &Qt3DPointCloudManager::updateScanRequest, u, &Qt3DPointCloudUpdater::updateScan,
            Qt::QueuedConnection);
}

Qt3DScanEntity *Qt3DPointCloudManager::getScanEntity(sptr_<ElementScan> scan)
{
    // value() gives null for an unknown scan and adds no entry to the map.
    QMutexLocker lock(&mutex);
    return scans.value(scan);
}

void Qt3DPointCloudManager::onCameraChange()
{
    // The short timer brings a coarse frame soon after a movement, the long one the full frame;
    // computeFrame tells them apart by the sender.
    moveTimer->start(10);
    restTimer->start(500);
}

void Qt3DPointCloudManager::computeFrame()
{
    // The 0 counts only when no timer is the sender; otherwise computeFrame(int) replaces it with
    // the timer's level.
    computeFrame(0);
}

Qt3DPointCloudBlockEntity *Qt3DPointCloudManager::findSuperBlock(Qt3DScanEntity *entity)
{
    if (!entity)
        return nullptr;
    // Only the level-0 block hangs directly under the scan entity; the finer ones are below it, so
    // the first block found is the root.
    for (Qt3DCore::QNode *n : entity->childNodes()) {
        if (auto *b = qobject_cast<Qt3DPointCloudBlockEntity *>(n))
            return b;
    }
    return nullptr;
}

static Qt3DPositionScanEntity *findPositionEntity(Qt3DScanEntity *entity)
{
    for (Qt3DCore::QNode *n : entity->childNodes()) {
        if (auto *p = qobject_cast<Qt3DPositionScanEntity *>(n))
            return p;
    }
    return nullptr;
}

void Qt3DPointCloudManager::computeFrame(int LOD)
{
    const QObject *from = sender();
    // While moving, the level never exceeds the maximum: with a maximum of 1 and a move level of 2
    // the frame uses 1. A call that no timer caused keeps the level it was given.
    if (from && from == moveTimer.get())
        LOD = std::min(getMaxLOD(), getMoveLOD());
    else if (from && from == restTimer.get())
        LOD = getMaxLOD();
    lastFrameLOD = LOD;

    QList<Qt3DScanEntity *> entities;
    {
        // The lock covers just the copy of the pointers; the walk over the scene nodes runs
        // without it.
        QMutexLocker lock(&mutex);
        entities = scans.values();
    }
    QList<Qt3DPointCloudBlockEntity *> frame;
    for (Qt3DScanEntity *entity : entities) {
        if (!entity->isEnabled())
            continue;
        Qt3DPointCloudBlockEntity *superBlock = findSuperBlock(entity);
        if (!superBlock || !entity->getScan() || !entity->getScan()->isShown3D())
            continue;
        // Block origins are given in the scan entity's frame, so the matrix of the super block's
        // parent places every block of the tree.
        const QMatrix4x4 M = Qt3DExtrasKT::getParentMatrix(superBlock);
        // The walk sets the enabled flags of the descendants itself; the root's flag is left to
        // this caller.
        const bool visible = isBlockVisible(superBlock, camera, M, frame, LOD);
        if (visible != superBlock->isEnabled())
            superBlock->setEnabled(visible);
    }
    // Has to follow the walk, which enables visible blocks: the budget then disables those that do
    // not fit. An empty list is sent as well, since it makes the updater forget loads that are
    // still waiting.
    applyPointBudget(frame);
    emit updateFrameRequest(std::make_shared<FrameBlockUpdate>(frame));
}

namespace {

// What the visibility walk needs of the camera, read once per frame.
struct ViewCone
{
    QMatrix4x4 toCamera; // block parent frame to camera space
    double t = 0;        // tangent of half the vertical field of view
    double th = 0;       // the same sideways
    // Half the distance between the camera's top and bottom planes; it scales a block's projected
    // size to the unit of kMinBlockPixels.
    double halfHeight = 0;
};

// Tests one block and, if it passes, lists it and descends. A rejected block returns before its
// children are looked at, so their enabled flags stay as they were; the caller disables the
// rejected block itself.
bool visibleInCone(Qt3DPointCloudBlockEntity *block, const ViewCone &cone,
                   QList<Qt3DPointCloudBlockEntity *> &list, int LOD)
{
    if (block->getLevel() > LOD)
        return false;
    const double size = block->getSize();
    const float h = float(size * 0.5);
    // The origin is the block's low corner, so half the edge is added on each axis to reach the
    // centre.
    const QVector3D v = cone.toCamera.map(block->getOrigin() + QVector3D(h, h, h));
    // The camera looks along -z: a block wholly behind it (its bounding
    // sphere beyond the camera plane) cannot be seen, however large it is.
    const double radius = double(h) * std::sqrt(3.0);
    // With size 2 the radius is about 1.73: a centre 1.5 behind the camera is kept, one 2 behind
    // is cut. The test for 0 protects the divisions by vz below.
    const double vx = v.x(), vy = v.y(), vz = v.z();
    if (vz == 0.0 || vz > radius)
        return false;
    // The centre may lie outside the view by up to a full block size, which covers a cube turned
    // any way, as its half diagonal is only 0.87 of the edge. With size 2, vz -10 and coord 8 the
    // ratio is 6 / 10, so the tangent must exceed 0.6. A coord within one size of the axis passes
    // at once.
    auto sidePasses = [size, vz](double coord, double tangent) {
        if (coord > 0 && coord - size > 0)
            return tangent > std::abs((coord - size) / vz);
        if (coord < 0 && coord + size < 0)
            return tangent > std::abs((coord + size) / vz);
        return true;
    };
    if (!sidePasses(vx, cone.th) || !sidePasses(vy, cone.t))
        return false;
    // Size 2, halfHeight 500, t 0.5 and vz -100 give exactly 20, which is not enough; at vz -99
    // the block passes with 20.2. A block of size 0 gives 0 and is not drawn. The negated
    // comparison also rejects a NaN.
    const double p = std::abs(size * cone.halfHeight / cone.t / vz);
    if (!(p > Qt3DPointCloudManager::kMinBlockPixels))
        return false;
    list.append(block);
    // Child origins are in the same frame as the parent's, so the same cone serves the whole tree.
    for (QObject *o : block->children()) {
        if (auto *child = qobject_cast<Qt3DPointCloudBlockEntity *>(o)) {
            const bool r = visibleInCone(child, cone, list, LOD);
            if (child->isEnabled() != r)
                child->setEnabled(r);
        }
    }
    return true;
}

} // namespace

bool Qt3DPointCloudManager::isBlockVisible(Qt3DPointCloudBlockEntity *block,
                                           Qt3DRender::QCamera *camera, const QMatrix4x4 &M,
                                           QList<Qt3DPointCloudBlockEntity *> &list, int LOD)
{
    if (!block || !camera)
        return false;
    ViewCone cone;
    cone.toCamera = camera->viewMatrix() * M;
    // Degrees become radians and are halved: a 90 degree field gives t = 1, and an aspect ratio of
    // 1.5 then gives th = 1.5.
    cone.t = std::tan(double(camera->fieldOfView()) * 0.017453292519943295 * 0.5);
    // The field of view is the vertical one; sideways the view reaches as
    // far as the aspect ratio widens it.
    cone.th = cone.t * double(camera->aspectRatio());
    cone.halfHeight = double(camera->top() - camera->bottom()) * 0.5;
    return visibleInCone(block, cone, list, LOD);
}

void Qt3DPointCloudManager::applyPointBudget(QList<Qt3DPointCloudBlockEntity *> &list)
{
    quint64 sum = 0;
    for (Qt3DPointCloudBlockEntity *b : list)
        sum += quint64(b->getPointCount());
    // With a budget of 0, the initial point number, blocks are dropped until no points are left.
    const quint64 budget = quint64(getPointNumber());
    if (sum <= budget)
        return;
    TicTocHelper timer{QString()};
    // Among equal sizes the block inserted last comes first.
    QMultiMap<double, Qt3DPointCloudBlockEntity *> bySize;
    for (Qt3DPointCloudBlockEntity *b : list)
        bySize.insert(b->getSize(), b);
    // From here on the list runs from smallest to largest instead of depth first. Take sizes 8, 4,
    // 4 with 500, 300, 400 points and a budget of 900: the last one goes first, the sum falls from
    // 1200 to 800 and the loop ends.
    list = bySize.values();
    int dropped = 0;
    while (budget < sum && !list.isEmpty()) {
        Qt3DPointCloudBlockEntity *b = list.takeFirst();
        b->setEnabled(false);
        // The sum is unsigned; min() keeps it from wrapping below 0.
        sum -= std::min(sum, quint64(b->getPointCount()));
        ++dropped;
    }
    timer.setText(QStringLiteral("All P: %1 ? %2 B: %3 Br: %4")
                      .arg(sum / 1000000)
                      .arg(budget / 1000000)
                      .arg(list.size())
                      .arg(dropped));
}

void Qt3DPointCloudManager::onFrameUpdated(sptr_<FrameBlockUpdate> frame)
{
    if (!frame)
        return;
    // updateMesh decides from the block's own data whether a mesh is attached or dropped. Pointers
    // to blocks deleted while the signal was queued are null here.
    for (const QPointer<Qt3DPointCloudBlockEntity> &b : frame->blocks) {
        if (b)
            b->updateMesh();
    }
}

// Finds or makes the scan's entity, then brings visibility and pose up to date, so it may be
// called again for each change. A new entity has no parent yet; until a view places it in a scene,
// the manager owns it.
Qt3DScanEntity *Qt3DPointCloudManager::updateScanEntity(sptr_<ElementScan> selem)
{
    if (!selem)
        return nullptr;
    Qt3DScanEntity *entity = nullptr;
    {
        QMutexLocker lock(&mutex);
        entity = scans.value(selem);
    }
    if (!entity) {
        entity = new Qt3DScanEntity();
        entity->setObjectName(selem->getName());
        entity->setScan(selem);
        entity->addComponent(new Qt3DCore::QTransform());
        // Decided once, when the entity is made: a scan that gets its motion later has no marker
        // added here.
        if (selem->isRectLinear() && !selem->getMotion().empty() &&
            !(selem->getRegStatus() & REGSTATUS_DISABLED)) {
            auto *marker = new Qt3DPositionScanEntity();
            marker->build(selem, camera);
            Qt3DCore::QEntity *label = Qt3DExtrasKT::createTextEntity(
                selem->getName(), Qt::white, camera,
                cv::createHomPoint(0, -0.6061199903488159, 0, 1.0), Qt::AlignHCenter | Qt::AlignTop,
                QFont(QStringLiteral("Arial"), 24));
            if (Qt3DCore::QTransform *t = Qt3DExtrasKT::getTransform(label))
                t->setScale(t->scale() * 0.2f);
            // The label hangs under the marker, so enabling or disabling the marker takes the
            // label along.
            label->setParent(marker);
            marker->setParent(entity);
        }
        QMutexLocker lock(&mutex);
        scans.insert(selem, entity);
    }
    if (Qt3DPositionScanEntity *marker = findPositionEntity(entity))
        marker->setEnabled(selem->isVisible());
    // Before onInsertScan has hung the hierarchy there is no super block, and this step does
    // nothing.
    if (Qt3DPointCloudBlockEntity *superBlock = findSuperBlock(entity))
        superBlock->setEnabled(selem->isShown3D());

    cv::Mat pose;
    // The at<double> reads below need 64-bit elements. An empty motion leaves pose empty, and the
    // entity keeps its transform.
    if (!selem->getMotion().empty())
        selem->getMotion().convertTo(pose, CV_64F);
    if (!pose.empty() && pose.rows >= 3 && pose.cols >= 4) {
        // The origin motion stands on the left, so it acts on points already moved by the scan's
        // own pose.
        if (!originMotion.empty())
            pose = cv::Mat(originMotion) * pose;
        double w = 1, x = 0, y = 0, z = 0;
        cv::rotation2Quaternion(pose, w, x, y, z);
        const QQuaternion q{float(w), float(x), float(y), float(z)};
        // This is the transform added when the entity was made; the entity must keep it, as the
        // result is used without a check.
        Qt3DCore::QTransform *transform = Qt3DExtrasKT::getTransform(entity);
        const QQuaternion r = transform->rotation();
        if (!(qFuzzyCompare(r.scalar(), q.scalar()) && qFuzzyCompare(r.x(), q.x()) &&
              qFuzzyCompare(r.y(), q.y()) && qFuzzyCompare(r.z(), q.z())))
            transform->setRotation(q);
        const QVector3D tr(float(pose.at<double>(0, 3)), float(pose.at<double>(1, 3)),
                           float(pose.at<double>(2, 3)));
        const QVector3D cur = transform->translation();
        // Written only on a real change, so repeated updates of an unmoved scan leave the
        // transform alone.
        if (!(nearlyEqual(cur.x(), tr.x()) && nearlyEqual(cur.y(), tr.y()) &&
              nearlyEqual(cur.z(), tr.z())))
            transform->setTranslation(tr);
    }
    return entity;
}

void Qt3DPointCloudManager::onInsertScan(sptr_<ElementScan> scan)
{
    TicTocHelper timer(QStringLiteral("Insert Scan %1").arg(scan ? scan->getName() : QString()));
    if (!getScanEntity(scan)) {
        // Removed while its load was on the way: it is not brought back, and
        // the blocks loaded for it belong to nobody else.
        Qt3DPointCloudBlockEntity *orphan = updater->getSuperBlock(scan);
        // The updater forgets the blocks before they are deleted, so its lists keep no pointers to
        // them. Deleting the root takes the whole tree along.
        updater->removeScan(scan);
        delete orphan;
        return;
    }
    Qt3DScanEntity *entity = updateScanEntity(scan);
    Qt3DPointCloudBlockEntity *superBlock = updater->getSuperBlock(scan);
    if (!entity || !superBlock) {
        qWarning() << "Can not insert Scan because there is no super Block";
        return;
    }
    // A hierarchy that already hangs here is not given a second transform. The root is placed by
    // its full origin, the deeper blocks relative to their parents.
    if (superBlock->parentNode() != entity) {
        auto *t = new Qt3DCore::QTransform(superBlock);
        t->setTranslation(superBlock->getOrigin());
        superBlock->addComponent(t);
        superBlock->setParent(entity);
    }
    // Level 0 puts the coarsest block on screen at once; the rest timer brings the finer levels.
    computeFrame(0);
    restTimer->start(500);
}

void Qt3DPointCloudManager::updateElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    if (element->getType() == ElementType::View3D) {
        auto settings = std::dynamic_pointer_cast<Element3DView>(element);
        if (!settings)
            return;
        QColorizedPointCloudMaterial *material =
            Qt3DExtrasKT::Qt3DObjectBuffer::getInstance(camera)->getPointCloudMaterial();
        // Any size below 1 selects the depth-adaptive size in the shader.
        material->setPointSize(settings->getPointSizeMode() == 1 ? 0.5 : settings->getPointSize());
        if (getMaxLOD() != settings->getMaxLOD() ||
            getPointNumber() != settings->getPointNumber()) {
            // Both values are stored before the frame is computed, because the budget step reads
            // the point number.
            setPointNumber(settings->getPointNumber());
            setMaxLOD(settings->getMaxLOD());
            computeFrame(settings->getMaxLOD());
        }
    } else if (element->getType() == ElementType::Scan) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(element);
        if (!scan)
            return;
        // The entity must exist before the load is requested, or onInsertScan would discard the
        // result. Repeated requests do no harm: the updater ignores a scan it already holds or is
        // loading.
        updateScanEntity(scan);
        if (scan->isShown3D() && scan->getLODIndex())
            emit updateScanRequest(scan);
        moveTimer->start(10);
        restTimer->start(500);
    }
}

void Qt3DPointCloudManager::removeElement(std::shared_ptr<Element> element)
{
    if (!element || element->getType() != ElementType::Scan)
        return;
    auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    if (!scan)
        return;
    // Held to the end of the method, so nothing called below may come back to getScanEntity, which
    // takes the same non-recursive mutex.
    QMutexLocker lock(&mutex);
    Qt3DScanEntity *entity = scans.value(scan);
    if (!entity)
        return;
    qDebug() << "Qt3DPointCloudManager::removeElement" << scan->getName();
    scans.remove(scan);
    // The updater lets go of the blocks before they are deleted with the
    // entity; its runners keep no pointer into them. A hierarchy built but
    // not yet hung under the entity goes with it.
    Qt3DPointCloudBlockEntity *superBlock = updater->getSuperBlock(scan);
    updater->removeScan(scan);
    if (superBlock && superBlock->parentNode() != entity)
        delete superBlock;
    delete entity;
    moveTimer->start(10);
    restTimer->start(500);
}

void Qt3DPointCloudManager::clearViewBase()
{
    // Call this while the blocks are still alive: the updater's destructor, run by reset() below,
    // reads them after waiting for its runners.
    updater->setTryStop(true);
    {
        QMutexLocker lock(&mutex);
        scans.clear();
    }
    // A stopped updater would load nothing ever again: the cleared manager
    // starts over with a fresh one.
    updater.reset();
    makeUpdater();
}
