// The IPC commands on external projects: scan files that a reader plug-in
// reads, looked into through the layout task's fetch and converted into a new
// project by child converter processes, one per share of the scans.

#include "VYXxIPCHandler.h"

#include "ImportHelper.h"
#include "KtpProject.h"
#include "LayoutTask.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The reader plug-ins, loaded once in the server's life before the first
// external-project command needs them.
std::shared_ptr<ScanReaderPlugInManager> plugIns()
{
    std::shared_ptr<ScanReaderPlugInManager> manager =
        ScanReaderPlugInManager::getInstance(QString());
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
    return manager;
}

} // namespace

bool VYXxIPCHandler::externLoadProject(Message message)
{
    qDebug() << "VYXxIPCHandler::externLoadProject";
    const QMap<QString, QString> params = paramsToQMap(message);
    // A refused list is no project: later commands must not work on it.
    externFiles.clear();
    // A list that cannot be loaded is answered with status 1 and ends the
    // server (exit code 1), as the desktop application expects of this
    // command.
    if (!params.contains(QStringLiteral("ProjectFiles"))) {
        refuse(message, QStringLiteral("no ProjectFiles"));
        return false;
    }
    QStringList files = params.value(QStringLiteral("ProjectFiles")).split(QLatin1Char(','));
    for (QString &file : files)
        file = file.trimmed();

    std::shared_ptr<ScanReaderPlugInManager> manager = plugIns();
    std::shared_ptr<ScanSource> first;
    for (const QString &file : files) {
        const QString suffix = QFileInfo(file).suffix();
        std::shared_ptr<ScanSource> source =
            suffix.isEmpty() ? nullptr : manager->getScanSource(suffix);
        if (!source) {
            qWarning() << "Message VYXSDK_LoadProject: No ScanSource for " << suffix << file;
            refuse(message, QStringLiteral("no reader for %1").arg(file));
            return false;
        }
        if (!first)
            first = source;
        if (source != first) {
            qWarning() << "Message VYXSDK_LoadProject: Not the same ScanSource Type";
            refuse(message, QStringLiteral("files of different readers"));
            return false;
        }
    }
    externFiles = files;
    replyMessage(message, 0);
    return true;
}

bool VYXxIPCHandler::externProjectInfo(Message message)
{
    qDebug() << "VYXxIPCHandler::externProjectInfo";
    externScanIds.clear();
    // A project that cannot be fetched is answered with status 1 and ends
    // the server with 1, as the other external-project commands do.
    if (externFiles.isEmpty()) {
        refuse(message, QStringLiteral("no external project loaded"));
        return false;
    }
    std::shared_ptr<LayoutTask> task = LayoutTask::getInstance();
    // A request taken in while a fetch waits: refused, the fetch goes on.
    if (task->isRunning())
        return refuse(message, QStringLiteral("the layout task is busy"));
    plugIns();
    {
        TicTocHelper timer(QStringLiteral("Fetch"));
        auto element = std::dynamic_pointer_cast<ElementConvert>(
            ElementFactory::getInstance()->createElement(ElementType::Convert));
        if (!element) {
            refuse(message, QStringLiteral("no conversion element"));
            return false;
        }
        element->setInputFiles(QStringList(externFiles));
        element->setUseColor(true);
        task->setElement(element);
        task->setMode(LayoutTask::FETCH);
        if (task->initScanSource() && task->getScanSource())
            task->getScanSource()->setProperties(properties);
        task->start(QThread::currentThread()->priority());
        // The task hands some of its work to this thread's events. The receive
        // timer fires in here too, but takes no request while this one runs.
        while (!task->isFinished()) {
            QCoreApplication::processEvents();
            task->wait(50);
        }
    }
    qDebug() << "IsError: " << task->isError();
    qDebug() << "IsTermi: " << task->isTerminated();
    qDebug() << "Status: " << ktdefs::jobStatusText(task->getErrorCode());
    std::shared_ptr<ScanSource> source = task->getScanSource();
    if (task->isError() || !source) {
        refuse(message, QStringLiteral("the external project cannot be read"));
        return false;
    }

    QList<qint64> ids;
    source->getScanIDs(ids);
    Block list(new vyxsdk::BinaryBlock(CV_32S, std::uint64_t(ids.size()), 1));
    for (int i = 0; i < ids.size(); ++i) {
        externScanIds << ids[i];
        const std::int32_t low = std::int32_t(quint32(quint64(ids[i]) & 0xffffffffu));
        std::memcpy(list->data.data() + 4 * i, &low, 4);
    }
    message->binaries[L"ScanIDs"] = list;
    message->binaries[L"ProjectMotion"] = matToBlock(cv::Mat::eye(4, 4, CV_64F));
    return replyMessage(message, 0);
}

