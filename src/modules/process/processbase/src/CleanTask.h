#pragma once

#include "BaseProcessTask.h"

// Deletes the output files that an element produced.
class CleanTask : public BaseProcessTask
{
    Q_OBJECT

public:
    static std::shared_ptr<CleanTask> getInstance();

protected:
    void run() override;

private:
    CleanTask() = default;
};
