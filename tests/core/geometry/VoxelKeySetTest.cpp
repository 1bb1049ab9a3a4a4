/*
 * Checks Morton keys, which interleave the bits of three voxel indices, and the set of occupied
 * voxels built on them. A point finds its voxel by adding half the extent, dividing by the voxel
 * edge and rounding; the set then holds the key of the three indices. Expected values come from
 * single bits, from a few chosen points and, for a random cloud, from a std::set of index triples.
 */
#include "geometry/VoxelKeySet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace {

quint64 keyAt(const cv::Mat &keys, int i)
{
    quint64 k = 0;
    std::memcpy(&k, keys.ptr(i), sizeof k);
    return k;
}

cv::Mat box(double e)
{
    return (cv::Mat_<double>(3, 1) << e, e, e);
}

} // namespace

TEST(Morton, BitLayoutAndLostBits)
{
    EXPECT_EQ(mortonEncode(1, 0, 0), 1u);
    EXPECT_EQ(mortonEncode(0, 1, 0), 2u);
    EXPECT_EQ(mortonEncode(0, 0, 1), 4u);
    EXPECT_EQ(mortonEncode(2, 0, 0), 8u);
    // Bit i of x goes to bit 3i of the key, of y to 3i + 1 and of z to 3i + 2. Bit 21 of x still
    // fits at 63, while bit 21 of y would go to 64 and is lost.
    EXPECT_EQ(mortonEncode(1 << 21, 0, 0), quint64(1) << 63);
    EXPECT_EQ(mortonEncode(1 << 22, 1 << 21, 1 << 21), 0u);
    EXPECT_EQ(mortonEncode(0, 1 << 20, 1 << 20), quint64(3) << 61);
}

TEST(Morton, DecodeRoundTripsTwentyOneBits)
{
    const quint64 k = mortonEncode(5, 6, 7);
    qint64 x = 0, y = 0, z = 0;
    mortonDecode(&k, &x, &y, &z);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);
    EXPECT_EQ(z, 7);
    // z loses its bit 21 in encoding. That of x reaches bit 63 of the key, but decoding takes only
    // 21 bits an axis, so both come back as 0.
    const quint64 big = mortonEncode(1 << 21, 3, 1 << 21);
    mortonDecode(&big, &x, &y, &z);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 3);
    EXPECT_EQ(z, 0);

    std::mt19937 rng(11);
    std::uniform_int_distribution<int> idx(0, (1 << 21) - 1);
    for (int i = 0; i < 1000; ++i) {
        const int a = idx(rng), b = idx(rng), c = idx(rng);
        const quint64 key = mortonEncode(a, b, c);
        mortonDecode(&key, &x, &y, &z);
        ASSERT_EQ(std::make_tuple(x, y, z), std::make_tuple(qint64(a), qint64(b), qint64(c)));
    }
}

TEST(Morton, NeighbourKeys)
{
    const cv::Mat keys = neighbourKeys(5, 6, 7);
    ASSERT_EQ(keys.rows, 27);
    EXPECT_EQ(keyAt(keys, 0), mortonEncode(5, 6, 7));
    EXPECT_EQ(keyAt(keys, 26), mortonEncode(6, 7, 8));
    EXPECT_EQ(keyAt(keys, 4), mortonEncode(5, 6, 6));
    std::set<std::tuple<qint64, qint64, qint64>> offsets;
    for (int i = 0; i < 27; ++i) {
        const quint64 k = keyAt(keys, i);
        qint64 x, y, z;
        mortonDecode(&k, &x, &y, &z);
        offsets.insert({x - 5, y - 6, z - 7});
        EXPECT_LE(std::abs(x - 5) + std::abs(y - 6) + std::abs(z - 7), 3);
    }
    EXPECT_EQ(offsets.size(), 27u);
}

TEST(VoxelKeySet, KeysOfPointsRoundToVoxelCentres)
{
    const double x[3] = {-5, 0.49, 0.5}, y[3] = {-5, 0, 0}, z[3] = {-5, 0, 0};
    const double extent[3] = {10, 10, 10};
    // The index is floor((v + 5) / 1 + 0.5): 0.49 gives floor(5.99) = 5 and 0.5 gives floor(6.0) =
    // 6. Without the rounding, 0.5 gives floor(5.5) = 5.
    const cv::Mat keys = VoxelKeySet::computeKeys(3, x, y, z, 1.0, extent, true, 1);
    EXPECT_EQ(keyAt(keys, 0), 0u);
    EXPECT_EQ(keyAt(keys, 1), mortonEncode(5, 5, 5));
    EXPECT_EQ(keyAt(keys, 2), mortonEncode(6, 5, 5));
    const cv::Mat floorKeys = VoxelKeySet::computeKeys(3, x, y, z, 1.0, extent, false, 1);
    EXPECT_EQ(keyAt(floorKeys, 2), mortonEncode(5, 5, 5));
}

