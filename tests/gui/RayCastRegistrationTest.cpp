// Ray-cast sites registered as the desktop registers them: every scan's
// points measured in a scene of walls and spheres and written as scan files
// of the project, the spheres found by the feature finder, then the
// constellation search and the adjustment through the job runner. What it
// placed is held against the scene's truth: a building of two storeys of
// different plans is placed whole and right; three identical floors joined
// by a stairwell, and two rooms alike but for a column and a cabinet, are
// never placed off under success nor registered off, and the scans' own
// points show where the twin room does not fit.

#include "jobs/JobProcessHelper.h"

#include "ConstellationFixture.h"
#include "OpenProject.h"
#include "ScanPointsFixture.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/ktdefsHelper.h"

#include <QMutex>
#include <QStringList>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

using namespace constellationfixture;
using scanfilefixture::Scene;

namespace {

// A fifth of a degree between the scans' points: a sphere of 7 cm spans the
// finder's 2.5 columns out to 8 m.
constexpr double kStep = 0.2;

void addBox(Scene &s, const cv::Vec3d &lo, const cv::Vec3d &hi)
{
    for (const auto &w : scanfilefixture::boxWalls(lo, hi))
        s.walls.push_back(w);
}

// A wall across axis (0: x, 1: y) at 'at', from lo to hi along the other
// horizontal axis and z0 to z1, with a door from d0 to d1 up to door height
// (no door when d1 <= d0).
void addWall(Scene &s, int axis, double at, double lo, double hi, double z0, double z1, double d0,
             double d1, double door)
{
    using W = scanfilefixture::Wall;
    // Wall rectangles run along the next two axes in turn: for a wall
    // across x those are y and z, across y they are z and x.
    auto rect = [&](double a0, double a1, double b0, double b1) {
        if (axis == 0)
            s.walls.push_back(W{0, at, {a0, b0}, {a1, b1}});
        else
            s.walls.push_back(W{1, at, {b0, a0}, {b1, a1}});
    };
    if (d1 <= d0) {
        rect(lo, hi, z0, z1);
        return;
    }
    rect(lo, d0, z0, z1);
    rect(d1, hi, z0, z1);
    rect(d0, d1, z0 + door, z1);
}

struct Site
{
    Scene scene;
    // Where each scan stood (scan into site coordinates); the first is the
    // origin.
    std::vector<cv::Mat_<double>> poses;
};

cv::Vec3d at(const cv::Vec3d &origin, double x, double y, double z)
{
    return origin + cv::Vec3d(x, y, z);
}

// Two storeys of 3 m with a slab of 0.3 m between them, joined by an open
// stairwell at their east end; the ground floor is one hall, the upper one
// is cut in two by a partition with a door.
Site twoStoreys()
{
    Site s;
    addBox(s.scene, {0, 0, 0}, {10, 6, 6.3});
    // The slab, open over the stairwell (x 7 .. 10).
    s.scene.walls.push_back({2, 3.0, {0, 0}, {7, 6}});
    s.scene.walls.push_back({2, 3.3, {0, 0}, {7, 6}});
    s.scene.walls.push_back({0, 7.0, {0, 3.0}, {6, 3.3}});
    addWall(s.scene, 0, 4.5, 0, 6, 3.3, 6.3, 1.5, 4.5, 2.2);
    for (const cv::Vec3d &q :
         {// The hall.
          cv::Vec3d(0.5, 0.5, 1.2), cv::Vec3d(3.0, 5.5, 2.4), cv::Vec3d(5.5, 0.5, 0.8),
          cv::Vec3d(2.0, 3.5, 0.4), cv::Vec3d(4.5, 2.0, 2.7), cv::Vec3d(6.5, 5.5, 1.8),
          cv::Vec3d(1.0, 5.0, 2.0), cv::Vec3d(6.0, 3.0, 0.5),
          // The stairwell.
          cv::Vec3d(9.5, 0.5, 1.0), cv::Vec3d(8.0, 5.5, 2.2), cv::Vec3d(9.5, 4.0, 4.5),
          cv::Vec3d(7.5, 0.5, 5.5), cv::Vec3d(9.0, 2.5, 3.8), cv::Vec3d(9.5, 5.5, 6.0),
          // The upper floor's two rooms.
          cv::Vec3d(0.5, 1.0, 4.0), cv::Vec3d(3.5, 5.5, 5.6), cv::Vec3d(2.0, 0.5, 4.8),
          cv::Vec3d(4.0, 3.0, 6.1), cv::Vec3d(6.5, 5.5, 4.2), cv::Vec3d(5.5, 0.5, 5.9),
          cv::Vec3d(6.0, 3.5, 3.6), cv::Vec3d(1.5, 4.5, 3.8)})
        s.scene.spheres.push_back(q);
    s.poses = {motion(2.0, 2.5, 1.5, 0, 0, 0.2), motion(6.0, 2.5, 1.4, 0, 0, -0.7),
               motion(8.5, 3.0, 3.5, 0, 0, 1.1), motion(6.0, 3.0, 4.8, 0, 0, 2.0),
               motion(3.0, 3.2, 4.8, 0, 0, -2.4)};
    return s;
}

// Three floors of 3.3 m alike, each a room with the same six spheres, and
// a stairwell open over all three, whose own spheres repeat on every
// level; every floor's door gives onto the stairwell, and the stairwell's
// scans, standing on its landings, see the levels above and below.
Site threeFloors()
{
    Site s;
    const double storey = 3.3;
    addBox(s.scene, {0, 0, 0}, {13, 7, 3 * storey});
    for (int f = 0; f < 3; ++f) {
        const double z = f * storey;
        if (f > 0) {
            s.scene.walls.push_back({2, z - 0.3, {0, 0}, {10, 7}});
            s.scene.walls.push_back({2, z, {0, 0}, {10, 7}});
        }
        addWall(s.scene, 0, 10.0, 0, 7, z, z + storey, 2.0, 5.0, 2.4);
        const cv::Vec3d o(0, 0, z);
        for (const cv::Vec3d &q : {at(o, 1.0, 1.0, 1.2), at(o, 3.5, 6.5, 2.4), at(o, 6.0, 0.5, 0.8),
                                   at(o, 8.5, 5.5, 2.0), at(o, 2.0, 4.0, 0.5), at(o, 5.0, 3.5, 2.5),
                                   at(o, 12.5, 2.5, 1.0), at(o, 11.5, 4.5, 2.0),
                                   at(o, 12.7, 4.0, 0.6), at(o, 12.0, 3.2, 1.8)})
            s.scene.spheres.push_back(q);
    }
    s.poses = {motion(8.5, 3.0, 1.5, 0, 0, 0.2), motion(8.8, 3.5, storey + 1.5, 0, 0, -0.9),
               motion(8.3, 2.5, 2 * storey + 1.4, 0, 0, 2.1),
               motion(11.5, 3.5, storey + 0.3, 0, 0, 0.6),
               motion(11.5, 3.0, 2 * storey + 0.3, 0, 0, -1.4)};
    return s;
}

// Two rooms alike, 20 m apart, each with the same seven spheres; the second
// has a column and a cabinet the first lacks, where the first room's scans
// saw the far walls.
Site twinRooms()
{
    Site s;
    for (const double x : {0.0, 20.0}) {
        addBox(s.scene, {x, 0, 0}, {x + 8, 6, 3});
        const cv::Vec3d o(x, 0, 0);
        for (const cv::Vec3d &q : {at(o, 0.5, 0.5, 1.2), at(o, 3.0, 5.5, 2.4), at(o, 7.5, 1.0, 0.8),
                                   at(o, 6.0, 5.5, 2.0), at(o, 0.5, 4.0, 0.5), at(o, 4.5, 0.5, 2.6),
                                   at(o, 7.5, 4.5, 1.6)})
            s.scene.spheres.push_back(q);
    }
    addBox(s.scene, {24.6, 2.6, 0}, {25.2, 3.2, 3});
    addBox(s.scene, {21.0, 5.3, 0}, {22.4, 6.0, 1.9});
    s.poses = {motion(2.5, 2.0, 1.5, 0, 0, 0.3), motion(5.5, 3.5, 1.4, 0, 0, -1.2),
               motion(23.0, 2.5, 1.5, 0, 0, 2.2)};
    return s;
}

// The scans' debug lines that tell of a refutation by the surfaces.
QStringList refutations;
QMutex refutationsMutex;
QtMessageHandler previousHandler = nullptr;

void keepRefutations(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("Surfaces refute"))) {
        QMutexLocker lock(&refutationsMutex);
        refutations << message;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

struct ScanOutcome
{
    bool placed = false, registered = false;
    double shift = 0.0, angle = 0.0;
};

struct Outcome
{
    quint32 status = 0;
    std::vector<ScanOutcome> scans;
    QStringList refutations;
};

std::string describe(const Outcome &o)
{
    std::string s = "status 0x" + QString::number(o.status, 16).toStdString();
    for (size_t k = 0; k < o.scans.size(); ++k) {
        const ScanOutcome &c = o.scans[k];
        s += "\n  Scan" + std::to_string(k) + (c.placed ? " placed" : " apart") +
             (c.registered ? " registered" : "") + " off " + std::to_string(c.shift) + " m " +
             std::to_string(c.angle * 1000.0) + " mrad";
    }
    return s;
}

class RayCastRegistration : public ::testing::Test
{
protected:
    void TearDown() override { OpenProject::getInstance()->setVYXx(nullptr); }

    // Writes the site's scans into a project of the test's own, finds their
    // spheres through the job runner, then searches and adjusts through it
    // with the origin on the first scan.
    Outcome registerSite(const Site &site)
    {
        Outcome out;
        std::vector<ScanView> views(site.poses.size());
        for (size_t k = 0; k < views.size(); ++k)
            views[k].pose = site.poses[k];
        Project p = project({}, views, 0.0, 1);
        p.registration->setSphereRadii({Scene::kSphereRadius});
        auto index = std::make_shared<vyx::VYXx>();
        EXPECT_TRUE(index->createNew(dir.file("project.vyxx")));
        for (size_t k = 0; k < p.scans.size(); ++k) {
            const QString name = QString("scan%1.vyx").arg(k);
            EXPECT_TRUE(
                scanfilefixture::writeSceneScan(dir.file(name), site.scene, site.poses[k], kStep));
            index->getScanElement(p.scans[k]->getScanID());
            index->setScanFilePath(p.scans[k]->getScanID(), name);
            // As the converter leaves a scan: its grid and its point layers.
            index->setRowColCount(p.scans[k]->getScanID(), int(180.0 / kStep), int(360.0 / kStep));
            for (int type : {1, 2, 3})
                index->setDataType(p.scans[k]->getScanID(), type);
            p.scans[k]->setVYXx(index);
            p.scans[k]->setRowCount(int(180.0 / kStep));
            p.scans[k]->setColCount(int(360.0 / kStep));
        }
        OpenProject::getInstance()->setVYXx(index);
        findSpheres(p);
        p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);

        {
            QMutexLocker lock(&refutationsMutex);
            refutations.clear();
        }
        previousHandler = qInstallMessageHandler(keepRefutations);
        JobProcessHelper runner;
        EXPECT_TRUE(runner.enqueue(p.registration));
        runner.start();
        EXPECT_TRUE(runner.wait(600000));
        qInstallMessageHandler(previousHandler);
        {
            QMutexLocker lock(&refutationsMutex);
            out.refutations = refutations;
        }
        out.status = quint32(p.registration->getStatus());
        const cv::Mat base = cv::invertMotion(site.poses[0]);
        for (const auto &scan : p.scans) {
            ScanOutcome o;
            const int status = scan->getRegStatus();
            o.placed =
                !(status & REGSTATUS_UNUSED) && scan->getRegGroup() == p.scans[0]->getRegGroup();
            o.registered = status & REGSTATUS_REGISTERED;
            const size_t k = size_t(&scan - &p.scans[0]);
            poseDifference(cv::Mat(base * site.poses[k]), scan->getMotion(), o.angle, o.shift);
            out.scans.push_back(o);
        }
        return out;
    }

    // As the job list does it: a feature search per scan through the runner,
    // and the spheres each found attached to its scan.
    static void findSpheres(const Project &p)
    {
        JobProcessHelper runner;
        std::vector<std::shared_ptr<ElementFeatureFind>> jobs;
        for (const auto &scan : p.scans) {
            auto job = std::make_shared<ElementFeatureFind>();
            job->setScan(scan);
            job->setName(scan->getName());
            job->setSearchSpheres(true);
            job->setSearchTargets(false);
            job->setSearchRadii(p.registration->getSphereRadii());
            EXPECT_TRUE(runner.enqueue(job));
            jobs.push_back(job);
        }
        runner.start();
        EXPECT_TRUE(runner.wait(600000));
        for (const auto &job : jobs) {
            EXPECT_EQ(job->getStatus(), int(ktdefs::JOB_DONE)) << job->getName().toStdString();
            for (const auto &feature : job->foundFeatures)
                job->getScan()->addChild(feature);
            job->foundFeatures.clear();
        }
    }

    TempFolder dir;
};

