/*
 * Builds the PDF report page by page: front page, layout data, the layout drawing, then on request
 * a table of scan positions and a page per panorama. writePDF must run first, because the page
 * methods draw with the web element, layout, fonts and open writer it stores. Each page method
 * puts its header first and its footer last and places its content by fractions of the printable
 * rectangle, so the same code serves each paper size. A fault while the layout is read discards
 * the whole document, while a missing scan index only drops the scan pages.
 */
#include "PDFWeb.h"

#include "CImgCache.h"
#include "VYXx.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/ZybFileHandler.h"

#include <QDebug>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Blank border as a fraction of the page's width and height: 0.05 on a page 1000 pixels wide
// leaves 50 pixels on each side.
const double kMargin = 0.05;

ktdefs::UNITS globalUnit()
{
    return ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
}

} // namespace

PDFWeb::PDFWeb() = default;

// Pairs ids and names by position up to the shorter list, so an id without a name gets no entry.
// With ids 7 and 3 both named A, the result is A/3, then A/7.
QList<QPair<QString, qint64>> PDFWeb::scansByName(const QList<qint64> &ids,
                                                  const QStringList &names)
{
    QList<QPair<QString, qint64>> list;
    for (int i = 0; i < ids.size() && i < names.size(); ++i)
        list << qMakePair(names[i], ids[i]);
    // The id decides between equal names, which keeps the row order the same from one report to
    // the next.
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    return list;
}

PDFWeb::~PDFWeb() = default;

// The printable area in pixels at the writer's resolution, the unit all drawing here uses. It is a
// null rectangle until openPDF has made the writer.
QRectF PDFWeb::pageRect() const
{
    if (!writer)
        return QRectF();
    return writer->pageLayout().paintRectPixels(writer->resolution());
}

bool PDFWeb::writePDF(std::shared_ptr<ElementWeb> webElement,
                      std::shared_ptr<ZybFileHandler> layoutFile,
                      std::shared_ptr<CImgCache> tileCache, QString path, QMap<int, QString> images)
{
    web = webElement;
    layout = layoutFile;
    cache = tileCache;
    panoImages = images;
    if (!web || !layout) {
        qWarning() << "PDFWeb::writePDF"
                   << "no web element or layout";
        return false;
    }
    // The layout page divides by this rectangle's width and height and walks from its lower to its
    // upper edge, so a rectangle drawn backwards is turned the right way round first.
    web->setSRect(web->getSRect().normalized());

    int format = web->getPaperFormat();
    // An index outside the list falls back to the default. The pages that print the paper name
    // repeat this test, so that the name agrees with the size opened here.
    if (format < 0 || format >= ktdefs::PAPER_FORMATS.size())
        format = ElementPDFAdapter::DEFAULT_PAPER_FORMAT;
    const int dpi = web->getDPI() > 0 ? web->getDPI() : 300;
    setBackgroundColor(web->getBackground().isValid() ? web->getBackground() : QColor(Qt::white));
    if (!openPDF(path, QPageLayout::Landscape, ktdefs::PAPER_PAGESIZE_IDS[format], dpi))
        return false;

    // The divisor grows by the square root of 2 per format index, as paper sides shrink from one
    // size to the next: index 0 gives 1, index 2 gives 2, index 4 gives 4. At index 4 the title
    // font is 100 / 4 = 25 points.
    paperFactor = std::pow(std::sqrt(2.0), format);
    // Sizes bar thickness, scanner markers and name offsets on the layout page, so these keep
    // their proportion to the paper when resolution or format changes.
    pixelScale = double(dpi / ktdefs::PDF_DPIS.first()) / paperFactor;
    // Binding the font to the writer makes its metrics come out in page pixels, which the line
    // spacing below relies on. The lower limit of 1 is there because QFont needs a positive point
    // size.
    auto font = [this](double size) {
        return QFont(QFont(QStringLiteral("Arial"), std::max(1, int(size)), 75, false),
                     writer.get());
    };
    titleFont = font(100 / paperFactor);
    fonts[0] = font(50 / paperFactor);
    textFont = font(50 / paperFactor);
    tableFont = font(30 / paperFactor);
    axisFont = font(30 / paperFactor);
    fonts[6] = font(30 / paperFactor);

    startPage(false);
    writeFront();
    startPage(true);
    writeLayoutInfo();
    startPage(true);
    {
        // A block of the layout that could not be read is not left out of
        // the page: the report fails and the old one stays.
        std::optional<CImgCache::FaultWatch> watch;
        // The watch needs a cache to refer to. Without one, writeLayouts draws an empty layout
        // page and the report goes on.
        if (cache)
            watch.emplace(*cache);
        writeLayouts();
        // The code has to be read before the watch leaves its scope, and ahead of the scan pages,
        // so no further work goes into a report that is dropped.
        if (const quint32 code = watch ? watch->errorCode() : 0u) {
            qWarning() << Q_FUNC_INFO << "the layout could not all be read; no report" << path;
            discardPDF();
            setErrorCode(code);
            return false;
        }
    }
    if (web->getPDFInfo())
        writeScanInfo();
    if (web->getPanoViewType() != 0)
        writeScanImagesSingleSide();
    // A stop merely ends the loops of the page methods, so this call is still reached after one.
    return closePDF();
}

