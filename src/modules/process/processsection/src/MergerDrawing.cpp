// The decorations the merger task draws into its products: scan positions,
// metric grid, scale bar with credit line, and logo.

#include "MergerTask.h"

#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementMerger.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// Two-channel images fail the test because wrapStrip has no QImage format for them. drawCvGrid and
// drawCvQtScaler both leave such an image unpainted.
bool isDrawable(const cv::Mat &image)
{
    return !image.empty() && image.depth() == CV_8U &&
           (image.channels() == 1 || image.channels() == 3 || image.channels() == 4);
}

// An 8-bit product as a QImage over its own pixels: grey as indexed with the
// grey table, three channels as RGB, four as ARGB. Null for other types.
QImage wrapStrip(cv::Mat &strip)
{
    QImage image;
    if (strip.type() == CV_8UC1) {
        // The row step is passed on because QImage otherwise takes lines to be padded to four
        // bytes: ten RGB pixels fill 30 bytes in a cloned matrix, not 32.
        image =
            QImage(strip.data, strip.cols, strip.rows, int(strip.step[0]), QImage::Format_Indexed8);
        image.setColorTable(ktdefs::grayColorTable());
    } else if (strip.type() == CV_8UC3) {
        image =
            QImage(strip.data, strip.cols, strip.rows, int(strip.step[0]), QImage::Format_RGB888);
    } else if (strip.type() == CV_8UC4) {
        image =
            QImage(strip.data, strip.cols, strip.rows, int(strip.step[0]), QImage::Format_ARGB32);
    }
    // The result doesn't own its pixels, so the strip has to outlive it and anything that still
    // shares its memory.
    return image;
}

} // namespace

// Each scan's motion is taken through the merger's projection matrix, and a marker goes where its
// origin lands. The image is passed by reference because it may be replaced: one that is not
// ARGB32 is released, painted as a converted copy and rebuilt from that. If either conversion
// fails the image comes back empty, so callers have to check it.
void MergerTask::drawScanPoses(cv::Mat &image, double pixelSize)
{
    // Radius and pixel size share one unit: 0.1 at a pixel size of 0.02 gives a marker of 5 pixels
    // radius.
    const double radius =
        ConfigFileHandler::getInstance()->getDouble(QStringLiteral("Merger_ScanMarkerSize"), 0.1);
    TicTocHelper timer(QStringLiteral("PlotScannerPositions: Size %1 in Px=%2")
                           .arg(radius)
                           .arg(pixelSize > 0 ? radius / pixelSize : 0.0));
    auto merger = std::dynamic_pointer_cast<ElementMerger>(element);
    auto section =
        merger ? std::dynamic_pointer_cast<ElementBaseSection>(merger->getParent()) : nullptr;
    auto index = section ? section->getVYXx() : nullptr;
    // Written as a negated comparison so that a NaN pixel size is turned away along with zero and
    // negative ones.
    if (!merger || !section || !index || !(pixelSize > 0)) {
        qWarning() << Q_FUNC_INFO << "no section with a scan index, or no pixel size";
        return;
    }
    QList<qint64> ids = index->getScanIDs();
    // Sorting fixes the paint order, so where markers overlap the higher ID ends up on top in
    // every run.
    std::sort(ids.begin(), ids.end());
    const cv::Mat projectMotion = index->getProjectMotion();
    const QRectF rect = merger->getPolygon().boundingRect();
    cv::Mat pose;
    merger->getProjectionMatrix().convertTo(pose, CV_64F);
    // Without a usable 4x4 projection the scan motions are taken as already lying in the plane of
    // the merger's polygon.
    if (pose.rows != 4 || pose.cols != 4)
        pose = cv::Mat::eye(4, 4, CV_64F);

    QImage painted = cv::Mat2QImageBuffer(image);
    bool released = false;
    if (!painted.isNull() && painted.format() != QImage::Format_ARGB32) {
        TicTocHelper converted(QStringLiteral("Image Converted"));
        qDebug() << "Image needs to be converted from QImageFormat: " << painted.format()
                 << " to ARGB32";
        painted = painted.convertToFormat(QImage::Format_ARGB32);
        // The converted copy holds its own pixels, so the matrix lets go of its buffer here rather
        // than keeping both through the painting.
        image.release();
        released = true;
    }
    if (painted.isNull()) {
        qWarning() << "Image is too large to write Scan PositionsImage";
        return;
    }

    const bool white = section->getBackground() == QColor(Qt::white);
    const QColor fill =
        ConfigFileHandler::getInstance()->getQColor(QStringLiteral("ScanPosColor1"), Qt::black);
    {
        // The enclosing block ends the painter before the painted image is read for the conversion
        // back.
        QPainter painter(&painted);
        painter.setPen(QPen(white ? Qt::black : Qt::white, 1));
        painter.setBrush(QBrush(fill, Qt::SolidPattern));
        for (qint64 id : std::as_const(ids)) {
            // Cube scans have no single scanner position.
            if (index->getScanDataType(id) == 2)
                continue;
            cv::Mat motion = index->getScanMotion(id, projectMotion);
            if (motion.empty())
                continue;
            // The product below needs both matrices in one type, and at<double> reads correctly
            // from CV_64F alone.
            motion.convertTo(motion, CV_64F);
            const cv::Mat p = pose * motion;
            const double x = p.at<double>(0, 3), y = p.at<double>(1, 3);
            // The centre decides: a marker whose centre lies outside the rectangle is dropped even
            // if its circle would reach in.
            if (!rect.contains(QPointF(x, y)))
                continue;
            // Image rows run downwards while y runs upwards, hence the flip. With a rectangle from
            // (10, 0), 8 high, and a pixel size of 0.02, the point (12, 5) lands at column 100,
            // row 150.
            painter.drawEllipse(
                QPointF((x - rect.x()) / pixelSize, (rect.y() + rect.height() - y) / pixelSize),
                radius / pixelSize, radius / pixelSize);
        }
    }
    // Without a conversion there is nothing to copy back: the code relies on the painter having
    // worked in the image's own buffer.
    if (released) {
        try {
            image = cv::QImage2Mat(painted);
        } catch (const std::exception &e) {
            qWarning() << "MergerTask::drawScanPoses"
                       << "Could not create a proper ooutput image" << e.what();
            image.release();
        }
    }
}

