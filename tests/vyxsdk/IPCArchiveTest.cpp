// The bytes of a message on the queue: pinned against hand-written archives,
// read back, and refused cleanly when damaged.

#include "IPCArchive.h"
#include "TestSupport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vyxsdk::BinaryBlock;
using vyxsdk::VYXxIPCMessage;

// "16 00 ff" -> the three bytes.
std::string hex(const char *text)
{
    std::string out;
    const std::string s(text);
    // Digits are taken in pairs and spaces are skipped only between pairs, so a pair must not be
    // split: "12 00  04" gives the three bytes 0x12, 0x00 and 0x04.
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(char(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Shifts pick the bytes, lowest first, so the result does not depend on the byte order of the
// machine: 22 gives 16 and then seven zero bytes.
std::string u64le(std::uint64_t v)
{
    std::string out;
    for (int i = 0; i < 8; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
    return out;
}

// A text of ASCII characters: its code-unit count and the units.
std::string text(const std::string &s)
{
    // The count is in code units, each two bytes wide: "Ping" is a count of 4 and then 8 bytes, 16
    // in all.
    std::string out = u64le(s.size());
    for (char c : s) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// These 51 bytes open the archives below, and the damage cases index into them: length at 0,
// signature at 8, version at 30, type sizes at 32, probe at 36, message class at 40, object number
// at 47. Changing a width here shifts those indexes.
std::string header()
{
    return u64le(22) + "serialization::archive" +
           hex("12 00  04 04 04 08  01 00 00 00") +    // version 18, sizes, probe
           hex("00 00  01  00 00 00 00  00 00 00 00"); // message class 0, tracked, v0, object 0
}

const char kUuid[] = "ab12cd34-5e6f-7g8h-9i0j-klmnopqrstuv";

boost::shared_ptr<VYXxIPCMessage> ping()
{
    boost::shared_ptr<VYXxIPCMessage> m(new VYXxIPCMessage);
    m->parameters[L"Command"] = L"Ping";
    // The -1 leaves out the terminating zero, which would otherwise become a 37th character.
    m->parameters[L"UUID"] = std::wstring(kUuid, kUuid + sizeof(kUuid) - 1);
    return m;
}

// Keys stand in sorted order, and the pair type is described once, ahead of the first pair. An
// empty map therefore has a count and an item version but no pair description.
std::string pingBytes()
{
    return header() + hex("00  00 00 00 00") + u64le(2) + hex("00 00 00 00") + // parameter map
           hex("00  00 00 00 00") +                                            // its pair type
           text("Command") + text("Ping") + text("UUID") + text(kUuid) + hex("00  00 00 00 00") +
           u64le(0) + hex("00 00 00 00"); // empty binary map
}

// "A" holds no block, "B" and "C" share one 1 x 2 CV_8U block.
boost::shared_ptr<VYXxIPCMessage> shared()
{
    boost::shared_ptr<VYXxIPCMessage> m(new VYXxIPCMessage);
    m->parameters[L"Command"] = L"X";
    boost::shared_ptr<BinaryBlock> block(new BinaryBlock(0, 1, 2));
    block->data = {1, 2};
    m->binaries[L"A"] = nullptr;
    m->binaries[L"B"] = block;
    m->binaries[L"C"] = block;
    return m;
}

// An object is written in full where it is first met and by number afterwards: B carries class,
// tracking, version, object number 1 and the contents, C just the class and the number. The
// message itself is object 0. The four numbers after the block's head are type 0, 1 row, 2 columns
// and 2 bytes of data.
std::string sharedBytes()
{
    return header() + hex("00  00 00 00 00") + u64le(1) + hex("00 00 00 00") +
           hex("00  00 00 00 00") + text("Command") + text("X") + hex("00  00 00 00 00") +
           u64le(3) + hex("00 00 00 00") + hex("00  00 00 00 00") + text("A") +
           hex("00  01 00 00 00") + // shared pointer: untracked, version 1
           hex("ff ff") +           // empty
           text("B") + hex("06 00  01  00 00 00 00  01 00 00 00") + // block class 6, object 1
           u64le(0) + u64le(1) + u64le(2) + u64le(2) + hex("01 02") + text("C") +
           hex("06 00  01 00 00 00"); // the same object again
}

// Comparing with fixed bytes catches a layout change that a round trip would miss, since writer
// and reader could change together.
TEST(IPCArchive, PingIsPinned)
{
    EXPECT_EQ(vyxsdk::encodeMessage(*ping()), pingBytes());
}

TEST(IPCArchive, SharedBlockAndEmptyPointerArePinned)
{
    EXPECT_EQ(vyxsdk::encodeMessage(*shared()), sharedBytes());
}

// A text given as its UTF-16 code units.
std::string units(const std::vector<std::uint16_t> &u)
{
    std::string out = u64le(u.size());
    for (std::uint16_t unit : u) {
        out.push_back(char(unit & 0xFF));
        out.push_back(char(unit >> 8));
    }
    return out;
}

// The desktop application's maps sort keys by UTF-16 code units: a key
// beyond the basic plane (a surrogate pair, D83D) comes before one of
// U+FF01, while code points would put it after.
TEST(IPCArchive, KeysAreOrderedByUtf16CodeUnits)
{
    VYXxIPCMessage m;
    m.parameters[L"Command"] = L"Ping";
    m.parameters[L"\uFF01Wide"] = L"1";
    m.parameters[L"\U0001F600Emoji"] = L"2";
    m.binaries[L"\uFF01B"] = nullptr;
    m.binaries[L"\U0001F600A"] = nullptr;
    // U+1F600 less 0x10000 is 0xF600: its upper ten bits give 0xD800 + 0x3D, its lower ten 0xDC00
    // + 0x200. The key thus has six characters but a count of 7.
    const std::string emoji = units({0xD83D, 0xDE00, 'E', 'm', 'o', 'j', 'i'});
    const std::string wide = units({0xFF01, 'W', 'i', 'd', 'e'});
    // The shared pointer type is described with the first pointer only, so the second empty one is
    // a bare ff ff.
    const std::string expected = header() + hex("00  00 00 00 00") + u64le(3) + hex("00 00 00 00") +
                                 hex("00  00 00 00 00") + text("Command") + text("Ping") + emoji +
                                 text("2") + wide + text("1") + hex("00  00 00 00 00") + u64le(2) +
                                 hex("00 00 00 00") + hex("00  00 00 00 00") +
                                 units({0xD83D, 0xDE00, 'A'}) + hex("00  01 00 00 00  ff ff") +
                                 units({0xFF01, 'B'}) + hex("ff ff");
    EXPECT_EQ(vyxsdk::encodeMessage(m), expected);

    boost::shared_ptr<VYXxIPCMessage> back;
    std::string why;
    ASSERT_TRUE(vyxsdk::decodeMessage(expected.data(), expected.size(), back, &why)) << why;
    EXPECT_EQ(back->parameters, m.parameters);
    EXPECT_EQ(back->binaries.size(), 2u);
}

TEST(IPCArchive, SharedBlockReadsBackAsOneBlock)
{
    const std::string bytes = sharedBytes();
    boost::shared_ptr<VYXxIPCMessage> m;
    std::string why;
    ASSERT_TRUE(vyxsdk::decodeMessage(bytes.data(), bytes.size(), m, &why)) << why;
    EXPECT_EQ(m->parameters.at(L"Command"), L"X");
    EXPECT_FALSE(m->binaries.at(L"A"));
    ASSERT_TRUE(m->binaries.at(L"B"));
    // This compares addresses, not contents: a reader that built a separate block for each
    // reference would fail here even with equal data.
    EXPECT_EQ(m->binaries.at(L"B"), m->binaries.at(L"C"));
    EXPECT_EQ(m->binaries.at(L"B")->data, (std::vector<char>{1, 2}));
}

TEST(IPCArchive, TextsAndBlocksRoundTrip)
{
    VYXxIPCMessage in;
    in.parameters[L"Command"] = L"SendScanData";
    in.parameters[L"Empty"] = L"";
    in.parameters[L"Wide"] = L"K\u00f6ln \u6e2c\u91cf \U0001F600";
    boost::shared_ptr<BinaryBlock> xyz(new BinaryBlock(6, 3, 1));
    // Type 6 takes 8 bytes per element, so 3 x 1 gives 24 bytes. The values reach 23 * 7 = 161, so
    // bytes with the top bit set are covered too.
    for (int i = 0; i < 24; ++i)
        xyz->data[std::size_t(i)] = char(i * 7);
    in.binaries[L"PointsX"] = xyz;
    in.binaries[L"Unknown"].reset(new BinaryBlock(99, 5, 5)); // no element size: no data
    in.binaries[L"Zero"].reset(new BinaryBlock(0, 0, 4));

    const std::string bytes = vyxsdk::encodeMessage(in);
    boost::shared_ptr<VYXxIPCMessage> out;
    std::string why;
    ASSERT_TRUE(vyxsdk::decodeMessage(bytes.data(), bytes.size(), out, &why)) << why;
    EXPECT_EQ(out->parameters, in.parameters);
    ASSERT_EQ(out->binaries.size(), 3u);
    EXPECT_EQ(out->binaries.at(L"PointsX")->data, xyz->data);
    const BinaryBlock &unknown = *out->binaries.at(L"Unknown");
    EXPECT_EQ(unknown.rows, 5u);
    EXPECT_EQ(unknown.cols, 5u);
    EXPECT_TRUE(unknown.data.empty());
    EXPECT_EQ(out->binaries.at(L"Zero")->cols, 4u);
}

TEST(IPCArchive, EveryTruncationIsRefused)
{
    for (const std::string &bytes : {pingBytes(), sharedBytes()}) {
        // The full length is left out because it is valid, while length 0 stands for empty input.
        // A cut exactly between two fields has to be refused just like one inside a field.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            boost::shared_ptr<VYXxIPCMessage> m;
            EXPECT_FALSE(vyxsdk::decodeMessage(bytes.data(), n, m)) << "length " << n;
            EXPECT_FALSE(m);
        }
    }
}

// A damage applied to a copy of the shared-block archive.
struct DamageCase
{
    const char *name;
    std::function<void(std::string &)> damage;
};

// Gives the first match, so the pattern must occur and its first occurrence must be the one meant.
// kBlockHead fits only the full block under B, since the reference under C is just 6 bytes long.
std::size_t at(const std::string &bytes, const std::string &what, std::size_t skip = 0)
{
    return bytes.find(what) + skip;
}

// Eight bytes replace eight, so the archive keeps its length and later offsets stay valid.
void put64(std::string &bytes, std::size_t pos, std::uint64_t v)
{
    bytes.replace(pos, 8, u64le(v));
}

class DamagedArchive : public ::testing::TestWithParam<DamageCase>
{
};

TEST_P(DamagedArchive, IsRefusedWithoutAMessage)
{
    std::string bytes = sharedBytes();
    GetParam().damage(bytes);
    boost::shared_ptr<VYXxIPCMessage> m;
    std::string why;
    EXPECT_FALSE(vyxsdk::decodeMessage(bytes.data(), bytes.size(), m, &why));
    EXPECT_FALSE(m);
    EXPECT_FALSE(why.empty());
}

// Offsets in the shared-block archive: header 51 bytes, then the parameter
// map's tracking and version (5), its count (8).
const std::size_t kParamCount = 51 + 5;
// Past the count (8), the item version (4) and the pair type (5): 56 + 17 = 73, where the length
// of the text Command begins.
const std::size_t kCommandKeyLength = kParamCount + 8 + 4 + 5;
const std::string kBlockHead = hex("06 00  01  00 00 00 00  01 00 00 00");

// Each case breaks one rule and leaves the rest of the archive intact. Indexes from the end rely
// on the archive closing with the key C and a 6-byte reference: size - 8 is the letter C, size - 4
// the low byte of the object number. For the binary count, 10 is the size of the text X and 5 the
// map's tracking and version.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedArchive,
    ::testing::Values(
        DamageCase{"signature", [](std::string &b) { b[8] = 'S'; }},
        DamageCase{"newerLibraryVersion", [](std::string &b) { b[30] = 19; }},
        DamageCase{"longOfEightBytes", [](std::string &b) { b[33] = 8; }},
        DamageCase{"wcharSizedInt", [](std::string &b) { b[32] = 8; }},
        DamageCase{"bigEndianProbe", [](std::string &b) { b[36] = 0, b[39] = 1; }},
        DamageCase{"notAMessageClass", [](std::string &b) { b[40] = 3; }},
        DamageCase{"hugeParameterCount", [](std::string &b) { put64(b, kParamCount, 1ull << 60); }},
        DamageCase{"hugeTextLength", [](std::string &b) { put64(b, kCommandKeyLength, ~0ull); }},
        DamageCase{"hugeBinaryCount",
                   [](std::string &b) { put64(b, at(b, text("X")) + 10 + 5, 1ull << 62); }},
        DamageCase{"blockRowsBeyondData",
                   [](std::string &b) { put64(b, at(b, kBlockHead, 11 + 8), 1000); }},
        DamageCase{"blockRowsOverflow",
                   [](std::string &b) { put64(b, at(b, kBlockHead, 11 + 8), 1ull << 62); }},
        DamageCase{"blockByteCountBeyondArchive",
                   [](std::string &b) { put64(b, at(b, kBlockHead, 11 + 24), 1ull << 40); }},
        DamageCase{"consistentBlockLargerThanArchive",
                   [](std::string &b) {
                       // Skipping the 11 bytes of the head lands on the type; rows follow at +8,
                       // columns at +16, the byte count at +24. Here 2^20 rows of 2 one-byte
                       // columns agree with a count of 2^21, so only a comparison with the bytes
                       // really present can refuse the block.
                       const std::size_t head = at(b, kBlockHead, 11);
                       put64(b, head + 8, 1u << 20);  // rows of the 1 x 2 byte block
                       put64(b, head + 24, 2u << 20); // and the byte count they imply
                   }},
        DamageCase{"blockByteCountShort",
                   [](std::string &b) { put64(b, at(b, kBlockHead, 11 + 24), 1); }},
        DamageCase{"unknownBlockClass", [](std::string &b) { b[at(b, kBlockHead)] = 9; }},
        DamageCase{"forwardObjectReference", [](std::string &b) { b[b.size() - 4] = 7; }},
        DamageCase{"referenceToTheMessage", [](std::string &b) { b[b.size() - 4] = 0; }},
        DamageCase{"duplicateBinaryName", [](std::string &b) { b[b.size() - 8] = 'B'; }}),
    vyxtest::CaseName());

} // namespace
