/*
 * Holds a layout file as a DOM tree and gives typed access to its project reference, scan sources,
 * layers, tiles and annotations. Getters and setters work straight on the tree, and the active
 * layer and the tile index are handles into it, so both must be reset whenever the tree is
 * replaced. Annotations are different: they are parsed into element objects on reading and turned
 * back into XML only by saveXMLFile. Layer and tile calls act on the active layer, so one has to
 * be selected first. A file that exists but could not be read is remembered, and saving over it is
 * refused.
 */
#include "projectfiles/ZybFileHandler.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"
#include "projectfiles/projectFiles.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegExp>
#include <QSet>

#include <cmath>
#include <exception>
#include <limits>

namespace {

// The highest version that is read, and the one stamped into the root on creation, update and
// save.
const double kZybVersion = 3.3;

const QString kRoot = QStringLiteral("ZYB");
const QString kProject = QStringLiteral("Project");
const QString kFilePath = QStringLiteral("FilePath");
const QString kLayer = QStringLiteral("Layer");
const QString kScanSource = QStringLiteral("ScanSource");
const QString kAnnotation = QStringLiteral("Annotation");
const QString kElement = QStringLiteral("Element");
const QString kTile = QStringLiteral("Tile");
// Marks whether a stored path is relative to the layout file. An absent attribute counts as
// relative, so absolute paths need an explicit "false".
const QString kRelative = QStringLiteral("relative");
const QString kColorSettings = QStringLiteral("TileColorSettings");

// getTileCorners and setTileCorners pair their arguments with these tags by position, so the order
// here must match the arrays in both.
const char *const CORNER_TAGS[] = {"CornerLeftBottom", "CornerRightUpper", "CornerLeftUpper",
                                   "CornerRightBottom"};

// Section kinds and the web export have upgrades of their own.
const QStringList SECTION_TYPES = {"layout", "section",     "delta",
                                   "unfold", "polysection", "curvesection"};

// A missing or unreadable version gives 0, which makes the file count as older than every numbered
// one.
double versionOf(const QDomDocument &doc)
{
    bool ok = false;
    const double v = doc.documentElement().attribute(QStringLiteral("version")).toDouble(&ok);
    return ok ? v : 0.0;
}

// Makes paths comparable whether they were given relative or absolute. Symbolic links are not
// resolved, so two links to one file still differ.
QString samePath(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

// Sixteen significant digits keep short decimals short: 0.1 is written as 0.1, not with the digits
// of its binary rounding error.
QString number(double value)
{
    return QString::number(value, 'g', 16);
}

// Gives 0 for a null element too, because Qt returns an empty attribute text for it. The getters
// below rely on this when a layer or one of its children is absent.
double doubleAttribute(const QDomElement &e, const QString &name)
{
    bool ok = false;
    const double v = e.attribute(name).toDouble(&ok);
    return ok ? v : 0.0;
}

// Text that is not a whole number, such as 12.5, gives 0 as well; a missing id therefore cannot be
// told from id 0.
int intAttribute(const QDomElement &e, const QString &name)
{
    bool ok = false;
    const int v = e.attribute(name).toInt(&ok);
    return ok ? v : 0;
}

// The element is created but not attached; the caller has to append it to the tree.
QDomElement matrixElement(QDomDocument &doc, const QString &tag, const cv::Mat &m)
{
    QDomElement e = doc.createElement(tag);
    e.setAttribute(QStringLiteral("rows"), m.rows);
    e.setAttribute(QStringLiteral("cols"), m.cols);
    e.setAttribute(QStringLiteral("type"), QStringLiteral("double"));
    e.appendChild(doc.createTextNode(cv::mat2QString(m)));
    return e;
}

// Replaces the element's text, or adds it when it has none.
void setText(QDomElement e, const QString &text)
{
    // The element is passed by value, yet a QDomElement is a handle, so the change reaches the
    // tree. Setters rely on the null check to do nothing when the node is absent.
    if (e.isNull())
        return;
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.isText()) {
            n.setNodeValue(text);
            return;
        }
    }
    e.appendChild(e.ownerDocument().createTextNode(text));
}

QString resolveStored(const QDomElement &e, const QString &text, const QString &zybPath)
{
    // With the attribute absent or true the text is resolved against the layout file; with false
    // it is returned exactly as stored.
    if (!e.hasAttribute(kRelative) || ktdefs::stringToBool(e.attribute(kRelative)))
        return ktdefs::absPath(zybPath, text);
    return text;
}

// convertTo gives the result its own CV_64F data, so a float matrix can be read with at<double>
// afterwards.
cv::Mat asDouble(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// Element nodes below an annotation list in document order, leaving out the
// insides of nodes whose kind this build cannot read (they are kept whole).
void collectElementNodes(const QDomElement &parent, QList<QDomElement> &out)
{
    // Nodes nested in a readable element are listed right after their parent, and elements inside
    // other wrapper tags are found as well. For A holding B, followed by C, the list is A, B, C.
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() == kElement) {
            out.append(e);
            const QString type = e.attribute(QStringLiteral("type")).trimmed().toLower();
            if (!ElementFactory::getInstance()->createElement(type))
                continue;
        }
        collectElementNodes(e, out);
    }
}

} // namespace

ZybFileHandler::ZybFileHandler(const QString &path) : path(path)
{
    // When reading fails a new document is built in memory, and nothing is written until
    // saveXMLFile. If the file was there but was refused, refusedPath stays set and blocks that
    // save. The new document has no layer, so layer setters have no effect until setActiveLayer(0)
    // creates one.
    if (readXMLFile(path))
        return;
    this->path = path;
    doc = projectfiles::newDocument(kRoot);
    QDomElement root = doc.createElement(kRoot);
    root.setAttribute(QStringLiteral("version"), number(kZybVersion));
    QDomElement project = doc.createElement(kProject);
    QDomElement created = doc.createElement(QStringLiteral("Created"));
    created.appendChild(doc.createTextNode(projectfiles::creationText()));
    project.appendChild(created);
    root.appendChild(project);
    doc.appendChild(root);
}

ZybFileHandler::~ZybFileHandler()
{
    // The child lists hold shared pointers, so elements can outlive the handler. With the flag
    // set, everything below the listed elements loses its links, and code that still holds a
    // descendant finds its child and parent lists empty.
    if (breakLinksOnDelete == 0)
        return;
    for (const auto &e : qAsConst(elements)) {
        if (!e)
            continue;
        // Gather first: clearing links changes the child lists being walked.
        QList<std::shared_ptr<Element>> descendants;
        QList<std::shared_ptr<Element>> pending = e->getChildList();
        // An element reachable by two routes, or through a loop, is taken once; without this check
        // a loop would never empty the pending list.
        QSet<const Element *> seen;
        while (!pending.isEmpty()) {
            std::shared_ptr<Element> c = pending.takeFirst();
            if (!c || seen.contains(c.get()))
                continue;
            seen.insert(c.get());
            descendants.append(c);
            pending.append(c->getChildList());
        }
        for (const auto &d : qAsConst(descendants)) {
            d->getChildList().clear();
            d->getParentList().clear();
        }
    }
}

