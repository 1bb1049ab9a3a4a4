#pragma once

#include "VYXxIPCMessage.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <map>
#include <string>

namespace vyxsdk {

// The bytes of one message on a queue. The layout is the binary archive the
// desktop application reads and writes, with the sizes it has on its own
// machine (a long of 4 bytes, texts in UTF-16 code units), whatever machine
// writes it; so it is written by hand here rather than by the archive library
// of this platform, whose long and wchar_t differ.
std::string encodeMessage(const VYXxIPCMessage &message);

// Rebuilds a message from a received buffer. Every length and count is checked
// against the bytes left before anything is allocated; an archive that breaks
// the layout gives false, a reason in why and no message; parameters, when
// given, then holds the message's text parameters if they read whole before
// its blocks broke the layout (the server answers such a message). Bytes after
// the end of the message are ignored, as the receive buffer may be longer.
bool decodeMessage(const char *data, std::size_t size, boost::shared_ptr<VYXxIPCMessage> &message,
                   std::string *why = nullptr,
                   std::map<std::wstring, std::wstring> *parameters = nullptr);

} // namespace vyxsdk
