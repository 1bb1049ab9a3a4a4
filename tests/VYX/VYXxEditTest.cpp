/*
 * Builds scan indexes in a temporary folder, edits them through VYXx and checks the index in
 * memory, the stored XML and the files beside it. makeIndex stores each scan's name as the content
 * of its file, so a test can tell by content which file an entry ended up with. Merged and removed
 * scans are settled by saveXMLFile, while renameScan saves on its own; several tests reopen the
 * index to see what was stored. Tests of failures compare the folder or the XML with its earlier
 * state. The last tests cover values worked out from the index, such as bounding box and point
 * count.
 */
#include "ScanFixture.h"
#include "ScanIds.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "foundation/ScanSourceType.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/KtpFileHandler.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

using namespace vyx;

namespace {

const cv::Mat I4 = cv::Mat::eye(4, 4, CV_64F);

// A motion with two small constant rotations besides the given shift and kappa. No pose is a pure
// translation, so multiplying matrices in the wrong order gives a visibly different result.
cv::Mat pose(double tx, double ty, double tz, double kappa = 0)
{
    cv::Mat p = (cv::Mat_<double>(6, 1) << tx, ty, tz, 0.01, -0.02, kappa);
    return cv::params2Motion(p);
}

double maxDiff(const cv::Mat &a, const cv::Mat &b)
{
    // cv::norm throws for matrices of different size. The huge value makes a missing or empty
    // motion fail the comparison instead of ending the test with an exception.
    if (a.size() != b.size())
        return 1e300;
    return cv::norm(a, b, cv::NORM_INF);
}

struct ScanSpec
{
    qint64 id;
    QString name;
    QString file; // as written into FilePath
    cv::Mat motion;
};

} // namespace

class VYXxEdit : public ::testing::Test
{
protected:
    QString file(const QString &name) const { return dir.file(name); }
    // Makes a sub folder and returns its path.
    QString folder(const QString &name) const
    {
        QDir(dir.path()).mkpath(name);
        return file(name);
    }
    static void write(const QString &path, const QByteArray &bytes)
    {
        // The folder is created first, so tests can name files in sub folders that do not exist
        // yet. A failed ASSERT leaves only this helper; the calling test runs on.
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(writeAll(path, bytes));
    }
    // An index at `path` whose scans have files with their name as content.
    static void makeIndex(const QString &path, const QList<ScanSpec> &specs,
                          const cv::Mat &projectMotion = I4)
    {
        VYXx index;
        ASSERT_TRUE(index.createNew(path));
        index.setProjectMotion(projectMotion);
        for (const ScanSpec &s : specs) {
            // File paths in an index are relative to the folder of the index, so the scan's file
            // is placed from there and not from the test's root folder.
            write(QFileInfo(path).absoluteDir().filePath(s.file), s.name.toUtf8());
            index.setScanName(s.id, s.name);
            index.setScanFilePath(s.id, s.file);
            index.setScanMotion(s.id, s.motion);
            index.setScanStatus(s.id, VYXxBase::ScanRegistered);
        }
        ASSERT_TRUE(index.saveXMLFile());
    }

    TempFolder dir;
};

TEST_F(VYXxEdit, MergeRenumbersIdsCopiesFilesAndNeverSharesAFile)
{
    // Target and merged index get different project motions. Copying the scan motions unchanged
    // would pass if both were the identity, so this is what tests the conversion.
    const cv::Mat P = pose(100, 200, 10, 0.3);
    const cv::Mat Pm = pose(-5, 7, 1, -0.2);
    const QString target = folder("target") + "/T.vyxx";
    const QString other = folder("other") + "/O.vyxx";
    makeIndex(target,
              {{0, "a", "a.vyx", pose(1, 0, 0)},
               {1, "b", "b.vyx", pose(2, 0, 0)},
               {2, "c", "c.vyx", pose(3, 0, 0)}},
              P);
    // "a.vyx" also exists in the target folder: the merged scan must not take it.
    makeIndex(other, {{0, "a2", "a.vyx", pose(4, 1, 0)}, {1, "d", "d.vyx", pose(5, 1, 0)}}, Pm);
    {
        // The virtual panorama with id 9 is in the merged index but not in the expected ids below:
        // a merge leaves virtual scans behind.
        VYXx withVirtual(other);
        withVirtual.setVirtualPanorama(9);
        ASSERT_TRUE(withVirtual.saveXMLFile());
    }

    VYXx index(target);
    ASSERT_TRUE(index.insertVYXX({other}));
    // The merged ids 0 and 1 are taken in the target, so they become 3 and 4, the next ones above
    // its highest id 2.
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{0, 1, 2, 3, 4}));
    EXPECT_EQ(index.getScanNames(), (QStringList{"a", "b", "c", "a2", "d"}));
    EXPECT_EQ(readAll(index.getScanFilePath(0)), QByteArray("a"));
    // Both folders have an "a.vyx". The content "a2" shows that the merged entry points to its own
    // copy, and the check of scan 0 above shows that the target's file was not overwritten.
    EXPECT_EQ(readAll(index.getScanFilePath(3)), QByteArray("a2"));
    EXPECT_NE(index.getScanFilePath(3), index.getScanFilePath(0));
    EXPECT_EQ(readAll(index.getScanFilePath(4)), QByteArray("d"));
    // inverse(P) * Pm * stored is stored: each scan keeps its place in the world.
    EXPECT_LT(maxDiff(index.getScanMotion(4, P), pose(5, 1, 0)), 1e-9);
    EXPECT_LT(maxDiff(index.getScanMotion(0, P), pose(1, 0, 0)), 1e-9);

    ASSERT_TRUE(index.saveXMLFile());
    VYXx back(target);
    EXPECT_EQ(back.getScanIDs().size(), 5);
    // An empty list from repair means that every entry of the saved index has its file and that no
    // entry doubles another.
    EXPECT_TRUE(back.repair().isEmpty());
}

