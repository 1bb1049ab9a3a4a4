/*
 * Pairs features of two elements by name, gives found features unique names, logs relative poses
 * and supplies checkerboards with a normal taken from the scan file. The functions are static and
 * share no state; they work on the elements handed in, and two of them write to those:
 * makeUniqueFeatures sets names and deriveBoardNormals sets normals. deriveBoardNormals goes from
 * a board's image rectangle to a block of scan points, packs the valid ones into a 4 x n matrix
 * and leaves the plane fit and the choice of sign to boardNormal.
 */
#include "ConstellationFeatures.h"

#include "FeatureFindTask.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QMap>
#include <QRect>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Feature status bit tested by makeUniqueFeatures: a feature that carries it keeps its name and
// blocks that name for the others.
constexpr int kStatusManual = 0x4;
// Range noise of a board's points (metres) and the squared multiple of it
// beyond which a point of the patch (the plate's edge, what lies behind it)
// takes no part in the board's plane.
constexpr double kBoardPointStd = 0.0025;
// Being squared, 9 stands for 3 times the noise: points more than about 7.5 mm off the plane drop
// out.
constexpr double kBoardOutlierFactor = 9.0;

// The map's sorted keys give getCommonFeatures its order. insert replaces an entry of the same
// name, so the order of the kinds decides: a plane named like a point takes the point's place. A
// null element yields an empty map and so no pairs.
QMap<QString, std::shared_ptr<ElementFeature>> featuresByName(const std::shared_ptr<Element> &e)
{
    QMap<QString, std::shared_ptr<ElementFeature>> map;
    if (!e) {
        return map;
    }
    for (int type : {ElementType::PointFeature, ElementType::SphereFeature,
                     ElementType::TargetFeature, ElementType::PlaneFeature}) {
        for (const auto &child : e->getChildren(type, false)) {
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(child)) {
                map.insert(f->getName(), f);
            }
        }
    }
    return map;
}

void printMotion(const cv::Mat &M, std::shared_ptr<ElementScan> from,
                 std::shared_ptr<ElementScan> to)
{
    cv::printMatrix(cv::motion2Params(M).t(),
                    QString("Scan: %1 %2 - %3 -> %4")
                        .arg(from->getScanID())
                        .arg(to->getScanID())
                        .arg(from->getName(), to->getName()),
                    16);
}

} // namespace

ConstellationFeatures::FeaturePairs
ConstellationFeatures::getCommonFeatures(std::shared_ptr<Element> a, std::shared_ptr<Element> b)
{
    const auto mapA = featuresByName(a);
    const auto mapB = featuresByName(b);
    FeaturePairs pairs;
    for (auto it = mapA.cbegin(); it != mapA.cend(); ++it) {
        const auto other = mapB.constFind(it.key());
        if (other != mapB.cend()) {
            pairs.append({it.value(), other.value()});
        }
    }
    return pairs;
}

void ConstellationFeatures::makeUniqueFeatures(std::shared_ptr<Element> root)
{
    TicTocHelper timer("Make Unique Features");
    if (!root) {
        return;
    }
    QList<std::shared_ptr<ElementFeature>> features;
    for (int type :
         {ElementType::PointFeature, ElementType::TargetFeature, ElementType::SphereFeature}) {
        for (const auto &child : root->getChildren(type, true)) {
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(child)) {
                features.append(f);
            }
        }
    }
    // The manual names must be complete before the first new name is given, or a new name could
    // equal one found later. The walk runs backwards so that removeAt does not shift the indices
    // still to come.
    QSet<QString> reserved;
    for (int i = features.size() - 1; i >= 0; --i) {
        if (features[i]->getStatus() & kStatusManual) {
            reserved.insert(features[i]->getName());
            features.removeAt(i);
        }
    }
    // One counter serves the three kinds, so a number is not used twice even under another prefix.
    // The list is walked from its end, where the spheres stand: two spheres and a target become
    // S1001, S1002 and T1003. If T1003 is held by a manual feature, the target becomes T1004.
    int counter = 1001;
    for (int i = features.size() - 1; i >= 0; --i) {
        const auto &f = features[i];
        const char *prefix = f->getType() == ElementType::SphereFeature   ? "S%1"
                             : f->getType() == ElementType::TargetFeature ? "T%1"
                                                                          : "P%1";
        QString name;
        do {
            name = QString(prefix).arg(counter++);
        } while (reserved.contains(name));
        f->setName(name);
    }
}

