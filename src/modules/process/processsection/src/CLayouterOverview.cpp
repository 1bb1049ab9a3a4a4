// The layout's two pictures for the user: the overview (thumbnail with logo,
// axes, grid and scanner markers) and the scan-position map beside it.
#include "CImgCache.h"
#include "CLayouter.h"
#include "MatTile.h"
#include "ParallelWorkers.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPolygonF>
#include <QSaveFile>
#include <QTransform>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

const double kPi = 3.14159265358979323846;

// Texts, grid and axes count alpha: a white with alpha below 255 is another
// background for them.
bool isOpaqueWhite(const QColor &c)
{
    // The alpha test matters: QColor(255, 255, 255, 0) gives false here, although
    // createThumbNailQT fills the thumbnail white for that same background.
    return c.red() == 255 && c.green() == 255 && c.blue() == 255 && c.alpha() == 255;
}

void drawLogo(QPainter &painter)
{
    // A resource that cannot be loaded gives a null image; the check below then leaves the logo
    // out and also keeps the width from being a zero divisor.
    const QImage logo(QStringLiteral(":/img/logosets/mireveld_256.png"));
    if (logo.isNull() || logo.width() <= 0)
        return;
    // The logo is always 400 pixels wide and its height keeps the proportions in whole pixels: a
    // 256 x 64 logo becomes 400 x 100.
    painter.drawImage(QRect(45, 45, 400, 400 * logo.height() / logo.width()), logo);
}

void setPixelSize(QPainter &painter, int size)
{
    QFont font = painter.font();
    font.setPixelSize(size);
    painter.setFont(font);
}

// Written beside the target and renamed over it, so an old picture survives
// a failed save. Failures are logged only: the layout itself is complete.
void savePicture(const QImage &image, const QString &path)
{
    QByteArray format;
    int quality = -1;
    QImage out = image;
    // These tests are case-sensitive. A path ending in ".JPG" falls through to the last branch,
    // which lowercases the suffix to "jpg" and keeps quality -1, the writer's default, instead of
    // 95.
    if (path.endsWith(QStringLiteral(".webp"))) {
        format = "webp";
        quality = 95;
    } else if (path.endsWith(QStringLiteral(".jpg"))) {
        format = "jpg";
        quality = 95;
    } else if (path.endsWith(QStringLiteral(".jp2"))) {
        out = image.convertToFormat(QImage::Format_ARGB32);
        format = "jp2";
        quality = 95;
    } else {
        format = QFileInfo(path).suffix().toLower().toLatin1();
    }
    // QSaveFile does not create missing folders, so the target's folder has to exist before
    // open().
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // Only commit() renames the temporary file over the target. If open or save fails, the chain
    // stops before it and the destructor discards what was written.
    if (!file.open(QIODevice::WriteOnly) || !out.save(&file, format.constData(), quality) ||
        !file.commit())
        qWarning() << "CLayouter: cannot write" << path;
}

} // namespace

