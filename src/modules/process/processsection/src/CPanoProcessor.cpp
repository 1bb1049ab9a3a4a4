#include "CPanoProcessor.h"
#include "PanoImageFill.h"

#include "CCommand.h"
#include "CCommandScanData.h"
#include "CSplitter.h"
#include "ParallelWorkers.h"
#include "VYXchunk.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QFileInfo>
#include <QImage>

#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

float floatFromBits(quint32 bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A quadratic between the powers of two, exact at them; the grey of points
// without reflectance or colour only needs to rise with the distance.
float approxLog2(float v)
{
    quint32 b;
    std::memcpy(&b, &v, sizeof b);
    const float e = float(int((b >> 23) & 0xFF) - 128);
    const float m = floatFromBits((b & 0x807FFFFFu) | 0x3F800000u);
    return (2.0f - m * 0.33333334f) * m - 0.6666667f + e;
}

int floorHalf(double v)
{
    return int(std::floor(v + 0.5));
}

int wrap(int c, int n)
{
    c %= n;
    return c < 0 ? c + n : c;
}

} // namespace

const float CPanoProcessor::kNoHit = floatFromBits(0x7F666666u);

struct CPanoProcessor::RenderScratch
{
    // Points of a piece in the virtual scan's frame (3 rows) and in polar form.
    cv::Mat pts;
    std::vector<double> polarR, polarA, polarI;
    // First and last row a point draws into; first > last for none.
    std::vector<int> firstRow, lastRow;
    // Per chunk, its points band by band in their order: band b's are
    // order[start[b] ... start[b + 1]).
    struct Sorted
    {
        std::vector<int> start, order;
    };
    std::vector<Sorted> sorted;
};

CPanoProcessor::CPanoProcessor() = default;

CPanoProcessor::~CPanoProcessor()
{
    wait();
}

void CPanoProcessor::beginBurst()
{
    // Thread priorities of QThread do not reach the scheduler here; a nice
    // value does.
    setpriority(PRIO_PROCESS, id_t(gettid()), 10);
}

std::shared_ptr<ElementScan> CPanoProcessor::scan() const
{
    return std::dynamic_pointer_cast<ElementScan>(getElement());
}

