/*
 * Implements the base behaviour of layout elements: a graph in which parents and children own each
 * other through shared pointers, plus the common XML and binary forms. An element can sit under
 * several parents, so the searches up and down the graph remember what they visited, and linking
 * or unlinking touches both sides. The processing mixin adds job status, output file, export
 * switches and used scans, and finds its element by a cross cast. Subclasses call the base methods
 * first and add their own nodes, as the ticket does. An element must be owned by a shared pointer
 * before children can be added to it. The free functions at the end store matrices, points and
 * project information in XML.
 */
#include "elements/Elements.h"

#include "foundation/ConfigFileHandler.h"
#include "elements/ElementFactory.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QIODevice>
#include <QMutexLocker>
#include <QSet>
#include <QTextStream>
#include <atomic>

namespace {

// Every element read from XML is marked with these bits.
constexpr unsigned READ_FROM_XML_FLAGS[] = {0x100, 0x200, 0x40};

// Compares by address, so two elements with equal contents are not confused. Removing the entry
// may drop the last owning pointer, so a caller that still needs the element has to hold it
// elsewhere.
void removeFirst(QList<std::shared_ptr<Element>> &list, const Element *e, bool *found = nullptr)
{
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).get() == e) {
            list.removeAt(i);
            if (found) {
                *found = true;
            }
            return;
        }
    }
    if (found) {
        *found = false;
    }
}

// Walks from the end so that a removal shifts just the entries already checked; going forwards,
// the entry after a removed one would be skipped.
void removeAll(QList<std::shared_ptr<Element>> &list, const Element *e)
{
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i).get() == e) {
            list.removeAt(i);
        }
    }
}

bool containsElement(const QList<std::shared_ptr<Element>> &list, const Element *e)
{
    for (const auto &item : list) {
        if (item.get() == e) {
            return true;
        }
    }
    return false;
}

// Writer and reader both call this before the first value, because bytes written under one order
// or stream version cannot be read back under another. The settings stay on the caller's stream
// afterwards.
void prepareStream(QDataStream &stream)
{
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setVersion(ELEMENT_STREAM_VERSION);
}

} // namespace

// ---------------------------------------------------------------------------
// Element

Element::Element()
    : uuid(QUuid::createUuid()), name("empty"), time(QDateTime::currentMSecsSinceEpoch()),
      projectionMatrix(0, 0, CV_64F), font("Arial", 11)
{}

Element::~Element()
{
    parents.clear();
    children.clear();
}

// Returns the number of bytes written, taken from the device position: 4 for the type on a
// seekable device. A stream without a device, or a sequential device whose position stays 0, gives
// 0, so 0 is not an error; -1 is.
qint64 Element::toDataStream(QDataStream &stream)
{
    prepareStream(stream);
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    stream << static_cast<qint32>(type);
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write the element record of" << typeName();
        return -1;
    }
    return device ? device->pos() - before : 0;
}

// Mirrors toDataStream and returns the bytes consumed in the same way. The type is assigned after
// the status check, so a failed read leaves the element as it was.
qint64 Element::fromDataStream(QDataStream &stream)
{
    prepareStream(stream);
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    // A seekable device knows how much is left, so a short record, say 3 bytes, is refused before
    // anything is consumed. A sequential device reports just what has arrived so far, so there the
    // read itself decides.
    if (device && !device->isSequential() && device->bytesAvailable() < qint64(sizeof(qint32))) {
        qWarning() << Q_FUNC_INFO << "element record is truncated:" << device->bytesAvailable()
                   << "bytes left";
        // Marks the stream too, so that a caller who checks the stream status instead of the
        // return value also notices the failure.
        stream.setStatus(QDataStream::ReadPastEnd);
        return -1;
    }
    qint32 value = 0;
    stream >> value;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot read the element record";
        return -1;
    }
    type = value;
    return device ? device->pos() - before : 0;
}

