/*
 * Keeps the settings of a PDF sheet for the element it is mixed into: seeds them from the
 * configuration, copies them to another element and stores them in the layout's XML. Title, team,
 * comment, dates and logo go through writeCustomInfo and readCustomInfo, while the remaining
 * stored settings go into a "PDF" element. The virtual copyTo and print merely forward to
 * copyPDFTo and printPDF, which an owner overriding both can still call.
 */
#include "elements/ElementPDFAdapter.h"

#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

ElementPDFAdapter::ElementPDFAdapter()
    : dateFrom(QDate::currentDate()), dateTo(QDate::currentDate())
{
    auto config = ConfigFileHandler::getInstance();
    dpi = static_cast<int>(config->getInt(QStringLiteral("PDF-PaperDPI"), 150));
    paperFormat = ktdefs::PAPER_FORMATS.indexOf(
        config->getQString(QStringLiteral("PDF-Paperformat"), QStringLiteral("A4")));
    if (paperFormat < 0)
        paperFormat = DEFAULT_PAPER_FORMAT;
    background.setNamedColor(
        config->getQString(QStringLiteral("PDF-Background"), QStringLiteral("white")));
    logoPath = config->getQString(QStringLiteral("Web-logo"), QString());
}

ElementPDFAdapter::~ElementPDFAdapter() = default;

void ElementPDFAdapter::copyTo(std::shared_ptr<Element> target)
{
    copyPDFTo(target);
}

void ElementPDFAdapter::copyPDFTo(std::shared_ptr<Element> target)
{
    // A cross-cast, since Element and the adapter do not derive from each other. A null target,
    // one without PDF settings and the object itself are all left unchanged.
    auto other = std::dynamic_pointer_cast<ElementPDFAdapter>(target);
    if (!other || other.get() == this)
        return;
    other->setPDFFilePath(pdfFilePath);
    other->setDPI(dpi);
    other->setPaperFormat(paperFormat);
    other->setTitle(title);
    other->setTeam(team);
    other->setComment(comment);
    other->setLogoPath(logoPath);
    other->setLinkPath(linkPath);
    other->setDateFrom(dateFrom);
    other->setDateTo(dateTo);
    // Qualified: the section's own background shares the name.
    other->ElementPDFAdapter::setBackground(background);
    other->setScaleBar(scaleBar);
    other->setGrid(grid);
}

void ElementPDFAdapter::print(bool full)
{
    Q_UNUSED(full)
    printPDF();
}

void ElementPDFAdapter::printPDF()
{
    qDebug() << "PDF Adapter ------------------";
    qDebug().noquote() << "PDF fpath: " + pdfFilePath;
    qDebug().noquote() << "Title    : " + title;
    qDebug().noquote() << "Team     : " + team;
    qDebug().noquote() << "Comment  : " + comment;
    qDebug().noquote() << "Logo     : " + logoPath;
    qDebug() << "DateFrom : " << dateFrom;
    qDebug() << "DateTo   : " << dateTo;
    qDebug() << "PDFScalar: " << scaleBar;
    qDebug() << "PDFGrid  : " << grid;
    qDebug() << "PDFBackG : " << background;
    qDebug() << "DPI      : " << dpi;
    qDebug() << "Format   : " << paperFormat;
}

void ElementPDFAdapter::toDomElement(QDomNode exportNode, QString basePath)
{
    QDomDocument doc = exportNode.ownerDocument();
    // Null when the adapter is not part of an Element, as the class does not require it; the path
    // is then stored relative.
    const Element *owner = dynamic_cast<const Element *>(this);

    QDomElement pdf = doc.createElement(QStringLiteral("PDF"));
    pdf.setAttribute(QStringLiteral("scaler"), ktdefs::bool2QString(scaleBar));
    pdf.setAttribute(QStringLiteral("grid"), ktdefs::bool2QString(grid));
    // HexRgb writes #rrggbb, so the alpha of the colour is not stored.
    pdf.setAttribute(QStringLiteral("background"), background.name(QColor::HexRgb));
    QString path = pdfFilePath;
    if (!path.isEmpty() && !(owner && owner->isAbsolutePaths()))
        path = QFileInfo(basePath).dir().relativeFilePath(path);
    // Written for an empty path too: on reading, an empty element clears the path, while an absent
    // one leaves the current path in place.
    QDomElement file = doc.createElement(QStringLiteral("FilePath"));
    file.appendChild(doc.createTextNode(path));
    pdf.appendChild(file);

    // The link belongs to the web page and is never stored with the sheet.
    exportNode.appendChild(writeCustomInfo(doc, title, team, QDateTime(dateFrom.startOfDay()),
                                           QDateTime(dateTo.startOfDay()), logoPath, QString(),
                                           comment));
    exportNode.appendChild(pdf);
}

bool ElementPDFAdapter::fromDomElement(QDomElement exportNode, QString basePath)
{
    // Without a "PDF" child this is a null element whose attributes give the defaults: scale bar
    // on, grid off, white background.
    const QDomElement pdf = exportNode.firstChildElement(QStringLiteral("PDF"));
    scaleBar = ktdefs::stringToBool(pdf.attribute(QStringLiteral("scaler"), "true"));
    grid = ktdefs::stringToBool(pdf.attribute(QStringLiteral("grid"), "false"));
    background.setNamedColor(pdf.attribute(QStringLiteral("background"), "white"));
    const QDomElement file = pdf.firstChildElement(QStringLiteral("FilePath"));
    if (!file.isNull())
        pdfFilePath = file.text().isEmpty() ? QString() : ktdefs::absPath(basePath, file.text());

    // Read to satisfy the call and then dropped; linkPath keeps its value.
    QString link;
    QDateTime from, to;
    // Emptied first, so that no text of an earlier state survives where the node supplies none.
    title.clear();
    team.clear();
    logoPath.clear();
    comment.clear();
    readCustomInfo(exportNode, title, team, from, to, logoPath, link, comment);
    // An invalid date keeps the current one. The day is taken in local time: 23:00 UTC on 4 May is
    // already 5 May at UTC+1.
    if (from.isValid())
        dateFrom = from.toLocalTime().date();
    if (to.isValid())
        dateTo = to.toLocalTime().date();
    return true;
}
