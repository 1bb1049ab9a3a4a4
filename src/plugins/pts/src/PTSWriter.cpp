/*
 * Turns blocks of points into text lines, one block at a time. The target's suffix, the layers of
 * the first block and the separator property fix the line format when the file is opened, so that
 * comes before any write. Each write adds its lines to a running total, which finishing a PTS file
 * puts over the blanks at its start.
 */
#include "PTSWriter.h"

#include "TextPointFormat.h"
#include "VYXchunk.h"

#include <QDebug>
#include <QFileInfo>

namespace {
// Room for any 64-bit count; the rest of the line stays blank.
const int kCountWidth = 20;
const int kDecimals = 4;
} // namespace

bool PTSWriter::open(const QString &target, const vyx::ScanLineBlock &first,
                     const ScanSourceProperties &properties)
{
    m_pts = QFileInfo(target).suffix().compare(QStringLiteral("pts"), Qt::CaseInsensitive) == 0;
    m_intensity = !first.reflectance.empty();
    m_colour = !first.color.empty();
    m_points = 0;
    m_sep = ' ';
    const QString sep = properties.value(QStringLiteral("ssp_xyzseparator")).toString();
    // A separator that could be part of a number is refused, as are control characters such as a
    // tab: the blank stays, and PTS files keep it regardless.
    if (!m_pts && !sep.isEmpty() && sep.at(0).toLatin1() > ' ' && !sep.at(0).isLetterOrNumber() &&
        sep.at(0) != QLatin1Char('.') && sep.at(0) != QLatin1Char('-') &&
        sep.at(0) != QLatin1Char('+'))
        m_sep = sep.at(0).toLatin1();
    if (!m_file.open(target))
        return false;
    if (m_pts)
        m_file.write(QByteArray(kCountWidth, ' ') + '\n');
    return true;
}

void PTSWriter::write(const vyx::ScanLineBlock &block)
{
    if (!m_file.isOpen())
        return;
    QByteArray text;
    text.reserve(int(block.X.total()) * 48);
    qint64 n = 0;
    // Counts lines as they are appended, so the total matches the text rather than the block's
    // cells.
    scanoutput::forEachPoint(block, true, [&](const scanoutput::Point &p) {
        textpoints::appendFixed(text, p.x, kDecimals);
        text.append(m_sep);
        textpoints::appendFixed(text, p.y, kDecimals);
        text.append(m_sep);
        textpoints::appendFixed(text, p.z, kDecimals);
        // For PTS, 0 becomes -2048, 128 becomes 2056 - 2048 = 8 and 255 becomes 2047.
        if (m_intensity) {
            text.append(m_sep);
            // PTS intensities run from -2048 to 2047, XYZ ones from 0 to 255.
            textpoints::appendInt(text, m_pts ? qRound(p.intensity * 4095.0 / 255.0) - 2048
                                              : p.intensity);
        }
        if (m_colour)
            for (int k = 0; k < 3; ++k) {
                text.append(m_sep);
                textpoints::appendInt(text, p.colour[k]);
            }
        text.append('\n');
        ++n;
    });
    m_file.write(text);
    m_points += n;
}

bool PTSWriter::finish()
{
    if (!m_pts)
        return commitWith({});
    QByteArray count = QByteArray::number(m_points);
    // Padding to the placeholder's width keeps the line end in place: 1500 gets 16 blanks.
    count.append(QByteArray(kCountWidth - count.size(), ' '));
    return commitWith({{0, count}});
}