bool VYXxIPCHandler::externScanInfo(Message message)
{
    qDebug() << "VYXxIPCHandler::externScanInfo";
    std::shared_ptr<ScanSource> source = LayoutTask::getInstance()->getScanSource();
    // Before a fetch, or after a conversion let the fetch's reader go: status
    // 1 and the server ends with 1.
    if (!source) {
        refuse(message, QStringLiteral("no external project fetched"));
        return false;
    }
    bool ok = false;
    const qint64 id =
        paramsToQMap(message).value(QStringLiteral("ScanID")).trimmed().toLongLong(&ok);
    // A reader is asked only about scans it reported; an id that is no
    // number names none.
    if (!ok || !externScanIds.contains(id))
        return refuse(message, QStringLiteral("no scan %1 in the external project").arg(id));

    // The readers report ordered scans as 1 and point clouds as 0; 2 is the
    // cloud code of other readers.
    const quint8 structure = source->getScanStructure(id);
    const QString type = structure == ScanSource::SCAN_RECTILINEAR ? QStringLiteral("Rectlinear")
                         : structure == ScanSource::SCAN_UNSTRUCTURED || structure == 2
                             ? QStringLiteral("Unstructured")
                             : QStringLiteral("Unknown");
    int rows = 0, cols = 0;
    source->getRowsCols(id, rows, cols);
    message->parameters[L"ScanName"] = source->getScanName(id).toStdWString();
    message->parameters[L"ClusterName"] = source->getClusterName(id).toStdWString();
    message->parameters[L"ScanType"] = type.toStdWString();
    message->parameters[L"ScanRows"] = std::to_wstring(rows);
    message->parameters[L"ScanCols"] = std::to_wstring(cols);
    cv::Mat motion(0, 0, CV_64F);
    source->getScanMotion(id, motion);
    message->binaries[L"ScanMotion"] = matToBlock(motion);
    replyMessage(message, 0);
    return true;
}

bool VYXxIPCHandler::externConvert(Message message)
{
    const QMap<QString, QString> params = paramsToQMap(message);
    // A conversion that cannot be set up or started is answered with status
    // 1 and ends the server with 1.
    const auto failed = [this, &message](const QString &why) {
        refuse(message, why);
        return false;
    };
    if (!params.contains(QStringLiteral("KTPPath")))
        return failed(QStringLiteral("no KTPPath"));
    const QString ktpPath = params.value(QStringLiteral("KTPPath"));
    if (QFileInfo(ktpPath).suffix().compare(QStringLiteral("ktp"), Qt::CaseInsensitive) != 0)
        return failed(QStringLiteral("%1 is no project path").arg(ktpPath));
    if (externFiles.isEmpty())
        return failed(QStringLiteral("no external project loaded"));
    for (const QString &file : externFiles)
        if (!ktdefs::isRegularFile(file))
            return failed(QStringLiteral("%1 is no file").arg(file));
    // Two imports must never write one project. The running one is no
    // failure of its own: refused, and the server goes on watching it.
    if (importHelper && importHelper->isRunning())
        return refuse(message, QStringLiteral("a conversion is still running"));
    const int type = std::max(
        0, int(ktdefs::PROJECTTYPE_NAMES.indexOf(params.value(QStringLiteral("KTPType")))));

    // Created on this thread, so its timer and file watch run in this
    // thread's event loop, between requests or while a command waits.
    auto helper = std::make_shared<ImportHelper>();
    helper->moveToThread(QThread::currentThread());
    importHelper = helper;
    importResult = ImportHelper::IMPORT_RUNNING;
    // The import's own check timer may see the end first: its verdict is
    // caught here, or a later check of the forgotten jobs would read as done.
    connect(
        helper.get(), &ImportHelper::finished, helper.get(),
        [this, raw = helper.get()](int status) {
            if (importHelper.get() == raw)
                settleImport(status);
        },
        Qt::DirectConnection);
    // From here on a refusal leaves a failed import behind: a status request
    // must not read the import that never started as complete.
    auto fail = [this, &failed](const QString &why) {
        settleImport(ImportHelper::IMPORT_FAILED);
        return failed(why);
    };

    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    helper->properties[QStringLiteral("ssp_maxerror")] =
        config->getDouble(QStringLiteral("VYXMaxError"), 0.0005);
    helper->maxImporters =
        int(std::clamp<qint64>(config->getInt(QStringLiteral("Import_VYXConvertRestriction"), 48),
                               1, std::numeric_limits<int>::max()));

    QStringList files = externFiles;
    if (!helper->setUpScans(files))
        return fail(QStringLiteral("the scans of the external project cannot be read"));

    // The children read the files themselves: the fetch's reader is let go.
    std::shared_ptr<LayoutTask> task = LayoutTask::getInstance();
    if (!task->isRunning()) {
        if (std::shared_ptr<ScanSource> source = task->getScanSource())
            source->setImportOption(0);
        task->releaseScanSource();
    }

    // The new project is built beside the target and replaces a project
    // there only once the import has succeeded: a failed or killed import
    // leaves the old one whole (and a killed one's stage is cleared by the
    // next run into the place or a check of it). Only a project is replaced:
    // any other file at the path, and the folders beside it, stay as they are.
    if (!importStaging.begin(ktpPath))
        return fail(QStringLiteral("%1 cannot be replaced").arg(ktpPath));
    const QString stagedKtp = importStaging.toStage(ktpPath);
    if (!vyx::KtpProject::createKtpProject(stagedKtp, type))
        return fail(QStringLiteral("cannot create %1").arg(ktpPath));
    const QFileInfo fi(stagedKtp);
    const QString indexPath = fi.absolutePath() + QStringLiteral("/") + fi.completeBaseName() +
                              QStringLiteral("_PointCloud/") + fi.completeBaseName() +
                              QStringLiteral(".vyxx");
    if (indexPath.contains(QLatin1Char('\\')))
        qWarning() << "VYXxIPCHandler::externConvert"
                   << "Warning: we have backslashes";
    helper->targetFiles << indexPath;
    if (!helper->startImport())
        return fail(QStringLiteral("the conversion cannot be started"));
    replyMessage(message, 0);
    return true;
}

