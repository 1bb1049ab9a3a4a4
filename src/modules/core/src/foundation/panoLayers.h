#pragma once

#include <QString>
#include <QtGlobal>

// The data-types text of a mask of panorama layer bits: "reflection",
// "color" and "points" for the bits 0x100000, 0x200000 and 0x1000000, joined
// by commas in that order; other bits are ignored.
QString panoLayersToDataTypes(qint64 layers);
