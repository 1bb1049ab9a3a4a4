// A project made by the converter program from the two-scan sample, opened
// without windows the way the main window opens one: registration, scans,
// geodetic points. Changed under a 100 m project motion and saved, it reads
// back equal; its scans give panorama images.

#include "CloudExportTask.h"
#include "GuiTestSupport.h"
#include "ScanReaderPlugInManager.h"
#include "SectionFixtures.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "dialogs/TransformCalculator.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

QString convertedSample()
{
    static TempFolder folder;
    static QString ktp;
    if (ktp.isEmpty()) {
        const QString ptx = folder.file("room.ptx");
        if (QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE),
                              {ptx, QStringLiteral("60"), QStringLiteral("120")}) != 0)
            return QString();
        const QString out = folder.file("proj/room.ktp");
        if (QProcess::execute(
                vyxtest::besideTests(VYX_CONVERTER_EXE),
                {QStringLiteral("-c"), QStringLiteral("-i"), ptx, QStringLiteral("-o"), out}) != 0)
            return QString();
        ktp = out;
    }
    return ktp;
}

cv::Mat shifted(double x)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = x;
    return m;
}

// A job list on the model, as the desktop's dock has one, for as long as it
// lives.
struct JobListOn
{
    explicit JobListOn(MVCModelBase *m) : model(m)
    {
        list.setModel(model);
        model->registerView(&list);
    }
    ~JobListOn() { model->unregisterView(&list); }
    MVCModelBase *model;
    MVCJobList list;
};

class ConvertedProject : public ::testing::Test
{
protected:
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    void SetUp() override
    {
        const QString ktpPath = convertedSample();
        ASSERT_FALSE(ktpPath.isEmpty());
        // Each test works on its own copy of the project's files.
        ASSERT_EQ(QProcess::execute("cp", {"-a", QFileInfo(ktpPath).absolutePath(), dir.path()}),
                  0);
        ktp = dir.file("proj/room.ktp");
    }

    void TearDown() override
    {
        pm()->closeProject();
        pm()->setVYXx(nullptr);
        pm()->setKtpHandler(nullptr);
    }

    void open()
    {
        auto handler = std::make_shared<KtpFileHandler>();
        ASSERT_TRUE(handler->readXMLFile(ktp));
        ASSERT_EQ(handler->getScanSourcePaths().size(), 1);
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(handler->getScanSourcePaths().first()));
        pm()->setKtpHandler(handler);
        pm()->setVYXx(index);
        model = pm()->requestNewModel();
        model->setViewUpdateEnabled(false);
        pm()->importRegistrationTag(index);
        pm()->importScansTag(index);
        pm()->importGeodeticsTag(index);
        model->setViewUpdateEnabled(true);
        pm()->adjustGrid();
    }

    // The desktop moves the open project by 100 m while another program
    // moves it by -50 m and saves the index; theirs is what that wrote.
    void moveAgainstAnotherProgram(QByteArray &theirs)
    {
        index->setProjectMotion(shifted(100));
        vyx::VYXx other;
        ASSERT_TRUE(other.readXMLFile(index->getPath()));
        other.setProjectMotion(shifted(-50));
        ASSERT_TRUE(other.saveXMLFile());
        theirs = readAll(index->getPath());
    }

    QList<std::shared_ptr<ElementScan>> scans()
    {
        QList<std::shared_ptr<ElementScan>> list;
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            list << std::dynamic_pointer_cast<ElementScan>(e);
        std::sort(list.begin(), list.end(),
                  [](const auto &a, const auto &b) { return a->getScanID() < b->getScanID(); });
        return list;
    }

    // The user was told what was not saved and that the other program's
    // change was kept, and the index holds that change.
    void expectToldTheirsKept(const guitest::SeenModal &seen, const char *what,
                              const QByteArray &theirs)
    {
        EXPECT_TRUE(seen.text.contains(what)) << seen.text.toStdString();
        EXPECT_TRUE(seen.text.contains("other program's change was kept"))
            << seen.text.toStdString();
        EXPECT_EQ(readAll(index->getPath()), theirs);
    }

    TempFolder dir;
    QString ktp;
    std::shared_ptr<vyx::VYXx> index;
    MVCModelBase *model = nullptr;
};

TEST_F(ConvertedProject, OpensWithItsScansInOneClusterAndAGrid)
{
    open();
    const auto list = scans();
    ASSERT_EQ(list.size(), 2);
    for (const auto &s : list) {
        EXPECT_TRUE(QFileInfo::exists(s->getOutputFile())) << s->getOutputFile().toStdString();
        EXPECT_EQ(s->getRowCount(), 60);
        EXPECT_EQ(s->getColCount(), 120);
        EXPECT_TRUE(s->isRectLinear());
        EXPECT_EQ(s->getParent()->getName(), "Base");
        EXPECT_EQ(s->getVYXx(), index);
    }
    EXPECT_EQ(model->getElementsOfType(ElementType::Registration).size(), 1);
    EXPECT_EQ(model->getElementsOfType(ElementType::Grid).size(), 1);
}

