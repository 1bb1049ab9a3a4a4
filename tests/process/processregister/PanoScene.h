#pragma once

#include "CImgCache.h"
#include "MatTile.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QRectF>
#include <QSize>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

// A synthetic panorama scan: spheres and checkerboards in front of a
// background, rendered into the point, validity and reflectance layers of an
// image cache. Only the tiles around the objects are made, so panoramas of
// full scanner resolution stay small.
namespace panoscene {

struct Sphere
{
    cv::Vec3d centre;
    double radius;
};

// A board facing the scanner, two dark and two light quarters of side
// quarter meeting in corner, on a grey plate three quarters wide each way.
struct Board
{
    cv::Vec3d corner;
    double quarter;
};

// A flat rectangle standing in the room (a partition, a cabinet side, a
// table top): its centre, its unit normal and half its extent along the
// horizontal in its plane (along x when it lies flat) and across it.
struct Panel
{
    cv::Vec3d centre;
    cv::Vec3d normal;
    double halfWidth;
    double halfHeight;
};

struct Scene
{
    int cols = 16000; // rows are cols / 2, from the zenith down
    int tile = 256;
    double noise = 0.0005; // range noise, metres
    // Reflectance noise: without it a corner between four pixels ties its
    // neighbours and is no strict maximum.
    double reflectanceNoise = 2;
    unsigned seed = 7;
    QList<Sphere> spheres;
    QList<Board> boards;
    // Panels in front of the background, behind the spheres and boards of
    // the tiles they share.
    QList<Panel> panels;
    // The background lies this far behind the farthest object of a tile.
    double backgroundBehind = 0.5;
    // Every tile of the panorama, with the walls, floor and ceiling of a room
    // about the scanner as the background.
    bool full = false;
    cv::Vec3d roomMin{-15, -12, -1.6}, roomMax{15, 12, 3.0};
    // The room turned about the vertical axis by this angle (radians).
    double roomYaw = 0;

    int rows() const { return cols / 2; }
    double theta(int r) const { return (r + 0.5) * M_PI / rows(); }
    double phi(int c) const { return (c + 0.5) * 2 * M_PI / cols; }
    // Fractional pixel of a direction.
    QPointF pixelOf(const cv::Vec3d &p) const
    {
        double f = std::atan2(p[1], p[0]);
        if (f < 0)
            f += 2 * M_PI;
        const double t = std::acos(p[2] / cv::norm(p));
        return QPointF(f / (2 * M_PI / cols) - 0.5, t / (M_PI / rows()) - 0.5);
    }
};

// A point at range d in the direction of azimuth and elevation (degrees).
inline cv::Vec3d place(double d, double azimuth, double elevation)
{
    const double a = azimuth * M_PI / 180, e = elevation * M_PI / 180;
    return d * cv::Vec3d(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e));
}

inline std::shared_ptr<ElementScan> makeScan(const Scene &s)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setRowCount(s.rows());
    scan->setColCount(s.cols);
    cv::Mat phi(1, s.cols, CV_64F), theta(s.rows(), 1, CV_64F);
    for (int c = 0; c < s.cols; ++c)
        phi.at<double>(c) = s.phi(c);
    for (int r = 0; r < s.rows(); ++r)
        theta.at<double>(r) = s.theta(r);
    scan->setPhiMap(phi);
    scan->setThetaMap(theta);
    return scan;
}

