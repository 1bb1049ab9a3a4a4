#include "VYXxIPCHandler.h"

#include "CConvertProcessor.h"
#include "CloudExportTask.h"
#include "IPCArchive.h"
#include "ImportHelper.h"
#include "PackNote.h"
#include "ScanIds.h"
#include "ScanSource.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixhelp.h"
#include "projectfiles/KtpFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include <unistd.h>

namespace bip = boost::interprocess;

namespace {

// Maximum message size of the reply queue, shared with the desktop application.
const std::uint64_t kReplyMessageSize = 0x100000;
const unsigned kReplyCapacity = 100;
const int kSendTimeoutMs = 10000;
// A client may create its queue with any message size; the receive buffer is
// held for the server's life, so a larger one is refused.
const std::size_t kMaxReceiveMessageSize = 64u << 20;
// An ordered scan arrives one column per message, 25 bytes a point at least
// (three coordinates and the validity), so no column of more rows fits a reply
// queue message; the column limit keeps the index's int fields meaningful.
const int kMaxScanRows = int(kReplyMessageSize / 25);
const int kMaxScanCols = 1 << 24;
// Bytes a point costs in a "ReceiveScanData" answer with every layer.
const std::size_t kBytesPerPointRead = 3 * 8 + 1 + 1 + 3;

// The scans living writers hold in the folder that replacing the project at
// ktpPath removes with it, joined for a reason; empty when none.
QString heldScansOfProject(const QString &ktpPath)
{
    const QFileInfo fi(ktpPath);
    if (!fi.isFile())
        return QString();
    const QDir pointCloud(fi.absolutePath() + QLatin1Char('/') + fi.completeBaseName() +
                          ktdefs::FOLDER_POINTCLOUD.chopped(1));
    QStringList held;
    for (const QString &name : ScanReservation::heldIn(pointCloud.absolutePath()))
        held << pointCloud.filePath(name);
    return held.join(QStringLiteral(", "));
}

qint64 intParam(const QMap<QString, QString> &params, const QString &key, bool *ok = nullptr)
{
    bool valid = false;
    const qint64 v = params.value(key).trimmed().toLongLong(&valid);
    if (ok)
        *ok = params.contains(key) && valid;
    return valid ? v : 0;
}

bool isOrderedType(const QString &type)
{
    return type == QLatin1String("Rectlinear") || type == QLatin1String("Structured");
}

// A scan name becomes a file name beside the index: it must stay one name in
// that folder.
QString scanNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("empty scan name");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("scan name is a folder reference");
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("scan name holds a path separator");
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("scan name holds a control character");
    }
    // The file name is the name and ".vyx", within the 255 bytes of a name.
    if (name.toUtf8().size() > 240)
        return QStringLiteral("scan name too long");
    return QString();
}

// A single-channel block as a matrix of the given depth; empty when the block
// is missing or has more channels.
cv::Mat singleChannel(const VYXxIPCHandler::Block &block, int depth)
{
    cv::Mat m = VYXxIPCHandler::blockToMat(block);
    if (m.empty() || m.channels() != 1)
        return cv::Mat();
    if (m.depth() != depth)
        m.convertTo(m, depth);
    return m;
}

} // namespace

VYXxIPCHandler::VYXxIPCHandler(const QString &receiveQueueName)
    : QThread(nullptr), properties(ScanSource::getDefaultProperties())
{
    // A server started by the system's first process (a service, a parent
    // that was already gone) cannot tell its client's end this way.
    const pid_t parent = ::getppid();
    startingProcess = parent > 1 ? parent : 0;
    try {
        receiveQueue.reset(new bip::message_queue(bip::open_only,
                                                  receiveQueueName.toUtf8().toStdString().c_str()));
        const std::size_t size = receiveQueue->get_max_msg_size();
        if (size > kMaxReceiveMessageSize) {
            qWarning() << "VYXxIPCHandler::VYXxIPCHandler"
                       << "receive queue message size beyond" << quint64(kMaxReceiveMessageSize)
                       << ":" << quint64(size);
            receiveQueue.reset();
            return;
        }
        receiveBuffer.assign(size, 0);
        qDebug() << "VYXxIPCHandler::VYXxIPCHandler"
                 << " Receiver IPCx Message Queue init ... successful";
    } catch (const std::exception &e) {
        qWarning() << "Exception get MSG Queue" << e.what();
        receiveQueue.reset();
    }
}

VYXxIPCHandler::~VYXxIPCHandler()
{
    if (scanWriter)
        abandonScan();
}

bool VYXxIPCHandler::setVyxxIPCResponder(const QString &replyQueueName)
{
    responder = std::make_shared<vyxsdk::VYXxIPCSender>();
    const bool ok = responder->Connect(replyQueueName.toUtf8().toStdString(), kReplyCapacity,
                                       kReplyMessageSize);
    qDebug() << "VYXxIPCHandler::setVyxxIPCResponder"
             << " Init Responder" << replyQueueName << ok;
    return ok;
}

void VYXxIPCHandler::run()
{
    serve();
    // Notified under the lock: the waiter may destroy the handler as soon as
    // it has seen done.
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneCondition.notify_all();
}

int VYXxIPCHandler::waitForResult()
{
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCondition.wait(lock, [this] { return done; });
    }
    wait();
    return resultCode;
}

void VYXxIPCHandler::serve()
{
    if (!receiveQueue) {
        qWarning() << "Thread could not be started because the Message Queue is not initialized";
        return;
    }
    resultCode = -1;
    QTimer timer;
    // The handler object belongs to the starting thread, which runs no event
    // loop: the direct connection runs the slot on this thread.
    if (!connect(&timer, &QTimer::timeout, this, &VYXxIPCHandler::onProcessMessages,
                 Qt::DirectConnection))
        qWarning() << "ERROR to connect a timer to the onProcessMessages";
    timer.start(10);
    exec();
    // No request is taken any more; a conversion still running is waited
    // for, so its project is complete rather than half-written.
    timer.stop();
    waitForImport();
    importHelper.reset();
    qDebug() << "VYXxIPCHandler::run"
             << "Exit Event Loop";
}

bool VYXxIPCHandler::clientGone() const
{
    // The client's end hands this process to another parent.
    return startingProcess != 0 && ::getppid() != pid_t(startingProcess);
}

