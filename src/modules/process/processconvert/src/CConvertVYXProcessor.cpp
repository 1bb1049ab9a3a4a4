#include "CConvertVYXProcessor.h"

#include "ReplacingFile.h"
#include "VYXchunk.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/Elements.h"
#include "foundation/ScanSourceType.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "foundation/parallelFor.h"
#include "matrix/matrixPng.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <future>
#include <optional>
#include <system_error>

namespace {

QDomElement appendText(QDomElement parent, const QString &name, const QString &text)
{
    QDomDocument doc = parent.ownerDocument();
    QDomElement e = doc.createElement(name);
    e.appendChild(doc.createTextNode(text));
    parent.appendChild(e);
    return e;
}

// Writes a preview through the encoder of our own at a low level: Qt's
// writer (libpng at zlib's default level) took most of the time of a scan
// of a few points. It is encoded at once and written only when kept says
// so (its scan's file was completed). The file is put in place whole, or
// the old one stays.
bool savePreview(const QImage &preview, const QString &path, const std::shared_future<bool> &kept)
{
    const QImage image = preview.convertToFormat(QImage::Format_ARGB32);
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // ARGB32 pixels lie in memory as blue, green, red, alpha: the encoder's
    // four-channel order.
    const cv::Mat bgra(image.height(), image.width(), CV_8UC4,
                       const_cast<uchar *>(image.constBits()), size_t(image.bytesPerLine()));
    std::vector<uchar> bytes;
    const bool encoded = cv::pngEncode(bgra, 1, bytes);
    if (!kept.get() || !encoded)
        return false;
    vyx::ReplacingFile file(path, false);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) ==
               qint64(bytes.size()) &&
           file.commit();
#else
    return kept.get() && image.save(path);
#endif
}

qint64 cellsOf(const vyx::ScanLineBlock &b)
{
    return (qint64(b.rowEnd) - b.rowStart + 1) * (qint64(b.colEnd) - b.colStart + 1);
}

} // namespace

CConvertVYXProcessor::CConvertVYXProcessor() = default;

CConvertVYXProcessor::~CConvertVYXProcessor() = default;

std::shared_ptr<ElementConvert> CConvertVYXProcessor::convertElement() const
{
    return std::dynamic_pointer_cast<ElementConvert>(getElement());
}

void CConvertVYXProcessor::addError(quint32 code)
{
    const quint32 own = getErrorCode();
    const bool clean = own == 0 || own == 1 || own == 2 || own == ktdefs::STATUSERROR_NONE;
    setErrorCode(clean ? code : (own | code));
}

void CConvertVYXProcessor::select(qint64 id)
{
    currentScanId = id;
    auto it = m_scans.find(id);
    if (it == m_scans.end())
        return;
    writer = it->writer;
    scanEntry = it->entry;
}

void CConvertVYXProcessor::processScanData(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (!block || !block->isOrigin || block->rows <= 0 || block->cols <= 0 || isTryStop())
        return;
    const qint64 id = block->scanID;
    if (m_ended.contains(id)) {
        // A late block of a scan that has been ended (or refused) must not
        // open its file again and overwrite what was written.
        if (!block->hasError)
            qWarning() << Q_FUNC_INFO << "block of ended scan" << id << "dropped";
        return;
    }
    if (!m_scans.contains(id)) {
        m_scans.insert(id, ScanState());
        if (!initializeNewScan(block)) {
            failScan(id, block->hasError ? ktdefs::STATUSERROR_LOAD : ktdefs::STATUSERROR_SAVE);
            return;
        }
    }
    select(id);
    if (block->hasError) {
        // The provider marks the block that failed to read; the rest of the
        // scan is not trusted, so the whole scan is dropped.
        failScan(id, ktdefs::STATUSERROR_LOAD);
        return;
    }
    if (!writeData(block)) {
        failScan(id, ktdefs::STATUSERROR_SAVE);
        return;
    }
    if (m_scans.value(id).finished)
        endScan(id);
}