bool CPanoProcessor::initNewScan()
{
    try {
        std::shared_ptr<ElementScan> s = scan();
        if (!s)
            throw std::runtime_error("element is not a scan");
        const qint64 types = s->getPanoLayerTypes();
        const bool points = (types & ktdefs::TCL_PANOPOINTS) != 0;
        const QString background = s->getPanoBackgroundImage().trimmed();
        QImage image;
        if (!background.isEmpty() && QFileInfo(background).isFile())
            image.load(background);
        if (!image.isNull()) {
            qDebug() << "Image R/C From BackGroundImage: " << s->getRowCount() << s->getColCount();
            if (!points) {
                s->setRowCount(image.height());
                s->setColCount(image.width());
            }
        } else {
            qDebug() << "Image R/C Init: " << s->getRowCount() << s->getColCount();
        }
        const qint64 rows = s->getRowCount(), cols = s->getColCount();
        // The images of one panorama are allocated at once; a size beyond
        // what an image can address is bad input, not a reason to crash.
        if (rows <= 0 || cols <= 0 || rows > 100000 || cols > 200000)
            throw std::runtime_error("panorama size out of range");
        const int R = int(rows), C = int(cols);
        if (!image.isNull()) {
            const QImage scaled =
                image.scaled(C, R, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const QImage rgb = scaled.convertToFormat(QImage::Format_RGB888);
            const QImage grey = scaled.convertToFormat(QImage::Format_Grayscale8);
            color.create(R, C, CV_8UC3);
            reflectance.create(R, C, CV_8UC1);
            for (int r = 0; r < R; ++r) {
                std::memcpy(color.ptr(r), rgb.constScanLine(r), size_t(C) * 3);
                std::memcpy(reflectance.ptr(r), grey.constScanLine(r), size_t(C));
            }
        } else {
            reflectance = filledImage(R, C, CV_8UC1, 0.0, getThreads());
            color = filledImage(R, C, CV_8UC3, 0.0, getThreads());
        }
        if (points) {
            qDebug() << "Image P/D Init: " << R << C;
            X = filledImage(R, C, CV_64FC1, 0.0, getThreads());
            Y = filledImage(R, C, CV_64FC1, 0.0, getThreads());
            Z = filledImage(R, C, CV_64FC1, 0.0, getThreads());
            depth = filledImage(R, C, CV_32FC1, double(kNoHit), getThreads());
        }
        return true;
    } catch (const std::exception &e) {
        qWarning() << "CPanoProcessor::initNewScan"
                   << "We got an Error" << e.what();
        setTryStop(true);
        return false;
    }
}

// What one block's drawing shares between its steps: the scan's limits and
// layers, the block's motion into the virtual scan and its layers, the
// image's layers and the bands the image is drawn in.
struct CPanoProcessor::RenderPass
{
    double minR = 0, maxR = 0;
    int R = 0, C = 0;
    double size = 0;
    bool flagR = false, flagC = false, flagP = false;
    cv::Mat M; // block frame to the virtual scan's
    int n = 0;
    cv::Mat rowX, rowY, rowZ;
    double rpr = 0, cpr = 0;
    std::vector<double> sinRow;
    double lo = 0, hi = 0;
    const uchar *valid = nullptr;
    const cv::Vec3b *blockColour = nullptr;
    const uchar *blockRefl = nullptr;
    float *dep = nullptr;
    uchar *refl = nullptr;
    cv::Vec3b *col = nullptr;
    double *ox = nullptr, *oy = nullptr, *oz = nullptr;
    // The pixel rule keeps the earlier of two near-equal points, so a pixel
    // must see its points in block order. The points are sorted into bands
    // of rows, each band's list in block order, and the bands are drawn side
    // by side: every pixel sees the points of a single pass in the same
    // order, whatever the number of threads. A large block is taken in
    // pieces, one after the other, so the sorting needs the same memory
    // however large the blocks a source sends.
    static constexpr int bandRows = 4;
    static constexpr int chunk = 8192;
    static constexpr int piece = 64 * chunk;
    int bands = 0;
};

void CPanoProcessor::renderBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    std::shared_ptr<ElementScan> s = scan();
    if (isTryStop() || !block || !s || block->X.empty() || X.empty() || depth.empty())
        return;
    RenderPass pass;
    pass.minR = std::max(0.05, s->getScanRangeMin());
    pass.maxR = s->getScanRangeMax();
    TicTocHelper timer{QString()};
    if (!preparePass(*s, *block, pass))
        return;
    reserveScratch(size_t(std::min(pass.n, RenderPass::piece)));
    for (int p0 = 0; p0 < pass.n && !isTryStop(); p0 += RenderPass::piece) {
        const int m = std::min(pass.n - p0, RenderPass::piece);
        const int chunks = (m + RenderPass::chunk - 1) / RenderPass::chunk;
        if (!sortPiece(pass, p0, m, chunks))
            break;
        drawPiece(pass, p0, chunks);
    }
    timer.setText(QStringLiteral("PanoRender: %1 -> %2 R|C|P: %3 %4 %5")
                      .arg(pass.minR)
                      .arg(pass.maxR)
                      .arg(int(pass.flagR))
                      .arg(int(pass.flagC))
                      .arg(int(pass.flagP)));
}

