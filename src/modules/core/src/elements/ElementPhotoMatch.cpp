/*
 * Fits a photo onto a layout and prepares the image that is drawn. Brightness and contrast rebuild
 * drawImage from the untouched rawImage, and cutting or fading then overwrites its alpha, so the
 * steps have to run in that order. The pixel positions in imagePoints and the layout positions in
 * handles share the ids of CORNER_IDS; computeHomography turns the pairs into the matrix that
 * getBoundingRect applies. Saving takes the projection matrix out of the layout corners, and
 * loading multiplies it back in before it computes the homography again.
 */
#include "elements/ElementPhotoMatch.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFileInfo>
#include <QLinearGradient>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

const int ElementPhotoMatch::CORNER_IDS[4] = {3, 2, 4, 5};

namespace {

// Both tag lists run parallel to CORNER_IDS: index 1 is the right upper corner with id 2.
// Reordering one of the three alone would store corners under the wrong names.
const char *const LAYOUT_TAGS[4] = {"LeftUpper", "RightUpper", "RightBottom", "LeftBottom"};
const char *const IMAGE_TAGS[4] = {"LeftUpperImage", "RightUpperImage", "RightBottomImage",
                                   "LeftBottomImage"};

// Checks the size alone. An unset, empty matrix fails, and the callers then work with the
// identity.
bool isMotion(const cv::Mat &m)
{
    return m.rows == 4 && m.cols == 4;
}

// Replaces the alpha of each target pixel by the blue channel of the mask; the old alpha is not
// blended in, so the last call wins. Both images need 32-bit pixels. Unscaled, the mask must be at
// least as large as the target; scaled, it must be 512 x 512 and is sampled without interpolation:
// in a target 1024 rows high, row 100 reads mask row 50.
void setAlphaFrom(QImage &target, const QImage &mask, bool scaled)
{
    const int w = target.width();
    const int h = target.height();
    for (int i = 0; i < h; ++i) {
        QRgb *line = reinterpret_cast<QRgb *>(target.scanLine(i));
        const int row = scaled ? std::min(511, int(512.0 / h * i)) : i;
        const QRgb *m = reinterpret_cast<const QRgb *>(mask.constScanLine(row));
        for (int j = 0; j < w; ++j) {
            // The 64-bit product avoids an overflow of int, which j * 512 would reach at j =
            // 4194304.
            const int col = scaled ? std::min(511, int(qint64(j) * 512 / w)) : j;
            line[j] = qRgba(qRed(line[j]), qGreen(line[j]), qBlue(line[j]), qBlue(m[col]));
        }
    }
}

} // namespace

ElementPhotoMatch::ElementPhotoMatch()
{
    type = ElementType::PhotoMatch;
    flags |= 0x200;
    // A square of 100 pixels stands in until corners are pinned. Loading also falls back on these
    // values for an image corner that the layout does not give.
    imagePoints.insert(3, QPointF(0, 0));
    imagePoints.insert(2, QPointF(100, 0));
    imagePoints.insert(4, QPointF(100, 100));
    imagePoints.insert(5, QPointF(0, 100));
    auto settings = ConfigFileHandler::getInstance();
    unit = ktdefs::unitFromString(settings->getQString("DXFUnit", "meter"));
    imageType = ktdefs::imageTypeFromString(settings->getQString("ImageType", "png"));
    setExportType(1, settings->getBool("WriteDXF", true));
    setExportType(0, settings->getBool("WriteDWG", true));
    setExportType(2, settings->getBool("WriteCollada", true));
    setExportType(13, settings->getBool("WriteXFile", false));
    setExportType(15, settings->getBool("Write3DS", false));
}

ElementPhotoMatch::~ElementPhotoMatch()
{
    rawImage.reset();
    drawImage.reset();
}