namespace detail {

// Pixel window an object of angular radius alpha about direction p covers,
// with room for the searches around it.
inline QRectF window(const Scene &s, const cv::Vec3d &p, double alpha)
{
    const QPointF c = s.pixelOf(p);
    const double sinT = std::max(std::sin(std::acos(p[2] / cv::norm(p))), 1e-3);
    const double h = alpha / (M_PI / s.rows()) * 1.6 + 30;
    const double w = std::min(alpha / (sinT * 2 * M_PI / s.cols) * 1.6 + 30, s.cols / 2.0);
    return QRectF(c.x() - w, c.y() - h, 2 * w, 2 * h);
}

inline bool hitSphere(const Sphere &S, const cv::Vec3d &ray, double &t)
{
    const double b = ray.dot(S.centre);
    const double disc = b * b - S.centre.dot(S.centre) + S.radius * S.radius;
    if (disc < 0)
        return false;
    t = b - std::sqrt(disc);
    return t > 0;
}

// Range and reflectance where the ray meets the board's plate.
inline bool hitBoard(const Board &B, const cv::Vec3d &ray, double &t, uchar &refl)
{
    const cv::Vec3d n = B.corner / cv::norm(B.corner);
    const double den = n.dot(ray);
    if (den <= 1e-9)
        return false;
    t = n.dot(B.corner) / den;
    const cv::Vec3d a = cv::normalize(cv::Vec3d(0, 0, 1).cross(n));
    const cv::Vec3d b = n.cross(a);
    const cv::Vec3d q = ray * t - B.corner;
    const double x = q.dot(a), y = q.dot(b);
    if (std::abs(x) > 3 * B.quarter || std::abs(y) > 3 * B.quarter)
        return false;
    if (std::abs(x) <= B.quarter && std::abs(y) <= B.quarter)
        refl = x * y > 0 ? 30 : 220;
    else
        refl = 120;
    return true;
}

// Range to the room's walls along a ray from inside it.
inline double roomRange(const Scene &s, const cv::Vec3d &world)
{
    const double c = std::cos(s.roomYaw), sn = std::sin(s.roomYaw);
    const cv::Vec3d ray(c * world[0] + sn * world[1], -sn * world[0] + c * world[1], world[2]);
    double t = 1e9;
    for (int k = 0; k < 3; ++k) {
        if (ray[k] > 1e-12)
            t = std::min(t, s.roomMax[k] / ray[k]);
        else if (ray[k] < -1e-12)
            t = std::min(t, s.roomMin[k] / ray[k]);
    }
    return t;
}

// Range where the ray meets the panel, or none.
inline bool hitPanel(const Panel &P, const cv::Vec3d &ray, double &t)
{
    const double den = P.normal.dot(ray);
    if (std::abs(den) <= 1e-9)
        return false;
    t = P.normal.dot(P.centre) / den;
    if (!(t > 0))
        return false;
    const cv::Vec3d up(0, 0, 1);
    const cv::Vec3d across = up.cross(P.normal);
    const cv::Vec3d a = cv::norm(across) > 1e-6 ? cv::normalize(across) : cv::Vec3d(1, 0, 0);
    const cv::Vec3d b = P.normal.cross(a);
    const cv::Vec3d q = ray * t - P.centre;
    return std::abs(q.dot(a)) <= P.halfWidth && std::abs(q.dot(b)) <= P.halfHeight;
}

inline bool putTile(CImgCache &cache, quint64 layer, int tx, int ty, cv::Mat data)
{
    std::shared_ptr<Tile> tile = cache.requestTile(tx, ty, layer, data.type());
    if (!tile)
        return false;
    static_cast<MatTile *>(tile.get())->setData(data);
    cache.freeTile(tx, ty, layer);
    return true;
}

} // namespace detail

