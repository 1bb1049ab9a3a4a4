/*
 * Colours a scan in stages: it reads the scan's points, reflectance and validity as panoramas,
 * hands them to the loaded library as one flat record array, gathers the returned colours into an
 * image, and copies the scan file block by block with that image as its colour. On the task's
 * thread run leads to colorizeScan, which ends in colorizeVYX; getNCTechPreview is a separate
 * entry using the same library object. sdkMutex keeps the two apart: colouring waits for it, a
 * preview gives up when it is taken. While the library works it reports to ReportProgress, whose
 * return value carries a stop request back.
 */
#include "NCTechTask.h"

#include "VYXreader.h"
#include "VYXwriter.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QUuid>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Or-ed together these bits form the request to setPanoLayerTypes; singly they are the keys under
// which the map from createPanoViews is searched.
const qint64 kPanoPoints = 0x1000000;
const qint64 kPanoValid = 0x800000;
const qint64 kPanoRefl = 0x100000;
// Not part of the layer request below; it serves only the log line telling whether such a view
// came back.
const qint64 kPanoColor = 0x200000;

// A text field of the library's record, which need not hold its NUL.
QString fieldText(const char *field, size_t size)
{
    // strnlen ends at the field's size, so a field filled to its last byte is read whole and no
    // further.
    return QString::fromUtf8(field, int(strnlen(field, size)));
}

// With full set, the capture time, position and image identity are logged too; previews ask for
// the short form, which has just firmware and serial number.
void logImageInfo(const nct::ImageInfo &info, bool full)
{
    if (full) {
        // The nine values are taken over unconverted, so they are read by the conventions of
        // struct tm: months count from 0 and years from 1900, which makes 4 and 121 print as May
        // 2021.
        std::tm t{};
        t.tm_sec = info.captureTime[0];
        t.tm_min = info.captureTime[1];
        t.tm_hour = info.captureTime[2];
        t.tm_mday = info.captureTime[3];
        t.tm_mon = info.captureTime[4];
        t.tm_year = info.captureTime[5];
        t.tm_wday = info.captureTime[6];
        t.tm_yday = info.captureTime[7];
        t.tm_isdst = info.captureTime[8];
        // asctime's form; strftime stays inside the buffer whatever the
        // library wrote into the fields.
        char text[64] = {};
        // A return of 0 means the text did not fit; the buffer's content is then unspecified,
        // hence the reset to an empty string.
        if (std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &t) == 0)
            text[0] = 0;
        qDebug().noquote() << "Capture Time: " << text;
        if (info.gpsQuality == 0) {
            qDebug() << "No GPS data.";
        } else {
            qDebug() << "GPS data:";
            qDebug() << "\tQuality:\t" << info.gpsQuality;
            qDebug() << "\tLat:\t" << info.latitude;
            qDebug() << "\tLon:\t" << info.longitude;
            qDebug() << "\tAlt:\t" << info.altitude;
        }
        qDebug() << "No Of Exposures: " << info.exposures;
        qDebug().noquote() << "Image UUID: " << fieldText(info.uuid, sizeof(info.uuid));
    }
    // A first part of -1 marks a missing version, and the other three parts are then not looked
    // at.
    if (info.firmware[0] == -1)
        qDebug() << "Firmware version is not available: ";
    else
        qDebug().noquote() << "Firmware version: "
                           << QStringLiteral("%1.%2.%3.%4")
                                  .arg(info.firmware[0])
                                  .arg(info.firmware[1])
                                  .arg(info.firmware[2])
                                  .arg(info.firmware[3]);
    qDebug().noquote() << "Camera serial number: " << fieldText(info.serial, sizeof(info.serial));
}

