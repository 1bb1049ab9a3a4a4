#pragma once

// The base of every project object, its two mix-ins, the XML helpers that the
// element kinds build their forms from, and the small element kinds.

#include "elements/ElementTypes.h"

#include <QColor>
#include <QDataStream>
#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <opencv2/core.hpp>

#include <memory>

class QDebug;
class QDomDocument;
class QDomElement;
class QDomNode;
class KtpFileHandler;
class ElementScan;
namespace vyx {
class VYXx;
}

// Element records are read back by other programs and other builds: they are
// always written big-endian with the data stream version of Qt 5.15, whatever
// the stream was set to before.
constexpr QDataStream::Version ELEMENT_STREAM_VERSION = QDataStream::Qt_5_15;

class Element : public std::enable_shared_from_this<Element>
{
public:
    Element();
    virtual ~Element();
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;

    // Binary record: the type id as a signed 32-bit integer. Both return the
    // number of bytes moved, or -1 when the stream failed (a short record
    // leaves the element unchanged).
    virtual qint64 toDataStream(QDataStream &stream);
    virtual qint64 fromDataStream(QDataStream &stream);
    // Unlinks this element from its parents and children and releases every
    // descendant that no other parent holds, so a whole tree can be freed.
    virtual void clearLinks();
    virtual void print(bool verbose = false);
    virtual void copyTo(std::shared_ptr<Element> target);
    virtual QDomElement toDomElement(QDomDocument &doc, QString basePath);
    virtual bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath);
    virtual void addChild(std::shared_ptr<Element> child);
    virtual void removeChild(std::shared_ptr<Element> child);
    virtual bool applyTransform(cv::Mat M);

    virtual QUuid getUuid() const { return uuid; }
    virtual void setUuid(QUuid value) { uuid = value; }
    virtual int getType() const { return type; }
    virtual void setType(int value) { type = value; }
    virtual QString getName() const { return name; }
    virtual void setName(QString value) { name = value; }
    virtual bool isAbsolutePaths() const { return absolutePaths; }
    virtual void setAbsolutePaths(bool value) { absolutePaths = value; }
    virtual bool isVectorPart() const { return vectorPart; }
    virtual void setVectorPart(bool value) { vectorPart = value; }
    virtual bool isVectorGroup() const { return vectorGroup; }
    virtual void setVectorGroup(bool value) { vectorGroup = value; }
    virtual qint64 getTime() const { return time; }
    virtual void setTime(qint64 value) { time = value; }
    virtual bool isSelected() const { return selected; }
    virtual void setSelected(bool value) { selected = value; }
    // The second display flag: 2D items show their edit handles while it is
    // set. Never stored in files.
    virtual bool isMarked() const { return marked; }
    virtual void setMarked(bool value) { marked = value; }
    virtual bool isActive() const { return active; }
    virtual void setActive(bool value) { active = value; }
    virtual bool isVisible() const { return visible; }
    virtual void setVisible(bool value) { visible = value; }
    virtual int getProjection() const { return projection; }
    virtual void setProjection(int value) { projection = value; }
    virtual cv::Mat getProjectionMatrix() const { return projectionMatrix; }
    virtual void setProjectionMatrix(cv::Mat value) { projectionMatrix = value; }
    virtual unsigned getFlags() const { return flags; }
    virtual void setFlags(unsigned value) { flags = value; }
    virtual void *getUserPointer() const { return userPointer; }
    virtual void setUserPointer(void *value) { userPointer = value; }
    virtual QFont getFont() const { return font; }
    virtual void setFont(QFont value) { font = value; }

    QList<std::shared_ptr<Element>> &getParentList() { return parents; }
    QList<std::shared_ptr<Element>> &getChildList() { return children; }
    QMap<int, cv::Mat> &getHandleMap() { return handles; }
    std::shared_ptr<Element> getParent() const;
    std::shared_ptr<Element> getParentOfType(int type) const;
    std::shared_ptr<Element> getViewAbleParent() const;
    bool hasAncestor(std::shared_ptr<Element> candidate) const;
    void removeParent(std::shared_ptr<Element> parent);
    QList<std::shared_ptr<Element>> getChildren(int type, bool recursive) const;
    QString typeName() const;
    QString boxHandleName(int handleId) const;

protected:
    QUuid uuid;
    int type = ElementType::Abstract;
    QString name;
    bool absolutePaths = false;
    bool vectorPart = false;
    bool vectorGroup = false;
    qint64 time = 0;
    bool selected = false;
    bool marked = false;
    bool active = false;
    bool visible = true;
    int projection = 0;
    cv::Mat projectionMatrix;
    unsigned flags = 0x166;
    void *userPointer = nullptr;
    QFont font;
    // Handle points by handle id; the kinds read and write it directly.
    QMap<int, cv::Mat> handles;
    QList<std::shared_ptr<Element>> parents;
    QList<std::shared_ptr<Element>> children;

