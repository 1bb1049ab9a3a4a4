#include "PatchletMatcher.h"

#include "FeatureFindTask.h"
#include "Patchlet.h"

#include "foundation/cputimer.h"
#include "foundation/numerichelp.h"
#include "geometry/VoxelKeySet.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr double kFiveDegrees = 0.08726646259971647;
// Waiting validators beyond this hold the sampling back.
constexpr int kMaxWaitingValidators = 128;
constexpr int kMaxResults = 10;
constexpr int kSelectAttempts = 100;
constexpr double kVoxelSize = 0.3;

double clampedAcos(double c)
{
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}

cv::Vec3d unit(const cv::Vec3d &v)
{
    const double n = cv::norm(v);
    return n > 0 ? v / n : v;
}

// The voxels of the points (x, y, z rows) within r of centre. The keys are
// made on the validator's own thread: validators run one after another on the
// matcher's runner, and a worker team per small set would cost more than it
// saves.
void voxelsNear(VoxelKeySet &set, const cv::Mat &points, const double extent[3],
                const double centre[3], double r)
{
    const cv::Mat keys =
        VoxelKeySet::computeKeys(points.cols, points.ptr<double>(0), points.ptr<double>(1),
                                 points.ptr<double>(2), kVoxelSize, extent, true, 1);
    for (int i = 0; i < keys.rows; ++i) {
        qint64 key = 0;
        std::memcpy(&key, keys.ptr(i), sizeof key);
        set.keys.insert(key);
    }
    set.removeOutsideSphere(centre, r);
}

// The largest range of the points (x, y, z rows) from their scanner.
double reachOf(const cv::Mat &points)
{
    double r2 = 0;
    for (int i = 0; i < points.cols; ++i) {
        const double x = points.at<double>(0, i), y = points.at<double>(1, i),
                     z = points.at<double>(2, i);
        const double d2 = x * x + y * y + z * z;
        if (std::isfinite(d2)) {
            r2 = std::max(r2, d2);
        }
    }
    return std::sqrt(r2);
}

} // namespace

// ---------------------------------------------------------------- validators

CollisionValidator::~CollisionValidator() = default;

bool CollisionValidator::preCheck()
{
    if (motion.empty()) {
        return false;
    }
    const double tz = motion.at<double>(2, 3);
    const double t = cv::norm(motion(cv::Rect(3, 0, 1, 3)));
    if (maxHeightOffset > 0 && tz > maxHeightOffset) {
        return false;
    }
    if (maxTranslation > 0 && t > maxTranslation) {
        return false;
    }
    if (maxTilt > 0) {
        const double z =
            motion.at<double>(2, 2) / std::max(1e-300, cv::norm(motion(cv::Rect(2, 0, 1, 3))));
        if (clampedAcos(z) > maxTilt) {
            return false;
        }
    }
    return true;
}

void CollisionValidator::computeOverlap()
{
    // Each scan is compared where the other scanner reaches, not only near
    // both scanners: in a plain room the floor and the ceiling alone fill the
    // space near both positions for any turn about the vertical, and only the
    // walls farther off tell the true motion from the wrong ones. The score
    // counts both ways, so that target surfaces moved into space where the
    // source saw nothing count against the hypothesis as well.
    const double t[3] = {motion.at<double>(0, 3), motion.at<double>(1, 3), motion.at<double>(2, 3)};
    const double origin[3] = {0, 0, 0};
    const double sourceRadius = std::max(minRadius, matcher->getTargetReach());
    const double targetRadius = std::max(minRadius, matcher->getSourceReach());
    const cv::Mat_<double> extent = (cv::Mat_<double>(3, 1) << 100, 100, 100);
    const double *shift = extent.ptr<double>();
    // Patchlet points are few (one per superpixel cell): no scan-sized reserve.
    const int reserve = std::max(matcher->getSourcePoints().cols, matcher->getTargetPoints().cols);
    VoxelKeySet S(kVoxelSize, extent, reserve);
    voxelsNear(S, matcher->getSourcePoints(), shift, t, sourceRadius);
    if (S.size() <= 1) {
        return;
    }
    VoxelKeySet T(kVoxelSize, extent, reserve);
    voxelsNear(T, cv::Mat(motion * matcher->getTargetPoints()), shift, origin, targetRadius);
    if (T.size() <= 1) {
        return;
    }
    const double covered = S.overlap(T, true) * S.size() + T.overlap(S, true) * T.size();
    score = covered / double(S.size() + T.size());
}

void PairCollisionValidator::run()
{
    score = 0;
    // Both frames describe the same physical pair: a target point goes into
    // the pair's own coordinates and from there into the source scan.
    motion = sourceSet->frame * targetSet->frame.inv();
    if (preCheck()) {
        computeOverlap();
    }
    matcher->onValidatorFinished(shared_from_this());
}

