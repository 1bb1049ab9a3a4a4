/*
 * Turns numbers into colours and converts between RGB and Lab. The grey, hue and jet functions map
 * a value within min..max to three bytes and give anything else, NaN included, the outside colour,
 * while the rainbow wraps around instead. mat2ColorRamp colours a whole matrix through a table
 * sampled from a QLinearRamp, also with wrapping. The remaining functions give fixed colours by
 * index, colours by the height in a transform, and a grey table. No state is kept between calls.
 */
#include "foundation/ktdefsColor.h"

#include "foundation/QLinearRamp.h"

#include <QDebug>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace ktdefs {

namespace {

void setTriple(uchar rgb[3], int r, int g, int b)
{
    rgb[0] = uchar(r);
    rgb[1] = uchar(g);
    rgb[2] = uchar(b);
}

// outside points to three bytes in red, green, blue order; null means black.
void setOutside(uchar rgb[3], const uchar *outside)
{
    if (outside)
        setTriple(rgb, outside[0], outside[1], outside[2]);
    else
        setTriple(rgb, 0, 0, 0);
}

// Expects t in 0..1 and runs the hue backwards, from 255 (blue to violet) at 0 down to 0 (red) at
// 1. Stopping at 255 keeps the two ends apart, as a full circle would return to red.
void setHue(uchar rgb[3], double t)
{
    const QColor c = QColor::fromHsv(int((1.0 - t) * 255.0), 255, 255);
    setTriple(rgb, c.red(), c.green(), c.blue());
}

} // namespace

void gray2RGB(double v, double min, double max, uchar rgb[3], const uchar *outside)
{
    // Written so that NaN fails the test and takes the outside colour.
    if (!(v >= min && v <= max)) {
        setOutside(rgb, outside);
        return;
    }
    // An empty range has nothing to spread over: its one value is mid-grey.
    const int g = max == min ? 127 : int((v - min) * 255.0 / (max - min));
    // The fraction is cut off, not rounded: 5 in the range 0..10 gives 127.5 and is stored as 127.
    setTriple(rgb, g, g, g);
}

void hue2RGB(double v, double min, double max, uchar rgb[3], const uchar *outside)
{
    if (!(v >= min && v <= max)) {
        setOutside(rgb, outside);
        return;
    }
    setHue(rgb, max == min ? 0.5 : (v - min) / (max - min));
}

void jet2RGB(double v, double min, double max, uchar rgb[3], const uchar *outside)
{
    const double span = max - min;
    const double a = v - min;
    // Tests the same difference a that the segments below divide, so the last one cannot run past
    // its end. A reversed range has a negative span and takes the outside colour.
    if (!(v >= min) || !(a <= span)) {
        setOutside(rgb, outside);
        return;
    }
    if (span == 0) {
        // The middle of the ramp, as for the hue ramp.
        setTriple(rgb, 0, 255, 255);
        return;
    }
    // Four equal segments: dark blue to blue, to cyan, to yellow, to red. In the range 0..4 each
    // is 1 wide, so 1.5 gives (0, 127, 255), 2.5 gives (127, 255, 128) and 4 gives (255, 0, 0).
    const double q = span / 4.0;
    if (a < q) {
        setTriple(rgb, 0, 0, 144 + int(111.0 * a / q));
    } else if (a < 2 * q) {
        setTriple(rgb, 0, int(255.0 * (a - q) / q), 255);
    } else if (a < 3 * q) {
        const int r = int(255.0 * (a - 2 * q) / q);
        setTriple(rgb, r, 255, 255 - r);
    } else {
        setTriple(rgb, 255, int(255.0 - 255.0 * (a - 3 * q) / q), 0);
    }
}

