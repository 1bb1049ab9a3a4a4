#pragma once

#include <QColor>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <memory>

class Element;
class ElementBaseSection;

// A layout file (.zyb) in memory: its project reference, scan sources, raster
// layers with their tiles, and annotation elements. Only saveXMLFile writes
// the file. Used by one thread at a time.
class ZybFileHandler
{
public:
    explicit ZybFileHandler(const QString &path = QString());
    virtual ~ZybFileHandler();
    ZybFileHandler(const ZybFileHandler &) = delete;
    ZybFileHandler &operator=(const ZybFileHandler &) = delete;

    // When set (the default), the destructor breaks the links among the
    // descendants of the loaded elements so that their tree can be freed.
    virtual int getBreakLinksOnDelete() const { return breakLinksOnDelete; }
    virtual void setBreakLinksOnDelete(int value) { breakLinksOnDelete = value; }

    bool readXMLFile(const QString &path);
    // A non-empty path becomes the handler's path. absolutePaths tells the
    // annotation elements how to store their file paths.
    bool saveXMLFile(const QString &path, bool absolutePaths);
    QString getFilePath() const { return path; }
    double getVersion() const;
    // Loads a file and brings it to the current version in memory.
    bool updateZybFile(const QString &path);
    static bool createZybFile(const QString &path, bool resultsFolder, bool infoFolder);
    static bool removeZybFile(const QString &path, bool removeFolders);

    void setProjectReference(const QString &ktpPath, bool relative);
    QString getProjectReference(bool relative);
    bool isPartOfProject(const QString &ktpPath);

    void addScanSource(const QString &sourcePath, int scanSourceType, bool relative);
    QStringList getScanSourceFiles();
    void setScanMotion(int scanId, cv::Mat motion, bool valid);
    void setScanName(int scanId, const QString &name);

    bool parseAnnoElements();
    int removeDuplicateElements();
    void applyLayerView(std::shared_ptr<Element> &element);

    // Layers: the root's "Layer" children, in document order.
    int getLayerCount() const;
    // Activates the layer at index; index == getLayerCount() appends a new
    // empty layer and activates it.
    bool setActiveLayer(int index);
    bool setActiveLayerType(quint64 layerType);
    QDomElement createLayer(int id);
    QDomElement createTile(int id);

    int getProjection() const;
    void setProjection(int view);
    quint64 getLayerType() const;
    void setLayerType(quint64 layerType);
    cv::Mat_<double> getProjectionMatrix() const;
    void setProjectionMatrix(cv::Mat m);
    void setAdditionalTileProjectionMatrix(cv::Mat m);
    void getSize(int &u, int &v) const;
    void setSize(int u, int v);
    double getTileWidth() const;
    void setTileWidth(double width);
    double getTileResolution() const;
    void setTileResolution(double resolution);
    void getMinMaxValue(double &min, double &max) const;
    void setMinMaxValue(double min, double max);
    double getScanRange() const;
    void setScanRange(double range);
    void getScanLowHigh(double &low, double &high) const;
    void setScanLowHigh(double low, double high);
    QColor getBackColor(bool keepAlpha) const;
    void setBackColor(QColor color);
    int getImageBitDepth() const;
    void setImageBitDepth(int depth);
    void getMixing(float &intensity, float &color) const;
    void setMixing(float intensity, float color);
    QString getThumbnail(bool absolute) const;
    void setThumbnail(const QString &thumbnail);

    int getTileIndex(int u, int v) const;
    // The ids of the active layer's tiles, ascending.
    QList<int> getTileIds() const { return tiles.keys(); }
    bool getTileCorners(int tileId, cv::Mat &leftBottom, cv::Mat &rightUpper, cv::Mat &leftUpper,
                        cv::Mat &rightBottom) const;
    bool getTileBox(int tileId, cv::Mat &leftBottom, cv::Mat &rightUpper) const;
    void setTileCorners(int tileId, cv::Mat leftBottom, cv::Mat rightUpper, cv::Mat leftUpper,
                        cv::Mat rightBottom);
    void setTileCorners(int tileId, cv::Mat corners);
    QString getTileFilePath(int tileId, bool absolute) const;
    void setTileFilePath(int tileId, const QString &tilePath, bool relative);
    cv::Mat_<double> getTileMotion(int tileId) const;
    void getLayoutBounds(cv::Mat &min, cv::Mat &max) const;
    void getTileExtent(int &x0, int &y0, int &x1, int &y1) const;
    // A section element built from the first layout layer.
    std::shared_ptr<ElementBaseSection> getLayoutSettings();

    // The annotation elements: filled by parseAnnoElements, written by
    // saveXMLFile; callers read and assign it directly. An empty list leaves
    // the file's annotations as they are, unless removeAllElements said so.
    QList<std::shared_ptr<Element>> elements;
    // Empties the element list so that the next save removes the file's
    // annotations (those of kinds this build cannot read stay).
    void removeAllElements();

private:
    QDomElement layerAt(int index) const;
    QDomElement layerChild(const QString &tag) const;
    QDomElement tileFor(int tileId);
    void rebuildTileIndex();
    bool loadDocument(const QString &path, const char *function);
    bool refuses(const QString &target) const;

    int breakLinksOnDelete = 1;
    QMap<int, QDomElement> tiles;
    QString path;
    QDomDocument doc;
    QDomElement activeLayer;
    // A file that exists but was refused on reading (a newer version, not
    // XML): no save through this handler may replace it.
    QString refusedPath;
    // Annotation nodes of kinds this build cannot read, kept verbatim with the
    // element they followed (null: at the start), so that a save keeps them.
    QList<QPair<const Element *, QDomElement>> keptNodes;
    // Whether an empty element list means that every annotation was removed;
    // a list emptied any other way (to free it, or by mistake) loses nothing.
    bool annotationsRemoved = false;
};
