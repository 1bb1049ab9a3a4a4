#pragma once

// The binding to the camera maker's colour-cloud library: a shared library
// loaded at run time that exports "CreateColourCloud" and
// "DestroyColourCloud" and is then called through the table of operations of
// the object it hands out. The record layouts below are the library's and
// must not change.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nct {

#pragma pack(push, 1)

// One point handed to the library; the records of one call lie back to back.
struct PointRecord
{
    float x;
    float y;
    float z;
    std::uint8_t colour[4];
    // 1 = point present; on return non-zero = the point got a colour.
    std::uint8_t valid;
};

struct ProcessOptions
{
    std::uint8_t flag0;
    std::uint8_t flag1;
    std::uint8_t flag2;
    std::uint8_t hdr;
    std::uint8_t flag4;
};

// Metadata of a camera image.
struct ImageInfo
{
    // The standard tm layout: seconds, minutes, hours, day of month, month
    // (0-11), years since 1900, day of week, day of year, daylight saving.
    std::int32_t captureTime[9];
    std::int32_t gpsQuality; // 0 = no GPS data
    std::uint8_t reserved0[4];
    float latitude;
    float longitude;
    float altitude;
    std::uint8_t reserved1[16];
    std::int32_t exposures;
    char uuid[44];
    std::int32_t firmware[4]; // firmware[0] == -1: not available
    char serial[40];
};

#pragma pack(pop)

static_assert(sizeof(PointRecord) == 17, "the library reads 17-byte point records");
static_assert(sizeof(ProcessOptions) == 5, "the library reads 5 option bytes");
static_assert(sizeof(ImageInfo) == 176, "the library fills 176 bytes of image info");

// Hands memory blocks back to whoever made them.
class MemoryManagerBase
{
public:
    virtual void release(void *block) = 0;
    virtual void *allocate(std::size_t bytes) = 0;

protected:
    ~MemoryManagerBase() = default;
};

// Called by the library while it processes points; false asks it to stop.
class ProgressReportable
{
public:
    virtual bool ReportProgress(int percent, const char *message) = 0;

protected:
    ~ProgressReportable() = default;
};

// The object "CreateColourCloud" returns. The order of the operations is the
// order of the library's table and must not change; paths are UTF-8.
class ColourCloud
{
public:
    virtual void freeMemory(void *block) = 0;
    virtual void *allocateMemory(std::size_t bytes) = 0;
    // 0 on success, else the library's error code. imageParameter is 1000 for
    // every call this system makes; the four reserved arguments are zero.
    virtual std::int32_t processPoints(const char *imageFile, std::int64_t count,
                                       PointRecord *records, ProgressReportable *progress,
                                       std::int32_t imageParameter, const ProcessOptions *options,
                                       std::int64_t reserved0, std::int64_t reserved1,
                                       std::int64_t reserved2, std::int64_t reserved3) = 0;
    virtual std::int32_t getInterfaceVersion(std::int32_t *version) = 0;
    // On success data points to height rows of width RGB pixels, released
    // through freeMemory.
    virtual std::int32_t getPreviewImage(const char *imageFile, std::int32_t *width,
                                         std::int32_t *height, std::int32_t *third,
                                         std::uint8_t **data) = 0;
    virtual std::int32_t getImageInfo(const char *imageFile, ImageInfo *info) = 0;

protected:
    // Destroyed by the library ("DestroyColourCloud"), never through delete.
    ~ColourCloud() = default;
};

using CreateColourCloudFn = ColourCloud *(*)();
using DestroyColourCloudFn = void (*)(ColourCloud *);

// The loaded library and its colour-cloud object. Not synchronised: its owner
// serialises the calls.
class NCTechColourCloudSDK : public MemoryManagerBase
{
public:
    NCTechColourCloudSDK() = default;
    virtual ~NCTechColourCloudSDK();
    NCTechColourCloudSDK(const NCTechColourCloudSDK &) = delete;
    NCTechColourCloudSDK &operator=(const NCTechColourCloudSDK &) = delete;

    // Loads the library file, finds both entry points and creates the
    // object; true when all of that succeeded.
    bool load(const std::string &libraryFile);
    bool isLoaded() const;
    ColourCloud *cloud() const { return object; }

    void release(void *block) override;
    void *allocate(std::size_t bytes) override;

private:
    void *module = nullptr;
    CreateColourCloudFn create = nullptr;
    DestroyColourCloudFn destroy = nullptr;
    ColourCloud *object = nullptr;
};

// An image buffer the library filled; its pixels go back to the library's
// manager when the image is released.
struct SimpleImage
{
    SimpleImage() = default;
    ~SimpleImage();
    SimpleImage(const SimpleImage &) = delete;
    SimpleImage &operator=(const SimpleImage &) = delete;

    MemoryManagerBase *manager = nullptr;
    std::uint8_t *data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t third = 0;
};

} // namespace nct
