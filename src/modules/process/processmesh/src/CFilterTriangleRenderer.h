#pragma once

// Renders a tiled mesh back into a raster layer: every pixel of a tile holds
// the index of the covering triangle within the tile's mesh part, -1 where no
// triangle lies. Tiles without a mesh part get no destination tile.

#include "CFilter.h"

#include <memory>

class Mesh;

class CFilterTriangleRenderer : public CFilter
{
public:
    explicit CFilterTriangleRenderer(const QString &name);
    ~CFilterTriangleRenderer() override;

    bool compute(std::shared_ptr<CCommand> command) override;

    // Part p holds the triangles of tile (tileX[p], tileY[p]).
    std::shared_ptr<Mesh> tileMesh;
    // One layer pixel in the units of the mesh coordinates.
    double pixelSize = 0.0;
};
