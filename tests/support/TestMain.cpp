// Test entry point: every test program runs headless, with a HOME and a
// temporary folder of its own, so no test touches a real user's settings and
// tests running in parallel never share a settings file. Programs that need
// the product's own application object write their own main and call
// vyxtest::isolateEnvironment() first.

#include <gtest/gtest.h>

#include <QApplication>

#include "TestSupport.h"

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
