// The layout page of the web export's report: the layout to a rounded
// scale, scale bars on all four sides, annotations, scanner positions.

#include "PDFWeb.h"

#include "CImgCache.h"
#include "PyramideImageCache.h"
#include "VYXx.h"
#include "WebItemFactory.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPdfWriter>
#include <QThread>
#include <QTransform>

#include <cmath>

namespace {

// PDFWeb.cpp has its own copy of this margin. Change both together, or the layout page no longer
// lines up with the others.
const double kMargin = 0.05;
// How long the report waits for the background image loads of its items.
const qint64 kPyramidWaitMs = 30000;

ktdefs::UNITS globalUnit()
{
    return ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
}

} // namespace

// Splits v into a power of ten and a leading quotient and rounds the quotient up. For 234.5 the
// exponent is 3, the power 100 and the quotient 2.345, which becomes 3 and gives 300.
double PDFWeb::niceScale(double v)
{
    // Zero, negative, infinite and NaN values have no leading digit and come back unchanged; the
    // negated test is what catches NaN. Callers must check the result before they divide by it.
    if (!(v > 0) || !std::isfinite(v))
        return v;
    const double e = std::ceil(std::log10(v));
    const double p = std::pow(10.0, e - 1);
    // The quotient of an exact power is one whole digit; rounding noise of
    // log10 and pow must not lift it to the next.
    double q = v / p;
    if (std::fabs(q - std::round(q)) < 1e-9)
        q = std::round(q);
    return double(int(std::ceil(q))) * p;
}

// Example at 300 dpi: 3000 by 2000 pixels are 0.254 by 0.169 m, and a scene of 50 by 20 m needs
// 1:196.9 across and 1:118.1 down, both rounded to 200. The width becomes 3000 * 196.9 / 200 =
// 2953 pixels, the height 1181, and 200 is returned. The scene must have a width and height above
// zero.
double PDFWeb::fitPaperRect(QRectF &paper)
{
    const QRectF S = web->getSRect();
    const int dpi = writer ? writer->resolution() : web->getDPI();
    const double wm = double(float(paper.width()) / float(dpi)) * 0.0254;
    const double hm = double(float(paper.height()) / float(dpi)) * 0.0254;
    const double sx = S.width() / wm, sy = S.height() / hm;
    const double nx = niceScale(sx), ny = niceScale(sy);
    const QPointF centre = paper.center();
    double w, h;
    // The larger denominator wins, because the other direction would not fit at the smaller one.
    // As rounding only goes up, the rectangle never outgrows the paper area passed in.
    if (nx >= ny) {
        w = paper.width() * sx / nx;
        h = w * S.height() / S.width();
    } else {
        h = paper.height() * sy / ny;
        w = h * S.width() / S.height();
    }
    paper = QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h);
    return std::max(nx, ny);
}