bool CConvertVYXProcessor::initializeNewScan(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = convertElement();
    if (!element || !block)
        return false;
    const qint64 id = block->scanID;
    ScanState &state = m_scans[id];
    // Writers of ended scans are reused; only interleaved scans need more.
    if (!m_idleWriters.isEmpty()) {
        state.writer = m_idleWriters.takeLast();
        state.writer->close();
    } else {
        state.writer = std::make_shared<vyx::VYXWriter>(float(element->getVYXCompression()), 9);
        // Layers of several blocks are encoded at once, so the pool stays busy
        // while this thread filters the next block; the file does not change.
        const int threads = ktdefs::workerThreads();
        state.writer->setPipelineDepth(threads > 1 ? std::max(2, threads / 2) : 1);
    }
    state.writer->setQuantisation(2.0 * element->getMaxError());
    currentScanId = id;
    writer = state.writer;
    qDebug() << "+++++ InitScan RectLin: " << id << "R/C: " << block->rows << block->cols;

    const QStringList outputs = element->getScanFiles();
    if (id < 0 || id >= outputs.size() || outputs.at(int(id)).isEmpty()) {
        qWarning() << "CConvertVYXProcessor::initializeNewScan"
                   << " Failed because ScanID not valid" << id << outputs.size();
        return false;
    }
    state.path = outputs.at(int(id));
    state.cellsTotal = qint64(block->rows) * block->cols;
    createScanEntry(block);
    state.entry = scanEntry;
    if (element->isPreview() && element->getPreviewCols() > 0 && element->getPreviewRows() > 0) {
        state.preview =
            QImage(element->getPreviewCols(), element->getPreviewRows(), QImage::Format_ARGB32);
        state.preview.fill(Qt::black);
    } else {
        state.preview = QImage();
    }
    if (block->hasError) {
        qWarning() << "CConvertVYXProcessor::initializeNewScan"
                   << " SLB has error: " << block->hasError;
        return false;
    }
    // Buffered: each chunk's head would otherwise be a write of its own.
    return state.writer->createNewVYXFile(state.path, true);
}

void CConvertVYXProcessor::createScanEntry(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = convertElement();
    std::shared_ptr<vyx::VYXx> index = element ? element->getVYXx() : nullptr;
    if (!index) {
        scanEntry = QDomElement();
        return;
    }
    const qint64 id = block->scanID;
    scanEntry = index->getScanElement(id);
    scanEntry.setAttribute(QStringLiteral("id"), QString::number(id));
    scanEntry.setAttribute(QStringLiteral("cluster"), block->clusterName.trimmed());
    scanEntry.setAttribute(QStringLiteral("datatype"), QStringLiteral("rectlinear"));

    const QString output = element->getScanFiles().value(int(id));
    QDomElement file =
        appendText(scanEntry, QStringLiteral("FilePath"),
                   QDir(QFileInfo(index->getPath()).absolutePath()).relativeFilePath(output));
    file.setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
    appendText(scanEntry, QStringLiteral("Name"), block->scanName);

    cv::Mat motion = block->motion.empty() ? cv::Mat(cv::Mat::eye(4, 4, CV_64F))
                                           : cv::Mat(block->motion).clone();
    const double unit = element->getUnitMulti();
    const cv::Mat shift = element->getShift();
    for (int i = 0; i < 3; ++i) {
        motion.at<double>(i, 3) *= unit;
        if (shift.total() >= 3)
            motion.at<double>(i, 3) += cv::Mat_<double>(shift.reshape(1, 3))(i, 0);
    }
    appendText(scanEntry, QStringLiteral("Motion"), cv::mat2QString(motion));
    appendText(scanEntry, QStringLiteral("ColCount"), QString::number(block->cols));
    appendText(scanEntry, QStringLiteral("RowCount"), QString::number(block->rows));
    index->setCompression(id, float(element->getVYXCompression()));
    QDomDocument doc = scanEntry.ownerDocument();
    QDomElement crypto = doc.createElement(QStringLiteral("Crypto"));
    crypto.setAttribute(QStringLiteral("type"), QStringLiteral("none"));
    scanEntry.appendChild(crypto);
    QDomElement types = doc.createElement(QStringLiteral("DataTypes"));
    auto addType = [&](const QString &name) {
        QDomElement d = doc.createElement(QStringLiteral("Data"));
        d.setAttribute(QStringLiteral("type"), name);
        types.appendChild(d);
    };
    addType(QStringLiteral("points"));
    if (!block->reflectance.empty())
        addType(QStringLiteral("reflection"));
    if (!block->color.empty())
        addType(QStringLiteral("color"));
    addType(QStringLiteral("valid"));
    scanEntry.appendChild(types);
}

