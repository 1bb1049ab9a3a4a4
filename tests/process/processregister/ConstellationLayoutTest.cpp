#include <gtest/gtest.h>

#include "ConstellationFamilies.h"
#include "ConstellationFixture.h"
#include "ConstellationRun.h"
#include "ConstellationTask.h"
#include "LayoutDraw.h"
#include "OpenProject.h"
#include "RegistrationTask.h"
#include "SearchGroup.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

using namespace constellationfixture;
using scanfilefixture::Wall;

// Layouts where a wrong join is easy to make: regular parts that fit
// themselves shifted or turned, each scan listing its spheres in an order of
// its own as a feature search does. The search must place every scan it
// places where it truly stands, and say of every other one that it is not
// placed.

namespace {

// A placed and adjusted scan within these of its true pose relative to the
// origin scan; a wrong join puts it metres or a quarter turn off.
constexpr double kShiftTolerance = 0.1;
constexpr double kAngleTolerance = 0.001;
// A scan placed on a join of three boards is handed to the user to confirm;
// three corners fix its turn less well than four or more.
constexpr double kWeakAngleTolerance = 10 * kAngleTolerance;

// Each scan's spheres in an order of their own.
void shuffleSeen(std::vector<ScanView> &views, unsigned seed)
{
    std::mt19937 rng(seed);
    for (auto &v : views)
        std::shuffle(v.seen.begin(), v.seen.end(), rng);
}

// A hall with spheres on its 7 x 11 columns 6 m apart and loose ones placed
// at random, 30 scans at random places each seeing the spheres within 15 m
// that are not hidden. Shifted by a bay the columns fit themselves: only
// the loose spheres tell the true join from the shifted one.
Scenario hall(unsigned seed)
{
    std::mt19937 rng(seed);
    Scenario s;
    for (int r = 0; r < 11; ++r)
        for (int c = 0; c < 7; ++c)
            s.field.push_back(point(6.0 * c, 6.0 * r, 2.0));
    std::uniform_real_distribution<double> x(-2.0, 38.0), y(-2.0, 62.0), z(0.2, 4.0);
    const size_t columns = s.field.size();
    while (s.field.size() < columns + 40) {
        const cv::Mat_<double> p = point(x(rng), y(rng), z(rng));
        bool apart = true;
        for (const auto &q : s.field)
            apart = apart && cv::norm(p - q) > 1.0;
        if (apart)
            s.field.push_back(p);
    }
    std::uniform_real_distribution<double> px(1.0, 35.0), py(1.0, 59.0);
    std::vector<cv::Mat_<double>> places;
    for (int k = 0; k < 30; ++k)
        places.push_back(point(px(rng), py(rng), 1.5));
    s.views = scatteredViews(s.field, places, 15.0, 0.2, 40, rng);
    return s;
}

// Spheres on rings about one axis, ring r at radius radii[r] and height
// 1 + 0.5 r with count spheres turned by offset[r] radians; jitter moves
// every sphere off its place. Four scans stand round and see all of them.
Scenario rings(std::vector<double> radii, int count, std::vector<double> offset, double jitter,
               unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> off(-jitter, jitter);
    Scenario s;
    for (size_t r = 0; r < radii.size(); ++r)
        for (int i = 0; i < count; ++i) {
            const double a = offset[r] + 2.0 * M_PI * i / count;
            s.field.push_back(point(radii[r] * std::cos(a) + off(rng),
                                    radii[r] * std::sin(a) + off(rng), 1.0 + 0.5 * double(r)));
        }
    s.views.resize(4);
    for (int k = 0; k < 4; ++k) {
        s.views[size_t(k)].pose =
            motion(12.0 * std::cos(k * M_PI / 2 + 0.3), 12.0 * std::sin(k * M_PI / 2 + 0.3), 0.0,
                   0.0, 0.0, 0.4 + 1.1 * k);
        for (int i = 0; i < int(s.field.size()); ++i)
            s.views[size_t(k)].seen.push_back(i);
    }
    return s;
}

// A square grid of side x side spheres 4 m apart, seen whole by four scans.
Scenario squareGrid(int side, double jitter, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> off(-jitter, jitter);
    Scenario s;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            s.field.push_back(point(4.0 * c + off(rng), 4.0 * r + off(rng), 1.0));
    s.views.resize(4);
    for (int k = 0; k < 4; ++k) {
        s.views[size_t(k)].pose =
            motion(6.0 + 14.0 * std::cos(k * M_PI / 2 + 0.3),
                   6.0 + 14.0 * std::sin(k * M_PI / 2 + 0.3), 0.0, 0.0, 0.0, 0.4 + 1.1 * k);
        for (int i = 0; i < int(s.field.size()); ++i)
            s.views[size_t(k)].seen.push_back(i);
    }
    return s;
}

// Ten identical rooms along a corridor, 4 m wide and 6 m deep, each with the
// same five spheres and one scan at the same place in it; through its door,
// 2 m wide, the scan also sees the corridor spheres behind it. Stacked on
// one another the rooms match sphere for sphere; only the corridor spheres
// each brings along, where the other saw none, tell that they are not one
// room. With corridor scans, which see no room through the walls, the rooms
// are tied to the corridor. Spread, each room scan stands anywhere in its
// room; linked, a door 1 m wide in the middle of each wall between two rooms
// shows the scan what of the next room lies in line with it.
Scenario hotel(unsigned seed, bool corridorScans, bool spread = false, bool linked = false)
{
    std::mt19937 rng(seed);
    Scenario s;
    const int rooms = 10;
    const double width = 4.0;
    s.field = sphereBox(8 * rooms, width * rooms, 0.2, 2.8, 2.7, 0.5, rng);
    const int corridor = int(s.field.size());
    const std::vector<cv::Mat_<double>> room = sphereBox(5, 3.4, 3.8, 8.6, 2.7, 0.8, rng);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), tilt(-0.003, 0.003);
    std::uniform_real_distribution<double> inX(0.6, 3.4), inY(3.6, 8.4);
    for (int k = 0; k < rooms; ++k)
        for (const auto &q : room)
            s.field.push_back(point(q(0) + 0.3 + width * k, q(1), q(2)));
    for (int k = 0; k < rooms; ++k) {
        const int first = corridor + k * int(room.size());
        ScanView v;
        double px = width * k + 2.4, py = 6.5;
        if (spread) {
            px = width * k + inX(rng);
            py = inY(rng);
        }
        v.pose = motion(px, py, 1.5, tilt(rng), tilt(rng), angle(rng));
        for (int i = first; i < first + int(room.size()); ++i)
            v.seen.push_back(i);
        for (int n = k - 1; linked && n <= k + 1; n += 2) {
            if (n < 0 || n >= rooms)
                continue;
            const double wall = width * std::max(k, n);
            for (int i = corridor + n * int(room.size()); i < corridor + (n + 1) * int(room.size());
                 ++i) {
                const cv::Mat_<double> &q = s.field[size_t(i)];
                const double t = (wall - px) / (q(0) - px);
                if (std::abs(py + t * (q(1) - py) - 6.0) < 0.5)
                    v.seen.push_back(i);
            }
        }
        const double door = width * k + 2.0;
        for (int i = 0; i < corridor; ++i) {
            const cv::Mat_<double> &q = s.field[size_t(i)];
            const double t = (3.0 - py) / (q(1) - py);
            if (std::abs(px + t * (q(0) - px) - door) < 1.0)
                v.seen.push_back(i);
        }
        std::sort(v.seen.begin(), v.seen.end());
        s.views.push_back(v);
    }
    if (corridorScans) {
        std::vector<cv::Mat_<double>> corridorField(s.field.begin(), s.field.begin() + corridor),
            places;
        for (int k = 0; k < rooms; ++k)
            places.push_back(point(width * k + 2.0, 1.5, 1.5));
        for (ScanView &v : scatteredViews(corridorField, places, 8.0, 0.2, 27, rng))
            s.views.push_back(v);
    }
    return s;
}

// A 6 x 6 grid of columns 6 m apart, each with a sphere or, in a chequered
// pattern, a checkerboard, and loose spheres at random; 25 scans at random
// places see what is within 12 m and not hidden. A quarter turn of the
// grid matches columns; only the loose spheres tell.
Scenario columnsWithLoose(unsigned seed, int loose)
{
    std::mt19937 rng(seed);
    Scenario s;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) {
            if ((r + c) % 2 == 1)
                s.boards.push_back(int(s.field.size()));
            s.field.push_back(point(6.0 * c, 6.0 * r, 2.0));
        }
    std::uniform_real_distribution<double> x(-2.0, 32.0), z(0.2, 4.0);
    const size_t columns = s.field.size();
    while (s.field.size() < columns + size_t(loose)) {
        const cv::Mat_<double> p = point(x(rng), x(rng), z(rng));
        bool apart = true;
        for (const auto &q : s.field)
            apart = apart && cv::norm(p - q) > 1.0;
        if (apart)
            s.field.push_back(p);
    }
    std::uniform_real_distribution<double> place(0.0, 30.0);
    std::vector<cv::Mat_<double>> places;
    for (int k = 0; k < 25; ++k)
        places.push_back(point(place(rng), place(rng), 1.5));
    s.views = scatteredViews(s.field, places, 12.0, 0.2, 30, rng);
    return s;
}

