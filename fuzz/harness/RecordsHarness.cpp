// The binary records that come back from the drawing converter and go to it:
// with a first byte of 0, a mesh exchange file (a section's motion, then one
// mesh element, as the converter's mesh export reads it); otherwise element
// records one after another, as the drawing import reads its results.

#include "FuzzSupport.h"

#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMesh.h"
#include "elements/Elements.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixIO.h"

#include <QBuffer>
#include <QDataStream>

namespace vyxfuzz {

namespace {

// The motion has to be read first, as the mesh element follows it directly in the stream. A stream
// error or a negative result ends the read before the mesh is touched.
void readMeshExchange(QDataStream &stream)
{
    cv::Mat F;
    stream >> F;
    ElementMesh element;
    if (stream.status() != QDataStream::Ok || element.fromDataStream(stream) < 0)
        return;
    if (auto mesh = element.getMesh()) {
        // Walks every triangle of every part, skipping null ones, so the vertices are used and not
        // just loaded.
        for (const auto &part : qAsConst(mesh->triangles))
            for (const auto &t : part)
                if (t)
                    (void)t->vertexA.total();
        mesh->clear();
    }
}

// Reads each record twice: once through an abstract element, only to learn its type, then from its
// start again through an element of that type.
void readRecords(QBuffer &buffer, QDataStream &stream)
{
    std::shared_ptr<ElementFactory> factory = ElementFactory::getInstance();
    std::shared_ptr<Element> head = factory->createElement(ElementType::Abstract);
    // The limit also ends a run of records that take no bytes and so never bring the stream to its
    // end.
    for (int guard = 0; guard < 4096 && !stream.atEnd(); ++guard) {
        const qint64 start = buffer.pos();
        // Seeking the buffer moves the stream too, because QDataStream keeps no read-ahead of its
        // own.
        if (head->fromDataStream(stream) < 0 || !buffer.seek(start))
            return;
        std::shared_ptr<Element> element = factory->createElement(head->getType());
        if (!element || element->fromDataStream(stream) < 0)
            return;
        element->clearLinks();
    }
}

// A homogeneous 4x1 column with last entry 1, the form a 4x4 motion can be applied to.
cv::Mat_<double> vertex(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

} // namespace

int fuzzOne(const uint8_t *data, size_t size)
{
    // Needed before data[0] is read and before size - 1, which would wrap around for 0.
    if (size == 0)
        return 0;
    // Wraps the input behind the selector byte without copying it, so the bytes are valid only as
    // long as data is. A single byte of input gives an empty stream.
    QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    if (data[0] == 0)
        readMeshExchange(stream);
    else
        readRecords(buffer, stream);
    return 0;
}

bool writeSeeds(const QString &dir)
{
    auto mesh = std::make_shared<Mesh>();
    const cv::Mat_<double> a = vertex(0, 0, 0), b = vertex(1, 0, 0), c = vertex(0, 1, 0.5);
    auto t = std::make_shared<Triangle>();
    t->vertexA = a;
    t->vertexB = b;
    t->vertexC = c;
    // The mesh has one part, so each of its lists gets exactly one entry.
    mesh->triangles.append({t});
    mesh->vertices.append({a, b, c});
    mesh->tileX.append(0);
    mesh->tileY.append(0);
    mesh->matrices.append(cv::Mat_<double>::eye(4, 4));
    mesh->updateTriIndexes();
    ElementMesh element;
    element.setMesh(mesh);

    QByteArray exchange(1, '\0');
    {
        QBuffer out(&exchange);
        // Append keeps the selector byte already in the array; writing from the start would
        // overwrite it.
        out.open(QIODevice::WriteOnly | QIODevice::Append);
        QDataStream stream(&out);
        stream << cv::Mat(cv::Mat_<double>::eye(4, 4));
        if (element.toDataStream(stream) < 0)
            return false;
    }
    // Any first byte other than 0 leads fuzzOne to readRecords; 1 is used here.
    QByteArray records(1, '\1');
    {
        QBuffer out(&records);
        out.open(QIODevice::WriteOnly | QIODevice::Append);
        QDataStream stream(&out);
        // Two records of different types in a row make the reader switch element class between
        // them.
        ElementHeightPoint point;
        point.setPoint3d(vertex(1.25, -2.5, 3.0));
        point.setNumber(7);
        if (point.toDataStream(stream) < 0 || element.toDataStream(stream) < 0)
            return false;
    }
    return writeSeed(dir, "mesh-exchange", exchange) && writeSeed(dir, "element-records", records);
}

} // namespace vyxfuzz
