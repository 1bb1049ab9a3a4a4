/*
 * Turns a raster layer of a section's layout into line elements of a vector drawing group. run()
 * loads the layout and a cache, then hands over to createContour or createVectorize according to
 * the element's type. Both ask tileRange for tile indices and resolution, push the tiles through
 * filters that pass their results on as cache layers, and give the traced lines to an update
 * method, which selects among them and adds them to the group. The layout, the cache and the
 * resolution are state of the one shared instance, so run() and tileRange have to set them before
 * the later steps read them.
 */
#include "VectorizerTask.h"

#include "CCommand.h"
#include "CFilterBinarizeContours.h"
#include "CFilterBinarizeWalls.h"
#include "CFilterConvert2Gray.h"
#include "CFilterFindMinMax.h"
#include "CFilterQuatize.h"
#include "CFilterVectorizeContours.h"
#include "CFilterVectorizeEdge.h"
#include "CFilterVectorizeWalls.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/vectorGeometry.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"
#include "projectfiles/ZybFileHandler.h"

#include <QColor>
#include <QCoreApplication>
#include <QDebug>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// Start value for the nearest-candidate search in updateVectorizerGroupLogic. It lies close to the
// largest double, so the first candidate within range replaces it.
constexpr double kNever = 1.6179238213760842e308;

QString insertText()
{
    return QCoreApplication::translate("VectorizerTask", "Insert lines");
}

// A homogeneous column (x, y, 0, 1): the trailing 1 lets a 4x4 matrix apply its translation, and z
// is 0 because the lines are traced in the plane.
cv::Mat positionOf(QPointF p)
{
    return (cv::Mat_<double>(4, 1) << p.x(), p.y(), 0.0, 1.0);
}

// Copies of a cv::Mat share one buffer, so the matrix is cloned; otherwise a write in place to one
// element's matrix could show up in the group's.
void takeGroupFrame(const std::shared_ptr<ElementVectorizerGroup> &group,
                    const std::shared_ptr<Element> &e)
{
    e->setProjection(group->getProjection());
    e->setProjectionMatrix(group->getProjectionMatrix().clone());
}

// Adds the given point objects themselves, not copies at the same place, so two lines handed the
// same point are joined there. The start goes in before the end.
std::shared_ptr<ElementVecLine> newLine(const std::shared_ptr<ElementVectorizerGroup> &group,
                                        const std::shared_ptr<ElementVecPoint> &start,
                                        const std::shared_ptr<ElementVecPoint> &end)
{
    auto line = std::make_shared<ElementVecLine>();
    takeGroupFrame(group, line);
    line->addChild(start);
    line->addChild(end);
    return line;
}

} // namespace

// Comparing squares avoids the root, so tolerance is in square units: 1e-8 accepts points closer
// than 1e-4. Points at (1, 1) and (1.00005, 1) give 2.5e-9 and match. The comparison is strict, so
// a tolerance of 0 finds nothing, not even an identical point.
std::shared_ptr<ElementVecPoint>
findNearPoint(cv::Mat position, QList<std::shared_ptr<ElementVecPoint>> points, double tolerance)
{
    const double x = position.at<double>(0), y = position.at<double>(1);
    for (int i = points.size() - 1; i >= 0; --i) {
        const cv::Mat p = points[i]->getPosition();
        const double dx = x - p.at<double>(0), dy = y - p.at<double>(1);
        if (tolerance > dx * dx + dy * dy)
            return points[i];
    }
    return nullptr;
}

VectorizerTask::VectorizerTask() = default;

VectorizerTask::~VectorizerTask() = default;

// call_once lets one thread build the instance while others wait for it. The constructor is
// private and out of reach for std::make_shared, hence the plain new.
std::shared_ptr<VectorizerTask> VectorizerTask::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<VectorizerTask> instance;
    std::call_once(once, [] { instance.reset(new VectorizerTask()); });
    return instance;
}

