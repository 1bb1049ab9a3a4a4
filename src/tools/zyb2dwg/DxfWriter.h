#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

struct DxfPoint
{
    double x = 0, y = 0, z = 0;
};

// Writer of ASCII DXF drawings (version 2000, code page 1252, characters
// beyond it as "\U+XXXX"). Entities are collected in memory and the file is
// written under a temporary name and renamed over the target, so a failed
// export leaves an older drawing as it was.
class DxfWriter
{
public:
    // insUnits: the DXF unit code of the coordinates handed in.
    explicit DxfWriter(int insUnits);

    void addPoint(const QString &layer, const DxfPoint &p);
    void addLine(const QString &layer, const DxfPoint &a, const DxfPoint &b);
    void addPolyline(const QString &layer, const QVector<DxfPoint> &points, bool closed);
    void addText(const QString &layer, const DxfPoint &p, double height, double angleDeg,
                 const QString &text);
    void addFace(const QString &layer, const DxfPoint &a, const DxfPoint &b, const DxfPoint &c);
    // An image placed by its origin corner and the vectors of one pixel along
    // its width and height.
    void addImage(const QString &layer, const QString &imagePath, const DxfPoint &origin,
                  const DxfPoint &u, const DxfPoint &v, int widthPx, int heightPx);

    int entityCount() const { return entities; }
    bool save(const QString &path, QString &error);

private:
    void group(int code, const QByteArray &value);
    void group(int code, double value);
    void group(int code, int value);
    void head(const char *kind, const QString &layer, const char *subclass);
    void point(int code, const DxfPoint &p);
    QByteArray handle();

    int insUnits;
    int nextHandle = 0x100;
    int entities = 0;
    QByteArray body;
    QByteArray objects;
};

// The DXF unit code of one of the system's unit names; -1 for an unknown name.
int dxfUnitCode(const QString &unitName);
// Metres per drawing unit of a DXF unit code; 0 for codes without one.
double dxfUnitInMetres(int code);
// Text as DXF 2000 stores it: code page 1252, other characters escaped.
QByteArray dxfText(const QString &text);