// The pass over a block of the scan; false when the block holds no point.
bool CPanoProcessor::preparePass(const ElementScan &s, const vyx::ScanLineBlock &block,
                                 RenderPass &pass)
{
    pass.R = depth.rows;
    pass.C = depth.cols;
    pass.size = s.getPanoPointSize();
    const qint64 types = s.getPanoLayerTypes();
    pass.flagR = (types & ktdefs::TCL_PANOREFLECTION) != 0;
    pass.flagC = (types & ktdefs::TCL_PANOCOLOR) != 0;
    pass.flagP = (types & ktdefs::TCL_PANOPOINTS) != 0;

    cv::Mat pose = s.getMotion();
    pose = pose.rows == 4 && pose.cols == 4 ? pose : cv::Mat::eye(4, 4, CV_64F);
    pose.convertTo(pose, CV_64F);
    cv::Mat motion = block.motion.rows == 4 && block.motion.cols == 4
                         ? cv::Mat(block.motion)
                         : cv::Mat(cv::Mat::eye(4, 4, CV_64F));
    pass.M = cv::invertMotion(pose) * motion;
    // Coordinates as one row each; transformed chunk by chunk below.
    const int n = int(block.X.total());
    pass.n = n;
    if (n == 0)
        return false;
    auto row = [n](const cv::Mat &m) {
        if (m.total() != size_t(n))
            return cv::Mat();
        return m.isContinuous() ? m.reshape(1, 1) : m.clone().reshape(1, 1);
    };
    pass.rowX = row(block.X);
    pass.rowY = row(block.Y);
    pass.rowZ = row(block.Z);

    pass.rpr = pass.R / M_PI;
    pass.cpr = pass.C / (2.0 * M_PI);
    if (pass.size > 0) {
        pass.sinRow.resize(size_t(pass.R));
        for (int j = 0; j < pass.R; ++j)
            pass.sinRow[size_t(j)] = std::cos(M_PI / 2.0 - j / pass.rpr);
    }
    pass.lo = std::log(1.5) / std::log(2.0);
    pass.hi = std::log(101.0) / std::log(2.0);

    const bool hasValid = block.valid.total() == size_t(n);
    const bool hasColour = block.color.total() == size_t(n);
    const bool hasRefl = block.reflectance.total() == size_t(n);
    pass.valid = hasValid ? block.valid.ptr<uchar>() : nullptr;
    pass.blockColour = hasColour ? block.color.ptr<cv::Vec3b>() : nullptr;
    pass.blockRefl = hasRefl ? block.reflectance.ptr<uchar>() : nullptr;
    pass.dep = depth.ptr<float>();
    pass.refl = reflectance.ptr<uchar>();
    pass.col = color.ptr<cv::Vec3b>();
    pass.ox = X.ptr<double>();
    pass.oy = Y.ptr<double>();
    pass.oz = Z.ptr<double>();
    pass.bands = (pass.R + RenderPass::bandRows - 1) / RenderPass::bandRows;
    return true;
}

// Kept from block to block: fresh memory for every block would be cleared
// and faulted in again on this thread alone.
void CPanoProcessor::reserveScratch(size_t most)
{
    if (!m_scratch)
        m_scratch = std::make_unique<RenderScratch>();
    RenderScratch &scratch = *m_scratch;
    if (scratch.pts.cols < int(most))
        scratch.pts.create(3, int(most), CV_64F);
    if (scratch.polarR.size() < most) {
        scratch.polarR.resize(most);
        scratch.polarA.resize(most);
        scratch.polarI.resize(most);
        scratch.firstRow.resize(most);
        scratch.lastRow.resize(most);
    }
    scratch.sorted.resize(size_t(RenderPass::piece / RenderPass::chunk));
}

// The piece's chunks moved, made polar and sorted into bands on every
// core; false when a stop came first.
bool CPanoProcessor::sortPiece(const RenderPass &pass, int p0, int m, int chunks)
{
    const int threads = std::max(1, std::min(getThreads(), chunks));
    std::atomic<int> next{0};
    std::atomic<bool> stopped{false};
    runWorkers(threads, [&](int, int) {
        for (int b; (b = next++) < chunks;) {
            if (isTryStop()) {
                stopped = true;
                return;
            }
            sortChunk(pass, p0, m, b);
        }
    });
    return !stopped;
}

