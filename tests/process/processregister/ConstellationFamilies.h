#pragma once

// Families of sites drawn at random for the constellation search, each draw
// with its truth: where every scan stands, which features stand where no
// other does (a tree, a sign, a target on a ramp) and which scans the truth
// ties to the origin scan (view 0) through four or more of those. Repeated
// layouts (stacked floors, identical offices, car parks, posts along a road)
// fit themselves shifted by a storey, an office or a post; only the features
// that stand alone say which fit is true. Dense fields of random spheres
// hold chance coincidences that a search must weigh against the many
// features a true join pairs. One seed gives one draw, on every machine.

#include "ConstellationFixture.h"
#include "ConstellationTask.h"
#include "ScanPointsFixture.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace constellationfamilies {

using constellationfixture::motion;
using constellationfixture::point;
using constellationfixture::ScanView;
using constellationfixture::Scenario;

struct Family
{
    Scenario scenario;
    // By field index: a feature whose place no other feature takes on
    // another floor, in another office or one post further on.
    std::vector<bool> unique;
    // By view: the scans tied to the origin through four or more unique
    // features shared scan to scan.
    std::vector<bool> placeable;
    // The floor, ceiling and walls about the field, for the scans' points;
    // none where the family gives its scans no points.
    std::vector<scanfilefixture::Wall> walls;
};

inline cv::Vec3d at(const Scenario &s, int i)
{
    const cv::Mat_<double> &p = s.field[size_t(i)];
    return {p(0), p(1), p(2)};
}

// count spheres at random in the box from lo to hi, no two closer than
// apart; cells of side apart find the near ones, so that fields of ten
// thousand spheres are drawn at once.
inline std::vector<cv::Mat_<double>> scatter(int count, const cv::Vec3d &lo, const cv::Vec3d &hi,
                                             double apart, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> ux(lo[0], hi[0]), uy(lo[1], hi[1]), uz(lo[2], hi[2]);
    std::unordered_map<std::int64_t, std::vector<cv::Vec3d>> cells;
    auto key = [apart](const cv::Vec3d &p, int dx, int dy, int dz) {
        const std::int64_t x = std::int64_t(std::floor(p[0] / apart)) + dx + (1 << 20);
        const std::int64_t y = std::int64_t(std::floor(p[1] / apart)) + dy + (1 << 20);
        const std::int64_t z = std::int64_t(std::floor(p[2] / apart)) + dz + (1 << 20);
        return x | (y << 21) | (z << 42);
    };
    std::vector<cv::Mat_<double>> field;
    // A box too small for count gives what fits rather than searching on.
    for (int tries = 0; int(field.size()) < count && tries < 100 * count; ++tries) {
        const cv::Vec3d p{ux(rng), uy(rng), uz(rng)};
        bool alone = true;
        for (int dx = -1; dx <= 1 && alone; ++dx)
            for (int dy = -1; dy <= 1 && alone; ++dy)
                for (int dz = -1; dz <= 1 && alone; ++dz) {
                    const auto cell = cells.find(key(p, dx, dy, dz));
                    if (cell != cells.end())
                        for (const cv::Vec3d &q : cell->second)
                            alone = alone && cv::norm(p - q) > apart;
                }
        if (!alone)
            continue;
        cells[key(p, 0, 0, 0)].push_back(p);
        field.push_back(point(p[0], p[1], p[2]));
    }
    return field;
}

// A scan at place, level within a few milliradians and turned at random,
// that sees the features within reach for which sees holds and that are
// not hidden (a share of them is), at most the nearest maxSeen.
inline ScanView look(const Scenario &s, const cv::Vec3d &place, double reach, double hidden,
                     int maxSeen, std::mt19937 &rng, const std::function<bool(int)> &sees)
{
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), tilt(-0.003, 0.003), unit(0.0, 1.0);
    ScanView v;
    // Braces draw the turns in their order on every compiler.
    const cv::Vec3d turn{tilt(rng), tilt(rng), angle(rng)};
    v.pose = motion(place[0], place[1], place[2], turn[0], turn[1], turn[2]);
    std::vector<std::pair<double, int>> byDistance;
    for (int i = 0; i < int(s.field.size()); ++i) {
        const double d = cv::norm(at(s, i) - place);
        if (d < reach && sees(i) && unit(rng) >= hidden)
            byDistance.push_back({d, i});
    }
    std::sort(byDistance.begin(), byDistance.end());
    for (int n = 0; n < int(byDistance.size()) && n < maxSeen; ++n)
        v.seen.push_back(byDistance[size_t(n)].second);
    return v;
}

