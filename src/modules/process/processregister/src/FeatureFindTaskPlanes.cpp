#include "FeatureFindTask.h"

#include "CCommand.h"
#include "CFilterExtractPlanes.h"
#include "CFilterFeature.h"
#include "CImgCache.h"
#include "OpenProject.h"
#include "Patchlet.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/numerichelp.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <unordered_set>
#include <vector>

namespace {

// Points beyond this many are thinned to a random subset.
constexpr int kMaxFitPoints = 10000;
constexpr int kMaxIterations = 10;
// A fit whose variance factor exceeds this did not find a plane.
constexpr double kMaxVarianceFactor = 100.0;
// Unit-normal pseudo-observation: a standard deviation of 1e-4.
constexpr double kNormalConstraintVariance = 1e-8;

// A generator for the random draws of one plane fit, seeded from its
// points: a fit gives the same plane whenever it gets the same points, on
// whichever thread and after whatever other fits it runs.
std::mt19937 planeGenerator(const cv::Mat_<double> &P)
{
    quint32 seed = 0x9e3779b9u ^ quint32(P.cols);
    if (P.cols > 0 && P.rows >= 3) {
        for (int k = 0; k < 3; ++k) {
            const double v = P(k, 0) * 1e3 + P(k, P.cols - 1) * 1e6;
            seed = seed * 2654435761u ^ quint32(std::llround(std::fmod(std::abs(v), 4e9)));
        }
    }
    return std::mt19937(seed);
}

// n distinct columns of P, in the order the partial shuffle draws them.
cv::Mat_<double> randomColumns(const cv::Mat_<double> &P, int n)
{
    std::mt19937 generator = planeGenerator(P);
    std::vector<int> index(size_t(P.cols));
    std::iota(index.begin(), index.end(), 0);
    cv::Mat_<double> result(P.rows, n);
    for (int i = 0; i < n; ++i) {
        std::uniform_int_distribution<int> pick(i, P.cols - 1);
        std::swap(index[size_t(i)], index[size_t(pick(generator))]);
        P.col(index[size_t(i)]).copyTo(result.col(i));
    }
    return result;
}

} // namespace

namespace {

// The margins the normals' blocks of each row of blocks last needed, the
// first margins of the next: the rows' windows are alike along them, and a
// block read again for wider margins costs its read and its tangents twice.
class RowMargins
{
public:
    explicit RowMargins(int rows, int margin) : m_x(size_t(rows) + 1), m_y(size_t(rows) + 1)
    {
        for (size_t r = 0; r < m_x.size(); ++r) {
            m_x[r] = margin;
            m_y[r] = margin;
        }
    }
    void get(int row, int &x, int &y) const
    {
        x = m_x[at(row)];
        y = m_y[at(row)];
    }
    void widen(int row, int x, int y)
    {
        widen(m_x[at(row)], x);
        widen(m_y[at(row)], y);
    }

private:
    size_t at(int row) const { return std::min(size_t(std::max(row, 0)), m_x.size() - 1); }
    static void widen(std::atomic<int> &need, int margin)
    {
        for (int was = need.load(); margin > was && !need.compare_exchange_weak(was, margin);)
            ;
    }
    std::vector<std::atomic<int>> m_x, m_y;
};

// The tiles whose distances the blocks made.
class DoneTiles
{
public:
    void add(int x, int y)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.insert(CImgCache::tileKey(x, y));
    }
    bool has(int x, int y)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done.count(CImgCache::tileKey(x, y)) > 0;
    }

private:
    std::mutex m_mutex;
    std::unordered_set<qint64> m_done;
};

