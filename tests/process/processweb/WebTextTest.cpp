// Values placed into pages: each kept as text in its place.

#include "WebText.h"

#include <gtest/gtest.h>

namespace {

// Holds one input and the text expected from it in each of the three places. Input and
// expectations are UTF-8 bytes and go through fromUtf8 before the comparison. The name becomes
// part of the test's name, so it must be unique and made of letters, digits or underscores.
struct TextCase
{
    const char *name;
    const char *input;
    const char *html;
    const char *js;
    const char *url;
};

class WebTextPlaces : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(WebTextPlaces, StayText)
{
    const TextCase &tc = GetParam();
    const QString in = QString::fromUtf8(tc.input);
    EXPECT_EQ(webtext::html(in), QString::fromUtf8(tc.html));
    EXPECT_EQ(webtext::jsString(in), QString::fromUtf8(tc.js));
    EXPECT_EQ(webtext::urlPath(in), QString::fromUtf8(tc.url));
}

// The same character is treated differently by place: a newline stays as it is in HTML, becomes \n
// in a script string and %0A in a URL. The slash of scriptEnd survives in the URL because a path
// needs it, while ü turns into its two UTF-8 bytes, %C3%BC.
INSTANTIATE_TEST_SUITE_P(
    Names, WebTextPlaces,
    ::testing::Values(TextCase{"plain", "Scan_12.png", "Scan_12.png", "Scan_12.png", "Scan_12.png"},
                      TextCase{"quotes", "a'b\"c", "a&#39;b&quot;c", "a\\'b\\\"c", "a%27b%22c"},
                      TextCase{"scriptEnd", "</script><b>", "&lt;/script&gt;&lt;b&gt;",
                               "\\x3C/script\\x3E\\x3Cb\\x3E", "%3C/script%3E%3Cb%3E"},
                      TextCase{"backslashNewline", "a\\b\nc", "a\\b\nc", "a\\\\b\\nc", "a%5Cb%0Ac"},
                      TextCase{"umlautBlank", "Halle Süd", "Halle Süd", "Halle Süd",
                               "Halle%20S%C3%BCd"},
                      TextCase{"ampersand", "A&B", "A&amp;B", "A\\x26B", "A%26B"}),
    [](const auto &info) { return std::string(info.param.name); });

// The second argument of general counts significant digits: 1234567 has seven, so with 6 it falls
// into exponent form, while 17 keeps 5432000 written out.
TEST(WebTextTest, NumbersIgnoreTheLocaleAndKeepDigits)
{
    EXPECT_EQ(webtext::fixed(1024, 16), QStringLiteral("1024.0000000000000000"));
    EXPECT_EQ(webtext::general(12.3456789, 6), QStringLiteral("12.3457"));
    EXPECT_EQ(webtext::general(1234567, 6), QStringLiteral("1.23457e+06"));
    EXPECT_EQ(webtext::general(5432000, 17), QStringLiteral("5432000"));
    EXPECT_EQ(webtext::general(-5432123.25, 17), QStringLiteral("-5432123.25"));
}

TEST(WebTextTest, FillReplacesEveryOccurrence)
{
    // The inserted ü must arrive as the bytes C3 BC, and the marker that was not named stays in
    // the page.
    QByteArray page("<a>@@K@@</a><b>@@K@@</b>@@L@@");
    webtext::fill(page, "@@K@@", QStringLiteral("ü"));
    EXPECT_EQ(page, QByteArray("<a>\xc3\xbc</a><b>\xc3\xbc</b>@@L@@"));
}

} // namespace