void Element::clearLinks()
{
    // Parents and children own each other, so a tree stays alive as long as
    // any of its links exist, and a loop linked by mistake would keep itself
    // alive for ever. Everything below this element is therefore unlinked as
    // well, except what another tree still holds: an element with a parent
    // outside this tree keeps that parent and everything below it.
    const auto self = weak_from_this().lock();

    // Collects this element and everything reachable below it. The list grows while it is walked,
    // so the loop needs an index and not iterators; the set admits an element once, which ends the
    // walk even when links form a loop.
    QList<Element *> tree{this};
    QSet<const Element *> inTree{this};
    for (int i = 0; i < tree.size(); ++i) {
        for (const auto &c : tree.at(i)->children) {
            if (c && !inTree.contains(c.get())) {
                inTree.insert(c.get());
                tree.append(c.get());
            }
        }
    }

    // Starts with the elements below this one that have a parent outside the tree. For A with
    // children B and C, where C also hangs under X, the tree is A, B, C and the held list starts
    // with C.
    QList<Element *> held;
    QSet<const Element *> isHeld;
    for (Element *e : qAsConst(tree)) {
        if (e == this) {
            continue;
        }
        for (const auto &p : e->parents) {
            if (p && !inTree.contains(p.get())) {
                isHeld.insert(e);
                held.append(e);
                break;
            }
        }
    }
    // Passes the held state down to the children of held elements. This element is left out, so it
    // is unlinked even when a loop makes it a descendant of something held.
    for (int i = 0; i < held.size(); ++i) {
        for (const auto &c : held.at(i)->children) {
            if (c && c.get() != this && !isHeld.contains(c.get())) {
                isHeld.insert(c.get());
                held.append(c.get());
            }
        }
    }

    // Also false for elements outside the tree, such as this element's own parents. Those survive
    // and merely lose their entry for the released element.
    const auto released = [&](const Element *e) {
        return e == this || (inTree.contains(e) && !isHeld.contains(e));
    };
    // The released pointers are kept until the end: dropping one early could
    // destroy an element that is still to be visited.
    QList<std::shared_ptr<Element>> keepAlive;
    // A link between two released elements is cleared from each side at its own turn; a link to a
    // survivor must be cut on the survivor's side here. In the example with A, B, C and X, C loses
    // A from its parents but keeps X, and B ends up without links.
    for (Element *e : qAsConst(tree)) {
        if (!released(e)) {
            continue;
        }
        for (const auto &p : e->parents) {
            if (p && !released(p.get())) {
                removeAll(p->children, e);
            }
        }
        for (const auto &c : e->children) {
            if (c && !released(c.get())) {
                removeAll(c->parents, e);
            }
        }
        // The pointers must be saved before the lists are cleared, since the tree list holds raw
        // pointers that are still to be visited. The owning pointer to this element was declared
        // earlier, so it is let go after these.
        keepAlive += e->parents;
        keepAlive += e->children;
        e->parents.clear();
        e->children.clear();
    }
}

void Element::print(bool verbose)
{
    Q_UNUSED(verbose)
    qDebug() << "Element ------------------";
    qDebug().noquote() << "Element RID        : " + uuid.toString();
    qDebug().noquote() << "Element Type       : " + QString::number(type) + " " + typeName();
    qDebug().noquote() << "Element Name       : " + name;
    qDebug().noquote() << "Element Time       : " + QString::number(time);
    qDebug().noquote() << "ParentElementCount : " + QString::number(parents.size());
    for (int i = 0; i < parents.size(); ++i) {
        qDebug().noquote() << QString::number(i) + " Parent Element : " +
                                  (parents.at(i) ? parents.at(i)->typeName() : QString());
    }
    qDebug().noquote() << "ElementFont        : " << font;
    qDebug().noquote() << "Element Flags      : " + QString::number(flags);
    qDebug().noquote() << "Element Sel / Vis  : " << selected << " / " << visible;
    qDebug().noquote() << "Element Proj       : " + ktdefs::projection2QString(projection);
    cv::printMatrix(projectionMatrix, "Element Lives Proj", -1, false);
}

// Copies state but not identity: the target keeps its own uuid, time, type and links, so a copy
// can live in the same graph as its source. A null target is ignored.
void Element::copyTo(std::shared_ptr<Element> target)
{
    if (!target) {
        return;
    }
    target->setName(name);
    target->setSelected(selected);
    target->setActive(active);
    target->setVisible(visible);
    target->setVectorPart(vectorPart);
    target->setFlags(flags);
    target->setProjection(projection);
    target->setUserPointer(userPointer);
    target->setFont(font);
    // Copying a cv::Mat shares its data, so the clone keeps later changes to one element's matrix
    // out of the other. An empty matrix is not passed on, and the target then keeps the one it
    // has.
    if (!projectionMatrix.empty() && projectionMatrix.dims > 0) {
        target->setProjectionMatrix(projectionMatrix.clone());
    }
}

