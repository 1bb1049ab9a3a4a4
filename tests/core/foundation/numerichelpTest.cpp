/*
 * Tests free numeric helpers: a chainable CRC-32, random draws with and without repetition, the
 * stepping through triples, and small combinatorial formulas. The CRC is compared with known
 * values, and the triple stepping with nested loops and with binomial. Random results are judged
 * by range, distinctness and completeness, since their order is not fixed.
 */
#include <gtest/gtest.h>

#include "foundation/numerichelp.h"

#include <opencv2/core.hpp>

#include <QByteArray>

#include <algorithm>
#include <set>
#include <vector>

TEST(Crc32Step, MatchesZlibCheckValueAndChains)
{
    const QByteArray digits("123456789");
    EXPECT_EQ(crc32Step(0, digits.constData(), size_t(digits.size())), 0xCBF43926u);

    // Splits 0 and 9 are included, so an empty head and an empty tail must also leave the chained
    // result unchanged.
    for (int split = 0; split <= digits.size(); ++split) {
        const quint32 head = crc32Step(0, digits.constData(), size_t(split));
        const quint32 whole =
            crc32Step(head, digits.constData() + split, size_t(digits.size() - split));
        EXPECT_EQ(whole, 0xCBF43926u) << "split at " << split;
    }
    // Zero bytes hand back the incoming value, even one that is not zero.
    EXPECT_EQ(crc32Step(0x12345678u, digits.constData(), 0), 0x12345678u);
}

TEST(Crc32Step, KnownValues)
{
    struct Case
    {
        QByteArray data;
        quint32 crc;
    };
    const Case cases[] = {
        {QByteArray(""), 0x00000000u},
        {QByteArray("a"), 0xE8B7BE43u},
        {QByteArray("The quick brown fox jumps over the lazy dog"), 0x414FA339u},
        {QByteArray(32, '\0'), 0x190A55ADu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(crc32Step(0, c.data.constData(), size_t(c.data.size())), c.crc)
            << c.data.toStdString();
}

TEST(RandomInt, StaysInRangeWhateverTheBoundOrder)
{
    std::set<int> seen;
    for (int n = 0; n < 2000; ++n) {
        const int v = randomInt(5, 2);
        ASSERT_GE(v, 2);
        ASSERT_LE(v, 5);
        seen.insert(v);
    }
    // Both bounds are inclusive, so 2 to 5 gives four values; missing one in 2000 draws is
    // practically impossible.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(randomInt(3, 3), 3);
}

TEST(RandomUniqueInts, DrawsDistinctValuesAndRefusesImpossibleCounts)
{
    int *perm = randomUniqueInts(0, 2, 3);
    ASSERT_NE(perm, nullptr);
    std::vector<int> values(perm, perm + 3);
    // The array comes from new[] and belongs to the caller, who must release it with delete[].
    delete[] perm;
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2}));

    // The bounds are passed high first here; -100 to 100 holds 201 values, enough for 150 distinct
    // ones.
    int *many = randomUniqueInts(100, -100, 150);
    ASSERT_NE(many, nullptr);
    std::set<int> distinct(many, many + 150);
    EXPECT_EQ(distinct.size(), 150u);
    EXPECT_GE(*distinct.begin(), -100);
    EXPECT_LE(*distinct.rbegin(), 100);
    delete[] many;

    // More values than the range holds used to redraw forever.
    EXPECT_EQ(randomUniqueInts(0, 2, 4), nullptr);
    // A count of zero also gives nullptr, so callers can't tell it from an impossible count.
    EXPECT_EQ(randomUniqueInts(0, 2, 0), nullptr);
    EXPECT_TRUE(randomIndexMat(4, 2, 0).empty());
}

TEST(RandomIndexMat, ColumnOfDistinctIndices)
{
    // The arguments are count, upper bound and lower bound: ten draws from 0 to 9 must be a
    // permutation of the whole range.
    const cv::Mat m = randomIndexMat(10, 9, 0);
    ASSERT_EQ(m.rows, 10);
    ASSERT_EQ(m.cols, 1);
    ASSERT_EQ(m.type(), CV_32S);
    std::vector<int> values(m.begin<int>(), m.end<int>());
    std::sort(values.begin(), values.end());
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(values[size_t(n)], n);
}

TEST(NextCombination3, WalksAllCombinationsInOrder)
{
    for (int n = 0; n <= 7; ++n) {
        std::vector<std::vector<int>> expected;
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b)
                for (int c = b + 1; c < n; ++c)
                    expected.push_back({a, b, c});
        std::vector<std::vector<int>> got;
        // All zeros is the start state, from which the first successful call moves to 0, 1, 2.
        int i = 0, j = 0, k = 0;
        // The size check ends the loop one entry past the expected count, so a stepper that never
        // returns false fails the test instead of hanging it.
        while (nextCombination3(n, i, j, k) && got.size() <= expected.size())
            got.push_back({i, j, k});
        EXPECT_EQ(got, expected) << "n = " << n;
        EXPECT_EQ(qint64(got.size()), binomial(n, 3)) << "n = " << n;
        if (n >= 3) {
            // The last combination is left as it was.
            EXPECT_EQ((std::vector<int>{i, j, k}), (std::vector<int>{n - 3, n - 2, n - 1}));
        }
    }
}

TEST(Combinatorics, BinomialRansacAndPower)
{
    struct BinomialCase
    {
        int n, k;
        qint64 value;
    };
    // A k above n gives 0, while a k of zero or below gives 1.
    const BinomialCase binomials[] = {{5, 2, 10},   {3, 5, 0},      {7, 0, 1}, {7, -1, 1},
                                      {10, 3, 120}, {50, 3, 19600}, {3, 3, 1}};
    for (const BinomialCase &c : binomials)
        EXPECT_EQ(binomial(c.n, c.k), c.value) << c.n << " over " << c.k;

    // With half the data outliers, a sample of 3 is clean with probability 0.125; log(0.01) /
    // log(0.875) is about 34.49, which becomes 34.
    EXPECT_EQ(ransacIterations(3, 0.5, 0.99), 34);
    EXPECT_EQ(ransacIterations(3, 0.0, 0.99), 1);
    EXPECT_EQ(ransacIterations(3, 0.5, 1.0), 1);
    // An outlier ratio of 1 makes the divisor log(1) = 0, so only a positive count is required.
    EXPECT_GT(ransacIterations(3, 1.0, 0.99), 0);

    EXPECT_DOUBLE_EQ(powInt(3.0, 2), 9.0);
    EXPECT_DOUBLE_EQ(powInt(2.0, 10), 1024.0);
    EXPECT_DOUBLE_EQ(powInt(2.0, -1), 0.5);
}
