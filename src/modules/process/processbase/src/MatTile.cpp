#include "MatTile.h"

#include "matrix/matrixIO.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <new>

namespace {

bool isImageType(int type)
{
    return type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4;
}

bool isZstdType(int type)
{
    return type == CV_32S || type == CV_32F || type == CV_64F || type == CV_64FC3;
}

bool hasData(const cv::Mat &m)
{
    return m.data != nullptr && m.total() > 0 && m.dims > 0;
}

} // namespace

MatTile::~MatTile() = default;

qint64 MatTile::getByteSize()
{
    if (!hasData(data))
        return 0;
    return qint64(data.total()) * qint64(data.elemSize());
}

bool MatTile::writeData()
{
    // A temporary tile's file is its own, read back only by itself and
    // deleted with it: it holds the matrix as it lies in memory, unsynced.
    // Compressed and synced to the disk, a tile of points took several
    // times as long to write and to read back, and the swaps of a job under
    // a tile budget cost more than the job's own work.
    if (fileMode == FileTemporary) {
        if (!writeReplacing([this](const QString &f) { return cv::SaveRawMatrix(f, data, false); }))
            return false;
        m_fileBytes = QFileInfo(fileName).size();
        return true;
    }
    // The writer follows the tile's type, not the matrix's: the file is read
    // back by the same rule.
    if (isImageType(type))
        return writeReplacing([this](const QString &f) { return cv::imwriteUni(f, data, false); });
    if (isZstdType(type))
        return writeReplacing([this](const QString &f) { return cv::SaveTMPZSTD(f, data, 1); });
    return writeReplacing([this](const QString &f) { return cv::SaveRawMatrix(f, data); });
}

Tile::Swap MatTile::swapOut()
{
    return dropData(nullptr);
}

Tile::Swap MatTile::swapOut(cv::Mat &buffer)
{
    return dropData(&buffer);
}

void MatTile::offerBuffer(cv::Mat buffer)
{
    m_offered = buffer;
}

void MatTile::countAhead(qint64 bytes)
{
    if (!hasData(data))
        setCountedBytes(bytes);
}

Tile::Swap MatTile::dropData(cv::Mat *buffer)
{
    m_offered.release();
    if (!hasData(data)) {
        // Counted ahead for a reload that did not come.
        setCountedBytes(0);
        return Swap::Empty;
    }
    // Views lent on the buffer keep it alive past a release: dropping it
    // would free nothing and only take its bytes out of the budget's count.
    if (m_views->load(std::memory_order_acquire) > 0)
        return Swap::Viewed;
    // A tile read back and only read since is in its file already: writing
    // it again would cost as much as the reads it served.
    const bool current = fileMode == FileTemporary && fileCurrent.load() && fileIntact();
    if (fileMode != FileReadOnly && !current && !writeData()) {
        // Dropping the data now would lose it: the next getData would find no
        // usable file. It stays resident until a later swap-out succeeds.
        qWarning() << Q_FUNC_INFO << "swap-out write failed, tile kept in memory:" << x << y
                   << fileName;
        return Swap::WriteFailed;
    }
    // Handed on only when no one else shares it: a matrix a holder kept
    // past its release would otherwise change under it.
    if (buffer && data.u && data.u->refcount == 1 && data.isContinuous())
        *buffer = data;
    if (fileMode == FileTemporary) {
        m_fileRows = data.rows;
        m_fileCols = data.cols;
        m_fileType = data.type();
    }
    data.release();
    setCountedBytes(0);
    fileCurrent.store(fileMode != FileReadOnly);
    return Swap::Dropped;
}

void MatTile::forgetViews()
{
    if (m_views->load(std::memory_order_relaxed) > 0)
        m_views = std::make_shared<std::atomic<int>>(0);
}

std::shared_ptr<const void> MatTile::lend()
{
    // Counted down when the last copy of the mark goes, with release order:
    // the reads through the views come before a writer's change.
    struct Mark
    {
        std::shared_ptr<std::atomic<int>> views;
        ~Mark() { views->fetch_sub(1, std::memory_order_release); }
    };
    auto mark = std::make_shared<Mark>();
    mark->views = m_views;
    mark->views->fetch_add(1, std::memory_order_relaxed);
    return mark;
}

