#pragma once

#include <QString>
#include <QtGlobal>

// The public header block of a LAS file, versions 1.0 to 1.4, as far as
// reading the points needs it.
struct LASHeader
{
    int versionMajor = 0;
    int versionMinor = 0;
    int headerSize = 0;
    qint64 pointOffset = 0;
    int pointFormat = 0;
    int recordLength = 0;
    qint64 points = 0;
    // Whole records between the point offset and the end of the point data:
    // more than points when the header counts fewer than the file holds.
    qint64 records = 0;
    // Extended records follow the points though the header does not say
    // where they start.
    bool extendedAfterPoints = false;
    double scale[3] = {1, 1, 1};
    double offset[3] = {0, 0, 0};
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};

    // Reads and checks the header of path: the point format is one of 0-3
    // and 6-8, uncompressed, and every announced point is in the file.
    bool read(const QString &path, QString &error);

    // Where a record keeps its colour, -1 when its format has none.
    int colourOffset() const;
    bool hasColour() const { return colourOffset() >= 0; }
    // Smallest record of each supported format.
    static int baseRecordLength(int format);

    // Byte offsets in the header that a writer patches.
    static constexpr int kLegacyCount = 107;
    static constexpr int kLegacyByReturn = 111;
    static constexpr int kScale = 131;
    static constexpr int kOffset = 155;
    static constexpr int kBounds = 179; // max x, min x, max y, min y, max z, min z
    static constexpr int kSize12 = 227;
    static constexpr int kWaveformStart = 227; // 1.3 on
    static constexpr int kExtendedStart = 235; // 1.4
    static constexpr int kCount14 = 247;
    static constexpr int kSize14 = 375;
};
