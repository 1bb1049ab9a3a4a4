/*
 * Parses the text header of a PLY file and works out where the vertex data lie and which property
 * plays which role. parse() reads line by line, collecting the elements and, for the vertex
 * element, its properties with their byte offsets. After end_header it checks the counts of the
 * elements before the vertices against the file's size, sums what has to be skipped and maps names
 * to roles. The vertex count itself is not checked here; PLYScanSource::indexFile() does that.
 */
#include "PLYHeader.h"

#include <QFile>

#include <algorithm>

namespace {

// A header larger than this is not a point cloud's.
const qint64 kMaxHeaderBytes = 1 << 20;

// Takes both the C-like names and the sized ones, compared case-sensitively. On false, s is left
// as it was.
bool scalarOf(const QByteArray &name, PLYHeader::Scalar &s)
{
    static const struct
    {
        const char *name;
        PLYHeader::Scalar type;
    } kNames[] = {{"char", PLYHeader::Int8},      {"int8", PLYHeader::Int8},
                  {"uchar", PLYHeader::UInt8},    {"uint8", PLYHeader::UInt8},
                  {"short", PLYHeader::Int16},    {"int16", PLYHeader::Int16},
                  {"ushort", PLYHeader::UInt16},  {"uint16", PLYHeader::UInt16},
                  {"int", PLYHeader::Int32},      {"int32", PLYHeader::Int32},
                  {"uint", PLYHeader::UInt32},    {"uint32", PLYHeader::UInt32},
                  {"float", PLYHeader::Float32},  {"float32", PLYHeader::Float32},
                  {"double", PLYHeader::Float64}, {"float64", PLYHeader::Float64}};
    for (const auto &n : kNames)
        if (name == n.name) {
            s = n.type;
            return true;
        }
    return false;
}

// A property whose name says colour or intensity (a packed "rgb",
// "scalar_Red", "Intensity_2", "color_r"), so that one no role takes is named
// rather than dropped without a word. Words are compared whole: "filtered"
// holds no red.
bool looksLikeColourOrIntensity(const QByteArray &n)
{
    // These short names count only as the whole name; as a word of a longer one, as in "r_max",
    // they say nothing. n has to be lower case already, as parse() passes it.
    static const char *const kNames[] = {"r", "g", "b", "rf", "gf", "bf", "i"};
    for (const char *w : kNames)
        if (n == w)
            return true;
    static const char *const kWords[] = {"red",  "green", "blue",     "rgb",
                                         "rgba", "argb",  "amplitude"};
    for (const QByteArray &word : n.split('_')) {
        for (const char *w : kWords)
            if (word == w)
                return true;
        // Stems cover several spellings: "colo" takes color and colour, "intens" takes intensity
        // and intensities.
        for (const char *stem : {"colo", "intens", "reflect"})
            if (word.startsWith(stem))
                return true;
    }
    return false;
}

} // namespace

// Bytes of one scalar in a binary record; the final 0 is reached only by a value outside the enum.
int PLYHeader::sizeOf(Scalar s)
{
    switch (s) {
    case Int8:
    case UInt8:
        return 1;
    case Int16:
    case UInt16:
        return 2;
    case Int32:
    case UInt32:
    case Float32:
        return 4;
    case Float64:
        return 8;
    }
    return 0;
}