bool CConvertVYXProcessor::writeData(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (!block || block->X.empty())
        return false;
    if (!writer) {
        qWarning() << "CConvertVYXProcessor::writeData"
                   << "Error: VYXWriter is not initialized";
        return false;
    }
    auto element = convertElement();
    auto it = m_scans.find(block->scanID);
    if (!element || it == m_scans.end() || !writer->isOpen()) {
        qWarning() << (element ? element->getScanFiles() : QStringList());
        qWarning() << block->scanID << " Error to write into vyx file: "
                   << (it != m_scans.end() ? it->path : QString());
        return false;
    }
    filterBlock(block);
    updatePreview(block, it->preview);
    scaleBlock(block, element->getUnitMulti());
    const int rows = block->rowEnd - block->rowStart + 1;
    for (const std::shared_ptr<vyx::ScanLineBlock> &part :
         splitBlock(block, element->getBlockRow(), element->getAdjustedBlockCol(rows))) {
        if (writer->writeScanLineBlock(part) < 0) {
            qWarning() << Q_FUNC_INFO << "cannot write block of scan" << block->scanID << "to"
                       << it->path;
            return false;
        }
    }
    // Cells are counted rather than the last block recognised by its range:
    // blocks may come in any order, and only a complete scan is kept.
    it->cellsSeen += cellsOf(*block);
    if (!it->finished && it->cellsSeen >= it->cellsTotal) {
        finishScanEntry(block);
        it->finished = true;
    }
    return true;
}

void CConvertVYXProcessor::filterBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = convertElement();
    if (writer) {
        double minLimit = 0.0, maxLimit = 0.0;
        writer->getDistanceLimits(minLimit, maxLimit);
        // The ranges seen here are in the input's unit; the writer measures
        // the scan's distances itself on the scaled block, in the output's.
        double minSq = vyx::kInvalidMarker, maxSq = -vyx::kInvalidMarker;
        vyx::VYXWriter::distanceFilter(block, minLimit * minLimit, maxLimit * maxLimit, minSq,
                                       maxSq);
    }
    if (block->sourceType != SST_RIEGL && element)
        vyx::VYXWriter::singlePointFilter(block, element->getSinglePointDist());
    fillInvalidCells(block);
}

void CConvertVYXProcessor::fillInvalidCells(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (!block || block->valid.empty() || block->valid.size() != block->X.size() ||
        block->Y.size() != block->X.size() || block->Z.size() != block->X.size())
        return;
    const int rows = block->X.rows, cols = block->X.cols;
    // Averages are taken from valid cells only, and the valid layer is left
    // alone, so a filled cell never feeds another one, and bands of rows can
    // be filled on threads of their own. A mark other than 0 and 1 is both
    // filled and a source, so such a block is filled in one pass in order.
    double highest = 0;
    cv::minMaxLoc(block->valid, nullptr, &highest);
    const int parts =
        block->X.total() < (1u << 16) || highest > 1 ? 1 : std::min(ktdefs::workerThreads(), rows);
    ktdefs::parallelFor(parts, parts, [&](int part, int) {
        const int end = ktdefs::pieceBegin(rows, parts, part + 1);
        for (int r = ktdefs::pieceBegin(rows, parts, part); r < end; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (block->valid(r, c) == 1)
                    continue;
                double sx = 0, sy = 0, sz = 0;
                int n = 0;
                for (int dr = -1; dr <= 1; ++dr) {
                    const int rr = r + dr;
                    if (rr < 0 || rr >= rows)
                        continue;
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int cc = c + dc;
                        if (cc < 0 || cc >= cols || block->valid(rr, cc) == 0)
                            continue;
                        sx += block->X(rr, cc);
                        sy += block->Y(rr, cc);
                        sz += block->Z(rr, cc);
                        ++n;
                    }
                }
                if (n > 0) {
                    block->X(r, c) = sx / n;
                    block->Y(r, c) = sy / n;
                    block->Z(r, c) = sz / n;
                }
            }
        }
    });
}

