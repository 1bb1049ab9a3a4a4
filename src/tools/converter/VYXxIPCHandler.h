#pragma once

#include "BinaryBlock.h"
#include "OutputStaging.h"
#include "ScanReservation.h"
#include "VYXxIPCMessage.h"
#include "VYXxIPCSender.h"

#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVector>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/shared_ptr.hpp>

#include <opencv2/core.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class ImportHelper;

namespace vyx {
class ScanLineBlock;
class VYXReader;
class VYXWriter;
class VYXx;
} // namespace vyx

// The converter's IPC server: a thread that takes requests from the receive
// queue, runs them one at a time and answers each on the reply queue with the
// request itself, "Command" set to "Reply" and "Status" 0 or 1. A command can
// stop the server; resultCode is then the converter's exit code.
class VYXxIPCHandler : public QThread
{
    Q_OBJECT

public:
    using Message = boost::shared_ptr<vyxsdk::VYXxIPCMessage>;
    using Block = boost::shared_ptr<vyxsdk::BinaryBlock>;

    // Opens the receive queue, which the client has created.
    explicit VYXxIPCHandler(const QString &receiveQueueName);
    ~VYXxIPCHandler() override;

    bool setVyxxIPCResponder(const QString &replyQueueName);
    bool hasReceiveQueue() const { return receiveQueue != nullptr; }

    // -1 to go on, any other value stops the server with that code.
    int processMessage(Message message);
    bool replyMessage(Message message, int status);

    static Block matToBlock(const cv::Mat &m);
    // An empty matrix for a missing block or one whose type has no element size.
    static cv::Mat blockToMat(const Block &block);

    // Blocks until the server thread has served its last message and returns
    // resultCode. The hand-over goes through a std::mutex so that the race
    // detector sees it; QThread::wait's own lock is invisible to it.
    int waitForResult();

    // -1 while the server runs; read after waitForResult.
    int resultCode = -1;

public slots:
    void onProcessMessages();

protected:
    void run() override;

private:
    void serve();

    bool loadKTP(Message message);
    bool createKTPProject(Message message);
    bool projectInfo(Message message);
    bool scanInfo(Message message);
    bool loadScan(Message message);
    bool readScanData(Message message);
    bool createScan(Message message);
    bool writeScanData(Message message);
    // 1 written, 0 refused (answered), -1 failed (not answered).
    int writeScanDataOrdered(Message message);
    int writeScanDataUnOrdered(Message message);
    bool finalizeScan(Message message);

    bool externLoadProject(Message message);
    bool externProjectInfo(Message message);
    bool externScanInfo(Message message);
    bool externConvert(Message message);
    bool externConvertStatus(Message message);
    // Fixes the import's result once: done only when its index reads with
    // at least one scan.
    void settleImport(int result);
    // At the server's end: lets a running import finish its project.
    void waitForImport();
    std::shared_ptr<vyx::ScanLineBlock> initNewSLB(bool reflection, bool color, int colStart,
                                                   int rowStart, int colEnd = 32767,
                                                   int rowEnd = 8);

    // Answers status 1 for a request that cannot be carried out; the server
    // goes on.
    bool refuse(Message message, const QString &why);
    // Writes a completed block; false when the writer wrote nothing.
    bool writePendingBlock();
    // Ends the open scan without an index entry and gives its name back.
    void abandonScan();
    // Refuses a request that would change the project while a scan is open:
    // the scan is entered into the project it was created in or not at all.
    bool refuseWhileScanOpen(Message message);
    // Why the project's index could not be read again: gone with its project
    // (packed or removed by another program), or not readable.
    QString readAgainRefusal() const;
    // After a project was opened: gives back the scan names that servers
    // which ended without finishing their scan held in its folder.
    void settleReservations();
    // Whether the client that started this server is gone: the server then
    // ends, as it would on "Exit".
    bool clientGone() const;
    bool isOrderedScan() const;
    std::size_t replyLimit() const;

    static QMap<QString, QString> paramsToQMap(const Message &message);
    static QMap<QString, Block> binariesToQMap(const Message &message);

    std::shared_ptr<vyx::ScanLineBlock> pendingBlock;
    std::shared_ptr<vyx::VYXWriter> scanWriter;
    std::shared_ptr<vyx::VYXReader> scanReader;
    std::shared_ptr<vyx::VYXx> project;
    // The project file "LoadKTP" or "CreateKTP" opened: its jobs name ids too.
    QString projectFile;
    // The open scan's file name, held from "CreateScan" to its end.
    ScanReservation reservation;
    int blockCounter = 0;
    QImage previewImage;
    QMap<QString, QString> scanParameters;
    QMap<QString, Block> scanBinaries;
    int scanCols = -1;
    int scanRows = -1;
    // Ordered scans: columns written to the file in completed blocks.
    int columnsStored = 0;
    bool hasReflection = false;
    bool hasColor = false;
    // Size of the loaded scan, for checking requested rectangles.
    int loadedRows = 0;
    int loadedCols = 0;

    // The external project: its files, the properties its reader gets, the
    // scans the last fetch found and the conversion started for it.
    QStringList externFiles;
    QMap<QString, QVariant> properties;
    QVector<qint64> externScanIds;
    std::shared_ptr<ImportHelper> importHelper;
    // What the import came to, once it has ended: it forgets its jobs then and
    // a later check alone would take any end for success.
    int importResult = -1;
    // Where the import builds its project: a project at the target stays as
    // it was until the import has succeeded.
    OutputStaging importStaging;

    std::unique_ptr<boost::interprocess::message_queue> receiveQueue;
    std::vector<char> receiveBuffer;
    std::shared_ptr<vyxsdk::VYXxIPCSender> responder;
    // Set while a message is handled: a nested timer tick must not start the
    // next command before the current one has answered.
    bool busy = false;

    // The process that started the server, mostly its client; 0 when that
    // cannot tell the client's end (started by the system's first process).
    qint64 startingProcess = 0;

    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
};

// The converter's IPC mode: serves the client on the receive queue, answering
// on the reply queue (none when the name is empty), until a command stops the
// server. Returns the exit code; never -1: a receive queue that cannot be
// opened, a reply queue that cannot be connected and a server that ends
// without a stopping command all give 1.
int runIPCService(const QString &receiveQueue, const QString &replyQueue);
