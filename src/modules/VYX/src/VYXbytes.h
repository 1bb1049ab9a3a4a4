#pragma once

// Little-endian field access for the VYX byte layouts. The files are
// little-endian whatever the machine; values are never written as whole
// structs, so no padding or host layout can leak into a file.

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <cstring>

namespace vyx {
namespace bytes {

template <typename T> inline void put(QByteArray &out, T value)
{
    char raw[sizeof(T)];
    qToLittleEndian<T>(value, raw);
    out.append(raw, int(sizeof(T)));
}

inline void putFloat(QByteArray &out, float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    put<quint32>(out, bits);
}

inline void putDouble(QByteArray &out, double value)
{
    quint64 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    put<quint64>(out, bits);
}

template <typename T> inline T get(const uchar *&cursor)
{
    T value = qFromLittleEndian<T>(cursor);
    cursor += sizeof(T);
    return value;
}

inline float getFloat(const uchar *&cursor)
{
    quint32 bits = get<quint32>(cursor);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

inline double getDouble(const uchar *&cursor)
{
    quint64 bits = get<quint64>(cursor);
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

} // namespace bytes
} // namespace vyx