void VYXxIPCHandler::settleImport(int result)
{
    if (importResult != ImportHelper::IMPORT_RUNNING || result == ImportHelper::IMPORT_RUNNING)
        return;
    if (result == ImportHelper::IMPORT_DONE) {
        // Children that ended well but wrote no scan leave a project without
        // content: that is no finished conversion.
        const QString index = importHelper ? importHelper->targetFiles.value(0) : QString();
        vyx::VYXx read;
        const bool complete =
            !index.isEmpty() && read.readXMLFile(index) && !read.getScanIDs().isEmpty();
        qDebug() << "VYXxIPCHandler::settleImport"
                 << "index" << index << (complete ? "complete" : "without scans");
        // Only now does the new project replace what was at the target.
        if (complete && importStaging.commit()) {
            importResult = ImportHelper::IMPORT_DONE;
            return;
        }
        if (complete)
            qWarning() << "VYXxIPCHandler::settleImport"
                       << "the converted project cannot be put into place";
    }
    importStaging.discard();
    importResult = ImportHelper::IMPORT_FAILED;
}

void VYXxIPCHandler::waitForImport()
{
    if (!importHelper || !importHelper->isRunning())
        return;
    qDebug() << "VYXxIPCHandler::waitForImport"
             << "waiting for the conversion into" << importHelper->targetFiles;
    // The import's check timer and its children's ends are events of this
    // thread: each wakes the wait, none is busy-polled.
    while (importHelper->isRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool VYXxIPCHandler::externConvertStatus(Message message)
{
    if (!importHelper) {
        message->parameters[L"Progress"] = L"100";
        replyMessage(message, 0);
        return true;
    }
    // The check runs even on a finished import; its verdict was fixed when it
    // ended.
    const int checked = importHelper->onCheckKTXMLState();
    if (importResult == ImportHelper::IMPORT_RUNNING)
        settleImport(checked);
    const int state = importResult;
    if (state == ImportHelper::IMPORT_RUNNING) {
        QString text;
        float progress = 0.0f, total = 0.0f;
        importHelper->getStatus(text, progress, total);
        const float share = total > 0.0f ? progress / total * 100.0f : 0.0f;
        const int percent = std::min(99, std::max(0, int(share)));
        const qint64 remaining = importHelper->getRemainingSeconds();
        message->parameters[L"Progress"] = std::to_wstring(percent);
        message->parameters[L"ProgressMessage"] = text.toStdWString();
        // Unknown until the conversion shows progress.
        message->parameters[L"RemainingSeconds"] = std::to_wstring(
            remaining >= 0 && remaining < std::numeric_limits<qint64>::max() ? remaining
                                                                             : qint64(-1));
    } else if (state == ImportHelper::IMPORT_DONE) {
        message->parameters[L"Progress"] = L"100";
    } else {
        // Status 1, and the server ends with 1.
        const QString why = importStaging.refusal();
        refuse(message, why.isEmpty() ? QStringLiteral("the conversion failed")
                                      : QStringLiteral("the conversion failed: %1").arg(why));
        return false;
    }
    replyMessage(message, 0);
    return true;
}