// The cells' normals and points made from the points as the cells read
// them, block by block, and the distances of each tile with its first
// block: one pass over the points, which under a tile budget are read back
// from their swap files once, where the distance layer, the normal layer
// and the cells each read them back, and the normal layer (12 bytes a
// pixel) was written out for the cells to read it back.
CFilterExtractPlanes::CellSource
pointSource(const std::shared_ptr<CFilterCreateDepth> &depth,
            const std::shared_ptr<CFilterCreateNormalLayer> &normals,
            const std::shared_ptr<DoneTiles> &done, int rows, int cols, int margin)
{
    using CellRead = CFilterExtractPlanes::CellRead;
    CFilterExtractPlanes::CellSource source;
    // The normals read a block's points and validity.
    source.ahead = {{ktdefs::TCL_PANOPOINTS, CV_64FC3}, {ktdefs::TCL_PANOVALID, CV_8U}};
    const auto margins = std::make_shared<RowMargins>(rows, margin);
    source.reader = [=] {
        auto buffers = std::make_shared<CFilterCreateNormalLayer::BlockBuffers>();
        return [=](const CellRead &read, cv::Mat &N, cv::Mat &P) {
            if (read.first) {
                if (!depth->tileDistances(read.tile.x(), read.tile.y()))
                    return false;
                done->add(read.tile.x(), read.tile.y());
            }
            const QRect block = read.area.intersected(QRect(0, 0, cols, rows));
            int marginX = 0, marginY = 0;
            margins->get(block.y(), marginX, marginY);
            if (!block.isEmpty() && !normals->blockNormals(block, *buffers, marginX, marginY))
                return false;
            margins->widen(block.y(), marginX, marginY);
            const QRect &r = buffers->read;
            const cv::Rect own(block.x() - r.x(), block.y() - r.y(), block.width(), block.height());
            if (block == read.area) {
                // The worker's own buffers, read before its next block.
                N = buffers->N;
                P = buffers->P(own);
                return true;
            }
            // Cells past the scan's last row or column have no normals there.
            N.release();
            P.release();
            N.create(read.area.height(), read.area.width(), CV_32FC3);
            N.setTo(cv::Scalar::all(0));
            P.create(read.area.height(), read.area.width(), CV_64FC3);
            P.setTo(cv::Scalar::all(0));
            if (block.isEmpty())
                return true;
            const cv::Rect in(block.x() - read.area.x(), block.y() - read.area.y(), block.width(),
                              block.height());
            buffers->N.copyTo(N(in));
            buffers->P(own).copyTo(P(in));
            return true;
        };
    };
    return source;
}

// The distances of the tiles in which no cell begins (none in a scan of
// whole tiles), up to the first that cannot be made: a tile of points the
// cache could not give, counted there, on which the job fails.
void restOfDistances(CImgCache &cache, CFilterCreateDepth &depth, DoneTiles &done)
{
    const cv::Mat list = cache.getTileList(ktdefs::TCL_PANOPOINTS);
    for (int k = 0; k < list.rows; ++k) {
        const qint64 *tile = list.ptr<qint64>(k);
        const int x = int(tile[0]), y = int(tile[1]);
        if (!done.has(x, y) && !depth.tileDistances(x, y))
            return;
    }
}

} // namespace

std::shared_ptr<CFilterExtractPlanes> FeatureFindTask::planeCells(double minimumArea, bool &cells)
{
    cells = false;
    if (!imgCache || !scan)
        return nullptr;
    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    setStatus(tr("Depth computation"), 2, 3);
    auto depth = std::make_shared<CFilterCreateDepth>(QStringLiteral("CreateDepth"));
    depth->setDepthMode(0);
    depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
    depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
    auto normals = std::make_shared<CFilterCreateNormalLayer>(QStringLiteral("CreateNormalLayer"));
    normals->setElement(scan);
    normals->setSourceLayer(ktdefs::TCL_PANOPOINTS);
    normals->setMaxPatchSize(0.05);
    // Without a grid the normals can be had from (its maps do not match
    // it), the distances are made on their own and there are no planes.
    if (!depth->CFilter::compute(command) || !normals->CFilter::compute(command) ||
        !normals->prepareBlocks() || !depth->prepareTiles())
        return nullptr;
    setStatus(tr("Compute Normal Map"), 1, 3);
    auto planes = std::make_shared<CFilterExtractPlanes>(QStringLiteral("ExtractPlanes"));
    StatusSlaveHelper link(this, planes);
    planes->setThreads(getThreads());
    planes->setElement(scan);
    planes->setSourceLayer(ktdefs::TCL_PANOPOINTS);
    planes->setDestinationLayer(ktdefs::TCL_FILTER1);
    planes->setMinPlaneArea(minimumArea);
    // The job attaches the planes and nothing else of the graph, which
    // would stay through its drafts and the searches after them.
    planes->setKeepGraph(false);
    const auto done = std::make_shared<DoneTiles>();
    cells = planes->prepareCells(
        command, pointSource(depth, normals, done, int(scan->getRowCount()),
                             int(scan->getColCount()), CFilterCreateNormalLayer::firstMargin()));
    if (!isTryStop())
        restOfDistances(*imgCache, *depth, *done);
    return planes;
}

