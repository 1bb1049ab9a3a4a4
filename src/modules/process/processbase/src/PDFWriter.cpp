/*
 * Paints report pages with a QPainter on a QPdfWriter and turns the finished partial file into the
 * report. A successful openPDF comes first, since it creates the writer, the painter and the fonts
 * that the drawing methods share; without a painter these draw nothing. Header and footer take
 * their positions as fractions of contentRect, so they follow paper size and resolution, while
 * grid and scale bar work inside a rectangle the caller gives. Whichever of closePDF and
 * discardPDF runs first settles the outcome through m_closed, and a later openPDF starts afresh.
 */
#include "PDFWriter.h"

#include "foundation/ktdefsLists.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QWidget>

#include <cmath>
#include <cstdio>

namespace {

const QColor kRuleColor(86, 139, 183);

QPen rulePen(double h)
{
    // The width follows the page height: an A4 portrait page at 300 dpi is about 3508 pixels high,
    // which gives a rule of nearly 9 pixels.
    return QPen(QBrush(kRuleColor), h / 400.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

} // namespace

PDFWriter::PDFWriter() = default;

PDFWriter::~PDFWriter()
{
    // A report still open is finished here; after a discard, m_closed makes this call do nothing,
    // so the dropped file does not come back.
    closePDF();
}

QColor PDFWriter::getBackgroundColor()
{
    return background;
}

void PDFWriter::setBackgroundColor(QColor color)
{
    background = color;
}

bool PDFWriter::openPDF(QString path, QPageLayout::Orientation orientation)
{
    return openPDF(path, orientation, QPageSize::A4, 300);
}

bool PDFWriter::openPDF(QString path, QPageLayout::Orientation orientation, int pageSizeId, int dpi)
{
    qDebug() << "PDF: Open" << QPageSize::name(QPageSize::PageSizeId(pageSizeId)) << "PDF with "
             << dpi << " dpi";
    qDebug() << "PDF Path: " << path;
    // Checked before any member changes, so a refused second open leaves the names and state of
    // the running report intact.
    if (writer) {
        qWarning() << Q_FUNC_INFO << "a report is open already:" << m_target;
        return false;
    }
    m_target = path;
    m_partial = path + QStringLiteral(".partial");
    m_closed = false;
    m_written = false;

    writer = std::make_shared<QPdfWriter>(m_partial);
    const QString title = QCoreApplication::translate("PDFWriter", "%1 Report")
                              .arg(QCoreApplication::applicationName());
    writer->setTitle(title);
    writer->setObjectName(title);
    writer->setPageOrientation(orientation);
    writer->setPageSize(QPageSize(QPageSize::PageSizeId(pageSizeId)));
    writer->setResolution(dpi);
    writer->setPageMargins(QMarginsF(0, 0, 0, 0));

    painter = std::make_shared<QPainter>();
    // Page size, resolution and margins are set before this call because it begins the first page.
    // On failure m_closed is set with m_written false, so closePDF reports false, and the empty
    // writer lets openPDF be tried again.
    if (!painter->begin(writer.get())) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path;
        painter.reset();
        writer.reset();
        QFile::remove(m_partial);
        m_closed = true;
        return false;
    }
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                            QPainter::SmoothPixmapTransform);

    // This comes to about 4, and the point sizes below are cut to whole numbers: base 50 gives
    // 12.5 and becomes 12, base 30 gives 7.5 and becomes 7.
    fontScale = std::pow(std::sqrt(2.0), 4.0);
    fontScale2 = 4.0 / fontScale;
    const int bases[8] = {100, 50, 50, 30, 20, 10, 30, 30};
    for (int i = 0; i < 8; ++i) {
        QFont font(QStringLiteral("Arial"), int(bases[i] / fontScale), QFont::Bold, false);
        // Tying the font to the writer makes its point size resolve at the writer's dpi instead of
        // the screen's.
        fonts[i] = QFont(font, writer.get());
    }
    return true;
}

bool PDFWriter::closePDF()
{
    if (m_closed)
        return m_written;
    m_closed = true;
    if (!painter || !writer)
        return false;
    // The painter ends and goes before the device it paints on, and both are gone before the file
    // is measured and renamed, so no open handle or unwritten data remains.
    const bool ended = painter->end();
    painter.reset();
    writer.reset();
    const QFileInfo partial(m_partial);
    // The rename is reached only when painting ended well and the partial file is not empty.
    // QFile::rename would refuse a target that already exists.
    m_written = ended && partial.exists() && partial.size() > 0 &&
                std::rename(QFile::encodeName(m_partial).constData(),
                            QFile::encodeName(m_target).constData()) == 0;
    if (!m_written) {
        qWarning() << Q_FUNC_INFO << "the report could not be written:" << m_target;
        QFile::remove(m_partial);
    }
    return m_written;
}

