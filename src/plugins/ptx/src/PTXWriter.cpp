/*
 * Turns a stream of column strips into one PTX text file that can hold several scans, each a
 * header followed by its full grid of point lines. open settles whether the lines carry colour,
 * write begins a scan whenever the scan id changes, and finish completes the last grid and commits
 * the file. m_nextColumn ties the steps together: it is the first column of the current scan not
 * yet written, so gaps get filled and strips that go backwards are refused.
 */
#include "PTXWriter.h"

#include "TextPointFormat.h"
#include "VYXchunk.h"

#include <QDebug>

namespace {
const int kDecimals = 4;

// Has the same number of fields as a measured line, 7 with colour and 4 without, so a reader finds
// one layout through the whole file.
QByteArray unmeasured(bool colour)
{
    return colour ? QByteArrayLiteral("0 0 0 0.500000 0 0 0\n")
                  : QByteArrayLiteral("0 0 0 0.500000\n");
}
} // namespace

bool PTXWriter::open(const QString &target, const vyx::ScanLineBlock &first,
                     const ScanSourceProperties &)
{
    if (!first.isOrigin || first.rows <= 0 || first.cols <= 0) {
        qWarning() << Q_FUNC_INFO << target
                   << ": PTX holds gridded scans in the scanner's frame; this data has no grid";
        return false;
    }
    // Decided once from the first block. Later blocks without colour get black, and colour that
    // first appears later is not written.
    m_colour = !first.color.empty();
    m_scan = -1;
    m_dropped = false;
    return m_file.open(target);
}

void PTXWriter::startScan(const vyx::ScanLineBlock &block)
{
    // Must run before m_rows and m_cols change, as the rest of the previous grid is written with
    // its own size and has to precede the new header.
    if (m_scan >= 0)
        fillColumns(m_cols);
    m_scan = block.scanID;
    m_rows = block.rows;
    m_cols = block.cols;
    m_nextColumn = 0;
    const cv::Mat_<double> m = scanoutput::motionOf(block);
    QByteArray head;
    textpoints::appendInt(head, m_cols);
    head.append('\n');
    textpoints::appendInt(head, m_rows);
    head.append('\n');
    auto line = [&head](std::initializer_list<double> values) {
        bool firstValue = true;
        for (double v : values) {
            if (!firstValue)
                head.append(' ');
            textpoints::appendFixed(head, v, 10);
            firstValue = false;
        }
        head.append('\n');
    };
    line({m(0, 3), m(1, 3), m(2, 3)});
    for (int a = 0; a < 3; ++a)
        line({m(0, a), m(1, a), m(2, a)});
    // The file keeps the transform for row vectors: each line is a column of ours.
    for (int c = 0; c < 4; ++c)
        line({m(0, c), m(1, c), m(2, c), m(3, c)});
    m_file.write(head);
}

void PTXWriter::fillColumns(int until)
{
    const QByteArray empty = unmeasured(m_colour);
    QByteArray text;
    for (; m_nextColumn < until; ++m_nextColumn) {
        text.clear();
        for (int r = 0; r < m_rows; ++r)
            text.append(empty);
        m_file.write(text);
    }
}

void PTXWriter::write(const vyx::ScanLineBlock &block)
{
    if (!m_file.isOpen() || block.X.empty())
        return;
    if (!block.isOrigin) {
        qWarning() << Q_FUNC_INFO << "a block without scanner frame is left out of"
                   << m_file.target();
        m_dropped = true;
        return;
    }
    if (block.scanID != m_scan)
        startScan(block);
    const int c0 = block.colStart < 0 ? m_nextColumn : block.colStart;
    const int r0 = block.rowStart < 0 ? 0 : block.rowStart;
    // Strips can only be appended. With 100 grid rows and r0 = 10, a block of 95 rows is refused
    // because only 90 remain. m_nextColumn stays put, so a later fill writes the skipped columns
    // as not measured.
    if (c0 < m_nextColumn || block.X.rows > m_rows - r0) {
        qWarning() << Q_FUNC_INFO << "columns" << c0 << "of scan" << m_scan
                   << "arrive out of order or outside the grid; left out of" << m_file.target();
        m_dropped = true;
        return;
    }
    fillColumns(c0);
    const size_t n = block.X.total();
    // Mask, reflectance and colour are used only when they have one value per point; otherwise the
    // block counts as lacking them.
    const bool masked = block.valid.total() == n;
    const bool intensity = block.reflectance.total() == n;
    const bool colour = m_colour && block.color.total() == n;
    const cv::Mat valid = masked ? block.valid.reshape(1, block.X.rows) : cv::Mat();
    const QByteArray empty = unmeasured(m_colour);
    QByteArray text;
    // Columns past the grid's edge are cut: with 1000 columns, 20 arriving at column 990 leave 10
    // to write.
    const int cols = std::min(block.X.cols, m_cols - c0);
    for (int c = 0; c < cols; ++c) {
        text.clear();
        for (int r = 0; r < m_rows; ++r) {
            // Grid row to block row: with r0 = 10, grid row 12 reads block row 2, and row 9 gives
            // -1, which is outside.
            const int br = r - r0;
            const bool inside = br >= 0 && br < block.X.rows;
            if (!inside || (masked && !valid.at<uchar>(br, c))) {
                text.append(empty);
                continue;
            }
            textpoints::appendFixed(text, block.X(br, c), kDecimals);
            text.append(' ');
            textpoints::appendFixed(text, block.Y(br, c), kDecimals);
            text.append(' ');
            textpoints::appendFixed(text, block.Z(br, c), kDecimals);
            text.append(' ');
            // Reflectance of 0..255 becomes 0..1, so 51 is written as 0.200000.
            textpoints::appendFixed(text, intensity ? block.reflectance(br, c) / 255.0 : 0.5, 6);
            if (m_colour) {
                const cv::Vec3b rgb = colour ? block.color(br, c) : cv::Vec3b(0, 0, 0);
                for (int k = 0; k < 3; ++k) {
                    text.append(' ');
                    textpoints::appendInt(text, rgb[k]);
                }
            }
            text.append('\n');
        }
        m_file.write(text);
    }
    m_nextColumn = c0 + cols;
}

bool PTXWriter::finish()
{
    if (!m_file.isOpen())
        return false;
    // No block got as far as starting a scan, so there is nothing to keep.
    if (m_scan < 0) {
        m_file.discard();
        return false;
    }
    fillColumns(m_cols);
    if (m_dropped)
        qWarning() << Q_FUNC_INFO << m_file.target() << "is written without the blocks left out";
    return m_file.commit();
}
