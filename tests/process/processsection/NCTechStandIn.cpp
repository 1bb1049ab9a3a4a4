// A colour-cloud library of our own for the colouring tests.

#include "NCTechStandIn.h"
#include "NCTechColourCloudSDK.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Acts as the colour-cloud library behind exported C functions: a caller creates a cloud, works
// through its virtual methods and hands it back for destruction. All clouds share this one State,
// which supplies the answers and records the calls. It outlives each cloud and is changed without
// a lock, so answers are best set before work starts, and counts read as differences.
standin::State state;

bool fileExists(const char *path)
{
    std::FILE *f = path ? std::fopen(path, "rb") : nullptr;
    if (f)
        std::fclose(f);
    return f != nullptr;
}

class StandInCloud final : public nct::ColourCloud
{
public:
    void freeMemory(void *block) override
    {
        // Balances allocateMemory; a block from elsewhere would skew the count and might not match
        // the array delete below.
        --state.outstandingBlocks;
        delete[] static_cast<std::uint8_t *>(block);
    }
    void *allocateMemory(std::size_t bytes) override
    {
        ++state.outstandingBlocks;
        return new std::uint8_t[bytes];
    }
    std::int32_t processPoints(const char *imageFile, std::int64_t count, nct::PointRecord *records,
                               nct::ProgressReportable *progress, std::int32_t parameter,
                               const nct::ProcessOptions *options, std::int64_t, std::int64_t,
                               std::int64_t, std::int64_t) override
    {
        ++state.processCalls;
        state.lastParameter = parameter;
        state.lastHdr = options ? options->hdr : 0;
        state.lastCount = count;
        // The call is counted before this check, so a missing image still shows as a process call.
        if (!fileExists(imageFile))
            return 2;
        const int phases[] = {3, 60, 69, 80, 90, 95};
        for (int percent : phases) {
            if (percent == 69 && !state.lastHdr)
                continue;
            // The hook runs before phase 80 is reported, so a stop it requests is answered by the
            // ReportProgress just below.
            if (percent == 80 && state.duringProcess)
                state.duringProcess();
            if (!progress->ReportProgress(percent, "stand-in")) {
                state.stoppedByCaller = true;
                return 9;
            }
        }
        if (state.failCode != 0) {
            // A fail code of 17 is reported as -17, then returned before any record is coloured.
            progress->ReportProgress(-state.failCode, "stand-in failure");
            return state.failCode;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            nct::PointRecord &p = records[i];
            if (!p.valid || p.x > state.dropAboveX) {
                p.valid = 0;
                continue;
            }
            p.colour[0] = 0;
            // The channels fill bytes 1 to 3: x = 6 gives 222, while y = 6 gives 222 + 60 = 282,
            // wrapped to 31.
            p.colour[1] = standin::channel(p.x, 0);
            p.colour[2] = standin::channel(p.y, 1);
            p.colour[3] = standin::channel(p.z, 2);
        }
        return 0;
    }
    std::int32_t getInterfaceVersion(std::int32_t *version) override
    {
        *version = state.version;
        return 0;
    }
    std::int32_t getPreviewImage(const char *imageFile, std::int32_t *width, std::int32_t *height,
                                 std::int32_t *third, std::uint8_t **data) override
    {
        if (!fileExists(imageFile))
            return 1;
        *width = 8;
        *height = 4;
        *third = 3;
        // Taken through allocateMemory so that the block counts as outstanding until the caller
        // returns it to freeMemory.
        auto *pixels = static_cast<std::uint8_t *>(allocateMemory(8 * 4 * 3));
        for (int i = 0; i < 8 * 4 * 3; ++i)
            pixels[i] = std::uint8_t(i);
        *data = pixels;
        return 0;
    }
    std::int32_t getImageInfo(const char *imageFile, nct::ImageInfo *info) override
    {
        if (!fileExists(imageFile))
            return 1;
        std::memset(info, 0, sizeof(*info));
        // Out-of-range fields must not upset the caller's log.
        const std::int32_t time[9] = {5, 4, 3, 2, 40, 126, 99, 33, 0};
        std::memcpy(info->captureTime, time, sizeof(time));
        info->firmware[0] = -1;
        // Every byte is filled, leaving no terminating zero, so a reader must bound the length
        // itself.
        std::memset(info->serial, 'S', sizeof(info->serial));
        return 0;
    }
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) nct::ColourCloud *CreateColourCloud()
{
    ++state.creates;
    return new StandInCloud;
}

#ifndef STANDIN_WITHOUT_DESTROY
__attribute__((visibility("default"))) void DestroyColourCloud(nct::ColourCloud *cloud)
{
    ++state.destroys;
    delete static_cast<StandInCloud *>(cloud);
}
#endif

__attribute__((visibility("default"))) standin::State *StandInState()
{
    return &state;
}
}