void CPanoProcessor::sortChunk(const RenderPass &pass, int p0, int m, int b)
{
    RenderScratch &scratch = *m_scratch;
    const int i0 = b * RenderPass::chunk, i1 = std::min(m, i0 + RenderPass::chunk);
    std::vector<int> &start = scratch.sorted[size_t(b)].start;
    start.assign(size_t(pass.bands) + 1, 0);
    {
        vyx::ScanLineBlock part;
        part.X = pass.rowX.colRange(p0 + i0, p0 + i1);
        if (!pass.rowY.empty() && !pass.rowZ.empty()) {
            part.Y = pass.rowY.colRange(p0 + i0, p0 + i1);
            part.Z = pass.rowZ.colRange(p0 + i0, p0 + i1);
        }
        cv::Mat out = scratch.pts.colRange(i0, i1);
        part.getXYZTransformed(out, pass.M, false);
    }
    // Small runs: the conversion then stays on this thread.
    for (int s0 = i0; s0 < i1; s0 += 1000) {
        const int s1 = std::min(i1, s0 + 1000);
        cv::Mat polar = cv::Points2Polar(scratch.pts.colRange(s0, s1));
        normalizePolarAngles(polar, 0.0);
        const size_t bytes = size_t(s1 - s0) * sizeof(double);
        std::memcpy(&scratch.polarR[size_t(s0)], polar.ptr<double>(0), bytes);
        std::memcpy(&scratch.polarA[size_t(s0)], polar.ptr<double>(1), bytes);
        std::memcpy(&scratch.polarI[size_t(s0)], polar.ptr<double>(2), bytes);
    }
    for (int i = i0; i < i1; ++i) {
        int j0 = 0, j1 = -1;
        const double r = scratch.polarR[size_t(i)];
        if (!(pass.valid && pass.valid[p0 + i] == 0) && !(r > pass.maxR || r < pass.minR)) {
            const double inc = scratch.polarI[size_t(i)];
            if (pass.size <= 0) {
                const int j = floorHalf(inc * pass.rpr);
                if (j >= 0 && j < pass.R)
                    j0 = j1 = j;
            } else {
                const double h = (pass.size / 2.0) / r;
                j0 = std::max(floorHalf((inc - h) * pass.rpr), 1);
                j1 = std::min(floorHalf((inc + h) * pass.rpr), pass.R - 2);
            }
        }
        scratch.firstRow[size_t(i)] = j0;
        scratch.lastRow[size_t(i)] = j1;
        if (j0 <= j1)
            for (int band = j0 / RenderPass::bandRows; band <= j1 / RenderPass::bandRows; ++band)
                ++start[size_t(band) + 1];
    }
    for (int band = 0; band < pass.bands; ++band)
        start[size_t(band) + 1] += start[size_t(band)];
    std::vector<int> &order = scratch.sorted[size_t(b)].order;
    order.resize(size_t(start[size_t(pass.bands)]));
    std::vector<int> at(start.begin(), start.end() - 1);
    for (int i = i0; i < i1; ++i) {
        const int j0 = scratch.firstRow[size_t(i)], j1 = scratch.lastRow[size_t(i)];
        if (j0 <= j1)
            for (int band = j0 / RenderPass::bandRows; band <= j1 / RenderPass::bandRows; ++band)
                order[size_t(at[size_t(band)]++)] = i;
    }
}

// The piece's bands drawn side by side, each band's points chunk by chunk
// in block order.
void CPanoProcessor::drawPiece(const RenderPass &pass, int p0, int chunks)
{
    std::atomic<int> next{0};
    runWorkers(std::max(1, std::min(getThreads(), pass.bands)), [&](int, int) {
        for (int band; (band = next++) < pass.bands;) {
            if (isTryStop())
                return;
            drawBand(pass, p0, chunks, band);
        }
    });
}

