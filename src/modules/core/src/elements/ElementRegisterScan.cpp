/*
 * Builds scan elements with panorama defaults from the settings, copies, prints and resets them,
 * and projects 3D points onto the scan raster. Projection runs from xyz2Image through polar angles
 * to mapCoordinate, which looks each angle up in phiMap (columns) and thetaMap (rows), so both
 * maps must be set first. The registration status is a bit mask shared by the status text, the
 * pose test, cleanProcessed and countUsableScans. Panorama layers are stored in the settings as
 * words and turned into bits by dataTypesToPanoLayers, both at construction and on a reset.
 */
#include "elements/ElementRegisterScan.h"

#include "foundation/ConfigFileHandler.h"
#include "elements/ElementFeatures.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QDomDocument>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// These three bits are the ones a settings text can switch on. Together they make 0x1300000, the
// default used by the constructor and readPanoramaDefaults.
constexpr qint64 PANO_REFLECTION = 0x100000;
constexpr qint64 PANO_COLOR = 0x200000;
constexpr qint64 PANO_POINTS = 0x1000000;

// Flattens row by row, so a 1xN and an Nx1 angle map give the same list and xyz2Image need not
// care how a map is laid out. The matrix must have a single channel, since at<double>(r, c) counts
// plain doubles.
std::vector<double> flatValues(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    std::vector<double> values;
    values.reserve(d.total());
    for (int r = 0; r < d.rows; ++r) {
        for (int c = 0; c < d.cols; ++c) {
            values.push_back(d.at<double>(r, c));
        }
    }
    return values;
}

// Fractional index of an angle in an angle map: the nearest entry, refined
// towards the neighbour on the angle's side. The first and last entries are
// taken as they are.
double mapCoordinate(const std::vector<double> &map, double angle, int &nearest)
{
    const int n = static_cast<int>(map.size());
    int c = 0;
    double best = std::abs(map[0] - angle);
    for (int i = 1; i < n; ++i) {
        const double d = std::abs(map[i] - angle);
        // The strict comparison keeps the lower index when two entries are equally near.
        if (d < best) {
            best = d;
            c = i;
        }
    }
    // Handed back for logOutOfRange, which needs a whole index to show the map entries around the
    // result.
    nearest = c;
    // An end entry lacks a neighbour on one side, so refining there could read past the map. An
    // angle beyond the map's ends therefore yields 0 or n - 1 exactly.
    if (c <= 0 || c >= n - 1) {
        return c;
    }
    const int m = angle < map[c] ? c + 1 : c - 1;
    // Two equal entries would make the divisor below zero; the middle between them is taken
    // instead, such as 4.5 for entries 4 and 5.
    if (map[c] == map[m]) {
        return (c + m) / 2.0;
    }
    return c + (angle - map[c]) * (m - c) / (map[m] - map[c]);
}

void logOutOfRange(const char *axis, double value, const std::vector<double> &map, int index,
                   double phi, double theta)
{
    qDebug().noquote() << QString("Reprojection %1 out of Range: ").arg(axis) << value;
    QStringList neighbours;
    for (int i = index - 1; i <= index + 1; ++i) {
        // At either end of the map one of the three neighbours does not exist and is left out.
        if (i >= 0 && i < static_cast<int>(map.size())) {
            neighbours << QString::number(map[i], 'g', 16);
        }
    }
    qDebug().noquote() << "Index: " << index << neighbours.join(" ");
    qDebug().noquote() << "Phi/Theta: " << phi * 180.0 / M_PI << theta * 180.0 / M_PI;
}

} // namespace