QList<std::shared_ptr<vyx::ScanLineBlock>>
CConvertVYXProcessor::splitBlock(std::shared_ptr<vyx::ScanLineBlock> block, int blockRow,
                                 int blockCol)
{
    QList<std::shared_ptr<vyx::ScanLineBlock>> parts;
    const int n = block->rowEnd - block->rowStart + 1;
    const int m = block->colEnd - block->colStart + 1;
    const int height = blockRow > 0 ? blockRow : n;
    const int width = std::max(1, blockCol);
    if (height >= n && width >= m) {
        parts.append(block);
        return parts;
    }
    auto cut = [](const cv::Mat &layer, const cv::Rect &r) {
        return layer.empty() ? cv::Mat() : layer(r).clone();
    };
    for (int r0 = 0; r0 < n; r0 += height) {
        const int h = std::min(height, n - r0);
        for (int c0 = 0; c0 < m; c0 += width) {
            const int w = std::min(width, m - c0);
            const cv::Rect rect(c0, r0, w, h);
            auto part = std::make_shared<vyx::ScanLineBlock>();
            part->X = cut(block->X, rect);
            part->Y = cut(block->Y, rect);
            part->Z = cut(block->Z, rect);
            part->reflectance = cut(block->reflectance, rect);
            part->color = cut(block->color, rect);
            part->valid = cut(block->valid, rect);
            part->rowStart = block->rowStart + r0;
            part->rowEnd = part->rowStart + h - 1;
            part->colStart = block->colStart + c0;
            part->colEnd = part->colStart + w - 1;
            parts.append(part);
        }
    }
    return parts;
}

void CConvertVYXProcessor::finishScanEntry(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (scanEntry.isNull() || !writer)
        return;
    appendText(scanEntry, QStringLiteral("MinDistance"),
               QStringLiteral("%1").arg(writer->getMinDistance(), 0, 'g'));
    appendText(scanEntry, QStringLiteral("MaxDistance"),
               QStringLiteral("%1").arg(writer->getMaxDistance(), 0, 'g'));
    appendText(scanEntry, QStringLiteral("PointAccuracy"),
               QStringLiteral("%1").arg(block->pointAccuracy, 0, 'g'));
    if (block->isOrigin && !block->inclinometer.empty() && !cv::isIdentity(block->inclinometer))
        appendText(scanEntry, QStringLiteral("Inclinometer"), cv::mat2QString(block->inclinometer));
}

void CConvertVYXProcessor::failScan(qint64 id, quint32 code)
{
    auto it = m_scans.find(id);
    if (it != m_scans.end()) {
        it->failed = true;
        it->failure = code;
    }
    endScan(id);
}

void CConvertVYXProcessor::endScan(qint64 id)
{
    TicTocHelper timer(QStringLiteral("CConvertVYXProcessor::finalizeCurrentScan %1").arg(id),
                       true);
    auto it = m_scans.find(id);
    if (it == m_scans.end())
        return;
    ScanState state = it.value();
    m_scans.erase(it);
    m_ended.insert(id);
    auto element = convertElement();
    std::shared_ptr<vyx::VYXx> index = element ? element->getVYXx() : nullptr;

    bool ok = !state.failed && state.finished;
    quint32 code = state.failure;
    if (!state.failed && !state.finished && !isTryStop()) {
        qWarning() << Q_FUNC_INFO << "scan" << id << "ended after" << state.cellsSeen << "of"
                   << state.cellsTotal << "cells";
        code = ktdefs::STATUSERROR_LOAD;
    }
    const QString vyxPath = state.writer ? state.writer->getFileName() : QString();
    // The preview of a scan whose blocks all arrived is complete: it is
    // encoded while the writer encodes the last blocks and syncs the file,
    // which would otherwise wait for each other at the end of a conversion.
    std::optional<Preview> written;
    if (ok && !state.preview.isNull() && !vyxPath.isEmpty())
        written = startPreview(id, state.preview, vyxPath);
    if (state.writer) {
        const bool wasOpen = state.writer->isOpen();
        if (!state.writer->close() && wasOpen && ok) {
            ok = false;
            code = ktdefs::STATUSERROR_SAVE;
        }
        m_idleWriters.append(state.writer);
    }
    if (written) {
        written->keep.set_value(ok);
        if (!ok)
            written.reset(); // waits for its thread, which writes nothing
    }
    if (!ok) {
        // A scan that failed keeps neither a half-written file nor an entry
        // that would point at one; the other scans stay.
        if (!state.path.isEmpty() && QFile::exists(state.path) && !vyxPath.isEmpty())
            QFile::remove(state.path);
        if (index)
            index->removeScan(id, false);
        if (code)
            addError(code);
    }
    if (written)
        m_previews.push_back(std::move(*written));
    if (!state.preview.isNull())
        preview = state.preview;
    // A failed scan leaves no index behind that did not exist before.
    if (index && (ok || QFile::exists(index->getPath()))) {
        ++m_unsaved;
        saveIndex(false);
    }
    if (currentScanId == id) {
        currentScanId = -1;
        writer.reset();
        scanEntry = QDomElement();
    }
}

