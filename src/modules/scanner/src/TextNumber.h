#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace textpoints {

namespace detail {

// Nineteen digits in all: no more make an integer that wraps, and the digits
// after the point are no more than all of them.
constexpr int kMostDigits = 19;

// The value of a plain decimal whose digits, read up to q, make digits with
// fraction of them after the point (count in all), or from_chars' reading
// of [p, end) for anything else.
inline std::from_chars_result composeDecimal(const char *p, const char *end, const char *q,
                                             bool negative, uint64_t digits, int count,
                                             int fraction, bool exponent, double &value)
{
    // The powers of ten a double holds exactly (up to 10^22), as many as
    // digits may lie after the point.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    static_assert(sizeof kPow10 / sizeof kPow10[0] == kMostDigits + 1);
    if (count == 0 || count > kMostDigits || exponent || digits > (uint64_t(1) << 53)) {
        // Through a copy: were value's own address handed on, the callers'
        // loops would keep every number in memory instead of a register.
        double kept = value;
        const std::from_chars_result r = std::from_chars(p, end, kept);
        value = kept;
        return r;
    }
    // The quotient is not negative: the sign is its top bit, set without a
    // branch (the signs of a file's numbers follow no pattern to guess).
    const double v = double(digits) / kPow10[fraction];
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits |= uint64_t(negative) << 63;
    std::memcpy(&value, &bits, sizeof bits);
    return {q, std::errc()};
}

} // namespace detail

// std::from_chars(p, end, value) for a double, the same value, end and error
// for every text, inlined into the readers' loops. Point files write plain
// decimals ("-12.3456"): those of at most 19 digits whose digits make an
// integer below 2^53 are one exact integer divided by an exact power of ten
// (at most 10^19, as many digits as lie after the point), which IEEE
// division rounds correctly, as from_chars does. Everything else
// (exponents, longer digits, words, no digits at all) is left to from_chars
// itself.
inline std::from_chars_result parseNumber(const char *p, const char *end, double &value)
{
    const char *q = p;
    const bool negative = q < end && *q == '-';
    q += negative;
    uint64_t digits = 0;
    int count = 0;
    while (q < end && unsigned(*q - '0') < 10u) {
        digits = digits * 10 + unsigned(*q - '0');
        ++q;
        ++count;
    }
    int fraction = 0;
    if (q < end && *q == '.') {
        ++q;
        while (q < end && unsigned(*q - '0') < 10u) {
            digits = digits * 10 + unsigned(*q - '0');
            ++q;
            ++fraction;
        }
        count += fraction;
    }
    const bool exponent = q < end && (*q == 'e' || *q == 'E');
    return detail::composeDecimal(p, end, q, negative, digits, count, fraction, exponent, value);
}

// parseNumber for a text whose byte at end may be read and is a line end or
// a zero byte, as after every line a TextLineReader hands out: the digit
// loops stop at that byte without comparing each position with end, the
// same value and end for every text.
inline std::from_chars_result parseNumberBeforeStop(const char *p, const char *end, double &value)
{
    const char *q = p;
    const bool negative = *q == '-';
    q += negative;
    uint64_t digits = 0;
    const char *first = q;
    while (unsigned(*q - '0') < 10u) {
        digits = digits * 10 + unsigned(*q - '0');
        ++q;
    }
    int count = int(q - first), fraction = 0;
    if (*q == '.') {
        const char *point = ++q;
        while (unsigned(*q - '0') < 10u) {
            digits = digits * 10 + unsigned(*q - '0');
            ++q;
        }
        fraction = int(q - point);
        count += fraction;
    }
    return detail::composeDecimal(p, end, q, negative, digits, count, fraction,
                                  *q == 'e' || *q == 'E', value);
}

} // namespace textpoints
