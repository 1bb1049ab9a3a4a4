/*
 * Checks the cube edge chosen for an allowed error: 0.0005 * 2^20 is 524.288, which gives 500, and
 * an error of 0 gives the smallest edge, 0.01.
 */
#include "VYXx.h"

#include <gtest/gtest.h>

TEST(VYXxCubeSize, LargestStandardEdgeThatKeepsTheError)
{
    struct Case
    {
        double maxError;
        double cube;
    };
    // 20-bit coordinates: the edge must stay below maxError * 2^20.
    const Case cases[] = {{0.0005, 500}, {0.005, 5000}, {0.01, 10000}, {0.001, 1000},
                          {1e-9, 0.01},  {1.0, 500000}, {0.0, 0.01}};
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(vyx::VYXxBase::cubeSize(c.maxError), c.cube) << c.maxError;
}