// Subclasses take this node and add their own attributes and children to it. Links, selection,
// font and projection are not written here.
QDomElement Element::toDomElement(QDomDocument &doc, QString basePath)
{
    Q_UNUSED(basePath)
    QDomElement e = doc.createElement("Element");
    e.setAttribute("name", name);
    // Written as a signed number because the reader parses with toInt(). Flags 0xFFFFFFFF become
    // "-1" and are cast back on reading, whereas "4294967295" would not fit an int and would read
    // as 0.
    e.setAttribute("flags", QString::number(static_cast<qint32>(flags)));
    e.setAttribute("time", QString::number(time));
    e.setAttribute("uuid", uuid.toString());
    return e;
}

// Reads the attributes shared by all kinds. The result is false even when everything was read, so
// a subclass must return its own result instead of passing this one on.
bool Element::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Q_UNUSED(doc)
    Q_UNUSED(basePath)
    setName(element.attribute("name"));
    setFlags(static_cast<unsigned>(element.attribute("flags").toInt()));
    setTime(element.attribute("time", "0").toLongLong());
    // A node without a uuid gets a fresh one. The default covers a missing attribute; text that is
    // present but malformed gives a null uuid.
    setUuid(QUuid(element.attribute("uuid", QUuid::createUuid().toString())));
    // The bits are added to the flags from the file, not put in their place: together they are
    // 0x340, so stored flags of 2 become 0x342.
    for (unsigned bit : READ_FROM_XML_FLAGS) {
        setFlags(getFlags() | bit);
    }
    return false;
}

// Links both sides. The child's parent list takes this element just once, and the parent that was
// added first is the one getParent returns.
void Element::addChild(std::shared_ptr<Element> child)
{
    if (!child) {
        qWarning() << Q_FUNC_INFO << "no child given to" << typeName();
        return;
    }
    // Both sides must end up linked or neither: without an owning pointer to
    // this element the parent link cannot be made, so nothing is changed.
    const std::shared_ptr<Element> self = weak_from_this().lock();
    // The weak pointer is empty until a shared pointer owns the object, so a call from a
    // constructor or on a stack object ends here with a warning.
    if (!self) {
        qWarning() << Q_FUNC_INFO << "Error: Element" << typeName()
                   << "is not owned by a shared pointer, cannot add" << child->typeName();
        return;
    }
    if (containsElement(children, child.get())) {
        qDebug().noquote() << "Warning: Element " + child->typeName() + " is already an child of " +
                                  typeName();
    }
    children.append(child);
    if (!containsElement(child->parents, this)) {
        child->parents.append(self);
    }
}

// Undoes addChild on both sides. A child that is not in the list is left alone, including its own
// parent list. The argument is held by value, so the child outlives the removal from the list.
void Element::removeChild(std::shared_ptr<Element> child)
{
    if (!child) {
        return;
    }
    bool found = false;
    removeFirst(children, child.get(), &found);
    if (!found) {
        return;
    }
    removeFirst(child->parents, this);
}

bool Element::applyTransform(cv::Mat M)
{
    Q_UNUSED(M)
    return false;
}

// With several parents this is the first in the list; an element without parents gives a null
// pointer.
std::shared_ptr<Element> Element::getParent() const
{
    return parents.isEmpty() ? std::shared_ptr<Element>() : parents.first();
}

// Follows the first parent at each step and ignores further ones, unlike getViewAbleParent and
// hasAncestor, which search every parent. The search starts at the parent, so this element's own
// type does not count at the start.
std::shared_ptr<Element> Element::getParentOfType(int wanted) const
{
    // The chain is followed at most once around, so a linking mistake that
    // closes a loop cannot hang the caller.
    QSet<const Element *> seen;
    std::shared_ptr<Element> p = getParent();
    while (p && p->getType() != wanted) {
        if (seen.contains(p.get())) {
            return std::shared_ptr<Element>();
        }
        seen.insert(p.get());
        p = p->getParent();
    }
    return p;
}

std::shared_ptr<Element> Element::getViewAbleParent() const
{
    QList<const Element *> seen;
    return viewAbleParent(seen);
}

// Searches depth first: the whole ancestry of one parent is tried before the next parent is looked
// at. A distant view reached through the first parent therefore wins over a second parent that is
// itself a view. The seen list is shared by all branches, so shared ancestors are searched once
// and loops end.
std::shared_ptr<Element> Element::viewAbleParent(QList<const Element *> &seen) const
{
    seen.append(this);
    for (const auto &p : parents) {
        if (!p || seen.contains(p.get())) {
            continue;
        }
        if (std::dynamic_pointer_cast<ElementViewAble>(p)) {
            return p;
        }
        if (auto found = p->viewAbleParent(seen)) {
            return found;
        }
    }
    return std::shared_ptr<Element>();
}

