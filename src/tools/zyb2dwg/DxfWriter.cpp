/*
 * Builds a drawing in memory as pairs of group code and value, then writes it out in one go. The
 * add methods append to body through head, point and group, while image definitions gather in
 * objects. Handles come from one rising counter that starts at hex 100, above the fixed handles C
 * and D1 that save gives its dictionaries. Saving puts the header and section frames around both
 * buffers and empties body, so it comes once, after the last entity.
 */
#include "DxfWriter.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QTextCodec>

namespace {

struct UnitCode
{
    int code;
    double metres;
    // The product's name of the unit, for drawings written in it; null for
    // units that are only read.
    const char *name;
};

// Every unit code of the format's $INSUNITS but 0 (no unit). The US survey
// units are 1200/3937 m to the foot; the astronomical unit, the light year
// (a Julian year of light) and the parsec (648000/pi astronomical units) as
// the IAU defines them.
const UnitCode kUnits[] = {
    {1, 0.0254, "inch"},
    {2, 0.3048, "ft"},
    {3, 1609.344, nullptr},
    {4, 0.001, "millimeter"},
    {5, 0.01, "centimeter"},
    {6, 1.0, "meter"},
    {7, 1000.0, nullptr},
    {8, 0.0254e-6, nullptr},
    {9, 0.0254e-3, nullptr},
    {10, 0.9144, "yard"},
    {11, 1e-10, nullptr},
    {12, 1e-9, nullptr},
    {13, 1e-6, nullptr},
    {14, 0.1, nullptr},
    {15, 10.0, nullptr},
    {16, 100.0, nullptr},
    {17, 1e9, nullptr},
    {18, 149597870700.0, nullptr},
    {19, 9460730472580800.0, nullptr},
    {20, 3.0856775814913673e16, nullptr},
    {21, 1200.0 / 3937.0, "usft"},
    {22, 100.0 / 3937.0, nullptr},
    {23, 3600.0 / 3937.0, nullptr},
    {24, 6336000.0 / 3937.0, nullptr},
};

} // namespace

// The match is exact and case matters: "ft" gives 2, "Ft" gives -1. Units without a name are
// skipped, so code 3 can be read but is not found here.
int dxfUnitCode(const QString &unitName)
{
    for (const UnitCode &u : kUnits)
        if (u.name && unitName == QLatin1String(u.name))
            return u.code;
    return -1;
}

// Code 0 is not in the table and gives 0.0 like an unknown one, so a caller has to test the result
// before dividing by it.
double dxfUnitInMetres(int code)
{
    for (const UnitCode &u : kUnits)
        if (u.code == code)
            return u.metres;
    return 0.0;
}

QByteArray dxfText(const QString &text)
{
    QTextCodec *codec = QTextCodec::codecForName("windows-1252");
    QByteArray out;
    // Each UTF-16 unit is handled alone and takes the first branch that fits: plain ASCII, one
    // code page byte, or an escape.
    for (const QChar c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            out += ' '; // a line break would end the value
        } else if (c.unicode() < 0x80) {
            // ASCII is the same in the code page, so these characters need no codec and are kept
            // even when none is found.
            out += char(c.unicode());
        } else if (codec && codec->canEncode(c) && c.unicode() < 0x100) {
            // The limit of 0x100 keeps to characters whose Unicode value fits a byte. The euro
            // sign, 20AC, is in the code page but above the limit, so it becomes \U+20AC.
            out += codec->fromUnicode(QString(c));
        } else {
            // The escape takes four hex digits, hence the padding: 3A9 is written as \U+03A9.
            out += "\\U+" + QByteArray::number(c.unicode(), 16).toUpper().rightJustified(4, '0');
        }
    }
    return out;
}

DxfWriter::DxfWriter(int insUnits) : insUnits(insUnits)
{}

// The other overloads end here. A value must hold no line break, since code and value are told
// apart only by their alternating lines.
void DxfWriter::group(int code, const QByteArray &value)
{
    body += QByteArray::number(code).rightJustified(3, ' ') + "\r\n" + value + "\r\n";
}

void DxfWriter::group(int code, double value)
{
    // 17 significant digits bring back the same double on reading. Whole numbers stay short:
    // 1024.0 is written as 1024.
    group(code, QByteArray::number(value, 'g', 17));
}

void DxfWriter::group(int code, int value)
{
    group(code, QByteArray::number(value));
}

QByteArray DxfWriter::handle()
{
    return QByteArray::number(nextHandle++, 16).toUpper();
}

// Starts an entity with the groups common to all; the caller appends its own right after.
// Vertices, SEQEND and image definitions bypass this method, so a polyline counts as one entity
// however many points it has.
void DxfWriter::head(const char *kind, const QString &layer, const char *subclass)
{
    group(0, QByteArray(kind));
    group(5, handle());
    group(100, QByteArray("AcDbEntity"));
    // Every entity needs a layer, and "0" is the one that DXF always has.
    group(8, dxfText(layer.isEmpty() ? QStringLiteral("0") : layer));
    if (subclass)
        group(100, QByteArray(subclass));
    ++entities;
}

// Y and Z follow X in steps of ten: code 11 writes 11, 21 and 31.
void DxfWriter::point(int code, const DxfPoint &p)
{
    group(code, p.x);
    group(code + 10, p.y);
    group(code + 20, p.z);
}

void DxfWriter::addPoint(const QString &layer, const DxfPoint &p)
{
    head("POINT", layer, "AcDbPoint");
    point(10, p);
}

void DxfWriter::addLine(const QString &layer, const DxfPoint &a, const DxfPoint &b)
{
    head("LINE", layer, "AcDbLine");
    point(10, a);
    point(11, b);
}