void VYXxIPCHandler::onProcessMessages()
{
    if (busy || !receiveQueue)
        return;
    if (clientGone()) {
        // No one is left to finish the open scan or to hear of it: its name
        // is given back, and the server ends instead of holding it.
        qWarning() << "VYXxIPCHandler::onProcessMessages"
                   << "the client is gone; the server ends"
                   << (scanWriter ? "and drops the open scan" : "");
        if (scanWriter)
            abandonScan();
        if (resultCode == -1)
            resultCode = 1;
        exit(0);
        return;
    }
    busy = true;
    while (receiveQueue->get_num_msg() > 0) {
        std::size_t received = 0;
        unsigned priority = 0;
        std::fill(receiveBuffer.begin(), receiveBuffer.end(), 0);
        if (!receiveQueue->try_receive(receiveBuffer.data(), receiveBuffer.size(), received,
                                       priority))
            break;
        Message message;
        std::string why;
        std::map<std::wstring, std::wstring> readParameters;
        if (!vyxsdk::decodeMessage(receiveBuffer.data(), received, message, &why,
                                   &readParameters)) {
            qWarning() << "VYXxIPCHandler::onProcessMessages"
                       << "skipped an unreadable message of" << quint64(received)
                       << "bytes:" << why.c_str();
            // Its parameters read whole, its blocks did not: the client that
            // sent it waits for an answer and hears that nothing was taken.
            if (readParameters.count(L"UUID") != 0) {
                Message answer(new vyxsdk::VYXxIPCMessage);
                answer->parameters = {{L"Command", readParameters[L"Command"]},
                                      {L"UUID", readParameters[L"UUID"]}};
                refuse(answer, QStringLiteral("the message's data does not read (%1); nothing "
                                              "of it was taken")
                                   .arg(QString::fromStdString(why)));
            }
            continue;
        }
        int result = 2;
        try {
            result = processMessage(message);
        } catch (const std::exception &e) {
            qWarning() << "We got an exception in process the message" << e.what();
        } catch (...) {
            qWarning() << "We got an exception in process the message";
        }
        // The first result that stops the server stands: an "Exit" is not
        // undone by a message queued behind it.
        if (resultCode == -1)
            resultCode = result;
        if (resultCode != -1)
            exit(0);
    }
    busy = false;
}

int VYXxIPCHandler::processMessage(Message message)
{
    const QMap<QString, QString> params = paramsToQMap(message);
    if (!params.contains(QStringLiteral("Command")))
        return 1;
    const QString command = params.value(QStringLiteral("Command"));
    using Handler = bool (VYXxIPCHandler::*)(Message);
    static const QMap<QString, Handler> handlers = {
        {QStringLiteral("LoadKTP"), &VYXxIPCHandler::loadKTP},
        {QStringLiteral("ProjectInfo"), &VYXxIPCHandler::projectInfo},
        {QStringLiteral("ScanInfo"), &VYXxIPCHandler::scanInfo},
        {QStringLiteral("LoadScan"), &VYXxIPCHandler::loadScan},
        {QStringLiteral("ReceiveScanData"), &VYXxIPCHandler::readScanData},
        {QStringLiteral("CreateKTP"), &VYXxIPCHandler::createKTPProject},
        {QStringLiteral("CreateScan"), &VYXxIPCHandler::createScan},
        {QStringLiteral("SendScanData"), &VYXxIPCHandler::writeScanData},
        {QStringLiteral("FinalizeScan"), &VYXxIPCHandler::finalizeScan},
        {QStringLiteral("ExternLoadProject"), &VYXxIPCHandler::externLoadProject},
        {QStringLiteral("ExternProjectInfo"), &VYXxIPCHandler::externProjectInfo},
        {QStringLiteral("ExternScanInfo"), &VYXxIPCHandler::externScanInfo},
        {QStringLiteral("ExternConvert"), &VYXxIPCHandler::externConvert},
        {QStringLiteral("ExternConvertStatus"), &VYXxIPCHandler::externConvertStatus},
    };

    const bool known = command == QLatin1String("Ping") || command == QLatin1String("Exit") ||
                       command == QLatin1String("UnloadScan") || handlers.contains(command);
    if (!known) {
        qWarning() << "Unknown Command: " << command;
        return 1;
    }
    qDebug() << "Command: " << command;

    if (command == QLatin1String("Ping")) {
        message->parameters[L"PID"] = std::to_wstring(QCoreApplication::applicationPid());
        replyMessage(message, 0);
        return -1;
    }
    if (command == QLatin1String("Exit")) {
        replyMessage(message, 0);
        return 0;
    }
    if (command == QLatin1String("UnloadScan")) {
        if (scanReader)
            scanReader->close();
        loadedRows = loadedCols = 0;
        replyMessage(message, 0);
        return -1;
    }
    const bool ok = (this->*handlers.value(command))(message);
    if (ok)
        return -1;
    return command == QLatin1String("CreateKTP") ? 9 : 1;
}

bool VYXxIPCHandler::replyMessage(Message message, int status)
{
    if (!responder)
        return true;
    message->parameters[L"Status"] = std::to_wstring(status);
    message->parameters[L"Command"] = L"Reply";
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            if (responder->send(message, kSendTimeoutMs))
                return true;
        } catch (const bip::interprocess_exception &e) {
            if (e.get_error_code() != bip::size_error)
                throw;
            // The answer does not fit a queue message: a refusal that carries
            // only the identifier always does, and the server goes on.
            qWarning() << "VYXxIPCHandler::replyMessage"
                       << "answer beyond the reply queue's message size, refused";
            const std::wstring uuid = message->parameters[L"UUID"];
            message->binaries.clear();
            message->parameters = {{L"Command", L"Reply"}, {L"UUID", uuid}, {L"Status", L"1"}};
            continue;
        }
        QThread::msleep(25);
    }
    return false;
}

bool VYXxIPCHandler::refuse(Message message, const QString &why)
{
    qWarning() << "VYXxIPCHandler: refused"
               << QString::fromStdWString(message->parameters[L"Command"]) << ":" << why;
    // The client learns why, not only that: an id taken, a save refused for
    // another program's change.
    message->parameters[L"Reason"] = why.toStdWString();
    replyMessage(message, 1);
    return true;
}

std::size_t VYXxIPCHandler::replyLimit() const
{
    if (responder && responder->queue)
        return responder->queue->get_max_msg_size();
    return kReplyMessageSize;
}

