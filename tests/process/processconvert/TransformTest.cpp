// Scan transformation: the stage's treatment of blocks by kind, and a whole
// project transformed by a known motion into a new one.

#include "CTransformProcessor.h"
#include "CloudExportTask.h"
#include "ConvertFixtures.h"
#include "OpenProject.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementTransform.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace convertfixture;

namespace {

cv::Mat_<double> knownMotion(double scale)
{
    const double a = 0.3;
    return (cv::Mat_<double>(4, 4) << scale * std::cos(a), -scale * std::sin(a), 0, 10,
            scale * std::sin(a), scale * std::cos(a), 0, -4, 0, 0, scale, 2, 0, 0, 0, 1);
}

std::shared_ptr<vyx::ScanLineBlock> block(bool origin)
{
    auto b = std::make_shared<vyx::ScanLineBlock>();
    b->X = (cv::Mat_<double>(1, 3) << 1, 2, 3);
    b->Y = (cv::Mat_<double>(1, 3) << 0.5, -1, 4);
    b->Z = (cv::Mat_<double>(1, 3) << 0, 1, -2);
    b->valid = (cv::Mat_<uchar>(1, 3) << 1, 1, 1);
    b->isOrigin = origin;
    b->motion = (cv::Mat_<double>(4, 4) << 0, -1, 0, 3, 1, 0, 0, 1, 0, 0, 1, 0.5, 0, 0, 0, 1);
    return b;
}

struct StageCase
{
    const char *name;
    int type;
    double scale;
    bool origin;
};

class TransformStage : public ::testing::TestWithParam<StageCase>
{
};

// Whatever the treatment, the project coordinates of every point end up
// moved by the element's full motion; scanner-frame blocks of the rigid and
// scaled kinds stay in their frame.
TEST_P(TransformStage, ProjectCoordinatesMoveByTheMotion)
{
    const StageCase &tc = GetParam();
    auto element = std::make_shared<ElementTransform>();
    element->setTransformType(tc.type);
    element->setMotion(knownMotion(tc.scale));
    CTransformProcessor stage;
    stage.setElement(element);
    auto b = block(tc.origin);
    cv::Mat before;
    b->getXYZTransformed(before, b->motion, true);
    stage.transform(b);
    EXPECT_EQ(b->isOrigin, tc.origin && tc.type <= 2);
    cv::Mat after;
    b->getXYZTransformed(after, b->motion, true);
    const cv::Mat expected = cv::Mat(knownMotion(tc.scale)) * before;
    EXPECT_LT(cv::norm(after, expected, cv::NORM_INF), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransformStage,
                         ::testing::Values(StageCase{"rigid_scanner_frame", 1, 1.0, true},
                                           StageCase{"rigid_project_frame", 1, 1.0, false},
                                           StageCase{"scaled_scanner_frame", 2, 2.0, true},
                                           StageCase{"scaled_project_frame", 2, 0.5, false},
                                           StageCase{"plane_scanner_frame", 0, 1.0, true}),
                         vyxtest::CaseName());

TEST(TransformStageStop, AStoppedStageLeavesBlocksAlone)
{
    auto element = std::make_shared<ElementTransform>();
    element->setMotion(knownMotion(1.0));
    CTransformProcessor stage;
    stage.setElement(element);
    stage.setTryStop(true);
    auto b = block(true);
    const cv::Mat m = b->motion.clone();
    stage.transform(b);
    EXPECT_EQ(cv::norm(b->motion, m, cv::NORM_INF), 0.0);
}

// Where the element carries no index and project file, the job takes those
// of the project open in the application; the open project is cleared again
// however the test ends.
struct TransformCase
{
    const char *name;
    bool fromOpenProject;
};

class OpenProjectGuard
{
public:
    ~OpenProjectGuard()
    {
        OpenProject::getInstance()->setVYXx(nullptr);
        OpenProject::getInstance()->setKtpHandler(nullptr);
    }
};

class TransformScans : public ::testing::TestWithParam<TransformCase>
{
};

// A converted project transformed by a known motion: the new project's scans
// carry the moved motions and the same points in their scanner frames.
TEST_P(TransformScans, NewProjectHoldsTheMovedScans)
{
    const TransformCase c = GetParam();
    OpenProjectGuard guard;
    auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
    TempFolder folder;
    const QList<QPair<int, int>> sizes{{7, 40}, {5, 23}};
    auto convert = convertElement(folder.path(), sizes.size());
    convert->setSinglePointDist(0);
    convert->setUsedScans({0, 1});
    const QString ptx = folder.file("scans.ptx");
    ASSERT_TRUE(writeAll(ptx, ptxText(sizes)));
    convert->setInputFiles({ptx});
    auto task = std::make_shared<CloudExportTask>();
    task->setElement(convert);
    ASSERT_TRUE(task->initScanSource());
    task->start();
    task->wait();
    ASSERT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    auto old = std::make_shared<vyx::VYXx>(convert->getVYXx()->getPath());

    QString sourceIndex;
    ASSERT_TRUE(CloudExportTask::createKTPProject(folder.file("source.ktp"), sourceIndex, 0));
    auto element = std::make_shared<ElementTransform>();
    element->setTransformType(ElementTransform::T3D);
    element->setMotion(knownMotion(1.0));
    element->setInputFiles({old->getPath()});
    ASSERT_TRUE(QDir().mkpath(folder.file("moved")));
    element->setOutputFile(folder.file("moved/moved.ktp"));
    auto sourceProject = std::make_shared<KtpFileHandler>(folder.file("source.ktp"));
    if (c.fromOpenProject) {
        OpenProject::getInstance()->setVYXx(old);
        OpenProject::getInstance()->setKtpHandler(sourceProject);
    } else {
        element->setVYXx(old);
        element->setKtpFileHandler(sourceProject);
    }
    element->setUsedScans({0, 1});
    auto transform = std::make_shared<CloudExportTask>();
    transform->setElement(element);
    ASSERT_TRUE(transform->initScanSource());
    transform->start();
    transform->wait();
    EXPECT_EQ(transform->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE))
        << ktdefs::jobStatusText(transform->getErrorCode()).toStdString();

    KtpFileHandler moved(folder.file("moved/moved.ktp"));
    ASSERT_FALSE(moved.getScanSourcePaths().isEmpty());
    vyx::VYXx index(moved.getScanSourcePaths().first());
    ASSERT_EQ(index.getScanIDs(), (QList<qint64>{0, 1}));
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        const cv::Mat expected = cv::Mat(knownMotion(1.0)) * old->getScanMotion(s, cv::Mat());
        EXPECT_LT(cv::norm(index.getScanMotion(s, cv::Mat()), expected, cv::NORM_INF), 1e-6);
        vyx::VYXReader reader;
        ASSERT_TRUE(reader.open(index.getScanFilePath(s)));
        reader.setDataTypes({vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID});
        auto b = reader.getVYXBlock(QRectF(0, 0, sizes[s].second, sizes[s].first));
        ASSERT_TRUE(b);
        // The second conversion filters lone points again (at its own step),
        // which may drop a cell at the grid's edge: every kept cell must be
        // a measured one with its coordinates, and nearly all are kept.
        int measured = 0, kept = 0;
        for (int r = 0; r < sizes[s].first; ++r)
            for (int c = 0; c < sizes[s].second; ++c) {
                measured += cellMissing(s, r, c) ? 0 : 1;
                if (!b->valid(r, c))
                    continue;
                ++kept;
                ASSERT_FALSE(cellMissing(s, r, c)) << r << "/" << c;
                EXPECT_NEAR(b->X(r, c), cellX(s, r, c), 0.001 + 1e-9);
                EXPECT_NEAR(b->Y(r, c), cellY(s, r, c), 0.001 + 1e-9);
                EXPECT_NEAR(b->Z(r, c), cellZ(s, r, c), 0.001 + 1e-9);
            }
        EXPECT_GE(kept, measured - 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, TransformScans,
                         ::testing::Values(TransformCase{"elementsOwnProject", false},
                                           TransformCase{"openProject", true}),
                         vyxtest::CaseName());

// Without an index on the element or in an open project there is nothing to
// transform, and nothing is written.
TEST(TransformScansFailure, NoSourceProjectAnywhere)
{
    TempFolder folder;
    auto element = std::make_shared<ElementTransform>();
    element->setTransformType(ElementTransform::T3D);
    element->setOutputFile(folder.file("moved.ktp"));
    auto transform = std::make_shared<CloudExportTask>();
    transform->setElement(element);
    transform->start();
    transform->wait();
    EXPECT_TRUE(transform->getErrorCode() & ktdefs::STATUSERROR_NOSCANDATA)
        << ktdefs::jobStatusText(transform->getErrorCode()).toStdString();
    EXPECT_FALSE(QFile::exists(folder.file("moved.ktp")));
}

} // namespace
