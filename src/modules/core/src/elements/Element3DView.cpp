/*
 * Sets up the 3D view element with the user's display settings. Each setting that is read has a
 * fallback for a missing key. Sky dome, grid, the highest level of detail and the z range are not
 * read here and keep the defaults of the class.
 */
#include "elements/Element3DView.h"

#include "foundation/ConfigFileHandler.h"

Element3DView::Element3DView()
{
    type = ElementType::View3D;
    auto config = ConfigFileHandler::getInstance();
    zoomSpeed = config->getDouble(QStringLiteral("View3D_ZoomSpeed"), 1);
    moveLOD = static_cast<int>(config->getInt(QStringLiteral("View3D_MoveLOD"), 2));
    fov = config->getDouble(QStringLiteral("View3D_FOV"), 45);
    pointSizeMode = static_cast<int>(config->getInt(QStringLiteral("View3D_PointSizeMode"), 1));
    pointSize = config->getDouble(QStringLiteral("View3D_PointSize"), 1.5);
    pointNumber = config->getInt(QStringLiteral("View3D_PointNumber"), 15000000);
    vecLineWidth = config->getDouble(QStringLiteral("View3D_VecLineWidth"), 1.5);
    // Stored as a number that may carry a fraction; truncated towards zero.
    controller = static_cast<int>(config->getDouble(QStringLiteral("View3D_Controller"), 0.0));
    processable = false;
    status = 0;
    outputFile = QStringLiteral("Scans LOD");
}

Element3DView::~Element3DView() = default;
