/*
 * Keeps the meshes and materials that many entities of a scene share, so that equal requests reuse
 * one component. getInstance finds the buffer by walking up from a node to a root entered with
 * registerScene, and falls back to one process-wide buffer. Meshes and materials are made on first
 * request, as children of the buffer, and stay with it. Whoever changes a component obtained here
 * changes it for its other users too.
 */
#include "qt3d/Qt3DObjectBuffer.h"

#include "qt3d/QColorizedLineMaterial.h"
#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DExtrasKT.h"

#include <QDebug>
#include <QHash>
#include <Qt3DExtras/QCuboidMesh>
#include <Qt3DExtras/QPhongAlphaMaterial>
#include <Qt3DExtras/QPhongMaterial>
#include <Qt3DExtras/QSphereMesh>
#include <Qt3DRender/QCullFace>
#include <Qt3DRender/QPointSize>

namespace Qt3DExtrasKT {

namespace {

// Scene roots and the buffer of their scene. Weak: the viewer owns its buffer.
QHash<const Qt3DCore::QNode *, std::weak_ptr<Qt3DObjectBuffer>> &scenes()
{
    // Created on first use, so it does not depend on the order in which static objects are
    // initialized.
    static QHash<const Qt3DCore::QNode *, std::weak_ptr<Qt3DObjectBuffer>> map;
    return map;
}

} // namespace

Qt3DObjectBuffer::Qt3DObjectBuffer(Qt3DCore::QNode *parent) : Qt3DCore::QNode(parent)
{
    cullFace = new Qt3DRender::QCullFace(this);
    cullFace->setObjectName(QStringLiteral("cullface"));
    cullFace->setMode(Qt3DRender::QCullFace::NoCulling);
    pointCloudMaterial = new QColorizedPointCloudMaterial(this);
    pointCloudMaterial->setShareable(true);
    auto *pointSize = new Qt3DRender::QPointSize(this);
    // Programmable leaves the point size to the shader. The state's name matters: AddRenderState
    // uses it to replace a state called pointsize that the material's passes already have.
    pointSize->setSizeMode(Qt3DRender::QPointSize::Programmable);
    pointSize->setValue(3.0f);
    pointSize->setObjectName(QStringLiteral("pointsize"));
    AddRenderState(pointCloudMaterial, pointSize, true);
}

Qt3DObjectBuffer::~Qt3DObjectBuffer() = default;

std::shared_ptr<Qt3DObjectBuffer> Qt3DObjectBuffer::getInstance(const Qt3DCore::QNode *context)
{
    if (context && !scenes().isEmpty()) {
        // Walk up to every ancestor: a scene registers both the window's root
        // and its own scene root, and a node may sit below either.
        for (const QObject *o = context; o; o = o->parent()) {
            // The cast pointer serves only as a lookup key and is not dereferenced.
            auto it = scenes().constFind(static_cast<const Qt3DCore::QNode *>(o));
            if (it != scenes().constEnd()) {
                // An expired entry does not end the search; a root further up may still have a
                // live buffer.
                if (auto buffer = it.value().lock())
                    return buffer;
            }
        }
    }
    // Never destroyed: Qt 3D nodes must not outlive the application object
    // in a static destructor.
    static auto *process = new std::shared_ptr<Qt3DObjectBuffer>(new Qt3DObjectBuffer());
    return *process;
}

// Registering a root again replaces its entry, and a null buffer removes it. The entry does not
// keep the buffer alive, so the caller must hold on to its own pointer.
void Qt3DObjectBuffer::registerScene(const Qt3DCore::QNode *root,
                                     const std::shared_ptr<Qt3DObjectBuffer> &buffer)
{
    if (!root)
        return;
    if (buffer)
        scenes().insert(root, buffer);
    else
        scenes().remove(root);
}

// Radius 1 lets users size the sphere through their own transform, as the sky dome does with scale
// 5000, and still share this one mesh.
Qt3DExtras::QSphereMesh *Qt3DObjectBuffer::getUnitSphere()
{
    if (!unitSphere) {
        qDebug() << "Create new UnitSphere";
        unitSphere = new Qt3DExtras::QSphereMesh(this);
        unitSphere->setRadius(1);
        unitSphere->setRings(20);
        unitSphere->setSlices(20);
        unitSphere->setShareable(true);
    }
    return unitSphere;
}

Qt3DExtras::QCuboidMesh *Qt3DObjectBuffer::getUnitCube()
{
    if (!unitCube) {
        qDebug() << "Create new UnitCube";
        unitCube = new Qt3DExtras::QCuboidMesh(this);
        unitCube->setXExtent(1);
        unitCube->setYExtent(1);
        unitCube->setZExtent(1);
        unitCube->setYZMeshResolution(QSize(2, 2));
        unitCube->setXZMeshResolution(QSize(2, 2));
        unitCube->setXYMeshResolution(QSize(2, 2));
        unitCube->setShareable(true);
    }
    return unitCube;
}

Qt3DCore::QComponent *Qt3DObjectBuffer::getPhongMaterial(const QColor &ambient, QColor diffuse,
                                                         float shininess)
{
    const QString key = QStringLiteral("Phong_%1_%2_%3")
                            .arg(ambient.name(QColor::HexArgb), diffuse.name(QColor::HexArgb))
                            .arg(double(shininess), 0, 'g', -1);
    // Callers that want a single colour pass QColor(), as the grid does for its lines and axes.
    if (!diffuse.isValid())
        diffuse = ambient;
    if (Qt3DCore::QComponent *cached = materials.value(key))
        return cached;
    Qt3DRender::QMaterial *material = nullptr;
    // One translucent colour is enough for the alpha material: ambient alpha 255 with diffuse
    // alpha 128 takes the second branch.
    if (ambient.alpha() == 255 && diffuse.alpha() == 255) {
        auto *phong = new Qt3DExtras::QPhongMaterial(this);
        phong->setAmbient(ambient);
        phong->setDiffuse(diffuse);
        phong->setShininess(shininess);
        material = phong;
    } else {
        auto *phong = new Qt3DExtras::QPhongAlphaMaterial(this);
        phong->setAmbient(ambient);
        phong->setDiffuse(diffuse);
        phong->setShininess(shininess);
        // All alpha materials use the buffer's one cull state. With culling off, the far side of a
        // translucent body is drawn as well.
        AddRenderState(phong, cullFace, false);
        material = phong;
    }
    material->setShareable(true);
    materials.insert(key, material);
    return material;
}

Qt3DCore::QComponent *Qt3DObjectBuffer::getLineMaterial(const QColor &color)
{
    // The prefix keeps line and Phong entries apart in the one map; opaque red gives
    // Line_#ffff0000.
    const QString key = QStringLiteral("Line_%1").arg(color.name(QColor::HexArgb));
    if (Qt3DCore::QComponent *cached = materials.value(key))
        return cached;
    auto *material = new QColorizedLineMaterial(this);
    material->setColorOverwrite(color);
    material->setShareable(true);
    auto *face = new Qt3DRender::QCullFace();
    face->setObjectName(QStringLiteral("cullface"));
    face->setMode(Qt3DRender::QCullFace::NoCulling);
    // Replaces by name, so a state called cullface in the material's passes gives way to this one.
    AddRenderState(material, face, true);
    materials.insert(key, material);
    return material;
}

// The map holds both kinds of material, and the cast picks out the line ones. The width reaches
// those made so far; getLineMaterial itself sets none.
void Qt3DObjectBuffer::updateVecLineWidth(double width)
{
    for (auto it = materials.constBegin(); it != materials.constEnd(); ++it) {
        if (auto *line = qobject_cast<QColorizedLineMaterial *>(it.value())) {
            qDebug() << "Qt3DExtrasKT::Qt3DObjectBuffer::updateVecLineWidth"
                     << " Updaten LineWidth Param";
            line->setLineWidth(width);
        }
    }
}

} // namespace Qt3DExtrasKT