private:
    std::shared_ptr<Element> viewAbleParent(QList<const Element *> &seen) const;
    bool hasAncestor(const Element *candidate, QList<const Element *> &seen) const;
};

// Mix-in of the elements that processing tasks turn into files.
class ElementProcessable
{
public:
    ElementProcessable();
    virtual ~ElementProcessable();
    ElementProcessable(const ElementProcessable &) = delete;
    ElementProcessable &operator=(const ElementProcessable &) = delete;

    virtual void copyTo(std::shared_ptr<Element> target);
    virtual bool cleanProcessed();
    virtual qint64 getLayerTypes() const { return layerTypes; }
    virtual void setLayerTypes(qint64 value) { layerTypes = value; }
    virtual std::shared_ptr<vyx::VYXx> getVYXx() const { return vyxx; }
    virtual void setVYXx(std::shared_ptr<vyx::VYXx> value) { vyxx = value; }
    virtual std::shared_ptr<KtpFileHandler> getKtpFileHandler() const { return ktpFile; }
    virtual void setKtpFileHandler(std::shared_ptr<KtpFileHandler> value) { ktpFile = value; }
    // The scan index and the project file are defined above the element
    // model: each tells how to name its file when its first object is made,
    // so the debug dump can print the paths.
    using VYXxPathOf = QString (*)(const vyx::VYXx &);
    using KtpPathOf = QString (*)(const KtpFileHandler &);
    static void setVYXxPathOf(VYXxPathOf pathOf);
    static void setKtpPathOf(KtpPathOf pathOf);
    virtual bool getProcFlag() const { return procFlag; }
    virtual void setProcFlag(bool value) { procFlag = value; }
    virtual QString getProcText() const { return procText; }
    virtual void setProcText(QString value) { procText = value; }
    virtual bool isProcessable() const { return processable; }
    virtual void setProcessable(bool value) { processable = value; }
    virtual int getStatus() const { return status; }
    virtual void setStatus(int value) { status = value; }
    virtual QStringList getInputFiles() const { return inputFiles; }
    virtual void setInputFiles(QStringList value) { inputFiles = value; }
    virtual QString getOutputFile() const { return outputFile; }
    virtual void setOutputFile(QString value) { outputFile = value; }
    virtual int getForceProjection() const { return forceProjection; }
    virtual void setForceProjection(int value) { forceProjection = value; }
    virtual int getUnit() const { return unit; }
    virtual void setUnit(int value) { unit = value; }
    virtual double getScanRangeMin() const { return scanRangeMin; }
    virtual void setScanRangeMin(double value) { scanRangeMin = value; }
    virtual double getScanRangeMax() const { return scanRangeMax; }
    virtual void setScanRangeMax(double value) { scanRangeMax = value; }

    QList<qint64> getUsedScans() const { return usedScans; }
    void setUsedScans(QList<qint64> value) { usedScans = value; }

    bool getExportType(int fileType);
    void setExportType(int fileType, bool on);
    QList<int> getExportTypes();
    int getExportTypeCount();

    bool readProcess(QDomNode processElement, QString basePath);
    QDomElement writeProcess(QDomDocument &doc, QString basePath);
    bool readExportTypes(QDomElement exportElement);
    QDomElement writeExportTypes(QDomDocument &doc);
    bool readUsedScans(QDomNode parent);
    QDomElement writeUsedScans(QDomDocument &doc);

    void print(bool verbose = false);

protected:
    qint64 layerTypes = 0;
    std::shared_ptr<vyx::VYXx> vyxx;
    std::shared_ptr<KtpFileHandler> ktpFile;
    bool procFlag = false;
    QString procText;
    bool processable = true;
    int status = 0;
    QStringList inputFiles;
    QString outputFile;
    int forceProjection = 0;
    int unit = 0;
    double scanRangeMin = 0;
    double scanRangeMax = 1000;
    QList<qint64> usedScans;
    // Export switches by position in ktdefs::EXPORT_SUFFIXES.
    QMap<int, bool> exportTypes;
    QMutex exportMutex;

private:
    const Element *element() const;
};

// Mix-in of the elements that have a view of their own.
class ElementViewAble
{
public:
    ElementViewAble();
    virtual ~ElementViewAble();

    virtual int getViewProjection() const { return viewProjection; }
    virtual void setViewProjection(int value) { viewProjection = value; }
    virtual cv::Mat getViewMatrix() const { return viewMatrix; }
    virtual void setViewMatrix(cv::Mat value) { viewMatrix = value; }

    void print(bool verbose = false);

protected:
    int viewProjection = 0;
    cv::Mat viewMatrix;
};

// The root of a project's element tree; never saved (flags 0).
class ElementRoot : public Element
{
public:
    ElementRoot();
    ~ElementRoot() override;
};

// Tells the receivers of element exports which elements were removed.
class ElementTicket : public Element
{
public:
    ElementTicket();
    ~ElementTicket() override;

