#pragma once

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <opencv2/core.hpp>

#include <atomic>
#include <memory>

namespace vyx {
class ScanLineBlock;
}

// The file a writing plug-in fills: written under a temporary name beside the
// target and renamed over it only when the plug-in finalises it, so a stopped
// or failed export never leaves a half-written file under the target's name
// and never destroys an older file of that name. Writes are collected in a
// buffer; patch() rewrites bytes already written (counts and bounds that are
// only known at the end).
class ScanOutputFile
{
public:
    ScanOutputFile() = default;
    ~ScanOutputFile();
    ScanOutputFile(const ScanOutputFile &) = delete;
    ScanOutputFile &operator=(const ScanOutputFile &) = delete;

    bool open(const QString &target);
    bool isOpen() const { return m_file != nullptr; }
    QString target() const { return m_target; }

    void write(const char *data, qint64 size);
    void write(const QByteArray &data) { write(data.constData(), data.size()); }
    // Bytes handed to write so far.
    qint64 position() const { return m_written; }
    // Overwrites bytes at offset (which must have been written already).
    bool patch(qint64 offset, const QByteArray &data);
    // Flushes and renames over the target; false (and the target untouched)
    // when any write failed.
    bool commit();
    // Drops the temporary file; the target stays as it was.
    void discard();
    bool failed() const { return m_failed; }

private:
    bool flush();

    std::unique_ptr<QSaveFile> m_file;
    QString m_target;
    QByteArray m_buffer;
    qint64 m_written = 0;
    bool m_failed = false;
};

namespace scanoutput {

// One measured point of a block as the writers see it.
struct Point
{
    double x, y, z;
    uchar intensity;
    cv::Vec3b colour; // red, green, blue
};

// Calls fn(Point) for every valid cell of block, in the block's cell order.
// The valid mask may be rows x cols or one row of all cells (the export's
// area filter makes the latter); without a mask every cell is valid. With
// world true the points are mapped by the block's motion (scan to project),
// otherwise they stay in the block's own frame. Cells without intensity or
// colour get 0.
template <class Fn> void forEachPoint(const vyx::ScanLineBlock &block, bool world, Fn fn);

// The block's motion as 4x4 doubles; identity when it has none.
cv::Mat_<double> motionOf(const vyx::ScanLineBlock &block);

} // namespace scanoutput

#include "ScanOutputFile.inl"
