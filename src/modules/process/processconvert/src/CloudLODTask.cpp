#include "CloudLODTask.h"

#include "LODScanRunner.h"
#include "OpenProject.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>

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
    QList<std::shared_ptr<ElementScan>> candidates;
    for (const std::shared_ptr<Element> &e : scans)
        if (auto s = std::dynamic_pointer_cast<ElementScan>(e))
            if (!s->getLODIndex())
                candidates << s;

    QThreadPool pool;
    pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
    const qint64 budget = getFreeMemory() - (qint64(1) << 31);
    qDebug() << "Init FreeMem: " << budget / (1 << 20);

    QList<LODScanRunner *> runners;
    auto shownLeft = [&candidates] {
        return std::any_of(candidates.begin(), candidates.end(),
                           [](const std::shared_ptr<ElementScan> &s) { return s->isShown3D(); });
    };
    // The loop goes on while runners are active or shown scans still wait:
    // a pass that found the pool full ends its walk early, and runners that
    // finish before the next look at the pool must not end the task with
    // shown scans never started.
    do {
        int shown = 0;
        for (const auto &s : candidates)
            shown += s->isShown3D() ? 1 : 0;
        const int total = runners.size() + shown;
        const int done = runners.size() - pool.activeThreadCount();
        setStatus(tr("Scan %1 of %2").arg(done).arg(total), float(done), float(total));
        QThread::msleep(25);
        while (pool.activeThreadCount() >= pool.maxThreadCount())
            QThread::msleep(25);

        for (int i = 0; i < candidates.size();) {
            const std::shared_ptr<ElementScan> scan = candidates[i];
            if (!scan->isShown3D()) {
                ++i;
                continue;
            }
            qint64 used = 0;
            for (LODScanRunner *r : runners)
                if (r->getErrorCode() == ktdefs::JOB_RUNS)
                    used += expectedMemory(r->getElement()->getRowCount(),
                                           r->getElement()->getColCount());
            const qint64 need = expectedMemory(scan->getRowCount(), scan->getColCount());
            if (need > budget - used && pool.activeThreadCount() > 0) {
                ++i;
                continue;
            }
            auto *runner = new LODScanRunner();
            runner->setErrorCode(ktdefs::JOB_RUNS);
            runner->setAutoDelete(false);
            runner->setElement(scan);
            addSlave(runner);
            pool.start(runner, 1);
            runners << runner;
            candidates.removeAt(i);
            qDebug() << "Start Runner: "
                     << "UseMem: " << need / (1 << 20) << "CurMem: " << used / (1 << 20)
                     << "FreeMem: " << budget / (1 << 20) << "(" << scan->getRowCount() << "x"
                     << scan->getColCount() << ")";
            if (pool.activeThreadCount() >= pool.maxThreadCount())
                break;
        }
    } while (pool.activeThreadCount() > 0 || shownLeft());
    pool.waitForDone();
    for (LODScanRunner *r : runners) {
        CStatusAdapter::detach(this, r);
        delete r;
    }
}
