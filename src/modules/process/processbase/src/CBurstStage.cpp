#include "CBurstStage.h"

#include "CCommand.h"
#include "CCommandScanData.h"
#include "CSplitter.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

CBurstStage::CBurstStage() : CBase(ComponentType::Stage)
{}

CBurstStage::~CBurstStage()
{
    wait();
}

bool CBurstStage::compute(std::shared_ptr<CCommand> command)
{
    const std::shared_ptr<CBase> from = command ? command->getSource() : nullptr;
    if (!from || from->getType() != ComponentType::Splitter)
        return true;
    std::unique_lock<std::mutex> lock(m_stateMutex);
    if (m_active) {
        m_again = true;
        return false;
    }
    m_active = true;
    m_again = false;
    lock.unlock();
    // The previous burst has cleared m_active as its last step; let its thread
    // return before starting the next one.
    wait();
    start(QThread::InheritPriority);
    return true;
}

bool CBurstStage::isActive()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_active;
}

void CBurstStage::finishInput()
{
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        m_idle.wait(lock, [this] { return !m_active; });
    }
    wait();
    // Every wake-up either started a burst or made the running one pass again,
    // so nothing should be left; take it here all the same rather than lose it.
    if (drain())
        qWarning() << Q_FUNC_INFO << getName() << "took blocks left after its last burst";
}

bool CBurstStage::drain()
{
    std::shared_ptr<CSplitter> splitter;
    for (const std::shared_ptr<CBase> &source : getSourcesOfType(ComponentType::Splitter)) {
        splitter = std::dynamic_pointer_cast<CSplitter>(source);
        if (splitter)
            break;
    }
    if (!splitter)
        return false;
    const std::shared_ptr<CBase> self = shared_from_this();
    bool took = false;
    beginPass();
    std::shared_ptr<CCommand> command;
    while (splitter->takeCommand(command, self)) {
        took = true;
        auto data = std::dynamic_pointer_cast<CCommandScanData>(command);
        command.reset();
        if (data)
            takeBlock(data->block);
    }
    return took;
}

void CBurstStage::run()
{
    installCrashHandler(kill_Exception_handler);
    // The element stays alive for the whole burst even if the node drops it.
    const std::shared_ptr<Element> element = getElement();
    beginBurst();
    for (;;) {
        // An exception must not leave the thread: the owner would wait for
        // this burst's end for ever. Mostly an allocation that failed.
        try {
            drain();
        } catch (const std::exception &e) {
            qCritical() << Q_FUNC_INFO << getName() << "failed:" << e.what();
            setErrorCode(ktdefs::STATUSERROR_MEMORY);
            setTryStop(true);
        }
        endPass();
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (!m_again) {
            m_active = false;
            m_idle.notify_all();
            return;
        }
        m_again = false;
    }
}
