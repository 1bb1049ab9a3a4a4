// Tests that need the product's own application object: it must be the one
// QApplication of the process, made before any test runs.

#include <gtest/gtest.h>

#include "foundation/MireveldApplication.h"
#include "TestSupport.h"

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication app(argc, argv, 0);
    return RUN_ALL_TESTS();
}