TEST_F(ConvertedProject, ChangesUnderAProjectMotionAreReadBackEqual)
{
    open();
    index->setProjectMotion(shifted(100));
    auto list = scans();
    ASSERT_EQ(list.size(), 2);
    cv::Mat placed = cv::Mat::eye(4, 4, CV_64F);
    placed.at<double>(0, 3) = 105;
    placed.at<double>(1, 3) = 7;
    list[1]->setMotion(placed);
    // The converter's scans are placed from outside; registered here.
    for (const auto &s : list)
        s->setRegStatus(REGSTATUS_REGISTERED);
    ASSERT_TRUE(pm()->setOrigin(list[0]));
    list[1]->setRegStatus(REGSTATUS_REGISTERED);
    auto sphere = std::make_shared<ElementSphereFeature>();
    sphere->setFeatureId(4);
    sphere->setRadius(0.0725);
    sphere->setPosition((cv::Mat_<double>(4, 1) << 1, 2, 3, 1));
    list[1]->addChild(sphere);
    auto gp = std::make_shared<ElementGeodeticPoint>();
    gp->setName(QStringLiteral("GP"));
    gp->setPosition((cv::Mat_<double>(4, 1) << 150, 20, 3, 1));
    pm()->getRegistrationElement()->addChild(gp);
    model->addElement(pm()->getRegistrationElement(), true);
    const cv::Mat originPose = list[0]->getMotion().clone();
    const cv::Mat otherPose = list[1]->getMotion().clone();
    ASSERT_TRUE(pm()->closeProject());

    open();
    list = scans();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0]->getRegStatus(), REGSTATUS_ORIGIN);
    EXPECT_EQ(list[1]->getRegStatus(), REGSTATUS_REGISTERED);
    EXPECT_LT(cv::norm(list[0]->getMotion(), originPose), 1e-9);
    EXPECT_LT(cv::norm(list[1]->getMotion(), otherPose), 1e-9);
    const auto spheres = list[1]->getChildren(ElementType::SphereFeature, false);
    ASSERT_EQ(spheres.size(), 1);
    EXPECT_DOUBLE_EQ(std::dynamic_pointer_cast<ElementSphereFeature>(spheres.first())->getRadius(),
                     0.0725);
    const auto points = model->getElementsOfType(ElementType::GeodeticPoint);
    ASSERT_EQ(points.size(), 1);
    const cv::Mat p =
        std::dynamic_pointer_cast<ElementGeodeticPoint>(points.first())->getPosition();
    EXPECT_LT(cv::norm(p, cv::Mat((cv::Mat_<double>(4, 1) << 150, 20, 3, 1))), 1e-9);
    EXPECT_EQ(points.first()->getName(), "GP");
}

// Another program saves the index while the project is open and changes
// what the desktop changed too: closing writes nothing of the desktop's, and
// the user is told what was not saved and that the other program's change
// was kept, not that the file could not be written.
TEST_F(ConvertedProject, RefusedSaveOnClosingSaysWhoseChangeWasKept)
{
    open();
    const QString path = index->getPath();
    QByteArray theirs;
    ASSERT_NO_FATAL_FAILURE(moveAgainstAnotherProgram(theirs));

    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_FALSE(pm()->closeProject());
    ASSERT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains("changed by another program")) << seen->text.toStdString();
    expectToldTheirsKept(*seen, "The registration was not saved into the project's scan index",
                         theirs);

    // Taken up as the other program left it, the project closes.
    ASSERT_TRUE(index->readAgainIfChanged());
    EXPECT_TRUE(pm()->closeProject());
    vyx::VYXx after;
    ASSERT_TRUE(after.readXMLFile(path));
    EXPECT_LT(cv::norm(after.getProjectMotion(), shifted(-50)), 1e-9);
}

// The registration saved when a job ends, refused the same way: the user
// hears of it at once, not only when closing the project.
TEST_F(ConvertedProject, RefusedSaveAfterAJobSaysWhoseChangeWasKept)
{
    open();
    QByteArray theirs;
    ASSERT_NO_FATAL_FAILURE(moveAgainstAnotherProgram(theirs));

    {
        JobListOn jobs(model);
        auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
        // The job runner tells the list that the registration job ended.
        emit jobs.list.getJobHelper()->jobStateChanged(pm()->getRegistrationElement(),
                                                       JobProcessHelper::JobFinished);
        EXPECT_TRUE(vyxtest::waitFor([&seen] { return seen->seen; }, 30000));
        expectToldTheirsKept(*seen, "The registration after the finished job was not saved",
                             theirs);
    }
    ASSERT_TRUE(index->readAgainIfChanged());
}