TEST_F(VYXxEdit, MergeKeepsFreeIdsAndSkipsItselfUnderAnotherSpelling)
{
    const QString target = folder("p") + "/T.vyxx";
    const QString other = file("p/O.vyxx");
    makeIndex(target, {{0, "a", "a.vyx", I4}, {1, "b", "b.vyx", I4}});
    makeIndex(other, {{5, "e", "e.vyx", I4}, {6, "f", "f.vyx", I4}});
    const auto before = snapshot(dir.path());

    VYXx index(target);
    // "p/./T.vyxx" is the target itself in another spelling. Merged by mistake, it would add its
    // own two scans a second time and the list would have six ids.
    ASSERT_TRUE(index.insertVYXX({file("p/./T.vyxx"), other}));
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{0, 1, 5, 6}));
    // Same folder: nothing copied, the entries keep their files.
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(index.getScanFilePath(5), QFileInfo(file("p/e.vyx")).absoluteFilePath());
}

// An id a removed scan had may still be named by a job or an element, and an
// entry whose file is missing keeps its id: a merged scan gets none of them.
TEST_F(VYXxEdit, MergedScansTakeIdsAboveEveryIdNamed)
{
    const QString target = folder("p") + "/T.vyxx";
    const QString other = file("p/O.vyxx");
    makeIndex(target, {{0, "a", "a.vyx", I4}, {2, "c", "c.vyx", I4}, {5, "f", "f.vyx", I4}});
    makeIndex(other, {{1, "b", "b.vyx", I4}, {3, "d", "d.vyx", I4}, {9, "j", "j.vyx", I4}});
    // With its file gone, entry 5 is not listed when the index is opened, but it still counts for
    // the numbering and is listed after the merge.
    ASSERT_TRUE(QFile::remove(file("p/f.vyx")));

    VYXx index(target);
    ASSERT_EQ(index.getScanIDs(), (QList<qint64>{0, 2}));
    // The ids to avoid are 0, 2 and 5 from the index and 7 from the caller, so new ids start at 8.
    // Scan 1 becomes 8, scan 9 is already above 7 and keeps its id, and scan 3 has to step over it
    // to 10.
    ASSERT_TRUE(index.insertVYXX({other}, {7}));
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{0, 2, 5, 8, 9, 10}));
    EXPECT_EQ(index.getScanName(8), "b");
    EXPECT_EQ(index.getScanName(9), "j"); // above them all already
    EXPECT_EQ(index.getScanName(10), "d");
    EXPECT_TRUE(index.holdsScanId(5));
}

// An import's scans 4, 5 and 6 join an index where another program entered
// scan 4 meanwhile: only the scan whose id was taken gets another; 5 and 6
// keep theirs instead of each moving up by one.
TEST_F(VYXxEdit, MergedScansKeepTheirIdsButOneTakenMeanwhile)
{
    const QString target = folder("p") + "/T.vyxx";
    const QString other = file("p/O.vyxx");
    makeIndex(target, {{0, "a", "a.vyx", I4},
                       {1, "b", "b.vyx", I4},
                       {2, "c", "c.vyx", I4},
                       {3, "d", "d.vyx", I4},
                       {4, "byOther", "o.vyx", I4}});
    makeIndex(other, {{4, "e", "e.vyx", I4}, {5, "f", "f.vyx", I4}, {6, "g", "g.vyx", I4}});
    VYXx index(target);
    ASSERT_TRUE(index.insertVYXX({other}));
    EXPECT_EQ(index.getScanName(4), "byOther");
    EXPECT_EQ(index.getScanName(5), "f");
    EXPECT_EQ(index.getScanName(6), "g");
    // Counting up from the target's highest id 4 would give 5, but 5 and 6 stay with merged scans
    // of their own, so the first id left is 7.
    EXPECT_EQ(index.getScanName(7), "e");
}

