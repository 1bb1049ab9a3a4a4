/*
 * Holds the state of one scan: its pose and registration status, its raster size with the angle
 * maps, and its panorama and 3D display settings. The accessors are plain and virtual, and they
 * neither validate nor notify. Matrices pass through them as cv::Mat headers that share their
 * data, so a caller who wants to edit a private copy must clone. An empty matrix stands for "not
 * set", which hasValidPose and xyz2Image check before using one. The free functions at the end
 * count usable scans and parse layer texts.
 */
#pragma once

// The scan element: one scan of the project's scan index.

#include "elements/Elements.h"
#include "foundation/panoLayers.h"

// A forward declaration is enough, since the class names this type just inside the return type of
// getFeatures.
class ElementFeature;

// Registration status bits of a scan; the shared ones have the values of the
// scan index's status flags.
enum REGSTATUS : int
{
    // The bits combine freely with OR; a status of 0 means that none applies and prints as "None".
    // This one takes the scan out of countUsableScans.
    REGSTATUS_DISABLED = 0x1,
    // Set by cleanProcessed on virtual scans; it does not keep a scan from counting as usable.
    REGSTATUS_UNIMPORTED = 0x2,
    REGSTATUS_REGISTERED = 0x4,
    REGSTATUS_EXTERN = 0x8,
    // Says nothing about orientation being solved: hasValidPose does not accept this bit by
    // itself.
    REGSTATUS_GPS = 0x20,
    REGSTATUS_ORIGIN = 0x40,
    // Accepted by hasValidPose as a posed state, yet excluded by countUsableScans.
    REGSTATUS_VIRTUAL = 0x80,
    REGSTATUS_UNUSED = 0x100,
};

// Members such as processable, scanRangeMin and scanRangeMax are inherited from the bases and are
// filled by the constructor. The print and copyTo overrides call the bases explicitly, so a new
// base needs its own call there.
class ElementScan : public Element, public ElementProcessable, public ElementViewAble
{
public:
    ElementScan();
    ~ElementScan() override;

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    bool cleanProcessed() override;

    // Derived from regStatus, so setRegStatus can change the answer; a caller that replaces the
    // whole status must carry the Virtual bit along.
    virtual bool isVirtual() const { return (regStatus & REGSTATUS_VIRTUAL) != 0; }
    virtual qint64 getScanID() const { return scanID; }
    virtual void setScanID(qint64 value) { scanID = value; }
    virtual double getPointAccuracy() const { return pointAccuracy; }
    virtual void setPointAccuracy(double value) { pointAccuracy = value; }
    // Writing into the elements of the returned matrix changes this scan's pose, because the data
    // is shared.
    virtual cv::Mat getMotion() const { return motion; }
    // Keeps the caller's buffer; clone first if that buffer will be reused.
    virtual void setMotion(cv::Mat value) { motion = value; }
    virtual cv::Mat getPoseCovariance() const { return poseCovariance; }
    virtual void setPoseCovariance(cv::Mat value) { poseCovariance = value; }
    virtual cv::Mat getInclinometer() const { return inclinometer; }
    virtual void setInclinometer(cv::Mat value) { inclinometer = value; }
    virtual cv::Mat getPoseUpdate() const { return poseUpdate; }
    virtual void setPoseUpdate(cv::Mat value) { poseUpdate = value; }
    virtual bool isRectLinear() const { return rectLinear; }
    virtual void setRectLinear(bool value) { rectLinear = value; }
    virtual qint64 getRowCount() const { return rowCount; }
    virtual void setRowCount(qint64 value) { rowCount = value; }
    virtual qint64 getColCount() const { return colCount; }
    virtual void setColCount(qint64 value) { colCount = value; }
    virtual bool isUpright() const { return upright; }
    virtual void setUpright(bool value) { upright = value; }
    virtual QColor getColor() const { return color; }
    virtual void setColor(QColor value) { color = value; }
    virtual cv::Mat getViewDirection() const { return viewDirection; }
    virtual void setViewDirection(cv::Mat value) { viewDirection = value; }
    virtual double getViewAngle() const { return viewAngle; }
    virtual void setViewAngle(double value) { viewAngle = value; }
    virtual int getRegStatus() const { return regStatus; }
    // Replaces the whole mask. To add one bit, OR it with getRegStatus(), or the other states are
    // lost.
    virtual void setRegStatus(int value) { regStatus = value; }
    virtual int getRegGroup() const { return regGroup; }
    virtual void setRegGroup(int value) { regGroup = value; }
    virtual bool getAuxFlag() const { return auxFlag; }
    virtual void setAuxFlag(bool value) { auxFlag = value; }
    virtual cv::Mat getAuxMatrixD() const { return auxMatrixD; }
    virtual void setAuxMatrixD(cv::Mat value) { auxMatrixD = value; }
    virtual cv::Mat getGPSPosition() const { return gpsPosition; }
    virtual void setGPSPosition(cv::Mat value) { gpsPosition = value; }
    virtual cv::Mat getAuxMatrixE() const { return auxMatrixE; }
    virtual void setAuxMatrixE(cv::Mat value) { auxMatrixE = value; }
    virtual cv::Mat getPhiMap() const { return phiMap; }
    virtual void setPhiMap(cv::Mat value) { phiMap = value; }
    virtual cv::Mat getThetaMap() const { return thetaMap; }
    virtual void setThetaMap(cv::Mat value) { thetaMap = value; }
    virtual qint64 getPanoLayerTypes() const { return panoLayerTypes; }
    virtual void setPanoLayerTypes(qint64 value) { panoLayerTypes = value; }
    virtual bool isPanoPlanar() const { return panoPlanar; }
    virtual void setPanoPlanar(bool value) { panoPlanar = value; }
    virtual int getPanoMaxVisCol() const { return panoMaxVisCol; }
    virtual void setPanoMaxVisCol(int value) { panoMaxVisCol = value; }
    virtual int getPanoMaxVisRow() const { return panoMaxVisRow; }
    virtual void setPanoMaxVisRow(int value) { panoMaxVisRow = value; }
    virtual double getPanoPointSize() const { return panoPointSize; }
    virtual void setPanoPointSize(double value) { panoPointSize = value; }
    virtual double getPanoSinglePointPatchSize() const { return panoSinglePointPatchSize; }
    virtual void setPanoSinglePointPatchSize(double value) { panoSinglePointPatchSize = value; }
    virtual double getPanoFillPatchSize() const { return panoFillPatchSize; }
    virtual void setPanoFillPatchSize(double value) { panoFillPatchSize = value; }
    virtual QString getPanoBackgroundImage() const { return panoBackgroundImage; }
    virtual void setPanoBackgroundImage(QString value) { panoBackgroundImage = value; }
    virtual QString getPreviewFile() const { return previewFile; }
    virtual void setPreviewFile(QString value) { previewFile = value; }
    virtual int getAuxIntA() const { return auxIntA; }
    virtual void setAuxIntA(int value) { auxIntA = value; }
    virtual QString getAuxText() const { return auxText; }
    virtual void setAuxText(QString value) { auxText = value; }
    virtual int getAuxIntB() const { return auxIntB; }
    virtual void setAuxIntB(int value) { auxIntB = value; }
    virtual bool isShow3D() const { return show3D; }
    virtual void setShow3D(bool value) { show3D = value; }
    // Whether the 3D view shows the scan as a point cloud (and so needs its
    // level-of-detail cache).
    virtual bool isShown3D() const { return shown3D; }
    virtual void setShown3D(bool value) { shown3D = value; }
    // Ownership is shared: a holder keeps the index alive even after the scan is given another
    // one.
    virtual std::shared_ptr<vyx::VYXx> getLODIndex() const { return lodIndex; }
    virtual void setLODIndex(std::shared_ptr<vyx::VYXx> value) { lodIndex = value; }

