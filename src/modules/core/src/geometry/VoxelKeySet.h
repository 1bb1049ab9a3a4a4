#pragma once

// A sparse occupancy grid: the cubic voxels a point cloud touches, each kept
// as a 64-bit Morton key. Serves as a one-point-per-voxel filter and to
// measure how much of one scan's occupied space another covers.
//
// Voxel index per axis: floor((c + e/2) / voxelSize + 0.5) (rounded to voxel
// centres), e being the extent of a box centred on the origin, so the box's
// lower corner is index 0. Keys interleave the indices with x in the lowest
// bit: bit 3k holds x bit k (k = 0..21), bit 3k + 1 y bit k and bit 3k + 2 z
// bit k (k = 0..20); higher index bits are lost. Indices from 0 to 2^21 - 1
// survive encoding and decoding.

#include <QSet>
#include <QtGlobal>

#include <opencv2/core.hpp>

// The Morton code of three voxel indices (the low 22, 21 and 21 bits count).
quint64 mortonEncode(int x, int y, int z);
// The three 21-bit indices of a key.
void mortonDecode(const quint64 *key, qint64 *x, qint64 *y, qint64 *z);
// 27 x 1 matrix of 8-byte elements (declared CV_64F, holding the keys bit for
// bit): the voxel itself first, then its 26 face, edge and corner neighbours
// in a fixed order.
cv::Mat neighbourKeys(int x, int y, int z);

class VoxelKeySet
{
public:
    VoxelKeySet(double voxelSize, const cv::Mat &extent, int reserve = 1 << 22);

    // Empties the set and reserves room for reserve keys (by default 2^22, so
    // that filling it with a scan does not rehash; small sets made many times
    // over reserve less).
    void reset(double voxelSize, const cv::Mat &extent, int reserve = 1 << 22);

    // Keys of n points as an n x 1 matrix of 8-byte elements (declared CV_64F,
    // the keys bit for bit). extent holds at least three values. Runs on
    // several threads from 1000 points on; threads 0 means all but one core.
    static cv::Mat computeKeys(int n, const double *x, const double *y, const double *z,
                               double voxelSize, const double *extent, bool roundToCentre,
                               int threads);

    // Enters the voxels of n points, skipping points whose mask byte is 0.
    // Returns the number of points whose voxel was already occupied and clears
    // their mask bytes, so the mask keeps the first point of every new voxel.
    int insertKeys(int n, const double *x, const double *y, const double *z, uchar *mask);
    // The same for the columns of a 3 x N or 4 x N CV_64F matrix; an empty
    // mask is first replaced by a 1 x N CV_8U matrix of ones.
    int insertPoints(const cv::Mat &points, cv::Mat &mask);

    // Removes every voxel whose centre lies farther than radius from centre.
    void removeOutsideSphere(const double centre[3], double radius);
    // Share of this set's voxels that other holds (with withNeighbours, also
    // through one of their 26 neighbours); 0 for an empty set.
    double overlap(const VoxelKeySet &other, bool withNeighbours) const;

    int size() const { return keys.size(); }
    bool containsKey(qint64 key) const { return keys.contains(key); }

    QSet<qint64> keys;
    double voxelSize;
    cv::Mat_<double> extent;
};
