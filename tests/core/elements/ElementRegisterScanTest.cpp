/*
 * Pins down how a scan element behaves: the values it takes from the settings store when it is
 * built, its status and layer texts, pose checks, feature lookup, copying, cleaning and XML form.
 * The ScanProjection fixture then gives a scan small angle maps and checks how xyz2Image turns
 * points into column and row, with NaN for a point that has no pixel and an empty matrix for
 * unusable input. The settings store is shared, so a test that changes it puts the old values
 * back.
 */
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDomDocument>

#include <cmath>
#include <iterator>

namespace {

std::shared_ptr<ElementScan> makeScan()
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(
        ElementFactory::getInstance()->createElement(ElementType::Scan));
    // EXPECT only records the failure, as ASSERT cannot be used in a function that returns a
    // value; the caller would then get a null pointer.
    EXPECT_TRUE(scan);
    return scan;
}

} // namespace

TEST(ScanElement, Defaults)
{
    auto settings = ConfigFileHandler::getInstance();
    // The scan is built before the settings are asked for with -1 below. As a missing key is
    // stored with the default it was asked with, the other order would put -1 in the store for the
    // scan to pick up.
    auto scan = makeScan();
    EXPECT_EQ(scan->getType(), 1031);
    // The two parts combine to 0x1E6, since bit 0x80 is not contained in 0x166.
    EXPECT_EQ(scan->getFlags(), 0x166u | 0x80u);
    EXPECT_EQ(scan->getRegStatus(), 0);
    EXPECT_EQ(scan->getScanID(), -1);
    EXPECT_EQ(scan->getPointAccuracy(), 0.001);
    EXPECT_TRUE(scan->getMotion().empty());
    EXPECT_TRUE(scan->isRectLinear());
    EXPECT_TRUE(scan->isUpright());
    EXPECT_EQ(scan->getColor(), QColor(0, 255, 0, 128));
    EXPECT_EQ(scan->getRegGroup(), -1);
    EXPECT_TRUE(scan->getAuxFlag());
    EXPECT_EQ(scan->getAuxIntA(), 12);
    EXPECT_FALSE(scan->isShow3D());
    EXPECT_FALSE(scan->getLODIndex());
    EXPECT_FALSE(scan->isProcessable());
    // Values from the settings store (a missing key is stored with its default).
    EXPECT_EQ(scan->getRowCount(), settings->getInt("PanoramaMaxRows", -1));
    EXPECT_EQ(scan->getColCount(), settings->getInt("PanoramaMaxColumns", -1));
    EXPECT_EQ(scan->getScanRangeMin(), settings->getDouble("PanoramaMinScanPointDistance", -1));
    EXPECT_EQ(scan->getScanRangeMax(), settings->getDouble("PanoramaMaxScanPointDistance", -1));
    EXPECT_EQ(scan->getPanoLayerTypes(),
              dataTypesToPanoLayers(settings->getQString("PanoramaRenderTypes", "")));
    // The view mix-in.
    EXPECT_EQ(scan->getViewProjection(), 0);
    EXPECT_EQ(scan->getViewMatrix().type(), CV_64F);
    EXPECT_EQ(cv::norm(scan->getViewMatrix(), cv::Mat::eye(4, 4, CV_64F)), 0.0);
}

TEST(ScanElement, SettingsAreTakenAtConstruction)
{
    auto settings = ConfigFileHandler::getInstance();
    // The present values are kept here and written back at the end. The checks in between use
    // EXPECT, which does not leave the test early, so the restore is reached even when one fails.
    const qint64 rows = settings->getInt("PanoramaMaxRows", 4000);
    const QString types = settings->getQString("PanoramaRenderTypes", "");
    settings->setInt("PanoramaMaxRows", 123);
    settings->setQString("PanoramaRenderTypes", "color");
    auto scan = makeScan();
    EXPECT_EQ(scan->getRowCount(), 123);
    EXPECT_EQ(scan->getPanoLayerTypes(), 0x200000);
    settings->setInt("PanoramaMaxRows", rows);
    settings->setQString("PanoramaRenderTypes", types);
}

