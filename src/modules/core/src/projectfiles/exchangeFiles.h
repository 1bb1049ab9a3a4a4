#pragma once

// Small text files that hand geometry to other programs: world files beside
// raster images, coordinate files of points and scan-position files.

#include <QList>
#include <QString>

#include <memory>

class Element;

namespace ktdefs {

// The world file beside a raster image (.tif/.tiff -> .tfw, .jpg/.jpeg ->
// .jgw, .bmp -> .bpw, .png -> .pgw; other suffixes get none). (x, y) is the
// upper-left corner of the image in project coordinates; the file holds the
// centre of the upper-left pixel, as GIS programs read it.
bool writeWorldFile(QString imagePath, double pixelSize, double x, double y);
// The world-file path for an image, or empty when its suffix has none.
QString worldFilePath(const QString &imagePath);

// One line per feature point, sorted by name: "name X Y Z" for .cor and .txt
// files (any case), "X Y Z" otherwise, in the given unit and precision.
bool writeCoordinateFile(QString path, QList<std::shared_ptr<Element>> points, int precision,
                         int unit);

// One line per scan element: name, position in the unit, omega, phi and kappa
// in degrees.
bool writeScanPositions(QString path, QList<std::shared_ptr<Element>> elements, int unit);

} // namespace ktdefs
