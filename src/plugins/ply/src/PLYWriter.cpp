/*
 * Writes exported points as fixed-size binary records behind a text header. The first block
 * decides in open whether intensity and colour exist, and those flags then set both the header
 * lines and the record length of each later block. Points are counted while they are written, and
 * finish puts the total into the blanks reserved in the header.
 */
#include "PLYWriter.h"

#include "VYXchunk.h"

#include <QtEndian>

#include <cstring>

namespace {
// The largest qint64 has 19 digits, so any count fits without moving the bytes after it.
const int kCountWidth = 20;
} // namespace

bool PLYWriter::open(const QString &target, const vyx::ScanLineBlock &first,
                     const ScanSourceProperties &)
{
    m_intensity = !first.reflectance.empty();
    m_colour = !first.color.empty();
    m_points = 0;
    if (!m_file.open(target))
        return false;
    QByteArray head = "ply\nformat binary_little_endian 1.0\ncomment exported point cloud\n"
                      "element vertex ";
    m_countOffset = head.size();
    head += QByteArray(kCountWidth, ' ') + "\nproperty double x\nproperty double y\n"
                                           "property double z\n";
    if (m_intensity)
        head += "property uchar intensity\n";
    if (m_colour)
        head += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    head += "end_header\n";
    m_file.write(head);
    return true;
}

void PLYWriter::write(const vyx::ScanLineBlock &block)
{
    if (!m_file.isOpen())
        return;
    // 24 bytes of position, then the optional bytes without padding: 28 with both, 27 with colour
    // alone, whose red then sits at byte 24.
    const int record = 24 + (m_intensity ? 1 : 0) + (m_colour ? 3 : 0);
    QByteArray data;
    data.reserve(int(block.X.total()) * record);
    qint64 n = 0;
    scanoutput::forEachPoint(block, true, [&](const scanoutput::Point &p) {
        uchar rec[28];
        const double xyz[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k) {
            quint64 bits;
            std::memcpy(&bits, &xyz[k], 8);
            qToLittleEndian(bits, rec + 8 * k);
        }
        int at = 24;
        if (m_intensity)
            rec[at++] = p.intensity;
        if (m_colour)
            for (int k = 0; k < 3; ++k)
                rec[at++] = p.colour[k];
        data.append(reinterpret_cast<const char *>(rec), record);
        // Counted per appended record, so the header's count matches the data even where a block
        // yields fewer points than it has cells.
        ++n;
    });
    m_file.write(data);
    m_points += n;
}

bool PLYWriter::finish()
{
    return commitWith({{m_countOffset, QByteArray::number(m_points)}});
}
