#pragma once

#include "CStatus.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPageLayout>
#include <QRectF>
#include <QString>

#include <memory>

class QPainter;
class QPdfWriter;

// The base of the PDF reports: an A4 page at 300 dpi without page margins,
// its painter, eight bold report fonts and the elements every report page
// shares (header with title and logo, footer, grid, metric scale bar, a black
// page when asked). Coordinates are device pixels of the page.
//
// The file is written beside its target and renamed over it when the report
// is finished (closePDF, or the destructor), so a report that fails leaves
// the old file in place.
class PDFWriter : public QObject, public CStatusAdapter
{
    Q_OBJECT

public:
    PDFWriter();
    ~PDFWriter() override;

    // False when the file cannot be opened for writing.
    virtual bool openPDF(QString path, QPageLayout::Orientation orientation);
    // The same on another paper (a QPageSize::PageSizeId) and resolution.
    bool openPDF(QString path, QPageLayout::Orientation orientation, int pageSizeId, int dpi);
    virtual QColor getBackgroundColor();
    virtual void setBackgroundColor(QColor color);

    // Ends painting and puts the file in place; false when no complete file
    // could be written. Later calls return the first call's result.
    bool closePDF();
    // Ends painting and drops what was written, for a report that could not
    // read what it shows: the old file stays in place. closePDF then
    // returns false.
    void discardPDF();

    // The first page exists once the file is open; pass true for every later
    // one. A black background paints the page black and leaves a white pen.
    void startPage(bool newPage);
    void drawHeader(QString title, QString logoPath);
    void drawFooter();
    // Grid lines every scale * step pixels; with border also on the edges.
    // Returns the number of rows.
    double drawGrid(QRectF rect, double scale, double step, bool withBorder);
    // A scale bar of a round length (a power of 5 or 10 metres) near three
    // quarters of the rectangle's width, metric being page pixels per metre.
    void drawScaler(QRectF rect, double metric);
    // Gives every widget below parent a font of family "Tahoma" at pixelSize.
    void setWidgetFonts(QObject *parent, int pixelSize);

    // The bar length in metres for a usable length in metres.
    static double scaleBarLength(double usable);

protected:
    // The full page narrowed by the side margins.
    QRectF contentRect() const;

    QColor background = Qt::white;
    float margin = 0.05f;
    std::shared_ptr<QPdfWriter> writer;
    std::shared_ptr<QPainter> painter;
    double fontScale = 0;
    double fontScale2 = 0;
    QFont fonts[8];

private:
    QString m_target;
    QString m_partial;
    bool m_closed = false;
    bool m_written = false;
};