TEST(ScanElement, StatusText)
{
    // The words are joined with single spaces. 0x100 gives "Unused" alone but adds nothing once
    // 0x1 is set, as 0x101 reads just "Disabled". The last case combines to 0x6D and yields one
    // word for each of its five bits.
    const struct
    {
        int status;
        const char *text;
    } cases[] = {{0, "None"},
                 {0x100, "Unused"},
                 {0x101, "Disabled"},
                 {0x4, "Registered"},
                 {0x2 | 0x80, "Virtual Unimported"},
                 {0x1 | 0x4 | 0x8 | 0x20 | 0x40, "Disabled Registered Extern GPS Origin"}};
    auto scan = makeScan();
    for (const auto &c : cases) {
        scan->setRegStatus(c.status);
        EXPECT_EQ(scan->getRegStatusText(), c.text) << c.status;
    }
}

TEST(ScanElement, PanoramaLayerTexts)
{
    // 0x1300000 is 0x100000 | 0x200000 | 0x1000000, one bit for each of the three names.
    EXPECT_EQ(panoLayersToDataTypes(0x1300000), "reflection,color,points");
    EXPECT_EQ(panoLayersToDataTypes(0), "");
    // Bit 0x400000 has no name of its own and is dropped, so turning a mask into text and back can
    // lose bits.
    EXPECT_EQ(panoLayersToDataTypes(0x200000 | 0x400000), "color");
    EXPECT_EQ(dataTypesToPanoLayers("reflection,color,points"), 0x1300000);
    // Names are matched with their case; an unmatched name adds no bit.
    EXPECT_EQ(dataTypesToPanoLayers("Color"), 0);
    EXPECT_EQ(dataTypesToPanoLayers("points"), 0x1000000);
}

TEST(ScanElement, ValidPoseAndUsableScans)
{
    const cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    const struct
    {
        bool rectLinear;
        bool withMotion;
        int status;
        // A scan that is not rectLinear is valid even without a motion. A rectLinear one needs a
        // motion, and then 0x4, 0x8, 0x40 or 0x80 alone is enough, while 0x20 alone or 0x101 is
        // not.
        bool valid;
    } cases[] = {{false, false, 0, true},  {true, false, 0x4, false}, {true, true, 0x101, false},
                 {true, true, 0x4, true},  {true, true, 0x8, true},   {true, true, 0x40, true},
                 {true, true, 0x80, true}, {true, true, 0x20, false}};
    for (const auto &c : cases) {
        auto scan = makeScan();
        scan->setRectLinear(c.rectLinear);
        if (c.withMotion) {
            scan->setMotion(motion);
        }
        scan->setRegStatus(c.status);
        EXPECT_EQ(scan->hasValidPose(), c.valid) << c.rectLinear << c.withMotion << c.status;
    }

    QList<std::shared_ptr<ElementScan>> scans;
    for (int status : {0x4, 0x5, 0x84, 0x100, 0x8}) {
        scans << makeScan();
        scans.last()->setRegStatus(status);
    }
    // A null entry has to be tolerated by the count, which comes to 2 for these six entries.
    scans << nullptr;
    EXPECT_EQ(countUsableScans(scans), 2);
}

// Only direct children count, in the order they were added: the target feature sits one level
// deeper under other and is left out, and so is the geodetic point, although it is a direct child.
TEST(ScanElement, FeaturesAreTheDirectFeatureChildren)
{
    auto factory = ElementFactory::getInstance();
    auto scan = makeScan();
    auto sphere = factory->createElement(ElementType::SphereFeature);
    auto other = factory->createElement(ElementType::Abstract);
    auto plane = factory->createElement(ElementType::PlaneFeature);
    auto geodetic = factory->createElement(ElementType::GeodeticPoint);
    auto nested = factory->createElement(ElementType::TargetFeature);
    scan->addChild(sphere);
    scan->addChild(other);
    scan->addChild(plane);
    scan->addChild(geodetic);
    other->addChild(nested);
    const auto features = scan->getFeatures();
    ASSERT_EQ(features.size(), 2);
    EXPECT_EQ(features[0], sphere);
    EXPECT_EQ(features[1], plane);
    scan->clearLinks();
}