// A corridor 3 m wide with doors along both walls and a checkerboard
// beside each jamb at a height of its own, facing into the corridor; 30
// scans along its middle 3 m apart. A scan finds a board within 12 m that
// faces it within 70 degrees: further round, or from behind, a board's
// squares do not show. Along the corridor every board faces across it, so
// the normals of a triangle tell little; congruent triangles of boards far
// apart are common.
Scenario boardCorridor(unsigned seed)
{
    std::mt19937 rng(seed);
    Scenario s;
    const int scans = 30;
    const double length = 3.0 * scans + 4.0;
    std::uniform_real_distribution<double> gap(2.0, 5.0), height(0.4, 2.2), across(-0.4, 0.4),
        angle(-M_PI, M_PI), tilt(-0.003, 0.003);
    for (const double wall : {-1.5, 1.5})
        for (double x = gap(rng) / 2.0; x < length; x += 0.9 + gap(rng))
            for (const double jamb : {x - 0.2, x + 1.1}) {
                s.boards.push_back(int(s.field.size()));
                s.field.push_back(point(jamb, wall, height(rng)));
                s.normals.resize(s.field.size());
                s.normals.back() = (cv::Mat_<double>(4, 1) << 0.0, wall < 0 ? 1.0 : -1.0, 0.0, 0.0);
            }
    // Two boards on each end wall, facing along the corridor: the scans
    // near an end find them far off, past boards of the side walls they
    // see too much from the side to find.
    for (const double end : {0.0, length})
        for (const double y : {-0.7, 0.6}) {
            s.boards.push_back(int(s.field.size()));
            s.field.push_back(point(end, y, height(rng)));
            s.normals.resize(s.field.size());
            s.normals.back() = (cv::Mat_<double>(4, 1) << (end > 0.0 ? -1.0 : 1.0), 0.0, 0.0, 0.0);
        }
    // A board's centre is where the edges of its squares cross, fitted over
    // the many points of the plate: half a millimetre at these ranges,
    // where a sphere's centre, fitted to the cap a scan sees, has one. With
    // one millimetre the tilt along the corridor, fixed by boards a metre
    // or two apart, is 1-3 mrad off after a few joins on four boards.
    s.noise = 0.0005;
    const double facing = std::cos(70.0 * M_PI / 180.0);
    for (int k = 0; k < scans; ++k) {
        ScanView v;
        const cv::Vec3d o(3.0 * k + 2.0, across(rng), 1.5);
        v.pose = motion(o[0], o[1], o[2], tilt(rng), tilt(rng), angle(rng));
        for (int i = 0; i < int(s.field.size()); ++i) {
            const cv::Vec3d p(s.field[size_t(i)](0), s.field[size_t(i)](1), s.field[size_t(i)](2));
            const cv::Vec3d n(s.normals[size_t(i)](0), s.normals[size_t(i)](1),
                              s.normals[size_t(i)](2));
            const double d = cv::norm(o - p);
            if (d < 12.0 && n.dot(o - p) >= facing * d)
                v.seen.push_back(i);
        }
        s.views.push_back(v);
    }
    // The origin is the scan in the middle: no chain of joins from it is
    // longer than half the corridor.
    std::rotate(s.views.begin(), s.views.begin() + scans / 2, s.views.begin() + scans / 2 + 1);
    return s;
}

// The board corridor and one more scan in a wing of its own, 200 m on: it
// sees three boards placed as three of the corridor that a scan there sees
// (a triangle congruent by chance, its boards facing alike) and two boards
// that this corridor scan would have found where it saw none. The chance
// triangle would place the scan in the corridor; what the scan saw beside
// it says that it stands elsewhere.
Scenario boardCorridorAndWing(unsigned seed)
{
    Scenario s = boardCorridor(seed);
    const int there = 5;
    const ScanView &view = s.views[size_t(there)];
    const cv::Vec3d o(view.pose(0, 3), view.pose(1, 3), view.pose(2, 3));
    auto at = [&s](int i) {
        return cv::Vec3d(s.field[size_t(i)](0), s.field[size_t(i)](1), s.field[size_t(i)](2));
    };
    auto normal = [&s](int i) {
        return cv::Vec3d(s.normals[size_t(i)](0), s.normals[size_t(i)](1), s.normals[size_t(i)](2));
    };
    // The best shaped triangle of the boards the scan sees.
    std::array<int, 3> corners{};
    double best = 0.0;
    const std::vector<int> &seen = view.seen;
    for (size_t a = 0; a < seen.size(); ++a)
        for (size_t b = a + 1; b < seen.size(); ++b)
            for (size_t c = b + 1; c < seen.size(); ++c) {
                const cv::Vec3d p[3] = {at(seen[a]), at(seen[b]), at(seen[c])};
                double smallest = M_PI;
                for (int k = 0; k < 3; ++k) {
                    const cv::Vec3d u = p[(k + 1) % 3] - p[k], v = p[(k + 2) % 3] - p[k];
                    smallest = std::min(smallest, std::acos(u.dot(v) / cv::norm(u) / cv::norm(v)));
                }
                if (smallest > best) {
                    best = smallest;
                    corners = {seen[a], seen[b], seen[c]};
                }
            }
    // Boards on the way to the others it sees, facing it squarely enough
    // that it would have found them.
    std::vector<std::pair<cv::Vec3d, cv::Vec3d>> wing;
    for (int i : corners)
        wing.push_back({at(i), normal(i)});
    for (int i : seen) {
        if (std::find(corners.begin(), corners.end(), i) != corners.end())
            continue;
        const cv::Vec3d p = o + 0.6 * (at(i) - o);
        bool apart = normal(i).dot(o - p) >= std::cos(50.0 * M_PI / 180.0) * cv::norm(o - p);
        for (const int b : s.boards)
            apart = apart && cv::norm(at(b) - p) > 0.5;
        if (apart && wing.size() < 5)
            wing.push_back({p, normal(i)});
    }
    ScanView far;
    far.pose = motion(o[0] + 200.0, o[1], o[2], 0.002, -0.001, 2.0);
    for (const auto &[p, n] : wing) {
        far.seen.push_back(int(s.field.size()));
        s.boards.push_back(int(s.field.size()));
        s.field.push_back(point(p[0] + 200.0, p[1], p[2]));
        s.normals.resize(s.field.size());
        s.normals.back() = (cv::Mat_<double>(4, 1) << n[0], n[1], n[2], 0.0);
    }
    s.views.push_back(far);
    return s;
}

// Scans at the given places that see only the features listed in within
// (field indices), as floors, ceilings and walls leave them in view.
std::vector<ScanView> viewsAmong(const Scenario &s, const std::vector<int> &within,
                                 const std::vector<cv::Mat_<double>> &places, double reach,
                                 double hidden, std::mt19937 &rng, int maxSeen = 27)
{
    std::vector<cv::Mat_<double>> part;
    for (int i : within)
        part.push_back(s.field[size_t(i)]);
    std::vector<ScanView> views = scatteredViews(part, places, reach, hidden, maxSeen, rng);
    for (ScanView &v : views) {
        for (int &i : v.seen)
            i = within[size_t(i)];
        std::sort(v.seen.begin(), v.seen.end());
    }
    return views;
}

// Floors 3.5 m apart, 30 x 16 m, eight scans on each; of each floor's 40
// spheres the share repeated stands where it stands on every floor (the
// same plan built again), the others at random. Floors and ceilings hide
// the other floors: only the scans on the landings of the stairwell at the
// east end see spheres of the floor below and the floor above, and the
// spheres on the stairwell's walls, which the floor scans see on their own
// storey through its door. Stacked, floors match sphere for sphere; only
// the landings tie them truly.
Scenario stackedFloors(unsigned seed, int floors, double repeated)
{
    std::mt19937 rng(seed);
    Scenario s;
    const double storey = 3.5;
    const std::vector<cv::Mat_<double>> plan = sphereBox(40, 30.0, 0.0, 16.0, 3.0, 1.0, rng);
    std::uniform_real_distribution<double> unit(0.0, 1.0), x(0.0, 30.0), y(0.0, 16.0), z(0.0, 3.0);
    std::vector<std::vector<int>> storeyOf(size_t(floors + 1));
    for (int f = 0; f < floors; ++f)
        for (const auto &p : plan) {
            storeyOf[size_t(f)].push_back(int(s.field.size()));
            if (unit(rng) < repeated)
                s.field.push_back(point(p(0), p(1), p(2) + storey * f));
            else
                s.field.push_back(point(x(rng), y(rng), z(rng) + storey * f));
        }
    std::vector<int> stairwell;
    std::uniform_real_distribution<double> sx(30.5, 34.0), sy(0.0, 6.0),
        sz(0.0, storey * floors - 0.5);
    for (int k = 0; k < 6 * floors; ++k) {
        stairwell.push_back(int(s.field.size()));
        s.field.push_back(point(sx(rng), sy(rng), sz(rng)));
    }
    for (int f = 0; f < floors; ++f) {
        std::vector<int> within = storeyOf[size_t(f)];
        for (int i : stairwell) {
            const double h = s.field[size_t(i)](2) - storey * f;
            if (h >= 0.0 && h < storey)
                within.push_back(i);
        }
        std::vector<cv::Mat_<double>> places;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c)
                places.push_back(point(3.5 + 7.5 * c, 4.0 + 8.0 * r, storey * f + 1.5));
        for (const ScanView &v : viewsAmong(s, within, places, 12.0, 0.2, rng))
            s.views.push_back(v);
    }
    for (int f = 0; f + 1 < floors; ++f) {
        std::vector<int> within = storeyOf[size_t(f)];
        within.insert(within.end(), storeyOf[size_t(f + 1)].begin(), storeyOf[size_t(f + 1)].end());
        within.insert(within.end(), stairwell.begin(), stairwell.end());
        const std::vector<cv::Mat_<double>> places = {point(32.0, 3.0, storey * f + 3.0)};
        for (const ScanView &v : viewsAmong(s, within, places, 16.0, 0.2, rng, 60))
            s.views.push_back(v);
    }
    return s;
}

// Rooms of 6 x 5 m on a grid of 5 x 3, each wall between two rooms with a
// door 1.2 m wide in its middle; a room is a copy of one furnished room
// (six spheres at the same places in it) with the share repeated, else
// furnished at random. One or two scans stand anywhere in each room and
// see what lies within 12 m in a line through the doors.
Scenario walledPlan(unsigned seed, double repeated)
{
    std::mt19937 rng(seed);
    Scenario s;
    const double W = 6.0, H = 5.0, door = 1.2;
    const int nx = 5, ny = 3;
    const std::vector<cv::Mat_<double>> furnished =
        sphereBox(6, W - 0.6, 0.3, H - 0.3, 3.0, 1.0, rng);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const std::vector<cv::Mat_<double>> room =
                unit(rng) < repeated ? furnished
                                     : sphereBox(6, W - 0.6, 0.3, H - 0.3, 3.0, 1.0, rng);
            for (const auto &q : room)
                s.field.push_back(point(q(0) + 0.3 + W * c, q(1) + H * r, q(2)));
        }
    // Whether the line from (x0, y0) to (x1, y1) passes every wall it
    // crosses through its door.
    auto inView = [&](double x0, double y0, double x1, double y1) {
        for (int k = 1; k < nx; ++k) {
            const double wall = W * k;
            if ((x0 - wall) * (x1 - wall) >= 0.0)
                continue;
            const double yc = y0 + (wall - x0) / (x1 - x0) * (y1 - y0);
            if (std::abs(yc - (std::floor(yc / H) + 0.5) * H) > door / 2.0)
                return false;
        }
        for (int k = 1; k < ny; ++k) {
            const double wall = H * k;
            if ((y0 - wall) * (y1 - wall) >= 0.0)
                continue;
            const double xc = x0 + (wall - y0) / (y1 - y0) * (x1 - x0);
            if (std::abs(xc - (std::floor(xc / W) + 0.5) * W) > door / 2.0)
                return false;
        }
        return true;
    };
    std::uniform_real_distribution<double> inX(0.8, W - 0.8), inY(0.8, H - 0.8), angle(-M_PI, M_PI),
        tilt(-0.003, 0.003);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c)
            for (int n = unit(rng) < 0.5 ? 2 : 1; n > 0; --n) {
                ScanView v;
                const double px = W * c + inX(rng), py = H * r + inY(rng);
                v.pose = motion(px, py, 1.5, tilt(rng), tilt(rng), angle(rng));
                for (int i = 0; i < int(s.field.size()); ++i) {
                    const cv::Mat_<double> &q = s.field[size_t(i)];
                    if (std::hypot(q(0) - px, q(1) - py) < 12.0 && unit(rng) >= 0.15 &&
                        inView(px, py, q(0), q(1)))
                        v.seen.push_back(i);
                }
                s.views.push_back(v);
            }
    return s;
}

