#include "ObservedRegion.h"

#include "ScanRangeImage.h"
#include "SearchGroup.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"

#include <algorithm>
#include <cmath>

const double ObservedRegion::BoardFacing = std::cos(60.0 * M_PI / 180.0);
const double ObservedRegion::PairAngle = 30.0 * M_PI / 180.0;

namespace {

using Xyz = ObservedRegion::Xyz;
using Scan = ObservedRegion::Scan;
constexpr int Sectors = ObservedRegion::Sectors;
constexpr double RayRadius = ObservedRegion::RayRadius, RayMargin = ObservedRegion::RayMargin;

// The sector borders of each half turn by their directions, for a test by
// cross products instead of an arc tangent: in the lower half the borders at
// -150 .. -30 degrees, in the upper half those at 30 .. 150.
const double kHalfSqrt3 = std::sqrt(3.0) / 2.0;
const double kLowerBorders[5][2] = {
    {-kHalfSqrt3, -0.5}, {-0.5, -kHalfSqrt3}, {0.0, -1.0}, {0.5, -kHalfSqrt3}, {kHalfSqrt3, -0.5}};
const double kUpperBorders[5][2] = {
    {kHalfSqrt3, 0.5}, {0.5, kHalfSqrt3}, {0.0, 1.0}, {-0.5, kHalfSqrt3}, {-kHalfSqrt3, 0.5}};

int sectorAt(double x, double y)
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

// Whether (dx, dy, dz) from the scan lies in the wedge.
bool inWedge(const Scan::Wedge &w, double dx, double dy, double dz)
{
    const double off = dx * w.normal[0] + dy * w.normal[1] + dz * w.normal[2];
    if (std::abs(off) > RayRadius)
        return false;
    // Between the two rays: on the side of ray a towards b and of b
    // towards a, each side told by the plane's normal.
    const double ax = w.a[0], ay = w.a[1], az = w.a[2];
    const double bx = w.b[0], by = w.b[1], bz = w.b[2];
    const double sideA = (ay * dz - az * dy) * w.normal[0] + (az * dx - ax * dz) * w.normal[1] +
                         (ax * dy - ay * dx) * w.normal[2];
    const double sideB = (dy * bz - dz * by) * w.normal[0] + (dz * bx - dx * bz) * w.normal[1] +
                         (dx * by - dy * bx) * w.normal[2];
    if (sideA < 0.0 || sideB < 0.0)
        return false;
    // Short of the segment between the two features, by the margin.
    const double ex = bx - ax, ey = by - ay, ez = bz - az;
    const double toward = ((ey * (dz - az) - ez * (dy - ay)) * w.normal[0] +
                           (ez * (dx - ax) - ex * (dz - az)) * w.normal[1] +
                           (ex * (dy - ay) - ey * (dx - ax)) * w.normal[2]);
    const double originSide = (ey * (-az) - ez * (-ay)) * w.normal[0] +
                              (ez * (-ax) - ex * (-az)) * w.normal[1] +
                              (ex * (-ay) - ey * (-ax)) * w.normal[2];
    const double e = std::sqrt(ex * ex + ey * ey + ez * ez);
    return toward * originSide > 0.0 && std::abs(toward) >= RayMargin * e;
}

// Whether a ray or a wedge of the scan passed through (dx, dy, dz) from it,
// at the squared distance d2 within its reach.
bool looked(const Scan &s, double dx, double dy, double dz, double d2)
{
    // Along a ray by its unit direction, the distance from it differs from
    // that of the test below by rounding only, some parts in 1e15 of d2:
    // farther than this is farther than the ray radius either way.
    const double near2 = RayRadius * RayRadius * (1.0 + 1e-9) + 1e-9 * d2;
    auto onRay = [&](const Scan::Ray &r) {
        if (r.length <= RayMargin)
            return false;
        const Xyz &u = r.direction;
        const double roughly = dx * u[0] + dy * u[1] + dz * u[2];
        if (d2 - roughly * roughly > near2)
            return false;
        const Xyz &f = r.offset;
        const double along = (dx * f[0] + dy * f[1] + dz * f[2]) / r.length;
        return along > 0.0 && along < r.length - RayMargin &&
               d2 - along * along <= RayRadius * RayRadius;
    };
    // The wedges of a sector that reach as far as the point; those whose
    // plane passes farther from it than inWedge allows are passed over on
    // their screens, as inWedge would refuse them first.
    auto inSector = [&](int k) {
        for (int i = s.wedgesFrom[size_t(k)]; i < s.wedgesFrom[size_t(k) + 1]; ++i) {
            const auto &screen = s.wedgeScreens[size_t(i)];
            if (d2 >= screen[0])
                break;
            const double off = dx * screen[1] + dy * screen[2] + dz * screen[3];
            if (std::abs(off) > RayRadius)
                continue;
            if (inWedge(s.wedges[size_t(i)], dx, dy, dz))
                return true;
        }
        return false;
    };
    // Seen from farther than this across, a point within the ray radius of
    // a ray has a bearing less than half a sector from the ray's: the ray is
    // in the point's sector or the next one either way. Nearer the scan's
    // vertical every ray and every wedge is asked (each wedge that reaches
    // the point lies in some sector).
    const double across2 = dx * dx + dy * dy;
    if (across2 < 16.0 * RayRadius * RayRadius) {
        for (const Scan::Ray &r : s.rays)
            if (onRay(r))
                return true;
        for (int k = 0; k < Sectors; ++k)
            if (inSector(k))
                return true;
        return false;
    }
    const int k = sectorAt(dx, dy);
    for (int step = -1; step <= 1; ++step) {
        const size_t sector = size_t((k + step + Sectors) % Sectors);
        for (int i = s.raysFrom[sector]; i < s.raysFrom[sector + 1]; ++i) {
            // The first tests of onRay, on the ray's screen.
            const auto &screen = s.rayScreens[size_t(i)];
            if (d2 > screen[0])
                break;
            const double roughly = dx * screen[1] + dy * screen[2] + dz * screen[3];
            if (d2 - roughly * roughly > near2)
                continue;
            if (onRay(s.rays[size_t(i)]))
                return true;
        }
    }
    return inSector(k);
}

// Whether the scan's own range image shows it looked through (dx, dy, dz)
// from it in the group's frame.
bool lookedThrough(const Scan &s, double dx, double dy, double dz)
{
    if (!s.image)
        return false;
    const auto &m = s.toOwn;
    return s.image->free(m[0] * dx + m[1] * dy + m[2] * dz, m[3] * dx + m[4] * dy + m[5] * dz,
                         m[6] * dx + m[7] * dy + m[8] * dz);
}

// The squared distance of (x, y, z) from the scan where it looked there,
// otherwise -1; most points are out of the scan's reach, told here before
// a call. The range image, the costlier question, is asked last.
inline double rangeAt(const Scan &s, double x, double y, double z)
{
    const double dx = x - s.origin[0], dy = y - s.origin[1], dz = z - s.origin[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    return d2 <= s.reach2 && (looked(s, dx, dy, dz, d2) || lookedThrough(s, dx, dy, dz)) ? d2
                                                                                         : -1.0;
}

} // namespace

bool ObservedRegion::measuredEmpty(const Scan &s, double x, double y, double z)
{
    const double dx = x - s.origin[0], dy = y - s.origin[1], dz = z - s.origin[2];
    return s.image && dx * dx + dy * dy + dz * dz <= s.reach2 && lookedThrough(s, dx, dy, dz);
}

ObservedRegion::ObservedRegion(const SearchGroup &group)
{
    const auto images = group.getRangeImages();
    for (const auto &e : group.getElements()) {
        if (e->getType() != ElementType::Scan)
            continue;
        const auto scan = std::static_pointer_cast<ElementScan>(e);
        const cv::Mat_<double> toGroup = SearchGroup::poseOf(*scan);
        if (toGroup.empty())
            continue;
        Scan s;
        s.element = e.get();
        s.origin = {{toGroup(0, 3), toGroup(1, 3), toGroup(2, 3)}};
        if (images)
            s.image = images->value(e.get());
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                s.toOwn[size_t(3 * r + c)] = toGroup(c, r);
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
            s.length.push_back(std::sqrt(d2));
            s.reach2 = std::max(s.reach2, d2);
            if (f->getType() == ElementType::TargetFeature)
                s.boardReach2 = std::max(s.boardReach2, d2);
        }
        addRays(s);
        addWedges(s);
        if (s.reach2 > 0.0) {
            maxReach = std::max(maxReach, std::sqrt(s.reach2));
            scans.push_back(std::move(s));
        }
    }
    for (size_t k = 0; k < scans.size(); ++k)
        byX.push_back({scans[k].origin[0], int(k)});
    std::sort(byX.begin(), byX.end());
}

