#pragma once

#include "PDFWriter.h"

#include <QRect>
#include <QRectF>
#include <QRgb>
#include <QVector>

#include <memory>

class CImgCache;
class ElementBaseSection;
class ZybFileHandler;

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

    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<ZybFileHandler> layoutFile;
    std::shared_ptr<CImgCache> imageCache;
    QRect bounds;
};