void MatTile::reload()
{
    data.release();
    forgetViews();
    cv::Mat offered = m_offered;
    m_offered.release();
    if (fileMode == FileTemporary) {
        const bool loaded = cv::LoadRawMatrix(fileName, data, offered);
        // Only this tile wrote the file: anything but the matrix it swapped
        // out (a file removed, cut short or unreadable, a header of another
        // shape or type) means the data is lost. Handed out, a smaller
        // matrix would have its readers walk past its end, and an empty one
        // would read as a tile of nothing.
        const bool swapped = m_fileType >= 0;
        const bool whole =
            loaded && (swapped ? data.rows == m_fileRows && data.cols == m_fileCols &&
                                     data.type() == m_fileType
                               : data.type() == type);
        if (!whole) {
            qWarning() << "MatTile::reload"
                       << "the swap file of tile" << x << y
                       << "does not give back the data swapped out to it:" << fileName;
            data.release();
            if (swapped)
                m_readFailed.store(true);
        }
    } else if (!loadFile() || !hasData(data)) {
        // A tile read from its file (a project's, or its own written one)
        // had data there: without it the reader would take the tile for
        // one of nothing. The file is left as it is.
        qWarning() << "MatTile::reload"
                   << "tile" << x << y << "could not be read from its file" << fileName;
        data.release();
        if (!fileName.isEmpty())
            m_readFailed.store(true);
    }
    setCountedBytes(getByteSize());
}

bool MatTile::loadFile()
{
    // The reader follows the tile's type and the file's suffix, as the
    // writer and the project's layouts name them.
    if (isZstdType(type)) {
        if (fileName.endsWith(QLatin1String(".tmp")))
            return cv::LoadTMPZSTD(fileName, data);
        if (fileName.endsWith(QLatin1String(".qdim")))
            return cv::LoadBlockQuantization(fileName, data);
        if (fileName.endsWith(QLatin1String(".mat")))
            return cv::LoadRLEBlock(fileName, data);
        return false;
    }
    if (isImageType(type))
        return cv::imreadUni(fileName, data);
    return cv::LoadRawMatrix(fileName, data);
}

cv::Mat MatTile::getData()
{
    cv::Mat m = readData();
    if (!m.empty() && m_views->load(std::memory_order_acquire) > 0) {
        // Readers still look at this buffer through their views: changed
        // under them, what they read would be neither the old values nor
        // the new ones. The same bytes stay counted.
        m.release();
        try {
            m = data.clone();
        } catch (const cv::Exception &) {
        } catch (const std::bad_alloc &) {
        }
        if (m.empty()) {
            qWarning() << Q_FUNC_INFO << "no memory for a copy of a tile readers still view:" << x
                       << y;
            return cv::Mat();
        }
        data = m;
        forgetViews();
    }
    // The holder may change the data through the shared buffer.
    fileCurrent.store(false);
    return m;
}

cv::Mat MatTile::readData()
{
    if (useState.load() != UseHeld) {
        qWarning() << useState.load() << " Detected not used: " << x << y;
        qWarning() << "Fname: " << fileName;
        return cv::Mat();
    }
    if (!hasData(data))
        reload();
    return data;
}

bool MatTile::takeReadFailure()
{
    return m_readFailed.exchange(false);
}

bool MatTile::fileIntact() const
{
    // A file cut short or replaced since it was written would give the
    // next reload something else than the data dropped now: it is written
    // again instead.
    const QFileInfo info(fileName);
    return m_fileBytes >= 0 && info.exists() && info.size() == m_fileBytes;
}

bool MatTile::readBlock(const cv::Rect &block, cv::Mat &into)
{
    // A file cut short or replaced since is not read from, even where it
    // would still hold the block: its rows need not be the tile's. The
    // reload the caller falls back to then reports the loss.
    if (useState.load() != UseHeld || hasData(data) || fileMode != FileTemporary || !fileIntact())
        return false;
    return cv::LoadRawMatrixBlock(fileName, block, into);
}

void MatTile::setData(cv::Mat m, QString name)
{
    if (!name.isEmpty())
        fileName = name;
    useState.store(UseHeld);
    m_offered.release();
    data = m;
    forgetViews();
    fileCurrent.store(false);
    setCountedBytes(getByteSize());
}
