/*
 * Shows a project's elements in 3D: each shown element has an entity in entityMap, where those of
 * scans belong to the point cloud manager. updateElement applies view settings or a new grid
 * origin first, drops the element's old entity and has createViewItem build the next one. Scans
 * without a cache gather in cloudsWanted and are built together, through the job list if there is
 * one and directly otherwise. The end of the cache task leads to onCloudsBuilt, which hands
 * finished scans to the manager and decides whether another build is due. Timers and queued
 * signals drive these steps, so each one checks the state again.
 */
#include "qt3d/MVCViewer3D.h"

#include "CloudLODTask.h"
#include "MeshTask.h"
#include "VYXx.h"
#include "elements/Element3DView.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGrid.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMesh.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVolume.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"
#include "project/ProjectManager.h"
#include "project/TaskRegistry.h"
#include "qt3d/QCamera3DViewController.h"
#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DAdvancedWindow.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DGridEntity.h"
#include "qt3d/Qt3DLineMesh.h"
#include "qt3d/Qt3DObjectBuffer.h"
#include "qt3d/Qt3DPointCloudManager.h"
#include "qt3d/Qt3DScanEntity.h"
#include "qt3d/Qt3DTrackBallEntity.h"
#include "qt3d/Qt3DTriangleMesh.h"
#include "views/QVisibilityEditor.h"
#include "widgets/QControlOverlay.h"
#include "widgets/StandardMessages.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFont>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QCuboidMesh>
#include <Qt3DExtras/QSphereMesh>
#include <Qt3DRender/QCamera>

#include <algorithm>

using Qt3DExtrasKT::Qt3DObjectBuffer;

namespace {

// Labels hang just below their marker, centred.
const int kLabelAlignment = Qt::AlignHCenter | Qt::AlignTop;

QFont labelFont()
{
    return QFont(QStringLiteral("Arial"), 24);
}

cv::Mat labelOffset()
{
    return cv::createHomPoint(0, -0.6061199903488159, 0, 1);
}

// Integer halves with alpha forced to opaque: (255, 100, 1) gives (127, 50, 0).
QColor halfColor(const QColor &c)
{
    return QColor(c.red() / 2, c.green() / 2, c.blue() / 2, 255);
}

// A homogeneous 4 x 1 CV_64F column of a 3- or 4-element point; empty when
// the point has fewer than three elements.
cv::Mat homPoint(const cv::Mat &p)
{
    if (p.empty() || p.total() < 3)
        return cv::Mat();
    cv::Mat d;
    // The reshape yields one column whatever the input's shape, so a 1 x 3 float row and a 3 x 1
    // double column end up alike. A missing fourth value becomes 1.
    p.reshape(1, int(p.total())).convertTo(d, CV_64F);
    return cv::createHomPoint(d.at<double>(0), d.at<double>(1), d.at<double>(2),
                              d.total() > 3 ? d.at<double>(3) : 1.0);
}

// motion x p; an empty motion leaves p where it is.
cv::Mat moved(const cv::Mat &motion, const cv::Mat &p)
{
    if (motion.empty() || p.empty())
        return p;
    // OpenCV multiplies only matrices of the same type. The points passed in are CV_64F already,
    // as homPoint makes them, so just the motion is converted.
    cv::Mat m;
    motion.convertTo(m, CV_64F);
    return m * p;
}

// Reads doubles without checking the type, so p must come from homPoint or moved. The fourth value
// is ignored, not divided by, and an empty point gives the origin.
QVector3D toVector(const cv::Mat &p)
{
    if (p.empty())
        return QVector3D();
    return QVector3D(float(p.at<double>(0)), float(p.at<double>(1)), float(p.at<double>(2)));
}

// The model of the view's project, else the view's own.
MVCModelBase *projectModel(const MVCViewBase *view, MVCModelBase *own)
{
    ProjectSession *s = view->getSession();
    if (MVCModelBase *m = s ? s->getModel() : nullptr)
        return m;
    return own;
}

// Looks at the first element alone: if that one is not a T, the result is null even when a later
// one would fit.
template <class T> std::shared_ptr<T> firstOfType(MVCModelBase *model, int type)
{
    if (!model)
        return nullptr;
    const QList<std::shared_ptr<Element>> list = model->getElementsOfType(type);
    return list.isEmpty() ? nullptr : std::dynamic_pointer_cast<T>(list.first());
}

// Multiplies the scale the label already has, so a second call adds to the first.
void scaleLabel(Qt3DCore::QEntity *label, float factor)
{
    if (Qt3DCore::QTransform *t = Qt3DExtrasKT::getTransform(label))
        t->setScale3D(t->scale3D() * factor);
}

} // namespace

MVCViewer3D::MVCViewer3D(QWidget *parent, Qt::WindowFlags flags)
    : Qt3DViewerBase(parent, flags), QFullScreenAdapter(this)
{
    setViewType(WType3dView);
    setWindowTitle(tr("3D View"));
    connect(getCamera(), &Qt3DRender::QCamera::viewMatrixChanged, this,
            &MVCViewer3D::onCameraChange);
    if (!trackBall)
        trackBall = new Qt3DTrackBallEntity(rootEntity);
    trackBall->setPosition(getCamera()->viewCenter());
    window->installEventFilter(this);
    // The caches are built on the task's thread, whoever started it; the
    // clouds stream once it has ended.
    connect(CloudLODTask::getInstance().get(), &QThread::finished, this,
            &MVCViewer3D::onCloudsBuilt, Qt::QueuedConnection);
}

