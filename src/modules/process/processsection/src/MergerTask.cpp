/*
 * Runs one job at a time: it reads the layout behind the element's parent section, imports a layer
 * into a fresh image cache, and hands over to the merger or the photo match branch. Both branches
 * set pixelRect, in layout pixels with y upwards, and then call readLayer, which reads exactly
 * that rectangle. The merger branch cuts, shrinks, decorates and writes the image before the
 * coordinate file, which reuses pixelRect. The photo match branch paints a photograph over the
 * layer through a homography. Failures are logged and mostly recorded as error codes, and stop
 * requests are polled between the long steps.
 */
#include "MergerTask.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MergerExports.h"
#include "ParallelWorkers.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementMerger.h"
#include "elements/ElementPhotoMatch.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/ZybFileHandler.h"
#include "projectfiles/exchangeFiles.h"

#include <QDebug>
#include <QFileInfo>
#include <QPainter>
#include <QSaveFile>
#include <QTextCodec>
#include <QTextStream>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// These numbers are passed to getExportType and on to mergerexports, so they must agree with the
// formats listed there. Format 14 is the exception: it is handled here, by writing the coordinate
// file.
constexpr int kExportDWG = 0;
constexpr int kExportDXF = 1;
constexpr int kExportCollada = 2;
constexpr int kExportDirectX = 13;
constexpr int kExportText = 14;
constexpr int kExport3DS = 15;
constexpr int kHandlePoZ = 6;
constexpr int kHandleNeZ = 7;
// A product larger than this cannot be handed to the image writers.
constexpr qint64 kMaxImageBytes = 2147483647;
// Left to the rest of the system whatever the free memory.
constexpr qint64 kMemoryReserve = 209715200;

// x and y rounded down, width and height rounded up, each on its own.
QRectF pixelRectOf(const QRectF &metres, double resolution)
{
    // With a resolution of 0.5, x = 1.25 gives 2.5 and then 2, and a width of 3.2 gives 6.4 and
    // then 7. Negative positions also round down, so -0.3 becomes -0.6 and then -1.
    const QRectF r(metres.x() / resolution, metres.y() / resolution, metres.width() / resolution,
                   metres.height() / resolution);
    return QRectF(std::floor(r.x()), std::floor(r.y()), std::ceil(r.width()),
                  std::ceil(r.height()));
}

QPolygonF scaled(const QPolygonF &polygon, double factor)
{
    QPolygonF out;
    out.reserve(polygon.size());
    for (const QPointF &p : polygon)
        out << p * factor;
    return out;
}

// Gives callers a 4x4 matrix of doubles whatever they pass in. A matrix of another size, including
// an empty one, becomes the identity, so the later inversion, products and at<double> reads stay
// valid.
cv::Mat motion4(const cv::Mat &m)
{
    cv::Mat out;
    if (m.rows == 4 && m.cols == 4)
        m.convertTo(out, CV_64F);
    else
        out = cv::Mat::eye(4, 4, CV_64F);
    return out;
}

} // namespace

MergerTask::MergerTask() = default;

MergerTask::~MergerTask()
{
    // The singleton dies with the process; its thread must not outlive it.
    setTryStop(true);
    wait();
}

std::shared_ptr<MergerTask> MergerTask::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<MergerTask> instance;
    // The constructor is private, which rules out make_shared; call_once lets concurrent first
    // callers share a single construction.
    std::call_once(once, [] { instance.reset(new MergerTask()); });
    return instance;
}