// The matrix is passed by value but shares its pixels with the caller's, so the lines appear in
// the caller's image. Lines are two pixels wide, with columns counted from the left edge and rows
// from the bottom.
void MergerTask::drawCvGrid(std::shared_ptr<ZybFileHandler> layout, cv::Mat image,
                            double downsampling, double step)
{
    TicTocHelper timer(QStringLiteral("MergerTask::drawCvGrid"));
    if (!layout || !isDrawable(image))
        return;
    const double resolution = layout->getTileResolution();
    // Converts the step to output pixels: 5 at a resolution of 0.02 and a downsampling of 2 gives
    // 125. An unusable resolution or downsampling gives 0, which the next test rejects.
    const double spacing =
        resolution > 0 && downsampling > 0 ? step / resolution / downsampling : 0;
    // A spacing below one pixel would paint the whole image.
    if (!(spacing >= 1) || spacing > image.cols + image.rows)
        return;
    // The allowance keeps 5 m at 0.02 m from truncating to 249 pixels.
    const int s = int(spacing + 1e-9);
    // The lines take the inverse of the background's red value, so a white background gives black
    // lines.
    const uchar v = uchar(255 - layout->getBackColor(true).red());
    const int channels = image.channels();
    auto paint = [&](int row, int col) {
        uchar *p = image.ptr<uchar>(row) + size_t(col) * channels;
        for (int c = 0; c < std::min(channels, 3); ++c)
            p[c] = v;
        // The fourth channel is set to opaque, otherwise lines over transparent areas would not
        // show.
        if (channels == 4)
            p[3] = 255;
    };
    // The first line is at column 0. The 64-bit counter keeps the product from overflowing on the
    // step past the last column.
    for (qint64 k = 0; k * s <= image.cols - 1; ++k) {
        const int col = int(k * s);
        for (int row = 0; row < image.rows; ++row) {
            paint(row, col);
            if (col + 1 < image.cols)
                paint(row, col + 1);
        }
    }
    // With 600 rows and a spacing of 250 this paints rows 350 and 349, then 100 and 99. Stopping
    // above 0 keeps r - 1 inside the image.
    for (int r = image.rows - s; r > 0; r -= s)
        for (int col = 0; col < image.cols; ++col) {
            paint(r, col);
            paint(r - 1, col);
        }
}