// ---------------------------------------------------------------------------
// Files

bool ZybFileHandler::loadDocument(const QString &file, const char *function)
{
    ktdefs::warnBackslashes(function, file);
    // The old tree goes before the new one is read, so a failed load leaves an empty document
    // rather than the previous content. The layer and the tile index point into the old tree and
    // are dropped with it.
    doc = projectfiles::newDocument(kRoot);
    activeLayer = QDomElement();
    tiles.clear();

    QString error;
    const projectfiles::ReadResult read = projectfiles::readDomFile(file, doc, &error);
    // A missing file is no refusal: a later save may create it.
    if (read == projectfiles::ReadResult::Missing)
        return false;
    if (read != projectfiles::ReadResult::Ok) {
        if (read == projectfiles::ReadResult::Unparsable)
            qDebug() << function << " Error: Could not set XML Content " << file << error;
        // Something is on disk that could not be taken in. Remembering its path keeps a save of
        // the now empty document from overwriting it.
        refusedPath = samePath(file);
        doc = projectfiles::newDocument(kRoot);
        return false;
    }
    return true;
}

bool ZybFileHandler::readXMLFile(const QString &file)
{
    // Nodes kept from an earlier file must not be written into the one about to be read.
    keptNodes.clear();
    annotationsRemoved = false;
    if (!loadDocument(file, "ZybFileHandler::readXMLFile"))
        return false;
    // A file of version 3.4 is refused so that a save cannot drop content unknown here. Older
    // versions are accepted as they are; their upgrade is done by updateZybFile.
    if (versionOf(doc) > kZybVersion) {
        qDebug() << "This File is not supported!" << file;
        refusedPath = samePath(file);
        doc = projectfiles::newDocument(kRoot);
        return false;
    }
    // A successful read lifts an earlier refusal of the same file, so it may be saved again.
    if (refusedPath == samePath(file))
        refusedPath.clear();
    // The order matters here. Stored paths are resolved against path, and the annotations take
    // their projection from the active layer, so both are set before parsing. A file without
    // layers gets a new one, in memory only, from setActiveLayer(0).
    path = file;
    setActiveLayer(0);
    parseAnnoElements();
    return true;
}

void ZybFileHandler::removeAllElements()
{
    elements.clear();
    // Tells saveXMLFile that the empty list is intended. Kept nodes are not dropped: their
    // predecessors are gone, so the save puts them at the head of the new list.
    annotationsRemoved = true;
}

bool ZybFileHandler::refuses(const QString &target) const
{
    return !refusedPath.isEmpty() && refusedPath == samePath(target);
}

bool ZybFileHandler::saveXMLFile(const QString &file, bool absolutePaths)
{
    // The new path stays with the handler even if the save fails below, and later relative paths
    // are resolved against it.
    if (!file.isEmpty())
        path = file;
    if (path.isEmpty()) {
        qDebug() << "Save ZYB ... empty";
        return false;
    }
    // Just the refused file itself is protected; the document can still be saved under another
    // path.
    if (refuses(path)) {
        qWarning() << "ZybFileHandler::saveXMLFile"
                   << "refusing to replace a layout file that could not be read:" << path;
        return false;
    }
    QDomElement root = doc.documentElement();
    // The stamp is set whatever version was read. updateZybFile decides its upgrades by the
    // version on disk, so for an older file it has to run before a save like this one.
    root.setAttribute(QStringLiteral("version"), number(kZybVersion));

    // The list is rewritten whenever it holds something, or when the caller
    // removed every annotation on purpose; nodes of kinds this build cannot
    // read go back where they stood. An empty list otherwise leaves the
    // file's annotations as they are: nothing on disk is lost by a save that
    // did not mean to remove it.
    const QDomElement old = root.firstChildElement(kAnnotation);
    if (!elements.isEmpty() || annotationsRemoved) {
        QDomElement list = doc.createElement(kAnnotation);
        // Addresses of the elements still listed. Kept nodes remember their predecessor by address
        // alone, which is compared here and never dereferenced.
        QSet<const Element *> listed;
        for (const auto &e : qAsConst(elements))
            listed.insert(e.get());
        // Puts back the kept nodes that followed the given element; null stands for the head of
        // the list. With A, an unreadable X and then B, X is stored with A as predecessor and
        // returns between A and B. If A has been removed, X counts as an orphan and goes to the
        // head. Cloning leaves keptNodes intact for the next save.
        auto appendKept = [&](const Element *after) {
            for (const auto &kept : qAsConst(keptNodes)) {
                const bool orphan = kept.first && !listed.contains(kept.first);
                if (kept.first == after || (after == nullptr && orphan))
                    list.appendChild(kept.second.cloneNode(true));
            }
        };
        appendKept(nullptr);
        for (const auto &e : qAsConst(elements)) {
            if (!e)
                continue;
            // Elements without this flag bit are left out of the file, but the kept nodes that
            // followed them are still written below.
            if (e->getFlags() & 0x2) {
                // The caller's choice of absolute paths holds for this one conversion; the element
                // gets its own setting back afterwards.
                const bool wasAbsolute = e->isAbsolutePaths();
                e->setAbsolutePaths(absolutePaths);
                list.appendChild(e->toDomElement(doc, path));
                e->setAbsolutePaths(wasAbsolute);
            }
            appendKept(e.get());
        }
        // The old list is removed only after the new one is complete, and the new one is appended
        // as the last child of the root.
        if (!old.isNull())
            root.removeChild(old);
        root.appendChild(list);
    }
    return ktdefs::saveDomToFile(doc, path, 2, projectfiles::layoutAttributeOrder());
}

double ZybFileHandler::getVersion() const
{
    return versionOf(doc);
}

