#pragma once

#include "CBase.h"

// Keeps the blocks its feeder sends and wakes its destinations, the stages,
// which pull the blocks on their own threads with takeCommand.
class CSplitter : public CBase
{
public:
    CSplitter();

    bool hasRoom() override;
    bool compute(std::shared_ptr<CCommand> command) override;
    // Hands out one queued command; false when there is none for requester.
    virtual bool takeCommand(std::shared_ptr<CCommand> &out, std::shared_ptr<CBase> requester);

    // 0 first in first out, 1 last in first out, 2 random pick with a queue
    // capacity that grows while memory is ample.
    int mode = 0;

protected:
    void wakeDestinations();
};
