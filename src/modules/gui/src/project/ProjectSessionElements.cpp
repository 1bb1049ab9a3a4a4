// Defaults that a new element of the open project takes from that project:
// its numbered output file, its name, its links and the scans it works on.

#include "project/ProjectSession.h"

#include "OpenProject.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementMerger.h"
#include "elements/ElementPDFAdapter.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "mvc/MVCBase.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cmath>

namespace {

// The projection value for which outputPathFor calls a plain section "Section_n"; a section with
// another projection becomes "Layout_n".
constexpr int kTopProjection = 1;
// Passed to getExportType to ask whether a web export writes html; if it does not, its output is
// numbered as a pdf.
constexpr int kHtmlExport = 6;

// Plain and unrolled sections are treated alike in two places: a merger below one takes its name,
// and initElement gives both the same depth, tile and colour defaults.
bool isSection(int type)
{
    return type == ElementType::Section || ElementType::isUnrolled(type);
}

// Only logs; the path is used as it is afterwards.
void logBackslashes(const QString &path)
{
    if (!path.contains('\\'))
        return;
    qDebug() << "";
    qDebug() << "";
    qDebug() << "ProjectManager::initElement"
             << "Warning: we have backslashes";
    qDebug() << "";
    qDebug() << "";
}

// The fallback for a configuration without "TileResolution". A missing application instance counts
// like an edition other than 2 and gives 0.005.
double defaultTileResolution()
{
    const MireveldApplication *app = MireveldApplication::instance();
    return app && app->edition == 2 ? 0.02 : 0.005;
}

} // namespace

// A name is taken when its file is on disk, when baseNameExists reports it, or when an element of
// the model has claimed it. The last test compares whole strings, so a candidate has to be built
// from the same folder text as the stored output files to be recognised. Without a model only the
// first two tests count.
bool ProjectSession::isOutputTaken(const QString &candidate)
{
    logBackslashes(candidate);
    if (QFile::exists(candidate) || ktdefs::baseNameExists(candidate))
        return true;
    if (!model)
        return false;
    // A job that has not run has no file yet, so the disk alone would let two waiting jobs get the
    // same output.
    for (const auto &e : model->getAllElements(true)) {
        auto p = std::dynamic_pointer_cast<ElementProcessable>(e);
        if (p && p->isProcessable() && !p->getOutputFile().isEmpty() &&
            p->getOutputFile() == candidate)
            return true;
    }
    return false;
}