// Whether a board faces place within 70 degrees, as a scan needs to find
// its squares; a sphere is found from anywhere.
inline bool facing(const Scenario &s, int i, const cv::Vec3d &place)
{
    if (size_t(i) >= s.normals.size() || s.normals[size_t(i)].empty())
        return true;
    const cv::Mat_<double> &n = s.normals[size_t(i)];
    const cv::Vec3d towards = place - at(s, i);
    return cv::Vec3d(n(0), n(1), n(2)).dot(towards) >=
           std::cos(70.0 * M_PI / 180.0) * cv::norm(towards);
}

// The nodes a walk along next reaches from start (none for start -1).
inline std::vector<bool> reachedFrom(const std::vector<std::vector<int>> &next, int start)
{
    std::vector<bool> reached(next.size(), false);
    if (start < 0 || size_t(start) >= next.size())
        return reached;
    std::vector<int> todo = {start};
    reached[size_t(start)] = true;
    while (!todo.empty()) {
        const int k = todo.back();
        todo.pop_back();
        for (int n : next[size_t(k)])
            if (!reached[size_t(n)]) {
                reached[size_t(n)] = true;
                todo.push_back(n);
            }
    }
    return reached;
}

// The scans that a chain of scan pairs, each sharing least unique features
// or more, ties to view 0.
inline std::vector<bool> tiedToOrigin(const std::vector<ScanView> &views,
                                      const std::vector<bool> &unique, int least = 4)
{
    std::vector<std::vector<int>> seenBy(unique.size());
    for (int k = 0; k < int(views.size()); ++k)
        for (int i : views[size_t(k)].seen)
            if (unique[size_t(i)])
                seenBy[size_t(i)].push_back(k);
    std::map<std::pair<int, int>, int> shared;
    for (const auto &scans : seenBy)
        for (size_t a = 0; a < scans.size(); ++a)
            for (size_t b = a + 1; b < scans.size(); ++b)
                ++shared[{std::min(scans[a], scans[b]), std::max(scans[a], scans[b])}];
    std::vector<std::vector<int>> next(views.size());
    for (const auto &[pair, count] : shared)
        if (count >= least) {
            next[size_t(pair.first)].push_back(pair.second);
            next[size_t(pair.second)].push_back(pair.first);
        }
    return reachedFrom(next, views.empty() ? -1 : 0);
}

// Each scan's features in an order of their own, as a feature search lists
// them, and the scans the truth ties to the origin.
inline Family finish(Scenario s, std::vector<bool> unique, unsigned seed)
{
    std::mt19937 rng(seed);
    for (auto &v : s.views)
        std::shuffle(v.seen.begin(), v.seen.end(), rng);
    Family f;
    f.placeable = tiedToOrigin(s.views, unique);
    f.scenario = std::move(s);
    f.unique = std::move(unique);
    return f;
}

// Floors of one plan stacked storey over storey, hidden from each other by
// their slabs, and beside them a stairwell or a ramp with targets of its own
// that the scans of each floor see in their storey and one scan between two
// floors sees with both.
struct Storeys
{
    // One floor's features above its floor level.
    std::vector<cv::Mat_<double>> plan;
    // Share of the plan standing at its place on every floor; the rest of a
    // floor's plan stands anywhere on it.
    double repeated = 1.0;
    // Features of each floor's own, anywhere on it.
    int own = 0;
    double width = 0.0, depth = 0.0, storey = 3.0;
    // Scan places on every floor, above its floor level.
    std::vector<cv::Vec3d> places;
    // The stairwell or ramp: its box (heights from the ground floor), its
    // targets per storey and where its scan between two floors stands
    // above the lower.
    cv::Vec3d linkLo, linkHi;
    int linkTargets = 0;
    cv::Vec3d linkPlace;
    double reach = 12.0, linkReach = 16.0, hidden = 0.2;
    int maxSeen = 27, linkSeen = 60;
};