// Fills the member thumbnail, which createOverView and createLegend both need: they return without
// a picture while it is null. The cached layout tiles are shrunk to squares of equal edge and
// painted into one image by several workers.
bool CLayouter::createThumbNailQT()
{
    TicTocHelper timer(QStringLiteral("Build Thumbnail"));
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s || !imgCache)
        return false;
    imgCache->getArea(minU, minV, maxU, maxV, ktdefs::TCL_LAYOUT, QRectF());
    // The bounds are inclusive, hence the + 1. With the initial values 0 and -1 the count is 0,
    // which the next check turns into false.
    const qint64 nU = maxU - minU + 1, nV = maxV - minV + 1;
    if (nU <= 0 || nV <= 0)
        return false;
    const double P = s->getImgTileSize() / s->getTileRes();
    // P cancels out, so the edge is thumbNailSize divided by the larger tile count, rounded down.
    // For 7 x 4 tiles and 3000 that is floor(428.57) = 428, an image of 2996 x 1712. Rounding down
    // keeps the longer side within thumbNailSize while the edge is above 1. P still matters when
    // it is zero or not finite: the result is then NaN and the edge becomes 1.
    const double fit = std::floor(P / (std::max(double(nV) * P, double(nU) * P) / thumbNailSize));
    // A section without a usable pixel or tile size gives no finite edge.
    const qint64 edge = std::isfinite(fit) && fit > 1 && fit < double(INT_MAX) ? qint64(fit) : 1;
    qDebug() << "ThumbNailSize: " << nU * edge << "x" << nV * edge << " | " << edge << edge << nU
             << nV;
    // QImage takes int sizes, so the products are compared in 64 bits before the casts. A side
    // that is too long takes the same error path as a failed allocation.
    if (nU * edge <= INT_MAX && nV * edge <= INT_MAX)
        thumbnail = QImage(int(nU * edge), int(nV * edge), QImage::Format_RGB32);
    else
        thumbnail = QImage();
    if (thumbnail.isNull()) {
        qWarning() << " Could not create Thumbnail";
        setErrorCode(ktdefs::STATUSERROR_MEMORY);
        return false;
    }
    // The fill ignores alpha: a transparent white layout still looks white.
    const QColor bg = s->getBackground();
    const bool white = bg.red() == 255 && bg.green() == 255 && bg.blue() == 255;
    thumbnail.fill(white ? Qt::white : Qt::black);

    const int type = imgCache->determineLayerType(ktdefs::TCL_LAYOUT);
    const cv::Mat list = imgCache->getTileList(ktdefs::TCL_LAYOUT);
    const int total = list.rows;
    const int px = int(edge);
    // progressLock guards the counter and the status, drawLock the one painter, which must not be
    // used by two threads at once. Fetching, converting and scaling a tile happen outside both
    // locks, so the workers can do the slow part in parallel.
    std::mutex progressLock, drawLock;
    int count = 0;
    QPainter painter(&thumbnail);
    runWorkers(getThreads(), [&](int worker, int workers) {
        // Each worker steps through the list from its end with a stride of the worker count, so no
        // tile is done twice and no shared index is needed. With 10 tiles and 4 workers, worker 0
        // takes 9, 5, 1 and worker 3 takes 6, 2.
        for (int i = total - 1 - worker; i >= 0; i -= workers) {
            // Tiles this small show nothing but noise.
            if (isTryStop() || isError() || px <= 2)
                return;
            qint64 u, v;
            // The list is read as rows of doubles, but the first two hold the bits of 64-bit tile
            // indices. They must be copied as raw bytes; a numeric conversion from double would
            // give other numbers.
            std::memcpy(&u, list.ptr<double>(i), sizeof u);
            std::memcpy(&v, list.ptr<double>(i) + 1, sizeof v);
            {
                std::lock_guard<std::mutex> lock(progressLock);
                ++count;
                setStatus(QCoreApplication::translate("CLayouter", "Write Thumbnail"), count,
                          total);
            }
            // A tile without an image leaves its square in the fill colour.
            if (!imgCache->hasTile(int(u), int(v), ktdefs::TCL_LAYOUT)) {
                qDebug() << "No TCL_LAYOUT " << u << v;
                continue;
            }
            cv::Mat copy;
            {
                const std::shared_ptr<Tile> tile =
                    imgCache->requestTile(int(u), int(v), ktdefs::TCL_LAYOUT, type);
                if (auto mat = std::dynamic_pointer_cast<MatTile>(tile))
                    copy = mat->getData().clone();
                if (tile)
                    imgCache->freeTile(int(u), int(v), ktdefs::TCL_LAYOUT);
            }
            const QImage image = copy.empty() ? QImage() : cv::Mat2QImage(copy);
            if (image.isNull()) {
                qWarning() << " Mosaic scale";
                std::lock_guard<std::mutex> lock(progressLock);
                setErrorCode(ktdefs::STATUSERROR_MEMORY);
                return;
            }
            const QImage scaled =
                image.scaled(px, px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_RGB32);
            std::lock_guard<std::mutex> lock(drawLock);
            // Tile rows count upwards and image rows downwards, so v is mirrored. With minV = 2
            // and nV = 4, v = 2 lands in the bottom row 3 and v = 5 in row 0.
            painter.drawImage(int((u - minU) * edge), int((nV - 1 - (v - minV)) * edge), scaled);
        }
    });
    painter.end();
    // True means that the thumbnail image exists, not that every tile is in it: workers that
    // stopped early or set an error code also end up here.
    return true;
}

