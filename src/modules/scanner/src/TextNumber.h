#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace textpoints {

namespace numberdetail {

// Appends the run of decimal digits at q to digits (mod 2^64) and returns
// its length; q ends past the run. Eight bytes are looked at a time where
// the text holds eight more: a loop of one digit at a time ends in a branch
// the processor mostly guesses wrong, as long as point files' numbers vary
// in length, and that was most of a number's parsing.
inline int takeDigits(const char *&q, const char *end, uint64_t &digits)
{
    static constexpr uint64_t kScale[] = {1,      10,      100,      1000,     10000,
                                          100000, 1000000, 10000000, 100000000};
    constexpr uint64_t kZeros = 0x3030303030303030ull, kHigh = 0xF0F0F0F0F0F0F0F0ull,
                       kSix = 0x0606060606060606ull;
    int count = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        // Bytes in text order from the lowest; a digit's byte becomes its
        // value, any other byte gets a high bit, in its nibble or after
        // adding 6. A carry out of a byte comes only from a byte that is no
        // digit, and changes only the bytes after it.
        const uint64_t v = w ^ kZeros;
        const uint64_t other = (v & kHigh) | ((v + kSix) & kHigh);
        const int run = other ? __builtin_ctzll(other) / 8 : 8;
        if (run == 0)
            return count;
        // The run's digits moved to the top, zeros before them, and the
        // eight bytes read as one number of eight digits.
        uint64_t t = v << (8 * (8 - run));
        t = t * 10 + (t >> 8);
        t = (((t & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
             (((t >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
            32;
        digits = digits * kScale[run] + uint32_t(t);
        q += run;
        count += run;
        if (run < 8)
            return count;
    }
#endif
    while (q < end && unsigned(*q - '0') < 10u) {
        digits = digits * 10 + unsigned(*q - '0');
        ++q;
        ++count;
    }
    return count;
}

} // namespace numberdetail

// std::from_chars(p, end, value) for a double, the same value, end and error
// for every text, inlined into the readers' loops. Point files write plain
// decimals ("-12.3456"): those of at most 19 digits whose digits make an
// integer below 2^53 and at most 22 of them after the point are one exact
// integer divided by an exact power of ten, which IEEE division rounds
// correctly, as from_chars does. Everything else (exponents, longer
// digits, words, no digits at all) is left to from_chars itself.
inline std::from_chars_result parseNumber(const char *p, const char *end, double &value)
{
    // The powers of ten a double holds exactly.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char *q = p;
    const bool negative = q < end && *q == '-';
    q += negative;
    uint64_t digits = 0;
    int count = numberdetail::takeDigits(q, end, digits);
    int fraction = 0;
    if (q < end && *q == '.') {
        ++q;
        fraction = numberdetail::takeDigits(q, end, digits);
        count += fraction;
    }
    const bool exponent = q < end && (*q == 'e' || *q == 'E');
    if (count == 0 || count > 19 || exponent || fraction > 22 || digits > (uint64_t(1) << 53)) {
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

} // namespace textpoints