// Looks through all parents at any depth. A null candidate gives false, because null parents are
// skipped before the comparison.
bool Element::hasAncestor(std::shared_ptr<Element> candidate) const
{
    QList<const Element *> seen;
    return hasAncestor(candidate.get(), seen);
}

bool Element::hasAncestor(const Element *candidate, QList<const Element *> &seen) const
{
    seen.append(this);
    for (const auto &p : parents) {
        if (!p) {
            continue;
        }
        // Compared before the seen check, so that in a loop an element is found to be its own
        // ancestor although it is already in the list.
        if (p.get() == candidate) {
            return true;
        }
        if (!seen.contains(p.get()) && p->hasAncestor(candidate, seen)) {
            return true;
        }
    }
    return false;
}

// The counterpart of removeChild, started from the child. The parent's list may hold the last
// pointer to this element, so the order matters: take the owning pointer first, then remove the
// entry there.
void Element::removeParent(std::shared_ptr<Element> parent)
{
    if (!parent) {
        return;
    }
    bool found = false;
    removeFirst(parents, parent.get(), &found);
    if (!found) {
        return;
    }
    // Keep this element alive while the other side lets go of it.
    const auto self = weak_from_this().lock();
    removeFirst(parent->children, this);
}

// Walks breadth first through a queue that starts with the direct children. The type Abstract
// serves as a wildcard that matches every element.
QList<std::shared_ptr<Element>> Element::getChildren(int wanted, bool recursive) const
{
    QList<std::shared_ptr<Element>> result;
    QList<std::shared_ptr<Element>> queue = children;
    QSet<QUuid> visited;
    while (!queue.isEmpty()) {
        const std::shared_ptr<Element> e = queue.takeFirst();
        if (!e) {
            continue;
        }
        if (e->getType() == wanted || wanted == ElementType::Abstract) {
            result.append(e);
        }
        // Children are queued whether or not the element itself matched, so a wanted type is also
        // found below other types. The uuids already handled keep a loop from running for ever.
        if (recursive) {
            visited.insert(e->getUuid());
            for (const auto &c : e->children) {
                if (c && !visited.contains(c->getUuid())) {
                    queue.append(c);
                }
            }
        }
    }
    return result;
}

QString Element::typeName() const
{
    return elementTypeName(type);
}

// Fixed names for the known handles; ids from 1000 on are named by number, so 1003 gives "C_1003".
// Ids in between, such as 8 or 102, give "none".
QString Element::boxHandleName(int handleId) const
{
    switch (handleId) {
    case 1:
        return "Center";
    case 2:
        return "PO_X";
    case 3:
        return "NE_X";
    case 4:
        return "PO_Y";
    case 5:
        return "NE_Y";
    case 6:
        return "PO_Z";
    case 7:
        return "NE_Z";
    case 100:
        return "BOUND_NE";
    case 101:
        return "BOUND_PO";
    default:
        break;
    }
    if (handleId >= 1000) {
        return QString("C_%1").arg(handleId);
    }
    return "none";
}

// ---------------------------------------------------------------------------
// ElementProcessable

namespace {

// Pairs the name of an XML attribute with the key in exportTypes. A file type that is missing from
// the two tables below can be switched on in memory but is neither saved nor loaded.
struct ExportAttribute
{
    const char *name;
    int fileType;
};

// Order in which the switches are read.
constexpr ExportAttribute EXPORT_READ_ORDER[] = {{"html", 6}, {"pdf", 7},  {"dxf", 1},
                                                 {"dwg", 0},  {"dae", 2},  {"autodesk3ds", 15},
                                                 {"stp", 16}, {"stl", 11}, {"xyz", 5}};

// Order in which they are written.
constexpr ExportAttribute EXPORT_WRITE_ORDER[] = {{"pdf", 7},  {"html", 6}, {"dxf", 1},
                                                  {"dwg", 0},  {"dae", 2},  {"autodesk3ds", 15},
                                                  {"stp", 16}, {"stl", 11}, {"xyz", 5}};

} // namespace

// These entries are off, and getExportType gives the same answer for an entry that is missing, so
// nothing depends on a type being registered first.
ElementProcessable::ElementProcessable()
{
    exportTypes.insert(1, false);
    exportTypes.insert(0, false);
    exportTypes.insert(2, false);
}

ElementProcessable::~ElementProcessable() = default;

// The mixin does not know its element as a base class, so this casts sideways through the complete
// object. The result is null when the object is not an Element, and callers have to check for
// that.
const Element *ElementProcessable::element() const
{
    return dynamic_cast<const Element *>(this);
}

