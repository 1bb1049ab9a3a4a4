#include "PanoTask.h"

#include "CCommand.h"
#include "CFilterFeature.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"

#include "ParallelWorkers.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

#include <opencv2/core.hpp>

#include <atomic>
#include <sys/resource.h>
#include <unistd.h>

namespace {

enum VyxLayer
{
    L_X = 1,
    L_Y = 2,
    L_Z = 3,
    L_REFL = 5,
    L_COLOR = 7,
    L_VALID = 8,
    L_COUNT = 9
};

// Copies src into dst at (row, col), clipped to dst: a block that reaches
// beyond the size the index gives is cut, never written past the image.
void pasteClipped(const cv::Mat &src, int row, int col, cv::Mat &dst)
{
    if (src.empty() || dst.empty() || src.type() != dst.type())
        return;
    const cv::Rect target =
        cv::Rect(col, row, src.cols, src.rows) & cv::Rect(0, 0, dst.cols, dst.rows);
    if (target.empty())
        return;
    src(cv::Rect(target.x - col, target.y - row, target.width, target.height)).copyTo(dst(target));
}

} // namespace

PanoTask::PanoTask() = default;

PanoTask::~PanoTask()
{
    // The singleton dies with the process; its thread must not outlive it.
    setTryStop(true);
    wait();
}

std::shared_ptr<PanoTask> PanoTask::getInstance()
{
    static const std::shared_ptr<PanoTask> instance(new PanoTask());
    return instance;
}

qint64 PanoTask::bytesPerPixel(qint64 mask)
{
    qint64 bytes = 0;
    if (mask & ktdefs::TCL_PANOCOLOR)
        bytes += 3;
    if (mask & ktdefs::TCL_PANOREFLECTION)
        bytes += 1;
    if (mask & (ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS))
        bytes += 1;
    if (mask & (ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOPOINTS))
        bytes += 24;
    if (mask & ktdefs::TCL_PANODEPTH)
        bytes += 8;
    if (mask & ktdefs::TCL_PANOPOINTS)
        bytes += 24;
    // Validity, points, distance, two tangent layers and the normals in the
    // cache, then the normal and validity images copied out.
    if (mask & ktdefs::TCL_PANONORMALS)
        bytes += 1 + 24 + 8 + 12 + 12 + 12 + 12 + 1;
    return std::max<qint64>(bytes, 1);
}

void PanoTask::run()
{
    // Thread priorities of QThread do not reach the scheduler here; a nice
    // value does.
    setpriority(PRIO_PROCESS, id_t(gettid()), 10);
    panoViews.clear();
    if (!getElement()) {
        installCrashHandler(kill_Exception_handler);
        setErrorCode(ktdefs::STATUSERROR_NONE);
        setTryStop(false);
        return;
    }
    runTask([this] {
        std::shared_ptr<Element> e = getElement();
        auto scan = std::dynamic_pointer_cast<ElementScan>(e);
        if (e->getType() == ElementType::Scan && scan) {
            setStatus(QObject::tr("Panorama %1 of %2").arg(1).arg(1), 1, 1);
            const QString out = outputFiles.size() == 1 ? outputFiles.first() : QString();
            processScan(scan, panoViews, out);
        } else {
            runGroup();
        }
    });
}

void PanoTask::processScan(std::shared_ptr<ElementScan> scan, QMap<quint64, cv::Mat> &views,
                           const QString &outputFile)
{
    const int status = scan->getRegStatus();
    if ((status & REGSTATUS_VIRTUAL) && (status & REGSTATUS_UNIMPORTED))
        createVirtualPano(scan);
    else
        views = createPanoViews(scan);
    if (isTryStop() || outputFile.isEmpty())
        return;
    if (!savePano(outputFile, views))
        setErrorCode(ktdefs::STATUSERROR_SAVE);
}