MVCViewer3D::~MVCViewer3D()
{
    // The window's engine delivers the queued calls of the program as it
    // goes, after this part of the view is gone: the tasks' ends queued to
    // the view are taken back first, and none comes after.
    for (const TaskRegistry::Entry &entry : TaskRegistry::everyTask())
        disconnect(entry.task().get(), nullptr, this, nullptr);
    disconnect(CloudLODTask::getInstance().get(), nullptr, this, nullptr);
    // Disconnecting stops new signals only; calls already posted to this object stay in the queue
    // until they are removed here.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    {
        // Among the calls delivered now may be a close or a quit the user
        // asked for while a view started: marked as a start, this teardown
        // has them wait for the event loop again rather than take views or
        // the project away from inside the destructor of one of them.
        const ProjectManager::ViewStart tearingDown(ProjectManager::getInstance().get());
        window->deliverQueuedCallsBeforeTeardown();
    }
    window->removeEventFilter(this);
    CStatusAdapter::detach(this, nullptr);
    // Released in the destructor's body, ahead of the view's members and while the base class with
    // its window and scene still exists.
    pointCloudManager.reset();
}

// The three SetProgressStatus overloads end in this empty body, with -1 for a progress or total
// that was not given.
void MVCViewer3D::setStatus(QString, float, float)
{}

void MVCViewer3D::SetProgressStatus(QString text, float progress, float total)
{
    setStatus(text, progress, total);
}

void MVCViewer3D::SetProgressStatus(QString text, float progress)
{
    setStatus(text, progress, -1);
}

void MVCViewer3D::SetProgressStatus(QString text)
{
    setStatus(text, -1, -1);
}

cv::Mat MVCViewer3D::originMotion() const
{
    return pointCloudManager ? pointCloudManager->getOriginMotion() : cv::Mat();
}

// Null for an element that has no entry and also for an entity destroyed elsewhere, since the map
// holds guarded pointers.
Qt3DCore::QEntity *MVCViewer3D::getEntity(const std::shared_ptr<Element> &element) const
{
    return entityMap.value(element).data();
}

Qt3DCore::QEntity *MVCViewer3D::gridEntity() const
{
    auto grid = firstOfType<Element>(projectModel(this, model), ElementType::Grid);
    return grid ? getEntity(grid) : nullptr;
}

void MVCViewer3D::setActionOverlay(bool on)
{
    // An existing overlay is dropped whether on is true or false, so switching on twice leaves
    // one. deleteLater keeps the old one alive until the event loop runs, hence the disconnects
    // before it.
    if (actionOverlay) {
        actionOverlay->disconnect();
        if (actionOverlay->parameterButton_)
            actionOverlay->parameterButton_->disconnect();
        actionOverlay->deleteLater();
        actionOverlay = nullptr;
    }
    if (!on)
        return;
    actionOverlay = new QControlOverlay(this, QControlOverlay::Parameter);
    connect(actionOverlay->parameterButton_, &QPushButton::pressed, this,
            qOverload<>(&MVCViewer3D::onActionButton));
}

void MVCViewer3D::enablePointCloud(bool on)
{
    // Every call starts afresh: a present manager is dropped first, so switching on again builds a
    // new one from the current settings.
    if (pointCloudManager) {
        disconnect(getCamera(), &Qt3DRender::QCamera::viewMatrixChanged, pointCloudManager.get(),
                   &Qt3DPointCloudManager::onCameraChange);
        pointCloudManager.reset();
    }
    // Remembered even if the settings are missing below: setModel tries again once a model with 3D
    // view settings is set.
    pointCloudWanted = on;
    if (!on)
        return;
    auto settings = firstOfType<Element3DView>(projectModel(this, model), ElementType::View3D);
    if (!settings) {
        qDebug() << "MVCViewer3D::enablePointCloud"
                 << "the project has no 3D view settings";
        return;
    }
    pointCloudManager = std::make_shared<Qt3DPointCloudManager>();
    pointCloudManager->setCamera(getCamera());
    pointCloudManager->setMoveLOD(settings->getMoveLOD());
    connect(getCamera(), &Qt3DRender::QCamera::viewMatrixChanged, pointCloudManager.get(),
            &Qt3DPointCloudManager::onCameraChange);
}

void MVCViewer3D::setModel(MVCModelBase *value)
{
    MVCViewBase::setModel(value);
    auto settings = value
                        ? firstOfType<Element3DView>(projectModel(this, model), ElementType::View3D)
                        : nullptr;
    if (!settings)
        return;
    on3DView(settings);
    if (pointCloudWanted && !pointCloudManager)
        enablePointCloud(true);
}

