#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

class QTextCodec;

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

// Turns the bytes of a drawing's texts into text by the code page its header
// names.
class DxfTextDecoder
{
public:
    // The code page named as the header writes it ("ANSI_1252", "DOS850",
    // "BIG5", "ISO8859-5", "MACINTOSH"), in any case. False for a name the
    // format does not give or this system cannot decode; texts are then read
    // as Latin-1, which keeps every byte.
    bool setCodePage(const QByteArray &name);
    void setUtf8();
    QString decode(const QByteArray &raw) const;

private:
    QTextCodec *codec = nullptr;
    // A code page the codecs lack but the C library converts.
    QByteArray iconvName;
};

struct DxfDrawing
{
    QByteArray version;
    // The unit code as the header writes it, empty when it gives none, and
    // as a number (-1 when it is none).
    QByteArray insUnitsText;
    int insUnits = 0;
    QByteArray codePage;
    // The file began with a UTF-8 byte order mark.
    bool utf8 = false;
    QMap<QByteArray, DxfBlock> blocks;
    QVector<DxfEntity> entities;
    DxfTextDecoder decoder;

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
    // What the drawing says that is read on an assumption the user is to
    // know of (a code page that cannot be decoded).
    QStringList warnings;
};
