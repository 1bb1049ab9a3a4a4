#pragma once

#include "CStatus.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <opencv2/core/mat.hpp>

#include <memory>
#include <random>

class Patchlet;
class PatchletMatcher;
class ValidatorRunner;

// A pair of patchlets of one scan described by their distance and three
// angles, quantised into a key, with the pair's local frame.
class PatchletSet
{
public:
    QVector<std::shared_ptr<Patchlet>> patchlets;
    qint64 key = 0;
    double distance = 0;
    double angleA = 0;
    double angleB = 0;
    double torsion = 0;
    // Maps pair-local coordinates into the scan's coordinates.
    cv::Mat frame = cv::Mat(0, 0, CV_64F);
};

// Scores one motion hypothesis (target into source coordinates) by how much
// of each scan the other covers on a voxel grid, where the other scanner
// reaches.
class CollisionValidator : public std::enable_shared_from_this<CollisionValidator>
{
public:
    virtual ~CollisionValidator();
    virtual void run() = 0;

    // Translation, height offset and tilt of the hypothesis within limits.
    bool preCheck();
    void computeOverlap();

    PatchletMatcher *matcher = nullptr;
    std::shared_ptr<PatchletSet> sourceSet;
    std::shared_ptr<PatchletSet> targetSet;
    double minRadius = 5.0;
    double maxTranslation = 50.0;
    double maxTilt = CV_PI;
    double maxHeightOffset = 1.0;
    cv::Mat motion;
    double score = -1.0;
};

class PairCollisionValidator : public CollisionValidator
{
public:
    void run() override;

    double pairAngle = CV_PI / 2;
};

// Searches the rigid motion between two scans from their planar patchlets by
// random pairs with hashed features; the best hypotheses go to the log.
class PatchletMatcher : public CStatusAdapter
{
public:
    PatchletMatcher();
    ~PatchletMatcher() override;

    // Fits missing planes and weighs the patchlets for sampling.
    void setPatchlets(QList<std::shared_ptr<Patchlet>> source,
                      QList<std::shared_ptr<Patchlet>> target);
    // Runs the search and logs the report; false when either list has fewer
    // than two patchlets. Returns after every validator has reported.
    virtual bool compute() = 0;
    bool simpleMatch();

    virtual std::shared_ptr<PatchletSet>
    select(QList<std::shared_ptr<Patchlet>> &list,
           std::shared_ptr<std::discrete_distribution<int>> distribution) = 0;
    virtual QVector<std::shared_ptr<PatchletSet>> expandSet(std::shared_ptr<PatchletSet> set) = 0;
    virtual QList<std::shared_ptr<PatchletSet>>
    findCandidates(QMap<qint64, QList<std::shared_ptr<PatchletSet>>> &space,
                   std::shared_ptr<PatchletSet> set);
    virtual void validate(std::shared_ptr<PatchletSet> source,
                          std::shared_ptr<PatchletSet> target) = 0;

    virtual bool getUniformSampling() const { return uniformSampling; }
    virtual void setUniformSampling(bool value) { uniformSampling = value; }
    virtual int getMatchMode() const { return matchMode; }
    virtual void setMatchMode(int value) { matchMode = value; }
    virtual double getTimeLimit() const { return timeLimit; }
    virtual void setTimeLimit(double value) { timeLimit = value; }
    virtual qint64 getMaxSets() const { return maxSets; }
    virtual void setMaxSets(qint64 value) { maxSets = value; }
    virtual double getAngleStep() const { return angleStep; }
    virtual void setAngleStep(double value) { angleStep = value; }
    virtual double getDistanceStep() const { return distanceStep; }
    virtual void setDistanceStep(double value) { distanceStep = value; }
    virtual double getMaxTranslation() const { return maxTranslation; }
    virtual void setMaxTranslation(double value) { maxTranslation = value; }
    virtual double getPairAngle() const { return pairAngle; }
    virtual void setPairAngle(double value) { pairAngle = value; }
    virtual double getMaxHeightOffset() const { return maxHeightOffset; }
    virtual void setMaxHeightOffset(double value) { maxHeightOffset = value; }

    virtual void onValidatorFinished(std::shared_ptr<CollisionValidator> validator);
    virtual QVector<double> computeWeights(QList<std::shared_ptr<Patchlet>> &list);

    static cv::Mat buildPointMatrix(const QList<std::shared_ptr<Patchlet>> &list);
    // Files the set (and its expansions) under its key; false when the same
    // pair of patchlets was filed before.
    bool addToSpace(QMap<qint64, QList<std::shared_ptr<PatchletSet>>> &space,
                    std::shared_ptr<PatchletSet> set);

    // The kept hypotheses by score, at most ten (read after compute).
    QMap<double, std::shared_ptr<CollisionValidator>> getResults();
    const cv::Mat &getSourcePoints() const { return sourcePoints; }
    const cv::Mat &getTargetPoints() const { return targetPoints; }
    // Largest range of a source or target point from its own scanner (set by
    // compute).
    double getSourceReach() const { return sourceReach; }
    double getTargetReach() const { return targetReach; }

protected:
    bool uniformSampling = true;
    int matchMode = 0;
    double timeLimit = 20.0;
    qint64 maxSets = 1000000;
    double angleStep = 0.08726646259971647;
    double distanceStep = 0.5;
    double maxTranslation = 50.0;
    double pairAngle = 0.3490658503988659;
    double maxHeightOffset = 1.0;

    std::unique_ptr<ValidatorRunner> runner;
    QHash<CollisionValidator *, std::shared_ptr<CollisionValidator>> runningValidators;
    QList<std::shared_ptr<Patchlet>> sourcePatchlets;
    QList<std::shared_ptr<Patchlet>> targetPatchlets;
    std::mt19937 rng;
    std::shared_ptr<std::discrete_distribution<int>> sourceDistribution;
    std::shared_ptr<std::discrete_distribution<int>> targetDistribution;
    cv::Mat sourcePoints;
    cv::Mat targetPoints;
    double sourceReach = 0;
    double targetReach = 0;
    QMutex mutex;
    // Signalled whenever a validator has reported.
    QWaitCondition validatorDone;
    QMap<qint64, QList<std::shared_ptr<PatchletSet>>> sourceSpace;
    QMap<qint64, QList<std::shared_ptr<PatchletSet>>> targetSpace;
    qint64 sourceSetLimit = 1000;
    qint64 targetSetLimit = 1000;
    qint64 sourceSetCount = 0;
    qint64 targetSetCount = 0;
    QMap<double, std::shared_ptr<CollisionValidator>> results;
};

class PatchletPairMatcher : public PatchletMatcher
{
public:
    bool compute() override;
    std::shared_ptr<PatchletSet>
    select(QList<std::shared_ptr<Patchlet>> &list,
           std::shared_ptr<std::discrete_distribution<int>> distribution) override;
    QVector<std::shared_ptr<PatchletSet>> expandSet(std::shared_ptr<PatchletSet> set) override;
    void validate(std::shared_ptr<PatchletSet> source,
                  std::shared_ptr<PatchletSet> target) override;
};
