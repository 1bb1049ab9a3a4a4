#pragma once

// The stand-in for the camera maker's colour-cloud library that the colouring
// tests load. Its colours are a function of the point, so a test can tell
// which colour each cell must get; its state is set and read through
// "StandInState", which the tests find in the same loaded library.

#include <cmath>
#include <cstdint>

namespace standin {

struct State
{
    // What the library answers.
    std::int32_t version = 1;
    std::int32_t failCode = 0;
    // Points with x above this come back without a colour.
    double dropAboveX = 1e300;
    // Called once while the points are processed (the tests ask for a stop).
    void (*duringProcess)() = nullptr;
    // What the library saw.
    int creates = 0;
    int destroys = 0;
    int processCalls = 0;
    int outstandingBlocks = 0;
    std::int32_t lastParameter = 0;
    std::uint8_t lastHdr = 0;
    std::int64_t lastCount = 0;
    bool stoppedByCaller = false;
};

using StateFn = State *(*)();

// The colour the stand-in gives a point.
inline std::uint8_t channel(float v, int k)
{
    return std::uint8_t((long(std::lround(std::fabs(double(v)) * 37.0)) + 60 * k) % 251);
}

} // namespace standin
