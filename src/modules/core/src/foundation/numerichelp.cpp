#include "foundation/numerichelp.h"

#include <opencv2/core.hpp>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>

namespace {

struct RandomSource
{
    std::mutex mutex; // seen by ThreadSanitizer, unlike QMutex's contended path
    std::mt19937 generator{static_cast<std::mt19937::result_type>(std::time(nullptr))};
};

RandomSource &randomSource()
{
    static RandomSource source;
    return source;
}

// The number of integers in [min(a, b), max(a, b)], computed wide so the full
// int range does not overflow.
qint64 rangeSize(int a, int b)
{
    return qint64(std::max(a, b)) - qint64(std::min(a, b)) + 1;
}

// Fills out[0 .. count-1] with distinct draws; the caller has checked that the
// range holds count values, so the redraw loop ends.
void fillUnique(int a, int b, int count, int *out)
{
    for (int p = 0; p < count; ++p) {
        int value;
        do {
            value = randomInt(a, b);
        } while (std::find(out, out + p, value) != out + p);
        out[p] = value;
    }
}

} // namespace

quint32 crc32Step(quint32 crc, const void *data, size_t len)
{
    // zlib's sum works on several bytes at a time; byte by byte, summing the
    // payloads of a scan file cost as much as a tenth of writing it.
    if (len == 0)
        return crc;
    return quint32(crc32_z(crc, static_cast<const Bytef *>(data), len));
}

void seedRandom(quint32 seed)
{
    RandomSource &source = randomSource();
    std::lock_guard<std::mutex> lock(source.mutex);
    source.generator.seed(seed);
}

int randomInt(int a, int b)
{
    std::uniform_int_distribution<int> dist(std::min(a, b), std::max(a, b));
    RandomSource &source = randomSource();
    std::lock_guard<std::mutex> lock(source.mutex);
    return dist(source.generator);
}

int *randomUniqueInts(int a, int b, int count)
{
    // Asking for more distinct values than the range holds would redraw forever.
    if (count <= 0 || count > rangeSize(a, b))
        return nullptr;
    int *values = new int[count];
    fillUnique(a, b, count, values);
    return values;
}

cv::Mat randomIndexMat(int count, int a, int b)
{
    if (count <= 0 || count > rangeSize(a, b))
        return cv::Mat();
    cv::Mat m(count, 1, CV_32S);
    fillUnique(a, b, count, m.ptr<int>());
    return m;
}

bool nextCombination3(int n, int &i, int &j, int &k)
{
    if (n < 3)
        return false;
    if (i == 0 && j == 0 && k == 0) {
        i = 0;
        j = 1;
        k = 2;
        return true;
    }
    if (i == n - 3 && j == n - 2 && k == n - 1)
        return false;
    if (k + 1 < n) {
        ++k;
        return true;
    }
    if (j + 1 < n - 1) {
        ++j;
        k = j + 1;
        return true;
    }
    if (i + 1 == n - 2)
        return false;
    ++i;
    j = i + 1;
    k = j + 1;
    return true;
}

qint64 ransacIterations(int sampleSize, double outlierRatio, double confidence)
{
    const double w = powInt(1.0 - outlierRatio, sampleSize);
    const double n = std::log(1.0 - confidence) / std::log(1.0 - w);
    if (!std::isfinite(n) || n < 1.0)
        return 1;
    // Beyond qint64 the count is meaningless anyway; keep the conversion defined.
    if (n >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(n);
}

qint64 binomial(int n, int k)
{
    if (k <= 0)
        return 1;
    quint64 product = 1;
    for (int f = n - k + 1; f <= n; ++f)
        product *= static_cast<quint64>(static_cast<qint64>(f));
    quint64 factorial = 1;
    for (int f = 2; f <= k; ++f)
        factorial *= static_cast<quint64>(f);
    return static_cast<qint64>(product / factorial);
}

double powInt(double base, int power)
{
    if (power == 2)
        return base * base;
    return std::pow(base, power);
}
