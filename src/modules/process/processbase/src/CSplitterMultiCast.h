#pragma once

#include "CSplitter.h"

// Hands every block to every destination, each at its own pace.
class CSplitterMultiCast : public CSplitter
{
public:
    CSplitterMultiCast();

    bool hasRoom() override;
    bool compute(std::shared_ptr<CCommand> command) override;
    bool takeCommand(std::shared_ptr<CCommand> &out, std::shared_ptr<CBase> requester) override;

    // One queue per destination, in the order of the destinations; made at
    // the first compute.
    QList<QList<std::shared_ptr<CCommand>>> queues;
};