// Starts from rawImage on each call, so repeated changes do not add up. This also discards the
// alpha set by applyCut or applyFade, which must be applied again afterwards. Without a raw image
// the drawn one is dropped as well.
void ElementPhotoMatch::updateBrightnessContrast(double b, double c)
{
    TicTocHelper timing(QString("Update Bri/Cont %1 / %2").arg(b).arg(c));
    if (!rawImage) {
        drawImage.reset();
        return;
    }
    drawImage = std::make_shared<QImage>(rawImage->convertToFormat(QImage::Format_ARGB32));
    // Zero for both means gain 1 and offset 0, which would change no pixel.
    if (b == 0 && c == 0) {
        return;
    }
    // With b = 0.1 and c = 0.5 the gain is 2.25 and the offset 25.5: a channel of 100 becomes 250,
    // and one of 200 would reach 475.5 and is held at 255.
    const double gain = (c + 1) * (c + 1);
    const double offset = b * 255;
    auto channel = [&](int v) { return int(std::clamp(v * gain + offset, 0.0, 255.0)); };
    for (int i = 0; i < drawImage->height(); ++i) {
        // The non-const scanLine detaches drawImage from pixels it may still share with rawImage,
        // which therefore stays as loaded.
        QRgb *line = reinterpret_cast<QRgb *>(drawImage->scanLine(i));
        for (int j = 0; j < drawImage->width(); ++j) {
            const QRgb p = line[j];
            line[j] = qRgba(channel(qRed(p)), channel(qGreen(p)), channel(qBlue(p)), qAlpha(p));
        }
    }
}

// Makes the drawn image opaque inside the four image points and transparent outside, by painting
// the quadrilateral white on an empty mask. Switched off, the mask is white throughout and the
// whole photo becomes opaque, which also removes an earlier fade.
void ElementPhotoMatch::applyCut(bool on)
{
    if (!drawImage || drawImage->isNull()) {
        return;
    }
    QImage mask(drawImage->size(), QImage::Format_ARGB32);
    mask.fill(on ? Qt::transparent : Qt::white);
    if (on) {
        QPolygonF quad;
        // CORNER_IDS runs around the outline; in another order the edges could cross and the
        // odd-even fill would leave part of the photo out.
        for (int id : CORNER_IDS) {
            quad << imagePoints.value(id);
        }
        quad << imagePoints.value(CORNER_IDS[0]);
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawPolygon(quad, Qt::OddEvenFill);
    }
    setAlphaFrom(*drawImage, mask, false);
}

// Fades the alpha towards the border. The mask has a fixed size and is stretched over the photo,
// so the faded strip is a share of each side: f = 0.25 gives g = 64 of 512 steps, which is 125
// pixels of a photo 1000 wide. At f = 1 the opposite ramps meet in the middle.
void ElementPhotoMatch::applyFade(double f)
{
    if (!drawImage || drawImage->isNull()) {
        return;
    }
    // No fade still has to write the alpha, or an earlier fade would remain. It makes a cut photo
    // opaque again too.
    if (f == 0) {
        QImage opaque(drawImage->size(), QImage::Format_ARGB32);
        opaque.fill(Qt::white);
        setAlphaFrom(*drawImage, opaque, false);
        return;
    }
    const double g = f * 256;
    // Two 512 x 512 ramps, across and down, multiplied: the border fades out
    // over g of the 512 steps on every side.
    QImage across(512, 512, QImage::Format_ARGB32);
    QImage down(512, 512, QImage::Format_ARGB32);
    across.fill(Qt::white);
    down.fill(Qt::white);
    {
        QPainter painter(&across);
        painter.setPen(Qt::NoPen);
        QLinearGradient left(0, 0, g, 0);
        left.setColorAt(0, Qt::black);
        left.setColorAt(1, Qt::white);
        painter.fillRect(QRectF(0, 0, int(g), 512), left);
        QLinearGradient right(512 - g, 0, 513, 0);
        right.setColorAt(0, Qt::white);
        right.setColorAt(1, Qt::black);
        // The extra step in the width makes up for the truncated start: g = 10.5 starts at 501 and
        // is 11 wide, which reaches 512 and leaves no unshaded column at the edge.
        painter.fillRect(QRectF(int(512 - g), 0, int(g + 1), 512), right);
    }
    {
        QPainter painter(&down);
        painter.setPen(Qt::NoPen);
        QLinearGradient top(0, 0, 0, g);
        top.setColorAt(0, Qt::black);
        top.setColorAt(1, Qt::white);
        painter.fillRect(QRectF(0, 0, 512, int(g)), top);
        QLinearGradient bottom(0, 512 - g, 0, 513);
        bottom.setColorAt(0, Qt::white);
        bottom.setColorAt(1, Qt::black);
        painter.fillRect(QRectF(0, int(512 - g), 512, int(g + 1)), bottom);
    }
    QImage product(512, 512, QImage::Format_ARGB32);
    for (int i = 0; i < 512; ++i) {
        const QRgb *a = reinterpret_cast<const QRgb *>(across.constScanLine(i));
        const QRgb *b = reinterpret_cast<const QRgb *>(down.constScanLine(i));
        QRgb *p = reinterpret_cast<QRgb *>(product.scanLine(i));
        for (int j = 0; j < 512; ++j) {
            // Multiplying lets both ramps act in the corners: two half values of 128 give 64. The
            // blue channel is the one that setAlphaFrom reads.
            p[j] = qRgba(qRed(a[j]) * qRed(b[j]) / 255, qGreen(a[j]) * qGreen(b[j]) / 255,
                         qBlue(a[j]) * qBlue(b[j]) / 255, qAlpha(a[j]) * qAlpha(b[j]) / 255);
        }
    }
    setAlphaFrom(*drawImage, product, true);
}

