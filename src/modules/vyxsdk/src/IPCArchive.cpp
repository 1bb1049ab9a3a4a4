#include "IPCArchive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace vyxsdk {
namespace {

const char kSignature[] = "serialization::archive";
const std::uint16_t kLibraryVersion = 18;
// Class ids follow the order in which the archive meets each type: the
// message (0), the parameter map (1) and, when it has entries, their pair
// type; then the binary map and, when it has entries, their pair type, the
// shared pointer and the block.
const std::int16_t kMessageClass = 0;

std::int16_t blockClassId(bool hasParameters)
{
    std::int16_t next = 2; // after the message and the parameter map
    if (hasParameters)
        ++next; // parameter pair
    ++next;     // binary map
    ++next;     // binary pair
    ++next;     // shared pointer
    return next;
}

// UTF-16 code units; characters beyond the basic plane become surrogate
// pairs, lone surrogates travel as they are.
std::vector<std::uint16_t> utf16(const std::wstring &s)
{
    std::vector<std::uint16_t> units;
    units.reserve(s.size());
    for (wchar_t wc : s) {
        const std::uint32_t c = std::uint32_t(wc);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            const std::uint32_t v = c - 0x10000;
            units.push_back(std::uint16_t(0xD800 + (v >> 10)));
            units.push_back(std::uint16_t(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(std::uint16_t(c > 0xFFFF ? 0xFFFD : c));
        }
    }
    return units;
}

// The entries of a map in the order the archive holds them: keys ascending by
// UTF-16 code units, as the desktop application's map of 2-byte characters
// sorts them. The wide strings here hold code points, whose order differs
// from that beyond the basic plane (a surrogate sorts below U+E000..U+FFFF).
template <class Map> std::vector<const typename Map::value_type *> archiveOrder(const Map &map)
{
    std::vector<std::pair<std::vector<std::uint16_t>, const typename Map::value_type *>> keyed;
    keyed.reserve(map.size());
    for (const auto &entry : map)
        keyed.emplace_back(utf16(entry.first), &entry);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<const typename Map::value_type *> order;
    order.reserve(keyed.size());
    for (const auto &k : keyed)
        order.push_back(k.second);
    return order;
}

class Writer
{
public:
    void u8(std::uint8_t v) { bytes.push_back(char(v)); }
    void u16(std::uint16_t v) { little(v, 2); }
    void u32(std::uint32_t v) { little(v, 4); }
    void u64(std::uint64_t v) { little(v, 8); }
    void i16(std::int16_t v) { little(std::uint16_t(v), 2); }
    void i32(std::int32_t v) { little(std::uint32_t(v), 4); }
    void i64(std::int64_t v) { little(std::uint64_t(v), 8); }
    void raw(const char *p, std::size_t n) { bytes.append(p, n); }

    void text(const std::wstring &s)
    {
        const std::vector<std::uint16_t> units = utf16(s);
        u64(units.size());
        for (std::uint16_t unit : units)
            u16(unit);
    }

    std::string bytes;

private:
    void little(std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes.push_back(char((v >> (8 * i)) & 0xFF));
    }
};

class Reader
{
public:
    Reader(const char *data, std::size_t size)
        : p(reinterpret_cast<const unsigned char *>(data)), left(size)
    {}

    bool u8(std::uint8_t &v) { return little(v); }
    bool u16(std::uint16_t &v) { return little(v); }
    bool u32(std::uint32_t &v) { return little(v); }
    bool u64(std::uint64_t &v) { return little(v); }
    bool i16(std::int16_t &v)
    {
        std::uint16_t u = 0;
        if (!little(u))
            return false;
        v = std::int16_t(u);
        return true;
    }
    bool i32(std::int32_t &v)
    {
        std::uint32_t u = 0;
        if (!little(u))
            return false;
        v = std::int32_t(u);
        return true;
    }
    bool i64(std::int64_t &v)
    {
        std::uint64_t u = 0;
        if (!little(u))
            return false;
        v = std::int64_t(u);
        return true;
    }
    bool raw(char *out, std::size_t n)
    {
        if (n > left)
            return false;
        if (n)
            std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }

    bool text(std::wstring &s)
    {
        std::uint64_t n = 0;
        if (!u64(n) || n > left / 2)
            return false;
        std::vector<std::uint16_t> units(std::size_t(n), 0);
        for (std::uint16_t &unit : units)
            u16(unit);
        s.clear();
        s.reserve(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            const std::uint32_t unit = units[i];
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] < 0xE000) {
                s += wchar_t(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
                ++i;
            } else {
                s += wchar_t(unit);
            }
        }
        return true;
    }

    std::size_t remaining() const { return left; }

private:
    template <class T> bool little(T &v)
    {
        if (sizeof(T) > left)
            return false;
        std::uint64_t r = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            r |= std::uint64_t(p[i]) << (8 * i);
        v = T(r);
        p += sizeof(T);
        left -= sizeof(T);
        return true;
    }

    const unsigned char *p;
    std::size_t left;
};

bool fail(std::string *why, const char *reason)
{
    if (why)
        *why = reason;
    return false;
}

} // namespace

