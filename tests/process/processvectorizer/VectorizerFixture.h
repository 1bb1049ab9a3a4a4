#pragma once

#include "CCommand.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

// A fresh layer cache and tile helpers for the vectorization filters.
namespace vectest {

inline std::shared_ptr<CImgCache> makeCache(int yDown = 0)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setYDown(yDown);
    return cache;
}

inline std::shared_ptr<CCommand> commandOn(const std::shared_ptr<CImgCache> &cache)
{
    return std::make_shared<CCommand>(cache, CommandType::Plain);
}

// Puts a copy of values as tile (x, y) of the layer, whose tile size becomes
// the matrix size.
inline void putTile(CImgCache &cache, quint64 layer, int x, int y, const cv::Mat &values)
{
    cache.setTileSize(layer, QSize(values.cols, values.rows));
    std::shared_ptr<Tile> tile = cache.requestTile(x, y, layer, values.type());
    ASSERT_TRUE(tile);
    static_cast<MatTile *>(tile.get())->setData(values.clone(), QString());
    cache.freeTile(x, y, layer);
}

// A copy of tile (x, y); empty when the layer lacks it.
inline cv::Mat readTile(CImgCache &cache, quint64 layer, int x, int y)
{
    if (!cache.hasTile(x, y, layer))
        return cv::Mat();
    std::shared_ptr<Tile> tile = cache.requestTile(x, y, layer, -1);
    if (!tile)
        return cv::Mat();
    cv::Mat copy = static_cast<MatTile *>(tile.get())->getData().clone();
    cache.freeTile(x, y, layer);
    return copy;
}

// A 0/1 image of the given size with the listed (row, col) pixels set.
inline cv::Mat pixels(int rows, int cols, const std::vector<cv::Point> &rowCol, uchar value = 1)
{
    cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
    for (const cv::Point &p : rowCol)
        m.at<uchar>(p.x, p.y) = value;
    return m;
}

} // namespace vectest
