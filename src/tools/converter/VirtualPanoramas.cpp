#include "VirtualPanoramas.h"

#include "ScanIds.h"
#include "VYXx.h"
#include "VYXxSnapshot.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QStringList>

namespace virtualpanoramas {

namespace {

// Reference type of an image in the index.
const int kReferenceImage = 1;

// A matrix element of the trajectory: one without its rows and cols counts as
// absent, whatever its text holds.
cv::Mat_<double> trajectoryMat(const QDomElement &e)
{
    if (e.isNull() || !e.hasAttribute(QStringLiteral("rows")) ||
        !e.hasAttribute(QStringLiteral("cols")))
        return cv::Mat_<double>();
    return ktdefs::parseMat(e);
}

struct FrameMotion
{
    bool ok = false;
    QString why;
    cv::Mat M;
};

// The camera's pose of one image frame: translation, then the quaternion or,
// without one, the heading in degrees.
FrameMotion frameMotion(const QDomElement &frame)
{
    FrameMotion out;
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    const QDomElement tElement = frame.firstChildElement(QStringLiteral("Translation"));
    const cv::Mat_<double> t = trajectoryMat(tElement);
    if (!t.empty()) {
        if (t.rows < 3) {
            out.why = QStringLiteral("translation of fewer than three values");
            return out;
        }
        for (int r = 0; r < 3; ++r)
            M.at<double>(r, 3) = t(r, 0);
    }
    cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
    const QDomElement qElement = frame.firstChildElement(QStringLiteral("Quaternion"));
    if (!qElement.isNull()) {
        const cv::Mat_<double> q = trajectoryMat(qElement);
        if (!q.empty()) {
            if (q.total() != 4) {
                out.why = QStringLiteral("quaternion of other than four values");
                return out;
            }
            const double *v = q[0];
            cv::quaternion2Rotation(v[0], v[1], v[2], v[3], R);
        }
    } else {
        const QDomElement rElement = frame.firstChildElement(QStringLiteral("Rotation"));
        double kappa = CV_PI;
        if (!rElement.isNull()) {
            bool ok = false;
            const double degrees = rElement.text().trimmed().toDouble(&ok);
            if (!ok) {
                out.why = QStringLiteral("rotation is no number");
                return out;
            }
            kappa = degrees * CV_PI / 180.0 - CV_PI;
        }
        cv::angles2Rotation(0.0, 0.0, kappa, R);
    }
    R.copyTo(M(cv::Rect(0, 0, 3, 3)));
    if (!cv::checkRange(M)) {
        out.why = QStringLiteral("pose holds a value that is not finite");
        return out;
    }
    out.ok = true;
    out.M = M;
    return out;
}

// A panorama's name becomes a file name beside the index.
bool isPlainScanName(const QString &name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 ||
            c.unicode() == 0x7f)
            return false;
    return true;
}

bool sameFileContent(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (fa.size() != fb.size() || !fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

// Whether an entry of the index file at vyxxPath, as it lies on disk, names
// the file at path: another run may have found a copy this one made and
// entered it for a panorama of its own.
bool namedOnDisk(const QString &vyxxPath, const QString &path)
{
    QDomDocument doc;
    if (!XMLFileHandler::readChecked(vyxxPath, doc, nullptr))
        return QFileInfo::exists(vyxxPath); // unread, it may name it
    const QString wanted = QFileInfo(path).absoluteFilePath();
    const QDomNodeList files = doc.documentElement()
                                   .firstChildElement(QStringLiteral("Scans"))
                                   .elementsByTagName(QStringLiteral("FilePath"));
    for (int i = 0; i < files.size(); ++i)
        if (QFileInfo(ktdefs::absPath(vyxxPath, files.at(i).toElement().text()))
                .absoluteFilePath() == wanted)
            return true;
    return false;
}

} // namespace

Result insert(const QString &xmlPath, const QString &vyxxPath)
{
    Result result;
    vyx::VYXx index{QString()};
    if (!index.readXMLFile(vyxxPath)) {
        qWarning() << "ERROR: Failed to read VYXX";
        result.why = index.readRefusal();
        result.indexGone = !QFileInfo::exists(vyxxPath);
        return result;
    }
    // Names taken, by the index and by the frames entered so far.
    const QStringList indexNames = index.getScanNames();
    QSet<QString> names(indexNames.cbegin(), indexNames.cend());
    if (!QFileInfo::exists(xmlPath)) {
        qWarning() << "ERROR: XML File for virtual panoramas is missing";
        return result;
    }
    // The trajectory is read as a document, never spliced into a query text,
    // so no file name can change what is read.
    QDomDocument doc;
    QString why;
    if (!XMLFileHandler::readChecked(xmlPath, doc, &why)) {
        qWarning() << "virtualpanoramas::insert"
                   << "Error: can not set content" << why;
        return result;
    }
    const QDomElement root = doc.documentElement();
    const QDomElement trajectory = root.tagName() == QLatin1String("Camera")
                                       ? root.firstChildElement(QStringLiteral("CameraTrajectory"))
                                       : QDomElement();
    if (trajectory.isNull()) {
        qWarning() << "virtualpanoramas::insert"
                   << "Error: can not set content"
                   << "no Camera/CameraTrajectory in" << xmlPath;
        return result;
    }
    result.parsable = true;

    // Ids the project's jobs name are passed over as the index's own are.
    // Above every entry of the file, also one whose scan file is missing,
    // and every id a job names; none wraps around at the largest id. Each
    // frame entered takes the next one: only this run adds entries.
    qint64 nextId = index.newScanId(vyx::scanIdsNamedAround(vyxxPath));
    const QString xmlFolder = QFileInfo(xmlPath).absolutePath();
    const QString imageRoot = QFileInfo(xmlFolder).canonicalFilePath();
    const QString refFolder = QFileInfo(vyxxPath).absolutePath() + QStringLiteral("/References/");
    // Images this run copied: they go again unless an index names them.
    QStringList copies;
    // Images another run had copied that this one names: such a run that
    // gives up takes its copies back while this one saves.
    QMap<QString, QString> reused; // copy -> the image it holds
    const auto giveUp = [&](const QString &reason) {
        {
            // Another run's save waits meanwhile: what its index on disk
            // names now is all it can name.
            vyx::VYXxFolderLock lock(vyxxPath, true);
            for (const QString &copy : copies)
                if (!namedOnDisk(vyxxPath, copy))
                    QFile::remove(copy);
        }
        result.count = -1;
        result.why = reason;
        qWarning() << "virtualpanoramas::insert"
                   << "ERROR:" << reason;
        return result;
    };
    int count = 0;
    const QDomNodeList frames = trajectory.elementsByTagName(QStringLiteral("ImageFrame"));
    for (int f = 0; f < frames.size(); ++f) {
        const QDomElement frame = frames.at(f).toElement();
        const auto refuse = [&](const QString &reason) {
            qWarning() << "virtualpanoramas::insert"
                       << "image frame" << f << "refused:" << reason;
        };
        const QDomElement pathElement = frame.firstChildElement(QStringLiteral("Path"));
        if (pathElement.isNull())
            continue;
        if (!QDir().mkpath(refFolder))
            return giveUp(QStringLiteral("cannot create ") + refFolder);
        QString p = pathElement.text();
        if (p.startsWith(QLatin1Char('.')))
            p.remove(0, 1);
        // The trajectory names images of its own folder: whatever the path
        // says, the file it reaches (links followed) must lie below it.
        const QString image = QFileInfo(xmlFolder + p).canonicalFilePath();
        if (image.isEmpty() || !QFileInfo(image).isFile()) {
            refuse(QStringLiteral("no image at ") + xmlFolder + p);
            continue;
        }
        if (imageRoot.isEmpty() || !image.startsWith(imageRoot + QLatin1Char('/'))) {
            refuse(image + QStringLiteral(" lies outside ") + xmlFolder);
            continue;
        }
        const FrameMotion motion = frameMotion(frame);
        if (!motion.ok) {
            refuse(motion.why);
            continue;
        }
        const qint64 id = nextId;
        if (id < 0)
            return giveUp(QStringLiteral("no scan id up to %1 is left in %2 for image frame %3")
                              .arg(vyx::kMaxScanId)
                              .arg(vyxxPath)
                              .arg(f));
        // Frames may name images of one file name in different folders: a
        // copy of that name is this image only when it holds the same bytes,
        // otherwise the image gets a name of its own.
        const QFileInfo imageInfo(image);
        const QString suffix =
            imageInfo.suffix().isEmpty() ? QString() : QLatin1Char('.') + imageInfo.suffix();
        QString fileName = imageInfo.fileName();
        for (int n = 1; QFileInfo::exists(refFolder + fileName) &&
                        !sameFileContent(image, refFolder + fileName);
             ++n)
            fileName = imageInfo.completeBaseName() + QStringLiteral("_%1").arg(n) + suffix;
        const QString copy = refFolder + fileName;
        if (!QFileInfo::exists(copy)) {
            QFile source(image);
            if (!source.copy(copy)) {
                // A full disk or an I/O error: nothing of the run is kept.
                QFile::remove(copy);
                return giveUp(QStringLiteral("cannot copy %1 to %2: %3")
                                  .arg(image, copy, source.errorString()));
            }
            copies << copy;
        } else if (!copies.contains(copy)) {
            reused[copy] = image;
        }

        index.getScanElement(id);
        if (!index.setVirtualPanorama(id)) {
            qWarning() << "Create new virtual scan failed";
            // A virtual panorama has no file of its own: the file its entry
            // names may be another scan's.
            index.removeScan(id, false);
            continue;
        }
        index.addReference(id, copy, kReferenceImage, true);
        QString name = frame.firstChildElement(QStringLiteral("Name")).text();
        if (name.isEmpty() || names.contains(name) || !isPlainScanName(name))
            name = QStringLiteral("VirtualScan_%1").arg(id);
        names.insert(name);
        nextId = id < vyx::kMaxScanId ? id + 1 : -1;
        index.setScanName(id, name);
        index.setScanFilePath(id, name + QStringLiteral(".vyx"));
        index.setScanCluster(
            id, frame.attribute(QStringLiteral("cluster"), QStringLiteral("Virtual Scans")));
        index.setScanMotion(id, motion.M);
        ++count;
    }
    if (!index.saveXMLFile()) {
        // A save that put the index in place names the copies: they stay.
        if (index.replacedWithoutSync()) {
            copies.clear();
            result.enteredUnsafe = true;
        }
        return giveUp(
            QStringLiteral("the index %1 cannot be saved: %2").arg(vyxxPath, index.saveRefusal()));
    }
    // A copy another run gave up on went before this index named it: it is
    // made again, now that the index on disk keeps it.
    for (auto it = reused.cbegin(); it != reused.cend(); ++it) {
        QFile source(it.value());
        if (!QFileInfo::exists(it.key()) && !source.copy(it.key())) {
            result.count = -1;
            result.enteredUnsafe = true;
            result.why = QStringLiteral("the image %1 went with another run and cannot be copied "
                                        "again from %2: %3")
                             .arg(it.key(), it.value(), source.errorString());
            qWarning() << "virtualpanoramas::insert"
                       << "ERROR:" << result.why;
            return result;
        }
    }
    result.count = count;
    return result;
}

} // namespace virtualpanoramas