void MVCViewer3D::updateElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    // Must come before the entity is built: a grid may bring a new origin motion here, which
    // createViewItem then reads.
    on3DView(element);
    // The job list let go of the cache build's job: scans still waiting for
    // their caches are asked for again.
    if (auto job = std::dynamic_pointer_cast<ElementProcessable>(element);
        job && element->getType() == ElementType::View3D && !cloudsWanted.isEmpty() &&
        !job->isProcessable())
        scheduleCloudBuild(0);
    if (pointCloudManager && element->getType() == ElementType::Scan)
        wantCloud(std::dynamic_pointer_cast<ElementScan>(element));
    if (pointCloudManager)
        pointCloudManager->updateElement(element);
    // Entities other than a scan's are deleted and rebuilt, so a pointer from getEntity does not
    // survive the element's update. For an element that has become invisible, createViewItem then
    // returns null and nothing replaces the old entity.
    if (element->getType() != ElementType::Scan && entityMap.contains(element))
        removeElement(element);

    // A scan's entity placed by an earlier update already hangs under the root, and the test below
    // then skips the insertion and the refresh.
    Qt3DCore::QEntity *entity = createViewItem(element);
    if (!entity || entity->parentNode() == rootEntity)
        return;
    Qt3DCore::QNode *target = rootEntity;
    // Points and features of a scan move with the scan's entity.
    std::shared_ptr<Element> parent = element->getParent();
    if (parent && parent->getType() == ElementType::Scan && pointCloudManager) {
        if (Qt3DScanEntity *scanEntity =
                pointCloudManager->getScanEntity(std::dynamic_pointer_cast<ElementScan>(parent)))
            target = scanEntity;
    }
    entity->setParent(target);
    entityMap.insert(element, entity);
    // Has to stay the last step: HOME_REFRESH handles pending events, during which this view may
    // be closed.
    homeView(HOME_REFRESH);
}

void MVCViewer3D::wantCloud(const std::shared_ptr<ElementScan> &scan)
{
    // Nothing else ever flags a scan for its cloud, and the cache is built
    // only for flagged scans: a placed scan without a cache is flagged here
    // and its cache asked for, or the view would never show its points. A
    // scan that has a cache keeps the flag the user gave it.
    if (!scan || scan->getLODIndex() || scan->isVirtual() || !scan->hasValidPose() ||
        (scan->getRegStatus() & (REGSTATUS_DISABLED | REGSTATUS_UNIMPORTED)))
        return;
    const QUuid id = scan->getUuid();
    // cloudsTried keeps out scans whose build has already failed. The test on cloudsWanted keeps a
    // repeated update from overriding a flag the user changed while the scan was waiting.
    if (!cloudsTried.contains(id) && !cloudsWanted.contains(id)) {
        scan->setShown3D(true);
        cloudsWanted.insert(id);
    }
    // Scans come one by one: one build for all of them. Scans waiting for
    // the registration to end come again with it.
    if (!cloudsWanted.isEmpty())
        scheduleCloudBuild(0);
}

// Joins many requests into one timer: ten scans updated in a row lead to a single buildClouds when
// the event loop runs again. The timer is bound to this view and does not fire once the view is
// destroyed.
void MVCViewer3D::scheduleCloudBuild(int ms)
{
    if (cloudBuildScheduled)
        return;
    cloudBuildScheduled = true;
    QTimer::singleShot(ms, this, &MVCViewer3D::buildClouds);
}

void MVCViewer3D::buildClouds()
{
    // Cleared before any early return, or no later request could schedule a build again.
    cloudBuildScheduled = false;
    if (cloudsWanted.isEmpty() || !pointCloudManager)
        return;
    // Scans of a registration in progress still move, and the user's jobs
    // come first: the job list takes any running task for its own and stops
    // them all when asked to process.
    ProjectSession *session = getSession();
    // Handing the build to the job list is part of the view's start: the
    // list's rows handle events, in which the view must not be closed.
    const ProjectManager::ViewStart starting(session ? session->getManager() : nullptr);
    const std::shared_ptr<vyx::VYXx> index = session ? session->getVYXx() : nullptr;
    // The scans stay in cloudsWanted while the registration is unfinished. A view without a
    // session has no registration to wait for and goes on.
    if (session && (!index || !index->isRegistered()))
        return;
    const std::shared_ptr<CloudLODTask> task = CloudLODTask::getInstance();
    // A build started from the job list brings the view back when it ends.
    if (task->isRunning() || waitForOtherTasks())
        return;
    auto settings = firstOfType<Element3DView>(projectModel(this, model), ElementType::View3D);
    if (!settings) {
        qWarning() << Q_FUNC_INFO << "the project has no 3D view settings";
        return;
    }
    qDebug() << "MVCViewer3D::buildClouds" << cloudsWanted.size() << "scans";
    // A snapshot of what this build is for. Scans wanted from now on are not in it, so
    // onCloudsBuilt does not count them as failed.
    cloudsBuilding = cloudsWanted;
    if (buildAsJob(settings))
        return;
    // A view outside the window (no job list) builds on its own.
    task->setElement(settings);
    task->start(QThread::LowPriority);
}

