/*
 * Builds the 3D picture of a project grid as a subtree of Qt 3D entities. setGrid drives it: it
 * hangs a scaled axes gizmo and, when a picture can be loaded, a sky sphere under the grid, then
 * adds one entity per grid line. The two static builders return parentless entities for the caller
 * to attach. Materials of lines and axes and the sphere's mesh come from the buffer found through
 * the context node, so they are shared within that scene.
 */
#include "qt3d/Qt3DGridEntity.h"

#include "elements/ElementGrid.h"
#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixhelp.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DImageTexture.h"
#include "qt3d/Qt3DLineMesh.h"
#include "qt3d/Qt3DObjectBuffer.h"

#include <QDebug>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QConeMesh>
#include <Qt3DExtras/QCylinderMesh>
#include <Qt3DExtras/QDiffuseMapMaterial>
#include <Qt3DExtras/QSphereMesh>
#include <Qt3DRender/QCullFace>
#include <Qt3DRender/QTexture>

#include <cmath>

using Qt3DExtrasKT::Qt3DObjectBuffer;

namespace {

// How one arm of the gizmo differs from the others. An arm is modelled along +Y, then turned about
// rotationAxis by angle degrees; label is a pattern whose %1 takes the coordinate.
struct AxisStyle
{
    const char *label;
    QColor color;
    QVector3D rotationAxis;
    float angle;
};

// Converts to double first, so other element types can be read too; a row past the last element
// gives 0.
double originValue(const cv::Mat &origin, int row)
{
    cv::Mat d;
    origin.convertTo(d, CV_64F);
    return int(d.total()) > row ? d.at<double>(row) : 0.0;
}

} // namespace

Qt3DGridEntity::Qt3DGridEntity(Qt3DCore::QNode *parent) : Qt3DCore::QEntity(parent)
{
    setObjectName(QStringLiteral("Grid"));
    connect(this, &Qt3DCore::QNode::enabledChanged, this, &Qt3DGridEntity::onEnableChange);
}

Qt3DGridEntity::~Qt3DGridEntity() = default;

void Qt3DGridEntity::onEnableChange(bool enabled)
{
    qDebug() << "Gris Visibility: " << isEnabled() << enabled;
}

