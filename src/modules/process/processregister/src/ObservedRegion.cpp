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

int ObservedRegion::sectorOf(double x, double y)
{
    const double a = std::atan2(y, x) + M_PI;
    const int k = int(a / (2.0 * M_PI) * Sectors);
    return std::clamp(k, 0, Sectors - 1);
}

double ObservedRegion::range2(const Scan &s, double x, double y, double z)
{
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
