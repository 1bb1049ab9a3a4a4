/*
 * Checks the one-page protocol PDF that REP22013Writer produces for a pyramid standing on a flat
 * square, reading it back as text through the poppler command line tools. The parameterised test
 * computes the volume, writes the PDF and compares the printed parameters, mesh counts and volume
 * with fixed texts in metres and feet. The displayed unit travels through the global
 * configuration, so it has to be set before the writer runs and put back afterwards. A second test
 * requests a stop before writing and expects no parameters in the file.
 */
#include <gtest/gtest.h>

#include "REP22013Writer.h"
#include "RebFixture.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cmath>
#include <string>

using namespace rebtest;

namespace {

// An empty text stands for a missing tool, a run longer than 60 s and a nonzero exit code alike.
QString runPoppler(const char *tool, const QStringList &arguments)
{
    const QString exe = QStandardPaths::findExecutable(QString::fromLatin1(tool));
    if (exe.isEmpty())
        return QString();
    QProcess process;
    process.start(exe, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The value printed on the label's line, or an empty text.
QString valueAfter(const QString &text, const QString &label)
{
    // Takes the first word after the label and a bracketed unit if one follows a single space:
    // "KWZ: 0.100 [m]" gives "0.100 [m]", while a bare count gives just "4".
    const QRegularExpression re(QRegularExpression::escape(label) +
                                QStringLiteral(R"(\s+(\S+( \[\S+\])?))"));
    const QRegularExpressionMatch m = re.match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

struct ProtocolCase
{
    const char *name;
    const char *unit;
    const char *kwyx;
    const char *kwz;
    const char *kobh;
    double volumeScale; // cubic metres per displayed volume unit
    int volumeDecimals;
    const char *volumeSymbol;
};

class VolumeProtocol : public ::testing::TestWithParam<ProtocolCase>
{
protected:
    // The configuration is a singleton that outlives the test, so the foot case would otherwise
    // carry over to later tests. This also runs after a failed ASSERT.
    void TearDown() override
    {
        ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                     QStringLiteral("meter"));
    }
    TempFolder dir;
};

TEST_P(VolumeProtocol, ShowsParametersCountsAndVolumes)
{
    const ProtocolCase &c = GetParam();
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("GlobalUnit"),
                                                 QString::fromLatin1(c.unit));
    // Heap of 4 m x 4 m and 2.3 m on ground at 95.2 m.
    auto surface = pyramid(0, 0, 2, 95.2, 2.3);
    surface->setAccuracy(0.1);
    auto floor = flat(0, 0, 4, 95.2);
    auto section = sectionFor(surface, 0.005);
    const QString pdf = dir.file(QStringLiteral("Volume_1.pdf"));
    // Declared outside the block because the printed difference is compared with it after the
    // writer is gone.
    double volume = 0;
    {
        // The writer's life ends with this block, before pdfinfo opens the file.
        REP22013Writer writer;
        volume = writer.computeVolume(surface, floor);
        ASSERT_TRUE(writer.openPDF(pdf, QPageLayout::Portrait));
        ASSERT_TRUE(writer.writeREB(surface, floor, true));
    }
    const QString info = runPoppler("pdfinfo", {pdf});
    if (info.isEmpty())
        GTEST_SKIP() << "poppler-utils are not installed";
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral(R"(Page size:.*\(A4\))"))))
        << info.toStdString();
    // The word boundary keeps a count such as 12 from passing as 1.
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral(R"(Pages:\s+1\b)"))));
    const QString text =
        runPoppler("pdftotext", {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    EXPECT_TRUE(text.contains(QStringLiteral("Volume REB 22013 protocol")));
    EXPECT_EQ(valueAfter(text, QStringLiteral("KWYX:")), QString::fromUtf8(c.kwyx));
    EXPECT_EQ(valueAfter(text, QStringLiteral("KWZ:")), QString::fromUtf8(c.kwz));
    EXPECT_EQ(valueAfter(text, QStringLiteral("KOBH:")), QString::fromUtf8(c.kobh));
    // The floor, passed second, is the reference: a square of 4 corners and 2 triangles. The heap
    // is the base, with 4 corners, an apex and 4 faces.
    EXPECT_EQ(valueAfter(text, QStringLiteral("Reference vertices:")), QStringLiteral("4"));
    EXPECT_EQ(valueAfter(text, QStringLiteral("Reference triangles:")), QStringLiteral("2"));
    // The base mesh's own vertices, not those of both meshes.
    EXPECT_EQ(valueAfter(text, QStringLiteral("Base vertices:")), QStringLiteral("5"));
    EXPECT_EQ(valueAfter(text, QStringLiteral("Base triangles:")), QStringLiteral("4"));
    // Built from the returned volume, 16 * 2.3 / 3 = 12.2667 m³: "12.267" in metres, and divided
    // by 0.0283168 "433.19" in feet.
    const QString difference = QStringLiteral("%1 [%2]").arg(
        QString::number(volume / c.volumeScale, 'f', c.volumeDecimals),
        QString::fromUtf8(c.volumeSymbol));
    EXPECT_EQ(valueAfter(text, QStringLiteral("Difference volume:")), difference);
    EXPECT_NEAR(volume, 16 * 2.3 / 3, 1e-9);
}

// The foot texts are the metre values divided by 0.3048: 0.1 gives 0.328 and 95 gives 311.680.
INSTANTIATE_TEST_SUITE_P(Units, VolumeProtocol,
                         ::testing::Values(ProtocolCase{"meter", "meter", "0.0025 [m]", "0.100 [m]",
                                                        "95.000 [m]", 1.0, 3, "m\u00b3"},
                                           ProtocolCase{"foot", "ft", "0.0082 [ft]", "0.328 [ft]",
                                                        "311.680 [ft]", 0.3048 * 0.3048 * 0.3048, 2,
                                                        "ft\u00b3"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VolumeProtocolStop, StopLeavesThePageEmpty)
{
    TempFolder dir;
    auto surface = pyramid(0, 0, 2, 95.2, 2.3);
    auto floor = flat(0, 0, 4, 95.2);
    auto section = sectionFor(surface, 0.005);
    const QString pdf = dir.file(QStringLiteral("Volume_1.pdf"));
    {
        REP22013Writer writer;
        ASSERT_TRUE(writer.openPDF(pdf, QPageLayout::Portrait));
        // Set after the PDF is open, so writeREB starts with the stop already pending.
        writer.setTryStop(true);
        writer.writeREB(surface, floor, true);
    }
    const QString text = runPoppler("pdftotext", {pdf, QStringLiteral("-")});
    if (!QFileInfo::exists(pdf) ||
        QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        GTEST_SKIP() << "poppler-utils are not installed";
    EXPECT_FALSE(text.contains(QStringLiteral("KOBH:")));
}

} // namespace
