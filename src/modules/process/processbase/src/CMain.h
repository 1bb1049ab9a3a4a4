#pragma once

#include "CBase.h"
#include "CStatus.h"

// The graph driver: runs on the task's thread, starts the scan provider, queues
// the blocks it sends and forwards them as fast as the next node has room.
class CMain : public CBase, public CStatusAdapter
{
public:
    CMain();

    bool compute(std::shared_ptr<CCommand> command) override;
    void setTryStop(bool stop) override;

    // Drives the graph until the provider has ended and every queued block was
    // handed on (or dropped after a stop); false when there is no provider.
    bool process();
};
