/*
 * Names the set layer bits of a mask.
 */
#include "foundation/panoLayers.h"

QString panoLayersToDataTypes(qint64 layers)
{
    QString text;
    if (layers & 0x100000)
        text += QStringLiteral("reflection,");
    if (layers & 0x200000)
        text += QStringLiteral("color,");
    if (layers & 0x1000000)
        text += QStringLiteral("points,");
    // Drops the trailing comma; an empty text stays empty.
    text.chop(1);
    return text;
}
