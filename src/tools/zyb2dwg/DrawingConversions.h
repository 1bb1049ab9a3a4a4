#pragma once

#include <QString>
#include <QStringList>

// One call of the converter, its paths already decoded.
struct ConverterCall
{
    QString input;
    QString output;
    QString elementFile;
    QString unitName = QStringLiteral("meter");
    // -p: true places the drawing in its section's plane, false in project
    // coordinates.
    bool sectionPlane = true;
    QStringList types;
    bool verbose = false;
};

// Reads the DXF drawing call.input and writes its entities as element records
// to call.elementFile. The number of records, or 0 with error set.
int importDrawing(const ConverterCall &call, QString &error);
// The annotation elements of the project call.input as a drawing.
bool exportAnnotations(const ConverterCall &call, QString &error);
// The image of a merged-image exchange file as an IMAGE entity.
bool exportImage(const ConverterCall &call, QString &error);
// The mesh of a mesh exchange file as 3DFACEs.
bool exportMesh(const ConverterCall &call, QString &error);
