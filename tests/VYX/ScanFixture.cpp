/*
 * Computes scan blocks from formulas and writes them through VYXWriter for the format tests. The
 * cell values depend only on the row and column within the whole scan, so neighbouring blocks
 * continue each other and repeated runs give the same data. writeScan goes through the blocks
 * column by column and keeps a copy of each, while FileSizeLimit lowers the process's limit and
 * puts the old one back.
 */
#include "ScanFixture.h"

#include "VYXwriter.h"

#include <cmath>
#include <csignal>

namespace vyxtest {

std::shared_ptr<vyx::ScanLineBlock> makeBlock(int rowStart, int colStart, int rows, int cols)
{
    auto b = std::make_shared<vyx::ScanLineBlock>();
    b->rowStart = rowStart;
    b->rowEnd = rowStart + rows - 1;
    b->colStart = colStart;
    b->colEnd = colStart + cols - 1;
    b->X.create(rows, cols);
    b->Y.create(rows, cols);
    b->Z.create(rows, cols);
    b->reflectance.create(rows, cols);
    b->color.create(rows, cols);
    b->valid.create(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int gr = rowStart + r, gc = colStart + c;
            // In row 0 this empties columns 0, 7, 14; in row 1 it starts at column 4, as 31 + 4 =
            // 35.
            const bool empty = (gr * 31 + gc) % 7 == 0;
            // The range stays between 2 and 8, so a valid cell never lands on the origin, which
            // marks empty ones.
            const double az = gc * 0.01, el = gr * 0.005 - 0.5,
                         range = 5.0 + 3.0 * std::sin(gr * 0.05 + gc * 0.03);
            b->X(r, c) = empty ? 0.0 : range * std::cos(el) * std::cos(az);
            b->Y(r, c) = empty ? 0.0 : range * std::cos(el) * std::sin(az);
            b->Z(r, c) = empty ? 0.0 : range * std::sin(el);
            b->valid(r, c) = empty ? 0 : 1;
            b->reflectance(r, c) = uchar((gr * 7 + gc * 13) & 0xff);
            b->color(r, c) = cv::Vec3b(uchar(gr & 0xff), uchar(gc & 0xff), uchar((gr + gc) & 0xff));
        }
    return b;
}

std::vector<std::shared_ptr<vyx::ScanLineBlock>> writeScan(const QString &path, int blockRows,
                                                           int blockCols, int size, float version,
                                                           bool withIndex)
{
    std::vector<std::shared_ptr<vyx::ScanLineBlock>> written;
    vyx::VYXWriter writer(version, 3);
    writer.setWriteIndex(withIndex);
    if (!writer.createNewVYXFile(path, false))
        return {};
    for (int bc = 0; bc < blockCols; ++bc)
        for (int br = 0; br < blockRows; ++br) {
            auto b = makeBlock(br * size, bc * size, size, size);
            if (writer.writeScanLineBlock(b) <= 0)
                return {};
            auto copy = std::make_shared<vyx::ScanLineBlock>();
            b->copyTo(copy);
            written.push_back(copy);
        }
    if (!writer.close())
        return {};
    return written;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_old);
    // Only the soft limit is lowered; with the hard limit kept, the destructor may raise it again.
    rlimit limit = m_old;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_old);
}

} // namespace vyxtest
