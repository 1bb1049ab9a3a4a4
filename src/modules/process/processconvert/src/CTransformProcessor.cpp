/*
 * Moves scan blocks by a transformation element's motion on a thread that runs in bursts.
 * compute() queues a command and starts the thread if none is running; run() takes the commands in
 * order, lets transform() change their blocks and sends them on through outputQueue. transform()
 * either updates the block's matrix or rewrites its coordinates, with an elastic grid built on
 * first need. finishInput() belongs after the last compute(), as it waits for the burst to end.
 */
#include "CTransformProcessor.h"

#include "CCommand.h"
#include "CCommandScanData.h"
#include "VYXchunk.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementTransform.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "geometry/ElasticGrid.h"

#include <QDebug>

#include <cmath>

#include <opencv2/core/utility.hpp>

CTransformProcessor::CTransformProcessor() : CBase(ComponentType::Stage)
{}

CTransformProcessor::~CTransformProcessor()
{
    wait();
}

bool CTransformProcessor::compute(std::shared_ptr<CCommand> command)
{
    bool start = false;
    {
        QMutexLocker lock(&mutex);
        // Other commands are neither queued nor passed on, though they can still start a burst,
        // which ends once both queues are empty.
        if (std::dynamic_pointer_cast<CCommandScanData>(command))
            queue.append(command);
        if (!m_running) {
            m_running = true;
            start = true;
        }
    }
    if (start) {
        {
            std::lock_guard<std::mutex> idle(m_idleMutex);
            m_idleFlag = false;
        }
        // The previous burst has decided to end; let its thread return.
        wait();
        QThread::start(QThread::InheritPriority);
    }
    return true;
}

void CTransformProcessor::finishInput()
{
    std::unique_lock<std::mutex> lock(m_idleMutex);
    m_idle.wait(lock, [this] { return m_idleFlag; });
    lock.unlock();
    // The flag goes up just before run() returns, so the thread itself must still be waited for.
    wait();
}

void CTransformProcessor::run()
{
    installCrashHandler(kill_Exception_handler);
    for (;;) {
        std::shared_ptr<CCommand> taken;
        {
            QMutexLocker lock(&mutex);
            if (!queue.isEmpty())
                taken = queue.takeFirst();
        }
        if (taken) {
            notifySourcesOfRoom();
            if (auto data = std::dynamic_pointer_cast<CCommandScanData>(taken))
                transform(data->block);
            // Appended even if transform() returned early: without an element or after a stop,
            // blocks pass on unchanged.
            outputQueue.append(taken);
        }
        bool sent = false;
        if (!outputQueue.isEmpty()) {
            // Read before the room check, so that room reported between the check and the wait
            // shows as a changed count and is not slept through.
            const quint64 seen = activityCount();
            if (destinationsHaveRoom()) {
                std::shared_ptr<CCommand> next = outputQueue.takeFirst();
                send(next);
                sent = true;
            } else if (!taken) {
                // Waits for a destination to report room (or a new command).
                waitForActivity(seen, 50);
            }
        }
        if (!taken && !sent && outputQueue.isEmpty()) {
            // The last look at the queue and the clearing of m_running share one lock: compute()
            // either appends in time to be seen here or finds the flag down and starts a new
            // burst.
            QMutexLocker lock(&mutex);
            if (queue.isEmpty()) {
                m_running = false;
                break;
            }
        }
    }
    std::lock_guard<std::mutex> idle(m_idleMutex);
    m_idleFlag = true;
    m_idle.notify_all();
}

