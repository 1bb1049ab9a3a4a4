/*
 * Declares the merged image element, which joins an outline from ElementArea with the processing
 * and export state of ElementProcessable. The accessors store values unchecked, and changing one
 * neither starts a merge nor removes an earlier result.
 */
#pragma once

#include "elements/ElementArea.h"

// One merged image of a layout: the tiles are merged, cut along the outline,
// reduced, coloured and overlaid as these switches say.
class ElementMerger : public ElementArea, public ElementProcessable
{
public:
    ElementMerger();
    ~ElementMerger() override;

    virtual int getColorMode() const { return colorMode; }
    virtual void setColorMode(int value) { colorMode = value; }
    virtual int getDownsample() const { return downsample; }
    virtual void setDownsample(int value) { downsample = value; }
    virtual int getImageType() const { return imageType; }
    virtual void setImageType(int value) { imageType = value; }
    virtual bool getCut() const { return cut; }
    virtual void setCut(bool value) { cut = value; }
    virtual bool getTransparent() const { return transparent; }
    virtual void setTransparent(bool value) { transparent = value; }
    virtual bool getGrid() const { return grid; }
    virtual void setGrid(bool value) { grid = value; }
    virtual bool getScanMarker() const { return scanMarker; }
    virtual void setScanMarker(bool value) { scanMarker = value; }
    virtual bool getScaler() const { return scaler; }
    virtual void setScaler(bool value) { scaler = value; }
    virtual QString getLogo() const { return logo; }
    virtual void setLogo(QString value) { logo = value; }

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    // Deletes the output file but keeps the settings and the outline.
    bool cleanProcessed() override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

protected:
    // 0 as recorded, 1 grey, 2 indexed.
    int colorMode = 0;
    int downsample = 1;
    int imageType = 0;
    // The constructor replaces this value, and those of grid and scaler, with the user's settings.
    bool cut = true;
    bool transparent = false;
    bool grid = true;
    // Has no setting of its own: it starts off, and a layout without the attribute also reads as
    // off.
    bool scanMarker = false;
    bool scaler = true;
    // Comes from the settings and is passed on by copyTo(), but is not in the XML.
    QString logo;
};
