#pragma once

#include "ScanSourceBase.h"

#include <QString>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

// A reader of clouds without grid or scanner frame: each cloud is one row of
// points in project coordinates, served whole, in chunks of points, to the
// conversion of unordered points. The plug-in tells how many points a cloud
// has and reads a range of them; the chunking lives here.
class PointCloudSource : public ScanSourceBase
{
public:
    using ScanSourceBase::ScanSourceBase;

    void getRowsCols(qint64 id, int &rows, int &cols) override;
    void getScanMotion(qint64 id, cv::Mat &motion) override;
    // The block's column range names the points; -1 asks for the next
    // "ssp_xyzPointNumBlockSize" points. A block holds at most kMaxChunk.
    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override;

    // Points in one block at the most, so that one block stays a sane allocation.
    static constexpr qint64 kMaxChunk = qint64(1) << 24;

protected:
    // Points of cloud id, -1 when there is no such cloud.
    virtual qint64 pointCount(qint64 id) = 0;
    // Reads points first..last of the loaded cloud id into block, whose
    // layers it makes (scanblock::createLayers); a status.
    virtual int readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block) = 0;
    // Asked when a block past the last point ends cloud id, after every
    // point was read; a status: a reader that will not stand by what it
    // skipped fails the cloud here.
    virtual int endOfCloud(qint64) { return kSuccess; }
};

namespace pointranges {

// The values one channel (intensity, colour) takes in a file, gathered over
// its points: files say nothing of the range their writer used, the values do.
struct ValueSpan
{
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool fractions = false; // some value has a fractional part
    qint64 count = 0;
    // Values below 0: no colour range holds them, so they are clipped.
    qint64 negative = 0;

    void add(double v)
    {
        if (!std::isfinite(v))
            return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        fractions = fractions || v != std::floor(v);
        ++count;
        negative += v < 0.0 ? 1 : 0;
    }
    void add(const ValueSpan &other)
    {
        if (other.count == 0)
            return;
        lo = std::min(lo, other.lo);
        hi = std::max(hi, other.hi);
        fractions = fractions || other.fractions;
        count += other.count;
        negative += other.negative;
    }
};

// The range [lo, hi] that is spread over the bytes 0..255.
struct ByteRange
{
    double lo = 0.0, hi = 255.0;

    uchar operator()(double v) const
    {
        return hi > lo ? cv::saturate_cast<uchar>((v - lo) * 255.0 / (hi - lo))
                       : cv::saturate_cast<uchar>(v);
    }
    QString text() const { return QStringLiteral("%1..%2").arg(lo).arg(hi); }
};

// A colour value as a byte. Spread over the format's full 16 bits, a colour
// is an 8-bit one widened, by writers that shift it (255 as 65280) and by
// those that scale it (255 as 65535): its high byte is the colour of both,
// where spreading the range made 254 of the first. Other ranges are spread.
inline uchar colourByte(const ByteRange &range, double v)
{
    if (range.lo == 0.0 && range.hi == 65535.0)
        return cv::saturate_cast<uchar>(std::floor(v / 256.0));
    return range(v);
}

// The range intensities were written in, from the values: 0..1 for
// fractions up to 1 (or any value up to 1 of a floating type), the signed
// 12 bits of -2048..2047 for values below 0 within them, otherwise the
// smallest of 8, 12 and 16 bits that holds them. signedTwelveBits says the
// format's own range is -2048..2047 (PTS): values beyond 8 bits within it
// keep that range even when none is negative.
ByteRange intensityRange(const ValueSpan &seen, bool floatingType, bool signedTwelveBits);
// The range colour values were written in: 0..1 for fractions up to 1 (or
// any value up to 1 of a floating type), else 8 or 16 bits.
ByteRange colourRange(const ValueSpan &seen, bool floatingType);
// What a log line says of a span: "-3 to 250", or "no values".
QString spanText(const ValueSpan &seen);

} // namespace pointranges
