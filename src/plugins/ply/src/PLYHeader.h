#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The header of a PLY file as far as a point cloud needs it: the format, the
// vertex element's properties and where its data start.
struct PLYHeader
{
    enum Format
    {
        Ascii,
        BinaryLittle,
        BinaryBig
    };
    enum Scalar
    {
        Int8,
        UInt8,
        Int16,
        UInt16,
        Int32,
        UInt32,
        Float32,
        Float64
    };
    struct Property
    {
        QByteArray name;
        Scalar type = Float32;
        int offset = 0; // byte offset in a binary vertex record
    };

    Format format = Ascii;
    qint64 vertices = 0;
    QList<Property> properties;
    int stride = 0;         // bytes of one binary vertex record
    qint64 dataOffset = 0;  // file offset of the first vertex
    qint64 headerLines = 0; // lines up to and including "end_header"
    qint64 linesBefore = 0; // ascii: lines of elements stored before the vertices
    // ascii: lines of elements stored after the vertices (faces and the
    // like), at most one more than the file holds.
    qint64 linesAfter = 0;
    qint64 bytesBefore = 0; // binary: bytes of elements stored before the vertices
    // Index of the property of each role, -1 when absent.
    int x = -1, y = -1, z = -1, intensity = -1, red = -1, green = -1, blue = -1;
    // Properties named like a colour or an intensity that no role takes (a
    // packed colour, an unknown spelling, a channel without the other two,
    // a second intensity), in header order.
    QList<QByteArray> unread;

    // Parses the header at the start of device data; false with the reason
    // in error.
    bool parse(const QString &path, QString &error);

    static int sizeOf(Scalar s);
};