// The project whose index is merged into has an export that still names
// scans 5 and 6, removed from the index: the merge does not need to be told.
TEST_F(VYXxEdit, MergedScansPassTheIdsTheProjectsJobsName)
{
    const QString target = folder("p_PointCloud") + "/p.vyxx";
    const QString other = file("p_PointCloud/O.vyxx");
    makeIndex(target, {{0, "a", "a.vyx", I4}, {4, "e", "e.vyx", I4}});
    makeIndex(other, {{1, "b", "b.vyx", I4}, {5, "f", "f.vyx", I4}});
    KtpFileHandler ktp(file("p.ktp"));
    ktp.addScanSourcePath(target, SST_VYXX);
    ASSERT_TRUE(ktp.saveXMLFile(file("p.ktp")));
    // The export names ids 5 and 6, and the project lists the target as a scan source. Id 5 is
    // free in the index itself, yet scan "f" must not keep it, or the old export would suddenly
    // refer to a different scan. The highest id named is 6, so the two merged scans become 7 and
    // 8.
    write(ktp.getOrthoFolder() + "/export.zyb",
          "<?xml version=\"1.0\"?>\n<ZYB><Elements><Element><Process><UsedScans>0 5 6 "
          "</UsedScans></Process></Element></Elements></ZYB>\n");

    VYXx index(target);
    ASSERT_TRUE(index.insertVYXX({other}));
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{0, 4, 7, 8}));
    EXPECT_EQ(index.getScanName(7), "b");
    EXPECT_EQ(index.getScanName(8), "f");
}

// A merge whose save is refused (the index's next backup name is taken by a
// folder) never reached the disk: the scan files it copied go with it.
TEST_F(VYXxEdit, CopiesOfAMergeThatWasNeverSavedGoAgain)
{
    const QString target = folder("t") + "/T.vyxx";
    const QString other = folder("o") + "/O.vyxx";
    makeIndex(target, {{0, "a", "a.vyx", I4}});
    makeIndex(other, {{0, "s", "s.vyx", I4}});
    int top = 0;
    // Finds the highest backup number in use. In "T_0003.bak" the four characters from position 2
    // are the number; with no backup yet, top stays 0 and the next name is T_0001.bak.
    for (const QString &name : QDir(file("t")).entryList({"T_*.bak"}, QDir::Files))
        top = std::max(top, name.mid(2, 4).toInt());
    write(file(QStringLiteral("t/T_%1.bak/held").arg(top + 1, 4, 10, QLatin1Char('0'))),
          "a folder where the backup would go");
    const auto before = snapshot(file("t"));
    {
        // The index lives in its own scope so that it is destroyed before the folder is compared.
        // The copied scan file exists after the merge and must be gone by the end of that scope.
        VYXx index(target);
        ASSERT_TRUE(index.insertVYXX({other}));
        ASSERT_TRUE(QFileInfo::exists(file("t/s.vyx")));
        EXPECT_FALSE(index.saveXMLFile());
    }
    EXPECT_EQ(snapshot(file("t")), before);
}

