/*
 * Writes a landscape PDF report on elevation differences from one layout file: a front page, the
 * layout image and, if there is a delta layer, its coloured image and a statistics page. writePDF
 * leads: it fills imageCache, finds the bounds, opens the file, has one method paint each page,
 * and then closes or discards the file. The page methods rely on section, layoutFile, imageCache,
 * bounds and painter being set up by then. A page that fails is logged and the report goes on, but
 * layers that could not all be read cost the whole report.
 */
#include "PDFDelta.h"

#include "CCommand.h"
#include "CFilterFindBounds.h"
#include "CFilterStatistics.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "ParallelWorkers.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"
#include "projectfiles/ZybFileHandler.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDebug>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPdfWriter>
#include <QStyleFactory>
#include <QTableWidget>
#include <QThread>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <cmath>
#include <mutex>

// Opens the namespace of Qt's chart classes, so that they can be named below without a prefix.
QT_CHARTS_USE_NAMESPACE

namespace {

// Layer bits: or-ed together for the import, used singly to ask for one layer.
constexpr quint64 kLayoutLayer = ktdefs::TCL_LAYOUT;
constexpr quint64 kDeltaLayer = ktdefs::TCL_DELTA;
constexpr quint64 kElevationLayer = ktdefs::TCL_ELEVATION;
// Edge, in layer pixels, of the squares drawLayer works on. Each worker holds about one at a time,
// which as ARGB takes 4 MB, so raising it raises the memory by its square.
constexpr int kBlock = 1000;
// 40 mm and 133 mm at 2480 / 210 pixels per millimetre.
constexpr double kValueIndent = 472.3809523809524;
// Both are fixed pixel counts; unlike the margins they do not follow the page's size.
constexpr double kValueWidth = 1570.6666666666667;

QString statisticText(const char *text)
{
    // Looked up in the context "StatisticTable", not in this class's own, so the texts need their
    // translations under that name.
    return QCoreApplication::translate("StatisticTable", text);
}

// The parent owns the label, so callers keep the pointer only to change the text or to place it in
// a layout.
QLabel *label(QWidget *parent, const char *objectName, const QString &text, bool bold = false)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(objectName));
    if (bold) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    return l;
}

} // namespace

// QRect counts both corners in, so (0, 0) to (-1, -1) has width and height 0. That is the state
// without bounds, for which the size tests in this class look.
PDFDelta::PDFDelta() : bounds(QPoint(0, 0), QPoint(-1, -1))
{}

PDFDelta::~PDFDelta() = default;

// The whole sheet in the writer's pixels, page margins included. Without a writer it is a null
// rectangle, and the areas derived from it are empty too.
QRectF PDFDelta::pageRect() const
{
    return writer ? QRectF(writer->pageLayout().fullRectPixels(writer->resolution())) : QRectF();
}

// The margin is a fraction: once of the width at each side, three times of the height above and
// below. With a margin of 0.05 on a page of 3508 by 2480, the area starts at (175.4, 372) and
// measures 3157.2 by 1736.
QRectF PDFDelta::imageContentRect() const
{
    const QRectF r = pageRect();
    const double m = margin;
    return QRectF(r.x() + m * r.width(), r.y() + 3 * m * r.height(), r.width() - 2 * m * r.width(),
                  r.height() - 6 * m * r.height());
}

// The largest rectangle with the proportions of bounds that fits the content area, centred in it.
// Bounds of 2000 by 500 in an area of 3000 by 1500 have a = 0.25 against 0.5, so the width is
// filled, the height becomes 750 and 375 stay free above and below.
QRectF PDFDelta::imageRect() const
{
    const QRectF c = imageContentRect();
    // Guards the divisions below. The negated comparison also catches a width that is not a
    // number.
    if (bounds.width() <= 0 || bounds.height() <= 0 || !(c.width() > 0))
        return c;
    const double a = double(bounds.height()) / bounds.width();
    QSizeF size;
    if (a > c.height() / c.width())
        size = QSizeF(c.height() / a, c.height());
    else
        size = QSizeF(c.width(), c.width() * a);
    return QRectF(c.x() + (c.width() - size.width()) / 2, c.y() + (c.height() - size.height()) / 2,
                  size.width(), size.height());
}

// White for a plain white section background, black for any other and when there is no section.
// The page methods put it at entry 0 of their colour tables, where it colours the cells of value
// 0.
QRgb PDFDelta::noDataColour() const
{
    return section && section->getBackground() == QColor(Qt::white) ? qRgba(255, 255, 255, 255)
                                                                    : qRgba(0, 0, 0, 255);
}

