#pragma once

#include "ScanOutputFile.h"
#include "ScanWriter.h"

#include <utility>
#include <vector>

// A writer of one output file that is written beside the target and put in
// place when it is finished (ScanOutputFile).
class ScanFileWriter : public ScanWriter
{
public:
    void discard() override { m_file.discard(); }

protected:
    // Bytes at an offset of the file, written over the placeholder left for
    // what is only known at the end (a count, the bounds).
    using Patch = std::pair<qint64, QByteArray>;

    // Writes the patches and puts the file in place; false, with the file
    // dropped, when any of it fails.
    bool commitWith(const std::vector<Patch> &patches);

    ScanOutputFile m_file;
};
