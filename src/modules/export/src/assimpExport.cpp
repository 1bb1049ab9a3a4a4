/*
 * Turns one piece of project content into one 3D file per call. The two element exports first
 * derive a file name from a format code, while the mesh and annotation exports take the caller's
 * path as it is. Each call then fills an exporter of its own and saves it, so calls share no state
 * here. Filling must come before saving, and a failed fill returns false without saving.
 */
#include "assimpExport.h"

#include "AssImpExporter.h"
#include "elements/ElementMerger.h"
#include "elements/ElementPhotoMatch.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

// The name beside the element's output image for a format code; a file of
// that name that cannot be removed gives way to "(replace)" names.
QString exportPath(const QString &outputFile, int format)
{
    const QFileInfo info(outputFile);
    // Only the last suffix is dropped: "/p/cut.v2.png" with format 13 becomes "/p/cut.v2.x".
    const QString base = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
    QString suffix;
    switch (format) {
    case 2:
        suffix = QStringLiteral(".dae");
        break;
    case 13:
        suffix = QStringLiteral(".x");
        break;
    case 15:
        suffix = QStringLiteral(".3ds");
        break;
    case 16:
        suffix = QStringLiteral(".stp");
        break;
    // Any other code leaves the name without a suffix, which the exporter writes as Collada.
    default:
        break;
    }
    const QString name = base + suffix;
    if (QFileInfo::exists(name) && !QFile::remove(name))
        return base + (suffix.isEmpty() ? QString() : QStringLiteral("(replace)") + suffix);
    return name;
}

} // namespace

namespace ktdefs {

bool exportMergerAssimp(std::shared_ptr<ElementMerger> merger, int format)
{
    if (!merger)
        return false;
    AssImpExporter exporter(exportPath(merger->getOutputFile(), format));
    if (!exporter.writeMerger(merger)) {
        qWarning() << "ktdefs::exportMergerAssimp"
                   << "no output image or no section for" << merger->getName();
        return false;
    }
    return exporter.saveExportFile();
}

bool exportPhotoMatchAssimp(std::shared_ptr<ElementPhotoMatch> photoMatch, int format)
{
    if (!photoMatch)
        return false;
    AssImpExporter exporter(exportPath(photoMatch->getOutputFile(), format));
    if (!exporter.writePhotoMatch(photoMatch)) {
        qWarning() << "ktdefs::exportPhotoMatchAssimp"
                   << "no output image or no section for" << photoMatch->getName();
        return false;
    }
    return exporter.saveExportFile();
}

bool writeMeshAssimp(QString outPath, std::shared_ptr<Mesh> mesh,
                     std::shared_ptr<ZybFileHandler> layout)
{
    qDebug() << "ktdefs::writeMeshAssimp" << outPath;
    // The path is needed before filling, since the tile textures are stored relative to it.
    AssImpExporter exporter(outPath);
    if (!exporter.writeTriMesh("Mesh_1", mesh, layout))
        return false;
    return exporter.saveExportFile();
}

bool exportAnnotationsAssimp(QString ktpPath, QString outPath)
{
    AssImpExporter exporter(outPath);
    if (!exporter.writeAnnotations(ktpPath)) {
        qWarning() << "ktdefs::exportAnnotationsAssimp"
                   << "cannot read the project" << ktpPath;
        return false;
    }
    // A readable project that yields no meshes still returns false here, without the warning
    // above.
    return exporter.saveExportFile();
}

} // namespace ktdefs
