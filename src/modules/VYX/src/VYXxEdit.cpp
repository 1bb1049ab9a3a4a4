// Editing a scan index as a whole: merging, deleting, renaming, repair and
// summaries over its scans.

#include "VYXx.h"

#include "ScanIds.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <limits>

namespace vyx {

namespace {

// Two spellings of one file compare equal; a file that does not exist yet
// compares by its cleaned absolute path.
QString canonical(const QString &path)
{
    const QFileInfo fi(path);
    // Qt returns an empty string here for a path that does not exist, so the fallback is what lets
    // a target not yet written be compared at all. For existing files symbolic links are resolved
    // first.
    const QString c = fi.canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : c;
}

QString canonicalFolder(const QString &filePath)
{
    // The folder is resolved, not the file, so this also works for an index that is not on disk
    // yet.
    return canonical(QFileInfo(filePath).absolutePath());
}

// A name in `dir` that matches `name` ignoring letter case; empty when none.
QString findIgnoringCase(const QString &dir, const QString &name)
{
    if (name.isEmpty() || !QFileInfo(dir).isDir())
        return QString();
    // The first match in listing order wins. An exact spelling is not preferred, so callers try
    // the path as written before they come here.
    for (const QString &entry : QDir(dir).entryList(QDir::Files))
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return QDir(dir).filePath(entry);
    return QString();
}

// The file `tail` (components separated by '/') below `dir`, each component
// matched ignoring letter case; empty when there is none.
QString findPathIgnoringCase(const QString &dir, const QString &tail)
{
    QString current = dir;
    // cleanPath folds inner dots first: "a/../b.vyx" becomes "b.vyx". A ".." that survives leads
    // out of dir and is refused below, which keeps the search beneath dir.
    const QStringList parts = QDir::cleanPath(tail).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts[i];
        if (part == QLatin1String(".."))
            return QString();
        const bool last = i == parts.size() - 1;
        // Components before the last must be folders and the last one a file. With dir "/p" and
        // tail "Scans/A.VYX", the loop goes from "/p" to "/p/scans" and then to "/p/scans/a.vyx",
        // taking the spelling found on disk at each step.
        const QStringList entries =
            QDir(current).entryList(last ? QDir::Files : QDir::Dirs | QDir::NoDotAndDotDot);
        const auto match = std::find_if(entries.begin(), entries.end(), [&](const QString &e) {
            return e.compare(part, Qt::CaseInsensitive) == 0;
        });
        if (match == entries.end())
            return QString();
        current = QDir(current).filePath(*match);
    }
    // An empty tail would leave current at dir itself, which is a folder and not a scan file.
    return parts.isEmpty() ? QString() : current;
}

// "<base>_<n>.<suffix>" for the first n whose file does not exist in `dir`
// and is not taken yet.
QString uniqueFileName(const QDir &dir, const QString &fileName, const QSet<QString> &taken)
{
    const QFileInfo fi(fileName);
    // For "Hall.vyx" with "Hall_1.vyx" on disk and "Hall_2.vyx" in taken, the result is
    // "Hall_3.vyx". The complete base name keeps inner dots, so "a.b.vyx" gives "a.b_1.vyx".
    for (int n = 1;; ++n) {
        const QString candidate =
            QStringLiteral("%1_%2.%3").arg(fi.completeBaseName()).arg(n).arg(fi.suffix());
        if (!dir.exists(candidate) && !taken.contains(candidate))
            return candidate;
    }
}

// QDomElement is a handle to a shared node, so writing through this by-value parameter changes the
// document the element belongs to. An existing first child is overwritten in place; a text node is
// made only for an empty element.
void writeMotionText(QDomElement element, const cv::Mat &m)
{
    const QString text = cv::mat2QString(m, -1);
    QDomNode first = element.firstChild();
    if (!first.isNull())
        first.setNodeValue(text);
    else
        element.appendChild(element.ownerDocument().createTextNode(text));
}

// The "FilePath" of a Scan element as a path on this system, resolved
// against the index at `indexPath` unless marked as not relative.
QString resolvedFilePath(const QDomElement &scan, const QString &indexPath)
{
    const QDomElement fp = scan.firstChildElement(QStringLiteral("FilePath"));
    const QString text = fp.text();
    ktdefs::warnBackslashes("vyx::resolvedFilePath", text);
    if (text.isEmpty())
        return QString();
    // A missing "relative" attribute counts as relative. With the attribute, "true" or "1" in any
    // letter case also resolves against the index, and any other value returns the text as it
    // stands.
    if (fp.hasAttribute(QStringLiteral("relative"))) {
        const QString rel = fp.attribute(QStringLiteral("relative")).trimmed().toLower();
        if (rel != QLatin1String("true") && rel != QLatin1String("1"))
            return text;
    }
    return ktdefs::absPath(indexPath, text);
}

} // namespace

