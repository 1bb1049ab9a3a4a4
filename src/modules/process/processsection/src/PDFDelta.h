#pragma once

#include "PDFWriter.h"

#include <QList>
#include <QRect>
#include <QRectF>
#include <QRgb>
#include <QStringList>
#include <QVector>

#include <memory>

class CFilterStatistics;
class CImgCache;
class ElementBaseSection;
class ZybFileHandler;
namespace cv {
class Mat;
}

// The PDF report of a computed layout: a front page with the acquisition
// data, the layout image and, when the layout has a delta layer, the delta
// image with its colour bar and a page of statistics of the elevation
// differences. Landscape A4 pages painted from a cache of their own, which
// reads the layout file's layout, delta and elevation layers.
class PDFDelta : public PDFWriter
{
    Q_OBJECT

public:
    PDFDelta();
    ~PDFDelta() override;

    // The whole report. False when the layout file cannot be read, its layers
    // cannot be loaded, or the PDF cannot be opened or completed; a failed
    // report leaves an older file of the same name in place.
    virtual bool writePDF(std::shared_ptr<ElementBaseSection> section);

    bool writeFront();
    bool writeLayout();
    bool writeDelta();
    bool writeStats();

    // Paints one cache layer (8-bit grey through colourTable, or 8-bit RGB)
    // of bounds (layer pixels) into paperBox (page pixels).
    bool drawLayer(quint64 layer, QRectF paperBox, QRect bounds, QVector<QRgb> colourTable);
    void drawColorBar(QRectF rect);

    // The valid pixels of the elevation layer, in layer pixels.
    QRect getBounds() const { return bounds; }

private:
    QRectF pageRect() const;
    // Content of the layout and delta pages, and the image centred in it.
    QRectF imageContentRect() const;
    QRectF imageRect() const;
    // The page's first colour-table entry: the section's background as
    // opaque white or opaque black.
    QRgb noDataColour() const;
    // Grid, scale bar and frame over the image page's content.
    void drawImageFrame(double gridStep);

    // The steps of the statistics page, in the order writeStats takes them.
    struct StatisticsForm;
    static void makeStatisticsForm(StatisticsForm &f);
    static void addStatisticsTable(StatisticsForm &f);
    void styleStatisticsForm(StatisticsForm &f);
    static int fillStatisticValues(StatisticsForm &f, CFilterStatistics &stats, bool computed);
    void fillStatisticBins(StatisticsForm &f, const cv::Mat &bins, double binWidth, int count);
    void addStatisticsChart(StatisticsForm &f, const QList<qreal> &counts,
                            const QStringList &categories, double largest);
    void paintStatisticsForm(StatisticsForm &f);

    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<ZybFileHandler> layoutFile;
    std::shared_ptr<CImgCache> imageCache;
    QRect bounds;
};
