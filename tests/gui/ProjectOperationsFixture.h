#pragma once

// An open project without windows: a project file with its result folders
// and a scan index in a private folder, opened on the project manager the
// way the main window opens one.

#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <opencv2/core.hpp>

#include <memory>

namespace projectfixture {

inline cv::Mat pose(double angle, double tx, double ty, double tz)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 0) = std::cos(angle);
    m.at<double>(0, 1) = -std::sin(angle);
    m.at<double>(1, 0) = std::sin(angle);
    m.at<double>(1, 1) = std::cos(angle);
    m.at<double>(0, 3) = tx;
    m.at<double>(1, 3) = ty;
    m.at<double>(2, 3) = tz;
    return m;
}

inline cv::Mat point(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

// The scan of the model with the id given, or null.
inline std::shared_ptr<ElementScan> scanWithId(MVCModelBase *model, qint64 id)
{
    for (const auto &e : model->getElementsOfType(ElementType::Scan))
        if (auto s = std::dynamic_pointer_cast<ElementScan>(e))
            if (s->getScanID() == id)
                return s;
    return nullptr;
}

inline double distance(const cv::Mat &a, const cv::Mat &b)
{
    if (a.empty() || b.empty() || a.size() != b.size())
        return 1e300;
    return cv::norm(a, b);
}

class OpenProjectTest : public ::testing::Test
{
protected:
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(dir.file("index")));
        ktpPath = dir.file("Site.ktp");
        ktp = std::make_shared<KtpFileHandler>(ktpPath);
        ktp->setProjectName(QStringLiteral("Site"));
        ASSERT_TRUE(ktp->saveXMLFile());
        ASSERT_TRUE(ktp->createResultFolders());
        indexPath = dir.file("index/Site.vyxx");
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->createNew(indexPath));
    }

    void TearDown() override
    {
        pm()->closeProject();
        pm()->setVYXx(nullptr);
        pm()->setKtpHandler(nullptr);
    }

    // A scan entry placed at the project pose given (the index stores it
    // without its project motion).
    void addScan(qint64 id, const QString &name, int status, const cv::Mat &projectPose,
                 const QString &cluster = QString())
    {
        // The index drops entries whose file is missing when it is read.
        QFile file(QFileInfo(indexPath).absolutePath() + "/" + name + ".vyx");
        if (!file.exists()) {
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        index->getScanElement(id);
        index->setScanName(id, name);
        index->setScanFilePath(id, name + ".vyx");
        index->setScanStatus(id, status);
        index->setScanMotion(id, projectPose);
        if (!cluster.isNull())
            index->setScanCluster(id, cluster);
    }

    // Opens the project as the main window does, the index read from disk.
    void open(bool import = true)
    {
        ASSERT_TRUE(index->saveXMLFile());
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(indexPath));
        pm()->setKtpHandler(ktp);
        pm()->setVYXx(index);
        model = pm()->requestNewModel();
        if (!import)
            return;
        model->setViewUpdateEnabled(false);
        pm()->importRegistrationTag(index);
        pm()->importScansTag(index);
        pm()->importGeodeticsTag(index);
        model->setViewUpdateEnabled(true);
    }

    // Closes the project and opens it again on a new model.
    void reopen()
    {
        ASSERT_TRUE(pm()->closeProject());
        open();
    }

    template <class T> std::shared_ptr<T> only(int type)
    {
        const auto list = model->getElementsOfType(type);
        return list.size() == 1 ? std::dynamic_pointer_cast<T>(list.first()) : nullptr;
    }

    TempFolder dir;
    QString ktpPath;
    QString indexPath;
    std::shared_ptr<KtpFileHandler> ktp;
    std::shared_ptr<vyx::VYXx> index;
    MVCModelBase *model = nullptr;
};

} // namespace projectfixture