void ConstellationFeatures::printRelativeMotions(QList<std::shared_ptr<Element>> scans)
{
    for (int a = 0; a < scans.size(); ++a) {
        for (int b = a + 1; b < scans.size(); ++b) {
            auto scanA = std::dynamic_pointer_cast<ElementScan>(scans[a]);
            auto scanB = std::dynamic_pointer_cast<ElementScan>(scans[b]);
            if (!scanA || !scanB || scanA->getMotion().empty() || scanB->getMotion().empty()) {
                continue;
            }
            // A motion takes scan coordinates to the common frame, so A's motion followed by the
            // inverse of B's takes coordinates of scan A to those of scan B.
            const cv::Mat M = cv::invertMotion(scanB->getMotion()) * scanA->getMotion();
            printMotion(M, scanA, scanB);
            printMotion(cv::invertMotion(M), scanB, scanA);
        }
    }
}

cv::Mat ConstellationFeatures::boardNormal(const cv::Mat_<double> &points)
{
    if (points.rows < 4 || points.cols < MinBoardPoints) {
        return cv::Mat();
    }
    cv::Mat plane, covariance;
    if (!FeatureFindTask::fitPlanePoints(points, kBoardPointStd, kBoardOutlierFactor, plane,
                                         covariance) ||
        plane.total() < 4) {
        return cv::Mat();
    }
    cv::Mat_<double> p;
    plane.reshape(1, 4).convertTo(p, CV_64F);
    const double length = std::sqrt(p(0) * p(0) + p(1) * p(1) + p(2) * p(2));
    // Written as a negated comparison so that a NaN length is rejected too; dividing by zero or
    // NaN below would give a useless normal.
    if (!(length > 0.0) || !std::isfinite(length)) {
        return cv::Mat();
    }
    // The plane's d <= 0 puts its normal away from the origin; a board is
    // seen from its front.
    const double s = (p(3) <= 0.0 ? -1.0 : 1.0) / length;
    // Example: the plane (0, 0, 2, -6), which is z = 3, has length 2 and d < 0, so s = -0.5 and
    // the normal is (0, 0, -1), pointing from the board back to the origin. The last entry is 0
    // because a direction must not take up the shift of a pose.
    return cv::Mat(cv::Matx41d(s * p(0), s * p(1), s * p(2), 0.0));
}

int ConstellationFeatures::deriveBoardNormals(const std::shared_ptr<ElementScan> &scan,
                                              const QString &vyxPath)
{
    if (!scan || vyxPath.isEmpty()) {
        return 0;
    }
    // The boards are gathered before the file is opened, so a scan whose boards have their normals
    // already costs no file access.
    QList<std::shared_ptr<ElementTargetFeature>> boards;
    for (const auto &child : scan->getChildren(ElementType::TargetFeature, false)) {
        auto board = std::dynamic_pointer_cast<ElementTargetFeature>(child);
        if (board && board->getNormal().empty() && board->getProjectRect().isValid()) {
            boards.append(board);
        }
    }
    if (boards.isEmpty()) {
        return 0;
    }
    vyx::VYXReader reader;
    if (!reader.open(vyxPath)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << vyxPath << "for the normals of"
                   << boards.size() << "boards of scan" << scan->getName();
        return 0;
    }
    reader.setDataTypes({1, 2, 3, 8});
    int derived = 0;
    for (const auto &board : boards) {
        // The rectangle is in the panorama's pixels, columns and rows of the
        // scan file as the feature finder read them.
        const QRect box = board->getProjectRect().toAlignedRect();
        // Rounds outwards, so pixels the rectangle covers in part are read as well.
        if (box.width() <= 0 || box.height() <= 0) {
            continue;
        }
        const std::shared_ptr<vyx::ScanLineBlock> block = reader.getVYXBlock(QRectF(box));
        if (!block || block->X.empty() || block->Y.empty() || block->Z.empty() ||
            block->valid.empty()) {
            continue;
        }
        // The block may be smaller than the box asked for; the smallest size keeps r and c inside
        // each of the matrices read below.
        const int rows = std::min(
            {block->X.rows, block->Y.rows, block->Z.rows, block->valid.rows, box.height()});
        const int cols =
            std::min({block->X.cols, block->Y.cols, block->Z.cols, block->valid.cols, box.width()});
        std::vector<cv::Vec4d> found;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (block->valid(r, c)) {
                    found.emplace_back(block->X(r, c), block->Y(r, c), block->Z(r, c), 1.0);
                }
            }
        }
        // One column per valid point. With few or no valid points the matrix is simply narrow, and
        // boardNormal answers with an empty normal that leaves the board as it was.
        cv::Mat_<double> points(4, int(found.size()));
        for (int i = 0; i < points.cols; ++i) {
            for (int k = 0; k < 4; ++k) {
                points(k, i) = found[size_t(i)][k];
            }
        }
        const cv::Mat normal = boardNormal(points);
        if (!normal.empty()) {
            board->setNormal(normal);
            ++derived;
        }
    }
    return derived;
}
