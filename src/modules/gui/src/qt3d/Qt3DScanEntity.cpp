/*
 * Ties a scan to its 3D entity and builds the sphere that marks its position. The marker derives
 * one opaque colour from the scan's pose and registration status, then pairs its own mesh with a
 * material taken from the scene's object buffer.
 */
#include "qt3d/Qt3DScanEntity.h"

#include "elements/ElementRegisterScan.h"
#include "qt3d/Qt3DObjectBuffer.h"

#include <QColor>
#include <Qt3DExtras/QSphereMesh>

Qt3DScanEntity::Qt3DScanEntity(Qt3DCore::QNode *parent) : Qt3DCore::QEntity(parent)
{}

Qt3DScanEntity::~Qt3DScanEntity() = default;

Qt3DPositionScanEntity::Qt3DPositionScanEntity(Qt3DCore::QNode *parent) : Qt3DCore::QEntity(parent)
{}

Qt3DPositionScanEntity::~Qt3DPositionScanEntity() = default;

QColor Qt3DPositionScanEntity::markerColor(const ElementScan &scan)
{
    QColor colour(255, 0, 0, 128);
    if (scan.hasValidPose())
        colour = scan.getColor();
    // Origin and virtual status override the scan's own colour, even without a valid pose.
    if (scan.getRegStatus() == REGSTATUS_ORIGIN)
        colour = QColor(255, 0, 255, 64);
    else if (scan.getRegStatus() == REGSTATUS_VIRTUAL)
        colour = QColor(0, 255, 255, 64);
    // The alpha values above never reach the caller: unposed red (255, 0, 0, 128) comes back as
    // (255, 0, 0, 255).
    colour.setAlpha(255);
    return colour;
}

// A null scan leaves the marker without components. Call it once per marker, since nothing here
// removes the components of an earlier call.
void Qt3DPositionScanEntity::build(std::shared_ptr<ElementScan> scan,
                                   const Qt3DCore::QNode *context)
{
    if (!scan)
        return;
    const QColor colour = markerColor(*scan);
    auto *sphere = new Qt3DExtras::QSphereMesh(this);
    sphere->setRadius(0.2f);
    sphere->setRings(100);
    sphere->setSlices(100);
    const QColor ambient(colour.red() / 2, colour.green() / 2, colour.blue() / 2, 255);
    Qt3DCore::QComponent *material =
        Qt3DExtrasKT::Qt3DObjectBuffer::getInstance(context)->getPhongMaterial(ambient, colour, 0);
    addComponent(sphere);
    addComponent(material);
}