double VectorizerTask::getResolution()
{
    return resolution;
}

// tileRange overwrites this with the layout's own value, so a value set here lasts only until the
// next run gets that far.
void VectorizerTask::setResolution(double value)
{
    resolution = value;
}

// Failures inside the function given to runTask are reported by setErrorCode and an early return.
// A code set by one of the called methods is kept; the general one fills in only where none was
// set.
void VectorizerTask::run()
{
    runTask([this] {
        TicTocHelper timer(QStringLiteral("VectorizerTask::run"));
        // The local pointer keeps the element alive for the whole run, even if the member is
        // replaced meanwhile.
        const std::shared_ptr<Element> target = element;
        auto section =
            target ? std::dynamic_pointer_cast<ElementBaseSection>(target->getViewAbleParent())
                   : nullptr;
        zybFile = std::make_shared<ZybFileHandler>(QString());
        // The section is tested first because the layout path is read from it. A missing element
        // ends here too, since it leaves section null.
        if (!section || !zybFile->readXMLFile(section->getLayoutFile())) {
            qDebug() << "No Base Element or ZYB read failed";
            setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
            return;
        }
        imgCache = CImgCacheFactory::getInstance()->createCache();
        StatusSlaveHelper link(this, imgCache);
        quint64 layer = 0;
        auto contour = std::dynamic_pointer_cast<ElementContourVectorizer>(target);
        auto automatic = std::dynamic_pointer_cast<ElementAutoVectorizer>(target);
        // Class and declared type must agree. Past this chain at least one of the two pointers is
        // set, which the choice between the two create methods relies on.
        if (automatic && target->getType() == ElementType::AutoVectorizer) {
            layer = automatic->getLayerType();
            qDebug() << "*****auto vectorize layyer: " << ktdefs::layerTypeNames(layer);
        } else if (contour && target->getType() == ElementType::ContourVectorizer) {
            layer = contour->getLayerType();
        } else {
            qWarning() << Q_FUNC_INFO << "the element is no vectorizer";
            setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
            return;
        }
        // The layer is loaded before either create method starts, because tileRange refuses a
        // layer the cache does not hold.
        if (!imgCache->importZYBFile(zybFile, layer, true)) {
            qDebug() << " Error read zyb or elevation layer" << ktdefs::layerTypeNames(layer);
            setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
            return;
        }
        const bool done =
            automatic ? createVectorize(zybFile, automatic) : createContour(zybFile, contour);
        if (!done) {
            qDebug() << " Error create vectorize";
            // A stop is reported by the clean-up as an interruption; every
            // other failure leaves a code.
            if (!isTryStop() && !isError())
                setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
        }
    });
}

// Converts the area from metres to pixels and lets the cache turn it into tile indices. At 0.1 m
// per pixel an area 5 m wide becomes 50 pixels. Callers must not use the indices when this returns
// false.
bool VectorizerTask::tileRange(std::shared_ptr<ZybFileHandler> layout, quint64 layer, QRectF area,
                               qint64 &x0, qint64 &y0, qint64 &x1, qint64 &y1)
{
    // The layer has to be made active first, as getTileResolution below takes no layer argument.
    if (!layout->setActiveLayerType(layer)) {
        qDebug() << " Error read zyb or elevation layer";
        setErrorCode(ktdefs::STATUSERROR_LAYOUT);
        return false;
    }
    if (!imgCache->hasLayer(layer)) {
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        return false;
    }
    resolution = layout->getTileResolution();
    // The negated comparison refuses NaN along with zero and negative values; the division below
    // needs a positive number.
    if (!(resolution > 0)) {
        qWarning() << Q_FUNC_INFO << "layout layer without resolution";
        setErrorCode(ktdefs::STATUSERROR_LAYOUT);
        return false;
    }
    // No error code is set here when getArea fails; run() then supplies the general one.
    return imgCache->getArea(x0, y0, x1, y1, layer, cv::rectScaled(area, 1.0 / resolution));
}

