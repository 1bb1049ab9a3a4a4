#include "CleanTask.h"

#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

std::shared_ptr<CleanTask> CleanTask::getInstance()
{
    // A function-local static is made once even when two threads ask first.
    static const std::shared_ptr<CleanTask> instance(new CleanTask);
    return instance;
}

void CleanTask::run()
{
    runTask([this] {
        setStatus(tr("Clean up"), 0.0f, 0.0f);
        auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
        if (processable && !processable->cleanProcessed())
            setErrorCode(ktdefs::STATUSERROR_NOACCESS);
        setStatus(QString(), 0.0f, 1.0f);
    });
}