QMap<QString, QString> VYXxIPCHandler::paramsToQMap(const Message &message)
{
    QMap<QString, QString> map;
    for (const auto &p : message->parameters)
        map.insert(QString::fromStdWString(p.first), QString::fromStdWString(p.second));
    return map;
}

QMap<QString, VYXxIPCHandler::Block> VYXxIPCHandler::binariesToQMap(const Message &message)
{
    QMap<QString, Block> map;
    for (const auto &b : message->binaries)
        map.insert(QString::fromStdWString(b.first), b.second);
    return map;
}

VYXxIPCHandler::Block VYXxIPCHandler::matToBlock(const cv::Mat &m)
{
    Block block(new vyxsdk::BinaryBlock(m.type(), std::uint64_t(std::max(0, m.rows)),
                                        std::uint64_t(std::max(0, m.cols))));
    if (block->data.empty())
        return block;
    const cv::Mat c = m.isContinuous() ? m : m.clone();
    std::memcpy(block->data.data(), c.data, block->data.size());
    return block;
}

cv::Mat VYXxIPCHandler::blockToMat(const Block &block)
{
    if (!block || block->data.empty())
        return cv::Mat();
    // The decoder has checked data against rows x cols x element size, which
    // keeps both within what the queue message held.
    if (block->rows > std::uint64_t(std::numeric_limits<int>::max()) ||
        block->cols > std::uint64_t(std::numeric_limits<int>::max()))
        return cv::Mat();
    cv::Mat m(int(block->rows), int(block->cols), int(block->type));
    if (m.total() * m.elemSize() != block->data.size())
        return cv::Mat();
    std::memcpy(m.data, block->data.data(), block->data.size());
    return m;
}

// ---- projects and scan reading ----

bool VYXxIPCHandler::refuseWhileScanOpen(Message message)
{
    return refuse(message,
                  QStringLiteral("scan %1 (%2) is open in %3: finalize it before another project "
                                 "is opened")
                      .arg(scanParameters.value(QStringLiteral("ScanID")),
                           scanParameters.value(QStringLiteral("ScanName")),
                           project ? project->getPath() : QString()));
}

QString VYXxIPCHandler::readAgainRefusal() const
{
    const QString why = project ? project->readRefusal() : QString();
    return why.isEmpty() ? QStringLiteral("the project's scan index cannot be read again")
                         : QStringLiteral("the project's scan index cannot be read again: ") + why;
}

void VYXxIPCHandler::settleReservations()
{
    if (project)
        ScanReservation::settleBesideIndex(*project);
}

bool VYXxIPCHandler::loadKTP(Message message)
{
    // The open scan's file lies beside its own project's index and is
    // entered there only.
    if (scanWriter)
        return refuseWhileScanOpen(message);
    const QMap<QString, QString> params = paramsToQMap(message);
    if (!params.contains(QStringLiteral("KTPPath"))) {
        replyMessage(message, 1);
        return false;
    }
    qDebug() << "Message VYXSDK_KTPLOAD";
    const QString path = params.value(QStringLiteral("KTPPath"));
    KtpFileHandler ktp;
    if (!QFileInfo(path).isFile() || !ktp.readXMLFile(path))
        return refuse(message, QStringLiteral("no readable project at %1").arg(path));
    const QStringList sources = ktp.getScanSourcePaths();
    if (sources.isEmpty())
        return refuse(message, QStringLiteral("the project lists no scan index"));
    // A packing of the project cut short is settled as every opener settles
    // it; a project it removed, or one it cannot settle, is refused with why.
    QString packed;
    if (!vyx::packnote::settleForIndex(sources.first(), &packed))
        return refuse(message, packed);
    project = std::make_shared<vyx::VYXx>();
    if (project->readXMLFile(sources.first())) {
        projectFile = QFileInfo(path).absoluteFilePath();
        settleReservations();
        replyMessage(message, 0);
        return true;
    }
    // The server ends on this, but the client learns why: an index another
    // program is removing (a pack) reads as missing.
    const QFileInfo index(sources.first());
    const QString ids =
        index.isFile() ? vyx::storedScanIdProblem(index.absoluteFilePath()) : QString();
    message->parameters[L"Reason"] =
        QStringLiteral("the project's scan index %1 %2")
            .arg(index.absoluteFilePath(),
                 !index.exists()  ? QStringLiteral("does not exist")
                 : !ids.isEmpty() ? QStringLiteral("cannot be read: ") + ids
                 : index.isFile() ? QStringLiteral("cannot be read")
                                  : QStringLiteral("is not a regular file"))
            .toStdWString();
    qWarning() << "VYXxIPCHandler: refused LoadKTP:"
               << QString::fromStdWString(message->parameters[L"Reason"]);
    replyMessage(message, 1);
    return false;
}

bool VYXxIPCHandler::createKTPProject(Message message)
{
    if (scanWriter)
        return refuseWhileScanOpen(message);
    const QMap<QString, QString> params = paramsToQMap(message);
    if (!params.contains(QStringLiteral("KTPPath")) ||
        !params.contains(QStringLiteral("ProjectType")))
        return false;
    const QString path = params.value(QStringLiteral("KTPPath"));
    qDebug() << "Message VYXSDK_KTPCREATE";
    qDebug() << path;
    const int type = ktdefs::projectTypeFromString(params.value(QStringLiteral("ProjectType")));
    // A project in which another server is writing a scan is not removed
    // under it, as a pack leaves it.
    const QString held = heldScansOfProject(path);
    if (!held.isEmpty())
        return refuse(message, QStringLiteral("%1 has a scan that another program is writing "
                                              "(%2); it is not replaced")
                                   .arg(path, held));
    QString indexPath;
    // An existing file at the path is removed only when it is a project.
    if (!CloudExportTask::createKTPProject(path, indexPath, type)) {
        qWarning() << "Can not create KTP project";
        return false;
    }
    project = std::make_shared<vyx::VYXx>();
    if (!project->readXMLFile(indexPath)) {
        qWarning() << "Can not read vyxx project";
        return false;
    }
    projectFile = QFileInfo(path).absoluteFilePath();
    settleReservations();
    replyMessage(message, 0);
    return true;
}

