#pragma once

#include "views/MVCViewer2d.h"

#include <memory>

class CImgCache;
class ElementScan;
class ScanBackgroundLoader;

// One scan's panorama as a flat image, one layer at a time, with the scan's
// features, measurements and neighbouring scan positions on top and a
// coordinate readout under the cursor. Scene units are panorama pixels:
// x the column, y the row. Layers are read and derived on the background
// loader's thread and cut into 512 x 512 tiles, children of the scan, when
// the loader is done.
class MVCPanoViewer2d : public MVCViewer2d
{
    Q_OBJECT

public:
    explicit MVCPanoViewer2d(QWidget *parent = nullptr);
    ~MVCPanoViewer2d() override;

    virtual std::shared_ptr<ScanBackgroundLoader> getBackgroundLoader();
    virtual void setBackgroundLoader(std::shared_ptr<ScanBackgroundLoader> loader);

    void clearViewBase() override;

    // Builds the tiles of one layer as children of the scan; false without
    // scan or cache.
    bool setPanoramaLayer(std::shared_ptr<ElementScan> scan, std::shared_ptr<CImgCache> cache,
                          quint64 layer);

    // The readout under a scene position: X, Y, Z in the project's unit and
    // D, the range from the scanner; the normal too while normals are shown.
    // Dashes where no measured point is.
    QStringList readoutLines(QPointF scenePos);

    // A background load runs or its end has not been handled yet.
    bool isLoading() const;

    // The layer of a combo box index; reflectance for unknown indexes.
    static quint64 layerOfIndex(int index);

signals:
    // Another scan's cache is in use, or a background load ended.
    void backGroundChanged();

public slots:
    void onOverlayButton() override;
    bool openScan(std::shared_ptr<ElementScan> scan);
    void onLayerChanged(int index) override;
    void fitInView() override;
    void onBackgroundLoaded();
    QGBaseItem *createViewItem(std::shared_ptr<Element> elem) override;

protected:
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    std::shared_ptr<ElementScan> shownScan() const;
    void startLoader(quint64 layers);
    // Stores the visible part of the panorama as the scan's view direction
    // and field of view and tells the standard views when they changed.
    void publishViewDirection();
    void drawPanoramaReadout(QPainter &painter);

    std::shared_ptr<ScanBackgroundLoader> loader;
    // Loader runs started and the last one whose finished() was handled:
    // a finished() left in the queue by an earlier run is not taken for the
    // current one.
    quint64 startedRun = 0;
    quint64 handledRun = 0;
    // The scan whose points were asked for after its first load; a scan
    // whose points cannot be read is not asked again and again.
    std::weak_ptr<ElementScan> pointsTried;
};