void ObservedRegion::addRays(Scan &s)
{
    // A point near a ray short of its feature has along the ray less than
    // the ray's length less the margin and across it at most the ray radius;
    // past the bound below, by the square of its distance, it cannot be,
    // however the test rounds. Each sector's farthest reaching ray first
    // lets a query stop at the first that does not reach the point.
    std::vector<Scan::Ray> all(s.seen.size());
    std::array<std::vector<int>, Sectors> bySector;
    for (size_t i = 0; i < s.seen.size(); ++i) {
        const Xyz &f = s.seen[i];
        Scan::Ray &r = all[i];
        r.length = s.length[i];
        r.offset = {{f[0] - s.origin[0], f[1] - s.origin[1], f[2] - s.origin[2]}};
        bySector[size_t(sectorAt(r.offset[0], r.offset[1]))].push_back(int(i));
        const double free = r.length - RayMargin;
        if (r.length <= RayMargin)
            continue;
        r.reach2 = (free * free + RayRadius * RayRadius) * (1.0 + 1e-9);
        r.direction = {{r.offset[0] / r.length, r.offset[1] / r.length, r.offset[2] / r.length}};
    }
    s.rays.reserve(all.size());
    for (size_t k = 0; k < bySector.size(); ++k) {
        auto &rays = bySector[k];
        std::stable_sort(rays.begin(), rays.end(), [&all](int i, int j) {
            return all[size_t(i)].reach2 > all[size_t(j)].reach2;
        });
        s.raysFrom[k] = int(s.rays.size());
        for (const int i : rays)
            s.rays.push_back(all[size_t(i)]);
    }
    s.raysFrom[Sectors] = int(s.rays.size());
    s.rayScreens.reserve(s.rays.size());
    for (const Scan::Ray &r : s.rays)
        s.rayScreens.push_back({{r.reach2, r.direction[0], r.direction[1], r.direction[2]}});
}