bool VYXxIPCHandler::projectInfo(Message message)
{
    if (!project)
        return refuse(message, QStringLiteral("no project loaded"));
    if (!project->readAgainIfChanged())
        return refuse(message, readAgainRefusal());
    const QList<qint64> ids = project->getScanIDs();
    Block list(new vyxsdk::BinaryBlock(CV_32S, std::uint64_t(ids.size()), 1));
    for (int i = 0; i < ids.size(); ++i) {
        const std::int32_t low = std::int32_t(quint32(quint64(ids[i]) & 0xffffffffu));
        std::memcpy(list->data.data() + 4 * i, &low, 4);
    }
    message->binaries[L"ScanIDs"] = list;
    message->binaries[L"ProjectMotion"] = matToBlock(project->getProjectMotion());
    return replyMessage(message, 0);
}

bool VYXxIPCHandler::scanInfo(Message message)
{
    const QMap<QString, QString> params = paramsToQMap(message);
    bool idOk = false;
    const qint64 id = intParam(params, QStringLiteral("ScanID"), &idOk);
    // Text that is no number, or one beyond 64 bits, names no scan: read as
    // 0 it would describe scan 0.
    if (!idOk)
        return refuse(message, QStringLiteral("ScanID \"%1\" is no scan id")
                                   .arg(params.value(QStringLiteral("ScanID"))));
    // Another program (the desktop, a second server) may have changed or
    // removed the scan since the index was read: the answer is the file's.
    if (project && !project->readAgainIfChanged())
        return refuse(message, readAgainRefusal());
    // Looking an unknown id up would add an empty entry to the index.
    if (!project || !project->getScanIDs().contains(id))
        return refuse(message, QStringLiteral("no scan %1 in a loaded project").arg(id));
    int rows = 0, cols = 0;
    project->getRowColCount(id, rows, cols);
    const int type = project->getScanDataType(id);
    const QString typeText = type == 1   ? QStringLiteral("Rectlinear")
                             : type == 2 ? QStringLiteral("Unstructured")
                                         : QStringLiteral("Unknown");
    message->parameters[L"ScanName"] = project->getScanName(id).toStdWString();
    message->parameters[L"ClusterName"] = project->getScanCluster(id).toStdWString();
    message->parameters[L"ScanType"] = typeText.toStdWString();
    message->parameters[L"ScanRows"] = std::to_wstring(rows);
    message->parameters[L"ScanCols"] = std::to_wstring(cols);
    message->binaries[L"ScanMotion"] =
        matToBlock(project->getScanMotion(id, cv::Mat::eye(4, 4, CV_64F)));
    return replyMessage(message, 0);
}

bool VYXxIPCHandler::loadScan(Message message)
{
    const QMap<QString, QString> params = paramsToQMap(message);
    bool idOk = false;
    const qint64 id = intParam(params, QStringLiteral("ScanID"), &idOk);
    if (!idOk)
        return refuse(message, QStringLiteral("ScanID \"%1\" is no scan id")
                                   .arg(params.value(QStringLiteral("ScanID"))));
    if (project && !project->readAgainIfChanged())
        return refuse(message, readAgainRefusal());
    if (!project || !project->getScanIDs().contains(id))
        return refuse(message, QStringLiteral("no scan %1 in a loaded project").arg(id));
    if (!scanReader)
        scanReader = std::make_shared<vyx::VYXReader>();
    const QString path = project->getScanFilePath(id);
    loadedRows = loadedCols = 0;
    if (scanReader->open(path)) {
        project->getRowColCount(id, loadedRows, loadedCols);
        // An index entry without its counts: the stored blocks tell the size.
        if (loadedRows <= 0 || loadedCols <= 0) {
            loadedRows = loadedCols = 0;
            for (const auto &chunk : scanReader->getChunks()) {
                const auto *rect = dynamic_cast<const vyx::ChunkRectlinLayer *>(chunk.get());
                if (!rect || rect->EndRow < rect->StartRow || rect->EndCol < rect->StartCol ||
                    rect->StartRow < 0 || rect->StartCol < 0)
                    continue;
                loadedRows = std::max(loadedRows, rect->EndRow + 1);
                loadedCols = std::max(loadedCols, rect->EndCol + 1);
            }
        }
        qDebug() << "LoadedScan succ";
        replyMessage(message, 0);
        return true;
    }
    qWarning() << "Failed to read VYX file: " << path;
    replyMessage(message, 1);
    return false;
}

bool VYXxIPCHandler::readScanData(Message message)
{
    const QMap<QString, QString> params = paramsToQMap(message);
    bool ok[4] = {false, false, false, false};
    const qint64 c0 = intParam(params, QStringLiteral("StartCol"), &ok[0]);
    const qint64 c1 = intParam(params, QStringLiteral("EndCol"), &ok[1]);
    const qint64 r0 = intParam(params, QStringLiteral("StartRow"), &ok[2]);
    const qint64 r1 = intParam(params, QStringLiteral("EndRow"), &ok[3]);
    if (!scanReader || !scanReader->isOpen())
        return refuse(message, QStringLiteral("no scan loaded"));
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3])
        return refuse(message, QStringLiteral("StartCol, EndCol, StartRow and EndRow must be "
                                              "whole numbers"));
    // The answer is the rectangle asked for, h x w, as the reader assembles
    // it: cells beyond the scan's end stay zero and invalid. A rectangle that
    // holds no cell of the scan at all is refused, as is one turned inside out.
    if (c0 < 0 || r0 < 0 || c1 < c0 || r1 < r0 || c0 >= loadedCols || r0 >= loadedRows)
        return refuse(message, QStringLiteral("rectangle %1-%2 x %3-%4 outside the scan of "
                                              "%5 columns and %6 rows")
                                   .arg(c0)
                                   .arg(c1)
                                   .arg(r0)
                                   .arg(r1)
                                   .arg(loadedCols)
                                   .arg(loadedRows));
    // Unsigned: EndCol may be the largest 64-bit number.
    const quint64 w = quint64(c1 - c0) + 1, h = quint64(r1 - r0) + 1;
    // The answer must fit one reply message; a larger rectangle is refused
    // before anything is read.
    const quint64 maxPoints = replyLimit() / kBytesPerPointRead;
    if (w > maxPoints || h > maxPoints || w * h > maxPoints)
        return refuse(
            message,
            QStringLiteral("rectangle of %1 x %2 points too large for one answer").arg(w).arg(h));
    const QRectF rect{qreal(c0), qreal(r0), qreal(w), qreal(h)};
    qDebug() << "Requested rec: " << rect;
    std::shared_ptr<vyx::ScanLineBlock> slb = scanReader->getVYXBlock(rect);
    if (!slb)
        return replyMessage(message, 1);
    if (slb->X.empty())
        qDebug() << "We don't have any slb->x!";
    const auto put = [&](const wchar_t *name, const cv::Mat &layer) {
        if (!layer.empty())
            message->binaries[name] = matToBlock(layer);
    };
    put(L"PointsX", slb->X);
    put(L"PointsY", slb->Y);
    put(L"PointsZ", slb->Z);
    put(L"Validity", slb->valid);
    if (scanReader->hasDataType(vyx::LT_REFL))
        put(L"Reflection", slb->reflectance);
    if (scanReader->hasDataType(vyx::LT_COLOR))
        put(L"ColorRGB", slb->color);
    return replyMessage(message, 0);
}