// Draws back to front: the faded thumbnail, then the title, then the label and value columns over
// it.
void PDFWeb::writeFront()
{
    TicTocHelper timer(QStringLiteral("PDFWeb::writeFront"));
    drawHeader(QString(), web->getLogoPath());
    const QRectF P = pageRect();
    const double x0 = P.x(), y0 = P.y(), W = P.width(), H = P.height(), m = kMargin;

    const QImage thumb(layout->getThumbnail(true));
    if (!thumb.isNull()) {
        const double w = W * (1 - 2 * m);
        // The right half of the area inside the margins, from 15% to 90% of the height. On a page
        // of 1000 by 1000 pixels it starts at (500, 150) and is 450 wide and 750 high.
        const QRectF box(x0 + m * W + w / 2, y0 + 3 * m * H, w / 2, H * (1 - 5 * m));
        QImage image = thumb;
        // Both steps only shrink and keep the proportions, so after the height step the width
        // still fits. A small thumbnail keeps its size.
        if (image.width() > box.width())
            image = image.scaledToWidth(int(box.width()), Qt::SmoothTransformation);
        if (image.height() > box.height())
            image = image.scaledToHeight(int(box.height()), Qt::SmoothTransformation);
        // Clip and opacity must end with the image, or the texts that follow would be cut off and
        // faded too.
        painter->save();
        painter->setClipRect(box);
        painter->setOpacity(0.33);
        painter->drawImage(QPoint(int(box.x()), int(box.bottom() - image.height())), image);
        painter->restore();
    }

    painter->setFont(titleFont);
    painter->drawText(QRectF(QPointF(int(x0 + m * W), int(y0 + 0.2 * H)), P.bottomRight()),
                      Qt::AlignLeft | Qt::AlignTop, web->getTitle());

    painter->setFont(textFont);
    painter->setPen(Qt::gray);
    painter->setBrush(QBrush(Qt::white, Qt::SolidPattern));
    const int h = QFontMetrics(textFont).height();
    QRectF labels(x0 + m * W, y0 + 0.4 * H, W * (1 - 2 * m), 0.5 * H);
    QRectF values = labels;
    // Values share the labels' top edge but start 30% further in. Both rectangles have to be moved
    // together to stay on one line.
    values.setLeft(labels.left() + 0.3 * labels.width());
    const int flags = Qt::AlignLeft | Qt::AlignTop;
    painter->drawText(labels, flags, tr("Acquisition Team:"));
    painter->drawText(values, flags | Qt::TextWordWrap, web->getTeam());
    labels.translate(0, 1.2 * h);
    values.translate(0, 1.2 * h);
    painter->drawText(labels, flags, tr("Acquisition Date:"));
    const QDate from = web->getDateFrom(), to = web->getDateTo();
    // A single day is written once. A range gives the year only at its end, and two unset dates
    // count as equal and leave the field empty.
    const QString dates = from == to ? from.toString(QStringLiteral("dd.MM.yyyy"))
                                     : QStringLiteral("%1 to %2")
                                           .arg(from.toString(QStringLiteral("dd.MM.")),
                                                to.toString(QStringLiteral("dd.MM.yyyy")));
    painter->drawText(values, flags, dates);
    labels.translate(0, 2.4 * h);
    values.translate(0, 2.4 * h);
    painter->drawText(labels, flags, tr("Comments:"));
    painter->drawText(values, flags | Qt::TextWordWrap, web->getComment());
    drawFooter();
}