// Copies the layout in blocks of 512 pixels, column by column and from the top down, then draws
// the overlays on top. Layout y points up and page y down, so rows are read with falling y and
// placed with rising y.
void PDFWeb::writeLayouts()
{
    TicTocHelper timer(QStringLiteral("PDFWeb::writeLayouts"));
    drawHeader(QStringLiteral("Layout"), web->getLogoPath());
    const QRectF S = web->getSRect();
    const double res = layout->getTileResolution();
    // Without a source or an area the page keeps its header and footer and the report carries on.
    // The check also guards the divisions by resolution, width and height further down.
    if (!cache || !(res > 0) || S.width() <= 0 || S.height() <= 0) {
        qWarning() << "PDFWeb::writeLayouts"
                   << "no layout area to draw: rect" << S << "resolution" << res;
        drawFooter();
        return;
    }
    const quint64 layer = layout->getLayerType();
    // Thickness of the scale bars in whole pixels, by the same formula as in drawScaleBars. The
    // caption stands two of these above the frame to clear the upper bar.
    const double t = std::floor(10 * pixelScale + 0.5);
    const cv::Scalar fill = layout->getBackColor(false) == QColor(Qt::white)
                                ? cv::Scalar(255, 255, 255, 0)
                                : cv::Scalar(0, 0, 0, 0);
    // From metres to layout pixels: 50 m at a resolution of 0.005 m are 10000 pixels.
    const QRectF Q = cv::snapRectOutward(QTransform::fromScale(1 / res, 1 / res).mapRect(S));
    const QRectF P = pageRect();
    const double m = kMargin;
    // Ends at 85% of the page height, higher than the content of other pages, to leave room for
    // the lower bar and its two rows of labels. fitPaperRect then shrinks it in place, so the
    // block size has to be computed afterwards.
    QRectF R(P.x() + m * P.width(), P.y() + 3 * m * P.height(), P.width() * (1 - 2 * m),
             P.height() * (1 - 6 * m));
    const double N = fitPaperRect(R);

    // Partly filled blocks count as whole ones, as in the loops: 10000 by 4000 pixels give 20 * 8
    // = 160.
    const int blocks =
        int(std::ceil(std::fabs(Q.height()) / 512) * std::ceil(std::fabs(Q.width()) / 512));
    // Side of a block on the page: 512 * 2953 / 10000 is about 151 pixels. One factor serves both
    // directions because the fitted rectangle has the proportions of the scene.
    const double z = 512 * R.width() / Q.width();
    int drawn = 0;
    for (int c = 0; Q.x() + 512 * c < Q.x() + Q.width(); ++c) {
        const double x = Q.x() + 512 * c;
        // Starts at the upper edge and is lowered before each read, so a block covers y to y +
        // 512.
        double y = Q.y() + Q.height();
        for (int r = 0;; ++r) {
            // A stop leaves at once, without overlays or footer.
            if (isTryStop())
                return;
            setStatus(tr("Read Tile %1 of %2").arg(drawn).arg(blocks), drawn, blocks);
            y -= 512;
            QImage image =
                cv::Mat2QImage(cache->getRect(layer, QRectF(x, y, 512, 512), false, fill));
            QRectF T(R.x() + c * z, R.y() + r * z, z, z);
            if (!image.isNull()) {
                // A block over the right edge keeps only the share of its columns that lies
                // inside. In the example the last column starts at pixel 9728, so about 272 of 512
                // columns stay. At least one is kept, since an empty copy could not be drawn.
                if (T.right() > R.right()) {
                    const int keep = int((R.right() - T.x()) / z * image.width());
                    image = image.copy(0, 0, std::max(1, keep), image.height());
                    T.setRight(R.right());
                }
                // The block's top row is its upper edge on the page, so the surplus is cut from
                // the end of the image. The height is still the full block side here, as the cut
                // on the right changed only the width.
                if (T.bottom() > R.bottom()) {
                    const int keep = int((R.bottom() - T.y()) / T.height() * image.height());
                    image = image.copy(0, 0, image.width(), std::max(1, keep));
                    T.setBottom(R.bottom());
                }
                if (T.width() < image.width())
                    image =
                        image.scaledToWidth(std::max(1, int(T.width())), Qt::SmoothTransformation);
                painter->drawImage(T, image);
            }
            // Blocks without an image count too, or the progress would never reach its total.
            ++drawn;
            // Tested after drawing, so the last row is included even when it reaches below the
            // area.
            if (!(y > Q.y()))
                break;
        }
    }

    if (web->getPDFAnnotations() && !layout->elements.isEmpty())
        renderElements(layout, R, S, N);
    drawScaleBars(R, N);
    if (web->getPDFPoses())
        plotScannerPositions(true, R, painter);

    painter->setPen(Qt::gray);
    painter->setBrush(QBrush(Qt::white, Qt::SolidPattern));
    painter->setFont(textFont);
    int format = web->getPaperFormat();
    if (format < 0 || format >= ktdefs::PAPER_FORMATS.size())
        format = ElementPDFAdapter::DEFAULT_PAPER_FORMAT;
    const QString text = ktdefs::PAPER_FORMATS[format] + QStringLiteral(" ") + tr("Scale ") +
                         QStringLiteral("1:%1").arg(N, 0, 'f', 0);
    const double tw = QFontMetricsF(textFont).horizontalAdvance(text);
    // Text is placed by its left end, so its measured width is taken off to make it end at the
    // frame's right edge.
    painter->drawText(QPointF(R.right() - tw, R.y() - 2 * t), text);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(Qt::red);
    painter->drawRect(R);
    drawFooter();
}