TEST_F(VYXxEdit, FailedMergeLeavesDocumentAndFolderAsTheyWere)
{
    const QString target = folder("t") + "/T.vyxx";
    const QString other = folder("o") + "/O.vyxx";
    makeIndex(target, {{0, "a", "a.vyx", I4}});
    makeIndex(other, {{0, "s1", "s1.vyx", I4}, {1, "big", "big.vyx", I4}});
    // Larger than the limit of 1024 bytes used below, while "s1.vyx" holds only two bytes. In the
    // case "copyFails" the first copy can therefore succeed before the second fails, and it has to
    // be taken back.
    write(file("o/big.vyx"), QByteArray(64 * 1024, 'x'));
    write(file("garbage.vyxx"), "<VYXX><Scans>");

    struct Case
    {
        const char *name;
        QStringList list;
        bool limitFileSize;
    };
    // In the first case the readable index comes before the broken one, so scans that could have
    // been merged must not stay either: the call takes the whole list or nothing.
    const Case cases[] = {
        {"unreadableSecond", {other, file("garbage.vyxx")}, false},
        {"missingIndex", {file("none.vyxx")}, false},
        {"copyFails", {other}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VYXx index(target);
        const QString xml = index.getDocument().toString(2);
        const auto before = snapshot(dir.path());
        bool merged = true;
        {
            // The pointer lets a case run with or without the limit, and the inner scope lifts it
            // before the folder is read again.
            std::unique_ptr<vyxtest::FileSizeLimit> limit;
            if (c.limitFileSize)
                limit.reset(new vyxtest::FileSizeLimit(1024));
            merged = index.insertVYXX(c.list);
        }
        EXPECT_FALSE(merged);
        EXPECT_EQ(index.getDocument().toString(2), xml);
        EXPECT_EQ(index.getScanIDs(), QList<qint64>{0});
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// The ids of "ProjectInfo" are 32-bit: a merged scan never keeps or takes one
// beyond kMaxScanId, and a merge that has no id left for every merged scan
// changes nothing.
TEST_F(VYXxEdit, MergedScansStayWithinTheLargestId)
{
    struct Case
    {
        const char *name;
        qint64 own;
        qint64 mergedA, mergedB;
        QList<qint64> after; // empty: the merge is refused
    };
    // In the first case the id beyond the largest cannot be kept and becomes 1, the next above the
    // target's 0, while 5 stays. In the second the two merged scans take exactly the last two ids.
    // In the third only kMaxScanId is left for two scans, so the merge is refused.
    const Case cases[] = {
        {"mergedIdBeyondTheLargest", 0, kMaxScanId + 1, 5, {0, 1, 5}},
        {"lastIdsLeft", kMaxScanId - 2, 0, 1, {kMaxScanId - 2, kMaxScanId - 1, kMaxScanId}},
        {"oneIdShort", kMaxScanId - 1, 0, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = folder(c.name) + "/T.vyxx";
        const QString other = file(QString::fromLatin1(c.name) + "/O.vyxx");
        makeIndex(target, {{c.own, "own", "own.vyx", I4}});
        makeIndex(other, {{c.mergedA, "a", "a.vyx", I4}, {c.mergedB, "b", "b.vyx", I4}});
        VYXx index(target);
        const std::string xml = index.getDocument().toString(2).toStdString();
        const bool merged = index.insertVYXX({other});
        if (c.after.isEmpty()) {
            EXPECT_FALSE(merged);
            EXPECT_EQ(index.getDocument().toString(2).toStdString(), xml);
            continue;
        }
        ASSERT_TRUE(merged);
        QList<qint64> ids = index.getScanIDs();
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.after);
    }
}

TEST_F(VYXxEdit, DuplicateScansByFileBaseName)
{
    makeIndex(file("a/A.vyxx"), {{0, "x", "x.vyx", I4}, {1, "y", "y.vyx", I4}});
    makeIndex(file("b/B.vyxx"), {{0, "q", "q.vyx", I4}, {3, "y2", "y.vyx", I4}});
    VYXx index(file("a/A.vyxx"));
    // The scans "y" and "y2" have different names and ids but both use a file called y.vyx, which
    // makes them duplicates. Sharing id 0 does not make "x" and "q" one. An index that does not
    // exist gives an empty list.
    EXPECT_EQ(index.getDuplicateScans(file("b/B.vyxx")), QStringList{"y"});
    EXPECT_TRUE(index.getDuplicateScans(file("b/none.vyxx")).isEmpty());
}

TEST_F(VYXxEdit, RemovingAnIndexDeletesOnlyItsOwnBackups)
{
    makeIndex(file("A.vyxx"), {{0, "a", "a.vyx", I4}});
    write(file("A_0003.bak"), "old");
    write(file("B_0001.bak"), "other index");
    write(file("AB_0001.bak"), "other index");
    // The scan's own file a.vyx goes along with the index, as the listing below no longer holds
    // it. "AB_0001.bak" is there because a loose match on the end of the name would take it for a
    // backup of A.
    ASSERT_TRUE(VYXx::removeVYXX(file("A.vyxx"), true));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name),
              (QStringList{"AB_0001.bak", "B_0001.bak"}));
}

TEST_F(VYXxEdit, RemovingAnUnreadableIndexDeletesOnlyTheIndexFile)
{
    write(file("A.vyxx"), "<VYXX><Scans><Scan><FilePath>a.vyx");
    write(file("a.vyx"), "data");
    // The text breaks off inside the first scan, so no list of scan files can be read from it and
    // a.vyx stays. The second call returns false because the index file is gone by then.
    ASSERT_TRUE(VYXx::removeVYXX(file("A.vyxx"), true));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.vyx"});
    EXPECT_FALSE(VYXx::removeVYXX(file("A.vyxx"), true));
}

TEST_F(VYXxEdit, RemoveScanDeletesFileAndPreviewButNotTheSideFile)
{
    makeIndex(file("A.vyxx"), {{0, "a", "a.vyx", I4}, {1, "b", "b.vyx", I4}});
    write(file("a.vyxi"), "index");
    write(file("a.png"), "preview");
    VYXx index(file("A.vyxx"));
    index.setPreview(0, file("a.png"), true);
    // removeScan only takes the entry out and notes the files; saveXMLFile deletes them. If the
    // files went first and the save failed, the index on disk would still name a scan without
    // data.
    EXPECT_TRUE(index.removeScan(0, true));
    EXPECT_FALSE(index.removeScan(0, true));
    // Only once the index without the scan is in place.
    EXPECT_TRUE(QFileInfo::exists(file("a.vyx")));
    EXPECT_TRUE(QFileInfo::exists(file("a.png")));
    ASSERT_TRUE(index.saveXMLFile());
    EXPECT_FALSE(QFileInfo::exists(file("a.vyx")));
    EXPECT_FALSE(QFileInfo::exists(file("a.png")));
    EXPECT_TRUE(QFileInfo::exists(file("a.vyxi")));
    EXPECT_TRUE(index.removeScan(1, false));
    EXPECT_TRUE(QFileInfo::exists(file("b.vyx")));
    EXPECT_TRUE(index.getScanIDs().isEmpty());
}

struct RenameCase
{
    const char *name;
    const char *newName;
    const char *newFile;
    bool ok;
};

class VYXxRename : public VYXxEdit, public ::testing::WithParamInterface<RenameCase>
{
};

TEST_P(VYXxRename, RenamesEntryAndFileTogether)
{
    const RenameCase &c = GetParam();
    makeIndex(file("A.vyxx"), {{0, "S1", "s1.vyx", I4}, {1, "S2", "s2.vyx", I4}});
    VYXx index(file("A.vyxx"));
    // renameScan saves the index itself, so a second object reads the result from disk. A refused
    // rename must leave both the entry and the file as they were.
    EXPECT_EQ(index.renameScan(0, c.newName, c.newFile), c.ok);
    VYXx back(file("A.vyxx"));
    if (c.ok) {
        EXPECT_EQ(back.getScanName(0), QString(c.newName).trimmed());
        EXPECT_EQ(back.getScanFilePath(0), QFileInfo(file(c.newFile)).absoluteFilePath());
        EXPECT_FALSE(QFileInfo::exists(file("s1.vyx")));
    } else {
        EXPECT_EQ(back.getScanName(0), QStringLiteral("S1"));
        EXPECT_TRUE(QFileInfo::exists(file("s1.vyx")));
    }
}

// Surrounding blanks are trimmed from the name and the suffix may be in any letter case, but it
// has to be vyx. Names are compared without regard to case, so "s2" clashes with "S2", and even
// the scan's own name in other letters is refused.
INSTANTIATE_TEST_SUITE_P(Names, VYXxRename,
                         ::testing::Values(RenameCase{"plain", "North", "north.vyx", true},
                                           RenameCase{"suffixAnyCase", " North ", "b.Vyx", true},
                                           RenameCase{"otherSuffix", "North", "b.png", false},
                                           RenameCase{"nameOfAnotherInOtherCase", "s2", "x.vyx",
                                                      false},
                                           RenameCase{"ownNameInOtherCase", "s1", "x.vyx", false},
                                           RenameCase{"fileOfAnother", "North", "s2.vyx", false}),
                         vyxtest::CaseName());

TEST_F(VYXxEdit, RenameThatCannotBeSavedPutsTheFileBack)
{
    makeIndex(file("A.vyxx"), {{0, "S1", "s1.vyx", I4}});
    VYXx index(file("A.vyxx"));
    // Adds 39 entries with long names so that the XML is far larger than the 512 bytes allowed
    // below and the save inside renameScan has to fail.
    for (int i = 1; i < 40; ++i)
        index.setScanName(i, QStringLiteral("a long name that makes the index grow %1").arg(i));
    bool ok = true;
    {
        vyxtest::FileSizeLimit limit(512);
        ok = index.renameScan(0, "North", "north.vyx");
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(QFileInfo::exists(file("s1.vyx")));
    EXPECT_FALSE(QFileInfo::exists(file("north.vyx")));
    // The rollback covers the object in memory as well as the file; otherwise a later save would
    // store a path to a file that is not there.
    EXPECT_EQ(index.getScanName(0), QStringLiteral("S1"));
    EXPECT_EQ(index.getScanFilePath(0), QFileInfo(file("s1.vyx")).absoluteFilePath());
}

TEST_F(VYXxEdit, RepairRemovesDoublesAndMissingAndRenamesDoubleNames)
{
    write(file("s1.vyx"), "1");
    write(file("other.vyx"), "2");
    VYXx index;
    ASSERT_TRUE(index.createNew(file("A.vyxx")));
    const struct
    {
        qint64 id;
        const char *name;
        const char *file;
    } entries[] = {{0, "S1", "s1.vyx"},
                   {1, "S1", "other.vyx"},
                   {2, "S1", "./s1.vyx"},
                   {3, "gone", "gone.vyx"},
                   {4, "s1", "other.vyx"}};
    for (const auto &e : entries) {
        index.setScanName(e.id, e.name);
        index.setScanFilePath(e.id, e.file);
    }
    index.setVirtualPanorama(7);

    // Three names for two removals: the list also contains the old name of the scan that was
    // renamed. The virtual panorama 7 has no file and still does not count as missing.
    EXPECT_EQ(index.repair(), (QStringList{"S1", "S1", "gone"}));
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{0, 1, 4, 7}));
    EXPECT_EQ(index.getScanName(1), QStringLiteral("other"));
    EXPECT_EQ(index.getScanName(4), QStringLiteral("s1")); // letter case makes another name
    EXPECT_TRUE(QFileInfo::exists(file("s1.vyx")));
    EXPECT_TRUE(index.repair().isEmpty());
}

