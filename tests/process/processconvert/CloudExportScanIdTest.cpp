// The cloud export on projects that have lived: the scans it is handed by id
// are the scans whose points it writes, one file per scan named after the
// scan it holds, and an id that names no readable scan fails the export.

#include "CloudExportFixtures.h"
#include "CloudExportTask.h"
#include "LivedProject.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementCloudExport.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace convertfixture;
using namespace livedproject;

namespace {

// Runs each test on every project of livedProjects, written anew into the test's folder. Exports
// name their scans by id, and the points read back are checked for the room they belong to, so an
// id mistaken for a position in the list would show.
class CloudExportLived : public LivedProjectTest
{
protected:
    void SetUp() override
    {
        index = writeProject(folder.path(), GetParam());
        ASSERT_FALSE(index.isEmpty());
        ASSERT_TRUE(QDir(folder.path()).mkdir("out"));
    }

    std::shared_ptr<ElementCloudExport> exportOf(const QList<qint64> &ids, const QString &output,
                                                 int filter)
    {
        // Takes the shared box, which encloses the whole project, so points can go missing only
        // through the choice of scans.
        auto e = boxExport(index, ids, folder.file("out/" + output), filter);
        e->setUseColor(true);
        return e;
    }

    quint32 run(std::shared_ptr<ElementCloudExport> e) { return runExport(e); }

    QString index;
};

// Each scan alone, the disabled one too when it is named.
TEST_P(CloudExportLived, OneIdExportsThatScansRoom)
{
    for (qint64 id : measured(GetParam())) {
        SCOPED_TRACE(id);
        const QString file = QStringLiteral("scan%1.ply").arg(id);
        const quint32 code = run(exportOf({id}, file, ElementCloudExport::FilterScanPoints));
        EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE))
            << ktdefs::jobStatusText(code).toStdString();
        const QList<Point> points = readPoints(folder.file("out/" + file));
        // Both checks are needed: the count shows that the room is complete, the next line that
        // each point in the file belongs to this scan.
        EXPECT_EQ(points.size(), kRows * kCols);
        EXPECT_EQ(pointsOf(points, id), points.size());
    }
}

TEST_P(CloudExportLived, SeveralIdsExportExactlyTheirRooms)
{
    const QList<qint64> ids = enabled(GetParam());
    const quint32 code = run(exportOf(ids, "all.ply", ElementCloudExport::FilterScanPoints));
    EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE)) << ktdefs::jobStatusText(code).toStdString();
    const QList<Point> points = readPoints(folder.file("out/all.ply"));
    for (qint64 id : ids)
        EXPECT_EQ(pointsOf(points, id), kRows * kCols) << id;
    // With each room full and no point outside the listed ones, the file holds exactly the scans
    // asked for.
    EXPECT_EQ(tally(points, ids).wrong, 0);
}

TEST_P(CloudExportLived, SeparateScansAreNamedAfterTheScanTheyHold)
{
    const QList<qint64> ids = enabled(GetParam());
    const quint32 code = run(exportOf(ids, "scans.ptx", ElementCloudExport::FilterSeparateScans));
    EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE)) << ktdefs::jobStatusText(code).toStdString();
    QStringList expected;
    for (qint64 id : ids)
        expected << QStringLiteral("room%1.ptx").arg(id);
    expected.sort();
    // The exact listing also fails on a file for a scan that wasn't asked for.
    EXPECT_EQ(QDir(folder.file("out")).entryList(QDir::Files, QDir::Name), expected);
    for (qint64 id : ids) {
        SCOPED_TRACE(id);
        const QList<Point> points =
            readPoints(folder.file(QStringLiteral("out/room%1.ptx").arg(id)));
        EXPECT_EQ(points.size(), kRows * kCols);
        EXPECT_EQ(pointsOf(points, id), points.size());
    }
}

// Alone or beside a readable scan: never another scan's points in its place,
// never success.
TEST_P(CloudExportLived, AnIdWithoutAReadableScanFailsTheExport)
{
    const qint64 missing = unreadable(GetParam());
    const qint64 other = enabled(GetParam()).first();
    // Two runs, the unreadable id alone and then after a readable one. The list's size goes into
    // the file name, so the second run writes missing2.ply and can't be confused with the first.
    for (const QList<qint64> &ids : {QList<qint64>{missing}, QList<qint64>{other, missing}}) {
        SCOPED_TRACE(ids.size());
        const QString file = QStringLiteral("missing%1.ply").arg(ids.size());
        LogCapture log;
        const quint32 code = run(exportOf(ids, file, ElementCloudExport::FilterScanPoints));
        EXPECT_NE(code, quint32(ktdefs::STATUSERROR_NONE));
        EXPECT_TRUE(code & ktdefs::STATUSERROR_LOAD) << std::hex << code;
        // The log has to name the id, so that a user can tell which scan was at fault.
        EXPECT_TRUE(log.contains(QStringLiteral("scan %1").arg(missing)));
        const QList<Point> points = readPoints(folder.file("out/" + file));
        // Only points of the readable scan are accepted. An empty list passes too, which covers
        // the run that had nothing else to export.
        EXPECT_EQ(tally(points, {other}).wrong, 0);
    }
}

// Scan names are the user's: one with a folder in it stays in the output
// folder, and a scan named as another gets its id rather than replacing
// the other's file.
TEST_P(CloudExportLived, SeparateScanFilesAreNamedSafelyAndApart)
{
    const QList<qint64> ids = enabled(GetParam());
    // Three scans are needed: the first keeps its name, the second gets one with a path in it, the
    // third the name of the first.
    ASSERT_GE(ids.size(), 3);
    {
        // The names are changed in the index file itself, because the export opens the project
        // again from that path.
        vyx::VYXx edit(index);
        edit.setScanName(ids[1], QStringLiteral("../up/a:b"));
        edit.setScanName(ids[2], edit.getScanName(ids[0]));
        ASSERT_TRUE(edit.saveXMLFile(index));
    }
    const quint32 code = run(exportOf(ids, "scans.ptx", ElementCloudExport::FilterSeparateScans));
    EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE)) << ktdefs::jobStatusText(code).toStdString();
    const QString first = QStringLiteral("room%1.ptx").arg(ids[0]);
    // The scan that comes later in the list gets its id appended: if ids 0 and 2 share the name
    // room0, the files are room0.ptx and room0_2.ptx.
    const QString doubled = QStringLiteral("room%1_%2.ptx").arg(ids[0]).arg(ids[2]);
    // From "../up/a:b" the leading "../" becomes two underscores, the other slash and the colon
    // one each.
    const QString odd = QStringLiteral("__up_a_b.ptx");
    QStringList expected{first, doubled, odd};
    expected.sort();
    EXPECT_EQ(QDir(folder.file("out")).entryList(QDir::Files, QDir::Name), expected);
    // Taken literally, the name would lead out of "out" into a folder "up" beside it, which must
    // not appear.
    EXPECT_FALSE(QDir(folder.file("up")).exists());
    // Pairs each file with the id whose points it must hold, so correct names on swapped contents
    // fail as well.
    const QList<QPair<QString, qint64>> files{{first, ids[0]}, {odd, ids[1]}, {doubled, ids[2]}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.first.toStdString());
        const QList<Point> points = readPoints(folder.file("out/" + f.first));
        EXPECT_EQ(points.size(), kRows * kCols);
        EXPECT_EQ(pointsOf(points, f.second), points.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Projects, CloudExportLived, ::testing::ValuesIn(livedProjects()),
                         vyxtest::CaseName());

} // namespace