// ---- scan creation and writing ----

bool VYXxIPCHandler::isOrderedScan() const
{
    return isOrderedType(scanParameters.value(QStringLiteral("ScanType")));
}

bool VYXxIPCHandler::createScan(Message message)
{
    const QMap<QString, QString> params = paramsToQMap(message);
    const QMap<QString, Block> binaries = binariesToQMap(message);
    if (scanWriter) {
        qWarning() << "Message previous scan has not been finalized";
        return false;
    }
    if (!project)
        return refuse(message, QStringLiteral("no project loaded or created"));

    const QString name = params.value(QStringLiteral("ScanName")).trimmed();
    const QString problem = scanNameProblem(name);
    if (!problem.isEmpty())
        return refuse(message, problem);
    const QString type = params.value(QStringLiteral("ScanType"));
    if (!isOrderedType(type) && type != QLatin1String("Unstructured"))
        return refuse(message, QStringLiteral("unknown scan type %1").arg(type));
    bool idOk = false;
    const qint64 id = intParam(params, QStringLiteral("ScanID"), &idOk);
    if (!idOk || id < 0)
        return refuse(message, QStringLiteral("no scan id"));
    if (id > vyx::kMaxScanId)
        return refuse(message, QStringLiteral("scan id %1 beyond %2, the largest that the scan "
                                              "index and the id list of ProjectInfo carry")
                                   .arg(id)
                                   .arg(vyx::kMaxScanId));
    bool rowsOk = false, colsOk = false;
    const qint64 rows = intParam(params, QStringLiteral("ScanRows"), &rowsOk);
    const qint64 cols = intParam(params, QStringLiteral("ScanCols"), &colsOk);
    if (isOrderedType(type) && (!rowsOk || !colsOk || rows <= 0 || cols <= 0 ||
                                rows > kMaxScanRows || cols > kMaxScanCols))
        return refuse(message,
                      QStringLiteral("scan size %1 x %2 out of range").arg(rows).arg(cols));
    const double accuracy = params.value(QStringLiteral("PointAccuracy")).toDouble();
    if (!(accuracy > 0.0) || !std::isfinite(accuracy))
        return refuse(message, QStringLiteral("no positive point accuracy"));
    if (binaries.contains(QStringLiteral("ScanMotion"))) {
        const cv::Mat motion = blockToMat(binaries.value(QStringLiteral("ScanMotion")));
        if (motion.rows != 4 || motion.cols != 4 || motion.type() != CV_64F)
            return refuse(message, QStringLiteral("scan motion is not a 4 x 4 matrix"));
    }

    // Checked against the index as it is now, with what other programs saved
    // into it since it was read.
    if (!project->readAgainIfChanged())
        return refuse(message, readAgainRefusal());
    // An entry is one scan: a second one under its id would give it a second
    // name, file and size. Entries whose file is missing keep their ids too,
    // and so do the ids the project's jobs name: a job that named a removed
    // scan would read the newcomer in its place.
    const QList<qint64> named = vyx::scanIdsNamedAround(
        project->getPath(), projectFile.isEmpty() ? QStringList() : QStringList{projectFile});
    const qint64 free = project->newScanId(named);
    const QString freeText =
        free >= 0 ? QStringLiteral("%1 is free").arg(free)
                  : QStringLiteral("no id up to %1 is free above them").arg(vyx::kMaxScanId);
    if (project->holdsScanId(id))
        return refuse(
            message,
            QStringLiteral("scan id %1 is taken in the project's index; %2").arg(id).arg(freeText));
    if (named.contains(id))
        return refuse(message, QStringLiteral("scan id %1 is named by a job of the project, a "
                                              "removed scan's; %2")
                                   .arg(id)
                                   .arg(freeText));
    const QString folder = QFileInfo(project->getPath()).absolutePath();
    const QString path = folder + QStringLiteral("/") + name + QStringLiteral(".vyx");
    // Another scan's name or file is never written over.
    for (qint64 other : project->getScanIDs()) {
        if (project->getScanName(other).compare(name, Qt::CaseInsensitive) == 0 ||
            QFileInfo(project->getScanFilePath(other))
                    .absoluteFilePath()
                    .compare(QFileInfo(path).absoluteFilePath(), Qt::CaseInsensitive) == 0)
            return refuse(message,
                          QStringLiteral("%1 is the name of scan %2").arg(name).arg(other));
    }

    // The file is taken for this scan now, not when it is complete: another
    // program writing into the same folder (a second server on the project,
    // the desktop) is refused the name instead of having its file replaced.
    // A file no entry here names may be another program's scan.
    QString why;
    if (!reservation.take(path, &why))
        return refuse(message, why);

    scanParameters = params;
    scanParameters[QStringLiteral("ScanName")] = name;
    scanBinaries = binaries;
    scanCols = colsOk ? int(cols) : -1;
    scanRows = rowsOk ? int(rows) : -1;
    hasReflection = hasColor = false;
    pendingBlock.reset();
    blockCounter = 0;
    columnsStored = 0;

    auto writer = std::make_shared<vyx::VYXWriter>(1.0f, 9);
    writer->setQuantisation(accuracy * 0.5);
    if (!writer->createNewVYXFile(path, true)) {
        reservation.giveBack();
        return refuse(message, QStringLiteral("cannot create %1").arg(path));
    }
    scanWriter = writer;
    previewImage = QImage(1000, 500, QImage::Format_ARGB32);
    previewImage.fill(Qt::black);
    replyMessage(message, 0);
    return true;
}

