/*
 * Checks PDF reports in two ways. Whole reports are written to a temporary folder, turned into
 * images by the external pdftoppm tool and judged by page size, brightness and colour. Single
 * elements are painted straight into an image through a small subclass, without any file. Other
 * tests cover failed opening, the replacement of an existing file and the length of the scale bar.
 */
#include <gtest/gtest.h>

#include "PDFWriter.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>
#include <memory>
#include <string>

namespace {

// Renders every page of a PDF to an image at dpi, through poppler.
QList<QImage> render(const QString &pdf, int dpi)
{
    // Stays empty if the tool is missing, runs longer than 60 seconds or fails, so callers must
    // check the number of pages before indexing.
    QList<QImage> pages;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
    if (tool.isEmpty())
        return pages;
    const QString prefix = pdf + QStringLiteral("_page");
    QProcess process;
    process.start(
        tool, {QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-png"), pdf, prefix});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return pages;
    QDir dir = QFileInfo(pdf).dir();
    // pdftoppm appends the page number to the prefix, padded to equal width, so sorting by name
    // gives page order.
    const QStringList files = dir.entryList(
        {QFileInfo(prefix).fileName() + QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    for (const QString &f : files)
        pages << QImage(dir.filePath(f)).convertToFormat(QImage::Format_RGB32);
    return pages;
}

// Needs a non-empty image: with no pixels the division is 0/0.
double meanGrey(const QImage &image)
{
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += qGray(image.pixel(x, y));
    return sum / (double(image.width()) * image.height());
}

int countNonWhite(const QImage &image)
{
    // Counts pixels with a grey value below 200, so faint anti-aliased edges do not add to the
    // result.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qGray(image.pixel(x, y)) < 200;
    return n;
}

// A report base that paints into an image, for checks of single elements.
class ImageReport : public PDFWriter
{
public:
    // Sets the painter directly instead of opening a PDF. The painter draws on the caller's image,
    // which must therefore outlive this object.
    explicit ImageReport(QImage &image)
    {
        painter = std::make_shared<QPainter>(&image);
        painter->setPen(QPen(Qt::black, 1));
    }
    ~ImageReport() override
    {
        // Painting has to end before the image is read or destroyed, so tests close the scope of
        // the report first.
        painter->end();
        painter.reset();
    }
};

struct PageCase
{
    const char *name;
    QPageLayout::Orientation orientation;
    // Expected pixels at 30 dpi: A4 is 210 x 297 mm, and 210 / 25.4 * 30 is about 248, 297 / 25.4
    // * 30 about 351.
    int width;
    int height;
};

class ReportPages : public ::testing::TestWithParam<PageCase>
{
};

} // namespace

// A two-page report rendered to PNG: an A4 page of the right orientation
// with visible header, footer, grid and scale bar, then a black page.
TEST_P(ReportPages, RenderToPng)
{
    const PageCase c = GetParam();
    // Checked up front, since render would otherwise just return no pages and hide the reason.
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("pdftoppm")).isEmpty())
        << "poppler-utils is needed (scripts/install-deps)";
    TempFolder dir;
    const QString pdf = dir.file(QStringLiteral("report.pdf"));
    {
        PDFWriter report;
        ASSERT_TRUE(report.openPDF(pdf, c.orientation));
        report.startPage(false);
        report.drawHeader(QStringLiteral("Test report"), QString());
        report.drawFooter();
        report.drawGrid(QRectF(300, 600, 1500, 1200), 10, 10, true);
        report.drawScaler(QRectF(300, 1900, 1500, 200), 100);
        // Set between the two pages, so the first stays white and only the second turns black.
        report.setBackgroundColor(Qt::black);
        report.startPage(true);
        report.drawFooter();
        EXPECT_TRUE(report.closePDF());
    }
    const QList<QImage> pages = render(pdf, 30);
    ASSERT_EQ(pages.size(), 2);
    for (const QImage &page : pages) {
        EXPECT_NEAR(page.width(), c.width, 1);
        EXPECT_NEAR(page.height(), c.height, 1);
    }
    // A page has about 87,000 pixels at this size, so 500 is well under one percent: enough to
    // prove drawing without fixing the layout.
    EXPECT_GT(countNonWhite(pages[0]), 500) << "the first page is not blank";
    EXPECT_GT(meanGrey(pages[0]), 200) << "and mostly white";
    // Not exactly 0, because the footer is drawn on this page too.
    EXPECT_LT(meanGrey(pages[1]), 20) << "the second page is black";
}

INSTANTIATE_TEST_SUITE_P(A4, ReportPages,
                         ::testing::Values(PageCase{"portrait", QPageLayout::Portrait, 248, 351},
                                           PageCase{"landscape", QPageLayout::Landscape, 351, 248}),
                         vyxtest::CaseName());

TEST(ReportHeader, WideLogoIsLimitedAndAlignedRight)
{
    TempFolder dir;
    // Ten times as wide as high, so that the limit on the width takes effect and not one on the
    // height.
    QImage logo(400, 40, QImage::Format_RGB32);
    logo.fill(Qt::red);
    ASSERT_TRUE(logo.save(dir.file(QStringLiteral("logo.png"))));
    const QString pdf = dir.file(QStringLiteral("header.pdf"));
    {
        PDFWriter report;
        ASSERT_TRUE(report.openPDF(pdf, QPageLayout::Portrait));
        report.startPage(false);
        report.drawHeader(QString(), dir.file(QStringLiteral("logo.png")));
        ASSERT_TRUE(report.closePDF());
    }
    const QList<QImage> pages = render(pdf, 30);
    ASSERT_EQ(pages.size(), 1);
    // Start values for an empty range: if no red pixel is found, maxX stays -1 and the check of
    // the right edge fails.
    int minX = INT_MAX, maxX = -1;
    for (int y = 0; y < pages[0].height(); ++y)
        for (int x = 0; x < pages[0].width(); ++x) {
            const QRgb p = pages[0].pixel(x, y);
            if (qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
        }
    // 248 pixels wide, margins of 5 %: usable 12.4 .. 235.6, 30 % of it 67.
    EXPECT_NEAR(maxX, 235, 2);
    EXPECT_NEAR(maxX - minX + 1, 67, 3);
}

// A report that cannot be written says so and leaves what was there.
TEST(ReportFile, FailuresAreReportedAndTheOldFileSurvives)
{
    TempFolder dir;
    PDFWriter broken;
    // The folder does not exist. Opening fails, closing the unopened report fails too, and no file
    // may appear.
    EXPECT_FALSE(
        broken.openPDF(dir.file(QStringLiteral("missing/report.pdf")), QPageLayout::Portrait));
    EXPECT_FALSE(broken.closePDF());
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("missing/report.pdf"))));