// Writes image to path through a temporary file renamed over it; the format
// follows the path's suffix.
bool saveImageReplacing(const QImage &image, const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The image is written to a device, not to a file name, so the format is passed by hand:
    // "preview.png" gives "png".
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    if (!image.save(&file, format.isEmpty() ? nullptr : format.constData())) {
        // Drops what was written so far; the image already at path stays as it was.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

NCTechTask::NCTechTask() : sdk(std::make_shared<nct::NCTechColourCloudSDK>())
{}

// The stop flag goes up before the wait: the loops of the running job and ReportProgress look at
// it, so the thread ends at its next check instead of finishing the job. The thread uses sdk and
// sdkMutex, so it must have ended before the members are destroyed.
NCTechTask::~NCTechTask()
{
    setTryStop(true);
    wait();
}

std::shared_ptr<NCTechTask> NCTechTask::getInstance()
{
    // A local static is built once even when two threads arrive together. One instance also means
    // one sdkMutex, without which colouring and previews would not exclude each other. The
    // constructor is protected, so make_shared cannot be used.
    static const std::shared_ptr<NCTechTask> instance(new NCTechTask());
    return instance;
}

QString NCTechTask::libraryFile()
{
    // The setting is trimmed first, so one made of blanks counts as not set.
    const QString configured =
        ConfigFileHandler::getInstance()
            ->getQString(QStringLiteral("NCTechColourCloudLibrary"), QString())
            .trimmed();
    if (!configured.isEmpty())
        return configured;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libNCTechColourCloud.so");
}

bool NCTechTask::loadLibrary()
{
    // A library once loaded is kept for later jobs and previews, so the path setting is not
    // consulted again while it stays loaded.
    if (sdk->isLoaded())
        return true;
    // Made absolute: the loader would search its own folders for a bare name.
    return sdk->load(QFileInfo(libraryFile()).absoluteFilePath().toStdString());
}

// Started without an element, the thread does no job: it installs the crash handler, clears the
// error code and the stop flag, and ends. With an element, the status returned by colorizeScan
// becomes the task's error code; a stop during the wait for outside programs leaves before any
// such status is set.
void NCTechTask::run()
{
    if (!getElement()) {
        installCrashHandler(kill_Exception_handler);
        setErrorCode(ktdefs::STATUSERROR_NONE);
        setTryStop(false);
        return;
    }
    runTask([this] {
        setStatus(tr("Initialize"), 0, 0);
        if (!waitForOutsidePrograms())
            return;
        setErrorCode(quint32(colorizeScan()));
    });
}

// Each program gets its own clock, so two that keep running can delay the job by twice
// kOutsideWaitMs, 30 minutes in all. Running out of time is no failure: the break leaves only the
// inner loop, and the next program is looked at.
bool NCTechTask::waitForOutsidePrograms()
{
    // Those programs stitch camera images; colouring beside them would
    // compete for the same machine.
    for (const char *name : {"enfuse.exe", "enblend.exe"}) {
        const QString program = QString::fromLatin1(name);
        QElapsedTimer waited;
        waited.start();
        while (isRunningInstances({program})) {
            if (isTryStop())
                return false;
            if (waited.elapsed() > kOutsideWaitMs) {
                qWarning() << Q_FUNC_INFO << "colouring although" << program << "still runs";
                break;
            }
            QThread::msleep(25);
            qDebug().noquote() << "Wait for finished " + program;
        }
    }
    // Catches a stop that came while neither program was running, when the loop body was never
    // entered.
    return !isTryStop();
}

// The job is checked before the lock is taken, and the lock is held from the library's loading to
// the end of processPoints. Stops are tested between the long steps and give JOB_INTERRUPTED;
// until colorizeVYX is reached, no file has been changed.
int NCTechTask::colorizeScan()
{
    TicTocHelper timer(QStringLiteral("NCTechTask::colorizeScan"));
    // The cast yields null for an element of another kind just as for none, so both end in the
    // load error below.
    auto colorize = std::dynamic_pointer_cast<ElementColorize>(getElement());
    std::shared_ptr<ElementScan> scan = colorize ? colorize->getScan() : nullptr;
    if (!scan) {
        qWarning() << Q_FUNC_INFO << "the job names no scan to colour";
        return ktdefs::STATUSERROR_LOAD;
    }
    const QString scanFile = scan->getOutputFile();
    // colorizeVYX can copy only this format, so another one is refused before the library is
    // touched. The case of the suffix does not matter.
    if (scanFile.isEmpty() || !scanFile.endsWith(QLatin1String(".vyx"), Qt::CaseInsensitive))
        return ktdefs::STATUSERROR_LOAD;
    // Kept in a variable because the library calls below take a pointer into its bytes, which a
    // temporary would not keep alive.
    const QByteArray imageFile = colorize->getCameraFile().toUtf8();
    const bool hdr = colorize->isHDR();
    qDebug() << "";
    qDebug() << " ------------------------- ";
    qDebug() << "Colorize Scan  : " << scan->getName();
    qDebug() << "ScanSize       : " << scan->getRowCount() << "x" << scan->getColCount();
    qDebug() << "Colorize NCTech: " << colorize->getCameraFile();
    qDebug() << "Colorize HDR   : " << hdr;

    // A unique_lock, since it is released by hand after processPoints; an early return or an
    // exception before that releases it too.
    std::unique_lock<std::mutex> binding(sdkMutex);
    if (!loadLibrary()) {
        qWarning() << "NCTech DLL can not be initialized.";
        return ktdefs::STATUSERROR_LOAD;
    }
    nct::ColourCloud *cloud = sdk->cloud();
    if (isTryStop())
        return ktdefs::JOB_INTERRUPTED;
    // Starts at 0, so a call that writes nothing fails the test below like an unsupported version.
    std::int32_t version = 0;
    cloud->getInterfaceVersion(&version);
    if (version != 1) {
        qWarning() << "NCTech DLL version is not supported.";
        return ktdefs::STATUSERROR_LOAD;
    }
    nct::ImageInfo info{};
    // For the log only: an image whose data cannot be read here is not refused, and the verdict is
    // left to processPoints.
    if (cloud->getImageInfo(imageFile.constData(), &info) == 0)
        logImageInfo(info, true);
    if (isTryStop())
        return ktdefs::JOB_INTERRUPTED;

    // The layers as the file holds them: no resizing, no overlap cut.
    const qint64 types = scan->getPanoLayerTypes();
    const int maxRow = scan->getPanoMaxVisRow();
    const int maxCol = scan->getPanoMaxVisCol();
    const double overlap = getOverlapping();
    scan->setPanoLayerTypes(kPanoPoints | kPanoValid | kPanoRefl);
    scan->setPanoMaxVisRow(-1);
    scan->setPanoMaxVisCol(-1);
    setOverlapping(0.0);
    QMap<quint64, cv::Mat> views;
    // An exception, such as one from memory running out on a large panorama, goes on to the caller
    // only after the old settings are back.
    try {
        views = createPanoViews(scan);
    } catch (...) {
        scan->setPanoLayerTypes(types);
        scan->setPanoMaxVisRow(maxRow);
        scan->setPanoMaxVisCol(maxCol);
        setOverlapping(overlap);
        throw;
    }
    scan->setPanoLayerTypes(types);
    scan->setPanoMaxVisRow(maxRow);
    scan->setPanoMaxVisCol(maxCol);
    setOverlapping(overlap);

    // A key missing from the map gives an empty matrix, so a layer that was not delivered is
    // caught by the checks below.
    const cv::Mat points = views.value(kPanoPoints);
    const cv::Mat refl = views.value(kPanoRefl);
    const cv::Mat valid = views.value(kPanoValid);
    qDebug() << "PanoPoints: " << views.contains(kPanoPoints);
    qDebug() << "PanoRefl  : " << views.contains(kPanoRefl);
    qDebug() << "PanoColor : " << views.contains(kPanoColor);
    qDebug() << "PanoValid : " << views.contains(kPanoValid);
    qDebug() << "Scan      : " << scan->getRowCount() << "x" << scan->getColCount();
    qDebug() << "Image     : " << points.rows << "x" << points.cols;
    if (isTryStop())
        return ktdefs::JOB_INTERRUPTED;
    // The loops below walk the rows by raw pointers and one shared column index. A different size
    // would take them past a row's end, and a different type would misread the bytes.
    if (points.empty() || refl.empty() || valid.empty() || points.size() != refl.size() ||
        valid.size() != refl.size() || points.type() != CV_64FC3 || refl.type() != CV_8U ||
        valid.type() != CV_8U)
        return ktdefs::STATUSERROR_LOAD;

    const int rows = refl.rows, cols = refl.cols;
    // Widened before multiplying: 50000 by 50000 cells are 2.5 billion, more than an int holds.
    const size_t n = size_t(rows) * size_t(cols);
    std::vector<nct::PointRecord> records;
    {
        TicTocHelper fill(QStringLiteral("Into NCTech Structure"));
        // Invalid cells get a record too, which keeps the position r * cols + c usable in both
        // directions: with 2000 columns, cell (3, 5) is record 6005 here and when the colours are
        // fetched.
        records.resize(n);
        if (isTryStop())
            return ktdefs::JOB_INTERRUPTED;
        // Each thread fills the records of its own rows, so they need no lock.
        cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range &range) {
            for (int r = range.start; r < range.end; ++r) {
                const cv::Vec3d *p = points.ptr<cv::Vec3d>(r);
                const uchar *g = refl.ptr<uchar>(r);
                const uchar *v = valid.ptr<uchar>(r);
                nct::PointRecord *out = records.data() + size_t(r) * size_t(cols);
                for (int c = 0; c < cols; ++c) {
                    // Narrowing to float costs digits only in what the library sees; the points
                    // written to the new file come from the reader's blocks, not from these
                    // records.
                    out[c].x = float(p[c][0]);
                    out[c].y = float(p[c][1]);
                    out[c].z = float(p[c][2]);
                    // All bytes start as the reflectance, so a valid point whose record the
                    // library leaves alone ends up grey: a reflectance of 90 gives (90, 90, 90).
                    std::memset(out[c].colour, g[c], sizeof(out[c].colour));
                    out[c].valid = v[c] ? 1 : 0;
                }
            }
        });
    }

    nct::ProcessOptions options{};
    options.hdr = hdr ? 1 : 0;
    std::int32_t result = 0;
    {
        TicTocHelper process(QStringLiteral("Process"));
        // The library works in place on records and gets this task as its progress receiver. Both
        // records and the image path must stay alive until the call returns.
        result = cloud->processPoints(imageFile.constData(), std::int64_t(n), records.data(), this,
                                      1000, &options, 0, 0, 0, 0);
    }
    // The rest needs no library call, so previews are possible again while the file is written.
    binding.unlock();
    // Tested before the result, so that a run ended by a stop counts as interrupted even if the
    // library returns an error for it.
    if (isTryStop())
        return ktdefs::JOB_INTERRUPTED;
    if (result != 0) {
        qWarning() << "ERROR NCTech: Processing points was not successful. Error code= " << result;
        return ktdefs::STATUSERROR_LOAD;
    }

    // Starts black, and cells without a colour stay so. A cell is coloured only if it was valid in
    // the scan and its record is still valid after the call; bytes 1 to 3 are taken in their
    // order, so {9, 200, 120, 40} gives (200, 120, 40).
    cv::Mat colour = cv::Mat::zeros(rows, cols, CV_8UC3);
    qint64 invalid = 0;
    for (int r = 0; r < rows; ++r) {
        const uchar *v = valid.ptr<uchar>(r);
        const nct::PointRecord *in = records.data() + size_t(r) * size_t(cols);
        cv::Vec3b *out = colour.ptr<cv::Vec3b>(r);
        for (int c = 0; c < cols; ++c) {
            if (v[c] && in[c].valid)
                out[c] = cv::Vec3b(in[c].colour[1], in[c].colour[2], in[c].colour[3]);
            else
                ++invalid;
        }
    }
    // Assigning an empty vector releases the memory, which clear would keep through the whole
    // rewriting of the file.
    records = std::vector<nct::PointRecord>();
    if (isTryStop())
        return ktdefs::JOB_INTERRUPTED;
    qDebug() << "Number invalid: " << invalid << " of " << qint64(n);
    setStatus(tr("Write"), 99, 100);
    return colorizeVYX(scan, colour);
}