std::string encodeMessage(const VYXxIPCMessage &message)
{
    Writer w;
    w.u64(sizeof(kSignature) - 1);
    w.raw(kSignature, sizeof(kSignature) - 1);
    w.u16(kLibraryVersion);
    // Sizes of int, long, float and double and the byte-order probe as the
    // desktop application's machine has them, not as this one does.
    w.u8(4);
    w.u8(4);
    w.u8(4);
    w.u8(8);
    w.i32(1);

    w.i16(kMessageClass);
    w.u8(1);  // message class tracked
    w.u32(0); // message class version
    w.u32(0); // object id of the message

    w.u8(0);  // parameter map: tracking
    w.u32(0); // class version
    w.u64(message.parameters.size());
    w.u32(0); // item version
    if (!message.parameters.empty()) {
        w.u8(0); // pair class information
        w.u32(0);
    }
    for (const auto *p : archiveOrder(message.parameters)) {
        w.text(p->first);
        w.text(p->second);
    }

    w.u8(0);
    w.u32(0);
    w.u64(message.binaries.size());
    w.u32(0);
    if (!message.binaries.empty()) {
        w.u8(0); // pair class information
        w.u32(0);
    }
    const std::int16_t blockClass = blockClassId(!message.parameters.empty());
    std::map<const BinaryBlock *, std::uint32_t> written;
    std::uint32_t nextObject = 1;
    bool pointerInfo = false;
    for (const auto *entry : archiveOrder(message.binaries)) {
        const auto &b = *entry;
        w.text(b.first);
        if (!pointerInfo) {
            w.u8(0);  // shared pointer: never tracked
            w.u32(1); // its class version
            pointerInfo = true;
        }
        const BinaryBlock *block = b.second.get();
        if (!block) {
            w.i16(-1);
            continue;
        }
        w.i16(blockClass);
        const auto known = written.find(block);
        if (known != written.end()) {
            w.u32(known->second);
            continue;
        }
        if (written.empty()) {
            w.u8(1);  // block class tracked
            w.u32(0); // block class version
        }
        written[block] = nextObject;
        w.u32(nextObject++);
        // The byte count always follows from type, rows and columns, as the
        // reader demands; a block whose vector disagrees is cut or padded
        // with zeros rather than sent with a count the other side refuses.
        std::uint64_t bytes = 0;
        if (!BinaryBlock::dataSize(block->type, block->rows, block->cols, bytes))
            bytes = 0;
        const std::size_t have = std::size_t(std::min<std::uint64_t>(bytes, block->data.size()));
        w.i64(block->type);
        w.u64(block->rows);
        w.u64(block->cols);
        w.u64(bytes);
        w.raw(block->data.data(), have);
        w.bytes.append(std::size_t(bytes - have), '\0');
    }
    return std::move(w.bytes);
}