// ---------------------------------------------------------------- merging

QString VYXxBase::locateScanFile(qint64 id)
{
    const QString text = getScanElement(id).firstChildElement(QStringLiteral("FilePath")).text();
    if (text.isEmpty())
        return QString();
    // The attempts go from the most literal to the loosest, and the first file that exists ends
    // the search, so a correct entry is not diverted to a similarly named file.
    const QString stated = getScanFilePath(id);
    if (QFileInfo::exists(stated))
        return stated;
    // Here the text is resolved against the index whatever its "relative" attribute says, which
    // finds files whose entry is marked wrongly.
    const QString direct = ktdefs::absPath(path, text);
    if (QFileInfo::exists(direct))
        return direct;
    // Another letter case where the index says.
    const QString fileName = QFileInfo(direct).fileName();
    QString found = findIgnoringCase(QFileInfo(direct).absolutePath(), fileName);
    if (!found.isEmpty())
        return found;
    // Below the index's folder, ignoring letter case: the path as written
    // when it is relative; for a path on a Windows drive its tails, longest
    // first, since the project was copied here with its folders.
    const QString stored = ktdefs::fromStoredPath(text);
    QStringList tails;
    if (ktdefs::isForeignAbsolutePath(stored)) {
        // mid(2) drops the drive letter and its colon. "D:/proj/scans/a.vyx" yields the tails
        // "proj/scans/a.vyx", "scans/a.vyx" and "a.vyx", in that order.
        const QStringList parts = stored.mid(2).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (int first = 0; first < parts.size(); ++first)
            tails.append(QStringList(parts.mid(first)).join(QLatin1Char('/')));
    } else if (QDir::isRelativePath(stored)) {
        tails.append(stored);
    }
    // Stopping at the first hit matters: a longer tail agrees with more of the stored folders than
    // a bare file name does. An absolute path of this system adds no tail, so the result is then
    // empty.
    for (const QString &tail : qAsConst(tails)) {
        found = findPathIgnoringCase(folder(), tail);
        if (!found.isEmpty())
            break;
    }
    return found;
}

// Two passes, so that ids which are kept are all known before new ones are given. Example with
// firstMerged 2, floor 4 and the ids 3, 3, 9, 2: the first pass keeps 3, gives the second entry 0
// and keeps 9; the second pass gives the last entry 4. The result is 3, 0, 9, 4.
void VYXxBase::makeUniqueIds(int firstMerged, qint64 floor)
{
    qDebug() << "Make Unique IDS";
    // The map holds handles into the tree it was built from. After a merge has replaced the
    // document they would still point into the old tree, so the map is rebuilt from nothing.
    scans.clear();
    const QDomNodeList list = document.documentElement()
                                  .firstChildElement(QStringLiteral("Scans"))
                                  .elementsByTagName(QStringLiteral("Scan"));
    QVector<qint64> ids(list.size());
    QVector<bool> kept(list.size(), false);
    QSet<qint64> taken;
    qint64 counter = 0;
    for (int i = 0; i < list.size(); ++i) {
        // A missing or unreadable id reads as 0 and is then treated like a stated 0.
        qint64 id = list.at(i)
                        .toElement()
                        .attribute(QStringLiteral("id"), QStringLiteral("0"))
                        .toLongLong();
        if (i < firstMerged) {
            // Among the first entries a repeated id is replaced by the lowest free one counted
            // from 0, not from floor; the first holder keeps it.
            while (taken.contains(id))
                id = counter++;
        } else if (id < floor || id > kMaxScanId || taken.contains(id)) {
            continue;
        }
        ids[i] = id;
        kept[i] = true;
        taken.insert(id);
    }
    // An id below the floor may be one a removed scan had, which a job or
    // another file may still name: those merged scans take the next free
    // ids above it, after the merged scans that keep theirs.
    qint64 next = floor;
    for (int i = 0; i < list.size(); ++i) {
        if (!kept[i]) {
            // next is not advanced after it is given out. It is in taken by then, so this loop
            // steps past it for the following entry, and also past ids that merged scans kept.
            while (taken.contains(next))
                ++next;
            ids[i] = next;
            taken.insert(next);
        }
        QDomElement scan = list.at(i).toElement();
        scan.setAttribute(QStringLiteral("id"), QString::number(ids[i]));
        scans.insert(ids[i], scan);
    }
}