    const QString target = dir.file(QStringLiteral("report.pdf"));
    ASSERT_TRUE(writeAll(target, QByteArray("old report")));
    {
        PDFWriter report;
        ASSERT_TRUE(report.openPDF(target, QPageLayout::Portrait));
        report.startPage(false);
        report.drawFooter();
        // The new report must not touch the target while it is being drawn.
        EXPECT_EQ(readAll(target), QByteArray("old report")) << "replaced only when complete";
    }
    // closePDF was not called, so the report was completed when the writer went out of scope. The
    // listing below also shows that no temporary file remains.
    EXPECT_TRUE(readAll(target).startsWith("%PDF"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("report.pdf")});
}

TEST(ReportGrid, LinesPerStepWithAndWithoutBorder)
{
    for (const bool border : {true, false}) {
        QImage image(600, 200, QImage::Format_RGB32);
        image.fill(Qt::white);
        double rows;
        {
            ImageReport report(image);
            // Ten columns across 500 pixels make cells of 50, and at the same height 100 pixels
            // hold 2 rows, which is the value returned.
            rows = report.drawGrid(QRectF(10, 10, 500, 100), 5, 10, border);
        }
        EXPECT_EQ(rows, 2);
        int lines = 0;
        bool dark = false;
        for (int x = 0; x < image.width(); ++x) {
            // Row 35 lies between the horizontal lines at 10 and 60, so the scan meets vertical
            // lines only.
            const bool now = qGray(image.pixel(x, 35)) < 128;
            // Counts changes from light to dark, so a line several pixels thick counts once. Ten
            // columns have 11 lines, or 9 without the two outer ones.
            lines += now && !dark;
            dark = now;
        }
        EXPECT_EQ(lines, border ? 11 : 9) << (border ? "with border" : "without border");
    }
}

TEST(ReportScaleBar, RoundLengths)
{
    struct Case
    {
        double usable;
        double bar;
    };
    // The bar never exceeds the usable length here: 7 gives 5 and 130 gives 125. Exact fits such
    // as 25 and 100 are kept, and 0 yields 0. The steps differ by magnitude: 30 gives 25, but 0.3
    // gives 0.2.
    for (const Case &c : {Case{7, 5}, Case{30, 25}, Case{100, 100}, Case{0.3, 0.2}, Case{130, 125},
                          Case{25, 25}, Case{0, 0}}) {
        EXPECT_DOUBLE_EQ(PDFWriter::scaleBarLength(c.usable), c.bar) << c.usable;
    }
}
