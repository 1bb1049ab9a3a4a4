#pragma once

#include "VYXxIPCMessage.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vyxsdk {

// Writes messages to one queue. Not locked: one thread sends at a time.
class VYXxIPCSender
{
public:
    VYXxIPCSender() = default;
    // Removes the queue named queueName (when set) and releases the rest.
    virtual ~VYXxIPCSender();

    VYXxIPCSender(const VYXxIPCSender &) = delete;
    VYXxIPCSender &operator=(const VYXxIPCSender &) = delete;

    // Opens the queue, creating it (readable and writable by this user only)
    // with the given capacity when it does not exist yet.
    bool Connect(const std::string &name, unsigned maxMessages, std::uint64_t maxMessageSize);

    // Sends one message with priority 0, waiting at most timeoutMs for room.
    // A message without "Command" is refused; one without "UUID" gets a new
    // identifier. A message larger than the queue's message size raises the
    // queue's interprocess_exception (size_error) to the caller.
    bool send(const boost::shared_ptr<VYXxIPCMessage> &message, int timeoutMs);
    static bool send(const boost::shared_ptr<boost::interprocess::message_queue> &queue,
                     const boost::shared_ptr<VYXxIPCMessage> &message, int timeoutMs);

    // Sends pendingMessage, once with a negative sleepIntervalMs, otherwise
    // again every sleepIntervalMs until a send fails or the interval is set
    // negative from another thread. The body of a client thread.
    virtual void IPCRun();

    boost::shared_ptr<boost::interprocess::message_queue> queue;
    // Started by the client that runs IPCRun; the sender never starts it.
    boost::shared_ptr<std::thread> runThread;
    boost::shared_ptr<VYXxIPCMessage> pendingMessage;
    std::atomic<int> sleepIntervalMs{-1};
    std::string queueName;
};

} // namespace vyxsdk