// Each type supplies a function from a number to a path, and the loop at the end returns the first
// path that isOutputTaken lets through: with Mesh_0.dwg and Mesh_1.dwg taken, a new mesh gets
// Mesh_2.dwg. An empty result means no output file. The path is not reserved, so a second call can
// return it again until the file exists or an element in the model holds it.
QString ProjectSession::outputPathFor(std::shared_ptr<Element> element)
{
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    const int type = element->getType();

    // The candidate for number n; empty means the type writes no file.
    std::function<QString(int)> candidate;
    // The candidates append the file name directly, so these folder texts must bring their own
    // trailing separator. Without a project file they are empty, and the candidates are bare file
    // names.
    const QString ortho = ktp ? ktp->getOrthoFolder() : QString();
    const QString folder3D = ktp ? ktp->get3DFolder() : QString();
    const QString documentation = ktp ? ktp->getDocumentationFolder() : QString();
    switch (type) {
    case ElementType::Section:
        candidate = [=](int n) {
            return ortho + (element->getProjection() == kTopProjection
                                ? QStringLiteral("Section_%1.zyb").arg(n)
                                : QStringLiteral("Layout_%1.zyb").arg(n));
        };
        break;
    case ElementType::CylindricalSection:
        candidate = [=](int n) {
            return ortho + QStringLiteral("CylindricalSection_%1.zyb").arg(n);
        };
        break;
    case ElementType::PolySection:
        candidate = [=](int n) { return ortho + QStringLiteral("PolygonalSection_%1.zyb").arg(n); };
        break;
    case ElementType::CurveSection:
        candidate = [=](int n) { return ortho + QStringLiteral("CurvedSection_%1.zyb").arg(n); };
        break;
    case ElementType::CloudExport: {
        // Read once, before the numbering, so that each number is tried with the same suffix, for
        // example Cloud_0.rcp and then Cloud_1.rcp.
        const QString format = ConfigFileHandler::getInstance()->getQString(
            QStringLiteral("CloudExport_Format"), QStringLiteral("rcp"));
        candidate = [=](int n) {
            return folder3D + QStringLiteral("Cloud_%1").arg(n) + QStringLiteral(".%1").arg(format);
        };
        break;
    }
    case ElementType::Merger: {
        auto merger = std::dynamic_pointer_cast<ElementMerger>(element);
        if (!merger)
            return QString();
        // The logo is set on the way to the path. As initElement asks for a path only when the
        // output file is empty, a merger that arrives with one keeps the logo it has.
        merger->setLogo(
            ConfigFileHandler::getInstance()->getQString(QStringLiteral("Web-logo"), QString()));
        const QString suffix = ktdefs::imageType2QString(merger->getImageType());
        const std::shared_ptr<Element> parent = element->getParent();
        // The parent has to be set before initElement runs, or the merger gets the general
        // "Merger_n" name.
        if (parent && isSection(parent->getType())) {
            const QString section = parent->getName();
            candidate = [=](int n) {
                // A section named "Hall 2" gives Hall_2_Merger_0 plus suffix. Only the file name
                // loses its spaces; the folder must keep its own, or the path would point
                // elsewhere.
                QString name = QStringLiteral("%1_Merger_%2.%3").arg(section).arg(n).arg(suffix);
                return documentation + name.replace(' ', '_');
            };
        } else {
            candidate = [=](int n) {
                return documentation + QStringLiteral("Merger_%1.%2").arg(n).arg(suffix);
            };
        }
        break;
    }
    case ElementType::PhotoMatch: {
        auto match = std::dynamic_pointer_cast<ElementPhotoMatch>(element);
        const QString suffix = ktdefs::imageType2QString(match ? match->getImageType() : 0);
        candidate = [=](int n) {
            return documentation + QStringLiteral("PhotoMatch_%1.%2").arg(n).arg(suffix);
        };
        break;
    }
    case ElementType::Mesh: {
        const std::shared_ptr<Element> parent = element->getParent();
        auto scan = std::dynamic_pointer_cast<ElementScan>(parent);
        // The scan's id is part of the name, so meshes are numbered per scan: the first of scan 7
        // is ScanMesh_7_0.dwg, whatever other scans have.
        if (scan && parent->getType() == ElementType::Scan) {
            const qint64 id = scan->getScanID();
            candidate = [=](int n) {
                return folder3D + QStringLiteral("ScanMesh_%1_%2.dwg").arg(id).arg(n);
            };
        } else {
            candidate = [=](int n) { return folder3D + QStringLiteral("Mesh_%1.dwg").arg(n); };
        }
        break;
    }
    case ElementType::VectorizerGroup:
        candidate = [=](int n) { return folder3D + QStringLiteral("Vectorize_%1.dwg").arg(n); };
        break;
    case ElementType::Registration:
        candidate = [=](int n) {
            return documentation + QStringLiteral("RegistrationReport_%1.pdf").arg(n);
        };
        break;
    case ElementType::Volume:
        candidate = [=](int n) { return folder3D + QStringLiteral("Volume_%1.pdf").arg(n); };
        break;
    case ElementType::WebExport: {
        // Relies on the element being an ElementProcessable, which initElement has checked before
        // it asks for a path.
        const bool html = processable->getExportType(kHtmlExport);
        candidate = [=](int n) {
            return documentation + (html ? QStringLiteral("Web_%1.html").arg(n)
                                         : QStringLiteral("PDF_%1.pdf").arg(n));
        };
        break;
    }
    case ElementType::Scan:
        // A scan's file comes from the scanner or, for a virtual one, from
        // the open project's numbering.
        return QString();
    default:
        // AutoVectorizer and ContourVectorizer end here too; initElement gives them a fixed text
        // as output afterwards.
        qDebug() << "ProjectManager::initElement"
                 << " Not supported for " << element->typeName();
        return QString();
    }

    // The lowest free number wins, so a number that becomes free is used again. Each candidate
    // must change with n, or the loop would never end once its path is taken.
    for (int n = 0;; ++n) {
        const QString path = candidate(n);
        if (!isOutputTaken(path))
            return path;
    }
}