bool ZybFileHandler::updateZybFile(const QString &file)
{
    // Upgrades the document in memory; the caller has to save it. No layer is made active and no
    // annotation is parsed here, so readXMLFile is needed before working with either.
    keptNodes.clear();
    annotationsRemoved = false;
    if (!loadDocument(file, "ZybFileHandler::updateZybFile"))
        return false;
    // Read before the root is stamped below, because the element upgrades need the version the
    // file was written with.
    const double version = versionOf(doc);
    qDebug() << "ZYB Version: " << version << " vs " << kZybVersion;
    if (version > kZybVersion) {
        refusedPath = samePath(file);
        doc = projectfiles::newDocument(kRoot);
        return false;
    }
    if (refusedPath == samePath(file))
        refusedPath.clear();
    path = file;
    qDebug() << "Update from 3.3 to " << kZybVersion;

    // This search covers all depths, so the Layer entries inside section elements are converted
    // along with the root's own layers.
    const QDomNodeList layers = doc.elementsByTagName(kLayer);
    for (int i = 0; i < layers.size(); ++i) {
        QDomElement layer = layers.at(i).toElement();
        if (layer.attribute(QStringLiteral("type"), QStringLiteral("layout")) ==
            QLatin1String("unfold"))
            layer.setAttribute(QStringLiteral("type"), QStringLiteral("layout"));
    }

    const QDomElement annotation = doc.documentElement().firstChildElement(kAnnotation);
    if (!annotation.isNull()) {
        const QDomNodeList nodes = annotation.elementsByTagName(kElement);
        // A QDomNodeList is live and follows changes to the tree. The nodes are copied to a plain
        // list first, so an upgrade that adds or removes nodes cannot shift the loop.
        QList<QDomElement> list;
        for (int i = 0; i < nodes.size(); ++i)
            list.append(nodes.at(i).toElement());
        for (QDomElement &e : list) {
            const QString type = e.attribute(QStringLiteral("type")).trimmed().toLower();
            qDebug() << "Anno Type: " << type;
            if (SECTION_TYPES.contains(type))
                ElementBaseSection::updateDomElement(e, version);
            else if (type == QLatin1String("webexport"))
                ElementWeb::updateDomElement(e, version);
        }
    }
    qDebug() << "Set new ZYB Version: " << kZybVersion;
    doc.documentElement().setAttribute(QStringLiteral("version"), number(kZybVersion));
    return true;
}

bool ZybFileHandler::createZybFile(const QString &file, bool resultsFolder, bool infoFolder)
{
    // An existing layout is replaced, not reused: its file and the contents of its two folders are
    // cleaned first, and a failure there ends the call before anything new is made.
    if (QFileInfo::exists(file) && !removeZybFile(file, false))
        return false;
    const QFileInfo info(file);
    // Folder names come from the file name without its last suffix: plan.v2.zyb gets
    // plan.v2_results and plan.v2_info beside it.
    QDir folder(info.path());
    if (resultsFolder && !folder.mkpath(info.completeBaseName() + QStringLiteral("_results")))
        return false;
    if (infoFolder && !folder.mkpath(info.completeBaseName() + QStringLiteral("_info")))
        return false;
    // The file is gone by now, so the constructor finds nothing to read and builds the new
    // document that is saved here.
    ZybFileHandler handler(file);
    return handler.saveXMLFile(file, false);
}

bool ZybFileHandler::removeZybFile(const QString &file, bool removeFolders)
{
    const QFileInfo info(file);
    const QString stem = info.path() + QLatin1Char('/') + info.completeBaseName();
    const QRegExp keepNothing;
    // The file comes last, and && stops at the first failure, so a folder that cannot be cleaned
    // leaves the layout file in place.
    return ktdefs::cleanDir(stem + QStringLiteral("_results/"), removeFolders, keepNothing) &&
           ktdefs::cleanDir(stem + QStringLiteral("_info/"), removeFolders, keepNothing) &&
           ktdefs::cleanDir(file, removeFolders, keepNothing);
}

// ---------------------------------------------------------------------------
// Project reference and scan sources

void ZybFileHandler::setProjectReference(const QString &ktpPath, bool relative)
{
    QDomElement root = doc.documentElement();
    QDomElement project = root.firstChildElement(kProject);
    if (project.isNull())
        project = root.appendChild(doc.createElement(kProject)).toElement();
    // Relative to the folder of this layout, so path must be set before: for /p/layouts/a.zyb the
    // project /p/job.ktp becomes ../job.ktp.
    const QString text =
        relative ? QDir(QFileInfo(path).absolutePath()).relativeFilePath(ktpPath) : ktpPath;
    QDomElement file = doc.createElement(kFilePath);
    file.setAttribute(QStringLiteral("type"), QStringLiteral("ktp"));
    file.appendChild(doc.createTextNode(text));
    // Replacing the old node keeps a single reference, in its old position among the project's
    // children.
    const QDomElement old = project.firstChildElement(kFilePath);
    if (old.isNull())
        project.appendChild(file);
    else
        project.replaceChild(file, old);
}

QString ZybFileHandler::getProjectReference(bool relative)
{
    const QDomElement file =
        doc.documentElement().firstChildElement(kProject).firstChildElement(kFilePath);
    // Covers a missing Project or FilePath node too, since a null element has an empty type.
    if (file.attribute(QStringLiteral("type")) != QLatin1String("ktp"))
        return QString();
    const QString text = file.text().trimmed();
    ktdefs::warnBackslashes("ZybFileHandler::getProjectReference", text);
    // The stored text is first made absolute and then turned relative if asked, so the result does
    // not depend on the form in the file.
    QString result = resolveStored(file, text, path);
    if (relative)
        result = QDir(QFileInfo(path).absolutePath()).relativeFilePath(result);
    return result;
}

bool ZybFileHandler::isPartOfProject(const QString &ktpPath)
{
    const QString reference = getProjectReference(false);
    // Compares text without regard to case and does no other normalising, so ktpPath has to be the
    // absolute path in the same spelling as the resolved reference.
    if (reference.toLower() == ktpPath.toLower())
        return true;
    qDebug() << "*Not part of project*";
    qDebug() << "PrjPath: " << ktpPath;
    qDebug() << "ZybPath: " << reference;
    return false;
}

void ZybFileHandler::addScanSource(const QString &sourcePath, int scanSourceType, bool relative)
{
    // Entries are appended without a search for duplicates; adding a path twice lists it twice.
    QDomElement root = doc.documentElement();
    QDomElement sources = root.firstChildElement(kScanSource);
    if (sources.isNull())
        sources = root.appendChild(doc.createElement(kScanSource)).toElement();
    bool isRelative = false;
    QString text = sourcePath;
    if (relative)
        text = projectfiles::storedForm(path, sourcePath, &isRelative);
    QDomElement file = doc.createElement(QStringLiteral("SourceFile"));
    // The attribute is left out only when the stored text really is relative. Otherwise it must
    // say false, because resolveStored takes a missing attribute as relative.
    if (!(relative && isRelative && QFileInfo(text).isRelative()))
        file.setAttribute(kRelative, QStringLiteral("false"));
    // A type outside the name table is written as UNKNOWN instead of indexing past its end.
    const QString typeName =
        scanSourceType >= 0 && scanSourceType < ktdefs::SCANSOURCE_TYPE_NAMES.size()
            ? ktdefs::SCANSOURCE_TYPE_NAMES.at(scanSourceType)
            : QStringLiteral("UNKNOWN");
    file.setAttribute(QStringLiteral("type"), typeName);
    file.appendChild(doc.createTextNode(text));
    sources.appendChild(file);
}