// Takes the cells row by row, fetches the block holding the first cell not yet written, gives it
// its part of colour and writes it to a new file. A preview that cannot be saved is only logged,
// because the scan file has been replaced by then.
int NCTechTask::colorizeVYX(std::shared_ptr<ElementScan> scan, cv::Mat colour)
{
    if (!scan || colour.type() != CV_8UC3) {
        qWarning() << "Failed to write Color to VYX";
        return ktdefs::STATUSERROR_LOAD;
    }
    const QString scanFile = scan->getOutputFile();
    // Placed in the scan file's folder because a rename cannot cross file systems; the UUID keeps
    // the name apart from other jobs' files.
    const QString newFile = QFileInfo(scanFile).absolutePath() +
                            QStringLiteral("/Temp_%1.vyx").arg(QUuid::createUuid().toString());
    qDebug() << "Image: " << colour.rows << colour.cols << colour.type();

    vyx::VYXReader reader;
    if (!reader.open(scanFile)) {
        qWarning() << "Error: read original vyx file: " << scanFile;
        return ktdefs::STATUSERROR_LOAD;
    }
    reader.setDataTypes({1, 2, 3, 5, 8});
    const float compression = float(
        ConfigFileHandler::getInstance()->getDouble(QStringLiteral("Import_VYXCompression"), 1.0));
    {
        // The enclosing braces end the writer's life before the rename, so it no longer holds the
        // new file then.
        vyx::VYXWriter writer(compression, 9);
        if (!writer.createNewVYXFile(newFile, true)) {
            qWarning() << "Error: Create ne vyx file: " << newFile;
            return ktdefs::STATUSERROR_LOAD;
        }
        // Whatever ends the copy early, the new file goes and the scan file
        // stays as it was.
        const auto discard = [&](int code) {
            writer.close();
            QFile::remove(newFile);
            return code;
        };
        // Passed from reader to writer, so that the copy is quantised like its source.
        const double quantisation = reader.getQuantisation();
        if (quantisation == 1.0)
            qDebug() << "Qauntization: " << quantisation;
        writer.setDistanceLimits(0, 0);
        writer.setQuantisation(quantisation);
        const int rows = int(scan->getRowCount()), cols = int(scan->getColCount());
        qDebug() << "Scan: " << rows << "x" << cols;
        if (rows <= 0 || cols <= 0) {
            qWarning() << Q_FUNC_INFO << "the scan has no size" << rows << cols;
            return discard(ktdefs::STATUSERROR_LOAD);
        }

        // Every cell of the scan must come from exactly one block: a gap
        // would lose points, an overlap would write them twice.
        cv::Mat_<uchar> written = cv::Mat_<uchar>::zeros(rows, cols);
        const cv::Rect scanRect(0, 0, cols, rows);
        // A block may span several rows. One over rows 0 to 1 and columns 0 to 499 is fetched at
        // (0, 0) and c jumps to 500; in row 1, c then steps over its 500 marks without fetching it
        // again.
        for (int r = 0; r < rows; ++r) {
            const uchar *done = written[r];
            for (int c = 0; c < cols;) {
                if (done[c]) {
                    ++c;
                    continue;
                }
                if (isTryStop())
                    return discard(ktdefs::JOB_INTERRUPTED);
                std::shared_ptr<vyx::ScanLineBlock> block = reader.getVYXBlock(r, c);
                // The block's ends are inclusive. One that misses the asked cell must be refused,
                // since c continues at colEnd + 1: a block ending left of c would send the loop
                // back without end.
                if (!block || block->rowStart > r || block->rowEnd < r || block->colStart > c ||
                    block->colEnd < c) {
                    qWarning() << Q_FUNC_INFO << "no block of" << scanFile << "holds cell" << r
                               << c;
                    return discard(ktdefs::STATUSERROR_LOAD);
                }
                // Adds 1 because the ends are inclusive: columns 100 to 199 make a width of 100.
                const cv::Rect blockRect(block->colStart, block->rowStart,
                                         block->colEnd - block->colStart + 1,
                                         block->rowEnd - block->rowStart + 1);
                // A block may reach beyond the scan, where the mask has no cells. The cut is never
                // empty, as it holds (r, c).
                const cv::Rect inScan = blockRect & scanRect;
                if (cv::countNonZero(written(inScan)) > 0) {
                    qWarning() << Q_FUNC_INFO << "blocks of" << scanFile << "overlap at" << r << c;
                    return discard(ktdefs::STATUSERROR_LOAD);
                }
                block->color = cv::Mat_<cv::Vec3b>::zeros(blockRect.height, blockRect.width);
                // The part of the block that the image covers, moved to the block's own
                // coordinates for the copy. A block of columns 1900 to 2099 over an image 2000
                // wide takes 100 columns and keeps the other 100 black.
                const cv::Rect fromColour = blockRect & cv::Rect(0, 0, colour.cols, colour.rows);
                if (!fromColour.empty())
                    colour(fromColour)
                        .copyTo(block->color(cv::Rect(fromColour.x - blockRect.x,
                                                      fromColour.y - blockRect.y, fromColour.width,
                                                      fromColour.height)));
                if (writer.writeScanLineBlock(block) < 0) {
                    qWarning() << Q_FUNC_INFO << "cannot write to" << newFile;
                    return discard(ktdefs::STATUSERROR_LOAD);
                }
                written(inScan).setTo(1);
                c = block->colEnd + 1;
            }
        }
        if (isTryStop())
            return discard(ktdefs::JOB_INTERRUPTED);
        // A failure to complete the file can show as late as here. The writer is already closed,
        // so the file is removed directly instead of through discard.
        if (!writer.close()) {
            qWarning() << Q_FUNC_INFO << "cannot complete" << newFile;
            QFile::remove(newFile);
            return ktdefs::STATUSERROR_LOAD;
        }
    }
    reader.close();

    // The coloured file takes the scan file's place with its permissions.
    QFile::setPermissions(newFile, QFile::permissions(scanFile));
    // One rename: the scan file is the old one or the whole new one.
    if (std::rename(QFile::encodeName(newFile).constData(),
                    QFile::encodeName(scanFile).constData()) != 0) {
        qWarning() << "ERROR: Rename new vyx file" << newFile << "to" << scanFile << "failed";
        QFile::remove(newFile);
        return ktdefs::STATUSERROR_LOAD;
    }

    const QString previewFile = scan->getPreviewFile();
    qDebug() << "Update Preview: " << previewFile;
    QImage old(previewFile);
    // A preview that is missing or unreadable loads as null and is replaced by one of 1000 by 500;
    // otherwise the old size is kept, even if it distorts the image.
    const QSize size = old.isNull() ? QSize(1000, 500) : old.size();
    const QImage preview =
        cv::Mat2QImage(colour).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (previewFile.isEmpty() || !saveImageReplacing(preview, previewFile))
        qWarning() << "ERROR: Save New Preview file" << previewFile << "failed";
    return ktdefs::STATUSERROR_NONE;
}

