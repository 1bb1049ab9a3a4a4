// The reader plug-in of one point-file format (VYX_FUZZ_FORMAT: ply, las,
// pts or ptx), loaded as the converter loads it: open, every scan's facts,
// and every block of every scan read to the end or the first failure.

#include "FuzzSupport.h"
#include "PointFileFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXchunk.h"

#include <QList>

namespace vyxfuzz {

namespace {

// Serves both as the key the source is asked for by and as the extension of the scratch file.
const QString kFormat = QStringLiteral(VYX_FUZZ_FORMAT);

// Loads the plug-in on the first call and keeps manager and source in statics, so every later
// input runs on the same source object. State left in it would carry over to the next input, which
// is why fuzzOne ends with release().
std::shared_ptr<ScanSource> source()
{
    static std::shared_ptr<ScanReaderPlugInManager> manager;
    static std::shared_ptr<ScanSource> s;
    if (!manager) {
        manager = std::make_shared<ScanReaderPlugInManager>(
            besideProgram(QStringLiteral(VYX_FUZZ_PLUGIN_DIR)));
        if (manager->loadPlugins())
            s = manager->getScanSource(kFormat);
        // Without a source nothing would be tested, so the run stops instead of passing every
        // input.
        if (!s)
            qFatal("no plug-in reads %s", VYX_FUZZ_FORMAT);
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        // Small blocks: more of the block logic per input, less memory.
        p.insert(QStringLiteral("ssp_xyzPointNumBlockSize"), 512);
        p.insert(QStringLiteral("ssp_blockCols"), 16);
        // Set once, with the load; later inputs run with the same properties.
        s->setProperties(p);
    }
    return s;
}

} // namespace

int fuzzOne(const uint8_t *data, size_t size)
{
    std::shared_ptr<ScanSource> s = source();
    QStringList files{scratchFile(QStringLiteral("input.") + kFormat, data, size)};
    if (files.first().isEmpty())
        return 0;
    // Only a return of 64 lets the reading go on, here as in loadScan and readScanLineBlock below.
    if (s->open(files) == 64) {
        QList<qint64> ids;
        s->getScanIDs(ids);
        // Takes the first eight scans at most, so an input that lists thousands can't hold up the
        // run.
        for (qint64 id : ids.mid(0, 8)) {
            int rows = 0, cols = 0;
            s->getRowsCols(id, rows, cols);
            cv::Mat lo, hi, motion;
            s->getBoundingBox(id, lo, hi);
            s->getScanMotion(id, motion);
            s->getScanInfo(id);
            s->hasColor(id);
            s->hasReflectance(id);
            // A scan that didn't load is passed over without finishReading and releaseScan; the
            // next one is still tried.
            if (s->loadScan(id) != 64)
                continue;
            // Bounds the blocks read per scan, for a reader that keeps delivering them without
            // coming to an end.
            for (int guard = 0; guard < 256; ++guard) {
                // Each round gets a new block, so an empty X means this call delivered no points
                // and can't be hidden by those of the round before.
                auto block = std::make_shared<vyx::ScanLineBlock>();
                block->colStart = -1;
                block->colEnd = -1;
                if (s->readScanLineBlock(id, block) != 64 || !block || block->X.empty())
                    break;
            }
            s->finishReading();
            s->releaseScan(id);
        }
    }
    // Also reached when open failed, because the shared source goes on to the next input.
    s->release();
    return 0;
}

bool writeSeeds(const QString &dir)
{
    QList<fixtures::FilePoint> points;
    // Five points on a line with differing values: for i = 4 the position is 6, 2, 1, the
    // intensity 160 and the colour 40, 80, 246.
    for (int i = 0; i < 5; ++i)
        points.append({1.5 * i, -2.0 + i, 0.25 * i, 40 * i, {10 * i, 20 * i, 250 - i}});
    bool ok = true;
    if (kFormat == QLatin1String("ply")) {
        ok = writeSeed(dir, "little-floats.ply",
                       fixtures::plyBinary(points, false, false, true, true)) &&
             writeSeed(dir, "big-doubles.ply",
                       fixtures::plyBinary(points, true, true, false, true)) &&
             writeSeed(dir, "ascii.ply",
                       "ply\nformat ascii 1.0\ncomment seed\nelement vertex 3\nproperty float x\n"
                       "property float y\nproperty float z\nproperty float intensity\n"
                       "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                       "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                       "1 2 3 10 1 2 3\n4 5 6 20 4 5 6\n7 8 9 30 7 8 9\n3 0 1 2\n");
    } else if (kFormat == QLatin1String("las")) {
        // Formats 6 and up are written for minor version 4 only, which gives four files for minor
        // 2 and seven for minor 4. After a failed write ok stays false and the remaining files are
        // skipped.
        for (int minor : {2, 4})
            for (int format : {0, 1, 2, 3, 6, 7, 8})
                if (format < 6 || minor == 4)
                    ok = ok &&
                         writeSeed(dir,
                                   QStringLiteral("las-1-%1-format-%2.las").arg(minor).arg(format),
                                   fixtures::las(points, minor, format, 0.001, {100, -5, 0}));
    } else if (kFormat == QLatin1String("pts")) {
        // Each cloud starts with its point count: three lines with intensity and colour, then two
        // with intensity alone, so the column count changes within one file.
        ok = writeSeed(dir, "two-clouds.pts",
                       "3\n1 2 3 -2048 10 20 30\n4 5 6 0 40 50 60\n7 8 9 2047 70 80 90\n"
                       "2\n1 1 1 5\n2 2 2 6\n") &&
             writeSeed(dir, "header-and-comments.pts",
                       "//X Y Z R G B\n# scanner export\n1 2 3 10 20 30\n4 5 6 0 0 1\n") &&
             writeSeed(dir, "ten-columns.pts",
                       "2\n1 2 3 -100 10 20 30 0 0 1\n4 5 6 100 40 50 60 1 0 0\n");
    } else if (kFormat == QLatin1String("ptx")) {
        // The first two lines of a scan are its columns and rows: 2 and 3 call for six point
        // lines, 1 and 2 in the second scan for two. The first scan's matrix moves by 5, 6, 7, and
        // the second has no colour columns.
        ok = writeSeed(dir, "two-scans.ptx",
                       "2\n3\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n5 6 7 1\n"
                       "1 2 3 0.5 10 20 30\n0 0 0 0.5 0 0 0\n4 5 6 0.25 1 2 3\n"
                       "7 8 9 0.5 4 5 6\n1 1 1 0.5 7 8 9\n2 2 2 0.75 9 9 9\n"
                       "1\n2\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
                       "1 2 3 0.5\n4 5 6 0.5\n");
    }
    return ok;
}

} // namespace vyxfuzz