// Looks at the direct parent only, so a group further up is not found. Callers just return on
// null, as the error code is already set.
std::shared_ptr<ElementVectorizerGroup> VectorizerTask::parentGroup(const Element &vectorizer)
{
    auto group = std::dynamic_pointer_cast<ElementVectorizerGroup>(vectorizer.getParent());
    if (!group) {
        qWarning() << Q_FUNC_INFO << "the vectorizer has no vector drawing as parent";
        setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
    }
    return group;
}

// Works in stages over one tile range: find the lowest height, quantise the heights into integer
// levels, then binarise, trace and insert level by level. Because each level is added as soon as
// it is traced, a stop or failure part way leaves the finished levels in the group although the
// method returns false.
bool VectorizerTask::createContour(std::shared_ptr<ZybFileHandler> layout,
                                   std::shared_ptr<ElementContourVectorizer> vectorizer)
{
    TicTocHelper timer(QStringLiteral("VectorizerTask::createContour"));
    const quint64 layer = vectorizer->getLayerType();
    const QRectF area = vectorizer->getSelectedArea();
    const auto group = parentGroup(*vectorizer);
    if (!group)
        return false;
    // An empty range until tileRange fills it, as the last index lies below the first.
    qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    if (!tileRange(layout, layer, area, x0, y0, x1, y1))
        return false;
    qDebug() << "--- ImgCache Info ---";
    qDebug() << "TC IsLayoutLayer: " << imgCache->hasLayer(ktdefs::TCL_LAYOUT);
    qDebug() << "TC IsMaxLayer   : " << imgCache->hasLayer(ktdefs::TCL_ELEVATION);
    qDebug() << "TC IsBinLayer   : " << imgCache->hasLayer(ktdefs::TCL_BINARY);
    qDebug() << "Perform Layer: " << ktdefs::layerTypeNames(layer);
    qDebug() << "Resolution: " << resolution;
    qDebug() << "Selected Area: " << area << " m";
    qDebug() << "Selected Area: " << cv::rectScaled(area, 1.0 / resolution) << " [px]";
    vectorizer->print(false);

    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    // The value that marks pixels without data. The filters are told to ignore it, since it could
    // otherwise become the minimum from which the levels are counted.
    const double noData = CImgCache::getDefaultIgnorer(layer);
    double minimum = 0;
    if (!isTryStop()) {
        auto minMax = std::make_shared<CFilterFindMinMax>(QStringLiteral("FindMinMax"));
        minMax->setSourceLayer(layer);
        minMax->setIgnorer(noData);
        TicTocHelper search(QStringLiteral("MinMaxSearch"));
        if (!minMax->compute(command))
            return false;
        minimum = minMax->getMin();
        search.setText(QStringLiteral("MinMaxSearch (%1->%2)")
                           .arg(minMax->getMin(), 0, 'g', -1)
                           .arg(minMax->getMax(), 0, 'g', -1));
    }
    auto quantise = std::make_shared<CFilterQuatize>(QStringLiteral("Quatize"));
    quantise->setSourceLayer(layer);
    quantise->setDestinationLayer(ktdefs::TCL_ELEVATIONMAXINTEGER);
    quantise->setIgnorer(noData);
    quantise->setTileRange(int(x0), int(y0), int(x1), int(y1));
    // Levels are counted from the lowest height plus the vectorizer's offset: a minimum of 102.3
    // and an offset of 0.2 put the origin at 102.5.
    quantise->setOffset(vectorizer->getContourOffset() + minimum);
    quantise->setStep(vectorizer->getContourStep());
    quantise->setSingleFill(true);
    quantise->setMedianFill(true);
    {
        // The block ends the link right after this filter's compute, before another filter gets
        // its own.
        StatusSlaveHelper link(this, quantise);
        if (!quantise->compute(command))
            return false;
    }
    qDebug() << "Levels: " << quantise->levels;

    // The levels use the TCL_BINARY layer in turn: the binarize filter writes it, the trace reads
    // it, and it is removed before the next level.
    for (int level : quantise->levels) {
        if (isTryStop())
            break;
        auto binarize = std::make_shared<CFilterBinarizeContours>(QString());
        binarize->setSourceLayer(ktdefs::TCL_ELEVATIONMAXINTEGER);
        binarize->setDestinationLayer(ktdefs::TCL_BINARY);
        binarize->setTileRange(int(x0), int(y0), int(x1), int(y1));
        binarize->setIgnorer(noData);
        binarize->setResolution(resolution);
        binarize->setLevel(level);
        bool ok;
        {
            StatusSlaveHelper link(this, binarize);
            ok = binarize->compute(command);
        }
        // The logged height is step times level, 1.5 for a step of 0.5 and level 3, without the
        // offset and minimum added above.
        qDebug() << "On Level: " << vectorizer->getContourStep() * level << " m";
        auto trace = std::make_shared<CFilterVectorizeContours>(QString());
        if (ok && !isTryStop()) {
            TicTocHelper timing(QStringLiteral("Filter Vectorizer"));
            trace->setSourceLayer(ktdefs::TCL_BINARY);
            trace->setDestinationLayer(ktdefs::TCL_BINARY);
            trace->setTileRange(int(x0), int(y0), int(x1), int(y1));
            trace->setResolution(resolution);
            trace->setElement(vectorizer);
            StatusSlaveHelper link(this, trace);
            ok = trace->compute(command);
        }
        // Removed before the result is looked at, so the layer is also gone on the failure and
        // stop paths.
        imgCache->removeTileLayer(ktdefs::TCL_BINARY);
        if (!ok) {
            qWarning() << Q_FUNC_INFO << "level" << level << "could not be traced";
            return false;
        }
        if (isTryStop())
            break;
        updateVectorizerGroupContour(group, trace->lines, area, level);
    }
    // False after a stop; run() tells that apart from a failure by asking isTryStop() itself.
    return !isTryStop();
}