// Needs the four corners in handles. When one is missing or the points give no 3 x 3 result, a
// warning is written and the previous homography stays in force.
void ElementPhotoMatch::computeHomography()
{
    cv::Mat src[4], dst[4];
    for (int i = 0; i < 4; ++i) {
        const int id = CORNER_IDS[i];
        const QPointF p = imagePoints.value(id);
        src[i] = (cv::Mat_<double>(3, 1) << p.x(), p.y(), 1);
        cv::Mat l = handles.value(id);
        // A missing id gives an empty matrix with total 0, which the check below catches. A
        // missing image point, by contrast, counts as (0, 0).
        if (l.total() < 2) {
            qWarning() << Q_FUNC_INFO << "layout corner" << id << "is missing";
            return;
        }
        l.convertTo(dst[i], CV_64F);
    }
    const cv::Mat h = cv::homographyFrom4Points(src[0], src[1], src[2], src[3], dst[0], dst[1],
                                                dst[2], dst[3], true);
    if (h.rows == 3 && h.cols == 3) {
        homography = h;
    } else {
        qWarning() << Q_FUNC_INFO << "the four corners give no homography";
    }
}

// Maps the corners of the whole photo, not of the cut region, and takes the smallest and largest
// coordinates. With a homography that just scales by 0.01, a photo of 2000 x 1000 pixels covers 20
// x 10 layout units.
QRectF ElementPhotoMatch::getBoundingRect()
{
    if (!drawImage || drawImage->isNull() || homography.rows != 3 || homography.cols != 3) {
        return QRectF();
    }
    const double w = drawImage->width();
    const double h = drawImage->height();
    const double xs[4] = {0, w, w, 0};
    const double ys[4] = {0, 0, h, h};
    cv::Mat H;
    homography.convertTo(H, CV_64F);
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int i = 0; i < 4; ++i) {
        const cv::Mat q = H * (cv::Mat_<double>(3, 1) << xs[i], ys[i], 1);
        // The mapped point is homogeneous; under a perspective its third component differs from
        // corner to corner and has to be divided out.
        const double x = q.at<double>(0) / q.at<double>(2);
        const double y = q.at<double>(1) / q.at<double>(2);
        // The first corner sets the limits, so the origin does not slip into the rectangle through
        // the zero start values.
        minX = i == 0 ? x : std::min(minX, x);
        maxX = i == 0 ? x : std::max(maxX, x);
        minY = i == 0 ? y : std::min(minY, y);
        maxY = i == 0 ? y : std::max(maxY, y);
    }
    return QRectF(QPointF(minX, minY), QPointF(maxX, maxY)).normalized();
}

