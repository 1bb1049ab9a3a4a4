#include "exchange/PlugInExport4CAD.h"

#include "OpenProject.h"

#include "Email.h"
#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/numerichelp.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QDebug>
#include <QDomDocument>
#include <QFileInfo>

namespace {

// The flag that makes an element part of a layout file's annotations.
constexpr unsigned kSaveableFlag = 0x2;
// The CAD program may hold the file open for a moment: 50 tries 25 ms apart.
constexpr int kAttempts = 50;
constexpr unsigned long kRetryMs = 25;

QString uuidKey(const std::shared_ptr<Element> &element)
{
    return element->getUuid().toString();
}

void warnBackslashes(const QString &text)
{
    if (text.contains(QLatin1Char('\\')))
        qDebug() << "Warning: we have backslashes" << text;
}

} // namespace

PlugInExport4CAD::PlugInExport4CAD()
{
    connect(this, &PlugInExport4CAD::elementsNotWritten, this, &PlugInExport4CAD::forgetElements,
            Qt::AutoConnection);
}

PlugInExport4CAD::~PlugInExport4CAD()
{
    // The thread calls saveExchangeFile, which a derived class may replace.
    wait();
}

std::shared_ptr<PlugInExport4CAD> PlugInExport4CAD::getInstance()
{
    static std::shared_ptr<PlugInExport4CAD> instance = std::make_shared<PlugInExport4CAD>();
    return instance;
}

QString PlugInExport4CAD::exchangeFilePath()
{
    const QString configured = ConfigFileHandler::getInstance()
                                   ->getQString(QStringLiteral("Mireveld4CADFilePath"), QString())
                                   .trimmed();
    if (!configured.isEmpty())
        return configured;
    // A fixed name in the shared temporary folder could be planted by
    // another user; the private folder cannot.
    const QString folder = Email::privateTempFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/mireveld4cad.zyb");
}

void PlugInExport4CAD::writeElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    if (element->getType() == ElementType::VecPoint || element->getType() == ElementType::VecLine) {
        element = element->getParentOfType(ElementType::VectorizerGroup);
        if (!element)
            return;
    }
    if (!(element->getFlags() & kSaveableFlag)) {
        qDebug() << "Element: " << element->typeName() << "not saveable";
        return;
    }
    if (!hasChanged(element)) {
        qDebug() << "PlugInExport4CAD::writeElement" << element->typeName() << element->getName()
                 << " Not Changed";
        return;
    }
    std::shared_ptr<Element> copy = snapshot(element);
    if (!copy) {
        crcMap.remove(uuidKey(element));
        return;
    }
    notePassContext();
    PlugInExport::writeElement(copy);
}

void PlugInExport4CAD::removeElement(std::shared_ptr<Element> element)
{
    if (!element || element->getType() == ElementType::Select)
        return;
    // A removed element that comes back unchanged must reach the file again,
    // where the ticket has told the CAD program to drop it.
    crcMap.remove(uuidKey(element));
    notePassContext();
    PlugInExport::removeElement(element);
}

bool PlugInExport4CAD::hasChanged(std::shared_ptr<Element> element)
{
    QDomDocument doc(QStringLiteral("Test"));
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    doc.appendChild(element->toDomElement(doc, QStringLiteral("C:/")));
    const QByteArray bytes = doc.toString(1).toUtf8();
    const int crc = int(crc32Step(0, bytes.constData(), size_t(bytes.size())));
    const QString key = uuidKey(element);
    const auto it = crcMap.constFind(key);
    if (it != crcMap.constEnd() && it.value() == crc)
        return false;
    crcMap.insert(key, crc);
    return true;
}

std::shared_ptr<Element> PlugInExport4CAD::snapshot(const std::shared_ptr<Element> &element)
{
    std::shared_ptr<Element> copy =
        ElementFactory::getInstance()->createElement(element->getType());
    if (!copy) {
        qWarning() << Q_FUNC_INFO << "cannot copy element of type" << element->getType();
        return nullptr;
    }
    QDomDocument doc;
    const QString base = exchangeFilePath();
    const bool wasAbsolute = element->isAbsolutePaths();
    element->setAbsolutePaths(true);
    QDomElement xml = element->toDomElement(doc, base);
    element->setAbsolutePaths(wasAbsolute);
    doc.appendChild(xml);
    copy->setAbsolutePaths(true);
    if (!copy->fromDomElement(doc, xml, base)) {
        qWarning() << Q_FUNC_INFO << "cannot copy element" << element->getName();
        return nullptr;
    }
    copy->setFlags(element->getFlags());
    return copy;
}

void PlugInExport4CAD::notePassContext()
{
    const QString path = exchangeFilePath();
    QString project;
    if (std::shared_ptr<KtpFileHandler> ktp = OpenProject::getInstance()->getKtpHandler())
        project = ktp->getFilePath();
    std::lock_guard<std::mutex> lock(mutex);
    filePath = path;
    projectPath = project;
}

void PlugInExport4CAD::forgetElements(QStringList uuids)
{
    for (const QString &key : qAsConst(uuids))
        crcMap.remove(key);
}

bool PlugInExport4CAD::saveExchangeFile(ZybFileHandler &handler, const QString &path)
{
    return handler.saveXMLFile(path, true);
}

void PlugInExport4CAD::run()
{
    do
        runPass();
    while (!finishPass());
}

void PlugInExport4CAD::runPass()
{
    QString path;
    QString project;
    {
        std::lock_guard<std::mutex> lock(mutex);
        path = filePath;
        project = projectPath;
    }
    if (path.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "no place for the exchange file";
        emit emitError(2);
        abandonPass();
        return;
    }

    std::unique_ptr<ZybFileHandler> handler;
    if (QFileInfo::exists(path)) {
        handler = std::make_unique<ZybFileHandler>(QString());
        for (int left = kAttempts; !handler->readXMLFile(path);) {
            if (--left == 0) {
                // The queue keeps its elements for the next pass.
                emit emitError(2);
                abandonPass();
                return;
            }
            qDebug() << "PlugInExport4CAD::run"
                     << " File Blocked try #" << left;
            msleep(kRetryMs);
        }
        if (!project.isEmpty()) {
            const QString reference = handler->getProjectReference(false);
            warnBackslashes(reference);
            warnBackslashes(project);
            // The file belonged to another project: rebuild it from the queue.
            if (reference != project)
                handler->removeAllElements();
        }
    } else {
        handler = std::make_unique<ZybFileHandler>(path);
    }
    if (!project.isEmpty())
        handler->setProjectReference(project, false);
    // The queued elements are this exporter's own copies, never the
    // project's live ones, so the handler may free their trees when done.

    QStringList drained;
    std::shared_ptr<Element> element;
    while (takeElement(element)) {
        if (!element)
            continue;
        if (element->getType() != ElementType::Ticket)
            drained.append(uuidKey(element));
        handler->elements.append(element);
        const int dropped = handler->removeDuplicateElements();
        if (dropped > 0)
            qDebug() << "Double Anno Cleaned: " << dropped;
    }
    qDebug() << "No more Elements in the Queue";

    // The save writes a temporary file and renames it over the old one, so
    // the old file stays whole until the new one is complete.
    for (int left = kAttempts; !saveExchangeFile(*handler, path);) {
        if (--left == 0) {
            qWarning() << "PlugInExport4CAD::run"
                       << "File Write Failed" << path;
            emit emitError(2);
            emit elementsNotWritten(drained);
            return;
        }
        qDebug() << "PlugInExport4CAD::run"
                 << " File Blocked try #" << left;
        msleep(kRetryMs);
    }
}