// Returns whether the finished report was closed successfully. The output is not touched before
// openPDF, so a failed import or a read fault found early leaves an existing report alone.
bool PDFDelta::writePDF(std::shared_ptr<ElementBaseSection> element)
{
    section = element;
    if (!section)
        return false;
    TicTocHelper timer(QStringLiteral("PDF Delta"));
    const QString input = section->getOutputFile();
    const QString output = section->getPDFFilePath();
    qDebug() << "Input : " << input;
    qDebug() << "Output: " << output;

    layoutFile = std::make_shared<ZybFileHandler>();
    if (!layoutFile->readXMLFile(input)) {
        qWarning() << Q_FUNC_INFO << " Failed to read ZYB File";
        return false;
    }
    imageCache = CImgCacheFactory::getInstance()->createCache();
    {
        // The braces end this link with the import, before the bounds search sets up its own.
        StatusSlaveHelper link(this, imageCache);
        if (!imageCache->importZYBFile(layoutFile, kLayoutLayer | kDeltaLayer | kElevationLayer,
                                       true)) {
            qWarning() << Q_FUNC_INFO << " Failed to import ELEV_Layer";
            return false;
        }
    }
    // A block outside the layers is left to the page; one in a tile that
    // could not be read is no such block, nor are bounds found around it,
    // and a report showing either does not replace the last.
    const CImgCache::FaultWatch watch(*imageCache);
    // True once a read fault has occurred since the watch was made, and then also sets the task's
    // error code. It is asked twice: before the PDF is opened, when nothing has to be undone, and
    // after the last page, when the file must be discarded.
    const auto readFailed = [&] {
        const quint32 code = watch.errorCode();
        if (code != 0) {
            qWarning() << "PDFDelta::writePDF"
                       << "the layout's layers could not all be read; no report" << output;
            setErrorCode(code);
        }
        return code != 0;
    };
    {
        auto find = std::make_shared<CFilterFindBounds>(QStringLiteral("FindBounds"));
        StatusSlaveHelper link(this, find);
        auto command = std::make_shared<CCommand>(imageCache, CommandType::Plain);
        find->setSourceLayer(kElevationLayer);
        find->setIgnorer(CImgCache::getDefaultIgnorer(kElevationLayer));
        find->threshold = int(ConfigFileHandler::getInstance()->getInt(
            QStringLiteral("PDF-DrawImageBoundsCut"), 100));
        // A failed search leaves bounds as they are; if they are empty, the layout's tiles are
        // used below.
        if (find->compute(command))
            bounds = find->bounds;
    }
    if (bounds.width() <= 0 || bounds.height() <= 0) {
        // Without elevations the layout's tiles give the extent.
        qint64 x0, y0, x1, y1;
        const QSize t = imageCache->getTileSize(kLayoutLayer);
        // Tile numbers become pixels with both ends inclusive: tiles 2 to 4 of width 1000 give
        // columns 2000 to 4999. An area whose ends are reversed is not used.
        if (imageCache->getArea(x0, y0, x1, y1, kLayoutLayer, QRectF()) && x0 <= x1 && y0 <= y1)
            bounds = QRect(QPoint(int(x0 * t.width()), int(y0 * t.height())),
                           QPoint(int((x1 + 1) * t.width() - 1), int((y1 + 1) * t.height() - 1)));
    }
    qDebug() << "Bound Rect (ELEV-Layer): " << bounds;
    if (readFailed())
        return false;

    setBackgroundColor(section->getPDFBackground());
    if (!openPDF(output, QPageLayout::Landscape)) {
        // Pages painted into nothing would report a report that does not exist.
        qWarning() << Q_FUNC_INFO << "Open PDF Failed" << output;
        return false;
    }
    // A QPdfWriter starts with a page of its own, so only the later calls pass true.
    startPage(false);
    if (!writeFront())
        qWarning() << "Write Front Failed";
    startPage(true);
    if (!writeLayout())
        qWarning() << "Write Layout Failed";
    // Without a delta layer the report ends after two pages.
    if (imageCache->hasLayer(kDeltaLayer)) {
        startPage(true);
        if (!writeDelta())
            qWarning() << "Write Delta Failed";
        startPage(true);
        if (!writeStats())
            qWarning() << "Write Stats Failed";
    }
    // Painting reads further tiles, so a fault may first show now, while the file can still be
    // dropped.
    if (readFailed()) {
        discardPDF();
        return false;
    }
    return closePDF();
}