bool CLayouter::drawScannerPositions() const
{
    const std::shared_ptr<ElementBaseSection> s = section();
    const std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    return index && index->getScanDataType(-1) == 1;
}

// Relies on ids and names having the same order. Ids 3, 7, 9 named a, b, c with 3 and 9 in use
// give the single line "_7 b". If the name list is shorter, value() yields an empty name and the
// id is still listed.
QStringList CLayouter::unusedScanLines(vyx::VYXx &index, const QList<qint64> &used)
{
    // By id, as everything else names a scan: the position in the index
    // changes as scans are deleted, and names another scan than the user's.
    const QList<qint64> ids = index.getScanIDs();
    const QStringList names = index.getScanNames();
    QStringList lines;
    for (int i = 0; i < ids.size(); ++i)
        if (!used.contains(ids[i]))
            lines << QStringLiteral("_%1 ").arg(ids[i]) + names.value(i);
    return lines;
}

// Paints on an image of its own and leaves the thumbnail unchanged. It has to run before
// createLegend, which draws into the thumbnail itself; otherwise the legend's logo, axes and
// markers would show through in this map.
void CLayouter::createOverView(std::shared_ptr<ZybFileHandler> zyb, const QString &labelX,
                               const QString &labelY)
{
    TicTocHelper timer(QStringLiteral("CLayouter::createOverView"));
    if (!zyb || !zyb->setActiveLayerType(ktdefs::TCL_LAYOUT)) {
        qWarning() << "createOverView: Does not contains Layout Layer";
        return;
    }
    const std::shared_ptr<ElementBaseSection> s = section();
    const std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    const QList<qint64> used = s ? s->getUsedScans() : QList<qint64>();
    const QStringList unused = index ? unusedScanLines(*index, used) : QStringList();
    const QString thumbPath = builtPath(zyb->getThumbnail(true));
    if (thumbnail.isNull()) {
        qWarning() << "Thumbnail image empty";
        return;
    }
    const QFileInfo info(thumbPath);
    // A thumbnail "dir/L.jpg" gives "dir/L_scan_positions.jpg", so savePicture chooses the same
    // format for both pictures.
    const QString target = info.path() + QLatin1Char('/') + info.baseName() +
                           QStringLiteral("_scan_positions.") + info.suffix();
    if (target.contains(QLatin1Char('\\')))
        qWarning() << "CLayouter::createOverView"
                   << "Warning: we have backslashes";

    const bool white = isOpaqueWhite(s ? s->getBackground() : QColor(Qt::black));
    QImage image(thumbnail.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Half opacity over white fades the thumbnail, black becoming a middle grey, so that markers
    // and text stand out from it.
    painter.setOpacity(0.5);
    painter.drawImage(0, 0, thumbnail);
    painter.setOpacity(1.0);

    setPixelSize(painter, 25);
    drawLogo(painter);
    const MireveldApplication *app = MireveldApplication::instance();
    painter.setPen(white ? Qt::white : Qt::black);
    painter.drawText(45, 155, app ? app->webAddress : QString());

    setPixelSize(painter, 40);
    if (drawScannerPositions())
        plotScannerPositions(true, image, zyb, painter);
    painter.setPen(white ? QColor(255, 255, 255, 128) : QColor(0, 0, 0, 128));
    painter.drawText(45, 300, QCoreApplication::translate("CLayouter", "List of unused scans"));
    // This red equals the default colour of unused markers in plotScannerPositions. Setting
    // ScanPosColor2 changes the markers but not this list.
    painter.setPen(QColor(255, 0, 0, 128));
    int y = 360;
    for (const QString &line : unused) {
        painter.drawText(45, y, line);
        y += 40;
    }
    const int view = s ? s->computeViewDirection() : int(ktdefs::TOP);
    plotCoordinateSystem(
        90, image.height() - 90,
        int(ConfigFileHandler::getInstance()->getInt(QStringLiteral("CoordSystemSize"), 150)),
        view == ktdefs::BACK || view == ktdefs::LEFT, false, labelX, labelY, painter);
    painter.end();
    TicTocHelper write(QStringLiteral("Write: %1").arg(target));
    savePicture(image, target);
}

// Draws into the member thumbnail, so a second call would paint over the first one's marks. Later
// items cover earlier ones: the grid goes in before the markers and the axes come last.
void CLayouter::createLegend(std::shared_ptr<ZybFileHandler> zyb, const QString &labelX,
                             const QString &labelY)
{
    TicTocHelper timer(QStringLiteral("CLayouter::createLegend"));
    if (!zyb || !zyb->setActiveLayerType(ktdefs::TCL_LAYOUT)) {
        qWarning() << "CLayouter::createLegend"
                   << " Error: Does not contains Layout Layer";
        return;
    }
    const QString thumbPath = builtPath(zyb->getThumbnail(true));
    if (thumbnail.isNull()) {
        qWarning() << "Thumbnail image empty";
        return;
    }
    const std::shared_ptr<ElementBaseSection> s = section();
    QPainter painter(&thumbnail);
    setPixelSize(painter, 25);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    drawLogo(painter);
    if (ConfigFileHandler::getInstance()->getBool(QStringLiteral("ZYBOverViewGrid"), false))
        plotGrid(true, thumbnail, zyb, painter);
    if (drawScannerPositions())
        plotScannerPositions(false, thumbnail, zyb, painter);
    const int view = s ? s->computeViewDirection() : int(ktdefs::TOP);
    plotCoordinateSystem(
        90, thumbnail.height() - 90,
        int(ConfigFileHandler::getInstance()->getInt(QStringLiteral("CoordSystemSize"), 150)),
        view == ktdefs::BACK || view == ktdefs::LEFT, false, labelX, labelY, painter);
    painter.end();
    savePicture(thumbnail, thumbPath);
}

// Expects the caller to have made the layout layer the active one in zyb, as createOverView and
// createLegend do; it does not select it itself.
void CLayouter::plotScannerPositions(bool withNames, QImage &image,
                                     std::shared_ptr<ZybFileHandler> zyb, QPainter &painter)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    const std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    if (!zyb || !index)
        return;
    cv::Mat lo, hi;
    zyb->getLayoutBounds(lo, hi);
    int nU = 0, nV = 0;
    zyb->getSize(nU, nV);
    const double w = zyb->getTileWidth();
    const cv::Mat_<double> M = zyb->getProjectionMatrix();
    // The size stays on the painter after the return. The axis labels that createLegend draws next
    // are therefore 40 pixels high when markers were requested, not 25.
    setPixelSize(painter, 40);
    if (nU <= 0 || !(w > 0) || M.rows != 4 || M.cols != 4) {
        qWarning() << Q_FUNC_INFO << "layout layer without size, tile width or projection";
        return;
    }
    // Pixels per metre, valid for both directions because the tiles are square. A 2996 pixel wide
    // image of 7 tiles of 5 m gives 428 / 5 = 85.6, so a scan 2 m right of the lower bound is
    // drawn at x = 171.
    const double k = double(image.width()) / nU / w;
    const double minX = lo.at<double>(0), minY = lo.at<double>(1);

    auto config = ConfigFileHandler::getInstance();
    const QColor usedColor =
        config->getQColor(QStringLiteral("ScanPosColor1"), QColor(0, 255, 0, 128));
    const QColor unusedColor =
        config->getQColor(QStringLiteral("ScanPosColor2"), QColor(255, 0, 0, 128));
    const QList<qint64> ids = index->getScanIDs();
    const QStringList names = index->getScanNames();
    const QList<cv::Mat> motions = index->getScanMotions(index->getProjectMotion());
    const QList<qint64> used = s->getUsedScans();
    for (int i = 0; i < ids.size(); ++i) {
        // value() returns an empty matrix when there are fewer motions than ids, so such a scan is
        // skipped and the others are still drawn.
        const cv::Mat motion = motions.value(i);
        if (motion.empty() || motion.rows != 4 || motion.cols != 4) {
            qWarning() << "CLayouter::plotScannerPositions"
                       << " Empty Motion";
            continue;
        }
        // The motion's translation column, extended by 1 to a homogeneous point, is the scanner's
        // standpoint. The projection matrix turns it into layout coordinates, of which the first
        // two are used.
        cv::Mat_<double> t(4, 1, 1.0);
        for (int r = 0; r < 3; ++r)
            t(r) = motion.at<double>(r, 3);
        const cv::Mat_<double> p = M * t;
        const double px = (p(0) - minX) * k;
        const double py = image.height() - (p(1) - minY) * k;
        const bool isUsed = used.contains(ids[i]);
        painter.setPen(Qt::black);
        painter.setBrush(isUsed ? usedColor : unusedColor);
        painter.drawEllipse(QRect(int(px) - 10, int(py) - 10, 20, 20));
        if (!withNames)
            continue;
        const int angle = int(config->getInt(QStringLiteral("ScanNameAngle"), -25));
        painter.save();
        QTransform transform;
        transform.translate(int(px), int(py));
        // With the y axis pointing down, a positive rotation is clockwise on screen. The minus
        // makes the configured angle count counterclockwise, so the default -25 lets names slope
        // down to the right.
        transform.rotateRadians(-angle * kPi / 180.0, Qt::ZAxis);
        painter.setTransform(transform, false);
        painter.setBrush(QColor(0, 0, 0, 192));
        painter.setPen(QColor(0, 0, 0, 128));
        // The offset of 15 is in the rotated system and starts the text clear of the marker's
        // radius of 10. Unused scans show only "_<id>", which the list drawn by createOverView
        // resolves to a name.
        painter.drawText(15, 15, isUsed ? names.value(i) : QStringLiteral("_%1").arg(ids[i]));
        painter.restore();
    }
}

