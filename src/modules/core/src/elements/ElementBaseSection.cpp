/*
 * Keeps a section or layout as a box of six face handles, numbered 2 to 7 for PX, NX, PY, NY, PZ
 * and NZ. The box gives the view direction and the matrix that turns project points into the
 * drawing plane; clip corners and forced projections build on that matrix. initSectionBox places a
 * new box and updateBox follows a dragged handle. The rest reads and writes the element as XML,
 * with updateDomElement turning older nodes into the layered form that readLayers expects.
 */
#include "elements/ElementBaseSection.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace {

// Tight enough to be nearly exact: a box turned by even a small angle is not taken as parallel to
// an axis.
constexpr double EQUAL_EPS = 1e-10;

// Index is the handle id minus 2, so PX is handle 2 and NZ is handle 7. Reading and writing both
// rely on this order.
const char *const FACE_TAGS[] = {"PX", "NX", "PY", "NY", "PZ", "NZ"};

// Layer bits in the order their "Layer" nodes are written.
constexpr quint64 LAYER_WRITE_ORDER[] = {0x1, 0x2, 0x4, 0x10, 0x8, 0x100, 0x20};

// The position in this list is the value of elevationMode, so entries must keep their places.
// Position 2, maximum, is also the choice for an unknown name.
const char *const ELEVATION_MODES[] = {"none", "minimum", "maximum", "mean", "minmaxmean"};

cv::Mat_<double> homPoint(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
}

double at(const cv::Mat &m, int row)
{
    // Converted first, because at<double> on a float matrix would read wrong memory.
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d.at<double>(row, 0);
}

bool equalValue(double a, double b)
{
    return std::fabs(a - b) < EQUAL_EPS;
}

cv::Mat_<double> asMotion(const cv::Mat &m)
{
    // Anything that is not 4x4, an unset matrix included, counts as no motion at all, so that
    // callers can multiply without checking.
    if (m.rows != 4 || m.cols != 4)
        return cv::Mat_<double>::eye(4, 4);
    cv::Mat_<double> d;
    m.convertTo(d, CV_64F);
    return d;
}

int forceProjectionIndex(const QString &name)
{
    const int index = ktdefs::FORCE_PROJECTIONS.indexOf(name);
    // An unknown name falls back to "none", so the index always names an entry.
    return index < 0 ? 0 : index;
}

// Removes a layout file with the result and info folders beside it.
bool removeLayoutFile(const QString &path)
{
    const QFileInfo info(path);
    // For plans/hall.zyb the stem is plans/hall, which leads to plans/hall_results and
    // plans/hall_info. The folders go first; if one of them cannot be removed, the layout file
    // stays.
    const QString stem = info.path() + QLatin1Char('/') + info.completeBaseName();
    for (const QString &folder :
         {stem + QStringLiteral("_results"), stem + QStringLiteral("_info")}) {
        QDir dir(folder);
        if (dir.exists() && !dir.removeRecursively())
            return false;
    }
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace

// Starts with a box around the origin that is 2 wide between handles 2 and 3, 40 high between 4
// and 5 and 6 deep between 6 and 7. Everything else comes from the settings store with a fallback
// for each key.
ElementBaseSection::ElementBaseSection()
{
    type = ElementType::Section;
    flags |= 0x290;

    handles.insert(2, homPoint(1, 0, 0));
    handles.insert(3, homPoint(-1, 0, 0));
    handles.insert(4, homPoint(0, 0, 20));
    handles.insert(5, homPoint(0, 0, -20));
    handles.insert(6, homPoint(0, 3, 0));
    handles.insert(7, homPoint(0, -3, 0));

    auto config = ConfigFileHandler::getInstance();
    const MireveldApplication *app = MireveldApplication::instance();
    // Edition 2 starts with a coarser resolution. When no application object exists, the finer
    // 0.005 is used.
    const double defaultRes = app && app->edition == 2 ? 0.02 : 0.005;
    sectionBackground = config->getQColor(QStringLiteral("Section_BackGroundColor"), Qt::white);
    mixRefl = config->getDouble(QStringLiteral("IntensityMixing"), 0);
    mixColor = config->getDouble(QStringLiteral("ColorMixing"), 0);
    mixIndex = config->getDouble(QStringLiteral("IndexedMixing"), 0);
    // Edge length of one tile: resolution times pixels. With 0.005 and 1000 pixels a tile covers 5
    // units.
    imgTileSize = config->getDouble(QStringLiteral("TileResolution"), defaultRes) *
                  static_cast<double>(config->getInt(QStringLiteral("TilePixel"), 1000));
    amplifying = config->getDouble(QStringLiteral("Section_Amplifying"), 0);
    imgExt = ktdefs::imageTypeFromString(config->getQString(QStringLiteral("ImageType"), "png"));

    scanRangeMax = config->getDouble(QStringLiteral("ScanRange"), 50);
    unit = ktdefs::unitFromString(config->getQString(QStringLiteral("DXFUnit"), "meter"));
    forceProjection = forceProjectionIndex(
        config->getQString(QStringLiteral("ForceProjection"), ktdefs::FORCE_PROJECTIONS.first()));
    // Layer bits 0x1 and 0x100 are set from the start; the delta bit 0x8 joins them on request,
    // which gives 0x109.
    layerTypes = 0x101;
    if (config->getBool(QStringLiteral("Section_Delta"), false))
        layerTypes |= 0x8;

    setExportType(7, config->getBool(QStringLiteral("Section_PDF"), false));
    setExportType(1, config->getBool(QStringLiteral("WriteDXF"), true));
    setExportType(0, config->getBool(QStringLiteral("WriteDWG"), true));
    setExportType(2, config->getBool(QStringLiteral("WriteCollada"), true));
    setExportType(13, config->getBool(QStringLiteral("WriteXFile"), false));
    setExportType(3, config->getBool(QStringLiteral("WriteKMZ"), false));
    setExportType(15, config->getBool(QStringLiteral("Write3DS"), false));
}

ElementBaseSection::~ElementBaseSection() = default;

// The target gets its own copies of the matrices, so that editing the box of one element does not
// move the other. A target that is no section takes only what the base copies give it.
void ElementBaseSection::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    ElementProcessable::copyTo(target);
    copyDeltaTo(target);
    copyPDFTo(target);
    auto other = std::dynamic_pointer_cast<ElementBaseSection>(target);
    if (!other || other.get() == this)
        return;
    // Handles are put in one by one, so an id that only the target has stays there.
    for (auto it = handles.cbegin(); it != handles.cend(); ++it)
        other->handles.insert(it.key(), it.value().clone());
    other->setLayoutFile(layoutFile);
    other->setBackground(sectionBackground);
    other->setMixRefl(mixRefl);
    other->setMixColor(mixColor);
    other->setMixIndex(mixIndex);
    other->setTileRes(tileRes);
    other->setImgTileSize(imgTileSize);
    other->setAmplifying(amplifying);
    other->setImgExt(imgExt);
    other->setElevationMode(elevationMode);
    other->setProjectM(projectM.clone());
}

