#include "ObservedRegion.h"

#include "SearchGroup.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixMotions.h"

#include <algorithm>
#include <cmath>

const double ObservedRegion::BoardFacing = std::cos(60.0 * M_PI / 180.0);

ObservedRegion::ObservedRegion(const SearchGroup &group)
{
    for (const auto &e : group.getElements()) {
        if (e->getType() != ElementType::Scan)
            continue;
        const auto scan = std::static_pointer_cast<ElementScan>(e);
        cv::Mat pose;
        scan->getMotion().convertTo(pose, CV_64F);
        if (pose.rows != 4 || pose.cols != 4)
            continue;
        const cv::Mat_<double> inverse = cv::Mat_<double>(cv::invertMotion(pose));
        if (inverse.rows != 4 || inverse.cols != 4)
            continue;
        Scan s;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                s.toLocal[size_t(4 * r + c)] = inverse(r, c);
        const cv::Mat_<double> toGroup(pose);
        s.origin = {{toGroup(0, 3), toGroup(1, 3), toGroup(2, 3)}};
        for (const auto &f : scan->getFeatures()) {
            const cv::Mat_<double> p = SearchGroup::toHomogeneous(f->getPosition());
            if (p.empty())
                continue;
            const double d2 = p(0) * p(0) + p(1) * p(1) + p(2) * p(2);
            if (!std::isfinite(d2))
                continue;
            Xyz g{};
            for (int r = 0; r < 3; ++r)
                g[size_t(r)] = toGroup(r, 0) * p(0) + toGroup(r, 1) * p(1) + toGroup(r, 2) * p(2) +
                               toGroup(r, 3);
            s.seen.push_back(g);
            double &sector = s.sector2[size_t(sectorOf(p(0), p(1)))];
            sector = std::max(sector, d2);
            s.reach2 = std::max(s.reach2, d2);
            if (f->getType() == ElementType::TargetFeature)
                s.boardReach2 = std::max(s.boardReach2, d2);
        }
        if (s.reach2 > 0.0)
            scans.push_back(s);
    }
    for (size_t k = 0; k < scans.size(); ++k)
        byX.push_back({scans[k].origin[0], int(k)});
    std::sort(byX.begin(), byX.end());
}

namespace {

// The sector borders of each half turn by their directions, for a test by
// cross products instead of an arc tangent: in the lower half the borders at
// -150 .. -30 degrees, in the upper half those at 30 .. 150.
const double kHalfSqrt3 = std::sqrt(3.0) / 2.0;
const double kLowerBorders[5][2] = {
    {-kHalfSqrt3, -0.5}, {-0.5, -kHalfSqrt3}, {0.0, -1.0}, {0.5, -kHalfSqrt3}, {kHalfSqrt3, -0.5}};
const double kUpperBorders[5][2] = {
    {kHalfSqrt3, 0.5}, {0.5, kHalfSqrt3}, {0.0, 1.0}, {-0.5, kHalfSqrt3}, {-kHalfSqrt3, 0.5}};

} // namespace

int ObservedRegion::sectorOf(double x, double y)
{
    static_assert(Sectors == 12, "the borders below are those of twelve sectors");
    // Near a border, or on the x axis where the sign of a zero decides, the
    // arc tangent below gives the sector, so both ways agree on every point.
    const double guard = 1e-9 * (std::abs(x) + std::abs(y));
    if (std::abs(y) > guard) {
        const auto &borders = y < 0.0 ? kLowerBorders : kUpperBorders;
        int k = y < 0.0 ? 0 : Sectors / 2;
        bool clear = true;
        for (const auto &b : borders) {
            const double cross = b[0] * y - b[1] * x;
            clear = clear && std::abs(cross) > guard;
            k += cross >= 0.0 ? 1 : 0;
        }
        if (clear)
            return std::min(k, Sectors - 1);
    }
    const double a = std::atan2(y, x) + M_PI;
    const int k = int(a / (2.0 * M_PI) * Sectors);
    return std::clamp(k, 0, Sectors - 1);
}

double ObservedRegion::range2(const Scan &s, double x, double y, double z)
{
    // A pose only turns and moves, so the range is the distance from the
    // origin: far points are passed over before the transform and the
    // bearing. The margin leaves the transform's own rounding to decide.
    const double ox = x - s.origin[0], oy = y - s.origin[1], oz = z - s.origin[2];
    if (ox * ox + oy * oy + oz * oz > s.reach2 * (1.0 + 1e-3) + 1e-9)
        return -1.0;
    const auto &m = s.toLocal;
    const double lx = m[0] * x + m[1] * y + m[2] * z + m[3];
    const double ly = m[4] * x + m[5] * y + m[6] * z + m[7];
    const double lz = m[8] * x + m[9] * y + m[10] * z + m[11];
    const double d2 = lx * lx + ly * ly + lz * lz;
    return d2 <= s.reach2 && d2 <= s.sector2[size_t(sectorOf(lx, ly))] ? d2 : -1.0;
}

bool ObservedRegion::contains(double x, double y, double z) const
{
    for (const auto &s : scans)
        if (sees(s, x, y, z))
            return true;
    return false;
}

bool ObservedRegion::finds(const cv::Vec3d &x, const cv::Vec3d &n) const
{
    const bool board = n.dot(n) > 0.0;
    for (const auto &s : scans) {
        const double d2 = range2(s, x[0], x[1], x[2]);
        if (d2 < 0.0)
            continue;
        if (!board)
            return true;
        const cv::Vec3d view = cv::Vec3d(s.origin[0], s.origin[1], s.origin[2]) - x;
        if (d2 <= s.boardReach2 && n.dot(view) >= BoardFacing * cv::norm(view) * cv::norm(n))
            return true;
    }
    return false;
}