// A scan off its true pose by more than a decimetre or a milliradian.
bool off(const ScanOutcome &c)
{
    return c.shift > 0.1 || c.angle > 0.001;
}

} // namespace

TEST_F(RayCastRegistration, TwoStoreysOfDifferentPlansArePlacedWholeAndRight)
{
    const Outcome o = registerSite(twoStoreys());
    for (const ScanOutcome &c : o.scans) {
        EXPECT_TRUE(c.placed && c.registered) << describe(o);
        EXPECT_LT(c.shift, 0.01) << describe(o);
        EXPECT_LT(c.angle, 0.001) << describe(o);
    }
}

// Neither identical floors laid on each other nor the twin room laid on the
// first is placed under success or registered.
TEST_F(RayCastRegistration, LookAlikesAreNeverPlacedOff)
{
    for (const Site &site : {threeFloors(), twinRooms()}) {
        const Outcome o = registerSite(site);
        const bool success = (o.status & ~quint32(ktdefs::JOB_DONE)) == 0;
        for (const ScanOutcome &c : o.scans) {
            EXPECT_FALSE(c.placed && off(c) && success) << describe(o);
            EXPECT_FALSE(c.registered && off(c)) << describe(o);
        }
    }
}

// The twin room's scan, laid on the first room by its spheres, has a column
// and a cabinet where the first room's scans saw the far walls: its points
// refute that placement, and the log says so.
TEST_F(RayCastRegistration, TheScansPointsRefuteTheTwinRoom)
{
    const Outcome o = registerSite(twinRooms());
    EXPECT_FALSE(o.refutations.isEmpty()) << describe(o);
    EXPECT_FALSE(o.scans[2].placed) << describe(o);
    EXPECT_FALSE(o.scans[2].registered) << describe(o);
}