void ElementBaseSection::print(bool full)
{
    if (full) {
        Element::print(full);
        ElementProcessable::print(true);
        ElementViewAble::print(true);
        printDelta();
        printPDF();
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "BaseSection ------------------";
    qDebug() << "IsStandardView: " << standardView;
    qDebug() << "Background: " << sectionBackground;
    qDebug() << "MixRefl: " << mixRefl;
    qDebug() << "MixColor: " << mixColor;
    qDebug() << "MixIndex: " << mixIndex;
    qDebug() << "TileRes: " << tileRes;
    qDebug() << "ImgTileSize: " << imgTileSize;
    qDebug() << "ImgExt: " << imgExt;
    qDebug() << "CADUnit: " << unit;
    qDebug() << "ForceP: " << forceProjection;
    qDebug().noquote() << "LayerTypes: " + ktdefs::layerTypeNames(layerTypes);
    qDebug() << "DXF: " << getExportType(1);
    qDebug() << "DWG: " << getExportType(0);
    qDebug() << "DAE: " << getExportType(2);
    for (auto it = handles.cbegin(); it != handles.cend(); ++it)
        cv::printMatrix(it.value().t(), boxHandleName(it.key()) + "   : ", -1, false);
    qDebug().noquote() << "->ProjectType: " + ktdefs::projection2QString(computeViewDirection());
    // Printing is not free of effects: it replaces projectM with the matrix of the present box.
    setProjectM(getSectionMotion());
    cv::printMatrix(projectM, "ProjectM", -1, false);
    cv::printMatrix(getPlanarClipRect(), "ProjectClip", -1, false);
}

// Removes the output and PDF files and returns false at the first one that will not go; what was
// removed before that stays removed. Files that do not exist count as done.
bool ElementBaseSection::cleanProcessed()
{
    QStringList candidates;
    for (const QString &path : {outputFile, pdfFilePath})
        if (!path.isEmpty())
            candidates.append(path);
    // Layout files come first because their side folders have to go with them. The second pass
    // then finds them gone and deals with the remaining files.
    for (const QString &path : qAsConst(candidates)) {
        if (path.endsWith(QLatin1String(".zyb")) && !removeLayoutFile(path)) {
            qDebug() << "Zyb File can not be removed: " << path;
            return false;
        }
    }
    for (const QString &path : qAsConst(candidates)) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            qDebug() << "File can not be removed: " << path << "ElementBaseSection::cleanProcessed"
                     << "(" << candidates << ")";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// XML form

QDomElement ElementBaseSection::toDomElement(QDomDocument &doc, QString basePath)
{
    // Projection 1 is written as a section and any other value as a layout; fromDomElement maps
    // these names back to 1 and 16.
    return writeSectionDom(doc, basePath,
                           projection == 1 ? QStringLiteral("section") : QStringLiteral("layout"));
}

QDomElement ElementBaseSection::writeSectionDom(QDomDocument &doc, QString basePath,
                                                const QString &typeText)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute(QStringLiteral("type"), typeText);

    QDomElement process = writeProcess(doc, basePath);
    // readUsedScans and readLayers look inside the Process node, so both parts are added to it and
    // not to the element.
    process.appendChild(writeUsedScans(doc));
    writeLayers(doc, process, basePath);
    e.appendChild(process);

    QDomElement geometry = doc.createElement(QStringLiteral("Geometry"));
    geometry.setAttribute(QStringLiteral("resolution"), tileRes);
    geometry.setAttribute(QStringLiteral("range"), scanRangeMax);
    // A handle that is not set is left out here, but fromDomElement refuses an element that lacks
    // any of the six.
    for (int id = 2; id <= 7; ++id) {
        const cv::Mat h = handles.value(id);
        if (!h.empty())
            geometry.appendChild(matToDomElement(doc, QLatin1String(FACE_TAGS[id - 2]), h));
    }
    e.appendChild(geometry);

    writeExport(doc, e, basePath);
    return e;
}

void ElementBaseSection::writeLayers(QDomDocument &doc, QDomElement &process, QString basePath)
{
    QDomElement layers = doc.createElement(QStringLiteral("Layers"));
    for (quint64 bit : LAYER_WRITE_ORDER) {
        // Only layers whose bit is set are written, so the settings of a switched-off layer are
        // not kept in the file.
        if (!(static_cast<quint64>(layerTypes) & bit))
            continue;
        QDomElement layer = doc.createElement(QStringLiteral("Layer"));
        layer.setAttribute(QStringLiteral("type"), ktdefs::layerTypeNames(bit));
        switch (bit) {
        case 0x1: {
            QString name;
            // Plain white and black are written by name and other colours as #AARRGGBB.
            // setNamedColor in readLayers understands both forms.
            if (sectionBackground == QColor(Qt::white))
                name = QStringLiteral("white");
            else if (sectionBackground == QColor(Qt::black))
                name = QStringLiteral("black");
            else
                name = sectionBackground.name(QColor::HexArgb);
            layer.setAttribute(QStringLiteral("background"), name);
            layer.setAttribute(QStringLiteral("amplifying"), amplifying);
            break;
        }
        case 0x2:
            layer.setAttribute(QStringLiteral("mix"), mixRefl);
            break;
        case 0x4:
            layer.setAttribute(QStringLiteral("mix"), mixColor);
            break;
        case 0x10:
            layer.setAttribute(QStringLiteral("mix"), mixIndex);
            break;
        case 0x8:
            ElementDeltaAdapter::toDomElement(layer, basePath);
            break;
        case 0x100:
            layer.setAttribute(QStringLiteral("model"),
                               QLatin1String(elevationMode >= 0 && elevationMode <= 4
                                                 ? ELEVATION_MODES[elevationMode]
                                                 : "maximum"));
            break;
        default:
            break;
        }
        layers.appendChild(layer);
    }
    process.appendChild(layers);
}

void ElementBaseSection::writeExport(QDomDocument &doc, QDomElement &element, QString basePath)
{
    QDomElement exportNode = writeExportTypes(doc);
    exportNode.setAttribute(QStringLiteral("unit"),
                            ktdefs::unit2QString(static_cast<ktdefs::UNITS>(unit), 1));
    exportNode.setAttribute(QStringLiteral("extension"), ktdefs::imageType2QString(imgExt));
    // An index outside the list is written as its first entry, which keeps at() within bounds.
    const bool known = forceProjection >= 0 && forceProjection < ktdefs::FORCE_PROJECTIONS.size();
    exportNode.setAttribute(QStringLiteral("extra"),
                            ktdefs::FORCE_PROJECTIONS.at(known ? forceProjection : 0));
    ElementPDFAdapter::toDomElement(exportNode, basePath);
    element.appendChild(exportNode);
}

// Reads in the order of the XML form and returns false when the process, its scans, its layers,
// the geometry or one of the six faces is missing. Fields read up to that point have already been
// changed by then, so an element that failed to load should not be used further. A missing Export
// node is accepted.
bool ElementBaseSection::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QString typeText = element.attribute(QStringLiteral("type")).trimmed().toLower();
    if (typeText == QLatin1String("layout")) {
        projection = 16;
    } else if (typeText == QLatin1String("section")) {
        projection = 1;
    } else if (typeText != QLatin1String("delta")) {
        projection = 1;
        qDebug() << "Error in parsing ElementBaseSection type = "
                 << element.attribute(QStringLiteral("type"));
    }
    layout = projection == 16;

    const QDomElement process = element.firstChildElement(QStringLiteral("Process"));
    if (!readProcess(process, basePath) || !readUsedScans(process) ||
        !readLayers(process, basePath))
        return false;

    const QDomElement geometry = element.firstChildElement(QStringLiteral("Geometry"));
    if (geometry.isNull())
        return false;
    bool complete = true;
    for (int id = 2; id <= 7; ++id) {
        cv::Mat_<double> h =
            ktdefs::parseMat(geometry.firstChildElement(QLatin1String(FACE_TAGS[id - 2])));
        // A face handle is a point, homogeneous or not; anything else would
        // abort the section's first use, long after it was read.
        if (!h.empty() && h.total() != 3 && h.total() != 4) {
            qWarning() << Q_FUNC_INFO << "face" << FACE_TAGS[id - 2] << "holds" << h.total()
                       << "values, not a point";
            return false;
        }
        if (!h.empty()) {
            // Starts as ones so that a face given as three values gets the weight 1: (1, 2, 3) is
            // stored as (1, 2, 3, 1). Four values are taken over as they are.
            cv::Mat_<double> point = cv::Mat_<double>::ones(4, 1);
            for (int k = 0; k < int(h.total()); ++k)
                point(k) = h(k);
            h = point;
        }
        handles.insert(id, h);
        // One missing face is enough to fail, but the loop goes on so that the others and the
        // numbers below are still read.
        complete = complete && !h.empty();
    }
    tileRes = geometry.attribute(QStringLiteral("resolution"), QStringLiteral("0.005")).toDouble();
    // The tile size is not in the file. It follows from the resolution read and the pixel count in
    // the settings, so the same file can give other tiles on another machine.
    imgTileSize = tileRes * static_cast<double>(ConfigFileHandler::getInstance()->getInt(
                                QStringLiteral("TilePixel"), 1000));
    // Without the attribute the range becomes 30, not the setting that the constructor used.
    scanRangeMax = geometry.attribute(QStringLiteral("range"), QStringLiteral("30")).toDouble();
    if (!complete)
        return false;

    readExport(element, basePath);
    return true;
}

