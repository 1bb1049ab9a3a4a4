#pragma once

#include "CStatus.h"
#include "ScanRangeImage.h"
#include "SearchOptions.h"
#include "foundation/MemChangeAdapter.h"

#include <QList>
#include <QSet>
#include <QString>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Element;
class ElementFeature;
class ElementScan;
class ObservedRegion;
class SearchTriangle;

// Scans (and possibly the geodetic points) whose relative poses are fixed,
// with all their features in one common frame: the unit the constellation
// search joins. The status part carries the stop request while the group takes
// part in a search.
class SearchGroup : public MemChangeAdapter, public CStatusAdapter
{
public:
    // Status bits of features and geodetic points.
    static constexpr int FeatureUnused = 0x1;
    static constexpr int FeatureDisabled = 0x2;
    static constexpr int FeatureManual = 0x4;

    // Whether the feature's name was given by hand; false for none.
    static bool isManual(const std::shared_ptr<ElementFeature> &feature);

    SearchGroup();
    ~SearchGroup() override;

    virtual void print(bool verbose);

    virtual int getChanged() const { return changed; }
    virtual void setChanged(int value) { changed = value; }
    virtual int getFeatureMapping() const { return featureMapping; }
    virtual void setFeatureMapping(int value) { featureMapping = value; }
    virtual double getDistanceFactor() const { return distanceFactor; }
    virtual void setDistanceFactor(double value) { distanceFactor = value; }
    virtual int getThreads() const { return threads; }
    virtual void setThreads(int value) { threads = value; }
    virtual int getGroupId() const { return groupId; }
    virtual void setGroupId(int value) { groupId = value; }
    virtual QList<std::shared_ptr<Element>> getElements() const { return elements; }
    virtual void setElements(QList<std::shared_ptr<Element>> value) { elements = value; }
    virtual bool getVerbose() const { return verbose; }
    virtual void setVerbose(bool value) { verbose = value; }
    virtual QList<std::shared_ptr<ElementFeature>> getFeatures() const { return features; }
    virtual void setFeatures(QList<std::shared_ptr<ElementFeature>> value) { features = value; }

    // The scan's features by kind, then local position, then name: whatever
    // depends on the order of features (their numbering, which of two
    // equally good candidates comes first) then depends on the scan's
    // geometry, not on the order in which it happens to list them.
    static QList<std::shared_ptr<ElementFeature>>
    orderedFeatures(const std::shared_ptr<ElementScan> &scan);

    // A scan (with its features, placed by its pose) or a geodetic point.
    void addElement(std::shared_ptr<Element> element);
    // Moves scans and features together; refused for a group holding geodetic
    // points, which are fixed in project coordinates.
    void moveGroup(cv::Mat_<double> motion);
    void countElements(int &scans, int &geodetics) const;
    bool containsType(int typeId) const;
    // Holds a geodetic point or the origin scan: fixes the frame of its cluster.
    bool isDatum() const { return datumElement() != nullptr; }
    // The last geodetic point or origin scan listed; null for none.
    const Element *datumElement() const;
    void setScansUsed(bool used);
    // Whether every scan has at least three features shared with others.
    bool checkIntegrity();
    void computeResiduals();

    // Joins other's scans and features into this group and names the
    // corresponding features alike; other itself stays as it was.
    void addGroup(std::shared_ptr<SearchGroup> other, std::shared_ptr<SearchTriangle> triangle);

    // ---- Feature selection ----
    // One feature per name, sorted by name: a manual one when there is one,
    // otherwise the most accurate.
    QList<std::shared_ptr<ElementFeature>> getUniqueFeatures() const;
    QList<std::shared_ptr<ElementFeature>> getManualFeatures() const;
    int countCommonManualFeatures(std::shared_ptr<SearchGroup> other) const;
    // Whether motion (other's frame into this one) puts a manual feature of
    // other farther than sqrt(toleranceSq) from its namesake here.
    bool isManualConflict(std::shared_ptr<SearchGroup> other, cv::Mat_<double> motion,
                          double toleranceSq) const;
    static cv::Mat_<double> getAccuracies(QList<std::shared_ptr<ElementFeature>> features);
    static bool checkFeatureMapping(std::shared_ptr<Element> a, std::shared_ptr<Element> b,
                                    int mask);
    // The same test on two type ids; features of one type always pair, the
    // walk's answer for nearly every pair it tests.
    static bool checkFeatureMapping(int typeA, int typeB, int mask)
    {
        return typeA == typeB || mappedAcrossTypes(typeA, typeB, mask);
    }
    static bool mappedAcrossTypes(int typeA, int typeB, int mask);

    // ---- Triangle searches ----
    // A board's unit normal in its group's frame (its scan's pose turns the
    // normal the board holds in scan coordinates); zero for a feature that
    // is no board or holds no normal.
    static cv::Vec3d boardNormal(const std::shared_ptr<ElementFeature> &feature);