// Connects to the end of every task but the cache task, idle ones included, and tells whether one
// is running now. The unique connection lets this be called again and again without onTaskEnded
// running several times for one end; it needs a member function as its slot, not a lambda.
bool MVCViewer3D::waitForOtherTasks()
{
    const BaseProcessTask *own = CloudLODTask::getInstance().get();
    bool busy = false;
    for (const TaskRegistry::Entry &entry : TaskRegistry::everyTask()) {
        const std::shared_ptr<BaseProcessTask> task = entry.task();
        if (task.get() == own)
            continue;
        // Connected before it is asked: a task that ends in between still
        // brings the view back.
        connect(task.get(), &QThread::finished, this, &MVCViewer3D::onTaskEnded,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        // The loop must not stop at the first busy task, because the remaining ones still have to
        // be connected.
        busy = busy || task->isRunning();
    }
    return busy;
}

// The connections outlive the build they were made for, so any later end of a task arrives here
// too and is ignored unless scans are waiting. Other tasks may still be running; buildClouds
// checks that again.
void MVCViewer3D::onTaskEnded()
{
    if (!cloudsWanted.isEmpty())
        scheduleCloudBuild(0);
}

// Returns true when the job list has the build or the user is left to start it, and false when the
// caller must start the task itself: without a session, a job list dock or a model, or if the list
// lacks the slot.
bool MVCViewer3D::buildAsJob(const std::shared_ptr<Element3DView> &settings)
{
    ProjectSession *session = getSession();
    ProjectManager *manager = session ? session->getManager() : nullptr;
    QWidget *jobList = manager ? manager->views().dock(DockJobList) : nullptr;
    MVCModelBase *m = projectModel(this, model);
    if (!jobList || !m)
        return false;
    // Still the list's (queued, running, or ending: asked again it would be
    // taken out or stopped), or left to the user: the list's end of the job
    // brings the view back.
    if (settings->isProcessable() && (settings->getStatus() != 0 || cloudJobLeftToUser))
        return true;
    // A job in the list like the others, with its row, its progress and its
    // stop; announced so that the list shows it.
    settings->setProcessable(true);
    // The job is marked processable and set to status 0 before it is announced. If the
    // announcement reached updateElement with the job not processable, that would schedule another
    // build.
    settings->setStatus(0);
    m->addElement(settings, false);
    // The list lives above the 3D views: asked by its slot's name. A job
    // the runner still holds (it is ending) counts as taken: its end brings
    // the view back.
    bool taken = false;
    // The direct connection has the answer in taken when the call returns. The slot is looked up
    // by name and argument type, so settings must be passed as a pointer to the base Element;
    // false means no slot matched.
    const bool asked = QMetaObject::invokeMethod(jobList, "onStartElem", Qt::DirectConnection,
                                                 Q_RETURN_ARG(bool, taken),
                                                 Q_ARG(std::shared_ptr<Element>, settings));
    if (!asked)
        return false;
    if (!taken) {
        // The list could not take it now (a tool is still busy): the row
        // stays for the user to start.
        cloudJobLeftToUser = true;
        StandardMessages::getInstance()->showMessage(388, this);
    }
    return true;
}

// Sorts the wanted scans by outcome. Say A and B were being built and C was asked for meanwhile: A
// has an index now and leaves cloudsWanted, B has none and moves to cloudsTried, and C stays
// wanted, for which one more build is scheduled.
void MVCViewer3D::onCloudsBuilt()
{
    cloudJobLeftToUser = false;
    MVCModelBase *m = projectModel(this, model);
    const QList<std::shared_ptr<Element>> scans =
        m ? m->getElementsOfType(ElementType::Scan) : QList<std::shared_ptr<Element>>();
    for (const std::shared_ptr<Element> &e : scans) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(e);
        if (!scan || !scan->getLODIndex())
            continue;
        cloudsWanted.remove(scan->getUuid());
        // A scan that is switched off leaves the waiting set as well but is not handed to the
        // manager here.
        if (pointCloudManager && scan->isShown3D())
            pointCloudManager->updateElement(scan);
    }
    // A scan the build could not make (stopped, unreadable) is not built
    // over and over: a new view asks again.
    for (const QUuid &id : std::as_const(cloudsBuilding))
        if (cloudsWanted.remove(id))
            cloudsTried.insert(id);
    cloudsBuilding.clear();
    if (!cloudsWanted.isEmpty())
        scheduleCloudBuild(0);
}

void MVCViewer3D::removeElement(std::shared_ptr<Element> element)
{
    if (pointCloudManager)
        pointCloudManager->removeElement(element);
    if (!entityMap.contains(element))
        return;
    // Points and features can hang under a scan's entity and are destroyed along with it. The
    // guarded pointer then reads null, which avoids deleting them twice.
    QPointer<Qt3DCore::QEntity> entity = entityMap.take(element);
    if (!entity)
        return;
    entity->setParent(static_cast<Qt3DCore::QNode *>(nullptr));
    // Scan entities stay the manager's; every other entity has no owner left
    // once it is out of the scene.
    if (!qobject_cast<Qt3DScanEntity *>(entity.data()))
        delete entity.data();
}

void MVCViewer3D::clearViewBase()
{
    // A copy of the keys, because removeElement changes the map during the loop.
    const QList<std::shared_ptr<Element>> keys = entityMap.keys();
    for (const std::shared_ptr<Element> &e : keys)
        removeElement(e);
    entityMap.clear();
}

