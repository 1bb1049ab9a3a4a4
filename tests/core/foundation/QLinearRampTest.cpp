/*
 * Checks a colour ramp in three respects: its text form, the colour tables computed from it, and
 * the editing of its stops. Text cases write a ramp and read it back, or feed in odd texts and
 * check that a refused one leaves the old stops in place. Table cases compare stepped and
 * interpolated colours at evenly spaced positions. Many expectations rest on the default ramp,
 * whose five stops lie a quarter apart with the hues 255, 192, 128, 64 and 0.
 */
#include "foundation/QLinearRamp.h"
#include "foundation/ktdefsLists.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Gives "#aarrggbb", the form in which the ramp writes its colours.
QString argb(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

QRgb hue(int h)
{
    return QColor::fromHsv(h, 255, 255).rgb();
}

} // namespace

TEST(QLinearRampText, DefaultRampIsNamedCustomRampOverZeroToOne)
{
    const QString text = QLinearRamp().toStyleSheet();
    EXPECT_TRUE(text.startsWith(
        QStringLiteral("CustomRamp: QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 ")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(", stop: 1 #ffff0000)"))) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("stop: ")), 5);
    EXPECT_TRUE(text.contains(QStringLiteral("stop: 0 ") + argb(QColor::fromHsv(255, 255, 255))));
    EXPECT_TRUE(QLinearRamp()
                    .toStyleSheet(QStringLiteral("DeltaColorMap"))
                    .startsWith(QStringLiteral("DeltaColorMap: QLinearGradient(")));
}

TEST(QLinearRampText, DepthColorMapReadsBackToTheSameText)
{
    QLinearRamp ramp;
    ASSERT_TRUE(ramp.fromStyleSheet(ktdefs::DEPTH_COLOR_MAP));
    EXPECT_EQ(ramp.getName(), QStringLiteral("DepthColorMap"));
    EXPECT_EQ(ramp.count(), 11);
    double start = -1, end = -1;
    ramp.getRange(start, end);
    EXPECT_EQ(start, 0.0);
    EXPECT_EQ(end, 5.0);
    // Reading and writing must give exactly the same text, so a change in number format or spacing
    // would show up here.
    EXPECT_EQ(ramp.toStyleSheet(), ktdefs::DEPTH_COLOR_MAP);
}

// Ramps whose text needs the exponent form: the writer uses six significant
// digits in 'g' form, so large or tiny ranges and positions below 0.0001 come
// out as "1e+06" or "5e-05" and must read back.
struct RoundTripCase
{
    // The label becomes part of the test name, so it may hold only letters, digits and underscores
    // and must be unique within the suite.
    const char *label;
    double start;
    double end;
    QGradientStops stops;
};

// GoogleTest finds this by its name and argument type and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const RoundTripCase &c, std::ostream *os)
{
    *os << c.label;
}

class QLinearRampRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(QLinearRampRoundTrip, WrittenTextReadsBackUnchanged)
{
    const RoundTripCase &c = GetParam();
    QLinearRamp ramp;
    ramp.setRange(c.start, c.end);
    // An empty list stands for the default stops, which the ramp already has.
    if (!c.stops.isEmpty())
        ramp.setStops(c.stops);
    const QString text = ramp.toStyleSheet(QStringLiteral("Ramp"));

    QLinearRamp back;
    // The reading ramp starts with one black stop, so a reader that changed nothing could not pass
    // by still having the default stops.
    back.setStops({QGradientStop(0.0, Qt::black)});
    ASSERT_TRUE(back.fromStyleSheet(text)) << text.toStdString();
    EXPECT_EQ(back.toStyleSheet(), text);

