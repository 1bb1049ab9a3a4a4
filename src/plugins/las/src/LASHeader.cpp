#include "LASHeader.h"

#include <QFile>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

double f64(const uchar *p)
{
    const quint64 bits = qFromLittleEndian<quint64>(p);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Extended variable-length records as the format lays them out: a header of
// 60 bytes (reserved 0, user id, record id, the length after the header as
// 64 bits, description), then the record. True when such records, one or
// more, fill [from, end) exactly.
bool extendedRecordsFill(QFile &file, qint64 from, qint64 end)
{
    const int kHeader = 60;
    qint64 at = from;
    while (end - at >= kHeader) {
        uchar head[kHeader];
        if (!file.seek(at) || file.read(reinterpret_cast<char *>(head), kHeader) != kHeader ||
            qFromLittleEndian<quint16>(head) != 0)
            return false;
        const quint64 length = qFromLittleEndian<quint64>(head + 20);
        if (length > quint64(end - at - kHeader))
            return false;
        at += kHeader + qint64(length);
    }
    return at == end && end > from;
}

} // namespace

int LASHeader::baseRecordLength(int format)
{
    switch (format) {
    case 0:
        return 20;
    case 1:
        return 28;
    case 2:
        return 26;
    case 3:
        return 34;
    case 6:
        return 30;
    case 7:
        return 36;
    case 8:
        return 38;
    default:
        return 0;
    }
}

int LASHeader::colourOffset() const
{
    switch (pointFormat) {
    case 2:
        return 20;
    case 3:
        return 28;
    case 7:
    case 8:
        return 30;
    default:
        return -1;
    }
}

bool LASHeader::read(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open the file");
        return false;
    }
    const QByteArray bytes = file.read(kSize14);
    const uchar *h = reinterpret_cast<const uchar *>(bytes.constData());
    if (bytes.size() < kSize12 || bytes.left(4) != "LASF") {
        error = QStringLiteral("not a LAS file (no LASF header of %1 bytes)").arg(kSize12);
        return false;
    }
    versionMajor = h[24];
    versionMinor = h[25];
    headerSize = qFromLittleEndian<quint16>(h + 94);
    pointOffset = qFromLittleEndian<quint32>(h + 96);
    const int formatByte = h[104];
    recordLength = qFromLittleEndian<quint16>(h + 105);
    points = qFromLittleEndian<quint32>(h + kLegacyCount);
    for (int k = 0; k < 3; ++k) {
        scale[k] = f64(h + kScale + 8 * k);
        offset[k] = f64(h + kOffset + 8 * k);
        max[k] = f64(h + kBounds + 16 * k);
        min[k] = f64(h + kBounds + 16 * k + 8);
    }
    if (versionMajor != 1 || versionMinor > 4) {
        error = QStringLiteral("LAS version %1.%2 is not supported")
                    .arg(versionMajor)
                    .arg(versionMinor);
        return false;
    }
    if (headerSize < kSize12 || pointOffset < headerSize) {
        error = QStringLiteral("header size %1 or point offset %2 is impossible")
                    .arg(headerSize)
                    .arg(pointOffset);
        return false;
    }
    // The two high bits of the format mark compressed points.
    if (formatByte & 0xC0) {
        error =
            QStringLiteral("compressed points (format byte %1) are not supported").arg(formatByte);
        return false;
    }
    pointFormat = formatByte;
    const int base = baseRecordLength(pointFormat);
    if (base == 0) {
        error = QStringLiteral("point format %1 is not supported").arg(pointFormat);
        return false;
    }
    if (recordLength < base) {
        error = QStringLiteral("records of %1 bytes are too short for point format %2")
                    .arg(recordLength)
                    .arg(pointFormat);
        return false;
    }
    if (versionMinor >= 4 && headerSize >= kSize14 && bytes.size() >= kSize14) {
        const quint64 count = qFromLittleEndian<quint64>(h + kCount14);
        if (count > 0 || points == 0)
            points = qint64(std::min<quint64>(count, quint64(std::numeric_limits<qint64>::max())));
    }
    for (int k = 0; k < 3; ++k)
        if (!(scale[k] > 0.0) || !std::isfinite(offset[k])) {
            error = QStringLiteral("scale or offset of axis %1 is unusable").arg(k);
            return false;
        }
    const qint64 available = file.size() - pointOffset;
    if (available < 0 || points > available / recordLength) {
        error = QStringLiteral("file is truncated: the header announces %1 points of %2 bytes, "
                               "the file holds %3 bytes of points")
                    .arg(points)
                    .arg(recordLength)
                    .arg(std::max<qint64>(available, 0));
        return false;
    }
    // The points end where the waveform packets (1.3) or the extended
    // records (1.4) begin when those are in the file, else with the file.
    qint64 end = file.size();
    auto endsBefore = [&](int at, int minor) {
        if (versionMinor < minor || headerSize < at + 8 || bytes.size() < at + 8)
            return;
        const quint64 start = qFromLittleEndian<quint64>(h + at);
        if (start >= quint64(pointOffset) && start < quint64(end))
            end = qint64(start);
    };
    endsBefore(kWaveformStart, 3);
    endsBefore(kExtendedStart, 4);
    // Writers that leave the start of the extended records at 0 still put
    // them right after the points: bytes there that chain as extended
    // records up to the file's end are those, not more points.
    const qint64 pointsEnd = pointOffset + points * recordLength;
    if (versionMinor >= 4 && end == file.size() && pointsEnd < end &&
        extendedRecordsFill(file, pointsEnd, end)) {
        extendedAfterPoints = true;
        end = pointsEnd;
    }
    records = (end - pointOffset) / recordLength;
    return true;
}
