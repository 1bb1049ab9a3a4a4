#include <gtest/gtest.h>

#include "CImgCache.h"
#include "FeatureFindTask.h"
#include "FeatureJobFixture.h"
#include "LayerFixture.h"
#include "PanoScene.h"
#include "TestSupport.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <QDir>
#include <QFile>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr double kNotFitted = 1.6179238213760842e308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using layerfixture::newCache;

using featurejob::newJob;
using featurejob::runJob;

// ---------------------------------------------------------------- job checks

struct JobCase
{
    const char *name;
    int kind; // 0 a scan element, 1 a job without scan, 2 a scan without data
    quint32 code;
};

class JobChecks : public ::testing::TestWithParam<JobCase>
{
};

TEST_P(JobChecks, EndWithStatusAndLeaveTaskClean)
{
    const JobCase &p = GetParam();
    auto config = ConfigFileHandler::getInstance();
    config->setDouble("RegisterScanPointStd", 0.004);
    config->setDouble("RegisterSphereCorrelationThreshold", 0.8);
    auto scan = std::make_shared<ElementScan>();
    std::shared_ptr<Element> element = scan;
    if (p.kind == 1)
        element = newJob(nullptr, true, true);
    else if (p.kind == 2)
        element = newJob(scan, true, true);
    runJob(element);
    auto task = FeatureFindTask::getInstance();
    EXPECT_EQ(task->getErrorCode(), p.code);
    // The settings are read before the element is looked at.
    EXPECT_DOUBLE_EQ(task->getSpherePointsSigma(), 0.004);
    EXPECT_DOUBLE_EQ(task->getCorrelationThreshold(), 0.8);
    EXPECT_FALSE(task->getElement());
    EXPECT_FALSE(task->getImgCache());
    config->setDouble("RegisterScanPointStd", 0.0025);
    config->setDouble("RegisterSphereCorrelationThreshold", 0.85);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, JobChecks,
    ::testing::Values(JobCase{"scanElement", 0, ktdefs::STATUSERROR_NOTSUPPORTED},
                      JobCase{"jobWithoutScan", 1, ktdefs::STATUSERROR_NOTSUPPORTED},
                      JobCase{"scanWithoutPoints", 2, ktdefs::STATUSERROR_NOSCANDATA}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FeatureFindJob, NothingAskedStillMakesDistancesOfGivenCache)
{
    panoscene::Scene scene;
    scene.spheres = {{panoscene::place(5, 10, 0), 0.0725}};
    auto scan = panoscene::makeScan(scene);
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    auto job = newJob(scan, false, false);
    runJob(job, cache);
    auto task = FeatureFindTask::getInstance();
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(cache->hasLayer(ktdefs::TCL_PANODEPTH));
    EXPECT_TRUE(job->foundFeatures.isEmpty());
    EXPECT_TRUE(scan->getChildList().isEmpty());
    EXPECT_FALSE(task->getImgCache());
}

// Follows the task's status texts and asks it to stop at one of them.
class StopAt : public CStatusAdapter
{
public:
    explicit StopAt(QString text) : m_text(std::move(text)) {}
    void setStatus(QString text, float progress, float total) override
    {
        CStatusAdapter::setStatus(text, progress, total);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            texts << text;
        }
        if (text == m_text)
            FeatureFindTask::getInstance()->setTryStop(true);
    }
    QStringList seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return texts;
    }

private:
    QString m_text;
    std::mutex m_mutex;
    QStringList texts;
};

