#pragma once

// The base of the 2D scene items and the two small items every other item is
// built from: the constant-size marker symbol and the text label.

#include <QGraphicsObject>
#include <QGraphicsTextItem>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include <memory>

class Element;
class ElementText;
class ElementViewAble;
class colorSetting;
namespace cv {
class Mat;
}

// One item of a 2D view. The view gives it the element of the view, the
// palette and the view resolution (scene units per viewport pixel) and calls
// notify whenever the element changes; notify rebuilds the geometry. Sizes
// that must look the same at every zoom are pixels times the resolution.
class QGBaseItem : public QGraphicsObject
{
    Q_OBJECT

public:
    QGBaseItem(QGraphicsItem *parent, int type);
    ~QGBaseItem() override;

    virtual int getItemType();
    virtual void setItemType(int type);
    virtual void notify(std::shared_ptr<Element> elem);
    virtual std::shared_ptr<colorSetting> getColorSetting();
    virtual void setColorSetting(std::shared_ptr<colorSetting> setting);
    virtual std::shared_ptr<ElementViewAble> getViewAbleElement();
    virtual void setViewAbleElement(std::shared_ptr<ElementViewAble> viewAble);

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
    int type() const override { return itemType; }

    std::shared_ptr<Element> getElement() const { return element; }
    double getViewResolution() const { return viewRes; }

public slots:
    // Rebuilds the item at the new scale; false while it has no element.
    virtual bool setViewResolution(double vres);
    // Normalises rec (written back), grows it by fac pixels on every side when
    // resAdjust is set, and stores it when it changed, so an unchanged
    // rectangle costs no re-indexing of the scene.
    void setBoundRect(QRectF &rec, bool resAdjust = true, double fac = 10);

protected:
    // The colour of a palette entry; black without a palette.
    QColor paletteColor(int entry) const;
    // Repaints the scene under the item, when it is in one.
    void invalidateScene();

    int itemType;
    std::shared_ptr<colorSetting> colorSet;
    std::shared_ptr<ElementViewAble> viewAbleElement;
    std::shared_ptr<Element> element;
    double viewRes = 0.001;
    QPainterPath shapePath;
    QRectF boundRect;
};

// A symbol of constant screen size at a point of its parent: end ticks,
// vertex handles, scan positions, arrows. The marker's own coordinates are
// pixels; its transform scales them by the view resolution.
class QGMarkerItem : public QGBaseItem
{
    Q_OBJECT

public:
    // Marker type bits; several bits draw several symbols on top of each other.
    enum MarkerBits : int
    {
        FramedCross = 0x1,
        CircledCross = 0x2,
        CentreArrow = 0x4,
        Rectangle = 0x8,
        ArrowHead = 0x10,
        ScanPosition = 0x20,
        DisabledScan = 0x40,
        BigCircle = 0x80,
        UpDown = 0x100,
        FourTriangles = 0x200,
        Rings = 0x400,
        DashedRing = 0x800,
        RedDashedRing = 0x1000,
        OriginScan = 0x2000,
        SmallCircle = 0x4000,
        Cross = 0x8000,
        Hexagon = 0x10000,
        HexagonSelected = 0x20000
    };

    explicit QGMarkerItem(int markertype, QGraphicsItem *parent = nullptr);
    ~QGMarkerItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    int getMarkerType() const { return markerType; }
    QPointF getPosition() const { return position; }
    double getOrientation() const { return angle; }

public slots:
    void setMarkerType(int markertype);
    void setFullTransform(QPointF pos, double angle, double vres);
    void setPosition(QPointF pos);
    void setOrientation(double angle);
    // A marker only rescales; it does not rebuild through notify.
    bool setViewResolution(double vres) override;

private:
    QPointF position;
    double angle = 0;
    int markerType = 0;
    QPainterPath hexagon;
};

class QGTextItemWrapper;

// A text element, or the label of another item fed by a private text element:
// places and rotates the text at its anchor and shows an anchor marker while
// the text is selected. The child wrapper draws the text.
class QGTextItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGTextItem(QGraphicsItem *parent = nullptr);
    ~QGTextItem() override;

    void notify(std::shared_ptr<Element> elem) override;

    QGTextItemWrapper *getWrapper() const { return wrapper; }
    QGMarkerItem *getAnchorMarker() const { return anchorMarker; }

private:
    QGMarkerItem *anchorMarker = nullptr;
    QGTextItemWrapper *wrapper = nullptr;
};

// The laid-out text of a text item; Return or Enter ends an edit and writes
// the text into the element.
class QGTextItemWrapper : public QGraphicsTextItem
{
    Q_OBJECT

public:
    explicit QGTextItemWrapper(QGraphicsItem *parent = nullptr);
    ~QGTextItemWrapper() override;

    virtual void notify(std::shared_ptr<Element> elem);
    virtual std::shared_ptr<colorSetting> getColorSetting();
    virtual void setColorSetting(std::shared_ptr<colorSetting> setting);

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    std::shared_ptr<ElementText> getTextElement() const { return textElement; }
    double getViewResolution() const { return viewRes; }
    // Set by the owning text item without rebuilding.
    void storeViewResolution(double vres) { viewRes = vres; }

public slots:
    bool setViewResolution(double vres);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::shared_ptr<ElementText> textElement;
    std::shared_ptr<colorSetting> colorSet;
    double viewRes = 0.01;
};

namespace viewer2d {
// The view matrix of a view element, identity when it has none.
cv::Mat viewMatrixOf(const std::shared_ptr<ElementViewAble> &viewAble);
// A point as a 4x1 double column, w = 1 for three values; empty when the
// matrix holds no point.
cv::Mat homPoint(const cv::Mat &m);
// The point mapped by a 4x4 motion; empty when it holds no point.
cv::Mat mapPoint(const cv::Mat &V, const cv::Mat &m);
// x and y of a column; (0, 0) when it holds fewer than two values.
QPointF xyOf(const cv::Mat &p);
// A private label element of an item: a text element from the factory.
std::shared_ptr<ElementText> makeLabelText();
// A label drawn as a child of its owner, neither selectable nor focusable.
QGTextItem *childLabel(QGraphicsItem *owner);
} // namespace viewer2d