void ElementBaseSection::readExport(QDomElement element, QString basePath)
{
    const QDomElement exportNode = element.firstChildElement(QStringLiteral("Export"));
    if (exportNode.isNull())
        return;
    // Without an Export node this point is not reached and the export choices from the constructor
    // stay.
    readExportTypes(exportNode);
    unit = ktdefs::unitFromString(exportNode.attribute(QStringLiteral("unit"), "meter"));
    imgExt = ktdefs::imageTypeFromString(exportNode.attribute(QStringLiteral("extension"), "png"));
    forceProjection = forceProjectionIndex(
        exportNode.attribute(QStringLiteral("extra"), ktdefs::FORCE_PROJECTIONS.first()));
    ElementPDFAdapter::fromDomElement(exportNode, basePath);
}

bool ElementBaseSection::readLayers(QDomNode process, QString basePath)
{
    const QDomElement layers = process.firstChildElement(QStringLiteral("Layers"));
    if (layers.isNull())
        return false;
    // Collected from nothing, so the file alone decides which layers are on. The mix and colour
    // values of layers it does not name keep their former values.
    quint64 mask = 0;
    for (QDomElement layer = layers.firstChildElement(); !layer.isNull();
         layer = layer.nextSiblingElement()) {
        const quint64 t = ktdefs::layerTypeFromString(layer.attribute(QStringLiteral("type")));
        mask |= t;
        switch (t) {
        case 0x1:
            sectionBackground.setNamedColor(layer.attribute(QStringLiteral("background"), "white"));
            amplifying = layer.attribute(QStringLiteral("amplifying"), "0.0").toDouble();
            break;
        case 0x2:
            mixRefl = layer.attribute(QStringLiteral("mix"), "0").toDouble();
            break;
        case 0x4:
            mixColor = layer.attribute(QStringLiteral("mix"), "0").toDouble();
            break;
        case 0x10:
            mixIndex = layer.attribute(QStringLiteral("mix"), "0").toDouble();
            break;
        case 0x8:
            ElementDeltaAdapter::fromDomElement(layer, basePath);
            break;
        case 0x100: {
            const QString model = layer.attribute(QStringLiteral("model")).trimmed().toLower();
            // Set before the search, so a missing or unknown model name ends up as maximum, the
            // same name writeLayers uses for a value out of range.
            elevationMode = 2;
            for (int m = 0; m < 5; ++m)
                if (model == QLatin1String(ELEVATION_MODES[m]))
                    elevationMode = m;
            break;
        }
        default:
            break;
        }
    }
    layerTypes = static_cast<qint64>(mask);
    return true;
}

