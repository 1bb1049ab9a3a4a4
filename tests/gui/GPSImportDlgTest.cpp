/*
 * Drives the GPS import from a text file to the project model and checks what arrives there. The
 * tests write a file of four-line records (scan id, name, a P line for the scanner, a T line for
 * the target) and run it through the dialog. They then read back the scans' GPS positions and
 * status bits and the geodetic point elements. The coordinate mode has to be set before the import
 * starts, and where a message box is expected its answer has to be armed before the call that
 * opens it.
 */
#include "dialogs/GPSImportDlg.h"

#include "GuiTestSupport.h"
#include "ProjectOperationsFixture.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "widgets/QMetricDoubleSpinBox.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cmath>

namespace {

using namespace projectfixture;

// WGS84 geodetic to earth-centred coordinates.
cv::Mat ecef(double latDeg, double lonDeg, double h)
{
    const double a = 6378137.0, f = 1 / 298.257223563, e2 = 2 * f - f * f;
    const double lat = latDeg * M_PI / 180, lon = lonDeg * M_PI / 180;
    // Radius of curvature across the meridian: equal to a at the equator, where the sine is 0, and
    // about 6399594 at the poles.
    const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    return point((n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
                 (n * (1 - e2) + h) * std::sin(lat));
}

// Fixed notation with six decimals keeps values in the millions free of exponents and rounds by at
// most half a millionth, which the tolerances of the tests allow for. Only the first three rows
// are written.
QString line(const char *tag, const cv::Mat &p)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(tag)
        .arg(p.at<double>(0), 0, 'f', 6)
        .arg(p.at<double>(1), 0, 'f', 6)
        .arg(p.at<double>(2), 0, 'f', 6);
}

class GPSImport : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        addScan(17, "Station17", 4, pose(0, 0, 0, 0));
        addScan(18, "Station18", 4, pose(0, 5, 0, 0));
        open();
    }

    QString write(const QString &name, const QString &text)
    {
        const QString path = dir.file(name);
        EXPECT_TRUE(writeAll(path, text.toUtf8()));
        return path;
    }

    // Gives null for an id the model does not hold; several tests dereference the result directly
    // and so rely on SetUp having added 17 and 18.
    std::shared_ptr<ElementScan> scan(qint64 id)
    {
        for (const auto &element : model->getElementsOfType(ElementType::Scan)) {
            auto s = std::dynamic_pointer_cast<ElementScan>(element);
            if (s && s->getScanID() == id)
                return s;
        }
        return nullptr;
    }

    QList<cv::Mat> geodeticPoints()
    {
        QList<cv::Mat> list;
        for (const auto &element : model->getElementsOfType(ElementType::GeodeticPoint))
            list << std::dynamic_pointer_cast<ElementFeature>(element)->getPosition();
        return list;
    }

    // Built together with the fixture object, so it receives the session before SetUp opens the
    // project.
    GPSImportDlg dialog{&pm()->session()};
};

TEST_F(GPSImport, LocalCoordinatesAreStoredUnchanged)
{
    const QString path = write("site.gps", "17\nStation A\nP 4000000.0 1000000.0 4800000.0\n"
                                           "T 4000010.0 1000000.0 4800000.0\n");
    dialog.coordinateMode_ = 1;
    ASSERT_EQ(dialog.importFile(path), 1);
    auto s = scan(17);
    ASSERT_NE(s, nullptr);
    EXPECT_LT(distance(s->getGPSPosition(), point(4000000, 1000000, 4800000)), 1e-9);
    // The import adds bit 0x20 to the status 4 given in SetUp, making 36, and must not replace it.
    // Scan 18 is not named in the file, so its bit stays clear.
    EXPECT_EQ(s->getRegStatus(), 4 | 0x20);
    EXPECT_EQ(scan(18)->getRegStatus() & 0x20, 0);
    const auto points = geodeticPoints();
    ASSERT_EQ(points.size(), 1);
    EXPECT_LT(distance(points.first(), point(4000010, 1000000, 4800000)), 1e-9);
}

TEST_F(GPSImport, EarthCentredPositionsBecomeALocalFrameAtTheFirstScanner)
{
    const double lat = 48.2, lon = 11.6, h = 520;
    const cv::Mat scanner = ecef(lat, lon, h);
    const double l = lon * M_PI / 180;
    const cv::Mat east = (cv::Mat_<double>(4, 1) << -std::sin(l), std::cos(l), 0, 0);
    // The fourth component of east is 0, so the sum keeps that of the scanner point. The target
    // lies 10 m along the tangent plane and should come out at exactly x = 10, y = 0 in the local
    // frame.
    const cv::Mat target = scanner + 10 * east;
    const cv::Mat second = ecef(lat + 0.0001, lon, h + 2);
    // The comment lines with # and ; and the blank line must be passed over without shifting the
    // fields of the records around them.
    const QString path = write("ecef.gps", "# two stations\n\n17\nA\n" + line("P", scanner) + "\n" +
                                               line("T", target) + "\n;between\n18\nB\n" +
                                               line("P", second) + "\n" + line("T", second) + "\n");
    dialog.coordinateMode_ = 0;
    dialog.scannerHeightOffset_ = 1.5;
    dialog.targetHeightOffset_ = 0.2;
    ASSERT_EQ(dialog.importFile(path), 2);

    const cv::Mat first = scan(17)->getGPSPosition();
    EXPECT_NEAR(first.at<double>(0), 0, 1e-6);
    EXPECT_NEAR(first.at<double>(1), 0, 1e-6);
    // Only east and north start at zero; the height stays the geodetic one less the scanner
    // offset: 520 - 1.5 = 518.5, and 520.5 for the second station.
    EXPECT_NEAR(first.at<double>(2), h - 1.5, 1e-4);
    const cv::Mat north = scan(18)->getGPSPosition();
    EXPECT_NEAR(north.at<double>(0), 0, 1e-3);
    EXPECT_NEAR(north.at<double>(1), 11.1, 0.1); // 0.0001 degrees of latitude
    EXPECT_NEAR(north.at<double>(2), h + 2 - 1.5, 1e-4);
    const auto points = geodeticPoints();
    ASSERT_EQ(points.size(), 2);
    // The order of the points in the model is not assumed, so the closest of the two is compared
    // with the expected height 520 - 0.2 = 519.8.
    double nearest = 1e300;
    for (const cv::Mat &p : points)
        nearest = std::min(nearest, distance(p, point(10, 0, h - 0.2)));
    EXPECT_LT(nearest, 1e-3);
    for (const cv::Mat &p : points)
        EXPECT_TRUE(cv::checkRange(p));
}

