// The IPC codec: a received buffer decoded; a message that decodes must
// encode to bytes that decode to the same message again.

#include "FuzzSupport.h"

#include "IPCArchive.h"

#include <cstdlib>

namespace vyxfuzz {

namespace {

// Compares block contents rather than the shared pointers, since two decoded messages own separate
// blocks and their addresses differ even when the data agree.
bool same(const vyxsdk::VYXxIPCMessage &a, const vyxsdk::VYXxIPCMessage &b)
{
    if (a.parameters != b.parameters || a.binaries.size() != b.binaries.size())
        return false;
    // The sizes were found equal above, so j needs no end test of its own.
    for (auto i = a.binaries.begin(), j = b.binaries.begin(); i != a.binaries.end(); ++i, ++j) {
        // A key may stand for a null block. Null matches only null, and the fields below are read
        // only when both sides hold a block.
        if (i->first != j->first || bool(i->second) != bool(j->second))
            return false;
        if (i->second &&
            (i->second->type != j->second->type || i->second->rows != j->second->rows ||
             i->second->cols != j->second->cols || i->second->data != j->second->data))
            return false;
    }
    return true;
}

} // namespace

int fuzzOne(const uint8_t *data, size_t size)
{
    boost::shared_ptr<vyxsdk::VYXxIPCMessage> message;
    // Input the decoder refuses is an ordinary outcome; only a message it accepted has to survive
    // the round trip.
    if (!vyxsdk::decodeMessage(reinterpret_cast<const char *>(data), size, message) || !message)
        return 0;
    const std::string again = vyxsdk::encodeMessage(*message);
    boost::shared_ptr<vyxsdk::VYXxIPCMessage> back;
    std::string why;
    if (!vyxsdk::decodeMessage(again.data(), again.size(), back, &why) || !back ||
        !same(*message, *back))
        std::abort();
    return 0;
}

bool writeSeeds(const QString &dir)
{
    vyxsdk::VYXxIPCMessage request;
    request.parameters[L"command"] = L"convert";
    request.parameters[L"id"] = vyxsdk::generateUuid();
    request.parameters[L"path"] = L"/scans/h\u00f6he.ptx";
    auto block = boost::shared_ptr<vyxsdk::BinaryBlock>(new vyxsdk::BinaryBlock(6, 4, 4));
    block->data[0] = 1;
    // One block under two keys, and further down a key without a block, put shared and null
    // entries through the encoder as well.
    request.binaries[L"motion"] = block;
    request.binaries[L"same"] = block;
    request.binaries[L"none"] = nullptr;
    vyxsdk::VYXxIPCMessage empty;
    const std::string a = vyxsdk::encodeMessage(request), b = vyxsdk::encodeMessage(empty);
    return writeSeed(dir, "request", QByteArray(a.data(), int(a.size()))) &&
           writeSeed(dir, "empty", QByteArray(b.data(), int(b.size())));
}

} // namespace vyxfuzz
