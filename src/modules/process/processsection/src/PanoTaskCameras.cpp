// Camera positions from other systems' files as virtual scans of the open
// project.

#include "PanoTask.h"

#include "OpenProject.h"
#include "PanoFileNames.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <opencv2/core.hpp>

#include <cmath>

namespace {

// Both status bits are combined here so that newVirtualScan can set them in one call, and each
// scan created by either import starts out with the two together.
const int kVirtualUnimported = REGSTATUS_VIRTUAL | REGSTATUS_UNIMPORTED;
// Points and reflectance.
const qint64 kTimmsPanoTypes = 0x1100000;
const int kMaxTimmsImages = 10000;

// Where an import puts its scans, and the names and files it must not take.
struct ImportTarget
{
    // Stays null unless openTarget succeeded, so the other members may be used only after it has
    // returned true.
    std::shared_ptr<vyx::VYXx> index;
    QString indexFolder;
    // Keeps the names in their original case for the duplicate test of the XML import, while the
    // set below serves takeName with lower-case ones.
    QStringList projectNames;
    QSet<QString> names; // lower case: the index compares names so
    // Absolute paths, compared with their case kept. A scan can be stored in a file not named
    // after it, so a free name alone does not prove that the file is free.
    QSet<QString> files;
};

// Takes a snapshot of the index's names and files under its lock, which is released on return.
// Names given out afterwards are tracked by takeName in the same sets, so one ImportTarget has to
// serve a whole import.
bool openTarget(ImportTarget &target)
{
    target.index = OpenProject::getInstance()->getVYXx();
    if (!target.index) {
        qWarning() << "PanoTask: camera positions need an open project with a scan index";
        return false;
    }
    LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
    target.indexFolder = QFileInfo(target.index->getPath()).absolutePath();
    target.projectNames = target.index->getScanNames();
    for (const QString &name : target.projectNames)
        target.names.insert(name.toLower());
    for (qint64 id : target.index->getScanIDs()) {
        const QString file = target.index->getScanFilePath(id);
        if (!file.isEmpty())
            target.files.insert(QFileInfo(file).absoluteFilePath());
    }
    return true;
}

// A name that is a plain file name in folder and that no scan of the index
// or of this import uses, by name or by file: the wanted one, else with a
// number appended.
QString takeName(ImportTarget &target, const QString &wanted, const QString &folder)
{
    const QString base = panoFileName(wanted);
    for (int k = 1;; ++k) {
        const QString name = k == 1 ? base : base + QStringLiteral("_%1").arg(k);
        const QString file = QDir::cleanPath(folder + QLatin1Char('/') + name + ".vyx");
        if (target.names.contains(name.toLower()) || target.files.contains(file))
            continue;
        // The name is reserved before the scan exists, so a later frame or image of the same
        // import cannot receive it too.
        target.names.insert(name.toLower());
        target.files.insert(file);
        return name;
    }
}

// A path from a file written elsewhere: backslashes become separators, a
// relative path is taken from the file's own folder, and a drive path names
// nothing here.
QString cameraImagePath(const QString &raw, const QString &folder)
{
    QString path = raw.trimmed();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.isEmpty())
        return path;
    // Tested after the backslashes were replaced, so "D:\img\1.jpg" is recognised as
    // "D:/img/1.jpg" and yields an empty path.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
    if (drive.match(path).hasMatch()) {
        qWarning() << "PanoTask: no image at" << raw << "(a drive of another system)";
        return QString();
    }
    // With the folder "/data", "img\a.jpg" becomes "/data/img/a.jpg"; an absolute path is only
    // cleaned.
    path = QDir::cleanPath(QDir::isRelativePath(path) ? folder + QLatin1Char('/') + path : path);
    // A missing image is only reported. The path is still returned, so the scan keeps its
    // reference to it.
    if (!QFileInfo(path).isFile())
        qWarning() << "PanoTask: no image at" << path;
    return path;
}

// The image's copy under "References/" beside the scan index, named after
// the scan; the image itself when it cannot be copied.
QString referenceCopy(const QString &image, const QString &name, const QString &indexFolder)
{
    const QString references = indexFolder + QLatin1Char('/') + ktdefs::FOLDER_REFERENCES;
    if (!QFileInfo(references).isDir() && !QDir().mkpath(references)) {
        qWarning() << "Failed to create Reference folder";
        return image;
    }
    if (image.isEmpty())
        return image;
    const QString suffix = QFileInfo(image).suffix();
    // The folder constant and the name are joined without a separator, so the constant has to end
    // in one. Only the last suffix of the image is carried over.
    const QString copy = references + name + (suffix.isEmpty() ? QString() : "." + suffix);
    // A copy already there is kept.
    if (!QFileInfo::exists(copy) && !QFile::copy(image, copy)) {
        qWarning() << "PanoTask: cannot copy" << image << "to" << copy;
        return image;
    }
    return copy;
}