    double s = 0, e = 0;
    back.getRange(s, e);
    // Six significant digits leave a relative error of at most 5e-6, which is within this
    // tolerance. For 1234567 the text says 1.23457e+06, which is 3 off where about 12 are allowed.
    // A start of 0 must come back exactly.
    EXPECT_NEAR(s, c.start, std::abs(c.start) * 1e-5);
    EXPECT_NEAR(e, c.end, std::abs(c.end) * 1e-5);
    ASSERT_EQ(back.count(), ramp.count()) << text.toStdString();
    for (int i = 0; i < ramp.count(); ++i) {
        EXPECT_NEAR(back.stops().at(i).first, ramp.stops().at(i).first,
                    ramp.stops().at(i).first * 1e-5);
        // The comparison includes alpha, which matters for the nearly transparent colour in the
        // "tinyPositions" case.
        EXPECT_EQ(back.stops().at(i).second.rgba(), ramp.stops().at(i).second.rgba());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ramps, QLinearRampRoundTrip,
    ::testing::Values(RoundTripCase{"default", 0, 1, {}}, RoundTripCase{"large", 0, 1e6, {}},
                      RoundTripCase{"largeNegative", -2.5e7, 1234567, {}},
                      RoundTripCase{"tinyRange", 1e-7, 2.5e-5, {}},
                      RoundTripCase{"tinyPositions",
                                    0,
                                    5,
                                    {QGradientStop(0, Qt::red), QGradientStop(5e-5, Qt::green),
                                     QGradientStop(1.25e-6, QColor(1, 2, 3, 4)),
                                     QGradientStop(1, Qt::blue)}}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) { return info.param.label; });

struct ParseCase
{
    const char *label;
    const char *text;
    bool ok;
    int count;       // stops afterwards
    QRgb last;       // colour of the stop at 1.0 (when ok)
    const char *log; // expected in the log, or null
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.label;
}

class QLinearRampParse : public ::testing::TestWithParam<ParseCase>
{
};

// A successful read must end with a stop at 1.0. A failed one must leave the five default stops
// untouched, so the caller can go on using the ramp.
TEST_P(QLinearRampParse, ReadsStopsOrKeepsTheOldOnes)
{
    const ParseCase &c = GetParam();
    LogCapture log;
    QLinearRamp ramp;
    const QGradientStops before = ramp.stops();
    EXPECT_EQ(ramp.fromStyleSheet(QString::fromUtf8(c.text)), c.ok);
    EXPECT_EQ(ramp.count(), c.count);
    if (c.ok) {
        EXPECT_EQ(ramp.stops().last().first, 1.0);
        EXPECT_EQ(ramp.stops().last().second.rgb(), c.last);
    } else {
        EXPECT_EQ(ramp.stops(), before);
    }
    if (c.log) {
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.log))) << log.lines().join('\n').toStdString();
    }
}

// Reading ends at the first bad colour but keeps the stops before it: "unknownColourEndsReading"
// has only red at 0, which is copied to 1.0 and makes two stops. With a bad first colour nothing
// is left and the read fails. The gradient word may be in capitals, the word "stop" may not.
INSTANTIATE_TEST_SUITE_P(
    Texts, QLinearRampParse,
    ::testing::Values(
        ParseCase{"lastStopBelowOneGainsACopy",
                  "R: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #ff0000, stop: 0.4 "
                  "#00ff00, stop: 0.8 blue)",
                  true, 4, qRgb(0, 0, 255), nullptr},
        ParseCase{"unknownColourEndsReading",
                  "R: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 red, stop: 0.5 "
                  "nosuchcolour, stop: 1 blue)",
                  true, 2, qRgb(255, 0, 0), "Color Invalid"},
        ParseCase{"gradientWordInCapitals",
                  " R :  QLINEARGRADIENT( x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 red, stop: 1 "
                  "lime)",
                  true, 2, qRgb(0, 255, 0), nullptr},
        ParseCase{"exponentInHeaderAndStop",
                  "R: QLinearGradient(x1: -1.5e-3, y1: 0, x2: 2E+06, y2: 0, stop: 0 red, stop: "
                  "2.5e-05 lime, stop: 1 blue)",
                  true, 3, qRgb(0, 0, 255), nullptr},
        ParseCase{"stopKeywordInCapitals",
                  "R: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, STOP: 0 red, stop: 1 blue)",
                  false, 5, 0, nullptr},
        ParseCase{"firstColourInvalid",
                  "R: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 xx, stop: 1 blue)", false,
                  5, 0, "Color Invalid"},
        ParseCase{"noGradient", "R: qradialgradient(cx: 0, cy: 0, radius: 1, stop: 0 red)", false,
                  5, 0, "Invalid gradient declaration"},
        ParseCase{"empty", "", false, 5, 0, "Invalid gradient declaration"}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return info.param.label; });