TEST(ScanElement, CopyTo)
{
    auto source = makeScan();
    source->setName("Scan 7");
    source->setScanID(7);
    source->setMotion(cv::Mat::eye(4, 4, CV_64F) * 2);
    source->setPoseCovariance(cv::Mat::eye(6, 6, CV_64F));
    source->setRowCount(10);
    source->setColCount(20);
    source->setUpright(false);
    source->setRegStatus(0x44);
    source->setAuxMatrixE(cv::Mat::ones(2, 2, CV_64F));
    source->setPhiMap(cv::Mat::ones(1, 20, CV_64F));
    source->setPanoBackgroundImage("bg.png");
    source->setShow3D(true);
    source->setOutputFile("/data/scan7.vyx");
    source->setViewDirection(cv::Mat::eye(4, 4, CV_64F));
    source->setRegGroup(3);

    auto target = makeScan();
    // Set to a value that differs from the source's 3, so that an unwanted copy of the group would
    // show.
    target->setRegGroup(9);
    source->copyTo(target);
    EXPECT_EQ(target->getName(), "Scan 7");
    EXPECT_EQ(target->getScanID(), 7);
    EXPECT_EQ(cv::norm(target->getMotion(), source->getMotion()), 0.0);
    // The motion gets its own memory, so changing it in the target leaves the source alone.
    EXPECT_NE(target->getMotion().data, source->getMotion().data);
    EXPECT_EQ(target->getPoseCovariance().rows, 6);
    EXPECT_EQ(target->getRowCount(), 10);
    EXPECT_EQ(target->getColCount(), 20);
    EXPECT_FALSE(target->isUpright());
    EXPECT_EQ(target->getRegStatus(), 0x44);
    // This matrix is shared instead: both elements point at the same data, and an in-place change
    // through one is seen by the other.
    EXPECT_EQ(target->getAuxMatrixE().data, source->getAuxMatrixE().data);
    EXPECT_EQ(target->getPhiMap().cols, 20);
    EXPECT_EQ(target->getPanoBackgroundImage(), "bg.png");
    EXPECT_TRUE(target->isShow3D());
    EXPECT_EQ(target->getOutputFile(), "/data/scan7.vyx");
    // Not copied: group number, view direction and level-of-detail index.
    EXPECT_EQ(target->getRegGroup(), 9);
    EXPECT_TRUE(target->getViewDirection().empty());

    // Through the processable entry the same copy runs.
    auto viaMixIn = makeScan();
    // The call goes through the base class reference and must still reach the scan's own copy,
    // which the scan id proves.
    static_cast<ElementProcessable &>(*source).copyTo(viaMixIn);
    EXPECT_EQ(viaMixIn->getScanID(), 7);

    // A target of another kind gets the base parts only.
    auto plain = ElementFactory::getInstance()->createElement(ElementType::Abstract);
    source->copyTo(plain);
    EXPECT_EQ(plain->getName(), "Scan 7");
}

