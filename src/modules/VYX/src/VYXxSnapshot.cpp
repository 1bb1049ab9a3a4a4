/*
 * Three-way merge of an XML project index that another program may also edit. A snapshot keeps
 * canonical text of each scan and of the remaining document, plus a stamp of the file, as they
 * stood when it was taken. Later the stamp shows whether the file changed, and the merge compares
 * this document, the disk's document and the snapshot to tell which side changed what. It needs a
 * snapshot taken earlier as the common base, and does not renew it. A separate folder lock, held
 * for the lifetime of its object, keeps cooperating readers and writers apart.
 */
#include "VYXxSnapshot.h"

#include <QDebug>
#include <QDomNamedNodeMap>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx {

namespace {

const QString kScans = QStringLiteral("Scans");
const QString kScan = QStringLiteral("Scan");

// A text of a node that two parses of one file, or a parse and the document
// that was written, give alike: attributes sorted (the DOM keeps them in no
// fixed order), blank text left out as the parser leaves it out.
void appendCanonical(const QDomNode &node, QString &out, const QDomElement &skip = QDomElement())
{
    if (node.isElement()) {
        const QDomElement e = node.toElement();
        // Compares node identity, not content, so only this very element is left out. A null skip
        // leaves nothing out.
        if (!skip.isNull() && e == skip)
            return;
        QStringList attributes;
        const QDomNamedNodeMap map = e.attributes();
        for (int i = 0; i < map.count(); ++i) {
            const QDomAttr a = map.item(i).toAttr();
            // Escaping keeps a quote or angle bracket inside a value from reading as markup, so
            // different nodes do not end up with the same text.
            attributes << a.name() + QStringLiteral("=\"") + a.value().toHtmlEscaped() +
                              QLatin1Char('"');
        }
        attributes.sort();
        out += QLatin1Char('<') + e.tagName();
        for (const QString &a : attributes)
            out += QLatin1Char(' ') + a;
        out += QLatin1Char('>');
        for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling())
            appendCanonical(c, out, skip);
        out += QStringLiteral("</") + e.tagName() + QLatin1Char('>');
    } else if (node.isText() || node.isCDATASection()) {
        const QString text = node.nodeValue();
        // Only wholly blank text is dropped; spaces around real text stay and count as a
        // difference.
        if (!text.trimmed().isEmpty())
            out += text.toHtmlEscaped();
    } else if (node.isComment()) {
        out += QStringLiteral("<!--") + node.nodeValue() + QStringLiteral("-->");
    }
}

QString canonical(const QDomNode &node)
{
    QString out;
    appendCanonical(node, out);
    return out;
}

QDomElement scansOf(const QDomDocument &doc)
{
    return doc.documentElement().firstChildElement(kScans);
}

// The root without its scans: project data, registration, geodetic points.
QString restOf(const QDomDocument &doc)
{
    QString out;
    const QDomElement root = doc.documentElement();
    if (!root.isNull())
        appendCanonical(root, out, scansOf(doc));
    return out;
}

// Direct children only, in document order. A null element gives an empty list, so a document
// without scans needs no special case.
QList<QDomElement> scanEntries(const QDomElement &scans)
{
    QList<QDomElement> list;
    for (QDomElement e = scans.firstChildElement(kScan); !e.isNull();
         e = e.nextSiblingElement(kScan))
        list << e;
    return list;
}

QString describe(const QDomElement &scan)
{
    const QString name = scan.firstChildElement(QStringLiteral("Name")).text();
    return QStringLiteral("scan %1 \"%2\"").arg(scan.attribute(QStringLiteral("id")), name);
}

} // namespace

// The key pairs a scan across the three states. The prefix keeps an id from matching a uuid: a
// scan without uuid and with id 12 gets "id:12", never plain "12".
QString VYXxSnapshot::keyOf(const QDomElement &scan)
{
    const QString uuid = scan.attribute(QStringLiteral("uuid")).trimmed();
    return uuid.isEmpty() ? QStringLiteral("id:") + scan.attribute(QStringLiteral("id")).trimmed()
                          : uuid;
}

// Being keyed, the entries hold no order, so moving a scan within the list is not seen as a
// change.
QHash<QString, QString> VYXxSnapshot::entriesOf(const QDomDocument &doc)
{
    QHash<QString, QString> entries;
    for (const QDomElement &scan : scanEntries(scansOf(doc)))
        entries.insert(keyOf(scan), canonical(scan));
    return entries;
}

// When the path is empty or stat fails, the default stamp is returned.
VYXxSnapshot::Stamp VYXxSnapshot::stampOf(const QString &path)
{
    Stamp s;
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return s;
    s.exists = true;
    s.device = quint64(st.st_dev);
    // A save that renames a new file over the old one gives another inode, even where size and
    // time agree.
    s.inode = quint64(st.st_ino);
    s.size = qint64(st.st_size);
    // Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2000000005.
    s.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
    return s;
}