inline Family storeys(const Storeys &b, int floors, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), x(0.0, b.width), y(0.0, b.depth),
        z(0.0, b.storey - 0.5);
    Scenario s;
    std::vector<int> storeyOf, planIndex;
    for (int f = 0; f < floors; ++f) {
        for (size_t n = 0; n < b.plan.size(); ++n) {
            const cv::Mat_<double> &p = b.plan[n];
            storeyOf.push_back(f);
            if (unit(rng) < b.repeated) {
                planIndex.push_back(int(n));
                s.field.push_back(point(p(0), p(1), p(2) + b.storey * f));
            } else {
                planIndex.push_back(-1);
                const cv::Vec3d q{x(rng), y(rng), z(rng)};
                s.field.push_back(point(q[0], q[1], q[2] + b.storey * f));
            }
        }
        for (int n = 0; n < b.own; ++n) {
            storeyOf.push_back(f);
            planIndex.push_back(-1);
            const cv::Vec3d q{x(rng), y(rng), z(rng)};
            s.field.push_back(point(q[0], q[1], q[2] + b.storey * f));
        }
    }
    // A plan place kept on two floors or more is a pattern.
    std::vector<int> floorsAt(b.plan.size(), 0);
    for (int n : planIndex)
        if (n >= 0)
            ++floorsAt[size_t(n)];
    std::vector<bool> unique;
    for (int n : planIndex)
        unique.push_back(n < 0 || floorsAt[size_t(n)] < 2);
    std::uniform_real_distribution<double> lx(b.linkLo[0], b.linkHi[0]),
        ly(b.linkLo[1], b.linkHi[1]), lz(0.0, b.storey);
    for (int f = 0; f < floors; ++f)
        for (int n = 0; n < b.linkTargets; ++n) {
            storeyOf.push_back(-1);
            unique.push_back(true);
            const cv::Vec3d q{lx(rng), ly(rng), lz(rng)};
            s.field.push_back(point(q[0], q[1], b.storey * f + q[2]));
        }
    auto linkAt = [&](int i, double from, double to) {
        const double h = s.field[size_t(i)](2);
        return storeyOf[size_t(i)] < 0 && h >= from && h < to;
    };
    for (int f = 0; f < floors; ++f)
        for (const cv::Vec3d &p : b.places) {
            const cv::Vec3d place(p[0], p[1], p[2] + b.storey * f);
            s.views.push_back(look(s, place, b.reach, b.hidden, b.maxSeen, rng, [&](int i) {
                return storeyOf[size_t(i)] == f || linkAt(i, b.storey * f, b.storey * (f + 1));
            }));
        }
    for (int f = 0; f + 1 < floors; ++f) {
        const cv::Vec3d place(b.linkPlace[0], b.linkPlace[1], b.linkPlace[2] + b.storey * f);
        s.views.push_back(look(s, place, b.linkReach, b.hidden, b.linkSeen, rng, [&](int i) {
            return storeyOf[size_t(i)] == f || storeyOf[size_t(i)] == f + 1 ||
                   linkAt(i, b.storey * f, b.storey * (f + 2));
        }));
    }
    return finish(std::move(s), std::move(unique), seed);
}

// Floors 3.5 m apart, 30 x 16 m, eight scans on each; of the 40 spheres of
// a floor the share repeated stands where it stands on every floor, the rest
// at random. Only the scans on the landings of the stairwell at the east end
// see two floors, and the stairwell's own spheres.
inline Family stackedFloors(unsigned seed, int floors, double repeated)
{
    std::mt19937 rng(seed);
    Storeys b;
    b.plan = scatter(40, {0.0, 0.0, 0.0}, {30.0, 16.0, 3.0}, 1.0, rng);
    b.repeated = repeated;
    b.width = 30.0;
    b.depth = 16.0;
    b.storey = 3.5;
    // The origin is the ground floor's scan nearest the stairwell.
    for (int r = 0; r < 2; ++r)
        for (int c = 3; c >= 0; --c)
            b.places.push_back({3.5 + 7.5 * c, 4.0 + 8.0 * r, 1.5});
    b.linkLo = {30.5, 0.0, 0.0};
    b.linkHi = {34.0, 6.0, 0.0};
    b.linkTargets = 6;
    b.linkPlace = {32.0, 3.0, 3.0};
    return storeys(b, floors, seed + 1);
}