std::shared_ptr<vyx::ScanLineBlock> VYXxIPCHandler::initNewSLB(bool reflection, bool color,
                                                               int colStart, int rowStart,
                                                               int colEnd, int rowEnd)
{
    auto block = std::make_shared<vyx::ScanLineBlock>();
    block->scanID = intParam(scanParameters, QStringLiteral("ScanID"));
    block->scanName = scanParameters.value(QStringLiteral("ScanName"));
    block->rowStart = rowStart;
    block->colStart = colStart;
    if (isOrderedScan()) {
        block->rows = scanRows;
        block->cols = scanCols;
        block->rowEnd = scanRows - 1;
        block->colEnd = std::min(scanCols - 1, colStart + 255);
    } else {
        block->rowEnd = rowEnd;
        block->colEnd = colEnd;
    }
    const int r = block->rowEnd - block->rowStart + 1;
    const int c = block->colEnd - block->colStart + 1;
    block->X = cv::Mat_<double>::zeros(r, c);
    block->Y = cv::Mat_<double>::zeros(r, c);
    block->Z = cv::Mat_<double>::zeros(r, c);
    block->valid = cv::Mat_<uchar>::zeros(r, c);
    if (reflection)
        block->reflectance = cv::Mat_<uchar>::zeros(r, c);
    if (color)
        block->color = cv::Mat_<cv::Vec3b>::zeros(r, c);
    qDebug() << "Init new SLB: " << block->rowStart << "->" << block->rowEnd << "|"
             << block->colStart << "->" << block->colEnd;
    blockCounter = 0;
    return block;
}

bool VYXxIPCHandler::writePendingBlock()
{
    CConvertProcessor::updatePreview(pendingBlock, previewImage);
    return scanWriter->writeScanLineBlock(pendingBlock) > 0;
}

void VYXxIPCHandler::abandonScan()
{
    const QString path = scanWriter ? scanWriter->getFileName() : QString();
    if (scanWriter)
        scanWriter->close();
    scanWriter.reset();
    pendingBlock.reset();
    blockCounter = 0;
    if (reservation.isHeld())
        reservation.giveBack();
    else if (!path.isEmpty())
        QFile::remove(path);
}

bool VYXxIPCHandler::writeScanData(Message message)
{
    if (!scanWriter) {
        qWarning() << "Error: We do not have a writer anymore";
        return false;
    }
    const bool ordered = isOrderedScan();
    const int result = ordered ? writeScanDataOrdered(message) : writeScanDataUnOrdered(message);
    if (result == 0)
        return true; // refused and answered
    if (result < 0) {
        qWarning() << (ordered ? "Error: Write Structured Data" : "Error: Write Unstructured Data");
        return false;
    }
    // The points are stored now. The answer echoes the request, which the
    // client may have sent through a queue of larger messages than the reply
    // queue's; a refusal then would make it send the points a second time.
    // The echoed layers tell nothing the client lacks, so they are left out of
    // an answer they would not fit.
    message->parameters[L"Status"] = L"0";
    message->parameters[L"Command"] = L"Reply";
    // Measured as it will be sent: a request without an identifier gets one
    // from the sender, 36 characters that may tip the answer over the limit.
    if (message->parameters.count(L"UUID") == 0)
        message->parameters[L"UUID"] = vyxsdk::generateUuid();
    if (vyxsdk::encodeMessage(*message).size() > replyLimit())
        message->binaries.clear();
    replyMessage(message, 0);
    return true;
}

int VYXxIPCHandler::writeScanDataOrdered(Message message)
{
    const QMap<QString, Block> bins = binariesToQMap(message);
    const int rows = scanRows;
    const cv::Mat x = singleChannel(bins.value(QStringLiteral("PointsX")), CV_64F);
    const cv::Mat y = singleChannel(bins.value(QStringLiteral("PointsY")), CV_64F);
    const cv::Mat z = singleChannel(bins.value(QStringLiteral("PointsZ")), CV_64F);
    const cv::Mat v = singleChannel(bins.value(QStringLiteral("Validity")), CV_8U);
    if (x.empty() || y.empty() || z.empty() || v.empty()) {
        refuse(message, QStringLiteral("points or validity missing"));
        return 0;
    }
    if (x.rows != rows || y.rows != rows || z.rows != rows || v.rows != rows) {
        qWarning() << "VYXxIPCHandler::writeScanDataOrdered" << x.rows << y.rows << z.rows << v.rows
                   << rows;
        return -1;
    }
    const bool withRefl = bins.contains(QStringLiteral("Reflection"));
    const bool withColor = bins.contains(QStringLiteral("ColorRGB"));
    const cv::Mat refl =
        withRefl ? singleChannel(bins.value(QStringLiteral("Reflection")), CV_8U) : cv::Mat();
    const cv::Mat color =
        withColor ? blockToMat(bins.value(QStringLiteral("ColorRGB"))) : cv::Mat();
    if ((withRefl && refl.empty()) || (withColor && !color.empty() && color.type() != CV_8UC3) ||
        (withColor && color.empty())) {
        refuse(message, QStringLiteral("reflection or colour of a wrong type"));
        return 0;
    }
    hasReflection = hasReflection || withRefl;
    hasColor = hasColor || withColor;
    if (withRefl && refl.rows != rows) {
        qWarning() << "VYXxIPCHandler::writeScanDataOrdered"
                   << "Refl: " << refl.rows << rows;
        return -1;
    }
    if (withColor && color.rows != rows) {
        qWarning() << "VYXxIPCHandler::writeScanDataOrdered"
                   << "Color: " << color.rows << rows;
        return -1;
    }
    // Every column is stored once the last block is written; a column beyond
    // the scan would start a block at column 0 again and overwrite the first.
    if (!pendingBlock && columnsStored >= scanCols) {
        refuse(message, QStringLiteral("column beyond the scan's %1 columns").arg(scanCols));
        return 0;
    }
    if (!pendingBlock)
        pendingBlock = initNewSLB(hasReflection, hasColor, columnsStored, 0);
    const int width = pendingBlock->X.cols;
    const int c = blockCounter;
    {
        TicTocHelper timer(QStringLiteral("%1 %2 %3")
                               .arg(c)
                               .arg(width)
                               .arg(QStringLiteral("VYXxIPCHandler::writeScanDataOrdered")));
        const double *px = x.ptr<double>(), *py = y.ptr<double>(), *pz = z.ptr<double>();
        const uchar *pv = v.ptr<uchar>();
        const bool blockRefl = !pendingBlock->reflectance.empty() && withRefl;
        const bool blockColor = !pendingBlock->color.empty() && withColor;
        for (int i = 0; i < rows; ++i) {
            pendingBlock->X(i, c) = px[i];
            pendingBlock->Y(i, c) = py[i];
            pendingBlock->Z(i, c) = pz[i];
            pendingBlock->valid(i, c) = pv[i];
            if (blockRefl)
                pendingBlock->reflectance(i, c) = refl.ptr<uchar>()[i];
            if (blockColor)
                pendingBlock->color(i, c) = color.ptr<cv::Vec3b>()[i];
        }
    }
    ++blockCounter;
    if (blockCounter < width)
        return 1;
    if (!writePendingBlock()) {
        refuse(message, QStringLiteral("the scan file took no data; the scan is dropped"));
        abandonScan();
        return 0;
    }
    const int last = pendingBlock->colEnd;
    columnsStored = last + 1;
    pendingBlock.reset();
    if (last < scanCols - 1)
        pendingBlock = initNewSLB(hasReflection, hasColor, last + 1, 0);
    blockCounter = 0;
    return 1;
}