// Does nothing when the target is null, is not processable or is this very object. Status and
// output file are copied as well, so the copy of a finished job also counts as finished.
void ElementProcessable::copyTo(std::shared_ptr<Element> target)
{
    auto other = std::dynamic_pointer_cast<ElementProcessable>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setLayerTypes(layerTypes);
    other->setProcFlag(procFlag);
    other->setProcText(procText);
    other->setProcessable(processable);
    other->setStatus(status);
    other->setScanRangeMin(scanRangeMin);
    other->setScanRangeMax(scanRangeMax);
    other->setInputFiles(inputFiles);
    other->setOutputFile(outputFile);
    other->setVYXx(vyxx);
    other->setKtpFileHandler(ktpFile);
    other->setUsedScans(usedScans);
    other->setForceProjection(forceProjection);
    other->setUnit(unit);
    other->exportTypes = exportTypes;
}

// Reports success without removing anything. A kind that writes files has to override this to
// clean them up.
bool ElementProcessable::cleanProcessed()
{
    const Element *e = element();
    qDebug() << "ElementProcessable::cleanProcessed"
             << "Not implemented for " + (e ? e->typeName() : QString());
    return true;
}

bool ElementProcessable::getExportType(int fileType)
{
    QMutexLocker lock(&exportMutex);
    return exportTypes.value(fileType, false);
}

// A negative file type clears the whole table, whatever the second argument says.
void ElementProcessable::setExportType(int fileType, bool on)
{
    QMutexLocker lock(&exportMutex);
    if (fileType < 0) {
        exportTypes.clear();
    } else {
        exportTypes.insert(fileType, on);
    }
}

QList<int> ElementProcessable::getExportTypes()
{
    QMutexLocker lock(&exportMutex);
    QList<int> result;
    for (auto it = exportTypes.cbegin(); it != exportTypes.cend(); ++it) {
        if (it.value()) {
            result.append(it.key());
        }
    }
    return result;
}

int ElementProcessable::getExportTypeCount()
{
    QMutexLocker lock(&exportMutex);
    int count = 0;
    for (bool on : qAsConst(exportTypes)) {
        count += on ? 1 : 0;
    }
    return count;
}

// A node that is not an element returns false and changes nothing. Otherwise both status and
// output file are replaced, even if the node names neither.
bool ElementProcessable::readProcess(QDomNode processElement, QString basePath)
{
    if (!processElement.isElement()) {
        return false;
    }
    const QDomElement e = processElement.toElement();
    // Just "done", in any letter case, is recognised. As writeProcess stores every status other
    // than 2 as "none", a job saved in another state comes back as 0.
    status = e.attribute("status").toLower() == "done" ? 2 : 0;
    const QString path = e.firstChildElement("FilePath").text();
    // An empty path means that nothing was written; it must not turn into the
    // project folder.
    outputFile = path.isEmpty() ? QString() : ktdefs::absPath(basePath, path);
    return true;
}

// The path is stored relative to the folder that contains basePath, so basePath is treated as the
// path of a file. With basePath "/data/job/plan.xml", the output "/data/job/out/a.pdf" is stored
// as "out/a.pdf". Without an owning element the path is made relative too, and an empty path stays
// empty for readProcess.
QDomElement ElementProcessable::writeProcess(QDomDocument &doc, QString basePath)
{
    QDomElement e = doc.createElement("Process");
    e.setAttribute("status", status == 2 ? "done" : "none");
    QString path = outputFile;
    const Element *owner = element();
    if (!path.isEmpty() && !(owner && owner->isAbsolutePaths())) {
        path = QFileInfo(basePath).dir().relativeFilePath(path);
    }
    QDomElement file = doc.createElement("FilePath");
    file.appendChild(doc.createTextNode(path));
    e.appendChild(file);
    return e;
}

// An attribute that is absent leaves its switch as it is. The writer stores just the switches that
// are on, so one that was already on in this object stays on when the file does not mention it.
bool ElementProcessable::readExportTypes(QDomElement exportElement)
{
    QMutexLocker lock(&exportMutex);
    for (const auto &a : EXPORT_READ_ORDER) {
        if (exportElement.hasAttribute(a.name)) {
            exportTypes.insert(a.fileType, ktdefs::stringToBool(exportElement.attribute(a.name)));
        }
    }
    return true;
}

QDomElement ElementProcessable::writeExportTypes(QDomDocument &doc)
{
    QDomElement e = doc.createElement("Export");
    QMutexLocker lock(&exportMutex);
    for (const auto &a : EXPORT_WRITE_ORDER) {
        // Reads the table directly because the lock is already held; getExportType would lock the
        // same mutex again.
        if (exportTypes.value(a.fileType, false)) {
            e.setAttribute(a.name, "true");
        }
    }
    return e;
}

