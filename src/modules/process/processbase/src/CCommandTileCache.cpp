/*
 * Builds a command with a null cache, for its creator to set.
 */
#include "CCommandTileCache.h"

CCommandTileCache::CCommandTileCache(int type) : CCommand(nullptr, type)
{}
