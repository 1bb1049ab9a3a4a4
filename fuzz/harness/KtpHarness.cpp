// The project file: read (which writes it back normalised and makes the
// project folders beside it, all in the scratch folder), its sources and
// layout references asked, saved elsewhere.

#include "FuzzSupport.h"

#include "projectfiles/KtpFileHandler.h"

namespace vyxfuzz {

int fuzzOne(const uint8_t *data, size_t size)
{
    const QString path = scratchFile(QStringLiteral("project.ktp"), data, size);
    if (path.isEmpty())
        return 0;
    KtpFileHandler ktp;
    if (!ktp.readXMLFile(path))
        return 0;
    ktp.getProjectName();
    ktp.getProjectType();
    ktp.getComments();
    ktp.getScanSourcePaths();
    QStringList names, paths;
    QList<bool> standard;
    ktp.getLayoutReferences(names, paths, standard);
    ktp.getOrthoLayoutFiles();
    ktp.saveXMLFile(scratchFolder() + QStringLiteral("/saved.ktp"));
    return 0;
}

bool writeSeeds(const QString &dir)
{
    const QString path = dir + QStringLiteral("/made.ktp");
    KtpFileHandler ktp(path);
    ktp.setProjectName(QStringLiteral("seed"));
    ktp.setOperator(QStringLiteral("fuzz"));
    ktp.setProjectType(1);
    ktp.addScanSourcePath(dir + QStringLiteral("/made/PointCloud/made.vyxx"), 12);
    ktp.addLayoutReference(QStringLiteral("top"), dir + QStringLiteral("/made/top.zyb"), true);
    return ktp.saveXMLFile(path);
}

} // namespace vyxfuzz