void FeatureFindTask::planeGraph(const std::shared_ptr<CFilterExtractPlanes> &planes, bool drafts)
{
    StatusSlaveHelper link(this, planes);
    if (drafts)
        planes->prepareGraph();
    else
        planes->choosePlanes();
}

void FeatureFindTask::planeDrafts(const std::shared_ptr<CFilterExtractPlanes> &planes)
{
    StatusSlaveHelper link(this, planes);
    planes->draftPlanes();
}

double FeatureFindTask::minimumPlaneArea()
{
    return ConfigFileHandler::getInstance()->getDouble(
        QStringLiteral("RegisterSearchPlanesMinimumArea"), 1.0);
}

cv::Mat_<double> FeatureFindTask::robustPlane(cv::Mat_<double> P, double accuracy, double factor)
{
    cv::Mat_<double> best = cv::Mat_<double>::zeros(4, 1);
    const int n = P.cols;
    if (n < 3 || P.rows < 4)
        return best;
    const double threshold = accuracy * factor;
    int bestCount = 0;
    const qint64 draws = ransacIterations(3, 0.5, 0.99);
    std::mt19937 generator = planeGenerator(P);
    std::uniform_int_distribution<int> pick(0, n - 1);
    for (qint64 k = 0; k < draws; ++k) {
        int index[3];
        for (int j = 0; j < 3; ++j)
            do
                index[j] = pick(generator);
            while (std::find(index, index + j, index[j]) != index + j);
        const cv::Mat A = P.col(index[0]).clone();
        const cv::Mat B = P.col(index[1]).clone();
        const cv::Mat C = P.col(index[2]).clone();
        // Three points on one line span no plane; their rounding would still
        // give one of some direction.
        const cv::Vec3d ab(B.at<double>(0) - A.at<double>(0), B.at<double>(1) - A.at<double>(1),
                           B.at<double>(2) - A.at<double>(2));
        const cv::Vec3d ac(C.at<double>(0) - A.at<double>(0), C.at<double>(1) - A.at<double>(1),
                           C.at<double>(2) - A.at<double>(2));
        if (!(cv::norm(ab.cross(ac)) > 1e-9 * cv::norm(ab) * cv::norm(ac)))
            continue;
        cv::Mat plane = cv::planeFrom3Points(A, B, C);
        if (plane.empty() || !cv::checkRange(plane) || cv::norm(plane.rowRange(0, 3)) == 0)
            continue;
        const cv::Mat d = cv::pointPlaneDistances(P.clone(), plane);
        // NaN distances (a degenerate sample) count as outliers.
        const int count = cv::countNonZero(d < threshold);
        if (count > bestCount) {
            bestCount = count;
            plane.convertTo(best, CV_64F);
            best = best.reshape(1, 4).clone();
            qDebug() << "RANSAC New Best: " << count << "of" << n;
        }
    }
    if (bestCount > 0)
        cv::normalizePlanes(best, false);
    return best;
}

bool FeatureFindTask::fitPlane(std::shared_ptr<ElementPlaneFeature> feature, cv::Mat_<double> P,
                               double sigma, double factor)
{
    if (!feature)
        return false;
    TicTocHelper timer(QStringLiteral("*** Fit Plane Name: %1").arg(feature->getName()));
    if (P.empty()) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(feature->getParent());
        QString path;
        if (scan) {
            LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
            // Asked for an id it does not hold, the index would make an
            // empty entry in the open project.
            if (index && index->getScanIDs().contains(scan->getScanID()))
                path = index->getScanFilePath(scan->getScanID());
            else
                qWarning() << Q_FUNC_INFO << "no scan" << scan->getScanID() << "in the scan index";
        }
        if (!path.isEmpty())
            P = getFast3dPointPolygon(feature->getPolygon(), path);
    }
    cv::Mat plane, covariance;
    if (!fitPlanePoints(P, sigma, factor, plane, covariance))
        return false;
    feature->setPosition(plane);
    feature->setCovariance(covariance);
    return true;
}