TEST(ScanElement, CleanProcessed)
{
    auto settings = ConfigFileHandler::getInstance();
    auto scan = makeScan();
    // The layers and the range are moved away from their settings values first, so that the reset
    // is visible.
    scan->setPanoLayerTypes(0);
    scan->setScanRangeMax(5);
    scan->setRegStatus(0x80);
    EXPECT_FALSE(scan->cleanProcessed());
    // Cleaning adds bit 0x2 here, 0x80 | 0x2 = 0x82, whereas the status 0x4 further down stays
    // untouched. The return value is false in both cases.
    EXPECT_EQ(scan->getRegStatus(), 0x82);
    EXPECT_EQ(scan->getScanRangeMax(), settings->getDouble("PanoramaMaxScanPointDistance", -1));
    EXPECT_EQ(scan->getPanoLayerTypes(),
              dataTypesToPanoLayers(settings->getQString("PanoramaRenderTypes", "")));

    scan->setRegStatus(0x4);
    EXPECT_FALSE(scan->cleanProcessed());
    EXPECT_EQ(scan->getRegStatus(), 0x4);
}

TEST(ScanElement, XmlHoldsOnlyTheBaseForm)
{
    auto scan = makeScan();
    scan->setName(QString::fromUtf8("Scan Öffnung"));
    scan->setScanID(4);
    QDomDocument doc;
    const QDomElement x = scan->toDomElement(doc, QString());
    EXPECT_EQ(x.tagName(), "Element");
    EXPECT_EQ(x.attribute("name"), QString::fromUtf8("Scan Öffnung"));
    // The flags are written as a decimal number, 486 for 0x1E6.
    EXPECT_EQ(x.attribute("flags"), QString::number(0x166 | 0x80));
    EXPECT_FALSE(x.hasChildNodes());

    auto other = makeScan();
    // QDomElement is a handle, so this non-const copy still refers to the same node as x.
    QDomElement copy = x;
    // Reading reports success yet takes over neither the name nor the identity.
    EXPECT_TRUE(other->fromDomElement(doc, copy, QString()));
    EXPECT_EQ(other->getName(), "empty") << "a scan's state comes from the scan index only";
    EXPECT_NE(other->getUuid(), scan->getUuid());
}

// The projection of points into the raster: a raster of 6 columns and 3 rows
// cut from angle maps of 8 and 4 entries, so that points can fall outside.
class ScanProjection : public ::testing::Test
{
protected:
    // Phi runs from 0 to 315 degrees in steps of 45, theta from 22.5 to 157.5 in the same steps.
    // The raster then keeps columns 0 to 5 and rows 0 to 2 of these maps.
    void SetUp() override
    {
        scan = makeScan();
        cv::Mat phi(1, 8, CV_64F);
        for (int c = 0; c < 8; ++c) {
            phi.at<double>(c) = c * M_PI / 4;
        }
        cv::Mat theta(4, 1, CV_64F);
        for (int r = 0; r < 4; ++r) {
            theta.at<double>(r) = M_PI / 8 + r * M_PI / 4;
        }
        scan->setPhiMap(phi);
        scan->setThetaMap(theta);
        scan->setColCount(6);
        scan->setRowCount(3);
    }

    // Builds a homogeneous column from spherical angles, with theta measured from the z axis and
    // phi from x towards y. For example phi = theta = pi/2 with r = 10 gives (0, 10, 0, 1) up to
    // rounding.
    static cv::Mat_<double> point(double phi, double theta, double r = 10)
    {
        cv::Mat_<double> p(4, 1);
        p(0) = r * std::sin(theta) * std::cos(phi);
        p(1) = r * std::sin(theta) * std::sin(phi);
        p(2) = r * std::cos(theta);
        p(3) = 1;
        return p;
    }

    std::shared_ptr<ElementScan> scan;
};