TEST(FeatureFindJob, StopDuringDistancesSkipsSearches)
{
    panoscene::Scene scene;
    scene.spheres = {{panoscene::place(5, 10, 0), 0.0725}};
    auto scan = panoscene::makeScan(scene);
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    auto job = newJob(scan, true, true);
    job->setSearchRadii({0.0725});
    StopAt observer(QStringLiteral("Depth computation"));
    observer.addSlave(FeatureFindTask::getInstance().get());
    runJob(job, cache);
    CStatusAdapter::detach(&observer, nullptr);
    EXPECT_EQ(FeatureFindTask::getInstance()->getErrorCode(), quint32(ktdefs::JOB_INTERRUPTED));
    const QStringList texts = observer.seen();
    // A cache handed over with points is not imported again.
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first(), QStringLiteral("Depth computation"));
    EXPECT_FALSE(texts.contains(QStringLiteral("Find Features")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Find candidates")));
    EXPECT_TRUE(job->foundFeatures.isEmpty());
    EXPECT_TRUE(scan->getChildList().isEmpty());
    EXPECT_FALSE(FeatureFindTask::getInstance()->isTryStop());
}

// A room with one sphere and one board, for the job's ways out.
panoscene::Scene sphereAndBoardRoom()
{
    panoscene::Scene scene;
    scene.cols = 1200;
    scene.full = true;
    scene.roomMin = {-6, -5, -1.6};
    scene.roomMax = {6, 5, 3.0};
    scene.spheres = {{panoscene::place(3, 10, 0), 0.0725}};
    scene.boards = {{panoscene::place(3, 100, -10), 0.2}};
    return scene;
}

// The plane path and the target candidates run beside the sphere search; a
// stop during that search must still leave the scan without targets and
// planes, and the job must wait for its helpers before it cleans up.
TEST(FeatureFindJob, StopDuringSpheresAttachesNothing)
{
    const panoscene::Scene scene = sphereAndBoardRoom();
    auto scan = panoscene::makeScan(scene);
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    auto job = newJob(scan, true, true);
    job->setSearchPlanes(true);
    job->setSearchRadii({0.0725});
    StopAt observer(QStringLiteral("Find Features"));
    observer.addSlave(FeatureFindTask::getInstance().get());
    runJob(job, cache);
    CStatusAdapter::detach(&observer, nullptr);
    EXPECT_EQ(FeatureFindTask::getInstance()->getErrorCode(), quint32(ktdefs::JOB_INTERRUPTED));
    EXPECT_TRUE(observer.seen().contains(QStringLiteral("Find Features")));
    EXPECT_TRUE(scan->getChildList().isEmpty());
    EXPECT_FALSE(FeatureFindTask::getInstance()->getImgCache());
    EXPECT_FALSE(FeatureFindTask::getInstance()->isTryStop());
}

struct FaultCase
{
    const char *name;
    quint32 before; // the code the cache carries when the job gets it
    // A tile of points swapped out under a budget whose file then went,
    // instead of a tile of reflectance held by someone else.
    bool lostSwapFile;
};

class FeatureFindFault : public ::testing::TestWithParam<FaultCase>
{
};

// A tile of the scan that cannot be read leaves its area unsearched, or
// searched in zeros: the job fails and attaches nothing, instead of ending
// as done without the features there; also on a cache that failed the same
// way before.
TEST_P(FeatureFindFault, TileThatCannotBeReadFailsTheJob)
{
    const FaultCase &c = GetParam();
    const panoscene::Scene scene = sphereAndBoardRoom();
    auto scan = panoscene::makeScan(scene);
    auto cache = newCache();
    if (c.lostSwapFile)
        cache->setTileBudget(qint64(1) << 20);
    ASSERT_TRUE(panoscene::render(scene, *cache));
    cache->setErrorCode(c.before);
    cache->setRequestTimeout(50);
    if (c.lostSwapFile) {
        const QStringList files =
            QDir(cache->getTempPath())
                .entryList({QString::number(ktdefs::TCL_PANOPOINTS) + QStringLiteral("_*.tmp")},
                           QDir::Files);
        ASSERT_FALSE(files.isEmpty());
        ASSERT_TRUE(QFile::remove(cache->getTempPath() + QLatin1Char('/') + files.first()));
    } else {
        // Held by someone else for the whole job.
        ASSERT_TRUE(cache->requestTile(0, 0, ktdefs::TCL_PANOREFLECTION, CV_8U));
    }
    auto job = newJob(scan, true, true);
    job->setSearchPlanes(true);
    job->setSearchRadii({0.0725});
    runJob(job, cache);
    if (!c.lostSwapFile)
        cache->freeTile(0, 0, ktdefs::TCL_PANOREFLECTION);
    EXPECT_EQ(FeatureFindTask::getInstance()->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    EXPECT_TRUE(job->foundFeatures.isEmpty());
    EXPECT_TRUE(scan->getChildList().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Caches, FeatureFindFault,
                         ::testing::Values(FaultCase{"fresh", 0, false},
                                           FaultCase{"failedBefore",
                                                     quint32(ktdefs::STATUSERROR_FETCH), false},
                                           FaultCase{"lostSwapFile", 0, true}),
                         vyxtest::CaseName());

// What a job found, in order: each child of the scan (type, position and,
// for a plane, its outline) and then each sphere left to attach.
std::vector<double> foundFeatures(const ElementScan &scan, const ElementFeatureFind &job)
{
    std::vector<double> v;
    auto add = [&v](const cv::Mat &m) {
        cv::Mat d;
        if (!m.empty())
            m.reshape(1, int(m.total())).convertTo(d, CV_64F);
        for (int i = 0; i < d.rows; ++i)
            v.push_back(d.at<double>(i));
    };
    for (const std::shared_ptr<Element> &e : scan.getChildren(ElementType::Abstract, false)) {
        auto feature = std::dynamic_pointer_cast<ElementFeature>(e);
        if (!feature)
            continue;
        v.push_back(e->getType());
        add(feature->getPosition());
        if (auto plane = std::dynamic_pointer_cast<ElementPlaneFeature>(e))
            for (const QPointF &p : plane->getPolygon())
                v.insert(v.end(), {p.x(), p.y()});
    }
    for (const std::shared_ptr<ElementFeature> &f : job.foundFeatures)
        add(f->getPosition());
    return v;
}

// The features do not depend on how much of the scan the cache may hold
// (a tile budget so small that every tile let go is swapped out and read
// back, and one with room for the cell graph beside the target search) nor
// on the number of threads.
TEST(FeatureFindJob, SameFeaturesForAnyTileBudgetAndThreadCount)
{
    const panoscene::Scene scene = sphereAndBoardRoom();
    ConfigFileHandler::getInstance()->setDouble("RegisterSearchPlanesMinimumArea", 1.0);
    std::vector<double> first;
    for (const qint64 budget : {qint64(0), qint64(1) << 20, qint64(8) << 20})
        for (const int threads : {1, 4}) {
            auto scan = panoscene::makeScan(scene);
            auto cache = newCache();
            cache->setTileBudget(budget);
            ASSERT_TRUE(panoscene::render(scene, *cache));
            auto job = newJob(scan, true, true);
            job->setSearchPlanes(true);
            job->setSearchRadii({0.0725});
            runJob(job, cache, threads);
            ASSERT_EQ(FeatureFindTask::getInstance()->getErrorCode(),
                      quint32(ktdefs::STATUSERROR_NONE));
            const std::vector<double> found = foundFeatures(*scan, *job);
            if (first.empty()) {
                // A sphere, a target and planes: the comparison has something to compare.
                ASSERT_EQ(job->foundFeatures.size(), 1);
                ASSERT_GE(scan->getChildren(ElementType::Abstract, false).size(), 2);
                first = found;
                continue;
            }
            EXPECT_EQ(found, first) << "budget " << budget << ", " << threads << " threads";
        }
}

// The same scan cut into tiles of another size: the scan's own pixels,
// copied, not rendered again (the rendering's noise is drawn tile by tile).
std::shared_ptr<CImgCache> retiled(CImgCache &from, const panoscene::Scene &scene, int tile)
{
    auto cache = newCache();
    for (const quint64 layer :
         {ktdefs::TCL_PANOPOINTS, ktdefs::TCL_PANOVALID, ktdefs::TCL_PANOREFLECTION})
        layerfixture::writeLayer(
            *cache, layer, layerfixture::readLayer(from, layer, scene.rows(), scene.cols), tile);
    return cache;
}

TEST(FeatureFindJob, SameFeaturesForAnyTileSize)
{
    // Fine enough for boards at 3 m; a sphere and boards on the corners of
    // tiles of 128 and 256 pixels, where a search cut at the tiles sees
    // them in pieces (column c at azimuth (c + 0.5) 360 / 2400, row r at
    // elevation 90 - (r + 0.5) 180 / 1200).
    panoscene::Scene scene = sphereAndBoardRoom();
    scene.cols = 2400;
    scene.spheres << panoscene::Sphere{panoscene::place(3, 192.075, -6.075), 0.0725};
    scene.boards << panoscene::Board{panoscene::place(3, 115.275, 13.125), 0.2}
                 << panoscene::Board{panoscene::place(3, 230.475, 32.325), 0.2};
    auto rendered = newCache();
    ASSERT_TRUE(panoscene::render(scene, *rendered));
    ConfigFileHandler::getInstance()->setDouble("RegisterSearchPlanesMinimumArea", 1.0);
    std::vector<double> first;
    for (const int tile : {256, 128, 512}) {
        auto scan = panoscene::makeScan(scene);
        auto cache = retiled(*rendered, scene, tile);
        auto job = newJob(scan, true, true);
        job->setSearchPlanes(true);
        job->setSearchRadii({0.0725});
        runJob(job, cache, 3);
        ASSERT_EQ(FeatureFindTask::getInstance()->getErrorCode(),
                  quint32(ktdefs::STATUSERROR_NONE));
        const std::vector<double> found = foundFeatures(*scan, *job);
        if (first.empty()) {
            // Every kind, or the comparison proves little.
            ASSERT_EQ(job->foundFeatures.size(), 2);
            ASSERT_EQ(scan->getChildren(ElementType::TargetFeature, false).size(), 3);
            ASSERT_GE(scan->getChildren(ElementType::PlaneFeature, false).size(), 1);
            first = found;
            continue;
        }
        EXPECT_EQ(found, first) << "tiles of " << tile;
    }
}

// ---------------------------------------------------------------- sphere search

// Independent centre: x^2 + y^2 + z^2 + D x + E y + F z + G = 0 in least
// squares, radius free.
cv::Vec3d algebraicCentre(const cv::Mat &X)
{
    cv::Mat A(X.cols, 4, CV_64F), b(X.cols, 1, CV_64F);
    for (int i = 0; i < X.cols; ++i) {
        const double x = X.at<double>(0, i), y = X.at<double>(1, i), z = X.at<double>(2, i);
        A.at<double>(i, 0) = x;
        A.at<double>(i, 1) = y;
        A.at<double>(i, 2) = z;
        A.at<double>(i, 3) = 1;
        b.at<double>(i) = -(x * x + y * y + z * z);
    }
    cv::Mat s;
    cv::solve(A, b, s, cv::DECOMP_SVD);
    return cv::Vec3d(-s.at<double>(0) / 2, -s.at<double>(1) / 2, -s.at<double>(2) / 2);
}

cv::Vec3d centreOf(const std::shared_ptr<ElementFeature> &f)
{
    const cv::Mat p = f->getPosition();
    return cv::Vec3d(p.at<double>(0), p.at<double>(1), p.at<double>(2));
}

TEST(SphereSearch, FindsEachSphereOnceWithItsRadius)
{
    panoscene::Scene scene;
    scene.noise = 0.0005;
    const double R = 0.0725;
    scene.spheres = {{panoscene::place(5, 10, 0), R},     {panoscene::place(10, 60, 10), R},
                     {panoscene::place(20, 120, -20), R}, {panoscene::place(30, 200, 5), R},
                     {panoscene::place(40, 280, 0), R},   {panoscene::place(6, 330, 70), R}};
    auto scan = panoscene::makeScan(scene);
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    // A job for all scans at once carries no radii: the configured
    // diameters are searched.
    auto config = ConfigFileHandler::getInstance();
    config->setQStringList("RegisterSphereDiameter", {"0.060", "0.100", "0.140", "0.145", "0.200"});
    auto job = newJob(scan, true, false);
    job->setScanPointStd(0.0025);
    FeatureFindTask::setRandomSeed(11);
    runJob(job, cache);
    FeatureFindTask::setRandomSeed(0);
    EXPECT_EQ(FeatureFindTask::getInstance()->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));

    ASSERT_EQ(job->foundFeatures.size(), scene.spheres.size());
    for (const panoscene::Sphere &truth : std::as_const(scene.spheres)) {
        SCOPED_TRACE(cv::norm(truth.centre));
        int matches = 0;
        for (const auto &f : std::as_const(job->foundFeatures)) {
            auto s = std::dynamic_pointer_cast<ElementSphereFeature>(f);
            ASSERT_TRUE(s);
            const cv::Vec3d c = centreOf(s);
            if (cv::norm(c - truth.centre) > R)
                continue;
            ++matches;
            EXPECT_DOUBLE_EQ(s->getRadius(), R);
            EXPECT_LE(s->getSig0(), 2 * 0.0025);
            const cv::Mat C = s->getCovariance();
            ASSERT_EQ(C.size(), cv::Size(3, 3));
            const double sigma = std::sqrt(cv::trace(C)[0]);
            EXPECT_LT(cv::norm(c - truth.centre), 5 * sigma + 0.0005);
            const cv::Mat X = s->getSpherePoints();
            ASSERT_GE(X.cols, 10);
            EXPECT_LT(cv::norm(algebraicCentre(X) - c), 0.004);
            // The rectangle sits on the centre's image position.
            const QPointF px = scene.pixelOf(truth.centre);
            EXPECT_NEAR(s->getProjectRect().center().x(), px.x(), 1.0);
            EXPECT_NEAR(s->getProjectRect().center().y(), px.y(), 1.0);
        }
        EXPECT_EQ(matches, 1);
    }
    // Spheres are left to the job's owner, not attached by the task.
    EXPECT_TRUE(scan->getChildren(ElementType::SphereFeature, false).isEmpty());
}

// A sphere and a checkerboard standing at the seam of a full-circle scan,
// their centre and corner at this column (pixel centres are whole numbers;
// -0.5 is the seam between the last and the first column). Without range
// noise two pixels at equal range tie, and a tie is no minimum: the cases
// keep the centres off the pixel edges.
struct SeamCase
{
    const char *name;
    double columns;
};

class FeaturesOnTheSeam : public ::testing::TestWithParam<SeamCase>
{
};

TEST_P(FeaturesOnTheSeam, AreFoundOnceAtTheirPlace)
{
    panoscene::Scene scene;
    // Without range noise the background holds no dips a sphere could be in.
    scene.noise = 0;
    const double R = 0.0725;
    const double az = (GetParam().columns + 0.5) * 360.0 / scene.cols;
    scene.spheres = {{panoscene::place(5, az, 2), R}};
    scene.boards = {{panoscene::place(5, az, -25), 0.2}};
    auto scan = panoscene::makeScan(scene);
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(scene, *cache));
    auto config = ConfigFileHandler::getInstance();
    config->setQStringList("RegisterSphereDiameter", {"0.100", "0.145", "0.200"});
    auto job = newJob(scan, true, true);
    job->setScanPointStd(0.0025);
    FeatureFindTask::setRandomSeed(11);
    runJob(job, cache);
    FeatureFindTask::setRandomSeed(0);
    EXPECT_EQ(FeatureFindTask::getInstance()->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));

    // Columns compared across the seam.
    auto columnGap = [&scene](double a, double b) {
        return std::abs(std::remainder(a - b, double(scene.cols)));
    };
    const panoscene::Sphere &sphere = scene.spheres.first();
    ASSERT_EQ(job->foundFeatures.size(), 1);
    auto s = std::dynamic_pointer_cast<ElementSphereFeature>(job->foundFeatures.first());
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->getRadius(), R);
    EXPECT_LT(cv::norm(centreOf(s) - sphere.centre), 0.003);
    const QPointF px = scene.pixelOf(sphere.centre);
    EXPECT_LT(columnGap(s->getProjectRect().center().x(), px.x()), 1.0);
    EXPECT_NEAR(s->getProjectRect().center().y(), px.y(), 1.0);

    const auto targets = scan->getChildren(ElementType::TargetFeature, false);
    ASSERT_EQ(targets.size(), 1);
    auto t = std::dynamic_pointer_cast<ElementTargetFeature>(targets.first());
    ASSERT_TRUE(t);
    EXPECT_LT(cv::norm(centreOf(t) - scene.boards.first().corner), 0.01);
    EXPECT_LT(
        columnGap(t->getProjectRect().center().x(), scene.pixelOf(scene.boards.first().corner).x()),
        1.5);
}