bool VYXxBase::insertVYXX(const QStringList &paths, const QList<qint64> &alsoNamed)
{
    qDebug() << Q_FUNC_INFO << "Target    : " << path;
    qDebug() << Q_FUNC_INFO << "MergeList : " << paths;
    cv::Mat project = projectMotion.empty() ? cv::Mat::eye(4, 4, CV_64F) : projectMotion;
    // A merged scan is stored as iP * pm * M, so that this project's motion applied to it gives pm
    // * M, its place in the other project. With shifts along x of 10 for this project, 4 for the
    // other and 1 for the scan, -5 is stored, and 10 - 5 = 4 + 1.
    const cv::Mat iP = cv::invertMotion(project, false);
    cv::printMatrix(iP, QStringLiteral("iMotion of Project"));

    // Everything happens on a copy; the document changes only when all
    // indexes were merged and all their files copied.
    QDomDocument work = document.cloneNode(true).toDocument();
    // A QDomDocument assigned plainly would share its nodes, so the deep clone is what keeps edits
    // to work away from the document.
    QDomElement root = work.documentElement();
    if (root.isNull()) {
        qWarning() << Q_FUNC_INFO << "no index to merge into";
        return false;
    }
    // An index without a "Scans" element gets one, in the working copy only.
    QDomElement ownScans = root.firstChildElement(QStringLiteral("Scans"));
    if (ownScans.isNull())
        ownScans = root.appendChild(work.createElement(QStringLiteral("Scans"))).toElement();

    const QString own = canonical(path);
    const QString ownFolder = canonicalFolder(path);
    QStringList copied; // removed again when the merge fails
    // Until the merge succeeds, this list alone decides which copied files are deleted again. Any
    // failure after the first copy has to leave through fail(), or files that no entry names stay
    // behind.
    auto fail = [&copied]() {
        for (const QString &f : qAsConst(copied))
            QFile::remove(f);
        return false;
    };
    // Target names taken by this merge, so two merged scans of one name do
    // not end up on one file.
    QSet<QString> claimed;

    for (const QString &mergePath : paths) {
        // An index listed for merging into itself is skipped under whatever spelling it is given;
        // otherwise its scans would be doubled.
        if (canonical(mergePath) == own)
            continue;
        VYXx other;
        bool read = false;
        {
            // Ids beyond the bound are given anew below, as taken ones are.
            const MergedIdsRenumbered renumbered;
            read = other.readXMLFile(mergePath);
        }
        // One unreadable index fails the whole merge, including what was already taken from
        // indexes earlier in the list.
        if (!read) {
            qWarning() << Q_FUNC_INFO << "Error: Could not set XML Content: " << mergePath;
            return fail();
        }
        cv::Mat pm = other.getProjectMotion();
        if (pm.empty())
            pm = cv::Mat::eye(4, 4, CV_64F);
        cv::printMatrix(pm, QStringLiteral("Motion of Merge"));
        const QDomElement otherScans =
            other.getDocument().documentElement().firstChildElement(QStringLiteral("Scans"));
        if (otherScans.isNull())
            continue;
        // In the same folder the scan files already lie where this index can reach them, so the
        // entries keep their FilePath and nothing is copied.
        const bool copyFiles = canonicalFolder(mergePath) != ownFolder;
        if (copyFiles)
            qDebug() << Q_FUNC_INFO << "Copy Scan Files";

        const QDomNodeList list = otherScans.elementsByTagName(QStringLiteral("Scan"));
        for (int i = 0; i < list.size(); ++i) {
            const QDomElement source = list.at(i).toElement();
            // An entry without a status counts as "extern" and is merged. Virtual scans stay
            // behind and do not enter the count of merged scans below.
            if (source.attribute(QStringLiteral("status"), QStringLiteral("extern"))
                    .trimmed()
                    .toLower() == QLatin1String("virtual"))
                continue;
            // A node belongs to the document that made it, so it has to be imported before it can
            // be appended. The import is a deep copy: source stays unchanged and can still be used
            // to resolve the old path.
            QDomElement copy = work.importNode(source, true).toElement();
            ownScans.appendChild(copy);
            QDomElement m = copy.firstChildElement(QStringLiteral("Motion"));
            if (!m.isNull()) {
                // Motion text that does not parse counts as identity, so the scan lands at the
                // other project's origin. An entry without a Motion element stays without one.
                cv::Mat M = cv::QString2Mat(m.text(), 4, 4);
                if (M.empty())
                    M = cv::Mat::eye(4, 4, CV_64F);
                writeMotionText(m, iP * pm * M);
            }
            if (!copyFiles)
                continue;
            QDomElement fp = copy.firstChildElement(QStringLiteral("FilePath"));
            // The path is resolved from the source entry against the index it came from, because a
            // relative path means something only there.
            const QString from = resolvedFilePath(source, mergePath);
            if (fp.isNull() || from.isEmpty())
                continue;
            // The entry must point at its own copy: a file of that name that
            // is already there belongs to another scan.
            const QDir dir(QFileInfo(path).absolutePath());
            QString name = QFileInfo(ktdefs::fromStoredPath(from)).fileName();
            // The folder check sees files that were there before as well as those copied so far.
            // claimed adds the names given to entries whose source file was missing, which no file
            // on disk shows.
            if (dir.exists(name) || claimed.contains(name))
                name = uniqueFileName(dir, name, claimed);
            claimed.insert(name);
            const QString to = dir.filePath(name);
            // Without the attribute the bare file name resolves against this index's folder, which
            // is where the copy goes.
            fp.removeAttribute(QStringLiteral("relative"));
            setElementText(fp, name);
            qDebug() << Q_FUNC_INFO << "Copy: " << from;
            qDebug() << Q_FUNC_INFO << "To: " << to;
            if (!QFileInfo::exists(from)) {
                // Nothing to lose: the entry is kept and repair finds the gap.
                qWarning() << Q_FUNC_INFO << "Error to copy file !!!!!" << from;
                continue;
            }
            // QFile::copy does not overwrite, so a file that appeared under this name since the
            // check makes the merge fail instead of being lost.
            if (!QFile::copy(from, to)) {
                qWarning() << Q_FUNC_INFO << "Error to copy file !!!!!" << from << to;
                return fail();
            }
            copied.append(to);
            // Copying can take long, so pending events are handled between files when an
            // application object exists. Handlers that run here still see the document without the
            // merged scans.
            if (QCoreApplication::instance())
                QCoreApplication::processEvents();
        }
    }

    // Every id the index names before the merge, readable or not, stays its
    // scan's; a merged scan takes one above them all.
    const int before = document.documentElement()
                           .firstChildElement(QStringLiteral("Scans"))
                           .elementsByTagName(QStringLiteral("Scan"))
                           .size();
    // The jobs of the projects around the index name ids too, whatever the
    // caller knows of them.
    const qint64 floor = newScanId(alsoNamed + scanIdsNamedAround(path));
    // The merged scans take at most as many ids from floor on as they are.
    const int merging = ownScans.elementsByTagName(QStringLiteral("Scan")).size() - before;
    // newScanId gives -1 when no id is left. Otherwise n merged scans may need floor to floor + n
    // - 1: for three, floor may be at most kMaxScanId - 2. Subtracting from the bound avoids an
    // overflow that adding to floor could cause.
    if (floor < 0 || (merging > 0 && floor > kMaxScanId - (merging - 1))) {
        qWarning() << Q_FUNC_INFO << "no scan id is left for the merged scans";
        return fail();
    }
    // From here until makeUniqueIds returns, the handles in scans belong to the replaced tree, so
    // nothing may look up a scan between these two calls.
    document = work;
    // Merged entries were appended behind the existing ones, so the first `before` entries in
    // document order are this index's own.
    makeUniqueIds(before, floor);
    // Nothing can fail any more, so the copied files pass from the local undo list to the object.
    mergedCopies += copied;
    return true;
}