// The matrices start as 0x0 doubles, so empty() means "not set" until a setter is called. The
// member defaults in the class are partly replaced here by values from the settings.
ElementScan::ElementScan()
    : motion(0, 0, CV_64F), poseCovariance(0, 0, CV_64F), inclinometer(0, 0, CV_64F),
      poseUpdate(0, 0, CV_64F), viewDirection(0, 0, CV_64F), auxMatrixD(0, 0, CV_64F),
      gpsPosition(0, 0, CV_64F), auxMatrixE(0, 0, CV_64F), phiMap(0, 0, CV_64F),
      thetaMap(0, 0, CV_64F)
{
    type = ElementType::Scan;
    flags |= 0x80;
    regStatus = 0;
    auto settings = ConfigFileHandler::getInstance("");
    // The default bits are first turned into words because the setting holds text; the result is
    // then parsed back into bits. A layer without a word in dataTypesToPanoLayers cannot be
    // switched on this way.
    panoLayerTypes = dataTypesToPanoLayers(
        settings->getQString("PanoramaRenderTypes", panoLayersToDataTypes(0x1300000)));
    processable = false;
    // Until setColCount and setRowCount are called, the raster size is the configured panorama
    // maximum, and xyz2Image uses it as its limit.
    colCount = settings->getInt("PanoramaMaxColumns", 8000);
    rowCount = settings->getInt("PanoramaMaxRows", 4000);
    panoPointSize = settings->getDouble("PanoramaPointSize", 0.01);
    panoBackgroundImage = settings->getQString("PanoramaBackgroundImage", QString());
    panoPlanar = settings->getBool("PanoramaOpenPlanar", true);
    scanRangeMin = settings->getDouble("PanoramaMinScanPointDistance", 0);
    scanRangeMax = settings->getDouble("PanoramaMaxScanPointDistance", 200);
    panoSinglePointPatchSize = settings->getDouble("PanoramaSinglePointPatchSize", 0.02);
    panoFillPatchSize = settings->getDouble("PanoramaFillPatchSize", 0.02);
    auxIntA = 12;
}

ElementScan::~ElementScan() = default;

void ElementScan::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
        ElementProcessable::print(verbose);
        ElementViewAble::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "ScanID: " << scanID;
    qDebug().noquote() << "RegStatus: " + getRegStatusText();
    if (!motion.empty()) {
        // The six parameters are three coordinates followed by three angles in radians, which are
        // printed in degrees.
        const cv::Mat p = cv::motion2Params(motion, false);
        qDebug().noquote() << "Pos3D:         " + QString("%1 %2 %3 %4 %5 %6")
                                                      .arg(p.at<double>(0))
                                                      .arg(p.at<double>(1))
                                                      .arg(p.at<double>(2))
                                                      .arg(p.at<double>(3) * 180.0 / M_PI)
                                                      .arg(p.at<double>(4) * 180.0 / M_PI)
                                                      .arg(p.at<double>(5) * 180.0 / M_PI);
    } else {
        qDebug().noquote() << "Pos3D:         Not set";
    }
    if (!gpsPosition.empty() && gpsPosition.total() >= 3) {
        cv::Mat g;
        gpsPosition.convertTo(g, CV_64F);
        // Reshaping to one column lets a 1x3 and a 3x1 position be indexed alike; values after the
        // third are ignored.
        g = g.reshape(1, static_cast<int>(g.total()));
        qDebug().noquote() << "PosGPS:         " + QString("%1 %2 %3")
                                                       .arg(g.at<double>(0))
                                                       .arg(g.at<double>(1))
                                                       .arg(g.at<double>(2));
    } else {
        qDebug().noquote() << "PosGPS:         Not set";
    }
    qDebug() << "Spheres   : " << getChildren(ElementType::SphereFeature, false).size();
    qDebug() << "Targets   : " << getChildren(ElementType::TargetFeature, false).size();
    qDebug() << "Nat feat  : " << getChildren(ElementType::PointFeature, false).size();
    qDebug() << "Plane feat  : " << getChildren(ElementType::PlaneFeature, false).size();
    qDebug() << "Pano_Types: ";
    struct LayerName
    {
        qint64 bit;
        const char *name;
    };
    static const LayerName layerNames[] = {{0x100000, "Intensity "}, {0x200000, "Color "},
                                           {0x400000, "Depth "},     {0x800000, "Valid "},
                                           {0x1000000, "Points "},   {0x2000000, "Points X"},
                                           {0x4000000, "Points Y"},  {0x8000000, "Points Z"},
                                           {0x10000000, "Normals "}, {0x20000000, "Spherical "}};
    for (const auto &l : layerNames) {
        if (panoLayerTypes & l.bit) {
            qDebug().noquote() << l.name;
        }
    }
    qDebug() << "";
    qDebug() << "Pano_Planar: " << panoPlanar;
    qDebug() << "Pano_MaxVisCol: " << panoMaxVisCol;
    qDebug() << "Pano_MaxVisRow: " << panoMaxVisRow;
    qDebug() << "Pano_PointSize: " << panoPointSize;
    qDebug().noquote() << "Pano_BackG: " + panoBackgroundImage;
}

