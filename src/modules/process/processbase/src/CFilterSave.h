#pragma once

#include "CFilter.h"

// Writes every tile of its source layer to a file of its own: namePattern
// with %1 the tile list index and %2, %3 the tile's corner (tile index times
// the tile edge in metres of the node's section or layout element, or times 1
// without one), then ".qdim" for double tiles and ".png" for all others. Each
// file is written beside its target and renamed over it, so a failed write
// leaves no damaged file.
class CFilterSave : public CFilter
{
public:
    explicit CFilterSave(const QString &name);
    ~CFilterSave() override;

    // False when some tile could not be written; the others are written.
    bool compute(std::shared_ptr<CCommand> command) override;

    QString namePattern;
};