// Rewrites an old section node in place: the attributes of its Contrast node and the elevation
// model become Layer nodes under Process, which readLayers needs. It has to run before
// fromDomElement, which fails when there is no Layers node.
void ElementBaseSection::updateDomElement(QDomElement &element, double fileVersion)
{
    // Every file up to the current version may hold old section nodes; the
    // node's own structure says whether it still needs the upgrade.
    if (!(fileVersion <= 3.3 + 1e-9) || element.isNull())
        return;
    QDomDocument doc = element.ownerDocument();
    QDomElement process = element.firstChildElement(QStringLiteral("Process"));
    QDomElement geometry = element.firstChildElement(QStringLiteral("Geometry"));
    QDomElement contrast = element.firstChildElement(QStringLiteral("Contrast"));
    QDomElement exportNode = element.firstChildElement(QStringLiteral("Export"));
    const QString typeText = element.attribute(QStringLiteral("type"));

    // A node that already has Layers is not converted again, so a second call adds no second set
    // of layers.
    const bool upgraded = !process.firstChildElement(QStringLiteral("Layers")).isNull();
    if (!upgraded) {
        // The returned element refers to the same node that was appended, so attributes set on it
        // afterwards reach the document. Without a parent it is created but left unattached.
        auto newLayer = [&doc](QDomElement &parent, const QString &layerType) {
            QDomElement layer = doc.createElement(QStringLiteral("Layer"));
            layer.setAttribute(QStringLiteral("type"), layerType);
            if (!parent.isNull())
                parent.appendChild(layer);
            return layer;
        };
        QDomElement layers = doc.createElement(QStringLiteral("Layers"));
        if (!process.isNull())
            process.appendChild(layers);
        QDomElement layoutLayer = newLayer(layers, QStringLiteral("layout"));
        if (!contrast.isNull()) {
            ktdefs::moveDomAttributes(contrast, layoutLayer, QStringLiteral("background"));
            ktdefs::moveDomAttributes(contrast, layoutLayer, QStringLiteral("amplifying"));
            for (const char *name : {"intensity", "color"}) {
                const QString mix = contrast.attribute(QLatin1String(name), "0.0");
                // A mix of zero meant that the layer was off, so it gets no node. An intensity of
                // 0.3 becomes a reflectivity layer with mix 0.3.
                if (mix.toDouble() != 0.0) {
                    QDomElement layer = newLayer(
                        layers,
                        QLatin1String(qstrcmp(name, "intensity") == 0 ? "reflectivity" : "color"));
                    layer.setAttribute(QStringLiteral("mix"), mix);
                }
            }
            if (ktdefs::stringToBool(contrast.attribute(QStringLiteral("indexing"), "false")))
                newLayer(layers, QStringLiteral("indexed"))
                    .setAttribute(QStringLiteral("mix"), QStringLiteral("1.0"));
            // Removed only after all its values have been moved or read.
            element.removeChild(contrast);
        }
        // Added for each old node, even without a Geometry node; readLayers then falls back to
        // maximum for the missing model.
        QDomElement elevation = newLayer(layers, QStringLiteral("elevation"));
        if (!geometry.isNull())
            elevation.setAttribute(QStringLiteral("model"),
                                   geometry.attribute(QStringLiteral("elevationmodel"), "maximum"));

        if (typeText == QLatin1String("delta") || typeText == QLatin1String("unfold") ||
            typeText == QLatin1String("polysection") || typeText == QLatin1String("curvesection")) {
            if (!exportNode.isNull())
                exportNode.setAttribute(QStringLiteral("pdf"), QStringLiteral("true"));
            QDomElement delta = newLayer(layers, QStringLiteral("delta"));
            QDomElement pdf = exportNode.firstChildElement(QStringLiteral("PDF"));
            if (!pdf.isNull()) {
                // The matches are gathered first and moved afterwards. A QDomNodeList follows the
                // document, so moving nodes while walking through it would skip some of them.
                QList<QDomElement> pdfFiles;
                const QDomNodeList files = process.elementsByTagName(QStringLiteral("FilePath"));
                for (int i = 0; i < files.size(); ++i) {
                    const QDomElement f = files.at(i).toElement();
                    if (f.attribute(QStringLiteral("type")) == QLatin1String("pdf"))
                        pdfFiles.append(f);
                }
                for (QDomElement &f : pdfFiles) {
                    f.parentNode().removeChild(f);
                    pdf.appendChild(f);
                }
                QDomNode deltaNode = delta;
                // The colour ramp belongs to the delta layer in the new form, while the PDF node
                // keeps the file paths.
                ktdefs::moveDomElements(QStringLiteral("ColorRamp"), pdf, deltaNode);
            }
        }
    }
    // Done outside the test above, so the type name is also renewed in a node that already has its
    // layers.
    if (typeText == QLatin1String("delta"))
        element.setAttribute(QStringLiteral("type"), QStringLiteral("section"));
    else if (typeText == QLatin1String("unfold"))
        element.setAttribute(QStringLiteral("type"), QStringLiteral("cylindricalsection"));
}

// ---------------------------------------------------------------------------
// Box geometry

