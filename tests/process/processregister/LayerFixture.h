#pragma once

#include "CImgCache.h"
#include "CImgCacheFactory.h"

#include <QRectF>
#include <QSize>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>

// Layers of a panorama image cache written and read whole by the filter tests.
namespace layerfixture {

// A cache that never runs short of memory, rows counted downwards as in
// panoramas.
inline std::shared_ptr<CImgCache> newCache()
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setYDown(1);
    return cache;
}

// Writes values as the layer's pixels from (0, 0), in tiles of tile pixels
// with 0 as no-data.
inline void writeLayer(CImgCache &cache, quint64 layer, cv::Mat values, int tile)
{
    cache.setTileSize(layer, QSize(tile, tile));
    cache.setIgnorer(layer, cv::Scalar::all(0));
    ASSERT_TRUE(cache.requestTile(0, 0, layer, values.type()));
    cache.freeTile(0, 0, layer);
    QRectF rect(0, 0, values.cols, values.rows);
    ASSERT_TRUE(cache.setRect(layer, values, rect, false));
}

inline cv::Mat readLayer(CImgCache &cache, quint64 layer, int rows, int cols)
{
    return cache.getRect(layer, QRectF(0, 0, cols, rows), false, cv::Scalar::all(0));
}

} // namespace layerfixture
