/*
 * Collects an export's points in a temporary file and turns them into a one-node Potree cloud at
 * the end. open prepares the folder and the temporary file, write appends raw records while
 * widening the bounds, and finish reads them back, thins them to the budget and stores them
 * relative to the lower corner. A failed append sets m_failed, after which write does nothing and
 * finish gives up.
 */
#include "PotreeWriter.h"

#include "ScanOutputFile.h"
#include "VYXchunk.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// One collected point: position as doubles, intensity and colour.
struct Record
{
    // Stored as raw memory and read back by the same process, so padding and byte order do not
    // matter here.
    double xyz[3];
    uchar intensity;
    uchar rgb[3];
};

// One integer step of a stored position: 1.234 above the lower corner becomes 1234.
const double kScale = 0.001;

// QSaveFile remembers a failed write and commit then returns false, so the result of write needs
// no check of its own.
bool saveWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    return file.commit();
}

QString number(double v)
{
    return QString::number(v, 'f', 3);
}

} // namespace

bool PotreeWriter::open(const QString &target, const vyx::ScanLineBlock &,
                        const ScanSourceProperties &properties)
{
    const qint64 budget = properties.value(QStringLiteral("ssp_amountExportPoints")).toLongLong();
    // Clears the count and failure flag of an earlier export, which would otherwise carry over
    // into this one.
    discard();
    m_folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(m_folder)) {
        qWarning() << Q_FUNC_INFO << "cannot make" << m_folder;
        return false;
    }
    m_points = std::make_unique<QTemporaryFile>(m_folder + QStringLiteral("/.points_XXXXXX"));
    if (!m_points->open()) {
        qWarning() << Q_FUNC_INFO << "cannot write in" << m_folder;
        m_points.reset();
        return false;
    }
    // A missing, zero or negative budget means no limit.
    m_budget = budget > 0 ? budget : std::numeric_limits<qint64>::max();
    // The bounds start inside out, so the first point sets both ends.
    for (int k = 0; k < 3; ++k) {
        m_min[k] = std::numeric_limits<double>::max();
        m_max[k] = -std::numeric_limits<double>::max();
    }
    return true;
}

void PotreeWriter::write(const vyx::ScanLineBlock &block)
{
    if (!m_points || m_failed)
        return;
    QByteArray data;
    scanoutput::forEachPoint(block, true, [&](const scanoutput::Point &p) {
        Record r;
        r.xyz[0] = p.x;
        r.xyz[1] = p.y;
        r.xyz[2] = p.z;
        // Leaves only this point out; an infinite coordinate would ruin the bounds that all
        // positions are measured from.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return;
        r.intensity = p.intensity;
        for (int k = 0; k < 3; ++k) {
            r.rgb[k] = p.colour[k];
            m_min[k] = std::min(m_min[k], r.xyz[k]);
            m_max[k] = std::max(m_max[k], r.xyz[k]);
        }
        data.append(reinterpret_cast<const char *>(&r), sizeof(Record));
        ++m_count;
    });
    if (m_points->write(data) != data.size())
        m_failed = true;
}

bool PotreeWriter::finish()
{
    if (!m_points || m_failed || m_count == 0) {
        discard();
        return false;
    }
    m_points->flush();
    m_points->seek(0);
    // An even spread of at most the budget over everything collected.
    const qint64 kept = std::min(m_count, m_budget);
    // With 10 points and a budget of 4 the step is 2.5, and points 0, 3, 5 and 8 are kept. Without
    // thinning the step is 1 and every point stays.
    const double step = double(m_count) / double(kept);
    double edge = 0;
    for (int k = 0; k < 3; ++k)
        edge = std::max(edge, m_max[k] - m_min[k]);
    // A single point has no extent; this keeps the cube and the spacing above zero.
    edge = std::max(edge, kScale);

    QByteArray bin;
    bin.reserve(int(std::min<qint64>(kept * 18, 1 << 26)));
    const QString nodeFolder = m_folder + QStringLiteral("/data/r");
    if (!QDir().mkpath(nodeFolder))
        return false;
    QSaveFile node(nodeFolder + QStringLiteral("/r.bin"));
    if (!node.open(QIODevice::WriteOnly))
        return false;
    qint64 written = 0;
    double next = 0;
    Record r;
    for (qint64 i = 0; i < m_count && written < kept; ++i) {
        // Skipped points are read too, as the file is walked record by record.
        if (m_points->read(reinterpret_cast<char *>(&r), sizeof(Record)) != sizeof(Record))
            break;
        if (double(i) < next)
            continue;
        next += step;
        uchar rec[18];
        for (int k = 0; k < 3; ++k)
            qToLittleEndian(quint32(std::llround((r.xyz[k] - m_min[k]) / kScale)), rec + 4 * k);
        rec[12] = r.rgb[0];
        rec[13] = r.rgb[1];
        rec[14] = r.rgb[2];
        rec[15] = 255;
        // 257 stretches a byte over the full 16 bits: 255 becomes 65535, 128 becomes 32896.
        qToLittleEndian(quint16(r.intensity * 257), rec + 16);
        bin.append(reinterpret_cast<const char *>(rec), sizeof(rec));
        ++written;
        // Passed on in pieces of about 16 MiB, so memory does not grow with the cloud.
        if (bin.size() > (1 << 24)) {
            node.write(bin);
            bin.clear();
        }
    }
    node.write(bin);
    if (!node.commit())
        return false;
    // One node of the hierarchy: a child mask, zero as the root has no children, then the point
    // count as 32 bits.
    QByteArray hrc(5, '\0');
    qToLittleEndian(quint32(written), reinterpret_cast<uchar *>(hrc.data()) + 1);
    if (!saveWhole(nodeFolder + QStringLiteral("/r.hrc"), hrc))
        return false;

    auto box = [&](const double *lo, const double *hi) {
        return QStringLiteral(
                   "{\"lx\": %1, \"ly\": %2, \"lz\": %3, \"ux\": %4, \"uy\": %5, \"uz\": %6}")
            .arg(number(lo[0]), number(lo[1]), number(lo[2]), number(hi[0]), number(hi[1]),
                 number(hi[2]));
    };
    // The octree's box is a cube with the longest side as its edge: extents of 10, 4 and 2 give 10
    // each way, while the tight box keeps the real ones.
    const double cube[3] = {m_min[0] + edge, m_min[1] + edge, m_min[2] + edge};
    const QString cloud =
        QStringLiteral(
            "{\n\t\"version\": \"1.7\",\n\t\"octreeDir\": \"data\",\n\t\"projection\": \"\",\n"
            "\t\"points\": %1,\n\t\"boundingBox\": %2,\n\t\"tightBoundingBox\": %3,\n"
            "\t\"pointAttributes\": [\"POSITION_CARTESIAN\", \"COLOR_PACKED\", "
            "\"INTENSITY\"],\n\t\"spacing\": %4,\n\t\"scale\": %5,\n"
            "\t\"hierarchyStepSize\": 5\n}\n")
            .arg(written)
            .arg(box(m_min, cube), box(m_min, m_max))
            .arg(QString::number(edge / 128, 'g', 6))
            .arg(kScale);
    const bool ok = saveWhole(m_folder + QStringLiteral("/cloud.js"), cloud.toUtf8());
    // Destroying the QTemporaryFile also deletes it from the target folder, whether or not
    // "cloud.js" was saved.
    m_points.reset();
    return ok;
}

// Without m_points, write does nothing and finish returns false until the next open.
void PotreeWriter::discard()
{
    m_points.reset();
    m_count = 0;
    m_failed = false;
}