cv::Mat_<double> ElementBaseSection::getBoxCenter() const
{
    // The middle of PX and NX is the centre; PZ and NZ serve only when that pair is incomplete. PY
    // and NY are not used. The weights average to 1, so (1, 0, 0, 1) and (-1, 0, 0, 1) give (0, 0,
    // 0, 1). The result is empty when neither pair is there.
    if (handles.contains(2) && handles.contains(3))
        return (cv::Mat_<double>(handles.value(2)) + cv::Mat_<double>(handles.value(3))) / 2.0;
    if (handles.contains(6) && handles.contains(7))
        return (cv::Mat_<double>(handles.value(6)) + cv::Mat_<double>(handles.value(7))) / 2.0;
    qDebug() << "ElementBaseSection::getBoxCenter"
             << "We do not have POX,NEX or POZ, NEZ for Box center computation";
    QString map = QStringLiteral("QMap(");
    for (auto it = handles.cbegin(); it != handles.cend(); ++it)
        map += QStringLiteral("(%1, %2)").arg(it.key()).arg(cv::mat2QString(it.value()));
    qDebug().noquote() << map + QLatin1Char(')');
    return cv::Mat_<double>();
}

// Distance from the centre to one face, 20 for handle 4 of the starting box. It is 0 for an id
// outside 2 to 7, for a missing handle and when no centre can be found.
double ElementBaseSection::getBoxBound(int handleId) const
{
    if (handleId < 2 || handleId > 7)
        return 0;
    const cv::Mat_<double> c = getBoxCenter();
    if (c.empty()) {
        qDebug() << "ElementBaseSection::getBoxBound"
                 << "Ups .... Center not available";
        return 0;
    }
    const cv::Mat h = handles.value(handleId);
    // The sizes must agree for the subtraction below. Both points carry the weight 1, so the
    // fourth value adds nothing to the length.
    if (h.empty() || h.total() != c.total())
        return 0;
    return cv::norm(cv::Mat_<double>(h) - c);
}

// Returns a bit for the side from which the box is seen, and 64 when it is parallel to no axis,
// unrolled or incomplete. getSectionMotion and getForceProjectionM treat 64 as a free direction.
int ElementBaseSection::computeViewDirection() const
{
    if (ElementType::isUnrolled(type))
        return 64;
    const cv::Mat px = handles.value(2), nx = handles.value(3);
    const cv::Mat pz = handles.value(6), nz = handles.value(7);
    if (px.empty() || nx.empty() || pz.empty() || nz.empty())
        return 64;
    if (projection == 1) {
        // Both X faces at the same y means that the box runs along the x axis; the order of the Z
        // faces then picks the side. In the starting box NZ lies at y = -3 and PZ at 3, so as a
        // section it gives 32.
        if (equalValue(at(px, 1), at(nx, 1)))
            return at(nz, 1) > at(pz, 1) ? 16 : 32;
        if (equalValue(at(px, 0), at(nx, 0)))
            return at(nz, 0) > at(pz, 0) ? 4 : 8;
        return 64;
    }
    if (projection == 16 || projection == 4) {
        // For these projections the box has to lie level: PX and NX need the same height, and the
        // higher of the Z faces decides between 1 and 2.
        if (equalValue(at(px, 2), at(nx, 2)))
            return at(pz, 2) > at(nz, 2) ? 1 : 2;
        return 64;
    }
    return 64;
}

// Builds the matrix from project coordinates into the drawing plane: x along the X faces, y along
// the Y faces and z along the depth, with 0 at the box centre. It is the identity for unrolled
// types and whenever a needed face is missing.
cv::Mat_<double> ElementBaseSection::getSectionMotion() const
{
    if (ElementType::isUnrolled(type))
        return cv::Mat_<double>::eye(4, 4);
    const int v = computeViewDirection();
    const cv::Mat_<double> c = getBoxCenter();
    const cv::Mat px = handles.value(2), nx = handles.value(3);
    const cv::Mat py = handles.value(4), ny = handles.value(5);
    if (c.empty() || px.empty() || nx.empty() || py.empty() || ny.empty())
        return cv::Mat_<double>::eye(4, 4);
    cv::Mat_<double> ax = cv::unitDirection(nx, px);
    cv::Mat_<double> ay = cv::unitDirection(ny, py);
    // Cut to three values because the cross product below is defined for 3-vectors only.
    ax = ax.rowRange(0, 3).clone();
    ay = ay.rowRange(0, 3).clone();
    // Coinciding faces give no direction; the motion then stays the identity.
    if (cv::norm(ax) < 0.5 || cv::norm(ay) < 0.5 || !std::isfinite(cv::norm(ax)) ||
        !std::isfinite(cv::norm(ay)))
        return cv::Mat_<double>::eye(4, 4);
    // The depth axis comes from the other two and not from the Z faces, so the three axes form a
    // right-handed system.
    const cv::Mat_<double> az = ax.cross(ay);
    cv::Mat_<double> R = cv::Mat_<double>::eye(4, 4);
    // The axes go in as columns, which leads from the drawing plane to the project. Inverting R
    // below gives the direction that is needed.
    ax.copyTo(R(cv::Rect(0, 0, 1, 3)));
    ay.copyTo(R(cv::Rect(1, 0, 1, 3)));
    az.copyTo(R(cv::Rect(2, 0, 1, 3)));
    cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
    for (int i = 0; i < 3; ++i)
        T(i, 3) = c(i, 0);
    cv::Mat_<double> M =
        cv::Mat_<double>(cv::invertMotion(R)) * cv::Mat_<double>(cv::invertMotion(T));
    cv::forceRotation(M);
    // For a view along an axis the shift in the plane is dropped, so drawing coordinates stay
    // equal to project coordinates along these axes and separate sections line up. Only the depth
    // is still measured from the box centre. A free direction keeps its origin at the centre.
    if (v != 64) {
        M(0, 3) = 0;
        M(1, 3) = 0;
    }
    return M;
}

cv::Mat_<double> ElementBaseSection::computeProcProjectionM()
{
    return getSectionMotion();
}

