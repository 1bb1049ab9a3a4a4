// Finishing panorama images: the overlap cut, size limits, saving, the
// two-to-one size and cube faces.

#include "PanoTask.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <QImage>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A reflectance panorama whose columns are noise, with column 0 repeated at
// column `repeat` (none when -1; with -2 the strip searched for the repeat
// mirrors column 0's values, so no candidate correlates positively).
cv::Mat noisePano(int rows, int cols, int repeat)
{
    // The generator is seeded with a fixed 7, so each run draws the same noise and a failing case
    // can be repeated. Independent noise columns correlate close to zero, which leaves the planted
    // repeat as the one clear match.
    cv::Mat image(rows, cols, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    if (repeat >= 0)
        image.col(0).copyTo(image.col(repeat));
    // The last 60 columns start at 3940 in a 4000 wide image, so they cover the whole range of
    // candidates from 3943 on. Each becomes 255 minus column 0, which correlates with it at
    // exactly -1.
    if (repeat == -2)
        for (int c = cols - 60; c < cols; ++c)
            image.col(c) = cv::Scalar(255) - image.col(0);
    return image;
}

struct CropCase
{
    const char *name;
    int repeat;       // column that repeats column 0, or -1
    double threshold; // correlation the repeat must exceed
    // The repeating column itself is kept, so a repeat at 3950 leaves columns 0 to 3950, which is
    // 3951 columns.
    int keptCols;
};

class CropOverlap : public ::testing::TestWithParam<CropCase>
{
};

// 2000 x 4000 at 5 degrees: F = 56, candidates 3943 ... 3999.
TEST_P(CropOverlap, KeepsColumnsUpToTheRepeat)
{
    const CropCase &tc = GetParam();
    cv::Mat image = noisePano(2000, 4000, tc.repeat);
    // cropOverlap changes image itself, so a deep copy is needed to compare the surviving pixels
    // with the old ones.
    const cv::Mat before = image.clone();
    // The capture has to exist before the call, or the message checked below would be missed.
    LogCapture log;
    EXPECT_TRUE(PanoTask::cropOverlap(image, 5.0, tc.threshold));
    // 5 of 360 degrees over 4000 columns is 55.6, reported as 56. The text is matched with its
    // double spaces, so a change to the log format breaks this test too.
    EXPECT_TRUE(log.contains(QStringLiteral("CropNumCols :  56  of  4000")));
    // This has to stop the test on a mismatch, because the norm below needs two images of the same
    // size.
    ASSERT_EQ(image.cols, tc.keptCols);
    EXPECT_EQ(image.rows, 2000);
    EXPECT_EQ(cv::norm(image, before.colRange(0, tc.keptCols), cv::NORM_INF), 0.0);
}

// A correlation can't exceed 1.0, so threshold_one_falls_back shows that the best positive match
// is still used when none passes the threshold. The first and last candidates pin both ends of the
// search range.
INSTANTIATE_TEST_SUITE_P(Cases, CropOverlap,
                         ::testing::Values(CropCase{"repeat_at_3950", 3950, 0.95, 3951},
                                           CropCase{"threshold_one_falls_back", 3950, 1.0, 3951},
                                           CropCase{"first_candidate", 3943, 0.95, 3944},
                                           CropCase{"last_candidate", 3999, 0.95, 4000},
                                           CropCase{"no_repeat_keeps_all", -1, 0.95, 4000},
                                           // Nothing correlates positively: no column to cut at,
                                           // even though the threshold is below zero.
                                           CropCase{"negative_threshold_without_match", -2, -0.5,
                                                    4000}),
                         vyxtest::CaseName());

struct SkipCase
{
    const char *name;
    int rows;
    int cols;
    int type;
    double angle;
    // The expected return value, which tells whether the search ran and not whether anything was
    // cut: flat_colour returns true and still keeps all 400 columns.
    bool ran;
};

class CropOverlapSkips : public ::testing::TestWithParam<SkipCase>
{
};

TEST_P(CropOverlapSkips, LeavesTheImage)
{
    const SkipCase &tc = GetParam();
    // Every pixel is 9, so the columns have no variance and no correlation can single out a place
    // to cut.
    cv::Mat image(tc.rows, tc.cols, tc.type, cv::Scalar::all(9));
    EXPECT_EQ(PanoTask::cropOverlap(image, tc.angle, 0.95), tc.ran);
    EXPECT_EQ(image.cols, tc.cols);
}

// The first two sizes sit one below 100 rows and 200 columns, and the other cases use 200 x 400,
// so each refusal has a single cause.
INSTANTIATE_TEST_SUITE_P(Cases, CropOverlapSkips,
                         ::testing::Values(SkipCase{"rows_99", 99, 400, CV_8UC1, 5.0, false},
                                           SkipCase{"cols_199", 200, 199, CV_8UC1, 5.0, false},
                                           SkipCase{"angle_0", 200, 400, CV_8UC1, 0.0, false},
                                           SkipCase{"angle_beyond_circle", 200, 400, CV_8UC1, 400.0,
                                                    false},
                                           SkipCase{"depth_image", 200, 400, CV_64FC1, 5.0, false},
                                           SkipCase{"flat_colour", 200, 400, CV_8UC3, 5.0, true}),
                         vyxtest::CaseName());

struct SizeCase
{
    const char *name;
    int rows, cols, maxRows, maxCols;
    int wantRows, wantCols;
};

class AdjustPanoSize : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(AdjustPanoSize, TwoToOneWithinLimits)
{
    const SizeCase &tc = GetParam();
    // adjustPanoSize writes its result into these two arguments, so it works on copies of the
    // constant parameters.
    int rows = tc.rows, cols = tc.cols;
    PanoTask::adjustPanoSize(rows, cols, tc.maxRows, tc.maxCols, false);
    EXPECT_EQ(rows, tc.wantRows);
    EXPECT_EQ(cols, tc.wantCols);
}

// In small, 151 columns drop to the even 150 and the rows follow as 75. In limit_zero_ignored a
// zero row limit switches off the column limit as well: 8000 columns stay although 4000 is given.
INSTANTIATE_TEST_SUITE_P(Cases, AdjustPanoSize,
                         ::testing::Values(SizeCase{"exact", 2000, 4000, 2000, 4000, 2000, 4000},
                                           SizeCase{"too_high", 3000, 4000, 3000, 4000, 2000, 4000},
                                           SizeCase{"too_wide", 2000, 5000, 2000, 5000, 2000, 4000},
                                           SizeCase{"odd", 2001, 4001, 2001, 4001, 2000, 4000},
                                           SizeCase{"small", 100, 151, 100, 151, 75, 150},
                                           SizeCase{"limited", 4000, 8000, 2000, 4000, 2000, 4000},
                                           SizeCase{"limit_zero_ignored", 4000, 8000, 0, 4000, 4000,
                                                    8000}),
                         vyxtest::CaseName());

TEST(ReshapePanos, BringsEightBitImagesToBothLimits)
{
    // The first three exceed the column limit of 2000 but not the row limit of 1000, and differ
    // only in type. The empty image checks that a gap in the list is passed over without failing
    // the call.
    QList<cv::Mat> images{cv::Mat(500, 4000, CV_8UC1, cv::Scalar(3)),
                          cv::Mat(500, 4000, CV_8UC3, cv::Scalar::all(3)),
                          cv::Mat(500, 4000, CV_64FC1, cv::Scalar(3)),
                          cv::Mat(100, 200, CV_8UC1, cv::Scalar(3)), cv::Mat()};
    EXPECT_TRUE(PanoTask::reshapePanos(images, 1000, 2000));
    // cv::Size takes the width first. The rows grow from 500 to 1000 here: an image over one limit
    // is brought to both limits, without keeping its proportions.
    EXPECT_EQ(images[0].size(), cv::Size(2000, 1000));
    EXPECT_EQ(images[1].size(), cv::Size(2000, 1000));
    EXPECT_EQ(images[2].size(), cv::Size(4000, 500)); // distances keep their size
    EXPECT_EQ(images[3].size(), cv::Size(200, 100));  // below both limits
    EXPECT_TRUE(images[4].empty());
    EXPECT_FALSE(PanoTask::reshapePanos(images, 0, 2000));
}

TEST(SavePano, WritesColourBeforeReflectanceAndFailsWithoutImage)
{
    TempFolder dir;
    QMap<quint64, cv::Mat> images;
    EXPECT_FALSE(PanoTask::savePano(dir.file("none.png"), images));
    EXPECT_FALSE(QFile::exists(dir.file("none.png")));

    images.insert(ktdefs::TCL_PANOREFLECTION, cv::Mat(10, 20, CV_8UC1, cv::Scalar(77)));
    EXPECT_TRUE(PanoTask::savePano(dir.file("refl.png"), images));
    EXPECT_EQ(qGray(QImage(dir.file("refl.png")).pixel(3, 3)), 77);

    // The reflectance image stays in the map, so reading back this colour proves which of the two
    // was chosen. The channels are stored red first, not in OpenCV's usual blue first order.
    images.insert(ktdefs::TCL_PANOCOLOR, cv::Mat(10, 20, CV_8UC3, cv::Scalar(200, 10, 20)));
    EXPECT_TRUE(PanoTask::savePano(dir.file("colour.png"), images));
    EXPECT_EQ(QImage(dir.file("colour.png")).pixel(3, 3), qRgb(200, 10, 20));

    EXPECT_FALSE(PanoTask::savePano(QString(), images));
    // The parent folder doesn't exist, and saving reports failure instead of creating it.
    EXPECT_FALSE(PanoTask::savePano(dir.file("missing/folder/x.png"), images));
}

// The panorama pixel that a face pixel shows, from the viewing ray through
// the face: horizontal faces look along the column angle f * 90 degrees,
// face 4 up to the zenith (row 0), face 5 down.
struct Source
{
    double row, col;
};

Source rayToPano(int face, int i, int j, int rows, int cols)
{
    // Half the edge of a face, and also the distance from the eye to it, which gives a 90 degree
    // view. For 800 columns it is 100, so u and v run from -100 to 99.
    const double x = int(cols * 0.125);
    const double u = i - x, v = j - x;
    double colAngle, polar;
    if (face <= 3) {
        // For face 1 the middle, u = 0, looks along 90 degrees, column 200 of 800. Its left edge,
        // u = -100, lies 45 degrees before that, at column 100.
        colAngle = face * M_PI / 2 + std::atan2(u, x);
        polar = M_PI / 2 + std::atan2(v, std::hypot(x, u));
    } else {
        polar = std::atan2(std::hypot(u, v), x);
        if (face == 4) {
            // At the lower edge of this face v is positive and the angle is 0 for u = 0, so that
            // edge joins the top of face 0. Face 5 joins the bottom of face 0 with its upper edge,
            // hence the opposite sign of v.
            colAngle = -std::atan2(-u, v);
        } else {
            colAngle = std::atan2(u, -v);
            polar = M_PI - polar;
        }
    }
    // std::fmod keeps the sign of its first argument, so whole turns are added first: the left
    // edge of face 0 is at -45 degrees and has to become 315.
    colAngle = std::fmod(colAngle + 4 * M_PI, 2 * M_PI);
    return {polar * rows / M_PI, colAngle * cols / (2 * M_PI)};
}

struct FaceCase
{
    const char *name;
    int face;
};

class CubeFace : public ::testing::TestWithParam<FaceCase>
{
};

TEST_P(CubeFace, ShowsTheNearestPanoramaPixelOfEachRay)
{
    const int rows = 400, cols = 800;
    cv::Mat pano(rows, cols, CV_64FC1);
    // Each pixel stores its own position as r * 800 + c, exact in a double, so a face pixel
    // reveals which panorama pixel it was taken from.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            pano.at<double>(r, c) = r * cols + c;
    const int face = GetParam().face;
    const cv::Mat out = PanoTask::cubeFace(pano, face);
    ASSERT_EQ(out.size(), cv::Size(200, 200));
    ASSERT_EQ(out.type(), CV_64FC1);
    int exact = 0;
    for (int j = 0; j < out.rows; ++j)
        for (int i = 0; i < out.cols; ++i) {
            const double v = out.at<double>(j, i);
            const int r = int(v) / cols, c = int(v) % cols;
            const Source s = rayToPano(face, i, j, rows, cols);
            // The nadir gives row 400, one past the last, so the expected row is clamped to 399
            // before comparing.
            const double dr = std::fabs(r - std::min(std::max(s.row, 0.0), rows - 1.0));
            double dc = std::fabs(c - s.col);
            // Columns wrap around: column 0 and an expected 799.6 are 0.4 apart, not 799.6.
            dc = std::min(dc, cols - dc);
            // Near the poles every column is the same point of the sphere.
            const bool pole = r == 0 || r == rows - 1;
            ASSERT_LE(dr, 1.0) << "face pixel " << i << "," << j;
            if (!pole) {
                ASSERT_LE(dc, 1.0) << "face pixel " << i << "," << j;
            }
            // Counts pixels whose row is the nearest one; columns play no part. The loose bound of
            // one pixel above holds everywhere, while more than 39600 of the 40000 pixels must
            // meet this tighter one.
            exact += std::lround(s.row) == r || dr <= 0.5 ? 1 : 0;
        }
    EXPECT_GT(exact, out.total() * 99 / 100);
}

INSTANTIATE_TEST_SUITE_P(Faces, CubeFace,
                         ::testing::Values(FaceCase{"front", 0}, FaceCase{"right", 1},
                                           FaceCase{"back", 2}, FaceCase{"left", 3},
                                           FaceCase{"up", 4}, FaceCase{"down", 5}),
                         vyxtest::CaseName());

TEST(CubeFaceEdges, SizesCentresAndTypes)
{
    // The width isn't divisible by four: 1001 / 4 is cut to a face edge of 250. Each row holds one
    // grey value, so a pixel tells its source row modulo 256.
    cv::Mat grey(500, 1001, CV_8UC1);
    for (int r = 0; r < grey.rows; ++r)
        grey.row(r).setTo(r % 256);
    EXPECT_EQ(PanoTask::cubeFace(grey, 0).size(), cv::Size(250, 250));
    const cv::Mat up = PanoTask::cubeFace(grey, 4), down = PanoTask::cubeFace(grey, 5);
    // With an edge of 250 the pixel at 125, 125 lies on the viewing axis, so it looks straight at
    // the pole.
    EXPECT_EQ(up.at<uchar>(125, 125), 0);           // the zenith row
    EXPECT_EQ(down.at<uchar>(125, 125), 499 % 256); // the last row
    cv::Mat colour(400, 800, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat face = PanoTask::cubeFace(colour, 2);
    EXPECT_EQ(face.type(), CV_8UC3);
    EXPECT_EQ(face.at<cv::Vec3b>(5, 5), cv::Vec3b(1, 2, 3));
    EXPECT_TRUE(PanoTask::cubeFace(cv::Mat(), 0).empty());
}

} // namespace