void PDFWriter::discardPDF()
{
    // Once closePDF has run, the finished file and its result stay as they are.
    if (m_closed)
        return;
    m_closed = true;
    m_written = false;
    if (painter)
        painter->end();
    painter.reset();
    writer.reset();
    QFile::remove(m_partial);
}

QRectF PDFWriter::contentRect() const
{
    if (!writer)
        return QRectF();
    // Only the sides are narrowed: with a margin of 0.05, a page 2480 pixels wide gives x = 124
    // and a width of 2232, at full height.
    const QRectF page = writer->pageLayout().fullRectPixels(writer->resolution());
    const double m = margin;
    return QRectF(page.x() + m * page.width(), page.y(), page.width() - 2 * m * page.width(),
                  page.height());
}

void PDFWriter::startPage(bool newPage)
{
    if (!writer || !painter)
        return;
    writer->setPageMargins(QMarginsF(0, 0, 0, 0));
    if (newPage)
        writer->newPage();
    // Any other background colour paints nothing here.
    if (background == QColor(Qt::black)) {
        const QRect page = writer->pageLayout().fullRectPixels(writer->resolution());
        painter->setPen(QPen(Qt::black));
        painter->setBrush(QBrush(Qt::black, Qt::SolidPattern));
        painter->drawRect(page);
        painter->setPen(QPen(Qt::white));
    }
}

void PDFWriter::drawHeader(QString title, QString logoPath)
{
    if (!painter)
        return;
    const QRectF r = contentRect();
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    painter->save();
    painter->setPen(rulePen(h));
    painter->drawLine(QPointF(int(x), int(y + 0.1 * h)), QPointF(int(x + w), int(y + 0.1 * h)));

    painter->setFont(fonts[0]);
    painter->setPen(QColor(64, 64, 64));
    painter->setBrush(QBrush(QColor(64, 64, 64), Qt::SolidPattern));
    painter->drawText(QRectF(int(x), int(y + 0.04 * h), int(w), int(0.055 * h)),
                      Qt::AlignLeft | Qt::AlignBottom, title);

    QImage logo;
    if (!logoPath.isEmpty())
        logo = QImage(logoPath);
    // An empty path and an unreadable image both end up here with the built-in logo.
    if (logo.isNull())
        logo = QImage(ktdefs::LOGO_1024);
    if (!logo.isNull() && logo.height() > 0) {
        double bh = 0.08 * h;
        double bw = float(logo.width()) / float(logo.height()) * bh;
        const double right = x + w;
        const double bottom = y + 0.01 * h + bh;
        // The height is scaled first because it needs the old width. With w = 2232 and h = 3508, a
        // 4:1 logo starts at about 1123 by 281 and shrinks to about 670 by 167, still resting on
        // the same bottom edge.
        if (bw > 0.3 * w) {
            bh *= 0.3 * w / bw;
            bw = 0.3 * w;
        }
        painter->drawImage(QRectF(right - bw, bottom - bh, bw, bh), logo);
    }
    painter->restore();
}

// Unlike drawHeader, this does not save the painter's state: the grey pen and fonts[6] stay set
// for whatever is drawn next.
void PDFWriter::drawFooter()
{
    if (!painter)
        return;
    const QRectF r = contentRect();
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    const double m = margin;
    painter->setFont(fonts[0]);
    painter->setBrush(QBrush());
    painter->setPen(rulePen(h));
    painter->drawLine(QPointF(int(x), int(y + h - m * h)), QPointF(int(x + w), int(y + h - m * h)));

    const QImage logo(ktdefs::LOGO_256);
    if (!logo.isNull() && logo.height() > 0) {
        QRectF box(QPointF(x + w - 0.09 * h, y + h - 0.9 * m * h), QPointF(x + w, y + h));
        // The box is twice as wide as high, so a wider logo loses height and a narrower one loses
        // width. Both setters keep the top left corner, so a square logo stays at the box's left
        // edge.
        const double aspect = double(logo.width()) / logo.height();
        if (aspect > box.width() / box.height())
            box.setHeight(box.width() / aspect);
        else
            box.setWidth(box.height() * aspect);
        painter->drawImage(box, logo);
    }

    painter->setFont(fonts[6]);
    painter->setPen(QColor(192, 192, 192));
    const QString text =
        QStringLiteral("Created by %1 (www.%2)")
            .arg(QCoreApplication::applicationName(), QCoreApplication::organizationDomain());
    painter->drawText(QRectF(QPointF(int(x), int(y + h - 0.9 * m * h)),
                             QPointF(int(x + w), int(y + h - 0.5 * m * h))),
                      Qt::AlignCenter, text);
}