QStringList ZybFileHandler::getScanSourceFiles()
{
    QStringList files;
    const QDomElement sources = doc.documentElement().firstChildElement(kScanSource);
    if (sources.isNull())
        return files;
    // The files come back in document order, each resolved by its own relative attribute.
    const QDomNodeList nodes = sources.elementsByTagName(QStringLiteral("SourceFile"));
    for (int i = 0; i < nodes.size(); ++i) {
        const QDomElement e = nodes.at(i).toElement();
        const QString text = e.text();
        ktdefs::warnBackslashes("ZybFileHandler::getScanSourceFiles", text);
        files << resolveStored(e, text, path);
    }
    return files;
}

void ZybFileHandler::setScanMotion(int scanId, cv::Mat motion, bool valid)
{
    QDomElement root = doc.documentElement();
    QDomElement sources = root.firstChildElement(kScanSource);
    if (sources.isNull())
        sources = root.appendChild(doc.createElement(kScanSource)).toElement();
    // The size attributes are fixed at 4 by 4, so the motion passed in must have that size for
    // text and attributes to agree.
    QDomElement m = doc.createElement(QStringLiteral("Motion"));
    m.setAttribute(QStringLiteral("rows"), 4);
    m.setAttribute(QStringLiteral("cols"), 4);
    m.setAttribute(QStringLiteral("type"), QStringLiteral("double"));
    m.appendChild(doc.createTextNode(cv::mat2QString(asDouble(motion))));
    for (QDomElement s = sources.firstChildElement(QStringLiteral("Scan")); !s.isNull();
         s = s.nextSiblingElement()) {
        // A Scan entry without a readable id counts as id 0 here.
        if (s.tagName() != QLatin1String("Scan") || intAttribute(s, QStringLiteral("id")) != scanId)
            continue;
        s.setAttribute(QStringLiteral("valid"), ktdefs::bool2QString(valid));
        // Only the Motion node is exchanged, so a name stored by setScanName survives; the two
        // setters may be called in either order.
        const QDomElement old = s.firstChildElement(QStringLiteral("Motion"));
        if (old.isNull())
            s.appendChild(m);
        else
            s.replaceChild(m, old);
        return;
    }
    QDomElement s = doc.createElement(QStringLiteral("Scan"));
    s.setAttribute(QStringLiteral("id"), scanId);
    s.setAttribute(QStringLiteral("valid"), ktdefs::bool2QString(valid));
    s.appendChild(m);
    sources.appendChild(s);
}

void ZybFileHandler::setScanName(int scanId, const QString &name)
{
    QDomElement root = doc.documentElement();
    QDomElement sources = root.firstChildElement(kScanSource);
    if (sources.isNull())
        sources = root.appendChild(doc.createElement(kScanSource)).toElement();
    for (QDomElement s = sources.firstChildElement(QStringLiteral("Scan")); !s.isNull();
         s = s.nextSiblingElement()) {
        if (s.tagName() == QLatin1String("Scan") &&
            intAttribute(s, QStringLiteral("id")) == scanId) {
            s.setAttribute(QStringLiteral("name"), name);
            return;
        }
    }
    // The new entry has neither a motion nor a valid attribute until setScanMotion finds it by its
    // id and adds both.
    QDomElement s = doc.createElement(QStringLiteral("Scan"));
    s.setAttribute(QStringLiteral("id"), scanId);
    s.setAttribute(QStringLiteral("name"), name);
    sources.appendChild(s);
}

// ---------------------------------------------------------------------------
// Annotation elements

bool ZybFileHandler::parseAnnoElements()
{
    const QDomElement annotation = doc.documentElement().firstChildElement(kAnnotation);
    if (annotation.isNull())
        return false;
    // Reached only when the document has an annotation list; without one the call returns before
    // changing the element list.
    elements.clear();
    keptNodes.clear();
    annotationsRemoved = false;
    QList<QDomElement> nodes;
    // Nested element nodes are in this list too, so each is also parsed into an entry of its own
    // in elements.
    collectElementNodes(annotation, nodes);
    // The last element read successfully, or null at the start. Kept nodes are paired with it so
    // that saveXMLFile can put them back at the same place.
    const Element *previous = nullptr;
    for (QDomElement &node : nodes) {
        const QString type = node.attribute(QStringLiteral("type")).trimmed().toLower();
        std::shared_ptr<Element> e = ElementFactory::getInstance()->createElement(type);
        if (!e) {
            qDebug() << " No Element definition available: " << type;
            // Only nodes that stand directly in the list can go back there.
            if (node.parentNode() == annotation)
                keptNodes.append(qMakePair(previous, node.cloneNode(true).toElement()));
            continue;
        }
        // Sections start with the layout's own scan sources and no chosen scans; this is set
        // before the node is read.
        if (e->getType() == ElementType::Section) {
            if (auto processable = std::dynamic_pointer_cast<ElementProcessable>(e)) {
                processable->setInputFiles(getScanSourceFiles());
                processable->setUsedScans(QList<qint64>());
            }
        }
        // The view is applied before reading, so that the element has it while it parses, and
        // again after a successful read, so that children attached meanwhile get it too.
        applyLayerView(e);
        bool read = false;
        try {
            read = e->fromDomElement(doc, node, path);
        } catch (const std::exception &ex) {
            // A reader that meets sizes it did not expect must not end the
            // program that opens the layout; the node is kept as it stands.
            qWarning() << Q_FUNC_INFO << "element of type" << type
                       << "cannot be read:" << ex.what();
        }
        if (read) {
            elements.append(e);
            applyLayerView(e);
            previous = e.get();
        } else {
            qDebug() << " Error parsing Element Type: " << e->getType();
            // Kept as it stood rather than lost with the next save.
            if (node.parentNode() == annotation)
                keptNodes.append(qMakePair(previous, node.cloneNode(true).toElement()));
        }
    }
    // True means that a list was present, not that each node in it could be read.
    return true;
}

int ZybFileHandler::removeDuplicateElements()
{
    QSet<QString> seen;
    int removed = 0;
    // Walking backwards keeps the last of several equal ids and leaves the lower indexes valid
    // after a removal. For A, B, A the first A goes, B, A remain and the result is 1. Null entries
    // count as duplicates of each other.
    for (int i = elements.size() - 1; i >= 0; --i) {
        const QString key = elements.at(i) ? elements.at(i)->getUuid().toString() : QString();
        if (seen.contains(key)) {
            elements.removeAt(i);
            ++removed;
        } else {
            seen.insert(key);
        }
    }
    return removed;
}

