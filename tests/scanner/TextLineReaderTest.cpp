// Line ends and byte order marks as the field's programs write them: every
// line comes back with its own text, and a line found again by its offset
// reads the same.

#include "TextLineReader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QStringList>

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
                      // Only the file's start holds a mark; elsewhere the bytes are text.
                      LineCase{"markInsideTheFile",
                               "1 2 3\n\xEF\xBB\xBF"
                               "4\n",
                               {"1 2 3", "\xEF\xBB\xBF"
                                         "4"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