// Without the node the present list is kept; with it the list is replaced, even by an empty one.
// Parts that are not numbers and negative numbers are dropped, so "3 x -1 7 " gives 3 and 7.
bool ElementProcessable::readUsedScans(QDomNode parent)
{
    const QDomElement e = parent.firstChildElement("UsedScans");
    if (e.isNull()) {
        return false;
    }
    usedScans.clear();
    const QStringList parts = e.text().trimmed().split(' ', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        bool ok = false;
        const qint64 index = part.trimmed().toLongLong(&ok);
        if (ok && index >= 0) {
            usedScans.append(index);
        }
    }
    return true;
}

// Every index is followed by a space, and the reader drops the last one. An empty list still
// writes the node, which lets the reader tell an empty list from a missing one.
QDomElement ElementProcessable::writeUsedScans(QDomDocument &doc)
{
    QDomElement e = doc.createElement("UsedScans");
    QString text;
    for (qint64 index : qAsConst(usedScans)) {
        text += QString("%1 ").arg(index);
    }
    e.appendChild(doc.createTextNode(text));
    return e;
}

namespace {
// Shared by all objects in the process, so a later call to a setter replaces the function for
// every one of them. They are atomic because one thread may register a function while another
// prints.
std::atomic<ElementProcessable::VYXxPathOf> vyxxPathOf{nullptr};
std::atomic<ElementProcessable::KtpPathOf> ktpPathOf{nullptr};
} // namespace

void ElementProcessable::setVYXxPathOf(VYXxPathOf pathOf)
{
    vyxxPathOf.store(pathOf);
}

void ElementProcessable::setKtpPathOf(KtpPathOf pathOf)
{
    ktpPathOf.store(pathOf);
}

void ElementProcessable::print(bool verbose)
{
    Q_UNUSED(verbose)
    qDebug() << "Process ------------------";
    qDebug() << "ProcAble:    " << processable;
    qDebug().noquote() << "ProcStatus:  " + QString::number(status)
                       << ktdefs::jobStatusText(status);
    qDebug() << "ScanRange:   " << scanRangeMin << scanRangeMax;
    qDebug() << "InputFiles:  " << inputFiles;
    qDebug().noquote() << "Outputfile: " + outputFile;
    // An object exists only after its constructor has named its path
    // function; "Set" stays for a build that left one out.
    const VYXxPathOf vyxxPath = vyxxPathOf.load();
    // Each pointer is loaded once into a local, so the null check and the call below use the same
    // value even if it is replaced meanwhile.
    const KtpPathOf ktpPath = ktpPathOf.load();
    qDebug().noquote() << "VYXXFile:    " + (!vyxx      ? QStringLiteral("Not set")
                                             : vyxxPath ? vyxxPath(*vyxx)
                                                        : QStringLiteral("Set"));
    qDebug().noquote() << "KTPFile:    " + (!ktpFile  ? QStringLiteral("Not set")
                                            : ktpPath ? ktpPath(*ktpFile)
                                                      : QStringLiteral("Set"));
    qDebug() << "UsedScans: " << usedScans;
}

// ---------------------------------------------------------------------------
// ElementViewAble

ElementViewAble::ElementViewAble() : viewMatrix(cv::Mat::eye(4, 4, CV_64F))
{}

ElementViewAble::~ElementViewAble() = default;

void ElementViewAble::print(bool verbose)
{
    Q_UNUSED(verbose)
    qDebug() << "View ------------------";
    qDebug().noquote() << "ViewProjection: " + ktdefs::projection2QString(viewProjection);
    cv::printMatrix(viewMatrix, "ViewProjM", -1, false);
}

// ---------------------------------------------------------------------------
// Small kinds

ElementRoot::ElementRoot()
{
    // Set in the body because the members belong to the base class, which a constructor's
    // initialiser list cannot reach.
    type = ElementType::Root;
    flags = 0;
}

ElementRoot::~ElementRoot() = default;

ElementTicket::ElementTicket()
{
    type = ElementType::Ticket;
    flags = 2;
}

ElementTicket::~ElementTicket() = default;

// The short form names just the type, but the uuids to remove are printed in both forms.
void ElementTicket::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    for (const QUuid &u : qAsConst(removeUuids)) {
        qDebug().noquote() << "Remove Uuid    : " + u.toString();
    }
}

