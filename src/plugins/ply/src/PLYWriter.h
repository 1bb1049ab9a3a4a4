#pragma once

#include "ScanFileWriter.h"

#include <QString>

// Writes the points of an export as a binary little-endian PLY file in
// project coordinates: x, y, z as doubles (projected coordinates keep their
// millimetres), intensity and red, green, blue as bytes when the block that
// opened the file has them. The vertex count is a fixed-width placeholder in
// the header until the file is finished.
class PLYWriter : public ScanFileWriter
{
public:
    bool open(const QString &target, const vyx::ScanLineBlock &first,
              const ScanSourceProperties &properties) override;
    void write(const vyx::ScanLineBlock &block) override;
    bool finish() override;

private:
    bool m_intensity = false;
    bool m_colour = false;
    qint64 m_countOffset = 0;
    qint64 m_points = 0;
};