// Only the x values of the header form the range; the y values 7 and 9 are dropped and read back
// as 0. The single stop at .5 gains a copy at 1.0, hence the two positions.
TEST(QLinearRampText, HeaderNumbersSetNameAndRange)
{
    QLinearRamp ramp;
    ASSERT_TRUE(ramp.fromStyleSheet(
        QStringLiteral("Heights: qlineargradient(x1: -2.5, y1: 7, x2: 1e3, y2: 9, stop: .5 red)")));
    EXPECT_EQ(ramp.getName(), QStringLiteral("Heights"));
    double s = 0, e = 0;
    ramp.getRange(s, e);
    EXPECT_EQ(s, -2.5);
    EXPECT_EQ(e, 1000.0);
    EXPECT_EQ(ramp.start().y(), 0.0);
    EXPECT_EQ(ramp.finalStop().y(), 0.0);
    EXPECT_EQ(ramp.getStopValues(false), (QList<double>{0.5, 1.0}));
}

TEST(QLinearRampTable, InterpolatedTableOfTheDefaultRamp)
{
    const QVector<QRgb> table = QLinearRamp().getColorTable(false, 256);
    ASSERT_EQ(table.size(), 256);
    EXPECT_EQ(table.first(), hue(255));
    EXPECT_EQ(table.last(), qRgb(255, 0, 0));
    // Entry 128 (t = 0.502) lies between the stops at 0.5 and 0.75.
    const QRgb lo = hue(128), hi = hue(64), mid = table.at(128);
    using Channel = int (*)(QRgb);
    // Each channel is compared by itself because a mixed colour need not lie between its
    // neighbours as one packed number. The casts give the three functions one common pointer type.
    for (Channel channel : {Channel(qRed), Channel(qGreen), Channel(qBlue)}) {
        EXPECT_GE(channel(mid), std::min(channel(lo), channel(hi)));
        EXPECT_LE(channel(mid), std::max(channel(lo), channel(hi)));
    }
    for (QRgb c : table)
        EXPECT_EQ(qAlpha(c), 255);
}

TEST(QLinearRampTable, DiscreteTableStepsAfterEachStop)
{
    QLinearRamp ramp;
    ramp.setStops(
        {QGradientStop(0, Qt::red), QGradientStop(0.5, Qt::green), QGradientStop(1, Qt::blue)});
    const QRgb r = qRgb(255, 0, 0), g = QColor(Qt::green).rgb();
    // Five entries lie at 0, 0.25, 0.5, 0.75 and 1. Each takes the colour of the last stop
    // strictly before it, and the first takes the first stop. The entry at 0.5 is thus still red,
    // and blue at 1 does not appear.
    EXPECT_EQ(ramp.getColorTable(true, 5), (QVector<QRgb>{r, r, r, g, g}));
}

// Stops closer together than the table's step: each entry must still come
// from the stops around its own position, not from the next stop in line.
TEST(QLinearRampTable, CoarseTablesPassSeveralStopsAtOnce)
{
    QLinearRamp ramp;
    ramp.setStops({QGradientStop(0, Qt::red), QGradientStop(0.1, Qt::green),
                   QGradientStop(0.2, Qt::blue), QGradientStop(1, Qt::yellow)});
    const QRgb red = qRgb(255, 0, 0), blue = QColor(Qt::blue).rgb();
    const QRgb yellow = QColor(Qt::yellow).rgb();
    // Two entries lie at 0 and 1. In steps, the last stop before 1 is blue at 0.2; with
    // interpolation, position 1 hits the yellow stop exactly.
    EXPECT_EQ(ramp.getColorTable(true, 2), (QVector<QRgb>{red, blue}));
    EXPECT_EQ(ramp.getColorTable(false, 2), (QVector<QRgb>{red, yellow}));
    EXPECT_EQ(ramp.getColorTable(false, 3).last(), yellow);
}