QStringList VYXxBase::getDuplicateScans(const QString &otherPath)
{
    QSet<QString> own;
    // Names are compared without folder and last suffix but with letter case: "old/Hall.vyx" and
    // "new/Hall.vyx" match as "Hall", "hall.vyx" does not.
    for (qint64 id : getScanIDs())
        own.insert(QFileInfo(getScanFilePath(id)).completeBaseName());
    QStringList result;
    VYXx other;
    // An unreadable index gives the same empty list as one without duplicates, so callers cannot
    // tell the two apart from the result.
    if (!other.readXMLFile(otherPath))
        return result;
    for (qint64 id : other.getScanIDs()) {
        const QString base = QFileInfo(other.getScanFilePath(id)).completeBaseName();
        if (own.contains(base))
            result.append(base);
    }
    return result;
}

bool VYXxBase::removeVYXX(const QString &vyxxPath, bool removeScanFiles)
{
    const QFileInfo fi(vyxxPath);
    if (removeScanFiles) {
        if (!fi.exists())
            return false;
        VYXx index;
        // Without a readable index the scan files cannot be known. Then the index file alone is
        // removed, and its backups stay as well.
        if (!index.readXMLFile(vyxxPath)) {
            qWarning() << Q_FUNC_INFO << "Error: Could not set XML Content - " << vyxxPath;
            return QFile::remove(vyxxPath);
        }
        // The elements are walked directly instead of the id map, so entries that reading left
        // unmapped have their files removed too.
        const QDomNodeList list = index.getDocument()
                                      .documentElement()
                                      .firstChildElement(QStringLiteral("Scans"))
                                      .elementsByTagName(QStringLiteral("Scan"));
        for (int i = 0; i < list.size(); ++i) {
            const QString file = resolvedFilePath(list.at(i).toElement(), vyxxPath);
            // A file that cannot be removed stops the work while the index is still there. The
            // call can be repeated, since files already gone are passed over.
            if (!file.isEmpty() && QFileInfo::exists(file) && !QFile::remove(file)) {
                qWarning() << Q_FUNC_INFO << "cannot remove" << file;
                return false;
            }
        }
    }
    // Only this index's own backups: other indexes of the folder keep theirs.
    const QRegularExpression ownBackup(QStringLiteral("^") +
                                       QRegularExpression::escape(fi.completeBaseName()) +
                                       QStringLiteral("_\\d+\\.bak$"));
    // For "Site.vyxx" this takes "Site_1.bak" and "Site_12.bak" but leaves "Site_A_1.bak", which
    // belongs to another index. Escaping the base name makes a dot in it match only a dot.
    QDir dir = fi.absoluteDir();
    for (const QString &name : dir.entryList({QStringLiteral("*.bak")}, QDir::Files))
        if (ownBackup.match(name).hasMatch())
            dir.remove(name);
    return QFile::remove(vyxxPath);
}

