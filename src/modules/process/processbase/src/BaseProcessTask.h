#pragma once

#include "CStatus.h"

#include <QThread>

#include <functional>
#include <memory>

class CImgCache;
class Element;
class ScanSource;
class ZybFileHandler;

// The common base of every processing task: a thread that works on one project
// element, optionally through a scan source and a tiled image cache, and
// reports progress, stop requests and errors through its status part. Every
// task class is a process-wide singleton reached through its getInstance.
class BaseProcessTask : public QThread, public CStatusAdapter
{
    Q_OBJECT

public:
    BaseProcessTask();
    ~BaseProcessTask() override;

    virtual void releaseScanSource();
    virtual bool initScanSource();
    virtual void cleanTask();
    virtual std::shared_ptr<Element> getElement();
    virtual void setElement(std::shared_ptr<Element> element);
    virtual std::shared_ptr<ScanSource> getScanSource();
    virtual void setScanSource(std::shared_ptr<ScanSource> source);
    virtual std::shared_ptr<CImgCache> getImgCache();
    virtual void setImgCache(std::shared_ptr<CImgCache> cache);
    virtual int getThreads();
    virtual void setThreads(int threads);
    // Clears the stop request left from an earlier run, then starts the
    // thread: a stop asked for between this call and the run's first step
    // still holds.
    void start(QThread::Priority priority = QThread::InheritPriority);

protected:
    // The frame of every task's run: clears the error code, runs work, turns anything that escapes
    // it into an error code (the thread never takes the process down), and ends with cleanTask.
    void runTask(const std::function<void()> &work);

    std::shared_ptr<Element> element;
    std::shared_ptr<ScanSource> scanSource;
    std::shared_ptr<CImgCache> imgCache;
    int threads;
    std::shared_ptr<ZybFileHandler> zybFile;
};