void MergerTask::run()
{
    runTask([this] {
        auto section =
            element ? std::dynamic_pointer_cast<ElementBaseSection>(element->getParent()) : nullptr;
        auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
        if (!section || !processable) {
            setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
            qWarning() << Q_FUNC_INFO << " Parent is not a Base Section";
            return;
        }
        zybFile = std::make_shared<ZybFileHandler>();
        // A section without a layout file of its own is read through its output file.
        const QString layoutPath = section->getLayoutFile().isEmpty() ? section->getOutputFile()
                                                                      : section->getLayoutFile();
        if (!zybFile->readXMLFile(layoutPath)) {
            qWarning() << Q_FUNC_INFO << " Can not read zyb file" << layoutPath;
            setErrorCode(ktdefs::STATUSERROR_LOAD);
            return;
        }
        qDebug() << "BaseType: " << section->typeName();
        const bool isMerger = element->getType() == ElementType::Merger;
        // Only a merger chooses its layer. A photo match keeps the layer that the layout file has
        // active after reading.
        if (isMerger && !zybFile->setActiveLayerType(quint64(processable->getLayerTypes()))) {
            setErrorCode(ktdefs::STATUSERROR_LOAD);
            qWarning() << Q_FUNC_INFO << " Active Layer is not available: "
                       << ktdefs::layerTypeNames(quint64(processable->getLayerTypes()));
            return;
        }
        // Each run gets a new cache, which readLayer uses later; it has to be filled by
        // importZYBFile before any branch starts.
        imgCache = CImgCacheFactory::getInstance()->createCache();
        setStatus(tr("Import layer"), 1, 4);
        {
            // The link lives only in this block, so it is gone before the branches report their
            // own steps.
            StatusSlaveHelper link(this, imgCache);
            if (!imgCache->importZYBFile(zybFile, zybFile->getLayerType(), true)) {
                setErrorCode(ktdefs::STATUSERROR_LOAD);
                qWarning() << Q_FUNC_INFO << " Can not import the layer";
                return;
            }
        }
        qDebug() << "ZYB File Layer Imported";
        if (isMerger)
            processMerger();
        else if (element->getType() == ElementType::PhotoMatch)
            processPhotoMatch();
    });
}

void MergerTask::processMerger()
{
    if (!processingReshapeMerger()) {
        // A product not written because the layout could not be read says
        // both (readLayer set the read's code).
        setErrorCode(ktdefs::STATUSERROR_SAVE | CImgCache::readFaultOf(getErrorCode()));
        return;
    }
    // The image is already on disk here; a stop only skips the coordinate file and the exports.
    if (isTryStop())
        return;
    // The cast needs no check, because processingReshapeMerger returns true only after the same
    // cast succeeded.
    auto merger = std::dynamic_pointer_cast<ElementMerger>(element);
    if (merger->getExportType(kExportText))
        writeCoordinateTxtFile();
    QList<int> cad;
    if (merger->getExportType(kExportDXF))
        cad << kExportDXF;
    if (merger->getExportType(kExportDWG))
        cad << kExportDWG;
    bool exported = true;
    if (!cad.isEmpty()) {
        setStatus(tr("Export") + QStringLiteral(" DWG/DXF"), 1, 2);
        // The call stands left of && so that it runs whatever exported holds. If CAD returns
        // false, the 3D formats below are still tried, and the false result is kept to the end.
        exported = mergerexports::writeCad(merger, cad) && exported;
    }
    if (!isTryStop()) {
        setStatus(tr("Export Collada"), 2, 2);
        for (int format : {kExportCollada, kExportDirectX, kExport3DS})
            if (merger->getExportType(format))
                exported = mergerexports::write3D(merger, format) && exported;
    }
    if (!exported)
        setErrorCode(ktdefs::STATUSERROR_NOTSUPPORTED);
}