void ZybFileHandler::applyLayerView(std::shared_ptr<Element> &element)
{
    if (!element)
        return;
    const int view = getProjection();
    // Empty when there is no layer or no matrix node. Each element gets a clone below, because
    // copies of a cv::Mat share their data and a change in one would show in the others.
    const cv::Mat_<double> matrix = getProjectionMatrix();
    // Depth first, guarded against a child list that leads back up.
    QList<std::shared_ptr<Element>> pending{element};
    QSet<const Element *> seen;
    while (!pending.isEmpty()) {
        std::shared_ptr<Element> e = pending.takeLast();
        if (!e || seen.contains(e.get()))
            continue;
        seen.insert(e.get());
        e->setProjection(view);
        e->setProjectionMatrix(matrix.clone());
        const QList<std::shared_ptr<Element>> children = e->getChildList();
        // The pending list is used as a stack, so children go on in reverse and the first child is
        // visited first.
        for (int i = children.size() - 1; i >= 0; --i)
            pending.append(children.at(i));
    }
}

// ---------------------------------------------------------------------------
// Layers

// Only the root's own layers count: section elements in the annotation list
// keep "Layer" entries of their own inside their XML form.
int ZybFileHandler::getLayerCount() const
{
    int n = 0;
    for (QDomElement l = doc.documentElement().firstChildElement(kLayer); !l.isNull();
         l = l.nextSiblingElement(kLayer))
        ++n;
    return n;
}

QDomElement ZybFileHandler::layerAt(int index) const
{
    // An index past the end gives a null element, and a negative one the first layer;
    // setActiveLayer checks the range before calling.
    QDomElement l = doc.documentElement().firstChildElement(kLayer);
    for (int i = 0; i < index && !l.isNull(); ++i)
        l = l.nextSiblingElement(kLayer);
    return l;
}

QDomElement ZybFileHandler::layerChild(const QString &tag) const
{
    // The result may be null. Getters turn that into defaults through the attribute helpers, while
    // setters check for it and do nothing.
    return activeLayer.isNull() ? QDomElement() : activeLayer.firstChildElement(tag);
}

void ZybFileHandler::rebuildTileIndex()
{
    tiles.clear();
    if (activeLayer.isNull())
        return;
    // The index holds handles, so writing through it changes the document. If two tiles carry the
    // same id, the later one is found.
    const QDomNodeList nodes = activeLayer.elementsByTagName(kTile);
    for (int i = 0; i < nodes.size(); ++i) {
        const QDomElement t = nodes.at(i).toElement();
        tiles.insert(intAttribute(t, QStringLiteral("id")), t);
    }
}

bool ZybFileHandler::setActiveLayer(int index)
{
    const int n = getLayerCount();
    // An index equal to the count is allowed and appends a layer. With two layers, 0 and 1 select,
    // 2 creates a third, and 3 fails and leaves the active layer as it was.
    if (index < 0 || index > n)
        return false;
    if (index == n) {
        QDomElement layer = createLayer(n);
        doc.documentElement().appendChild(layer);
        activeLayer = layer;
        tiles.clear();
        return true;
    }
    activeLayer = layerAt(index);
    // Tile ids are counted per layer, so the index of the former layer would return the wrong
    // tiles.
    rebuildTileIndex();
    return true;
}

bool ZybFileHandler::setActiveLayerType(quint64 layerType)
{
    // The search works by activating each layer in turn. The first match stays active; when none
    // matches the result is false and the last layer tried remains active, not the former one.
    for (int i = 0; i < getLayerCount(); ++i) {
        if (!setActiveLayer(i)) {
            qDebug() << "ZybFileHandler::setActiveLayerType"
                     << "Failed to set active Layer : " << i;
            continue;
        }
        if (getLayerType() == layerType)
            return true;
    }
    return false;
}

QDomElement ZybFileHandler::createLayer(int id)
{
    // Returns a detached layer for the caller to append. Its child nodes are made up front because
    // the setters for size, matrices and geometry write into existing nodes and skip missing ones.
    // The colour settings are not among them; colorSettings adds those on first use.
    QDomElement layer = doc.createElement(kLayer);
    layer.setAttribute(QStringLiteral("id"), id);
    layer.setAttribute(QStringLiteral("type"), QStringLiteral("unknown"));
    layer.setAttribute(QStringLiteral("projection"), QStringLiteral("custom"));
    layer.setAttribute(QStringLiteral("unit"), QStringLiteral("m"));

    QDomElement size = doc.createElement(QStringLiteral("Size"));
    size.setAttribute(QStringLiteral("u"), 0);
    size.setAttribute(QStringLiteral("v"), 0);
    layer.appendChild(size);

    const cv::Mat identity = cv::Mat::eye(4, 4, CV_64F);
    layer.appendChild(matrixElement(doc, QStringLiteral("ProjectionMatrix"), identity));
    layer.appendChild(
        matrixElement(doc, QStringLiteral("AdditionalTileProjectionMatrix"), identity));

    QDomElement tile = doc.createElement(QStringLiteral("TileGeometry"));
    for (const char *name : {"width", "resolution", "minvalue", "maxvalue"})
        tile.setAttribute(QLatin1String(name), 0);
    layer.appendChild(tile);

    QDomElement scan = doc.createElement(QStringLiteral("ScanGeometry"));
    for (const char *name : {"range", "low", "high"})
        scan.setAttribute(QLatin1String(name), 0);
    layer.appendChild(scan);
    return layer;
}

QDomElement ZybFileHandler::createTile(int id)
{
    // The path and corner nodes start empty. Until they are set, the path reads as empty and each
    // corner as the origin, 0 0 0 1.
    QDomElement tile = doc.createElement(kTile);
    tile.setAttribute(QStringLiteral("id"), id);
    tile.appendChild(doc.createElement(kFilePath));
    for (const char *name :
         {"CornerLeftUpper", "CornerLeftBottom", "CornerRightUpper", "CornerRightBottom"})
        tile.appendChild(doc.createElement(QLatin1String(name)));
    return tile;
}

int ZybFileHandler::getProjection() const
{
    if (activeLayer.isNull())
        return 0;
    return ktdefs::projectionFromString(activeLayer.attribute(QStringLiteral("projection")));
}

void ZybFileHandler::setProjection(int view)
{
    if (!activeLayer.isNull())
        activeLayer.setAttribute(QStringLiteral("projection"), ktdefs::projection2QString(view));
}

quint64 ZybFileHandler::getLayerType() const
{
    // No active layer gives 1, whereas a layer without a type attribute is read as "layout".
    if (activeLayer.isNull())
        return 1;
    return ktdefs::layerTypeFromString(
        activeLayer.attribute(QStringLiteral("type"), QStringLiteral("layout")));
}

