/*
 * Shows a scan's panorama on the inside of a sphere and reports the viewing direction back through
 * the scan to the standard 2D views. openScan has the project manager generate the image, crops
 * its overlap and hands it to createPanoSphere. Camera changes and the mouse entering or leaving
 * the 3D window lead to updateViewInfo, which writes the direction and opening angle into the scan
 * or clears the direction. The overlay button marks the scan planar and asks the project manager
 * to show it again, after which this view may be gone.
 */
#include "qt3d/MVCPanoViewer3D.h"

#include "PanoTask.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "qt3d/QCamera3DViewController.h"
#include "qt3d/Qt3DAdvancedWindow.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DGridEntity.h"
#include "qt3d/Qt3DImageTexture.h"
#include "widgets/QControlOverlay.h"
#include "widgets/StandardMessages.h"

#include <QCursor>
#include <QDebug>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QDiffuseMapMaterial>
#include <Qt3DExtras/QSphereMesh>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QCullFace>
#include <Qt3DRender/QTexture>
#include <opencv2/core.hpp>

#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;

// The camera stands 10 units from the centre of a sphere of radius 100, so it is well inside,
// looking along +Y with Z up.
void placeCamera(Qt3DRender::QCamera *camera)
{
    camera->setUpVector(QVector3D(0, 0, 1));
    camera->setPosition(QVector3D(0, -10, 0));
    camera->setViewCenter(QVector3D(0, 0, 0));
}

} // namespace

MVCPanoViewer3D::MVCPanoViewer3D(QWidget *parent) : Qt3DViewerBase(parent), QFullScreenAdapter(this)
{
    setViewType(WType3dPano);
    setWindowTitle(tr("Pano 3D View"));

    overlay = new QControlOverlay(this, QControlOverlay::Planar);
    // Queued, so the slot runs from the event loop once the button's own press handling is over.
    connect(overlay->planarButton_, &QPushButton::pressed, this, &MVCPanoViewer3D::onOverlayButton,
            Qt::QueuedConnection);

    Qt3DCore::QEntity *axes =
        Qt3DGridEntity::createCoordSystem((cv::Mat_<double>(4, 1) << 0, 0, 0, 1), rootEntity);
    axes->setParent(rootEntity);

    // Lit by its ambient colour only: the panorama shows as photographed.
    if (lightEntity) {
        // Taken out of the scene before it is deleted, and the pointer is cleared so that no later
        // code uses it.
        lightEntity->setParent(static_cast<Qt3DCore::QNode *>(nullptr));
        delete lightEntity;
        lightEntity = nullptr;
    }

    auto *pano = new QPanoCameraController(rootEntity);
    pano->setCamera(getCamera());
    pano->setLookSpeed(100);
    Qt3DViewerBase::controller = pano;
    connect(pano, &QCamera3DViewController::cameraChanged, this,
            qOverload<>(&MVCPanoViewer3D::updateViewInfo));

    placeCamera(getCamera());
    window->installEventFilter(this);
}

MVCPanoViewer3D::~MVCPanoViewer3D()
{
    // The filter and the connections go first, so that no event or camera change reaches a
    // half-destroyed view.
    window->removeEventFilter(this);
    if (overlay && overlay->planarButton_)
        overlay->planarButton_->disconnect();
    disconnect();
    if (Qt3DViewerBase::controller)
        Qt3DViewerBase::controller->disconnect(this);
    // Needs viewElement, so it must run before the reset below.
    updateViewInfo();
    viewElement.reset();
}

void MVCPanoViewer3D::clearViewBase()
{
    updateViewInfo();
}

bool MVCPanoViewer3D::openScan(std::shared_ptr<ElementScan> scan)
{
    setViewElement(scan);
    if (!scan)
        return false;
    scan->setPanoMaxVisCol(8192);
    scan->setPanoMaxVisRow(4096);
    // The panorama task is a singleton: while it runs, a second request is refused with a message
    // instead of waiting.
    if (PanoTask::getInstance()->isRunning()) {
        StandardMessages::getInstance()->showMessage(204, this);
        return false;
    }
    ProjectSession *s = getSession();
    if (!s) {
        qDebug() << "MVCPanoViewer3D::openScan"
                 << "no project makes the panorama of" << scan->getName();
        return false;
    }
    cv::Mat pano = s->getManager()->generatePano(scan);
    // A panorama that could not be made (stopped, no scan data) shows
    // nothing: the caller closes the view instead of showing an empty sphere.
    if (pano.empty()) {
        qDebug() << "MVCPanoViewer3D::openScan"
                 << "no panorama for" << scan->getName();
        return false;
    }
    ConfigFileHandler *config = ConfigFileHandler::getInstance().get();
    PanoTask::cropOverlap(
        pano, config->getDouble(QStringLiteral("PanoramaOverlapping"), 5),
        config->getDouble(QStringLiteral("PanoramaOverlappingCorrelation"), 0.95));
    try {
        // Flip code 0 reverses the rows. Together with the column flip in createPanoSphere, the
        // image of a scan that is not upright is turned by 180 degrees; an upright one gets the
        // column flip alone.
        if (!scan->isUpright() && !pano.empty())
            cv::flip(pano, pano, 0);
        createPanoSphere(pano);
    } catch (...) {
        StandardMessages::getInstance()->showMessage(234, this);
        return false;
    }
    update();
    return true;
}

