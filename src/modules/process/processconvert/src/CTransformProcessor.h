#pragma once

#include "CBase.h"
#include "CStatus.h"

#include <QThread>

#include <opencv2/core.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

class ElasticGrid;
class ElementTransform;

namespace vyx {
class ScanLineBlock;
}

// The stage of the scan transformation between the driver and the
// conversion stages: every block pushed into it is moved by the
// transformation element's motion (keeping scanner-frame blocks in their
// frame and changing only their motion, with a uniform scale folded into the
// points) and sent on to its destinations in arrival order.
class CTransformProcessor : public QThread, public CBase, public CStatusAdapter
{
public:
    CTransformProcessor();
    ~CTransformProcessor() override;

    bool compute(std::shared_ptr<CCommand> command) override;
    virtual void transform(std::shared_ptr<vyx::ScanLineBlock> block);

    // Returns once every accepted block was transformed and sent and the
    // thread has ended.
    void finishInput();

    QList<std::shared_ptr<CCommand>> outputQueue;
    std::shared_ptr<ElasticGrid> elasticGrid;

protected:
    void run() override;

private:
    void buildElasticGrid(const ElementTransform &element, const cv::Mat_<double> &e);

    // Whether a burst of the thread is running or about to start; set and
    // cleared under the node's mutex, so an accepted command is never left
    // behind by a thread that decided to end.
    bool m_running = false;
    std::mutex m_idleMutex;
    std::condition_variable m_idle;
    bool m_idleFlag = true;
};