bool FeatureFindTask::fitPlanePoints(cv::Mat_<double> P, double sigma, double factor,
                                     cv::Mat &plane, cv::Mat &covariance)
{
    if (P.cols < 3 || P.rows < 4) {
        qDebug() << "FeatureFindTask::fitPlane"
                 << "Extract Points < 3: " << P.cols;
        return false;
    }
    if (P.cols > kMaxFitPoints)
        P = randomColumns(P, kMaxFitPoints);
    const int n = P.cols;

    cv::Mat_<double> h = robustPlane(P, sigma, factor);
    if (cv::norm(h.rowRange(0, 3)) == 0) {
        // Collinear or coincident points: no plane to start from.
        qDebug() << "FeatureFindTask::fitPlane"
                 << " no start plane";
        return false;
    }

    // The point observations of the plane condition a*x + b*y + c*z + d = 0
    // with Czz = sigma^2 I, and their linearisation at h.
    const double s2 = sigma * sigma;
    const size_t count = static_cast<size_t>(n);
    std::vector<cv::Vec3d> z(count), v(count);
    std::vector<cv::Vec4d> JA(count);
    std::vector<double> W(count), p(count);
    std::vector<char> enabled(count, 1);
    auto evaluate = [&](size_t i, const cv::Vec4d &x) {
        const cv::Vec3d l = z[i] + v[i];
        const cv::Vec3d jb(x[0], x[1], x[2]);
        JA[i] = cv::Vec4d(l[0], l[1], l[2], 1.0);
        W[i] = jb.dot(v[i]) - (jb.dot(l) + x[3]);
        p[i] = 1.0 / (s2 * jb.dot(jb));
    };
    auto update = [&](size_t i, const cv::Vec4d &x, const cv::Vec4d &dp) {
        const cv::Vec3d jb(x[0], x[1], x[2]);
        v[i] = -s2 * p[i] * (JA[i].dot(dp) - W[i]) * jb;
    };
    TicTocHelper build(QStringLiteral("System Build Plane Fit"));
    cv::Vec4d x(h(0), h(1), h(2), h(3));
    for (int i = 0; i < n; ++i) {
        z[size_t(i)] = cv::Vec3d(P(0, i), P(1, i), P(2, i));
        v[size_t(i)] = cv::Vec3d(0, 0, 0);
        evaluate(size_t(i), x);
        update(size_t(i), x, cv::Vec4d(0, 0, 0, 0));
    }
    // The unit-normal constraint a^2 + b^2 + c^2 - (1 + vn) = 0.
    double vn = 0;
    build.setText(QStringLiteral("System Build Plane Fit: %1 points").arg(n));

    cv::Matx44d N;
    for (int it = 0; it < kMaxIterations; ++it) {
        N = cv::Matx44d::zeros();
        cv::Vec4d rhs(0, 0, 0, 0);
        for (size_t i = 0; i < size_t(n); ++i) {
            if (!enabled[i])
                continue;
            evaluate(i, x);
            // A point once out keeps its frozen residual and stays out.
            if (!(v[i].dot(v[i]) < factor * s2)) {
                enabled[i] = 0;
                continue;
            }
            N += p[i] * (cv::Matx41d(JA[i]) * cv::Matx14d(JA[i][0], JA[i][1], JA[i][2], JA[i][3]));
            rhs += p[i] * W[i] * JA[i];
        }
        const cv::Vec4d jn(2 * x[0], 2 * x[1], 2 * x[2], 0);
        const double wn = -(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] - (1 + vn)) - vn;
        const double pn = 1.0 / kNormalConstraintVariance;
        N += pn * (cv::Matx41d(jn) * cv::Matx14d(jn[0], jn[1], jn[2], jn[3]));
        rhs += pn * wn * jn;

        cv::Matx41d solution;
        if (!cv::solve(N, cv::Matx41d(rhs), solution, cv::DECOMP_LU)) {
            qDebug() << "FeatureFindTask::fitPlane"
                     << " singular normal matrix";
            return false;
        }
        const cv::Vec4d dp(solution(0), solution(1), solution(2), solution(3));
        for (size_t i = 0; i < size_t(n); ++i)
            if (enabled[i])
                update(i, x, dp);
        vn = kNormalConstraintVariance * pn * (jn.dot(dp) - wn);
        x += dp;
        if (cv::norm(dp) < 1e-12 && it > 3)
            break;
    }

    double omega = vn * vn / kNormalConstraintVariance;
    int used = 1;
    for (size_t i = 0; i < size_t(n); ++i)
        if (enabled[i]) {
            omega += v[i].dot(v[i]) / s2;
            ++used;
        }
    const int redundancy = used - 4;
    double s0sq = redundancy > 0 ? omega / redundancy : 1.0;
    qDebug() << "Sig0: " << std::sqrt(s0sq) << " Used: " << used << "of" << n;
    if (redundancy < 10) {
        s0sq = 1;
    } else if (s0sq > kMaxVarianceFactor) {
        // The points do not lie on one plane within their accuracy.
        qDebug() << "FeatureFindTask::fitPlane"
                 << " Failed ..... Not converged " << std::sqrt(s0sq);
        return false;
    }
    cv::Mat result = (cv::Mat_<double>(4, 1) << x[0], x[1], x[2], x[3]);
    cv::Mat C = s0sq * cv::Mat(N.inv(cv::DECOMP_LU));
    if (!cv::checkRange(result) || !cv::checkRange(C) || cv::norm(result.rowRange(0, 3)) == 0) {
        qDebug() << "FeatureFindTask::fitPlane"
                 << " fit is not finite";
        return false;
    }
    cv::normalizePlanes(result, false);
    plane = result;
    covariance = C;
    return true;
}