void CLayouter::plotGrid(bool withLabels, QImage &image, std::shared_ptr<ZybFileHandler> zyb,
                         QPainter &painter)
{
    if (!zyb)
        return;
    cv::Mat lo, hi;
    zyb->getLayoutBounds(lo, hi);
    int nU = 0, nV = 0;
    zyb->getSize(nU, nV);
    const double c = zyb->getTileWidth();
    if (nU <= 0 || nV <= 0 || !(c > 0))
        return;
    const double k = double(image.width()) / nU / c;
    const std::shared_ptr<ElementBaseSection> s = section();
    const bool white = isOpaqueWhite(s ? s->getBackground() : QColor(Qt::black));
    auto config = ConfigFileHandler::getInstance();
    auto inverse = [](const QColor &q) {
        return QColor(255 - q.red(), 255 - q.green(), 255 - q.blue(), 255);
    };
    const QColor grid = config->getQColor(QStringLiteral("GridColor"), QColor(192, 192, 192, 128));
    const QColor line = white ? inverse(grid) : grid;
    painter.setBrush(line);
    painter.setPen(line);
    const int W = image.width(), H = image.height();
    // For tiles of at least 5 m a 5 m grid is added to the tile edges. Four tiles of 10 m across
    // give i = 0 to 8.
    if (c >= 5) {
        for (int i = 0; i <= nU * c / 5; ++i)
            painter.drawLine(int(i * 5 * k), 0, int(i * 5 * k), H);
        for (int i = 0; i <= nV * c / 5; ++i)
            painter.drawLine(0, int(i * 5 * k), W, int(i * 5 * k));
    }
    for (int i = 0; i <= nU; ++i)
        painter.drawLine(int(i * c * k), 0, int(i * c * k), H);
    for (int i = 0; i <= nV; ++i)
        painter.drawLine(0, int(i * c * k), W, int(i * c * k));
    if (!withLabels)
        return;
    // Rounds the lower corner to whole metres for the label texts, 12.3 to 12 and -12.4 to -12.
    // The lines do not use it; they start at the image edge.
    const double x0 = std::floor(lo.at<double>(0) + 0.5), y0 = std::floor(lo.at<double>(1) + 0.5);
    const int view = zyb->getProjection();
    double start = x0, step = c;
    // A custom view is labelled with the distance from the left edge. In back and left views the
    // sign is turned round, matching the flipped X axis: x0 = -20 with 5 m tiles gives 20, 15, 10.
    if (view == ktdefs::CUSTOM) {
        start = 0;
    } else if (view == ktdefs::BACK || view == ktdefs::LEFT) {
        start = -x0;
        step = -c;
    }
    const QColor textColor = config->getQColor(QStringLiteral("TextColor"), QColor(0, 0, 0, 255));
    const QColor text = white ? inverse(textColor) : textColor;
    painter.setBrush(text);
    painter.setPen(text);
    for (int i = 0; i < nU; ++i)
        painter.drawText(int(i * c * k + 45), H - 15,
                         QStringLiteral("%1 m").arg(start + i * step, 0, 'f', 1));
    for (int j = 0; j < nV; ++j)
        painter.drawText(10, int(H - 40 - j * c * k),
                         QStringLiteral("%1 m").arg(y0 + j * c, 0, 'f', 1));
}