// Handles two element types and ignores the rest: a grid may change the origin motion, and the 3D
// view settings are applied to scene, materials, controller and camera.
void MVCViewer3D::on3DView(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    if (element->getType() == ElementType::Grid) {
        auto grid = std::dynamic_pointer_cast<ElementGrid>(element);
        if (!grid || !pointCloudManager)
            return;
        const cv::Mat shift = grid->getOriginShift();
        // Without this comparison each update of the grid would empty the whole view.
        if (!cv::isSameMat(shift, pointCloudManager->getOriginMotion())) {
            // Everything is shown relative to the grid origin: what is shown
            // now comes back with its next update.
            clearViewBase();
            pointCloudManager->setOriginMotion(shift);
        }
        return;
    }
    if (element->getType() != ElementType::View3D)
        return;
    auto settings = std::dynamic_pointer_cast<Element3DView>(element);
    if (!settings)
        return;
    // Turning the sky dome on writes the grid's visibility into the settings too, not just into
    // this scene.
    if (settings->getSkyDome())
        settings->setShowGrid(true);
    if (auto *dome = rootEntity->findChild<Qt3DCore::QEntity *>(QStringLiteral("SkyDome")))
        dome->setEnabled(settings->getSkyDome());
    if (Qt3DCore::QEntity *grid = gridEntity())
        grid->setEnabled(settings->getShowGrid());
    getObjectBuffer()->getPointCloudMaterial()->setMinMaxZ(settings->getMinZ(),
                                                           settings->getMaxZ());
    getObjectBuffer()->updateVecLineWidth(settings->getVecLineWidth());

    // The controller type is read only while there is no controller; changing it in the settings
    // leaves an existing one as it is. Speed and field of view below are applied on each call.
    if (!Qt3DViewerBase::controller) {
        QCamera3DViewController *made = nullptr;
        if (settings->getController() == 1) {
            qDebug() << "Init Orbilat 3D Controller";
            made = new QCamera3DViewOrbitalController(rootEntity);
        } else {
            qDebug() << "Init First Person 3D Controller";
            made = new QCamera3DViewShooterController(rootEntity);
        }
        made->setCamera(getCamera());
        made->setLinearSpeed(float(settings->getZoomSpeed()));
        Qt3DViewerBase::controller = made;
    }
    auto *cameraController = qobject_cast<QCamera3DViewController *>(Qt3DViewerBase::controller);
    if (auto grid = firstOfType<ElementGrid>(projectModel(this, model), ElementType::Grid);
        grid && cameraController) {
        const QRectF r = grid->getRect();
        // The speed grows with the longer side of the grid: a zoom speed of 0.5 on a 20 by 40 grid
        // gives 20.
        cameraController->setLinearSpeed(
            float(settings->getZoomSpeed() * std::max(r.width(), r.height())));
    }
    // Compared in the camera's float precision, so an unchanged setting is not applied again.
    if (getCamera()->fieldOfView() != float(settings->getFOV()))
        getCamera()->setFieldOfView(float(settings->getFOV()));
}

void MVCViewer3D::homeView(Qt3DViewerBase::HOMEVIEWS view)
{
    Qt3DRender::QCamera *camera = getCamera();
    if (!camera)
        return;
    const QList<std::shared_ptr<Element>> grids =
        projectModel(this, model) ? projectModel(this, model)->getElementsOfType(ElementType::Grid)
                                  : QList<std::shared_ptr<Element>>();
    auto grid = grids.isEmpty() ? nullptr : std::dynamic_pointer_cast<ElementGrid>(grids.first());
    // The grid supplies the centre and the distance, so no view is placed before its entity
    // exists, and a refresh waits as well. The retry calls homeView without an argument and does
    // not remember which view was asked for.
    if (!grid || !getEntity(grids.first())) {
        // One retry waits for the grid, whatever the number of requests
        // meanwhile: each update before the grid would otherwise add a timer.
        if (!homeRetryPending) {
            homeRetryPending = true;
            QTimer::singleShot(kHomeRetryMs, this, [this] {
                homeRetryPending = false;
                homeView();
            });
        }
        return;
    }
    cv::Mat M = originMotion();
    if (M.empty())
        M = cv::Mat::eye(4, 4, CV_64F);
    const QRectF rect = grid->getRect();
    // The longer grid side is the camera's distance: 40 for a grid of 20 by 40.
    const double w = std::max(rect.height(), rect.width());
    const cv::Mat O = homPoint(grid->getOrigin());

    // Puts the camera at the grid origin, moved by the origin motion, plus the offset. P is read
    // without a check, so it may be called only when O is not empty.
    auto place = [&](const cv::Mat &offset, double omega, double phi, double kappa) {
        const cv::Mat P = moved(M, O);
        Qt3DExtrasKT::setCameraView(camera, P.at<double>(0) + offset.at<double>(0),
                                    P.at<double>(1) + offset.at<double>(1),
                                    P.at<double>(2) + offset.at<double>(2), omega, phi, kappa);
    };
    switch (view) {
    case HOME_REFRESH: {
        if (Qt3DViewerBase::controller)
            Qt3DViewerBase::controller->setEnabled(false);
        // The events handled here may close the view.
        const QPointer<MVCViewer3D> alive(this);
        QCoreApplication::processEvents();
        // alive is tested first: if the view is gone, even reading its controller member would
        // touch freed memory.
        if (alive && Qt3DViewerBase::controller)
            Qt3DViewerBase::controller->setEnabled(true);
        break;
    }
    case HOME_ALL:
        qDebug() << "MVCViewer3D - Home All";
        if (!O.empty()) {
            // Distance w with the angles -3/4 pi and 1/4 pi, so the camera looks at the grid
            // diagonally from above instead of along an axis.
            const cv::Mat polar =
                (cv::Mat_<double>(3, 1) << w, -2.356194490192345, 0.7853981633974483);
            place(cv::Polar2Points(polar), 45, 0, -45);
        }
        break;
    case HOME_TOP:
        qDebug() << "MVCViewer3D - Home Top";
        if (!O.empty())
            place(cv::createHomPoint(0, 0, w, 1), 0, 0, 0);
        break;
    case HOME_FRONT:
        qDebug() << "MVCViewer3D - Home Front";
        if (!O.empty())
            place(cv::createHomPoint(0, -w, 0, 1), 90, 0, 0);
        break;
    }
}