// ---------------------------------------------------------------- summaries

cv::Mat VYXxBase::getProjectBoundingBox(qint64 id, bool withRanges)
{
    const QList<qint64> ids = id < 0 ? getScanIDs() : QList<qint64>{id};
    // The limits start inverted, so the first scan with a motion replaces all six of them.
    const double big = 0.9 * std::numeric_limits<double>::max();
    double lo[3] = {big, big, big}, hi[3] = {-big, -big, -big};
    bool any = false;
    for (qint64 scanId : ids) {
        const QDomElement scan = getScanElement(scanId);
        double r = 0;
        const QDomElement maxDist = scan.firstChildElement(QStringLiteral("MaxDistance"));
        if (withRanges && !maxDist.isNull())
            r = maxDist.text().toDouble();
        const double c = scan.firstChildElement(QStringLiteral("CubeSize")).text().toDouble();
        // Positions are asked for with the project motion, so the box lies in the project's frame
        // and not in the one the entries are stored in.
        const cv::Mat m = getScanMotion(scanId, projectMotion);
        if (m.empty())
            continue;
        any = true;
        const double t[3] = {m.at<double>(0, 3), m.at<double>(1, 3), m.at<double>(2, 3)};
        for (int k = 0; k < 3; ++k) {
            // The cube size widens z alone; the range widens all three axes. For position (1, 2,
            // 3), range 5 and cube size 0.5, x runs from -4 to 6, y from -3 to 7 and z from -2.5
            // to 8.5.
            const double w = k == 2 ? c + r : r;
            lo[k] = std::min(lo[k], t[k] - w);
            hi[k] = std::max(hi[k], t[k] + w);
        }
    }
    if (!any)
        return cv::Mat();
    cv::Mat box(4, 2, CV_64F);
    for (int k = 0; k < 3; ++k) {
        box.at<double>(k, 0) = lo[k];
        box.at<double>(k, 1) = hi[k];
    }
    // The fourth row is the homogeneous 1, so a 4x4 motion can be multiplied with both corners at
    // once.
    box.at<double>(3, 0) = box.at<double>(3, 1) = 1.0;
    return box;
}