// The uuids travel as one Remove node each, below the common element attributes, in list order.
QDomElement ElementTicket::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "ticket");
    for (const QUuid &u : qAsConst(removeUuids)) {
        QDomElement r = doc.createElement("Remove");
        r.appendChild(doc.createTextNode(u.toString()));
        e.appendChild(r);
    }
    return e;
}

// The base result is ignored because it is false even after a good read. The uuids are appended,
// so reading into a ticket that already has some adds to them, and text that is no uuid adds a
// null one.
bool ElementTicket::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomNodeList removes = element.elementsByTagName("Remove");
    for (int i = 0; i < removes.size(); ++i) {
        removeUuids.append(QUuid(removes.at(i).toElement().text()));
    }
    return true;
}

ElementColorize::ElementColorize()
{
    type = ElementType::Colorize;
}

ElementColorize::~ElementColorize() = default;

ElementLinePointFind::ElementLinePointFind() : motion(0, 0, CV_64F)
{
    type = ElementType::LinePointFind;
}

ElementLinePointFind::~ElementLinePointFind() = default;

ElementBrush::ElementBrush() = default;

ElementBrush::~ElementBrush() = default;

// ---------------------------------------------------------------------------
// ElementConvert

ElementConvert::ElementConvert() : shift(cv::Mat::zeros(3, 1, CV_64F))
{
    type = ElementType::Convert;
    maxError = ktdefs::PROJECTTYPE_MAXERRORS[0];
    // The settings are read once for each object, so an existing object keeps its values when the
    // settings change later.
    auto settings = ConfigFileHandler::getInstance("");
    previewCols = static_cast<int>(settings->getInt("Import_PreviewCols", 1000));
    previewRows = static_cast<int>(settings->getInt("Import_PreviewRows", 500));
    singlePointDist = settings->getDouble("Import_SinglePointFilterDistance", 0.5);
}

ElementConvert::~ElementConvert() = default;

// Halves the block width until rows times columns is at most 0x100000, that is 1048576. With 5000
// rows and a width of 1000 it goes 500, 250, 125 and stops, as 5000 * 125 is 625000. The lower
// bound of 16 comes last and wins over the limit: 200000 rows halve 1000 down to 3, and the result
// is 16.
int ElementConvert::getAdjustedBlockCol(int rows) const
{
    // The product is taken in 64 bits: a 32-bit product overflows for large
    // scans and would let the loop stop with an oversized block.
    int c = getBlockCol();
    while (static_cast<qint64>(rows) * c > 0x100000) {
        c /= 2;
    }
    return std::max(c, 16);
}

void ElementConvert::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
        ElementProcessable::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "BlockCol       : " << blockCol;
    qDebug() << "BlockRow       : " << blockRow;
    qDebug().noquote() << "Prefix         : " + prefix;
    qDebug() << "MaxError       : " << maxError;
    qDebug() << "MaxDist        : " << maxDist;
    qDebug() << "UseColor       : " << useColor;
    qDebug() << "SinglePointDist: " << singlePointDist;
    qDebug() << "Preview        : " << preview;
    qDebug() << "PrevieCols     : " << previewCols;
    qDebug() << "PreviewRows    : " << previewRows;
    // Transposed so that the 3x1 column prints as one row. The transpose is a lazy expression and
    // has to become a matrix before it can be streamed.
    qDebug() << "Shift          : " << cv::Mat(shift.t());
    qDebug() << "CubeSize       : " << cubeSize;
    qDebug() << "UnitMulti      : " << unitMulti;
    qDebug() << "VYXCompression : " << vyxCompression;
}

// ---------------------------------------------------------------------------
// XML forms

QDomElement matToDomElement(QDomDocument doc, QString tagName, cv::Mat m)
{
    // The document is passed by value, but copies of a QDomDocument share their data, so the node
    // belongs to the caller's document.
    QDomElement e = doc.createElement(tagName);
    e.setAttribute("rows", QString::number(m.rows));
    e.setAttribute("cols", QString::number(m.cols));
    // The type includes the channel count, so a matrix with several channels matches none of these
    // cases and, like other element types, gets no type attribute.
    switch (m.type()) {
    case CV_64F:
        e.setAttribute("type", "double");
        break;
    case CV_32F:
        e.setAttribute("type", "float");
        break;
    case CV_32S:
        e.setAttribute("type", "int");
        break;
    default:
        break;
    }
    e.appendChild(doc.createTextNode(cv::mat2QString(m, -1)));
    return e;
}

