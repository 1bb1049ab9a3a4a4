#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QString>

// A layout file (.zyb) in memory: its project reference and its layers. Only
// saveXMLFile writes the file. Used by one thread at a time.
class ZybFileHandler
{
public:
    explicit ZybFileHandler(const QString &path = QString());
    virtual ~ZybFileHandler();

    bool readXMLFile(const QString &path);
    // A non-empty path becomes the handler's path. absolutePaths tells the
    // annotation elements how to store their file paths.
    bool saveXMLFile(const QString &path, bool absolutePaths);
    QString getFilePath() const { return path; }
    double getVersion() const;

    void setProjectReference(const QString &ktpPath, bool relative);
    QString getProjectReference(bool relative);

    int getLayerCount() const;
    // Activates the layer at index; index == getLayerCount() appends a new
    // empty layer and activates it.
    bool setActiveLayer(int index);
    QDomElement createLayer(int id);
    int getProjection() const;

private:
    QDomElement layerAt(int index) const;

    QString path;
    QDomDocument doc;
    QDomElement activeLayer;
    // A file that exists but was refused on reading (a newer version, not
    // XML): no save through this handler may replace it.
    QString refusedPath;
};
