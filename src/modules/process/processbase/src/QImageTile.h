#pragma once

#include "Tile.h"

#include <memory>

class QImage;

// A tile of an image pyramid: its data is a shared image, loaded from its file
// when absent. Read-only (file mode 0) unless its owner says otherwise.
class QImageTile : public Tile
{
public:
    QImageTile();
    ~QImageTile() override;

    qint64 getByteSize() override;
    Swap swapOut() override;

    // The shared image, loaded first when absent; a file that cannot be read
    // gives a null image. Only for the holder: any other use state logs and
    // gives a null pointer.
    std::shared_ptr<QImage> getData();
    void setData(std::shared_ptr<QImage> image, QString fileName = QString());

private:
    std::shared_ptr<QImage> data;
};