// A car park of 48 x 32 m floors 3 m apart, a sphere on each of its columns
// 8 m apart (the same on every floor, and a bay further on), 32 signs and
// lamps of each floor's own, eight scans a floor seeing 20 m; a ramp along the east side
// with eight targets a storey and one scan between two floors.
inline Family carPark(unsigned seed, int floors)
{
    Storeys b;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c)
            b.plan.push_back(point(4.0 + 8.0 * c, 4.0 + 8.0 * r, 2.0));
    b.own = 32;
    b.width = 48.0;
    b.depth = 32.0;
    b.storey = 3.0;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            b.places.push_back({6.0 + 12.0 * c, 8.0 + 16.0 * r, 1.5});
    b.linkLo = {48.5, 2.0, 0.0};
    b.linkHi = {54.0, 30.0, 0.0};
    b.linkTargets = 8;
    b.linkPlace = {51.0, 16.0, 3.0};
    b.reach = 20.0;
    b.linkReach = 20.0;
    b.maxSeen = 40;
    return storeys(b, floors, seed);
}

// Offices 6 m deep of widths between 3 and 6 m along a corridor 3 m wide,
// each with the same four spheres and a board on its back wall at the same
// places from its west wall, and own spheres of its own; a door 1 m wide at
// a place of its own. A scan stands anywhere in each office and sees into
// the corridor through its door; corridor scans 4 m apart see the corridor
// and into the offices through their doors. The origin is the corridor scan
// in the middle.
inline Family offices(unsigned seed, int count, int own)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> width(3.0, 6.0), unit(0.0, 1.0);
    const double corridor = 3.0, depth = 6.0;
    std::vector<double> walls = {0.0}, doors;
    for (int k = 0; k < count; ++k) {
        walls.push_back(walls.back() + width(rng));
        doors.push_back(walls[size_t(k)] + 0.3 +
                        unit(rng) * (walls[size_t(k) + 1] - walls[size_t(k)] - 1.6));
    }
    const double length = walls.back();
    Scenario s;
    std::vector<bool> unique;
    s.field = scatter(int(std::lround(2.0 * length)), {0.0, 0.2, 0.2},
                      {length, corridor - 0.2, 2.7}, 0.5, rng);
    unique.assign(s.field.size(), true);
    const std::vector<cv::Vec3d> furniture = {
        {0.5, 4.5, 0.8}, {2.6, 5.2, 2.2}, {1.2, 7.9, 1.1}, {2.4, 8.6, 0.4}};
    const cv::Vec3d board(1.5, corridor + depth - 0.05, 1.6);
    std::vector<int> officeOf(s.field.size(), -1);
    for (int k = 0; k < count; ++k) {
        const double x0 = walls[size_t(k)];
        for (const cv::Vec3d &p : furniture) {
            s.field.push_back(point(x0 + p[0], p[1], p[2]));
            unique.push_back(false);
        }
        s.boards.push_back(int(s.field.size()));
        s.field.push_back(point(x0 + board[0], board[1], board[2]));
        unique.push_back(false);
        s.normals.resize(s.field.size());
        s.normals.back() = (cv::Mat_<double>(4, 1) << 0.0, -1.0, 0.0, 0.0);
        const std::vector<cv::Mat_<double>> mine =
            scatter(own, {x0 + 0.3, corridor + 0.3, 0.2},
                    {walls[size_t(k) + 1] - 0.3, corridor + depth - 0.3, 2.7}, 0.8, rng);
        s.field.insert(s.field.end(), mine.begin(), mine.end());
        unique.resize(s.field.size(), true);
        officeOf.resize(s.field.size(), k);
    }
    s.normals.resize(s.field.size());
    auto officeAt = [&](double x, double y) {
        if (y < corridor)
            return -1;
        return int(std::upper_bound(walls.begin(), walls.end(), x) - walls.begin()) - 1;
    };
    // A line between the corridor and an office passes its door; between
    // two offices no line does.
    auto inView = [&](const cv::Vec3d &p, int i) {
        const cv::Vec3d q = at(s, i);
        const int a = officeAt(p[0], p[1]), b = officeOf[size_t(i)];
        if (a == b)
            return facing(s, i, p);
        if (a >= 0 && b >= 0)
            return false;
        const int office = std::max(a, b);
        const double t = (corridor - p[1]) / (q[1] - p[1]);
        const double xc = p[0] + t * (q[0] - p[0]);
        return xc > doors[size_t(office)] && xc < doors[size_t(office)] + 1.0 && facing(s, i, p);
    };
    std::vector<cv::Vec3d> places;
    for (double x = 2.0; x < length; x += 4.0)
        places.push_back({x, 1.5 + 0.6 * (unit(rng) - 0.5), 1.5});
    std::rotate(places.begin(), places.begin() + places.size() / 2,
                places.begin() + places.size() / 2 + 1);
    for (int k = 0; k < count; ++k) {
        const double x0 = walls[size_t(k)], x1 = walls[size_t(k) + 1];
        places.push_back({x0 + 0.6 + unit(rng) * (x1 - x0 - 1.2),
                          corridor + 0.6 + unit(rng) * (depth - 1.2), 1.5});
    }
    for (const cv::Vec3d &p : places)
        s.views.push_back(look(s, p, 12.0, 0.15, 30, rng, [&](int i) { return inView(p, i); }));
    Family f = finish(std::move(s), std::move(unique), seed);
    // The walls as the lines of sight above meet them, floor to ceiling.
    const double top = 3.0, back = corridor + depth;
    f.walls = scanfilefixture::boxWalls({0.0, 0.0, 0.0}, {length, back, top});
    for (int k = 0; k < count; ++k) {
        const double x0 = walls[size_t(k)], x1 = walls[size_t(k) + 1], door = doors[size_t(k)];
        if (k > 0)
            f.walls.push_back({0, x0, {corridor, 0.0}, {back, top}});
        f.walls.push_back({1, corridor, {0.0, x0}, {top, door}});
        f.walls.push_back({1, corridor, {0.0, door + 1.0}, {top, x1}});
    }
    return f;
}