void ZybFileHandler::setLayerType(quint64 layerType)
{
    if (activeLayer.isNull())
        return;
    // Zero has its own branch and is written as "unknown", the type a new layer starts with.
    activeLayer.setAttribute(QStringLiteral("type"), layerType == 0
                                                         ? QStringLiteral("unknown")
                                                         : ktdefs::layerTypeNames(layerType));
}

cv::Mat_<double> ZybFileHandler::getProjectionMatrix() const
{
    const QDomElement m = layerChild(QStringLiteral("ProjectionMatrix"));
    // Callers must be ready for an empty matrix; getLayoutBounds, for one, checks for 4x4 before
    // multiplying.
    if (m.isNull())
        return cv::Mat_<double>();
    return ktdefs::parseMat(m);
}

void ZybFileHandler::setProjectionMatrix(cv::Mat m)
{
    // Just the text changes. The rows and cols attributes stay as they were, so the matrix has to
    // keep the size of the stored one.
    setText(layerChild(QStringLiteral("ProjectionMatrix")), cv::mat2QString(asDouble(m)));
}

void ZybFileHandler::setAdditionalTileProjectionMatrix(cv::Mat m)
{
    setText(layerChild(QStringLiteral("AdditionalTileProjectionMatrix")),
            cv::mat2QString(asDouble(m)));
}

void ZybFileHandler::getSize(int &u, int &v) const
{
    // Both results are 0 when the layer or its Size node is absent.
    const QDomElement s = layerChild(QStringLiteral("Size"));
    u = intAttribute(s, QStringLiteral("u"));
    v = intAttribute(s, QStringLiteral("v"));
}

void ZybFileHandler::setSize(int u, int v)
{
    if (activeLayer.isNull())
        return;
    QDomElement s = layerChild(QStringLiteral("Size"));
    if (!s.isNull()) {
        s.setAttribute(QStringLiteral("u"), u);
        s.setAttribute(QStringLiteral("v"), v);
    }
    // Setting the size deletes the layer's tiles, even if the size is unchanged. Tile ids depend
    // on the row count: u 1, v 0 is id 3 with 3 rows but id 4 with 4. Set the size before adding
    // tiles.
    const QDomNodeList nodes = activeLayer.elementsByTagName(kTile);
    // Collected first, since removing nodes while walking the live list would skip some.
    QList<QDomNode> doomed;
    for (int i = 0; i < nodes.size(); ++i)
        doomed.append(nodes.at(i));
    for (QDomNode &n : doomed)
        n.parentNode().removeChild(n);
    // The index would otherwise keep handles to the removed tiles, and writes through them would
    // never reach the file.
    tiles.clear();
}

double ZybFileHandler::getTileWidth() const
{
    return doubleAttribute(layerChild(QStringLiteral("TileGeometry")), QStringLiteral("width"));
}

void ZybFileHandler::setTileWidth(double width)
{
    QDomElement g = layerChild(QStringLiteral("TileGeometry"));
    if (!g.isNull())
        g.setAttribute(QStringLiteral("width"), number(width));
}

double ZybFileHandler::getTileResolution() const
{
    return doubleAttribute(layerChild(QStringLiteral("TileGeometry")),
                           QStringLiteral("resolution"));
}

void ZybFileHandler::setTileResolution(double resolution)
{
    QDomElement g = layerChild(QStringLiteral("TileGeometry"));
    if (!g.isNull())
        g.setAttribute(QStringLiteral("resolution"), number(resolution));
}

void ZybFileHandler::getMinMaxValue(double &min, double &max) const
{
    const QDomElement g = layerChild(QStringLiteral("TileGeometry"));
    min = doubleAttribute(g, QStringLiteral("minvalue"));
    max = doubleAttribute(g, QStringLiteral("maxvalue"));
}

void ZybFileHandler::setMinMaxValue(double min, double max)
{
    // The pair is written together or, without a TileGeometry node, not at all.
    QDomElement g = layerChild(QStringLiteral("TileGeometry"));
    if (g.isNull())
        return;
    g.setAttribute(QStringLiteral("minvalue"), number(min));
    g.setAttribute(QStringLiteral("maxvalue"), number(max));
}

double ZybFileHandler::getScanRange() const
{
    return doubleAttribute(layerChild(QStringLiteral("ScanGeometry")), QStringLiteral("range"));
}

void ZybFileHandler::setScanRange(double range)
{
    QDomElement g = layerChild(QStringLiteral("ScanGeometry"));
    if (!g.isNull())
        g.setAttribute(QStringLiteral("range"), number(range));
}

void ZybFileHandler::getScanLowHigh(double &low, double &high) const
{
    const QDomElement g = layerChild(QStringLiteral("ScanGeometry"));
    low = doubleAttribute(g, QStringLiteral("low"));
    high = doubleAttribute(g, QStringLiteral("high"));
}

void ZybFileHandler::setScanLowHigh(double low, double high)
{
    QDomElement g = layerChild(QStringLiteral("ScanGeometry"));
    if (g.isNull())
        return;
    g.setAttribute(QStringLiteral("low"), number(low));
    g.setAttribute(QStringLiteral("high"), number(high));
}

QColor ZybFileHandler::getBackColor(bool keepAlpha) const
{
    const QDomElement s = layerChild(kColorSettings);
    if (s.isNull())
        return QColor(0, 0, 0, 255);
    // The text is in Qt's #AARRGGBB form, and a missing attribute means opaque black, as does a
    // missing settings node above. Without keepAlpha the stored transparency is overridden by 255.
    QColor c(s.attribute(QStringLiteral("backcolor"), QStringLiteral("#FF000000")));
    if (!keepAlpha)
        c.setAlpha(255);
    return c;
}

static QDomElement colorSettings(QDomElement layer)
{
    if (layer.isNull())
        return QDomElement();
    // Used by the setters alone: the node is added on first write, while the getters read a
    // missing one as defaults and leave the document unchanged.
    QDomElement s = layer.firstChildElement(kColorSettings);
    if (s.isNull())
        s = layer.appendChild(layer.ownerDocument().createElement(kColorSettings)).toElement();
    return s;
}

void ZybFileHandler::setBackColor(QColor color)
{
    QDomElement s = colorSettings(activeLayer);
    // HexArgb keeps the alpha value, which getBackColor(true) needs to restore the colour.
    if (!s.isNull())
        s.setAttribute(QStringLiteral("backcolor"), color.name(QColor::HexArgb).toUpper());
}

int ZybFileHandler::getImageBitDepth() const
{
    return intAttribute(layerChild(kColorSettings), QStringLiteral("imagebitdepth"));
}

