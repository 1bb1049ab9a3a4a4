#pragma once

#include <QtGlobal>

#include <cstddef>

namespace cv {
class Mat;
}

// Running CRC-32 (reflected polynomial 0xEDB88320, inverted in and out, the
// value zlib's crc32 gives). Start with 0; feeding a result back continues the
// checksum over the next bytes, so a record can be summed field by field.
quint32 crc32Step(quint32 crc, const void *data, size_t len);

// Draws from one process-wide generator seeded from the clock; safe from any
// thread. Bounds may be given in either order and are inclusive.
int randomInt(int a, int b);
// Restarts the process-wide generator from a fixed seed, for reproducible runs.
void seedRandom(quint32 seed);

// count distinct values of [min(a, b), max(a, b)] in draw order, allocated
// with new[] (the caller deletes them). nullptr when count is not positive or
// exceeds the number of integers in the range.
int *randomUniqueInts(int a, int b, int count);

// The same draw as randomUniqueInts as a count x 1 CV_32S matrix; an empty
// matrix when the range cannot hold count distinct values.
cv::Mat randomIndexMat(int count, int a, int b);

// Steps i < j < k through the 3-combinations of 0 .. n-1 in lexicographic
// order; start with (0, 0, 0). False when there is no next one (the indices
// are then left unchanged).
bool nextCombination3(int n, int &i, int &j, int &k);

// Number of random draws needed to hit one outlier-free sample of sampleSize
// items with the given confidence; at least 1.
qint64 ransacIterations(int sampleSize, double outlierRatio, double confidence);

// n over k, exact while (n-k+1)*...*n fits in 64 bits.
qint64 binomial(int n, int k);

double powInt(double base, int power);