// A road with a post every 12 m on both sides, each with a sphere, and a
// tree or sign in every 10 m beside it; a scan every 8 m along its middle sees
// what lies within 40 m and is not hidden. Shifted by 12 m the posts fit
// themselves; only the trees and signs tie one scan to the next.
inline Family road(unsigned seed, int scans)
{
    std::mt19937 rng(seed);
    const double length = 8.0 * scans + 80.0;
    Scenario s;
    for (double x = 0.0; x < length; x += 12.0)
        for (const double side : {-5.0, 5.0})
            s.field.push_back(point(x, side, 1.2));
    std::vector<bool> unique(s.field.size(), false);
    // One in each 10 m, on either side, as a row of trees and signs leaves
    // no long stretch bare.
    std::uniform_real_distribution<double> unit(0.0, 1.0), off(6.0, 15.0), height(0.5, 5.0);
    for (double x = 0.0; x < length; x += 10.0) {
        const cv::Vec3d q{x + 10.0 * unit(rng), unit(rng) < 0.5 ? -1.0 : 1.0, off(rng)};
        s.field.push_back(point(q[0], q[1] * q[2], height(rng)));
    }
    unique.resize(s.field.size(), true);
    std::uniform_real_distribution<double> across(-1.0, 1.0);
    for (int k = 0; k < scans; ++k)
        s.views.push_back(look(s, {40.0 + 8.0 * k, across(rng), 1.5}, 40.0, 0.1, 60, rng,
                               [](int) { return true; }));
    return finish(std::move(s), std::move(unique), seed);
}

// Scans at places among random spheres, about 0.16 a square metre, each
// seeing 35 to 45 of the nearest within 12 m that are not hidden.
inline Family denseField(unsigned seed, const std::vector<cv::Vec3d> &places, const cv::Vec3d &lo,
                         const cv::Vec3d &hi)
{
    std::mt19937 rng(seed);
    Scenario s;
    const double area = (hi[0] - lo[0]) * (hi[1] - lo[1]);
    s.field = scatter(int(std::lround(0.16 * area)), lo, hi, 0.5, rng);
    std::uniform_int_distribution<int> seen(35, 45);
    for (const cv::Vec3d &p : places)
        s.views.push_back(look(s, p, 12.0, 0.3, seen(rng), rng, [](int) { return true; }));
    std::vector<bool> unique(s.field.size(), true);
    Family f = finish(std::move(s), std::move(unique), seed);
    // An open floor: a floor and a ceiling half a metre beyond the spheres,
    // walls a metre beyond.
    const cv::Vec3d beyond(1.0, 1.0, 0.5);
    f.walls = scanfilefixture::boxWalls(lo - beyond, hi + beyond);
    return f;
}