void ObservedRegion::addWedges(Scan &s)
{
    // A pair of rays by its two features and the longer length.
    struct Pair
    {
        Xyz normal;
        int a, b;
        double length;
    };
    std::vector<Pair> pairs;
    const double cosPair = std::cos(PairAngle);
    for (int i = 0; i < int(s.seen.size()); ++i)
        for (int j = i + 1; j < int(s.seen.size()); ++j) {
            const double li = s.length[size_t(i)], lj = s.length[size_t(j)];
            if (std::min(li, lj) <= RayMargin)
                continue;
            const Xyz &a = s.seen[size_t(i)], &b = s.seen[size_t(j)];
            const double ax = a[0] - s.origin[0], ay = a[1] - s.origin[1], az = a[2] - s.origin[2];
            const double bx = b[0] - s.origin[0], by = b[1] - s.origin[1], bz = b[2] - s.origin[2];
            const double cosAngle = (ax * bx + ay * by + az * bz) / (li * lj);
            const Xyz n{{ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx}};
            const double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // Rays (nearly) in line are covered by the rays themselves.
            if (cosAngle < cosPair || nn <= 1e-9 * li * lj)
                continue;
            pairs.push_back({{{n[0] / nn, n[1] / nn, n[2] / nn}}, i, j, std::max(li, lj)});
        }
    // The longest first, so that a query stops at the first wedge shorter
    // than the point's distance.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair &p, const Pair &q) { return p.length > q.length; });
    // A point of a wedge is a sum of its two rays, neither taken negative,
    // moved off their plane by at most the ray radius. Seen from farther
    // across than four radii, its bearing is then less than half a sector
    // (the arc sine of a quarter, 14.5 degrees) from a bearing between those
    // of the two rays the shorter way round, so the sectors from one before
    // the first ray's to one after the second's hold it. Rays a quarter turn
    // or more apart about the vertical, or one of them (nearly) vertical,
    // leave little to gain: such a wedge goes in every sector.
    std::array<std::vector<int>, Sectors> bySector;
    for (int k = 0; k < int(pairs.size()); ++k) {
        const Pair &w = pairs[size_t(k)];
        const Xyz &a = s.seen[size_t(w.a)], &b = s.seen[size_t(w.b)];
        const double ax = a[0] - s.origin[0], ay = a[1] - s.origin[1];
        const double bx = b[0] - s.origin[0], by = b[1] - s.origin[1];
        const double la = s.length[size_t(w.a)], lb = s.length[size_t(w.b)];
        int first = 0, count = Sectors;
        if (ax * bx + ay * by > 0.0 && ax * ax + ay * ay > 1e-12 * la * la &&
            bx * bx + by * by > 1e-12 * lb * lb) {
            int from = sectorAt(ax, ay), to = sectorAt(bx, by);
            // Turned the wrong way round by a cross product that rounds to
            // the other sign, the run covers (nearly) every sector: still
            // all the wedge's.
            if (ax * by - ay * bx < 0.0)
                std::swap(from, to);
            first = (from + Sectors - 1) % Sectors;
            count = std::min(Sectors, (to - from + Sectors) % Sectors + 3);
        }
        for (int i = 0; i < count; ++i)
            bySector[size_t((first + i) % Sectors)].push_back(k);
    }
    for (size_t k = 0; k < bySector.size(); ++k) {
        s.wedgesFrom[k] = int(s.wedges.size());
        for (const int i : bySector[k]) {
            const Pair &p = pairs[size_t(i)];
            const Xyz &a = s.seen[size_t(p.a)], &b = s.seen[size_t(p.b)];
            s.wedges.push_back({p.length * p.length,
                                p.normal,
                                {{a[0] - s.origin[0], a[1] - s.origin[1], a[2] - s.origin[2]}},
                                {{b[0] - s.origin[0], b[1] - s.origin[1], b[2] - s.origin[2]}}});
        }
    }
    s.wedgesFrom[Sectors] = int(s.wedges.size());
    s.wedgeScreens.reserve(s.wedges.size());
    for (const Scan::Wedge &w : s.wedges)
        s.wedgeScreens.push_back({{w.length2, w.normal[0], w.normal[1], w.normal[2]}});
}

int ObservedRegion::sectorOf(double x, double y)
{
    return sectorAt(x, y);
}

double ObservedRegion::range2(const Scan &s, double x, double y, double z)
{
    return rangeAt(s, x, y, z);
}

bool ObservedRegion::contains(double x, double y, double z) const
{
    auto it = std::lower_bound(byX.begin(), byX.end(), std::make_pair(x - maxReach, -1));
    for (; it != byX.end() && it->first <= x + maxReach; ++it)
        if (rangeAt(scans[size_t(it->second)], x, y, z) >= 0.0)
            return true;
    return false;
}

bool ObservedRegion::finds(const cv::Vec3d &x, const cv::Vec3d &n) const
{
    const bool board = n.dot(n) > 0.0;
    auto it = std::lower_bound(byX.begin(), byX.end(), std::make_pair(x[0] - maxReach, -1));
    for (; it != byX.end() && it->first <= x[0] + maxReach; ++it) {
        const Scan &s = scans[size_t(it->second)];
        const double d2 = rangeAt(s, x[0], x[1], x[2]);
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
