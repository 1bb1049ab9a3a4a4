#pragma once

#include <QColor>
#include <QList>
#include <QRgb>
#include <QVector>
#include <QtGlobal>

class QLinearRamp;
namespace cv {
class Mat;
}

// Scalar values to display colours, and colour-space conversions. Colour
// triples are three bytes red, green, blue. The per-value functions run once
// per pixel over large images, so they take plain doubles, write through the
// caller's triple and allocate nothing.
namespace ktdefs {

// Values outside [min, max] take *outside, or black when outside is null.
void gray2RGB(double v, double min, double max, uchar rgb[3], const uchar *outside = nullptr);
void hue2RGB(double v, double min, double max, uchar rgb[3], const uchar *outside = nullptr);
void jet2RGB(double v, double min, double max, uchar rgb[3], const uchar *outside = nullptr);
// The colour wheel; values beyond the range go round the wheel again.
void rainbow2RGB(double v, double min, double max, uchar rgb[3]);

// CIE L*a*b* (D65) and sRGB. lab holds L / 100 (0..1), a* and b*.
void lab2RGB(const double lab[3], uchar rgb[3]);
void rgb2Lab(const uchar rgb[3], double lab[3]);

// Colours a CV_64F matrix through the ramp's 256-entry table; values beyond
// the ramp's range wrap round the table. noData and values that are not
// finite stay black. The result is CV_8UC3 (red, green, blue) of the same size.
cv::Mat mat2ColorRamp(const cv::Mat &values, const QLinearRamp &ramp, double noData);

// One of twelve fixed colours, by index modulo 12.
QColor getIndexColor(int index);
// One hue per motion from its z translation, with the given alpha.
QList<QColor> getHeightColors(const QList<cv::Mat> &motions, uchar alpha);
// 256 opaque greys, entry i = (i, i, i).
QVector<QRgb> grayColorTable();

} // namespace ktdefs