// Places the title at 0.2 and the list at 0.4 of the page's height. Captions and values are drawn
// as two columns whose row offsets must agree, so a change to one has to be made to the other.
bool PDFDelta::writeFront()
{
    qDebug() << "PDF: Write Front Page";
    drawHeader(QStringLiteral("Project"), section->getLogoPath());
    const QRectF r = pageRect();
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height(), m = margin;

    painter->setFont(fonts[0]);
    painter->drawText(QRectF(QPointF(int(x + m * w), int(y + 0.2 * h)), r.bottomRight()),
                      Qt::AlignLeft | Qt::AlignTop, section->getTitle());

    painter->setFont(fonts[2]);
    painter->setPen(QPen(Qt::gray));
    painter->setBrush(QBrush(Qt::white, Qt::SolidPattern));
    // Measured against the writer, not the screen, because a font's height in pixels depends on
    // the device's resolution.
    const double line = QFontMetrics(fonts[2], writer.get()).height();
    const QRectF labels(x + m * w, y + 0.4 * h, w - 2 * m * w, h - 0.5 * h);
    const Qt::Alignment topLeft = Qt::AlignLeft | Qt::AlignTop;
    painter->drawText(labels, topLeft, tr("Acquisition Team:"));
    painter->drawText(labels.adjusted(0, 1.2 * line, 0, 0), topLeft, tr("Acquisition Date:"));
    painter->drawText(labels.adjusted(0, 3.6 * line, 0, 0), topLeft, tr("Comments:"));

    const QRectF values(labels.x() + kValueIndent, labels.y(), kValueWidth, labels.height());
    painter->drawText(values, topLeft, QStringLiteral("%1").arg(section->getTeam()));
    // A single day is printed once; for a span the first date goes without its year, as in "03.05.
    // to 07.05.2021".
    const QDate from = section->getDateFrom(), to = section->getDateTo();
    const QString dates =
        from == to
            ? QStringLiteral("%1").arg(from.toString("dd.MM.yyyy"))
            : QStringLiteral("%1 to %2").arg(from.toString("dd.MM."), to.toString("dd.MM.yyyy"));
    painter->drawText(values.adjusted(0, 1.2 * line, 0, 0), topLeft, dates);
    // The comment is the one value that wraps, within the width of the value column; it comes
    // last, so it can grow downwards.
    painter->drawText(values.adjusted(0, 3.6 * line, 0, 0), topLeft | Qt::TextWordWrap,
                      section->getComment());
    drawFooter();
    return true;
}

