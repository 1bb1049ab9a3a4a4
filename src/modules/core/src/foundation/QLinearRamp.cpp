/*
 * Turns a list of colour stops into colour tables and converts it to and from a style-sheet text.
 * The stops and the x coordinates of start and end live in the gradient base class, and only the
 * name is kept here. Stop positions are stored as fractions from 0 to 1; the absolute flag makes
 * the stop methods translate them to or from the x range. Edits copy the stop list, change the
 * copy and hand it back through setStops.
 */
#include "foundation/QLinearRamp.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>

namespace {

// A number of the header. The exponent part is there because toStyleSheet
// writes six significant digits in 'g' form, which turns ranges such as
// 1000000 into "1e+06"; without it such a ramp would not read back.
const QString kNumber = QStringLiteral("\\s*(-?\\s*[0-9]*\\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\\s*");

// A stop position: 0, 1 or a fraction, or the exponent form that 'g' gives
// positions below 0.0001 ("5e-05").
const QString kPosition = QStringLiteral("([0-9]*\\.?[0-9]+[eE][-+]?[0-9]+|0?\\.[0-9]+|[01])");

const QRegularExpression &declarationPattern()
{
    // Case is ignored because toStyleSheet writes QLinearGradient. Groups: 1 name, 2 x1, 3 y1, 4
    // x2, 5 y2, 6 the stop list up to the last closing bracket.
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(
            QStringLiteral("\\s*(\\S*)\\s*:\\s*qlineargradient\\s*\\(\\s*x1:%1,\\s*y1:%1,\\s*x2:%1,"
                           "\\s*y2:%1,(.+)\\)")
                .arg(kNumber)),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return re;
}

// Groups: 1 position, 2 (the position again, from kPosition), 3 colour,
// 4 the separator that starts the next stop (or the end).
const QRegularExpression &stopPattern()
{
    static const QRegularExpression re(
        QStringLiteral("\\A\\s*,?\\s*stop:\\s*(%1)\\s+([^:]+)(,\\s*stop:|$)").arg(kPosition));
    return re;
}

} // namespace