// Only adds children; those of an earlier call stay. Gizmo and dome come before the step check, so
// they appear even when the step rules out lines. The lines are centred on this entity's own zero,
// and the grid's origin goes into the labels only.
void Qt3DGridEntity::setGrid(std::shared_ptr<ElementGrid> grid, const Qt3DCore::QNode *context)
{
    if (!grid)
        return;
    // A grid still outside the scene has no registered ancestor, so with itself as context it gets
    // the process-wide buffer.
    if (!context)
        context = this;
    const cv::Mat origin = grid->getOrigin();
    const QRectF rect = grid->getRect();
    const double w = rect.width();
    const double h = rect.height();
    double step = grid->getStep();

    Qt3DCore::QEntity *gizmo = createCoordSystem(origin.clone(), context);
    auto *scale = new Qt3DCore::QTransform(gizmo);
    // The arms are one unit long and so come out at a twentieth of the longer side: a 100 by 40
    // rectangle gives scale 5.
    scale->setScale(float(std::max(h, w) / 20.0));
    gizmo->addComponent(scale);
    gizmo->setParent(this);

    const QString skyPath = ConfigFileHandler::getInstance()
                                ->getQString(QStringLiteral("View3D_SkyDomeImage"),
                                             QStringLiteral("./images/SkyEarth.png"))
                                .trimmed();
    if (!skyPath.isEmpty()) {
        if (Qt3DCore::QEntity *dome =
                createSkyDome(skyPath, cv::Mat_<double>::zeros(3, 1), context))
            dome->setParent(this);
    }

    // Written as !(step > 0) so that NaN, for which step > 0 is false, is caught along with zero
    // and negative steps.
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(w) || !std::isfinite(h)) {
        qDebug() << "Qt3DGridEntity::setGrid"
                 << "no grid lines for step" << step;
        return;
    }
    const double extent = std::max(std::abs(w), std::abs(h));
    if (extent / step + 1 > kMaxLines) {
        qDebug() << "Qt3DGridEntity::setGrid"
                 << "step" << step << "widened to" << extent / (kMaxLines - 1);
        // kMaxLines lines leave kMaxLines - 1 gaps. For an extent of 500 and a step of 0.1 the
        // test sees 5001 lines, and the step becomes 500 / 1000 = 0.5.
        step = extent / (kMaxLines - 1);
    }

    std::shared_ptr<Qt3DObjectBuffer> buffer = Qt3DObjectBuffer::getInstance(context);
    Qt3DCore::QComponent *dark = buffer->getPhongMaterial(QColor(60, 60, 60, 255), QColor(), 0);
    Qt3DCore::QComponent *mid = buffer->getPhongMaterial(QColor(100, 100, 100, 255), QColor(), 0);
    Qt3DCore::QComponent *light = buffer->getPhongMaterial(QColor(180, 180, 180, 255), QColor(), 0);
    // Odd lines are dark and even ones mid, but an even line at exactly 0 is light: with w = 40
    // and step 10 the lines start at -20, and 0 has index 2.
    auto material = [&](int i, double v) { return (i % 2) ? dark : (v == 0.0 ? light : mid); };

    const double x0 = -w / 2, x1 = w / 2, y0 = -h / 2, y1 = h / 2;
    int i = 0;
    // The index bound only guards against rounding: the step is bounded above.
    for (double x = x0; x <= x1 && i < kMaxLines; x += step, ++i) {
        auto *mesh = new Qt3DLineMesh(this);
        mesh->setLine(cv::createHomPoint(x, y0, 0, 1), cv::createHomPoint(x, y1, 0, 1));
        auto *line = new Qt3DCore::QEntity();
        line->setObjectName(QStringLiteral("3DGridLineY_%1").arg(x, 0, 'g', -1));
        line->addComponent(mesh);
        line->addComponent(material(i, x));
        line->setParent(this);
    }
    i = 0;
    for (double y = y0; y <= y1 && i < kMaxLines; y += step, ++i) {
        auto *mesh = new Qt3DLineMesh(this);
        mesh->setLine(cv::createHomPoint(x0, y, 0, 1), cv::createHomPoint(x1, y, 0, 1));
        auto *line = new Qt3DCore::QEntity();
        line->setObjectName(QStringLiteral("3DGridLineX_%1").arg(y, 0, 'g', -1));
        line->addComponent(mesh);
        line->addComponent(material(i, y));
        line->setParent(this);
    }
}