// Draws grid, scale bar and border over the image, so it has to follow drawLayer. The border comes
// last and lies on top. gridStep is in metres.
void PDFDelta::drawImageFrame(double gridStep)
{
    const QRectF content = imageContentRect();
    const QRectF image = imageRect();
    const double resolution = layoutFile->getTileResolution();
    qDebug() << "Base   : " << image.width() << " in PDF metric";
    qDebug() << "ImageW : " << bounds.width() << " in px";
    qDebug() << "ImageW : " << resolution * bounds.width() << " in m";
    qDebug() << "Resolut: " << resolution << " in m/px";
    // Page pixels per metre. An image 3000 wide that shows 6000 pixels of 0.005 m covers 30 m, so
    // the scale is 100. Empty bounds or a resolution of 0 give no finite scale, and the tests
    // below then leave out grid and bar.
    const double scale = image.width() / (resolution * bounds.width());
    const bool whitePage = getBackgroundColor() == QColor(Qt::white);
    const bool blackPage = getBackgroundColor() == QColor(Qt::black);
    if (section->getGrid() && std::isfinite(scale) && scale > 0) {
        // At 128 of 255 the lines are half transparent and the image shows through. Grid and scale
        // bar are white unless the page is white, while the border is black unless the page is
        // black; on a grey page the two therefore differ.
        painter->setPen(QPen(QBrush(whitePage ? QColor(0, 0, 0, 128) : QColor(255, 255, 255, 128)),
                             1, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        drawGrid(content, scale, gridStep, true);
    }
    if (section->getScaleBar() && std::isfinite(scale) && scale > 0) {
        painter->setPen(QPen(QBrush(whitePage ? Qt::black : Qt::white), 1, Qt::SolidLine,
                             Qt::RoundCap, Qt::BevelJoin));
        drawScaler(content, scale);
    }
    painter->setPen(QPen(QBrush(blackPage ? Qt::white : Qt::black), 1.5, Qt::SolidLine,
                         Qt::RoundCap, Qt::RoundJoin));
    // Without this, drawRect would fill the frame with the brush in use and cover the image.
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(content);
}

bool PDFDelta::writeLayout()
{
    TicTocHelper timer(QStringLiteral("PDF: Write Layout Page"));
    drawHeader(section->getName(), section->getLogoPath());
    // The grey table maps the layer's values to shades, but entry 0 is given up for cells without
    // data.
    QVector<QRgb> table = ktdefs::grayColorTable();
    table[0] = noDataColour();
    // A layer that cannot be drawn is only logged; the page still gets its frame and footer.
    if (!drawLayer(kLayoutLayer, imageRect(), bounds, table))
        qWarning() << " No Layout Layer to draw found";
    drawImageFrame(1.0);
    drawFooter();
    return true;
}

bool PDFDelta::writeDelta()
{
    TicTocHelper timer(QStringLiteral("PDF: Write Delta Page"));
    drawHeader(section->getName(), section->getLogoPath());
    QLinearRamp ramp;
    ramp.fromStyleSheet(section->getColorRamp());
    double min = 0, max = 0;
    ramp.getRange(min, max);
    // The ramp's 255 colours and the one put in front make 256, one for each 8-bit value: 0 shows
    // as no data and a value v takes ramp colour v - 1.
    QVector<QRgb> table = ramp.getColorTable(section->isDiscrete(), 255);
    table.prepend(noDataColour());
    if (!drawLayer(kDeltaLayer, imageRect(), bounds, table))
        qWarning() << " No Delta Folder to draw found";
    drawImageFrame(ConfigFileHandler::getInstance()->getDouble(QStringLiteral("GridStep"), 10));
    const QRectF r = pageRect();
    const double m = margin;
    // The bar goes into the band left free below the image. With a margin of 0.05 and a page
    // height of 2400, the image area ends at 2040 and the bar runs from 2080 to 2160, which leaves
    // the rest to its labels.
    drawColorBar(QRectF(r.x() + m * r.width(),
                        r.y() + r.height() - 2 * m * r.height() - r.height() / 30,
                        r.width() - 2 * m * r.width(), r.height() / 30));
    drawFooter();
    return true;
}

// Cuts area into squares of kBlock pixels, has workers load, colour and shrink them side by side,
// and paints each into its place in paperBox. False means that nothing was drawn because layer,
// type, painter, area or table did not serve. True does not promise every square: empty ones are
// left out and the page shows there.
bool PDFDelta::drawLayer(quint64 layer, QRectF paperBox, QRect area, QVector<QRgb> colourTable)
{
    TicTocHelper timer(QStringLiteral("PDFDelta::drawLayer"));
    qDebug() << "Layer      : " << ktdefs::layerTypeNames(layer);
    qDebug() << "PaperBox   : " << paperBox;
    qDebug() << "TC Rec     : " << area;
    if (writer) {
        qDebug() << "ResDPI     : " << writer->resolution();
        qDebug() << "PageSizeMM : " << writer->pageLayout().fullRect(QPageLayout::Millimeter);
    }
    qDebug() << "Inch       : " << paperBox.width() / 25.4;
    if (!imageCache || !imageCache->hasLayer(layer)) {
        qWarning() << "Layer: " << layer << " ... not available";
        return false;
    }
    const int type = imageCache->determineLayerType(layer);
    // Single-channel layers are coloured through colourTable; three-channel ones already carry
    // their colours and do not use the table except for the fill.
    if (type != CV_8UC1 && type != CV_8UC3) {
        qWarning() << " Type not supported";
        return false;
    }
    if (!painter || area.width() <= 0 || area.height() <= 0 || colourTable.isEmpty())
        return false;
    const QRgb back = colourTable[0];
    qDebug() << "Back: " << qRed(back) << qGreen(back) << qBlue(back);
    const cv::Scalar fill = type == CV_8UC1 ? cv::Scalar(qRed(back))
                                            : cv::Scalar(qRed(back), qGreen(back), qBlue(back), 0);

    const int W = area.width(), H = area.height();
    QList<QPair<int, int>> blocks;
    // Both loops run one step past the last needed square: a width of 2500 gives i from 0 to 3.
    // Square 3 would start at 3000, beyond the edge, so its share t below is negative and it is
    // dropped.
    for (int i = 0; i <= (W + kBlock - 1) / kBlock; ++i)
        for (int j = 0; j <= (H + kBlock - 1) / kBlock; ++j)
            blocks << qMakePair(i, j);
    // Size of a full square on paper: 2500 pixels shown on a width of 1250 give 500 for each 1000
    // pixels.
    const double bw = paperBox.width() / W * kBlock, bh = paperBox.height() / H * kBlock;
    // The exclusive top edge: the bounds hold their top row.
    const int top = area.bottom() + 1;
    // Guards the counter begun and the painter, which the workers share.
    std::mutex lock;
    int begun = 0;
    // Leaves one processor free, but uses at least one worker.
    const int threads = std::max(1, QThread::idealThreadCount() - 1);
    runWorkers(threads, [&](int worker, int workers) {
        // The squares are dealt out by stride, so no queue is needed: of three workers, worker 1
        // takes squares 1, 4, 7 and so on.
        for (int k = worker; k < blocks.size(); k += workers) {
            const int i = blocks[k].first, j = blocks[k].second;
            int started;
            {
                std::lock_guard<std::mutex> guard(lock);
                started = ++begun;
            }
            // Reported outside the lock: the status calls up to the masters.
            setStatus(tr("Plot images"), float(started), float(blocks.size()));
            // Layer rows count upwards and paper rows downwards, so j = 0 is the topmost strip.
            // For rows 0 to 2499, top is 2500 and j = 0 covers rows 1500 to 2499; j = 2 starts at
            // -500, and its lower half is cut off below.
            const QRectF rect(area.left() + kBlock * i, top - kBlock * (j + 1), kBlock, kBlock);
            QImage image = cv::Mat2QImage(imageCache->getRect(layer, rect, true, fill));
            if (image.isNull()) {
                qDebug() << "PDFDelta::drawLayer"
                         << " Image is empty";
                continue;
            }
            if (image.format() == QImage::Format_Indexed8 ||
                image.format() == QImage::Format_Grayscale8) {
                // Once the values are indices, setting the table colours every pixel without a
                // loop: value v shows as colourTable[v].
                image = image.convertToFormat(QImage::Format_Indexed8);
                image.setColorTable(colourTable);
            }
            // The colours are resolved before the shrinking, because smoothing has to average
            // colours and not table indices.
            image = image.convertToFormat(QImage::Format_ARGB32);
            QRectF paper(paperBox.x() + i * bw, paperBox.y() + j * bh, bw, bh);
            // Page pixels per image pixel, the smaller of both directions. At 500 by 500 for a
            // square of 1000 the image is halved, which keeps the PDF small; a square that would
            // have to grow is passed on as it is and stretched by drawImage.
            const double d = std::min(bh / image.height(), bw / image.width());
            if (d < 1)
                image = image.scaled(int(image.width() * d), int(image.height() * d),
                                     Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // A square shrunk to less than a pixel becomes a null image, which has nothing to
            // paint.
            if (image.isNull())
                continue;
            const double right = paperBox.x() + paperBox.width();
            const double bottom = paperBox.y() + paperBox.height();
            // A square hanging over the right edge loses the same share of its image and of its
            // paper, so the scale stays. With bw = 500 and 250 left, t is 0.5 and half the columns
            // remain. If not even one column fits, the square is dropped.
            if (paper.x() + paper.width() > right) {
                const double t = (right - paper.x()) / bw;
                const int cols = int(std::floor(image.width() * t));
                if (cols < 1)
                    continue;
                image = image.copy(0, 0, cols, image.height());
                paper.setWidth(paper.width() * t);
            }
            // The same cut at the lower edge; a square in the corner passes through both.
            if (paper.y() + paper.height() > bottom) {
                const double t = (bottom - paper.y()) / bh;
                const int rows = int(std::floor(image.height() * t));
                if (rows < 1)
                    continue;
                image = image.copy(0, 0, image.width(), rows);
                paper.setHeight(paper.height() * t);
            }
            // A painter must not be used by two threads at once, so only the painting is done one
            // by one; loading and scaling above ran in parallel.
            std::lock_guard<std::mutex> guard(lock);
            painter->drawImage(paper, image);
        }
    });
    return true;
}

// Draws the legend of the delta page: the ramp, a faint mark where the difference is zero, and a
// label for each stop. save and restore keep its pens, brush and font from reaching what is drawn
// next.
void PDFDelta::drawColorBar(QRectF rect)
{
    QLinearRamp ramp;
    ramp.fromStyleSheet(section->getColorRamp());
    double min = 0, max = 0;
    ramp.getRange(min, max);
    // The shift goes only into the printed numbers; positions along the bar do not depend on it.
    const double s = section->getBaseShift();
    const int n = ramp.count();
    qDebug() << "min/Max: " << min << " " << max;
    painter->save();
    if (section->isDiscrete()) {
        qDebug() << "Draw Discrete";
        // Goes from right to left, each rectangle starting at the bar's left edge and covering
        // part of the one before. With stops at 0, 0.5 and 1, k = 2 fills the whole bar in the
        // colour of stop 1, then k = 1 covers the left half in that of stop 0. In the reverse
        // order the widest would hide the others.
        for (int k = n - 1; k >= 1; --k) {
            painter->setBrush(QBrush(ramp.getStop(k - 1, false).second, Qt::SolidPattern));
            painter->drawRect(QRectF(rect.x(), rect.y(),
                                     rect.width() * ramp.getStop(k, false).first, rect.height()));
        }
    } else {
        qDebug() << "Draw Interpolated";
        QLinearGradient gradient(rect.left(), 0, rect.right(), 0);
        // Uses the stops' relative positions, since a gradient accepts only places from 0 to 1.
        for (int k = 0; k < n; ++k)
            gradient.setColorAt(ramp.getStop(k, false).first, ramp.getStop(k, false).second);
        painter->fillRect(rect, gradient);
    }
    painter->setBrush(Qt::NoBrush);
    painter->setFont(fonts[6]);
    const QFontMetricsF metrics(fonts[6], writer.get());
    const double L = 1.2 * metrics.height();
    const double bottom = rect.y() + rect.height();
    const double range = max - min;
    // Text is drawn from its left end, so half its width is taken off to centre it on x.
    auto centred = [&](double x, double baseline, const QString &text) {
        painter->drawText(QPointF(x - metrics.horizontalAdvance(text) / 2, baseline), text);
    };
    // Where zero lies within the ramp: -0.02 to 0.06 gives 0.25. A ramp without extent gives -1,
    // which fails the next test, as does a ramp that does not contain zero. The label there is the
    // shift itself, since zero plus shift is what the scale shows.
    const double v = range != 0 ? -min / range : -1;
    if (v >= 0 && v <= 1) {
        painter->setPen(
            QPen(QBrush(QColor(0, 0, 0, 128)), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const int x = int(rect.x() + v * rect.width());
        painter->drawLine(QPointF(x, bottom), QPointF(x, bottom + 0.25 * L));
        centred(x, int(bottom + L), QStringLiteral("%1").arg(s, 0, 'f', 4));
    }
    painter->setPen(QPen(QBrush(getBackgroundColor() == QColor(Qt::black) ? Qt::white : Qt::black),
                         1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (int i = 0; i < n; ++i) {
        const double value = s + ramp.getStop(i, true).first;
        // Only the last label names the unit, which keeps the others short.
        const QString text = i == n - 1 ? QStringLiteral("%1 m").arg(value, 0, 'f', 4)
                                        : QStringLiteral("%1").arg(value, 0, 'f', 4);
        // The shift is taken off again, leaving the stop's own place in the ramp. If the ramp has
        // no extent, the stops all land at the left end instead of dividing by 0.
        const double p = range != 0 ? (value - (s + min)) / range : 0;
        const int x = int(rect.x() + p * rect.width());
        painter->drawLine(QPointF(x, bottom), QPointF(x, bottom + L / 3));
        // Neighbouring labels alternate between two heights so that close stops do not print over
        // each other; both lie below the zero label at L.
        centred(x, i % 2 ? int(bottom + 1.5 * L) : int(bottom + 2 * L), text);
    }
    painter->restore();
}

// The widgets of the statistics page: a form laid out as the desktop's
// statistics panel, whose value labels, bin table and chart the steps fill.
struct PDFDelta::StatisticsForm
{
    // Owns the whole widget tree. The pointers below are borrowed from it and become invalid when
    // it is destroyed.
    std::unique_ptr<QWidget> form;
    QLabel *values[5] = {};
    QHBoxLayout *chartRow = nullptr;
    QWidget *graph = nullptr;
    QTableWidget *table = nullptr;
};

// Builds the page as widgets that are never shown, then paints them. The order counts: the table
// must exist before fonts are set for the form, and the texts must be in place before
// paintStatisticsForm fits the columns. If the statistics fail, the page is still painted, with a
// count of 0 and "#" for the other values, and the result is false.
bool PDFDelta::writeStats()
{
    qDebug() << "PDF: Write Statistic Page";
    drawHeader(tr("Statistics"), section->getLogoPath());
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        // The page is a widget tree; without a widget application there is
        // none to paint, and creating one would end the process.
        qWarning() << Q_FUNC_INFO << "no widget application for the statistics page";
        drawFooter();
        return false;
    }
    auto stats = std::make_shared<CFilterStatistics>(QStringLiteral("Statistics"));
    stats->setSourceLayer(kElevationLayer);
    stats->setIgnorer(CImgCache::getDefaultIgnorer(kElevationLayer));
    stats->setHistogramHalfSize(10);
    const bool computed =
        stats->compute(std::make_shared<CCommand>(imageCache, CommandType::Plain));
    const cv::Mat bins = stats->valueHistogram;
    qDebug().noquote() << "ErrorBins" << cv::mat2QString(bins);

    StatisticsForm f;
    makeStatisticsForm(f);
    addStatisticsTable(f);
    styleStatisticsForm(f);
    // The count is handed on because the bins' percentages are shares of it.
    const int count = fillStatisticValues(f, *stats, computed);
    fillStatisticBins(f, bins, stats->valueBinWidth, count);
    paintStatisticsForm(f);
    drawFooter();
    return computed;
}

void PDFDelta::makeStatisticsForm(StatisticsForm &f)
{
    f.form.reset(new QWidget());
    QWidget *form = f.form.get();
    // A named style keeps the page from depending on the desktop's own look.
    form->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    form->setWindowTitle(statisticText("Form"));
    // A first size only; paintStatisticsForm sets the one used on the page.
    form->resize(442, 399);
    auto *horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    auto *verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout_2"));
    horizontalLayout->addLayout(verticalLayout);
    verticalLayout->addWidget(label(form, "l_5", statisticText("General statistics:"), true));
    auto *grid = new QGridLayout();
    grid->setObjectName(QStringLiteral("gridLayout_2"));
    verticalLayout->addLayout(grid);
    struct Row
    {
        const char *name, *value, *formula;
        const char *caption, *formulaText;
    };
    // The order of these rows fixes the index in f.values, which fillStatisticValues uses by
    // number: count, mean, RMS, average, standard deviation. Reordering them here would put the
    // numbers beside the wrong captions.
    const Row rows[] = {
        {"l_1", "l_valid", "label_6", "Valid measurements:", "#"},
        {"label", "l_mean", "label_2", "Mean difference:", "μ = Σ(dZ) / #"},
        {"l_2", "l_rms", "label_3", "RMS-Error:", "rms =√(Σ(dZ²) / #)"},
        {"l_3", "l_average", "label_4", "Average-Error:", "ave = Σ(|dZ|) / #"},
        {"l_4", "l_std", "label_5", "Standard deviation:", "σ = √(Σ((dZ-μ)²) / (#-1))"}};
    for (int i = 0; i < 5; ++i) {
        grid->addWidget(label(form, rows[i].name, statisticText(rows[i].caption)), i, 1);
        // The placeholder stays visible for a value that is not filled in later.
        f.values[i] = label(form, rows[i].value, QStringLiteral("#"));
        grid->addWidget(f.values[i], i, 3);
        grid->addWidget(label(form, rows[i].formula, statisticText(rows[i].formulaText)), i, 4);
    }
    // An empty label that serves as space between the two parts.
    verticalLayout->addWidget(label(form, "l_7", QString()));
    verticalLayout->addWidget(label(form, "l_6", statisticText("Error distribution"), true));
    f.chartRow = new QHBoxLayout();
    f.chartRow->setObjectName(QStringLiteral("horizontalLayout_2"));
    verticalLayout->addLayout(f.chartRow);
    // An empty holder for now: it takes its place at the left of the row before the table is
    // added, and addStatisticsChart fills it once the bins are known.
    f.graph = new QWidget(form);
    f.graph->setObjectName(QStringLiteral("w_graph2d"));
    f.graph->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    f.chartRow->addWidget(f.graph);
}

// The bin table beside the chart, in the chart's row.
void PDFDelta::addStatisticsTable(StatisticsForm &f)
{
    auto *table = new QTableWidget(f.form.get());
    table->setObjectName(QStringLiteral("table"));
    table->setColumnCount(5);
    const char *headers[] = {"Bin", "Min [m]", "Max [m]", "Points [#]", "[%]"};
    for (int c = 0; c < 5; ++c) {
        auto *item = new QTableWidgetItem(statisticText(headers[c]));
        item->setBackground(QColor(192, 192, 192));
        table->setHorizontalHeaderItem(c, item);
    }
    // Paper cannot be scrolled, so the bars would only take room from the cells.
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setAutoScroll(false);
    table->setShowGrid(true);
    table->horizontalHeader()->setVisible(true);
    table->horizontalHeader()->setCascadingSectionResizes(true);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setMinimumSectionSize(16);
    table->verticalHeader()->setStretchLastSection(false);
    f.chartRow->addWidget(table);
    f.table = table;
}

void PDFDelta::styleStatisticsForm(StatisticsForm &f)
{
    // Runs after the table has been added, so its fonts are covered along with those of the
    // labels; the chart comes later and sets its axis fonts itself.
    setWidgetFonts(f.form.get(), 45);
    const bool blackPage = getBackgroundColor() == QColor(Qt::black);
    // A style sheet on the form passes down to the widgets inside it. A black page gets white
    // text; any other gets black text on white.
    f.form->setStyleSheet(
        blackPage ? QStringLiteral("QWidget\n{\n color: #FFFFFF; background-color: #000000;\n}")
                  : QStringLiteral("QWidget\n{\n color: #000000; background-color: #FFFFFF;\n}"));
}

// The count, mean, RMS, average and standard deviation in the user's unit;
// returns the count (0 when nothing was computed).
int PDFDelta::fillStatisticValues(StatisticsForm &f, CFilterStatistics &stats, bool computed)
{
    const ktdefs::UNITS unit = ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
    const int decimals = ktdefs::unitPrec(4, unit, 1);
    const QString symbol = ktdefs::unit2shortQString(unit);
    // Takes a value in metres and gives it in the user's unit, with the unit's symbol in brackets.
    auto length = [&](double metres) {
        return QStringLiteral(" %1 [%2]")
            .arg(ktdefs::convertFromMeter(metres, unit, 1), 0, 'f', decimals)
            .arg(symbol);
    };
    // A count of 0 stands for statistics that were not computed, and it makes fillStatisticBins
    // print 0 percent instead of dividing.
    const int count = computed ? stats.getCount() : 0;
    f.values[0]->setText(QStringLiteral(" %1").arg(count));
    if (computed) {
        f.values[1]->setText(length(stats.getMean()));
        f.values[2]->setText(length(stats.getRms()));
        f.values[3]->setText(length(stats.getAve()));
        f.values[4]->setText(length(stats.getStd()));
    }
    return count;
}

// A table row and a bar per bin of the histogram (its centres in row 0, its
// counts in row 1), the bounds lifted by the section's base shift.
void PDFDelta::fillStatisticBins(StatisticsForm &f, const cv::Mat &bins, double binWidth, int count)
{
    const double s = section->getBaseShift();
    const double b = binWidth;
    // Any other shape or type, an empty matrix included, counts as no bins, so the reads below
    // stay within two rows of doubles.
    const int binCount = bins.rows == 2 && bins.type() == CV_64F ? bins.cols : 0;
    f.table->setRowCount(binCount);
    QList<qreal> counts;
    QStringList categories;
    double largest = 0;
    for (int i = 0; i < binCount; ++i) {
        const double centre = bins.at<double>(0, i), n = bins.at<double>(1, i);
        // The bounds lie half a bin either side of the centre: shift 1.5, centre 0.02 and width
        // 0.01 print as 1.5150 and 1.5250. The last cell is the share of all points: 25 of 200
        // give 12.500.
        const QStringList cells = {
            QStringLiteral("%1").arg(i + 1),
            QStringLiteral("%1").arg(s + centre - b / 2, 0, 'f', 4),
            QStringLiteral("%1").arg(s + centre + b / 2, 0, 'f', 4),
            QStringLiteral("%1").arg(qint64(n)),
            QStringLiteral("%1").arg(count > 0 ? n * 100 / count : 0.0, 0, 'f', 3)};
        for (int c = 0; c < 5; ++c)
            f.table->setItem(i, c, new QTableWidgetItem(cells[c]));
        // The bars take the same values and numbers as the rows, so bar 3 belongs to row 3 of the
        // table.
        counts << n;
        categories << QStringLiteral("%1").arg(i + 1);
        largest = std::max(largest, n);
    }
    addStatisticsChart(f, counts, categories, largest);
}

// Each object passes to the next as owner: the set to the series, the series and axes to the
// chart, the chart to the view, and the view through the layout to f.graph. The form therefore
// frees them all.
void PDFDelta::addStatisticsChart(StatisticsForm &f, const QList<qreal> &counts,
                                  const QStringList &categories, double largest)
{
    auto *set = new QBarSet(QString());
    for (const qreal n : counts)
        *set << n;
    auto *series = new QBarSeries();
    series->append(set);
    auto *chart = new QChart();
    chart->addSeries(series);
    chart->setTitle(QString());
    const QColor axisColour = section->getBackground() == QColor(Qt::white) ? Qt::black : Qt::white;
    auto *axisX = new QBarCategoryAxis();
    axisX->append(categories);
    axisX->setLabelsFont(QFont(QStringLiteral("Arial"), 10));
    axisX->setLabelsAngle(45);
    axisX->setLabelsColor(axisColour);
    axisX->setLinePenColor(axisColour);
    axisX->setTitleText(tr("Bin"));
    // The axis is added to the chart before the series is attached to it, because a series can be
    // attached only to an axis its chart already has.
    chart->addAxis(axisX, Qt::AlignBottom);
    series->attachAxis(axisX);
    auto *axisY = new QValueAxis();
    axisY->setLabelsFont(QFont(QStringLiteral("Arial"), 10));
    axisY->setLabelsAngle(0);
    axisY->setLabelsColor(axisColour);
    axisY->setLinePenColor(axisColour);
    // Starts at 0 so that the bars' heights compare as the counts do; the largest bin reaches the
    // top.
    axisY->setRange(0, largest);
    axisY->setTitleText(tr("Points [#]"));
    chart->addAxis(axisY, Qt::AlignLeft);
    series->attachAxis(axisY);
    auto *view = new QChartView(chart);
    view->setRenderHint(QPainter::Antialiasing);
    auto *graphLayout = new QHBoxLayout(f.graph);
    graphLayout->addWidget(view);
}

// The form laid into the page's content below the header.
void PDFDelta::paintStatisticsForm(StatisticsForm &f)
{
    const QRectF r = pageRect();
    const double m = margin;
    // Starts at the height of imageContentRect but ends two margins above the page's end instead
    // of three, since no colour bar has to fit below.
    const QRect content(int(r.x() + m * r.width()), int(r.y() + 3 * m * r.height()),
                        int(r.width() - 2 * m * r.width()), int(r.height() - 5 * m * r.height()));
    f.form->adjustSize();
    // Gives the form its size in page pixels, so it is painted without scaling. It comes after
    // adjustSize, which would otherwise shrink the form to its preferred size.
    f.form->setGeometry(content);
    // Fitted only now, when fonts and cell texts are final.
    f.table->resizeColumnsToContents();
    f.table->resizeRowsToContents();
    painter->save();
    // Paints the form into the PDF without ever showing it; save and restore keep the painter's
    // state for the footer.
    f.form->render(painter.get(), content.topLeft(), QRegion(),
                   QWidget::DrawWindowBackground | QWidget::DrawChildren);
    painter->restore();
}