TEST(QLinearRampTable, SingleStopAndDegenerateCounts)
{
    QLinearRamp ramp;
    ramp.setStops({QGradientStop(0.3, Qt::yellow)});
    // With a single stop there is nothing to mix, so its colour fills the table on both sides of
    // 0.3.
    EXPECT_EQ(ramp.getColorTable(false, 4), QVector<QRgb>(4, QColor(Qt::yellow).rgb()));
    EXPECT_EQ(ramp.getColorTable(true, 4), QVector<QRgb>(4, QColor(Qt::yellow).rgb()));
    // A table of one entry holds the colour at position 0, and a table of none is empty.
    EXPECT_EQ(QLinearRamp().getColorTable(false, 1), QVector<QRgb>{hue(255)});
    EXPECT_TRUE(QLinearRamp().getColorTable(false, 0).isEmpty());
}

TEST(QLinearRampStops, RemovingAnEndStopMovesItsNeighbourToTheEnd)
{
    QLinearRamp first;
    // The stop with hue 192 lay at 0.25 and moves to 0, so the ramp still covers the whole range
    // from 0 to 1.
    first.removeStop(0);
    ASSERT_EQ(first.count(), 4);
    EXPECT_EQ(first.getStop(0, false).first, 0.0);
    EXPECT_EQ(first.getStop(0, false).second.rgb(), hue(192));

    QLinearRamp last;
    last.removeStop(4);
    ASSERT_EQ(last.count(), 4);
    EXPECT_EQ(last.getStop(3, false).first, 1.0);
    EXPECT_EQ(last.getStop(3, false).second.rgb(), hue(64));

    QLinearRamp same;
    // Indexes just past the end and below zero are ignored.
    same.removeStop(5);
    same.removeStop(-1);
    EXPECT_EQ(same.count(), 5);
}

TEST(QLinearRampStops, AbsoluteStopsMapOntoTheRangeAndResort)
{
    QLinearRamp ramp;
    ramp.setRange(0, 10);
    EXPECT_EQ(ramp.getStopValues(true), (QList<double>{0, 2.5, 5, 7.5, 10}));
    EXPECT_EQ(ramp.getStop(1, true).first, 2.5);

    // Moving the second stop to 8 puts it between the stops at 7.5 and 10.
    ramp.setStop(QGradientStop(8, Qt::black), 1, true);
    EXPECT_EQ(ramp.getStopValues(true), (QList<double>{0, 5, 7.5, 8, 10}));
    // Setting a stop can change its index: the stop edited as number 1 is now number 3, so an
    // index must not be reused after the call. On the range 0 to 10 the value 8 is stored as 0.8.
    EXPECT_EQ(ramp.getStopColors().at(3), QColor(Qt::black));
    EXPECT_DOUBLE_EQ(ramp.getStop(3, false).first, 0.8);
}

TEST(QLinearRampStops, RangeMapping)
{
    QLinearRamp ramp;
    ramp.setRange(2, 6);
    // Without the flag, values pass through unchanged. With it, 0.25 becomes 2 + 0.25 * 4 = 3, and
    // 5 becomes (5 - 2) / 4 = 0.75. These numbers are exact in binary, so plain equality is
    // enough.
    EXPECT_EQ(ramp.mapToRange(0.25, false), 0.25);
    EXPECT_EQ(ramp.mapFromRange(5.0, false), 5.0);
    EXPECT_EQ(ramp.mapToRange(0.25, true), 3.0);
    EXPECT_EQ(ramp.mapFromRange(5.0, true), 0.75);
}