void ElementPhotoMatch::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
        ElementProcessable::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug().noquote() << "ImagePath   : " + imagePath;
    qDebug() << "Transparency: " << transparency;
    qDebug() << "Fade        : " << fade;
    qDebug() << "Brightness  : " << brightness;
    qDebug() << "Contrast    : " << contrast;
    qDebug() << "HandelMode  : " << handleMode;
    qDebug().noquote() << "ImageExt    : " + ktdefs::imageType2QString(imageType);
    if (rawImage) {
        qDebug() << "Raw ImageSize   : " << rawImage->width() << " x " << rawImage->height();
    }
    if (drawImage) {
        qDebug() << "Draw ImageSize   : " << drawImage->width() << " x " << drawImage->height();
    }
    for (int i = 0; i < 4; ++i) {
        qDebug().noquote() << QString("N%1          : ").arg(i + 1) << handles.value(CORNER_IDS[i]);
    }
    for (int i = 0; i < 4; ++i) {
        qDebug().noquote() << QString("I%1          : ").arg(i + 1)
                           << imagePoints.value(CORNER_IDS[i]);
    }
    qDebug() << "HomoGraphy  : " << homography;
}

// Images and matrices are copied in depth, because shared pointers and cv::Mat would otherwise
// leave both elements working on the same data.
void ElementPhotoMatch::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    ElementProcessable::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementPhotoMatch>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setImagePath(imagePath);
    other->setCut(cut);
    other->setTransparency(transparency);
    other->setFade(fade);
    other->setBrightness(brightness);
    other->setContrast(contrast);
    other->setHandleMode(handleMode);
    other->setHomography(homography.clone());
    other->setImageType(imageType);
    other->rawImage = rawImage ? std::make_shared<QImage>(rawImage->copy()) : nullptr;
    other->drawImage = drawImage ? std::make_shared<QImage>(drawImage->copy()) : nullptr;
    // Inserting replaces handles with the same id; others that the target already has remain.
    for (auto it = handles.cbegin(); it != handles.cend(); ++it) {
        other->handles.insert(it.key(), it.value().clone());
    }
    other->imagePoints = imagePoints;
}

QDomElement ElementPhotoMatch::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "photomatch");
    QDomElement process = writeProcess(doc, basePath);
    process.setAttribute("cut", ktdefs::bool2QString(cut));
    process.setAttribute("scaler", ktdefs::bool2QString(scaler));
    e.appendChild(process);

    QDomElement geometry = doc.createElement("Geometry");
    geometry.setAttribute("transparency", transparency);
    geometry.setAttribute("fade", fade);
    geometry.setAttribute("brightness", brightness);
    geometry.setAttribute("contrast", contrast);
    if (!imagePath.isEmpty()) {
        QString path = imagePath;
        if (!absolutePaths) {
            path = QFileInfo(basePath).dir().relativeFilePath(path);
        }
        QDomElement file = doc.createElement("FilePath");
        file.appendChild(doc.createTextNode(path));
        geometry.appendChild(file);
    }
    // The corners are stored without the projection matrix. If it shifts by 10 in x, a corner at x
    // = 12 is written as 2, and fromDomElement adds the 10 again.
    cv::Mat inverse = cv::Mat::eye(4, 4, CV_64F);
    if (isMotion(projectionMatrix)) {
        cv::invertMotion(projectionMatrix, false).convertTo(inverse, CV_64F);
    }
    for (int i = 0; i < 4; ++i) {
        const cv::Mat l = handles.value(CORNER_IDS[i]);
        if (l.rows != 4 || l.cols != 1) {
            qWarning() << Q_FUNC_INFO << "layout corner" << LAYOUT_TAGS[i] << "is missing";
            // The other corners are still written, but fromDomElement refuses a layout that lacks
            // one of the four.
            continue;
        }
        cv::Mat p;
        l.convertTo(p, CV_64F);
        geometry.appendChild(matToDomElement(doc, LAYOUT_TAGS[i], inverse * p));
    }
    for (int i = 0; i < 4; ++i) {
        geometry.appendChild(
            pointToDomElement(doc, IMAGE_TAGS[i], imagePoints.value(CORNER_IDS[i])));
    }
    e.appendChild(geometry);

    QDomElement exp = writeExportTypes(doc);
    exp.setAttribute("unit", ktdefs::unit2QString(ktdefs::UNITS(unit), 1));
    exp.setAttribute("extension", ktdefs::imageType2QString(imageType));
    // An index outside the list is written as the first entry, the same one that loading picks for
    // an unknown name.
    exp.setAttribute("extra", ktdefs::FORCE_PROJECTIONS.value(forceProjection,
                                                              ktdefs::FORCE_PROJECTIONS.first()));
    e.appendChild(exp);
    return e;
}

