#include "ScanIds.h"

#include "foundation/XMLFileHandler.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFileInfo>
#include <QSet>

namespace vyx {

namespace {

// Every number of every "UsedScans" element of a layout file; its elements
// need not be built for that.
void collectUsedScans(const QString &zybPath, QSet<qint64> &ids)
{
    QDomDocument doc;
    if (!XMLFileHandler::readChecked(zybPath, doc, nullptr))
        return;
    const QDomNodeList used = doc.elementsByTagName(QStringLiteral("UsedScans"));
    for (int i = 0; i < used.size(); ++i) {
        const QStringList parts =
            used.at(i).toElement().text().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            bool ok = false;
            const qint64 id = part.trimmed().toLongLong(&ok);
            if (ok && id >= 0)
                ids.insert(id);
        }
    }
}

void collectLayouts(KtpFileHandler &ktp, QSet<qint64> &ids)
{
    QStringList names, paths;
    QList<bool> standard;
    ktp.getLayoutReferences(names, paths, standard, 0, false);
    // Layouts of the folder that the project file no longer lists may still
    // be opened, with their jobs.
    QSet<QString> layouts;
    for (const QString &p : paths + ktp.getOrthoLayoutFiles())
        layouts.insert(QFileInfo(p).absoluteFilePath());
    for (const QString &layout : layouts)
        collectUsedScans(layout, ids);
}

void collectProject(const QString &ktpPath, QSet<qint64> &ids)
{
    KtpFileHandler ktp;
    if (QFileInfo(ktpPath).isFile() && ktp.readXMLFile(ktpPath))
        collectLayouts(ktp, ids);
}

// ktp is left read when the project lists the index.
bool listsIndex(const QString &ktpPath, const QString &indexPath, KtpFileHandler &ktp)
{
    // Reading a project through its handler may tidy it and gives it its
    // folders: only a file that names the index at all is read so.
    QDomDocument doc;
    if (!XMLFileHandler::readChecked(ktpPath, doc, nullptr) ||
        !doc.toString().contains(QFileInfo(indexPath).fileName()))
        return false;
    if (!ktp.readXMLFile(ktpPath))
        return false;
    const QString wanted = QFileInfo(indexPath).absoluteFilePath();
    for (const QString &source : ktp.getScanSourcePaths())
        if (QFileInfo(source).absoluteFilePath() == wanted)
            return true;
    return false;
}

} // namespace

QString storedScanIdProblem(const QDomDocument &index)
{
    const QDomNodeList list = index.documentElement()
                                  .firstChildElement(QStringLiteral("Scans"))
                                  .elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement scan = list.at(i).toElement();
        // The blocks of a scan's level-of-detail set are entries of an index
        // too, named by their 64-bit cell keys; no scan list shows them.
        if (!scan.hasAttribute(QStringLiteral("id")) ||
            !scan.firstChildElement(QStringLiteral("LevelOfDetail")).isNull())
            continue;
        const QString text = scan.attribute(QStringLiteral("id"));
        bool ok = false;
        const qint64 id = text.toLongLong(&ok);
        if (ok && id >= 0 && id <= kMaxScanId)
            continue;
        return QStringLiteral("scan \"%1\" is stored under the id %2, which is no scan id from 0 "
                              "to %3 (it would be listed as another scan's)")
            .arg(scan.firstChildElement(QStringLiteral("Name")).text(), text)
            .arg(kMaxScanId);
    }
    return QString();
}

QString storedScanIdProblem(const QString &indexPath)
{
    QDomDocument doc;
    if (!XMLFileHandler::readChecked(indexPath, doc, nullptr))
        return QString();
    return storedScanIdProblem(doc);
}

namespace {
thread_local int renumbering = 0;
} // namespace

MergedIdsRenumbered::MergedIdsRenumbered()
{
    ++renumbering;
}

MergedIdsRenumbered::~MergedIdsRenumbered()
{
    --renumbering;
}

bool MergedIdsRenumbered::active()
{
    return renumbering > 0;
}

QList<qint64> scanIdsProjectNames(const QString &ktpPath)
{
    QSet<qint64> ids;
    collectProject(ktpPath, ids);
    return ids.values();
}

QList<qint64> scanIdsNamedAround(const QString &indexPath, const QStringList &projects)
{
    QSet<QString> ktps;
    for (const QString &p : projects)
        ktps.insert(QFileInfo(p).absoluteFilePath());
    QSet<qint64> ids;
    if (!indexPath.isEmpty()) {
        QList<QDir> dirs{QFileInfo(indexPath).absoluteDir()};
        QDir above = dirs.first();
        if (above.cdUp())
            dirs << above;
        for (const QDir &dir : dirs)
            for (const QFileInfo &f :
                 dir.entryInfoList({QStringLiteral("*.ktp")}, QDir::Files | QDir::Readable)) {
                if (ktps.contains(f.absoluteFilePath()))
                    continue;
                KtpFileHandler ktp;
                if (listsIndex(f.absoluteFilePath(), indexPath, ktp))
                    collectLayouts(ktp, ids);
            }
    }
    for (const QString &ktp : ktps)
        collectProject(ktp, ids);
    return ids.values();
}

} // namespace vyx