// ---------------------------------------------------------------- matcher

// Runs the validators one after another on a thread of its own, in the order
// they were given, while the sampling goes on. The hand-over is a standard
// mutex, which the thread sanitizer sees, where Qt's pool hands over inside
// Qt.
class ValidatorRunner
{
public:
    ValidatorRunner() : thread([this] { loop(); }) {}
    // Runs what was given before it returns.
    ~ValidatorRunner()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        given.notify_all();
        thread.join();
    }

    void start(CollisionValidator *validator)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(validator);
        }
        given.notify_all();
    }

    // Whether every validator given has run, waiting for that at most ms
    // milliseconds, or as long as it takes below 0.
    bool waitForDone(int ms = -1)
    {
        std::unique_lock<std::mutex> lock(mutex);
        auto done = [this] { return queue.empty() && !running; };
        if (ms < 0) {
            idle.wait(lock, done);
            return true;
        }
        return idle.wait_for(lock, std::chrono::milliseconds(ms), done);
    }

    bool busy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return running || !queue.empty();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            given.wait(lock, [this] { return closing || !queue.empty(); });
            if (queue.empty())
                return;
            CollisionValidator *validator = queue.front();
            queue.pop_front();
            running = true;
            lock.unlock();
            validator->run();
            lock.lock();
            running = false;
            if (queue.empty())
                idle.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable given, idle;
    std::deque<CollisionValidator *> queue;
    bool running = false, closing = false;
    // Last, so that it starts once the members it uses are made.
    std::thread thread;
};

PatchletMatcher::PatchletMatcher() : runner(std::make_unique<ValidatorRunner>())
{}

PatchletMatcher::~PatchletMatcher()
{
    runner->waitForDone();
}

void PatchletMatcher::setPatchlets(QList<std::shared_ptr<Patchlet>> source,
                                   QList<std::shared_ptr<Patchlet>> target)
{
    sourcePatchlets = source;
    targetPatchlets = target;
    for (auto *list : {&sourcePatchlets, &targetPatchlets}) {
        for (const auto &p : *list) {
            if (p->plane.empty()) {
                FeatureFindTask::fitPlane(p, 0.002, 0.03490658503988659);
            }
        }
    }
    const QVector<double> ws = computeWeights(sourcePatchlets);
    const QVector<double> wt = computeWeights(targetPatchlets);
    sourceDistribution = std::make_shared<std::discrete_distribution<int>>(ws.begin(), ws.end());
    targetDistribution = std::make_shared<std::discrete_distribution<int>>(wt.begin(), wt.end());
}

QVector<double> PatchletMatcher::computeWeights(QList<std::shared_ptr<Patchlet>> &list)
{
    double maxArea = 0;
    for (const auto &p : list) {
        maxArea = std::max(maxArea, p->area);
    }
    QVector<double> weights;
    for (const auto &p : list) {
        double angle = 0;
        if (p->plane.total() >= 3) {
            const double n = std::sqrt(p->plane(0) * p->plane(0) + p->plane(1) * p->plane(1) +
                                       p->plane(2) * p->plane(2));
            angle = n > 0 ? clampedAcos(p->plane(2) / n) : 0.0;
        }
        const double deg5 = kFiveDegrees, deg175 = CV_PI - kFiveDegrees;
        const double u = p->area > 1 && (angle < deg5 || angle > deg175) ? 1.0 : 0.2;
        const double w = p->area > 2 && angle > deg175 ? 1.0 : 0.0;
        weights.append((maxArea > 0 ? p->area / maxArea : 0.0) + u + std::abs(std::cos(2 * angle)) +
                       w + 1);
    }
    return weights;
}

cv::Mat PatchletMatcher::buildPointMatrix(const QList<std::shared_ptr<Patchlet>> &list)
{
    int n = 0;
    for (const auto &p : list) {
        n += p->points.size();
    }
    cv::Mat m(4, n, CV_64F);
    int c = 0;
    for (const auto &p : list) {
        for (const auto &x : p->points) {
            m.at<double>(0, c) = x[0];
            m.at<double>(1, c) = x[1];
            m.at<double>(2, c) = x[2];
            m.at<double>(3, c) = 1.0;
            ++c;
        }
    }
    return m;
}

bool PatchletMatcher::addToSpace(QMap<qint64, QList<std::shared_ptr<PatchletSet>>> &space,
                                 std::shared_ptr<PatchletSet> set)
{
    const auto &list = space[set->key];
    for (const auto &other : list) {
        if (other->patchlets == set->patchlets) {
            return false;
        }
    }
    for (const auto &s : expandSet(set)) {
        space[s->key].append(s);
    }
    return true;
}