Qt3DCore::QEntity *Qt3DGridEntity::createCoordSystem(const cv::Mat &origin,
                                                     const Qt3DCore::QNode *context)
{
    auto *root = new Qt3DCore::QEntity();
    root->setObjectName(QStringLiteral("3DCoordSystem"));
    std::shared_ptr<Qt3DObjectBuffer> buffer = Qt3DObjectBuffer::getInstance(context);

    auto *cone = new Qt3DExtras::QConeMesh(root);
    cone->setBottomRadius(0.02f);
    cone->setTopRadius(0);
    cone->setLength(0.06f);
    cone->setRings(4);
    cone->setSlices(10);
    cone->setHasBottomEndcap(true);
    cone->setHasTopEndcap(true);
    cone->setShareable(true);
    auto *cylinder = new Qt3DExtras::QCylinderMesh(root);
    cylinder->setRadius(0.01f);
    cylinder->setLength(1);
    cylinder->setShareable(true);

    const AxisStyle axes[3] = {
        {"X %1", QColor(0, 0, 255, 255), QVector3D(0, 0, 1), -90.f},
        {"Y %1", QColor(0, 255, 0, 255), QVector3D(), 0.f},
        {"Z %1", QColor(255, 0, 0, 255), QVector3D(1, 0, 0), 90.f},
    };
    const bool labelled = !origin.empty() && origin.total() >= 1;
    for (int a = 0; a < 3; ++a) {
        const AxisStyle &style = axes[a];
        Qt3DCore::QComponent *material = buffer->getPhongMaterial(style.color, QColor(), 0);
        auto *group = new Qt3DCore::QEntity();

        auto *shaft = new Qt3DCore::QEntity(group);
        auto *shaftTransform = new Qt3DCore::QTransform(shaft);
        // The cylinder is centred on its own origin, so moving it by half its length makes it run
        // from 0 to 1, where the tip sits.
        shaftTransform->setTranslation(QVector3D(0, 0.5f, 0));
        shaft->addComponent(cylinder);
        shaft->addComponent(material);
        shaft->addComponent(shaftTransform);

        auto *tip = new Qt3DCore::QEntity(group);
        auto *tipTransform = new Qt3DCore::QTransform(tip);
        tipTransform->setTranslation(QVector3D(0, 1, 0));
        tip->addComponent(cone);
        tip->addComponent(material);
        tip->addComponent(tipTransform);
        if (a == 0) {
            group->setObjectName(QStringLiteral("Axis X"));
            shaft->setObjectName(QStringLiteral("Axis XL"));
            tip->setObjectName(QStringLiteral("Axis XC"));
        }

        // An origin with fewer than three elements labels only the axes it has: two values give X
        // and Y.
        if (labelled && int(origin.total()) > a) {
            // Truncated toward zero, as the readout of whole metres.
            const int value = int(originValue(origin, a));
            Qt3DCore::QEntity *label = Qt3DExtrasKT::createTextEntity(
                QString::fromLatin1(style.label).arg(value), Qt::white, nullptr, cv::Mat(),
                Qt::AlignCenter, QFont(QStringLiteral("Arial"), 24));
            if (Qt3DCore::QTransform *t = Qt3DExtrasKT::getTransform(label)) {
                // Scale and shift build on what createTextEntity has set. The label lies in the
                // arm's own frame, so 1.1 along Y ends up just past the tip whichever way the arm
                // is turned.
                t->setScale3D(t->scale3D() * 0.1f);
                t->setTranslation(t->translation() + QVector3D(0, 1.1f, 0));
            }
            label->setParent(group);
        }
        // Turning +Y by -90 degrees about Z gives +X, and by 90 degrees about X gives +Z. The Y
        // arm needs no transform.
        if (style.angle != 0.f) {
            auto *groupTransform = new Qt3DCore::QTransform(group);
            groupTransform->setRotation(
                QQuaternion::fromAxisAndAngle(style.rotationAxis, style.angle));
            group->addComponent(groupTransform);
        }
        group->setParent(root);
    }
    return root;
}

Qt3DCore::QEntity *Qt3DGridEntity::createSkyDome(const QString &path,
                                                 const cv::Mat_<double> &position,
                                                 const Qt3DCore::QNode *context)
{
    const bool exists = QFileInfo::exists(path);
    qDebug() << "Create Sky Dome: " << path << exists;
    if (!exists)
        return nullptr;
    const QImage image(path);
    if (image.isNull())
        return nullptr;

    auto *dome = new Qt3DCore::QEntity();
    dome->setObjectName(QStringLiteral("SkyDome"));
    auto *texture = new Qt3DImageTexture(image.copy());
    auto *transform = new Qt3DCore::QTransform(dome);
    transform->setScale(5000);
    const double px = position.total() > 0 ? position(0) : 0;
    const double py = position.total() > 1 ? position(1) : 0;
    const double pz = position.total() > 2 ? position(2) : 0;
    transform->setTranslation(QVector3D(float(px), float(py), float(pz)));
    // The sphere mesh has its poles on the Y axis; the quarter turn puts them on Z, at right
    // angles to the grid's plane.
    transform->setRotationX(-90);
    auto *material = new Qt3DExtras::QDiffuseMapMaterial();
    material->setAmbient(Qt::white);
    material->diffuse()->addTextureImage(texture);
    auto *cull = new Qt3DRender::QCullFace();
    cull->setObjectName(QStringLiteral("cullface"));
    // Seen from inside, the sphere shows the back of its faces, which back-face culling would
    // drop.
    cull->setMode(Qt3DRender::QCullFace::NoCulling);
    Qt3DExtrasKT::AddRenderState(material, cull, false);

    dome->addComponent(Qt3DObjectBuffer::getInstance(context)->getUnitSphere());
    dome->addComponent(material);
    dome->addComponent(transform);
    return dome;
}