TEST_F(GPSImport, EarthCentreGivesNoFrameAndChangesNothing)
{
    const QString path = write("centre.gps", "17\nA\nP 0 0 0\nT 10 0 0\n");
    dialog.coordinateMode_ = 0;
    // Armed first because importFile blocks in the message box until something answers it.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_EQ(dialog.importFile(path), 0);
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(scan(17)->getGPSPosition().empty());
    EXPECT_TRUE(geodeticPoints().isEmpty());
}

TEST_F(GPSImport, OnlyTheExactSuffixIsRead)
{
    // The record itself is well formed, so a result of 0 can only come from the upper-case suffix.
    const QString path = write("positions.GPS", "17\nA\nP 1 2 3\nT 4 5 6\n");
    dialog.coordinateMode_ = 1;
    EXPECT_EQ(dialog.importFile(path), 0);
    EXPECT_EQ(dialog.importFile(dir.file("missing.gps")), 0);
    EXPECT_TRUE(scan(17)->getGPSPosition().empty());
    EXPECT_TRUE(geodeticPoints().isEmpty());
}

// Malformed records used to be read as zeros or past their fields; they are
// now skipped and named in one message, and the good records still count.
struct BadCase
{
    const char *name;
    const char *record;
    const char *reported;
};

class MalformedRecords : public GPSImport, public ::testing::WithParamInterface<BadCase>
{
};

TEST_P(MalformedRecords, AreSkippedAndReported)
{
    const BadCase &c = GetParam();
    const QString path =
        write("bad.gps", QStringLiteral("17\nGood\nP 1 2 3\nT 4 5 6\n") + c.record);
    dialog.coordinateMode_ = 1;
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_EQ(dialog.importFile(path), 1);
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains(c.reported)) << seen->text.toStdString();
    EXPECT_LT(distance(scan(17)->getGPSPosition(), point(1, 2, 3)), 1e-12);
    // Holds for TargetTooShort as well, where the P line is valid: a record is applied whole or
    // not at all.
    EXPECT_TRUE(scan(18)->getGPSPosition().empty());
    EXPECT_EQ(geodeticPoints().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MalformedRecords,
    ::testing::Values(BadCase{"IdNotANumber", "x18\nB\nP 1 2 3\nT 4 5 6\n", "line 5"},
                      BadCase{"CoordinateNotANumber", "18\nB\nP 1 two 3\nT 4 5 6\n", "line 7"},
                      BadCase{"TooFewFields", "18\nB\nP 1 2\nT 4 5 6\n", "line 7"},
                      BadCase{"TargetTooShort", "18\nB\nP 1 2 3\nT 4\n", "line 8"},
                      BadCase{"TruncatedEnd", "18\nB\nP 1 2 3\n", "ends inside"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GPSImport, BrowseEnablesImportWhichClosesWithTheRecordCount)
{
    const QString path = write("site.gps", "18\nB\nP 1 2 3\nT 4 5 6\n");
    EXPECT_FALSE(dialog.pb_Import->isEnabled());
    auto seen = guitest::answerNextModal([&path](QWidget *w) {
        auto *files = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(files, nullptr);
        files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
        // QFileDialog makes accept protected, while it is public in QDialog, hence the cast; the
        // virtual call still reaches the file dialog's own version.
        static_cast<QDialog *>(files)->accept();
    });
    QTest::mouseClick(dialog.pb_Browse, Qt::LeftButton);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(dialog.le_Path->text(), path);
    EXPECT_EQ(ConfigFileHandler::getInstance()->getQString("ScanSourcePath", ""), dir.path());
    ASSERT_TRUE(dialog.pb_Import->isEnabled());

    dialog.cb_Mode->setCurrentIndex(1);
    QTest::mouseClick(dialog.pb_Import, Qt::LeftButton);
    // The dialog closes with the number of imported records as its result, here the single record
    // for scan 18.
    EXPECT_EQ(dialog.result(), 1);
    EXPECT_EQ(dialog.coordinateMode_, 1);
    EXPECT_LT(distance(scan(18)->getGPSPosition(), point(1, 2, 3)), 1e-12);
}

} // namespace