Qt3DCore::QEntity *MVCPanoViewer3D::createPanoSphere(const cv::Mat &pano)
{
    cv::Mat img;
    // Flip code 1 mirrors the columns, because an image seen from inside the sphere appears with
    // left and right swapped.
    if (!pano.empty())
        cv::flip(pano, img, 1);
    auto *mesh = new Qt3DExtras::QSphereMesh();
    mesh->setRadius(100);
    mesh->setRings(100);
    mesh->setSlices(100);
    auto *texture = new Qt3DImageTexture(cv::Mat2QImage(img));
    auto *material = new Qt3DExtras::QDiffuseMapMaterial();
    material->setAmbient(Qt::white);
    material->diffuse()->addTextureImage(texture);
    auto *cull = new Qt3DRender::QCullFace();
    cull->setObjectName(QStringLiteral("cullface"));
    // From inside, the camera sees the back faces of the sphere's triangles, which culling would
    // drop.
    cull->setMode(Qt3DRender::QCullFace::NoCulling);
    Qt3DExtrasKT::AddRenderState(material, cull, false);
    auto *transform = new Qt3DCore::QTransform();
    // The mesh has its poles on the Y axis; this turn puts them on Z, the camera's up axis.
    transform->setRotationX(-90);
    auto *sphere = new Qt3DCore::QEntity();
    sphere->addComponent(mesh);
    sphere->addComponent(material);
    sphere->addComponent(transform);
    // The scene owns the sphere from here on. Each call adds another one and leaves earlier ones
    // in place.
    sphere->setParent(rootEntity);
    return sphere;
}

void MVCPanoViewer3D::homeView(Qt3DViewerBase::HOMEVIEWS)
{
    placeCamera(getCamera());
}

void MVCPanoViewer3D::onOverlayButton()
{
    if (!overlay || sender() != overlay->planarButton_)
        return;
    // The view is replaced by the planar one: a second press does nothing.
    overlay->planarButton_->disconnect();
    auto scan = std::dynamic_pointer_cast<ElementScan>(getViewElement());
    if (!scan)
        return;
    scan->setPanoPlanar(true);
    // The view may be gone when the request goes out; the hub is not.
    ProjectSession *s = getSession();
    QPointer<ProjectManager> pm(s ? s->getManager() : nullptr);
    // The timer has no context object, so it fires even after this view is destroyed. The lambda
    // must therefore not capture this; the shared pointer keeps the scan alive.
    QTimer::singleShot(1, [scan, pm] {
        if (!pm || !pm->views().isAttached()) {
            qDebug() << "MVCPanoViewer3D::onOverlayButton"
                     << "no window opens the planar view";
            return;
        }
        // The main window finds this view open for a now planar scan, closes
        // it and opens the planar view.
        pm->requestPanorama(scan);
    });
}

bool MVCPanoViewer3D::updateViewInfo()
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(getViewElement());
    if (!scan)
        return false;
    Qt3DRender::QCamera *camera = getCamera();
    const QPoint cursor = mapFromGlobal(QCursor::pos());
    if (camera && window->getContainer()->rect().contains(cursor)) {
        const QVector3D d = camera->viewVector();
        double a = double(std::atan2(d.y(), d.x()));
        // atan2 gives -pi to pi, and the loops bring that into 0 up to 2 pi: looking along -Y
        // gives -pi/2, which becomes about 4.71.
        while (a < 0)
            a += kTwoPi;
        while (a >= kTwoPi)
            a -= kTwoPi;
        // Only the heading in the XY plane is passed on; the camera's tilt is left out.
        cv::Mat R = cv::Mat::eye(4, 4, CV_64F);
        cv::angles2Rotation(0, 0, a, R);
        scan->setViewDirection(R);
        // The camera's field of view is in degrees and the scan gets radians: 45 becomes about
        // 0.785.
        scan->setViewAngle(std::min(double(camera->fieldOfView()) * M_PI / 180.0, kTwoPi));
    } else {
        // The 2D views hide the sector while the mouse is elsewhere.
        scan->setViewDirection(cv::Mat(0, 0, CV_64F));
    }
    // Reached from both branches, so the 2D views are also told when the direction has just been
    // cleared.
    if (ProjectSession *s = getSession())
        for (QCustomMdiSubWindow *sub : s->getManager()->getViews(WTypeStandard))
            if (auto *view = sub ? dynamic_cast<MVCViewBase *>(sub->widget()) : nullptr)
                view->updateElement(scan);
    return true;
}

bool MVCPanoViewer3D::eventFilter(QObject *watched, QEvent *event)
{
    // Cleared first, so that only a key handled below ends up accepted. The base filter returns
    // false, so the event still goes on to its target.
    event->setAccepted(false);
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::Leave:
        updateViewInfo();
        break;
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // F11 switches both ways, while Escape only leaves full screen and is otherwise left
        // unaccepted.
        if (key == Qt::Key_F11 || (key == Qt::Key_Escape && QFullScreenAdapter::isFullScreen())) {
            toggleFullScreen();
            window->getContainer()->setFocus(Qt::OtherFocusReason);
            event->accept();
        } else if (key == Qt::Key_F12) {
            saveScreenShot();
            event->accept();
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
