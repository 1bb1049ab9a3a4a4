#pragma once

#include "PDFWriter.h"

#include <QFont>
#include <QMap>
#include <QPair>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <memory>

class CImgCache;
class ElementWeb;
class ZybFileHandler;

// The PDF report of a web export: front page, layout information, the
// layout to scale with scale bars, annotations and scanner positions, a table
// of the scan positions and a page per panorama.
class PDFWeb : public PDFWriter
{
    Q_OBJECT

public:
    PDFWeb();
    ~PDFWeb() override;

    // False when the report could not be written; the old file then stays.
    bool writePDF(std::shared_ptr<ElementWeb> web, std::shared_ptr<ZybFileHandler> layout,
                  std::shared_ptr<CImgCache> cache, QString path, QMap<int, QString> panoImages);

    void writeFront();
    void writeLayoutInfo();
    void writeLayouts();
    void writeScanInfo();
    void writeScanImagesSingleSide();

    // Fits the rectangle to the scene at a scale rounded up to one significant
    // digit, keeping its centre; returns the scale denominator.
    double fitPaperRect(QRectF &paper);
    void plotScannerPositions(bool showNames, QRectF paper, std::shared_ptr<QPainter> painter);
    void renderElements(std::shared_ptr<ZybFileHandler> layout, QRectF paper, QRectF scene,
                        double scale);

    // v rounded up to one significant digit: 234.5 gives 300, 0.37 gives 0.4.
    static double niceScale(double v);
    // Scans in name order; scans that share a name each keep a row, in id
    // order, so none is lost behind another.
    static QList<QPair<QString, qint64>> scansByName(const QList<qint64> &ids,
                                                     const QStringList &names);

protected:
    std::shared_ptr<ElementWeb> web;
    std::shared_ptr<ZybFileHandler> layout;
    std::shared_ptr<CImgCache> cache;
    QMap<int, QString> panoImages;

private:
    QRectF pageRect() const;
    void drawScaleBars(const QRectF &paper, double scale);

    double paperFactor = 4;
    double pixelScale = 1;
    QFont titleFont;
    QFont textFont;
    QFont tableFont;
    QFont axisFont;
};
