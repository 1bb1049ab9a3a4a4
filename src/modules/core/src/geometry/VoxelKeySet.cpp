/*
 * Turns points into voxel keys and keeps the occupied ones in a hash set. Coordinates are shifted
 * by half the extent, divided by the voxel size and floored, and the bits of the three indices are
 * interleaved into one key. insertKeys() computes keys in parallel but enters them one by one,
 * while the sphere filter and overlap() decode keys back to indices. Keys of two sets are
 * comparable only if both use the same voxel size and extent.
 */
#include "geometry/VoxelKeySet.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// Spreads the bits of one byte to every third bit.
struct MortonTables
{
    // Three copies of one spread, shifted by 0, 1 and 2 bits, so entries for x, y and z never
    // overlap and can be joined with OR. Byte 5 (bits 0 and 2) gives 1 + 64 = 65 for x, 130 for y
    // and 260 for z.
    std::array<quint64, 256> x{}, y{}, z{};
    MortonTables()
    {
        for (int b = 0; b < 256; ++b) {
            quint64 s = 0;
            for (int k = 0; k < 8; ++k)
                if (b & (1 << k))
                    s |= quint64(1) << (3 * k);
            x[size_t(b)] = s;
            y[size_t(b)] = s << 1;
            z[size_t(b)] = s << 2;
        }
    }
};

// Built on first use. C++ guarantees that a local static is initialised once even when several
// threads arrive together, as the workers of computeKeys() may.
const MortonTables &tables()
{
    static const MortonTables t;
    return t;
}

quint64 encode(quint32 x, quint32 y, quint32 z)
{
    const MortonTables &t = tables();
    auto group = [&](int shift) {
        return t.z[(z >> shift) & 0xff] | t.y[(y >> shift) & 0xff] | t.x[(x >> shift) & 0xff];
    };
    // Each index byte fills 24 key bits, hence the shifts by 24 and 48. The top group has only 16
    // bits of room, which is why high index bits drop out. Indices (1, 2, 3) give 1 + 16 + 36 =
    // 53.
    return group(16) << 48 | group(8) << 24 | group(0);
}

// floor() as a 64-bit index; coordinates beyond its range (or NaN) go to 0.
qint64 toIndex(double v)
{
    const double f = std::floor(v);
    // Written as a negated range test so that NaN fails it too. Converting a double outside the
    // qint64 range is undefined, and 9.0e18 lies just below 2^63.
    if (!(f > -9.0e18 && f < 9.0e18))
        return 0;
    return qint64(f);
}

// The element is a bit pattern in a double's storage, so it is copied as bytes; reading it as a
// number would give a meaningless value.
qint64 keyBits(const cv::Mat &keys, int i)
{
    qint64 k = 0;
    std::memcpy(&k, keys.ptr(i), sizeof k);
    return k;
}

// (dx, dy, dz) of the neighbour key list; the order is fixed.
const int neighbourOffsets[27][3] = {
    {0, 0, 0},    {1, 0, 0},   {0, 1, 0},   {0, 0, 1},   {0, 0, -1}, {0, -1, 0},  {-1, 0, 0},
    {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 1}, {-1, 1, -1}, {-1, 1, 0},
    {-1, 1, 1},   {0, -1, -1}, {0, -1, 1},  {0, 1, -1},  {0, 1, 1},  {1, -1, -1}, {1, -1, 0},
    {1, -1, 1},   {1, 0, -1},  {1, 0, 1},   {1, 1, -1},  {1, 1, 0},  {1, 1, 1}};

} // namespace

// Negative indices wrap: -1 sets every bit that is kept and decodes as 2097151.
quint64 mortonEncode(int x, int y, int z)
{
    return encode(quint32(x), quint32(y), quint32(z));
}

// A null key is read as 0, and null outputs are skipped. Each axis gets 21 bits, so results are
// never negative and bit 63, the 22nd of x, is not returned.
void mortonDecode(const quint64 *key, qint64 *x, qint64 *y, qint64 *z)
{
    qint64 ix = 0, iy = 0, iz = 0;
    const quint64 k = key ? *key : 0;
    for (int b = 0; b < 21; ++b) {
        ix |= qint64((k >> (3 * b)) & 1) << b;
        iy |= qint64((k >> (3 * b + 1)) & 1) << b;
        iz |= qint64((k >> (3 * b + 2)) & 1) << b;
    }
    if (x)
        *x = ix;
    if (y)
        *y = iy;
    if (z)
        *z = iz;
}

cv::Mat neighbourKeys(int x, int y, int z)
{
    cv::Mat keys(27, 1, CV_64F);
    for (int i = 0; i < 27; ++i) {
        const quint64 k = mortonEncode(x + neighbourOffsets[i][0], y + neighbourOffsets[i][1],
                                       z + neighbourOffsets[i][2]);
        std::memcpy(keys.ptr(i), &k, sizeof k);
    }
    return keys;
}

VoxelKeySet::VoxelKeySet(double size, const cv::Mat &ext, int reserve) : voxelSize(size)
{
    reset(size, ext, reserve);
}

void VoxelKeySet::reset(double size, const cv::Mat &ext, int reserve)
{
    // clear() frees the table of a QSet, so the room has to be reserved after it.
    keys.clear();
    keys.reserve(reserve);
    voxelSize = size;
    // A double matrix is taken over without copying and shares its elements with the caller's;
    // other types are converted into new storage.
    if (ext.type() == CV_64F)
        extent = ext;
    else
        ext.convertTo(extent, CV_64F);
}