void rainbow2RGB(double v, double min, double max, uchar rgb[3])
{
    // The range covers one full turn, so max has the same red as min. In an empty range its one
    // value gets 180 degrees, which is cyan, and any other value becomes NaN and thus black.
    double angle = max == min ? (v == min ? 180.0 : NAN) : (v - min) / (max - min) * 360.0;
    // fmod instead of stepping by 360: stepping never ends for an infinite
    // angle and takes forever for a huge one.
    if (!std::isfinite(angle)) {
        setTriple(rgb, 0, 0, 0);
        return;
    }
    angle = std::fmod(angle, 360.0);
    if (angle < 0)
        angle += 360.0;
    if (angle >= 360.0) // a tiny negative angle rounds up to 360
        angle = 0.0;

    // Each sixth of the circle moves one channel while the other two stay put. For 12.5 in 0..10
    // the angle is 450, wrapped to 90, so k is 1 and f is 0.5, which gives (127, 255, 0).
    const double s = angle / 60.0;
    const int k = int(s) % 6;
    const double f = s - k;
    double r = 0, g = 0, b = 0;
    switch (k) {
    case 0:
        r = 1, g = f, b = 0;
        break;
    case 1:
        r = 1 - f, g = 1, b = 0;
        break;
    case 2:
        r = 0, g = 1, b = f;
        break;
    case 3:
        r = 0, g = 1 - f, b = 1;
        break;
    case 4:
        r = f, g = 0, b = 1;
        break;
    default:
        r = 1, g = 0, b = 1 - f;
        break;
    }
    setTriple(rgb, int(r * 255.0), int(g * 255.0), int(b * 255.0));
}

// Lightness lab[0] runs from 0 to 1, not to 100. The steps go from Lab to XYZ, then to linear RGB
// and last through the sRGB gamma curve.
void lab2RGB(const double lab[3], uchar rgb[3])
{
    const double fy = (100.0 * lab[0] + 16.0) / 116.0;
    const double fx = fy + lab[1] / 500.0;
    const double fz = fy - lab[2] / 200.0;
    // Reverses f of rgb2Lab: a cube above the threshold, a straight line near black. Lightness 0
    // gives f = 16/116, which the line maps to exactly 0.
    const auto inv = [](double f) {
        const double f3 = f * f * f;
        return f3 > 0.008856 ? f3 : (f - 16.0 / 116.0) / 7.787;
    };
    const double x = inv(fx) * 95.047 / 100.0;
    const double y = inv(fy);
    const double z = inv(fz) * 108.883 / 100.0;

    const double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z,
                           -0.9689 * x + 1.8758 * y + 0.0415 * z,
                           0.0557 * x - 0.2040 * y + 1.0570 * z};
    for (int i = 0; i < 3; ++i) {
        const double c = lin[i];
        double g = c > 0.0031308 ? 1.055 * std::pow(c, 1.0 / 2.4) - 0.055 : 12.92 * c;
        // Many Lab colours lie outside what sRGB can show; clamping keeps them from wrapping round
        // in the byte.
        g = std::min(1.0, std::max(0.0, g));
        rgb[i] = uchar(int(g * 255.0));
    }
}

// The counterpart of lab2RGB, with the same 0..1 lightness. For white, y is 1, so lab[0] is (116 -
// 16) / 100 = 1. The other two parts are limited to -128..127.
void rgb2Lab(const uchar rgb[3], double lab[3])
{
    double c[3];
    for (int i = 0; i < 3; ++i) {
        const double v = rgb[i] / 255.0;
        c[i] = (v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92) * 100.0;
    }
    const double x = (0.4124 * c[0] + 0.3576 * c[1] + 0.1805 * c[2]) / 95.047;
    const double y = (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]) / 100.0;
    const double z = (0.0193 * c[0] + 0.1192 * c[1] + 0.9505 * c[2]) / 108.883;
    const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    const double fx = f(x), fy = f(y), fz = f(z);
    lab[0] = std::max(0.0, 116.0 * fy - 16.0) / 100.0;
    lab[1] = std::min(127.0, std::max(-128.0, 500.0 * (fx - fy)));
    lab[2] = std::min(127.0, std::max(-128.0, 200.0 * (fy - fz)));
}