double PDFWriter::drawGrid(QRectF rect, double scale, double step, bool withBorder)
{
    const double g = scale * step;
    // Only whole cells count. A 220 by 120 rectangle with scale 10 and step 5 has cells of 50
    // pixels, so c = 4 and r = 2; without border the vertical lines fall at 50, 100 and 150. Scale
    // and step must not be zero.
    const int c = int(std::floor((rect.width() / scale) / step));
    const int r = int(std::floor((rect.height() / scale) / step));
    if (painter) {
        const int first = withBorder ? 0 : 1;
        const int lastC = withBorder ? c : c - 1;
        const int lastR = withBorder ? r : r - 1;
        for (int i = first; i <= lastC; ++i)
            painter->drawLine(QPointF(rect.x() + i * g, rect.y()),
                              QPointF(rect.x() + i * g, rect.y() + rect.height()));
        for (int j = first; j <= lastR; ++j)
            painter->drawLine(QPointF(rect.x(), rect.y() + j * g),
                              QPointF(rect.x() + rect.width(), rect.y() + j * g));
    }
    return r;
}

// Takes the larger of the highest power of 5 and the highest power of 10 that fit: 60 gives 25,
// 110 gives 100, 0.3 gives 0.2. Zero, negative, infinite and NaN input gives 0.
double PDFWriter::scaleBarLength(double usable)
{
    if (!(usable > 0) || !std::isfinite(usable))
        return 0;
    // The small allowance keeps exact powers (25 m) from rounding down a step.
    const double five = std::pow(5.0, std::floor(std::log(usable) / std::log(5.0) + 1e-12));
    const double ten = std::pow(10.0, std::floor(std::log10(usable) + 1e-12));
    return std::max(five, ten);
}

void PDFWriter::drawScaler(QRectF rect, double metric)
{
    qDebug() << "RectF  : " << rect;
    qDebug() << "Metric : " << metric;
    if (!painter || !(metric > 0))
        return;
    // Pixels become metres for the rounding and then pixels again: a width of 1200 at 10 pixels
    // per metre leaves 90 m usable, so the bar is 25 m or 250 pixels long.
    const double b = scaleBarLength(0.75 * rect.width() / metric) * metric;
    const double x0 = rect.x() + 10;
    const double yb = rect.y() + rect.height();
    painter->drawLine(QPointF(x0, yb - 21), QPointF(x0 + b, yb - 21));
    painter->drawLine(QPointF(x0, yb - 31), QPointF(x0 + b, yb - 31));
    // Six long ticks bound five sections, each split by four short ticks; the last pass adds only
    // the end tick and its label. A 25 m bar is labelled every 5 m.
    for (int i = 0; i <= 5; ++i) {
        const double xi = x0 + i * b / 5;
        painter->drawLine(QPointF(xi, yb - 21), QPointF(xi, yb - 51));
        if (i < 5)
            for (int j = 1; j <= 4; ++j)
                painter->drawLine(QPointF(xi + j * b / 25, yb - 21),
                                  QPointF(xi + j * b / 25, yb - 31));
        painter->drawText(QPointF(xi, yb - 61),
                          QStringLiteral("%1 m").arg((i * b / 5) / metric, 0, 'g', -1));
    }
}

void PDFWriter::setWidgetFonts(QObject *parent, int pixelSize)
{
    if (!parent)
        return;
    // The search goes through all levels below parent but leaves out parent itself. Changing a
    // copy of each widget's font keeps its weight and style.
    for (QWidget *widget : parent->findChildren<QWidget *>()) {
        QFont font = widget->font();
        font.setFamily(QStringLiteral("Tahoma"));
        font.setPixelSize(pixelSize);
        widget->setFont(font);
    }
}
