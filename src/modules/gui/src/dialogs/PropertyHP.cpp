/*
 * Gives height points a z taken from the elevation layer of an open layout view. The layer is
 * loaded into the view's image cache if it is not there yet. Each point is carried by its
 * element's pose into the layout's frame, divided by the tile resolution to get a pixel, and
 * sampled there. How the height was found, or that none was, is recorded in the point, and the new
 * position goes back through the inverse pose.
 */
#include "dialogs/PropertyHP.h"

#include "CImgCache.h"
#include "elements/ElementHeightPoint.h"
#include "elements/Elements.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>

#include <cmath>

namespace {

constexpr quint64 kElevMax = 256;
// Marks a pixel without a height. It is also handed to getRect as the fill value, so one
// comparison covers gaps in the layer and pixels beyond it.
constexpr double kNoData = -ktdefs::INFINITE_COORD;

// An element whose matrix is not 4x4 counts as unmoved and gets the identity. The conversion to
// double is needed because OpenCV does not multiply matrices of different depth, and the points
// are converted to double as well.
cv::Mat_<double> poseOf(const std::shared_ptr<Element> &elem)
{
    const cv::Mat m = elem->getProjectionMatrix();
    if (m.rows != 4 || m.cols != 4)
        return cv::Mat_<double>::eye(4, 4);
    cv::Mat_<double> pose;
    m.convertTo(pose, CV_64F);
    return pose;
}

} // namespace

bool PropHP::updateElevation(ProjectSession *session, QString layoutFile,
                             QList<std::shared_ptr<Element>> &points, bool removeInvalid)
{
    QCustomMdiSubWindow *window = session ? session->getManager()->getView(layoutFile) : nullptr;
    if (!window || points.isEmpty())
        return false;
    const std::shared_ptr<ZybFileHandler> zyb = window->zybHandler_;
    // The layer is made active before the import and before the tile resolution is read.
    if (!zyb || !zyb->setActiveLayerType(kElevMax)) {
        qDebug() << "No ELEVMAX Layer";
        return false;
    }
    const std::shared_ptr<CImgCache> cache = window->getImgCache();
    if (!cache)
        return false;
    if (!cache->hasLayer(kElevMax)) {
        TicTocHelper timer(QStringLiteral("Import Layer"));
        if (!cache->importZYBFile(zyb, kElevMax, true))
            return false;
    }
    const double res = zyb->getTileResolution();
    qDebug() << "PropHP::updateElevation"
             << "TileCache Max Layer: " << cache->hasLayer(kElevMax) << " Res: " << res;
    // Written as a negation so that NaN is refused together with zero and negative values; the
    // pixel positions are divided by this number.
    if (!(res > 0))
        return false;
    const QSize tileSize = cache->getTileSize(kElevMax);
    // A height tile that could not be read leaves its points marked as
    // without a height; said once for all of them.
    const CImgCache::FaultWatch watch(*cache);

    // Runs from the back because a point without a height may be removed at i; the indexes still
    // to be visited stay valid that way.
    for (int i = int(points.size()) - 1; i >= 0; --i) {
        QCoreApplication::processEvents();
        auto hp = std::dynamic_pointer_cast<ElementHeightPoint>(points.at(i));
        if (!hp || hp->getPoint3d().empty())
            continue;
        // The caller has to go on with the next point after this, since points[i] may be gone. The
        // stored position is not touched, and hp keeps the point alive after its removal.
        auto invalid = [&] {
            hp->setInterpolation(Invalid);
            if (removeInvalid)
                points.removeAt(i);
        };
        const cv::Mat_<double> P = poseOf(hp);
        cv::Mat_<double> point;
        hp->getPoint3d().reshape(1, 4).convertTo(point, CV_64F);
        cv::Mat_<double> q = P * point;
        const double x = q(0) / res;
        const double y = q(1) / res;
        // Rounds to the nearest pixel, halves upwards (10.5 gives 11, -0.5 gives 0), only to find
        // the tile. The sampling below uses the unrounded x and y.
        qint64 px = qint64(std::floor(x + 0.5));
        qint64 py = qint64(std::floor(y + 0.5));
        qint64 tx = 0, ty = 0;
        cache->toTileCoordinates(px, py, tx, ty, tileSize);
        if (!cache->hasTile(int(tx), int(ty), kElevMax)) {
            invalid();
            continue;
        }
        double z = 0;
        const double size = hp->getInterpolationSize();
        if (size > 0) {
            qDebug() << "Upate using Mean interpolation";
            hp->setInterpolation(Mean);
            // The window is made odd so that it has a centre pixel. A size of 0.07 at a resolution
            // of 0.02 gives 3.5, rounded up to 4 and then to 5, so h is 2 and the square reaches
            // two pixels to each side.
            int m = int(std::ceil(size / res));
            if (m % 2 == 0)
                ++m;
            const int h = (m - 1) / 2;
            cv::Mat square =
                cache->getRect(kElevMax, QRectF(x - h, y - h, m, m), false, cv::Scalar(kNoData));
            cv::Mat values;
            square.convertTo(values, CV_64F);
            z = values.empty() ? kNoData : cv::matrixMeanIgnore(values, kNoData);
            if (z == kNoData) {
                qDebug() << "Mean area no valid point";
                invalid();
                continue;
            }
        } else {
            bool ok = false;
            const double v = cache->getPixel(x, y, kElevMax, ok);
            hp->setInterpolation(None);
            if (ok && v != kNoData) {
                z = v;
            } else {
                hp->setInterpolation(Invalid);
                cv::Mat square = cache->getRect(kElevMax, QRectF(x - 5, y - 5, 11, 11), true,
                                                cv::Scalar(kNoData));
                if (square.empty()) {
                    qDebug() << "Extracted Rect is not valid (Point out of Bounds)";
                    invalid();
                    continue;
                }
                cv::Mat_<double> values;
                square.convertTo(values, CV_64F);
                int best = -1;
                // Searches the 11x11 square for the valid pixel with the smallest squared distance
                // from its centre, which lies at row 5, column 5. On a tie the first one in row
                // order stays, so (-1, 0) wins over (0, 1).
                for (int r = -5; r <= 5; ++r)
                    for (int c = -5; c <= 5; ++c) {
                        const int row = r + 5, col = c + 5;
                        if (row >= values.rows || col >= values.cols)
                            continue;
                        const double value = values(row, col);
                        if (value == kNoData)
                            continue;
                        const int dist = r * r + c * c;
                        if (best < 0 || dist < best) {
                            best = dist;
                            z = value;
                        }
                    }
                if (best < 0) {
                    // Nothing around it either: the point keeps the height it had.
                    invalid();
                    continue;
                }
                hp->setInterpolation(Nearest);
            }
        }
        // Only z changes in the layout's frame. After the inverse pose, all three stored
        // coordinates may differ if the element is tilted.
        q(2) = z;
        hp->setPoint3d(cv::Mat(cv::invertMotion(P) * q));
    }
    if (watch.errorCode() != 0)
        qWarning() << Q_FUNC_INFO << "the layout's heights could not all be read:"
                   << "points in their tiles are marked without one and keep the one they had";
    // Elements skipped above, being no height points or having no position, stay in the list and
    // count here too.
    return !points.isEmpty();
}