// The order of steps matters: the outline is in full-resolution pixels, so cutting comes before
// shrinking, and the decorations come after shrinking so that they are drawn at the product's
// final size.
bool MergerTask::processingReshapeMerger()
{
    TicTocHelper timer(QStringLiteral("ReshapeMerger"));
    auto merger = std::dynamic_pointer_cast<ElementMerger>(element);
    if (!merger || !zybFile || !imgCache)
        return false;
    const QString path = merger->getOutputFile();
    if (!merger->isClosed()) {
        qWarning() << Q_FUNC_INFO << " Area could not be closed";
        return false;
    }
    // Checked before any pixels are read, since readLayer allocates the whole rectangle at once.
    if (!checkCanBeMerged(merger, zybFile)) {
        qWarning() << "MergerTask::processingReshapeMerger"
                   << " Not enough Memory of Image to Large";
        setErrorCode(ktdefs::STATUSERROR_MEMORY);
        return false;
    }
    const double r = zybFile->getTileResolution();
    // Kept in pixels of the layout because cutImage compares it with pixelRect; dividing metres by
    // the tile resolution gives that unit.
    const QPolygonF pixelPolygon = scaled(merger->getPolygon(), 1.0 / r);
    const QRectF b = pixelPolygon.boundingRect();
    // Rounded by the same rule as pixelRectOf, which checkCanBeMerged used for its size estimate.
    // readLayer and writeCoordinateTxtFile both depend on this value.
    pixelRect =
        QRectF(std::floor(b.x()), std::floor(b.y()), std::ceil(b.width()), std::ceil(b.height()));
    imgCache->setStatus(tr("Merge Tiles"), 0, 1);
    const QColor back = zybFile->getBackColor(true);
    const cv::Scalar fill(back.red(), back.green(), back.blue(), back.alpha());
    cv::Mat image;
    {
        TicTocHelper extract(QStringLiteral("Extract %1x%2")
                                 .arg(pixelRect.height(), 0, 'g')
                                 .arg(pixelRect.width(), 0, 'g'));
        if (!readLayer(fill, image))
            return false;
    }
    // The alpha channel has to exist before the cut, because cutImage can only mark pixels as
    // transparent in a four-channel image. The three-channel image is in R, G, B order and the
    // four-channel one in B, G, R, A, hence the swapping conversion.
    if (merger->getTransparent()) {
        qDebug() << "Image Type: " << image.cols << image.rows << image.type();
        qDebug() << "Image to transparent";
        if (image.type() == CV_8UC1)
            cv::cvtColor(image, image, cv::COLOR_GRAY2BGRA);
        else if (image.type() == CV_8UC3)
            cv::cvtColor(image, image, cv::COLOR_RGB2BGRA);
    }
    qDebug() << "Final Image C|R: " << image.cols << image.rows << image.type()
             << " Check CV8U/CV8U3/CV8U4: " << CV_8UC1 << CV_8UC3 << CV_8UC4;
    if (merger->getCut() && !isTryStop())
        cutImage(image, pixelPolygon, pixelRect, merger->getTransparent());
    // Workers that were stopped leave the cut half done, so nothing is written after a stop.
    if (isTryStop())
        return false;
    // A factor below 1 would enlarge the product beyond the layout's detail.
    const int d = std::max(1, merger->getDownsample());
    // The empty size makes OpenCV derive the result from the factors: with d = 4, an image of 1000
    // x 800 becomes 250 x 200.
    if (d != 1)
        cv::resize(image, image, cv::Size(), 1.0 / d, 1.0 / d, cv::INTER_CUBIC);
    if (merger->getColorMode() == 1) {
        if (image.channels() == 3)
            cv::cvtColor(image, image, cv::COLOR_RGB2GRAY);
        else if (image.channels() == 4)
            cv::cvtColor(image, image, cv::COLOR_RGBA2GRAY);
    }
    setStatus(tr("Draw grid"), 2, 4);
    // After shrinking, one pixel covers d layout pixels: at r = 0.01 and d = 4 that is 0.04
    // metres. The grid and the scale bar take d as a separate argument instead.
    if (merger->getScanMarker())
        drawScanPoses(image, r * d);
    if (merger->getGrid())
        drawCvGrid(zybFile, image, d, 5.0);
    setStatus(tr("Draw scaler"), 3, 4);
    if (merger->getScaler()) {
        const bool white = zybFile->getBackColor(false) == QColor(Qt::white);
        drawCvQtScaler(r, white, image, d);
    }
    setStatus(tr("Write image"), 4, 4);
    if (!merger->getLogo().isEmpty())
        drawCvQtLogo(image, merger->getLogo());
    if (image.empty() || !cv::imwriteUni(path, image, merger->getColorMode() == 2)) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path;
        return false;
    }
    return true;
}