void ZybFileHandler::setImageBitDepth(int depth)
{
    QDomElement s = colorSettings(activeLayer);
    if (!s.isNull())
        s.setAttribute(QStringLiteral("imagebitdepth"), depth);
}

void ZybFileHandler::getMixing(float &intensity, float &color) const
{
    const QDomElement s = layerChild(kColorSettings);
    if (s.isNull()) {
        intensity = color = 0;
        return;
    }
    intensity = s.attribute(QStringLiteral("mixintensity"), QStringLiteral("0.0")).toFloat();
    color = s.attribute(QStringLiteral("mixcolor"), QStringLiteral("0.0")).toFloat();
}

void ZybFileHandler::setMixing(float intensity, float color)
{
    QDomElement s = colorSettings(activeLayer);
    if (s.isNull())
        return;
    // Six digits suit a float: 0.3f widened to double is 0.30000001192..., and this writes it as
    // 0.3.
    s.setAttribute(QStringLiteral("mixintensity"), QString::number(intensity, 'g', 6));
    s.setAttribute(QStringLiteral("mixcolor"), QString::number(color, 'g', 6));
}

QString ZybFileHandler::getThumbnail(bool absolute) const
{
    const QDomElement t = layerChild(QStringLiteral("Thumbnail"));
    if (t.isNull())
        return QString();
    const QString text = t.text();
    ktdefs::warnBackslashes("ZybFileHandler::getThumbnail", text);
    // Resolved against the layout file without looking at a relative attribute, unlike the tile
    // paths.
    return absolute ? ktdefs::absPath(path, text) : text;
}

void ZybFileHandler::setThumbnail(const QString &thumbnail)
{
    if (activeLayer.isNull())
        return;
    QDomElement t = activeLayer.firstChildElement(QStringLiteral("Thumbnail"));
    if (t.isNull())
        t = activeLayer.appendChild(doc.createElement(QStringLiteral("Thumbnail"))).toElement();
    setText(t, thumbnail);
}

// ---------------------------------------------------------------------------
// Tiles

int ZybFileHandler::getTileIndex(int u, int v) const
{
    // Ids run along v first: in a grid of 4 by 3, u 2 and v 1 give 2 * 3 + 1 = 7. Neither value is
    // checked against the grid, so v must stay below the row count; with 3 rows, u 0, v 5 has the
    // same id as u 1, v 2.
    int cols = 0, rows = 0;
    getSize(cols, rows);
    // The size comes from the file: an id beyond an int names no tile (-1),
    // where the product would wrap onto another tile's id.
    const qint64 id = qint64(u) * rows + v;
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) {
        qWarning() << Q_FUNC_INFO << "tile" << u << v << "of a grid of" << rows
                   << "rows has no id in the range of an int";
        return -1;
    }
    return int(id);
}

QDomElement ZybFileHandler::tileFor(int tileId)
{
    // Tile ids count from 0; a negative one stands for no tile.
    if (activeLayer.isNull() || tileId < 0)
        return QDomElement();
    auto it = tiles.constFind(tileId);
    if (it != tiles.constEnd())
        return it.value();
    // The setters create a missing tile here. It has to go into both the document and the index,
    // or the next call with this id would add a second one. The const getters look in the index
    // alone and create nothing.
    QDomElement t = createTile(tileId);
    activeLayer.appendChild(t);
    tiles.insert(tileId, t);
    return t;
}

bool ZybFileHandler::getTileCorners(int tileId, cv::Mat &leftBottom, cv::Mat &rightUpper,
                                    cv::Mat &leftUpper, cv::Mat &rightBottom) const
{
    auto it = tiles.constFind(tileId);
    if (it == tiles.constEnd())
        return false;
    // Same order as CORNER_TAGS, so one k picks both the tag and its output.
    cv::Mat *outputs[] = {&leftBottom, &rightUpper, &leftUpper, &rightBottom};
    // Splitting on a single blank means that two blanks in a row give an empty part, which is read
    // as 0.
    QStringList parts[4];
    for (int k = 0; k < 4; ++k) {
        parts[k] = it.value()
                       .firstChildElement(QLatin1String(CORNER_TAGS[k]))
                       .text()
                       .trimmed()
                       .split(QLatin1Char(' '));
        *outputs[k] = (cv::Mat_<double>(4, 1) << 0, 0, 0, 1);
    }
    // The stored form holds four values; a longer list is cut there rather
    // than written past the point.
    const int count = std::min(4, static_cast<int>(parts[0].size()));
    // The left bottom corner sets how many values are read for all four. A shorter list elsewhere
    // is filled with zeros: beside a left bottom of 1 2 3 1, a right upper of 4 5 becomes 4 5 0 0.
    // Values beyond the count keep the preset 0 0 0 1.
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k) {
            const double v = i < parts[k].size() ? parts[k].at(i).toDouble() : 0.0;
            outputs[k]->at<double>(i) = v;
        }
    }
    return true;
}

bool ZybFileHandler::getTileBox(int tileId, cv::Mat &leftBottom, cv::Mat &rightUpper) const
{
    if (activeLayer.isNull())
        return false;
    // The other two corners are read as well and dropped.
    cv::Mat lu, rb;
    return getTileCorners(tileId, leftBottom, rightUpper, lu, rb);
}

void ZybFileHandler::setTileCorners(int tileId, cv::Mat leftBottom, cv::Mat rightUpper,
                                    cv::Mat leftUpper, cv::Mat rightBottom)
{
    QDomElement t = tileFor(tileId);
    if (t.isNull())
        return;
    // The order must follow CORNER_TAGS, which differs from the order in which createTile adds the
    // nodes.
    const cv::Mat corners[] = {leftBottom, rightUpper, leftUpper, rightBottom};
    for (int k = 0; k < 4; ++k) {
        QDomElement c = t.firstChildElement(QLatin1String(CORNER_TAGS[k]));
        if (c.isNull())
            c = t.appendChild(doc.createElement(QLatin1String(CORNER_TAGS[k]))).toElement();
        setText(c, cv::mat2QString(asDouble(corners[k]), 6));
    }
}

void ZybFileHandler::setTileCorners(int tileId, cv::Mat corners)
{
    // Each column is one corner: left bottom, right upper, left upper, right bottom. Rows 0 to 2
    // are x, y and z; a fourth row is ignored and 1 is written instead. A smaller matrix is
    // dropped without a message.
    if (corners.empty() || corners.rows < 3 || corners.cols < 4)
        return;
    const cv::Mat c = asDouble(corners);
    cv::Mat points[4];
    for (int k = 0; k < 4; ++k)
        points[k] = (cv::Mat_<double>(4, 1) << c.at<double>(0, k), c.at<double>(1, k),
                     c.at<double>(2, k), 1.0);
    setTileCorners(tileId, points[0], points[1], points[2], points[3]);
}