void PanoTask::runGroup()
{
    QList<std::shared_ptr<ElementScan>> scans;
    for (const std::shared_ptr<Element> &child : getElement()->getChildList())
        if (child && child->getType() == ElementType::Scan)
            if (auto s = std::dynamic_pointer_cast<ElementScan>(child))
                scans << s;
    const int n = scans.size();
    if (n == 0)
        return;
    setStatus(QObject::tr("Panorama %1 of %2").arg(1).arg(n), 1, n);

    // The largest scan's images, at the bytes per pixel its layers take,
    // bound how many scans are made at once.
    qint64 largest = 0;
    for (const auto &s : scans) {
        const qint64 cols = s->getColCount();
        const qint64 rows = std::max(s->getRowCount(), cols / 2);
        largest = std::max(largest, rows * cols * bytesPerPixel(s->getPanoLayerTypes()));
    }
    int workers = std::min(n, std::max(1, getThreads()));
    if (largest > 0)
        workers = int(std::min<qint64>(workers, getFreeMemory() / largest));
    workers = std::max(1, workers);
    qDebug() << "PanoTask: " << n << "scans on" << workers << "workers, largest"
             << largest / 1048576 << "MB";

    const bool save = outputFiles.size() == n;
    const QStringList files = outputFiles;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    runWorkers(workers, [&](int, int) {
        while (!isTryStop()) {
            const int i = next++;
            if (i >= n)
                break;
            QMap<quint64, cv::Mat> views;
            processScan(scans[i], views, save ? files[i] : QString());
            const int finished = ++done;
            setStatus(QObject::tr("Panorama %1 of %2").arg(finished).arg(n), finished, n);
        }
    });
    // Workers report out of order; the last word is the full count.
    const int finished = done.load();
    setStatus(QObject::tr("Panorama %1 of %2").arg(finished).arg(n), finished, n);
}

QMap<quint64, cv::Mat> PanoTask::createPanoViews(std::shared_ptr<ElementScan> scan)
{
    TicTocHelper timer(QStringLiteral("Create PanoViews"));
    QMap<quint64, cv::Mat> result;
    if (!scan)
        return result;
    const qint64 mask = scan->getPanoLayerTypes();
    if (mask & ktdefs::TCL_PANONORMALS) {
        // Scans of a group are made at once, each in a cache of its own; the
        // task's cache member holds only what createNormals leaves there.
        std::shared_ptr<CImgCache> cache;
        makeNormals(scan, cache);
        const QRectF rect(0, 0, scan->getColCount(), scan->getRowCount());
        if (cache && cache->hasLayer(ktdefs::TCL_PANONORMALS)) {
            result.insert(ktdefs::TCL_PANONORMALS,
                          cache->getRect(ktdefs::TCL_PANONORMALS, rect, true, cv::Scalar::all(0)));
            result.insert(ktdefs::TCL_PANOVALID,
                          cache->getRect(ktdefs::TCL_PANOVALID, rect, true, cv::Scalar::all(0)));
        } else {
            result.insert(ktdefs::TCL_PANONORMALS, cv::Mat());
            result.insert(ktdefs::TCL_PANOVALID, cv::Mat());
        }
        return result;
    }
    QList<int> types;
    if (mask & ktdefs::TCL_PANOCOLOR)
        types << L_COLOR;
    if (mask & ktdefs::TCL_PANOREFLECTION)
        types << L_REFL;
    // The points image needs the validity as much as the distance does.
    if (mask & (ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS))
        types << L_VALID;
    if (mask & (ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOPOINTS))
        types << L_X << L_Y << L_Z;
    QList<cv::Mat> images = getPano(scan, types);
    if (isTryStop())
        return result;
    for (cv::Mat &image : images) {
        if (image.empty())
            continue;
        if (flipVertical) {
            qDebug() << "Flip Panorama Vertically";
            cv::flip(image, image, 0);
        }
        if (flipHorizontal) {
            qDebug() << "Flip Panorama Horizontally";
            cv::flip(image, image, 1);
        }
    }
    // Distance and points are made before the size limits shrink the
    // validity mask, so they never read past it.
    if (mask & ktdefs::TCL_PANODEPTH) {
        cv::Mat d = createDepthImage(images);
        if (!d.empty())
            result.insert(ktdefs::TCL_PANODEPTH, d);
    }
    if (mask & ktdefs::TCL_PANOPOINTS) {
        cv::Mat p = createPointsImage(images);
        if (!p.empty())
            result.insert(ktdefs::TCL_PANOPOINTS, p);
    }
    reshapePanos(images, scan->getPanoMaxVisRow(), scan->getPanoMaxVisCol());
    if (!images[L_REFL].empty())
        result.insert(ktdefs::TCL_PANOREFLECTION, images[L_REFL]);
    if (!images[L_COLOR].empty())
        result.insert(ktdefs::TCL_PANOCOLOR, images[L_COLOR]);
    if (!images[L_VALID].empty())
        result.insert(ktdefs::TCL_PANOVALID, images[L_VALID]);
    if (result.contains(ktdefs::TCL_PANOREFLECTION))
        cropOverlap(result[ktdefs::TCL_PANOREFLECTION], overlapping, overlappingCorrelation);
    return result;
}

