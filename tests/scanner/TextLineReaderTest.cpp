// Line ends and byte order marks as the field's programs write them: every
// line comes back with its own text, and a line found again by its offset
// reads the same.

#include "TextLineReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct LineCase
{
    const char *name;
    QByteArray bytes;
    QStringList lines;
};

class TextLineEnds : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(TextLineEnds, EveryLineReadsWithItsOwnText)
{
    const LineCase &tc = GetParam();
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("lines.txt"));
    ASSERT_TRUE(writeAll(path, tc.bytes));
    TextLineReader reader;
    ASSERT_TRUE(reader.open(path));
    QStringList got;
    QList<qint64> offsets;
    const char *b = nullptr, *e = nullptr;
    while (reader.next(b, e)) {
        got << QString::fromUtf8(b, int(e - b));
        offsets << reader.lineOffset();
        EXPECT_EQ(reader.lineNumber(), got.size());
        // The inlined number reading stops at the byte after a line.
        EXPECT_TRUE(*e == '\n' || *e == '\r' || *e == '\0') << got.size();
    }
    EXPECT_EQ(got, tc.lines);
    // Marks keep offsets and line numbers; a reader sent back to one reads
    // that line again, with no byte order mark in the first.
    for (int k = got.size() - 1; k >= 0; --k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(reader.seek(offsets[k], k + 1));
        ASSERT_TRUE(reader.next(b, e));
        EXPECT_EQ(QString::fromUtf8(b, int(e - b)), tc.lines[k]);
        EXPECT_EQ(reader.lineNumber(), k + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, TextLineEnds,
    ::testing::Values(LineCase{"lf", "1 2 3\n4 5 6\n", {"1 2 3", "4 5 6"}},
                      LineCase{"crlf", "1 2 3\r\n4 5 6\r\n", {"1 2 3", "4 5 6"}},
                      LineCase{"crOnly", "1 2 3\r4 5 6\r", {"1 2 3", "4 5 6"}},
                      LineCase{"crOnlyWithoutLastEnd", "1 2 3\r\r4 5 6", {"1 2 3", "", "4 5 6"}},
                      LineCase{"byteOrderMark",
                               "\xEF\xBB\xBF"
                               "1 2 3\n4 5 6\n",
                               {"1 2 3", "4 5 6"}},
                      LineCase{"byteOrderMarkAndCrOnly",
                               "\xEF\xBB\xBF"
                               "x y z\r1 2 3\r",
                               {"x y z", "1 2 3"}},
                      // Longer than the reader's window: its start, one line all the
                      // same, and the line after it found at its own offset.
                      LineCase{"lineLongerThanTheWindow",
                               "1 2 3\n" + QByteArray(1500000, 'x') + "\n4 5 6\n",
                               {"1 2 3", QString(65536, QLatin1Char('x')), "4 5 6"}},
                      // Only the file's start holds a mark; elsewhere the bytes are text.
                      LineCase{"markInsideTheFile",
                               "1 2 3\n\xEF\xBB\xBF"
                               "4\n",
                               {"1 2 3", "\xEF\xBB\xBF"
                                         "4"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Numbers as the field's programs print them, NaN and infinity in the
// Microsoft runtime's spelling among them; anything else after "1." is no number.
struct NumberCase
{
    const char *name;
    const char *line;
    int fields;               // -1: the line is malformed
    std::vector<double> want; // NAN where a NaN is read
    char sep = ' ';
};

class TextNumbers : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(TextNumbers, ReadAsTheWriterMeantThem)
{
    const NumberCase &tc = GetParam();
    double out[8];
    const char *b = tc.line, *e = tc.line + std::strlen(tc.line);
    ASSERT_EQ(textpoints::parseNumbers(b, e, tc.sep, out, 8), tc.fields);
    for (size_t k = 0; k < tc.want.size(); ++k) {
        SCOPED_TRACE(k);
        if (std::isnan(tc.want[k]))
            EXPECT_TRUE(std::isnan(out[k]));
        else
            EXPECT_EQ(out[k], tc.want[k]);
    }
    if (tc.sep != ' ')
        return;
    // The inlined reading of blank-separated lines gives the same.
    double fast[8];
    ASSERT_EQ(textpoints::parseReadLine(b, e, fast, 8), tc.fields);
    for (int k = 0; k < tc.fields; ++k)
        EXPECT_EQ(std::memcmp(&fast[k], &out[k], sizeof(double)), 0) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, TextNumbers,
    ::testing::Values(NumberCase{"plain", "1 -2.5 3e2", 3, {1, -2.5, 300}},
                      NumberCase{"nanAndInf", "nan inf -inf", 3, {NAN, HUGE_VAL, -HUGE_VAL}},
                      NumberCase{"microsoftQuietNan", "1.#QNAN 2", 2, {NAN, 2}},
                      NumberCase{"microsoftIndefinite", "-1.#IND00 1.#SNAN", 2, {NAN, NAN}},
                      NumberCase{
                          "microsoftInfinity", "1.#INF -1.#INF0 4", 3, {HUGE_VAL, -HUGE_VAL, 4}},
                      NumberCase{"hashAfterAnotherNumber", "12.#QNAN", -1, {}},
                      NumberCase{"unknownWord", "1.#FOO 2", -1, {}},
                      NumberCase{"hashWithoutPoint", "5# 2", -1, {}},
                      // Writers that end every field with the separator.
                      NumberCase{"separatorEndsTheLine", "1,2,3,", 3, {1, 2, 3}, ','},
                      NumberCase{"separatorAndBlanksEndTheLine", "1;2;3; ", 3, {1, 2, 3}, ';'},
                      NumberCase{"emptyFieldAtTheEnd", "1,2,3,,", -1, {}, ','}),
    [](const auto &info) { return std::string(info.param.name); });

// The lines of blank-separated point files, and those near them that the
// inlined reading hands on whole.
INSTANTIATE_TEST_SUITE_P(PointLines, TextNumbers,
                         ::testing::Values(NumberCase{"pointLine",
                                                      "2.3993 0.0000 -11.7577 0.206 0 61 128",
                                                      7,
                                                      {2.3993, 0.0, -11.7577, 0.206, 0, 61, 128}},
                                           NumberCase{"blankFirst", " 1 2", 2, {1, 2}},
                                           NumberCase{"blankLast", "1 2 ", 2, {1, 2}},
                                           NumberCase{"twoBlanks", "1  2", 2, {1, 2}},
                                           NumberCase{"tab", "1\t2", 2, {1, 2}},
                                           NumberCase{"plusSign", "1 +2", 2, {1, 2}},
                                           NumberCase{"moreThanEight", "1 2 3 4 5 6 7 8 9", -1, {}},
                                           NumberCase{"wordAfterNumber", "1 2x", -1, {}},
                                           NumberCase{"blankOnly", " ", 0, {}},
                                           NumberCase{"empty", "", 0, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Line ends counted sixteen bytes at a time and the rest one by one: every
// length around the steps, and runs long enough for a byte's counter to wrap
// were it not summed in time.
struct CountCase
{
    const char *name;
    size_t length;
    size_t every; // a line end every this many bytes
};

class CountedLineEnds : public ::testing::TestWithParam<CountCase>
{
};

TEST_P(CountedLineEnds, AsManyAsStdCount)
{
    const CountCase &tc = GetParam();
    std::string text(tc.length + 1, '\xff');
    for (size_t i = 0; i < tc.length; i += tc.every)
        text[i] = '\n';
    // From an offset too, so that no load starts aligned.
    for (size_t from = 0; from < 2 && from <= tc.length; ++from) {
        const char *b = text.data() + from, *e = text.data() + tc.length;
        EXPECT_EQ(textpoints::countByte(b, e, '\n'), std::count(b, e, '\n')) << from;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CountedLineEnds,
                         ::testing::Values(CountCase{"empty", 0, 1}, CountCase{"fifteen", 15, 1},
                                           CountCase{"sixteen", 16, 1},
                                           CountCase{"seventeen", 17, 3},
                                           CountCase{"allLineEndsPastACounter", 16 * 300 + 7, 1},
                                           CountCase{"pointLines", 1 << 20, 41}),
                         [](const auto &info) { return std::string(info.param.name); });

// A read end only sizes the reads: wherever it stands, before, inside or
// past a line, with a window smaller than the file, every line reads as
// without one.
TEST(TextLineReadEnd, LinesReadTheSameWhereverReadsStop)
{
    QByteArray bytes;
    for (int i = 0; i < 20000; ++i)
        bytes += QByteArray::number(i * 7) + " " + QByteArray::number(i) + ".5\n";
    TempFolder folder;
    const QString path = folder.file(QStringLiteral("lines.txt"));
    ASSERT_TRUE(writeAll(path, bytes));
    const QList<QByteArray> want = bytes.split('\n').mid(0, 20000);
    for (const qint64 stop : {qint64(1), qint64(10), qint64(70000), qint64(bytes.size() / 2),
                              qint64(bytes.size() - 1), qint64(bytes.size() + 10)}) {
        SCOPED_TRACE(stop);
        TextLineReader reader;
        ASSERT_TRUE(reader.open(path));
        reader.setWindow(100000);
        reader.setReadEnd(stop);
        const char *b = nullptr, *e = nullptr;
        int k = 0;
        while (reader.next(b, e)) {
            ASSERT_LT(k, want.size());
            ASSERT_EQ(QByteArray(b, int(e - b)), want[k]);
            ++k;
        }
        EXPECT_EQ(k, want.size());
    }
}

} // namespace