cv::Mat VoxelKeySet::computeKeys(int n, const double *x, const double *y, const double *z,
                                 double voxelSize, const double *extent, bool roundToCentre,
                                 int threads)
{
    cv::Mat keys(std::max(n, 0), 1, CV_64F);
    if (n <= 0)
        return keys;
    const double hx = extent[0] / 2.0, hy = extent[1] / 2.0, hz = extent[2] / 2.0;
    // With the half step an index stands for the voxel centred on it. At extent 10, voxel size 1
    // and coordinate 0.7, 5.7 + 0.5 floors to 6; without it the index is 5.
    const double shift = roundToCentre ? 0.5 : 0.0;
    auto one = [&](int i) {
        const qint64 ix = toIndex((x[i] + hx) / voxelSize + shift);
        const qint64 iy = toIndex((y[i] + hy) / voxelSize + shift);
        const qint64 iz = toIndex((z[i] + hz) / voxelSize + shift);
        const quint64 k = encode(quint32(quint64(ix)), quint32(quint64(iy)), quint32(quint64(iz)));
        std::memcpy(keys.ptr(i), &k, sizeof k);
    };
    if (threads == 1 || n < 1000) {
        for (int i = 0; i < n; ++i)
            one(i);
        return keys;
    }
    // A positive thread count is used as given; otherwise one core stays free, with at least one
    // worker. The loop needs no lock, since each pass writes only row i.
    const int workers = threads > 0 ? threads : std::max(1, QThread::idealThreadCount() - 1);
#pragma omp parallel for schedule(static) num_threads(workers)
    for (int i = 0; i < n; ++i)
        one(i);
    return keys;
}

int VoxelKeySet::insertKeys(int n, const double *x, const double *y, const double *z, uchar *mask)
{
    if (n <= 0)
        return 0;
    if (extent.total() < 3 || !(voxelSize > 0.0)) {
        qWarning() << "VoxelKeySet::insertKeys"
                   << "no voxel size" << voxelSize << "or extent of three values";
        return 0;
    }
    // Cloned and reshaped to one row so that the three values lie next to each other for
    // computeKeys().
    const cv::Mat ext = extent.clone().reshape(1, 1);
    const cv::Mat k = computeKeys(n, x, y, z, voxelSize, ext.ptr<double>(), true, 0);
    int occupied = 0;
    // Serial and in point order, because QSet does not allow concurrent writes and the first point
    // of a voxel must be the one kept. Three points in one new voxel turn mask 1, 1, 1 into 1, 0,
    // 0 and return 2.
    for (int i = 0; i < n; ++i) {
        if (mask && mask[i] == 0)
            continue;
        const qint64 key = keyBits(k, i);
        if (!keys.contains(key)) {
            keys.insert(key);
            continue;
        }
        ++occupied;
        if (mask)
            mask[i] = 0;
    }
    return occupied;
}

int VoxelKeySet::insertPoints(const cv::Mat &points, cv::Mat &mask)
{
    if (points.type() != CV_64F || points.rows < 3) {
        qWarning() << "VoxelKeySet::insertPoints"
                   << "needs a 3 or 4 row CV_64F matrix";
        return 0;
    }
    const int n = points.cols;
    if (mask.empty())
        mask = cv::Mat::ones(1, n, CV_8U);
    // insertKeys() walks the mask as a flat array of n bytes, so a row or a column will do, but
    // gaps between rows would not.
    if (mask.type() != CV_8U || int(mask.total()) != n || !mask.isContinuous()) {
        qWarning() << "VoxelKeySet::insertPoints"
                   << "mask does not match" << n << "points";
        return 0;
    }
    cv::Mat rows = points.rowRange(0, 3).clone(); // contiguous rows
    return insertKeys(n, rows.ptr<double>(0), rows.ptr<double>(1), rows.ptr<double>(2),
                      mask.ptr<uchar>());
}

// A voxel exactly at the radius stays.
void VoxelKeySet::removeOutsideSphere(const double centre[3], double radius)
{
    if (extent.total() < 3)
        return;
    const cv::Mat_<double> ext = extent.clone().reshape(1, 1);
    const double h[3] = {ext(0) / 2.0, ext(1) / 2.0, ext(2) / 2.0};
    const double r2 = radius * radius;
    for (auto it = keys.begin(); it != keys.end();) {
        const quint64 key = quint64(*it);
        qint64 idx[3];
        mortonDecode(&key, &idx[0], &idx[1], &idx[2]);
        double d2 = 0.0;
        for (int a = 0; a < 3; ++a) {
            // Inverse of the rounded index in computeKeys(): with voxel size 0.5 and extent 10,
            // index 12 has its centre at 12 * 0.5 - 5 = 1.
            const double c = double(idx[a]) * voxelSize - h[a] - centre[a];
            d2 += c * c;
        }
        if (r2 < d2)
            it = keys.erase(it);
        else
            ++it;
    }
}

// Not symmetric, since the share is taken of this set's size. Each own voxel counts once at most,
// however many neighbours match: 3 matches out of 4 voxels give 0.75.
double VoxelKeySet::overlap(const VoxelKeySet &other, bool withNeighbours) const
{
    if (keys.isEmpty())
        return 0.0;
    int count = 0;
    for (qint64 key : keys) {
        if (other.keys.contains(key)) {
            ++count;
            continue;
        }
        if (!withNeighbours)
            continue;
        const quint64 k = quint64(key);
        qint64 x = 0, y = 0, z = 0;
        mortonDecode(&k, &x, &y, &z);
        const cv::Mat around = neighbourKeys(int(x), int(y), int(z));
        // Entry 0 is the voxel itself, which was already looked up above.
        for (int i = 1; i < 27; ++i) {
            if (other.keys.contains(keyBits(around, i))) {
                ++count;
                break;
            }
        }
    }
    return double(count) / keys.size();
}
