#include "projectfiles/ZybFileHandler.h"

#include "foundation/ktdefsHelper.h"
#include "matrix/matrixhelp.h"
#include "projectfiles/projectFiles.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <opencv2/core.hpp>

namespace {

const double kZybVersion = 3.3;

const QString kRoot = QStringLiteral("ZYB");
const QString kProject = QStringLiteral("Project");
const QString kFilePath = QStringLiteral("FilePath");
const QString kLayer = QStringLiteral("Layer");

double versionOf(const QDomDocument &doc)
{
    bool ok = false;
    const double v = doc.documentElement().attribute(QStringLiteral("version")).toDouble(&ok);
    return ok ? v : 0.0;
}

QString samePath(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

QDomElement matrixElement(QDomDocument &doc, const QString &tag, const cv::Mat &m)
{
    QDomElement e = doc.createElement(tag);
    e.setAttribute(QStringLiteral("rows"), m.rows);
    e.setAttribute(QStringLiteral("cols"), m.cols);
    e.setAttribute(QStringLiteral("type"), QStringLiteral("double"));
    e.appendChild(doc.createTextNode(cv::mat2QString(m)));
    return e;
}

} // namespace

ZybFileHandler::ZybFileHandler(const QString &path) : path(path)
{
    if (readXMLFile(path))
        return;
    this->path = path;
    QDomElement root = doc.createElement(kRoot);
    root.setAttribute(QStringLiteral("version"), QString::number(kZybVersion, 'g', 16));
    QDomElement project = doc.createElement(kProject);
    QDomElement created = doc.createElement(QStringLiteral("Created"));
    created.appendChild(doc.createTextNode(projectfiles::creationText()));
    project.appendChild(created);
    root.appendChild(project);
    doc.appendChild(root);
}

ZybFileHandler::~ZybFileHandler() = default;

bool ZybFileHandler::readXMLFile(const QString &path)
{
    ktdefs::warnBackslashes("ZybFileHandler::readXMLFile", path);
    doc = projectfiles::newDocument(kRoot);
    activeLayer = QDomElement();

    QString error;
    const projectfiles::ReadResult read = projectfiles::readDomFile(path, doc, &error);
    if (read == projectfiles::ReadResult::Missing)
        return false;
    if (read != projectfiles::ReadResult::Ok) {
        if (read == projectfiles::ReadResult::Unparsable)
            qDebug() << "ZybFileHandler::readXMLFile"
                     << " Error: Could not set XML Content " << path << error;
        refusedPath = samePath(path);
        doc = projectfiles::newDocument(kRoot);
        return false;
    }
    if (versionOf(doc) > kZybVersion) {
        qDebug() << "This File is not supported!" << path;
        refusedPath = samePath(path);
        doc = projectfiles::newDocument(kRoot);
        return false;
    }
    if (refusedPath == samePath(path))
        refusedPath.clear();
    this->path = path;
    setActiveLayer(0);
    return true;
}

bool ZybFileHandler::saveXMLFile(const QString &path, bool absolutePaths)
{
    Q_UNUSED(absolutePaths)
    if (!path.isEmpty())
        this->path = path;
    if (this->path.isEmpty()) {
        qDebug() << "Save ZYB ... empty";
        return false;
    }
    if (!refusedPath.isEmpty() && refusedPath == samePath(this->path)) {
        qWarning() << "ZybFileHandler::saveXMLFile"
                   << "refusing to replace a layout file that could not be read:" << this->path;
        return false;
    }
    doc.documentElement().setAttribute(QStringLiteral("version"),
                                       QString::number(kZybVersion, 'g', 16));
    return ktdefs::saveDomToFile(doc, this->path, 2);
}

double ZybFileHandler::getVersion() const
{
    return versionOf(doc);
}

void ZybFileHandler::setProjectReference(const QString &ktpPath, bool relative)
{
    QDomElement root = doc.documentElement();
    QDomElement project = root.firstChildElement(kProject);
    if (project.isNull())
        project = root.appendChild(doc.createElement(kProject)).toElement();
    const QString text =
        relative ? QDir(QFileInfo(path).absolutePath()).relativeFilePath(ktpPath) : ktpPath;
    QDomElement file = doc.createElement(kFilePath);
    file.setAttribute(QStringLiteral("type"), QStringLiteral("ktp"));
    file.appendChild(doc.createTextNode(text));
    const QDomElement old = project.firstChildElement(kFilePath);
    if (old.isNull())
        project.appendChild(file);
    else
        project.replaceChild(file, old);
}

QString ZybFileHandler::getProjectReference(bool relative)
{
    const QDomElement file =
        doc.documentElement().firstChildElement(kProject).firstChildElement(kFilePath);
    if (file.attribute(QStringLiteral("type")) != QLatin1String("ktp"))
        return QString();
    const QString text = file.text().trimmed();
    ktdefs::warnBackslashes("ZybFileHandler::getProjectReference", text);
    QString result = text;
    if (!file.hasAttribute(QStringLiteral("relative")) ||
        ktdefs::stringToBool(file.attribute(QStringLiteral("relative"))))
        result = ktdefs::absPath(path, text);
    if (relative)
        result = QDir(QFileInfo(path).absolutePath()).relativeFilePath(result);
    return result;
}

// Only the root's own layers count: section elements in the annotation list
// keep "Layer" entries of their own inside their XML form.
int ZybFileHandler::getLayerCount() const
{
    int n = 0;
    for (QDomElement l = doc.documentElement().firstChildElement(kLayer); !l.isNull();
         l = l.nextSiblingElement(kLayer))
        ++n;
    return n;
}

QDomElement ZybFileHandler::layerAt(int index) const
{
    QDomElement l = doc.documentElement().firstChildElement(kLayer);
    for (int i = 0; i < index && !l.isNull(); ++i)
        l = l.nextSiblingElement(kLayer);
    return l;
}

bool ZybFileHandler::setActiveLayer(int index)
{
    const int n = getLayerCount();
    if (index < 0 || index > n)
        return false;
    if (index == n) {
        QDomElement layer = createLayer(n);
        doc.documentElement().appendChild(layer);
        activeLayer = layer;
        return true;
    }
    activeLayer = layerAt(index);
    return true;
}

QDomElement ZybFileHandler::createLayer(int id)
{
    QDomElement layer = doc.createElement(kLayer);
    layer.setAttribute(QStringLiteral("id"), id);
    layer.setAttribute(QStringLiteral("type"), QStringLiteral("unknown"));
    layer.setAttribute(QStringLiteral("projection"), QStringLiteral("custom"));
    layer.setAttribute(QStringLiteral("unit"), QStringLiteral("m"));

    QDomElement size = doc.createElement(QStringLiteral("Size"));
    size.setAttribute(QStringLiteral("u"), 0);
    size.setAttribute(QStringLiteral("v"), 0);
    layer.appendChild(size);

    const cv::Mat identity = cv::Mat::eye(4, 4, CV_64F);
    layer.appendChild(matrixElement(doc, QStringLiteral("ProjectionMatrix"), identity));
    layer.appendChild(
        matrixElement(doc, QStringLiteral("AdditionalTileProjectionMatrix"), identity));

    QDomElement tile = doc.createElement(QStringLiteral("TileGeometry"));
    for (const char *name : {"width", "resolution", "minvalue", "maxvalue"})
        tile.setAttribute(QLatin1String(name), 0);
    layer.appendChild(tile);

    QDomElement scan = doc.createElement(QStringLiteral("ScanGeometry"));
    for (const char *name : {"range", "low", "high"})
        scan.setAttribute(QLatin1String(name), 0);
    layer.appendChild(scan);
    return layer;
}

int ZybFileHandler::getProjection() const
{
    if (activeLayer.isNull())
        return 0;
    return ktdefs::projectionFromString(activeLayer.attribute(QStringLiteral("projection")));
}