// The stages are chained by cache layers: the source goes to TCL_GRAY, its edges to TCL_FILTER3,
// the thresholded edges to TCL_BINARY, and the trace reads that. Changing a destination layer
// means changing the next stage's source. A requested stop skips the remaining stages.
bool VectorizerTask::createVectorize(std::shared_ptr<ZybFileHandler> layout,
                                     std::shared_ptr<ElementAutoVectorizer> vectorizer)
{
    TicTocHelper timer(QStringLiteral("VectorizerTask::createVectorize"));
    const quint64 layer = vectorizer->getLayerType();
    const QRectF area = vectorizer->getSelectedArea();
    const auto group = parentGroup(*vectorizer);
    if (!group)
        return false;
    qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    if (!tileRange(layout, layer, area, x0, y0, x1, y1))
        return false;
    qDebug() << "--- ImgCache Info ---";
    qDebug() << "TC IsLayoutLayer: " << imgCache->hasLayer(ktdefs::TCL_LAYOUT);
    qDebug() << "TC IsGrayLayer  : " << imgCache->hasLayer(ktdefs::TCL_GRAY);
    qDebug() << "TC IsMaxLayer   : " << imgCache->hasLayer(ktdefs::TCL_ELEVATION);
    qDebug() << "TC IsBinLayer   : " << imgCache->hasLayer(ktdefs::TCL_BINARY);
    qDebug() << "Perform Layer   : " << ktdefs::layerTypeNames(layer);
    qDebug() << "Resolution      : " << resolution;
    qDebug() << "Selected Area   : " << area << " m"
             << "U/V: " << x0 << "->" << x1 << " " << y0 << "->" << y1;
    vectorizer->print(false);

    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    if (!isTryStop()) {
        TicTocHelper timing(QStringLiteral("Convert Gray"));
        auto gray = std::make_shared<CFilterConvert2Gray>(QStringLiteral("Convert2Gray"));
        gray->setSourceLayer(layer);
        gray->setDestinationLayer(ktdefs::TCL_GRAY);
        // The filter is told the paper's grey value: 255 for a white layout background, 0 for any
        // other colour.
        gray->setBackground(layout->getBackColor(false) == QColor(Qt::white) ? 255 : 0);
        if (!gray->compute(command))
            return false;
    }
    if (!isTryStop()) {
        CFilterVectorizeEdge edge{QStringLiteral("EdgeFilter")};
        edge.setSourceLayer(ktdefs::TCL_GRAY);
        edge.setDestinationLayer(ktdefs::TCL_FILTER3);
        if (!edge.compute(command))
            return false;
    }
    if (!isTryStop()) {
        TicTocHelper timing(QStringLiteral("Filter Binarize"));
        auto binarize = std::make_shared<CFilterBinarizeWalls>(QString());
        binarize->setSourceLayer(ktdefs::TCL_FILTER3);
        binarize->setDestinationLayer(ktdefs::TCL_BINARY);
        binarize->setTileRange(int(x0), int(y0), int(x1), int(y1));
        binarize->setIgnorer(CImgCache::getDefaultIgnorer(layer));
        // Layout images get limits of their own: 0 is the ignored value, and the threshold is
        // scaled to grey levels, so 0.5 gives 128. Other layers keep the ignored value set above.
        if (layer == ktdefs::TCL_LAYOUT) {
            binarize->setIgnorer(0);
            binarize->setThresholdLow(vectorizer->getBinThreshold() * 256);
            binarize->setThresholdHigh(255);
        }
        binarize->setResolution(resolution);
        StatusSlaveHelper link(this, binarize);
        if (!binarize->compute(command))
            return false;
    }
    auto trace = std::make_shared<CFilterVectorizeWalls>(QString());
    if (!isTryStop()) {
        TicTocHelper timing(QStringLiteral("Filter Vectorizer"));
        trace->setSourceLayer(ktdefs::TCL_BINARY);
        trace->setDestinationLayer(ktdefs::TCL_BINARY);
        trace->setTileRange(int(x0), int(y0), int(x1), int(y1));
        trace->setResolution(resolution);
        trace->setElement(vectorizer);
        StatusSlaveHelper link(this, trace);
        if (!trace->compute(command))
            return false;
    }
    // The last point at which a stop takes effect, with the group still untouched. The update
    // methods do not ask for one, so once started they go through all the lines.
    if (isTryStop()) {
        qDebug() << "Stop Requested";
        return false;
    }
    setStatus(QStringLiteral("Vectorize"), 5, 6);
    // The snapping distance is the diagonal of a square of five by five pixels: at 0.1 m per
    // pixel, 0.1 * 5 * 1.414 is about 0.71 m.
    if (vectorizer->isUpdateByLogic())
        updateVectorizerGroupLogic(group, trace->lines, area, vectorizer->getMinLineLength(),
                                   resolution * 5 * std::sqrt(2.0), vectorizer->getTargetLayer());
    else
        updateVectorizerGroup(group, trace->lines, area, vectorizer->getMinLineLength(),
                              vectorizer->getTargetLayer());
    qDebug() << "VectorizerGroup size: " << group->getChildList().size();
    // The group's area only grows here: united gives the rectangle around both, and a null
    // rectangle leaves the other as it is.
    group->setSelectedArea(area.united(group->getSelectedArea()));
    return true;
}