void MVCViewer3D::onCameraChange()
{
    if (!trackBall)
        trackBall = new Qt3DTrackBallEntity(rootEntity);
    trackBall->setPosition(getCamera()->viewCenter());
}

bool MVCViewer3D::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        // Accepting marks the key as used. The event still goes on to its target, because the base
        // filter returns false.
        if (onActionButton(static_cast<QKeyEvent *>(event)))
            event->accept();
    } else if (event->type() == QEvent::WindowStateChange) {
        qDebug() << "++++++++++++++ Window State Changed"
                 << "MVCViewer3D::eventFilter";
        homeView(HOME_REFRESH);
    }
    return QObject::eventFilter(watched, event);
}

// Serves the overlay's button, recognised by sender(), and the key presses passed on by
// eventFilter. True means the input was used, and eventFilter then accepts the key.
bool MVCViewer3D::onActionButton(QKeyEvent *event)
{
    MVCModelBase *m = projectModel(this, model);
    auto settings = firstOfType<Element3DView>(m, ElementType::View3D);
    // Without 3D view settings no key is handled, not even those for the home views.
    if (!settings)
        return false;
    if (actionOverlay && sender() && sender() == actionOverlay->parameterButton_) {
        ProjectSession *s = getSession();
        if (MVCControllerBase *c = s ? s->getController() : nullptr)
            c->resetTool();
        settings->setSelected(true);
        m->addElement(settings, false);
        return true;
    }
    if (!event)
        return false;
    switch (event->key()) {
    case Qt::Key_H:
        homeView(HOME_ALL);
        return true;
    case Qt::Key_T:
        homeView(HOME_TOP);
        return true;
    case Qt::Key_F:
        homeView(HOME_FRONT);
        return true;
    case Qt::Key_D:
        // D without Alt is left to others.
        if (!(event->modifiers() & Qt::AltModifier))
            return false;
        settings->setSkyDome(!settings->getSkyDome());
        // Applied at once. Switching the dome on also turns the grid on, while switching it off
        // leaves the grid's setting alone.
        on3DView(settings);
        return true;
    case Qt::Key_C:
        for (const std::shared_ptr<Element> &e : m->getElementsOfType(ElementType::Scan)) {
            auto scan = std::dynamic_pointer_cast<ElementScan>(e);
            // For a scan without a cache this flag decides whether the cache gets built, so it is
            // not touched. The others are inverted one by one: a shown and a hidden scan swap.
            if (!scan || !scan->getLODIndex())
                continue;
            scan->setShown3D(!scan->isShown3D());
            m->addElement(scan, false);
        }
        return true;
    case Qt::Key_P:
        qDebug() << "MVCViewer3D::onActionButton"
                 << "Scan Positions";
        if (ProjectSession *s = getSession())
            if (auto *editor =
                    qobject_cast<QVisibilityEditor *>(s->getManager()->views().visibilityEditor()))
                editor->onToogleVisibility(ElementType::Scan);
        return true;
    case Qt::Key_G:
        qDebug() << "MVCViewer3D::onActionButton"
                 << "Grid: ";
        // Changes the entity but not the settings, so the next update of the 3D view settings puts
        // the stored visibility back.
        if (Qt3DCore::QEntity *grid = gridEntity())
            grid->setEnabled(!grid->isEnabled());
        return true;
    case Qt::Key_Escape:
        // In full screen, Escape falls through to the F11 toggle and thereby leaves it.
        if (!QFullScreenAdapter::isFullScreen())
            return false;
        [[fallthrough]];
    case Qt::Key_F11:
        toggleFullScreen();
        window->getContainer()->setFocus(Qt::OtherFocusReason);
        return true;
    case Qt::Key_F12:
        saveScreenShot();
        return true;
    default:
        return false;
    }
}