struct Outcome
{
    quint32 code = 0;
    std::vector<int> groups, statuses;
    std::vector<cv::Mat> poses;
    int disabled = 0;
    // Scans the search reported weak, by view index.
    std::vector<bool> weak;
};

// The scans of the scenario with the scenario's noise on every sphere, drawn
// for the scan and the sphere so that it does not move with the list order.
Project noisyProject(const Scenario &s, unsigned noiseSeed)
{
    Project p = project(s.field, s.views, 0.0, noiseSeed, {}, s.boards, s.normals);
    for (size_t k = 0; k < s.views.size(); ++k)
        for (size_t n = 0; n < s.views[k].seen.size(); ++n) {
            std::mt19937 rng(noiseSeed * 1000003u + unsigned(k) * 7919u +
                             unsigned(s.views[k].seen[n]));
            std::normal_distribution<double> noise(0.0, s.noise);
            const auto &f = p.spheres[k][n];
            cv::Mat_<double> position = cv::Mat_<double>(f->getPosition()).clone();
            for (int r = 0; r < 3; ++r)
                position(r) += noise(rng);
            f->setPosition(cv::Mat(position));
        }
    return p;
}

// The search of the scenario's project p, then the adjustment of what it
// placed when asked, as the user runs them; with rerun, the user then
// disables the scans left unused and runs both again. With walls, the
// project holds the scans' points, measured among them and the scenario's
// spheres.
Outcome searchProject(Project &p, const Scenario &s, bool adjust, bool rerun,
                      const std::vector<scanfilefixture::Wall> &walls)
{
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    TempFolder folder;
    struct Closed
    {
        ~Closed() { OpenProject::getInstance()->setVYXx(nullptr); }
    } closed;
    if (!walls.empty()) {
        const auto index =
            constellationfamilies::indexScenarioScans(folder.path(), walls, s, p.scans);
        EXPECT_TRUE(index);
        OpenProject::getInstance()->setVYXx(index);
    }
    Outcome o;
    o.code = runConstellation(p.registration);
    if (rerun) {
        for (const auto &scan : p.scans)
            if (scan->getRegStatus() & REGSTATUS_UNUSED)
                scan->setRegStatus(scan->getRegStatus() | REGSTATUS_DISABLED);
        o.code = runConstellation(p.registration);
    }
    const QSet<qint64> weak = ConstellationTask::getInstance()->getWeakScans();
    if (adjust) {
        auto task = RegistrationTask::getInstance();
        task->setElement(p.registration);
        task->scans = QList<std::shared_ptr<ElementScan>>(p.scans.begin(), p.scans.end());
        task->geodetics.clear();
        task->start();
        EXPECT_TRUE(task->wait(600000));
    }
    for (const auto &scan : p.scans) {
        o.disabled += (scan->getRegStatus() & REGSTATUS_DISABLED) ? 1 : 0;
        o.groups.push_back(scan->getRegGroup());
        o.statuses.push_back(scan->getRegStatus());
        o.poses.push_back(scan->getMotion().clone());
        o.weak.push_back(weak.contains(scan->getScanID()));
    }
    return o;
}

// The same of the scenario with its features' noise drawn by noiseSeed.
Outcome search(const Scenario &s, unsigned noiseSeed, bool adjust = true, bool rerun = false,
               const std::vector<scanfilefixture::Wall> &walls = {})
{
    Project p = noisyProject(s, noiseSeed);
    return searchProject(p, s, adjust, rerun, walls);
}

struct Judged
{
    int placed = 0, misplaced = 0, unmarked = 0;
};

// Placed: in the origin's group without the Unused bit. A scan the search
// reported weak is the user's to confirm and is judged as the weak joins
// are; the others with the bound of a join on four or more features, or
// with firmAngle where only a gross error counts.
Judged judge(const Scenario &s, const Outcome &o, double firmAngle = kAngleTolerance)
{
    Judged j;
    const cv::Mat base = cv::invertMotion(s.views[0].pose);
    for (size_t k = 0; k < s.views.size(); ++k) {
        const bool unused = o.statuses[k] & REGSTATUS_UNUSED;
        if (o.groups[k] == o.groups[0] && !unused) {
            ++j.placed;
            if (!(o.statuses[k] & REGSTATUS_REGISTERED))
                ++j.unmarked;
            double angle = 0, shift = 0;
            poseDifference(cv::Mat(base * s.views[k].pose), o.poses[k], angle, shift);
            if (shift > kShiftTolerance || angle > (o.weak[k] ? kWeakAngleTolerance : firmAngle)) {
                ++j.misplaced;
                std::printf("scan %zu%s off by %.3f m, %.4f rad\n", k, o.weak[k] ? " (weak)" : "",
                            shift, angle);
            }
        } else if (!unused || (o.statuses[k] & REGSTATUS_REGISTERED)) {
            ++j.unmarked;
        }
    }
    return j;
}

struct LayoutCase
{
    const char *name;
    Scenario (*make)();
    // Share of the scans the search must place: refusing every join is no
    // remedy either.
    double minPlaced;
    // A layout that fits itself turned: only the origin is placed and the
    // search says why.
    bool symmetric;
    // The user disables the scans left unused and runs the search again.
    bool rerun = false;
    // Where the project holds the scans' points: the room they stand in.
    std::vector<scanfilefixture::Wall> (*room)() = nullptr;
};

class ConstellationLayouts : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(ConstellationLayouts, PlacesScansTrulyOrSaysTheyAreNot)
{
    const LayoutCase &c = GetParam();
    const Scenario s = c.make();
    const Outcome o = search(s, 17, true, c.rerun, c.room ? c.room() : std::vector<Wall>());
    const Judged j = judge(s, o);
    std::printf("%d of %zu scans placed, code 0x%x\n", j.placed, s.views.size(), o.code);
    EXPECT_EQ(j.misplaced, 0);
    EXPECT_EQ(j.unmarked, 0);
    EXPECT_GE(j.placed, int(std::ceil(c.minPlaced * double(s.views.size()))));
    // Scans the user disabled before a rerun are not the search's to place.
    if (j.placed < int(s.views.size()) - o.disabled) {
        EXPECT_TRUE(o.code & ktdefs::STATUSERROR_UNINITSCANS);
    }
    if (c.symmetric) {
        // The origin alone has nothing to be adjusted with.
        EXPECT_LE(j.placed, 1);
        EXPECT_TRUE(o.code & ConstellationTask::STATUSERROR_AMBIGUOUS);
    }
}

// A family's draw, its features' noise drawn from seed as the families'
// table draws it, searched (again on the scans kept, with rerun) and
// adjusted, judged against the truth.
Judged judgedDraw(const Scenario &s, unsigned seed, bool rerun)
{
    Project p = project(s.field, s.views, s.noise, seed, {}, s.boards, s.normals);
    return judge(s, searchProject(p, s, true, rerun, {}));
}

// Two floors sharing 85 % of their plan, with each scan's noise drawn
// from one seed: an upper floor's scan laid on the ground floor shares
// nothing beyond the plan with the placed scans, and the ground floor's
// scans hung below it agree with the rest on their own. It is not placed.
TEST(StackedFloorsEcho, AScanSharingOnlyThePlanIsNotPlaced)
{
    const Scenario s = constellationfamilies::stackedFloors(210, 2, 0.85).scenario;
    const Judged j = judgedDraw(s, 17, false);
    EXPECT_EQ(j.misplaced, 0);
    EXPECT_EQ(j.unmarked, 0);
    EXPECT_GE(j.placed, 2);
}

// The user's rerun of a family's draw on the scans its first run placed,
// its features' noise drawn from the draw: at least placed scans are
// placed, none off.
struct RerunCase
{
    const char *name;
    constellationfamilies::Family (*family)();
    unsigned draw;
    int placed;
};

class RerunDraws : public ::testing::TestWithParam<RerunCase>
{
};

TEST_P(RerunDraws, KeepsWhatTheFirstRunPlacedAndPlacesNothingOff)
{
    const RerunCase &c = GetParam();
    const Judged j = judgedDraw(c.family().scenario, c.draw, true);
    EXPECT_EQ(j.misplaced, 0);
    EXPECT_EQ(j.unmarked, 0);
    EXPECT_GE(j.placed, c.placed);
}