INSTANTIATE_TEST_SUITE_P(Azimuths, FeaturesOnTheSeam,
                         ::testing::Values(SeamCase{"firstColumn", -0.3},
                                           SeamCase{"lastColumn", -0.8},
                                           SeamCase{"threeColumnsIn", 3.2},
                                           SeamCase{"twelveColumnsBefore", -12.3},
                                           SeamCase{"quarterTurn", 4000.2}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- selection

struct Cand
{
    double x;
    double sig0;
    double y = 0;
};

struct SelectCase
{
    const char *name;
    QList<Cand> cands;
    int maxCount;
    QList<double> kept; // Sig0 of the survivors in list order
};

class SelectBest : public ::testing::TestWithParam<SelectCase>
{
};

TEST_P(SelectBest, KeepsGoodSeparateSpheresBestLast)
{
    const SelectCase &p = GetParam();
    auto task = FeatureFindTask::getInstance();
    task->setSpherePointsSigma(0.0025);
    QList<std::shared_ptr<ElementSphereFeature>> L;
    for (const Cand &c : p.cands) {
        auto s = std::make_shared<ElementSphereFeature>();
        s->setRadius(3);
        if (!std::isinf(c.x))
            s->setPosition(cv::Mat(cv::Matx41d(c.x, c.y, 0, 1)));
        s->setSig0(c.sig0);
        L << s;
    }
    task->filterBestSphereCandidates(L, p.maxCount);
    ASSERT_EQ(L.size(), p.kept.size());
    for (int i = 0; i < L.size(); ++i)
        EXPECT_DOUBLE_EQ(L[i]->getSig0(), p.kept[i]);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Radii 3 and 3: centres closer than sqrt(18) overlap; (3, 3) is exactly
// that far.
INSTANTIATE_TEST_SUITE_P(
    Candidates, SelectBest,
    ::testing::Values(
        SelectCase{"sig0AtTwoSigmaKept", {{0, 0.005}}, 20, {0.005}},
        SelectCase{"sig0AboveTwoSigmaRemoved", {{0, 0.0050001}}, 20, {}},
        SelectCase{"notFittedRemoved", {{0, kNotFitted}}, 20, {}},
        SelectCase{"nanSig0Removed", {{0, kNaN}, {100, 0.001}}, 20, {0.001}},
        SelectCase{"nanCentreRemoved", {{kNaN, 0.001}}, 20, {}},
        SelectCase{"noCentreRemoved", {{kInf, 0.001}}, 20, {}},
        SelectCase{"touchingBothStay", {{0, 0.002}, {3, 0.001, 3}}, 20, {0.002, 0.001}},
        SelectCase{"overlapWorseGoes", {{0, 0.001}, {4.2, 0.002}}, 20, {0.001}},
        SelectCase{"threeOverlapBestSurvives", {{0, 0.003}, {1, 0.001}, {2, 0.002}}, 20, {0.001}},
        SelectCase{"maxCountZero", {{0, 0.001}, {100, 0.002}}, 0, {}},
        SelectCase{"bestLast", {{0, 0.001}, {100, 0.003}, {200, 0.002}}, 5, {0.003, 0.002, 0.001}},
        SelectCase{
            "maxCountKeepsBest", {{0, 0.001}, {100, 0.003}, {200, 0.002}}, 2, {0.002, 0.001}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- fitting

// n points spread over the front half of a sphere about c, pushed out along
// their normals by a deterministic wobble.
cv::Mat spherePoints(cv::Vec3d c, double R, int n, double wobble)
{
    cv::Mat X(4, n, CV_64F);
    for (int i = 0; i < n; ++i) {
        const double a = 2.399963 * i; // golden angle
        const double z = 1 - (i + 0.5) / n;
        const double s = std::sqrt(1 - z * z);
        const cv::Vec3d dir(-z, s * std::cos(a), s * std::sin(a));
        const cv::Vec3d p = c + dir * (R + wobble * ((i % 3) - 1));
        X.at<double>(0, i) = p[0];
        X.at<double>(1, i) = p[1];
        X.at<double>(2, i) = p[2];
        X.at<double>(3, i) = 1;
    }
    return X;
}

struct FitCase
{
    const char *name;
    int points;
    bool forced; // Sig0 taken from the point accuracy
};

class SphereFit : public ::testing::TestWithParam<FitCase>
{
};

TEST_P(SphereFit, RedundancyDecidesWhereSig0ComesFrom)
{
    const FitCase &p = GetParam();
    const cv::Vec3d c(5, 1, 0.5);
    auto h = std::make_shared<ElementSphereFeature>();
    h->setRadius(0.0725);
    h->setSpherePoints(spherePoints(c, 0.0725, p.points, 0.001));
    h->setPosition(cv::Mat(cv::Matx41d(5.01, 1.01, 0.49, 1)));
    auto task = FeatureFindTask::getInstance();
    ASSERT_TRUE(task->fitSphere(h, 0.0025, 5));
    EXPECT_LT(cv::norm(centreOf(h) - c), 0.002);
    if (p.forced)
        EXPECT_DOUBLE_EQ(h->getSig0(), double(std::sqrt(float(0.0025 * 0.0025))));
    else
        EXPECT_LT(h->getSig0(), 0.002);
    const cv::Mat C = h->getCovariance();
    ASSERT_EQ(C.size(), cv::Size(3, 3));
    EXPECT_GT(C.at<double>(0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Redundancy, SphereFit,
                         ::testing::Values(FitCase{"twelvePointsForced", 12, true},
                                           FitCase{"thirteenPointsEstimated", 13, false},
                                           FitCase{"thousandPoints", 1000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SphereFit, NonFiniteFitCountsAsNotFitted)
{
    auto h = std::make_shared<ElementSphereFeature>();
    h->setRadius(0.0725);
    cv::Mat X = spherePoints(cv::Vec3d(5, 0, 0), 0.0725, 50, 0.001);
    X.at<double>(0, 7) = kNaN;
    h->setSpherePoints(X);
    h->setPosition(cv::Mat(cv::Matx41d(5, 0, 0, 1)));
    EXPECT_FALSE(FeatureFindTask::getInstance()->fitSphere(h, 0.0025, 5));
    EXPECT_EQ(h->getSig0(), kNotFitted);
    EXPECT_TRUE(h->getPosition().empty());
}

TEST(SphereFit, CandidateWithoutRadiiIsNotFitted)
{
    auto c = std::make_shared<ElementSphereFeature>();
    c->setSig0(0.001);
    EXPECT_FALSE(FeatureFindTask::getInstance()->runCheckSphereFit(c));
    EXPECT_EQ(c->getSig0(), kNotFitted);
}

struct RectCase
{
    const char *name;
    double row;
    bool zenithMap;  // a theta map whose first row is the zenith itself
    double widening; // width over height
};

class SphereRect : public ::testing::TestWithParam<RectCase>
{
};

TEST_P(SphereRect, StaysWithinPanorama)
{
    const RectCase &p = GetParam();
    const int cols = 16000;
    cv::Mat theta;
    if (p.zenithMap) {
        theta.create(cols / 2, 1, CV_64F);
        for (int r = 0; r < theta.rows; ++r)
            theta.at<double>(r) = r * M_PI / theta.rows;
    }
    auto h = std::make_shared<ElementSphereFeature>();
    h->setRadius(0.0725);
    h->setPosition(cv::Mat(cv::Matx41d(0, 0.01, 5, 1)));
    h->setProjectRect(QRectF(100, p.row - 2, 5, 5));
    ASSERT_TRUE(sphereProjectRect(h, cols, theta));
    const QRectF r = h->getProjectRect();
    const double span =
        2 * std::atan(0.0725 / cv::norm(cv::Vec3d(0, 0.01, 5))) / (M_PI / (cols / 2));
    EXPECT_NEAR(r.width(), span * p.widening, 2e-3 * span * p.widening);
    EXPECT_NEAR(r.center().x(), 102.5, 1e-9);
    EXPECT_NEAR(r.height(), span, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rows, SphereRect,
                         ::testing::Values(RectCase{"zenithRow", 0, false, 5},
                                           RectCase{"zenithOfThetaMap", 0, true, 5},
                                           RectCase{"nearZenith", 3, false, 5},
                                           RectCase{"sixtyDegreesUp", 4000.0 / 3, false, 2},
                                           RectCase{"horizon", 4000, false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
