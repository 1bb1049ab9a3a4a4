#pragma once

#include <QDate>
#include <QDomDocument>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVector>

#include <memory>
#include <mutex>

class Element;
class NetworkUploader;

// Elements travel through the queue inside a QVariant. Declared here until
// the element model declares it itself.
#ifndef VYX_ELEMENT_PTR_METATYPE
#define VYX_ELEMENT_PTR_METATYPE
Q_DECLARE_METATYPE(std::shared_ptr<Element>)
#endif

class QTimer;
class XMLFileHandler;

// Counts how the desktop application is used, one XML file per month in the
// folder "Statistics" of the user's settings folder. Callers on any thread
// queue a key and a value; a 5000 ms timer on the store's thread writes them.
// Files of earlier months are sent to the statistics server when the store
// starts.
class StatisticsHandler : public QObject
{
    Q_OBJECT

public:
    // The store of the process, made by the first statistics event.
    static std::shared_ptr<StatisticsHandler> getInstance();

    // settingsFolder: the user's settings folder (empty: the application's);
    // uploadUrl: the server script (empty: the maker's statistics server).
    explicit StatisticsHandler(const QString &settingsFolder = QString(),
                               const QUrl &uploadUrl = QUrl());
    ~StatisticsHandler() override;

    void addToQueue(QString xPath, QVariant value);
    QString getStatisticFileOfTheMonth(QDate month);
    QDomDocument loadXMLFile(QString path);
    bool isNewMonth(QDate date);

    bool uploadStatFiles();
    QStringList getStatFiles(int filter);
    bool splitStr2Components(QString fileName, QDate &month);

    void processElement(std::shared_ptr<Element> element, QString key);
    // The details of a counted element, each below its type element.
    void addUnits(QDomElement typeElement, std::shared_ptr<Element> element);
    void addExportTypes(QDomElement typeElement, std::shared_ptr<Element> element);
    void addImageResolution(QDomElement typeElement, std::shared_ptr<Element> element);
    void addImageFileFormat(QDomElement typeElement, std::shared_ptr<Element> element);
    void addLines(QDomElement typeElement, std::shared_ptr<Element> element);
    void addCurves(QDomElement typeElement, std::shared_ptr<Element> element);
    void addPoints(QDomElement typeElement, std::shared_ptr<Element> element);

    QString getMonthFile() const { return monthFile; }
    QString getStatisticsFolder() const { return statisticsFolder.absoluteFilePath(); }
    bool isPaused();
    void setPaused(bool on);

public slots:
    void processQueue();
    void uploadResult(bool success);

private:
    void queueStartUpEntries();
    void checkCrash(QString key);
    void addValueToSet(QDomElement element, const QString &value);
    void addCount(QDomElement element, const QString &attribute, int increment);
    QDomElement lookup(const QString &key);
    QDomElement child(QDomElement parent, const QString &name);
    QDomDocument newDocument();
    bool uploadAllowed(const QUrl &url);

    std::shared_ptr<NetworkUploader> uploader;
    QStringList uploadFiles;
    QDate month;
    std::shared_ptr<XMLFileHandler> xml;
    QVector<int> elementTypes;
    QFileInfo statisticsFolder;
    QString monthFile;
    QList<QVariant> queue;
    QStringList xPaths;
    // A std::mutex, so ThreadSanitizer sees it; guards queue and xPaths.
    std::mutex mutex;
    std::shared_ptr<QTimer> timer;
    bool paused = false;
    QString groupElements = QStringLiteral("Elements");
    QString groupImporter = QStringLiteral("Importer");
    QString groupSystem = QStringLiteral("System");
    QString countAttribute = QStringLiteral("count");
    QString settingsFolder;
    QUrl endpoint;
};

// Pauses recording while it lives (a layout file being read must not count
// its elements as made). Lockers do not nest.
class StatisticsHandleLocker
{
public:
    StatisticsHandleLocker();
    virtual ~StatisticsHandleLocker();
};