bool PanoTask::createNormals(std::shared_ptr<ElementScan> scan)
{
    std::shared_ptr<CImgCache> cache;
    const bool ok = makeNormals(scan, cache);
    setImgCache(cache);
    return ok;
}

bool PanoTask::makeNormals(std::shared_ptr<ElementScan> scan, std::shared_ptr<CImgCache> &cache)
{
    TicTocHelper timer(QStringLiteral("Import Points of Scan"));
    cache = CImgCacheFactory::getInstance()->createCache();
    if (!scan || !cache->importVYXScan(scan, ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS)) {
        qWarning() << "Failed to import Scan: " << (scan ? scan->getName() : QString());
        return false;
    }
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    {
        auto depth = std::make_shared<CFilterCreateDepth>(QStringLiteral("CreateDepth"));
        StatusSlaveHelper link(this, depth);
        depth->setDepthMode(0);
        depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
        depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
        if (!depth->compute(command))
            return false;
    }
    auto normals = std::make_shared<CFilterCreateNormalLayer>(QStringLiteral("CreateNormalLayer"));
    StatusSlaveHelper link(this, normals);
    normals->setElement(scan);
    normals->setSourceLayer(ktdefs::TCL_PANODEPTH);
    normals->setDestinationLayer(ktdefs::TCL_PANONORMALS);
    normals->setMaxPatchSize(0.05);
    return normals->compute(command);
}

QList<cv::Mat> PanoTask::getPano(std::shared_ptr<ElementScan> scan, QList<int> types)
{
    QList<cv::Mat> images;
    for (int i = 0; i < L_COUNT; ++i)
        images << cv::Mat();
    std::shared_ptr<vyx::VYXx> index = scan ? scan->getVYXx() : nullptr;
    if (!index)
        return images;
    int rows = 0, cols = 0;
    index->getRowColCount(scan->getScanID(), rows, cols);
    if (rows <= 0 || cols <= 0 || rows > 200000 || cols > 400000) {
        qWarning() << Q_FUNC_INFO << "scan" << scan->getScanID() << "has no usable size" << rows
                   << cols;
        return images;
    }
    int nrows = cols / 2;
    if (nrows < rows) {
        qDebug() << " WARNING: nrows<rows: " << nrows << "<" << rows << " c: " << cols;
        nrows = rows;
    }
    const QString path = index->getScanFilePath(scan->getScanID());
    vyx::VYXReader reader;
    if (path.isEmpty() || !reader.open(path)) {
        qWarning() << "Failed to read VYX file: " << path;
        return images;
    }
    QList<int> wanted;
    for (int t : types) {
        if (t <= 0 || t >= L_COUNT || !reader.hasDataType(t) || wanted.contains(t))
            continue;
        wanted << t;
        switch (t) {
        case L_X:
        case L_Y:
        case L_Z:
            images[t] = cv::Mat::zeros(nrows, cols, CV_64F);
            break;
        case L_COLOR:
            images[t] = cv::Mat::zeros(nrows, cols, CV_8UC3);
            break;
        default:
            images[t] = cv::Mat::zeros(nrows, cols, CV_8U);
            break;
        }
    }
    reader.setDataTypes(wanted);
    bool stop = false;
    for (int col = 0; col < cols && !stop; ++col) {
        std::shared_ptr<vyx::ScanLineBlock> last;
        for (int row = 0; row < rows;) {
            if (isTryStop()) {
                stop = true;
                break;
            }
            std::shared_ptr<vyx::ScanLineBlock> block = reader.getVYXBlock(row, col);
            if (!block || block->rowEnd < row || block->colEnd < col)
                break;
            last = block;
            vyx::VYXReader::applyValidMask(block);
            const std::pair<int, cv::Mat> layers[] = {{L_REFL, block->reflectance},
                                                      {L_COLOR, block->color},
                                                      {L_X, block->X},
                                                      {L_Y, block->Y},
                                                      {L_Z, block->Z},
                                                      {L_VALID, block->valid}};
            for (const auto &layer : layers)
                if (wanted.contains(layer.first))
                    pasteClipped(layer.second, block->rowStart, block->colStart,
                                 images[layer.first]);
            row = block->rowEnd + 1;
        }
        if (last)
            col = last->colEnd;
        if (isTryStop())
            stop = true;
    }
    reader.close();
    return images;
}

