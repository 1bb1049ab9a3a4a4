#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <string>
#include <vector>

class QTextCodec;

// One group of an entity: its code and its value's bytes as the file holds them.
struct DxfGroup
{
    int first = 0;
    QByteArray second;
};

// Blocks of bytes that hold the groups of a drawing's entities back to back,
// kept as long as the drawing: a drawing of a million entities is held in
// little more than the bytes of its values, not in a dozen small
// allocations per entity.
class DxfArena
{
public:
    // A copy of bytes that stays where it is as long as the arena.
    const char *store(const std::string &bytes);

private:
    std::vector<std::unique_ptr<char[]>> blocks;
    // The free end of the block that entities share, and its size.
    char *next = nullptr;
    size_t room = 0;
};

// The groups of an entity in the order of the file, encoded in bytes that a
// DxfArena holds: per group its code (zigzag) and its value's length, each
// as 7-bit digits with a continuation bit, then the value.
class DxfGroups
{
public:
    class const_iterator
    {
    public:
        const_iterator(const char *at) : at(at) {}
        DxfGroup operator*() const;
        const_iterator &operator++();
        bool operator!=(const const_iterator &other) const { return at != other.at; }

    private:
        const char *at;
    };

    // Appends a group to the encoding of an entity being read.
    static void encode(std::string &bytes, int code, const QByteArray &value);
    // The groups of an encoding kept in arena.
    static DxfGroups kept(DxfArena &arena, const std::string &bytes);

    // The value of the index-th group of a code; false when there is none.
    bool find(int code, int index, QByteArray &value) const;
    int count(int code) const;
    const_iterator begin() const { return const_iterator(data); }
    const_iterator end() const { return const_iterator(data + size); }

private:
    const char *data = nullptr;
    size_t size = 0;
    // Calls fn(code, value, length) for each group until it returns true.
    template <class Fn> void scan(Fn fn) const;
};

// Reader of ASCII DXF drawings: the header's version, units and code page,
// the blocks and the entities as lists of group codes. Values stay raw bytes
// until the drawing's encoding is known. Binary DXF and DWG are refused.
struct DxfEntity
{
    QByteArray kind;
    DxfGroups groups;
    // The VERTEX entities of a POLYLINE, in order.
    QVector<DxfEntity> vertices;

    // The first (or index-th) value of a code; def when absent or not a number.
    double number(int code, double def = 0.0, int index = 0) const;
    QByteArray value(int code, int index = 0) const;
    int count(int code) const;
};

// Its members are handles to shared data: a list of entities grows by moving
// them, not by copying each.
Q_DECLARE_TYPEINFO(DxfEntity, Q_MOVABLE_TYPE);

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
    // Holds the groups of the entities: a copy of the drawing shares it.
    std::shared_ptr<DxfArena> arena = std::make_shared<DxfArena>();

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