void VYXxBase::getScansInfo(qint64 &pointCount, bool &rectLinear, bool &cube, bool &reflectance,
                            bool &color, bool &inclinometer)
{
    pointCount = 0;
    rectLinear = cube = reflectance = color = inclinometer = false;
    for (qint64 id : getScanIDs()) {
        const int type = getScanDataType(id);
        // Cube scans state their point count, while for rectlinear ones it is the full grid of
        // rows times columns. Scans of another type add no points but still count for the flags
        // below.
        if (type == 2) {
            cube = true;
            pointCount += getPointCount(id);
        } else if (type == 1) {
            rectLinear = true;
            int rows = 0, cols = 0;
            getRowColCount(id, rows, cols);
            // Both factors are widened before multiplying: 100000 rows by 50000 columns give
            // 5000000000, more than a 32-bit int holds.
            pointCount += qint64(rows) * qint64(cols);
        }
        // One scan with the data is enough to set a flag, and once it is set the remaining scans
        // are not asked.
        if (!reflectance)
            reflectance = hasDataType(id, 5) || hasDataType(id, 6);
        if (!color)
            color = hasDataType(id, 7);
        if (!inclinometer)
            inclinometer = !getInclinometer(id).empty();
    }
}

bool VYXxBase::setVirtualPanorama(qint64 id)
{
    QDomElement scan = getScanElement(id);
    QMap<QString, QDomElement> child;
    for (const char *name : {"Name", "FilePath", "Motion", "ColCount", "RowCount", "Compression",
                             "Crypto", "DataTypes", "References", "Features"}) {
        const QString n = QString::fromLatin1(name);
        // Children are appended without looking for existing ones, hence the need for a fresh
        // entry: a second call would leave every child twice. The map keeps handles to the
        // attached nodes, so the writes below reach the document.
        child.insert(n, scan.appendChild(document.createElement(n)).toElement());
    }
    scan.setAttribute(QStringLiteral("cluster"), QStringLiteral("Virtual Scans"));
    scan.setAttribute(QStringLiteral("datatype"), QStringLiteral("rectlinear"));
    // This status makes insertVYXX leave the entry out of a merge.
    scan.setAttribute(QStringLiteral("status"), QStringLiteral("virtual"));
    const QString name = QStringLiteral("VirtualPanorama_%1").arg(id);
    setElementText(child["Name"], name);
    child["FilePath"].setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
    // For id 7 the entry names "VirtualPanorama_7.vyx"; no such file is created here.
    setElementText(child["FilePath"], name + QStringLiteral(".vyx"));
    setScanMotion(id, cv::Mat::eye(4, 4, CV_64F));
    setElementText(child["ColCount"], QStringLiteral("8000"));
    setElementText(child["RowCount"], QStringLiteral("4000"));
    child["Compression"].setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    child["Compression"].setAttribute(QStringLiteral("type"), QStringLiteral("VYX"));
    child["Crypto"].setAttribute(QStringLiteral("type"), QStringLiteral("none"));
    for (const char *type : {"reflection", "color", "valid"}) {
        QDomElement data = document.createElement(QStringLiteral("Data"));
        data.setAttribute(QStringLiteral("type"), QString::fromLatin1(type));
        child["DataTypes"].appendChild(data);
    }
    return true;
}