TEST(VoxelKeySet, ParallelKeysEqualSerialOnes)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uni(-40, 40);
    std::vector<double> x(1000), y(1000), z(1000);
    for (int i = 0; i < 1000; ++i) {
        x[size_t(i)] = uni(rng);
        y[size_t(i)] = uni(rng);
        z[size_t(i)] = uni(rng);
    }
    const double extent[3] = {100, 100, 100};
    const cv::Mat serial =
        VoxelKeySet::computeKeys(999, x.data(), y.data(), z.data(), 0.3, extent, true, 0);
    const cv::Mat parallel =
        VoxelKeySet::computeKeys(1000, x.data(), y.data(), z.data(), 0.3, extent, true, 0);
    ASSERT_EQ(parallel.rows, 1000);
    // Both calls see the same first 999 points, so those keys must agree byte for byte, each 8
    // bytes long.
    EXPECT_EQ(std::memcmp(serial.data, parallel.data, 999 * 8), 0);
}

TEST(VoxelKeySet, InsertKeepsTheFirstPointOfEveryVoxel)
{
    VoxelKeySet set(1.0, box(10));
    const double x[4] = {0.1, 0.2, 3.0, 0.15}, y[4] = {0, 0, 0, 0}, z[4] = {0, 0, 0, 0};
    uchar mask[4] = {1, 1, 0, 1};
    // The points at 0.1, 0.2 and 0.15 share voxel (5, 5, 5). The result counts the points turned
    // away because their voxel was taken, here two; the masked one is not counted.
    EXPECT_EQ(set.insertKeys(4, x, y, z, mask), 2);
    EXPECT_EQ(mask[0], 1);
    EXPECT_EQ(mask[1], 0);
    EXPECT_EQ(mask[2], 0);
    EXPECT_EQ(mask[3], 0);
    EXPECT_EQ(set.size(), 1); // the masked point entered nothing
    EXPECT_EQ(set.insertKeys(1, x, y, z, nullptr), 1);
}

TEST(VoxelKeySet, FilterAgainstDistinctVoxelsOfARandomCloud)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> uni(-3, 3);
    const int n = 20000;
    cv::Mat points(4, n, CV_64F, cv::Scalar(1));
    std::set<std::tuple<long, long, long>> voxels;
    for (int i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a)
            points.at<double>(a, i) = uni(rng);
        // The same rounding as in the set, for extent 10 and edge 0.5. Indices run from 4 to 16,
        // so at most 13 * 13 * 13 = 2197 voxels take the 20000 points and duplicates are certain.
        voxels.insert({std::lround(std::floor((points.at<double>(0, i) + 5) / 0.5 + 0.5)),
                       std::lround(std::floor((points.at<double>(1, i) + 5) / 0.5 + 0.5)),
                       std::lround(std::floor((points.at<double>(2, i) + 5) / 0.5 + 0.5))});
    }
    VoxelKeySet set(0.5, box(10));
    cv::Mat mask;
    const int occupied = set.insertPoints(points, mask);
    ASSERT_EQ(mask.cols, n);
    EXPECT_EQ(set.size(), int(voxels.size()));
    EXPECT_EQ(cv::countNonZero(mask), int(voxels.size()));
    EXPECT_EQ(occupied, n - int(voxels.size()));
}

TEST(VoxelKeySet, OverlapWithItselfAndAShiftedCopy)
{
    cv::Mat points(3, 500, CV_64F);
    cv::randu(points, -2, 2);
    cv::Mat shifted = points.clone();
    // The shift is one voxel edge, so a voxel of the copy lies next to one of the original. With
    // true such neighbours count as hits and the overlap stays 1; with false only the same voxel
    // counts.
    shifted.row(0) += 0.3;
    VoxelKeySet a(0.3, box(100)), b(0.3, box(100));
    cv::Mat ma, mb;
    a.insertPoints(points, ma);
    b.insertPoints(shifted, mb);
    EXPECT_EQ(a.overlap(a, true), 1.0);
    EXPECT_EQ(a.overlap(b, true), 1.0);
    EXPECT_LT(a.overlap(b, false), 1.0);

    VoxelKeySet empty(0.3, box(100));
    // An empty set on either side gives 0, not a division by zero.
    EXPECT_EQ(empty.overlap(a, true), 0.0);
    EXPECT_EQ(a.overlap(empty, true), 0.0);
}

TEST(VoxelKeySet, RemoveOutsideSphere)
{
    VoxelKeySet set(1.0, box(10));
    const double x[3] = {0, 1, 3}, y[3] = {0, 0, 0}, z[3] = {0, 0, 0};
    set.insertKeys(3, x, y, z, nullptr);
    ASSERT_EQ(set.size(), 3);
    const double centre[3] = {0, 0, 0};
    set.removeOutsideSphere(centre, 1.0); // the voxel at distance 1 stays
    EXPECT_EQ(set.size(), 2);
    set.removeOutsideSphere(centre, 0.0);
    EXPECT_EQ(set.size(), 1);
    EXPECT_TRUE(set.containsKey(qint64(mortonEncode(5, 5, 5))));
    // Distance is taken to the voxel's centre, not to its nearest part: the voxel centred at 0 is
    // 0.5 away and goes at radius 0.
    const double elsewhere[3] = {0.5, 0, 0};
    set.removeOutsideSphere(elsewhere, 0.0);
    EXPECT_EQ(set.size(), 0);
}