// Wraps the in-place axis functions so that rotations can be chained as factors of one product.
// The matrix is 4x4 to fit the translation matrix it is multiplied with.
cv::Mat rotation(void (*axis)(double, cv::Mat &), double angle)
{
    cv::Mat R = cv::Mat::eye(4, 4, CV_64F);
    axis(angle, R);
    return R;
}

// The values of a matrix element; empty when its text holds anything but
// numbers or its shape does not fit them.
cv::Mat_<double> matrixValues(const QDomElement &e)
{
    if (e.isNull())
        return cv::Mat_<double>();
    const QLocale c = QLocale::c();
    // The split keeps empty parts, so values must be separated by exactly one space: a double
    // space or a line break leaves a part that is no number, and the whole matrix is refused.
    // Empty text fails in the same way.
    for (const QString &v : e.text().trimmed().split(QLatin1Char(' '))) {
        bool ok = false;
        // The finiteness test is needed besides ok because the conversion also accepts "inf" and
        // "nan".
        if (!std::isfinite(c.toDouble(v, &ok)) || !ok)
            return cv::Mat_<double>();
    }
    return ktdefs::parseMat(e);
}

// The pose of one image frame; false, with the reason, for a frame whose
// position or orientation is not given as numbers.
bool framePose(const QDomElement &frame, cv::Mat &M, QString &why)
{
    const cv::Mat_<double> t = matrixValues(frame.firstChildElement(QStringLiteral("Translation")));
    // Malformed text arrives as an empty matrix, so this one test covers bad numbers as well as a
    // wrong shape.
    if (t.rows != 3 || t.cols != 1) {
        why = QStringLiteral("no translation of three values");
        return false;
    }
    cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
    cv::rotationZ(CV_PI, R);
    const QDomElement q = frame.firstChildElement(QStringLiteral("Quaternion"));
    const QDomElement heading = frame.firstChildElement(QStringLiteral("Rotation"));
    if (!q.isNull()) {
        // An empty Quaternion element is no error: it keeps the default half turn, and a Rotation
        // element beside it is not looked at.
        if (!q.text().trimmed().isEmpty()) {
            const cv::Mat_<double> v = matrixValues(q);
            const double length = v.total() == 4 ? cv::norm(v) : 0.0;
            // A zero quaternion describes no rotation. The negated comparison also rejects NaN,
            // and the second test catches finite values so large that their norm overflows.
            if (!(length > 0.0) || !std::isfinite(length)) {
                why = QStringLiteral("no quaternion of four values");
                return false;
            }
            cv::quaternion2Rotation(v(0), v(1), v(2), v(3), R);
        }
    } else if (!heading.isNull()) {
        bool ok = false;
        double h = QLocale::c().toDouble(heading.text().trimmed(), &ok);
        // An unreadable heading counts as 0 and does not reject the frame, unlike a bad
        // quaternion.
        if (!ok || !std::isfinite(h))
            h = 0.0;
        // The heading is in degrees and shifted by half a turn: 180 gives no rotation, 90 gives
        // -90 degrees, and 0 gives -180, the same orientation as the default.
        cv::rotationZ(h * CV_PI / 180.0 - CV_PI, R);
    }
    M = cv::Mat::eye(4, 4, CV_64F);
    R.copyTo(M(cv::Rect(0, 0, 3, 3)));
    for (int r = 0; r < 3; ++r)
        M.at<double>(r, 3) = t(r, 0);
    return true;
}

// Enters a new virtual scan into the project: under "Virtual Scans" and into
// the scan index.
void attachScan(const std::shared_ptr<ElementScan> &scan)
{
    if (std::shared_ptr<ElementTransform> cluster =
            OpenProject::getInstance()->getVirtualScansTransform())
        cluster->addChild(scan);
    LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
    PanoTask::writePanoScan(scan, cv::Mat());
}

// Returns null when the factory delivers no ElementScan; both imports then stop and return the
// count reached, leaving the scans already attached in place.
std::shared_ptr<ElementScan> newVirtualScan()
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(
        ElementFactory::getInstance()->createElement(ElementType::Scan));
    if (scan)
        scan->setRegStatus(kVirtualUnimported);
    return scan;
}