// The base parts are copied before the type check, so a target that is not a scan still receives
// them. The target's regGroup, lodIndex and shown3D are not touched here.
void ElementScan::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    ElementProcessable::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementScan>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setScanID(scanID);
    other->setPointAccuracy(pointAccuracy);
    // The setters store the cv::Mat header alone, and headers share their pixels. Without clone()
    // a later change to one scan's pose would show up in the other.
    other->setMotion(motion.clone());
    other->setPoseCovariance(poseCovariance.clone());
    other->setInclinometer(inclinometer.clone());
    other->setPoseUpdate(poseUpdate.clone());
    other->setRectLinear(rectLinear);
    other->setRowCount(rowCount);
    other->setColCount(colCount);
    other->setUpright(upright);
    other->setColor(color);
    other->setViewAngle(viewAngle);
    other->setRegStatus(regStatus);
    other->setAuxFlag(auxFlag);
    other->setAuxMatrixD(auxMatrixD.clone());
    other->setGPSPosition(gpsPosition.clone());
    other->setAuxMatrixE(auxMatrixE);
    other->setPhiMap(phiMap.clone());
    other->setThetaMap(thetaMap.clone());
    other->setPanoLayerTypes(panoLayerTypes);
    other->setPanoPlanar(panoPlanar);
    other->setPanoMaxVisCol(panoMaxVisCol);
    other->setPanoMaxVisRow(panoMaxVisRow);
    other->setPreviewFile(previewFile);
    other->setPanoPointSize(panoPointSize);
    other->setPanoSinglePointPatchSize(panoSinglePointPatchSize);
    other->setPanoFillPatchSize(panoFillPatchSize);
    other->setPanoBackgroundImage(panoBackgroundImage);
    other->setAuxIntA(auxIntA);
    other->setAuxText(auxText);
    other->setAuxIntB(auxIntB);
    other->setShow3D(show3D);
}

QDomElement ElementScan::toDomElement(QDomDocument &doc, QString basePath)
{
    // A scan's state lives in the scan index; the project file only keeps
    // the plain element form.
    qDebug() << "##### "
             << "ElementScan::toDomElement";
    return Element::toDomElement(doc, basePath);
}

// Nothing is read from the element; success is reported so that loading goes on.
bool ElementScan::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Q_UNUSED(doc)
    Q_UNUSED(element)
    Q_UNUSED(basePath)
    qDebug() << "##### "
             << "ElementScan::fromDomElement";
    return true;
}

// Shared with cleanProcessed: brings the layer choice and the distance range back to the settings,
// and leaves point size, patch sizes and background image as they are.
void ElementScan::readPanoramaDefaults()
{
    auto settings = ConfigFileHandler::getInstance("");
    panoLayerTypes = dataTypesToPanoLayers(
        settings->getQString("PanoramaRenderTypes", panoLayersToDataTypes(0x1300000)));
    scanRangeMin = settings->getDouble("PanoramaMinScanPointDistance", 0);
    scanRangeMax = settings->getDouble("PanoramaMaxScanPointDistance", 200);
}

bool ElementScan::cleanProcessed()
{
    // A virtual scan is marked as not imported after cleaning; other scans keep their status.
    if (isVirtual()) {
        regStatus |= REGSTATUS_UNIMPORTED;
    }
    readPanoramaDefaults();
    return false;
}

QList<std::shared_ptr<ElementFeature>> ElementScan::getFeatures() const
{
    QList<std::shared_ptr<ElementFeature>> result;
    for (const auto &c : children) {
        // Relies on the feature types having consecutive ids from SphereFeature to PlaneFeature. A
        // new type id placed in between would be let through to the cast below.
        if (!c || c->getType() < ElementType::SphereFeature ||
            c->getType() > ElementType::PlaneFeature) {
            continue;
        }
        if (auto feature = std::dynamic_pointer_cast<ElementFeature>(c)) {
            result.append(feature);
        }
    }
    return result;
}

// Names follow the table's order, not the numeric order of the bits: 0x44 gives "Registered
// Origin". A status holding just a bit that is not in the table gives an empty text.
QString ElementScan::getRegStatusText() const
{
    QString text;
    if (regStatus == 0) {
        text += "None ";
    }
    struct StatusName
    {
        int bit;
        const char *name;
    };
    static const StatusName names[] = {
        {REGSTATUS_DISABLED, "Disabled "},    {REGSTATUS_REGISTERED, "Registered "},
        {REGSTATUS_EXTERN, "Extern "},        {REGSTATUS_GPS, "GPS "},
        {REGSTATUS_ORIGIN, "Origin "},        {REGSTATUS_VIRTUAL, "Virtual "},
        {REGSTATUS_UNIMPORTED, "Unimported "}};
    for (const auto &n : names) {
        if (regStatus & n.bit) {
            text += n.name;
        }
    }
    // Compared as a whole value, so "Unused" appears when no other bit is set: 0x100 gives
    // "Unused", 0x104 gives "Registered".
    if (regStatus == REGSTATUS_UNUSED) {
        text += "Unused ";
    }
    return text.trimmed();
}