    // The direct children that are sphere, target, point or plane features.
    QList<std::shared_ptr<ElementFeature>> getFeatures() const;
    QString getRegStatusText() const;
    bool hasValidPose() const;
    // Raster position (row 0: column, row 1: row, both fractional) of points
    // given in scan coordinates (3 or 4 rows, one column per point). A point
    // that falls outside the raster gets NaN in both rows: it has no pixel.
    // Empty when the scan has no angle maps.
    cv::Mat_<double> xyz2Image(cv::Mat_<double> &points);

protected:
    // Stays -1 until an id is set. When registrations are loaded, the scan with the lower id of a
    // pair becomes the reference.
    qint64 scanID = -1;
    double pointAccuracy = 0.001;
    // Empty while the pose is unknown; print splits it into three coordinates and three angles.
    cv::Mat motion;
    cv::Mat poseCovariance;
    cv::Mat inclinometer;
    cv::Mat poseUpdate;
    // When false, hasValidPose returns true without looking at motion or regStatus.
    bool rectLinear = true;
    // These zeros do not last: the constructor puts the configured panorama limits into both
    // counts.
    qint64 rowCount = 0;
    qint64 colCount = 0;
    bool upright = true;
    // Green at about half opacity; the fourth number is alpha, 128 of 255.
    QColor color{0, 255, 0, 128};
    cv::Mat viewDirection;
    double viewAngle = 0;
    // An OR of REGSTATUS values, kept as int because combinations are not enumerators themselves.
    int regStatus = 0;
    int regGroup = -1;
    bool auxFlag = true;
    cv::Mat auxMatrixD;
    // Printed if it has at least three values, whether stored as a row or a column.
    cv::Mat gpsPosition;
    cv::Mat auxMatrixE;
    // Phi in radians for each raster column, matched against angles brought into [0, 2 pi).
    // xyz2Image needs thetaMap as well and returns an empty matrix if either is missing.
    cv::Mat phiMap;
    // Theta in radians for each raster row, matched against angles in [0, pi].
    cv::Mat thetaMap;
    qint64 panoLayerTypes = 0;
    bool panoPlanar = true;
    int panoMaxVisCol = 0;
    int panoMaxVisRow = 0;
    double panoPointSize = 0.01;
    double panoSinglePointPatchSize = 0.02;
    double panoFillPatchSize = 0.02;
    QString panoBackgroundImage;
    QString previewFile;
    int auxIntA = 12;
    QString auxText;
    int auxIntB = 0;
    // Separate from shown3D below: copyTo hands this one to the target and leaves the other alone.
    bool show3D = false;
    std::shared_ptr<vyx::VYXx> lodIndex;
    bool shown3D = false;

private:
    // Discards changes made through setPanoLayerTypes, since the layers are read from the settings
    // again.
    void readPanoramaDefaults();
};

// Scans that take part in registrations: none of Disabled, Unused, Virtual.
int countUsableScans(QList<std::shared_ptr<ElementScan>> scans);
// The panorama layer bits of a data-types text (the reverse of
// panoLayersToDataTypes); the words are matched case-sensitively.
qint64 dataTypesToPanoLayers(QString text);
