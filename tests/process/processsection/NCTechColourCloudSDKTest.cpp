// The binding to the colour-cloud library: loading, the object's life and
// the image buffers the library hands out.

#include "NCTechColourCloudSDK.h"
#include "NCTechStandIn.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// The stand-in's state, from the same loaded copy the binding uses.
standin::State *stateOf(const char *library)
{
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    auto fn = reinterpret_cast<standin::StateFn>(dlsym(handle, "StandInState"));
    return fn ? fn() : nullptr;
}

TEST(NCTechColourCloudSDK, LoadsCreatesAndDestroysTheObjectOnce)
{
    standin::State *state = stateOf(NCT_STANDIN);
    ASSERT_NE(state, nullptr);
    const int creates = state->creates, destroys = state->destroys;
    {
        nct::NCTechColourCloudSDK sdk;
        EXPECT_FALSE(sdk.isLoaded());
        ASSERT_TRUE(sdk.load(NCT_STANDIN));
        EXPECT_TRUE(sdk.isLoaded());
        // Loading a loaded binding makes no second object.
        EXPECT_TRUE(sdk.load(NCT_STANDIN));
        EXPECT_EQ(state->creates, creates + 1);
        std::int32_t version = 0;
        sdk.cloud()->getInterfaceVersion(&version);
        EXPECT_EQ(version, 1);
    }
    EXPECT_EQ(state->destroys, destroys + 1);
}

TEST(NCTechColourCloudSDK, MissingEntryPointOrFileLeavesItUnloaded)
{
    standin::State *state = stateOf(NCT_STANDIN_NODESTROY);
    ASSERT_NE(state, nullptr);
    nct::NCTechColourCloudSDK sdk;
    EXPECT_FALSE(sdk.load(NCT_STANDIN_NODESTROY));
    EXPECT_FALSE(sdk.isLoaded());
    // Without a way to destroy it the object is never made, on any attempt.
    EXPECT_FALSE(sdk.load(NCT_STANDIN_NODESTROY));
    EXPECT_EQ(state->creates, 0);
    EXPECT_FALSE(sdk.load("/nonexistent/libNCTechColourCloud.so"));
    EXPECT_FALSE(sdk.isLoaded());
}

TEST(NCTechColourCloudSDK, ImageBlocksGoBackToTheLibraryOnlyWhenHandedOut)
{
    standin::State *state = stateOf(NCT_STANDIN);
    ASSERT_NE(state, nullptr);
    nct::NCTechColourCloudSDK sdk;
    ASSERT_TRUE(sdk.load(NCT_STANDIN));
    const int outstanding = state->outstandingBlocks;
    {
        // A failed preview leaves the data null: nothing to free.
        nct::SimpleImage failed;
        failed.manager = &sdk;
        EXPECT_NE(sdk.cloud()->getPreviewImage("/nonexistent.nctri", &failed.width, &failed.height,
                                               &failed.third, &failed.data),
                  0);
        nct::SimpleImage image;
        image.manager = &sdk;
        ASSERT_EQ(sdk.cloud()->getPreviewImage(NCT_STANDIN, &image.width, &image.height,
                                               &image.third, &image.data),
                  0);
        EXPECT_EQ(state->outstandingBlocks, outstanding + 1);
    }
    EXPECT_EQ(state->outstandingBlocks, outstanding);
}

} // namespace