QDomElement pointToDomElement(QDomDocument doc, QString tagName, QPointF p)
{
    // Stored in homogeneous form: the point (2, 5) becomes the column 2, 5, 1.
    cv::Mat m = (cv::Mat_<double>(3, 1) << p.x(), p.y(), 1.0);
    return matToDomElement(doc, tagName, m);
}

int writePoint3dList(QDomDocument &doc, QDomElement &parent, QList<cv::Mat> points)
{
    for (int i = 0; i < points.size(); ++i) {
        QDomElement p = doc.createElement("Point3d");
        p.setAttribute("id", QString::number(i));
        p.appendChild(doc.createTextNode(cv::mat2QString(points.at(i), -1)));
        parent.appendChild(p);
    }
    return points.size();
}

// Appends to the list and returns its total size, not the number read: 2 points present and 3 in
// the file give 5. The order comes from the document; the id attribute is not looked at.
int readPoint3dList(QDomElement &element, QList<cv::Mat> &points)
{
    const QDomNodeList list = element.elementsByTagName("Point3d");
    for (int i = 0; i < list.size(); ++i) {
        points.append(ktdefs::parseMat(list.at(i).toElement()));
    }
    return points.size();
}

namespace {

void appendText(QDomDocument &doc, QDomElement &parent, const QString &tag, const QString &text)
{
    QDomElement e = doc.createElement(tag);
    e.appendChild(doc.createTextNode(text));
    parent.appendChild(e);
}

} // namespace

// Empty texts and invalid dates are left out instead of being written as empty nodes. The reader
// turns a missing node back into an empty value, so nothing is lost.
QDomElement writeCustomInfo(QDomDocument &doc, QString title, QString team, QDateTime from,
                            QDateTime to, QString logoPath, QString linkPath, QString comment)
{
    QDomElement custom = doc.createElement("custom");
    if (!title.isEmpty()) {
        appendText(doc, custom, "title", title);
    }
    if (!team.isEmpty()) {
        appendText(doc, custom, "team", team);
    }
    if (from.isValid()) {
        // Stored in UTC and turned into local time on reading, so the moment survives a change of
        // time zone: 12:00 at UTC+2 is written as 10:00Z and shows as 11:00 at UTC+1. The format
        // has whole seconds, so milliseconds are dropped.
        appendText(doc, custom, "datefrom", from.toUTC().toString(Qt::ISODate));
    }
    if (to.date().isValid()) {
        appendText(doc, custom, "dateto", to.toUTC().toString(Qt::ISODate));
    }
    if (!logoPath.isEmpty()) {
        QDomElement logo = doc.createElement("LogoFilePath");
        logo.setAttribute("type", "image");
        logo.setAttribute("relative", "false");
        logo.appendChild(doc.createTextNode(logoPath));
        custom.appendChild(logo);
    }
    if (!linkPath.isEmpty()) {
        appendText(doc, custom, "LinkPath", linkPath);
    }
    if (!comment.isEmpty()) {
        // Line breaks are stored as a backslash followed by n, and readCustomInfo turns them back.
        // The argument is a copy, so the caller's text is unchanged.
        appendText(doc, custom, "comment", comment.replace("\n", "\\n"));
    }
    return custom;
}

// Overwrites every output, also when the custom node is missing: the texts become empty and the
// dates invalid. The result is true in that case too, so it does not tell whether anything was
// found.
bool readCustomInfo(QDomNode parent, QString &title, QString &team, QDateTime &from, QDateTime &to,
                    QString &logoPath, QString &linkPath, QString &comment)
{
    const QDomElement custom = parent.firstChildElement("custom");
    title = custom.firstChildElement("title").text();
    team = custom.firstChildElement("team").text();
    from = QDateTime::fromString(custom.firstChildElement("datefrom").text(), Qt::ISODate)
               .toLocalTime();
    to =
        QDateTime::fromString(custom.firstChildElement("dateto").text(), Qt::ISODate).toLocalTime();
    logoPath = custom.firstChildElement("LogoFilePath").text();
    // A logo that does not exist on this computer is forgotten. If the information is saved again,
    // writeCustomInfo then leaves the logo node out.
    if (!QFileInfo::exists(logoPath)) {
        logoPath.clear();
    }
    linkPath = custom.firstChildElement("LinkPath").text();
    comment = custom.firstChildElement("comment").text().replace("\\n", "\n");
    return true;
}

// Saves the node with its whole subtree as XML, indented by 2. The text goes through QDebug as a
// string, so it is quoted unless the caller has switched that off.
QDebug operator<<(QDebug debug, const QDomNode &node)
{
    QString text;
    QTextStream stream(&text);
    node.save(stream, 2);
    debug << text;
    return debug;
}
