// Jobs started from the job list read the open project as the user left it,
// saved or not: a scan moved away since the last save is drawn where it now
// stands, and nothing of the change reaches the project's files.

#include "LivedProject.h"
#include "ProjectOperationsFixture.h"
#include "SectionFixtures.h"
#include "TestSupport.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ScanSourceType.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "matrix/matrixIO.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QUuid>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

using namespace livedproject;

namespace {

const double kPixel = 0.1;
const double kTile = 2.0;
// Far beyond the sections below, which span the rooms 0 to 2.
const qint64 kFarRoom = 10;

struct JobCase
{
    const char *name;
    // A job over the rooms 0 to 2 whose layout's x is the project's x.
    std::function<std::shared_ptr<ElementBaseSection>()> make;
};

// A project of three rooms, open as the main window opens one, with a job
// list on its model.
class OpenRooms : public ::testing::Test
{
protected:
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    static void SetUpTestSuite()
    {
        auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
    }

    void SetUp() override
    {
        const Lived rooms{"threeRooms", {0, 1, 2}, -1, Change::None};
        indexPath = writeProject(folder.path(), rooms);
        ASSERT_FALSE(indexPath.isEmpty());
        auto ktp = std::make_shared<KtpFileHandler>(folder.file("project.ktp"));
        ktp->addScanSourcePath(indexPath, SST_VYXX);
        ASSERT_TRUE(ktp->saveXMLFile());
        ASSERT_TRUE(ktp->createResultFolders());
        auto index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(indexPath));
        pm()->setKtpHandler(ktp);
        pm()->setVYXx(index);
        model = pm()->requestNewModel();
        model->setViewUpdateEnabled(false);
        pm()->importRegistrationTag(index);
        pm()->importScansTag(index);
        model->setViewUpdateEnabled(true);
        list = std::make_unique<MVCJobList>();
        list->setModel(model);
        model->registerView(list.get());
    }

    void TearDown() override
    {
        if (list) {
            model->unregisterView(list.get());
            list.reset();
        }
        // Closing saves; what a test left unsaved is not the point here.
        pm()->closeProject();
        pm()->setVYXx(nullptr);
        pm()->setKtpHandler(nullptr);
    }

    std::shared_ptr<ElementScan> scan(qint64 id) { return projectfixture::scanWithId(model, id); }

    // Runs the job from the list as the user does and waits for its end.
    void run(const std::shared_ptr<Element> &job)
    {
        const int row = list->getJobModel()->getRow(job);
        ASSERT_GE(row, 0);
        bool ended = false;
        QObject::connect(list->getJobHelper(), &JobProcessHelper::jobStateChanged, list.get(),
                         [&ended](const std::shared_ptr<Element> &, JobProcessHelper::JobState s) {
                             ended = ended || s == JobProcessHelper::RunEnded ||
                                     s == JobProcessHelper::RunStopped;
                         });
        list->onProcessRow(row);
        QElapsedTimer clock;
        clock.start();
        while (!ended && clock.elapsed() < vyxtest::patient(60000))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        list->getJobHelper()->wait();
        QCoreApplication::processEvents();
        ASSERT_TRUE(ended) << "the job did not end";
    }

    TempFolder folder;
    QString indexPath;
    MVCModelBase *model = nullptr;
    std::unique_ptr<MVCJobList> list;
};

class ProjectStateJobs : public OpenRooms, public ::testing::WithParamInterface<JobCase>
{
};

TEST_P(ProjectStateJobs, ReadTheScansAsTheUserLeftThem)
{
    const QByteArray savedIndex = readAll(indexPath);
    // Moved far away in the open project, not saved.
    const std::shared_ptr<ElementScan> moved = scan(1);
    ASSERT_TRUE(moved);
    moved->setMotion(motionOf(kFarRoom));

    const std::shared_ptr<ElementBaseSection> job = GetParam().make();
    pm()->initElement(job);
    job->setUsedScans({0, 1, 2});
    job->setBackground(QColor(Qt::black));
    ASSERT_FALSE(job->getOutputFile().isEmpty());
    model->addElement(job, false);
    run(job);
    EXPECT_EQ(job->getStatus(), ktdefs::JOB_DONE)
        << ktdefs::jobStatusText(quint32(job->getStatus())).toStdString();

    const QMap<qint64, int> rooms = sectiontest::drawnRooms(job->getOutputFile(), kPixel);
    EXPECT_GT(rooms.value(0), 0) << "room 0 missing";
    EXPECT_GT(rooms.value(2), 0) << "room 2 missing";
    EXPECT_EQ(rooms.value(1), 0) << "the moved scan drawn where the saved index had it";
    // The layout names the project's index, not what the job read it from,
    // and the job changed nothing on disk and left nothing behind.
    ZybFileHandler zyb;
    ASSERT_TRUE(zyb.readXMLFile(job->getOutputFile()));
    EXPECT_EQ(zyb.getScanSourceFiles(), QStringList{indexPath});
    EXPECT_EQ(readAll(indexPath), savedIndex);
    EXPECT_TRUE(QDir(QFileInfo(indexPath).absolutePath())
                    .entryList({"*.jobindex"}, QDir::Files | QDir::Hidden)
                    .isEmpty());
}