QList<std::shared_ptr<PatchletSet>>
PatchletMatcher::findCandidates(QMap<qint64, QList<std::shared_ptr<PatchletSet>>> &space,
                                std::shared_ptr<PatchletSet> set)
{
    if (!set) {
        return {};
    }
    return space.value(set->key);
}

void PatchletMatcher::onValidatorFinished(std::shared_ptr<CollisionValidator> validator)
{
    QMutexLocker lock(&mutex);
    runningValidators.remove(validator.get());
    const double best = results.isEmpty() ? 0.0 : results.lastKey();
    const double score = validator->score;
    if (best <= score && score != 0) {
        cv::printPose(cv::motion2Params(cv::invertMotion(validator->motion)),
                      QString("New Best: %1").arg(score));
    }
    if (score == 1.0) {
        setTryStop(true);
    }
    results[score] = validator;
    while (results.size() > kMaxResults) {
        results.erase(results.begin());
    }
    validatorDone.wakeAll();
}

QMap<double, std::shared_ptr<CollisionValidator>> PatchletMatcher::getResults()
{
    QMutexLocker lock(&mutex);
    return results;
}

bool PatchletMatcher::simpleMatch()
{
    TicTocHelper timer("SimpleMatcher");
    qDebug() << "Uniform Sampling: " << uniformSampling;
    rng.seed(2);
    auto run = [this](QList<std::shared_ptr<Patchlet>> &list,
                      std::shared_ptr<std::discrete_distribution<int>> distribution,
                      QMap<qint64, QList<std::shared_ptr<PatchletSet>>> &own,
                      QMap<qint64, QList<std::shared_ptr<PatchletSet>>> &other, bool isSource,
                      qint64 &count) {
        auto set = select(list, distribution);
        if (set && addToSpace(own, set)) {
            for (const auto &candidate : findCandidates(other, set)) {
                if (isSource) {
                    validate(set, candidate);
                } else {
                    validate(candidate, set);
                }
            }
            ++count;
        }
    };
    // Once per thousand sets: a count that stands still (no pair can be
    // drawn) must not fill the log.
    qint64 logged = -1;
    do {
        const qint64 sets = std::max(sourceSetCount, targetSetCount);
        if (sets % 1000 == 0 && sets != logged) {
            logged = sets;
            qDebug() << "PatchletSets: " << sourceSetCount << "/" << targetSetCount
                     << "   SpaceFill: " << sourceSpace.size() << " == " << targetSpace.size();
        }
        if (sourceSetCount < sourceSetLimit) {
            run(sourcePatchlets, sourceDistribution, sourceSpace, targetSpace, true,
                sourceSetCount);
        }
        if (targetSetCount < targetSetLimit) {
            run(targetPatchlets, targetDistribution, targetSpace, sourceSpace, false,
                targetSetCount);
        }
        {
            QMutexLocker lock(&mutex);
            while (runningValidators.size() > kMaxWaitingValidators) {
                validatorDone.wait(&mutex, 25);
            }
        }
        if (isTryStop() || std::max(sourceSetCount, targetSetCount) >= maxSets) {
            break;
        }
        if (sourceSetCount >= sourceSetLimit && targetSetCount >= targetSetLimit) {
            // Every pair of both scans is filed: nothing further can come but
            // the validators' reports, so wait for them instead of turning.
            runner->waitForDone(int(std::max(0.0, timeLimit - timer.elapsed()) * 1000));
            break;
        }
    } while (timer.elapsed() < timeLimit);
    return true;
}

// ---------------------------------------------------------------- pair matcher

bool PatchletPairMatcher::compute()
{
    {
        QMutexLocker lock(&mutex);
        results.clear();
    }
    if (sourcePoints.empty()) {
        sourcePoints = buildPointMatrix(sourcePatchlets);
    }
    if (targetPoints.empty()) {
        targetPoints = buildPointMatrix(targetPatchlets);
    }
    sourceReach = reachOf(sourcePoints);
    targetReach = reachOf(targetPoints);
    qDebug() << "Patchletmacher Patchlets S/T: " << sourcePatchlets.size()
             << targetPatchlets.size();
    qDebug() << "Patchletmacher Points    S/T: " << sourcePoints.cols << targetPoints.cols;
    if (sourcePatchlets.size() < 2 || targetPatchlets.size() < 2) {
        return false;
    }
    sourceSetCount = targetSetCount = 0;
    sourceSetLimit = binomial(sourcePatchlets.size(), 2);
    targetSetLimit = binomial(targetPatchlets.size(), 2);
    qDebug() << "SourceCloud     : " << sourcePatchlets.size() << " Poss-Comb: " << sourceSetLimit;
    qDebug() << "TargetCloud     : " << targetPatchlets.size() << " Poss-Comb: " << targetSetLimit;
    if (matchMode != 1) {
        simpleMatch();
    }
    {
        QMutexLocker lock(&mutex);
        if (!runningValidators.isEmpty()) {
            qDebug() << "Active Threads in Pool: " << runningValidators.size();
            qDebug() << "Threads: " << (runner->busy() ? 1 : 0);
        }
    }
    runner->waitForDone();
    const auto kept = getResults();
    qDebug() << "------------------------------";
    qDebug() << "Final Results PairMatcher ....";
    qDebug() << kept.keys();
    if (!kept.isEmpty()) {
        cv::printPose(cv::motion2Params(cv::invertMotion(kept.last()->motion)));
    }
    return true;
}

