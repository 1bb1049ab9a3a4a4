#pragma once

#include "ScanFileWriter.h"

#include <QString>

#include <opencv2/core.hpp>

// Writes gridded scans in the scanner's frame as PTX: per scan a header with
// the grid size, the scanner's position and axes and the scan's motion, then
// every cell column after column. Blocks arrive as column strips in order;
// columns no block brought and cells outside a block's rows are written as
// not measured (0 0 0), so the file always holds the full grid.
class PTXWriter : public ScanFileWriter
{
public:
    bool open(const QString &target, const vyx::ScanLineBlock &first,
              const ScanSourceProperties &properties) override;
    void write(const vyx::ScanLineBlock &block) override;
    bool finish() override;

private:
    void startScan(const vyx::ScanLineBlock &block);
    // Writes not-measured columns until column `until` (exclusive).
    void fillColumns(int until);

    bool m_colour = false;
    qint64 m_scan = -1;
    int m_rows = 0;
    int m_cols = 0;
    int m_nextColumn = 0;
    bool m_dropped = false;
};
