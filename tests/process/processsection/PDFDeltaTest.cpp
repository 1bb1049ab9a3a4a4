#include <gtest/gtest.h>

#include "PDFDelta.h"
#include "SectionLayoutFixture.h"
#include "TestSupport.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <string>

using namespace sectiontest;

namespace {

constexpr double kNoElevation = -1.6179238213760842e308;

// Renders every page of a PDF to an image at dpi, through poppler.
QList<QImage> render(const QString &pdf, int dpi)
{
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
    const QDir dir = QFileInfo(pdf).dir();
    const QStringList files = dir.entryList(
        {QFileInfo(prefix).fileName() + QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    for (const QString &f : files)
        pages << QImage(dir.filePath(f)).convertToFormat(QImage::Format_RGB32);
    return pages;
}

// The text of one page (from 1), through poppler.
QString pageText(const QString &pdf, int page)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    if (tool.isEmpty())
        return QString();
    QProcess process;
    process.start(tool, {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"),
                         QString::number(page), pdf, QStringLiteral("-")});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The mean colour of a small square around (x, y) of an image.
QColor meanAround(const QImage &image, double x, double y)
{
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const QRgb p = image.pixel(int(x) + dx, int(y) + dy);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
            ++n;
        }
    return QColor(int(r / n + 0.5), int(g / n + 0.5), int(b / n + 0.5));
}

bool near(const QColor &a, QRgb b, int tolerance)
{
    return std::abs(a.red() - qRed(b)) <= tolerance &&
           std::abs(a.green() - qGreen(b)) <= tolerance &&
           std::abs(a.blue() - qBlue(b)) <= tolerance;
}

// A layout of 3 x 2 tiles of 40 pixels at 0.05 m: its grey layout is light
// (200) in the left half and dark (50) in the right; its delta layer holds
// the ramp's first colour on the left and its last on the right; its
// elevations, inside a no-data frame of 10 pixels, alternate between -0.01 m
// and +0.03 m by column.
class DeltaReport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConfigFileHandler::getInstance()->setInt(QStringLiteral("PDF-DrawImageBoundsCut"), 1);
        ramp.setRange(-0.05, 0.05);
    }

    void TearDown() override
    {
        ConfigFileHandler::getInstance()->setInt(QStringLiteral("PDF-DrawImageBoundsCut"), 100);
    }

    QString layout(bool withDelta)
    {
        const int rows = 80, cols = 120;
        cv::Mat grey(rows, cols, CV_8UC1, cv::Scalar(50));
        grey.colRange(0, cols / 2).setTo(200);
        cv::Mat delta(rows, cols, CV_8UC1, cv::Scalar(255));
        delta.colRange(0, cols / 2).setTo(1);
        cv::Mat elevation(rows, cols, CV_64FC1, cv::Scalar(kNoElevation));
        for (int r = 10; r < rows - 10; ++r)
            for (int c = 10; c < cols - 10; ++c)
                elevation.at<double>(r, c) = c % 2 ? 0.03 : -0.01;
        LayoutDescription desc;
        desc.layers = {{ktdefs::TCL_LAYOUT, grey, {}}, {ktdefs::TCL_ELEVATION, elevation, {}}};
        if (withDelta)
            desc.layers.append({ktdefs::TCL_DELTA, delta, {}});
        return writeLayout(dir.path(), QStringLiteral("plan"), desc);
    }

    std::shared_ptr<ElementBaseSection> section(const QString &layoutPath, const QString &pdf)
    {
        auto s = makeSection(layoutPath, Qt::white);
        s->setPDFFilePath(pdf);
        s->setTitle(QStringLiteral("Cellar survey"));
        s->setTeam(QStringLiteral("North crew"));
        s->setComment(QStringLiteral("Walls after cleaning"));
        s->setDateFrom(QDate(2026, 2, 1));
        s->setDateTo(QDate(2026, 2, 3));
        s->setPDFBackground(Qt::white);
        s->setGrid(false);
        s->setScaleBar(false);
        s->setColorRamp(ramp.toStyleSheet(QStringLiteral("DeltaColorMap")));
        return s;
    }

    TempFolder dir;
    QLinearRamp ramp;
};

struct ReportCase
{
    const char *name;
    bool withDelta;
    bool blackPages;
    bool discrete;
    QDate to;
    int pages;
    const char *dates;
};

class DeltaReportPages : public DeltaReport, public ::testing::WithParamInterface<ReportCase>
{
};

