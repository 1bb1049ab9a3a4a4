#include "Tile.h"

#include "foundation/MemChangeAdapter.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

Tile::~Tile()
{
    if (fileMode == FileTemporary && !fileName.isEmpty() && QFile::exists(fileName))
        QFile::remove(fileName);
}

int Tile::getType()
{
    return type;
}

void Tile::setType(int t)
{
    type = t;
}

int Tile::getUseState()
{
    return useState.load();
}

void Tile::setUseState(int state)
{
    useState.store(state);
}

QString Tile::getFileName()
{
    return fileName;
}

void Tile::setFileName(QString name)
{
    fileName = name;
    // Another file holds nothing of this tile yet.
    fileCurrent.store(false);
}

int Tile::getFileMode()
{
    return fileMode;
}

void Tile::setFileMode(int mode)
{
    fileMode = mode;
    fileCurrent.store(false);
}

void Tile::setTileIndex(int tx, int ty)
{
    x = tx;
    y = ty;
}

// The budget's own mutex is a leaf lock, so it is taken inside m_countMutex:
// a detach then waits for a change under way and no change can reach a budget
// after its owner let the tile go.
void Tile::setMemAdapter(MemChangeAdapter *adapter)
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    if (adapter == m_mem)
        return;
    if (m_mem && m_counted != 0)
        m_mem->addMemChange(-m_counted);
    m_mem = adapter;
    if (m_mem && m_counted != 0)
        m_mem->addMemChange(m_counted);
}

MemChangeAdapter *Tile::getMemAdapter()
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    return m_mem;
}

qint64 Tile::getCountedBytes()
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    return m_counted;
}

void Tile::setCountedBytes(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    const qint64 delta = bytes - m_counted;
    m_counted = bytes;
    if (m_mem && delta != 0)
        m_mem->addMemChange(delta);
}

QString Tile::partialName(const QString &name)
{
    const QFileInfo info(name);
    if (info.suffix().isEmpty())
        return name + QStringLiteral(".part");
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".part.") +
           info.suffix();
}

bool Tile::commitPartial(bool written, const QString &partial)
{
    if (written && std::rename(QFile::encodeName(partial).constData(),
                               QFile::encodeName(fileName).constData()) == 0)
        return true;
    if (written)
        qWarning() << Q_FUNC_INFO << "cannot replace" << fileName;
    QFile::remove(partial);
    return false;
}
