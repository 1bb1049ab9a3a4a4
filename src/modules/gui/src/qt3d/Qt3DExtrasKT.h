#pragma once

// Helpers the 3D views use to build and inspect entities.

#include <QMatrix4x4>
#include <QString>

class QColor;
class QFont;
namespace cv {
class Mat;
}
namespace Qt3DCore {
class QEntity;
class QTransform;
} // namespace Qt3DCore
namespace Qt3DRender {
class QAttribute;
class QCamera;
class QGeometryRenderer;
class QMaterial;
class QRenderState;
} // namespace Qt3DRender

namespace Qt3DExtrasKT {

// False (with a log line) for a null material or one without effect.
bool checkAddRenderState(Qt3DRender::QMaterial *material);
// Adds the state to every render pass of the material; with replaceSameName a
// named state first replaces the passes' states of that name. True when a
// state was replaced.
bool AddRenderState(Qt3DRender::QMaterial *material, Qt3DRender::QRenderState *state,
                    bool replaceSameName);

// A parentless label entity: extruded text anchored at position (its first
// three rows) by alignment, in colour, turned towards camera when one is given.
Qt3DCore::QEntity *createTextEntity(const QString &text, const QColor &color,
                                    Qt3DRender::QCamera *camera, const cv::Mat &position,
                                    int alignment, const QFont &font);
// Moves the mesh's vertices so that the alignment's anchor lies at position.
void alignMesh(Qt3DRender::QGeometryRenderer *mesh, int alignment, const cv::Mat &position);
void getBoundingBox(Qt3DRender::QAttribute *attribute, double &minX, double &maxX, double &minY,
                    double &maxY, double &minZ, double &maxZ, bool keep);

Qt3DRender::QGeometryRenderer *getGeometryRenderer(Qt3DCore::QEntity *entity);
Qt3DRender::QMaterial *getMaterial(Qt3DCore::QEntity *entity);
Qt3DCore::QTransform *getTransform(Qt3DCore::QEntity *entity);
// The combined transform of the entity's ancestors, the direct parent's leftmost.
QMatrix4x4 getParentMatrix(Qt3DCore::QEntity *entity);
cv::Mat toCvMat(const QMatrix4x4 &matrix);
// Puts the camera at (x, y, z) looking along the rotation of the angles (degrees).
void setCameraView(Qt3DRender::QCamera *camera, double x, double y, double z, double omega,
                   double phi, double kappa);

} // namespace Qt3DExtrasKT