// Ends are shared through the local list of new points and not by searching the group, so the
// segments of one level join up but do not hook on to points of other levels or older drawings.
// That list is searched linearly, so the work grows with the square of the number of points.
void VectorizerTask::updateVectorizerGroupContour(std::shared_ptr<ElementVectorizerGroup> group,
                                                  QList<std::shared_ptr<ElementVecLine>> &lines,
                                                  QRectF area, double level)
{
    // The current layer is switched for the insertions and put back at the end. An early return in
    // between would leave the group on the contour layer, such as Contour_3 for level 3.
    const QString previous = group->getCurrentLayer();
    group->setCurrentLayer(QStringLiteral("Contour_%1").arg(level));
    QList<std::shared_ptr<ElementVecPoint>> made;
    auto pointAt = [&](const cv::Mat &position) {
        if (auto p = findNearPoint(position, made, 1e-8))
            return p;
        auto p = std::make_shared<ElementVecPoint>();
        takeGroupFrame(group, p);
        p->setPosition(position.clone());
        made << p;
        return p;
    };
    for (int i = 0; i < lines.size(); ++i) {
        setStatus(insertText(), float(i), float(lines.size()));
        const auto &line = lines[i];
        if (line->getLength() < 1e-8)
            continue;
        const QLineF l = line->get2dQLine();
        if (!area.contains(l.p1()) && !area.contains(l.p2()))
            continue;
        const auto start = pointAt(positionOf(l.p1()));
        const auto end = pointAt(positionOf(l.p2()));
        if (start == end) {
            qDebug() << "Ident Points";
            qDebug() << "Insert " << l.p1() << l.p2();
        }
        group->addChild(newLine(group, start, end));
    }
    group->setCurrentLayer(previous);
}

