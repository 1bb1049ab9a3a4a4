/*
 * Checks a photo element that is fitted to a layout by four corner pairs. The homography cases
 * derive layout corners from a known 3x3 mapping, let the element solve for it, and compare mapped
 * points. The image tests put pixels in rawImage, have updateBrightnessContrast build drawImage,
 * and then read the alpha left by cut or fade. The last tests send elements through DOM XML and
 * copyTo. Image points and layout handles share the same integer corner ids, so both sides must be
 * filled under matching keys.
 */
#include "elements/ElementPhotoMatch.h"
#include "matrix/matrixhelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDomDocument>

namespace {

// Corners are taken in CORNER_IDS order, and each is stored as a homogeneous point with z = 0 and
// w = 1. The homography is not recomputed here; a caller that needs it calls computeHomography()
// afterwards.
void setLayoutCorners(ElementPhotoMatch &e, const QPointF (&corners)[4])
{
    for (int i = 0; i < 4; ++i) {
        e.getHandleMap()[ElementPhotoMatch::CORNER_IDS[i]] =
            cv::createHomPoint(corners[i].x(), corners[i].y(), 0, 1);
    }
}

QPointF mapped(const cv::Mat &H, QPointF p)
{
    // The division by the third component is what makes perspective work. With the "perspective"
    // matrix, (100, 0) gives (123, -13, 1.1), hence about (111.8, -11.8).
    const cv::Mat q = H * (cv::Mat_<double>(3, 1) << p.x(), p.y(), 1);
    return QPointF(q.at<double>(0) / q.at<double>(2), q.at<double>(1) / q.at<double>(2));
}

std::shared_ptr<QImage> greyImage(int w, int h, int value)
{
    auto image = std::make_shared<QImage>(w, h, QImage::Format_ARGB32);
    image->fill(qRgba(value, value, value, 255));
    return image;
}

// ---- homography ----

struct HomographyCase
{
    const char *name;
    double m[9]; // the known mapping from image pixels to layout coordinates
};

class PhotoMatchHomography : public ::testing::TestWithParam<HomographyCase>
{
};

TEST_P(PhotoMatchHomography, RecoversTheKnownMapping)
{
    // The Mat constructor only wraps the parameter's array, read row by row; clone() gives the
    // test its own storage, so the const data cannot be written through it.
    const cv::Mat known = cv::Mat(3, 3, CV_64F, const_cast<double *>(GetParam().m)).clone();
    ElementPhotoMatch e;
    QPointF layout[4];
    for (int i = 0; i < 4; ++i) {
        // Starts from the element's default image points, so the four pairs fit the known mapping
        // exactly.
        layout[i] = mapped(known, e.imagePoints.value(ElementPhotoMatch::CORNER_IDS[i]));
    }
    setLayoutCorners(e, layout);
    e.computeHomography();
    const cv::Mat H = e.getHomography();
    ASSERT_EQ(H.rows, 3);
    // Points are compared instead of matrix entries because a homography is defined only up to a
    // scale factor. (50, 50) and (17, 93) are not corners, so they also test the interior.
    for (QPointF p : {QPointF(0, 0), QPointF(50, 50), QPointF(100, 30), QPointF(17, 93)}) {
        const QPointF a = mapped(known, p);
        const QPointF b = mapped(H, p);
        EXPECT_NEAR(a.x(), b.x(), 1e-6) << p.x() << "," << p.y();
        EXPECT_NEAR(a.y(), b.y(), 1e-6) << p.x() << "," << p.y();
    }
    // The bounding rectangle encloses exactly the four mapped image corners.
    e.drawImage = greyImage(100, 100, 128);
    const QRectF r = e.getBoundingRect();
    QPolygonF corners;
    for (QPointF p : {QPointF(0, 0), QPointF(100, 0), QPointF(100, 100), QPointF(0, 100)}) {
        corners << mapped(known, p);
    }
    // boundingRect() sorts the extremes, so flips and rotations still give a normal rectangle. The
    // "rotation" case spans x from -95 to 5 and y from -3 to 97.
    const QRectF expected = corners.boundingRect();
    EXPECT_NEAR(r.left(), expected.left(), 1e-6);
    EXPECT_NEAR(r.top(), expected.top(), 1e-6);
    EXPECT_NEAR(r.right(), expected.right(), 1e-6);
    EXPECT_NEAR(r.bottom(), expected.bottom(), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, PhotoMatchHomography,
    ::testing::Values(HomographyCase{"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
                      HomographyCase{"scaleAndShift", {0.02, 0, 1000, 0, -0.02, 2000, 0, 0, 1}},
                      HomographyCase{"rotation", {0, -1, 5, 1, 0, -3, 0, 0, 1}},
                      HomographyCase{"perspective", {1.2, 0.1, 3, -0.2, 0.9, 7, 0.001, 0.002, 1}}),
    vyxtest::CaseName());

// Ids 3, 2, 4, 5 go round the square in that order, not numerically. Without an image the bounding
// rectangle is null.
TEST(PhotoMatch, NewElementHasTheSquareAndTheIdentity)
{
    ElementPhotoMatch e;
    EXPECT_EQ(e.imagePoints.value(3), QPointF(0, 0));
    EXPECT_EQ(e.imagePoints.value(2), QPointF(100, 0));
    EXPECT_EQ(e.imagePoints.value(4), QPointF(100, 100));
    EXPECT_EQ(e.imagePoints.value(5), QPointF(0, 100));
    EXPECT_EQ(cv::norm(e.getHomography(), cv::Mat::eye(3, 3, CV_64F)), 0);
    EXPECT_TRUE(e.getBoundingRect().isNull());
}

// ---- brightness, contrast, cut and fade ----

struct ToneCase
{
    const char *name;
    double brightness, contrast;
    int expected;
};

class PhotoMatchTone : public ::testing::TestWithParam<ToneCase>
{
};

TEST_P(PhotoMatchTone, ChangesColourButNotAlpha)
{
    ElementPhotoMatch e;
    e.rawImage = std::make_shared<QImage>(4, 4, QImage::Format_ARGB32);
    // The alpha of 77 is neither 0 nor 255, so a tone change that touched or reset it would show.
    // ARGB32 is not premultiplied, so the colour stays exactly 100.
    e.rawImage->fill(qRgba(100, 100, 100, 77));
    e.updateBrightnessContrast(GetParam().brightness, GetParam().contrast);
    ASSERT_TRUE(e.drawImage);
    const QRgb p = e.drawImage->pixel(2, 2);
    EXPECT_EQ(qRed(p), GetParam().expected);
    EXPECT_EQ(qBlue(p), GetParam().expected);
    EXPECT_EQ(qAlpha(p), 77);
}

// Results are clamped to 255, and contrast -1 gives black, not mid-grey. The 250 fits (100 + 25) *
// 2; doubling first and adding 25 afterwards would give 225.
INSTANTIATE_TEST_SUITE_P(Settings, PhotoMatchTone,
                         ::testing::Values(ToneCase{"unchanged", 0, 0, 100},
                                           ToneCase{"fullBrightness", 1, 0, 255},
                                           ToneCase{"noContrast", 0, -1, 0},
                                           ToneCase{"doubleGain", 0.1, 0.5, 250}),
                         vyxtest::CaseName());

TEST(PhotoMatch, CutLeavesTheOutsideTransparent)
{
    ElementPhotoMatch e;
    e.rawImage = greyImage(100, 100, 50);
    // Shrinks the outline to the square from 20 to 80, leaving (5, 5) outside and (50, 50) inside.
    e.imagePoints[3] = QPointF(20, 20);
    e.imagePoints[2] = QPointF(80, 20);
    e.imagePoints[4] = QPointF(80, 80);
    e.imagePoints[5] = QPointF(20, 80);
    e.updateBrightnessContrast(0, 0);
    e.applyCut(true);
    EXPECT_EQ(qAlpha(e.drawImage->pixel(5, 5)), 0);
    EXPECT_EQ(qAlpha(e.drawImage->pixel(50, 50)), 255);
    // Undoing the cut must bring the alpha back without another updateBrightnessContrast() call.
    e.applyCut(false);
    EXPECT_EQ(qAlpha(e.drawImage->pixel(5, 5)), 255);
}

TEST(PhotoMatch, FadeRampsTheBorder)
{
    ElementPhotoMatch e;
    e.rawImage = greyImage(512, 512, 50);
    e.updateBrightnessContrast(0, 0);
    // At fade 1 the ramp reaches the centre, so alpha still rises between x = 64 and x = 128.
    e.applyFade(1);
    EXPECT_LT(qAlpha(e.drawImage->pixel(0, 256)), 5);
    EXPECT_LT(qAlpha(e.drawImage->pixel(256, 511)), 5);
    EXPECT_GT(qAlpha(e.drawImage->pixel(256, 256)), 240);
    EXPECT_LT(qAlpha(e.drawImage->pixel(64, 256)), qAlpha(e.drawImage->pixel(128, 256)));

    e.updateBrightnessContrast(0, 0);
    // At 0.5 the opaque part runs from 128 to 384 on both axes, which holds (200, 300). Pixel x =
    // 10 lies early in the 128-pixel ramp; a linear one would give about 20.
    e.applyFade(0.5);
    EXPECT_EQ(qAlpha(e.drawImage->pixel(200, 300)), 255) << "the middle half stays opaque";
    EXPECT_LT(qAlpha(e.drawImage->pixel(10, 300)), 50);
    // Follows a fade with no rebuild in between, so the old ramp must be replaced, not multiplied
    // into.
    e.applyFade(0);
    EXPECT_EQ(qAlpha(e.drawImage->pixel(0, 0)), 255);
}

// ---- XML ----

TEST(PhotoMatchXml, RoundTripLoadsThePhotoAndKeepsTheCorners)
{
    TempFolder dir;
    QImage photo(40, 30, QImage::Format_RGB32);
    photo.fill(qRgb(10, 20, 30));
    ASSERT_TRUE(photo.save(dir.file("photo.png")));
    const QString layoutFile = dir.file("plan.zyb");

    ElementPhotoMatch e;
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    // Shifts the pose by 50 in x. The reloaded element gets the same pose, and its corner must
    // read 4, not 54.
    pose.at<double>(0, 3) = 50;
    e.setProjectionMatrix(pose);
    e.setImagePath(dir.file("photo.png"));
    e.setCut(true);
    e.setScaler(true);
    e.setBrightness(0.25);
    // Differs from the default (100, 100), so the check after loading proves that the point was
    // read from the XML.
    e.imagePoints[4] = QPointF(40, 30);
    const QPointF layout[4] = {{0, 0}, {4, 0}, {4, 3}, {0, 3}};
    setLayoutCorners(e, layout);
    QDomDocument doc;
    QDomElement x = e.toDomElement(doc, layoutFile);
    // The photo lies beside the layout file, so its path is stored relative to that folder and
    // made absolute again on loading.
    EXPECT_EQ(x.firstChildElement("Geometry").firstChildElement("FilePath").text(), "photo.png");

    ElementPhotoMatch back;
    back.setProjectionMatrix(pose);
    EXPECT_TRUE(back.fromDomElement(doc, x, layoutFile));
    EXPECT_EQ(back.getImagePath(), dir.file("photo.png"));
    EXPECT_TRUE(back.getCut());
    EXPECT_TRUE(back.getScaler());
    EXPECT_DOUBLE_EQ(back.getBrightness(), 0.25);
    ASSERT_TRUE(back.rawImage);
    EXPECT_EQ(back.drawImage->size(), QSize(40, 30));
    EXPECT_EQ(back.imagePoints.value(4), QPointF(40, 30));
    EXPECT_DOUBLE_EQ(back.getHandleMap().value(4).at<double>(0), 4);
    // The test sets no handle 1 itself; 1.5 is halfway between the corner heights 0 and 3.
    EXPECT_DOUBLE_EQ(back.getHandleMap().value(1).at<double>(1), 1.5);
    EXPECT_EQ(back.getForceProjection(), 0);
}

TEST(PhotoMatchXml, MissingPhotoKeepsItsPathAndMissingCornerFails)
{
    TempFolder dir;
    ElementPhotoMatch e;
    // No such image is created. Loading must still succeed with a null rawImage and keep the path,
    // or saving again would lose the reference.
    e.setImagePath(dir.file("gone.jpg"));
    const QPointF layout[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    setLayoutCorners(e, layout);
    QDomDocument doc;
    QDomElement x = e.toDomElement(doc, dir.file("plan.zyb"));
    ElementPhotoMatch back;
    EXPECT_TRUE(back.fromDomElement(doc, x, dir.file("plan.zyb")));
    EXPECT_EQ(back.getImagePath(), dir.file("gone.jpg"));
    EXPECT_FALSE(back.rawImage);
    // Saved again, the path is still there.
    QDomDocument doc2;
    QDomElement x2 = back.toDomElement(doc2, dir.file("plan.zyb"));
    EXPECT_EQ(x2.firstChildElement("Geometry").firstChildElement("FilePath").text(), "gone.jpg");

    // QDomElement copies refer to the same node, so removing the child through these temporaries
    // changes x itself.
    x.firstChildElement("Geometry")
        .removeChild(x.firstChildElement("Geometry").firstChildElement("RightBottom"));
    ElementPhotoMatch broken;
    EXPECT_FALSE(broken.fromDomElement(doc, x, dir.file("plan.zyb")));
}

TEST(PhotoMatch, CopyLeavesTheScalerAndCopiesImagesDeeply)
{
    auto e = std::make_shared<ElementPhotoMatch>();
    e->setScaler(true);
    e->setFade(0.3);
    e->rawImage = greyImage(4, 4, 9);
    auto copy = std::make_shared<ElementPhotoMatch>();
    e->copyTo(copy);
    EXPECT_FALSE(copy->getScaler());
    EXPECT_DOUBLE_EQ(copy->getFade(), 0.3);
    ASSERT_TRUE(copy->rawImage);
    // Separate QImage objects are enough for independence, since QImage detaches its pixels on the
    // first write.
    EXPECT_NE(copy->rawImage.get(), e->rawImage.get());
}

} // namespace