// Every failure gives an empty image. The task's error code is left alone, since it belongs to the
// job that may be running.
cv::Mat NCTechTask::getNCTechPreview(QString imageFile)
{
    TicTocHelper timer(QStringLiteral("NCTechPreview Static"));
    if (imageFile.isEmpty() || !QFileInfo::exists(imageFile))
        return cv::Mat();
    // A colouring holds the library for minutes: the user interface gets no
    // preview rather than a frozen window.
    std::unique_lock<std::mutex> binding(sdkMutex, std::try_to_lock);
    if (!binding.owns_lock()) {
        qWarning() << Q_FUNC_INFO << "the library is busy colouring a scan";
        return cv::Mat();
    }
    if (!loadLibrary()) {
        qWarning() << "NCTech DLL can not be initialized.";
        return cv::Mat();
    }
    nct::ColourCloud *cloud = sdk->cloud();
    std::int32_t version = 0;
    cloud->getInterfaceVersion(&version);
    if (version != 1) {
        qWarning() << "NCTech DLL version is not supported.";
        return cv::Mat();
    }
    const QByteArray path = imageFile.toUtf8();
    nct::ImageInfo info{};
    if (cloud->getImageInfo(path.constData(), &info) == 0)
        logImageInfo(info, false);
    nct::SimpleImage image;
    image.manager = sdk.get();
    if (cloud->getPreviewImage(path.constData(), &image.width, &image.height, &image.third,
                               &image.data) != 0)
        return cv::Mat();
    // The size is the library's word; a preview beyond 2^31 bytes is not
    // one.
    if (!image.data || image.width <= 0 || image.height <= 0 ||
        qint64(image.width) * image.height * 3 > (qint64(1) << 31)) {
        // The byte count is computed in 64 bits, so 40000 by 40000 comes out as 4.8 billion and is
        // refused here.
        qWarning() << Q_FUNC_INFO << "the library delivered no usable preview" << image.width
                   << image.height;
        return cv::Mat();
    }
    qDebug() << "NCTech Preview Image: " << image.width << " " << image.height << " "
             << image.third;
    // The inner matrix only wraps the pixels without owning them; the clone has its own memory and
    // outlives image.
    return cv::Mat(image.height, image.width, CV_8UC3, image.data).clone();
}

