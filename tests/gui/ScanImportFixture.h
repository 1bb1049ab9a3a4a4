/*
 * Creates a project in a temporary folder, reads its project file and its single scan index, and
 * registers both with the shared ProjectManager, so that code under test finds an open project.
 * SetUp() loads the reader plug-ins, writes the project and then calls open(), which fills
 * indexPath and index. Because the manager is a singleton, TearDown() has to take both objects out
 * again before the next test. A derived fixture must therefore call SetUp() here first and
 * TearDown() here last.
 */
#pragma once

// A new project opened on the project manager, sample PTX files from the
// sample generator, and the converter program the import view runs.

#include "GuiTestSupport.h"
#include "KtpProject.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

namespace scanimport {

inline QString converter()
{
    return vyxtest::besideTests(VYX_CONVERTER_EXE);
}

// A PTX file of the sample room: two scans of rows x cols.
inline bool makePtx(const QString &path, int rows = 40, int cols = 80)
{
    return QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE),
                             {path, QString::number(rows), QString::number(cols)}) == 0;
}

class OpenProject : public ::testing::Test
{
protected:
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    void SetUp() override
    {
        auto plugins = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        // The plug-in manager is shared between tests, so the plug-ins are loaded just when the
        // list is still empty.
        if (plugins->getPlugins().isEmpty())
            plugins->loadPlugins();
        ktpPath = dir.file("proj/Site.ktp");
        ASSERT_TRUE(QDir().mkpath(dir.file("proj")));
        ASSERT_TRUE(vyx::KtpProject::createKtpProject(ktpPath, 0));
        open();
    }

    void open()
    {
        auto handler = std::make_shared<KtpFileHandler>();
        ASSERT_TRUE(handler->readXMLFile(ktpPath));
        ASSERT_EQ(handler->getScanSourcePaths().size(), 1);
        indexPath = handler->getScanSourcePaths().first();
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(indexPath));
        pm()->setKtpHandler(handler);
        pm()->setVYXx(index);
    }

    void TearDown() override
    {
        pm()->setVYXx(nullptr);
        pm()->setKtpHandler(nullptr);
    }

    QString indexFolder() const { return QFileInfo(indexPath).absolutePath(); }

    TempFolder dir;
    QString ktpPath;
    QString indexPath;
    std::shared_ptr<vyx::VYXx> index;
};

} // namespace scanimport