cv::Mat mat2ColorRamp(const cv::Mat &values, const QLinearRamp &ramp, double noData)
{
    // Starts out black, so skipped pixels need no writing and an early return still gives an image
    // of the right size.
    cv::Mat result = cv::Mat::zeros(values.rows, values.cols, CV_8UC3);
    double start = 0, end = 0;
    ramp.getRange(start, end);
    const QVector<QRgb> table = ramp.getColorTable(false, 256);

    if (values.type() != CV_64F) {
        qDebug() << "ktdefs::mat2ColorRamp"
                 << " Type not supported";
        return result;
    }
    const double span = end - start;
    if (span == 0 || !std::isfinite(span)) {
        qDebug() << "ktdefs::mat2ColorRamp"
                 << " Empty colour range";
        return result;
    }

    for (int r = 0; r < values.rows; ++r) {
        const double *src = values.ptr<double>(r);
        uchar *dst = result.ptr<uchar>(r);
        for (int c = 0; c < values.cols; ++c) {
            const double v = src[c];
            if (v == noData || !std::isfinite(v))
                continue;
            // Rounds to the nearest table entry: in a ramp from 0 to 10 the value 5 gives 128 and
            // 10 gives 255.
            const double pos = std::floor((v - start) / span * 255.0 + 0.5);
            // Values far outside the range overflow to infinity; they carry no
            // position on the ramp, like the invalid marker itself.
            if (!std::isfinite(pos))
                continue;
            // Positions beyond the table wrap around: 12 on the same ramp gives 306 and so entry
            // 50, and -2 gives -51 and so entry 205. The wrap is done in double because a large
            // position would not fit an int.
            double w = std::fmod(pos, 256.0);
            if (w < 0)
                w += 256.0;
            const QRgb color = table.at(int(w));
            // Channels are stored red first, whereas OpenCV's own image reading and writing assume
            // blue first.
            dst[3 * c] = uchar(qRed(color));
            dst[3 * c + 1] = uchar(qGreen(color));
            dst[3 * c + 2] = uchar(qBlue(color));
        }
    }
    return result;
}

QColor getIndexColor(int index)
{
    static const Qt::GlobalColor colors[12] = {
        Qt::red,     Qt::green,     Qt::blue,     Qt::cyan,     Qt::magenta,     Qt::yellow,
        Qt::darkRed, Qt::darkGreen, Qt::darkBlue, Qt::darkCyan, Qt::darkMagenta, Qt::darkYellow};
    // The remainder keeps the sign of index, so -1 first gives -1 and then 11, the last colour; 12
    // starts over at red.
    int i = index % 12;
    if (i < 0)
        i += 12;
    return QColor(colors[i]);
}

// Returns one colour per matrix, in the same order. The height is the z translation in row 2,
// column 3; an empty or unsuitable matrix counts as height 0 and still affects the range.
QList<QColor> getHeightColors(const QList<cv::Mat> &motions, uchar alpha)
{
    const double limit = 1.6179238213760842e308;
    QList<double> zs;
    double lo = limit, hi = -limit;
    for (const cv::Mat &m : motions) {
        double z = 0;
        if (!m.empty()) {
            if (m.type() == CV_64F && m.rows >= 3 && m.cols >= 4)
                z = m.at<double>(2, 3);
            else
                qDebug() << "ktdefs::getHeightColors"
                         << " Motion is no 4x4 CV_64F matrix";
        }
        zs.append(z);
        lo = std::min(lo, z);
        hi = std::max(hi, z);
    }

    QList<QColor> colors;
    for (double z : zs) {
        double t;
        // Scans within a few metres of each other keep neighbouring hues
        // instead of spreading over the whole ramp.
        if (2.0 / (hi - lo) < 0.33)
            t = (z - lo) / (hi - lo);
        else
            t = (z - (lo - 2.0)) / ((hi + 2.0) - (lo - 2.0));
        QColor c(0, 0, 0, alpha);
        // A NaN height fails this test and keeps black with the given alpha.
        if (t >= 0.0 && t <= 1.0)
            c = QColor::fromHsv(int((1.0 - t) * 255.0), 255, 255, alpha);
        colors.append(c);
    }
    return colors;
}

// Entry i is the opaque grey of level i, so an 8-bit value used as an index shows as its own
// brightness.
QVector<QRgb> grayColorTable()
{
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = qRgba(i, i, i, 255);
    return table;
}

} // namespace ktdefs