void PDFWeb::writeLayoutInfo()
{
    TicTocHelper timer(QStringLiteral("PDFWeb::writeLayoutInfo"));
    drawHeader(tr("Layout Information"), web->getLogoPath());
    const QRectF P = pageRect();
    const double m = kMargin;
    painter->setFont(textFont);
    painter->setPen(Qt::gray);
    painter->setBrush(QBrush(Qt::white, Qt::SolidPattern));
    const double h = QFontMetricsF(textFont).height();
    const ktdefs::UNITS u = globalUnit();
    const QString symbol = ktdefs::unit2shortQString(u);
    auto conv = [u](double v) { return ktdefs::convertFromMeter(v, u); };

    QString view;
    // The codes are the ones the layout page tests when it names its axes. A code without a case,
    // such as 2, reads Custom.
    switch (layout->getProjection()) {
    case 1:
        view = QStringLiteral("Top");
        break;
    case 4:
        view = QStringLiteral("Left");
        break;
    case 8:
        view = QStringLiteral("Right");
        break;
    case 16:
        view = QStringLiteral("Front");
        break;
    case 32:
        view = QStringLiteral("Back");
        break;
    default:
        view = QStringLiteral("Custom");
    }
    const QRectF S = web->getSRect();
    int format = web->getPaperFormat();
    if (format < 0 || format >= ktdefs::PAPER_FORMATS.size())
        format = ElementPDFAdapter::DEFAULT_PAPER_FORMAT;
    // Labels and values are matched by index, so an entry added to one list needs its partner in
    // the other. The empty pair leaves a blank line before the paper data.
    const QStringList labels = {tr("ZYB file version:"), tr("View:"),        tr("Full tiles size:"),
                                tr("Resolution:"),       tr("Scan radius:"), QString(),
                                tr("Paper size:"),       tr("Paper DPI:")};
    const QStringList values = {
        QStringLiteral("%1").arg(layout->getVersion()),
        view,
        QStringLiteral("%1 x %2 [%3]").arg(conv(S.width())).arg(conv(S.height())).arg(symbol),
        QStringLiteral("%1 [%2]").arg(conv(layout->getTileResolution())).arg(symbol),
        QStringLiteral("%1 [%2]").arg(conv(layout->getScanRange())).arg(symbol),
        QString(),
        ktdefs::PAPER_FORMATS[format],
        QStringLiteral("%1 dpi").arg(web->getDPI())};
    // Labels start at the left margin and values end at half the usable width: on a page 1000
    // pixels wide, at 50 and 500.
    const double w = P.width() * (1 - 2 * m);
    for (int i = 0; i < labels.size(); ++i) {
        const double y = P.y() + 3 * m * P.height() + i * 1.2 * h;
        painter->drawText(QRectF(P.x() + m * P.width(), y, w, 1.2 * h), Qt::AlignLeft, labels[i]);
        painter->drawText(QRectF(P.x() + m * P.width(), y, w / 2, 1.2 * h), Qt::AlignRight,
                          values[i]);
    }
    drawFooter();
}

