/*
 * Serves each cloud as one row of points, cut into chunks. A block without a start column
 * continues at nextPart(), which readScanLineBlock moves on after each successful read, so
 * repeated calls walk through the cloud until an empty block ends it through endOfCloud(). The
 * pointranges functions work out from the values seen in a file which number range its intensities
 * or colours were written in.
 */
#include "PointCloudSource.h"

#include "VYXchunk.h"

#include <QDebug>

#include <limits>

void PointCloudSource::getRowsCols(qint64 id, int &rows, int &cols)
{
    // A cloud is one row of points; counts beyond an int are cut to the
    // largest, the blocks carry their own ranges.
    const qint64 points = pointCount(id);
    // An empty cloud still has its one row, with no columns; 0 rows means there is no such cloud.
    rows = points >= 0 ? 1 : 0;
    cols = points >= 0 ? int(std::min<qint64>(points, std::numeric_limits<int>::max())) : 0;
}

void PointCloudSource::getScanMotion(qint64 id, cv::Mat &motion)
{
    motion = pointCount(id) >= 0 ? cv::Mat(cv::Mat::eye(4, 4, CV_64F)) : cv::Mat();
}

int PointCloudSource::readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    const qint64 points = pointCount(id);
    if (points < 0 || id != loadedScan()) {
        qWarning() << Q_FUNC_INFO << getName() << ": cloud" << id << "is not loaded";
        return kReadError;
    }
    if (!block)
        block = std::make_shared<vyx::ScanLineBlock>();

    qint64 first = block->colStart, last = block->colEnd;
    if (first < 0) {
        constexpr double kDefaultChunk = 1 << 20;
        const double wanted = properties()
                                  .value(QStringLiteral("ssp_xyzPointNumBlockSize"), kDefaultChunk)
                                  .toDouble();
        // Bounded while still a double: a cast of NaN or of 1e300 to an
        // integer is undefined (and came out as blocks of one point).
        const qint64 chunk = std::isfinite(wanted)
                                 ? qint64(std::clamp(wanted, 1.0, double(kMaxChunk)))
                                 : qint64(kDefaultChunk);
        first = nextPart();
        last = first + chunk - 1;
    } else if (last < 0) {
        // A start without an end asks for as many points as one block may hold.
        last = first + kMaxChunk - 1;
    }
    // Both ends are inclusive. With 2500000 points and the default chunk of 1048576, the third
    // block asks for 2097152 to 3145727 and is cut to 2499999.
    last = std::min(last, points - 1);
    last = std::min(last, first + kMaxChunk - 1);

    scanblock::releaseLayers(*block);
    block->scanID = id;
    block->scanName = getScanName(id);
    int rows = 0, cols = 0;
    getRowsCols(id, rows, cols);
    block->rows = rows;
    block->cols = cols;
    block->isOrigin = false;
    block->sourceType = getType();
    block->motion = cv::Mat_<double>::eye(4, 4);
    block->rowStart = 0;
    block->rowEnd = 0;
    block->colStart = int(std::min<qint64>(first, std::numeric_limits<int>::max()));
    block->colEnd = int(std::min<qint64>(last, std::numeric_limits<int>::max()));
    // True for a start past the last point, and for an empty cloud, where last is -1. The position
    // only moves forward here, so later calls without a start end the cloud again.
    if (first > last) {
        setNextPart(std::max(nextPart(), first));
        return endOfCloud(id); // nothing left: an empty block ends the cloud
    }
    const int status = readPoints(id, first, last, *block);
    if (status != kSuccess) {
        scanblock::releaseLayers(*block);
        return status;
    }
    // Reached only after a successful read: a failed one leaves the position alone, and the next
    // call without a start tries the same points again.
    setNextPart(last + 1);
    return kSuccess;
}

namespace pointranges {

namespace {

ByteRange smallestUnsigned(double hi, bool sixteenBitsAtMost)
{
    if (hi <= 255.0)
        return {0.0, 255.0};
    // The 12-bit step is for intensities only: a highest value of 3000 gives 0..4095 there, but
    // 0..65535 for a colour.
    if (hi <= 4095.0 && !sixteenBitsAtMost)
        return {0.0, 4095.0};
    if (hi <= 65535.0)
        return {0.0, 65535.0};
    return {0.0, hi};
}

} // namespace

ByteRange intensityRange(const ValueSpan &seen, bool floatingType, bool signedTwelveBits)
{
    // Without values lo and hi are still the infinities they start with, which the tests below
    // would take for a real span.
    if (seen.count == 0)
        return {0.0, 255.0};
    // Whole numbers of an integer type do not count as a unit range: a highest value of 1 then
    // gives 0..255.
    const bool unit = (seen.fractions || floatingType) && seen.hi <= 1.0;
    if (seen.lo >= 0.0) {
        if (unit)
            return {0.0, 1.0};
        // A highest value of 1500 gives -2048..2047 here, but 0..4095 for a format without the
        // signed range.
        if (signedTwelveBits && seen.hi > 255.0 && seen.hi <= 2047.0)
            return {-2048.0, 2047.0};
        return smallestUnsigned(seen.hi, false);
    }
    if (unit && seen.lo >= -1.0)
        return {-1.0, 1.0};
    // A span of -3 to 250 becomes -2048..2047; one of -3000 to 250 fits no known range and is
    // spread as it is.
    if (seen.lo >= -2048.0 && seen.hi <= 2047.0)
        return {-2048.0, 2047.0};
    return {seen.lo, seen.hi};
}

ByteRange colourRange(const ValueSpan &seen, bool floatingType)
{
    if (seen.count == 0)
        return {0.0, 255.0};
    if ((seen.fractions || floatingType) && seen.hi <= 1.0)
        return {0.0, 1.0};
    return smallestUnsigned(seen.hi, true);
}

QString spanText(const ValueSpan &seen)
{
    return seen.count == 0 ? QStringLiteral("no values")
                           : QStringLiteral("%1 to %2").arg(seen.lo).arg(seen.hi);
}

} // namespace pointranges
