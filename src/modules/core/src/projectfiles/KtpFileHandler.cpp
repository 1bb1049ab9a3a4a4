/*
 * Holds a project file as an XML document in memory and serves its attributes, scan indexes,
 * layout references and result folders from there. The constructor loads the file or starts a new
 * document; the setters change the document alone, and saveXMLFile brings it to disk, though
 * loading may also rewrite a file whose scan list needed tidying. Relative entries are resolved
 * against the member path, so it must name the project file before entries are read or added. A
 * file that exists but could not be taken over is remembered in refusedPath, and saving onto it is
 * refused.
 */
#include "projectfiles/KtpFileHandler.h"

#include "elements/Elements.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ScanSourceType.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "projectfiles/ZybFileHandler.h"
#include "projectfiles/projectFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>

namespace {

// The highest version accepted on reading, and the one stamped on the document at each save,
// whatever it carried before.
const double kKtpVersion = 3.3;
// The scan-source kind of a VYXx scan index, the only kind a project lists.

const QString kRoot = QStringLiteral("KTP");
const QString kProject = QStringLiteral("Project");
const QString kScanSource = QStringLiteral("ScanSource");
const QString kSourceFile = QStringLiteral("SourceFile");
const QString kLayout = QStringLiteral("Layout");
const QString kFilePath = QStringLiteral("FilePath");
const QString kName = QStringLiteral("Name");
const QString kType = QStringLiteral("type");
const QString kRelative = QStringLiteral("relative");
const QString kVersion = QStringLiteral("version");

// Indexed by the project type.
const QStringList kProjectTypes = {QStringLiteral("terrestrial"), QStringLiteral("mobilmapping"),
                                   QStringLiteral("airborne"), QStringLiteral("velmora"),
                                   QStringLiteral("navvis")};

// Sixteen significant digits write 3.3 as "3.3"; seventeen would give 3.2999999999999998.
QString versionText(double version)
{
    return QString::number(version, 'g', 16);
}

// Gives paths one spelling for comparison by completing a relative path with the working
// directory. Symbolic links are not followed.
QString samePath(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

QString scanSourceTypeName(int type)
{
    return type >= 0 && type < ktdefs::SCANSOURCE_TYPE_NAMES.size()
               ? ktdefs::SCANSOURCE_TYPE_NAMES.at(type)
               : QStringLiteral("UNKNOWN");
}

// The node list from elementsByTagName is live and changes when nodes are removed, so it is copied
// first and callers can delete elements while they loop. The search covers every depth, not just
// direct children.
QList<QDomElement> elementsBelow(const QDomElement &parent, const QString &tag)
{
    QList<QDomElement> list;
    const QDomNodeList nodes = parent.elementsByTagName(tag);
    for (int i = 0; i < nodes.size(); ++i)
        list << nodes.item(i).toElement();
    return list;
}

// Looks at the name alone, so an index that is missing on disk still counts as one.
bool isVyxx(const QString &path)
{
    return path.endsWith(QStringLiteral(".vyxx"), Qt::CaseInsensitive);
}

// A project file is UTF-8 and begins with exactly this declaration. The
// parser does not keep the one it read: it makes its own, in single quotes
// and with the encoding the file had, and a save would write that.
void useProjectDeclaration(QDomDocument &doc)
{
    ktdefs::setXmlDeclaration(doc, QStringLiteral("utf-8"));
}

} // namespace

// If nothing could be loaded, a skeleton is set up: the root with the current version and a
// Project element with its creation text. After a missing file, a save may create it. After an
// unreadable one, the skeleton lives in memory while refusedPath keeps a save from putting it in
// the file's place.
KtpFileHandler::KtpFileHandler(const QString &path) : path(path)
{
    // The function captures nothing, so registering it again with each new handler installs the
    // same behaviour.
    ElementProcessable::setKtpPathOf(
        [](const KtpFileHandler &project) { return project.getFilePath(); });
    if (readXMLFile(path))
        return;
    QDomElement root = doc.createElement(kRoot);
    root.setAttribute(kVersion, versionText(kKtpVersion));
    QDomElement project = doc.createElement(kProject);
    QDomElement created = doc.createElement(QStringLiteral("Created"));
    created.appendChild(doc.createTextNode(projectfiles::creationText()));
    project.appendChild(created);
    root.appendChild(project);
    doc.appendChild(root);
}

// The document in memory is replaced before the file is known to be usable, so after false the
// earlier contents are gone, while the member path is unchanged. Unreadable, unparsable and too
// new files are noted in refusedPath; a missing one is not, since a save there replaces nothing.
bool KtpFileHandler::readXMLFile(const QString &path)
{
    ktdefs::warnBackslashes("KtpFileHandler::readXMLFile", path);
    doc = projectfiles::newDocument(kRoot);

    QString error;
    switch (projectfiles::readDomFile(path, doc, &error)) {
    case projectfiles::ReadResult::Missing:
        return false;
    case projectfiles::ReadResult::Unreadable:
        refusedPath = samePath(path);
        doc = projectfiles::newDocument(kRoot);
        return false;
    case projectfiles::ReadResult::Unparsable:
        qDebug() << "KtpFileHandler::readXMLFile"
                 << " Error: Could not set XML Content " << path << error;
        refusedPath = samePath(path);
        doc = projectfiles::newDocument(kRoot);
        return false;
    case projectfiles::ReadResult::Ok:
        // Done before the text snapshot below, so a differing declaration alone does not cause the
        // file to be rewritten.
        useProjectDeclaration(doc);
        break;
    }
    // A missing or non-numeric version reads as 0 and passes; 3.3 passes too, 3.4 does not. Noting
    // the path also keeps a later save from stamping the newer file with the older version.
    if (getVersion() > kKtpVersion) {
        qDebug() << "This KTP File Version is not supported!" << path;
        refusedPath = samePath(path);
        doc = projectfiles::newDocument(kRoot);
        return false;
    }
    // A file that loads now, for example after it was repaired on disk, may be saved again. A
    // refusal noted for another path stays.
    if (refusedPath == samePath(path))
        refusedPath.clear();
    // Must come before the calls below, because they resolve relative entries against the member.
    // The parameter hides the member, hence the explicit this.
    this->path = path;

    // Every scan index ends up stored by the path rule against the file's
    // present folder, typed as an index, duplicates collapsed. The file is
    // rewritten only when that changed something: another program may hold
    // the project open.
    const QString before = doc.toString(2);
    // The paths are collected before anything is removed, since the loops change the elements they
    // come from. Entries that are not scan indexes are in neither loop and stay where they are.
    const QStringList sources = getScanSourcePaths();
    for (const QString &source : sources)
        removeSourcePath(source);
    // The first loop has removed every copy, and adding skips a path that is already listed, so A,
    // B, A comes back as A, B.
    for (const QString &source : sources)
        addScanSourcePath(source, SST_VYXX);
    if (doc.toString(2) != before)
        ktdefs::saveDomToFile(doc, path, 2, projectfiles::projectAttributeOrder());

    createResultFolders();
    return true;
}

// An empty argument saves to the current path. Any other argument becomes the member path even if
// the save is then refused or fails, and later lookups resolve relative entries against it.
bool KtpFileHandler::saveXMLFile(const QString &path)
{
    if (!path.isEmpty())
        this->path = path;
    if (this->path.isEmpty()) {
        qDebug() << "Save KTP ... empty";
        return false;
    }
    // Both sides are absolute, so a relative spelling of the refused file is caught as well.
    if (!refusedPath.isEmpty() && refusedPath == samePath(this->path)) {
        qWarning() << "KtpFileHandler::saveXMLFile"
                   << "refusing to replace a project file that could not be read:" << this->path;
        return false;
    }
    doc.documentElement().setAttribute(kVersion, versionText(kKtpVersion));
    return ktdefs::saveDomToFile(doc, this->path, 2, projectfiles::projectAttributeOrder());
}

double KtpFileHandler::getVersion() const
{
    bool ok = false;
    const double v = doc.documentElement().attribute(kVersion).toDouble(&ok);
    return ok ? v : 0.0;
}

// The value holds in memory only until the next save, which sets the current version again before
// writing.
void KtpFileHandler::setVersion(double version)
{
    doc.documentElement().setAttribute(kVersion, versionText(version));
}

// ------------------------------------------------------ project attributes

QDomElement KtpFileHandler::projectElement() const
{
    return doc.documentElement().firstChildElement(kProject);
}

// Null elements pass through the chain, so a missing Project or child gives an empty string.
// Callers cannot tell a missing entry from an empty one.
QString KtpFileHandler::projectChildText(const QString &tag) const
{
    return projectElement().firstChildElement(tag).text();
}

// Does nothing without a Project element; a missing child is created. QDomElement copies refer to
// the same node, so changes made through these locals land in doc.
void KtpFileHandler::setProjectChildText(const QString &tag, const QString &text)
{
    QDomElement project = projectElement();
    if (project.isNull())
        return;
    QDomElement e = project.firstChildElement(tag);
    if (e.isNull())
        e = project.appendChild(doc.createElement(tag)).toElement();
    // The old children go first; otherwise the new text would be added after the old.
    while (e.hasChildNodes())
        e.removeChild(e.firstChild());
    e.appendChild(doc.createTextNode(text));
}

QString KtpFileHandler::getProjectName() const
{
    return projectChildText(kName);
}

void KtpFileHandler::setProjectName(const QString &name)
{
    setProjectChildText(kName, name);
}

QString KtpFileHandler::getOperator() const
{
    return projectChildText(QStringLiteral("Operator"));
}

void KtpFileHandler::setOperator(const QString &name)
{
    setProjectChildText(QStringLiteral("Operator"), name);
}

// The file holds a line break as a backslash followed by the letter n, which becomes a real line
// break here.
QString KtpFileHandler::getComments() const
{
    QString text = projectChildText(QStringLiteral("Comments"));
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    return text;
}

// The result is the position of the stored word in kProjectTypes, so the order of that list must
// match the ktdefs constants. Letter case is ignored, and a missing element, a missing attribute
// or an unknown word all count as terrestrial.
int KtpFileHandler::getProjectType() const
{
    const QDomElement project = projectElement();
    if (project.isNull())
        return ktdefs::TERRESTRIAL;
    const QString text = project.attribute(kType, kProjectTypes.at(0)).toLower();
    const int type = kProjectTypes.indexOf(text);
    if (type < 0)
        return ktdefs::TERRESTRIAL;
    const MireveldApplication *app = MireveldApplication::instance();
    // Edition 2 sees a navvis project as terrestrial; the attribute in the document is not
    // changed. Without an application object the stored type stands.
    if (type == ktdefs::NAVVIS && app && app->edition == 2)
        return ktdefs::TERRESTRIAL;
    return type;
}

void KtpFileHandler::setProjectType(int type)
{
    QDomElement project = projectElement();
    if (!project.isNull())
        project.setAttribute(kType, projectTypeToString(type));
}

QString KtpFileHandler::projectTypeToString(int type)
{
    // Type 0 and every value out of range share the first name, so setProjectType(-1) stores
    // "terrestrial".
    return type >= 1 && type < kProjectTypes.size() ? kProjectTypes.at(type) : kProjectTypes.at(0);
}

// ---------------------------------------------------------------- paths

// Windows-made projects store backslashes and may name a file in another
// letter case than the disk holds; both are read as the file that is there.
QString KtpFileHandler::resolve(const QDomElement &pathElement, const QString &text,
                                const char *function) const
{
    ktdefs::warnBackslashes(function, text);
    // An absent attribute counts as relative, which is why addScanSourcePath writes it only for
    // paths that are not.
    const bool relative = !pathElement.hasAttribute(kRelative) ||
                          ktdefs::stringToBool(pathElement.attribute(kRelative));
    if (relative)
        return projectfiles::findOnDisk(ktdefs::absPath(path, text));
    return projectfiles::findOnDisk(ktdefs::fromStoredPath(text));
}

// Gives the resolved paths in document order, duplicates included. Entries with another suffix are
// passed over.
QStringList KtpFileHandler::getScanSourcePaths() const
{
    QStringList paths;
    const QDomElement sources = doc.documentElement().firstChildElement(kScanSource);
    if (sources.isNull())
        return paths;
    for (const QDomElement &file : elementsBelow(sources, kSourceFile)) {
        const QString p = resolve(file, file.text(), "KtpFileHandler::getScanSourcePaths");
        if (isVyxx(p))
            paths << p;
    }
    return paths;
}

// Adds an entry unless the path is already listed. The check compares strings, so the path must be
// spelled the way resolve returns it; another spelling of the same file is taken as new.
void KtpFileHandler::addScanSourcePath(const QString &path, int scanSourceType)
{
    ktdefs::warnBackslashes("KtpFileHandler::addScanSourcePath", path);
    QDomElement root = doc.documentElement();
    QDomElement sources = root.firstChildElement(kScanSource);
    if (sources.isNull())
        sources = root.appendChild(doc.createElement(kScanSource)).toElement();
    bool relative = true;
    const QString text = projectfiles::storedForm(this->path, path, &relative);
    if (getScanSourcePaths().contains(path))
        return;
    QDomElement file = doc.createElement(kSourceFile);
    file.setAttribute(kType, scanSourceTypeName(scanSourceType));
    if (!relative)
        file.setAttribute(kRelative, ktdefs::bool2QString(false));
    file.appendChild(doc.createTextNode(text));
    sources.appendChild(file);
}

// Removes every entry that resolves to the path, not just the first; readXMLFile depends on this
// to collapse duplicates. Entries without the index suffix are kept.
void KtpFileHandler::removeSourcePath(const QString &path)
{
    ktdefs::warnBackslashes("KtpFileHandler::removeSourcePath", path);
    const QDomElement sources = doc.documentElement().firstChildElement(kScanSource);
    if (sources.isNull())
        return;
    for (QDomElement &file : elementsBelow(sources, kSourceFile)) {
        const QString p = resolve(file, file.text(), "KtpFileHandler::removeSourcePath");
        if (isVyxx(p) && p == path)
            file.parentNode().removeChild(file);
    }
}

// ------------------------------------------------------------- layouts

bool KtpFileHandler::getLayoutReferences(QStringList &names, QStringList &paths,
                                         QList<bool> &standard, int view, bool standardOnly) const
{
    // The three lists run in step: position i in each describes the same layout, so whatever adds
    // or removes an entry must touch all three. Their earlier contents are lost even if the result
    // is false.
    names.clear();
    paths.clear();
    standard.clear();
    for (const QDomElement &layout : elementsBelow(doc.documentElement(), kLayout)) {
        const QDomElement file = layout.elementsByTagName(kFilePath).item(0).toElement();
        // A layout without a FilePath yields a null element with an empty type, so it drops out
        // here too.
        if (file.attribute(kType) != QLatin1String("zyb"))
            continue;
        const bool isStandard =
            layout.attribute(kType).trimmed().toLower() == QLatin1String("standard");
        if (!isStandard && standardOnly)
            continue;
        standard << isStandard;
        paths << resolve(file, file.text().trimmed(), "KtpFileHandler::getLayoutReferences");
        names << layout.elementsByTagName(kName).item(0).toElement().text();
    }
    // A view of 0 means no filter. With any other value each layout file is opened and stays
    // listed only if it can be read, accepts layer 0 and has that projection.
    if (view != 0) {
        // Runs backwards so that a removal does not shift the entries still to be checked.
        for (int i = paths.size() - 1; i >= 0; --i) {
            ZybFileHandler zyb;
            if (zyb.readXMLFile(paths.at(i)) && zyb.setActiveLayer(0) &&
                zyb.getProjection() == view)
                continue;
            names.removeAt(i);
            paths.removeAt(i);
            standard.removeAt(i);
        }
    }
    return !names.isEmpty();
}

// Compares through QFileInfo, so a relative and an absolute path to one existing file match. The
// string tests in addLayoutReference and isStandardView would treat them as different.
bool KtpFileHandler::listsLayout(const QString &zybPath) const
{
    QStringList names, paths;
    QList<bool> standard;
    getLayoutReferences(names, paths, standard, 0, false);
    const QFileInfo wanted(zybPath);
    for (const QString &path : std::as_const(paths))
        if (QFileInfo(path) == wanted)
            return true;
    return false;
}

// Returns false and changes nothing if the path is already listed, be it as standard or custom.
// Names are not compared, so two layouts may share one.
bool KtpFileHandler::addLayoutReference(const QString &name, const QString &zybPath, bool standard)
{
    ktdefs::warnBackslashes("KtpFileHandler::addLayoutReference", zybPath);
    QStringList names;
    QStringList paths;
    QList<bool> standards;
    // View 0 keeps this check from opening every layout file.
    getLayoutReferences(names, paths, standards, 0, false);
    if (paths.contains(zybPath)) {
        qDebug() << "KtpFileHandler::addLayoutReference"
                 << " - Layout Reference Already in Project file" << zybPath;
        return false;
    }
    QDomElement layout = doc.createElement(kLayout);
    layout.setAttribute(kType, standard ? QStringLiteral("standard") : QStringLiteral("custom"));
    QDomElement nameElement = doc.createElement(kName);
    nameElement.appendChild(doc.createTextNode(name));
    layout.appendChild(nameElement);
    QDomElement file = doc.createElement(kFilePath);
    file.setAttribute(kType, QStringLiteral("zyb"));
    file.appendChild(doc.createTextNode(projectfiles::storedForm(path, zybPath)));
    layout.appendChild(file);
    doc.documentElement().appendChild(layout);
    return true;
}

// Takes out the first layout that resolves to the path and stops there. The layout file stays on
// disk; false means that no entry matched.
bool KtpFileHandler::removeLayoutReference(const QString &zybPath)
{
    ktdefs::warnBackslashes("KtpFileHandler::removeLayoutReference", zybPath);
    for (QDomElement &layout : elementsBelow(doc.documentElement(), kLayout)) {
        const QDomElement file = layout.elementsByTagName(kFilePath).item(0).toElement();
        if (file.attribute(kType) != QLatin1String("zyb"))
            continue;
        if (resolve(file, file.text().trimmed(), "KtpFileHandler::removeLayoutReference") ==
            zybPath) {
            layout.parentNode().removeChild(layout);
            return true;
        }
    }
    return false;
}

// Only the standard layouts are searched, so a custom layout and an unlisted path both give false.
bool KtpFileHandler::isStandardView(const QString &zybPath) const
{
    ktdefs::warnBackslashes("KtpFileHandler::isStandardView", zybPath);
    QStringList names;
    QStringList paths;
    QList<bool> standard;
    getLayoutReferences(names, paths, standard, 0, true);
    return paths.contains(zybPath);
}

// ------------------------------------------------------------- folders

// The folders lie beside the project file as its stored path names it; the
// path is not made absolute.
QString KtpFileHandler::folderBase() const
{
    // Only the last suffix is dropped: /data/site.v2.ktp gives /data/site.v2. The folder constants
    // are appended to that without a separator being added.
    const QFileInfo info(path);
    return info.path() + QLatin1Char('/') + info.completeBaseName();
}

QString KtpFileHandler::getPointCloudFolder() const
{
    return folderBase() + ktdefs::FOLDER_POINTCLOUD;
}

// The ortho, 3D and documentation folders extend this path, so a change here moves all of them.
QString KtpFileHandler::getResultFolder() const
{
    return folderBase() + ktdefs::FOLDER_RESULTS_KTP;
}

QString KtpFileHandler::getOrthoFolder() const
{
    return getResultFolder() + ktdefs::FOLDER_ORTHOPHOTOS;
}

QString KtpFileHandler::get3DFolder() const
{
    return getResultFolder() + ktdefs::FOLDER_3D;
}

QString KtpFileHandler::getDocumentationFolder() const
{
    return getResultFolder() + ktdefs::FOLDER_DOCUMENTATION;
}

bool KtpFileHandler::createResultFolders()
{
    // Without a path the folders would land in the working directory.
    if (path.isEmpty())
        return true;
    // mkdir creates a single level and fails when the parent is missing, so the order counts: each
    // base folder stands before the entries whose paths extend it.
    const struct
    {
        QString folder;
        const char *message;
    } folders[] = {
        {getPointCloudFolder(), "Create PointCloud Folder"},
        {getPointCloudFolder() + ktdefs::FOLDER_PREVIEWS, "Create PointCloud Preview Folder"},
        {getResultFolder(), "Create Result Folder"},
        {getOrthoFolder(), "Create Ortho Folder"},
        {get3DFolder(), "Create 3D Folder"},
        {getDocumentationFolder(), "Create Documentation Folder"},
    };
    // Existing folders are left alone, so the call can be repeated at each load. A failed mkdir
    // logs nothing and does not change the result.
    for (const auto &f : folders)
        if (!QFileInfo::exists(f.folder) && QDir().mkdir(f.folder))
            qDebug() << f.message;
    return true;
}

// Lists what lies in the ortho folder itself, sorted by name without regard to case, whether or
// not the project refers to it. The suffix must be in lower case. A missing folder gives an empty
// list.
QStringList KtpFileHandler::getOrthoLayoutFiles() const
{
    QStringList files;
    const QFileInfoList entries =
        QDir(getOrthoFolder()).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &e : entries)
        if (e.fileName().endsWith(QStringLiteral(".zyb")))
            files << e.absoluteFilePath();
    return files;
}