TEST_F(ScanProjection, TableOfPoints)
{
    const double q = M_PI / 4;
    const double t0 = M_PI / 8;
    const double nan = std::nan("");
    // Expected positions are map indices with a fraction: phi = 2.5q lies halfway between entries
    // 2 and 3, giving column 2.5. Near the first entries nothing is interpolated: phi 0.01 would
    // be 0.013 of a column, yet 0 is expected. Column 5.25 still belongs to the raster of 6, while
    // column 6 or row 3 does not, and either one makes both coordinates NaN.
    const struct
    {
        const char *what;
        double phi;
        double theta;
        double col; // NaN: no pixel
        double row;
    } cases[] = {
        {"on interior entries", 2 * q, t0 + q, 2, 1},
        {"between entries", 2.5 * q, t0 + 1.5 * q, 2.5, 1.5},
        {"nearest the first entries", 0.01, 0.05, 0, 0},
        {"last column of the raster", 5 * q, t0 + 2 * q, 5, 2},
        {"just inside the last column", 5.25 * q, t0, 5.25, 0},
        {"column beyond the raster", 6 * q, t0 + q, nan, nan},
        {"row beyond the raster", q, t0 + 3 * q, nan, nan},
    };
    cv::Mat_<double> points(4, static_cast<int>(std::size(cases)));
    for (int i = 0; i < points.cols; ++i) {
        // col(i) is a view into points, so the copy lands there as long as size and type match;
        // otherwise copyTo would allocate new memory and leave points unchanged.
        point(cases[i].phi, cases[i].theta).copyTo(points.col(i));
    }
    const cv::Mat_<double> pixels = scan->xyz2Image(points);
    ASSERT_EQ(pixels.rows, 2);
    ASSERT_EQ(pixels.cols, points.cols);
    for (int i = 0; i < points.cols; ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.what);
        // NaN needs its own branch because a comparison with it is false, so EXPECT_NEAR would
        // fail even for the right result.
        if (std::isnan(c.col)) {
            EXPECT_TRUE(std::isnan(pixels(0, i))) << pixels(0, i);
            EXPECT_TRUE(std::isnan(pixels(1, i))) << pixels(1, i);
            continue;
        }
        EXPECT_NEAR(pixels(0, i), c.col, 1e-9);
        EXPECT_NEAR(pixels(1, i), c.row, 1e-9);
    }
}

TEST_F(ScanProjection, WrappedPhiOutsideTheRasterHasNoPixel)
{
    // -0.1 rad lands next to the last map entry (column 7), beyond 6 columns.
    cv::Mat_<double> p = point(-0.1, M_PI / 8);
    // With all 8 columns the point does have a pixel. -0.1 wraps to 6.183 rad, which is 7.87
    // steps, but beyond the last entry nothing is interpolated and the column stays 7. Cutting the
    // raster to 6 is what removes it.
    scan->setColCount(8);
    EXPECT_NEAR(scan->xyz2Image(p)(0, 0), 7, 1e-9);
    scan->setColCount(6);
    EXPECT_TRUE(std::isnan(scan->xyz2Image(p)(0, 0)));
}

TEST_F(ScanProjection, ThreeRowPointsAndBadInput)
{
    cv::Mat_<double> p3(3, 1);
    // Theta pi/2 is 1.5 steps of pi/4 above the first entry pi/8, hence row 1.5.
    p3 << 0, 10, 0; // phi = pi/2, theta = pi/2
    const cv::Mat_<double> px = scan->xyz2Image(p3);
    EXPECT_NEAR(px(0, 0), 2, 1e-9);
    EXPECT_NEAR(px(1, 0), 1.5, 1e-9);

    cv::Mat_<double> notAPoint(2, 1, 0.0);
    EXPECT_TRUE(scan->xyz2Image(notAPoint).empty());

    // A NaN coordinate affects the pixel of that point, while a wrong number of rows empties the
    // whole result.
    cv::Mat_<double> bad = point(0.5, 0.5);
    bad(0) = std::nan("");
    EXPECT_TRUE(std::isnan(scan->xyz2Image(bad)(0, 0)));
}

TEST(ScanProjectionWithoutMaps, GivesAnEmptyResult)
{
    auto scan = makeScan();
    cv::Mat_<double> p(4, 1, 1.0);
    // The capture has to exist before the call whose message it is to hold.
    LogCapture log;
    EXPECT_TRUE(scan->xyz2Image(p).empty());
    EXPECT_TRUE(log.contains("No Phi/Theta Map"));
}