QLinearRamp::QLinearRamp() : m_name(QStringLiteral("CustomRamp"))
{
    // The default ramp runs down the hue circle, from blue at 0 to red at 1.
    QGradientStops stops;
    const double positions[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    const int hues[] = {255, 192, 128, 64, 0};
    for (int i = 0; i < 5; ++i)
        stops.append(QGradientStop(positions[i], QColor::fromHsv(hues[i], 255, 255, 255)));
    setStops(stops);
}

bool QLinearRamp::fromStyleSheet(const QString &text)
{
    const QRegularExpressionMatch decl = declarationPattern().match(text);
    if (!decl.hasMatch()) {
        qWarning() << "Invalid gradient declaration: " << text;
        return false;
    }

    m_name = decl.captured(1).trimmed();
    // Only the x values carry the range; y1 and y2 must be present in the text but are dropped.
    setStart(decl.captured(2).toDouble(), 0.0);
    setFinalStop(decl.captured(4).toDouble(), 0.0);

    QString rest = decl.captured(6).trimmed();
    QGradientStops read;
    for (;;) {
        const QRegularExpressionMatch m = stopPattern().match(rest);
        if (!m.hasMatch())
            break;
        QColor color;
        color.setNamedColor(m.captured(3).trimmed());
        // An unreadable colour ends the reading, yet the stops before it are still used.
        if (!color.isValid()) {
            qWarning() << "Color Invalid";
            break;
        }
        read.append(QGradientStop(m.captured(1).toDouble(), color));
        // The separator stays in front so the next stop matches like the first.
        rest = rest.mid(m.capturedStart(4));
    }

    if (read.isEmpty())
        return false;
    // Extends the last colour to the end: stops at 0 and 0.8 gain a third at 1 with the colour of
    // 0.8.
    if (read.last().first != 1.0)
        read.append(QGradientStop(1.0, read.last().second));
    setStops(read);
    return true;
}

QString QLinearRamp::toStyleSheet(const QString &name) const
{
    QString text = (name.isEmpty() ? m_name : name) + QStringLiteral(": ");
    text += QStringLiteral("QLinearGradient(x1: %1, y1: 0, x2: %2, y2: 0, ")
                .arg(start().x())
                .arg(finalStop().x());
    // HexArgb keeps the alpha, which a plain colour name would lose.
    for (const QGradientStop &s : stops())
        text += QStringLiteral("stop: %1 %2, ").arg(s.first).arg(s.second.name(QColor::HexArgb));
    text.chop(2);
    text += QLatin1Char(')');
    return text;
}

QVector<QRgb> QLinearRamp::getColorTable(bool discrete, int count) const
{
    QVector<QRgb> table;
    if (count <= 0)
        return table;
    table.reserve(count);

    const QGradientStops s = stops();
    const int n = s.size();
    // A single sample sits at the start of the ramp.
    const int steps = std::max(1, count - 1);
    // Samples only rise, so the stop index moves forward through the whole table and never
    // restarts.
    int i = 0;

    // A sample exactly on a stop still takes the colour before it: stops 0, 0.5, 1 and five
    // samples give stop 0 three times, then stop 1 twice.
    if (discrete) {
        for (int k = 0; k < count; ++k) {
            const double t = double(k) / steps;
            // A coarse table can pass several stops between two samples.
            while (i + 1 < n && t > s.at(i + 1).first)
                ++i;
            table.append(s.at(i).second.rgb());
        }
        return table;
    }

    // Blending needs a pair of stops, so a lone stop fills the table.
    if (n == 1) {
        table.fill(s.first().second.rgb(), count);
        return table;
    }

    // Samples outside the first and last stop extrapolate: with stops at 0.25 and 0.75, t = 0
    // gives f = -0.5, which can push a channel out of the 0 to 1 that fromRgbF accepts.
    const auto clamp01 = [](float v) { return std::min(1.0f, std::max(0.0f, v)); };
    for (int k = 0; k < count; ++k) {
        const float t = float(k) / float(steps);
        // Stopping at n - 2 keeps the upper stop i + 1 inside the list.
        while (i + 2 < n && s.at(i + 1).first < t)
            ++i;
        const QColor &lo = s.at(i).second;
        const QColor &hi = s.at(i + 1).second;
        const float f = float((t - s.at(i).first) / (s.at(i + 1).first - s.at(i).first));
        const float r = clamp01(float(lo.redF()) + float(hi.redF() - lo.redF()) * f);
        const float g = clamp01(float(lo.greenF()) + float(hi.greenF() - lo.greenF()) * f);
        const float b = clamp01(float(lo.blueF()) + float(hi.blueF() - lo.blueF()) * f);
        table.append(QColor::fromRgbF(r, g, b).rgb());
    }
    return table;
}

QString QLinearRamp::getName() const
{
    return m_name;
}

int QLinearRamp::count() const
{
    return stops().size();
}

void QLinearRamp::getRange(double &start, double &end) const
{
    start = this->start().x();
    end = finalStop().x();
}

// Stops are fractions and move along: a stop at 0.5 reads 5 in the range 0 to 10, and 50 after a
// change to 0 to 100.
void QLinearRamp::setRange(double start, double end)
{
    setStart(start, this->start().y());
    setFinalStop(end, finalStop().y());
}

// An index outside the list gives position 0 with an invalid colour, which callers can test.
QGradientStop QLinearRamp::getStop(int index, bool absolute) const
{
    const QGradientStops s = stops();
    if (index < 0 || index >= s.size())
        return QGradientStop(0.0, QColor());
    QGradientStop stop = s.at(index);
    stop.first = mapToRange(stop.first, absolute);
    return stop;
}

void QLinearRamp::setStop(const QGradientStop &stop, int index, bool absolute)
{
    QGradientStops s = stops();
    if (index < 0 || index >= s.size())
        return;
    s[index] = QGradientStop(mapFromRange(stop.first, absolute), stop.second);
    setStops(s);
}

void QLinearRamp::removeStop(int index)
{
    QGradientStops s = stops();
    if (index < 0 || index >= s.size())
        return;
    // Taken before the removal, which shortens the list.
    const bool wasLast = index == s.size() - 1;
    s.remove(index);
    // The ramp must keep covering 0..1, so the new end stop takes the freed end.
    if (!s.isEmpty()) {
        // Removing the first of 0, 0.25, 1 moves 0.25 to 0.
        if (index == 0)
            s.first().first = 0.0;
        if (wasLast)
            s.last().first = 1.0;
    }
    setStops(s);
}

QList<QColor> QLinearRamp::getStopColors() const
{
    QList<QColor> colors;
    for (const QGradientStop &s : stops())
        colors.append(s.second);
    return colors;
}

QList<double> QLinearRamp::getStopValues(bool absolute) const
{
    QList<double> values;
    for (const QGradientStop &s : stops())
        values.append(mapToRange(s.first, absolute));
    return values;
}

// In a range of 10 to 30, t = 0.25 gives 15.
double QLinearRamp::mapToRange(double t, bool absolute) const
{
    if (!absolute)
        return t;
    double s, e;
    getRange(s, e);
    return s + t * (e - s);
}

// Inverse of mapToRange: in a range of 10 to 30, 15 gives 0.25.
double QLinearRamp::mapFromRange(double value, bool absolute) const
{
    if (!absolute)
        return value;
    double s, e;
    getRange(s, e);
    return (value - s) / (e - s);
}
