// The drawing import of the drawing converter: a DXF file read and turned
// into element records, which are then read back as the project reads them.

#include "FuzzSupport.h"

#include "DrawingConversions.h"
#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"

#include <QDataStream>
#include <QFile>

namespace vyxfuzz {

// Input that the import rejects ends quietly with 0. Only a contradiction, a record the import
// wrote but cannot read back, calls qFatal, which aborts the process and so counts as a crash for
// libFuzzer and the replay program alike.
int fuzzOne(const uint8_t *data, size_t size)
{
    // As the drawing converter runs: on the standard settings, in memory.
    ConfigFileHandler::useStandardValuesOnly();
    ConverterCall call;
    call.input = scratchFile(QStringLiteral("drawing.dxf"), data, size);
    call.output = QStringLiteral("ktp");
    call.elementFile = scratchFolder() + QStringLiteral("/elements.tmp");
    // The file name is the same for every input, so records left by the previous one must not be
    // taken for the result of this one.
    QFile::remove(call.elementFile);
    QString error;
    if (call.input.isEmpty() || importDrawing(call, error) <= 0)
        return 0;
    QFile file(call.elementFile);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QDataStream stream(&file);
    std::shared_ptr<ElementFactory> factory = ElementFactory::getInstance();
    std::shared_ptr<Element> head = factory->createElement(ElementType::Abstract);
    while (!stream.atEnd()) {
        // Each record is read twice. The abstract element reads just enough to learn the type,
        // then the file goes back to start and an element of that type reads the whole record.
        // QDataStream keeps no buffer of its own over a file, so pos() and seek() agree with the
        // stream.
        const qint64 start = file.pos();
        if (head->fromDataStream(stream) < 0 || !file.seek(start))
            qFatal("the import wrote a record it cannot read back");
        std::shared_ptr<Element> element = factory->createElement(head->getType());
        // A type for which the factory creates nothing is as fatal as a failed read.
        if (!element || element->fromDataStream(stream) < 0)
            qFatal("the import wrote a record it cannot read back");
        element->clearLinks();
    }
    return 0;
}

bool writeSeeds(const QString &dir)
{
    // DXF text is pairs of lines, a group code and its value: 0 starts an entity, 8 names its
    // layer, and 10, 20 and 30 are x, y and z.
    const QByteArray header = "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n9\n$INSUNITS\n70\n6\n"
                              "0\nENDSEC\n";
    // The name TREE must match the INSERT below, which scales by 2 and turns by 45 degrees about
    // the base point (1, 1). The block's point (1, 2) thus lands near (18.59, 21.41).
    const QByteArray blocks = "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nTREE\n10\n1\n20\n1\n30\n0\n"
                              "0\nPOINT\n8\ntrees\n10\n1\n20\n2\n30\n0\n"
                              "0\nLINE\n8\ntrees\n10\n0\n20\n0\n30\n0\n11\n1\n21\n1\n31\n0\n"
                              "0\nENDBLK\n0\nENDSEC\n";
    const QByteArray entities =
        "0\nSECTION\n2\nENTITIES\n"
        "0\nPOINT\n8\n0\n10\n1.5\n20\n-2.5\n30\n3\n"
        "0\nLINE\n8\nroads\n10\n0\n20\n0\n30\n0\n11\n10\n21\n5\n31\n0\n"
        "0\nLWPOLYLINE\n8\n0\n90\n3\n70\n1\n38\n2\n10\n0\n20\n0\n10\n5\n20\n0\n10\n5\n20\n5\n"
        "0\nPOLYLINE\n8\n0\n66\n1\n70\n0\n0\nVERTEX\n8\n0\n10\n0\n20\n0\n30\n1\n"
        "0\nVERTEX\n8\n0\n10\n1\n20\n1\n30\n2\n0\nSEQEND\n"
        "0\nTEXT\n8\nnames\n10\n2\n20\n3\n30\n0\n40\n0.5\n1\nH\\U+00F6he\n50\n30\n"
        "0\n3DFACE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n1\n22\n1\n32\n0\n"
        "13\n0\n23\n1\n33\n0\n"
        "0\nINSERT\n8\n0\n2\nTREE\n10\n20\n20\n20\n30\n0\n41\n2\n42\n2\n43\n1\n50\n45\n"
        "0\nENDSEC\n0\nEOF\n";
    // A byte order mark, an MTEXT turned by its direction vector and a
    // spline-fit 3D polyline with its frame's control points.
    const QByteArray directed =
        "\xEF\xBB\xBF" + header +
        "0\nSECTION\n2\nENTITIES\n"
        "0\nMTEXT\n8\n0\n10\n1\n20\n2\n30\n0\n50\n30\n11\n0\n21\n1\n31\n0\n1\nNorth\n"
        "0\nPOLYLINE\n8\n0\n66\n1\n70\n12\n"
        "0\nVERTEX\n8\n0\n10\n0\n20\n0\n30\n0\n70\n48\n"
        "0\nVERTEX\n8\n0\n10\n5\n20\n9\n30\n0\n70\n48\n"
        "0\nVERTEX\n8\n0\n10\n0\n20\n0\n30\n0\n70\n40\n"
        "0\nVERTEX\n8\n0\n10\n2\n20\n3\n30\n0\n70\n40\n0\nSEQEND\n"
        "0\nENDSEC\n0\nEOF\n";
    // Stops at the first file that cannot be written, and the replay program then ends with an
    // error.
    return writeSeed(dir, "entities.dxf", header + blocks + entities) &&
           writeSeed(dir, "directed.dxf", directed) &&
           writeSeed(dir, "points.dxf",
                     header + "0\nSECTION\n2\nENTITIES\n0\nPOINT\n8\n0\n10\n1\n20\n2\n30\n3\n"
                              "0\nENDSEC\n0\nEOF\n");
}

} // namespace vyxfuzz