// The order matters: the output file comes first, because the name, the standard view flag and the
// PDF path are all derived from it. An element that is not processable is left untouched.
void ProjectSession::initElement(std::shared_ptr<Element> element)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    if (!processable)
        return;
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    const int type = element->getType();

    auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    if (scan && type == ElementType::Scan && (scan->getRegStatus() & REGSTATUS_VIRTUAL)) {
        if (processable->getOutputFile().isEmpty())
            element->setFlags(element->getFlags() | 0x3a0);
    } else {
        // An output file that is already set is kept, and the name follows it: Layout_3.zyb gives
        // "Layout_3". A transform without an output file gets an empty name here and its real one
        // further down.
        if (processable->getOutputFile().isEmpty() && type != ElementType::Transform)
            processable->setOutputFile(outputPathFor(element));
        element->setName(QFileInfo(processable->getOutputFile()).completeBaseName());
    }
    // Virtual scans made here are named after the project file.
    const QString base = ktp ? QFileInfo(ktp->getFilePath()).completeBaseName() : QString();
    OpenProject::getInstance()->initElement(element, base + QStringLiteral("_V_"));

    if (type == ElementType::Transform) {
        // Transforms are numbered by name, not by file: in project "Hall" with Transform_Hall_0
        // present, the new one becomes Transform_Hall_1.
        QSet<QString> names;
        if (model)
            for (const auto &e : model->getElementsOfType(ElementType::Transform))
                names.insert(e->getName());
        qDebug() << "Transform names: " << names;
        const QString project = ktp ? ktp->getProjectName() : QString();
        for (int i = 0;; ++i) {
            const QString name = QStringLiteral("Transform_%1_%2").arg(project).arg(i);
            if (!names.contains(name)) {
                element->setName(name);
                break;
            }
        }
    }

    // For these two types the output file holds a translated text instead of a path. It is set
    // after the name was derived, so the name does not come from it.
    if (type == ElementType::AutoVectorizer)
        processable->setOutputFile(tr("Find lines"));
    else if (type == ElementType::ContourVectorizer)
        processable->setOutputFile(tr("Find contours"));
    else if (type == ElementType::WebExport && ktp) {
        const std::shared_ptr<Element> parent = element->getParent();
        // The export reads what the section writes, so the section needs its output file by now.
        if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(parent))
            processable->setInputFiles({section->getOutputFile()});
        // One filled field is enough to leave all three alone.
        if (auto sheet = std::dynamic_pointer_cast<ElementPDFAdapter>(element))
            if (sheet->getTitle().isEmpty() && sheet->getTeam().isEmpty() &&
                sheet->getComment().isEmpty()) {
                // If the project has any of the three texts, all three come from it, even the
                // empty ones. Otherwise team and title come from the configuration and the comment
                // stays empty.
                if (!ktp->getProjectName().isEmpty() || !ktp->getOperator().isEmpty() ||
                    !ktp->getComments().isEmpty()) {
                    sheet->setTitle(ktp->getProjectName());
                    sheet->setTeam(ktp->getOperator());
                    sheet->setComment(ktp->getComments());
                } else {
                    sheet->setTeam(config->getQString(QStringLiteral("WebExport_Team"), QString()));
                    sheet->setTitle(
                        config->getQString(QStringLiteral("WebExport_Project"), QString()));
                }
            }
    } else if (isSection(type)) {
        if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(element)) {
            const int projectType = ktp ? ktp->getProjectType() : 0;
            // The factor is 1 for project type 0, 8 for type 1 and 64 for type 2. It multiplies
            // the present value, so it must be applied only once per section. Types 3 and 4 get a
            // fixed depth below when the tile resolution is unset.
            section->setBoxHalfDepth(section->getBoxHalfDepth() * std::pow(8.0, projectType));
            section->setStandardView(ktp && ktp->isStandardView(section->getOutputFile()));
            // Zero means not set; a section that brings its own resolution keeps it together with
            // its tile size.
            if (section->getTileRes() == 0) {
                double resolution =
                    config->getDouble(QStringLiteral("TileResolution"), defaultTileResolution());
                switch (projectType) {
                case 1:
                    resolution = config->getDouble(QStringLiteral("TileResolutionMobil"), 0.1);
                    break;
                case 2:
                    resolution = config->getDouble(QStringLiteral("TileResolutionAirborne"), 1.0);
                    break;
                case 3:
                    section->setBoxHalfDepth(0.5);
                    resolution = config->getDouble(QStringLiteral("TileResolutionVelmora"), 0.02);
                    break;
                case 4:
                    section->setBoxHalfDepth(0.5);
                    resolution = config->getDouble(QStringLiteral("TileResolutionNavvis"), 0.01);
                    break;
                default:
                    break;
                }
                section->setTileRes(resolution);
                // The tile's edge is resolution times pixels: 0.005 with 1000 pixels gives 5, and
                // 1.0 gives 1000.
                section->setImgTileSize(resolution *
                                        double(config->getInt(QStringLiteral("TilePixel"), 1000)));
            }
            // Colour or reflectance that the scans do not have is taken out of the mix. The index
            // is asked only when the section mixes in at least one of them.
            if ((section->getMixColor() != 0 || section->getMixRefl() != 0) && section->getVYXx()) {
                qint64 points = 0;
                bool rectLinear = false, cube = false, reflectance = false, color = false,
                     inclinometer = false;
                section->getVYXx()->getScansInfo(points, rectLinear, cube, reflectance, color,
                                                 inclinometer);
                if (!reflectance)
                    section->setMixRefl(0);
                if (!color)
                    section->setMixColor(0);
            }
        }
    }

    if (auto sheet = std::dynamic_pointer_cast<ElementPDFAdapter>(element))
        if (sheet->getPDFFilePath().isEmpty()) {
            const QFileInfo output(processable->getOutputFile());
            // Taking absolutePath twice climbs from the output's folder to the one above:
            // /p/ortho/Layout_0.zyb leads to /p, then the documentation folder and Layout_0.pdf.
            const QString path = QFileInfo(output.absolutePath()).absolutePath() + "/" +
                                 ktdefs::FOLDER_DOCUMENTATION + output.completeBaseName() + ".pdf";
            logBackslashes(path);
            sheet->setPDFFilePath(path);
            qDebug() << "Init PDF FPath to: " << path;
        }
}
