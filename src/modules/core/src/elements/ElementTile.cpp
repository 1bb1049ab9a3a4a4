/*
 * Gives a raster tile its type id and writes its fields to the debug log.
 */
#include "elements/ElementTile.h"

#include <QDebug>

ElementTile::ElementTile()
{
    type = ElementType::Tile;
}

ElementTile::~ElementTile() = default;

void ElementTile::print(bool full)
{
    // The tile's own fields follow in both cases.
    if (full)
        Element::print(full);
    else
        qDebug().noquote() << "Element Type: " + typeName();
    qDebug().noquote() << "FileName: " + fileName;
    qDebug() << "TileLayer: " << tileLayer;
    qDebug() << "Rect: " << rect.x() << rect.y() << rect.width() << rect.height();
    qDebug() << "PixWidth: " << pixWidth;
    qDebug() << "mi/ma: " << minMax.x() << minMax.y();
}