// Deletes a file at the scan's path: no scan of the index refers to it (the
// name was taken so), it is an earlier render's leftover.
void removeStale(const QString &path)
{
    if (!QFileInfo::exists(path))
        return;
    qDebug() << "Remove vyx file: " << path;
    QFile::remove(path);
}

} // namespace

// Checks the document, opens the target, settles the names, then handles the frames one by one.
// The target is opened even when apply is false, so counting also needs an open project and gives
// 0 without one. Frames without a usable pose are skipped and not counted.
int PanoTask::parseVelmoraPanoXML(QString file, bool apply, bool copyImages)
{
    // Opened only to tell an unreadable file from one that does not parse; the reader below opens
    // the file by itself.
    QFile probe(file);
    if (!ktdefs::isRegularFile(file) || !probe.open(QIODevice::ReadOnly)) {
        qWarning() << "Error: Can not open XML file";
        return 0;
    }
    probe.close();
    QDomDocument doc;
    QString why;
    const bool parsed = XMLFileHandler::readChecked(file, doc, &why);
    const QDomElement root = doc.documentElement();
    // Accepted are documents with both a doctype and a root element called Camera, the latter with
    // a non-empty version attribute.
    if (!parsed || doc.doctype().name() != QLatin1String("Camera") ||
        root.tagName() != QLatin1String("Camera") ||
        root.attribute(QStringLiteral("version")).isEmpty()) {
        qWarning() << "Error parsing the xml Panorama file" << why;
        return 0;
    }
    ImportTarget target;
    if (!openTarget(target))
        return 0;

    const QDomNodeList frames = doc.elementsByTagName(QStringLiteral("ImageFrame"));
    const int n = frames.size();
    // Each frame's own name; a frame without one gets the default.
    QStringList frameNames;
    // Starts with the project's names, so a clash between a frame and an existing scan counts as a
    // duplicate as well.
    QStringList allNames = target.projectNames;
    for (int i = 0; i < n; ++i) {
        const QDomElement name = frames.at(i).firstChildElement(QStringLiteral("Name"));
        frameNames << (name.isNull() ? QString() : name.text().trimmed());
        // Every Name child of a frame enters the duplicate test, though only the first one can
        // become the scan's name.
        for (QDomElement e = frames.at(i).firstChildElement(QStringLiteral("Name")); !e.isNull();
             e = e.nextSiblingElement(QStringLiteral("Name")))
            allNames << e.text().trimmed();
    }
    // One duplicate discards all frame names, not just the clashing ones, and every position gets
    // the default name. The comparison respects case: "Hall" and "hall" pass here, and takeName
    // later turns the second into "hall_2".
    if (QSet<QString>(allNames.begin(), allNames.end()).size() != allNames.size()) {
        qDebug() << "Found duplicated Panorama names in xml -> set own panorama names";
        frameNames = QStringList();
    }

    const QString xmlFolder = QFileInfo(file).absolutePath();
    int done = 0;
    for (int i = 0; i < n; ++i) {
        qDebug() << "Generate panos" << i << " / " << n - 1;
        const QDomElement frame = frames.at(i).toElement();
        cv::Mat M;
        if (!framePose(frame, M, why)) {
            qWarning() << "PanoTask::parseVelmoraPanoXML"
                       << "image frame" << i << "skipped:" << why;
            continue;
        }
        if (!apply) {
            ++done;
            continue;
        }
        std::shared_ptr<ElementScan> scan = newVirtualScan();
        if (!scan)
            return done;
        // Has to precede the naming below, which builds the default name from the scan's ID.
        OpenProject::getInstance()->initElement(scan);
        // value() returns an empty string for an index outside the list, so this also works after
        // the names were discarded.
        const QString wanted = frameNames.value(i);
        const QString name = takeName(
            target, wanted.isEmpty() ? QStringLiteral("V_Pano_%1").arg(scan->getScanID()) : wanted,
            target.indexFolder);
        scan->setName(name);
        const QString path = target.indexFolder + QLatin1Char('/') + name + ".vyx";
        removeStale(path);
        scan->setOutputFile(path);
        scan->setMotion(M);
        QString image =
            cameraImagePath(frame.firstChildElement(QStringLiteral("Path")).text(), xmlFolder);
        if (copyImages)
            image = referenceCopy(image, name, target.indexFolder);
        qDebug() << "Set the background image path to: " << image;
        scan->setPanoBackgroundImage(image);
        // No layer bit is set here, while the text import asks for kTimmsPanoTypes.
        scan->setPanoLayerTypes(0);
        scan->setPanoSinglePointPatchSize(0.0);
        scan->setPanoFillPatchSize(0.0);
        attachScan(scan);
        ++done;
    }
    qDebug() << "Applied Positions: " << done;
    return done;
}