// Pages are opened only when a row needs one, so an index without scans adds no empty table page.
void PDFWeb::writeScanInfo()
{
    TicTocHelper timer(QStringLiteral("PDFWeb::writeScanInfo"));
    std::shared_ptr<vyx::VYXx> index = web->getVYXx();
    if (!index)
        return;
    const QRectF P = pageRect();
    const double m = kMargin;
    const QRectF table(P.x() + m * P.width(), P.y() + 3 * m * P.height(), P.width() * (1 - 2 * m),
                       P.height() * (1 - 5 * m));
    painter->setFont(tableFont);
    const int h = QFontMetrics(tableFont).height();
    const QList<qint64> ids = index->getScanIDs();
    const QList<cv::Mat> motions = index->getScanMotions(index->getProjectMotion());
    const ktdefs::UNITS u = globalUnit();
    const QString symbol = ktdefs::unit2shortQString(u);
    const QString deg = QString(QChar(0x00b0));
    // Column widths as shares of the table: 0.05 + 0.35 + 6 * 0.1 makes 1, so the row fills it
    // exactly. Widening one column means narrowing another.
    const double fractions[9] = {0.05, 0.35, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0};
    const QStringList heads = {tr("Scan #"),
                               tr("Scan Name"),
                               tr("Pos X [%1]").arg(symbol),
                               tr("Pos Y [%1]").arg(symbol),
                               tr("Pos Z [%1]").arg(symbol),
                               tr("Omega (%1)").arg(deg),
                               tr("Phi (%1)").arg(deg),
                               tr("Kappa (%1)").arg(deg)};
    // Header and rows both take their cells from here, which keeps the columns aligned.
    auto cells = [&](double y, double height) {
        QList<QRectF> list;
        double x = table.x();
        for (int c = 0; c < 8; ++c) {
            list << QRectF(x, y, fractions[c] * table.width(), height);
            x += fractions[c] * table.width();
        }
        return list;
    };
    int row = 0;
    bool pageOpen = false;
    // Resets the row counter, so a row position computed before the call is no longer valid after
    // it. Font and pen are set again after the header is drawn.
    auto newPage = [&] {
        startPage(true);
        drawHeader(QStringLiteral("Scan Information"), web->getLogoPath());
        painter->setFont(tableFont);
        painter->setPen(Qt::black);
        painter->setBrush(QBrush(QColor(168, 168, 168), Qt::SolidPattern));
        const QList<QRectF> head = cells(table.y(), 1.2 * h);
        for (int c = 0; c < 8; ++c) {
            painter->drawRect(head[c]);
            painter->drawText(head[c], Qt::AlignCenter, heads[c]);
        }
        painter->setPen(Qt::darkGray);
        row = 0;
        pageOpen = true;
    };
    const int prec = ktdefs::unitPrec(3, u);
    for (const auto &scan : scansByName(index->getScanIDs(), index->getScanNames())) {
        if (isTryStop())
            break;
        // Rows run in name order but motions follow the id list, so the position is looked up
        // again. It is also the number printed in the first column.
        const int i = ids.indexOf(scan.second);
        const cv::Mat M = i >= 0 && i < motions.size() ? motions[i] : cv::Mat();
        double omega = 0, phi = 0, kappa = 0;
        if (!M.empty())
            cv::rotation2Angles(M, omega, phi, kappa);
        // Rows are 1.2 line heights tall at a pitch of 1.8. With a line height of 10, the heading
        // covers 0 to 12 and rows start at 18, 36, 54; a row that would pass the table's bottom
        // goes to a new page.
        const double y = table.y() + 1.8 * h * (row + 1);
        if (!pageOpen || y + 1.2 * h > table.bottom()) {
            if (pageOpen)
                drawFooter();
            newPage();
        }
        const QList<QRectF> c = cells(table.y() + 1.8 * h * (row + 1), 1.2 * h);
        painter->setBrush(
            QBrush(row % 2 == 0 ? QColor(225, 225, 225) : QColor(Qt::white), Qt::SolidPattern));
        for (const QRectF &cell : c)
            painter->drawRect(cell);
        painter->drawText(c[0], Qt::AlignCenter, QStringLiteral("%1 ").arg(i));
        painter->drawText(c[1], Qt::AlignLeft | Qt::AlignVCenter,
                          QStringLiteral("  %1").arg(scan.first));
        // A scan without a motion keeps its row with number and name, and its position and angles
        // stay blank.
        if (!M.empty()) {
            // The translation is the fourth column of the matrix, read as doubles, so the motions
            // must have that element type.
            for (int k = 0; k < 3; ++k)
                painter->drawText(
                    c[2 + k], Qt::AlignRight | Qt::AlignVCenter,
                    QStringLiteral("%1 ").arg(ktdefs::convertFromMeter(M.at<double>(k, 3), u), 3,
                                              'f', prec));
            const double angles[3] = {omega, phi, kappa};
            for (int k = 0; k < 3; ++k)
                painter->drawText(
                    c[5 + k], Qt::AlignRight | Qt::AlignVCenter,
                    QStringLiteral("%1 ").arg(ktdefs::convertFromMeter(angles[k], 7), 3, 'f', 3));
        }
        ++row;
    }
    // Closes the last page. Earlier ones got their footer at the page break.
    if (pageOpen)
        drawFooter();
}