// side x side scans 8 m apart, each up to a metre off its grid place.
inline Family denseGrid(unsigned seed, int side)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    std::vector<cv::Vec3d> places;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            places.push_back({8.0 * c + jitter(rng), 8.0 * r + jitter(rng), 1.5});
    const double edge = 8.0 * (side - 1) + 10.0;
    return denseField(seed + 1, places, {-10.0, -10.0, 0.0}, {edge, edge, 3.0});
}

// scans 8 m apart along a strip 28 m wide.
inline Family denseChain(unsigned seed, int scans)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    std::vector<cv::Vec3d> places;
    for (int k = 0; k < scans; ++k)
        places.push_back({8.0 * k + jitter(rng), jitter(rng), 1.5});
    return denseField(seed + 1, places, {-10.0, -14.0, 0.0}, {8.0 * scans + 2.0, 14.0, 3.0});
}

// The hall about the field of halfTurnHall, as open as the field: floor,
// ceiling and walls a metre beyond the spheres, turned onto themselves by
// the same half turn.
inline std::vector<scanfilefixture::Wall> halfTurnHallWalls()
{
    return scanfilefixture::boxWalls({-3.0, -3.0, 0.0}, {27.0, 39.0, 4.5});
}

// A hall that is the same turned by half a turn about its middle: columns
// 6 m apart and loose spheres in pairs, each the other turned; a few loose
// spheres of its own break the symmetry, and only they are unique. 24 scans
// at random places, each seeing its features in the order found.
inline Family halfTurnHall(unsigned seed, int ownLoose)
{
    std::mt19937 rng(seed);
    Scenario s;
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 5; ++c)
            s.field.push_back(point(6.0 * c, 6.0 * r, 2.0));
    std::uniform_real_distribution<double> x(-2.0, 26.0), y(-2.0, 38.0), z(0.2, 4.0);
    auto apart = [&s](const cv::Mat_<double> &p) {
        for (const auto &q : s.field)
            if (cv::norm(p - q) <= 1.0)
                return false;
        return true;
    };
    for (int pairs = 0; pairs < 15;) {
        const cv::Mat_<double> p = point(x(rng), y(rng), z(rng));
        const cv::Mat_<double> q = point(24.0 - p(0), 36.0 - p(1), p(2));
        if (cv::norm(p - q) > 1.0 && apart(p) && apart(q)) {
            s.field.push_back(p);
            s.field.push_back(q);
            ++pairs;
        }
    }
    for (int own = 0; own < ownLoose;) {
        const cv::Mat_<double> p = point(x(rng), y(rng), z(rng));
        if (apart(p)) {
            s.field.push_back(p);
            ++own;
        }
    }
    std::uniform_real_distribution<double> px(1.0, 23.0), py(1.0, 35.0);
    std::vector<cv::Mat_<double>> places;
    for (int k = 0; k < 24; ++k)
        places.push_back(point(px(rng), py(rng), 1.5));
    s.views = constellationfixture::scatteredViews(s.field, places, 12.0, 0.2, 30, rng);
    std::vector<bool> unique(s.field.size() - size_t(ownLoose), false);
    unique.resize(s.field.size(), true);
    Family f;
    f.placeable = tiedToOrigin(s.views, unique);
    f.scenario = std::move(s);
    f.unique = std::move(unique);
    f.walls = halfTurnHallWalls();
    return f;
}

