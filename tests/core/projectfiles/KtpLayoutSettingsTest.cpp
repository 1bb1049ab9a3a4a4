/*
 * Checks the section that KtpFileHandler::getLayoutSettings builds from scan poses, a view and a
 * margin. The parameterised test maps scan positions and box handles through the section's view
 * matrix and compares them there, so one check serves all the views. The plain tests pin exact top
 * view numbers and the results when there are no positions or no input.
 */
#include "projectfiles/KtpFileHandler.h"

#include "elements/ElementBaseSection.h"

#include "TestSupport.h"

namespace {

// A pose without rotation: the position is in the last column, so m.col(3) is already a
// homogeneous point with w = 1.
cv::Mat_<double> at(double x, double y, double z)
{
    cv::Mat_<double> m = cv::Mat_<double>::eye(4, 4);
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

std::shared_ptr<ElementBaseSection> settingsFor(QList<cv::Mat_<double>> motions, int view,
                                                double margin)
{
    return KtpFileHandler::getLayoutSettings({"/p/index.vyxx"}, "/p/p.ktp", {0, 2}, motions, {},
                                             "/p/ortho/Standard_Front.zyb", view, margin);
}

} // namespace

// The expected projection is stored beside the view because the two differ: view 1 gives 16, while
// views 16 and 4 both give 1.
struct ViewCase
{
    const char *name;
    int view;
    int projection;
};
class LayoutSettingsView : public ::testing::TestWithParam<ViewCase>
{
};

// Every scan position lies inside the box, at most the margin from its faces,
// and the centre of the positions sits at view depth 0.
TEST_P(LayoutSettingsView, BoxHoldsEveryScanWithTheMargin)
{
    const ViewCase &c = GetParam();
    // The empty matrix is a scan without a pose; it must not move the box or its centre.
    const QList<cv::Mat_<double>> motions = {at(1, 2, 10), cv::Mat_<double>(), at(5, -4, 12),
                                             at(3, 0, 14)};
    auto s = settingsFor(motions, c.view, 0.5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getProjection(), c.projection);
    EXPECT_EQ(s->getViewProjection(), c.view);
    EXPECT_EQ(s->getName(), "Standard_Front");
    EXPECT_EQ(s->getOutputFile(), "/p/ortho/Standard_Front.zyb");
    EXPECT_EQ(s->getUsedScans(), (QList<qint64>{0, 2}));
    const cv::Mat_<double> T = s->getViewMatrix();
    EXPECT_EQ(cv::norm(T, s->getProjectM()), 0);
    // This is the middle of the extremes, not the mean: x 1..5 gives 3, y -4..2 gives -1, z 10..14
    // gives 12.
    const cv::Mat_<double> centre = T * (cv::Mat_<double>(4, 1) << 3, -1, 12, 1);
    EXPECT_NEAR(centre(2), 0, 1e-12);

    double lo[3], hi[3];
    for (int axis = 0; axis < 3; ++axis) {
        // Handles 2, 4 and 6 are the upper faces of view axes 0, 1 and 2; handles 3, 5 and 7 are
        // the lower ones.
        const cv::Mat_<double> p = T * cv::Mat_<double>(s->getHandle(2 + 2 * axis));
        const cv::Mat_<double> n = T * cv::Mat_<double>(s->getHandle(3 + 2 * axis));
        hi[axis] = p(axis);
        lo[axis] = n(axis);
    }
    for (const cv::Mat_<double> &m : motions) {
        if (m.empty())
            continue;
        const cv::Mat_<double> v = T * m.col(3);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_GE(v(axis), lo[axis] + 0.5 - 1e-9) << axis;
            EXPECT_LE(v(axis), hi[axis] - 0.5 + 1e-9) << axis;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Views, LayoutSettingsView,
                         ::testing::Values(ViewCase{"top", 1, 16}, ViewCase{"front", 16, 1},
                                           ViewCase{"left", 4, 1}),
                         vyxtest::CaseName());

TEST(LayoutSettings, TopViewDepthAndHeightFaces)
{
    auto s = settingsFor({at(0, 0, 10), at(1, 1, 12), at(2, 2, 14)}, 1, 1.0);
    ASSERT_TRUE(s);
    // Heights 10..14 have their middle at 12, so the view shifts by -12; a margin of 1 puts the
    // faces at 15 and 9.
    EXPECT_EQ(s->getProjectM()(2, 3), -12);
    EXPECT_NEAR(s->getHandle(6).at<double>(2), 15, 1e-12);
    EXPECT_NEAR(s->getHandle(7).at<double>(2), 9, 1e-12);
}

TEST(LayoutSettings, NoPositionsAndNoInput)
{
    for (const QList<cv::Mat_<double>> &motions :
         {QList<cv::Mat_<double>>{cv::Mat_<double>()}, QList<cv::Mat_<double>>{}}) {
        // With no usable pose the margin alone sets the bounds, whether the list is empty or holds
        // an empty pose.
        auto s = settingsFor(motions, 16, 2.0);
        ASSERT_TRUE(s);
        EXPECT_NEAR(s->getBoxBound(2), 2.0, 1e-12);
        EXPECT_NEAR(s->getBoxBound(7), 2.0, 1e-12);
    }
    EXPECT_FALSE(KtpFileHandler::getLayoutSettings({}, "", {}, {}, {}, "/p/x.zyb", 1, 1));
}