// ---------------------------------------------------------------- VYXx

bool VYXx::renameScan(qint64 id, QString newName, QString newFileName)
{
    qDebug() << Q_FUNC_INFO << newName << newFileName;
    newName = newName.trimmed();
    newFileName = newFileName.trimmed();
    if (!newFileName.endsWith(QLatin1String(".vyx"), Qt::CaseInsensitive))
        return false;
    if (!scans.contains(id)) {
        qWarning() << Q_FUNC_INFO << "VYXXERROR: ID not Contains" << id;
        return false;
    }
    // The scan's own name is in this list too, so keeping the name, or changing only its letter
    // case, is refused.
    for (const QString &name : getScanNames()) {
        if (name.compare(newName, Qt::CaseInsensitive) == 0) {
            qWarning() << Q_FUNC_INFO << "VYXXERROR: Contains" << newName;
            return false;
        }
    }
    const QString current = getScanFilePath(id);
    if (!QFileInfo::exists(current)) {
        qWarning() << Q_FUNC_INFO << "VYXXERROR: Not Available File" << current;
        return false;
    }
    // The file stays in its present folder, which need not be the index's folder.
    const QString target = QFileInfo(current).absolutePath() + QLatin1Char('/') + newFileName;
    if (QFileInfo::exists(target)) {
        qWarning() << Q_FUNC_INFO << "VYXXERROR: File exists" << target;
        return false;
    }
    QDomElement scan = getScanElement(id);
    QDomElement fp = scan.firstChildElement(QStringLiteral("FilePath"));
    QDomElement nameElement = scan.firstChildElement(QStringLiteral("Name"));
    // Both elements are checked before the file is touched, so a malformed entry cannot leave a
    // renamed file that the index does not name.
    if (fp.isNull() || nameElement.isNull()) {
        qWarning() << Q_FUNC_INFO << "VYXXERROR: Missing element";
        return false;
    }
    if (!QFile::rename(current, target)) {
        qWarning() << Q_FUNC_INFO << "VYXXERROR: Rename failed" << current << target;
        return false;
    }
    const QString oldFilePath = fp.text();
    const QString oldName = nameElement.text();
    // The path is written relative to the index's folder, not just as the new file name, since the
    // scan may lie in a subfolder.
    setElementText(fp, QDir(folder()).relativeFilePath(target));
    setElementText(nameElement, newName);
    qDebug() << Q_FUNC_INFO << "Rename Scan" << oldName << "->" << newName << "successful";
    if (saveXMLFile())
        return true;
    // The index on disk still names the old file: put file and entry back.
    qWarning() << Q_FUNC_INFO << "saving failed, renaming undone";
    QFile::rename(target, current);
    setElementText(fp, oldFilePath);
    setElementText(nameElement, oldName);
    return false;
}

bool VYXx::isRegistered()
{
    const QList<qint64> ids = getScanIDs();
    // motions[i] is read below as the motion of ids[i], so both lists must keep the same order and
    // length, with an empty matrix for a motion that cannot be read.
    const QList<cv::Mat> motions = getScanMotions(cv::Mat::eye(4, 4, CV_64F));
    for (int i = 0; i < ids.size(); ++i) {
        const int flags = getScanStatus(ids[i]);
        // Disabled scans are passed over before their motion is looked at, so they cannot hold
        // back the result.
        if (flags & ScanDisabled)
            continue;
        // Any one of these flags is enough, but the scan also needs a readable motion; a flag
        // alone does not count.
        if (flags & (ScanRegistered | ScanExtern | ScanOrigin | ScanVirtual)) {
            if (motions[i].empty()) {
                qDebug() << Q_FUNC_INFO << "ScanID: " << ids[i] << " No Motion";
                return false;
            }
            continue;
        }
        qDebug() << Q_FUNC_INFO << "ScanID: " << ids[i] << " Not Registered";
        return false;
    }
    const QDomElement registration =
        document.documentElement().firstChildElement(QStringLiteral("Registration"));
    // No Registration element means there is nothing to wait for, so the scans alone decide. One
    // without a Process counts as not done.
    if (registration.isNull())
        return true;
    const QDomElement process = registration.firstChildElement(QStringLiteral("Process"));
    if (process.isNull())
        return false;
    return process.attribute(QStringLiteral("status")).toLower() == QLatin1String("done");
}