// A building of 6 x 6 scans among 150 spheres where the feature finder
// takes about one in twenty of what a scan finds for a sphere that is not
// there: each such false sphere is seen by its scan alone.
inline Family falseSpheres(unsigned seed)
{
    Scenario s = constellationfixture::buildingGrid(6, 150, seed);
    std::vector<bool> unique(s.field.size(), true);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), angle(-M_PI, M_PI), range(2.0, 12.0),
        height(0.0, 3.0);
    for (ScanView &v : s.views) {
        const size_t found = v.seen.size();
        for (size_t n = 0; n < found; ++n) {
            if (unit(rng) >= 0.05)
                continue;
            const double a = angle(rng), r = range(rng);
            s.field.push_back(
                point(v.pose(0, 3) + r * std::cos(a), v.pose(1, 3) + r * std::sin(a), height(rng)));
            unique.push_back(false);
            v.seen.push_back(int(s.field.size()) - 1);
        }
    }
    return finish(std::move(s), std::move(unique), seed);
}

// A leapfrog traverse as a surveyor runs it: setups 18 m apart along a
// route that turns at random, and between each two consecutive setups 4 to
// 6 tripods with a sphere each, spread across the leg at heights of their
// own, that those two setups see and no other (the tripods behind are
// carried ahead). Each scanner stands level within 10 mrad and finds every
// tripod of its two legs; nothing repeats, so four tripods fix every joint.
inline Family leapfrogTraverse(unsigned seed, int setups)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), bend(-0.4, 0.4), along(4.0, 14.0),
        across(-6.0, 6.0), height(1.2, 2.0), tilt(-0.01, 0.01), heading(-M_PI, M_PI);
    std::uniform_int_distribution<int> tripods(4, 6);
    const double leg = 18.0;
    std::vector<cv::Vec3d> places = {{0.0, 0.0, 1.5}};
    double direction = heading(rng);
    for (int k = 1; k < setups; ++k) {
        direction += bend(rng);
        const cv::Vec3d &last = places.back();
        places.push_back({last[0] + leg * std::cos(direction), last[1] + leg * std::sin(direction),
                          1.5 + 0.5 * (unit(rng) - 0.5)});
    }
    Scenario s;
    std::vector<std::vector<int>> legs(size_t(std::max(0, setups - 1)));
    for (int k = 0; k + 1 < setups; ++k) {
        const cv::Vec3d &a = places[size_t(k)], &b = places[size_t(k) + 1];
        const cv::Vec3d ahead = (b - a) / cv::norm(b - a), side(-ahead[1], ahead[0], 0.0);
        for (int n = tripods(rng); n > 0; --n) {
            const cv::Vec3d q = a + along(rng) * ahead + across(rng) * side;
            legs[size_t(k)].push_back(int(s.field.size()));
            s.field.push_back(point(q[0], q[1], a[2] - 1.5 + height(rng)));
        }
    }
    for (int k = 0; k < setups; ++k) {
        ScanView v;
        const cv::Vec3d &p = places[size_t(k)];
        // Braces draw the turns in their order on every compiler.
        const cv::Vec3d turn{tilt(rng), tilt(rng), heading(rng)};
        v.pose = motion(p[0], p[1], p[2], turn[0], turn[1], turn[2]);
        if (k > 0)
            v.seen = legs[size_t(k) - 1];
        if (k + 1 < setups)
            v.seen.insert(v.seen.end(), legs[size_t(k)].begin(), legs[size_t(k)].end());
        s.views.push_back(v);
    }
    std::vector<bool> unique(s.field.size(), true);
    return finish(std::move(s), std::move(unique), seed);
}

// How one run of the search, the adjustment or the rerun left the scans,
// against the truth.
struct Tally
{
    int placed = 0;
    // Placed, not reported weak, more than 0.1 m or 1 mrad off.
    int fineOff = 0;
    // Placed more than 1 m or 20 mrad off, weak or not.
    int grossOff = 0;
    // Placeable scans left apart.
    int placeableApart = 0;
    // Placed but not Registered, or left apart but Registered (after an
    // adjustment only).
    int unmarked = 0;
};

