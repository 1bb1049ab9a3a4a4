#include "CloudLODTask.h"

#include "LODScanRunner.h"
#include "OpenProject.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QThread>
#include <QThreadPool>

#include <QSet>

#include <algorithm>
#include <condition_variable>
#include <mutex>

std::shared_ptr<CloudLODTask> CloudLODTask::getInstance()
{
    static std::shared_ptr<CloudLODTask> instance = std::make_shared<CloudLODTask>();
    return instance;
}

CloudLODTask::CloudLODTask() = default;

CloudLODTask::~CloudLODTask()
{
    wait();
}

void CloudLODTask::run()
{
    runTask([this] {
        std::shared_ptr<Element> element = getElement();
        if (!element || element->getType() != ElementType::View3D) {
            qWarning() << " Unknown Element";
            return;
        }
        qDebug() << "+++++++++++++++++++++++++++++++++++++++++++++++";
        qDebug() << "Convert in CloudLODTask";
        qDebug() << "+++++++++++++++++++++++++++++++++++++++++++++++\n";
        buildCaches();
    });
}

void CloudLODTask::buildCaches()
{
    // The scans of the project: those of the open project's model where the
    // application has one, else the scan elements of the 3D view's tree (a
    // process without a model, such as the converter).
    QList<std::shared_ptr<Element>> scans;
    std::shared_ptr<OpenProject> project = OpenProject::getInstance();
    if (project->getElementStore()) {
        scans = project->getElementsOfType(ElementType::Scan);
    } else {
        std::shared_ptr<Element> root = getElement();
        while (root->getParent())
            root = root->getParent();
        scans = root->getChildren(ElementType::Scan, true);
    }
    // A cache an earlier session built from the scan's present file is read,
    // not built again.
    QList<std::shared_ptr<ElementScan>> candidates;
    int read = 0;
    for (const std::shared_ptr<Element> &e : scans) {
        auto s = std::dynamic_pointer_cast<ElementScan>(e);
        if (!s || s->getLODIndex())
            continue;
        if (std::shared_ptr<vyx::VYXx> cache = LODScanRunner::readCache(s)) {
            s->setLODIndex(cache);
            ++read;
        } else {
            candidates << s;
        }
        if (isTryStop())
            return;
    }
    qDebug() << "CloudLODTask: caches read" << read << "to build" << candidates.size();

    QThreadPool pool;
    const int poolSize = std::max(1, QThread::idealThreadCount() - 1);
    pool.setMaxThreadCount(poolSize);
    // Each runner sorts and writes its scan on every core: runners side by
    // side share them.
    const qint64 budget = getFreeMemory() - (qint64(1) << 31);
    qDebug() << "Init FreeMem: " << budget / (1 << 20);

    // The runners tell their end through the condition: the loop sleeps
    // until a slot or memory is free, never by the clock.
    std::mutex mutex;
    std::condition_variable ended;
    QSet<LODScanRunner *> running;
    QList<LODScanRunner *> runners;
    auto shownLeft = [&candidates] {
        return std::any_of(candidates.begin(), candidates.end(),
                           [](const std::shared_ptr<ElementScan> &s) { return s->isShown3D(); });
    };
    auto runningCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return int(running.size());
    };
    for (;;) {
        int shown = 0;
        for (const auto &s : candidates)
            shown += s->isShown3D() ? 1 : 0;
        const int active = runningCount();
        const int total = runners.size() + shown;
        const int done = runners.size() - active;
        setStatus(tr("Scan %1 of %2").arg(done).arg(total), float(done), float(total));
        // A stop starts nothing more: the runners under way have it too and
        // end early, and the loop only waits for them.
        const bool stopping = isTryStop();
        if (active == 0 && (stopping || !shownLeft()))
            break;

        bool started = false;
        for (int i = 0; i < candidates.size() && !stopping && runningCount() < poolSize;) {
            const std::shared_ptr<ElementScan> scan = candidates[i];
            if (!scan->isShown3D()) {
                ++i;
                continue;
            }
            qint64 used = 0;
            int busy = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                busy = running.size();
                for (LODScanRunner *r : std::as_const(running))
                    used += expectedMemory(r->getElement()->getRowCount(),
                                           r->getElement()->getColCount());
            }
            const qint64 need = expectedMemory(scan->getRowCount(), scan->getColCount());
            if (need > budget - used && busy > 0) {
                ++i;
                continue;
            }
            auto *runner = new LODScanRunner();
            runner->setErrorCode(ktdefs::JOB_RUNS);
            runner->setAutoDelete(false);
            runner->setElement(scan);
            addSlave(runner);
            // A stop asked for before the link above did not reach it.
            if (isTryStop())
                runner->setTryStop(true);
            {
                std::lock_guard<std::mutex> lock(mutex);
                running.insert(runner);
            }
            pool.start([runner, &mutex, &running, &ended] {
                runner->run();
                std::lock_guard<std::mutex> lock(mutex);
                running.remove(runner);
                ended.notify_all();
            });
            runners << runner;
            candidates.removeAt(i);
            started = true;
            qDebug() << "Start Runner: "
                     << "UseMem: " << need / (1 << 20) << "CurMem: " << used / (1 << 20)
                     << "FreeMem: " << budget / (1 << 20) << "(" << scan->getRowCount() << "x"
                     << scan->getColCount() << ")";
        }
        if (started)
            continue;
        // Nothing could start: a slot or the memory of a runner must come
        // free first. Runners that ended since the count above end the wait
        // at once.
        if (active == 0)
            continue;
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return int(running.size()) < active; });
    }
    pool.waitForDone();
    for (LODScanRunner *r : runners) {
        CStatusAdapter::detach(this, r);
        delete r;
    }
}
