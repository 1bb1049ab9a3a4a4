#pragma once

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "LivedProject.h"
#include "MatTile.h"
#include "UpdateTileRunnable.h"
#include "VYXchunk.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QFileInfo>
#include <QMap>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sectiontest {

inline cv::Mat homPoint(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
}

// A plan section (seen from above) over the box centred at (cx, cy, cz) with
// half extents hx, hy and a slab of half height hz. Section x and y are
// project x and y; section z is the height above cz.
inline std::shared_ptr<ElementBaseSection> planSection(double cx, double cy, double cz, double hx,
                                                       double hy, double hz, double pixel,
                                                       double tile, quint64 layers)
{
    auto s = std::make_shared<ElementBaseSection>();
    s->setProjection(16);
    s->setHandle(2, homPoint(cx + hx, cy, cz));
    s->setHandle(3, homPoint(cx - hx, cy, cz));
    s->setHandle(4, homPoint(cx, cy + hy, cz));
    s->setHandle(5, homPoint(cx, cy - hy, cz));
    s->setHandle(6, homPoint(cx, cy, cz + hz));
    s->setHandle(7, homPoint(cx, cy, cz - hz));
    s->setTileRes(pixel);
    s->setImgTileSize(tile);
    s->setLayerTypes(qint64(layers));
    s->setScanRangeMax(100);
    return s;
}

// An elevation looking at the wall y = cy + depth... from inside: section x
// is project x, section y the height z, section z the depth -(y - cy).
inline std::shared_ptr<ElementBaseSection> frontSection(double cx, double cy, double cz, double hx,
                                                        double hz, double hd, double pixel,
                                                        double tile, quint64 layers)
{
    auto s = std::make_shared<ElementBaseSection>();
    s->setProjection(1);
    s->setHandle(2, homPoint(cx + hx, cy, cz));
    s->setHandle(3, homPoint(cx - hx, cy, cz));
    s->setHandle(4, homPoint(cx, cy, cz + hz));
    s->setHandle(5, homPoint(cx, cy, cz - hz));
    s->setHandle(6, homPoint(cx, cy - hd, cz));
    s->setHandle(7, homPoint(cx, cy + hd, cz));
    s->setTileRes(pixel);
    s->setImgTileSize(tile);
    s->setLayerTypes(qint64(layers));
    s->setScanRangeMax(100);
    return s;
}

// A cache with the section layers' tile size.
inline std::shared_ptr<CImgCache> sectionCache(int edge)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    const quint64 layers[] = {ktdefs::TCL_FLOAT,
                              ktdefs::TCL_FLOATREFLECTION,
                              ktdefs::TCL_COLOR,
                              ktdefs::TCL_INDEXED,
                              ktdefs::TCL_ELEVATION,
                              257,
                              258};
    cache->setIgnorer(257, cv::Scalar(1.6179238213760842e308, 0, 0, 0));
    for (quint64 layer : layers)
        cache->setTileSize(layer, QSize(edge, edge));
    return cache;
}

// A copy of a tile's matrix; empty when the cache lacks it.
inline cv::Mat tileCopy(CImgCache &cache, int tx, int ty, quint64 layer, int type)
{
    if (!cache.hasTile(tx, ty, layer))
        return cv::Mat();
    auto tile = std::dynamic_pointer_cast<MatTile>(cache.requestTile(tx, ty, layer, type));
    if (!tile)
        return cv::Mat();
    cv::Mat copy = tile->getData().clone();
    cache.freeTile(tx, ty, layer);
    return copy;
}

// The weights of a density tile; empty when the cache lacks it.
inline cv::Mat densityCopy(CImgCache &cache, int tx, int ty)
{
    const cv::Mat units = tileCopy(cache, tx, ty, ktdefs::TCL_FLOAT, CV_64F);
    return units.empty() ? units : UpdateTileRunnable::densityOf(units);
}

// Pixel (col, row) of an f x f tile, row counted upwards.
template <typename T> T pixel(const cv::Mat &tile, int col, int row)
{
    return tile.at<T>(tile.rows - 1 - row, col);
}

// A block of loose points, every one valid.
inline std::shared_ptr<vyx::ScanLineBlock> pointBlock(const std::vector<cv::Vec3d> &pts,
                                                      bool origin)
{
    auto b = std::make_shared<vyx::ScanLineBlock>();
    const int n = int(pts.size());
    b->X.create(1, n);
    b->Y.create(1, n);
    b->Z.create(1, n);
    b->valid = cv::Mat_<uchar>::ones(1, n);
    b->reflectance = cv::Mat_<uchar>(1, n, uchar(128));
    for (int i = 0; i < n; ++i) {
        b->X(0, i) = pts[size_t(i)][0];
        b->Y(0, i) = pts[size_t(i)][1];
        b->Z(0, i) = pts[size_t(i)][2];
    }
    b->isOrigin = origin;
    b->motion = cv::Mat_<double>::eye(4, 4);
    b->rows = 1;
    b->cols = n;
    return b;
}

// Pixels with points of the layout's density layer (pixels of the edge
// given), by the lived project's room their centre lies in along x (-1: in
// none).
inline QMap<qint64, int> drawnRooms(const QString &zybPath, double pixel)
{
    QMap<qint64, int> rooms;
    ZybFileHandler zyb;
    if (!zyb.readXMLFile(zybPath) || !zyb.setActiveLayerType(ktdefs::TCL_LAYOUT)) {
        ADD_FAILURE() << "no density layer in " << zybPath.toStdString();
        return rooms;
    }
    int nU = 0, nV = 0;
    zyb.getSize(nU, nV);
    for (int id = 0; id < nU * nV; ++id) {
        const QString path = zyb.getTileFilePath(id, true);
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        cv::Mat tile;
        EXPECT_TRUE(cv::imreadUni(path, tile)) << path.toStdString();
        cv::Mat lb, ru, lu, rb;
        EXPECT_TRUE(zyb.getTileCorners(id, lb, ru, lu, rb));
        if (tile.empty() || lb.empty())
            continue;
        const double x0 = lb.at<double>(0);
        for (int r = 0; r < tile.rows; ++r)
            for (int c = 0; c < tile.cols; ++c)
                if (tile.at<uchar>(r, c) > 0)
                    ++rooms[livedproject::roomOf(x0 + (c + 0.5) * pixel)];
    }
    return rooms;
}

} // namespace sectiontest