QStringList VYXx::repair()
{
    const QList<qint64> ids = getScanIDs();
    // Names are taken once, parallel to ids. Names changed in the loop do not show up here; owner
    // carries them instead.
    const QStringList names = getScanNames();
    QMap<QString, qint64> owner;
    QList<qint64> removal;
    QStringList result;
    for (int i = 0; i < ids.size(); ++i) {
        const qint64 id = ids[i];
        const QString name = names.value(i);
        // A path written on another system is mended rather than taken for
        // a missing file: dropping the entry would lose its pose and state.
        const QString file = locateScanFile(id);
        // The file was found, but not where the entry points. FilePath is rewritten relative to
        // the index, and the attribute goes so that the new text is read that way.
        if (!file.isEmpty() && !QFileInfo::exists(getScanFilePath(id))) {
            qDebug() << Q_FUNC_INFO << "Repair FilePath: " << getScanFilePath(id) << "->" << file;
            QDomElement fp = getScanElement(id).firstChildElement(QStringLiteral("FilePath"));
            fp.removeAttribute(QStringLiteral("relative"));
            setElementText(fp, QDir(folder()).relativeFilePath(file));
            result.append(name);
        }
        // A virtual scan may lack a file. An entry to be removed does not become owner of its
        // name, so a later scan of that name counts as the first.
        if (file.isEmpty() && !isVirtual(id)) {
            result.append(name);
            removal.append(id);
        } else if (owner.contains(name)) {
            result.append(name);
            const qint64 earlier = owner.value(name);
            const QString earlierFile = locateScanFile(earlier);
            // The same name with the same file is a doubled entry, and the later one goes. With
            // different files the later scan takes its file's base name: a second "Hall" stored in
            // "b.vyx" becomes "b". Entries that share a file under different names are not
            // compared.
            if (!file.isEmpty() && canonical(earlierFile) == canonical(file)) {
                qDebug() << Q_FUNC_INFO << "Double FilePath: " << file;
                qDebug() << Q_FUNC_INFO << earlier << id;
                removal.append(id);
            } else {
                qDebug() << Q_FUNC_INFO << "Double Name: " << name;
                const QString renamed = QFileInfo(getScanFilePath(id)).completeBaseName();
                setScanName(id, renamed);
                owner.insert(renamed, id);
            }
        } else {
            owner.insert(name, id);
        }
    }
    for (qint64 id : qAsConst(removal)) {
        qDebug() << Q_FUNC_INFO << "Remove Double Scan ID entry: " << id;
        // The file is kept: for a doubled entry the remaining one still points to it.
        removeScan(id, false);
    }
    if (!result.isEmpty())
        qDebug() << Q_FUNC_INFO << "Double Names" << result;
    // A name can occur twice, for instance when an entry had its path mended and was also a
    // double.
    return result;
}

QStringList VYXx::getMissingScanFiles(bool names)
{
    QStringList list;
    for (qint64 id : getScanIDs()) {
        // A file found under another letter case or folder is not missing, even while the entry
        // still states the old path; repair is what rewrites it.
        if (isVirtual(id) || !locateScanFile(id).isEmpty())
            continue;
        const QDomElement scan = getScanElement(id);
        list.append(names ? scan.firstChildElement(QStringLiteral("Name")).text()
                          : ktdefs::absPath(
                                path, scan.firstChildElement(QStringLiteral("FilePath")).text()));
    }
    return list;
}

} // namespace vyx
