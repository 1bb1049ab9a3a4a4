#pragma once

#include "mvc/MVCBase.h"
#include "widgets/QFullScreenAdapter.h"

#include <QGraphicsView>
#include <QMap>
#include <QPointF>
#include <QTransform>

#include <memory>
#include <vector>

class Element;
class QControlOverlay;
class QGBaseItem;
class colorSetting;

// Text with a halo of 2.75 pixels, readable on any background: the 2D views'
// readouts.
void drawOutlinedText(QPointF pos, QPainter *painter, QColor text, QColor halo, QString str,
                      QFont font);

// The 2D view of a section, layout or standard view: one scene item per shown
// element under one root item, whose translation keeps large project
// coordinates small in the scene. The view's transform flips y, so scene y
// grows upwards. It zooms, pans, pinches and draws grid, axis names and the
// coordinate readout; every other mouse and key event goes to the 2D tool
// controller. It edits no element itself.
class MVCViewer2d : public QGraphicsView,
                    public MVCViewBase,
                    public MVCUcsView,
                    public QFullScreenAdapter
{
    Q_OBJECT

public:
    explicit MVCViewer2d(QWidget *parent = nullptr);
    ~MVCViewer2d() override;

    virtual void print(QGraphicsItem *item, int depth);
    virtual std::shared_ptr<colorSetting> getColorSetting();
    virtual void setColorSetting(std::shared_ptr<colorSetting> setting);
    virtual bool isCoordInfoVisible();
    virtual void setCoordInfoVisible(bool on);
    virtual bool isAxisVisible();
    virtual void setAxisVisible(bool on);
    virtual bool isGridVisible();
    virtual void setGridVisible(bool on);
    virtual bool isPanMode();
    virtual void setPanMode(bool on);
    bool isUCSEnabled() override;
    void setUCSEnabled(bool on) override;
    virtual QTransform getUCSTransform();
    void setUCSTransform(QTransform transform) override;

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> elem) override;
    void removeElement(std::shared_ptr<Element> elem) override;
    void beginUpdate(bool enabled) override;
    void endUpdate() override;
    void setViewElement(std::shared_ptr<Element> elem) override;
    // A layout view gets its section before its project: the project's
    // geo-reference shift is taken off once the model comes.
    void setModel(MVCModelBase *value) override;

    // Size of one viewport pixel in root coordinates.
    double getViewRes();
    void locateElement(std::shared_ptr<Element> elem, double factor);
    // With constrain and Shift held, snapped horizontally, vertically or
    // diagonally relative to the last left press.
    QPointF mapToRootItem(QPoint pos, bool constrain);
    QRectF getVisibleSceneRect();

    QGBaseItem *getRootItem() const { return rootItem; }
    QControlOverlay *getControlOverlay() const { return overlay; }

signals:
    void changedViewRes(double vres);

public slots:
    void fitInView() override;
    virtual void onOverlayButton();
    virtual void onLayerChanged(int index);
    void updateViewRes();
    void on3DMove(std::vector<float> &values);
    void onWidgetsRpos();
    // The item of an element, without parent; null when this view does not
    // show the element. The caller owns it.
    virtual QGBaseItem *createViewItem(std::shared_ptr<Element> elem);

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool viewportEvent(QEvent *event) override;

    // The last step of createViewItem: the new item's stacking order, the
    // element it is drawn over, the colours and the current view resolution.
    QGBaseItem *finishViewItem(QGBaseItem *item, double z,
                               const std::shared_ptr<ElementViewAble> &viewAble);

    std::shared_ptr<colorSetting> colorSet;
    bool coordInfoVisible = false;
    bool axisVisible = false;
    bool gridVisible = false;
    bool panMode = false;
    bool ucsEnabled = false;
    QTransform ucsTransform;
    QMap<std::shared_ptr<Element>, QGBaseItem *> itemMap;
    QGBaseItem *rootItem = nullptr;
    QPointF lastCursorPos;
    QPointF referencePoint;
    double pinchFactor = 1.0;
    QControlOverlay *overlay = nullptr;

private:
    void createRootItem();
    int viewProjection();
    void drawAxes(QPainter &painter, const QString &a, const QString &b, int projection);
    void drawReadout(QPainter &painter, const QString &a, const QString &b, int projection);
    void drawGrid(QPainter &painter);
    bool isUnrolledOrPano();
    // Whether this view shows a cloud export: by view type, projections and
    // the section it belongs to.
    bool showsCloudExport(const std::shared_ptr<Element> &elem);
};
