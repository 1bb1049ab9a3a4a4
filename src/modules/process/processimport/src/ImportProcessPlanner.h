#pragma once

#include <QtGlobal>

// How many converter processes one import runs side by side. Each process
// holds one scan's full grid in memory, so the count is bounded by the free
// memory over the largest scan's need, by half the logical processors, by
// the reader's own limit, by the setting "Import_VYXConvertRestriction" and
// by the number of scans. Both importers plan with it.
class ImportProcessPlanner
{
public:
    // Working memory of a converter process per grid point.
    static constexpr qint64 kBytesPerPoint = 56;
    // What a process is assumed to need when no scan size is known.
    static constexpr qint64 kUnknownScanBytes = 4244635648LL;
    static constexpr int kDefaultRestriction = 48;

    struct Machine
    {
        qint64 freeMemory = 0;
        int idealThreads = 1;
        // The setting "Import_VYXConvertRestriction".
        int restriction = kDefaultRestriction;
    };

    // This machine now: available memory, logical processors, the setting.
    static Machine currentMachine();
    // The memory a process needs for a scan of that many grid points.
    static qint64 bytesPerProcess(qint64 largestPoints);
    // The number of processes, at least 1 while there are scans, 0 without.
    static int budget(int scans, qint64 largestPoints, int readerLimit, const Machine &machine);
};
