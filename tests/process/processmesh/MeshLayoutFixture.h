#pragma once

#include "foundation/ktdefsHelper.h"
#include "projectfiles/ZybFileHandler.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

// A layout file of u x v tiles of width metres from the origin, with a layout
// layer whose tiles are small PNG files in "tiles/" beside it and an
// elevation layer of the same grid (its heights live in a layer cache).
namespace meshlayout {

inline cv::Mat point(double x, double y)
{
    return cv::Mat((cv::Mat_<double>(4, 1) << x, y, 0, 1));
}

inline void addLayer(ZybFileHandler &zyb, int index, quint64 type, int u, int v, double width,
                     double resolution, const QString &folder)
{
    ASSERT_TRUE(zyb.setActiveLayer(index));
    zyb.setLayerType(type);
    zyb.setSize(u, v);
    zyb.setTileWidth(width);
    zyb.setTileResolution(resolution);
    zyb.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    for (int i = 0; i < u; ++i) {
        for (int k = 0; k < v; ++k) {
            const int id = zyb.getTileIndex(i, k);
            const double x = i * width, y = k * width;
            zyb.setTileCorners(id, point(x, y), point(x + width, y + width), point(x, y + width),
                               point(x + width, y));
            if (type != ktdefs::TCL_LAYOUT)
                continue;
            const QString name = QStringLiteral("tiles/t_%1_%2.png").arg(i).arg(k);
            QImage tile(4, 4, QImage::Format_RGB32);
            tile.fill(Qt::gray);
            ASSERT_TRUE(tile.save(folder + QLatin1Char('/') + name));
            zyb.setTileFilePath(id, QStringLiteral("./") + name, true);
        }
    }
}

// Writes folder/name and returns its path.
inline QString writeLayout(const QString &folder, const QString &name, int u, int v, double width,
                           double resolution)
{
    QDir(folder).mkpath(QStringLiteral("tiles"));
    const QString path = folder + QLatin1Char('/') + name;
    ZybFileHandler zyb(path);
    addLayer(zyb, 0, ktdefs::TCL_LAYOUT, u, v, width, resolution, folder);
    addLayer(zyb, 1, ktdefs::TCL_ELEVATION, u, v, width, resolution, folder);
    EXPECT_TRUE(zyb.saveXMLFile(QString(), false));
    return path;
}

} // namespace meshlayout