// Renders the scene's tiles into panopoints, panovalid and panoreflection;
// false when the cache refused a tile.
inline bool render(const Scene &s, CImgCache &cache)
{
    struct Object
    {
        QRectF window;
        double farthest;
        int sphere, board;
    };
    QList<Object> objects;
    for (int i = 0; i < s.spheres.size(); ++i) {
        const Sphere &S = s.spheres[i];
        const double d = cv::norm(S.centre);
        objects << Object{detail::window(s, S.centre, std::asin(S.radius / d)), d + S.radius, i,
                          -1};
    }
    for (int i = 0; i < s.boards.size(); ++i) {
        const Board &B = s.boards[i];
        const double d = cv::norm(B.corner);
        objects << Object{detail::window(s, B.corner, std::atan(4.3 * B.quarter / d)), d, -1, i};
    }
    const quint64 layers[] = {ktdefs::TCL_PANOPOINTS, ktdefs::TCL_PANOVALID,
                              ktdefs::TCL_PANOREFLECTION};
    for (quint64 layer : layers) {
        cache.setTileSize(layer, QSize(s.tile, s.tile));
        cache.setIgnorer(layer, cv::Scalar::all(0));
    }
    // The tiles each object's window touches, with the objects in them.
    QMap<QPair<int, int>, QList<int>> tiles;
    for (int o = 0; o < objects.size(); ++o) {
        // An object on the seam at azimuth 0 shows at both ends of the
        // panorama.
        for (int turn = -1; turn <= 1; ++turn) {
            const QRectF w = objects[o].window.translated(turn * s.cols, 0);
            if (w.right() < 0 || w.left() >= s.cols)
                continue;
            const int tx0 = std::max(0, int(std::floor(w.left() / s.tile)));
            const int tx1 = std::min((s.cols - 1) / s.tile, int(std::floor(w.right() / s.tile)));
            const int ty0 = std::max(0, int(std::floor(w.top() / s.tile)));
            const int ty1 = std::min((s.rows() - 1) / s.tile, int(std::floor(w.bottom() / s.tile)));
            for (int tx = tx0; tx <= tx1; ++tx)
                for (int ty = ty0; ty <= ty1; ++ty)
                    if (!tiles[qMakePair(tx, ty)].contains(o))
                        tiles[qMakePair(tx, ty)] << o;
        }
    }
    if (s.full)
        for (int tx = 0; tx <= (s.cols - 1) / s.tile; ++tx)
            for (int ty = 0; ty <= (s.rows() - 1) / s.tile; ++ty)
                tiles[qMakePair(tx, ty)];
    cv::RNG rng(s.seed);
    for (auto it = tiles.cbegin(); it != tiles.cend(); ++it) {
        const int tx = it.key().first, ty = it.key().second;
        double background = 0;
        for (int o : it.value())
            background = std::max(background, objects[o].farthest + s.backgroundBehind);
        cv::Mat P(s.tile, s.tile, CV_64FC3, cv::Scalar::all(0));
        cv::Mat V(s.tile, s.tile, CV_8U, cv::Scalar(0));
        cv::Mat F(s.tile, s.tile, CV_8U, cv::Scalar(0));
        for (int r = 0; r < s.tile; ++r) {
            const int row = ty * s.tile + r;
            if (row >= s.rows())
                break;
            const double t = s.theta(row);
            for (int c = 0; c < s.tile; ++c) {
                const int col = tx * s.tile + c;
                if (col >= s.cols)
                    break;
                const double f = s.phi(col);
                const cv::Vec3d ray(std::sin(t) * std::cos(f), std::sin(t) * std::sin(f),
                                    std::cos(t));
                double range = s.full ? detail::roomRange(s, ray) : background;
                uchar refl = 100;
                for (const Panel &panel : s.panels) {
                    double h = 0;
                    if (detail::hitPanel(panel, ray, h) && h < range) {
                        range = h;
                        refl = 140;
                    }
                }
                for (int o : it.value()) {
                    double h = 0;
                    uchar hr = 0;
                    if (objects[o].sphere >= 0 &&
                        detail::hitSphere(s.spheres[objects[o].sphere], ray, h) && h < range) {
                        range = h;
                        refl = 200;
                    } else if (objects[o].board >= 0 &&
                               detail::hitBoard(s.boards[objects[o].board], ray, h, hr) &&
                               h < range) {
                        range = h;
                        refl = hr;
                    }
                }
                range += s.noise > 0 ? rng.gaussian(s.noise) : 0.0;
                P.at<cv::Vec3d>(r, c) = ray * range;
                V.at<uchar>(r, c) = 1;
                F.at<uchar>(r, c) = cv::saturate_cast<uchar>(
                    refl + (s.reflectanceNoise > 0 ? rng.gaussian(s.reflectanceNoise) : 0.0));
            }
        }
        if (!detail::putTile(cache, ktdefs::TCL_PANOPOINTS, tx, ty, P) ||
            !detail::putTile(cache, ktdefs::TCL_PANOVALID, tx, ty, V) ||
            !detail::putTile(cache, ktdefs::TCL_PANOREFLECTION, tx, ty, F))
            return false;
    }
    return true;
}

} // namespace panoscene