// Draws bars along all four sides, with segments that end on round layout coordinates instead of
// starting afresh at the edge.
void PDFWeb::drawScaleBars(const QRectF &R, double N)
{
    const QRectF S = web->getSRect();
    const ktdefs::UNITS u = globalUnit();
    const QString symbol = ktdefs::unit2shortQString(u);
    painter->setFont(axisFont);
    const double h = QFontMetricsF(axisFont).height();
    painter->setPen(web->getBackground() == QColor(Qt::black) ? Qt::white : Qt::black);
    const double k = R.width() / S.width();
    const double t = std::floor(10 * pixelScale + 0.5);
    // A segment is at least 5 cm on paper, rounded in the display unit so that its labels are
    // round there. With metres, 1:200 gives 10 m, and 1:300 gives 15, rounded to 20 m.
    const double d = ktdefs::convertToMeter(niceScale(ktdefs::convertFromMeter(0.05 * N, u)), u);
    // A step of zero or NaN would break the divisions below and keep the loops from advancing.
    if (!(d > 0))
        return;
    int counter = 0;
    auto brush = [&] {
        return QBrush(counter % 2 == 0 ? QColor(64, 64, 64) : QColor(192, 192, 192),
                      Qt::SolidPattern);
    };
    const int projection = layout->getProjection();

    const double top = S.y() + S.height();
    double a = S.y();
    // The first segment runs to the next multiple of the step: from 3 with step 10, floor(13 / 10)
    // * 10 = 10. The ends then go on in full steps and are cut at the upper edge.
    double b = std::min(top, std::floor((a + d) / d) * d);
    while (a < top) {
        const double y1 = R.bottom() - (b - S.y()) * k, y2 = R.bottom() - (a - S.y()) * k;
        painter->setBrush(brush());
        painter->drawRect(QRectF(R.x() - t, y1, t, y2 - y1));
        painter->drawRect(QRectF(R.right(), y1, t, y2 - y1));
        const int lx = int(R.right() + t + 0.5 * h);
        // Labels stand at the upper end of a segment, so an area from 3 to 25 shows 10 and 20.
        // When one segment covers everything, its lower end is labelled instead, with the unit.
        if (b < top)
            painter->drawText(QPoint(lx, int(y1)), QString::number(ktdefs::convertFromMeter(b, u),
                                                                   'f', ktdefs::unitPrec(0, u)));
        else if (a == S.y())
            painter->drawText(
                QPoint(lx, int(y2)),
                QStringLiteral("%1 [%2]").arg(
                    QString::number(ktdefs::convertFromMeter(a, u), 'f', ktdefs::unitPrec(3, u)),
                    symbol));
        ++counter;
        if (!(b < top))
            break;
        a = b;
        b = std::min(top, b + d);
    }
    painter->drawText(
        QPoint(int(R.right() + t + 0.5 * h), int(R.y() - 0.5 * h)),
        (projection == 1 ? QStringLiteral("Y [%1]") : QStringLiteral("Z [%1]")).arg(symbol));

    const double right = S.x() + S.width();
    a = S.x();
    b = std::min(right, std::floor((a + d) / d) * d);
    int toggle = 0;
    while (a < right) {
        const double x = R.x() + (a - S.x()) * k, w = (b - a) * k;
        painter->setBrush(brush());
        painter->drawRect(QRectF(x, R.y() - t, w, t));
        painter->drawRect(QRectF(x, R.bottom(), w, t));
        // In projection 4 the horizontal coordinate is written with its sign turned, so layout 5
        // reads -5, and the axis is called Y below.
        const double value = ktdefs::convertFromMeter(projection == 4 ? -a : a, u);
        // Labels stand at the start of a segment and alternate between two rows so that neighbours
        // do not run into each other. The first gets its own precision because the edge is seldom
        // a round value.
        painter->drawText(QPoint(int(x), int(R.bottom() + 2 * t + h * (1 + toggle))),
                          QString::number(value, 'f', ktdefs::unitPrec(a == S.x() ? 3 : 0, u)));
        toggle = 1 - toggle;
        if (!(b < right))
            break;
        ++counter;
        a = b;
        b = std::min(right, b + d);
    }
    QString axis = QStringLiteral("U [%1]");
    if (projection == 1 || projection == 16)
        axis = QStringLiteral("X [%1]");
    else if (projection == 4)
        axis = QStringLiteral("Y [%1]");
    painter->drawText(QPoint(int(R.x() - 3 * h), int(R.bottom() + 2 * t + h)), axis.arg(symbol));
}