// A new point is not yet part of the group; it gets there with the line that the caller adds, and
// only then can a later search find it.
std::shared_ptr<ElementVecPoint>
VectorizerTask::groupPoint(std::shared_ptr<ElementVectorizerGroup> group, const cv::Mat &position)
{
    if (auto p = group->findPoint(position, true, 1e-4))
        return p;
    auto p = std::make_shared<ElementVecPoint>();
    takeGroupFrame(group, p);
    p->setPosition(position.clone());
    return p;
}

// Each accepted line is in the group before the next one is looked at, so later lines connect to
// the points of earlier ones. Reusing those points is also what lets lineExists recognise a line
// that is already drawn.
void VectorizerTask::updateVectorizerGroup(std::shared_ptr<ElementVectorizerGroup> group,
                                           QList<std::shared_ptr<ElementVecLine>> &lines,
                                           QRectF area, double minLength, QString layerName)
{
    TicTocHelper timer(QStringLiteral("UpdateVectorizerGroup"));
    for (int j = 0; j < lines.size(); ++j) {
        setStatus(insertText(), float(j), float(lines.size()));
        const auto &line = lines[j];
        if (line->getLength() < minLength)
            continue;
        const QLineF l = line->get2dQLine();
        // Stricter than for contours: a line that leaves the area is skipped whole, not clipped at
        // the border.
        if (!area.contains(l.p1()) || !area.contains(l.p2()))
            continue;
        const auto start = groupPoint(group, positionOf(l.p1()));
        const auto end = groupPoint(group, positionOf(l.p2()));
        if (group->lineExists(start, end)) {
            qDebug() << "Line already exists";
            continue;
        }
        auto made = newLine(group, start, end);
        group->addChild(made);
        // Set after addChild, so the given name stands whatever layer the group assigned on
        // insertion.
        made->setLayerName(layerName);
    }
}