std::shared_ptr<PatchletSet>
PatchletPairMatcher::select(QList<std::shared_ptr<Patchlet>> &list,
                            std::shared_ptr<std::discrete_distribution<int>> distribution)
{
    const int n = list.size();
    if (n < 2) {
        return nullptr;
    }
    std::uniform_int_distribution<int> uniform(0, n - 1);
    const bool byWeight = !uniformSampling && distribution;
    for (int attempt = 0; attempt < kSelectAttempts; ++attempt) {
        const int i = byWeight ? (*distribution)(rng) : uniform(rng);
        const int j = byWeight ? (*distribution)(rng) : uniform(rng);
        if (i == j) {
            continue;
        }
        const auto &A = list[i];
        const auto &B = list[j];
        if (A->points.isEmpty() || B->points.isEmpty() || A->normals.isEmpty() ||
            B->normals.isEmpty()) {
            continue;
        }
        const cv::Vec3d pA = A->points.first(), pB = B->points.first();
        const cv::Vec3d nA = unit(A->normals.first()), nB = unit(B->normals.first());
        const cv::Vec3d d = pB - pA;
        const double distance = cv::norm(d);
        if (!(distance > 0)) {
            continue;
        }
        const cv::Vec3d dn = d / distance;
        const double angleA = clampedAcos(nA.dot(dn));
        const double angleB = clampedAcos(nB.dot(dn));
        double torsion = std::atan2(nA.dot(dn.cross(nB)), nA.cross(dn).dot(dn.cross(nB)));
        // A coordinate or normal that is not finite (a damaged scan) leaves
        // the torsion undefined, and with it the pair's key and frame.
        if (!std::isfinite(torsion)) {
            continue;
        }
        if (torsion < 0) {
            torsion += 2 * CV_PI;
        }
        // Two patches on one plane: both normals across the joining line and
        // parallel (torsion pi) or opposed (torsion 0); such a pair says
        // nothing about the rotation about the plane's normal.
        const bool flat = std::abs(std::sin(torsion)) < std::sin(kFiveDegrees) &&
                          std::abs(angleA - CV_PI / 2) < kFiveDegrees &&
                          std::abs(angleB - CV_PI / 2) < kFiveDegrees;
        if (flat) {
            continue;
        }
        // Normals that cancel, or lie along the joining line, span no frame.
        const cv::Vec3d side = dn.cross(nA + nB);
        if (cv::norm(side) < 1e-6) {
            continue;
        }
        const cv::Vec3d e1 = unit(side);
        const cv::Vec3d e3 = unit(e1.cross(dn));
        const cv::Vec3d m = (pA + pB) * 0.5;
        auto set = std::make_shared<PatchletSet>();
        set->patchlets = {A, B};
        set->distance = distance;
        set->angleA = angleA;
        set->angleB = angleB;
        set->torsion = torsion;
        set->frame = (cv::Mat_<double>(4, 4) << e1[0], dn[0], e3[0], m[0], e1[1], dn[1], e3[1],
                      m[1], e1[2], dn[2], e3[2], m[2], 0, 0, 0, 1);
        const qint64 D = qint64(std::floor(std::min(distance, 512.0) / distanceStep + 0.5));
        const qint64 a = qint64(std::floor(angleA / angleStep));
        const qint64 b = qint64(std::floor(angleB / angleStep));
        const qint64 c = qint64(std::floor(torsion / angleStep));
        set->key = ((D * 65536 + a) * 65536 + b) * 65536 + c;
        return set;
    }
    return nullptr;
}

QVector<std::shared_ptr<PatchletSet>>
PatchletPairMatcher::expandSet(std::shared_ptr<PatchletSet> set)
{
    return {set};
}

void PatchletPairMatcher::validate(std::shared_ptr<PatchletSet> source,
                                   std::shared_ptr<PatchletSet> target)
{
    auto v = std::make_shared<PairCollisionValidator>();
    v->sourceSet = source;
    v->targetSet = target;
    v->minRadius = 5.0;
    v->maxTranslation = maxTranslation;
    v->maxHeightOffset = maxHeightOffset;
    v->pairAngle = pairAngle;
    v->matcher = this;
    {
        QMutexLocker lock(&mutex);
        runningValidators.insert(v.get(), v);
    }
    runner->start(v.get());
}
