#pragma once

#include "ScanFileWriter.h"

#include <QString>

// Writes the points of an export as a LAS 1.2 file in project coordinates:
// point format 2 when the block that opened the file has colour, else 0;
// coordinates in millimetre steps from an offset near the first point, so
// projected coordinates keep their precision; intensity and colour bytes
// spread over 16 bits. Point count and bounds are filled in when the file is
// finished.
class LASWriter : public ScanFileWriter
{
public:
    bool open(const QString &target, const vyx::ScanLineBlock &first,
              const ScanSourceProperties &properties) override;
    void write(const vyx::ScanLineBlock &block) override;
    bool finish() override;

    static constexpr double kScale = 0.001;

private:
    bool m_colour = false;
    bool m_offsetSet = false;
    bool m_outOfRange = false;
    double m_offset[3] = {0, 0, 0};
    double m_min[3] = {0, 0, 0};
    double m_max[3] = {0, 0, 0};
    qint64 m_points = 0;
};
