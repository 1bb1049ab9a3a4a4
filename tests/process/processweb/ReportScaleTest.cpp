// The report's rounded scale and the paper rectangle fitted to it.

#include "PDFWeb.h"

#include <gtest/gtest.h>

namespace {

struct NiceCase
{
    const char *name;
    double raw;
    double nice;
};

class NiceScale : public ::testing::TestWithParam<NiceCase>
{
};

TEST_P(NiceScale, RoundsUpToOneSignificantDigit)
{
    // Equality here allows four units in the last place, since a result such as 0.4 has no exact
    // binary form.
    EXPECT_DOUBLE_EQ(PDFWeb::niceScale(GetParam().raw), GetParam().nice);
}

// 1000 and 300 must stay as they are, while 1001 goes up to 2000. Names become test suffixes, so
// they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Scales, NiceScale,
    ::testing::Values(NiceCase{"fraction", 234.5, 300}, NiceCase{"exactPower", 1000, 1000},
                      NiceCase{"belowOne", 0.37, 0.4}, NiceCase{"justAbove", 1001, 2000},
                      NiceCase{"exactDigit", 300, 300}, NiceCase{"small", 7.2, 8}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
