// A scan's panorama layers, as feature finding and the scan views import
// them, on projects that have lived: scan id brings in that scan's cells,
// whatever was deleted, disabled or is still to be rendered; an id without a
// readable scan imports nothing and leaves the index as it was.

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "LivedProject.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

using namespace livedproject;

namespace {

const quint64 kLayers = ktdefs::TCL_PANOPOINTS | ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOCOLOR;

class ScanImportLived : public ::testing::TestWithParam<Lived>
{
protected:
    void SetUp() override
    {
        const QString path = writeProject(folder.path(), GetParam());
        ASSERT_FALSE(path.isEmpty());
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(path));
        cache = CImgCacheFactory::getInstance()->createCache();
    }

    std::shared_ptr<ElementScan> scanElement(qint64 id)
    {
        auto scan = std::make_shared<ElementScan>();
        scan->setVYXx(index);
        scan->setScanID(id);
        scan->setRowCount(kRows);
        scan->setColCount(kCols);
        return scan;
    }

    cv::Mat layer(quint64 id)
    {
        return cache->getRect(id, QRectF(0, 0, kCols, kRows), false, cv::Scalar::all(0));
    }

    TempFolder folder;
    std::shared_ptr<vyx::VYXx> index;
    std::shared_ptr<CImgCache> cache;
};

TEST_P(ScanImportLived, EveryIdBringsInItsOwnScan)
{
    for (qint64 id : measured(GetParam())) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(cache->importVYXScan(scanElement(id), kLayers));
        const cv::Mat valid = layer(ktdefs::TCL_PANOVALID);
        const cv::Mat colour = layer(ktdefs::TCL_PANOCOLOR);
        const cv::Mat points = layer(ktdefs::TCL_PANOPOINTS);
        ASSERT_EQ(valid.size(), cv::Size(kCols, kRows));
        ASSERT_EQ(colour.type(), CV_8UC3);
        ASSERT_EQ(points.type(), CV_64FC3);
        EXPECT_EQ(cv::countNonZero(valid), kRows * kCols);
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                ASSERT_EQ(colour.at<cv::Vec3b>(r, c), colourOf(id)) << r << "," << c;
                // The layer holds the scanner's frame: the cell of this scan.
                const cv::Vec3d p = points.at<cv::Vec3d>(r, c);
                ASSERT_LT(cv::norm(p - wallPoint(r, c)), 2e-3) << r << "," << c;
            }
    }
}

TEST_P(ScanImportLived, AnIdWithoutAReadableScanImportsNothing)
{
    const qint64 missing = unreadable(GetParam());
    const QList<qint64> before = index->getScanIDs();
    LogCapture log;
    EXPECT_FALSE(cache->importVYXScan(scanElement(missing), kLayers));
    EXPECT_FALSE(cache->hasLayer(ktdefs::TCL_PANOPOINTS));
    EXPECT_EQ(index->getScanIDs(), before) << "the import made an entry for the id";
}

INSTANTIATE_TEST_SUITE_P(Projects, ScanImportLived, ::testing::ValuesIn(livedProjects()),
                         vyxtest::CaseName());

} // namespace