INSTANTIATE_TEST_SUITE_P(
    Families, RerunDraws,
    ::testing::Values(
        // Two floors at 85 %, on the ten scans the first run placed: a
        // ground floor scan hung on an upper floor scan, laid a storey high
        // on the shared plan, matches the ground floor scans it truly
        // neighbours, and each of those matches moves one of them alone onto
        // it. Its own such motions clearly outweigh what it agrees on, and it
        // leaves alone; the rest of the ground floor stays.
        RerunCase{"twoFloorsWrongScanAmongItsNeighbours",
                  [] { return constellationfamilies::stackedFloors(293, 2, 0.85); }, 93, 8},
        // Three floors at 70 %: a ground floor scan joins the floor above on
        // the shared plan, and under the true fit of that floor to the
        // datum's it stands on its twin's spot, which saw apart from there.
        // Every motion of the group is refuted by that one scan, so the
        // group's five scans stayed apart; the scan leaves alone, and both
        // join.
        RerunCase{"threeFloorsGroupRefutedByOneScan",
                  [] { return constellationfamilies::stackedFloors(388, 3, 0.70); }, 88, 22},
        // Offices with spheres of their own: a scan whose view fits another
        // office better fails alone, and the four scans hung below it, which
        // agree with the rest on 26 features of their own, left with it for
        // good once every scan had joined (12 of 17 placed). They join again
        // on their own joins. The scan itself stays apart: its office's
        // furnishing lies again in the next office, five of its features
        // there against the eight that agree where it stands.
        RerunCase{"officesScansBelowAScanThatFailsAlone",
                  [] { return constellationfamilies::offices(677, 12, 3); }, 77, 16},
        // Three floors at 85 %: the last two groups meet through the
        // stairwell on 16 features, three beyond the plan, and the floor
        // laid on the floor below pairs 37, but stands its scans on their
        // twins' spots and misses 16 from there. That move is no rival, and
        // the groups join (8 of 14 placed while it counted what it paired
        // beyond the plan less what it missed).
        RerunCase{"threeFloorsFloorOnItsTwinsSpotsIsNoRival",
                  [] { return constellationfamilies::stackedFloors(423, 3, 0.85); }, 23, 12}),
    [](const auto &info) { return std::string(info.param.name); });

// Each join lays its scans on poses that earlier joins placed, so their
// small errors add up along a row of joins, to decimetres at the end of
// forty: the search's own poses are those that fit every correspondence at
// once, as the adjustment's are.
TEST(RowOfJoins, SearchHandsOnThePosesTheAdjustmentFinds)
{
    const Scenario s = constellationfamilies::denseChain(1501, 40).scenario;
    const Outcome searched = search(s, 17, false), adjusted = search(s, 17, true);
    ASSERT_EQ(searched.poses.size(), s.views.size());
    for (size_t k = 0; k < s.views.size(); ++k) {
        ASSERT_EQ(searched.groups[k], searched.groups[0]) << "scan " << k;
        double angle = 0, shift = 0;
        poseDifference(searched.poses[k], adjusted.poses[k], angle, shift);
        EXPECT_LT(shift, 0.001) << "scan " << k;
        EXPECT_LT(angle, 1e-5) << "scan " << k;
    }
}

