// A registration run through the job runner with the real tasks: while scans
// are still to be placed the constellation search and an adjustment prepare
// it; once all are placed the final adjustment finishes it.
#include "jobs/JobProcessHelper.h"

#include "ConstellationFixture.h"
#include "foundation/ktdefsHelper.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace constellationfixture;

namespace {

struct RunSeen
{
    QList<int> states;
    int status = 0;
};

// Runs the registration as the job list would and gives what the runner
// announced for it.
RunSeen runRegistration(const std::shared_ptr<ElementRegistration> &registration)
{
    JobProcessHelper runner;
    RunSeen run;
    QObject::connect(
        &runner, &JobProcessHelper::jobStateChanged, &runner,
        [&run](std::shared_ptr<Element> elem, JobProcessHelper::JobState state) {
            if (elem)
                run.states << int(state);
        },
        Qt::DirectConnection);
    EXPECT_TRUE(runner.enqueue(registration));
    runner.start();
    EXPECT_TRUE(runner.wait(600000));
    run.status = registration->getStatus();
    return run;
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

} // namespace