// Each traced line gets up to two passes that look for the nearest candidate at a steep angle and
// move one end of each onto their crossing. Both partners change, so a line already in the group
// can be lengthened or shortened as well.
void VectorizerTask::updateVectorizerGroupLogic(std::shared_ptr<ElementVectorizerGroup> group,
                                                QList<std::shared_ptr<ElementVecLine>> &lines,
                                                QRectF area, double minLength, double distance,
                                                QString layerName)
{
    TicTocHelper timer(QStringLiteral("Update by Logic"));
    qDebug() << "Number Lines  : " << lines.size();
    qDebug() << "Distance      : " << distance;
    qDebug() << "MinLineLength : " << minLength;
    QList<std::shared_ptr<ElementVecLine>> candidates;
    for (const auto &e : group->getChildren(ElementType::VecLine, false))
        if (auto l = std::dynamic_pointer_cast<ElementVecLine>(e))
            candidates << l;
    for (int i = 0; i < lines.size(); ++i) {
        const auto &a = lines[i];
        // A line snaps at most twice; after its first snap it is examined
        // again as it now stands.
        bool insert = false;
        // With snaps at 0 a snap leaves insert false and the loop runs again; with snaps at 1 it
        // sets insert and the loop ends. A pass that finds no partner or no crossing sets insert
        // itself. Only the length and area check leaves with insert false, which drops the line.
        for (int snaps = 0; !insert; ++snaps) {
            setStatus(insertText(), float(i), float(lines.size()));
            const QLineF la = a->get2dQLine();
            // Tested on the second pass too, as the first snap may have shortened the line or
            // moved its end out of the area.
            if (a->getLength() < minLength || !area.contains(la.p1()) || !area.contains(la.p2()))
                break;
            std::shared_ptr<ElementVecLine> best;
            double bestValue = kNever;
            int bestK = -1;
            for (const auto &b : candidates) {
                const QLineF lb = b->get2dQLine();
                // Candidates at an angle between -70 and 70 degrees are passed over, so that
                // nearly parallel lines are not pulled together.
                if (lineAngleInRange(la, lb, -70, 70))
                    continue;
                // Lines that already meet need no corner. This also keeps the second pass from
                // picking the partner that the first one has just joined, leaving it to look for
                // another.
                if (la.p1() == lb.p1() || la.p1() == lb.p2() || la.p2() == lb.p1() ||
                    la.p2() == lb.p2())
                    continue;
                const cv::Mat d = endPointDistances(a, b);
                const int k = cv::matrixMinI(d);
                const double value = d.at<double>(k);
                // The limit is squared to match the entries of the distance matrix: 0.71 m gives
                // about 0.5. With equal values the later candidate wins because of the <=.
                if (k >= 1 && k <= 4 && value <= distance * distance && value <= bestValue) {
                    best = b;
                    bestValue = value;
                    bestK = k;
                }
            }
            QPointF p;
            // QLineF also delivers the crossing of the lines extended beyond their ends, so p may
            // lie outside both segments and an end can be drawn out to the corner as well as cut
            // back. Without a crossing the line goes in as it stands.
            if (!best || la.intersects(best->get2dQLine(), &p) == QLineF::NoIntersection) {
                insert = true;
                break;
            }
            // The index names the pair of ends, a's first: 1 is start and start, 2 start and end,
            // 3 end and start, 4 end and end. With a from (0, 0) to (4, 0) and best from (4.2,
            // 0.3) to (4.2, 3), index 3 moves a's end and best's start to (4.2, 0).
            if (bestK == 1 || bestK == 2)
                a->setStartPoint2d(p);
            else
                a->setEndPoint2d(p);
            if (bestK == 1 || bestK == 3)
                best->setStartPoint2d(p);
            else
                best->setEndPoint2d(p);
            insert = snaps >= 1;
        }
        if (!insert)
            continue;
        // Read again from the line, because la in the loop still holds the ends from before the
        // last snap.
        const QLineF l = a->get2dQLine();
        const auto start = groupPoint(group, positionOf(l.p1()));
        const auto end = groupPoint(group, positionOf(l.p2()));
        if (group->lineExists(start, end)) {
            qDebug() << "Line already exists";
            continue;
        }
        auto made = newLine(group, start, end);
        made->setLayerName(layerName);
        // From here on the next traced lines can close a corner with this one too.
        candidates << made;
        group->addChild(made);
        made->setLayerName(layerName);
    }
}