// Builds the entity of an element, or returns null if its type is not shown, it is hidden or its
// data is incomplete. Apart from a scan's entity, which stays the manager's, the caller takes over
// the result, places it in the scene and deletes it later.
Qt3DCore::QEntity *MVCViewer3D::createViewItem(std::shared_ptr<Element> element)
{
    if (!element)
        return nullptr;
    const int type = element->getType();
    // Scans pass even when invisible; their entity is also the parent under which their points and
    // features are placed.
    if (!element->isVisible() && type != ElementType::Scan)
        return nullptr;
    const std::shared_ptr<colorSetting> palette =
        ConfigFileHandler::getInstance()->getColorSetting(false);
    // Brings model coordinates to the grid origin. Plane features and height points on a placed
    // scan are built without it.
    const cv::Mat O = originMotion();
    const std::shared_ptr<Qt3DObjectBuffer> buffer = getObjectBuffer();

    // A plain entity of mesh, material and transform, in this order.
    auto simple = [](Qt3DCore::QComponent *mesh, Qt3DCore::QComponent *material,
                     Qt3DCore::QComponent *transform) {
        auto *entity = new Qt3DCore::QEntity();
        entity->addComponent(mesh);
        entity->addComponent(material);
        if (transform)
            entity->addComponent(transform);
        return entity;
    };
    auto meshEntity = [&](const std::shared_ptr<ElementMesh> &mesh) -> Qt3DCore::QEntity * {
        if (!mesh || !mesh->getMesh())
            return nullptr;
        // The 3D colour is optional; without a valid one the element's general colour is used.
        QColor c = mesh->getColor3d();
        if (!c.isValid())
            c = mesh->getColor();
        auto *triangles = new Qt3DTriangleMesh();
        // The motion goes into the triangles themselves and the transform stays the identity, so a
        // changed origin needs a new entity. This is why on3DView clears the view then.
        triangles->setTriangles(mesh->getMesh()->getTransformedTriangles(O));
        return simple(triangles, buffer->getPhongMaterial(halfColor(c), c, 0),
                      new Qt3DCore::QTransform());
    };

    switch (type) {
    case ElementType::Scan: {
        auto scan = std::dynamic_pointer_cast<ElementScan>(element);
        return scan && pointCloudManager ? pointCloudManager->getScanEntity(scan) : nullptr;
    }
    case ElementType::GeodeticPoint: {
        auto point = std::dynamic_pointer_cast<ElementFeature>(element);
        const cv::Mat p = point ? homPoint(point->getPosition()) : cv::Mat();
        if (p.empty())
            return nullptr;
        auto *transform = new Qt3DCore::QTransform();
        transform->setScale(0.15f);
        transform->setTranslation(toVector(moved(O, p)));
        Qt3DCore::QEntity *entity =
            simple(buffer->getUnitSphere(),
                   buffer->getPhongMaterial(QColor(255, 255, 0, 255), QColor(), 0), transform);
        Qt3DCore::QEntity *label =
            Qt3DExtrasKT::createTextEntity(element->getName(), Qt::yellow, getCamera(),
                                           labelOffset(), kLabelAlignment, labelFont());
        // The label is a child of the marker and inherits its scale. Here the factor is 0.15 /
        // 0.15 = 1, so the label keeps its size.
        scaleLabel(label, 0.15f / transform->scale());
        label->setParent(entity);
        return entity;
    }
    case ElementType::Mesh: {
        auto mesh = std::dynamic_pointer_cast<ElementMesh>(element);
        if (!mesh || !mesh->getMesh())
            return nullptr;
        qDebug() << "Mesh Diffuse Color: "
                 << (mesh->getColor3d().isValid() ? mesh->getColor3d() : mesh->getColor());
        return meshEntity(mesh);
    }
    case ElementType::Volume: {
        auto volume = std::dynamic_pointer_cast<ElementVolume>(element);
        if (!volume || !volume->getFloor() || !volume->getSurface())
            return nullptr;
        // An empty parent for the floor and the surface: the map holds one entity per element, and
        // deleting it removes both meshes.
        auto *entity = new Qt3DCore::QEntity();
        for (const std::shared_ptr<ElementMesh> &part : {volume->getFloor(), volume->getSurface()})
            if (Qt3DCore::QEntity *child = meshEntity(part))
                child->setParent(entity);
        return entity;
    }
    case ElementType::HeightPoint: {
        auto point = std::dynamic_pointer_cast<ElementHeightPoint>(element);
        const cv::Mat p3 = point ? homPoint(point->getPoint3d()) : cv::Mat();
        if (p3.empty())
            return nullptr;
        const QColor c = point->getInterpolation() == 1 ? QColor(Qt::red) : QColor(Qt::magenta);
        cv::Mat p;
        std::shared_ptr<Element> parent = element->getParent();
        auto scan = parent && parent->getType() == ElementType::Scan
                        ? std::dynamic_pointer_cast<ElementScan>(parent)
                        : nullptr;
        // updateElement hangs the point under the scan's entity, which already carries the scan's
        // placement, so the inverse motion turns the position into scan coordinates. With a scan
        // shifted by (10, 0, 0), a point at (12, 0, 0) is placed at (2, 0, 0).
        if (scan && !scan->getMotion().empty()) {
            cv::printMatrix(O, QStringLiteral("OMotion"));
            p = moved(cv::invertMotion(scan->getMotion()), p3);
        } else {
            p = moved(O, p3);
        }
        auto *transform = new Qt3DCore::QTransform();
        transform->setScale(0.1f);
        transform->setTranslation(toVector(p));
        Qt3DCore::QEntity *entity = simple(buffer->getUnitSphere(),
                                           buffer->getPhongMaterial(halfColor(c), c, 0), transform);
        const cv::Mat n = homPoint(point->getNormal());
        if (!n.empty()) {
            qDebug() << "HP Normal";
            // Drawn from the marker's centre in the marker's own coordinates, so it shrinks with
            // the scale of 0.1: a normal of length 1 appears 0.1 long.
            auto *line = new Qt3DLineMesh(entity);
            line->setLine(cv::createHomPoint(0, 0, 0, 1), n);
            auto *normal = new Qt3DCore::QEntity(entity);
            normal->addComponent(line);
            normal->addComponent(buffer->getPhongMaterial(QColor(0, 0, 255, 255), QColor(), 0));
        }
        if (point->getTextVisible()) {
            const QString text =
                QStringLiteral("%1|%2").arg(element->getName()).arg(point->getNumber());
            Qt3DCore::QEntity *label =
                Qt3DExtrasKT::createTextEntity(text, QColor(204, 204, 204, 255), getCamera(),
                                               labelOffset(), kLabelAlignment, labelFont());
            // Makes up for the smaller marker: the factor is 0.15 / 0.1 = 1.5, and 1.5 x 0.1 gives
            // the same label size as at a geodetic point.
            scaleLabel(label, 0.15f / transform->scale());
            label->setParent(entity);
        }
        return entity;
    }
    case ElementType::Grid: {
        auto grid = std::dynamic_pointer_cast<ElementGrid>(element);
        if (!grid)
            return nullptr;
        auto *entity = new Qt3DGridEntity();
        entity->setGrid(grid, rootEntity);
        return entity;
    }
    case ElementType::PlaneFeature: {
        auto plane = std::dynamic_pointer_cast<ElementPlaneFeature>(element);
        if (!plane || !plane->isClosed())
            return nullptr;
        std::shared_ptr<Mesh> m = MeshTask::getMesh(plane);
        if (!m || m->vertices.isEmpty())
            return nullptr;
        QList<cv::Mat> q = plane->getOutline();
        // A reference, since the loop below writes the outline's 3D coordinates into the mesh and
        // keeps its triangles. An outline of five points whose last repeats the first matches a
        // triangulation of four vertices.
        QList<cv::Mat> &vertices = m->vertices[0];
        // A closed outline may repeat its first point at its end where the
        // triangulation keeps it once.
        if (q.size() == vertices.size() + 1 && !q.isEmpty() && cv::isSameMat(q.first(), q.last()))
            q.removeLast();
        // The triangulation's vertices are the outline's points in order;
        // with another count the two do not correspond.
        if (q.size() != vertices.size()) {
            qDebug() << "MVCViewer3D::createViewItem"
                     << "plane outline and its triangulation differ:" << q.size()
                     << vertices.size();
            return nullptr;
        }
        for (int i = 0; i < vertices.size(); ++i) {
            const cv::Mat p = homPoint(q[i]);
            cv::Mat &v = vertices[i];
            // The vertex is written in place as doubles, so its type and length are checked first;
            // another type would have its memory misread.
            if (p.empty() || v.type() != CV_64F || v.total() < 3)
                return nullptr;
            for (int k = 0; k < 3; ++k)
                v.at<double>(k) = p.at<double>(k);
        }
        QColor c = plane->getColor();
        if (element->isSelected())
            c = palette->colors[0];
        auto *triangles = new Qt3DTriangleMesh();
        triangles->setTriangles(m->getTransformedTriangles(cv::Mat()));
        return simple(triangles, buffer->getPhongMaterial(halfColor(c), c, 0),
                      new Qt3DCore::QTransform());
    }
    case ElementType::VecPoint: {
        auto point = std::dynamic_pointer_cast<ElementVecPoint>(element);
        const cv::Mat position = point ? homPoint(point->getPosition()) : cv::Mat();
        if (position.empty())
            return nullptr;
        // A point with several parents, such as one shared by two lines, is drawn as a cube and
        // any other as a sphere.
        Qt3DCore::QComponent *shape =
            element->getParentList().size() > 1
                ? static_cast<Qt3DCore::QComponent *>(buffer->getUnitCube())
                : buffer->getUnitSphere();
        // The setting is divided by 100 to get the scale: 3 becomes 0.03.
        const double s =
            ConfigFileHandler::getInstance()->getDouble(QStringLiteral("Vectorizer_PointSize"), 3);
        // With a pose, the position is taken back through its inverse: a pose that shifts by (0,
        // 0, 5) turns (1, 2, 5) into (1, 2, 0). Without one the position is used as it stands.
        const cv::Mat pose = element->getProjectionMatrix();
        const cv::Mat local = pose.empty() ? position : moved(cv::invertMotion(pose), position);
        auto *transform = new Qt3DCore::QTransform();
        transform->setScale(float(s / 100));
        transform->setTranslation(toVector(moved(O, local)));
        const QColor c = element->isSelected() ? palette->colors[37] : palette->colors[36];
        return simple(shape, buffer->getPhongMaterial(c, QColor(), 0), transform);
    }
    case ElementType::VecLine: {
        const QList<std::shared_ptr<Element>> k =
            element->getChildren(ElementType::VecPoint, false);
        const cv::Mat pose = element->getProjectionMatrix();
        // A line needs exactly two end points and, unlike a single point, has no fallback for a
        // missing pose.
        if (k.size() != 2 || pose.empty()) {
            qDebug() << " Error: Line has childs: " << k.size();
            return nullptr;
        }
        const cv::Mat inverse = cv::invertMotion(pose);
        cv::Mat ends[2];
        for (int i = 0; i < 2; ++i) {
            auto point = std::dynamic_pointer_cast<ElementVecPoint>(k[i]);
            const cv::Mat p = point ? homPoint(point->getPosition()) : cv::Mat();
            if (p.empty())
                return nullptr;
            // The inverse pose comes first and the origin motion second; matrix products do not
            // commute, so swapping them would move the line.
            ends[i] = moved(O, moved(inverse, p));
        }
        // Both ends are final scene coordinates by now, so the entity gets no transform component.
        auto *line = new Qt3DLineMesh();
        line->setLine(ends[0], ends[1]);
        const QColor c = element->isSelected() || element->isMarked() ? palette->colors[39]
                                                                      : palette->colors[38];
        auto *entity = new Qt3DCore::QEntity();
        entity->addComponent(line);
        entity->addComponent(buffer->getLineMaterial(c));
        return entity;
    }
    // These types, like any type not listed, have no entity, and updateElement returns without
    // storing anything for them.
    case ElementType::SphereFeature:
    case ElementType::Area:
    default:
        return nullptr;
    }
}