// Needs a freshly constructed header: properties and the line and byte sums are added to, not
// reset, and a role already set is not assigned again. After false some fields may hold partial
// results, so only error is of use.
bool PLYHeader::parse(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open the file");
        return false;
    }
    struct Element
    {
        QByteArray name;
        qint64 count = 0;
        int bytes = 0; // binary record size
        bool hasList = false;
    };
    QList<Element> elements;
    int vertexElement = -1;
    bool sawFormat = false;
    qint64 line = 0;
    for (;;) {
        // Checked before each line, so a file without end_header is given up after about 1 MiB
        // instead of being read through.
        if (file.pos() > kMaxHeaderBytes) {
            error = QStringLiteral("no end_header in the first %1 bytes").arg(kMaxHeaderBytes);
            return false;
        }
        QByteArray text = file.readLine(4096);
        // A blank line still carries its newline, so empty means the end of the file or a read
        // error.
        if (text.isEmpty()) {
            error = QStringLiteral("the header ends at line %1 without end_header").arg(line);
            return false;
        }
        ++line;
        text = text.trimmed();
        const QList<QByteArray> words = text.simplified().split(' ');
        if (line == 1) {
            if (text != "ply") {
                error = QStringLiteral("not a PLY file (line 1 is not \"ply\")");
                return false;
            }
            continue;
        }
        const QByteArray &key = words.value(0);
        if (key == "end_header")
            break;
        if (key == "comment" || key == "obj_info" || text.isEmpty())
            continue;
        if (key == "format" && words.size() == 3) {
            if (words[1] == "ascii")
                format = Ascii;
            else if (words[1] == "binary_little_endian")
                format = BinaryLittle;
            else if (words[1] == "binary_big_endian")
                format = BinaryBig;
            else {
                error = QStringLiteral("unknown format \"%1\" at line %2")
                            .arg(QString::fromLatin1(words[1]))
                            .arg(line);
                return false;
            }
            sawFormat = true;
        } else if (key == "element" && words.size() == 3) {
            bool ok = false;
            Element e;
            e.name = words[1];
            e.count = words[2].toLongLong(&ok);
            if (!ok || e.count < 0) {
                error = QStringLiteral("bad element count at line %1").arg(line);
                return false;
            }
            if (e.name == "vertex") {
                if (vertexElement >= 0) {
                    error = QStringLiteral("a second vertex element at line %1").arg(line);
                    return false;
                }
                // The index the element gets from the append below.
                vertexElement = elements.size();
            }
            elements.append(e);
        } else if (key == "property" && !elements.isEmpty()) {
            Element &e = elements.last();
            if (words.value(1) == "list") {
                // The size of a list varies from record to record, so it is not counted in bytes.
                // Vertices need a fixed stride and refuse lists; other elements only note them.
                e.hasList = true;
                if (int(elements.size()) - 1 == vertexElement) {
                    error =
                        QStringLiteral("list property in the vertex element at line %1").arg(line);
                    return false;
                }
                continue;
            }
            Scalar s;
            if (words.size() != 3 || !scalarOf(words[1], s)) {
                error = QStringLiteral("bad property at line %1").arg(line);
                return false;
            }
            if (int(elements.size()) - 1 == vertexElement) {
                Property p;
                p.name = words[2];
                p.type = s;
                // The bytes counted so far are where this property starts: float x, y, z and uchar
                // red get the offsets 0, 4, 8 and 12, and the stride ends at 13.
                p.offset = e.bytes;
                properties.append(p);
            }
            e.bytes += sizeOf(s);
        } else {
            error = QStringLiteral("unexpected header line %1").arg(line);
            return false;
        }
    }
    // Includes the end_header line itself, so the first data line is headerLines + 1.
    headerLines = line;
    // The file is open without QIODevice::Text, so the position counts raw bytes and holds for
    // binary data too.
    dataOffset = file.pos();
    if (!sawFormat) {
        error = QStringLiteral("the header has no format line");
        return false;
    }
    if (vertexElement < 0) {
        error = QStringLiteral("the file has no vertex element");
        return false;
    }
    // The counts come from the file: each record of an element before the
    // vertices takes at least a line or its bytes, so no count beyond the
    // bytes after the header is true, and the sums below stay far from overflow.
    const qint64 room = std::max<qint64>(0, file.size() - dataOffset);
    for (int i = 0; i < vertexElement; ++i) {
        const Element &e = elements[i];
        // Faces or other lists before the vertices cannot be skipped without
        // reading them; no point-cloud writer puts them there.
        if (e.hasList && format != Ascii && e.count > 0) {
            error = QStringLiteral("element \"%1\" with lists stored before the vertices")
                        .arg(QString::fromLatin1(e.name));
            return false;
        }
        // Divides instead of multiplying, since count * bytes could overflow on a false count.
        // With room 1000 and 12-byte records, 83 fit and 84 are refused.
        const bool fits = format == Ascii
                              ? e.count <= room - linesBefore
                              : e.bytes == 0 || e.count <= (room - bytesBefore) / e.bytes;
        if (!fits) {
            error = QStringLiteral("element \"%1\" announces %2 records, more than the %3 bytes "
                                   "after the header hold")
                        .arg(QString::fromLatin1(e.name))
                        .arg(e.count)
                        .arg(room);
            return false;
        }
        linesBefore += e.count;
        bytesBefore += e.count * e.bytes;
    }
    vertices = elements[vertexElement].count;
    stride = elements[vertexElement].bytes;
    // Bounded by the bytes after the header, so no count can overflow the sum.
    for (int i = vertexElement + 1; i < elements.size(); ++i)
        linesAfter = std::min(room + 1, linesAfter + std::min(elements[i].count, room + 1));
    // Kept as indices until the end, so that channels added late by the colour check can be sorted
    // back into header order.
    QList<int> unreadIndices;
    for (int i = 0; i < properties.size(); ++i) {
        const QByteArray n = properties[i].name.toLower();
        int *role = nullptr;
        if (n == "x")
            role = &x;
        else if (n == "y")
            role = &y;
        else if (n == "z")
            role = &z;
        else if (n == "intensity" || n == "scalar_intensity" || n == "reflectance")
            role = &intensity;
        else if (n == "red" || n == "diffuse_red" || n == "r" || n == "rf")
            role = &red;
        else if (n == "green" || n == "diffuse_green" || n == "g" || n == "gf")
            role = &green;
        else if (n == "blue" || n == "diffuse_blue" || n == "b" || n == "bf")
            role = &blue;
        // The first property to claim a role keeps it. With intensity ahead of reflectance, the
        // second finds the role taken and is listed in unread.
        if (role && *role < 0)
            *role = i;
        else if (looksLikeColourOrIntensity(n))
            unreadIndices << i;
    }
    if (x < 0 || y < 0 || z < 0) {
        error = QStringLiteral("the vertices have no x, y and z");
        return false;
    }
    // Colour is all three channels or none, so users of the header may test red alone, as
    // PLYScanSource does.
    if (red < 0 || green < 0 || blue < 0) {
        // Two channels make no colour; they are named with the rest.
        for (int channel : {red, green, blue})
            if (channel >= 0)
                unreadIndices << channel;
        red = green = blue = -1;
    }
    std::sort(unreadIndices.begin(), unreadIndices.end());
    for (int i : qAsConst(unreadIndices))
        unread << properties[i].name;
    return true;
}