// A cloud export reads the scans as the user left them too, though its scan
// source is its own: a scan moved since the last save is exported where it
// now stands.
TEST_F(OpenRooms, CloudExportTakesAScanMovedSinceTheLastSaveWhereItNowStands)
{
    const QByteArray savedIndex = readAll(indexPath);
    const std::shared_ptr<ElementScan> moved = scan(1);
    ASSERT_TRUE(moved);
    moved->setMotion(motionOf(kFarRoom));

    auto job = std::dynamic_pointer_cast<ElementCloudExport>(
        ElementFactory::getInstance()->createElement(ElementType::CloudExport));
    ASSERT_TRUE(job);
    pm()->initElement(job);
    job->setOutputFile(folder.file("cloud.ply"));
    job->setUsedScans({0, 1, 2});
    job->setFilter(ElementCloudExport::FilterScanPoints);
    job->setUseColor(true);
    // Every point of every room, those far away included.
    job->setLower(-100);
    job->setUpper(100);
    job->setScanRangeMax(1000);
    QList<cv::Mat> outline;
    for (auto p :
         {QPointF(-1000, -1000), QPointF(1000, -1000), QPointF(1000, 1000), QPointF(-1000, 1000)})
        outline << job->map2dTo3d(p);
    job->setPointList(outline);
    model->addElement(job, false);
    run(job);
    EXPECT_EQ(job->getStatus(), ktdefs::JOB_DONE)
        << ktdefs::jobStatusText(quint32(job->getStatus())).toStdString();

    const QList<Point> points = readPoints(job->getOutputFile());
    EXPECT_GT(pointsOf(points, 0), 0) << "room 0 missing";
    EXPECT_GT(pointsOf(points, 2), 0) << "room 2 missing";
    EXPECT_EQ(pointsOf(points, 1), 0) << "scan 1 exported as the saved index has it";
    const int farAway = int(std::count_if(points.begin(), points.end(), [](const Point &p) {
        return roomOf(p.xyz[0]) == kFarRoom && p.colour == colourOf(1);
    }));
    EXPECT_GT(farAway, 0) << "the moved scan not exported where it now stands";
    EXPECT_EQ(readAll(indexPath), savedIndex);
    EXPECT_TRUE(QDir(QFileInfo(indexPath).absolutePath())
                    .entryList({"*.jobindex"}, QDir::Files | QDir::Hidden)
                    .isEmpty());
}

// What a killed save or job left beside the project's files goes when the
// project opens; files of the same look that are not ours stay.
TEST_F(OpenRooms, LeftoversOfOurOwnAreRemovedOnOpening)
{
    const QString uuid = QUuid::createUuid().toString();
    const QString ortho = pm()->getKtpHandler()->getOrthoFolder();
    const QString scans = QFileInfo(indexPath).absolutePath();
    ASSERT_TRUE(writeAll(QDir(ortho).filePath("Standard_Top.zyb"), "<ZYB/>"));
    struct Leftover
    {
        QString path;
        bool ours;
    };
    const QList<Leftover> files = {
        {QDir(ortho).filePath("Standard_Top" + uuid + ".tmp"), true},
        {folder.file("project" + uuid + ".tmp"), true},
        {QDir(scans).filePath(".project" + uuid + ".jobindex"), true},
        {QDir(ortho).filePath("Standard_Top.zyb"), false},
        {QDir(ortho).filePath("unrelated" + uuid + ".tmp"), false},
        {QDir(ortho).filePath("Standard_Top.tmp"), false},
        {QDir(scans).filePath("project" + uuid + ".jobindex"), false},
    };
    for (const Leftover &f : files) {
        if (!QFileInfo::exists(f.path)) {
            ASSERT_TRUE(writeAll(f.path, "left")) << f.path.toStdString();
        }
    }
    pm()->session().removeLeftovers();
    for (const Leftover &f : files)
        EXPECT_EQ(QFileInfo::exists(f.path), !f.ours) << f.path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(indexPath));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProjectStateJobs,
                         ::testing::Values(JobCase{"plan",
                                                   [] {
                                                       return sectiontest::planSection(
                                                           roomX(1), 0, 0, roomX(1) + 6, 4, 1.0,
                                                           kPixel, kTile, ktdefs::TCL_LAYOUT);
                                                   }},
                                           JobCase{"front",
                                                   [] {
                                                       return sectiontest::frontSection(
                                                           roomX(1), 0, 0, roomX(1) + 6, 3, 4,
                                                           kPixel, kTile, ktdefs::TCL_LAYOUT);
                                                   }}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