// Returns the eight corners of the box in drawing coordinates, one homogeneous point in each
// column. A 4x8 matrix of ones stands for a box with a missing face.
cv::Mat_<double> ElementBaseSection::getPlanarClipRect()
{
    // Filled only when empty. A matrix that is already there is used as it stands, so whoever
    // moves the box has to renew it first.
    if (projectM.empty())
        setProjectM(getSectionMotion());
    for (int id = 2; id <= 7; ++id)
        if (handles.value(id).empty())
            return cv::Mat_<double>::ones(4, 8);
    const cv::Mat_<double> P = asMotion(projectM);
    auto mapped = [&](int id) {
        cv::Mat_<double> h;
        handles.value(id).convertTo(h, CV_64F);
        return cv::Mat_<double>(P * h.reshape(1, 4));
    };
    const cv::Mat_<double> pX = mapped(2), nX = mapped(3), pY = mapped(4), nY = mapped(5),
                           pZ = mapped(6), nZ = mapped(7);
    // Each face supplies just the coordinate along its own axis. The columns go round the NZ side
    // first, (NX, NY), (NX, PY), (PX, PY), (PX, NY), and then repeat the same round on the PZ
    // side.
    const double xs[8] = {nX(0), nX(0), pX(0), pX(0), nX(0), nX(0), pX(0), pX(0)};
    const double ys[8] = {nY(1), pY(1), pY(1), nY(1), nY(1), pY(1), pY(1), nY(1)};
    const double zs[8] = {nZ(2), nZ(2), nZ(2), nZ(2), pZ(2), pZ(2), pZ(2), pZ(2)};
    cv::Mat_<double> corners(4, 8);
    for (int i = 0; i < 8; ++i) {
        corners(0, i) = xs[i];
        corners(1, i) = ys[i];
        corners(2, i) = zs[i];
        corners(3, i) = 1.0;
    }
    return corners;
}

// Varies the shift of projectM according to the argument; the member forceProjection is only
// logged here. Any value other than 1, 2 or 3 gives the identity.
cv::Mat_<double> ElementBaseSection::getForceProjectionM(int force)
{
    const bool known = forceProjection >= 0 && forceProjection < ktdefs::FORCE_PROJECTIONS.size();
    qDebug().noquote() << "BaseSection Force : " +
                              (known ? ktdefs::FORCE_PROJECTIONS.at(forceProjection)
                                     : QStringLiteral("unknown")) +
                              " , " + QString::number(forceProjection);
    const int v = computeViewDirection();
    if (projectM.empty())
        setProjectM(getSectionMotion());
    const cv::Mat_<double> P = asMotion(projectM);
    switch (force) {
    case 1: {
        // Keeps the matrix but clears the shift in y, except for the two level views 1 and 2,
        // which keep it.
        cv::Mat_<double> M = P.clone();
        if (v != 1 && v != 2)
            M(1, 3) = 0;
        return M;
    }
    case 2: {
        cv::Mat_<double> M = P.clone();
        // The point that is to land on the drawing origin: the middle of PX and NX, else that of
        // handles 1000 and 1001, else the project origin.
        cv::Mat_<double> ref = homPoint(0, 0, 0);
        if (handles.contains(2) && handles.contains(3))
            ref = (cv::Mat_<double>(handles.value(2)) + cv::Mat_<double>(handles.value(3))) / 2.0;
        else if (handles.contains(1000) && handles.contains(1001))
            ref = (cv::Mat_<double>(handles.value(1000)) + cv::Mat_<double>(handles.value(1001))) /
                  2.0;
        // If the reference point maps to (12, 7), T shifts by (-12, -7) and the point ends at (0,
        // 0). The depth is left alone.
        const cv::Mat_<double> o = M * ref.reshape(1, 4);
        cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
        T(0, 3) = -o(0);
        T(1, 3) = -o(1);
        return T * M;
    }
    case 3: {
        // Keeps the rotation only; the project origin then maps to the drawing origin.
        cv::Mat_<double> M = P.clone();
        for (int i = 0; i < 3; ++i)
            M(i, 3) = 0;
        return M;
    }
    default:
        return cv::Mat_<double>::eye(4, 4);
    }
}

// Angle in radians of the line from NX to PX, seen in the plane of the element's pose. It uses the
// pose and not projectM. The shift of the pose cancels out in the difference, and a box without
// both faces gives 0.
double ElementBaseSection::getBoxRotation() const
{
    const cv::Mat px = handles.value(2), nx = handles.value(3);
    if (px.empty() || nx.empty())
        return 0;
    const cv::Mat_<double> P = asMotion(projectionMatrix);
    const cv::Mat_<double> d =
        P * cv::Mat_<double>(px).reshape(1, 4) - P * cv::Mat_<double>(nx).reshape(1, 4);
    return std::atan2(d(1), d(0));
}

// Looks at the box from behind by exchanging the X faces and the Z faces. Both pairs have to
// change together: swapping the X faces alone would reverse the depth axis of getSectionMotion
// without moving the Z faces.
void ElementBaseSection::swapBoxSides()
{
    auto swap = [this](int a, int b) {
        // Noted before take() empties the map, so that a missing handle moves over as missing and
        // not as an empty matrix.
        const bool hasA = handles.contains(a), hasB = handles.contains(b);
        const cv::Mat ma = handles.take(a), mb = handles.take(b);
        if (hasB)
            handles.insert(a, mb);
        if (hasA)
            handles.insert(b, ma);
    };
    swap(2, 3);
    swap(6, 7);
}

// ---------------------------------------------------------------------------
// Box editing

cv::Mat ElementBaseSection::lineThroughPoints(double x1, double y1, double x2, double y2)
{
    const cv::Vec3d a(x1, y1, 1.0), b(x2, y2, 1.0);
    // The cross product of two homogeneous points gives the line a, b, c with ax + by + c = 0. The
    // points (0, 0) and (2, 0) give (0, 2, 0), the line y = 0. Two equal points give all zeros.
    return cv::Mat(a.cross(b)).clone();
}