// A GPS position alone is not a pose: status 0x20 fails even with a motion, while 0x24 passes
// because of the Registered bit.
bool ElementScan::hasValidPose() const
{
    // Such a scan counts as posed whatever its motion and status are.
    if (!rectLinear) {
        return true;
    }
    constexpr int POSED =
        REGSTATUS_REGISTERED | REGSTATUS_EXTERN | REGSTATUS_ORIGIN | REGSTATUS_VIRTUAL;
    return !motion.empty() && (regStatus & POSED) != 0;
}

cv::Mat_<double> ElementScan::xyz2Image(cv::Mat_<double> &points)
{
    if (phiMap.empty() || thetaMap.empty()) {
        qWarning() << " No Phi/Theta Map";
        return cv::Mat_<double>();
    }
    if ((points.rows != 3 && points.rows != 4) || points.cols < 1) {
        qWarning() << Q_FUNC_INFO << "points need 3 or 4 rows, got" << points.rows << "x"
                   << points.cols;
        return cv::Mat_<double>();
    }
    const std::vector<double> phis = flatValues(phiMap);
    const std::vector<double> thetas = flatValues(thetaMap);
    // Row 1 of the result holds phi and row 2 theta, in radians. The clone keeps the conversion
    // away from the caller's matrix.
    const cv::Mat polar = cv::Points2Polar(cv::Mat(points.clone()));
    const double nan = std::numeric_limits<double>::quiet_NaN();

    cv::Mat_<double> result(2, points.cols);
    for (int i = 0; i < points.cols; ++i) {
        double phi = polar.at<double>(1, i);
        double theta = polar.at<double>(2, i);
        // Set first, so that each continue below leaves the point marked as having no pixel.
        result(0, i) = nan;
        result(1, i) = nan;
        // Must come before the loops: subtracting 2 pi from infinity leaves infinity, and the loop
        // would not end.
        if (!std::isfinite(phi) || !std::isfinite(theta)) {
            continue;
        }
        while (phi < 0) {
            phi += 2 * M_PI;
        }
        // Runs after the upward shift because a tiny negative phi plus 2 pi can round to exactly 2
        // pi; this brings it back to 0. Phi then lies in [0, 2 pi), for example -pi/2 becomes 3
        // pi/2.
        while (phi >= 2 * M_PI) {
            phi -= 2 * M_PI;
        }
        while (theta < 0) {
            theta += M_PI;
        }
        // Theta ends up in [0, pi], with pi itself allowed, unlike the upper end of phi.
        while (theta > M_PI) {
            theta -= M_PI;
        }
        // A point outside the raster has no pixel; column or row 0 would put
        // it onto a real pixel at the raster's edge.
        int index = 0;
        const double col = mapCoordinate(phis, phi, index);
        // The limit is colCount, not the length of the map: with 8000 columns, a coordinate of
        // 9000 from a longer map is rejected.
        if (col < 0 || col >= colCount) {
            logOutOfRange("X", col, phis, index, phi, theta);
            continue;
        }
        const double row = mapCoordinate(thetas, theta, index);
        if (row < 0 || row >= rowCount) {
            logOutOfRange("Y", row, thetas, index, phi, theta);
            continue;
        }
        result(0, i) = col;
        result(1, i) = row;
    }
    return result;
}

// Null entries are skipped. Status 0x4 counts and 0x84 does not, while an Unimported scan still
// counts.
int countUsableScans(QList<std::shared_ptr<ElementScan>> scans)
{
    int count = 0;
    for (const auto &scan : scans) {
        if (scan && (scan->getRegStatus() &
                     (REGSTATUS_DISABLED | REGSTATUS_UNUSED | REGSTATUS_VIRTUAL)) == 0) {
            ++count;
        }
    }
    return count;
}

// Looks for substrings, so separators and order do not matter and unknown words are ignored:
// "color,points" gives 0x1200000. An empty text gives 0, meaning no layer.
qint64 dataTypesToPanoLayers(QString text)
{
    qint64 layers = 0;
    if (text.contains("reflection")) {
        layers |= PANO_REFLECTION;
    }
    if (text.contains("color")) {
        layers |= PANO_COLOR;
    }
    if (text.contains("points")) {
        layers |= PANO_POINTS;
    }
    return layers;
}