// Placed: in the origin's group without the Unused bit. poses by view,
// weak the scan ids the search reported weak.
inline Tally tally(const Family &f, const std::vector<std::shared_ptr<ElementScan>> &scans,
                   const QSet<qint64> &weak, bool adjusted)
{
    Tally t;
    const Scenario &s = f.scenario;
    const cv::Mat base = cv::invertMotion(s.views[0].pose);
    const int origin = scans[0]->getRegGroup();
    for (size_t k = 0; k < s.views.size(); ++k) {
        const int status = scans[k]->getRegStatus();
        const bool placed = scans[k]->getRegGroup() == origin && !(status & REGSTATUS_UNUSED) &&
                            !(status & REGSTATUS_DISABLED);
        const bool registered = status & REGSTATUS_REGISTERED;
        if (adjusted && placed != registered)
            ++t.unmarked;
        if (!placed) {
            t.placeableApart += f.placeable[k] ? 1 : 0;
            continue;
        }
        ++t.placed;
        double angle = 0, shift = 0;
        constellationfixture::poseDifference(cv::Mat(base * s.views[k].pose), scans[k]->getMotion(),
                                             angle, shift);
        if ((shift > 0.1 || angle > 0.001) && !weak.contains(scans[k]->getScanID()))
            ++t.fineOff;
        if (shift > 1.0 || angle > 0.02)
            ++t.grossOff;
    }
    return t;
}

// A project index in folder holding the points of the scenario's scans (by
// view), measured among walls and a sphere at every field place.
inline std::shared_ptr<vyx::VYXx>
indexScenarioScans(const QString &folder, const std::vector<scanfilefixture::Wall> &walls,
                   const Scenario &s, const std::vector<std::shared_ptr<ElementScan>> &scans)
{
    scanfilefixture::Scene scene{walls, {}};
    for (const auto &q : s.field)
        scene.spheres.push_back(cv::Vec3d(q(0), q(1), q(2)));
    std::vector<cv::Mat_<double>> poses;
    for (const ScanView &v : s.views)
        poses.push_back(v.pose);
    return scanfilefixture::indexSceneScans(folder, scene, scans, poses);
}

struct FamilyKind
{
    const char *name;
    Family (*make)(unsigned draw);
    // A dense field places every placeable scan but at most one; a
    // repeated layout at least 80 % of them.
    bool dense;
    // Only for what a search costs.
    bool large = false;
};

inline const std::vector<FamilyKind> &familyKinds()
{
    static const std::vector<FamilyKind> kinds = {
        {"stacked2x70", [](unsigned d) { return stackedFloors(100 + d, 2, 0.70); }, false},
        {"stacked2x85", [](unsigned d) { return stackedFloors(200 + d, 2, 0.85); }, false},
        {"stacked3x70", [](unsigned d) { return stackedFloors(300 + d, 3, 0.70); }, false},
        {"stacked3x85", [](unsigned d) { return stackedFloors(400 + d, 3, 0.85); }, false},
        {"offices", [](unsigned d) { return offices(500 + d, 12, 0); }, false},
        {"officesOwn", [](unsigned d) { return offices(600 + d, 12, 3); }, false},
        {"carPark3", [](unsigned d) { return carPark(700 + d, 3); }, false},
        {"carPark4", [](unsigned d) { return carPark(800 + d, 4); }, false},
        {"road100", [](unsigned d) { return road(900 + d, 100); }, false},
        {"road250", [](unsigned d) { return road(1000 + d, 250); }, false, true},
        {"grid100", [](unsigned d) { return denseGrid(1100 + d, 10); }, true},
        {"grid144", [](unsigned d) { return denseGrid(1200 + d, 12); }, true},
        {"grid225", [](unsigned d) { return denseGrid(1300 + d, 15); }, true, true},
        {"grid324", [](unsigned d) { return denseGrid(1400 + d, 18); }, true, true},
        {"chain100", [](unsigned d) { return denseChain(1500 + d, 100); }, true},
        {"chain200", [](unsigned d) { return denseChain(1600 + d, 200); }, true},
        {"chain300", [](unsigned d) { return denseChain(1700 + d, 300); }, true, true},
        {"chain400", [](unsigned d) { return denseChain(1800 + d, 400); }, true, true},
        {"falseSpheres", [](unsigned d) { return falseSpheres(1900 + d); }, true},
        {"road1000", [](unsigned d) { return road(2000 + d, 1000); }, false, true},
        {"grid1024", [](unsigned d) { return denseGrid(2100 + d, 32); }, true, true},
        {"halfTurnHall", [](unsigned d) { return halfTurnHall(2200 + d, 6); }, false},
        {"traverse30", [](unsigned d) { return leapfrogTraverse(2300 + d, 30); }, true},
    };
    return kinds;
}

} // namespace constellationfamilies
