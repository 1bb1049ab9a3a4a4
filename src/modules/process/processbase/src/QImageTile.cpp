/*
 * Keeps one pyramid level as a shared image that can be dropped from memory and reloaded from its
 * file. Each load, replacement and drop updates the bytes counted in the budget; exclusive use
 * rests on the use state, not on a lock.
 */
#include "QImageTile.h"

#include <QDebug>
#include <QImage>

QImageTile::QImageTile()
{
    // Replaces the base class's temporary mode, in which the destructor would delete the file.
    fileMode = FileReadOnly;
}

QImageTile::~QImageTile() = default;

qint64 QImageTile::getByteSize()
{
    if (!data)
        return 0;
    return data->sizeInBytes();
}

Tile::Swap QImageTile::swapOut()
{
    if (!data)
        return Swap::Empty;
    if (fileMode != FileReadOnly) {
        const QImage &image = *data;
        // The format comes from the suffix; the partial name keeps it.
        if (!writeReplacing([&image](const QString &f) { return image.save(f); })) {
            qWarning() << Q_FUNC_INFO << "swap-out write failed, tile kept in memory:" << x << y
                       << fileName;
            return Swap::WriteFailed;
        }
    }
    // Drops only the tile's own reference; an image pointer handed out by getData stays valid.
    data.reset();
    setCountedBytes(0);
    return Swap::Dropped;
}

std::shared_ptr<QImage> QImageTile::getData()
{
    if (useState.load() != UseHeld) {
        qWarning() << useState.load() << " Detected not used: " << x << y;
        qWarning() << "Fname: " << fileName;
        return nullptr;
    }
    if (!data) {
        data = std::make_shared<QImage>(fileName);
        // Kept as it is, so a view asking again draws without it and is
        // told only this once.
        if (data->isNull())
            qWarning() << Q_FUNC_INFO << "the image of tile" << x << y
                       << "could not be read back from" << fileName << "- it is not drawn";
        setCountedBytes(getByteSize());
    }
    return data;
}

void QImageTile::setData(std::shared_ptr<QImage> image, QString name)
{
    if (!name.isEmpty())
        fileName = name;
    // The caller becomes the holder and must release the tile before requestTile can lend it.
    useState.store(UseHeld);
    data = std::move(image);
    setCountedBytes(getByteSize());
}