QPointF ElementBaseSection::footOnLine(const cv::Mat &line, double x, double y)
{
    cv::Mat_<double> l;
    line.convertTo(l, CV_64F);
    const double a = l(0), b = l(1), c = l(2);
    const double n2 = a * a + b * b;
    // A line made from two equal points has no direction, so the point is returned as it came.
    if (n2 < 1e-300)
        return QPointF(x, y);
    // Dividing by the squared length saves scaling the line first. For the line (0, 2, 0) and the
    // point (1, 3), t is 6 / 4 = 1.5 and the foot is (1, 0).
    const double t = (a * x + b * y + c) / n2;
    return QPointF(x - a * t, y - b * t);
}

// Places the faces of a new box for a click at point, given in the plane of the pose. Without a
// 4x4 pose nothing changes.
void ElementBaseSection::initSectionBox(int viewProjection, QPointF point, cv::Mat_<double> extent)
{
    if (projectionMatrix.rows != 4 || projectionMatrix.cols != 4) {
        qWarning() << Q_FUNC_INFO << "the element has no pose";
        return;
    }
    const cv::Mat_<double> P = asMotion(projectionMatrix);
    const cv::Mat_<double> L = cv::invertMotion(P);
    const cv::Mat_<double> J = L * homPoint(point.x(), point.y(), 0);
    // Half the height or width of the new box. A scan range of 50 gives 75, and an extent adds
    // half the height difference of its first two columns.
    double S = 1.5 * scanRangeMax;
    if (extent.rows == 4 && extent.cols >= 2) {
        const cv::Mat_<double> e = L * extent;
        S += 0.5 * std::fabs(e(2, 0) - e(2, 1));
        qDebug() << "New Height" << S;
    }
    const double d = boxHalfDepth;
    switch (viewProjection) {
    case 1: {
        const cv::Mat px = handles.value(2), nx = handles.value(3);
        if (px.empty() || nx.empty())
            return;
        // PX and NX are kept as drawn; the other four faces are set around their middle. This is
        // done in pose coordinates, so that height and depth follow the pose, and L takes the
        // results back to the project.
        const cv::Mat_<double> a = P * cv::Mat_<double>(px).reshape(1, 4);
        const cv::Mat_<double> b = P * cv::Mat_<double>(nx).reshape(1, 4);
        const cv::Mat_<double> o = (a + b) / 2.0;
        handles.insert(2, cv::Mat(L * a));
        handles.insert(3, cv::Mat(L * b));
        handles.insert(4, cv::Mat(L * homPoint(o(0), o(1), o(2) + S)));
        handles.insert(5, cv::Mat(L * homPoint(o(0), o(1), o(2) - S)));
        handles.insert(6, cv::Mat(L * homPoint(o(0), o(1) - d, o(2))));
        handles.insert(7, cv::Mat(L * homPoint(o(0), o(1) + d, o(2))));
        break;
    }
    case 16: {
        // For this view and the next, the y of the click serves as the height at which the box is
        // put.
        const double h = point.y();
        // PX and NX start only 0.1 apart, but not in one place, since coinciding faces would give
        // getSectionMotion no direction.
        handles.insert(2, cv::Mat(homPoint(J(0) + 0.1, J(1), h)));
        handles.insert(3, cv::Mat(homPoint(J(0), J(1), h)));
        handles.insert(4, cv::Mat(homPoint(J(0), J(1) + S, h)));
        handles.insert(5, cv::Mat(homPoint(J(0), J(1) - S, h)));
        handles.insert(6, cv::Mat(homPoint(J(0), J(1), h + d)));
        handles.insert(7, cv::Mat(homPoint(J(0), J(1), h - d)));
        break;
    }
    case 4: {
        const double h = point.y();
        handles.insert(2, cv::Mat(homPoint(J(0) + S, J(1), h)));
        handles.insert(3, cv::Mat(homPoint(J(0) - S, J(1), h)));
        handles.insert(4, cv::Mat(homPoint(J(0), J(1), h)));
        handles.insert(5, cv::Mat(homPoint(J(0), J(1) - 0.1, h)));
        handles.insert(6, cv::Mat(homPoint(J(0), J(1), h + d)));
        handles.insert(7, cv::Mat(homPoint(J(0), J(1), h - d)));
        break;
    }
    default:
        qDebug() << " Not supported yet";
        break;
    }
}