    // Drops the candidates that are implausible, contradict a manual name or
    // have fewer than minSupport agreeing features beyond their corners,
    // costs the others and sorts them best first; returns the largest
    // feature overlap among the triangles validated in this call.
    int reValidate(std::shared_ptr<SearchGroup> partner,
                   QList<std::shared_ptr<SearchTriangle>> &triangles, double distanceFactor,
                   double leveling, int minSupport = SearchOptions::kMinSupport);
    QList<std::shared_ptr<SearchTriangle>> findManualDirect(std::shared_ptr<SearchGroup> partner,
                                                            double distanceFactor, double leveling,
                                                            double weakAngle, int breakOverlap);
    // Empty, with ambiguous set, also when another hypothesis explains the
    // features nearly as well as the best one. Once a candidate explains
    // breakOverlap features the search still walks every candidate, to meet
    // any such rival, but validates only those that are not a hypothesis met
    // before. The result is the same for any number of threads and any order
    // of the features.
    QList<std::shared_ptr<SearchTriangle>> searchBestFitBucket(std::shared_ptr<SearchGroup> partner,
                                                               double distanceFactor,
                                                               double leveling, double weakAngle,
                                                               int breakOverlap,
                                                               bool *ambiguous = nullptr);
    // The names of the features a search takes its triangles' corners from,
    // its own group's and the partner's; every feature still counts for the
    // support of what they find.
    struct Focus
    {
        QSet<QString> own, partner;
    };
    // The same search on the given number of workers instead of the group's
    // threads (the cluster merge runs several searches side by side); rival,
    // when given, receives the rival of an ambiguous outcome, or the best of
    // the candidates where every one is refuted. A candidate
    // whose motion brings more features where the other group's scans saw
    // nothing than it matches, or puts two scans on one spot from which one
    // saw two features or more where the other looked and saw nothing, is
    // refuted: never the result, still a rival. motions, when given,
    // receives one triangle of every motion that agrees on four features or
    // more, the chosen one first and the refuted ones (flagged) last,
    // whatever the outcome.
    // walked, when given, is told on the calling thread which share of the
    // walk is done. focus, when given, names the only features the
    // triangles' corners are taken from. repeatedWithin, when given, holds
    // the features a shift lays on others of their own scan: a candidate
    // whose six corners are all such features and whose three pairs a motion
    // met before agrees on is that motion again, passed over before the
    // break as every known one is after it. examined, when given, receives
    // the candidate motions the search examined, the same on any number of
    // workers. explanations, when given, receives the two motions an
    // ambiguous outcome stands between, the one that pairs the most beyond
    // the pattern first, each with the places of its pairs.
    QList<std::shared_ptr<SearchTriangle>> searchBestFitBucket(
        std::shared_ptr<SearchGroup> partner, double distanceFactor, double leveling,
        double weakAngle, int breakOverlap, bool *ambiguous, int workers,
        std::shared_ptr<SearchTriangle> *rival = nullptr,
        QList<std::shared_ptr<SearchTriangle>> *motions = nullptr,
        const std::function<void(double)> &walked = nullptr, const Focus *focus = nullptr,
        const QSet<const ElementFeature *> *repeatedWithin = nullptr, qint64 *examined = nullptr,
        QList<std::shared_ptr<SearchTriangle>> *explanations = nullptr);

    // Where the group's scans looked, made again only when a scan has been
    // added, has left or stands elsewhere since the last call: every search
    // of a round asks for it. Safe to call from several threads.
    std::shared_ptr<const ObservedRegion> observedRegion() const;
    // The range images of the scans whose points the project holds, read
    // once for a whole search and shared by its groups; null for none.
    void setRangeImages(std::shared_ptr<const ScanRangeImage::Set> images);
    std::shared_ptr<const ScanRangeImage::Set> getRangeImages() const { return rangeImages; }

    // A stored position as a 4x1 CV_64F homogeneous point (w = 1 added to
    // three values); empty for anything else.
    static cv::Mat_<double> toHomogeneous(const cv::Mat &position);
    // A scan's pose as a 4x4 CV_64F motion into its group; empty where it
    // holds none.
    static cv::Mat_<double> poseOf(const ElementScan &scan);

    // Candidate triangle pairs formed by the best-fit searches of this
    // process so far (for benchmarks).
    static qint64 examinedCandidates();

    // The bucket of a feature pair of distance d for the bucket width w; every
    // pair shares bucket 0 when w is 0.
    static unsigned int distanceKey(double d, double w);

    // The distances among the group's features that a best-fit search walks,
    // kept from one search to the next while the features stand where they
    // stood (defined where the search is).
    struct FeatureDistances;

protected:
    int changed = 0;
    int featureMapping = 255;
    double distanceFactor = 5.0;
    int threads;
    int groupId = 0;
    QList<std::shared_ptr<Element>> elements;
    bool verbose = false;
    QList<std::shared_ptr<ElementFeature>> features;

private:
    std::shared_ptr<const ScanRangeImage::Set> rangeImages;
    mutable std::mutex regionLock;
    mutable std::shared_ptr<const ObservedRegion> region;
    // What region was made for: each scan, its pose and its feature count.
    // The scans are held, so that no other one takes the place of one gone.
    mutable std::vector<std::shared_ptr<Element>> regionScans;
    mutable std::vector<double> regionPoses;
    mutable std::mutex distancesLock;
    mutable std::shared_ptr<const FeatureDistances> distances;

    // The distances for these positions and variances, made again only when
    // either differs from what the kept ones were made for. Safe to call from
    // several threads.
    std::shared_ptr<const FeatureDistances> featureDistances(const QList<cv::Mat_<double>> &pos,
                                                             const cv::Mat_<double> &var) const;
};
