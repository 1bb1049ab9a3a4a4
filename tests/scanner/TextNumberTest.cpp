#include "TextNumber.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>

namespace {

// What parseNumber (and parseNumberBeforeStop) and std::from_chars give for
// text differs in nothing: the error, the end and the value's bits (a
// negative zero included); the value is left alone where from_chars fails.
::testing::AssertionResult sameAsFromChars(const std::string &text)
{
    const char *begin = text.data(), *end = begin + text.size();
    double ours = 12345.0, theirs = 12345.0;
    const std::from_chars_result a = textpoints::parseNumber(begin, end, ours);
    const std::from_chars_result b = std::from_chars(begin, end, theirs);
    if (a.ec != b.ec || a.ptr != b.ptr || std::memcmp(&ours, &theirs, sizeof ours) != 0)
        return ::testing::AssertionFailure()
               << '"' << text << "\": ours ends at " << (a.ptr - begin) << " with " << int(a.ec)
               << " value " << ours << ", from_chars at " << (b.ptr - begin) << " with "
               << int(b.ec) << " value " << theirs;
    // The string's zero after its text is the stop byte the loops may read.
    double stopped = 12345.0;
    const std::from_chars_result c = textpoints::parseNumberBeforeStop(begin, end, stopped);
    if (c.ec != b.ec || c.ptr != b.ptr || std::memcmp(&stopped, &theirs, sizeof ours) != 0)
        return ::testing::AssertionFailure()
               << '"' << text << "\": read up to its stop it ends at " << (c.ptr - begin)
               << " with " << int(c.ec) << " value " << stopped;
    return ::testing::AssertionSuccess();
}

struct NumberCase
{
    const char *name;
    const char *text;
};

class TextNumber : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(TextNumber, SameAsFromChars)
{
    EXPECT_TRUE(sameAsFromChars(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextNumber,
    ::testing::Values(NumberCase{"coordinate", "-12.3456"}, NumberCase{"integer", "255"},
                      NumberCase{"negativeZero", "-0"}, NumberCase{"negativeZeroPoint", "-0.000"},
                      NumberCase{"pointLast", "1."}, NumberCase{"pointFirst", ".5"},
                      NumberCase{"negativePointFirst", "-.5"}, NumberCase{"pointAlone", "."},
                      NumberCase{"minusAlone", "-"}, NumberCase{"empty", ""},
                      NumberCase{"plus", "+1"}, NumberCase{"exponent", "1.5e3"},
                      NumberCase{"exponentWithoutDigits", "2e"},
                      NumberCase{"capitalExponent", "7E-2"}, NumberCase{"overflow", "1e400"},
                      NumberCase{"underflow", "1e-400"}, NumberCase{"infinity", "inf"},
                      NumberCase{"nan", "-nan"}, NumberCase{"microsoftInfinity", "1.#INF"},
                      NumberCase{"hexPrefix", "0x1A"}, NumberCase{"decimalComma", "3,25"},
                      NumberCase{"followedByBlank", "0.125 7"},
                      NumberCase{"largestExactInteger", "9007199254740992"},
                      NumberCase{"beyondExactInteger", "9007199254740993"},
                      NumberCase{"nineteenDigits", "1234567890.123456789"},
                      NumberCase{"twentyDigits", "12345678901.123456789"},
                      NumberCase{"twentyTwoDecimals", "0.0000000000000000000001"},
                      NumberCase{"twentyThreeDecimals", "0.00000000000000000000001"},
                      NumberCase{"leadingZeros", "000000000000000000001.5"},
                      NumberCase{"halfwayCase", "0.30000000000000004"}),
    [](const auto &info) { return std::string(info.param.name); });

// Random texts of the shapes point files hold, and of those around them:
// every length of digits before and after the point, signs, exponents and
// what follows a number, alone or with the rest of a line after it (bytes
// above ASCII too), so that numbers of every length are read both where
// the text ends soon after them and where it goes on.
TEST(TextNumberRandom, SameAsFromCharsOnAMillionTexts)
{
    std::mt19937_64 rng(7);
    const char tails[] = {'\0', ' ', ',', ';', 'e', 'x', '#', '.', '\xfa', '\xff', '/', ':'};
    int wrong = 0;
    for (int i = 0; i < 1000000 && wrong < 10; ++i) {
        std::string text;
        if (rng() % 3 == 0)
            text += '-';
        const int whole = int(rng() % 12);
        const int decimals = int(rng() % (rng() % 4 == 0 ? 25 : 10));
        for (int k = 0; k < whole; ++k)
            text += char('0' + rng() % 10);
        if (decimals > 0 || rng() % 8 == 0)
            text += '.';
        for (int k = 0; k < decimals; ++k)
            text += char('0' + rng() % 10);
        if (rng() % 10 == 0)
            text += "e" + std::to_string(int(rng() % 40) - 20);
        const char tail = tails[rng() % sizeof tails];
        if (tail != '\0')
            text += tail;
        if (rng() % 2 == 0)
            text += " 12345678 9";
        if (!sameAsFromChars(text)) {
            ADD_FAILURE() << sameAsFromChars(text).message();
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