// Reads pixelRect, so the caller must set it first. On failure the error code is set here and the
// caller only needs to return.
bool MergerTask::readLayer(const cv::Scalar &fill, cv::Mat &image)
{
    // A tile that could not be read (a lost file, one held past the
    // timeout) would leave its part of the product as background.
    const CImgCache::FaultWatch watch(*imgCache);
    {
        StatusSlaveHelper link(this, imgCache);
        // The watch above must exist before this read, as its errorCode is asked for the faults
        // afterwards.
        image = imgCache->getRect(zybFile->getLayerType(), pixelRect, false, fill);
    }
    if (const quint32 code = watch.errorCode()) {
        qWarning() << Q_FUNC_INFO << "the layout's tiles in" << pixelRect
                   << "could not all be read";
        // Drops the partly filled image so that no caller can go on with it.
        image.release();
        setErrorCode(code);
        return false;
    }
    // Reached only without a tile fault, so a more precise code from the watch takes precedence
    // over this general one.
    if (image.empty()) {
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        qWarning() << Q_FUNC_INFO << " Rect is out of bound or Memory error";
        return false;
    }
    return true;
}

bool MergerTask::checkCanBeMerged(std::shared_ptr<ElementMerger> merger,
                                  std::shared_ptr<ZybFileHandler> layout)
{
    if (!merger || !layout)
        return false;
    const double r = layout->getTileResolution();
    // Written as a negated comparison so that NaN is refused as well as zero and negative values;
    // the division in pixelRectOf relies on it.
    if (!(r > 0) || !std::isfinite(r)) {
        qWarning() << Q_FUNC_INFO << "the layout has no resolution";
        return false;
    }
    const QRectF rect = pixelRectOf(merger->getPolygon().boundingRect(), r);
    const int bitDepth = layout->getImageBitDepth();
    // Scan markers may turn the image into a four-channel one, so four bytes are counted whatever
    // the layout's depth. Otherwise 24 bits give 3 bytes per pixel.
    const qint64 perPixel = merger->getScanMarker() ? 4 : bitDepth / 8;
    const double area = rect.width() * rect.height();
    // Beyond 2^62 the product is refused anyway; the bound keeps the cast defined.
    const qint64 pixels = area < 4.6e18 ? qint64(area) : std::numeric_limits<qint64>::max() / 8;
    const qint64 bytes = pixels * perPixel;
    // The reserve is 200 MB. With less than that free the result is negative, and the comparison
    // below then refuses the product.
    const qint64 free = getFreeMemory() - kMemoryReserve;
    const qint64 mb = qint64(1) << 20;
    qDebug() << "CBM BitDepth: " << bitDepth << " CBM Bytes: " << perPixel;
    qDebug() << "CBM MaxImgMem: " << bytes / mb << " < " << 2047 << " of " << free / mb
             << " Free MB | " << (bytes < free);
    // Both limits apply. An image of 20000 x 30000 pixels at 3 bytes needs 1.8e9 bytes and passes
    // the second limit; with scan markers it needs 2.4e9 and is refused however much memory is
    // free.
    if (bytes > free || bytes > kMaxImageBytes) {
        qWarning() << "CBM Not enough Memory or Image to Large ( " << bytes / mb << " > "
                   << free / mb << " > " << 2047 << " MB)";
        return false;
    }
    return true;
}

