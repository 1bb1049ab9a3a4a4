// The web export's point-cloud pages on projects that have lived: the page
// of scan id and the cloud it loads hold that scan's room, whatever was
// deleted, disabled or is still to be rendered; an id without a readable
// scan fails the export.

#include "LivedProject.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "WebExportFixture.h"
#include "elements/ElementWeb.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace webtest;

namespace {

using livedproject::Change;
using livedproject::Lived;

// Where the scanner of scan id stands: the rooms of the fixture reach 3 m
// below and 4 m above it in x, 20 m apart, inside the 80 m layout.
double standX(const Lived &lived, qint64 id)
{
    return 10.0 + 20.0 * lived.ids.indexOf(id);
}

class WebExportLived : public ::testing::TestWithParam<Lived>
{
protected:
    static void SetUpTestSuite() { loadReaders(); }

    void SetUp() override
    {
        const Lived &lived = GetParam();
        QList<ScanSpec> specs;
        for (qint64 id : livedproject::measured(lived))
            specs << ScanSpec{id, QStringLiteral("room%1").arg(id), standX(lived, id), 10, 10};
        QString error;
        ASSERT_TRUE(makeProject(dir.path(), specs, project, error)) << error.toStdString();
        if (lived.change == Change::Disabled) {
            project.index->setScanStatus(lived.changed,
                                         vyx::VYXxBase::ScanDisabled | vyx::VYXxBase::ScanExtern);
        }
        if (lived.change == Change::Unrendered) {
            ASSERT_TRUE(project.index->setVirtualPanorama(lived.changed));
        }
        ASSERT_TRUE(project.index->saveXMLFile());
        project.web->setPanoViewType(3);
        data = dir.file("out/site_web");
    }

    void TearDown() override { closeProject(); }

    // The x range of the points a scan's cloud holds.
    QPair<double, double> cloudX(qint64 id) const
    {
        const QJsonObject cloud =
            QJsonDocument::fromJson(
                readAll(data + QStringLiteral("/pointclouds/pointcloud_%1/cloud.js").arg(id)))
                .object();
        const QJsonObject box = cloud.value(QStringLiteral("tightBoundingBox")).toObject();
        if (cloud.value(QStringLiteral("points")).toInt() <= 0 || box.isEmpty())
            return {1.0, -1.0};
        return {box.value(QStringLiteral("lx")).toDouble(),
                box.value(QStringLiteral("ux")).toDouble()};
    }

    TempFolder dir;
    Project project;
    QString data;
};

TEST_P(WebExportLived, EachPointCloudPageLoadsItsOwnScan)
{
    const QList<qint64> ids = livedproject::enabled(GetParam());
    project.web->setUsedScans(ids);
    ASSERT_TRUE(runExport(project.web));
    for (qint64 id : ids) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(
            QFileInfo::exists(data + QStringLiteral("/pointclouds/pointcloud_%1.html").arg(id)));
        const QPair<double, double> x = cloudX(id);
        const double at = standX(GetParam(), id);
        EXPECT_NEAR(x.first, at - 3.0, 0.5);
        EXPECT_NEAR(x.second, at + 4.0, 0.5);
    }
}

// A virtual scan without points has no cloud to show and is left out of
// the point-cloud pages; an id the index does not hold fails the export.
TEST_P(WebExportLived, AnIdWithoutAReadableScanFailsTheExport)
{
    const qint64 missing = livedproject::unreadable(GetParam());
    project.web->setUsedScans({livedproject::enabled(GetParam()).first(), missing});
    project.web->setExportType(7, false);
    LogCapture log;
    if (GetParam().change == Change::Unrendered) {
        EXPECT_TRUE(runExport(project.web));
    } else {
        EXPECT_FALSE(runExport(project.web));
        EXPECT_TRUE(log.contains(QStringLiteral("scan %1").arg(missing)));
    }
    EXPECT_FALSE(QFileInfo::exists(
        data + QStringLiteral("/pointclouds/pointcloud_%1/cloud.js").arg(missing)));
    EXPECT_FALSE(project.index->getScanIDs().contains(missing) &&
                 GetParam().change != Change::Unrendered)
        << "the export made an entry for the missing scan";
}

INSTANTIATE_TEST_SUITE_P(Projects, WebExportLived,
                         ::testing::ValuesIn(livedproject::livedProjects()), vyxtest::CaseName());

} // namespace
