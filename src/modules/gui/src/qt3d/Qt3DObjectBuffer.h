#pragma once

#include <QColor>
#include <QMap>
#include <QString>
#include <Qt3DCore/QNode>

#include <memory>

class QColorizedPointCloudMaterial;
namespace Qt3DCore {
class QComponent;
}
namespace Qt3DExtras {
class QCuboidMesh;
class QSphereMesh;
} // namespace Qt3DExtras
namespace Qt3DRender {
class QCullFace;
}

namespace Qt3DExtrasKT {

// The shared pieces of a 3D scene: unit meshes, one material per colour, the
// cull-face state of translucent materials and the point-cloud material. Each
// viewer scene has a buffer of its own (a component can hang in one scene
// only); code outside any viewer gets a process-wide one.
class Qt3DObjectBuffer : public Qt3DCore::QNode
{
    Q_OBJECT

public:
    explicit Qt3DObjectBuffer(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DObjectBuffer() override;

    // The buffer of the scene that context belongs to, else the process-wide
    // one (made on the first call). GUI thread only.
    static std::shared_ptr<Qt3DObjectBuffer> getInstance(const Qt3DCore::QNode *context = nullptr);
    // Makes buffer the one of every node below root; a null buffer forgets root.
    static void registerScene(const Qt3DCore::QNode *root,
                              const std::shared_ptr<Qt3DObjectBuffer> &buffer);

    QColorizedPointCloudMaterial *getPointCloudMaterial() const { return pointCloudMaterial; }
    Qt3DExtras::QSphereMesh *getUnitSphere();
    Qt3DExtras::QCuboidMesh *getUnitCube();
    // An invalid diffuse colour gives a one-colour material.
    Qt3DCore::QComponent *getPhongMaterial(const QColor &ambient, QColor diffuse, float shininess);
    Qt3DCore::QComponent *getLineMaterial(const QColor &color);
    void updateVecLineWidth(double width);

private:
    QMap<QString, Qt3DCore::QComponent *> materials;
    Qt3DExtras::QSphereMesh *unitSphere = nullptr;
    Qt3DExtras::QCuboidMesh *unitCube = nullptr;
    Qt3DRender::QCullFace *cullFace = nullptr;
    QColorizedPointCloudMaterial *pointCloudMaterial = nullptr;
};

} // namespace Qt3DExtrasKT
