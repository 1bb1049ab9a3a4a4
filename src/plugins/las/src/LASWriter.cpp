/*
 * Turns blocks of points into a LAS 1.2 file in one pass, without knowing the totals beforehand.
 * open() writes a header whose offset, count and bounds are still zero, write() appends packed
 * records while keeping the running offset, bounds and count, and finish() hands those fields over
 * to be filled in, or discards the file. open() has to succeed first: while no file is open,
 * write() does nothing and finish() returns false.
 */
#include "LASWriter.h"

#include "VYXchunk.h"

#include "LASHeader.h"

#include <QDate>
#include <QDebug>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

void putF64(uchar *p, double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, 8);
    qToLittleEndian(bits, p);
}

QByteArray f64Bytes(double v)
{
    uchar b[8];
    putF64(b, v);
    return QByteArray(reinterpret_cast<const char *>(b), 8);
}

} // namespace

bool LASWriter::open(const QString &target, const vyx::ScanLineBlock &first,
                     const ScanSourceProperties &)
{
    m_colour = !first.color.empty();
    m_offsetSet = false;
    m_outOfRange = false;
    m_points = 0;
    if (!m_file.open(target))
        return false;
    uchar h[LASHeader::kSize12] = {};
    std::memcpy(h, "LASF", 4);
    h[24] = 1;
    h[25] = 2;
    const QByteArray software = "VyxConverter export";
    std::memcpy(h + 58, software.constData(), size_t(software.size()));
    const QDate today = QDate::currentDate();
    qToLittleEndian<quint16>(quint16(today.dayOfYear()), h + 90);
    qToLittleEndian<quint16>(quint16(today.year()), h + 92);
    qToLittleEndian<quint16>(quint16(LASHeader::kSize12), h + 94);
    // No variable length records are written, so the points start right after the header and both
    // fields hold its size.
    qToLittleEndian<quint32>(quint32(LASHeader::kSize12), h + 96);
    h[104] = m_colour ? 2 : 0;
    qToLittleEndian<quint16>(quint16(LASHeader::baseRecordLength(h[104])), h + 105);
    for (int k = 0; k < 3; ++k)
        putF64(h + LASHeader::kScale + 8 * k, kScale);
    m_file.write(reinterpret_cast<const char *>(h), sizeof(h));
    return true;
}

void LASWriter::write(const vyx::ScanLineBlock &block)
{
    if (!m_file.isOpen())
        return;
    // Matches the record length in the header: 20 bytes for format 0, six more for the 16-bit red,
    // green and blue of format 2.
    const int record = m_colour ? 26 : 20;
    QByteArray data;
    data.reserve(int(block.X.total()) * record);
    qint64 n = 0;
    scanoutput::forEachPoint(block, true, [&](const scanoutput::Point &p) {
        const double xyz[3] = {p.x, p.y, p.z};
        if (!m_offsetSet) {
            // Whole metres near the first point: the millimetre steps then
            // reach 2000 km to every side, far beyond any one project.
            for (int k = 0; k < 3; ++k)
                m_offset[k] = std::floor(xyz[k]);
            m_offsetSet = true;
        }
        uchar rec[26] = {};
        for (int k = 0; k < 3; ++k) {
            const double steps = std::round((xyz[k] - m_offset[k]) / kScale);
            // Negated so that NaN fails it too. One point out of range makes finish() discard the
            // whole file, rather than leave a gap in it.
            if (!(std::abs(steps) <= double(std::numeric_limits<qint32>::max()))) {
                m_outOfRange = true;
                return;
            }
            qToLittleEndian<qint32>(qint32(steps), rec + 4 * k);
            // The bounds come from the rounded value a reader will compute: with offset 500012 and
            // x 500012.3456, steps is 346 and stored is 500012.346.
            const double stored = steps * kScale + m_offset[k];
            m_min[k] = m_points + n == 0 ? stored : std::min(m_min[k], stored);
            m_max[k] = m_points + n == 0 ? stored : std::max(m_max[k], stored);
        }
        // 257 is 65535 / 255, so 0 stays 0 and 255 becomes 65535.
        qToLittleEndian<quint16>(quint16(p.intensity * 257), rec + 12);
        rec[14] = 1 | (1 << 3); // return 1 of 1
        if (m_colour)
            for (int k = 0; k < 3; ++k)
                qToLittleEndian<quint16>(quint16(p.colour[k] * 257), rec + 20 + 2 * k);
        data.append(reinterpret_cast<const char *>(rec), record);
        ++n;
    });
    m_file.write(data);
    m_points += n;
}

bool LASWriter::finish()
{
    if (!m_file.isOpen())
        return false;
    if (m_outOfRange) {
        qWarning() << Q_FUNC_INFO << m_file.target()
                   << ": points lie farther than 2000 km from the first one; not written";
        m_file.discard();
        return false;
    }
    if (m_points > qint64(std::numeric_limits<quint32>::max())) {
        qWarning() << Q_FUNC_INFO << m_file.target() << ": more points than a LAS 1.2 file counts";
        m_file.discard();
        return false;
    }
    uchar countBytes[4];
    qToLittleEndian<quint32>(quint32(m_points), countBytes);
    const QByteArray count(reinterpret_cast<const char *>(countBytes), 4);
    QByteArray offsets, bounds;
    // LAS stores the bounds axis by axis, with the maximum ahead of the minimum.
    for (int k = 0; k < 3; ++k) {
        offsets += f64Bytes(m_offset[k]);
        bounds += f64Bytes(m_max[k]) + f64Bytes(m_min[k]);
    }
    // Each point is return 1 of 1, so the first per-return count equals the total.
    return commitWith({{LASHeader::kLegacyCount, count},
                       {LASHeader::kLegacyByReturn, count},
                       {LASHeader::kOffset, offsets},
                       {LASHeader::kBounds, bounds}});
}
