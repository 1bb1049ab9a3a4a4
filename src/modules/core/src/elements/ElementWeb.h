#pragma once

#include "elements/ElementPDFAdapter.h"
#include "elements/Elements.h"

#include <QRectF>
#include <QStringList>

// One web export of a layout: the rectangle it covers (in layout
// coordinates; stored in project coordinates through the pose), the page
// template, how panoramas and point clouds are shown, extra pages and the
// options of the accompanying PDF report.
class ElementWeb : public Element, public ElementProcessable, public ElementPDFAdapter
{
public:
    ElementWeb();
    ~ElementWeb() override;

    void print(bool full = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    bool cleanProcessed() override;

    virtual QRectF getSRect() const { return sRect; }
    virtual void setSRect(QRectF value) { sRect = value; }
    virtual QString getHtmlTemplate() const { return htmlTemplate; }
    virtual void setHtmlTemplate(QString value) { htmlTemplate = value; }
    virtual int getPanoViewType() const { return panoViewType; }
    virtual void setPanoViewType(int value) { panoViewType = value; }
    virtual bool getUseColorPanos() const { return useColorPanos; }
    virtual void setUseColorPanos(bool value) { useColorPanos = value; }
    virtual bool getPDFPoses() const { return pdfPoses; }
    virtual void setPDFPoses(bool value) { pdfPoses = value; }
    virtual bool getPDFInfo() const { return pdfInfo; }
    virtual void setPDFInfo(bool value) { pdfInfo = value; }
    virtual bool getPDFNames() const { return pdfNames; }
    virtual void setPDFNames(bool value) { pdfNames = value; }
    virtual bool getPDFAnnotations() const { return pdfAnnotations; }
    virtual void setPDFAnnotations(bool value) { pdfAnnotations = value; }
    virtual int getPanoSide() const { return panoSide; }
    virtual void setPanoSide(int value) { panoSide = value; }
    virtual QStringList getCustomFiles() const { return customFiles; }
    virtual void setCustomFiles(QStringList value) { customFiles = value; }
    virtual qint64 getPointAmount() const { return pointAmount; }
    virtual void setPointAmount(qint64 value) { pointAmount = value; }
    virtual qint64 getPointsPerCloud() const { return pointsPerCloud; }
    virtual void setPointsPerCloud(qint64 value) { pointsPerCloud = value; }
    virtual double getPointSize() const { return pointSize; }
    virtual void setPointSize(double value) { pointSize = value; }
    virtual QString getPointSizing() const { return pointSizing; }
    virtual void setPointSizing(QString value) { pointSizing = value; }

    // Gives the web export node of an old layout file the path of its PDF
    // report; a node that already names one is left alone.
    static void updateDomElement(QDomElement &element, double fileVersion);

    const QStringList panoModes = {"none", "planar", "bubble", "pointcloud"};
    const QStringList pointSizeModes = {"FIXED", "ATTENUATED", "ADAPTIVE"};

protected:
    QRectF sRect;
    QString htmlTemplate;
    int panoViewType = 1;
    bool useColorPanos = true;
    bool pdfPoses = false;
    bool pdfInfo = true;
    bool pdfNames = false;
    bool pdfAnnotations = true;
    int panoSide = 0;
    QStringList customFiles;
    qint64 pointAmount = 40000000;
    qint64 pointsPerCloud = 100000;
    double pointSize = 1.0;
    QString pointSizing = QStringLiteral("ADAPTIVE");
};
