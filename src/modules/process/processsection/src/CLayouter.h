#pragma once

#include "CBase.h"
#include "CStatus.h"

#include <QHash>
#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>

#include <opencv2/core/mat.hpp>

#include <memory>
#include <mutex>

class CImgCache;
class ElementBaseSection;
class ScanSource;
class ZybFileHandler;
class QPainter;
namespace vyx {
class VYXx;
}

// The last stage of a layout run: turns the rendered tiles of a section into
// the layout file beside the section's output, its layer tiles in the
// results folder and the layers' entries in the file. Used outside a graph,
// once, on the layout task's thread.
class CLayouter : public CBase, public CStatusAdapter
{
public:
    CLayouter();
    ~CLayouter() override;

    void print() override;
    bool compute(std::shared_ptr<CCommand> command) override;

    bool writeLayoutLayer(std::shared_ptr<ZybFileHandler> zyb, quint64 layerType);
    void forceCornersOnPlane(std::shared_ptr<ElementBaseSection> section,
                             cv::Mat_<double> &corners);
    bool normLayoutTiles();
    // The layout layer shrunk to about thumbNailSize on its longer side,
    // built from the cached tiles before they are written and dropped.
    bool createThumbNailQT();
    // The scan-position map beside the thumbnail file.
    void createOverView(std::shared_ptr<ZybFileHandler> zyb, const QString &labelX,
                        const QString &labelY);
    // Draws logo, grid, scanner markers and axes onto the thumbnail and saves
    // it where the layout file expects it.
    void createLegend(std::shared_ptr<ZybFileHandler> zyb, const QString &labelX,
                      const QString &labelY);
    void plotScannerPositions(bool withNames, QImage &image, std::shared_ptr<ZybFileHandler> zyb,
                              QPainter &painter);
    void plotGrid(bool withLabels, QImage &image, std::shared_ptr<ZybFileHandler> zyb,
                  QPainter &painter);
    void plotCoordinateSystem(int x, int y, int size, bool flipX, bool flipY, const QString &labelX,
                              const QString &labelY, QPainter &painter);
    bool saveLayoutTilesMat();
    bool saveTileLayout(QString path, qint64 u, qint64 v, quint64 layer);
    // Colour-codes one combined elevation tile with the section's delta ramp;
    // false only when no image can be made of it.
    bool saveDeltaImage(const QString &deltaPath, const cv::Mat &elevation,
                        const ElementBaseSection &s);
    bool saveElevationTile(QString elevationPath, QString deltaPath, qint64 u, qint64 v,
                           double &minimum, double &maximum);
    // The text file of the layout's tile corners and settings, in the
    // section's unit.
    bool writeCoordTxtFile(std::shared_ptr<ZybFileHandler> zyb, const QString &path);
    static cv::Mat makeBackgroundTransparent(cv::Mat tile, QColor background);
    // The name of a tile file: pattern "L_%1_%2_%3." filled with the tile's
    // index in a layout of nU x nV tiles and its left and bottom edges.
    static QString tileFileName(const QString &prefix, qint64 u, qint64 v, qint64 minU, qint64 minV,
                                qint64 nU, qint64 nV, double tileEdge, const QString &suffix);
    // The log2 approximation of the normalisation; exact at powers of two.
    static float fastLog2(float x);
    // The overview's list of the scans a section leaves out, one line each,
    // by scan id and name: "_<id> <name>".
    static QStringList unusedScanLines(vyx::VYXx &index, const QList<qint64> &used);

    std::shared_ptr<ScanSource> scanSource;
    std::shared_ptr<CImgCache> imgCache;
    QHash<quint64, QHash<quint64, QString>> tileFiles;
    float MaxFLOAT = 0;
    float MaxFLOATREFL = 0;
    double MinElev = 1.6179238213760842e308;
    double MaxElev = -1.6179238213760842e308;
    float MinPixelInfo = 0;
    QMap<qint64, cv::Mat> tileCorners;
    int thumbNailSize = 3000;
    double elevationQuantization = 0.0001;
    QImage thumbnail;
    std::shared_ptr<ZybFileHandler> zybFile;
    qint64 minU = 0;
    qint64 maxU = -1;
    qint64 minV = 0;
    qint64 maxV = -1;
    // The layout's folder and the folder it is built in, each with a
    // trailing slash; the second is empty outside a build.
    QString outFolder;
    QString buildFolder;

    // Where a file of the layout's folder is written while the layout is
    // built: the same place in the build folder (the path itself outside a
    // build).
    QString builtPath(const QString &path) const;

private:
    std::shared_ptr<ElementBaseSection> section() const;
    // The layout file's content and every file it names, written into the
    // build folder; false when stopped or failed.
    bool buildLayout(const QString &base);
    // The folders of rendered results beside a layout file named base.
    static QStringList resultFolders(const QString &base);
    // Makes the build folder beside the layout (removing what a run killed
    // before left there, after putting back the old results it had set
    // aside); false, with the error set, when it cannot.
    bool beginBuild(const QString &folder, const QString &base);
    void endBuild();
    // Replaces the old layout's folders and file with the built ones; the
    // old ones stay when that fails.
    bool putInPlace(const QString &zybPath, const QString &base);
    // Markers only make sense where every scan has one standpoint.
    bool drawScannerPositions() const;

    // The steps of normLayoutTiles.
    struct NormMix;
    void logNormSources(quint64 layers) const;
    // False when the section's tiles are no pixel wide.
    static bool normMixOf(const ElementBaseSection &s, quint64 layers, NormMix &mix);
    void prepareNormLayers(const NormMix &mix);
    // Every tile of list on the job's threads, until a stop.
    void normTiles(const cv::Mat_<int64> &list, const NormMix &mix);
    void normTile(qint64 u, qint64 v, const NormMix &mix, std::mutex &removeLock);
};