// The stamp is read from the file at the time of this call, so the document passed in must match
// what the file holds then. Otherwise later changes are measured from a wrong base.
void VYXxSnapshot::take(const QDomDocument &doc, const QString &filePath)
{
    path = QFileInfo(filePath).absoluteFilePath();
    stamp = stampOf(path);
    entries = entriesOf(doc);
    rest = restOf(doc);
    valid = true;
}

void VYXxSnapshot::clear()
{
    *this = VYXxSnapshot();
}

// Compares absolute paths as text; links are not resolved, so one file reached by two names counts
// as two.
bool VYXxSnapshot::isOf(const QString &filePath) const
{
    return valid && !filePath.isEmpty() && QFileInfo(filePath).absoluteFilePath() == path;
}

bool VYXxSnapshot::fileChanged() const
{
    return valid && !(stampOf(path) == stamp);
}

// A file that was already absent when the snapshot was taken does not count as removed.
bool VYXxSnapshot::fileRemoved() const
{
    return valid && stamp.exists && !stampOf(path).exists;
}

// Returns false with a reason on conflict. Every such return comes before the first edit, so on
// failure our document is unchanged and merged is empty. Elements in merged.removed are detached
// from the document but stay usable through their handles.
bool VYXxSnapshot::merge(QDomDocument &ours, const QDomDocument &disk, Merged &merged,
                         QString *why) const
{
    merged = Merged();
    const auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    QDomElement root = ours.documentElement();
    const QDomElement diskRoot = disk.documentElement();
    // With no root on one side there is nothing to compare: success, with nothing merged.
    if (root.isNull() || diskRoot.isNull())
        return true;
    QDomElement scans = scansOf(ours);
    const QList<QDomElement> mine = scanEntries(scans);
    const QList<QDomElement> theirs = scanEntries(scansOf(disk));
    QHash<QString, QDomElement> mineByKey;
    for (const QDomElement &e : mine)
        mineByKey.insert(keyOf(e), e);
    QSet<QString> theirKeys;

    // Decided first, applied only when nothing conflicts.
    QList<QPair<QDomElement, QDomElement>> replace; // ours, theirs
    QList<QDomElement> append;                      // theirs
    QList<QDomElement> drop;                        // ours
    for (const QDomElement &d : theirs) {
        const QString key = keyOf(d);
        theirKeys.insert(key);
        const bool known = entries.contains(key);
        const QString before = entries.value(key);
        const QString now = canonical(d);
        const auto own = mineByKey.constFind(key);
        if (own != mineByKey.constEnd()) {
            const QString kept = canonical(own.value());
            // Either the other program left the scan alone, so our state stands, or both sides
            // arrived at the same content.
            if ((known && now == before) || kept == now)
                continue;
            // Only the other side changed it, so its version replaces ours.
            if (known && kept == before) {
                replace.append({own.value(), d});
                continue;
            }
            // Also reached when both sides added a scan under the same key with different content,
            // as the snapshot then has no entry to decide by.
            return fail(QStringLiteral("%1 was changed here and by the other program")
                            .arg(describe(own.value())));
        }
        if (known && now == before)
            continue; // removed here, left as it was there
        // Removed here while the other program changed it: taking its entry
        // back would undo the removal unseen, dropping it would lose the
        // other's change. Neither is decided here.
        if (known)
            return fail(QStringLiteral("%1 was removed here and changed by the other program")
                            .arg(describe(d)));
        // The key is neither here nor in the snapshot, so the other program added it.
        append << d;
    }
    for (const QDomElement &e : mine) {
        const QString key = keyOf(e);
        // Scans present on disk were settled in the loop above; those unknown to the snapshot were
        // added here and stay.
        if (theirKeys.contains(key) || !entries.contains(key))
            continue;
        if (canonical(e) == entries.value(key)) {
            drop << e; // removed by the other program, left as it was here
            continue;
        }
        // Written back, the entry would name a file the other program may
        // have removed with it.
        return fail(QStringLiteral("%1 was changed here and removed by the other program")
                        .arg(describe(e)));
    }

    const QString restBefore = rest, restMine = restOf(ours), restTheirs = restOf(disk);
    bool takeRest = false;
    // With A in the snapshot: theirs B and ours A takes B; both B needs nothing; theirs A and ours
    // C keeps C; theirs B and ours C is a conflict.
    if (restTheirs != restBefore && restTheirs != restMine) {
        if (restMine != restBefore)
            return fail(QStringLiteral("the project data or registration was changed here and by "
                                       "the other program"));
        takeRest = true;
    }

    // A scan taken in must not share its id with one that stays.
    QHash<QString, QDomElement> ids;
    // Scans about to be dropped or replaced give up their ids first. If ours with id 4 is replaced
    // by a version with id 7, 4 is free for an incoming scan, but 7 fails when another scan
    // staying here has it.
    QSet<QString> leaving;
    for (const QDomElement &e : drop)
        leaving.insert(keyOf(e));
    for (const auto &r : replace)
        leaving.insert(keyOf(r.first));
    for (const QDomElement &e : mine)
        if (!leaving.contains(keyOf(e)))
            ids.insert(e.attribute(QStringLiteral("id")).trimmed(), e);
    QList<QDomElement> incoming = append;
    for (const auto &r : replace)
        incoming << r.second;
    for (const QDomElement &d : incoming) {
        const QString id = d.attribute(QStringLiteral("id")).trimmed();
        const auto other = ids.constFind(id);
        if (other != ids.constEnd())
            return fail(QStringLiteral("%1 of the other program has the id of %2 here")
                            .arg(describe(d), describe(other.value())));
        // Registering each accepted scan also catches two incoming ones that share an id.
        ids.insert(id, d);
    }

    // Edits begin here; nothing below may fail, or the document would be left half merged.
    if (scans.isNull() && (!append.isEmpty() || !replace.isEmpty())) {
        scans = ours.createElement(kScans);
        root.appendChild(scans);
    }
    for (const auto &r : replace) {
        // Nodes belong to their document, so a deep copy is made for ours and the disk's tree
        // stays intact.
        const QDomElement taken = ours.importNode(r.second, true).toElement();
        scans.replaceChild(taken, r.first);
        merged.removed << r.first;
        merged.added << taken;
    }
    for (const QDomElement &d : append) {
        const QDomElement taken = ours.importNode(d, true).toElement();
        scans.appendChild(taken);
        merged.added << taken;
    }
    for (const QDomElement &e : drop) {
        scans.removeChild(e);
        merged.removed << e;
    }
    if (takeRest) {
        // The disk's root with this document's scans in the place of its own.
        const QDomNamedNodeMap attributes = root.attributes();
        // The attribute map is live: removing by index while walking it would shift the rest and
        // skip some, so the names are collected first.
        QStringList names;
        for (int i = 0; i < attributes.count(); ++i)
            names << attributes.item(i).nodeName();
        for (const QString &name : names)
            root.removeAttribute(name);
        const QDomNamedNodeMap theirAttributes = diskRoot.attributes();
        for (int i = 0; i < theirAttributes.count(); ++i) {
            const QDomAttr a = theirAttributes.item(i).toAttr();
            root.setAttribute(a.name(), a.value());
        }
        // This detaches our scans element too. The handle in scans keeps it alive until it is put
        // back below.
        while (!root.firstChild().isNull())
            root.removeChild(root.firstChild());
        const QDomElement theirScans = scansOf(disk);
        for (QDomNode c = diskRoot.firstChild(); !c.isNull(); c = c.nextSibling()) {
            if (c.isElement() && c.toElement() == theirScans) {
                // Our merged scans go in at the position the disk's had, and the disk's own
                // element is not copied.
                if (!scans.isNull())
                    root.appendChild(scans);
                continue;
            }
            root.appendChild(ours.importNode(c, true));
        }
        // The disk had no scans element to mark a position, so ours goes last.
        if (theirScans.isNull() && !scans.isNull())
            root.appendChild(scans);
        merged.restTaken = true;
    }
    return true;
}

// Waits until the lock is granted; shared holders can coexist, an exclusive one excludes all
// others. The lock is advisory and binds only programs that lock the same folder. Locking the
// folder rather than the index keeps the lock valid when the index is replaced by a rename.
VYXxFolderLock::VYXxFolderLock(const QString &indexPath, bool exclusive)
{
    const QString folder = QFileInfo(indexPath).absolutePath();
    // Close-on-exec keeps a program started meanwhile from inheriting the descriptor and holding
    // the lock on after this object is gone.
    fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A missing folder: the read or save fails on its own.
        return;
    }
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        // A signal interrupted the wait; no lock was obtained, so try again.
        if (errno == EINTR)
            continue;
        qWarning() << "vyx::VYXxFolderLock"
                   << "cannot lock" << folder << std::strerror(errno);
        ::close(fd);
        // Marks that no lock is held and keeps the destructor from closing the descriptor twice.
        fd = -1;
        return;
    }
}

VYXxFolderLock::~VYXxFolderLock()
{
    // Closing the descriptor releases the lock.
    if (fd >= 0)
        ::close(fd);
}

} // namespace vyx
