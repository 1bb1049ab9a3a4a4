/*
 * Collects output in memory and passes it to a QSaveFile, whose temporary file replaces the target
 * only in commit(). A failed write sets m_failed until the next open(), so write() needs no
 * result: commit() refuses later. The written count includes bytes still in the buffer, which is
 * why patch() flushes before it seeks.
 */
#include "ScanOutputFile.h"

#include <QDebug>
#include <QFileInfo>

namespace {
// Writes go to disk in pieces of this size, so a large export keeps a small,
// fixed buffer.
const int kFlushSize = 4 << 20;
} // namespace

ScanOutputFile::~ScanOutputFile()
{
    discard();
}

bool ScanOutputFile::open(const QString &target)
{
    // A file still being written is dropped, not committed, when another is opened.
    discard();
    m_target = QFileInfo(target).absoluteFilePath();
    m_failed = false;
    m_written = 0;
    m_buffer.clear();
    m_file = std::make_unique<QSaveFile>(m_target);
    // The target may be a file another program keeps open: rename over it
    // rather than write into it.
    m_file->setDirectWriteFallback(false);
    if (!m_file->open(QIODevice::WriteOnly)) {
        qWarning() << Q_FUNC_INFO << "cannot write" << m_target << ":" << m_file->errorString();
        m_file.reset();
        return false;
    }
    return true;
}

void ScanOutputFile::write(const char *data, qint64 size)
{
    if (!m_file || size <= 0)
        return;
    m_buffer.append(data, int(size));
    m_written += size;
    if (m_buffer.size() >= kFlushSize)
        flush();
}

bool ScanOutputFile::flush()
{
    if (!m_file)
        return false;
    // After a failure nothing more goes to disk, but the buffer is still emptied below, so further
    // writes do not pile up in memory.
    if (!m_buffer.isEmpty() && !m_failed) {
        if (m_file->write(m_buffer) != m_buffer.size()) {
            qWarning() << Q_FUNC_INFO << "cannot write" << m_target << ":" << m_file->errorString();
            m_failed = true;
        }
    }
    m_buffer.clear();
    return !m_failed;
}

bool ScanOutputFile::patch(qint64 offset, const QByteArray &data)
{
    // A patch may end at the last byte written but not lengthen the file: with 100 bytes written,
    // 8 bytes fit at offset 92 and not at 93.
    if (!m_file || offset < 0 || offset + data.size() > m_written)
        return false;
    if (!flush())
        return false;
    // The position has to return to the end, or the next flush would write over the bytes after
    // the patch.
    const qint64 end = m_file->pos();
    if (!m_file->seek(offset) || m_file->write(data) != data.size() || !m_file->seek(end)) {
        qWarning() << Q_FUNC_INFO << "cannot update" << m_target << ":" << m_file->errorString();
        m_failed = true;
        return false;
    }
    return true;
}

bool ScanOutputFile::commit()
{
    if (!m_file)
        return false;
    const bool written = flush();
    if (!written) {
        discard();
        return false;
    }
    const bool ok = m_file->commit();
    if (!ok)
        qWarning() << Q_FUNC_INFO << "cannot replace" << m_target << ":" << m_file->errorString();
    m_file.reset();
    return ok;
}

void ScanOutputFile::discard()
{
    if (m_file)
        m_file->cancelWriting();
    m_file.reset();
    m_buffer.clear();
}

namespace scanoutput {

cv::Mat_<double> motionOf(const vyx::ScanLineBlock &block)
{
    if (block.motion.rows == 4 && block.motion.cols == 4)
        return block.motion;
    return cv::Mat_<double>::eye(4, 4);
}

} // namespace scanoutput
