#pragma once

#include "LASHeader.h"
#include "LASWriter.h"
#include "PointCloudSource.h"
#include "ScanListSource.h"

#include <QFile>
#include <QObject>

// One LAS file: a cloud.
struct LASCloud
{
    QString file;
    QString name;
    LASHeader header;
    // Intensities [0, intensityMax] and colour values [0, colourMax] map
    // onto 0..255 unless the user set a range; 0 until every record has
    // been looked at.
    double intensityMax = 0.0;
    double colourMax = 0.0;
    // Points read since the cloud's last block whose intensity or colour lay
    // beyond the range taken.
    qint64 intensitiesBeyond = 0;
    qint64 coloursBeyond = 0;
};

// Reads uncompressed LAS files, versions 1.0 to 1.4, point formats 0-3 and
// 6-8: position through the header's scale and offset (projected coordinates
// stay as they are), intensity and colour mapped from the ranges of the
// "ssp_lasminInt"/"ssp_lasmaxInt" and "ssp_lasminColor"/"ssp_lasmaxColor"
// properties to bytes, or, while those hold the format's full 16 bits, from
// 8 bits when no record holds a value above 255. Each file is one cloud without grid or scanner
// frame, served whole in chunks of points to the conversion of unordered points.
//
// It also writes LAS 1.2 files of point format 0 or, with colour, 2.
class LASScanSource : public QObject, public ScanListSource<LASCloud, PointCloudSource>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    LASScanSource();
    ~LASScanSource() override;

    QString getScanInfo(qint64 id) override;
    int loadScan(qint64 id) override;
    bool hasReflectance(qint64 id) override
    {
        return anyScan(id, [](const Cloud &) { return true; });
    }
    bool hasColor(qint64 id) override;
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override;

protected:
    void closeFiles() override { m_file.close(); }
    bool indexFile(const QString &path) override;
    qint64 pointCount(qint64 id) override;
    int readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block) override;

private:
    using Cloud = LASCloud;

    // Tells 8-bit intensities and colours stored in the 16-bit fields from
    // the values of every record.
    void findRanges(Cloud &c);

    QFile m_file;
};
