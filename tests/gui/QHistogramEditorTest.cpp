/*
 * Checks how a histogram is equalised and how the editor turns a mouse position into a threshold.
 * The static equalize fills two matrices per output level: the count of the bin that lands there,
 * and that bin's position as a fraction of the bin count. Levels without a bin are interpolated
 * between their neighbours. The editor tests feed the same calculation through setHistogram.
 */
#include "widgets/QHistogramEditor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <limits>

namespace {

cv::Mat column(std::vector<double> values)
{
    // The flag makes OpenCV copy the data. Without it the matrix would point into the vector,
    // which is gone after the return.
    return cv::Mat(values, true);
}

TEST(Equalisation, EqualCountsMapEveryBinToItsOwnLevel)
{
    const cv::Mat h(256, 1, CV_64F, cv::Scalar(4));
    cv::Mat e, p;
    QHistogramEditor::equalize(h, e, p);
    ASSERT_EQ(e.rows, 256);
    ASSERT_EQ(e.cols, 1);
    for (int j = 0; j < 256; ++j) {
        EXPECT_EQ(e.at<double>(j), 4) << j;
        EXPECT_DOUBLE_EQ(p.at<double>(j), j / 256.0) << j;
    }
}

TEST(Equalisation, WholeCountInTheFirstBinSendsAllToLevelZero)
{
    std::vector<double> values(300, 0.0);
    values[0] = 1000;
    cv::Mat e, p;
    QHistogramEditor::equalize(column(values), e, p);
    ASSERT_EQ(e.total(), 300u);
    for (int j = 0; j < 300; ++j) {
        EXPECT_EQ(e.at<double>(j), 0);
        // The cumulative count is 1000 from the first bin on, so its range is 0 and all bins share
        // level 0. The highest, bin 299, wins there, and its count 0 and position 299/300 fill the
        // other levels too.
        EXPECT_DOUBLE_EQ(p.at<double>(j), 299.0 / 300);
    }
}

TEST(Equalisation, BinsOnOneLevelKeepTheHigherAndSkippedLevelsAreInterpolated)
{
    // Cumulative counts 10, 10, 11, 20 over a range of 10: scale 25.5, levels
    // 0, 0, 25 and 255.
    cv::Mat e, p;
    QHistogramEditor::equalize(column({10, 0, 1, 9}), e, p);
    ASSERT_EQ(e.total(), 256u);
    // Bins 0 and 1 share level 0; bin 1 is kept, with count 0 and position 1/4.
    EXPECT_EQ(e.at<double>(0), 0);
    EXPECT_DOUBLE_EQ(p.at<double>(0), 0.25);
    EXPECT_EQ(e.at<double>(25), 1);
    EXPECT_DOUBLE_EQ(p.at<double>(25), 0.5);
    EXPECT_EQ(e.at<double>(255), 9);
    EXPECT_DOUBLE_EQ(p.at<double>(255), 0.75);
    // Halfway between levels 25 and 255.
    EXPECT_DOUBLE_EQ(e.at<double>(140), 1 + (9 - 1) * (140 - 25) / 230.0);
    // Level 12 lies between 0.25 at level 0 and 0.5 at level 25, which gives 0.37.
    EXPECT_DOUBLE_EQ(p.at<double>(12), 0.25 + 0.25 * 12 / 25.0);
}

struct FewCase
{
    const char *name;
    int bins;
    bool row;
};

class FewerClasses : public ::testing::TestWithParam<FewCase>
{
};

// Run under AddressSanitizer: the levels go up to 255 whatever the bin count.
TEST_P(FewerClasses, StillGiveAllLevelsWithinTheirArrays)
{
    const FewCase &c = GetParam();
    cv::Mat h(c.row ? 1 : c.bins, c.row ? c.bins : 1, CV_64F);
    // Counts of 1, 2, 3 in turn are never zero, so the cumulative count keeps rising. Even with
    // 255 bins the second bin moves 2 * 255 / 509, just over one level, and leaves level 0 to the
    // first.
    for (int i = 0; i < c.bins; ++i)
        h.at<double>(i) = 1 + i % 3;
    cv::Mat e, p;
    QHistogramEditor::equalize(h, e, p);
    ASSERT_EQ(e.total(), 256u);
    EXPECT_EQ(e.rows, c.row ? 1 : 256);
    EXPECT_EQ(p.size(), e.size());
    EXPECT_EQ(e.at<double>(0), h.at<double>(0));
    if (c.bins > 1) {
        EXPECT_EQ(e.at<double>(255), h.at<double>(c.bins - 1));
        EXPECT_DOUBLE_EQ(p.at<double>(255), (c.bins - 1.0) / c.bins);
    }
    for (int j = 0; j < 256; ++j) {
        EXPECT_GE(p.at<double>(j), 0) << j;
        EXPECT_LT(p.at<double>(j), 1) << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Bins, FewerClasses,
                         ::testing::Values(FewCase{"one", 1, true}, FewCase{"two", 2, true},
                                           FewCase{"sixteen", 16, false},
                                           FewCase{"twoHundredFiftyFive", 255, true}),
                         vyxtest::CaseName());

TEST(Equalisation, CountsThatAreNoNumbersWriteNothingOutside)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    cv::Mat e, p;
    // From the NaN on, each cumulative count is NaN and gives no usable level. The contents mean
    // nothing then, so only the sizes are checked.
    QHistogramEditor::equalize(column({1, nan, 2, -50, 3}), e, p);
    EXPECT_EQ(e.total(), 256u);
    EXPECT_EQ(p.total(), 256u);
}

TEST(HistogramEditor, EmptyHistogramOnlyStoresTheFlag)
{
    QHistogramEditor editor;
    editor.setHistogram(cv::Mat(256, 1, CV_64F, cv::Scalar(1)), 0, 255);
    // Assigning a cv::Mat shares its data, so a clone is needed to notice a later change.
    const cv::Mat before = editor.equalized().clone();
    editor.setHistogram(cv::Mat(), 0, 1);
    editor.onHistEqui(true);
    EXPECT_TRUE(editor.isHistEqui());
    EXPECT_EQ(cv::norm(editor.equalized(), before, cv::NORM_INF), 0);
}

TEST(HistogramEditor, MouseSetsTheThresholdOnTheValueScale)
{
    QHistogramEditor editor;
    // At 101 pixels the columns 0 to 100 match the values 0 to 100, so x is the threshold itself.
    editor.resize(101, 40);
    editor.setHistogram(cv::Mat(256, 1, CV_64F, cv::Scalar(1)), 0, 100);
    editor.show();
    QSignalSpy moved(&editor, &QHistogramEditor::valueChanged);
    QSignalSpy finished(&editor, &QHistogramEditor::editFinished);
    QTest::mousePress(&editor, Qt::LeftButton, Qt::NoModifier, QPoint(25, 20));
    QTest::mouseRelease(&editor, Qt::LeftButton, Qt::NoModifier, QPoint(50, 20));
    // The press reports 25 as a change; the release at 50 reports only the finished edit.
    ASSERT_EQ(moved.size(), 1);
    EXPECT_DOUBLE_EQ(moved.at(0).at(0).toDouble(), 25);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_DOUBLE_EQ(finished.at(0).at(0).toDouble(), 50);
    EXPECT_DOUBLE_EQ(editor.threshold(), 50);
}

} // namespace
