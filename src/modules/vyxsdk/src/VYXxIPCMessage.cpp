#include "VYXxIPCMessage.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <random>

#include <unistd.h>

namespace vyxsdk {

VYXxIPCMessage::~VYXxIPCMessage() = default;

void VYXxIPCMessage::print()
{
    for (const auto &p : parameters)
        std::wcout << L"Parameter: " << p.first << L" " << p.second << std::endl;
    for (const auto &b : binaries) {
        std::wcout << L"Binary: " << b.first;
        if (b.second)
            std::wcout << L" " << b.second->type << L" " << b.second->rows << L" "
                       << b.second->cols;
        std::wcout << std::endl;
    }
}

std::wstring generateUuid()
{
    static std::mutex mutex;
    static std::mt19937 engine;
    static pid_t seededFor = 0;

    std::lock_guard<std::mutex> lock(mutex);
    // Seeded per process, also in a child forked after the first call, so no
    // two processes hand out the same sequence.
    if (seededFor != ::getpid()) {
        std::random_device device;
        std::seed_seq seed{
            std::uint32_t(device()), std::uint32_t(device()), std::uint32_t(::getpid()),
            std::uint32_t(std::chrono::steady_clock::now().time_since_epoch().count())};
        engine.seed(seed);
        seededFor = ::getpid();
    }
    std::wstring id;
    id.reserve(36);
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            id += L'-';
        // Digits take 10 of 49 draws, letters (any of 26) the rest: the
        // identifiers the desktop application has always seen.
        const unsigned r = std::uniform_int_distribution<unsigned>(0, 48)(engine);
        if (r < 10)
            id += wchar_t(L'0' + r);
        else
            id += wchar_t(L'a' + std::uniform_int_distribution<unsigned>(0, 25)(engine));
    }
    return id;
}

} // namespace vyxsdk
