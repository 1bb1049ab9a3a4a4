#include "CConvertProcessor.h"

#include "CCommand.h"
#include "CCommandScanData.h"
#include "CSplitter.h"
#include "VYXchunk.h"
#include "foundation/KillProcessHelper.h"
#include "matrix/matrixIO.h"

#include <QDebug>
#include <QPainter>

#include <cmath>

CConvertProcessor::CConvertProcessor() = default;

CConvertProcessor::~CConvertProcessor()
{
    wait();
}

void CConvertProcessor::print()
{
    CBase::print();
    qDebug() << "AccScan: " << currentScanId;
}

void CConvertProcessor::updatePreview(std::shared_ptr<vyx::ScanLineBlock> block, QImage &preview)
{
    if (!block || preview.isNull() || (block->reflectance.empty() && block->color.empty()))
        return;
    const QImage image =
        cv::Mat2QImage(block->color.empty() ? cv::Mat(block->reflectance) : cv::Mat(block->color));
    if (image.isNull() || block->rows <= 0 || block->cols <= 0)
        return;
    const double s = block->rows > block->cols ? double(preview.height()) / block->rows
                                               : double(preview.width()) / block->cols;
    const QRectF target(std::floor(block->colStart * s + 0.5),
                        std::floor(block->rowStart * s + 0.5), std::ceil(image.width() * s),
                        std::ceil(image.height() * s));
    // Scaled onto a non-premultiplied image, every pixel went through the
    // painter's general conversions: most of the time of a small scan. The
    // previews are opaque (filled, then painted with opaque layers), and an
    // opaque pixel has the same bytes premultiplied or not: the preview's
    // bytes are painted as premultiplied, from a premultiplied layer.
    QImage opaque;
    QImage *canvas = &preview;
    if (preview.format() == QImage::Format_ARGB32) {
        opaque = QImage(preview.bits(), preview.width(), preview.height(), preview.bytesPerLine(),
                        QImage::Format_ARGB32_Premultiplied);
        canvas = &opaque;
    }
    QPainter painter(canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawImage(target, image.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                      QRectF(image.rect()), Qt::AutoColor);
}

void CConvertProcessor::scaleBlock(std::shared_ptr<vyx::ScanLineBlock> block, double factor)
{
    if (!block || factor == 1.0)
        return;
    cv::Mat_<double> *layers[] = {&block->X, &block->Y, &block->Z};
    const size_t n = block->X.total();
    for (cv::Mat_<double> *layer : layers) {
        if (layer->total() < n || !layer->isContinuous())
            continue;
        double *v = layer->ptr<double>();
        for (size_t i = 0; i < n; ++i)
            v[i] *= factor;
    }
}