QString ZybFileHandler::getTileFilePath(int tileId, bool absolute) const
{
    auto it = tiles.constFind(tileId);
    if (it == tiles.constEnd())
        return QString();
    const QDomElement f = it.value().elementsByTagName(kFilePath).item(0).toElement();
    const QString text = f.text().trimmed();
    ktdefs::warnBackslashes("ZybFileHandler::getTileFilePath", text);
    // A tile without a file gives an empty result; resolving the empty text would yield a path
    // that names no tile file.
    if (text.isEmpty())
        return QString();
    return absolute ? resolveStored(f, text, path) : text;
}

void ZybFileHandler::setTileFilePath(int tileId, const QString &tilePath, bool relative)
{
    QDomElement t = tileFor(tileId);
    if (t.isNull())
        return;
    QDomElement f = t.elementsByTagName(kFilePath).item(0).toElement();
    if (f.isNull())
        f = t.appendChild(doc.createElement(kFilePath)).toElement();
    // The text is stored as given and not converted. The caller passes a path already in the
    // wanted form, and relative set to false marks it to be returned unchanged by resolveStored.
    setText(f, tilePath);
    if (!relative)
        f.setAttribute(kRelative, QStringLiteral("false"));
}

cv::Mat_<double> ZybFileHandler::getTileMotion(int tileId) const
{
    cv::Mat_<double> M = cv::Mat_<double>::eye(4, 4);
    cv::Mat lb, ru, lu, rb;
    // A missing tile gives the identity matrix, which a caller cannot tell from a real motion
    // except by the message.
    if (!getTileCorners(tileId, lb, ru, lu, rb)) {
        qDebug() << " Tile not existant for index = " << tileId;
        return M;
    }
    // The columns of the result are the directions from the left bottom corner to the right bottom
    // and to the left upper one, their normal, and that corner as origin. The normal is y cross x:
    // with x along 1 0 0 and y along 0 1 0 it is 0 0 -1, and swapping the operands would flip it.
    const cv::Mat_<double> x = cv::unitDirection(lb, rb);
    const cv::Mat_<double> y = cv::unitDirection(lb, lu);
    cv::Mat_<double> z =
        cv::Mat_<double>(y.rowRange(0, 3)).cross(cv::Mat_<double>(x.rowRange(0, 3)));
    const double n = cv::norm(z);
    // A tile whose edges are parallel has no normal; the check avoids a division by zero and
    // leaves that column at 0.
    if (n > 0)
        z /= n;
    for (int i = 0; i < 3; ++i) {
        M(i, 0) = x(i);
        M(i, 1) = y(i);
        M(i, 2) = z(i);
        M(i, 3) = lb.at<double>(i);
    }
    return M;
}

void ZybFileHandler::getLayoutBounds(cv::Mat &min, cv::Mat &max) const
{
    const double inf = ktdefs::INFINITE_COORD;
    // The start values are inverted so that the first tile replaces them. With no usable tile or
    // no 4x4 matrix they are returned like this, so min greater than max means there are no
    // bounds.
    min = (cv::Mat_<double>(4, 1) << inf, inf, 0, 1);
    max = (cv::Mat_<double>(4, 1) << -inf, -inf, 0, 1);
    int u = 0, v = 0;
    getSize(u, v);
    const cv::Mat_<double> P = getProjectionMatrix();
    if (P.rows != 4 || P.cols != 4)
        return;
    // The tiles present, not every index of the grid: a size read from a
    // file may count billions of tiles where a few are stored.
    const qint64 count = qint64(u) * v;
    for (auto it = tiles.constBegin(); it != tiles.constEnd(); ++it) {
        const int id = it.key();
        cv::Mat lb, ru;
        // Ids outside the grid, such as 12 in a grid of 4 by 3, do not count towards the bounds.
        if (id < 0 || id >= count || !getTileBox(id, lb, ru))
            continue;
        // Left bottom feeds only min and right upper only max, so the projection has to keep that
        // order on both axes. Tiles from 0 0 to 5 5 and from 5 0 to 10 5 give 0 0 and 10 5.
        const cv::Mat_<double> a = P * cv::Mat_<double>(lb);
        const cv::Mat_<double> b = P * cv::Mat_<double>(ru);
        for (int i = 0; i < 2; ++i) {
            min.at<double>(i) = std::min(min.at<double>(i), a(i));
            max.at<double>(i) = std::max(max.at<double>(i), b(i));
        }
    }
}

void ZybFileHandler::getTileExtent(int &x0, int &y0, int &x1, int &y1) const
{
    cv::Mat min, max;
    getLayoutBounds(min, max);
    const double w = getTileWidth();
    // Converting a double that does not fit into an int is undefined in C++, and a tile width of 0
    // makes the quotients infinite or NaN. Such values become the smallest int.
    auto toInt = [](double v) {
        if (!std::isfinite(v) || v < std::numeric_limits<int>::min() ||
            v > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::min();
        return static_cast<int>(v);
    };
    // Adding 0.5 before floor rounds to the nearest tile border, which absorbs small errors in the
    // stored corners. The upper indexes are inclusive, hence the -1: bounds 0 0 to 10 5 with width
    // 5 give x 0 to 1 and y 0 to 0.
    x0 = toInt(std::floor(min.at<double>(0) / w + 0.5));
    y0 = toInt(std::floor(min.at<double>(1) / w + 0.5));
    x1 = toInt(std::floor(max.at<double>(0) / w + 0.5) - 1);
    y1 = toInt(std::floor(max.at<double>(1) / w + 0.5) - 1);
}

std::shared_ptr<ElementBaseSection> ZybFileHandler::getLayoutSettings()
{
    // This changes the active layer for the caller too. If no layer has type 1, the last one tried
    // stays active and the settings below come from it.
    setActiveLayerType(1);
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    if (!section)
        return section;
    // The layer's projection and matrix become the section's view, while its own projection is set
    // further down to 1 with an identity matrix.
    section->setViewProjection(getProjection());
    section->setViewMatrix(getProjectionMatrix());
    section->setOutputFile(path);
    section->setStatus(2);
    section->setProcessable(true);
    section->setScanRangeMax(getScanRange());
    section->setTileRes(getTileResolution());
    section->setImgTileSize(getTileWidth());
    // The alpha value is kept here, so a transparent background stays transparent in the section.
    section->setBackground(getBackColor(true));
    float intensity = 0, color = 0;
    getMixing(intensity, color);
    section->setMixRefl(intensity);
    section->setMixColor(color);
    section->setProjection(1);
    section->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    return section;
}
