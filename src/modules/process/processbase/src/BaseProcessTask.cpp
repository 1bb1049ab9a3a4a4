/*
 * Runs one processing job on its own thread and reports how it ended through the status part.
 * runTask calls the work it is given, turns an escaping exception into an error code and then
 * calls cleanTask, which lets go of the cache, the project file and the element. The element has
 * to be set before initScanSource, which chooses a reader from its input files. The stop request
 * is cleared by start and again by cleanTask, once that has recorded it.
 */
#include "BaseProcessTask.h"

#include "CImgCacheFactory.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "elements/Elements.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QFileInfo>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <exception>

// Leaves one processor free but keeps at least one thread: 8 processors give 7, 1 gives 1.
BaseProcessTask::BaseProcessTask() : threads(std::max(1, cv::getNumberOfCPUs() - 1))
{}

BaseProcessTask::~BaseProcessTask() = default;

void BaseProcessTask::releaseScanSource()
{
    if (scanSource)
        scanSource->release();
    scanSource.reset();
}

bool BaseProcessTask::initScanSource()
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    // An element that is null or not processable ends like one without input files: false, with
    // scanSource null.
    const QStringList files = processable ? processable->getInputFiles() : QStringList();
    scanSource.reset();
    if (files.isEmpty()) {
        qWarning() << Q_FUNC_INFO << " No Scan Source input file";
        return false;
    }
    // The first file alone decides the reader, whatever its case: "scan.ABC" asks for "abc".
    const QString suffix = QFileInfo(files.first()).suffix().toLower();
    scanSource = ScanReaderPlugInManager::getInstance(QString())->getScanSource(suffix);
    if (!scanSource) {
        qWarning() << Q_FUNC_INFO << "No ScanSource found for (" + suffix + ")";
        return false;
    }
    scanSource->release();
    return true;
}

void BaseProcessTask::cleanTask()
{
    qDebug() << "+++++++++++++++++"
             << "BaseProcessTask::cleanTask";
    // Has to come before setTryStop(false) below, which erases the request. It also comes after
    // any code runTask set for an exception, so a stopped run that failed ends with
    // JOB_INTERRUPTED.
    if (isTryStop()) {
        qDebug() << "BaseProcessTask::cleanTask"
                 << " Interrupt Task";
        setErrorCode(ktdefs::JOB_INTERRUPTED);
    }
    imgCache.reset();
    // The factory keeps every cache it made; the run's cache, now held by
    // nobody else, goes with its tiles and temporary files.
    CImgCacheFactory::getInstance()->cleanUp();
    // scanSource is not dropped here; releaseScanSource does that.
    zybFile.reset();
    element.reset();
    CStatusAdapter::detach(this, nullptr);
    setTryStop(false);
}

void BaseProcessTask::runTask(const std::function<void()> &work)
{
    // Fatal signals still end the process with a dump; exceptions do not.
    installCrashHandler(kill_Exception_handler);
    setErrorCode(ktdefs::STATUSERROR_NONE);
    // bad_alloc derives from std::exception, so its handler has to stay first or running out of
    // memory would be reported as an unknown error.
    try {
        work();
    } catch (const std::bad_alloc &) {
        qCritical() << Q_FUNC_INFO << metaObject()->className() << "ran out of memory";
        setErrorCode(ktdefs::STATUSERROR_MEMORY);
    } catch (const std::exception &e) {
        qCritical() << Q_FUNC_INFO << metaObject()->className() << "failed:" << e.what();
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
    } catch (...) {
        qCritical() << Q_FUNC_INFO << metaObject()->className() << "failed";
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
    }
    cleanTask();
}

// QThread::start is not virtual: a call through a QThread pointer bypasses this method and keeps
// an old stop request.
void BaseProcessTask::start(QThread::Priority priority)
{
    setTryStop(false);
    QThread::start(priority);
}

std::shared_ptr<Element> BaseProcessTask::getElement()
{
    return element;
}

void BaseProcessTask::setElement(std::shared_ptr<Element> value)
{
    element = value;
}

std::shared_ptr<ScanSource> BaseProcessTask::getScanSource()
{
    return scanSource;
}

void BaseProcessTask::setScanSource(std::shared_ptr<ScanSource> source)
{
    scanSource = source;
}

std::shared_ptr<CImgCache> BaseProcessTask::getImgCache()
{
    return imgCache;
}

void BaseProcessTask::setImgCache(std::shared_ptr<CImgCache> cache)
{
    imgCache = cache;
}

int BaseProcessTask::getThreads()
{
    return threads;
}

void BaseProcessTask::setThreads(int value)
{
    threads = value;
}
