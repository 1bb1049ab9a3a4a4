#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Element;
class ElementScan;

// Where a scan looked, from its own points: by direction from the scanner,
// the nearest surface it measured. A place nearer than every surface
// measured around its direction is free space the scan looked through, and
// anything standing there would have been measured. The image is coarse (a
// degree a cell) and keeps the nearest range of each cell, so that a pole or
// a door's edge thinner than a cell still bounds its whole cell.
class ScanRangeImage
{
public:
    static constexpr int Columns = 360, Rows = 180;
    static constexpr double CellAngle = 3.141592653589793 / Rows;
    // A place counts as free only with a ball of this radius about it in
    // front of every surface measured around it: a feature placed by poses
    // a decimetre or two off, or noise on the surface, is no evidence. The
    // share of the distance covers a pose turned a little.
    static constexpr double Margin = 0.3;
    static constexpr double RelativeMargin = 0.01;
    // A place so near the scanner that its ball covers a wider cone than
    // this (radians) is not judged: the cone would take in much of the image.
    static constexpr double MaxCone = 15.0 * 3.141592653589793 / 180.0;

    // The image of the points of the scan file at path, read on up to
    // threads threads (0: all cores); null where the file cannot be read or
    // holds no point.
    static std::shared_ptr<const ScanRangeImage> read(const QString &path, int threads = 0);

    // The images of the scans whose points the open project holds, by scan;
    // a scan without a file, or whose file cannot be read, has none, and a
    // project holding no scan files gives an empty set without reading.
    // stop, when given, is asked between scans: once it says so, the scans
    // not read yet have none.
    using Set = QHash<const Element *, std::shared_ptr<const ScanRangeImage>>;
    static std::shared_ptr<const Set>
    ofProjectScans(const QList<std::shared_ptr<ElementScan>> &scans, int threads = 0,
                   const std::function<bool()> &stop = nullptr);

    // Whether the scan looked through (x, y, z) of its own frame: every cell
    // around its direction holds a measurement, each farther than the place
    // by the margin. Behind a surface, at it within the margin, towards a
    // direction without a measurement or beyond the image's edge, it did not.
    bool free(double x, double y, double z) const;

    // What the scan says of (x, y, z) of its own frame: nothing (no
    // measurement towards it, or beyond the image's edge), that it lies
    // hidden behind the nearest surface measured towards it (beyond the
    // margin), that it lies at or before that surface without the ball
    // about it free, or that it is free.
    enum class Sight
    {
        Unseen,
        Behind,
        Surface,
        Free
    };
    Sight sight(double x, double y, double z) const;

    // Points of the scan's own surfaces, one drawn from each cell of about
    // SampleAngle on a side (the cells narrow in elevation towards the
    // poles, so that the sample spreads over the view as the scan's
    // directions do), in cell order. Which point a cell keeps depends on
    // the points alone, not on the threads that read them.
    static constexpr double SampleAngle = 2.0 * 3.141592653589793 / 180.0;
    const std::vector<std::array<float, 3>> &samples() const { return sample; }
    // The farthest of the cells' nearest ranges (metres): nothing farther
    // from the scanner is free or before a surface it measured.
    double reach() const { return farthest; }

    // The points taken in, and the bytes the image holds.
    qint64 points() const { return taken; }
    size_t bytes() const
    {
        return nearest.size() * sizeof(std::uint16_t) + sample.size() * sizeof(sample[0]);
    }

private:
    ScanRangeImage();

    // The nearest range of each cell in centimetres, rounded down; 0 where
    // the scan measured nothing.
    std::vector<std::uint16_t> nearest;
    std::vector<std::array<float, 3>> sample;
    double farthest = 0.0;
    qint64 taken = 0;
};