void MergerTask::cutImage(cv::Mat &image, QPolygonF polygon, QRectF rect, bool transparent)
{
    TicTocHelper timer(QStringLiteral("CutImage"));
    // For such an outline the image stays exactly as it was read, without any masking.
    if (cv::isRectangle(polygon)) {
        qDebug() << "Skip Cut (Rectangle)";
        return;
    }
    const uchar g = uchar(zybFile ? zybFile->getBackColor(true).red() : 0);
    qDebug() << "cutImage - Background: " << g << "Transparent: " << transparent
             << "ImgType: " << image.type();
    if (image.depth() != CV_8U || polygon.size() < 2)
        return;
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4)
        return;
    // Image coordinates: column from the left, row down from the top.
    QPolygonF poly;
    poly.reserve(polygon.size());
    // Turns y upwards into rows downwards. With rect.y() = 100 and a height of 50, a point at y =
    // 140 lands on row 10, and one at y = 100 on row 50, just below the last row.
    for (const QPointF &p : std::as_const(polygon))
        poly << QPointF(p.x() - rect.x(), rect.y() + rect.height() - p.y());
    // The edge loop joins each point to the next one, so without the repeated first point the
    // closing edge would be missed.
    if (poly.first() != poly.last())
        poly << poly.first();
    const int rows = image.rows, cols = image.cols;

    // Rows are dealt out in turn: of four workers, worker 1 takes rows 1, 5, 9 and so on. No two
    // workers touch the same row, so the pixels need no lock, and each keeps its own crossings
    // list.
    runWorkers(getThreads(), [&](int worker, int workers) {
        // Per row, the winding number at each column from the edges that
        // cross it, counted as QPolygonF::containsPoint counts them for the
        // winding rule (an edge holds its lower end, not its upper one).
        std::vector<std::pair<double, int>> crossings;
        for (int row = worker; row < rows; row += workers) {
            if (row % 100 == 0)
                setStatus(tr("Cut image"), row, rows);
            crossings.clear();
            for (int i = 0; i + 1 < poly.size(); ++i) {
                double x1 = poly[i].x(), y1 = poly[i].y(), x2 = poly[i + 1].x(),
                       y2 = poly[i + 1].y();
                // A level edge crosses no row, and its slope below would divide by zero.
                if (qFuzzyCompare(y1, y2))
                    continue;
                int dir = 1;
                // Every edge is turned to run down the rows, with its original direction kept in
                // dir as the sign for the winding number.
                if (y2 < y1) {
                    std::swap(x1, x2);
                    std::swap(y1, y2);
                    dir = -1;
                }
                // The half-open range counts a corner shared by two edges going the same way once.
                // An edge from (2, 0) to (6, 8) crosses row 4 at 2 + 4 / 8 * 4 = 4.
                if (row >= y1 && row < y2)
                    crossings.emplace_back(x1 + ((x2 - x1) / (y2 - y1)) * (row - y1), dir);
            }
            // Sorting by column allows a single sweep along the row, in which next only moves
            // forward.
            std::sort(crossings.begin(), crossings.end());
            uchar *p = image.ptr<uchar>(row);
            size_t next = 0;
            int winding = 0;
            for (int c = 0; c < cols; ++c, p += channels) {
                // With crossings at 2 (+1) and 5 (-1), columns 2 to 4 have winding 1 and are kept,
                // while columns 0, 1 and those from 5 on are overwritten.
                while (next < crossings.size() && crossings[next].first <= c)
                    winding += crossings[next++].second;
                if (winding != 0)
                    continue;
                // Grey images have one value to fill and colour images three; the fourth channel
                // is alpha and is set separately below.
                for (int k = 0; k < std::min(channels, 3); ++k)
                    p[k] = g;
                if (channels == 4)
                    p[3] = transparent ? 0 : 255;
            }
            // A stop is noticed between rows, so each worker still completes the row it is on.
            if (isTryStop())
                break;
        }
    });
}