namespace {

bool derivedInputs(QList<cv::Mat> &images, const char *what)
{
    const bool x = images.size() > L_VALID && !images[L_X].empty();
    const bool y = images.size() > L_VALID && !images[L_Y].empty();
    const bool z = images.size() > L_VALID && !images[L_Z].empty();
    const bool v = images.size() > L_VALID && !images[L_VALID].empty();
    if (x && y && z && v && images[L_Y].size() == images[L_X].size() &&
        images[L_Z].size() == images[L_X].size() && images[L_VALID].size() == images[L_X].size())
        return true;
    qDebug().noquote() << what << (x ? "true" : "false") << (y ? "true" : "false")
                       << (z ? "true" : "false") << (v ? "true" : "false");
    return false;
}

} // namespace

cv::Mat_<double> PanoTask::createDepthImage(QList<cv::Mat> &images)
{
    TicTocHelper timer(QStringLiteral("PanoTask::createDepthImage"));
    if (!derivedInputs(images, "PanoTask::createDepthImage"))
        return cv::Mat_<double>();
    cv::Mat x, y, z, v;
    images[L_X].convertTo(x, CV_64F);
    images[L_Y].convertTo(y, CV_64F);
    images[L_Z].convertTo(z, CV_64F);
    images[L_VALID].convertTo(v, CV_8U);
    cv::Mat_<double> out = cv::Mat_<double>::zeros(x.rows, x.cols);
    for (int r = 0; r < x.rows; ++r) {
        const double *px = x.ptr<double>(r), *py = y.ptr<double>(r), *pz = z.ptr<double>(r);
        const uchar *pv = v.ptr<uchar>(r);
        double *o = out[r];
        for (int c = 0; c < x.cols; ++c)
            if (pv[c])
                o[c] = std::sqrt(px[c] * px[c] + py[c] * py[c] + pz[c] * pz[c]);
    }
    return out;
}

cv::Mat_<cv::Vec3d> PanoTask::createPointsImage(QList<cv::Mat> &images)
{
    TicTocHelper timer(QStringLiteral("PanoTask::createPointsImage"));
    if (!derivedInputs(images, "PanoTask::createPointsImage"))
        return cv::Mat_<cv::Vec3d>();
    cv::Mat x, y, z, v;
    images[L_X].convertTo(x, CV_64F);
    images[L_Y].convertTo(y, CV_64F);
    images[L_Z].convertTo(z, CV_64F);
    images[L_VALID].convertTo(v, CV_8U);
    cv::Mat_<cv::Vec3d> out(x.rows, x.cols, cv::Vec3d(0, 0, 0));
    for (int r = 0; r < x.rows; ++r) {
        const double *px = x.ptr<double>(r), *py = y.ptr<double>(r), *pz = z.ptr<double>(r);
        const uchar *pv = v.ptr<uchar>(r);
        cv::Vec3d *o = out[r];
        for (int c = 0; c < x.cols; ++c)
            if (pv[c])
                o[c] = cv::Vec3d(px[c], py[c], pz[c]);
    }
    return out;
}