// Follows the cursor with one handle: 1 moves the whole box, 2 to 7 move a face. The point is in
// view coordinates and viewMatrix leads from the project to the view. An incomplete box is left as
// it is.
void ElementBaseSection::updateBox(int viewProjection, cv::Mat_<double> viewMatrix, QPointF point,
                                   int handleId)
{
    for (int id = 2; id <= 7; ++id)
        if (handles.value(id).empty())
            return;
    const cv::Mat_<double> M = asMotion(viewMatrix);
    const cv::Mat_<double> invM = cv::invertMotion(M);
    cv::Mat_<double> h[8];
    for (int id = 2; id <= 7; ++id) {
        cv::Mat_<double> v;
        handles.value(id).convertTo(v, CV_64F);
        h[id] = v.reshape(1, 4).clone();
    }

    if (handleId == 1) {
        // Shifts the box within the view plane until its centre is under the cursor. Going to the
        // view, shifting there and coming back leaves the depth of the box unchanged.
        const cv::Mat_<double> c = M * getBoxCenter();
        cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
        T(0, 3) = point.x() - c(0);
        T(1, 3) = point.y() - c(1);
        const cv::Mat_<double> move = invM * T * M;
        for (int id = 2; id <= 7; ++id)
            handles.insert(id, cv::Mat(move * h[id]));
        return;
    }

    // Work relative to PO_X, so that large project coordinates keep their
    // precision in the products below.
    const cv::Mat_<double> s = (cv::Mat_<double>(4, 1) << h[2](0), h[2](1), h[2](2), 0.0);
    for (int id = 2; id <= 7; ++id)
        h[id] -= s;
    const cv::Mat_<double> ms = M * s;
    // The cursor gets the same shift as the handles, turned into the view. With PO_X at x =
    // 500000, an identity view and the cursor at 500010, cx is 10.
    double cx = point.x() - ms(0), cy = point.y() - ms(1);
    // Adds the offset back. Every way out of the code below has to pass through here to save a
    // change, because h holds only shifted copies.
    auto store = [&]() {
        for (int id = 2; id <= 7; ++id)
            handles.insert(id, cv::Mat(h[id] + s));
    };

    if (viewProjection == projection && (handleId == 2 || handleId == 3)) {
        // Taken from the stored handles before anything moves, so that the two depths survive the
        // turn of the box.
        const double bPO = getBoxBound(6), bNE = getBoxBound(7);
        cv::Mat_<double> a[8];
        for (int id = 2; id <= 7; ++id)
            a[id] = M * h[id];
        if (layout) {
            // A layout lets the end slide only along the present line, so dragging it changes the
            // length and not the direction.
            const QPointF f =
                footOnLine(lineThroughPoints(a[2](0), a[2](1), a[3](0), a[3](1)), cx, cy);
            cx = f.x();
            cy = f.y();
        }
        a[handleId](0) = cx;
        a[handleId](1) = cy;
        const double mx = (a[2](0) + a[3](0)) / 2, my = (a[2](1) + a[3](1)) / 2;
        // The Y faces follow the new middle in the view and keep their own view depth.
        for (int id : {4, 5}) {
            a[id](0) = mx;
            a[id](1) = my;
        }
        double dx = a[2](0) - mx, dy = a[2](1) - my;
        const double n = std::hypot(dx, dy);
        if (n > 0) {
            dx /= n;
            dy /= n;
        }
        // A quarter turn in the view plane.
        const double ux = viewProjection == 1 ? dy : -dy;
        // The sense of the turn depends on the view. For a line along x, view 1 gives (0, -1),
        // which puts handle 6 on the low y side, as initSectionBox does; the other views give (0,
        // 1).
        const double uy = viewProjection == 1 ? -dx : dx;
        a[6](0) = mx + bPO * ux;
        a[6](1) = my + bPO * uy;
        a[7](0) = mx - bNE * ux;
        a[7](1) = my - bNE * uy;
        // A drag that would bring the X faces or the Y faces within 0.01 of each other is dropped,
        // and the box is stored as it was.
        if (cv::norm(a[2] - a[3]) > 0.01 && cv::norm(a[4] - a[5]) > 0.01) {
            for (int id = 2; id <= 7; ++id)
                h[id] = invM * a[id];
        }
        store();
        return;
    }

    int A = 0, B = 0;
    if (handleId == 2 || handleId == 3) {
        A = 2;
        B = 3;
    } else if (handleId == 4 || handleId == 5) {
        A = 4;
        B = 5;
    } else if (handleId == 6 || handleId == 7) {
        A = 6;
        B = 7;
    } else {
        qDebug() << "ElementBaseSection::updateBox"
                 << " Unknown Handler";
        return;
    }
    const cv::Mat_<double> vA = M * h[A], vB = M * h[B];
    const cv::Mat l = lineThroughPoints(vA(0), vA(1), vB(0), vB(1));
    // Matrix form of the 3D line through both handles. Multiplied by a plane it gives the point
    // where the line meets that plane, without solving for a parameter.
    const cv::Mat_<double> Lp = h[A] * h[B].t() - h[B] * h[A].t();
    // The Euclidean foot of the cursor on the pair's line in the view.
    const QPointF r = footOnLine(l, cx, cy);
    // The plane of all view points with the x of the foot. The transposed view matrix carries it
    // into project coordinates, and its meeting point with the line is the new place of the
    // handle.
    cv::Mat_<double> plane = (cv::Mat_<double>(4, 1) << 1, 0, 0, -r.x());
    cv::Mat_<double> X = Lp.t() * (M.t() * plane);
    // X(3) is the difference of the two handles in view x. It vanishes when the line runs upright
    // in the view, and then a plane of constant y is used instead.
    if (std::fabs(X(3)) < 1e-10) {
        plane = (cv::Mat_<double>(4, 1) << 0, 1, 0, -r.y());
        X = Lp.t() * (M.t() * plane);
    }
    // The line points straight at the viewer, so the cursor says nothing about a place on it and
    // the box stays.
    if (std::fabs(X(3)) < 1e-300) {
        store();
        return;
    }
    X /= X(3);
    // Taken before the handle moves; the shifts below are measured from this old centre.
    const cv::Mat_<double> c0 = (h[2] + h[3]) / 2.0;
    switch (handleId) {
    case 2:
    case 3: {
        const int other = handleId == 2 ? 3 : 2;
        // Keeps the two ends apart; a cursor closer than 0.01 to the other end leaves the handle
        // where it was.
        if (cv::norm(h[other] - X) > 0.01)
            h[handleId] = X;
        // The middle moves half as far as the handle, and the other four faces go with it. With
        // handles at 0 and -2, dragging the first to 2 moves the middle from -1 to 0, a shift of
        // 1.
        const cv::Mat_<double> shift = (h[2] + h[3]) / 2.0 - c0;
        for (int id = 4; id <= 7; ++id)
            h[id] += shift;
        break;
    }
    case 4:
    case 5: {
        const int other = handleId == 4 ? 5 : 4;
        const cv::Mat_<double> axis = h[handleId] - h[other];
        const double len = cv::norm(axis);
        // Measured along the axis with its sign, so the face can neither pass the opposite one nor
        // come closer than 0.01.
        if (len > 0 && axis.dot(X - h[other]) / len >= 0.01)
            h[handleId] = X;
        // Brings the remaining faces to the middle of the Y pair. Dragging the top from 20 to 30
        // with the bottom at -20 moves the middle, and so the other four, up by 5.
        const cv::Mat_<double> shift = (h[4] + h[5]) / 2.0 - c0;
        for (int id : {2, 3, 6, 7})
            h[id] += shift;
        break;
    }
    default: {
        // Faces 6 and 7 move alone, so the box can be deeper on one side than on the other. Only
        // the distance of the cursor from the centre counts: the face stays on its side, at least
        // 0.001 away.
        cv::Mat_<double> dir = h[handleId] - c0;
        const double len = cv::norm(dir);
        if (len > 0)
            dir /= len;
        h[handleId] = c0 + dir * std::max(0.001, cv::norm(X - c0));
        break;
    }
    }
    store();
}
