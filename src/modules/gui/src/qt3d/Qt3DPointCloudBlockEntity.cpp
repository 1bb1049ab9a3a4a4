/*
 * Files level-of-detail blocks into an octree by comparing key prefixes, and attaches or drops a
 * block's mesh depending on whether its vertex data is there. The tree is the node tree itself, so
 * a parent has to be filed before its children, level by level. updateMesh expects the block to
 * hang in its scene already, since the point-cloud material comes from the buffer of that scene.
 */
#include "qt3d/Qt3DPointCloudBlockEntity.h"

#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DObjectBuffer.h"
#include "qt3d/Qt3DPointCloudMesh.h"

#include <QDebug>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QGeometryRenderer>
#include <Qt3DRender/QMaterial>

namespace {

// Bits 56 to 63 of an id hold the level and take no part in the key tests.
const quint64 kKeyMask = 0x00FFFFFFFFFFFFFFull;

} // namespace

Qt3DPointCloudBlockEntity::Qt3DPointCloudBlockEntity(Qt3DCore::QNode *parent)
    : Qt3DCore::QEntity(parent)
{}

Qt3DPointCloudBlockEntity::~Qt3DPointCloudBlockEntity() = default;

bool Qt3DPointCloudBlockEntity::addChildLOD(Qt3DPointCloudBlockEntity *child)
{
    if (!child || level < 0 || level > 7)
        return false;
    // Level 5 gives shift 6: the child's low 6 key bits are cleared and the rest must equal this
    // block's key.
    const int shift = 3 * (7 - level);
    const quint64 childKey = quint64(child->getID()) & kKeyMask;
    const quint64 below = shift >= 64 ? 0 : (childKey >> shift) << shift;
    if ((quint64(id) & kKeyMask) != below)
        return false;
    if (child->getLevel() == level + 1) {
        auto *t = new Qt3DCore::QTransform();
        // Both origins are in the scan's frame, while transforms add up along the node tree, so
        // only the difference is set.
        t->setTranslation(child->getOrigin() - origin);
        child->addComponent(t);
        child->setParent(this);
        return true;
    }
    for (Qt3DCore::QNode *n : childNodes()) {
        if (auto *b = qobject_cast<Qt3DPointCloudBlockEntity *>(n)) {
            if (b->addChildLOD(child))
                return true;
        }
    }
    qDebug() << "Qt3DPointCloudBlockEntity::addChildLOD"
             << "Error: insert block LOD " << child->getLevel();
    return false;
}

void Qt3DPointCloudBlockEntity::updateMesh()
{
    if (!m_hasMesh && !vertexData.isEmpty()) {
        auto *mesh = new Qt3DPointCloudMesh();
        mesh->buildGeometry(vertexData);
        addComponent(mesh);
        addComponent(Qt3DExtrasKT::Qt3DObjectBuffer::getInstance(this)->getPointCloudMaterial());
        setEnabled(true);
        m_hasMesh = true;
    } else if (m_hasMesh && vertexData.isEmpty()) {
        if (Qt3DRender::QGeometryRenderer *mesh = Qt3DExtrasKT::getGeometryRenderer(this)) {
            removeComponent(mesh);
            // A detached mesh still holds a copy of the records: dropping it
            // is what frees the memory the garbage pass was after.
            if (mesh->parent() == this)
                delete mesh;
        }
        // The material is shared through the scene's buffer, so it is detached but not deleted.
        if (Qt3DRender::QMaterial *material = Qt3DExtrasKT::getMaterial(this))
            removeComponent(material);
        m_hasMesh = false;
    }
}
