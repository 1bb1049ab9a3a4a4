// The scan file: checked as the converter's index check does (every chunk
// against its checksum, every layer decoded), then opened and a corner of
// the scan assembled from its blocks.

#include "FuzzSupport.h"

#include "ScanFixture.h"
#include "VYXreader.h"

#include <QRectF>

namespace vyxfuzz {

int fuzzOne(const uint8_t *data, size_t size)
{
    const QString path = scratchFile(QStringLiteral("scan.vyx"), data, size);
    if (path.isEmpty())
        return 0;
    QString why;
    vyx::VYXReader::checkFile(path, 0, 0, &why);
    vyx::VYXReader reader;
    if (reader.open(path)) {
        reader.getVYXBlock(QRectF(0, 0, 8, 8));
        reader.close();
    }
    return 0;
}

bool writeSeeds(const QString &dir)
{
    return !vyxtest::writeScan(dir + QStringLiteral("/two-blocks.vyx"), 2, 1, 8).empty() &&
           !vyxtest::writeScan(dir + QStringLiteral("/version-1.vyx"), 1, 2, 4, 1.0f).empty();
}

} // namespace vyxfuzz
