#pragma once

// Point files made by the tests, byte by byte from the formats' own rules and
// independent of the plug-ins that read and write them, so a fault shared by
// a plug-in's reader and writer cannot hide in a round trip.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace fixtures {

struct FilePoint
{
    double x, y, z;
    int intensity; // in the file's own range
    std::array<int, 3> rgb;
};

template <class T> void put(QByteArray &out, T v, bool big)
{
    uchar b[sizeof(T)];
    if (big)
        qToBigEndian(v, b);
    else
        qToLittleEndian(v, b);
    out.append(reinterpret_cast<const char *>(b), int(sizeof(T)));
}

inline void putDouble(QByteArray &out, double v, bool big)
{
    quint64 bits;
    std::memcpy(&bits, &v, 8);
    put(out, bits, big);
}

inline void putFloat(QByteArray &out, float v, bool big)
{
    quint32 bits;
    std::memcpy(&bits, &v, 4);
    put(out, bits, big);
}

// A binary PLY with x, y, z (float or double), an optional uchar intensity and
// optional uchar colour, and a face element after the vertices to be ignored.
inline QByteArray plyBinary(const QList<FilePoint> &points, bool big, bool doubles, bool intensity,
                            bool colour)
{
    QByteArray out = "ply\n";
    out += big ? "format binary_big_endian 1.0\n" : "format binary_little_endian 1.0\n";
    out += "comment made by a test\nelement vertex " + QByteArray::number(points.size()) + "\n";
    const QByteArray t = doubles ? "double" : "float";
    out += "property " + t + " x\nproperty " + t + " y\nproperty " + t + " z\n";
    if (intensity)
        out += "property uchar intensity\n";
    if (colour)
        out += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    out += "element face 0\nproperty list uchar int vertex_indices\nend_header\n";
    for (const FilePoint &p : points) {
        for (double v : {p.x, p.y, p.z}) {
            if (doubles)
                putDouble(out, v, big);
            else
                putFloat(out, float(v), big);
        }
        if (intensity)
            out.append(char(p.intensity));
        if (colour)
            for (int c : p.rgb)
                out.append(char(c));
    }
    return out;
}

// A LAS file of the given version and point format (0-3, 6-8), coordinates
// stored in steps of scale from offset.
inline QByteArray las(const QList<FilePoint> &points, int minor, int format, double scale,
                      const std::array<double, 3> &offset)
{
    static const int kRecord[] = {20, 28, 26, 34, 0, 0, 30, 36, 38};
    const int record = kRecord[format];
    const int headerSize = minor >= 4 ? 375 : (minor == 3 ? 235 : 227);
    // One variable-length record between header and points, to be skipped.
    const QByteArray vlr = QByteArray(54, '\0') + QByteArray(10, 'v');
    std::vector<uchar> bytes(size_t(headerSize), 0);
    uchar *p = bytes.data();
    std::memcpy(p, "LASF", 4);
    p[24] = 1;
    p[25] = uchar(minor);
    qToLittleEndian<quint16>(quint16(headerSize), p + 94);
    qToLittleEndian<quint32>(quint32(headerSize + vlr.size()), p + 96);
    qToLittleEndian<quint32>(1, p + 100);
    p[104] = uchar(format);
    qToLittleEndian<quint16>(quint16(record), p + 105);
    // Version 1.4 files of the new formats keep the legacy count at 0.
    qToLittleEndian<quint32>(format >= 6 ? 0 : quint32(points.size()), p + 107);
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const FilePoint &q : points) {
        const double v[3] = {q.x, q.y, q.z};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], v[k]);
            hi[k] = std::max(hi[k], v[k]);
        }
    }
    QByteArray tail;
    for (int k = 0; k < 3; ++k)
        putDouble(tail, scale, false);
    for (int k = 0; k < 3; ++k)
        putDouble(tail, offset[k], false);
    for (int k = 0; k < 3; ++k) {
        putDouble(tail, hi[k], false);
        putDouble(tail, lo[k], false);
    }
    std::memcpy(p + 131, tail.constData(), size_t(tail.size()));
    if (minor >= 4)
        qToLittleEndian<quint64>(quint64(points.size()), p + 247);
    const QByteArray h(reinterpret_cast<const char *>(p), headerSize);
    QByteArray out = h + vlr;
    const int colourAt = format == 2                    ? 20
                         : format == 3                  ? 28
                         : (format == 7 || format == 8) ? 30
                                                        : -1;
    for (const FilePoint &q : points) {
        std::vector<uchar> rec(size_t(record), 0);
        uchar *b = rec.data();
        const double v[3] = {q.x, q.y, q.z};
        for (int k = 0; k < 3; ++k)
            qToLittleEndian<qint32>(qint32(std::llround((v[k] - offset[k]) / scale)), b + 4 * k);
        qToLittleEndian<quint16>(quint16(q.intensity), b + 12);
        if (colourAt >= 0)
            for (int k = 0; k < 3; ++k)
                qToLittleEndian<quint16>(quint16(q.rgb[k]), b + colourAt + 2 * k);
        out += QByteArray(reinterpret_cast<const char *>(b), record);
    }
    return out;
}