    void print(bool verbose = false) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    QList<QUuid> removeUuids;
};

// Colours a scan from the images of a panoramic camera.
class ElementColorize : public Element, public ElementProcessable
{
public:
    ElementColorize();
    ~ElementColorize() override;

    virtual std::shared_ptr<ElementScan> getScan() const { return scan; }
    virtual void setScan(std::shared_ptr<ElementScan> value) { scan = value; }
    virtual QString getCameraFile() const { return cameraFile; }
    virtual void setCameraFile(QString value) { cameraFile = value; }
    virtual bool isHDR() const { return hdr; }
    virtual void setHDR(bool value) { hdr = value; }
    virtual QImage getPreview() const { return preview; }
    virtual void setPreview(QImage value) { preview = value; }

protected:
    std::shared_ptr<ElementScan> scan;
    QString cameraFile;
    bool hdr = true;
    QImage preview;
};

// Marker of the 2D vector point search: a 4x4 motion, empty while hidden.
class ElementLinePointFind : public Element
{
public:
    ElementLinePointFind();
    ~ElementLinePointFind() override;

    virtual cv::Mat getMotion() const { return motion; }
    virtual void setMotion(cv::Mat value) { motion = value; }

protected:
    cv::Mat motion;
};

// Built for type id 1014 but keeps the base's type id 1000.
class ElementBrush : public Element
{
public:
    ElementBrush();
    ~ElementBrush() override;
};

// One scan conversion job.
class ElementConvert : public Element, public ElementProcessable
{
public:
    ElementConvert();
    ~ElementConvert() override;

    void print(bool verbose = false) override;

    virtual double getVYXCompression() const { return vyxCompression; }
    virtual void setVYXCompression(double value) { vyxCompression = value; }
    virtual QStringList getScanFiles() const { return scanFiles; }
    virtual void setScanFiles(QStringList value) { scanFiles = value; }
    virtual int getBlockCol() const { return blockCol; }
    virtual void setBlockCol(int value) { blockCol = value; }
    virtual int getBlockRow() const { return blockRow; }
    virtual void setBlockRow(int value) { blockRow = value; }
    virtual QString getPrefix() const { return prefix; }
    virtual void setPrefix(QString value) { prefix = value; }
    virtual double getMaxError() const { return maxError; }
    virtual void setMaxError(double value) { maxError = value; }
    virtual double getMaxDist() const { return maxDist; }
    virtual void setMaxDist(double value) { maxDist = value; }
    virtual bool isUseColor() const { return useColor; }
    virtual void setUseColor(bool value) { useColor = value; }
    virtual double getSinglePointDist() const { return singlePointDist; }
    virtual void setSinglePointDist(double value) { singlePointDist = value; }
    virtual bool isPreview() const { return preview; }
    virtual void setPreview(bool value) { preview = value; }
    virtual int getPreviewCols() const { return previewCols; }
    virtual void setPreviewCols(int value) { previewCols = value; }
    virtual int getPreviewRows() const { return previewRows; }
    virtual void setPreviewRows(int value) { previewRows = value; }
    virtual cv::Mat getShift() const { return shift; }
    virtual void setShift(cv::Mat value) { shift = value; }
    virtual double getCubeSize() const { return cubeSize; }
    virtual void setCubeSize(double value) { cubeSize = value; }
    virtual double getUnitMulti() const { return unitMulti; }
    virtual void setUnitMulti(double value) { unitMulti = value; }

    // Columns per block for a scan of the given rows, so that one block stays
    // within 1,048,576 points (at least 16 columns).
    int getAdjustedBlockCol(int rows) const;

protected:
    double vyxCompression = 1.0;
    QStringList scanFiles;
    int blockCol = 0;
    int blockRow = 512;
    QString prefix;
    double maxError = 0.0005;
    double maxDist = 0;
    bool useColor = true;
    double singlePointDist = 0.5;
    bool preview = true;
    int previewCols = 1000;
    int previewRows = 500;
    cv::Mat shift;
    double cubeSize = 10;
    double unitMulti = 1.0;
};

// XML forms shared by the element kinds.
QDomElement matToDomElement(QDomDocument doc, QString tagName, cv::Mat m);
QDomElement pointToDomElement(QDomDocument doc, QString tagName, QPointF p);
int writePoint3dList(QDomDocument &doc, QDomElement &parent, QList<cv::Mat> points);
int readPoint3dList(QDomElement &element, QList<cv::Mat> &points);
QDomElement writeCustomInfo(QDomDocument &doc, QString title, QString team, QDateTime from,
                            QDateTime to, QString logoPath, QString linkPath, QString comment);
bool readCustomInfo(QDomNode parent, QString &title, QString &team, QDateTime &from, QDateTime &to,
                    QString &logoPath, QString &linkPath, QString &comment);

QDebug operator<<(QDebug debug, const QDomNode &node);
