#pragma once

#include "mvc/MVCBase.h"
#include "qt3d/Qt3DViewerBase.h"
#include "widgets/QFullScreenAdapter.h"

#include <opencv2/core.hpp>

#include <memory>

class ElementScan;
class QControlOverlay;

// One scan's panorama seen from inside a textured sphere (the bubble view).
// While the mouse is over it, the viewing direction and opening angle are
// written into the scan so the 2D views can draw where it looks.
class MVCPanoViewer3D : public Qt3DViewerBase, public MVCViewBase, public QFullScreenAdapter
{
    Q_OBJECT

public:
    explicit MVCPanoViewer3D(QWidget *parent = nullptr);
    ~MVCPanoViewer3D() override;

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element>) override {}
    void removeElement(std::shared_ptr<Element>) override {}

    bool eventFilter(QObject *watched, QEvent *event) override;

    // The sphere of the panorama image, under the root entity.
    Qt3DCore::QEntity *createPanoSphere(const cv::Mat &pano);
    QControlOverlay *getOverlay() const { return overlay; }

public slots:
    virtual void onOverlayButton();
    // False when nothing could be shown; the caller then closes the view.
    bool openScan(std::shared_ptr<ElementScan> scan);
    // Every home view is the same: from inside, looking at the centre.
    virtual void homeView(Qt3DViewerBase::HOMEVIEWS view);
    void homeView() { homeView(HOME_ALL); }
    // True when the view shows a scan.
    virtual bool updateViewInfo();

private:
    QControlOverlay *overlay = nullptr;
};