// Called back from within processPoints. A negative percent is an error code: it is logged, but
// whether the job failed is decided by the result of processPoints. Returning false tells the
// library that a stop is wanted.
bool NCTechTask::ReportProgress(int percent, const char *message)
{
    const QString text = message ? QString::fromUtf8(message) : QString();
    qDebug().noquote() << "Process: " << percent << " " << text;
    const char *phase = QT_TR_NOOP("Process");
    // Only these exact values have a phase of their own: 60 shows "Read File", while 61 shows
    // "Process" again. The texts are marked here for translation and looked up by tr below.
    switch (percent) {
    case 3:
        phase = QT_TR_NOOP("Initialize");
        break;
    case 60:
        phase = QT_TR_NOOP("Read File");
        break;
    case 69:
        phase = QT_TR_NOOP("Create HDR");
        break;
    case 80:
        phase = QT_TR_NOOP("Remap");
        break;
    case 90:
        phase = QT_TR_NOOP("Create Image");
        break;
    case 95:
        phase = QT_TR_NOOP("Update");
        break;
    default:
        break;
    }
    setStatus(tr(phase), float(percent), 100);
    if (percent < 0)
        qWarning().noquote() << "ERROR NCTech: (Error code=" << percent
                             << ")\tError message=" << text;
    return !isTryStop();
}