// Cleans the two folders first and deletes the project file last, so if a folder cannot be cleaned
// the file is still there and the call can be repeated. A file that does not exist counts as
// success, and its folders are not touched.
bool KtpFileHandler::removeProject(const QString &ktpPath, bool removeFolders)
{
    if (ktpPath.isEmpty())
        return false;
    const QFileInfo info(ktpPath);
    if (!info.exists()) {
        qDebug() << "KtpFileHandler::removeProject"
                 << "no project file, nothing removed:" << ktpPath;
        return true;
    }
    // Only a real project takes its folders with it: a mistyped path must not
    // empty the folders beside some other file.
    QDomDocument check;
    // The tests run from cheap to costly and stop at the first that fails, so the file is parsed
    // only if it is a regular file with the right suffix.
    if (!info.isFile() || info.suffix().compare(QStringLiteral("ktp"), Qt::CaseInsensitive) != 0 ||
        projectfiles::readDomFile(ktpPath, check) != projectfiles::ReadResult::Ok ||
        check.documentElement().tagName() != kRoot) {
        qWarning() << "KtpFileHandler::removeProject"
                   << "not a project file, nothing removed:" << ktpPath;
        return false;
    }
    // The same rule as folderBase, applied to the argument because no member path is involved; the
    // two must stay alike or the wrong folders would be cleaned.
    const QString base = info.path() + QLatin1Char('/') + info.completeBaseName();
    for (const QString &folder :
         {base + ktdefs::FOLDER_POINTCLOUD, base + ktdefs::FOLDER_RESULTS_KTP}) {
        // A folder that does not exist is skipped, so a project that never had results can still
        // be removed.
        if (QFileInfo(folder).isDir() && !ktdefs::cleanDir(folder, removeFolders, QRegExp())) {
            qWarning() << "KtpFileHandler::removeProject"
                       << "cannot clean" << folder;
            return false;
        }
    }
    if (!QFile::remove(ktpPath)) {
        qWarning() << "KtpFileHandler::removeProject"
                   << "cannot delete" << ktpPath;
        return false;
    }
    return true;
}