void CPanoProcessor::drawBand(const RenderPass &pass, int p0, int chunks, int band)
{
    const RenderScratch &scratch = *m_scratch;
    const int R = pass.R, C = pass.C;
    const float *dep = pass.dep;
    const int r0 = band * RenderPass::bandRows, r1 = std::min(R, r0 + RenderPass::bandRows) - 1;
    for (int b = 0; b < chunks; ++b) {
        const RenderScratch::Sorted &part = scratch.sorted[size_t(b)];
        for (int e = part.start[size_t(band)]; e < part.start[size_t(band) + 1]; ++e) {
            const int i = part.order[size_t(e)];
            const double r = scratch.polarR[size_t(i)];
            const double a = scratch.polarA[size_t(i)];
            if (pass.size <= 0) {
                const int j = scratch.firstRow[size_t(i)];
                const int c = wrap((C - 1) - floorHalf(a * pass.cpr), C);
                const size_t p = size_t(j) * size_t(C) + size_t(c);
                if (r > double(dep[p]) - 0.001)
                    continue;
                writePixel(pass, p0, i, p, r);
                continue;
            }
            const double h = (pass.size / 2.0) / r;
            const int jlo = std::max(scratch.firstRow[size_t(i)], r0);
            const int jhi = std::min(scratch.lastRow[size_t(i)], r1);
            for (int j = jlo; j <= jhi; ++j) {
                const double hj = h / pass.sinRow[size_t(j)];
                const int clo = (C - 1) - floorHalf((a + hj) * pass.cpr);
                int chi = (C - 1) - floorHalf((a - hj) * pass.cpr);
                // Near the poles a patch can span the whole circle; each
                // column is visited once.
                chi = std::min(chi, clo + C - 1);
                for (int c = clo; c <= chi; ++c) {
                    const size_t p = size_t(j) * size_t(C) + size_t(wrap(c, C));
                    if (r > double(dep[p]) - 0.01)
                        continue;
                    writePixel(pass, p0, i, p, r);
                }
            }
        }
    }
}

// Point i of the piece starting at p0 (point p0 + i of the block) at range
// r into pixel p of every layer the scan asks for.
void CPanoProcessor::writePixel(const RenderPass &pass, int p0, int i, size_t p, double r)
{
    const int k = p0 + i;
    const cv::Mat &pts = m_scratch->pts;
    pass.dep[p] = float(r);
    if (pass.flagC) {
        if (pass.blockColour) {
            pass.col[p] = pass.blockColour[k];
        } else if (pass.blockRefl) {
            pass.col[p] = cv::Vec3b(pass.blockRefl[k], pass.blockRefl[k], pass.blockRefl[k]);
        } else {
            uchar rgb[3];
            ktdefs::gray2RGB(approxLog2(float(r + 1.0)), pass.lo, pass.hi, rgb, nullptr);
            pass.col[p] = cv::Vec3b(rgb[0], rgb[1], rgb[2]);
        }
    }
    if (pass.flagR) {
        if (pass.blockRefl)
            pass.refl[p] = pass.blockRefl[k];
        else if (pass.blockColour)
            pass.refl[p] = uchar(
                (int(pass.blockColour[k][0]) + pass.blockColour[k][1] + pass.blockColour[k][2]) /
                3);
        else
            pass.refl[p] = 0;
    }
    if (pass.flagP) {
        pass.ox[p] = pts.ptr<double>(0)[i];
        pass.oy[p] = pts.ptr<double>(1)[i];
        pass.oz[p] = pts.ptr<double>(2)[i];
    }
}

void normalizePolarAngles(cv::Mat &polar, double lower)
{
    const double turn = 2.0 * M_PI, upper = lower + turn;
    auto fix = [&](double &a) {
        if (!std::isfinite(a))
            return;
        if (a < lower)
            a += std::ceil((lower - a) / turn) * turn;
        if (a > upper)
            a -= std::ceil((a - upper) / turn) * turn;
    };
    if (polar.type() == CV_64FC1 && polar.rows == 3) {
        for (int c = 0; c < polar.cols; ++c)
            fix(polar.at<double>(1, c));
    } else if (polar.type() == CV_64FC3) {
        for (int r = 0; r < polar.rows; ++r)
            for (int c = 0; c < polar.cols; ++c)
                fix(polar.at<cv::Vec3d>(r, c)[1]);
    }
}
