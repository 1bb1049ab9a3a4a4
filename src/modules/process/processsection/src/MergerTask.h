#pragma once

#include "BaseProcessTask.h"

#include <QImage>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <memory>

class ElementMerger;
class ZybFileHandler;

// The process-wide task that turns a region of a computed layout into a
// stand-alone raster product: a merger (an outline on the layout, cut,
// resampled, decorated and written with its coordinate file, world file and
// exports) or a photo match (a photograph painted over its footprint).
class MergerTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~MergerTask() override;

    static std::shared_ptr<MergerTask> getInstance();

    void run() override;

    void processMerger();
    // Builds, decorates and writes the merger's image; false when nothing
    // was written.
    bool processingReshapeMerger();
    // Whether the merger's image fits into memory and into 2^31 - 1 bytes.
    static bool checkCanBeMerged(std::shared_ptr<ElementMerger> merger,
                                 std::shared_ptr<ZybFileHandler> layout);
    // Pixels outside polygon (image-plane pixels, y upwards, as rect) become
    // the layout's background, with alpha 0 when transparent.
    void cutImage(cv::Mat &image, QPolygonF polygon, QRectF rect, bool transparent);
    // The coordinate text file and, when the setting asks for it, the world
    // file. False only when the coordinate file cannot be written.
    bool writeCoordinateTxtFile();
    void processPhotoMatch();

    // ---- Decorations, drawn into the product in place ----
    // 8-bit images with 1 (grey), 3 (R, G, B) or 4 (B, G, R, A) channels;
    // other types are left as they are. Row 0 is the top edge.

    // Circles at the positions of the section's scans; may replace image by
    // a four-channel copy.
    void drawScanPoses(cv::Mat &image, double pixelSize);
    // Lines every step metres of the layout's active layer.
    void drawCvGrid(std::shared_ptr<ZybFileHandler> layout, cv::Mat image, double downsampling,
                    double step);
    // A scale bar with labels and the credit line in the lower-left corner.
    static void drawCvQtScaler(double pixelSize, bool whiteBackground, cv::Mat image,
                               double downsampling);
    // The logo, fitted into a fifth of the image, 25 pixels from the top and
    // the right edge.
    static void drawCvQtLogo(cv::Mat image, QString path);
    // Copies the pixels of overlay whose alpha is not 0 into image, with the
    // overlay's upper-left pixel at column x, row y; nothing outside image.
    static void drawCvQtImage(cv::Mat image, QImage &overlay, int x, int y);

    // The last product's rectangle in layout pixels, y upwards.
    QRectF getPixelRect() const { return pixelRect; }

private:
    MergerTask();
    // The layout's active layer in pixelRect, fill where no tile lies; false
    // (logged, error code set) where the rectangle misses the layer, memory
    // is short or a tile could not be read.
    bool readLayer(const cv::Scalar &fill, cv::Mat &image);

    QRectF pixelRect;
};
