#pragma once

#include "ScanSourceProperties.h"

#include <QString>

namespace vyx {
class ScanLineBlock;
}

// What a plug-in that also writes its format hands its output to: the export
// opens it with the first block, feeds it the blocks in order and finishes
// it, or discards it when the export stops.
class ScanWriter
{
public:
    virtual ~ScanWriter();

    // Opens target for the points of first's kind (its layers decide the
    // fields); false when it cannot be written.
    virtual bool open(const QString &target, const vyx::ScanLineBlock &first,
                      const ScanSourceProperties &properties) = 0;
    virtual void write(const vyx::ScanLineBlock &block) = 0;
    // Puts the file in place; false when it could not be completed.
    virtual bool finish() = 0;
    // Drops what was written; whatever stood at the target stays.
    virtual void discard() = 0;
};