CConvertVYXProcessor::Preview CConvertVYXProcessor::startPreview(qint64 id, const QImage &image,
                                                                 const QString &vyxPath)
{
    const QFileInfo fi(vyxPath);
    QDir dir(fi.absolutePath());
    dir.mkpath(ktdefs::FOLDER_PREVIEWS);
    const QString previewPath =
        dir.filePath(ktdefs::FOLDER_PREVIEWS + fi.completeBaseName() + QStringLiteral(".png"));
    // Encoded beside the next scans' work; the index names it once it is
    // written, before the index is saved.
    while (int(m_previews.size()) >= std::max(2, ktdefs::workerThreads()))
        takePreview();
    Preview p;
    p.id = id;
    p.path = previewPath;
    const std::shared_future<bool> kept = p.keep.get_future().share();
    const auto write = [image, previewPath, kept] { return savePreview(image, previewPath, kept); };
    try {
        p.written = std::async(std::launch::async, write);
    } catch (const std::system_error &) {
        // No thread to be had: written when taken, as it always was.
        p.written = std::async(std::launch::deferred, write);
    }
    return p;
}

void CConvertVYXProcessor::finalizeCurrentScan()
{
    TicTocHelper timer(
        QStringLiteral("CConvertVYXProcessor::finalizeCurrentScan %1").arg(currentScanId), true);
    const QList<qint64> open = m_scans.keys();
    for (qint64 id : open)
        endScan(id);
    currentScanId = -1;
    saveIndex(true);
}

void CConvertVYXProcessor::takePreview()
{
    Preview p = std::move(m_previews.front());
    m_previews.pop_front();
    auto element = convertElement();
    std::shared_ptr<vyx::VYXx> index = element ? element->getVYXx() : nullptr;
    if (!p.written.get())
        qWarning() << "Can not write preview Image: " << p.path;
    else if (index)
        index->setPreview(p.id, p.path, true);
}

bool CConvertVYXProcessor::saveIndex(bool force)
{
    auto element = convertElement();
    std::shared_ptr<vyx::VYXx> index = element ? element->getVYXx() : nullptr;
    if (force)
        while (!m_previews.empty())
            takePreview();
    if (!index || m_unsaved == 0)
        return true;
    // A save writes the whole index: saved after every scan, a file of many
    // small scans spent time in the square of their number on it. Saved when
    // the scans ended since make up an eighth of those ended here, the
    // writes add up to some nine entries a scan; saved as well whenever that
    // took little beside the scans' own work (large scans), so a killed run
    // still leaves an index of the scans it finished. The last call saves
    // the rest.
    const bool enough = m_unsaved >= std::max(1, int(m_ended.size()) / 8);
    const bool idle = m_sinceSave.isValid() && m_sinceSave.nsecsElapsed() >= 20 * m_lastSaveNs;
    if (!force && !enough && !idle)
        return true;
    while (!m_previews.empty())
        takePreview();
    QElapsedTimer clock;
    clock.start();
    const bool saved = index->saveXMLFile();
    m_lastSaveNs = clock.nsecsElapsed();
    m_sinceSave.start();
    m_unsaved = 0;
    if (!saved) {
        qWarning() << Q_FUNC_INFO << "cannot save scan index" << index->getPath();
        addError(ktdefs::STATUSERROR_SAVE);
    }
    return saved;
}
