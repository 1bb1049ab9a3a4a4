// A registration run through the job runner with the real tasks: while scans
// are still to be placed the constellation search and an adjustment prepare
// it; once all are placed the final adjustment finishes it.
#include "jobs/JobProcessHelper.h"

#include "ConstellationFixture.h"
#include "RegistrationTask.h"
#include "foundation/ktdefsHelper.h"

#include <QSignalSpy>

#include <random>

#include <gtest/gtest.h>

using namespace constellationfixture;

namespace {

struct RunSeen
{
    QList<int> states;
    int status = 0;
};

// Runs the registration as the job list's runner would and gives what the
// runner announced for it.
RunSeen runRegistration(const std::shared_ptr<ElementRegistration> &registration,
                        JobProcessHelper &runner)
{
    RunSeen run;
    const QMetaObject::Connection told = QObject::connect(
        &runner, &JobProcessHelper::jobStateChanged, &runner,
        [&run](std::shared_ptr<Element> elem, JobProcessHelper::JobState state) {
            if (elem)
                run.states << int(state);
        },
        Qt::DirectConnection);
    EXPECT_TRUE(runner.enqueue(registration));
    runner.start();
    EXPECT_TRUE(runner.wait(600000));
    QObject::disconnect(told);
    run.status = registration->getStatus();
    return run;
}

RunSeen runRegistration(const std::shared_ptr<ElementRegistration> &registration)
{
    JobProcessHelper runner;
    return runRegistration(registration, runner);
}

TEST(RegistrationJob, PreparedWhileScansAreToBePlacedThenFinished)
{
    // Three scans around a field of 25 spheres, each seeing 15 of them.
    const std::vector<cv::Mat_<double>> field = sphereField(25, 42);
    const std::vector<ScanView> views = scansAlong(3, 25, 15, 99);
    Project p = project(field, views, 0.0005, 3);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);

    const RunSeen prepared = runRegistration(p.registration);
    EXPECT_EQ(prepared.states,
              (QList<int>{JobProcessHelper::JobStarted, JobProcessHelper::RegistrationPrepared}));
    // The search placed every scan as it stands in the field.
    const cv::Mat base = cv::invertMotion(views[0].pose);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(p.scans[k]->getRegStatus() & REGSTATUS_REGISTERED) << k;
        double angle = 0, shift = 0;
        poseDifference(cv::Mat(base * views[k].pose), p.scans[k]->getMotion(), angle, shift);
        EXPECT_LT(shift, 0.01) << k;
        EXPECT_LT(angle, 0.001) << k;
    }

    // The job list sets a prepared registration back to 0 before the final run.
    p.registration->setStatus(0);
    const RunSeen finalRun = runRegistration(p.registration);
    EXPECT_EQ(finalRun.states,
              (QList<int>{JobProcessHelper::JobStarted, JobProcessHelper::JobFinished}));
    EXPECT_EQ(finalRun.status, ktdefs::JOB_DONE);
}

TEST(RegistrationJob, ASearchThatFindsNoDatumEndsTheJobWithItsReason)
{
    // No origin scan and no geodetic points: nothing can be placed.
    std::vector<ScanView> views(2);
    const std::vector<cv::Mat_<double>> field = sphereField(6, 9);
    for (int k = 0; k < 2; ++k) {
        views[k].pose = motion(3.0 * k, 0.0, 0.0, 0.0, 0.0, 0.0);
        for (int i = 0; i < 6; ++i)
            views[k].seen.push_back(i);
    }
    Project p = project(field, views, 0.0005, 4);
    const RunSeen run = runRegistration(p.registration);
    EXPECT_EQ(run.states,
              (QList<int>{JobProcessHelper::JobStarted, JobProcessHelper::JobFinished}));
    EXPECT_NE(run.status, ktdefs::JOB_DONE);
    EXPECT_NE(run.status, ktdefs::STATUSERROR_NOTSUPPORTED);
}

TEST(RegistrationJob, AScanTheSearchLeftWeakIsNotRegisteredFirmByTheFinalRun)
{
    // The origin and a scan that share three boards alone, spread widely
    // enough for the adjustment to fix the scan well, yet too few to tell a
    // wrong correspondence: the search places it weak. A third scan shares
    // nothing and is left apart.
    std::mt19937 rng(5);
    std::vector<cv::Mat_<double>> field = {point(-6.0, 8.0, 1.2), point(14.0, 8.0, 3.0),
                                           point(4.0, -8.0, 0.3)};
    const cv::Mat_<double> north = (cv::Mat_<double>(4, 1) << 0.0, 1.0, 0.0, 0.0);
    const std::vector<cv::Mat_<double>> normals = {-north, -north, north};
    for (const auto &sphere : sphereBox(6, 3.0, 30.0, 33.0, 2.0, 0.5, rng))
        field.push_back(sphere);
    std::vector<ScanView> views(3);
    views[0].pose = motion(2.0, 0.0, 1.5, 0.0, 0.0, 0.3);
    views[1].pose = motion(6.0, 0.5, 1.4, 0.002, -0.001, 2.1);
    views[2].pose = motion(1.0, 35.0, 1.4, 0.0, 0.0, 1.0);
    views[0].seen = views[1].seen = {0, 1, 2};
    views[2].seen = {3, 4, 5, 6, 7, 8};
    Project p = project(field, views, 0.0005, 9, {}, {0, 1, 2}, normals);
    // The first two were Registered by an earlier run, as in a project
    // registered before and given a scan since.
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN | REGSTATUS_REGISTERED);
    p.scans[1]->setRegStatus(REGSTATUS_REGISTERED);

    // The weak search ends the job with its reason, before any adjustment.
    JobProcessHelper runner;
    const RunSeen searched = runRegistration(p.registration, runner);
    EXPECT_EQ(searched.states,
              (QList<int>{JobProcessHelper::JobStarted, JobProcessHelper::JobFinished}));
    ASSERT_TRUE(searched.status & ktdefs::STATUSERROR_NOTENOUTHFEATURES)
        << std::hex << searched.status;
    ASSERT_TRUE(p.scans[2]->getRegStatus() & REGSTATUS_UNUSED);

    // The user disables the scan left apart and runs the job again: every
    // scan left is placed, and the final adjustment keeps the search's doubt.
    p.scans[2]->setRegStatus(REGSTATUS_DISABLED);
    const RunSeen finalRun = runRegistration(p.registration, runner);
    EXPECT_EQ(finalRun.states,
              (QList<int>{JobProcessHelper::JobStarted, JobProcessHelper::JobFinished}));
    EXPECT_NE(finalRun.status, ktdefs::JOB_DONE);
    EXPECT_TRUE(finalRun.status & ktdefs::STATUSERROR_NOTENOUTHFEATURES)
        << std::hex << finalRun.status;
    EXPECT_TRUE(RegistrationTask::getInstance()->getWeakScans().contains(p.scans[1]->getScanID()));
}

} // namespace
