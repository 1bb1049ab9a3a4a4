/*
 * Opens a named Boost.Interprocess message queue and puts encoded messages on it, either one at a
 * time or repeatedly from a client's thread. Connect must succeed before the member send can
 * deliver anything, as a missing queue makes it return false. IPCRun goes through that same send
 * with pendingMessage, and sleepIntervalMs is what another thread changes to end its loop.
 */
#include "VYXxIPCSender.h"

#include "IPCArchive.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/permissions.hpp>

#include <chrono>
#include <iostream>
#include <thread>

namespace vyxsdk {

namespace bip = boost::interprocess;

VYXxIPCSender::~VYXxIPCSender()
{
    if (!queueName.empty())
        bip::message_queue::remove(queueName.c_str());
    pendingMessage.reset();
    if (runThread && runThread->joinable() && runThread->get_id() != std::this_thread::get_id())
        runThread->join();
    runThread.reset();
    // Released after the join, because IPCRun sends through this queue until its loop ends.
    queue.reset();
}

bool VYXxIPCSender::Connect(const std::string &name, unsigned maxMessages,
                            std::uint64_t maxMessageSize)
{
    try {
        bip::permissions perm;
        perm.set_permissions(0600); // queues carry project paths and scan data
        // When the queue already exists it is opened as it stands, so its own capacity and message
        // size hold, not the ones passed here.
        queue.reset(new bip::message_queue(bip::open_or_create, name.c_str(), maxMessages,
                                           std::size_t(maxMessageSize), perm));
        std::cout << "vyxsdk::VYXxIPCSender::Connect"
                  << " IPCx Message Queue init ... " << name << " ... successful " << std::endl;
        return true;
    } catch (const std::exception &) {
        std::cout << "vyxsdk::VYXxIPCSender::Connect"
                  << " Exception connecting to a MSG Queue" << std::endl;
        // A failed reconnect would otherwise keep the earlier queue; with none, later sends return
        // false.
        queue.reset();
        return false;
    }
}

bool VYXxIPCSender::send(const boost::shared_ptr<VYXxIPCMessage> &message, int timeoutMs)
{
    return send(queue, message, timeoutMs);
}

bool VYXxIPCSender::send(const boost::shared_ptr<bip::message_queue> &queue,
                         const boost::shared_ptr<VYXxIPCMessage> &message, int timeoutMs)
{
    if (!queue || !message || message->parameters.count(L"Command") == 0)
        return false;
    // Written into the caller's message, so sending the same object again, as IPCRun does, repeats
    // the same identifier.
    if (message->parameters.count(L"UUID") == 0)
        message->parameters[L"UUID"] = generateUuid();
    const std::string bytes = encodeMessage(*message);

    if (queue->try_send(bytes.data(), bytes.size(), 0))
        return true;
    // The queue is full: wait on its own condition until a place frees or the
    // time-out has passed.
    const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                          boost::posix_time::milliseconds(std::max(0, timeoutMs));
    if (queue->timed_send(bytes.data(), bytes.size(), 0, deadline))
        return true;
    std::cout << "Send IPC Message TimeOut: " << timeoutMs << ">" << timeoutMs << std::endl;
    return false;
}

void VYXxIPCSender::IPCRun()
{
    for (;;) {
        if (!send(pendingMessage, 10000)) {
            std::cout << "VYXIPC::IPCRun SendMessage Timeout" << std::endl;
            break;
        }
        // Read once per round, so the test and the sleep use the same value.
        int interval = sleepIntervalMs.load();
        if (interval < 0)
            break;
        std::cout << "VYXIPC Message sended Sleep " << interval << " ms"
                  << " QueueInfo: " << (queue ? queue->get_num_msg() : 0) << " of "
                  << (queue ? queue->get_max_msg() : 0) << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        // A negative value set during the sleep takes effect here, before another send.
        if (sleepIntervalMs.load() < 0)
            break;
    }
    std::cout << "VYXIPC::IPCrun Boost Thread ended" << std::endl;
}

} // namespace vyxsdk