TEST_P(DeltaReportPages, PagesRenderWithTheLayoutAndDeltaImages)
{
    const ReportCase c = GetParam();
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("pdftoppm")).isEmpty())
        << "poppler-utils is needed to render the report";
    const QString pdf = dir.file(QStringLiteral("report.pdf"));
    auto s = section(layout(c.withDelta), pdf);
    s->setDateTo(c.to);
    s->setDiscrete(c.discrete);
    s->setGrid(true);
    s->setScaleBar(true);
    if (c.blackPages)
        s->setPDFBackground(Qt::black);
    {
        PDFDelta report;
        ASSERT_TRUE(report.writePDF(s));
        EXPECT_EQ(report.getBounds(), QRect(QPoint(10, 10), QPoint(109, 69)));
    }
    EXPECT_FALSE(QFile::exists(pdf + QStringLiteral(".partial")));

    const int dpi = 30;
    const QList<QImage> pages = render(pdf, dpi);
    ASSERT_EQ(pages.size(), c.pages);
    for (const QImage &page : pages)
        EXPECT_GT(page.width(), page.height()) << "landscape";

    const QString front = pageText(pdf, 1);
    EXPECT_TRUE(front.contains(QStringLiteral("Cellar survey"))) << front.toStdString();
    EXPECT_TRUE(front.contains(QStringLiteral("North crew")));
    EXPECT_TRUE(front.contains(QLatin1String(c.dates))) << front.toStdString();

    // The 100 x 60 pixel bounds fill the content height (0.6 > 173.6 / 315.9),
    // centred: the image spans x 30.8 .. 320.2 and y 37.2 .. 210.8 at 30 dpi.
    const double x0 = 30.8, w = 289.4, ym = 37.2 + 173.6 / 2;
    const QImage &layoutPage = pages[1];
    EXPECT_TRUE(near(meanAround(layoutPage, x0 + 0.3 * w, ym), qRgb(200, 200, 200), 12));
    EXPECT_TRUE(near(meanAround(layoutPage, x0 + 0.7 * w, ym), qRgb(50, 50, 50), 12));
    if (!c.withDelta)
        return;

    const QVector<QRgb> colours = ramp.getColorTable(c.discrete, 255);
    const QImage &deltaPage = pages[2];
    const QColor left = meanAround(deltaPage, x0 + 0.3 * w, ym);
    const QColor right = meanAround(deltaPage, x0 + 0.7 * w, ym);
    EXPECT_TRUE(near(left, colours.first(), 24)) << left.name().toStdString();
    EXPECT_TRUE(near(right, colours.last(), 24)) << right.name().toStdString();
    const QString deltaText = pageText(pdf, 3);
    EXPECT_TRUE(deltaText.contains(QStringLiteral("0.0500 m"))) << deltaText.toStdString();
    EXPECT_TRUE(deltaText.contains(QStringLiteral("-0.0500")));

    // 100 x 60 valid elevations, half at -0.01 m and half at +0.03 m.
    const QString stats = pageText(pdf, 4);
    EXPECT_TRUE(stats.contains(QStringLiteral("Valid measurements:"))) << stats.toStdString();
    EXPECT_TRUE(stats.contains(QStringLiteral("6000")));
    EXPECT_TRUE(stats.contains(QStringLiteral("0.0100 [m]")));
    EXPECT_TRUE(stats.contains(QStringLiteral("0.0200 [m]"))) << "average of |dZ|";
    EXPECT_TRUE(stats.contains(QStringLiteral("3000"))) << "two bins of 3000";
    EXPECT_TRUE(stats.contains(QStringLiteral("50.000")));
    // Twenty-one bins of 3 mm around the mean, the two filled ones drawn as
    // bars left of the table, below the header's rule.
    EXPECT_TRUE(stats.contains(QStringLiteral("7 -0.0120 -0.0090 3000"))) << stats.toStdString();
    EXPECT_TRUE(stats.contains(QStringLiteral("21 0.0300 0.0330 3000")));
    const QImage &statsPage = pages[3];
    int barPixels = 0;
    for (int y = statsPage.height() * 3 / 10; y < statsPage.height() * 9 / 10; ++y)
        for (int x = 0; x < statsPage.width() / 2; ++x) {
            const QColor p = statsPage.pixelColor(x, y);
            barPixels += p.blue() > 150 && p.blue() - p.red() > 80;
        }
    EXPECT_GT(barPixels, 40) << "the error distribution's bars";
    if (c.blackPages) {
        EXPECT_LT(qGray(pages[3].pixel(5, pages[3].height() / 2)), 40) << "black statistics page";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeltaReportPages,
                         ::testing::Values(ReportCase{"layoutOnlyTwoPages", false, false, false,
                                                      QDate(2026, 2, 3), 2, "01.02. to 03.02.2026"},
                                           ReportCase{"deltaFourPages", true, false, false,
                                                      QDate(2026, 2, 1), 4, "01.02.2026"},
                                           ReportCase{"blackDiscretePages", true, true, true,
                                                      QDate(2026, 3, 3), 4,
                                                      "01.02. to 03.03.2026"}),
                         vyxtest::CaseName());