// The registration saved before a registration job starts, refused the same
// way: the user hears whose change was kept, and the job does not go on from
// a registration the index never took.
TEST_F(ConvertedProject, RefusedSaveBeforeARegistrationJobKeepsTheJobFromGoingOn)
{
    open();
    QByteArray theirs;
    ASSERT_NO_FATAL_FAILURE(moveAgainstAnotherProgram(theirs));

    {
        JobListOn jobs(model);
        const std::shared_ptr<ElementRegistration> reg = pm()->getRegistrationElement();
        const auto searches = reg->getChildren(ElementType::FeatureFind, true).size();
        auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
        EXPECT_FALSE(jobs.list.preProcessRegistration(reg));
        EXPECT_TRUE(vyxtest::waitFor([&seen] { return seen->seen; }, 30000));
        expectToldTheirsKept(*seen, "The registration before the job was not saved", theirs);
        EXPECT_EQ(reg->getChildren(ElementType::FeatureFind, true).size(), searches);
        EXPECT_FALSE(jobs.list.getJobHelper()->isRunning());
    }
    ASSERT_TRUE(index->readAgainIfChanged());
}

TEST_F(ConvertedProject, ScanGivesAPanoramaImage)
{
    open();
    const auto list = scans();
    ASSERT_FALSE(list.isEmpty());
    const cv::Mat image = pm()->generatePano(list.first());
    ASSERT_FALSE(image.empty());
    EXPECT_GT(image.rows, 0);
    EXPECT_GT(image.cols, image.rows);
}

// The layouts the job list asks the main window to open.
class LayoutOpeningJobList : public MVCJobList
{
public:
    QStringList opened;

protected:
    bool openLayoutFile(const QString &file) override
    {
        opened << file;
        return true;
    }
};

TEST_F(ConvertedProject, ASectionJobRunsFromTheListAndItsLayoutOpens)
{
    auto readers = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
    if (readers->getPlugins().isEmpty())
        readers->loadPlugins();
    open();
    LayoutOpeningJobList list;
    list.setModel(model);
    model->registerView(&list);
    auto section = sectiontest::planSection(0, 0, 0, 4, 4, 1.5, 0.05, 5, ktdefs::TCL_LAYOUT);
    pm()->initElement(section);
    ASSERT_FALSE(section->getOutputFile().isEmpty());
    model->addElement(section, false);
    const int row = list.getJobModel()->getRow(section);
    ASSERT_GE(row, 0);

    list.onProcessRow(row);
    EXPECT_EQ(section->getStatus(), 1);
    QElapsedTimer clock;
    clock.start();
    while ((list.getJobHelper()->isRunning() || section->getStatus() == 1) &&
           clock.elapsed() < 120000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_EQ(section->getStatus(), 2)
        << ktdefs::jobStatusText(quint32(section->getStatus())).toStdString();
    EXPECT_TRUE(QFileInfo::exists(section->getOutputFile()));
    list.onOpen(list.getJobModel()->index(row, 0));
    EXPECT_EQ(list.opened, QStringList{section->getOutputFile()});
    model->unregisterView(&list);
}

// The calculator's resampling Apply queues a job that the cloud-export task
// runs into a new, transformed project.
TEST_F(ConvertedProject, ResamplingJobWritesATransformedProject)
{
    open();
    auto top = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    top->setProjection(16);
    top->setHandle(2, (cv::Mat_<double>(4, 1) << 1, 0, 0, 1));
    top->setHandle(3, (cv::Mat_<double>(4, 1) << -1, 0, 0, 1));
    top->setHandle(6, (cv::Mat_<double>(4, 1) << 0, 0, 1, 1));
    top->setHandle(7, (cv::Mat_<double>(4, 1) << 0, 0, -1, 1));
    top->setStandardView(true);
    model->addElement(top, false);

    TransformCalculator calc(&pm()->session());
    QList<cv::Mat_<double>> scan, ref;
    for (const auto &p : {std::array<double, 3>{0, 0, 0}, {10, 0, 1}, {10, 8, 2}, {0, 8, 0.5}}) {
        scan << cv::Mat_<double>((cv::Mat_<double>(4, 1) << p[0], p[1], p[2], 1));
        ref << cv::Mat_<double>((cv::Mat_<double>(4, 1) << p[0] + 5, p[1], p[2], 1));
    }
    calc.setTablePoints(calc.scanModel_, scan, {});
    calc.setTablePoints(calc.refModel_, ref, {});
    calc.cb_transformationType->setCurrentIndex(2);
    ASSERT_TRUE(calc.onCalculate());
    const QString out = dir.file("moved/Moved.ktp");
    ASSERT_TRUE(QDir().mkpath(dir.file("moved")));
    auto seen = guitest::answerNextModal([&out](QWidget *w) {
        auto *files = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(files, nullptr);
        files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(out);
        static_cast<QDialog *>(files)->accept();
    });
    calc.onApply();
    ASSERT_TRUE(seen->seen);
    auto job = calc.element();
    ASSERT_TRUE(model->getElementsOfType(ElementType::Transform).contains(job));

    auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
    auto task = std::make_shared<CloudExportTask>();
    task->setElement(job);
    ASSERT_TRUE(task->initScanSource());
    task->start();
    task->wait();
    task->releaseScanSource();
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    KtpFileHandler moved;
    ASSERT_TRUE(moved.readXMLFile(out));
    ASSERT_EQ(moved.getScanSourcePaths().size(), 1);
    vyx::VYXx movedIndex;
    ASSERT_TRUE(movedIndex.readXMLFile(moved.getScanSourcePaths().first()));
    EXPECT_EQ(movedIndex.getScanIDs().size(), 2);
}

} // namespace