// The point (x, y) is the lower left corner of the figure whatever the flips are. A flipped axis
// starts at the opposite end and runs back: x = 90 and size = 150 put the origin at 240 and the
// tip at 90.
void CLayouter::plotCoordinateSystem(int x, int y, int size, bool flipX, bool flipY,
                                     const QString &labelX, const QString &labelY,
                                     QPainter &painter)
{
    const int sx = flipX ? -1 : 1, sy = flipY ? -1 : 1;
    const std::shared_ptr<ElementBaseSection> s = section();
    const bool white = isOpaqueWhite(s ? s->getBackground() : QColor(Qt::black));
    const QBrush brush(white ? Qt::white : Qt::black, Qt::SolidPattern);
    painter.setBrush(brush);
    painter.setPen(QPen(brush, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (flipX)
        x += size;
    if (flipY)
        y -= size;
    painter.drawLine(x, y, x + size * sx, y);
    painter.drawLine(x, y, x, y - size * sy);
    const QFontMetrics metrics = painter.fontMetrics();
    // Text is anchored at its left end, so a flipped label needs its own width once more. Either
    // way one label width stays free between the arrow tip and the text.
    const int wX = metrics.horizontalAdvance(labelX) * (flipX ? 2 : 1);
    const int h = metrics.height();
    const int wY = metrics.horizontalAdvance(labelY);
    painter.drawText(x + (wX + size) * sx, y + h / 2 - 3, labelX);
    painter.drawText(x - wY / 2, y - (h + size) * sy, labelY);
    // Arrowheads scale with the axis: at size 150 they are 45 pixels long and 30 wide, with the
    // tip on the end of the line.
    const double a = 0.1 * size, b = 0.3 * size;
    QPolygonF up;
    up << QPointF(x, y - size * sy) << QPointF(x - a * sx, y - size * sy + b * sy)
       << QPointF(x + a * sx, y - size * sy + b * sy);
    painter.drawPolygon(up);
    QPolygonF right;
    right << QPointF(x + size * sx, y) << QPointF(x + size * sx - b * sx, y - a * sy)
          << QPointF(x + size * sx - b * sx, y + a * sy);
    painter.drawPolygon(right);
}
