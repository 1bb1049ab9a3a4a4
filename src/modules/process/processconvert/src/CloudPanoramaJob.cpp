// The panorama job of the cloud export task: a scan's row/column grid turned
// by a quarter or half turn or mirrored, in place. The points keep their 3D
// coordinates; only their cells move.

#include "CConvertProcessor.h"
#include "CloudExportTask.h"
#include "VYXreader.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>

#include <opencv2/core.hpp>

#include <cstdio>

#include <unistd.h>

namespace {

// Columns read and written per step: a strip of all rows, so a quarter turn
// makes whole rows of the new grid from it.
constexpr int kStripCols = 128;

void applyLayerOperation(cv::Mat &layer, int type)
{
    if (layer.empty())
        return;
    cv::Mat out;
    switch (type) {
    case ElementTransform::RotatePlus90:
        cv::rotate(layer, out, cv::ROTATE_90_CLOCKWISE);
        break;
    case ElementTransform::Rotate180:
        cv::rotate(layer, out, cv::ROTATE_180);
        break;
    case ElementTransform::RotateMinus90:
        cv::rotate(layer, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    case ElementTransform::FlipHorizontally:
        cv::flip(layer, out, 1);
        break;
    default:
        cv::flip(layer, out, 0);
        break;
    }
    layer = out;
}

// Turns a strip of old columns x .. x + w - 1 (all R rows of an R x C grid)
// into its place in the new grid.
void transformStrip(vyx::ScanLineBlock &b, int type, int rows, int cols)
{
    const int x = b.colStart, w = b.colEnd - b.colStart + 1;
    cv::Mat *layers[] = {&b.X, &b.Y, &b.Z, &b.reflectance, &b.color, &b.valid};
    for (cv::Mat *layer : layers)
        applyLayerOperation(*layer, type);
    switch (type) {
    case ElementTransform::RotatePlus90:
        b.rowStart = x;
        b.rowEnd = x + w - 1;
        b.colStart = 0;
        b.colEnd = rows - 1;
        b.rows = cols;
        b.cols = rows;
        break;
    case ElementTransform::RotateMinus90:
        b.rowStart = cols - x - w;
        b.rowEnd = cols - x - 1;
        b.colStart = 0;
        b.colEnd = rows - 1;
        b.rows = cols;
        b.cols = rows;
        break;
    case ElementTransform::Rotate180:
    case ElementTransform::FlipHorizontally:
        b.rowStart = 0;
        b.rowEnd = rows - 1;
        b.colStart = cols - x - w;
        b.colEnd = cols - x - 1;
        b.rows = rows;
        b.cols = cols;
        break;
    default:
        b.rowStart = 0;
        b.rowEnd = rows - 1;
        b.rows = rows;
        b.cols = cols;
        break;
    }
}

// The compression version the file was written with, so a rewrite keeps its
// codec: zstd layers mean 2.0, anything else the PNG codec of 1.0.
float compressionOf(const vyx::VYXReader &reader)
{
    for (const auto &c : reader.getChunks()) {
        if (c->ChunkTyp != vyx::CT_RECTLIN)
            continue;
        const quint32 compress = std::static_pointer_cast<vyx::ChunkRectlinLayer>(c)->Compress;
        return compress == vyx::CM_ZSTD || compress == vyx::CM_ZSTDQ ? 2.0f : 1.0f;
    }
    return 1.0f;
}

bool savePreview(const QImage &image, const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG"))
        return false;
    return file.commit();
}

} // namespace

void CloudExportTask::transformPanorama()
{
    auto element = std::dynamic_pointer_cast<ElementTransform>(getElement());
    auto scan = element ? std::dynamic_pointer_cast<ElementScan>(element->getParent()) : nullptr;
    std::shared_ptr<vyx::VYXx> index = scan ? scan->getVYXx() : nullptr;
    if (!scan || !index) {
        qWarning() << Q_FUNC_INFO << "the transform has no scan with an index as parent";
        setErrorCode(ktdefs::STATUSERROR_NOSCAN);
        return;
    }
    const int type = element->getTransformType();
    const qint64 id = scan->getScanID();
    // Asked for an id it does not hold, the index would make an empty entry.
    if (!index->getScanIDs().contains(id)) {
        qWarning() << Q_FUNC_INFO << "no scan" << id << "in the scan index";
        setErrorCode(ktdefs::STATUSERROR_NOSCAN);
        return;
    }
    const QString path = index->getScanFilePath(id);
    const QString tmpPath = path.left(path.size() - 4) + QStringLiteral("_tmp.vyx");

    vyx::VYXReader reader;
    QList<int> types{vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID};
    if (index->hasDataType(id, vyx::LT_REFL))
        types << vyx::LT_REFL;
    if (index->hasDataType(id, vyx::LT_COLOR))
        types << vyx::LT_COLOR;
    if (path.isEmpty() || !reader.open(path)) {
        qWarning() << Q_FUNC_INFO << "cannot open scan vyx file" << path;
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        return;
    }
    reader.setDataTypes(types);
    int rows = 0, cols = 0;
    index->getRowColCount(id, rows, cols);
    if (rows <= 0 || cols <= 0) {
        qWarning() << Q_FUNC_INFO << "scan" << id << "has no grid size in its index";
        setErrorCode(ktdefs::STATUSERROR_NOTRECTLINEAR);
        return;
    }

    // The rewrite keeps the file's own quantisation and codec: a coarser
    // step would lose precision the scan had.
    vyx::VYXWriter writer(compressionOf(reader), 9);
    const double quantisation = reader.getQuantisation();
    writer.setQuantisation(quantisation > 0 ? quantisation : scan->getPointAccuracy() / 2);
    if (!writer.createNewVYXFile(tmpPath, true)) {
        qWarning() << Q_FUNC_INFO << "cannot create" << tmpPath;
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        return;
    }

    bool ok = true;
    QImage preview(1024, 512, QImage::Format_ARGB32);
    {
        TicTocHelper timer(QStringLiteral("Scan rotations"));
        preview.fill(Qt::red);
        for (int x = 0; x < cols && ok; x += kStripCols) {
            if (isTryStop()) {
                ok = false;
                break;
            }
            setStatus(tr("Transform Panorama"), x, cols);
            const int w = std::min(kStripCols, cols - x);
            qint64 missing = 0;
            auto block = reader.getVYXBlock(QRectF(x, 0, w, rows), &missing);
            // A damaged block would come back as a hole; written on, it would
            // silently lose the points the old file still has.
            if (!block || missing > 0) {
                qWarning() << Q_FUNC_INFO << "cannot read columns" << x << "to" << x + w - 1 << "of"
                           << path << "cells missing:" << missing;
                setErrorCode(ktdefs::STATUSERROR_LOAD);
                ok = false;
                break;
            }
            block->scanID = id;
            transformStrip(*block, type, rows, cols);
            CConvertProcessor::updatePreview(block, preview);
            if (writer.writeScanLineBlock(block) < 0) {
                setErrorCode(ktdefs::STATUSERROR_SAVE);
                ok = false;
            }
        }
    }
    reader.close();
    if (!ok) {
        // Nothing is committed: the scan's file, preview and index stay.
        writer.close();
        QFile::remove(tmpPath);
        return;
    }
    if (!writer.close()) {
        qWarning() << Q_FUNC_INFO << "cannot complete" << tmpPath;
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        QFile::remove(tmpPath);
        return;
    }

    // The new file replaces the old one in a single step, so the scan is
    // never without a file. A quarter turn also changes the grid size in the
    // index; until that is saved the old file is kept under a second name,
    // so a failed save can put it back and file and index still agree.
    const bool quarter =
        type == ElementTransform::RotatePlus90 || type == ElementTransform::RotateMinus90;
    const QString backup = path.left(path.size() - 4) + QStringLiteral("_old.vyx");
    QFile::remove(backup);
    const bool kept = quarter && ::link(QFile::encodeName(path).constData(),
                                        QFile::encodeName(backup).constData()) == 0;
    if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(path).constData()) !=
        0) {
        qWarning() << Q_FUNC_INFO << "could not rename vyx" << tmpPath << "to" << path;
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        QFile::remove(tmpPath);
        if (kept)
            QFile::remove(backup);
        return;
    }
    if (quarter) {
        qDebug() << "Swapping rows/cols in vyxx";
        index->setRowColCount(id, cols, rows);
        if (!index->saveXMLFile(QString())) {
            qWarning() << Q_FUNC_INFO << "cannot save the index" << index->getPath();
            setErrorCode(ktdefs::STATUSERROR_SAVE);
            index->setRowColCount(id, rows, cols);
            if (kept && std::rename(QFile::encodeName(backup).constData(),
                                    QFile::encodeName(path).constData()) == 0)
                return;
            qWarning() << Q_FUNC_INFO << "the turned scan" << path
                       << "does not match its index entry any more";
            return;
        }
        scan->setRowCount(cols);
        scan->setColCount(rows);
        if (kept)
            QFile::remove(backup);
    }
    // A side index describes the old block layout; readers rebuild it.
    const QString sideIndex = vyx::VYXReader::indexPathFor(path);
    if (QFile::exists(sideIndex))
        QFile::remove(sideIndex);

    QString previewPath = scan->getPreviewFile();
    if (previewPath.isEmpty())
        previewPath = index->getPreview(id, true);
    if (!previewPath.isEmpty() && !savePreview(preview, previewPath))
        qWarning() << Q_FUNC_INFO << "cannot save preview file" << previewPath;
}
