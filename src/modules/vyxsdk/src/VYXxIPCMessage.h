#pragma once

#include "BinaryBlock.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

namespace vyxsdk {

// One request or answer between the desktop application and the converter:
// named text parameters and named matrices. The server answers a request by
// changing and sending back the same object.
class VYXxIPCMessage
{
public:
    VYXxIPCMessage() = default;
    virtual ~VYXxIPCMessage();

    // One line per parameter, then one per binary, on the wide standard output.
    virtual void print();

    std::map<std::wstring, std::wstring> parameters;
    // One block may stand under several names; an entry may hold no block.
    std::map<std::wstring, boost::shared_ptr<BinaryBlock>> binaries;
};

// A new request identifier: the group layout of a UUID (8-4-4-4-12) of digits
// and lowercase letters. The generator is seeded once per process, so two
// processes do not hand out the same sequence.
std::wstring generateUuid();

} // namespace vyxsdk
