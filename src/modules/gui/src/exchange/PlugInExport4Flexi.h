#pragma once

#include "exchange/PlugInExport.h"

#include <QStringList>

class ElementHeightPoint;

// Hands each height point the user places to a measuring program on the same
// machine: one line in a fixed file, then a broadcast window message telling
// the program to read it. Each point replaces the file's line.
class PlugInExport4Flexi : public PlugInExport
{
    Q_OBJECT

public:
    PlugInExport4Flexi();
    ~PlugInExport4Flexi() override;

    // Only for the user-interface thread.
    static std::shared_ptr<PlugInExport4Flexi> getInstance();

    void writeElement(std::shared_ptr<Element> element) override;
    // The receiving programs know nothing of removals.
    void removeElement(std::shared_ptr<Element> element) override;

    // The line for one point; empty when the point cannot be placed.
    virtual QString getFileString(std::shared_ptr<ElementHeightPoint> point);

    unsigned int getMessageId() const { return messageId; }

    // Our stand-in for the desktop's window messages: a registered name gets
    // a stable id (0 only for an empty name); a broadcast is a session-bus
    // signal of that name.
    static unsigned int registerWindowMessage(const QString &name);
    // The name an id was registered for; empty for an unknown id.
    static QString windowMessageName(unsigned int id);

protected:
    void run() override;
    // Tells every top-level window that a new point waits in the file;
    // replaceable so that tests can record the broadcasts.
    virtual bool postMessage(unsigned int id, quintptr wParam, qintptr lParam);
    // One write of the point file; replaceable so that tests can fail it.
    virtual bool saveLine(const QString &path, const QString &line);

    unsigned int messageId = 0;

private:
    // Lines made on the user-interface thread, one per queued point, so the
    // thread never reads the live element the user goes on editing.
    // Guarded by mutex, like the queue.
    QStringList lines;
};
