/*
 * Walks the source layer's tile range and, for each tile the mesh has a part for, draws that
 * part's triangles into an index image stored in the destination layer. tileMesh and pixelSize
 * must be set before compute. The source layer gives only the range and the tile size; its pixels
 * are not read here. A destination tile that cannot be had ends the run with false, and the tiles
 * stored before it stay.
 */
#include "CFilterTriangleRenderer.h"

#include "CImgCache.h"
#include "MatTile.h"
#include "TriangleIndexRenderer.h"
#include "geometry/Mesh.h"

#include <QDebug>

CFilterTriangleRenderer::CFilterTriangleRenderer(const QString &name) : CFilter(name)
{}

CFilterTriangleRenderer::~CFilterTriangleRenderer() = default;

bool CFilterTriangleRenderer::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    // The negated comparison refuses a NaN pixel size along with zero and negative ones.
    if (!tileMesh || !(pixelSize > 0.0)) {
        qWarning() << "CFilterTriangleRenderer::compute"
                   << "no mesh or pixel size" << pixelSize;
        return false;
    }
    if (!refuseSameLayers())
        return false;
    qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    if (!cache->getArea(x0, y0, x1, y1, sourceLayer, QRectF()))
        return false;
    const QSize size = cache->getTileSize(sourceLayer);
    // The corners below are worked out from the source size, so the destination must be tiled the
    // same way.
    cache->setTileSize(destinationLayer, size);
    const int W = size.width(), H = size.height();
    const double s = pixelSize;
    for (qint64 ty = y0; ty <= y1; ++ty) {
        for (qint64 tx = x0; tx <= x1; ++tx) {
            const int p = tileMesh->findTile(int(tx), int(ty));
            if (p < 0) {
                qDebug() << "No TileMesh for this Tile available: " << tx << " " << ty << " "
                         << destinationLayer;
                continue;
            }
            std::shared_ptr<Tile> tile =
                cache->requestTile(int(tx), int(ty), destinationLayer, CV_32S);
            if (!tile) {
                qWarning() << "CFilterTriangleRenderer::compute"
                           << "tile not available" << tx << ty;
                return false;
            }
            // The tile is overwritten whole: its old data (perhaps swapped
            // out) is not read back for it.
            auto *matTile = static_cast<MatTile *>(tile.get());
            // One corner per column, x in row 0 and y in row 1. With 256 pixel tiles at 0.02, tile
            // (1, 0) spans x 5.12 to 10.24 and y 0 to 5.12.
            cv::Mat_<double> corners = cv::Mat_<double>::zeros(4, 4);
            corners(0, 0) = double(tx) * W * s;
            corners(1, 0) = double(ty) * H * s;
            corners(0, 1) = double(tx) * W * s;
            corners(1, 1) = double(ty + 1) * H * s;
            corners(0, 2) = double(tx + 1) * W * s;
            corners(1, 2) = double(ty + 1) * H * s;
            corners(0, 3) = double(tx + 1) * W * s;
            corners(1, 3) = double(ty) * H * s;
            QList<std::shared_ptr<Triangle>> &tris = tileMesh->triangles[p];
            // Only logs: a part without triangles is still rendered and its tile stored.
            if (tris.isEmpty() || p >= tileMesh->vertices.size() ||
                tileMesh->vertices[p].isEmpty()) {
                qDebug() << "Index: " << p;
                qDebug() << "Tri: " << tris.size();
                qDebug() << "Verts: "
                         << (p < tileMesh->vertices.size() ? tileMesh->vertices[p].size() : 0);
            }
            TriangleIndexRenderer renderer;
            cv::Mat image = renderer.toIndexImage(corners, s, tris);
            matTile->setData(image, QString());
            cache->freeTile(int(tx), int(ty), destinationLayer);
        }
    }
    return true;
}