// Must follow processingReshapeMerger, which leaves the product's rectangle in pixelRect. The text
// is built in memory first and only then encoded and saved.
bool MergerTask::writeCoordinateTxtFile()
{
    auto merger = std::dynamic_pointer_cast<ElementMerger>(element);
    auto section =
        merger ? std::dynamic_pointer_cast<ElementBaseSection>(merger->getParent()) : nullptr;
    if (!merger || !section || !zybFile)
        return false;
    try {
        const ktdefs::UNITS unit =
            ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
                QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
        auto len = [unit](double metres) { return ktdefs::convertFromMeter(metres, unit, 1); };
        const QString sym = ktdefs::unit2shortQString(unit);
        const QFileInfo product(merger->getOutputFile());
        const QString path = product.absolutePath() + QLatin1Char('/') +
                             product.completeBaseName() + QStringLiteral("-coord.txt");

        const double r = zybFile->getTileResolution();
        // Back from pixels to metres: at r = 0.5, x = 2 and a width of 7 give 1.0 and 3.5. The
        // corners therefore describe the rounded pixel rectangle, not the drawn outline.
        const double x0 = pixelRect.x() * r, y0 = pixelRect.y() * r;
        const double w = pixelRect.width() * r, h = pixelRect.height() * r;
        const cv::Mat projection = motion4(zybFile->getProjectionMatrix());
        // The projection leads from project space to the image plane, so its inverse is needed to
        // place the corners in space.
        const cv::Mat toProject = cv::invertMotion(projection);
        auto corner = [&](double x, double y) {
            // The corners lie in the image plane, hence z = 0; the trailing 1 lets the translation
            // of the motion take effect.
            const cv::Mat p = toProject * (cv::Mat_<double>(4, 1) << x, y, 0, 1);
            return cv::Vec3d(p.at<double>(0), p.at<double>(1), p.at<double>(2));
        };
        // With y upwards, y0 is the bottom edge and y0 + h the top one.
        const cv::Vec3d leftBottom = corner(x0, y0), rightUpper = corner(x0 + w, y0 + h),
                        leftUpper = corner(x0, y0 + h), rightBottom = corner(x0 + w, y0);

        QString text;
        QTextStream out(&text);
        // Affects the numbers that xyz streams directly. Values passed through g6 arrive as
        // finished strings with six significant digits.
        out.setRealNumberNotation(QTextStream::FixedNotation);
        out.setRealNumberPrecision(6);
        auto xyz = [&](const cv::Vec3d &p) {
            out << len(p[0]) << ' ' << len(p[1]) << ' ' << len(p[2]) << '\n';
        };
        auto g6 = [](double v) { return QString::number(v, 'g', 6); };
        out << "# Images coordinates\n\n";
        out << "Merged file = " << product.fileName() << '\n';
        out << QStringLiteral("Left bottom  corner xyz [%1] = ").arg(sym);
        xyz(leftBottom);
        out << QStringLiteral("Right upper  corner xyz [%1] = ").arg(sym);
        xyz(rightUpper);
        out << QStringLiteral("Left upper   corner xyz [%1] = ").arg(sym);
        xyz(leftUpper);
        out << QStringLiteral("Right bottom corner xyz [%1] = ").arg(sym);
        xyz(rightBottom);
        out << "\n# Mireveld Layout Information\n";
        out << "Version = " << zybFile->getVersion() << '\n';
        const int view = zybFile->getProjection();
        out << "View = " << ktdefs::projection2QString(view) << '\n';
        out << QStringLiteral("Resolution  [%1] = %2").arg(sym, g6(len(r))) << '\n';
        out << QStringLiteral("Image size  [%1] = %2 x %3").arg(sym, g6(len(w)), g6(len(h)))
            << '\n';
        out << QStringLiteral("Scan domain [%1] = %2").arg(sym, g6(len(zybFile->getScanRange())))
            << '\n';
        out << "Background = " << zybFile->getBackColor(true).name(QColor::HexArgb) << '\n';
        const cv::Mat_<double> centre = section->getBoxCenter();
        // A section without a complete centre counts as centred at zero, here and in the origin
        // line below.
        const double cz = centre.total() >= 3 ? centre(2) : 0;
        out << QStringLiteral("Origin [%1] = ").arg(sym);
        xyz(centre.total() >= 3 ? cv::Vec3d(centre(0), centre(1), centre(2)) : cv::Vec3d());
        const double up = section->getBoxBound(kHandlePoZ), down = section->getBoxBound(kHandleNeZ);
        // With cz = 10, up = 2 and down = 3, view 1 prints 7 and 12, and view 2 prints 8 and 13.
        // Other views print -2 and 3, which are relative to the centre.
        if (view == 1)
            out << QStringLiteral("Lower/Upper Z [%1] = %2 %3")
                       .arg(sym, g6(len(cz - down)), g6(len(cz + up)));
        else if (view == 2)
            out << QStringLiteral("Lower/Upper Z [%1] = %2 %3")
                       .arg(sym, g6(len(cz - up)), g6(len(cz + down)));
        else
            out << QStringLiteral("Lower/Upper * [%1] = %2 %3 ")
                       .arg(sym, g6(len(-up)), g6(len(down)));
        out << '\n';
        out << "Motion [m] = \n";
        // The matrix is printed in metres, whatever unit the other lines use.
        const cv::Mat motion = motion4(section->getSectionMotion());
        for (int i = 0; i < 4; ++i) {
            out << "         ";
            for (int j = 0; j < 4; ++j)
                out << (j ? " " : "") << QString::number(motion.at<double>(i, j), 'f', 5);
            out << '\n';
        }
        out.flush();

        // QSaveFile writes to a temporary file and replaces the target in commit, so a failed
        // write leaves an earlier file intact and shows up as a failed commit.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            qWarning() << Q_FUNC_INFO << "cannot write" << path;
            return false;
        }
        file.write(QTextCodec::codecForName("ISO 8859-1")->fromUnicode(text));
        if (!file.commit()) {
            qWarning() << Q_FUNC_INFO << "cannot write" << path;
            return false;
        }

        if (ConfigFileHandler::getInstance()->getBool(QStringLiteral("WriteWorldFiles"), false)) {
            // Takes the upper left corner back to the image plane, because the world file is given
            // plane coordinates rather than project ones.
            const cv::Mat plane = projection * (cv::Mat_<double>(4, 1) << leftUpper[0],
                                                leftUpper[1], leftUpper[2], 1);
            const int d = std::max(1, merger->getDownsample());
            // The pixel size must include the same downsampling factor as the written image, or
            // the raster would be placed at the wrong scale.
            if (!ktdefs::writeWorldFile(merger->getOutputFile(), r * d, plane.at<double>(0),
                                        plane.at<double>(1)))
                qWarning() << Q_FUNC_INFO << "no world file for" << merger->getOutputFile();
        }
    } catch (const std::exception &e) {
        qWarning() << "Exception: Write coordinate file" << e.what();
    }
    return true;
}

