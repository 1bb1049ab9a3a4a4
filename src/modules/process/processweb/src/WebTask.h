#pragma once

#include "BaseProcessTask.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <opencv2/core/types.hpp>

#include <memory>

class CImgCache;
class ElementWeb;
namespace vyx {
class VYXx;
}
namespace ktdefs {
enum UNITS : int;
}

// Turns one web element of a layout into a self-contained folder of pages: a
// zoomable map of the layout with a marker per scan, a panorama or
// point-cloud page per scan, lists, custom files and a PDF report. A
// process-wide singleton; the caller sets the web element and starts the
// thread.
class WebTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~WebTask() override;

    static std::shared_ptr<WebTask> getInstance();

    // Renders the panorama images of the used scans into a fresh temporary
    // folder; false when the panorama task is busy or failed.
    bool processPanoImages();
    // Exports one point cloud per used scan; false when the cloud export task
    // is busy or failed.
    bool processScanPointClouds();

    // The page tree for the main page path; false at an early end.
    bool createLeaflet(QString pagePath);
    bool copyWebServer(QString pagePath);
    // Builds the tile tree of one layer rectangle below folder; returns the
    // number of zoom levels, 0 when a stop ended it.
    int createLeafletTileGroup(std::shared_ptr<CImgCache> cache, quint64 layer, QRectF rect,
                               QString folder, int tileSize, cv::Scalar fill, bool progress);

    bool writeHtmlPanos2D(QString templateFolder, QString dataFolder);
    bool writeHtmlPanos3D(QString templateFolder, QString dataFolder);
    bool writeHtmlPanosPC(QString templateFolder, QString dataFolder);
    bool writeHtmlTableCells(QByteArray &page, QString outputFolder, QString dataName);
    bool writeHtmlCustomFiles(QString templateFolder, QString dataFolder);
    bool writeHtmlPanoLists(QString templateFolder, QString dataFolder);

    bool generateVornelPanoXMLFileComboBox(QString xmlPath, int scanId);
    static bool generateHTMLPanoPlayer(QString templatePath, QString playerPath,
                                       QString targetPath);
    bool generateHTMLSinglePanoVR5(QString vr5TemplateFolder, QString targetIndexPath,
                                   QString panoPath);
    static bool generateCubicPano(QString panoPath, QStringList facePaths);

    // The folder that holds the page templates, the web server and the start
    // batch file: "plugins/htmlexport" beside the program.
    static QString templateRoot();
    // The translation that moves the project's scan positions near the origin
    // (whole kilometres), or the identity.
    static cv::Mat geoRefShift(const std::shared_ptr<vyx::VYXx> &index);

    // Scan id to the path of its rendered panorama image.
    QMap<int, QString> panoImages;
    // The scan-source properties the point clouds are read with: the job
    // runner's, so that an open project is read as the user left it (a copy
    // of its index, "ssp_indexCopies"); empty for none. Set per job.
    QMap<QString, QVariant> scanSourceProperties;

protected:
    WebTask();
    void run() override;

private:
    std::shared_ptr<ElementWeb> web();
    // The clean-up of an earlier export: only a data folder that an export
    // of this page marked as its own is removed.
    bool cleanEarlierOutput();

    // The steps of createLeaflet, in the order it takes them; each false
    // return ends the page there.
    struct Leaflet;
    bool findLeafletTemplate(Leaflet &p);
    // The folders and scans of the page, and its web link made whole.
    void nameLeaflet(Leaflet &p);
    bool hasLeafletTemplates(const Leaflet &p);
    bool makeLeafletDataFolder(const Leaflet &p);
    bool leafletPixelRect(Leaflet &p);
    bool makeLeafletPyramid(Leaflet &p);
    void writeLeafletThumbnail(const Leaflet &p);
    void fillLeafletTexts(Leaflet &p);
    static QString leafletFirstFile(const Leaflet &p, bool video);
    bool writeLeafletMainPage(const Leaflet &p);
    bool writeLeafletLayoutOnlyPage(const Leaflet &p);
    bool writeLeafletScript(const Leaflet &p);
    QString leafletMapBlock(const Leaflet &p, int projection, bool mirrored);
    QString leafletMarkers(const Leaflet &p, bool mirrored, ktdefs::UNITS unit, qint64 &start);
    bool writeLeafletExtras(const Leaflet &p);
    static void writeLeafletLogo(const Leaflet &p);

    // The custom files of this run: those copied into the export.
    QStringList runCustomFiles;
};
