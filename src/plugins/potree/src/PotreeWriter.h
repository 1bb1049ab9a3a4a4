#pragma once

#include "ScanWriter.h"

#include <QString>
#include <QTemporaryFile>

#include <memory>

// Writes the points of an export as a Potree point cloud in the folder of the
// target file: "cloud.js" (bounds, scale, attributes) and one root node under
// "data/r" (positions as 32-bit integers in millimetres from the lower corner,
// packed colour, intensity). The points are collected in a temporary file
// first, as the bounds are only known at the end; at most the point budget
// is kept, spread evenly over all points. Every file is written under a
// temporary name and renamed into place, "cloud.js" last.
class PotreeWriter : public ScanWriter
{
public:
    bool open(const QString &target, const vyx::ScanLineBlock &first,
              const ScanSourceProperties &properties) override;
    void write(const vyx::ScanLineBlock &block) override;
    bool finish() override;
    void discard() override;

private:
    std::unique_ptr<QTemporaryFile> m_points;
    QString m_folder;
    qint64 m_count = 0;
    qint64 m_budget = 0;
    bool m_failed = false;
    double m_min[3] = {0, 0, 0};
    double m_max[3] = {0, 0, 0};
};
