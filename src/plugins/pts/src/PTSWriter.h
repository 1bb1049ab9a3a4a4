#pragma once

#include "ScanFileWriter.h"

#include <QString>

// Writes the points of an export as a PTS or XYZ text cloud, in project
// coordinates. The columns (intensity, colour) follow the layers of the block
// that opened the file, so every line of the file has the same fields. A PTS
// file starts with its point count, written as a fixed-width placeholder and
// filled in when the file is finished.
class PTSWriter : public ScanFileWriter
{
public:
    bool open(const QString &target, const vyx::ScanLineBlock &first,
              const ScanSourceProperties &properties) override;
    bool isOpen() const { return m_file.isOpen(); }
    void write(const vyx::ScanLineBlock &block) override;
    bool finish() override;
    qint64 points() const { return m_points; }

private:
    bool m_pts = false;
    bool m_intensity = false;
    bool m_colour = false;
    char m_sep = ' ';
    qint64 m_points = 0;
};
