#pragma once

#include <QColor>
#include <QDate>
#include <QDomElement>
#include <QDomNode>
#include <QString>

#include <memory>

class Element;

// Settings of a PDF sheet produced for an element: target, resolution, paper,
// title block, scale bar, grid, background, logo and link. A mix-in of the
// section kinds and of the web export.
class ElementPDFAdapter
{
public:
    ElementPDFAdapter();
    virtual ~ElementPDFAdapter();

    virtual void copyTo(std::shared_ptr<Element> target);
    virtual void print(bool full = false);
    // Appends "custom" and "PDF" to the owner's "Export" node, and reads them back.
    virtual void toDomElement(QDomNode exportNode, QString basePath);
    virtual bool fromDomElement(QDomElement exportNode, QString basePath);

    virtual QString getPDFFilePath() const { return pdfFilePath; }
    virtual void setPDFFilePath(QString value) { pdfFilePath = value; }
    virtual int getDPI() const { return dpi; }
    virtual void setDPI(int value) { dpi = value; }
    virtual int getPaperFormat() const { return paperFormat; }
    virtual void setPaperFormat(int value) { paperFormat = value; }
    virtual QString getTitle() const { return title; }
    virtual void setTitle(QString value) { title = value; }
    virtual QString getTeam() const { return team; }
    virtual void setTeam(QString value) { team = value; }
    virtual QString getComment() const { return comment; }
    virtual void setComment(QString value) { comment = value; }
    virtual QDate getDateFrom() const { return dateFrom; }
    virtual void setDateFrom(QDate value) { dateFrom = value; }
    virtual QDate getDateTo() const { return dateTo; }
    virtual void setDateTo(QDate value) { dateTo = value; }
    virtual bool getScaleBar() const { return scaleBar; }
    virtual void setScaleBar(bool value) { scaleBar = value; }
    virtual bool getGrid() const { return grid; }
    virtual void setGrid(bool value) { grid = value; }
    virtual QColor getBackground() const { return background; }
    virtual void setBackground(QColor value) { background = value; }
    virtual QString getLogoPath() const { return logoPath; }
    virtual void setLogoPath(QString value) { logoPath = value; }
    virtual QString getLinkPath() const { return linkPath; }
    virtual void setLinkPath(QString value) { linkPath = value; }

    // Index of the default paper format, A4: the fallback of a setting that
    // names no known format, so that the index is always usable.
    static constexpr int DEFAULT_PAPER_FORMAT = 4;

protected:
    // Called by the owner: the virtual copyTo and print are the owner's.
    void copyPDFTo(std::shared_ptr<Element> target);
    void printPDF();

    QString pdfFilePath;
    int dpi = 150;
    int paperFormat = DEFAULT_PAPER_FORMAT;
    QString title;
    QString team;
    QString comment;
    QDate dateFrom;
    QDate dateTo;
    bool scaleBar = true;
    bool grid = false;
    QColor background;
    QString logoPath;
    QString linkPath;
};