int VYXxIPCHandler::writeScanDataUnOrdered(Message message)
{
    const QMap<QString, Block> bins = binariesToQMap(message);
    const cv::Mat x = singleChannel(bins.value(QStringLiteral("PointsX")), CV_64F);
    const cv::Mat y = singleChannel(bins.value(QStringLiteral("PointsY")), CV_64F);
    const cv::Mat z = singleChannel(bins.value(QStringLiteral("PointsZ")), CV_64F);
    const cv::Mat v = singleChannel(bins.value(QStringLiteral("Validity")), CV_8U);
    if (x.empty() || y.empty() || z.empty() || v.empty()) {
        qWarning() << "VYXxIPCHandler::writeScanDataUnOrdered" << int(x.total()) << int(y.total())
                   << int(z.total()) << int(v.total());
        return -1;
    }
    const std::size_t n = x.total();
    if (y.total() < n || z.total() < n || v.total() < n) {
        refuse(message, QStringLiteral("fewer coordinates or validities than points"));
        return 0;
    }
    const bool withRefl = bins.contains(QStringLiteral("Reflection"));
    const bool withColor = bins.contains(QStringLiteral("ColorRGB"));
    const cv::Mat refl =
        withRefl ? singleChannel(bins.value(QStringLiteral("Reflection")), CV_8U) : cv::Mat();
    const cv::Mat color =
        withColor ? blockToMat(bins.value(QStringLiteral("ColorRGB"))) : cv::Mat();
    if ((withRefl && refl.empty()) || (withColor && (color.empty() || color.type() != CV_8UC3))) {
        refuse(message, QStringLiteral("reflection or colour of a wrong type"));
        return 0;
    }
    hasReflection = hasReflection || withRefl;
    hasColor = hasColor || withColor;
    if (withRefl && refl.total() != n) {
        qWarning() << "VYXxIPCHandler::writeScanDataUnOrdered"
                   << "Refl: " << int(refl.total()) << int(n);
        return -1;
    }
    if (withColor && color.total() != n) {
        qWarning() << "VYXxIPCHandler::writeScanDataUnOrdered"
                   << "Color: " << int(color.total()) << int(n);
        return -1;
    }
    if (!pendingBlock)
        pendingBlock = initNewSLB(hasReflection, hasColor, 0, 0, 32767, 8);
    TicTocHelper timer(QStringLiteral("Index %1 %2")
                           .arg(blockCounter)
                           .arg(QStringLiteral("VYXxIPCHandler::writeScanDataUnOrdered")));
    const double *px = x.ptr<double>(), *py = y.ptr<double>(), *pz = z.ptr<double>();
    const uchar *pv = v.ptr<uchar>();
    for (std::size_t i = 0; i < n; ++i) {
        const int k = blockCounter;
        pendingBlock->X(k) = px[i];
        pendingBlock->Y(k) = py[i];
        pendingBlock->Z(k) = pz[i];
        pendingBlock->valid(k) = pv[i];
        if (withRefl && !pendingBlock->reflectance.empty())
            pendingBlock->reflectance(k) = refl.ptr<uchar>()[i];
        if (withColor && !pendingBlock->color.empty())
            pendingBlock->color(k) = color.ptr<cv::Vec3b>()[i];
        ++blockCounter;
        if (std::size_t(blockCounter) < pendingBlock->X.total())
            continue;
        if (!writePendingBlock()) {
            qWarning() << "Write Block .... 0";
            refuse(message, QStringLiteral("the scan file took no data; the scan is dropped"));
            abandonScan();
            return 0;
        }
        qDebug() << "reinit new Block";
        const int lastRow = pendingBlock->rowEnd;
        pendingBlock = initNewSLB(hasReflection, hasColor, 0, lastRow + 1, 32767, lastRow + 8);
    }
    qDebug() << "VYXxIPCHandler::writeScanDataUnOrdered"
             << "Write Unordered Success";
    return 1;
}

