#pragma once

#include <QByteArray>

#include <charconv>

namespace textpoints {

// Appends v in fixed notation with the given decimals (no locale, no
// exponent), the form every text point format of the system writes.
inline void appendFixed(QByteArray &out, double v, int decimals)
{
    char buf[64];
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc())
        out.append(buf, int(r.ptr - buf));
    else
        out.append('0');
}

inline void appendInt(QByteArray &out, long long v)
{
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, int(r.ptr - buf));
}

} // namespace textpoints
