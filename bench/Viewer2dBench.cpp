// The 2D project view under load: a layout of 20,000 x 20,000 pixels in
// tiles (written as image files, drawn from their pyramids) and 10,000
// annotations of the drawn kinds. Prints the time of a full redraw at
// several zooms, of a pan, and of a model batch that changes every
// annotation, with the number of repaints the batch caused. `--small` runs a
// quarter of the layout and a tenth of the annotations.

#include "PyramideImageCache.h"
#include "elements/ElementAngle.h"
#include "elements/ElementArea.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementText.h"
#include "elements/ElementTile.h"
#include "mvc/MVCBase.h"
#include "views/MVCViewer2d.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>

namespace {

// Counts the view's repaints.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        // False lets the event go on to the viewport; true would swallow it and nothing would be
        // painted.
        return false;
    }
};

// A point on the plane z = 0 as a homogeneous 4 x 1 column, the form in which tile corners and
// annotation points are set.
cv::Mat hom(double x, double y)
{
    return (cv::Mat_<double>(4, 1) << x, y, 0, 1);
}

// Reads the timer without restarting it, so successive calls give growing times and a phase is the
// difference of two.
double msOf(QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// On Linux the value is in kB and covers the whole life of the process. It does not fall again, so
// it is printed once at the end.
long peakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    // Only a default: a platform set in the environment wins, so the same run can be watched on a
    // real display. It has to be set before QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
    QApplication app(argc, argv);
    // Declared before the view and the tiles, so it is destroyed after them and the image files
    // exist as long as anything may read them.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }

    // Has to be a multiple of tilePixels for the tiles to cover the layout: 20000 / 2000 gives 10
    // a side and 100 tiles, the small run 5 a side and 25.
    const int layoutPixels = small ? 10000 : 20000;
    const int tilePixels = 2000;
    const int annotations = small ? 1000 : 10000;
    const double metresPerPixel = 0.01;
    // In metres: 200 for the full layout, 100 for the small one.
    const double side = layoutPixels * metresPerPixel;

    auto section = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    section->setViewProjection(1);
    section->setViewMatrix(cv::Mat::eye(4, 4, CV_64F));

    QElapsedTimer timer;
    timer.start();
    QList<std::shared_ptr<Element>> tiles;
    const int perSide = layoutPixels / tilePixels;
    for (int ty = 0; ty < perSide; ++ty) {
        for (int tx = 0; tx < perSide; ++tx) {
            QImage image(tilePixels, tilePixels, QImage::Format_RGB32);
            // Neighbouring tiles get clearly different hues. The modulo keeps the hue in Qt's
            // range of 0 to 359: tile 9, 9 gives 1152 % 360 = 72.
            image.fill(QColor::fromHsv((tx * 37 + ty * 91) % 360, 120, 200));
            QPainter painter(&image);
            painter.drawText(100, 100, QString("%1 %2").arg(tx).arg(ty));
            // Painting has to be finished before the image is saved.
            painter.end();
            const QString file = dir.filePath(QString("tile_%1_%2.jpg").arg(tx).arg(ty));
            if (!image.save(file, "JPG", 85)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                return 1;
            }
            auto tile = std::make_shared<ElementTile>();
            const double x0 = tx * tilePixels * metresPerPixel;
            // Tile rows count downwards while y grows upwards, so the top edge is measured from
            // the upper side of the layout. In the full layout, tile tx 3, ty 2 has x0 = 60 and y1
            // = 160 and covers x 60 to 80 and y 140 to 160.
            const double y1 = side - ty * tilePixels * metresPerPixel;
            const double w = tilePixels * metresPerPixel;
            cv::Mat corners;
            // The columns are top left, top right, bottom left, bottom right, row by row and not
            // around the outline.
            cv::hconcat(std::vector<cv::Mat>{hom(x0, y1), hom(x0 + w, y1), hom(x0, y1 - w),
                                             hom(x0 + w, y1 - w)},
                        corners);
            tile->setCorners(corners);
            tile->setPixWidth(tilePixels);
            tile->setFileName(file);
            section->addChild(tile);
            tiles << tile;
        }
    }
    std::printf("tiles: %d of %d px written in %.0f ms\n", tiles.size(), tilePixels, msOf(timer));

    // The fixed seed puts the annotations in the same places in every run, so timings can be
    // compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> pos(0, side);
    QList<std::shared_ptr<Element>> notes;
    for (int i = 0; i < annotations; ++i) {
        const double x = pos(rng);
        const double y = pos(rng);
        std::shared_ptr<Element> e;
        // The five kinds take turns, so each makes up a fifth of the annotations: 2,000 in the
        // full run, 200 in the small one.
        switch (i % 5) {
        case 0: {
            auto d = std::make_shared<ElementDist>();
            d->setStartPoint(hom(x, y));
            d->setEndPoint(hom(x + 3, y + 1));
            // The points already lie on z = 0, so the projected ends set below are the same as the
            // ends themselves.
            d->setStartPointProj(hom(x, y));
            d->setEndPointProj(hom(x + 3, y + 1));
            d->setFlags(0x400 | 0x800 | 0x4000);
            e = d;
            break;
        }
        case 1: {
            auto a = std::make_shared<ElementArea>();
            // A square of 2 m whose first corner is repeated at the end to close the outline.
            a->setPolygon(QPolygonF(
                QVector<QPointF>{{x, y}, {x + 2, y}, {x + 2, y + 2}, {x, y + 2}, {x, y}}));
            e = a;
            break;
        }
        case 2: {
            auto t = std::make_shared<ElementText>();
            t->setText(QString("Note %1").arg(i));
            t->setPos(QPointF(x, y));
            e = t;
            break;
        }
        case 3: {
            auto a = std::make_shared<ElementAngle>();
            a->setOriginPoint(QPointF(x, y));
            a->setStartPoint(QPointF(x + 2, y));
            a->setEndPoint(QPointF(x, y + 2));
            a->setFlags(0x400);
            e = a;
            break;
        }
        default: {
            auto h = std::make_shared<ElementHeightPoint>();
            h->setPoint3d(hom(x, y));
            h->setNumber(i);
            h->setInterpolation(2);
            e = h;
            break;
        }
        }
        section->addChild(e);
        notes << e;
    }

    MVCViewer2d view;
    view.setViewType(WTypeStandard);
    view.setViewElement(section);
    view.resize(1600, 1000);
    view.show();
    PaintCounter counter;
    // A graphics view paints on its viewport, so a filter on the view itself would not see these
    // paint events.
    view.viewport()->installEventFilter(&counter);

    timer.restart();
    // The view's side of a model batch, without the model's own bookkeeping.
    const auto batch = [&view](const QList<std::shared_ptr<Element>> &elems) {
        view.beginUpdate(false);
        for (const auto &e : elems) {
            view.updateElement(e);
        }
        view.endUpdate();
    };
    // The view has not seen these elements yet, so this first batch measures making their items;
    // the later batches update items that exist.
    batch(tiles + notes);
    const double made = msOf(timer);
    view.fitInView();
    std::printf("items: %d made in %.0f ms, fitted in %.0f ms more\n", tiles.size() + notes.size(),
                made, msOf(timer) - made);

    timer.restart();
    auto cache = PyramideImageCache::getInstance();
    // The redraws below should time drawing alone, so they wait for the image cache. Events are
    // processed meanwhile, because results handed back through the event loop would otherwise
    // never arrive.
    while (!cache->isIdle()) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QApplication::processEvents();
    std::printf("pyramids: ready in %.0f ms\n", msOf(timer));

    const auto redraw = [&view]() {
        QElapsedTimer t;
        t.start();
        // repaint paints before it returns, whereas update would only queue the painting and the
        // timer would measure next to nothing.
        view.viewport()->repaint();
        return msOf(t);
    };
    // The result is dropped: this redraw takes on the one-off costs that would otherwise fall on
    // the first zoom.
    redraw();
    for (int zoomIn : {0, 2, 8, 32, 128}) {
        // scale multiplies the current transform, so each round starts from the fitted view;
        // otherwise 2 followed by 8 would show 16x. The entry 0 stands for the fitted view itself
        // and is printed as 1x.
        view.fitInView();
        if (zoomIn > 0) {
            view.scale(zoomIn, zoomIn);
            // The scale was changed directly on the view, so its resolution is brought up to date
            // before the redraw and before getViewRes is printed.
            view.updateViewRes();
        }
        // Twice: the first at a new zoom also rebuilds the items' geometry.
        const double first = redraw();
        const double second = redraw();
        std::printf("redraw at %4dx (%.1f mm/px): %.1f ms, again %.1f ms\n",
                    zoomIn == 0 ? 1 : zoomIn, view.getViewRes() * 1000, first, second);
    }

    view.fitInView();
    view.scale(8, 8);
    view.updateViewRes();
    redraw();
    double panTotal = 0;
    const int pans = 20;
    for (int i = 0; i < pans; ++i) {
        const QPointF c = view.getVisibleSceneRect().center();
        // The resolution is in metres per pixel, so 50 pixels at 0.025 m are a step of 1.25 m.
        // Each step starts from the current centre, and the twenty add up to 1,000 pixels in one
        // direction.
        view.centerOn(c + QPointF(view.getViewRes() * 50, 0));
        panTotal += redraw();
    }
    std::printf("pan by 50 px: %.1f ms per step\n", panTotal / pans);

    for (int round = 0; round < 2; ++round) {
        // Toggling the selection changes every annotation in both rounds, the second undoing the
        // first.
        for (const auto &e : notes) {
            e->setSelected(!e->isSelected());
        }
        // Repaints still pending from the pan are not the batch's.
        QApplication::processEvents();
        // Reset only after the pending events have been handled, so the count starts with the
        // batch.
        counter.paints = 0;
        timer.restart();
        batch(notes);
        const double batchMs = msOf(timer);
        // Delivers the paint events that the batch queued. The time before this call is the update
        // alone, the time after it includes the painting, and the counter shows whether the
        // changes were merged into few repaints.
        QApplication::processEvents();
        const double total = msOf(timer);
        std::printf(
            "batch of %d changed annotations: %.0f ms, with its repaint %.0f ms, repaints %d\n",
            notes.size(), batchMs, total, counter.paints);
    }
    std::printf("peak memory: %ld MB\n", peakKb() / 1024);

    // The view is cleared first and the section's links after it, while section, tiles and notes
    // still hold the elements.
    view.clearViewBase();
    section->clearLinks();
    return 0;
}