void DxfWriter::addPolyline(const QString &layer, const QVector<DxfPoint> &points, bool closed)
{
    head("POLYLINE", layer, "AcDb3dPolyline");
    // Announces that VERTEX records follow, up to the SEQEND below.
    group(66, 1);
    // A polyline's own point is a placeholder; the coordinates are in the vertices.
    point(10, DxfPoint());
    // Bit 8 marks a 3D polyline and bit 1 a closed one, so a closed line gets 9. The first point
    // need not be repeated at the end.
    group(70, 8 | (closed ? 1 : 0));
    const QByteArray l = dxfText(layer.isEmpty() ? QStringLiteral("0") : layer);
    for (const DxfPoint &p : points) {
        group(0, QByteArray("VERTEX"));
        group(5, handle());
        group(100, QByteArray("AcDbEntity"));
        group(8, l);
        group(100, QByteArray("AcDbVertex"));
        group(100, QByteArray("AcDb3dPolylineVertex"));
        point(10, p);
        // 32 marks a 3D polyline vertex, matching the 8 in the polyline's flags.
        group(70, 32);
    }
    group(0, QByteArray("SEQEND"));
    group(5, handle());
    group(100, QByteArray("AcDbEntity"));
    group(8, l);
}

void DxfWriter::addText(const QString &layer, const DxfPoint &p, double height, double angleDeg,
                        const QString &text)
{
    head("TEXT", layer, "AcDbText");
    point(10, p);
    group(40, height);
    group(1, dxfText(text));
    group(50, angleDeg);
    // The format has this marker twice in a TEXT, before and after its main groups.
    group(100, QByteArray("AcDbText"));
}

void DxfWriter::addFace(const QString &layer, const DxfPoint &a, const DxfPoint &b,
                        const DxfPoint &c)
{
    head("3DFACE", layer, "AcDbFace");
    point(10, a);
    point(11, b);
    point(12, c);
    // A 3DFACE has four corners; repeating the third makes it a triangle.
    point(13, c);
}

void DxfWriter::addImage(const QString &layer, const QString &imagePath, const DxfPoint &origin,
                         const DxfPoint &u, const DxfPoint &v, int widthPx, int heightPx)
{
    // Taken before head so that image and definition can share it: in a new writer the definition
    // gets 100 and the image 101.
    const QByteArray def = handle();
    head("IMAGE", layer, "AcDbRasterImage");
    group(90, 0);
    point(10, origin);
    point(11, u);
    point(12, v);
    group(13, double(widthPx));
    group(23, double(heightPx));
    group(340, def);
    group(70, 7);
    group(280, 0);
    group(281, 50);
    group(282, 50);
    group(283, 0);
    group(71, 1);
    group(91, 2);
    // Two opposite corners of the clipping rectangle, in pixels counted from pixel centres. A
    // width of 640 runs from -0.5 to 639.5, which keeps the whole image.
    group(14, -0.5);
    group(24, -0.5);
    group(14, widthPx - 0.5);
    group(24, heightPx - 0.5);

    // The definition naming the file lives in the objects section.
    QByteArray saved;
    // The group methods write only to body, so the entities are set aside while the definition is
    // built and swapped back afterwards.
    saved.swap(body);
    group(0, QByteArray("IMAGEDEF"));
    group(5, def);
    // The owner is the image dictionary that save writes under this same handle.
    group(330, QByteArray("D1"));
    group(100, QByteArray("AcDbRasterImageDef"));
    group(90, 0);
    group(1, dxfText(imagePath));
    group(10, double(widthPx));
    group(20, double(heightPx));
    group(11, 1.0);
    group(21, 1.0);
    group(280, 1);
    group(281, 0);
    objects += body;
    body.swap(saved);
}

bool DxfWriter::save(const QString &path, QString &error)
{
    QByteArray all;
    // Sets the entities aside so that body can serve as the buffer for each frame part in turn.
    all.swap(body);
    group(0, QByteArray("SECTION"));
    group(2, QByteArray("HEADER"));
    group(9, QByteArray("$ACADVER"));
    group(1, QByteArray("AC1015"));
    group(9, QByteArray("$DWGCODEPAGE"));
    // Has to agree with the code page that dxfText encodes to.
    group(3, QByteArray("ANSI_1252"));
    group(9, QByteArray("$INSUNITS"));
    group(70, insUnits);
    group(9, QByteArray("$HANDSEED"));
    // The seed must lie above every handle in use, so it is written after all entities have drawn
    // theirs.
    group(5, QByteArray::number(nextHandle + 1, 16).toUpper());
    group(0, QByteArray("ENDSEC"));
    group(0, QByteArray("SECTION"));
    group(2, QByteArray("ENTITIES"));
    QByteArray out = body + all;
    body.clear();
    group(0, QByteArray("ENDSEC"));
    group(0, QByteArray("SECTION"));
    group(2, QByteArray("OBJECTS"));
    group(0, QByteArray("DICTIONARY"));
    group(5, QByteArray("C"));
    group(330, QByteArray("0"));
    group(100, QByteArray("AcDbDictionary"));
    group(3, QByteArray("ACAD_IMAGE_DICT"));
    group(350, QByteArray("D1"));
    group(0, QByteArray("DICTIONARY"));
    group(5, QByteArray("D1"));
    group(330, QByteArray("C"));
    group(100, QByteArray("AcDbDictionary"));
    out += body + objects;
    body.clear();
    group(0, QByteArray("ENDSEC"));
    group(0, QByteArray("EOF"));
    out += body;
    body.clear();

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // A short write skips the commit, and the file at the target path is then not replaced.
    if (file.write(out) != out.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
