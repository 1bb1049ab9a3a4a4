/*
 * Helpers for Qt 3D scenes: they add render states to a material, measure and shift mesh vertices,
 * build text entities, look up components and place a camera from angles. Building a text runs
 * through several of them: createTextEntity has alignMesh move the vertices, which in turn relies
 * on getBoundingBox for the extents. The functions keep no state of their own; they work on the Qt
 * 3D objects passed in, and most lookups answer null when nothing fits.
 */
#include "qt3d/Qt3DExtrasKT.h"

#include "matrix/matrixMotions.h"
#include "qt3d/Qt3DLogicActions.h"
#include "qt3d/Qt3DObjectBuffer.h"

#include <QColor>
#include <QDebug>
#include <QFont>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QExtrudedTextMesh>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QEffect>
#include <Qt3DRender/QGeometry>
#include <Qt3DRender/QGeometryRenderer>
#include <Qt3DRender/QMaterial>
#include <Qt3DRender/QRenderPass>
#include <Qt3DRender/QRenderState>
#include <Qt3DRender/QTechnique>
#include <opencv2/core.hpp>

#include <cstring>

namespace Qt3DExtrasKT {

bool checkAddRenderState(Qt3DRender::QMaterial *material)
{
    if (!material) {
        qDebug() << "Qt3DExtrasKT::checkAddRenderState"
                 << " No Material set";
        return false;
    }
    if (!material->effect()) {
        qDebug() << "Qt3DExtrasKT::checkAddRenderState"
                 << " No Material Effect set";
        return false;
    }
    return true;
}

// Adds the one state object to every pass of every technique, so a later change to it shows in all
// of them. With replaceSameName, other states with the same object name are taken out first; an
// unnamed state replaces nothing. The result tells whether something was replaced, not whether the
// state was added. The state must not be null.
bool AddRenderState(Qt3DRender::QMaterial *material, Qt3DRender::QRenderState *state,
                    bool replaceSameName)
{
    if (!checkAddRenderState(material)) {
        qDebug() << "Material has no Effects";
        return false;
    }
    bool removed = false;
    const QString name = state->objectName();
    for (Qt3DRender::QTechnique *technique : material->effect()->techniques()) {
        for (Qt3DRender::QRenderPass *pass : technique->renderPasses()) {
            if (replaceSameName && !name.isEmpty()) {
                const QVector<Qt3DRender::QRenderState *> states = pass->renderStates();
                // The list is a copy, so removing from the pass does not disturb the walk.
                for (int i = states.size() - 1; i >= 0; --i) {
                    if (states[i] != state && states[i]->objectName() == name) {
                        pass->removeRenderState(states[i]);
                        removed = true;
                    }
                }
            }
            pass->addRenderState(state);
        }
    }
    return removed;
}

// Reads three floats per vertex straight from the buffer. With keep set, the caller's extents are
// widened, so calls can be chained over several meshes; they must then hold valid values
// beforehand. Without keep and without vertices, the result stays inverted, each minimum above its
// maximum.
void getBoundingBox(Qt3DRender::QAttribute *attribute, double &minX, double &maxX, double &minY,
                    double &maxY, double &minZ, double &maxZ, bool keep)
{
    if (!keep) {
        // 0.9 of the largest double, as the extents' neutral start.
        const double big = 1.6179238213760842e308;
        minX = minY = minZ = big;
        maxX = maxY = maxZ = -big;
    }
    if (!attribute || !attribute->buffer())
        return;
    const QByteArray data = attribute->buffer()->data();
    // A stride of 0 means tightly packed, hence 12 bytes from one vertex to the next.
    const qint64 stride = attribute->byteStride() ? attribute->byteStride() : 3 * sizeof(float);
    for (quint32 i = 0; i < attribute->count(); ++i) {
        const qint64 at = qint64(attribute->byteOffset()) + qint64(i) * stride;
        // Stops at the first vertex that would read past the data: with offset 12 and stride 24,
        // vertex 2 starts at byte 60 and needs 72 bytes.
        if (at + qint64(3 * sizeof(float)) > data.size())
            break;
        float p[3];
        std::memcpy(p, data.constData() + at, sizeof p);
        // With the old extent as first argument, a NaN coordinate compares false and leaves the
        // extent alone.
        minX = std::min(minX, double(p[0]));
        maxX = std::max(maxX, double(p[0]));
        minY = std::min(minY, double(p[1]));
        maxY = std::max(maxY, double(p[1]));
        minZ = std::min(minZ, double(p[2]));
        maxZ = std::max(maxZ, double(p[2]));
    }
}

// Rewrites the vertices themselves rather than setting a transform. The first vertex attribute is
// taken as the positions, whatever its name, and position must be a column of at least three
// doubles.
void alignMesh(Qt3DRender::QGeometryRenderer *mesh, int alignment, const cv::Mat &position)
{
    if (!mesh || !mesh->geometry())
        return;
    Qt3DRender::QAttribute *attribute = nullptr;
    for (Qt3DRender::QAttribute *a : mesh->geometry()->attributes()) {
        if (a->attributeType() == Qt3DRender::QAttribute::VertexAttribute) {
            attribute = a;
            break;
        }
    }
    if (!attribute || !attribute->buffer())
        return;
    double minX, maxX, minY, maxY, minZ, maxZ;
    getBoundingBox(attribute, minX, maxX, minY, maxY, minZ, maxZ, false);
    float dx = 0, dy = 0;
    // One horizontal and one vertical flag count, tested in this order. With AlignRight, a maxX of
    // 4 and a px of 10, dx is -4 and the right edge lands on 10.
    if (alignment & Qt::AlignHCenter)
        dx = float(-(maxX - minX) / 2);
    else if (alignment & Qt::AlignRight)
        dx = float(-maxX);
    else if (alignment & Qt::AlignLeft)
        dx = float(-minX);
    if (alignment & Qt::AlignVCenter)
        dy = float(-(maxY - minY) / 2);
    else if (alignment & Qt::AlignTop)
        dy = float(-maxY);
    else if (alignment & Qt::AlignBottom)
        dy = float(-minY);
    const double px = position.at<double>(0, 0), py = position.at<double>(1, 0),
                 pz = position.at<double>(2, 0);
    QByteArray data = attribute->buffer()->data();
    const qint64 stride = attribute->byteStride() ? attribute->byteStride() : 3 * sizeof(float);
    for (quint32 i = 0; i < attribute->count(); ++i) {
        const qint64 at = qint64(attribute->byteOffset()) + qint64(i) * stride;
        if (at + qint64(3 * sizeof(float)) > data.size())
            break;
        float p[3];
        std::memcpy(p, data.constData() + at, sizeof p);
        p[0] += float(double(dx) + px);
        p[1] += float(double(dy) + py);
        p[2] += float(pz);
        // Only these 12 bytes change, so other data interleaved in the stride survives. The write
        // goes to a detached copy, which setData hands back to the buffer.
        std::memcpy(data.data() + at, p, sizeof p);
    }
    attribute->buffer()->setData(data);
}

// Returns an entity without a parent, which the caller has to place in a scene or delete. Mesh,
// transform and camera facing are its children and go with it.
Qt3DCore::QEntity *createTextEntity(const QString &text, const QColor &color,
                                    Qt3DRender::QCamera *camera, const cv::Mat &position,
                                    int alignment, const QFont &font)
{
    cv::Mat anchor = position;
    // Anything unusable falls back to the origin. Assigning a new matrix leaves the caller's
    // position untouched.
    if (anchor.empty() || anchor.total() < 3 || anchor.type() != CV_64F)
        anchor = cv::Mat::zeros(3, 1, CV_64F);
    auto *entity = new Qt3DCore::QEntity();
    auto *mesh = new Qt3DExtras::QExtrudedTextMesh(entity);
    mesh->setFont(font);
    mesh->setText(text);
    mesh->setDepth(0.01f);
    alignMesh(mesh, alignment, anchor);
    auto *transform = new Qt3DCore::QTransform(entity);
    transform->setObjectName(QStringLiteral("TextTransform"));
    transform->setScale(0.8249192f);
    Qt3DCore::QComponent *material =
        Qt3DObjectBuffer::getInstance(camera)->getPhongMaterial(color, QColor(), 0);
    entity->addComponent(mesh);
    entity->addComponent(material);
    entity->addComponent(transform);
    if (camera) {
        auto *face = new Qt3DLogicFrontCameraFace(entity);
        face->setCamera(camera);
        entity->addComponent(face);
    }
    return entity;
}

// Takes the first match in component order. The cast accepts subclasses too, so a text mesh is
// found as a geometry renderer.
template <class T> static T *firstComponent(Qt3DCore::QEntity *entity)
{
    if (!entity)
        return nullptr;
    for (Qt3DCore::QComponent *c : entity->components()) {
        if (auto *t = qobject_cast<T *>(c))
            return t;
    }
    return nullptr;
}

Qt3DRender::QGeometryRenderer *getGeometryRenderer(Qt3DCore::QEntity *entity)
{
    return firstComponent<Qt3DRender::QGeometryRenderer>(entity);
}

Qt3DRender::QMaterial *getMaterial(Qt3DCore::QEntity *entity)
{
    return firstComponent<Qt3DRender::QMaterial>(entity);
}

Qt3DCore::QTransform *getTransform(Qt3DCore::QEntity *entity)
{
    return firstComponent<Qt3DCore::QTransform>(entity);
}

QMatrix4x4 getParentMatrix(Qt3DCore::QEntity *entity)
{
    QMatrix4x4 m;
    if (!entity)
        return m;
    QList<Qt3DCore::QEntity *> ancestors;
    for (Qt3DCore::QEntity *p = entity->parentEntity(); p; p = p->parentEntity())
        ancestors.prepend(p);
    for (Qt3DCore::QEntity *p : ancestors) {
        if (Qt3DCore::QTransform *t = getTransform(p))
            m = t->matrix() * m;
    }
    return m;
}

cv::Mat toCvMat(const QMatrix4x4 &matrix)
{
    cv::Mat m(4, 4, CV_64F);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.at<double>(r, c) = double(matrix(r, c));
    return m;
}

// Angles are in degrees. The camera is first brought to a neutral pose looking down -Z, then
// turned as a whole, keeping its distance to the view centre.
void setCameraView(Qt3DRender::QCamera *camera, double x, double y, double z, double omega,
                   double phi, double kappa)
{
    if (!camera)
        return;
    // Undoes the present orientation, up vector included; otherwise the old rotation would add to
    // the new one below.
    camera->rotate(camera->transform()->rotation().inverted());
    const double d = (camera->viewCenter() - camera->position()).length();
    const double toRad = 0.017453292519943295;
    cv::Mat r = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(omega * toRad, phi * toRad, kappa * toRad, r);
    double angle = 0;
    cv::Mat axis;
    cv::rotation2AxisAngle(r(cv::Rect(0, 0, 3, 3)), angle, axis);
    camera->setPosition(QVector3D(float(x), float(y), float(z)));
    // For z = 10 and d = 5 the centre lies at z = 5, straight below the camera.
    camera->setViewCenter(QVector3D(float(x), float(y), float(z - d)));
    // Without a usable axis the camera keeps looking down -Z. The angle is converted because
    // fromAxisAndAngle expects degrees.
    if (axis.total() >= 3)
        camera->rotate(QQuaternion::fromAxisAndAngle(QVector3D(float(axis.at<double>(0)),
                                                               float(axis.at<double>(1)),
                                                               float(axis.at<double>(2))),
                                                     float(angle * 57.29577951308232)));
}

} // namespace Qt3DExtrasKT