// Paints on a copy of the lower left corner and writes it back at the end, so an early return
// leaves the image untouched.
void MergerTask::drawCvQtScaler(double pixelSize, bool whiteBackground, cv::Mat image,
                                double downsampling)
{
    TicTocHelper timer(QStringLiteral("MergerTask::drawCvQtScaler"));
    if (image.empty())
        return;
    const ktdefs::UNITS unit = ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
    // Display units covered by one pixel of the downsampled image; the bar's length in pixels is
    // derived from it.
    const double e = ktdefs::convertFromMeter(pixelSize, unit, 1) * downsampling;
    if (!(e > 0) || !std::isfinite(e))
        return;

    // The longest bar of a power of 5 or 10 display units in three quarters
    // of the width, narrowed while its strip would be too wide to paint.
    double w = image.cols;
    double M = 0;
    int J = 0, K = 0, h = 0, I = 0, Wt = 0;
    for (;;) {
        const double L = 0.75 * w;
        if (!(e * L > 0))
            return;
        const double g = std::log(e * L);
        // The allowance keeps exact powers from rounding down a step.
        M = std::max(std::pow(5.0, std::floor(g / std::log(5.0) + 1e-12)),
                     std::pow(10.0, std::floor(g / std::log(10.0) + 1e-12)));
        J = int(M / e);
        K = J / 100;
        h = std::min(image.rows / 2, J / 5);
        I = h / 20;
        Wt = J + J / 5 + 2 * K;
        if (Wt <= 32000)
            break;
        // The bar never gets much longer than 0.75 of w, so shrinking w each pass brings the strip
        // under the limit in the end.
        w = std::trunc(L);
    }
    Wt = std::min(Wt, image.cols);
    // A bar shorter than five pixels has a height of 0 and is left out here.
    if (J <= 0 || h <= 0 || Wt <= 0)
        return;

    // Both limits above keep this rectangle inside the image. Starting from the existing pixels
    // keeps the picture visible around the bar.
    cv::Mat strip = image(cv::Rect(0, image.rows - h, Wt, h)).clone();
    qDebug() << "Sub Type: " << strip.type() << "(" << CV_8UC1 << CV_8UC3 << CV_8UC4 << ")";
    if (!isDrawable(strip)) {
        qDebug() << " Image Type not supported";
        return;
    }
    // A four-channel strip already has this format, so the canvas may go on using the strip's
    // memory; keep the strip alive until the copy back.
    QImage canvas = wrapStrip(strip).convertToFormat(QImage::Format_ARGB32);
    if (canvas.isNull())
        return;

    const QColor contrast = whiteBackground ? Qt::black : Qt::white;
    const QColor halo = whiteBackground ? Qt::white : Qt::black;
    QPen haloPen(halo, 3, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    QPen contrastPen(contrast, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        QPainterPath bar;
        const double y1 = h - 2 * I - 1, y2 = h - 3 * I - 1;
        bar.moveTo(K, y1);
        bar.lineTo(K + J, y1);
        bar.moveTo(K, y2);
        bar.lineTo(K + J, y2);
        for (int i = 0; i <= 5; ++i) {
            // Multiplying before the integer division keeps ticks on whole pixels and puts the
            // last one exactly at the bar's end.
            const double x = K + (i * J) / 5;
            bar.moveTo(x, y1);
            bar.lineTo(x, h - 5 * I - 1);
        }
        for (int i = 0; i < 5; ++i)
            for (int n = 1; n <= 4; ++n) {
                const double x = K + (i * J) / 5 + (n * J) / 25;
                bar.moveTo(x, y1);
                bar.lineTo(x, y2);
            }
        // The same path is drawn twice, a wide halo first and the thin contrast line over it, so
        // the bar stays readable on light and dark ground.
        painter.setPen(haloPen);
        painter.setBrush(QBrush(contrast, Qt::SolidPattern));
        painter.drawPath(bar);
        painter.setPen(contrastPen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(bar);

        // A point size of 0 is no font: a strip that low carries no text.
        if (I > 0) {
            painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                                   QPainter::SmoothPixmapTransform);
            const QFont font(QStringLiteral("Arial"), I);
            QPainterPath text;
            const QString symbol = ktdefs::unit2shortQString(unit);
            // Labels count in fifths of the bar's length: for M = 10 they read 0, 2, 4, 6, 8 and
            // 10, followed by the unit.
            for (int i = 0; i <= 5; ++i)
                text.addText(QPointF(K + (i * J) / 5, h - 6 * I - 1), font,
                             QStringLiteral("%1 %2").arg(i * M / 5, 0, 'g', 6).arg(symbol));
            text.addText(QPointF(K, h - I / 2), font,
                         QStringLiteral("created by %1 (www.%2)")
                             .arg(QCoreApplication::applicationName(),
                                  QCoreApplication::organizationDomain()));
            painter.setPen(haloPen);
            painter.setBrush(QBrush(contrast, Qt::SolidPattern));
            painter.drawPath(text);
            painter.setPen(contrastPen);
            painter.drawPath(text);
        }
    }

    // The rows are copied back as raw bytes, so the canvas must first return to the strip's pixel
    // layout.
    QImage back;
    if (strip.channels() == 3)
        back = canvas.convertToFormat(QImage::Format_RGB888);
    else if (strip.channels() == 4)
        back = canvas;
    else
        back = canvas.convertToFormat(QImage::Format_Indexed8, ktdefs::grayColorTable(),
                                      Qt::AvoidDither);
    // QImage pads its lines to four bytes, so the length comes from the matrix: 610 RGB pixels are
    // 1830 bytes of a 1832-byte line.
    const size_t rowBytes = size_t(Wt) * image.elemSize();
    for (int j = 0; j < h; ++j)
        std::copy_n(back.constScanLine(j), rowBytes, image.ptr<uchar>(image.rows - h + j));
}

// Places the logo in the upper right corner, 25 pixels from both edges, and shrinks it to a fifth
// of the image if needed; a smaller one is not enlarged. On a 4000x3000 image a 1000x500 logo
// becomes 800x400 and starts at column 3175. A file that does not load leaves the image as it is.
void MergerTask::drawCvQtLogo(cv::Mat image, QString path)
{
    QImage logo(path);
    if (logo.isNull())
        return;
    const int bw = int(0.2 * image.cols), bh = int(0.2 * image.rows);
    if (logo.width() > bw || logo.height() > bh) {
        qDebug() << "Scale Logo From: " << logo.width() << logo.height();
        // An image under five pixels in either direction gives a bound of 0, which no logo can be
        // scaled to.
        if (bw <= 0 || bh <= 0)
            return;
        logo = logo.scaled(bw, bh, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        qDebug() << "Scale Logo To  : " << logo.width() << logo.height();
    }
    drawCvQtImage(image, logo, image.cols - logo.width() - 25, 25);
}

// Copies the overlay with its upper left corner at (x, y), which may lie outside the image.
// Transparency works as a mask without blending: pixels of alpha 0 are skipped and others replace
// the image's pixel entirely.
void MergerTask::drawCvQtImage(cv::Mat image, QImage &overlay, int x, int y)
{
    if (overlay.isNull() || image.empty())
        return;
    // Taken before any conversion drops the alpha.
    const QImage alpha =
        overlay.hasAlphaChannel() ? overlay.convertToFormat(QImage::Format_ARGB32) : QImage();
    // A grey product takes the overlay's luminance; the alpha is in the mask.
    QImage source = overlay;
    // With the alpha dropped, a later conversion to ARGB32 fills in 255, so copied pixels are
    // opaque in a four-channel product.
    if (source.hasAlphaChannel())
        source = source.convertToFormat(QImage::Format_RGB888);

    int bytes = 0;
    if (image.type() == CV_8UC1) {
        qDebug() << "Overlay GrayScale: " << y << x << image.rows << image.cols << overlay.height()
                 << overlay.width();
        source = source.convertToFormat(QImage::Format_Grayscale8);
        bytes = 1;
    } else if (image.type() == CV_8UC3) {
        source = source.convertToFormat(QImage::Format_RGB888);
        qDebug() << "Overlay Color";
        bytes = 3;
    } else if (image.type() == CV_8UC4) {
        source = source.convertToFormat(QImage::Format_ARGB32);
        qDebug() << "Overlay Color";
        bytes = 4;
    } else {
        qDebug() << " not supported yet";
        return;
    }
    // Only the part of the overlay that lies on the image.
    const int r0 = std::max(0, -y), r1 = std::min(source.height(), image.rows - y);
    // An x of -5 starts at overlay column 5. An overlay wholly outside leaves an empty range, and
    // nothing is copied.
    const int c0 = std::max(0, -x), c1 = std::min(source.width(), image.cols - x);
    for (int r = r0; r < r1; ++r) {
        const uchar *src = source.constScanLine(r);
        const QRgb *mask =
            alpha.isNull() ? nullptr : reinterpret_cast<const QRgb *>(alpha.constScanLine(r));
        uchar *dst = image.ptr<uchar>(y + r);
        for (int c = c0; c < c1; ++c) {
            if (mask && qAlpha(mask[c]) == 0)
                continue;
            std::copy_n(src + size_t(c) * bytes, bytes, dst + size_t(x + c) * bytes);
        }
    }
}