TEST_F(VYXxEdit, RepairKeepsScansWhosePathsWereWrittenOnWindows)
{
    struct Case
    {
        const char *name;
        const char *stored;
    };
    // The stored folders do not exist here. The scan is found by the end of the path, taken from
    // the index's folder: "scans\a.vyx" below it or "a.vyx" beside it, with backslashes and letter
    // case not mattering.
    const Case cases[] = {
        {"backslashes", "scans\\a.vyx"},
        {"driveLetter", "D:\\old\\project\\scans\\a.vyx"},
        {"driveLetterBesideIndex", "D:\\old\\project\\a.vyx"},
        {"letterCase", "scans/A.VYX"},
        {"driveLetterAndCase", "d:/old/project/Scans/A.Vyx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so a file left by an earlier case cannot make a path
        // resolve.
        TempFolder local;
        const QString scan =
            local.file(QLatin1String(c.name) == "driveLetterBesideIndex" ? "a.vyx" : "scans/a.vyx");
        write(scan, "data");
        VYXx index;
        ASSERT_TRUE(index.createNew(local.file("A.vyxx")));
        index.setScanName(0, "A");
        index.setScanFilePath(0, c.stored);
        EXPECT_TRUE(index.getMissingScanFiles(true).isEmpty());
        index.repair();
        EXPECT_EQ(index.getScanIDs(), QList<qint64>{0});
        EXPECT_EQ(readAll(index.getScanFilePath(0)), QByteArray("data"));
        EXPECT_TRUE(QFileInfo::exists(scan));
    }
}

TEST_F(VYXxEdit, MissingScanFilesByNameOrPath)
{
    write(file("a.vyx"), "a");
    VYXx index;
    ASSERT_TRUE(index.createNew(file("A.vyxx")));
    index.setScanName(0, "A");
    index.setScanFilePath(0, "a.vyx");
    index.setScanName(1, "B");
    index.setScanFilePath(1, "b.vyx");
    index.setVirtualPanorama(2);
    // The flag chooses what is returned: true gives the names of the scans, false the absolute
    // paths of their files. The virtual panorama appears in neither.
    EXPECT_EQ(index.getMissingScanFiles(true), QStringList{"B"});
    EXPECT_EQ(index.getMissingScanFiles(false),
              QStringList{QFileInfo(file("b.vyx")).absoluteFilePath()});
}

TEST_F(VYXxEdit, RegistrationCheck)
{
    struct Case
    {
        const char *name;
        int status2; // flags of the second scan
        const char *motion2;
        const char *registration; // XML below the root, or null
        bool registered;
    };
    // Scan 0 is registered in every case, so scan 1 or the added Registration element decides. A
    // disabled scan is not asked, a motion with too few numbers counts against the index, and one
    // that is absent does not. Where a Registration element exists, it needs a Process with status
    // DONE.
    const Case cases[] = {
        {"allRegistered", VYXxBase::ScanRegistered, nullptr, nullptr, true},
        {"unregistered", VYXxBase::ScanNone, nullptr, nullptr, false},
        {"unregisteredButDisabled", VYXxBase::ScanNone | VYXxBase::ScanDisabled, nullptr, nullptr,
         true},
        {"unreadableMotion", VYXxBase::ScanOrigin, "1 2 3", nullptr, false},
        {"missingMotionIsIdentity", VYXxBase::ScanExtern, "", nullptr, true},
        {"registrationWithoutProcess", VYXxBase::ScanRegistered, nullptr, "<Registration/>", false},
        {"registrationDone", VYXxBase::ScanRegistered, nullptr,
         "<Registration><Process status=\"DONE\"/></Registration>", true},
        {"registrationNotDone", VYXxBase::ScanRegistered, nullptr,
         "<Registration><Process status=\"none\"/></Registration>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VYXx index;
        ASSERT_TRUE(index.createNew(file("A.vyxx")));
        index.setScanStatus(0, VYXxBase::ScanRegistered);
        index.setScanMotion(0, I4);
        index.setScanStatus(1, c.status2);
        // Three ways to set up the second scan: a null text stores the identity, a text with
        // content replaces the stored numbers, and otherwise no motion is written at all. The
        // identity is stored first in the second way because that creates the node whose value is
        // then overwritten.
        if (!c.motion2)
            index.setScanMotion(1, I4);
        else if (*c.motion2) {
            index.setScanMotion(1, I4);
            index.getScanElement(1).firstChildElement("Motion").firstChild().setNodeValue(
                c.motion2);
        }
        if (c.registration) {
            QDomDocument part;
            ASSERT_TRUE(part.setContent(QString(c.registration)));
            // A node belongs to the document that parsed it, so it is imported as a deep copy
            // before it is added to the index.
            index.getDocument().documentElement().appendChild(
                index.getDocument().importNode(part.documentElement(), true));
        }
        EXPECT_EQ(index.isRegistered(), c.registered);
    }
}

struct BoxCase
{
    const char *name;
    qint64 id;
    bool ranges;
    double lo[3];
    double hi[3];
};

class VYXxBoundingBox : public ::testing::TestWithParam<BoxCase>
{
};

TEST_P(VYXxBoundingBox, WidensByRangeAndCube)
{
    const BoxCase &c = GetParam();
    VYXx index;
    // The folder does not exist and the index is never saved; createNew succeeds all the same.
    ASSERT_TRUE(index.createNew("/nonexistent/A.vyxx"));
    const double at[4][3] = {{0, 0, 0}, {10, 0, 0}, {0, 5, 2}, {3, 3, 1}};
    for (int i = 0; i < 4; ++i) {
        // Copying a cv::Mat shares its data. Without clone the shift written below would end up in
        // the shared I4 and change it for the tests that follow.
        cv::Mat m = I4.clone();
        for (int k = 0; k < 3; ++k)
            m.at<double>(k, 3) = at[i][k];
        index.setScanMotion(i, m);
        index.setScanStatus(i, VYXxBase::ScanRegistered);
        if (i < 3) {
            QDomElement d = index.getDocument().createElement("MaxDistance");
            d.appendChild(index.getDocument().createTextNode("30"));
            index.getScanElement(i).appendChild(d);
        } else {
            // A cube scan without range: widens only z, by its cube size.
            index.getScanElement(i).setAttribute("datatype", "cube");
            QDomElement d = index.getDocument().createElement("CubeSize");
            d.appendChild(index.getDocument().createTextNode("2"));
            index.getScanElement(i).appendChild(d);
        }
    }
    // The result has four rows and two columns, the lower corner in column 0 and the upper in
    // column 1, with a homogeneous 1 in the last row.
    const cv::Mat box = index.getProjectBoundingBox(c.id, c.ranges);
    ASSERT_EQ(box.size(), cv::Size(2, 4));
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(box.at<double>(k, 0), c.lo[k]) << k;
        EXPECT_DOUBLE_EQ(box.at<double>(k, 1), c.hi[k]) << k;
    }
    EXPECT_EQ(box.at<double>(3, 0), 1.0);
}

// Id -1 stands for all scans. With ranges, the largest x is 10 + 30 = 40 and the largest z is 2 +
// 30 = 32. Without them only the cube scan at z = 1 widens the box, by its cube size 2 to -1 and
// 3, which is why z goes below 0 although no scan lies there.
INSTANTIATE_TEST_SUITE_P(
    Indexes, VYXxBoundingBox,
    ::testing::Values(BoxCase{"allWithRanges", -1, true, {-30, -30, -30}, {40, 35, 32}},
                      BoxCase{"allWithoutRanges", -1, false, {0, 0, -1}, {10, 5, 3}},
                      BoxCase{"oneScanWithRange", 1, true, {-20, -30, -30}, {40, 30, 30}},
                      BoxCase{"cubeScanAlone", 3, true, {3, 3, -1}, {3, 3, 3}}),
    vyxtest::CaseName());

TEST_F(VYXxEdit, BoundingBoxOfNoUsableMotionIsEmpty)
{
    VYXx index;
    ASSERT_TRUE(index.createNew(file("A.vyxx")));
    EXPECT_TRUE(index.getProjectBoundingBox(-1, true).empty());
    index.setScanMotion(0, I4);
    index.setScanStatus(0, VYXxBase::ScanRegistered);
    // The index now has a scan, but its motion cannot be read. The box is empty again rather than
    // falling back to a point at the origin.
    index.getScanElement(0).firstChildElement("Motion").firstChild().setNodeValue("x");
    EXPECT_TRUE(index.getProjectBoundingBox(-1, true).empty());
}

TEST_F(VYXxEdit, ScansInfoSumsPointsAndKinds)
{
    VYXx index;
    ASSERT_TRUE(index.createNew(file("A.vyxx")));
    // The outputs start with values that are wrong for an empty index, so one that getScansInfo
    // did not set would show up.
    qint64 points = -1;
    bool rect = true, cube = true, refl = true, color = true, incl = true;
    index.getScansInfo(points, rect, cube, refl, color, incl);
    EXPECT_EQ(points, 0);
    EXPECT_FALSE(rect || cube || refl || color || incl);

    index.setRowColCount(0, 4000, 8000);
    index.setDataType(0, 5);
    QDomElement pc = index.getDocument().createElement("PointCount");
    pc.appendChild(index.getDocument().createTextNode("5")); // ignored for row/column scans
    index.getScanElement(0).appendChild(pc);
    index.getScanElement(1).setAttribute("datatype", "cube");
    QDomElement pc1 = index.getDocument().createElement("PointCount");
    pc1.appendChild(index.getDocument().createTextNode("123"));
    index.getScanElement(1).appendChild(pc1);
    index.setDataType(1, 7);
    index.getScanElement(2).setAttribute("datatype", "linear");
    index.setRowColCount(2, 60000, 50000);
    index.getScanElement(3).setAttribute("datatype", "cube");
    // 60000 * 50000 is 3,000,000,000, more than a signed 32-bit integer can hold.
    index.setRowColCount(3, 60000, 50000); // no PointCount: a 64-bit product
    index.getScansInfo(points, rect, cube, refl, color, incl);
    // Scan 0 counts 4000 * 8000 points, scan 1 its stored 123 and scan 3 its rows times columns.
    // The linear scan 2 has the same size as scan 3 but adds nothing, or the sum would hold the
    // 3,000,000,000 twice.
    EXPECT_EQ(points, 32000000LL + 123 + 3000000000LL);
    EXPECT_TRUE(rect && cube && refl && color);
    EXPECT_FALSE(incl);
}

TEST_F(VYXxEdit, VirtualPanoramaEntry)
{
    VYXx index;
    ASSERT_TRUE(index.createNew(file("A.vyxx")));
    const cv::Mat P = pose(10, 20, 0, 0.5);
    index.setProjectMotion(P);
    // One call fills in the whole entry: name and file from the id, status, cluster, size and data
    // types. The motion must come out as the identity relative to the project motion P, which is
    // not the identity here, so the call has to take P into account.
    ASSERT_TRUE(index.setVirtualPanorama(12));
    EXPECT_EQ(index.getScanName(12), QStringLiteral("VirtualPanorama_12"));
    EXPECT_EQ(index.getScanElement(12).firstChildElement("FilePath").text(),
              QStringLiteral("VirtualPanorama_12.vyx"));
    EXPECT_TRUE(index.isVirtual(12));
    EXPECT_EQ(index.getScanStatus(12), VYXxBase::ScanVirtual);
    EXPECT_EQ(index.getScanCluster(12), QStringLiteral("Virtual Scans"));
    EXPECT_EQ(index.getScanDataType(12), 1);
    int rows = 0, cols = 0;
    index.getRowColCount(12, rows, cols);
    EXPECT_EQ(rows, 4000);
    EXPECT_EQ(cols, 8000);
    EXPECT_TRUE(index.hasDataType(12, 5) && index.hasDataType(12, 7) && index.hasDataType(12, 8));
    EXPECT_FALSE(index.hasDataType(12, 1));
    EXPECT_LT(maxDiff(index.getScanMotion(12, P), I4), 1e-12);
    // A complete virtual entry passes the integrity check although its file does not exist.
    EXPECT_TRUE(index.checkIntegrity(true));
}

struct CubeCase
{
    const char *name;
    double resolution;
    double cube;
};

class VYXxCube : public ::testing::TestWithParam<CubeCase>
{
};

TEST_P(VYXxCube, LargestCandidateStrictlyBelowTheRange)
{
    EXPECT_DOUBLE_EQ(VYXxBase::cubeSize(GetParam().resolution), GetParam().cube);
}

// The range is the resolution times 2^20, so 0.0001 gives 104.8576 and an edge of 100. Dividing
// 1000 by 1048576 is exact in binary, so the last case gives a range of exactly 1000; as the edge
// must lie strictly below it, the answer is 500. A resolution of 0 falls back to the smallest
// edge.
INSTANTIATE_TEST_SUITE_P(Resolutions, VYXxCube,
                         ::testing::Values(CubeCase{"millimetre", 0.001, 1000},
                                           CubeCase{"tenthMillimetre", 0.0001, 100},
                                           CubeCase{"hundredthMillimetre", 0.00001, 10},
                                           CubeCase{"fiveMillimetres", 0.005, 5000},
                                           CubeCase{"zero", 0, 0.01},
                                           CubeCase{"exactlyOnCandidate", 1000.0 / 1048576.0, 500}),
                         vyxtest::CaseName());