bool FeatureFindTask::fitPlane(std::shared_ptr<Patchlet> patchlet, double, double)
{
    if (!patchlet)
        return false;
    if (patchlet->points.isEmpty() || patchlet->points.size() != patchlet->normals.size()) {
        qDebug() << "FeatureFindTask::fitPlane"
                 << "Error: Insufficent number ox point/plane pairs: " << patchlet->points.size()
                 << patchlet->normals.size();
        return false;
    }
    const cv::Vec3d &q = patchlet->points.first();
    const cv::Vec3d &m = patchlet->normals.first();
    cv::Mat plane =
        cv::planeFromPointNormal(cv::Point3d(q[0], q[1], q[2]), cv::Point3d(m[0], m[1], m[2]));
    cv::normalizePlanes(plane, false);
    patchlet->plane = cv::Mat_<double>(plane);
    return true;
}

cv::Mat_<double> FeatureFindTask::getFast3dPointPolygon(QPolygonF polygon, QString vyxPath)
{
    TicTocHelper timer(QStringLiteral("FeatureFindTask::getFast3dPointPolygon"));
    vyx::VYXReader reader;
    if (!reader.open(vyxPath))
        return cv::Mat_<double>();
    reader.setDataTypes({1, 2, 3, 8});
    const QRect box = polygon.boundingRect().toAlignedRect();
    if (box.width() <= 0 || box.height() <= 0)
        return cv::Mat_<double>();
    const QRectF area(box);
    std::shared_ptr<vyx::ScanLineBlock> block = reader.getVYXBlock(area);
    if (!block || block->X.empty() || block->Y.empty() || block->Z.empty())
        return cv::Mat_<double>();
    cv::Mat mask = cv::Mat::zeros(box.height() + 1, box.width() + 1, CV_8U);
    std::vector<cv::Point> corners;
    for (const QPointF &c : polygon)
        corners.emplace_back(int(c.x() - box.x()), int(c.y() - box.y()));
    if (!corners.empty()) {
        const cv::Point *pts = corners.data();
        const int count = int(corners.size());
        cv::fillPoly(mask, &pts, &count, 1, cv::Scalar(255), cv::LINE_8);
    }
    const int rows = std::min({block->X.rows, block->Y.rows, block->Z.rows, mask.rows});
    const int cols = std::min({block->X.cols, block->Y.cols, block->Z.cols, mask.cols});
    const bool withValid = block->valid.rows >= rows && block->valid.cols >= cols;
    std::vector<cv::Vec4d> points;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (!withValid || !mask.at<uchar>(r, c) || !block->valid(r, c))
                continue;
            points.emplace_back(block->X(r, c), block->Y(r, c), block->Z(r, c), 1.0);
        }
    cv::Mat_<double> result(4, int(points.size()));
    for (int i = 0; i < int(points.size()); ++i)
        for (int k = 0; k < 4; ++k)
            result(k, i) = points[size_t(i)][k];
    return result;
}
