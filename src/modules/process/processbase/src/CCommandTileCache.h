#pragma once

#include "CCommand.h"

class CImgCache;

// Hands a tiled layer cache to the next node (type 5).
class CCommandTileCache : public CCommand
{
public:
    explicit CCommandTileCache(int type = 5);

    std::shared_ptr<CImgCache> cache;
};
