#include "LayoutTask.h"

#include "elements/Elements.h"
#include "ScanSource.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

#include <mutex>

namespace {

// Opening may fail while another process still writes or locks the files.
const int kFetchAttempts = 4;
const int kFetchPauseMs = 1000;
const int kOpenSuccess = 64;

} // namespace

LayoutTask::LayoutTask() = default;

LayoutTask::~LayoutTask()
{
    // The singleton dies with the process; its thread must not outlive it.
    setTryStop(true);
    wait();
}

std::shared_ptr<LayoutTask> LayoutTask::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<LayoutTask> instance;
    std::call_once(once, [] { instance.reset(new LayoutTask()); });
    return instance;
}

void LayoutTask::run()
{
    runTask([this] {
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        const int m = getMode();
        if (m & FETCH)
            fetch();
        if (m & LAYOUT) {
            qDebug() << "LayoutTask::run"
                     << "LAYOUT";
            if (!computeOrthoImage())
                setErrorCode(ktdefs::JOB_FAILED);
        }
    });
}

void LayoutTask::fetch()
{
    qDebug() << "LayoutTask::run"
             << "FETCH";
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    if (!processable || !scanSource) {
        // Nothing to open: the load error stays and tells the caller.
        qWarning() << "LayoutTask::run"
                   << (processable ? "no scan source chosen for the input"
                                   : "the element has no input files");
        return;
    }
    QStringList files = processable->getInputFiles();
    for (int attempt = 1; attempt <= kFetchAttempts; ++attempt) {
        if (scanSource->open(files) == kOpenSuccess) {
            qDebug().noquote() << "Fetch ScanSource " +
                                      ScanSource::getTypeName(scanSource->getType()) +
                                      scanSource->getFilterDescription() + " ... successful";
            setErrorCode(ktdefs::STATUSERROR_NONE);
            break;
        }
        qWarning() << "LayoutTask::run"
                   << "cannot open" << files << "attempt" << attempt << "of" << kFetchAttempts;
        if (isTryStop())
            break;
        msleep(kFetchPauseMs);
    }
    processable->setInputFiles(files);
}

bool LayoutTask::computeOrthoImage()
{
    // Section rendering (tile processors, layouter, delta report) is not part
    // of this build; a layout request fails cleanly instead of drawing nothing.
    qWarning() << "LayoutTask::computeOrthoImage"
               << "ERROR: section rendering is not available";
    return false;
}