// Without elevations there are no valid pixels to bound the image: the
// layout's tiles give the extent instead of an empty image, its top row
// (dark here) included.
TEST_F(DeltaReport, LayoutWithoutElevationsIsDrawnWhole)
{
    LayoutDescription desc;
    cv::Mat grey(80, 120, CV_8UC1, cv::Scalar(120));
    grey.row(0).setTo(30);
    desc.layers = {{ktdefs::TCL_LAYOUT, grey, {}}};
    const QString pdf = dir.file(QStringLiteral("report.pdf"));
    PDFDelta report;
    ASSERT_TRUE(
        report.writePDF(section(writeLayout(dir.path(), QStringLiteral("bare"), desc), pdf)));
    EXPECT_EQ(report.getBounds(), QRect(QPoint(0, 0), QPoint(119, 79)));
    const QList<QImage> pages = render(pdf, 100);
    ASSERT_EQ(pages.size(), 2);
    // At 100 dpi the page is 1169 x 827: 120 x 80 pixels fill the content
    // height (0.667 > 0.5496) from y 124.05, 7.24 page pixels a row, centred
    // on x 584.5.
    EXPECT_TRUE(near(meanAround(pages[1], 584.5, 124.05 + 3.6), qRgb(30, 30, 30), 12));
    EXPECT_TRUE(near(meanAround(pages[1], 584.5, 124.05 + 4 * 7.24), qRgb(120, 120, 120), 12));
}

struct FailureCase
{
    const char *name;
    bool damageLayout;
    const char *pdfName;
};

class DeltaReportFailures : public DeltaReport, public ::testing::WithParamInterface<FailureCase>
{
};

// A report that cannot be made fails and leaves an older report untouched.
TEST_P(DeltaReportFailures, FailAndKeepTheOldReport)
{
    const FailureCase c = GetParam();
    const QString layoutPath = layout(true);
    if (c.damageLayout) {
        ASSERT_TRUE(writeAll(layoutPath, "<ZYB version=\"3.3\"><Layer"));
    }
    const QString pdf = dir.file(QLatin1String(c.pdfName));
    const bool oldReport = QFileInfo(pdf).dir().exists();
    if (oldReport) {
        ASSERT_TRUE(writeAll(pdf, "old report"));
    }
    {
        PDFDelta report;
        EXPECT_FALSE(report.writePDF(section(layoutPath, pdf)));
    }
    if (oldReport) {
        EXPECT_EQ(readAll(pdf), QByteArray("old report"));
    } else {
        EXPECT_FALSE(QFile::exists(pdf));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DeltaReportFailures,
                         ::testing::Values(FailureCase{"unreadableLayout", true, "report.pdf"},
                                           FailureCase{"pdfCannotBeOpened", false,
                                                       "missing/report.pdf"}),
                         vyxtest::CaseName());

// A tile of a layer the report reads goes after the report opened the
// layout: the report fails as a read does, naming the file, and leaves the
// old report, where the tile's block was left out of the page or the pages
// were cropped to bounds found around it.
struct LostTileCase
{
    const char *name;
    const char *file;
    // The report's log line at which the tile goes.
    const char *at;
};

class DeltaReportLostTile : public DeltaReport, public ::testing::WithParamInterface<LostTileCase>
{
};

TEST_P(DeltaReportLostTile, FailsAndKeepsTheOldReport)
{
    const LostTileCase &c = GetParam();
    const QString layoutPath = layout(true);
    const QString tile = dir.file(QStringLiteral("plan_results/") + QLatin1String(c.file));
    ASSERT_TRUE(QFile::exists(tile));
    const QString pdf = dir.file(QStringLiteral("report.pdf"));
    ASSERT_TRUE(writeAll(pdf, "old report"));
    OnLogMessage lose(QString::fromLatin1(c.at), [&] { QFile::remove(tile); });
    LogCapture log;
    {
        PDFDelta report;
        EXPECT_FALSE(report.writePDF(section(layoutPath, pdf)));
        EXPECT_EQ(report.getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    }
    EXPECT_FALSE(QFile::exists(tile));
    EXPECT_TRUE(log.contains(tile));
    EXPECT_EQ(readAll(pdf), QByteArray("old report"));
    EXPECT_FALSE(QFile::exists(pdf + QStringLiteral(".partial")));
}

INSTANTIATE_TEST_SUITE_P(Layers, DeltaReportLostTile,
                         ::testing::Values(LostTileCase{"layout", "L1_1_1.png", "Bound Rect"},
                                           LostTileCase{"delta", "L8_1_1.png", "Bound Rect"},
                                           // Bounds found around it would crop the pages.
                                           LostTileCase{"elevationForTheBounds", "L256_1_1.qdim",
                                                        "Pre PixelBound"}),
                         vyxtest::CaseName());

} // namespace