Scenario shuffled(Scenario s, unsigned seed)
{
    shuffleSeen(s.views, seed);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ConstellationLayouts,
    ::testing::Values(
        // Shifted by a bay, the columns explain about as many spheres as the
        // truth: where two scans share too few loose spheres to tell, they
        // stay apart, and the status says why.
        LayoutCase{"hallA", [] { return shuffled(hall(1), 1); }, 0.0, false},
        LayoutCase{"hallB", [] { return shuffled(hall(2), 2); }, 0.0, false},
        LayoutCase{"squareGrid", [] { return shuffled(squareGrid(4, 0.0, 1), 5); }, 0.0, true},
        LayoutCase{"squareGridIrregular", [] { return shuffled(squareGrid(4, 0.6, 1), 5); }, 1.0,
                   false},
        LayoutCase{"fourFoldRings",
                   [] {
                       return shuffled(rings({3.0, 5.0}, 4, {0.0, 0.5}, 0.0, 2), 6);
                   },
                   0.0, true},
        LayoutCase{"fourFoldRingsIrregular",
                   [] {
                       return shuffled(rings({3.0, 5.0}, 4, {0.0, 0.5}, 0.5, 2), 6);
                   },
                   1.0, false},
        LayoutCase{"threeFoldRings",
                   [] {
                       return shuffled(rings({3.0, 6.0}, 3, {0.0, 0.7}, 0.0, 3), 7);
                   },
                   0.0, true},
        LayoutCase{"threeFoldRingsIrregular",
                   [] {
                       return shuffled(rings({3.0, 6.0}, 3, {0.0, 0.7}, 0.5, 3), 7);
                   },
                   1.0, false},
        LayoutCase{"buildingGridShuffled", [] { return shuffled(buildingGrid(6, 150, 5), 8); }, 0.9,
                   false},
        // A coincidence of four spheres beside a join on forty is no second
        // explanation, and two spheres that only one scan found where
        // another looked are no refutation: the whole site is placed.
        LayoutCase{"denseGridThirtySix",
                   [] { return constellationfamilies::denseGrid(1101, 6).scenario; }, 0.97, false},
        LayoutCase{"denseGridThirtySixDraw2",
                   [] { return constellationfamilies::denseGrid(1102, 6).scenario; }, 0.97, false},
        LayoutCase{"buildingFalseSpheresDraw4",
                   [] { return constellationfamilies::falseSpheres(1904).scenario; }, 0.97, false},
        // Floors of columns on one grid, a sphere on each: a scan sees the
        // grid repeat within itself, so a bay's shift between two scans, which
        // pairs columns alone, is no rival to a join on the signs and lamps.
        LayoutCase{"carParkThreeFloors",
                   [] { return constellationfamilies::carPark(702, 3).scenario; }, 0.95, false},
        // Two scans far apart match on four columns that their own pair
        // search took for unique; the searches after it found those columns
        // repeated, so that match is no alternative to the joins between
        // the two, and the floors are placed whole.
        LayoutCase{"carParkFourFloorsDraw5",
                   [] { return constellationfamilies::carPark(805, 4).scenario; }, 0.97, false},
        // The scan on the landing sees both floors and matches a scan of
        // either floor both ways: where its motions that the placement
        // follows clearly outweigh the one it does not, it joins the two
        // floors; the upper floor scans that match the ground floor on the
        // shared plan alone are not joined there.
        LayoutCase{"stackedFloorsLanding",
                   [] { return constellationfamilies::stackedFloors(201, 2, 0.85).scenario; }, 0.29,
                   false},
        // A floor laid on the floor below finds nothing of its own floor
        // placed where the landing scan would move it, so nothing placed
        // says against the move: the landing scan alone decides, and where
        // its motions that the placement follows do not outweigh it, the
        // floor is left apart. In the second draw one scan of the upper floor
        // lies between two of the ground floor, its two joins each off by a
        // storey, so the scans beyond it stand right.
        LayoutCase{"stackedFloorsLaidOnTheFloorBelow",
                   [] { return constellationfamilies::stackedFloors(230, 2, 0.85).scenario; }, 0.0,
                   false},
        LayoutCase{"stackedFloorsOneScanBetween",
                   [] { return constellationfamilies::stackedFloors(226, 2, 0.85).scenario; }, 0.0,
                   false},
        // The upper floor is placed with the landing and one ground floor
        // scan; the other ground floor scans, outside, each match that scan
        // on a few spheres and the upper floor on most of the shared plan.
        // Weighed against itself, such a scan stands on its own floor: the
        // spheres it meets on both are the plan's, and beyond them the
        // floor above is the plan's echo, no rival to the upper floor.
        LayoutCase{"stackedFloorsEchoOfTheFloorAbove",
                   [] { return constellationfamilies::stackedFloors(213, 2, 0.85).scenario; }, 0.5,
                   false},
        // A scan outside the group, laid by the shared plan on the floor
        // below its own, brings spheres of its own floor where that floor's
        // scans looked and saw none: that speaks for its own floor, and its
        // match to the floor below is the plan's echo, no rival to the joins
        // between the two floors.
        LayoutCase{"stackedFloorsEchoWhereTheFloorBelowLooked",
                   [] { return constellationfamilies::stackedFloors(116, 2, 0.70).scenario; }, 0.5,
                   false},
        // A ground floor scan joins an upper floor scan on the shared plan
        // in a group apart from the origin's; the group then fits the
        // origin's neither way. Split where the landing scan moves the upper
        // floor where nothing was placed, its scans join the origin's.
        LayoutCase{"stackedFloorsGroupApartOnTheEcho",
                   [] { return constellationfamilies::stackedFloors(119, 2, 0.70).scenario; }, 0.9,
                   false},
        LayoutCase{"stackedFloorsGroupApartOnTheEchoGroundFloorPlaced",
                   [] { return constellationfamilies::stackedFloors(104, 2, 0.70).scenario; }, 0.45,
                   false},
        // The ground floor's scans form a group of their own; laid on the
        // floor above, they agree on about as many features beyond the plan
        // as on the ground, but each stands on the spot of its twin above
        // and misses that floor's own spheres: that motion is no rival.
        LayoutCase{"stackedFloorsEchoOnTheSpotsAbove",
                   [] { return constellationfamilies::stackedFloors(101, 2, 0.70).scenario; }, 0.9,
                   false},
        // A group apart from the origin's holds a scan of the other floor
        // joined on the shared plan alone; placed there, it refutes the
        // origin's true join to the whole group, round after round, until
        // the group leaves it.
        LayoutCase{"stackedFloorsApartGroupOnThePlanAlone",
                   [] { return constellationfamilies::stackedFloors(114, 2, 0.70).scenario; }, 0.9,
                   false},
        // A ground floor scan outside the origin's group matches one floor
        // truly and the other through the shared plan. No one pair of scans
        // met the plan's spheres it pairs at two places, but other scans'
        // features of the same spheres were: counted beyond the pattern, its
        // second motion outweighed the true joins between the floors.
        LayoutCase{"stackedFloorsRivalOnSpheresOthersMetTwice",
                   [] { return constellationfamilies::stackedFloors(118, 2, 0.70).scenario; }, 0.9,
                   false},
        // The upper floor's group joins the origin's through the stairwell on
        // ten spheres beyond the plan. Laid a storey low instead, its scans
        // would pair a dozen beyond the plan but stand on the spots of their
        // twins below and miss ten times as many features seen from there: a
        // move that misses more than it pairs is no rival to the join.
        LayoutCase{"stackedFloorsRefutedRivalMissesMore",
                   [] { return constellationfamilies::stackedFloors(117, 2, 0.70).scenario; }, 0.9,
                   false},
        // Ground floor scans left apart match the floor above through the
        // plan, at a place on the spot of their twin up there, the scan they
        // matched, which saw that floor's own spheres: that place says
        // nothing against the joins of the floors.
        LayoutCase{"stackedFloorsScanApartOnItsTwinsSpot",
                   [] { return constellationfamilies::stackedFloors(215, 2, 0.85).scenario; }, 0.85,
                   false},
        // Scans of both floors stand in the origin's group; a ground floor
        // scan outside it matches one side of a join truly and the other
        // through the shared plan, and its two motions move that side a
        // storey, each of its scans onto the spot of its twin, which saw
        // its own floor's spheres from there: that move is no alternative
        // to the join, and both floors are placed.
        LayoutCase{"stackedFloorsMoveOntoTheTwinsSpots",
                   [] { return constellationfamilies::stackedFloors(204, 2, 0.85).scenario; }, 0.9,
                   false},
        // Scans of one floor outside the origin's group match each floor
        // through the plan the floors share, which their own pair searches
        // took for their own spheres and the placed floors show a
        // pattern's: their two motions move a floor by a storey on spheres
        // that fit either storey, and say nothing against the joins.
        LayoutCase{"stackedFloorsOutsideScanMeetsThePlanTwice",
                   [] { return constellationfamilies::stackedFloors(105, 2, 0.70).scenario; }, 0.6,
                   false},
        LayoutCase{"stackedFloorsThreeOutsideScanMeetsThePlanTwice",
                   [] { return constellationfamilies::stackedFloors(312, 3, 0.70).scenario; }, 0.5,
                   false},
        // The upper floor's group matches the ground floor's through the
        // stairwell, bringing hardly a feature where nothing was seen, and
        // laid a storey low on a few spheres beyond the plan, bringing as
        // many of its own floor's where the ground floor's scans looked: the
        // motion that brings as many as it pairs is no rival, and the floors
        // are joined.
        LayoutCase{"stackedFloorsRefutedRivalBringsAsManyAsItPairs",
                   [] { return constellationfamilies::stackedFloors(240, 2, 0.85).scenario; }, 0.9,
                   false},
        // One office's scan laid on the next office hangs between a corridor
        // scan and another office's scan that is placed right and agrees
        // with the corridor on its own: the side below the wrong scan's
        // join is firm, the scan alone is not.
        LayoutCase{"officesScanBetweenTwoPlacedRight",
                   [] { return constellationfamilies::offices(606, 12, 3).scenario; }, 0.5, false},
        // A ground floor scan laid on the floor above shares nothing beyond
        // the plan with the placed scans, and an upper floor scan outside the
        // group, matching it there, moves every join between the floors by a
        // storey: that scan leaves first, and the joins are weighed again
        // without it.
        LayoutCase{"stackedFloorsScanOnTheEchoLeavesFirst",
                   [] { return constellationfamilies::stackedFloors(218, 2, 0.85).scenario; }, 0.2,
                   false},
        // Office scans that fail alone, on the few features they share with
        // the placed scans, bring motions that speak against other joins too;
        // once they have left, those joins are weighed again and stand.
        LayoutCase{"officesWeighedAgainWithoutTheScansThatFailAlone",
                   [] { return constellationfamilies::offices(507, 12, 0).scenario; }, 0.6, false},
        // Stacked, the identical rooms match sphere for sphere; the corridor
        // spheres each room brings along where the other saw none refute it.
        LayoutCase{"hotelRooms", [] { return shuffled(hotel(1, false), 9); }, 0.0, false},
        LayoutCase{"hotelRoomsAndCorridorRerun", [] { return shuffled(hotel(3, true), 11); }, 0.0,
                   false, true},
        // Draws where a stacked pair matches five spheres against a few
        // seen through its door: the two scans stand on one spot, so what
        // one saw where the other looked, the other would have seen too.
        LayoutCase{"hotelRoomsDraw4", [] { return shuffled(hotel(4, false), 9); }, 0.0, false},
        LayoutCase{"hotelRoomsDraw5", [] { return shuffled(hotel(5, false), 9); }, 0.0, false},
        LayoutCase{"hotelRoomsDraw7", [] { return shuffled(hotel(7, false), 9); }, 0.0, false},
        LayoutCase{"hotelRoomsDraw10", [] { return shuffled(hotel(10, false), 9); }, 0.0, false},
        LayoutCase{"hotelRoomsAndCorridorRerunDraw2", [] { return shuffled(hotel(2, true), 9); },
                   0.0, false, true},
        LayoutCase{"hotelRoomsAndCorridorRerunDraw4", [] { return shuffled(hotel(4, true), 9); },
                   0.0, false, true},
        LayoutCase{"hotelRoomsAndCorridorRerunDraw5", [] { return shuffled(hotel(5, true), 9); },
                   0.0, false, true},
        LayoutCase{"hotelRoomsAndCorridorRerunDraw7", [] { return shuffled(hotel(7, true), 9); },
                   0.0, false, true},
        // A quarter turn of the columns matches columns; the loose spheres it
        // brings where nothing was seen refute it.
        LayoutCase{"columnsWithLoose", [] { return shuffled(columnsWithLoose(2, 30), 12); }, 0.0,
                   false},
        LayoutCase{"columnsWithLooseRerun", [] { return shuffled(columnsWithLoose(2, 30), 12); },
                   0.0, false, true},
        LayoutCase{"halfTurnHall",
                   [] { return shuffled(constellationfamilies::halfTurnHall(4, 6).scenario, 13); },
                   0.0, false},
        LayoutCase{"halfTurnHallRerun",
                   [] { return shuffled(constellationfamilies::halfTurnHall(4, 6).scenario, 13); },
                   0.0, false, true},
        // Draws of the hall where whole clusters of scans, each a copy of
        // the other turned, are laid on one another. A join judged with the
        // scans below it stands no longer once those are left apart; where
        // the project holds the points, the spheres of its own that one side
        // saw lie where the other measured empty space.
        LayoutCase{"halfTurnHallDraw10",
                   [] { return constellationfamilies::halfTurnHall(2210, 6).scenario; }, 0.0,
                   false},
        // Draws where a pair of scans matched both ways round: the turn
        // between its two motions lays the hall onto itself, and a loose
        // sphere whose turned copy no placed scan looked at is no evidence
        // for either placement.
        LayoutCase{"halfTurnHallDraw29",
                   [] { return constellationfamilies::halfTurnHall(2229, 6).scenario; }, 0.0,
                   false},
        LayoutCase{"halfTurnHallDraw82",
                   [] { return constellationfamilies::halfTurnHall(2282, 6).scenario; }, 0.0,
                   false},
        LayoutCase{"halfTurnHallDraw7WithPoints",
                   [] { return constellationfamilies::halfTurnHall(2207, 6).scenario; }, 0.0, false,
                   false, constellationfamilies::halfTurnHallWalls},
        LayoutCase{"halfTurnHallDraw16WithPoints",
                   [] { return constellationfamilies::halfTurnHall(2216, 6).scenario; }, 0.0, false,
                   false, constellationfamilies::halfTurnHallWalls},
        // Along the corridor of boards several scans rest on three boards
        // only; congruent triangles of boards far apart are common, and
        // the boards a chance triangle brings where a scan faced them and
        // found none refute it.
        LayoutCase{"boardCorridor", [] { return shuffled(boardCorridor(3), 14); }, 1.0, false},
        LayoutCase{"boardCorridorAndWing", [] { return shuffled(boardCorridorAndWing(3), 15); },
                   0.96, false},
        // Floors of one plan stacked, tied only by the landings of the
        // stairwell: a floor put on the one below matches most of its
        // spheres, which the landings' matches contradict.
        LayoutCase{"stackedFloorsTwo", [] { return shuffled(stackedFloors(1, 2, 0.8), 16); }, 0.0,
                   false},
        LayoutCase{"stackedFloorsThree", [] { return shuffled(stackedFloors(1, 3, 0.8), 16); }, 0.0,
                   false},
        LayoutCase{"stackedFloorsThreeDraw2", [] { return shuffled(stackedFloors(2, 3, 0.7), 17); },
                   0.0, false},
        LayoutCase{"stackedFloorsThreeRerun",
                   [] { return shuffled(stackedFloors(3, 3, 0.85), 18); }, 0.0, false, true},
        // Two floors furnished at random: what the ceiling hides from a scan
        // says nothing against the floor above, and the building is placed
        // whole.
        LayoutCase{"twoFloorBuilding", [] { return shuffled(stackedFloors(4, 2, 0.0), 19); }, 1.0,
                   false},
        LayoutCase{"hotelSpreadRooms", [] { return shuffled(hotel(1, false, true), 20); }, 0.0,
                   false},
        LayoutCase{"hotelSpreadLinkedRooms",
                   [] { return shuffled(hotel(2, false, true, true), 21); }, 0.0, false},
        LayoutCase{"hotelSpreadLinkedRoomsAndCorridorRerun",
                   [] { return shuffled(hotel(3, true, true, true), 22); }, 0.0, false, true},
        LayoutCase{"hotelLinkedRoomsAndCorridor",
                   [] { return shuffled(hotel(5, true, false, true), 23); }, 0.0, false},
        LayoutCase{"walledPlanRepeatedRooms", [] { return shuffled(walledPlan(1, 0.7), 24); }, 0.0,
                   false},
        LayoutCase{"walledPlanRepeatedRoomsRerun", [] { return shuffled(walledPlan(2, 0.5), 25); },
                   0.0, false, true},
        LayoutCase{"walledPlanRandomRooms", [] { return shuffled(walledPlan(3, 0.0), 26); }, 0.5,
                   false},
        // Two groups agreeing on some thirty features each hold one of two
        // scans set up within half a metre, which see a few features apart
        // past the edge of a wall: no reason to refuse the join.
        LayoutCase{"walledPlanRandomRoomsScansBesideADoor",
                   [] { return shuffled(walledPlan(416, 0.0), 16); }, 0.9, false},
        // Scans whose turn the search leaves a milliradian or two off, which
        // the features shared around them fix to a few tenths: the
        // adjustment weighs features at their stated accuracy, so the weak
        // pose observation that stabilises every scan cannot hold that turn.
        LayoutCase{"walledPlanRandomRoomsDraw408", [] { return shuffled(walledPlan(408, 0.0), 8); },
                   1.0, false},
        LayoutCase{"hotelRoomsAndCorridorDraw305", [] { return shuffled(hotel(305, true), 5); },
                   0.25, false},
        LayoutCase{"stackedFloorsTwoDraw108",
                   [] { return shuffled(stackedFloors(108, 2, 0.70), 8); }, 0.1, false},
        // Scans tied by spheres in a row along a corridor, or by a few in one
        // room and two far off through a door: their turn is not fixed to a
        // milliradian, and the search says they are weak.
        LayoutCase{"walledPlanRepeatedRoomsDraw406",
                   [] { return shuffled(walledPlan(406, 0.5), 6); }, 0.05, false},
        LayoutCase{"hotelRoomsAndCorridorDraw307", [] { return shuffled(hotel(307, true), 7); },
                   0.14, false},
        LayoutCase{"hotelSpreadRoomsAndCorridorDraw203",
                   [] { return shuffled(hotel(203, true, true), 3); }, 0.19, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Layouts that repeat themselves, drawn again and again: on no draw is a
// scan placed where it is not or left apart unreported, first run or after
// the user disables the scans left apart and runs again. A wrong join puts
// a scan a room, a floor or a bay off; a right one on few features shared
// through a door may leave it turned by a milliradian or two, as the weak
// joins are judged.
struct DrawsCase
{
    const char *name;
    Scenario (*make)(unsigned draw);
    int draws;
    bool rerun;
};

// Draw d of a spread hotel among the seeds listed, one after the other: the
// draws known to meet a given case.
template <size_t N>
Scenario spreadHotelDraw(const unsigned (&seeds)[N], unsigned d, bool corridorScans)
{
    const unsigned k = seeds[(d - 1) % N];
    return shuffled(hotel(200 + k, corridorScans, true), k);
}

class RepeatedLayoutDraws : public ::testing::TestWithParam<DrawsCase>
{
};

TEST_P(RepeatedLayoutDraws, NoDrawPlacesAScanWhereItIsNot)
{
    const DrawsCase &c = GetParam();
    for (int draw = 1; draw <= c.draws; ++draw) {
        const Scenario s = c.make(unsigned(draw));
        const Outcome o = search(s, 17, true, c.rerun);
        const Judged j = judge(s, o, kWeakAngleTolerance);
        std::printf("draw %d: %d of %zu scans placed, code 0x%x\n", draw, j.placed, s.views.size(),
                    o.code);
        EXPECT_EQ(j.misplaced, 0) << "draw " << draw;
        EXPECT_EQ(j.unmarked, 0) << "draw " << draw;
        if (j.placed < int(s.views.size()) - o.disabled) {
            EXPECT_TRUE(o.code & ktdefs::STATUSERROR_UNINITSCANS) << "draw " << draw;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RepeatedLayoutDraws,
    ::testing::Values(
        DrawsCase{"stackedFloors",
                  [](unsigned d) { return shuffled(stackedFloors(10 + d, 3, 0.7 + 0.02 * d), d); },
                  8, false},
        DrawsCase{"stackedFloorsRerun",
                  [](unsigned d) { return shuffled(stackedFloors(20 + d, 2, 0.8), d); }, 4, true},
        DrawsCase{"hotelRooms", [](unsigned d) { return shuffled(hotel(20 + d, false), d); }, 8,
                  false},
        DrawsCase{"hotelRoomsAndCorridorRerun",
                  [](unsigned d) { return shuffled(hotel(30 + d, true), d); }, 8, true},
        // Room scans anywhere in their room: each stacked on another room
        // brings what it saw through its door where the other looked
        // through its own and saw nothing.
        DrawsCase{"hotelSpreadRoomsRerun",
                  [](unsigned d) { return shuffled(hotel(202 + d, false, true), d + 2); }, 6, true},
        DrawsCase{"hotelSpreadRoomsAndCorridorRerun",
                  [](unsigned d) {
                      const unsigned spread[] = {2, 6, 10};
                      return spreadHotelDraw(spread, d, true);
                  },
                  3, true},
        // Draws where a room scan stacks on the origin's room in the first
        // round with no rival, since the room it stood in is no motion
        // between the two; only the stacks of other rooms, refused, show
        // that the room is a pattern met at many places.
        DrawsCase{"hotelSpreadRoomsStackedWithoutRivalRerun",
                  [](unsigned d) {
                      const unsigned stacked[] = {1, 2, 9, 15};
                      return spreadHotelDraw(stacked, d, false);
                  },
                  4, true},
        DrawsCase{"hotelSpreadRoomsAndCorridorStackedWithoutRivalRerun",
                  [](unsigned d) {
                      const unsigned stacked[] = {7, 11, 12};
                      return spreadHotelDraw(stacked, d, true);
                  },
                  3, true},
        DrawsCase{"hotelSpreadLinkedRoomsAndCorridor",
                  [](unsigned d) { return shuffled(hotel(50 + d, true, true, true), d); }, 6,
                  false},
        DrawsCase{"walledPlans",
                  [](unsigned d) { return shuffled(walledPlan(60 + d, 0.15 * (d % 5)), d); }, 8,
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

// A scan tied to the others by a few spheres only: with fewer than four a
// wrong correspondence among them could not show, so the search never hands
// the scan on as placed without saying so (three found alike are left apart
// with the unplaced-scans bit); names given by hand are the user's word and
// need no more.
// Three checkerboards whose triangle is well shaped and whose normals agree
// under the join place the scan, reported weak: a wrong board among them
// faces elsewhere. One board seen turned by the last scan is such a wrong one.
enum class Shared
{
    Spheres,
    Boards,
    OneBoardTurned,
    // Read back from a project whose scan files are gone.
    BoardsWithoutNormals
};

struct WeakCase
{
    const char *name;
    int shared; // spheres the last scan shares with the others
    bool byHand;
    bool placed;
    Shared kind = Shared::Spheres;
};

class WeakJoins : public ::testing::TestWithParam<WeakCase>
{
};

TEST_P(WeakJoins, FewCorrespondencesAreReported)
{
    const WeakCase &c = GetParam();
    // Where each scan looks it sees what is there: spheres 0-11 and 16-19 lie
    // beside the first two scans, 12-15 between them and the last, 20-31
    // beside the last, so nothing but the shared spheres lies where both
    // sides looked. The shared ones spread 20 m across: four closer together
    // would fix the last scan's turn too loosely to be firm whatever their
    // count.
    Scenario s;
    std::mt19937 rng(3);
    auto box = [&rng](int count, double x0, double x1) {
        std::vector<cv::Mat_<double>> b = sphereBox(count, x1 - x0, -15.0, 15.0, 5.0, 1.0, rng);
        for (auto &p : b)
            p(0) += x0;
        return b;
    };
    const auto left = box(16, -34.0, -14.0), middle = box(4, -10.0, 10.0),
               right = box(12, 14.0, 34.0);
    s.field.assign(left.begin(), left.begin() + 12);
    s.field.insert(s.field.end(), middle.begin(), middle.end());
    s.field.insert(s.field.end(), left.begin() + 12, left.end());
    s.field.insert(s.field.end(), right.begin(), right.end());
    s.views.resize(3);
    const double x[3] = {-24.0, -16.0, 22.0};
    for (int k = 0; k < 3; ++k)
        s.views[size_t(k)].pose = motion(x[k], -1.0 * k, 0.5, 0.0, 0.0, 0.9 * k);
    for (int i = 0; i < 12; ++i)
        s.views[0].seen.push_back(i);
    for (int i = 0; i < 20; ++i)
        s.views[1].seen.push_back(i);
    for (int i = 0; i < c.shared; ++i)
        s.views[2].seen.push_back(12 + i);
    for (int i = 20; i < 32; ++i)
        s.views[2].seen.push_back(i);
    if (c.kind != Shared::Spheres) {
        // Boards under the ceiling, facing down.
        s.normals.resize(s.field.size());
        for (int i = 12; i < 12 + c.shared; ++i) {
            s.boards.push_back(i);
            if (c.kind != Shared::BoardsWithoutNormals)
                s.normals[size_t(i)] = (cv::Mat_<double>(4, 1) << 0.0, 0.0, -1.0, 0.0);
        }
    }
    if (c.kind == Shared::OneBoardTurned) {
        // The last scan takes another board, turned by 30 degrees, for the
        // first shared one: where it is agrees, how it faces does not.
        s.boards.push_back(int(s.field.size()));
        s.field.push_back(s.field[12].clone());
        s.normals.push_back((cv::Mat_<double>(4, 1) << 0.0, 0.5, -std::sqrt(0.75), 0.0));
        std::replace(s.views[2].seen.begin(), s.views[2].seen.end(), 12, int(s.field.size()) - 1);
    }
    Project p = noisyProject(s, 5);
    if (c.byHand)
        for (int k : {1, 2})
            for (size_t n = 0; n < s.views[size_t(k)].seen.size(); ++n) {
                const int sphere = s.views[size_t(k)].seen[n];
                if (sphere >= 12 && sphere < 12 + c.shared) {
                    p.spheres[size_t(k)][n]->setName(QString("Named%1").arg(sphere));
                    p.spheres[size_t(k)][n]->setStatus(SearchGroup::FeatureManual);
                }
            }
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    const quint32 code = runConstellation(p.registration);
    const bool weak = c.placed && c.kind == Shared::Boards;
    EXPECT_EQ(bool(code & ktdefs::STATUSERROR_NOTENOUTHFEATURES), weak) << code;
    if (!c.placed) {
        EXPECT_NE(p.scans[2]->getRegGroup(), p.scans[0]->getRegGroup());
        EXPECT_TRUE(code & ktdefs::STATUSERROR_UNINITSCANS) << code;
        return;
    }
    const cv::Mat base = cv::invertMotion(s.views[0].pose);
    double angle = 0, shift = 0;
    poseDifference(cv::Mat(base * s.views[2].pose), p.scans[2]->getMotion(), angle, shift);
    EXPECT_EQ(p.scans[2]->getRegGroup(), p.scans[0]->getRegGroup());
    EXPECT_LT(shift, kShiftTolerance);
    EXPECT_LT(angle, kWeakAngleTolerance);
    EXPECT_EQ(code, weak ? quint32(ktdefs::STATUSERROR_NOTENOUTHFEATURES)
                         : quint32(ktdefs::STATUSERROR_NONE));
}

INSTANTIATE_TEST_SUITE_P(
    Correspondences, WeakJoins,
    ::testing::Values(WeakCase{"three", 3, false, false}, WeakCase{"four", 4, false, true},
                      WeakCase{"threeNamedByHand", 3, true, true},
                      WeakCase{"threeBoards", 3, false, true, Shared::Boards},
                      WeakCase{"threeBoardsOneTurned", 3, false, false, Shared::OneBoardTurned},
                      WeakCase{"threeBoardsWithoutNormals", 3, false, false,
                               Shared::BoardsWithoutNormals}),
    [](const auto &info) { return std::string(info.param.name); });

// The search alone on a family's draw, its features' noise drawn from seed,
// counted against the truth.
constellationfamilies::Tally searchDraw(const constellationfamilies::Family &f, unsigned seed)
{
    const Scenario &s = f.scenario;
    Project p = project(s.field, s.views, s.noise, seed, {}, s.boards, s.normals);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    runConstellation(p.registration);
    return constellationfamilies::tally(f, p.scans,
                                        ConstellationTask::getInstance()->getWeakScans(), false);
}

// Draws of a leapfrog traverse whose joints rest on four to six tripods at a
// millimetre. What agrees across a join is weighed against the candidate
// motions the pair searches examined, pairs of triangles alike within the
// targets' accuracy: counted as every pair of triangles of the two setups,
// times every pair of setups, a true joint on four tripods was taken for
// chance and the traverse was cut after 16 and 24 of its 30 setups.
TEST(TraverseDraws, AJointOnFourTripodsIsNoChance)
{
    for (const unsigned draw : {782464u, 827557u}) {
        const constellationfamilies::Family f =
            constellationfamilies::leapfrogTraverse(2300 + draw, 30);
        const auto t = searchDraw(f, draw);
        EXPECT_EQ(t.placed, 30) << "draw " << draw;
        EXPECT_EQ(t.fineOff, 0) << "draw " << draw;
    }
}

// A draw of a dense field of 15 x 15 scans where the last group of 40 scans
// meets the datum's group along a seam of tens of metres. Each group has
// drifted a centimetre or two along its own joins, so the motion of three
// corners at one end of the seam pairs the features there and misses those
// at the other end, where a second motion pairs them: the two pair no
// feature alike, yet one placement lays both within centimetres, and it is
// no rival to itself.
TEST(DenseFields, TwoMotionsOfOneLongSeamAreOnePlacement)
{
    const constellationfamilies::Family f = constellationfamilies::denseGrid(1303, 15);
    const auto t = searchDraw(f, 3);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_LE(t.placeableApart, 1) << t.placed << " of " << f.scenario.views.size() << " placed";
}

// A draw of a dense chain of 400 scans where four features met by chance
// join a scan at one end of the chain to one near the other, tilted. The
// true match of two neighbours in the middle then closes a cycle through that
// join that the placement does not follow, and it stood against every join
// of the cycle: all but the datum's 33 scans were left apart. The chance join
// agrees on less than half of what the match and every other join of the
// cycle do; it alone leaves while the rounds go on, and its side joins again
// on the true joins.
TEST(DenseFields, TheWeakestJoinOfACycleThatAMatchRefutesLeavesAlone)
{
    const constellationfamilies::Family f = constellationfamilies::denseChain(1805, 400);
    const auto t = searchDraw(f, 5);
    EXPECT_EQ(t.fineOff, 0);
    EXPECT_LE(t.placeableApart, 1) << t.placed << " of " << f.scenario.views.size() << " placed";
}

// A draw of four car-park floors where a scan of the top floor is joined to
// the ground floor on columns alone. That join leaves; the scans its placement
// disturbed are then weighed against the placement without it, and the ramp
// ties nearly every floor to the datum.
TEST(CarParkFloors, JoinOnThePatternAloneLeavesBeforeTheRestIsWeighed)
{
    const constellationfamilies::Family f = constellationfamilies::carPark(803, 4);
    const auto t = searchDraw(f, 3);
    const int placeable = int(std::count(f.placeable.begin(), f.placeable.end(), true));
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_LE(t.placeableApart, placeable / 5) << t.placed << " placed";
}

// A draw of four car-park floors where a top floor scan joins the origin on
// four columns. Under the true join of the other 33 scans, which form one
// group, that scan stands on another scan's spot and refutes it, round after
// round; weighed once the rounds join nothing more, it leaves, and the origin
// joins the rest.
TEST(CarParkFloors, AJoinOnColumnsToTheOriginLeavesWhileTheRoundsGoOn)
{
    const auto t = searchDraw(constellationfamilies::carPark(840, 4), 40);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_GE(t.placed, 34);
}

// Draws of car-park floors that the rounds join whole, each with one join
// that no feature beyond the columns holds, and a ramp that ties every scan
// to the datum. In the first, an upper floor's scan lies turned on the
// ground floor's columns with the three upper floors hung below it, the
// ramp's scans among them: weighed before the rounds end, that side leaves
// and joins again through the ramp. In the second, two ground floor scans by
// the ramp also match turned on five columns beside their true motion on
// thirteen; that turn is no turn of the layout, and the ramp's targets they
// pair stay the floor's own, so the ramp's scan joins on them.
TEST(CarParkFloors, AJoinOnColumnsAloneGivesWayToTheRamp)
{
    struct Draw
    {
        int floors;
        unsigned family, seed;
    };
    for (const Draw d : {Draw{4, 834, 34}, Draw{3, 761, 61}}) {
        const constellationfamilies::Family f = constellationfamilies::carPark(d.family, d.floors);
        const auto t = searchDraw(f, d.seed);
        const int placeable = int(std::count(f.placeable.begin(), f.placeable.end(), true));
        EXPECT_EQ(t.grossOff, 0) << "draw " << d.family;
        EXPECT_EQ(t.fineOff, 0) << "draw " << d.family;
        EXPECT_LE(t.placeableApart, 1)
            << "draw " << d.family << ": " << t.placed << " of " << placeable << " placed";
    }
}

// Draws of a generator of other sites, with their truth, where what a
// placement contradicts is shown only by scans that leave or stay apart.
// What they contradict stays placed, but weak: in the search, and in the
// user's rerun on the scans it placed, where the scans that showed it are
// disabled.
struct ContradictedDraw
{
    const char *name;
    const char *stem;
};

class ContradictedDraws : public ::testing::TestWithParam<ContradictedDraw>
{
};

TEST_P(ContradictedDraws, WhatIsContradictedStaysWeakThroughTheRerun)
{
    layoutdraw::Draw d;
    QString error;
    const QString stem = QStringLiteral(VYX_LAYOUTS_DIR "/") + GetParam().stem;
    ASSERT_TRUE(layoutdraw::readLayoutFeatures(stem + ".features", d, error))
        << error.toStdString();
    ASSERT_TRUE(layoutdraw::readLayoutTruth(stem + ".truth.json", d, error)) << error.toStdString();
    const quint32 searched = runConstellation(d.p.registration);
    const layoutdraw::Stage first =
        layoutdraw::score(d, ConstellationTask::getInstance()->getWeakScans(), searched);
    EXPECT_EQ(first.unmarked, 0) << first.off << " of " << first.placed << " placed off";
    for (const auto &scan : d.p.scans)
        if (scan->getRegStatus() & REGSTATUS_UNUSED)
            scan->setRegStatus(scan->getRegStatus() | REGSTATUS_DISABLED);
    const quint32 researched = runConstellation(d.p.registration);
    const layoutdraw::Stage again =
        layoutdraw::score(d, ConstellationTask::getInstance()->getWeakScans(), researched);
    EXPECT_EQ(again.unmarked, 0) << again.off << " of " << again.placed << " placed off";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ContradictedDraws,
                         ::testing::Values(
                             // A car park of four floors of one column plan with six spheres of
                             // each floor's own, whose ramps hold two scans each, one seeing the
                             // ramp and the floor below, the other the ramp and the floor above.
                             // The upper floors join the ground floor on the plan and lie on it;
                             // the ramps' scans agree with the ground floor where they stand and
                             // with an upper floor through that floor's own spheres, and leave.
                             ContradictedDraw{"RampScansThatLeave", "car-park-ramps"},
                             // Two floors sharing two thirds of their spheres, joined by a
                             // stairwell whose three scans see one floor or both. The upper floor
                             // lies on the ground floor's plan; the stairwell's group stays
                             // apart, for its pair search with the placed group ends between two
                             // motions a storey apart, both evidence and neither refuted, one
                             // laying its ground floor scan on a ground floor scan, the other its
                             // upper scan on an upper floor scan the placement holds beside it.
                             ContradictedDraw{"StairwellLeftApart", "stacked-floors-stairwell"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A draw of three floors where two scans that hold corners of the join
// tying scans of the floor above to the datum leave in a split while the
// rounds go on: the scans that stay still hold corners of that join, so none
// of them rests on three boards, and none is weak.
TEST(StackedFloorsEcho, AFloorKeepsItsTieWhenTheScanOfItsCornerLeaves)
{
    const auto t = searchDraw(constellationfamilies::stackedFloors(410, 3, 0.85), 10);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_EQ(t.fineOff, 0);
    EXPECT_TRUE(ConstellationTask::getInstance()->getWeakScans().isEmpty())
        << t.placed << " placed";
}

// A draw of two floors where ground floor scans join upper floor scans of
// another row on the plan, and that group meets their twins upstairs on the
// plan again: each ground floor scan then stands on its twin's spot, and
// each saw its own floor's spheres that the other would have seen from
// there. No single join shows it, and the group joins the origin through the
// stairwell; the joins on the way between the twins leave instead.
TEST(StackedFloorsEcho, ScansOnOneSpotThatSawApartAreNotBothPlaced)
{
    const auto t = searchDraw(constellationfamilies::stackedFloors(105, 2, 0.70), 5);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_EQ(t.fineOff, 0);
}

// A draw of three floors where upper floor scans hang, a storey low, on a
// join that agrees on the shared plan alone, below the origin's true join to
// its floor. A scan outside the group matches them there and the origin's
// side truly: its two motions move that floor, but the place of one end is
// the plan's, not the scans' own, so they are no rival to the joins beyond
// the one on the plan, which alone leaves.
TEST(StackedFloorsEcho, AMotionIntoAScanPlacedOnThePlanAloneIsNoRival)
{
    const auto t = searchDraw(constellationfamilies::stackedFloors(417, 3, 0.85), 17);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_EQ(t.fineOff, 0);
    EXPECT_LE(t.placeableApart, 2) << t.placed << " placed";
}

// A draw of two floors at 85 % where the stairwell's motion between the two
// floors' groups pairs 6 features beyond the plan, and the storey's shift,
// refuted by the spheres it brings where the ground floor's scans looked, 2
// once those are counted off. Six outweighs two by the weighing's own rule,
// so the pair search proposes the join; asking for seven, it left five of
// the eight scans the stairwell ties apart.
TEST(StackedFloorsEcho, APairSearchOutweighsARivalAsTheWeighingDoes)
{
    const auto t = searchDraw(constellationfamilies::stackedFloors(237, 2, 0.85), 37);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_EQ(t.fineOff, 0);
    EXPECT_EQ(t.placeableApart, 0) << t.placed << " placed";
}

// A draw of two floors where a join's triangle has its corners on two scans
// that share the plan alone, while six features beyond any pattern agree
// across it through other scans. Hung between the corners' scans, the join
// failed as one resting on a pattern and sent its side apart (5 of 17
// scans placed); hung between the scans that carry it, it holds.
TEST(StackedFloorsEcho, AJoinHangsBetweenTheScansThatCarryIt)
{
    const auto t = searchDraw(constellationfamilies::stackedFloors(232, 2, 0.85), 32);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_EQ(t.fineOff, 0);
    EXPECT_LE(t.placeableApart, 1) << t.placed << " placed";
}

// A draw of three floors where upper floor scans match ground floor scans
// on the shared plan alone, nothing beyond it agreeing. Joined, they moved
// their floors onto the floor below until the weighing sent them apart, and
// the scans joined again one by one without the joins they had missed
// meanwhile (1 of 26 scans placed); not joined, the floors join through the
// stairwell.
TEST(StackedFloorsEcho, AJoinOnThePatternAloneIsNotMade)
{
    const auto t = searchDraw(constellationfamilies::stackedFloors(313, 3, 0.70), 13);
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_EQ(t.fineOff, 0);
    EXPECT_LE(t.placeableApart, 1) << t.placed << " placed";
}

// Draws of the hall where a pair of scans matches both ways round, half a
// turn apart, on loose spheres that no scan sees together with its turned
// copy. What either motion pairs is a pattern's wherever neither scan looked
// at the other motion's place and saw nothing there, so the far half of the
// hall is not laid on the near half by joins on those spheres.
TEST(HalfTurnHall, WhatTwoMotionsAHalfTurnApartPairIsAPattern)
{
    for (const unsigned draw : {8u, 16u}) {
        const auto t = searchDraw(constellationfamilies::halfTurnHall(2200 + draw, 6), draw);
        EXPECT_EQ(t.grossOff, 0) << "draw " << draw;
        EXPECT_EQ(t.fineOff, 0) << "draw " << draw;
    }
}

// Every placed scan is Registered, and placed spheres that share a name lie
// together: the adjustment cannot meet a name that stands for two spheres.
void expectNamesLieTogether(const Project &p, const Outcome &o, size_t scans)
{
    QHash<QString, cv::Vec3d> where;
    for (size_t k = 0; k < scans; ++k) {
        if (o.groups[k] != o.groups[0] || (o.statuses[k] & REGSTATUS_UNUSED))
            continue;
        EXPECT_TRUE(o.statuses[k] & REGSTATUS_REGISTERED) << "scan " << k;
        const cv::Mat_<double> pose = cv::Mat_<double>(o.poses[k]);
        for (const auto &sphere : p.spheres[k]) {
            const cv::Mat_<double> g = pose * SearchGroup::toHomogeneous(sphere->getPosition());
            const cv::Vec3d at(g(0), g(1), g(2));
            const auto it = where.constFind(sphere->getName());
            if (it == where.constEnd())
                where.insert(sphere->getName(), at);
            else
                EXPECT_LT(cv::norm(it.value() - at), 0.1) << sphere->getName().toStdString();
        }
    }
}

// A draw of offices where a scan placed on the wrong office had tied a sphere
// of one kept scan to another sphere of another, 7 m apart, under one name,
// and then left its group: the group's fit and the adjustment could meet no
// such name and ended without a result. The names part again when the scan
// leaves, and the adjustment Registers what the search placed.
TEST(OfficeDraws, NamesTiedThroughAScanThatLeftPartAgain)
{
    const constellationfamilies::Family f = constellationfamilies::offices(617, 12, 3);
    const Scenario &s = f.scenario;
    Project p = project(s.field, s.views, s.noise, 17, {}, s.boards, s.normals);
    const Outcome o = searchProject(p, s, true, false, {});
    expectNamesLieTogether(p, o, s.views.size());
    int placed = 0;
    for (size_t k = 0; k < s.views.size(); ++k)
        placed += o.groups[k] == o.groups[0] && !(o.statuses[k] & REGSTATUS_UNUSED) ? 1 : 0;
    EXPECT_GE(placed, 12);
}

// Draws of offices where some scans saw nothing but their office's
// furniture and board, the same in every office: each such scan was laid on
// the one office whose scan saw all of it too, 7 to 28 m from its own, and
// agreed there in full. No pair of scans saw that furniture twice, but the
// scans placed in other offices and in the corridor hold three or four of
// its pieces at another office: those scans are left apart.
TEST(OfficeDraws, FurnitureEveryOfficeHoldsPlacesNoScan)
{
    for (const unsigned draw : {98u, 61u}) {
        const constellationfamilies::Family f = constellationfamilies::offices(500 + draw, 12, 0);
        const auto t = searchDraw(f, draw);
        const int placeable = int(std::count(f.placeable.begin(), f.placeable.end(), true));
        EXPECT_EQ(t.grossOff, 0) << "draw " << draw;
        EXPECT_LE(t.placeableApart, placeable / 5)
            << "draw " << draw << ": " << t.placed << " of " << placeable << " placed";
    }
}

// A draw of three floors at 70 % whose floors the stairwell ties through
// joins on four or five features beyond the plan. Two features fit two others
// at the same spacing almost anywhere among a floor's spheres: such a pair is
// no copy of what a join agrees on, and the stairwell's joins stand.
TEST(StackedFloorsEcho, TwoFeaturesAtAnotherPlaceAreNoCopy)
{
    const constellationfamilies::Family f = constellationfamilies::stackedFloors(385, 3, 0.70);
    const auto t = searchDraw(f, 85);
    const int placeable = int(std::count(f.placeable.begin(), f.placeable.end(), true));
    EXPECT_EQ(t.grossOff, 0);
    EXPECT_LE(t.placeableApart, placeable / 5) << t.placed << " of " << placeable << " placed";
}

// A draw of car parks of four floors where scans left a group apart from the
// datum's and joined again elsewhere, keeping names they had shared with the
// scans they left: one name stood for spheres a storey apart, and the
// adjustment ended without a result, Registering none of the 35 scans the
// search placed. The leaving scans take names of their own.
TEST(CarParkDraws, ScansThatLeaveStartAfreshWithNamesOfTheirOwn)
{
    const constellationfamilies::Family f = constellationfamilies::carPark(811, 4);
    const Scenario &s = f.scenario;
    Project p = project(s.field, s.views, s.noise, 11, {}, s.boards, s.normals);
    const Outcome o = searchProject(p, s, true, false, {});
    expectNamesLieTogether(p, o, s.views.size());
    EXPECT_EQ(std::count(o.groups.begin(), o.groups.end(), o.groups[0]), 35);
}

// The order in which each scan lists its spheres is no part of the data:
// any order gives the same placements, groups and statuses.
TEST(ConstellationFeatureOrder, AnyListOrderGivesTheSameRegistration)
{
    const Scenario base = buildingGrid(5, 100, 9);
    const Outcome first = search(base, 17, false);
    EXPECT_GT(std::count(first.groups.begin(), first.groups.end(), first.groups.front()), 4);
    for (unsigned seed : {11u, 12u, 13u}) {
        const Outcome other = search(shuffled(base, seed), 17, false);
        EXPECT_EQ(other.code, first.code) << seed;
        EXPECT_EQ(other.groups, first.groups) << seed;
        EXPECT_EQ(other.statuses, first.statuses) << seed;
        for (size_t k = 0; k < first.poses.size(); ++k)
            EXPECT_LT(cv::norm(other.poses[k], first.poses[k], cv::NORM_INF), 1e-9)
                << "seed " << seed << " scan " << k;
    }
}

// The row above is one draw of the board corridor. Over other draws the
// search may place fewer scans (three boards are sometimes matched by a
// rival triangle elsewhere, and it then leaves them apart), and along a
// chain of 30 scans the adjustment's tilt may drift past the firm bound; but
// no draw places a scan where it is not, and most place every scan. A motion
// that pairs boards facing other ways is no rival: while it was one, five
// draws in twelve ended ambiguous with one or two scans placed.
TEST(BoardCorridorDraws, NoDrawJoinsAScanWhereItIsNot)
{
    int everyScan = 0;
    for (unsigned draw = 1; draw <= 12; ++draw) {
        const Scenario s = boardCorridor(draw);
        const Outcome o = search(s, 17);
        const cv::Mat base = cv::invertMotion(s.views[0].pose);
        int placed = 0;
        for (size_t k = 0; k < s.views.size(); ++k) {
            if (o.groups[k] != o.groups[0] || (o.statuses[k] & REGSTATUS_UNUSED))
                continue;
            ++placed;
            double angle = 0, shift = 0;
            poseDifference(cv::Mat(base * s.views[k].pose), o.poses[k], angle, shift);
            EXPECT_LT(shift, kShiftTolerance) << "draw " << draw << " scan " << k;
            EXPECT_LT(angle, kWeakAngleTolerance) << "draw " << draw << " scan " << k;
        }
        std::printf("draw %u: %d of %zu scans placed, code 0x%x\n", draw, placed, s.views.size(),
                    o.code);
        everyScan += placed == int(s.views.size()) ? 1 : 0;
    }
    EXPECT_GE(everyScan, 9);
}

// Joins on three boards are taken alike on one thread and on eight, and
// whatever order each scan lists its boards in: the same groups, statuses,
// poses and weak scans.
TEST(BoardJoinOrder, AnyThreadsAndListOrderGiveTheSameRegistration)
{
    const Scenario base = boardCorridorAndWing(3);
    auto task = ConstellationTask::getInstance();
    const int before = task->getThreads();
    task->setThreads(1);
    const Outcome first = search(base, 17, false);
    EXPECT_GT(std::count(first.weak.begin(), first.weak.end(), true), 0);
    EXPECT_GT(std::count(first.groups.begin(), first.groups.end(), first.groups.front()), 20);
    const std::pair<int, unsigned> runs[] = {{8, 0u}, {1, 21u}, {8, 22u}};
    for (const auto &[threads, seed] : runs) {
        task->setThreads(threads);
        const Outcome other = search(seed ? shuffled(base, seed) : base, 17, false);
        EXPECT_EQ(other.code, first.code) << threads << " " << seed;
        EXPECT_EQ(other.groups, first.groups) << threads << " " << seed;
        EXPECT_EQ(other.statuses, first.statuses) << threads << " " << seed;
        EXPECT_EQ(other.weak, first.weak) << threads << " " << seed;
        for (size_t k = 0; k < first.poses.size(); ++k)
            EXPECT_LT(cv::norm(other.poses[k], first.poses[k], cv::NORM_INF), 1e-9)
                << threads << " " << seed << " scan " << k;
    }
    task->setThreads(before);
}

} // namespace