void CTransformProcessor::transform(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = std::dynamic_pointer_cast<ElementTransform>(getElement());
    if (!block || !element || isTryStop())
        return;
    const int type = element->getTransformType();
    cv::Mat_<double> e = cv::Mat_<double>::eye(4, 4);
    const cv::Mat m = element->getMotion();
    if (m.rows == 4 && m.cols == 4)
        m.convertTo(e, CV_64F);
    double s = 1.0;
    if (type == ElementTransform::T3DS) {
        // The length of the first column is taken as the scale of all three axes. With 2 on the
        // diagonal, s is 2 and the upper 3x3 part becomes the identity; the translation stays. A
        // zero column leaves e alone and s at 1.
        s = std::sqrt(e(0, 0) * e(0, 0) + e(1, 0) * e(1, 0) + e(2, 0) * e(2, 0));
        if (s > 0)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    e(r, c) /= s;
        else
            s = 1.0;
    }
    cv::Mat_<double> motion = cv::Mat_<double>::eye(4, 4);
    if (block->motion.rows == 4 && block->motion.cols == 4)
        motion = block->motion.clone();
    // Scaling the points and the block's own shift replaces a scale in the matrix. Without
    // rotation, with s 2, a point at 1, a block shift of 10 and an element shift of 5, both ways
    // give 27: 2 * (1 + 10) + 5 and 2 + 20 + 5.
    if (block->isOrigin && type <= ElementTransform::T3DS) {
        if (type == ElementTransform::T3DS) {
            block->X *= s;
            block->Y *= s;
            block->Z *= s;
            for (int r = 0; r < 3; ++r)
                motion(r, 3) *= s;
        }
        block->motion = cv::Mat_<double>(e * motion);
        return;
    }
    // Into project coordinates: the element's full motion (with its scale)
    // applied to every cell, then the elastic correction.
    if (!elasticGrid && type >= ElementTransform::T2DNL && type <= ElementTransform::T3DNL)
        buildElasticGrid(*element, e);
    // Puts back the scale divided out above; it is 1 for types other than T3DS.
    cv::Mat_<double> scaled = e.clone();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            scaled(r, c) *= s;
    const cv::Mat_<double> applied = cv::Mat_<double>(scaled * motion);
    cv::Mat points;
    block->getXYZTransformed(points, applied, false);
    const int n = int(block->X.total());
    // A mask of another size is ignored and every cell is warped. With a mask, invalid cells keep
    // their old coordinates, while the branch without a grid rewrites them too.
    const bool masked = block->valid.total() == size_t(n);
    double *xs = block->X.ptr<double>(), *ys = block->Y.ptr<double>(), *zs = block->Z.ptr<double>();
    if (elasticGrid) {
        TicTocHelper timer(QStringLiteral("Elastic %1").arg(n));
        const ElasticGrid &grid = *elasticGrid;
        const uchar *valid = masked ? block->valid.ptr<uchar>() : nullptr;
        // Disjoint cells per range; the grid is only read.
        cv::parallel_for_(cv::Range(0, n), [&](const cv::Range &range) {
            for (int i = range.start; i < range.end; ++i) {
                if (valid && !valid[i])
                    continue;
                grid.warpPoint(points.at<double>(0, i), points.at<double>(1, i),
                               points.at<double>(2, i), xs[i], ys[i], zs[i]);
            }
        });
    } else {
        for (int i = 0; i < n; ++i) {
            xs[i] = points.at<double>(0, i);
            ys[i] = points.at<double>(1, i);
            zs[i] = points.at<double>(2, i);
        }
    }
    // The coordinates now contain the motion; keeping the old matrix would apply it twice.
    block->motion = cv::Mat_<double>::eye(4, 4);
    block->isOrigin = false;
}

void CTransformProcessor::buildElasticGrid(const ElementTransform &element,
                                           const cv::Mat_<double> &e)
{
    // Pairs by position; lists of different lengths pair their first
    // entries, and without pairs the motion alone applies.
    const int n = int(std::min(element.targetPoints.size(), element.sourcePoints.size()));
    if (n == 0)
        return;
    const bool flat = element.getTransformType() == ElementTransform::T2DNL;
    cv::Mat_<double> target(4, n), source(4, n);
    // Gives a homogeneous column from a row or column vector. Values past the third are ignored,
    // missing ones stay 0.
    auto positionOf = [flat](const cv::Mat &m) {
        cv::Mat_<double> p = (cv::Mat_<double>(4, 1) << 0, 0, 0, 1);
        cv::Mat d;
        if (!m.empty())
            m.reshape(1, int(m.total())).convertTo(d, CV_64F);
        for (int k = 0; k < 3 && k < d.rows; ++k)
            p(k) = d.at<double>(k);
        if (flat)
            p(2) = 0;
        return p;
    };
    for (int i = 0; i < n; ++i) {
        positionOf(element.targetPoints[i]).copyTo(target.col(i));
        positionOf(element.sourcePoints[i]).copyTo(source.col(i));
    }
    auto grid = std::make_shared<ElasticGrid>();
    grid->setInfluence(element.getNLInfluence());
    grid->setLengthWeight(element.getNLLengthInfluence());
    grid->setSmoothing(element.getNLSmoothing());
    // The sources are moved by e first because warpPoint() gets points that already carry the
    // motion, so the grid covers only what remains. If setData() refuses, the motion alone applies
    // and the next block tries again.
    if (grid->setData(cv::Mat(e * source), target))
        elasticGrid = grid;
}