// The vertices of a PLY file as an independent reader sees them: only the
// header rules (ascii or binary little endian; scalar properties) and no code
// of the plug-in. Returns false when the file breaks those rules.
struct PlyVertex
{
    QMap<QByteArray, double> values;
};

inline bool readPly(const QByteArray &file, QList<PlyVertex> &out)
{
    out.clear();
    const int end = file.indexOf("end_header\n");
    if (!file.startsWith("ply\n") || end < 0)
        return false;
    const QList<QByteArray> header = file.left(end).split('\n');
    QByteArray format;
    qint64 count = -1;
    QList<QPair<QByteArray, QByteArray>> props; // type, name
    bool inVertex = false;
    for (const QByteArray &line : header) {
        const QList<QByteArray> w = line.simplified().split(' ');
        if (w[0] == "format")
            format = w.value(1);
        else if (w[0] == "element") {
            inVertex = w.value(1) == "vertex";
            if (inVertex)
                count = w.value(2).toLongLong();
        } else if (w[0] == "property" && inVertex)
            props.append({w.value(1), w.value(2)});
    }
    const QByteArray body = file.mid(end + int(strlen("end_header\n")));
    if (count < 0)
        return false;
    if (format == "ascii") {
        const QList<QByteArray> lines = body.split('\n');
        for (qint64 i = 0; i < count; ++i) {
            const QList<QByteArray> w = lines.value(int(i)).simplified().split(' ');
            if (w.size() != props.size())
                return false;
            PlyVertex v;
            for (int k = 0; k < props.size(); ++k)
                v.values.insert(props[k].second, w[k].toDouble());
            out.append(v);
        }
        return true;
    }
    if (format != "binary_little_endian")
        return false;
    int at = 0;
    for (qint64 i = 0; i < count; ++i) {
        PlyVertex v;
        for (const auto &p : props) {
            double value = 0;
            const uchar *b = reinterpret_cast<const uchar *>(body.constData()) + at;
            int size = 0;
            if (p.first == "double") {
                size = 8;
                if (at + size > body.size())
                    return false;
                const quint64 bits = qFromLittleEndian<quint64>(b);
                std::memcpy(&value, &bits, 8);
            } else if (p.first == "float") {
                size = 4;
                if (at + size > body.size())
                    return false;
                const quint32 bits = qFromLittleEndian<quint32>(b);
                float f;
                std::memcpy(&f, &bits, 4);
                value = f;
            } else if (p.first == "uchar") {
                size = 1;
                if (at + size > body.size())
                    return false;
                value = b[0];
            } else {
                return false;
            }
            at += size;
            v.values.insert(p.second, value);
        }
        out.append(v);
    }
    return at == body.size();
}

} // namespace fixtures