bool VYXxIPCHandler::finalizeScan(Message message)
{
    qDebug() << "Message VYXSDK_SCANFINALIZE";
    if (!scanWriter)
        return false;
    const qint64 id = intParam(scanParameters, QStringLiteral("ScanID"));
    const QString name = scanParameters.value(QStringLiteral("ScanName")).trimmed();
    QString cluster = scanParameters.value(QStringLiteral("ClusterName")).trimmed();
    if (cluster.isEmpty())
        cluster = QStringLiteral("Base");
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    if (scanBinaries.contains(QStringLiteral("ScanMotion")))
        motion = blockToMat(scanBinaries.value(QStringLiteral("ScanMotion")));

    const bool ordered = isOrderedScan();
    const QString scanPath = scanWriter->getFileName();
    QString previewPath;
    QString note;
    if (ordered) {
        // A scan without a column has no block: its file would read as no
        // scan at all, yet the index would name it.
        const int arrived = columnsStored + (pendingBlock ? blockCounter : 0);
        if (arrived == 0) {
            refuse(message, QStringLiteral("no column of the scan's %1 arrived; the scan is "
                                           "dropped")
                                .arg(scanCols));
            abandonScan();
            return true;
        }
        // Entered with the rest invalid, as the client may mean it, but said.
        if (arrived < scanCols) {
            note = QStringLiteral("%1 of the scan's %2 columns arrived; the others are stored "
                                  "as invalid")
                       .arg(arrived)
                       .arg(scanCols);
            qWarning().noquote() << "VYXxIPCHandler::finalizeScan" << note;
        }
        if (pendingBlock && !writePendingBlock()) {
            refuse(message, QStringLiteral("the scan file took no data; the scan is dropped"));
            abandonScan();
            return true;
        }
        qDebug() << "VYXFILEPATH: " << scanPath;
        const QFileInfo fi(scanPath);
        const QString folder = fi.absolutePath() + QStringLiteral("/Previews/");
        previewPath = folder + fi.completeBaseName() + QStringLiteral(".png");
        if (!QDir().mkpath(folder) || !previewImage.save(previewPath)) {
            qWarning() << "Can not write preview Image: " << previewPath;
            previewPath.clear();
        }
    } else {
        qDebug() << "Finalize Unstructured: " << blockCounter;
        if (!pendingBlock) {
            refuse(message, QStringLiteral("an unordered scan without points"));
            abandonScan();
            return true;
        }
        scanCols = pendingBlock->colEnd + 1;
        if (blockCounter > 0) {
            scanRows = pendingBlock->rowEnd + 1;
            if (!writePendingBlock()) {
                refuse(message, QStringLiteral("the scan file took no data; the scan is dropped"));
                abandonScan();
                return true;
            }
        } else {
            scanRows = pendingBlock->rowStart;
        }
    }
    const double minDistance = scanWriter->getMinDistance();
    const double maxDistance = scanWriter->getMaxDistance();
    // The index learns of the scan only once its file is complete on disk.
    const bool closed = scanWriter->close();
    const QString closeError = scanWriter->lastError();
    scanWriter.reset();
    pendingBlock.reset();
    if (!closed) {
        if (!previewPath.isEmpty())
            QFile::remove(previewPath);
        reservation.giveBack();
        return refuse(message, QStringLiteral("cannot complete the scan file %1: %2; the scan is "
                                              "dropped")
                                   .arg(scanPath, closeError));
    }

    // Another program may have saved an entry under this id since CreateScan:
    // this scan is refused then, never added to the other's entry.
    const bool readAgain = project->readAgainIfChanged();
    if (!readAgain || project->holdsScanId(id)) {
        reservation.giveBack();
        if (!previewPath.isEmpty())
            QFile::remove(previewPath);
        return refuse(message,
                      readAgain ? QStringLiteral("scan id %1 was taken in the project's index by "
                                                 "another program meanwhile; the scan is "
                                                 "dropped, %2 is free")
                                      .arg(id)
                                      .arg(project->newScanId(vyx::scanIdsNamedAround(
                                          project->getPath(), QStringList{projectFile})))
                                : readAgainRefusal() + QStringLiteral("; the scan is dropped"));
    }
    QDomDocument &doc = project->getDocument();
    QDomElement entry = project->getScanElement(id);
    entry.setAttribute(QStringLiteral("id"), QString::number(id));
    entry.setAttribute(QStringLiteral("cluster"), cluster);
    const auto append = [&](QDomElement parent, const QString &tag, const QString &text) {
        QDomElement e = doc.createElement(tag);
        if (!text.isNull())
            e.appendChild(doc.createTextNode(text));
        parent.appendChild(e);
        return e;
    };
    if (ordered) {
        entry.setAttribute(QStringLiteral("datatype"), QStringLiteral("rectlinear"));
        if (!previewPath.isEmpty())
            project->setPreview(id, previewPath, true);
    } else {
        entry.setAttribute(QStringLiteral("datatype"), QStringLiteral("cube"));
        append(entry, QStringLiteral("CubeSize"), QStringLiteral("%1").arg(maxDistance));
    }
    QDomElement file = append(entry, QStringLiteral("FilePath"), name + QStringLiteral(".vyx"));
    file.setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
    append(entry, QStringLiteral("Name"), name);
    append(entry, QStringLiteral("Motion"), cv::mat2QString(motion));
    append(entry, QStringLiteral("ColCount"), QString::number(scanCols));
    append(entry, QStringLiteral("RowCount"), QString::number(scanRows));
    project->setCompression(id, float(ConfigFileHandler::getInstance()->getDouble(
                                    QStringLiteral("Import_VYXCompression"), 1.0)));
    QDomElement crypto = append(entry, QStringLiteral("Crypto"), QString());
    crypto.setAttribute(QStringLiteral("type"), QStringLiteral("none"));
    QDomElement types = append(entry, QStringLiteral("DataTypes"), QString());
    QStringList dataTypes{QStringLiteral("points")};
    if (hasReflection)
        dataTypes << QStringLiteral("reflection");
    if (hasColor)
        dataTypes << QStringLiteral("color");
    dataTypes << QStringLiteral("valid");
    for (const QString &t : dataTypes)
        append(types, QStringLiteral("Data"), QString()).setAttribute(QStringLiteral("type"), t);
    append(entry, QStringLiteral("MinDistance"), QStringLiteral("%1").arg(minDistance));
    append(entry, QStringLiteral("MaxDistance"), QStringLiteral("%1").arg(maxDistance));

    if (!project->saveXMLFile()) {
        const QString why = project->saveRefusal();
        if (project->replacedWithoutSync()) {
            // The index on disk names the scan: its files stay with it, yet
            // the entry may not survive a crash, which the client must hear.
            reservation.keep();
            return refuse(message, QStringLiteral("the scan was entered into the index, but it "
                                                  "is not safe on the disk: %1")
                                       .arg(why));
        }
        // The index on disk is unchanged; so is the one held here.
        project->readXMLFile(project->getPath());
        reservation.giveBack();
        if (!previewPath.isEmpty())
            QFile::remove(previewPath);
        return refuse(message, QStringLiteral("cannot save the scan index: %1").arg(why));
    }
    reservation.keep();
    if (!note.isEmpty())
        message->parameters[L"Note"] = note.toStdWString();
    replyMessage(message, 0);
    return true;
}

int runIPCService(const QString &receiveQueue, const QString &replyQueue)
{
    qDebug() << "Start IPC Message Queue: " << receiveQueue << replyQueue;
    VYXxIPCHandler handler(receiveQueue);
    if (!handler.hasReceiveQueue())
        return 1;
    if (!replyQueue.isEmpty() && !handler.setVyxxIPCResponder(replyQueue))
        return 1;
    handler.start(QThread::InheritPriority);
    const int code = handler.waitForResult();
    return code == -1 ? 1 : code;
}
