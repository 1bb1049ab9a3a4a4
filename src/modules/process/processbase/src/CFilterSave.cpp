/*
 * Exports the tiles of a layer as separate files, on the node's workers. compute takes the scale
 * for the file names from the node's element, walks the whole area of the source layer and passes
 * each tile to writeReplacing with a writer that suits its type. Only the rename puts a file under
 * its final name.
 */
#include "CFilterSave.h"

#include "CImgCache.h"
#include "Tile.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"

#include <QDebug>
#include <QFile>
#include <QMutexLocker>

#include <cmath>
#include <cstdio>

namespace {

// Writes through a partial file in the same folder and renames it over path.
template <typename Writer>
bool writeReplacing(const QString &path, const QString &suffix, Writer write)
{
    // The suffix is repeated at the end, as in a_1.partial.png, so a writer that picks its format
    // by extension still finds the right one.
    const QString partial = path + QStringLiteral(".partial") + suffix;
    const bool written =
        write(partial) && std::rename(QFile::encodeName(partial).constData(),
                                      QFile::encodeName(path + suffix).constData()) == 0;
    // Reached when the writer or the rename failed; either way no partial file should stay behind.
    if (!written)
        QFile::remove(partial);
    return written;
}

} // namespace

CFilterSave::CFilterSave(const QString &name) : CFilter(name)
{}

CFilterSave::~CFilterSave() = default;

bool CFilterSave::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    // With a section's tile edge a file name gives the corner where its tile
    // begins, in metres; otherwise the tile indices. An edge of zero would
    // give every tile the same name, so it counts as none.
    double s = 1.0;
    // The cast gives null when the node has no element or one of another kind, and the edge then
    // counts as 0.
    const auto section = std::dynamic_pointer_cast<ElementBaseSection>(getElement());
    const double edge = section ? section->getImgTileSize() : 0.0;
    if (edge > 0 && std::isfinite(edge))
        s = edge;
    else
        qDebug() << "CFilterSave::compute"
                 << " Warning: no layout definition set";
    qint64 x0, y0, x1, y1;
    cache->getArea(x0, y0, x1, y1, sourceLayer, QRectF());
    qDebug() << "CFilterSave::compute" << x0 << y0 << x1 << y1 << cache->getTileSize(sourceLayer)
             << sourceLayer;
    const int type = cache->determineLayerType(sourceLayer);
    return walkTiles(x0, y0, x1, y1, [&](qint64 k, int x, int y) {
        if (!cache->hasTile(x, y, sourceLayer))
            return true;
        std::shared_ptr<Tile> tile;
        cv::Mat S;
        if (!checkOut(x, y, sourceLayer, type, tile, S))
            return false;
        // With the pattern t_%1_%2_%3 and an edge of 0.5, entry 7 at tile 3, -2 is named
        // t_7_1.5_-1 before its suffix.
        const QString name =
            namePattern.arg(quint64(k)).arg(x * s, 0, 'g', -1).arg(y * s, 0, 'g', -1);
        bool written;
        if (S.type() == CV_64FC1)
            written = writeReplacing(name, QStringLiteral(".qdim"), [&](const QString &path) {
                return cv::SaveBlockQuantization(path, S, 0.001, -1.6179238213760842e308, 1000);
            });
        else
            written = writeReplacing(name, QStringLiteral(".png"), [&](const QString &path) {
                return cv::imwriteUni(path, S, false);
            });
        if (!written) {
            qWarning() << Q_FUNC_INFO << "cannot write tile" << x << y << "to" << name;
            setErrorCode(ktdefs::STATUSERROR_SAVE);
        }
        // Runs after a failed write too, so the tile goes back to the cache in either case.
        S.release();
        cache->freeTile(x, y, sourceLayer);
        return written;
    });
}
