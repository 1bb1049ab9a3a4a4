#pragma once

#include "CBase.h"
#include "CCommandScanData.h"
#include "CSplitterMultiCast.h"
#include "elements/Elements.h"
#include "VYXchunk.h"
#include "VYXx.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <memory>

namespace convertfixture {

// A node that plays the graph driver: everything it sends reaches the splitter
// as the driver's sends do.
class Feeder : public CBase
{
public:
    Feeder() : CBase(ComponentType::Main) {}
    bool compute(std::shared_ptr<CCommand>) override { return true; }
    void feed(std::shared_ptr<vyx::ScanLineBlock> block)
    {
        auto command = std::make_shared<CCommandScanData>(CommandType::ScanData);
        command->block = block;
        send(command);
    }
};

// Cell (r, c) of ordered scan s: a smooth surface, so the neighbourhood
// filters leave it alone, with reflectance and colour that name the cell.
inline double cellX(int s, int r, int c)
{
    return 2.0 + 0.01 * c + s;
}
inline double cellY(int s, int r, int c)
{
    return -1.0 + 0.01 * r;
}
inline double cellZ(int s, int r, int c)
{
    return 0.5 + 0.001 * (r + c);
}
inline uchar cellReflectance(int s, int r, int c)
{
    return uchar((r * 7 + c * 3 + s) % 256);
}
inline cv::Vec3b cellColor(int s, int r, int c)
{
    return cv::Vec3b(uchar(r % 256), uchar(c % 256), uchar(40 + s));
}
// Cells at the origin are "not measured" in PTX files.
inline bool cellMissing(int s, int r, int c)
{
    return (r + 2 * c + s) % 11 == 0;
}

// Block of columns c0..c1 of ordered scan s of rows x cols.
inline std::shared_ptr<vyx::ScanLineBlock> orderedBlock(int s, int rows, int cols, int c0, int c1)
{
    auto b = std::make_shared<vyx::ScanLineBlock>();
    const int n = c1 - c0 + 1;
    b->X = cv::Mat_<double>(rows, n);
    b->Y = cv::Mat_<double>(rows, n);
    b->Z = cv::Mat_<double>(rows, n);
    b->reflectance = cv::Mat_<uchar>(rows, n);
    b->color = cv::Mat_<cv::Vec3b>(rows, n);
    b->valid = cv::Mat_<uchar>(rows, n);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i) {
            const int c = c0 + i;
            const bool off = cellMissing(s, r, c);
            b->X(r, i) = off ? 0 : cellX(s, r, c);
            b->Y(r, i) = off ? 0 : cellY(s, r, c);
            b->Z(r, i) = off ? 0 : cellZ(s, r, c);
            b->reflectance(r, i) = cellReflectance(s, r, c);
            b->color(r, i) = cellColor(s, r, c);
            b->valid(r, i) = off ? 0 : 1;
        }
    b->rowStart = 0;
    b->rowEnd = rows - 1;
    b->colStart = c0;
    b->colEnd = c1;
    b->rows = rows;
    b->cols = cols;
    b->scanID = s;
    b->scanName = QStringLiteral("scan%1").arg(s);
    b->isOrigin = true;
    b->motion = cv::Mat_<double>::eye(4, 4);
    b->pointAccuracy = 0.002;
    return b;
}

// PTX text of ordered scans of the sizes given, cells as above; scan s
// stands at (100 s, 5, 0).
inline QByteArray ptxText(const QList<QPair<int, int>> &sizes)
{
    QByteArray out;
    QTextStream t(&out);
    t.setRealNumberPrecision(17);
    for (int s = 0; s < sizes.size(); ++s) {
        const int rows = sizes[s].first, cols = sizes[s].second;
        t << cols << "\n" << rows << "\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
        t << "1 0 0 0\n0 1 0 0\n0 0 1 0\n" << 100 * s << " 5 0 1\n";
        for (int c = 0; c < cols; ++c)
            for (int r = 0; r < rows; ++r) {
                if (cellMissing(s, r, c)) {
                    t << "0 0 0 0 0 0 0\n";
                    continue;
                }
                const cv::Vec3b col = cellColor(s, r, c);
                t << cellX(s, r, c) << ' ' << cellY(s, r, c) << ' ' << cellZ(s, r, c) << ' '
                  << cellReflectance(s, r, c) / 255.0 << ' ' << col[0] << ' ' << col[1] << ' '
                  << col[2] << "\n";
            }
    }
    t.flush();
    return out;
}

// A conversion element writing scan s to folder/scan<s>.vyx, with an empty
// index folder/index.vyxx.
inline std::shared_ptr<ElementConvert> convertElement(const QString &folder, int scans)
{
    auto e = std::make_shared<ElementConvert>();
    QStringList outputs;
    for (int s = 0; s < scans; ++s)
        outputs << QDir(folder).filePath(QStringLiteral("scan%1.vyx").arg(s));
    e->setScanFiles(outputs);
    e->setMaxError(0.0005);
    e->setVYXCompression(2.0);
    e->setBlockCol(256);
    e->setBlockRow(0);
    e->setPreviewCols(100);
    e->setPreviewRows(50);
    e->setCubeSize(10);
    auto index = std::make_shared<vyx::VYXx>();
    index->createNew(QDir(folder).filePath(QStringLiteral("index.vyxx")));
    e->setVYXx(index);
    return e;
}

} // namespace convertfixture
