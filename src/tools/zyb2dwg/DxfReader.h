#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVector>

// Reader of ASCII DXF drawings: the header's version, units and code page,
// the blocks and the entities as lists of group codes. Values stay raw bytes
// until the drawing's encoding is known. Binary DXF and DWG are refused.
struct DxfEntity
{
    QByteArray kind;
    QVector<QPair<int, QByteArray>> groups;
    // The VERTEX entities of a POLYLINE, in order.
    QVector<DxfEntity> vertices;

    // The first (or index-th) value of a code; def when absent or not a number.
    double number(int code, double def = 0.0, int index = 0) const;
    QByteArray value(int code, int index = 0) const;
    int count(int code) const;
};

struct DxfBlock
{
    double baseX = 0, baseY = 0, baseZ = 0;
    QVector<DxfEntity> entities;
};

struct DxfDrawing
{
    QByteArray version;
    int insUnits = 0;
    QByteArray codePage;
    // The file began with a UTF-8 byte order mark.
    bool utf8 = false;
    QMap<QByteArray, DxfBlock> blocks;
    QVector<DxfEntity> entities;

    // A text value in the drawing's encoding, with "\U+XXXX" escapes resolved.
    QString text(const QByteArray &raw) const;
};

class DxfReader
{
public:
    // False with error set for a file that cannot be read, is not ASCII DXF
    // or is damaged (an odd group, a code that is not a number, a missing end).
    bool read(const QString &path, DxfDrawing &drawing);
    QString error;
};