// The result is sized after the photograph, not the layout: the layer is read for the footprint,
// rescaled to that size, and the photograph is painted on top.
void MergerTask::processPhotoMatch()
{
    auto match = std::dynamic_pointer_cast<ElementPhotoMatch>(element);
    if (!match || !QFileInfo::exists(match->getImagePath()) || !match->rawImage ||
        match->rawImage->isNull() || !match->drawImage || match->drawImage->isNull()) {
        qWarning() << Q_FUNC_INFO << "no photograph" << (match ? match->getImagePath() : QString());
        setErrorCode(ktdefs::JOB_FAILED);
        return;
    }
    const double r = zybFile->getTileResolution();
    const QRectF rect = match->getBoundingRect();
    // The negated comparisons also catch NaN; a zero size would otherwise end up as a divisor
    // below.
    if (!(r > 0) || !(rect.width() > 0) || !(rect.height() > 0)) {
        qWarning() << Q_FUNC_INFO << "no footprint or resolution" << rect << r;
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        return;
    }
    pixelRect = pixelRectOf(rect, r);
    qDebug() << "RectF   : " << rect;
    qDebug() << "PixRectF: " << pixelRect;
    const QColor back = zybFile->getBackColor(true);
    cv::Mat image;
    if (!readLayer(cv::Scalar(back.red(), back.green(), back.blue(), 0), image))
        return;
    qDebug() << "Final Image C|R: " << image.cols << image.rows << image.type()
             << " Check CV8U/CV8U3: " << CV_8UC1 << CV_8UC3;
    const int N = std::max(match->rawImage->width(), match->rawImage->height());
    // Z is the metres per result pixel. A photograph of 4096 x 3000 on a footprint of 16 x 8 m
    // gives Z = 16 / 4096 and a result of 4096 x 2048.
    const double Z = std::max(rect.width(), rect.height()) / N;
    const int W = int(rect.width() / Z), H = int(rect.height() / Z);
    qDebug() << "Result Image: " << W << " x " << H;
    // A very narrow footprint can truncate to zero: in the example above, a height of 0.003 m is
    // less than one pixel.
    if (W <= 0 || H <= 0) {
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        return;
    }
    QImage canvas =
        cv::Mat2QImage(image).scaled(W, H, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // Painting with opacity needs a colour format, and grey layers may arrive in another one.
    if (canvas.format() != QImage::Format_ARGB32)
        canvas = canvas.convertToFormat(QImage::Format_ARGB32);
    {
        cv::Mat Hm;
        match->getHomography().convertTo(Hm, CV_64F);
        // Without a usable 3x3 homography the photograph's pixel coordinates are taken as they
        // are.
        if (Hm.rows != 3 || Hm.cols != 3)
            Hm = cv::Mat::eye(3, 3, CV_64F);
        const cv::Mat T =
            (cv::Mat_<double>(3, 3) << 1, 0, -rect.x(), 0, 1, -(rect.y() + rect.height()), 0, 0, 1);
        const cv::Mat S =
            (cv::Mat_<double>(3, 3) << W / rect.width(), 0, 0, 0, H / rect.height(), 0, 0, 0, 1);
        const cv::Mat F = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, -1, 0, 0, 0, 1);
        // Applied from right to left: photograph to metres, upper left corner of the footprint to
        // the origin, metres to pixels, y flipped. For a footprint at (10, 20) of 16 x 8 m and a
        // result of 4096 x 2048, (10, 28) goes to (0, 0) and (26, 20) to (4096, 2048).
        cv::Mat M = F * S * T * Hm;
        M.at<double>(2, 2) = 1;
        // Qt multiplies row vectors from the left, so the matrix is handed over transposed, one
        // column of M after the other.
        const QTransform transform(M.at<double>(0, 0), M.at<double>(1, 0), M.at<double>(2, 0),
                                   M.at<double>(0, 1), M.at<double>(1, 1), M.at<double>(2, 1),
                                   M.at<double>(0, 2), M.at<double>(1, 2), M.at<double>(2, 2));
        // The enclosing block ends the painter before canvas is converted back to a matrix.
        QPainter painter(&canvas);
        painter.setPen(Qt::NoPen);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // A transparency of 0.25 paints the photograph at an opacity of 0.75.
        painter.setOpacity(1.0 - match->getTransparency());
        painter.setTransform(transform);
        painter.setBrush(QBrush(*match->drawImage));
        // The rectangle is in the photograph's own pixels; the transform carries it and its
        // texture brush to the footprint.
        painter.drawRect(QRectF(QPointF(0, 0), QSizeF(match->drawImage->size())));
    }
    image = cv::QImage2Mat(canvas);
    qDebug() << "PhotoMatch Scalar: " << match->getScaler();
    // Z already describes a pixel of the finished image, so the downsampling factor is 1.
    if (match->getScaler())
        drawCvQtScaler(Z, zybFile->getBackColor(false) == QColor(Qt::white), image, 1.0);
    if (!cv::imwriteUni(match->getOutputFile(), image, false))
        qWarning() << Q_FUNC_INFO << "cannot write" << match->getOutputFile();
    if (isTryStop())
        return;
    QList<int> cad;
    if (match->getExportType(kExportDXF))
        cad << kExportDXF;
    if (match->getExportType(kExportDWG))
        cad << kExportDWG;
    bool exported = true;
    if (!cad.isEmpty()) {
        setStatus(tr("Export") + QStringLiteral(" DWG/DXF"), 1, 2);
        exported = mergerexports::writeCad(match, cad) && exported;
    }
    // As in processMerger, each requested format is tried even after an earlier one failed.
    for (int format : {kExportDirectX, kExport3DS})
        if (match->getExportType(format))
            exported = mergerexports::write3D(match, format) && exported;
    if (!exported)
        setErrorCode(ktdefs::STATUSERROR_NOTSUPPORTED);
}