// Projects each scanner's position into the layout plane and marks those inside the frame. Motions
// and names are matched by index, and a scanner without a name keeps its marker.
void PDFWeb::plotScannerPositions(bool showNames, QRectF R, std::shared_ptr<QPainter> p)
{
    TicTocHelper timer(QStringLiteral("PlotScannerPositions"));
    std::shared_ptr<vyx::VYXx> index = web->getVYXx();
    if (!index || !p)
        return;
    p->setFont(tableFont);
    const float radius = float(10 * pixelScale);
    const QList<cv::Mat> motions = index->getScanMotions(index->getProjectMotion());
    const QStringList names = index->getScanNames();
    const QRectF S = web->getSRect();
    const double k = R.width() / S.width();
    // Without a projection matrix, x and y are used as they are.
    cv::Mat projection = cv::Mat(layout->getProjectionMatrix());
    if (projection.empty())
        projection = cv::Mat::eye(4, 4, CV_64F);
    const QColor marker = ConfigFileHandler::getInstance()->getQColor(
        QStringLiteral("ScanPosColor1"), QColor(Qt::black));
    for (int i = 0; i < motions.size(); ++i) {
        if (motions[i].empty())
            continue;
        cv::Mat M;
        // The element access and the product below need doubles, whatever type the motion has.
        motions[i].convertTo(M, CV_64F);
        const cv::Mat pos = (cv::Mat_<double>(4, 1) << M.at<double>(0, 3), M.at<double>(1, 3),
                             M.at<double>(2, 3), 1.0);
        const cv::Mat q = projection * pos;
        // Metres from the scene's corner times pixels per metre, with y measured up from the
        // bottom edge. At 59 pixels per metre, a scanner 10 m right and 5 m up lies 590 pixels
        // from the left and 295 above the bottom.
        const QPointF at(R.x() + (q.at<double>(0) - S.x()) * k,
                         R.y() + R.height() - (q.at<double>(1) - S.y()) * k);
        if (!R.contains(at))
            continue;
        p->setPen(layout->getBackColor(false));
        p->setBrush(QBrush(marker, Qt::SolidPattern));
        p->drawEllipse(at, radius, radius);
        if (showNames && i < names.size()) {
            // Shift and rotation add up on the painter, so they must be undone before the next
            // marker.
            p->save();
            p->translate(at.x() + 15 * pixelScale, at.y());
            p->rotate(45);
            p->setBrush(QColor(0, 0, 0, 168));
            p->setPen(QColor(0, 0, 0, 168));
            p->drawText(QPointF(0, 0), names[i]);
            p->restore();
        }
    }
}

