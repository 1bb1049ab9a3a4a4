/*
 * Hands elements to a worker thread through a queue guarded by one mutex. queueElement starts the
 * thread when no pass is running; a pass draws from the queue with takeElement and may end once
 * finishPass finds it empty.
 */
#include "exchange/PlugInExport.h"

#include "widgets/StandardMessages.h"

#include "elements/ElementFactory.h"
#include "elements/Elements.h"

#include <QApplication>
#include <QDebug>
#include <QVariant>
#include <QVector>

PlugInExport::PlugInExport()
{
    // An error emitted in the worker thread is queued to this object's thread, so the message box
    // opens there.
    connect(this, &PlugInExport::emitError, this, &PlugInExport::onError, Qt::AutoConnection);
}

PlugInExport::~PlugInExport()
{
    // Destroying a QThread that is still running is fatal.
    wait();
}

void PlugInExport::writeElement(std::shared_ptr<Element> element)
{
    queueElement(std::move(element));
}

void PlugInExport::removeElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    auto ticket = std::dynamic_pointer_cast<ElementTicket>(
        ElementFactory::getInstance()->createElement(ElementType::Ticket));
    if (!ticket) {
        qWarning() << Q_FUNC_INFO << "cannot create a ticket element";
        return;
    }
    // A removal travels as a ticket through the same queue, so it keeps its order among the
    // writes.
    ticket->removeUuids.append(element->getUuid());
    queueElement(ticket);
}

QString PlugInExport::getFilePath()
{
    std::lock_guard<std::mutex> lock(mutex);
    return filePath;
}

void PlugInExport::onError(int code)
{
    if (code != 2)
        return;
    StandardMessages::getInstance()->showMessage(219, QApplication::activeWindow(),
                                                 QVector<QVariant>{getFilePath()});
}

void PlugInExport::queueElement(std::shared_ptr<Element> element)
{
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.append(std::move(element));
        start = !passRunning;
        // Set under the lock, so a second caller cannot start the thread too.
        passRunning = true;
    }
    if (start) {
        // A thread that has just ended its pass may still be returning from
        // run; it takes no more elements, so waiting for it is short.
        wait();
        QThread::start(QThread::InheritPriority);
    }
}

bool PlugInExport::takeElement(std::shared_ptr<Element> &element)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.isEmpty())
        return false;
    element = queue.takeFirst();
    return true;
}

bool PlugInExport::finishPass()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!queue.isEmpty())
        return false;
    passRunning = false;
    return true;
}

void PlugInExport::abandonPass()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Elements left over stay queued for the next pass.
    passRunning = false;
}