// Returns false when "Process", "Geometry" or a layout corner is missing. Values read up to that
// point stay set, so after a failure the element may be partly loaded.
bool ElementPhotoMatch::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement process = element.firstChildElement("Process");
    const QDomElement geometry = element.firstChildElement("Geometry");
    if (process.isNull() || geometry.isNull()) {
        return false;
    }
    readProcess(process, basePath);
    scaler = ktdefs::stringToBool(process.attribute("scaler", "false"));
    cut = ktdefs::stringToBool(process.attribute("cut", "false"));
    transparency = geometry.attribute("transparency", "0.5").toDouble();
    fade = geometry.attribute("fade", "0.0").toDouble();
    brightness = geometry.attribute("brightness", "0.0").toDouble();
    contrast = geometry.attribute("contrast", "0.0").toDouble();

    const QDomElement file = geometry.firstChildElement("FilePath");
    if (!file.isNull()) {
        const QString path = ktdefs::absPath(basePath, file.text().trimmed());
        // The path is kept even while the photo is missing, so that saving the
        // layout again does not lose it.
        imagePath = path;
        QImage photo;
        if (QFileInfo::exists(path) && photo.load(path)) {
            rawImage = std::make_shared<QImage>(photo.convertToFormat(QImage::Format_ARGB32));
            // The colours come first, since this call rebuilds drawImage and resets its alpha. Cut
            // and fade both overwrite the alpha, so the fade is left out when the photo is cut.
            updateBrightnessContrast(brightness, contrast);
            applyCut(cut);
            if (!cut) {
                applyFade(fade);
            }
        }
        qDebug() << "ElementPhotoMatch::fromDomElement"
                 << " Parse ImagePath: " << path;
    }

    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
    if (isMotion(projectionMatrix)) {
        projectionMatrix.convertTo(pose, CV_64F);
    }
    // Collected before handles is touched, so that a missing corner leaves the existing handles as
    // they were.
    cv::Mat corners[4];
    for (int i = 0; i < 4; ++i) {
        const cv::Mat m = ktdefs::parseMat(geometry.firstChildElement(LAYOUT_TAGS[i]));
        if (m.rows != 4 || m.cols != 1) {
            qWarning() << Q_FUNC_INFO << "layout corner" << LAYOUT_TAGS[i] << "is missing";
            return false;
        }
        corners[i] = pose * m;
    }
    cv::Mat centre = cv::Mat::zeros(4, 1, CV_64F);
    for (int i = 0; i < 4; ++i) {
        handles[CORNER_IDS[i]] = corners[i];
        // Dividing each corner by 4 keeps the homogeneous component right: four times 0.25 adds up
        // to 1. Corners at x = 0, 4, 4 and 0 give a centre at x = 2.
        centre += corners[i] / 4.0;
    }
    handles[1] = centre;
    for (int i = 0; i < 4; ++i) {
        const cv::Mat_<double> m = ktdefs::parseMat(geometry.firstChildElement(IMAGE_TAGS[i]));
        // Unlike a layout corner, a missing image corner does not stop the loading.
        if (m.total() >= 2) {
            imagePoints[CORNER_IDS[i]] = QPointF(m(0), m(1));
        } else {
            qWarning() << Q_FUNC_INFO << "image corner" << IMAGE_TAGS[i] << "is missing; it keeps"
                       << imagePoints.value(CORNER_IDS[i]);
        }
    }
    // Has to follow both loops, as it reads handles and imagePoints.
    computeHomography();

    // Without an "Export" node the unit, image type and export types keep their current values,
    // while the forced projection is looked up as "none".
    const QDomElement exp = element.firstChildElement("Export");
    if (!exp.isNull()) {
        readExportTypes(exp);
        unit = ktdefs::unitFromString(exp.attribute("unit", "meter"));
        imageType = ktdefs::imageTypeFromString(exp.attribute("extension", "png"));
    }
    // The index must stay within the list: an unknown name counts as none.
    forceProjection =
        std::max(0, int(ktdefs::FORCE_PROJECTIONS.indexOf(exp.attribute("extra", "none"))));
    return true;
}