// Reads the position file completely, then walks the image folder and joins the two by photo
// number. Scans are created per matching image, not per position: a position without an image
// yields nothing, and two images with one number yield two scans. With apply false no project is
// needed.
int PanoTask::parseTIMMSPanoTXT(QString textFile, QString imageFolder, bool apply, bool copyImages)
{
    if (textFile.isEmpty() || imageFolder.isEmpty())
        return 0;
    QFile file(textFile);
    if (!ktdefs::isRegularFile(textFile) || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning() << "Open in text mode failed: " << textFile;
        return 0;
    }
    QTextStream in(&file);
    static const char *const headerKeys[] = {
        "Project Name:", "Processing Path:", "Camera Name:", "Time:", "Datum:", "Grid:",
        "Zone:",         "HeightDatum:"};
    static const char *const columnWords[] = {"Photo", "Time",  "East",    "North", "Height",
                                              "Roll",  "Pitch", "Heading", "Lat",   "Long"};
    QMap<QString, QString> header;
    // Header lines are read up to the column heading, the first line containing all ten words.
    // Without such a line the file is used up here, no position is found and the result is 0.
    while (!in.atEnd()) {
        const QString line = in.readLine();
        bool columns = true;
        for (const char *word : columnWords)
            columns = columns && line.contains(QLatin1String(word));
        if (columns)
            break;
        for (const char *key : headerKeys) {
            if (!line.startsWith(QLatin1String(key)))
                continue;
            const QStringList parts = line.split(QLatin1Char(':'));
            // Values that contain a colon themselves are dropped: "Time: 10:20" splits into three
            // parts.
            if (parts.size() == 2)
                header.insert(parts[0].trimmed(), parts[1].trimmed());
            break;
        }
    }
    qDebug() << "Header: " << header;
    const bool lv95 = header.value(QStringLiteral("Zone")) == QLatin1String("LV95");

    QList<int> numbers;
    QList<cv::Mat> motions;
    const QLocale c = QLocale::c();
    while (!in.atEnd()) {
        const QString line = in.readLine();
        QString plain = line;
        // Tabs and runs of spaces may be mixed freely as separators, since empty parts are
        // skipped.
        plain.replace(QLatin1Char('\t'), QLatin1Char(' '));
        const QStringList fields = plain.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Blank and short lines end here. Fields are taken by position, not by the column heading:
        // the photo number, three coordinates, then the angles about X, Y and Z in degrees. At
        // least eight fields are required although seven are read.
        if (fields.size() < 8) {
            qDebug() << "Skip Line: " << line;
            continue;
        }
        bool ok[7];
        const int number = fields[0].toInt(&ok[0], 10);
        double v[6];
        for (int k = 0; k < 6; ++k) {
            v[k] = c.toDouble(fields[k + 1], &ok[k + 1]);
            // "inf" and "nan" convert without error, so they are turned into parse failures here.
            ok[k + 1] = ok[k + 1] && std::isfinite(v[k]);
        }
        if (!(ok[0] && ok[1] && ok[2] && ok[3] && ok[4] && ok[5] && ok[6])) {
            qDebug() << "Skip Parse Error: " << line;
            qDebug() << ok[0] << ok[1] << ok[2] << ok[3] << ok[4] << ok[5] << ok[6];
            continue;
        }
        const double x = v[0], y = v[1], z = v[2];
        double gamma = 0.0;
        if (lv95) {
            // Offsets from the projection's centre (E 2,600,000, N
            // 1,200,000), where the convergence is zero.
            const double e = x - 2600000.0, n = y - 1200000.0;
            // The polynomial gives gon, and the factor pi/200 turns it into radians. For e =
            // 100,000 and n = 0 it yields about 1.0667 gon, which is 0.96 degrees or roughly 21
            // pixels when 8000 pixels span the full circle.
            gamma = (1.0668e-5 + 1.788e-12 * n - 0.14e-18 * e * e) * e * CV_PI / 200.0;
            qDebug() << "LV95 Meridian: " << gamma * 180.0 / CV_PI;
            qDebug() << "Pix: " << gamma * 8000.0 / (2.0 * CV_PI);
        }
        const double deg = CV_PI / 180.0;
        qDebug().noquote() << number << "R/P/Y: " << QString::number(v[3], 'g', 10)
                           << QString::number(v[4], 'g', 10) << QString::number(v[5], 'g', 10);
        cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
        T.at<double>(0, 3) = x;
        T.at<double>(1, 3) = y;
        T.at<double>(2, 3) = z;
        // The factors act from right to left: a half turn about Z, the three angles of the row
        // about X, Y and Z, a quarter turn about Z, a half turn about X, the grid correction gamma
        // and finally the position. Rotations do not commute, so the order must stay as it is.
        const cv::Mat M = T * rotation(cv::rotationZ, gamma) * rotation(cv::rotationX, -CV_PI) *
                          rotation(cv::rotationZ, -CV_PI / 2) *
                          rotation(cv::rotationZ, v[5] * deg) *
                          rotation(cv::rotationY, v[4] * deg) *
                          rotation(cv::rotationX, v[3] * deg) * rotation(cv::rotationZ, CV_PI);
        numbers << number;
        motions << M;
    }
    if (numbers.isEmpty())
        return 0;
    qDebug() << "Import Positions: " << numbers.size();

    ImportTarget target;
    QString cloudFolder;
    // Project, lock and folders are touched only when scans are to be made. The VYX files go into
    // the point cloud folder, while copied images go beside the scan index.
    if (apply) {
        const std::shared_ptr<KtpFileHandler> ktp = OpenProject::getInstance()->getKtpHandler();
        if (!ktp || !openTarget(target)) {
            qWarning() << "PanoTask: camera positions need an open project";
            return 0;
        }
        cloudFolder = QDir::cleanPath(ktp->getPointCloudFolder());
    }
    QHash<int, int> firstPhoto;
    // Filled from the back so that the first row of a repeated number wins: for 5, 7, 5 the entry
    // of 5 is first 2 and is then overwritten with 0.
    for (int i = numbers.size() - 1; i >= 0; --i)
        firstPhoto.insert(numbers[i], i);

    static const QStringList imageSuffixes = {"jpg", "jpeg", "png", "tif", "tiff", "bmp"};
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const QFileInfoList entries =
        QDir(imageFolder).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    int count = 0;
    for (const QFileInfo &entry : entries) {
        // Files from other systems carry their suffixes in any case.
        if (!imageSuffixes.contains(entry.suffix().toLower()))
            continue;
        // Only the first run of digits counts: "IMG_0042.jpg" belongs to photo 42, but
        // "cam2_0015.jpg" to photo 2.
        const QRegularExpressionMatch match = digits.match(entry.fileName());
        if (!match.hasMatch())
            continue;
        bool ok = false;
        const int number = match.captured(0).toInt(&ok, 10);
        // A digit run too long for an int clears ok and is treated like a number that is not in
        // the position file.
        if (!ok || !firstPhoto.contains(number)) {
            qDebug() << "TIMMS Number not exists: " << match.captured(0);
            continue;
        }
        if (apply) {
            std::shared_ptr<ElementScan> scan = newVirtualScan();
            if (!scan)
                break;
            scan->setPanoPointSize(0.0);
            const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
            scan->setScanRangeMin(
                config->getDouble(QStringLiteral("PanoramaMinScanPointDistance"), 0.0));
            scan->setScanRangeMax(
                config->getDouble(QStringLiteral("PanoramaMaxScanPointDistance"), 200.0));
            OpenProject::getInstance()->initElement(scan);
            const QString name = takeName(target, entry.completeBaseName(), cloudFolder);
            scan->setName(name);
            const QString path = cloudFolder + QLatin1Char('/') + name + ".vyx";
            removeStale(path);
            scan->setOutputFile(path);
            // Copies of a cv::Mat share their data, so the clone gives each scan a matrix of its
            // own when several images match one photo.
            scan->setMotion(motions[firstPhoto.value(number)].clone());
            QString image = entry.absoluteFilePath();
            if (copyImages)
                image = referenceCopy(image, name, target.indexFolder);
            qDebug() << "Set the background image path to: " << image;
            scan->setPanoBackgroundImage(image);
            scan->setPanoLayerTypes(kTimmsPanoTypes);
            attachScan(scan);
        }
        if (++count > kMaxTimmsImages)
            break;
    }
    qDebug() << "Applied Positions: " << count;
    return count;
}
