#pragma once

// The bridge to the drawing converter program "zyb2dwg" that lies beside the
// executable: DWG/DXF drawings are imported as elements, and annotations,
// merged images, photo matches and meshes are exported as drawings. Every call
// blocks until the program has ended, a time-out passed or a stop was asked.

#include <QList>
#include <QMap>
#include <QString>

#include <opencv2/core.hpp>

#include <memory>

class Element;
class ElementMerger;
class ElementMesh;
class ElementPhotoMatch;

namespace ktdefs {

// What an import of a drawing has to tell the user beside its elements.
struct DrawingImportReport
{
    // Why the import failed, with what the converter said; empty on success.
    QString error;
    // Entities of the drawing the converter could not convert, per kind
    // ("SPLINE", "HATCH").
    QMap<QString, int> leftOut;
};

// Imports a drawing; the elements are appended to elements only when the
// whole element file was read. False (elements unchanged) on any failure.
bool readDwgDxf(QString path, QList<std::shared_ptr<Element>> &elements);
bool readDwgDxf(QString path, QList<std::shared_ptr<Element>> &elements,
                DrawingImportReport &report);
// format: 0 DWG, 1 DXF; other values give the ".dwg" path and no type.
bool writeKTPAnnotations2DXFDWG(QString ktpPath, QString outPath, int format);
// The corners come as third, first, second and are written first, second, third.
bool writeImageTeigha(QString outPath, QList<int> formats, cv::Mat_<double> third,
                      cv::Mat_<double> first, cv::Mat_<double> second, double pixelSize, int unit);
bool writePhotoMatchTeigha(std::shared_ptr<ElementPhotoMatch> photoMatch, QList<int> formats);
bool writeMeshTeigha(std::shared_ptr<ElementMesh> mesh, QList<int> formats);

// The program the calls run: "zyb2dwg" beside the executable, or the one set
// with setDrawingConverter (empty: back to the default).
QString drawingConverter();
void setDrawingConverter(const QString &program);
// Ends the converter runs in progress; each reports failure. Runs started
// afterwards are not affected.
void stopDrawingConverter();

// The type options of a format list: "-t DWG " per 0 and "-t DXF " per 1.
QString drawingTypeOptions(const QList<int> &formats);
// A command text split like a command line: at blanks, double quotes group a
// text and are removed.
QStringList splitCommandLine(const QString &command);

} // namespace ktdefs

bool WriteMergerTeigha(std::shared_ptr<ElementMerger> merger, QList<int> formats);
