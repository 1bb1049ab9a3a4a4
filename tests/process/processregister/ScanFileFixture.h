#pragma once

#include "OpenProject.h"
#include "ScanPointsFixture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QString>

#include <opencv2/core.hpp>

#include <memory>

// Small scan files of one block, for the paths that read points straight
// from a scan file rather than from the panorama cache.
namespace scanfilefixture {

// A test on one scan file that write makes in a folder of the test's own;
// whatever project the test opens on it is closed again.
template <bool (*write)(const QString &path)> class ScanFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.file("wall.vyx");
        ASSERT_TRUE(write(path));
    }
    void TearDown() override { OpenProject::getInstance()->setVYXx(nullptr); }

    TempFolder dir;
    QString path;
};

} // namespace scanfilefixture