// Gives a page to each used scan whose image can be loaded, in name order. The image is loaded
// before the page is started, so an unreadable one leaves no blank page.
void PDFWeb::writeScanImagesSingleSide()
{
    TicTocHelper timer(QStringLiteral("PDFWeb::writeScanImagesSingleSide"));
    std::shared_ptr<vyx::VYXx> index = web->getVYXx();
    if (!index)
        return;
    const QRectF P = pageRect();
    const double m = kMargin, W = P.width(), H = P.height();
    const double hh = 0.15 * H;
    const double L = W * (1 - 2 * m);
    // A box twice as wide as high, centred below a strip of 15% of the height. For 1000 by 700
    // pixels: width 900, height 450, and (630 - 105 - 450) / 2 = 37 below the strip, so its top is
    // at 142.
    const QRectF box(P.x() + m * W, P.y() + hh + int((H * (1 - 2 * m) - hh - L / 2) / 2), L, L / 2);
    const QList<qint64> used = web->getUsedScans();
    for (const auto &scan : scansByName(index->getScanIDs(), index->getScanNames())) {
        if (isTryStop())
            break;
        const qint64 id = scan.second;
        if (!used.contains(id) || index->getScanDataType(id) == 2 || !panoImages.contains(int(id)))
            continue;
        QImage image(panoImages.value(int(id)));
        if (image.isNull())
            continue;
        startPage(true);
        drawHeader(QStringLiteral("Scan ") + QString::number(id) + QStringLiteral(": ") +
                       scan.first,
                   web->getLogoPath());
        painter->setFont(textFont);
        painter->setPen(Qt::black);
        painter->setBrush(QBrush(Qt::black, Qt::SolidPattern));
        // The black rectangle reaches q pixels beyond the image on each side and shows as a frame.
        // Pages less than 600 pixels high get q = 0.
        const int q = int(H / 600);
        painter->drawRect(box.adjusted(-q, -q, q, q));
        // Only wide images are reduced, to at least the box width despite the cut to a whole
        // number. The draw call then stretches either kind to the box.
        if (box.width() < image.width())
            image = image.scaledToWidth(int(L + 1), Qt::SmoothTransformation);
        painter->drawImage(box, image);
        drawFooter();
    }
}
