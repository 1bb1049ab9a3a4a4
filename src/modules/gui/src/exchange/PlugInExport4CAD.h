#pragma once

#include "exchange/PlugInExport.h"

#include <QMap>
#include <QStringList>

class ZybFileHandler;

// Keeps one exchange layout file up to date with the annotation elements
// that the user creates, changes and removes, for a CAD program to read.
class PlugInExport4CAD : public PlugInExport
{
    Q_OBJECT

public:
    PlugInExport4CAD();
    ~PlugInExport4CAD() override;

    // Only for the user-interface thread.
    static std::shared_ptr<PlugInExport4CAD> getInstance();

    void writeElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;
    // Whether the element's XML differs from what was last queued; notes the
    // new form when it does.
    bool hasChanged(std::shared_ptr<Element> element);

    // The exchange file named by the settings, or the default one in the
    // user's private temporary folder; empty when neither can be had.
    static QString exchangeFilePath();

signals:
    // Elements (uuids as text) that a pass drained but could not write.
    void elementsNotWritten(QStringList uuids);

protected:
    void run() override;
    // One write of the exchange file; replaceable so that tests can fail it.
    virtual bool saveExchangeFile(ZybFileHandler &handler, const QString &path);

private slots:
    void forgetElements(QStringList uuids);

private:
    // Copies the element through its XML form, so that the thread never
    // reads the live element that the user goes on editing.
    std::shared_ptr<Element> snapshot(const std::shared_ptr<Element> &element);
    // Notes the exchange file and the open project for the next pass.
    void notePassContext();
    void runPass();

    QMap<QString, int> crcMap;
    // Guarded by mutex, like the queue.
    QString projectPath;
};
