#pragma once

#include "elements/ElementDeltaAdapter.h"
#include "elements/ElementPDFAdapter.h"
#include "elements/Elements.h"

#include <QColor>

// A section (drawn in the top view, projection 1) or a layout (a slab seen from
// above, drawn in a front or side view, projection 16): the box of scan points
// that the layout task renders, with what rendering and the exports need.
//
// The box lives in the handle map as six face centres in project coordinates
// (ids 2-7: PO_X, NE_X, PO_Y, NE_Y, PO_Z, NE_Z); the unfolded sections add
// the centre (1), the band bounds (100, 101) and control points (1000 + n).
class ElementBaseSection : public Element,
                           public ElementProcessable,
                           public ElementViewAble,
                           public ElementDeltaAdapter,
                           public ElementPDFAdapter
{
public:
    ElementBaseSection();
    ~ElementBaseSection() override;

    void print(bool full = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    bool cleanProcessed() override;

    // The box corners (x, y, z, 1) in section coordinates, one per column;
    // corners 0 and 6 are opposite. All ones when a face handle is missing.
    virtual cv::Mat_<double> getPlanarClipRect();
    // The projection the layout task renders with: the section motion.
    virtual cv::Mat_<double> computeProcProjectionM();
    // The projection forced on the tiles by a force-projection index
    // (0 none, 1 planar, 2 planarorigin, 3 projectiveplanar).
    virtual cv::Mat_<double> getForceProjectionM(int forceProjection);
    // Lays out the six faces of a new box in a view (1 top, 16 front, 4
    // left) around a clicked point; extent (4x2, may be empty) widens it by
    // half its height difference. Needs the element's pose.
    virtual void initSectionBox(int viewProjection, QPointF point, cv::Mat_<double> extent);
    // Moves a face handle (2-7), or the whole box (1), to the cursor of a view
    // whose motion from project coordinates is viewMatrix, keeping the box
    // well formed.
    virtual void updateBox(int viewProjection, cv::Mat_<double> viewMatrix, QPointF point,
                           int handleId);

    virtual bool isStandardView() const { return standardView; }
    virtual void setStandardView(bool value) { standardView = value; }
    virtual QString getLayoutFile() const { return layoutFile; }
    virtual void setLayoutFile(QString value) { layoutFile = value; }
    virtual cv::Mat_<double> getProjectM() const { return projectM; }
    virtual void setProjectM(cv::Mat_<double> value) { projectM = value; }
    QColor getBackground() const override { return sectionBackground; }
    void setBackground(QColor value) override { sectionBackground = value; }
    virtual int getElevationMode() const { return elevationMode; }
    virtual void setElevationMode(int value) { elevationMode = value; }
    virtual double getMixRefl() const { return mixRefl; }
    virtual void setMixRefl(double value) { mixRefl = value; }
    virtual double getMixColor() const { return mixColor; }
    virtual void setMixColor(double value) { mixColor = value; }
    virtual double getMixIndex() const { return mixIndex; }
    virtual void setMixIndex(double value) { mixIndex = value; }
    virtual double getTileRes() const { return tileRes; }
    virtual void setTileRes(double value) { tileRes = value; }
    virtual double getImgTileSize() const { return imgTileSize; }
    virtual void setImgTileSize(double value) { imgTileSize = value; }
    virtual double getAmplifying() const { return amplifying; }
    virtual void setAmplifying(double value) { amplifying = value; }
    virtual int getImgExt() const { return imgExt; }
    virtual void setImgExt(int value) { imgExt = value; }
    virtual bool isLayout() const { return layout; }
    virtual void setLayout(bool value) { layout = value; }
    virtual double getBoxHalfDepth() const { return boxHalfDepth; }
    virtual void setBoxHalfDepth(double value) { boxHalfDepth = value; }

    // The PDF sheet's background, which shares its name with the layer's.
    QColor getPDFBackground() const { return ElementPDFAdapter::getBackground(); }
    void setPDFBackground(QColor value) { ElementPDFAdapter::setBackground(value); }

    QMap<int, cv::Mat> &getHandles() { return handles; }
    void setHandle(int id, cv::Mat point) { handles.insert(id, point); }
    cv::Mat getHandle(int id) const { return handles.value(id); }

    // Box geometry, in project coordinates unless said otherwise.
    cv::Mat_<double> getBoxCenter() const;
    // Distance of a face handle (ids 2-7) from the centre; 0 for other ids.
    double getBoxBound(int handleId) const;
    // The ktdefs::PROJECTION the section looks in; 64 (custom) when oblique.
    int computeViewDirection() const;
    // Project coordinates to section coordinates (image x, image y, depth).
    cv::Mat_<double> getSectionMotion() const;
    // Angle of the box's X axis in the plane of the element's view.
    double getBoxRotation() const;
    void swapBoxSides();

    // The homogeneous 2D line through two points.
    static cv::Mat lineThroughPoints(double x1, double y1, double x2, double y2);
    // The foot of the perpendicular from (x, y) on a homogeneous 2D line;
    // the point itself for a line without direction.
    static QPointF footOnLine(const cv::Mat &line, double x, double y);

    // Reads the "Layers" child of a "Process" node into the layer mask and
    // the layer settings.
    bool readLayers(QDomNode process, QString basePath);
    // Brings the section node of a version 3.3 layout file to the current
    // form; any other version is left alone. Decided by the node's structure,
    // so that an upgraded node is never changed again.
    static void updateDomElement(QDomElement &element, double fileVersion);

protected:
    // The parts of toDomElement that the unfolded sections share.
    QDomElement writeSectionDom(QDomDocument &doc, QString basePath, const QString &typeText);
    void writeLayers(QDomDocument &doc, QDomElement &process, QString basePath);
    void readExport(QDomElement element, QString basePath);
    void writeExport(QDomDocument &doc, QDomElement &element, QString basePath);

    bool standardView = false;
    QString layoutFile;
    cv::Mat_<double> projectM;
    QColor sectionBackground;
    int elevationMode = 2;
    double mixRefl = 0;
    double mixColor = 0;
    double mixIndex = 0;
    double tileRes = 0;
    double imgTileSize = 0;
    double amplifying = 0;
    int imgExt = 0;
    bool layout = false;
    double boxHalfDepth = 0.5;
};