bool decodeMessage(const char *data, std::size_t size, boost::shared_ptr<VYXxIPCMessage> &out,
                   std::string *why, std::map<std::wstring, std::wstring> *parameters)
{
    out.reset();
    if (parameters)
        parameters->clear();
    Reader r(data, size);

    std::uint64_t sigLen = 0;
    char sig[sizeof(kSignature) - 1];
    if (!r.u64(sigLen) || sigLen != sizeof(sig) || !r.raw(sig, sizeof(sig)) ||
        std::memcmp(sig, kSignature, sizeof(sig)) != 0)
        return fail(why, "not an archive: signature");
    std::uint16_t version = 0;
    std::uint8_t sizeInt = 0, sizeLong = 0, sizeFloat = 0, sizeDouble = 0;
    std::int32_t probe = 0;
    if (!r.u16(version) || !r.u8(sizeInt) || !r.u8(sizeLong) || !r.u8(sizeFloat) ||
        !r.u8(sizeDouble) || !r.i32(probe))
        return fail(why, "truncated header");
    if (version > kLibraryVersion)
        return fail(why, "archive library version newer than supported");
    if (sizeInt != 4 || sizeLong != 4 || sizeFloat != 4 || sizeDouble != 8 || probe != 1)
        return fail(why, "archive written with other sizes or byte order");

    std::int16_t classId = 0;
    std::uint8_t tracking = 0;
    std::uint32_t classVersion = 0, objectId = 0;
    if (!r.i16(classId) || !r.u8(tracking) || !r.u32(classVersion) || !r.u32(objectId))
        return fail(why, "truncated message pointer");
    if (classId != kMessageClass || classVersion != 0 || objectId != 0)
        return fail(why, "not a message");

    auto message = boost::shared_ptr<VYXxIPCMessage>(new VYXxIPCMessage);

    std::uint32_t itemVersion = 0;
    std::uint64_t count = 0;
    if (!r.u8(tracking) || !r.u32(classVersion) || !r.u64(count) || !r.u32(itemVersion))
        return fail(why, "truncated parameter map");
    // Every entry takes at least its two text lengths.
    if (count > r.remaining() / 16)
        return fail(why, "parameter count beyond the bytes present");
    if (count > 0 && (!r.u8(tracking) || !r.u32(classVersion)))
        return fail(why, "truncated parameter map");
    const bool hasParameters = count > 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::wstring key, value;
        if (!r.text(key) || !r.text(value))
            return fail(why, "truncated parameter");
        if (!message->parameters.emplace(std::move(key), std::move(value)).second)
            return fail(why, "parameter given twice");
    }
    if (parameters)
        *parameters = message->parameters;

    if (!r.u8(tracking) || !r.u32(classVersion) || !r.u64(count) || !r.u32(itemVersion))
        return fail(why, "truncated binary map");
    // A key length and the shortest pointer (an empty one).
    if (count > r.remaining() / 10)
        return fail(why, "binary count beyond the bytes present");
    if (count > 0 && (!r.u8(tracking) || !r.u32(classVersion)))
        return fail(why, "truncated binary map");
    const std::int16_t blockClass = blockClassId(hasParameters);
    std::vector<boost::shared_ptr<BinaryBlock>> blocks; // object id - 1
    bool pointerInfo = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::wstring key;
        if (!r.text(key))
            return fail(why, "truncated binary name");
        if (!pointerInfo) {
            if (!r.u8(tracking) || !r.u32(classVersion))
                return fail(why, "truncated pointer information");
            pointerInfo = true;
        }
        std::int16_t id = 0;
        if (!r.i16(id))
            return fail(why, "truncated block pointer");
        boost::shared_ptr<BinaryBlock> block;
        if (id != -1) {
            if (id != blockClass)
                return fail(why, "unknown class in block pointer");
            if (blocks.empty() && (!r.u8(tracking) || !r.u32(classVersion)))
                return fail(why, "truncated block class information");
            if (!r.u32(objectId))
                return fail(why, "truncated block pointer");
            if (objectId >= 1 && objectId <= blocks.size()) {
                block = blocks[objectId - 1];
            } else if (objectId == blocks.size() + 1) {
                std::int64_t type = 0;
                std::uint64_t rows = 0, cols = 0, bytes = 0, expected = 0;
                if (!r.i64(type) || !r.u64(rows) || !r.u64(cols) || !r.u64(bytes))
                    return fail(why, "truncated block");
                if (!BinaryBlock::dataSize(type, rows, cols, expected) || bytes != expected)
                    return fail(why, "block data does not match its type and size");
                if (bytes > r.remaining())
                    return fail(why, "block data beyond the bytes present");
                block.reset(new BinaryBlock);
                block->type = type;
                block->rows = rows;
                block->cols = cols;
                block->data.resize(std::size_t(bytes));
                r.raw(block->data.data(), std::size_t(bytes));
                blocks.push_back(block);
            } else {
                return fail(why, "block pointer to an unknown object");
            }
        }
        if (!message->binaries.emplace(std::move(key), std::move(block)).second)
            return fail(why, "binary given twice");
    }
    out = message;
    return true;
}

} // namespace vyxsdk