// Collects the elements that can be drawn, builds a temporary graphics scene from them and renders
// it over the layout. The rectangles set the size; the scale is only logged.
void PDFWeb::renderElements(std::shared_ptr<ZybFileHandler> file, QRectF R, QRectF S, double scale)
{
    TicTocHelper timer(QStringLiteral("Render Elements vres = %1").arg(0.015));
    qDebug() << "PDFWeb::renderElements scale" << scale;
    // Which elements have an item at all; without any, nothing is built.
    QList<QPair<int, std::shared_ptr<Element>>> work;
    for (const auto &e : file->elements) {
        if (!e)
            continue;
        // A group is replaced by its lines and points, each drawn as an item of its own.
        if (e->getType() == ElementType::VectorizerGroup) {
            for (const auto &line : e->getChildren(ElementType::VecLine, true))
                if (WebItemFactory::has(ElementType::VecLine))
                    work << qMakePair(ElementType::VecLine, line);
            for (const auto &point : e->getChildren(ElementType::VecPoint, true))
                if (WebItemFactory::has(ElementType::VecPoint))
                    work << qMakePair(ElementType::VecPoint, point);
        } else if (WebItemFactory::has(e->getType())) {
            work << qMakePair(e->getType(), e);
        }
    }
    if (work.isEmpty())
        return;

    auto palette = ConfigFileHandler::getInstance()->getColorSetting(layout->getBackColor(false) !=
                                                                     QColor(Qt::white));
    const double tileResolution = file->getTileResolution();
    // Captures by reference, which holds because both ways of calling it below return only after
    // it has finished. The scene owns the items added to it and deletes them at the end.
    auto paint = [&] {
        QGraphicsScene scene;
        for (const auto &entry : work) {
            // Each item gets its own view, set to the projection of its element, so elements of
            // different projections do not share one.
            auto view = std::make_shared<ElementViewAble>();
            view->setViewProjection(entry.second->getProjection());
            view->setViewMatrix(entry.second->getProjectionMatrix());
            WebItemFactory::Context context{view, palette, 0.015, tileResolution};
            QGraphicsItem *item = WebItemFactory::create(entry.first, entry.second, context);
            if (!item)
                continue;
            // Points lie above lines, whatever order they were collected in.
            item->setZValue(entry.first == ElementType::VecPoint ? 1 : 0);
            scene.addItem(item);
            WebItemFactory::notify(entry.first, item, entry.second);
        }
        // The items load their background images in the pyramid cache; the
        // wait is bounded and ends on a stop.
        QElapsedTimer waited;
        waited.start();
        // Events are processed while waiting because this code occupies the thread that would
        // deliver them. When the time is up, the scene is rendered with what has arrived.
        while (!PyramideImageCache::getInstance()->isIdle() && !isTryStop() &&
               waited.elapsed() < kPyramidWaitMs) {
            msleep(25);
            QCoreApplication::processEvents();
        }
        painter->save();
        // Flips y so that the scene points up on the page, which is why the target lies at
        // negative y. A frame from 100 to 500 becomes -500 to -100, and the scene's lowest y lands
        // at 500, the bottom.
        painter->setTransform(QTransform::fromScale(1, -1));
        const QRectF target(R.x(), -R.y() - R.height(), R.width(), R.height());
        painter->setBrush(Qt::NoBrush);
        scene.render(painter.get(), target, S, Qt::KeepAspectRatio);
        painter->restore();
    };
    // Scene items belong to the user-interface thread.
    QCoreApplication *app = QCoreApplication::instance();
    // A blocking queued call to the thread it comes from would wait for itself forever, so on the
    // application's thread, or without an application, the function is called directly.
    if (app && QThread::currentThread() != app->thread())
        QMetaObject::invokeMethod(app, paint, Qt::BlockingQueuedConnection);
    else
        paint();
}
