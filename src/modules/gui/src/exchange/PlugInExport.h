#pragma once

#include <QList>
#include <QString>
#include <QThread>

#include <memory>
#include <mutex>

class Element;

// Passes annotation elements to an outside program from a thread of its own.
// The user-interface thread queues elements; the thread drains the queue and
// ends. Errors come back to the user-interface thread through emitError.
class PlugInExport : public QThread
{
    Q_OBJECT

public:
    PlugInExport();
    ~PlugInExport() override;

    virtual void writeElement(std::shared_ptr<Element> element);
    // Queues a ticket that names the removed element's uuid.
    virtual void removeElement(std::shared_ptr<Element> element);

    // The file that the last pass wrote or is about to write.
    QString getFilePath();

signals:
    void emitError(int code);

public slots:
    void onError(int code);

protected:
    // Appends and starts the thread when no pass is under way.
    void queueElement(std::shared_ptr<Element> element);
    // Takes the oldest queued element; false when the queue is empty.
    bool takeElement(std::shared_ptr<Element> &element);
    // Called by the thread body when its pass is over: true when the pass
    // ends, false when elements arrived meanwhile and another pass is due.
    bool finishPass();
    // Ends the pass whatever is queued: what stays waits for the next call.
    void abandonPass();

    QString filePath;
    // std::mutex so that ThreadSanitizer sees the hand-over of the queue.
    std::mutex mutex;
    QList<std::shared_ptr<Element>> queue;

private:
    // Whether a pass is under way; the thread clears it only after it has
    // seen the queue empty under the lock, so no element waits unnoticed.
    bool passRunning = false;
};
