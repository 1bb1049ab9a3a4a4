// The folder copy thread: copies into a destination, removals, counting, the
// progress it reports and the copies it refuses.

#include "foundation/CopyDir.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Three visible files at three depths hold 5 + 6 + 7 = 18 bytes. Tests below rely on that count of
// 3 and total of 18, so a change to the names or contents here must be carried into their
// expectations.
void makeTree(const QString &root)
{
    QDir().mkpath(root + QStringLiteral("/sub/deep"));
    writeAll(root + QStringLiteral("/a.txt"), "alpha");
    writeAll(root + QStringLiteral("/sub/b.png"), "bravo!");
    writeAll(root + QStringLiteral("/sub/deep/c.txt"), "charlie");
    // Gives the copy test something to leave out: were dot files taken, the file count would be 4
    // and the byte total 27.
    writeAll(root + QStringLiteral("/.hidden"), "not shown");
}

// Progress reports in order of arrival, so a test can compare the whole sequence and not just the
// final value.
struct Job
{
    QList<int> values;
    QList<int> maxima;
};

// Mode 0 copies, 1 removes and 2 only counts. The lambdas are connected without a receiver object,
// so they run directly in whichever thread emits. They hold references to this call's job, so each
// CopyDir is run only once.
Job run(CopyDir &copy, int mode)
{
    Job job;
    QObject::connect(&copy, &CopyDir::valueChanged, [&](int v) { job.values << v; });
    QObject::connect(&copy, &CopyDir::maximumChanged, [&](int v) { job.maxima << v; });
    copy.startJob(mode);
    // Blocks until the thread has finished; before that, the job lists and the getters the tests
    // read could still be changing.
    copy.wait();
    return job;
}

TEST(CopyDirTest, CopiesContentsIntoTheDestinationAndCountsEachFile)
{
    TempFolder dir;
    makeTree(dir.file("src"));
    CopyDir copy(nullptr);
    copy.addPath(dir.file("src"));
    // The same folder is added twice on purpose: one source must remain, otherwise the counts
    // below would double.
    copy.addPath(dir.file("src"));
    // Neither "out" nor "web" exists yet, so the copy has to create the whole chain of folders.
    copy.setDestination(dir.file("out/web"));
    const Job job = run(copy, 0);
    EXPECT_EQ(copy.getSources().size(), 1);
    EXPECT_EQ(copy.getErrorCode(), 0);
    EXPECT_EQ(copy.getFileCount(), 3);
    EXPECT_EQ(copy.getByteCount(), 5 + 6 + 7);
    EXPECT_EQ(job.maxima, QList<int>({3}));
    // One report of 0 at the start, then one per file, ending at the maximum: three files give 0,
    // 1, 2, 3.
    EXPECT_EQ(job.values, QList<int>({0, 1, 2, 3}));
    // The contents of "src" land directly in the destination, with no "src" level in between.
    EXPECT_EQ(readAll(dir.file("out/web/sub/deep/c.txt")), "charlie");
    EXPECT_EQ(readAll(dir.file("out/web/a.txt")), "alpha");
    EXPECT_FALSE(QFileInfo::exists(dir.file("out/web/.hidden")));
}

TEST(CopyDirTest, EmptyFolderCreatesTheDestination)
{
    TempFolder dir;
    QDir().mkpath(dir.file("empty"));
    CopyDir copy(nullptr);
    copy.addPath(dir.file("empty"));
    copy.setDestination(dir.file("dest"));
    const Job job = run(copy, 0);
    // With no file to copy the maximum is still 1, not 0, and the value never moves beyond its
    // initial 0.
    EXPECT_EQ(job.maxima, QList<int>({1}));
    EXPECT_EQ(job.values, QList<int>({0}));
    EXPECT_TRUE(QFileInfo(dir.file("dest")).isDir());
}

// The error code and the text of dest/a.txt expected after a copy that finds that file already
// there.
struct OverwriteCase
{
    const char *name;
    bool overwrite;
    int code;
    QByteArray content;
};

class CopyDirOverwrite : public ::testing::TestWithParam<OverwriteCase>
{
};

TEST_P(CopyDirOverwrite, ExistingTargetFailsUnlessOverwriteIsOn)
{
    const OverwriteCase &tc = GetParam();
    TempFolder dir;
    makeTree(dir.file("src"));
    QDir().mkpath(dir.file("dest"));
    writeAll(dir.file("dest/a.txt"), "old");
    CopyDir copy(nullptr);
    copy.addPath(dir.file("src"));
    copy.setDestination(dir.file("dest"));
    copy.setOverwrite(tc.overwrite);
    // Created before run() so that a message logged during the copy is caught.
    LogCapture log;
    run(copy, 0);
    EXPECT_EQ(copy.getErrorCode(), tc.code);
    EXPECT_EQ(readAll(dir.file("dest/a.txt")), tc.content);
    // Checks both directions: the message must appear when the copy fails and must be absent when
    // overwriting succeeds.
    EXPECT_EQ(log.contains(QStringLiteral("Failed to copy")), tc.code == 1);
}

// The name field becomes the suffix of the test name, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, CopyDirOverwrite,
                         ::testing::Values(OverwriteCase{"kept", false, 1, "old"},
                                           OverwriteCase{"replaced", true, 0, "alpha"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct InsideCase
{
    const char *name;
    const char *destination;
    bool inside;
};

class CopyDirInside : public ::testing::TestWithParam<InsideCase>
{
};

// A copy into its own source would never end: it is refused and reported;
// a sibling whose name merely begins like the source is an ordinary target.
TEST_P(CopyDirInside, RefusesOnlyTargetsBelowTheSource)
{
    const InsideCase &tc = GetParam();
    TempFolder dir;
    makeTree(dir.file("web"));
    EXPECT_EQ(CopyDir::isInsideSource(dir.file("web"), dir.file(tc.destination)), tc.inside);
    // Taken before the job starts, so the later comparison shows that a refused copy left the
    // source as it was.
    const auto before = snapshot(dir.file("web"));
    CopyDir copy(nullptr);
    copy.addPath(dir.file("web"));
    copy.setDestination(dir.file(tc.destination));
    run(copy, 0);
    EXPECT_EQ(copy.getErrorCode(), tc.inside ? 1 : 0);
    if (tc.inside)
        EXPECT_EQ(snapshot(dir.file("web")), before);
    else
        EXPECT_TRUE(QFileInfo::exists(dir.file(tc.destination) + QStringLiteral("/sub/b.png")));
}

// The source itself counts as inside. "other/web" ends in the same folder name but has a different
// parent, so it is accepted.
INSTANTIATE_TEST_SUITE_P(Destinations, CopyDirInside,
                         ::testing::Values(InsideCase{"itself", "web", true},
                                           InsideCase{"below", "web/sub/copy", true},
                                           InsideCase{"sibling", "web2", false},
                                           InsideCase{"elsewhere", "other/web", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CopyDirTest, SuffixFilterPassesOtherFilesOver)
{
    TempFolder dir;
    makeTree(dir.file("src"));
    CopyDir copy(nullptr);
    copy.addPath(dir.file("src"));
    copy.setDestination(dir.file("dest"));
    // Upper case and without a dot, while the files end in ".txt": matching ignores case. The
    // skipped b.png is no error, so the code stays 0.
    copy.setSuffixes({QStringLiteral("TXT")});
    run(copy, 0);
    EXPECT_EQ(copy.getErrorCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(dir.file("dest/a.txt")));
    EXPECT_TRUE(QFileInfo::exists(dir.file("dest/sub/deep/c.txt")));
    EXPECT_FALSE(QFileInfo::exists(dir.file("dest/sub/b.png")));
}

// For a file source the destination is the new file's own path, not a folder to put it in.
TEST(CopyDirTest, SourceFileIsCopiedToTheDestinationPath)
{
    TempFolder dir;
    writeAll(dir.file("one.txt"), "1");
    CopyDir copy(nullptr);
    copy.addPath(dir.file("one.txt"));
    copy.setDestination(dir.file("two.txt"));
    run(copy, 0);
    EXPECT_EQ(copy.getErrorCode(), 0);
    EXPECT_EQ(readAll(dir.file("two.txt")), "1");
}

TEST(CopyDirTest, MissingSourceFailsTheCopy)
{
    TempFolder dir;
    CopyDir copy(nullptr);
    copy.addPath(dir.file("absent"));
    copy.setDestination(dir.file("dest"));
    run(copy, 0);
    EXPECT_EQ(copy.getErrorCode(), 1);
}

struct RemoveCase
{
    const char *name;
    bool removeSelf;
};

class CopyDirRemove : public ::testing::TestWithParam<RemoveCase>
{
};

// No destination is set, as removal needs none. Without removeSelf the folder stays and loses its
// contents; with it the folder goes too.
TEST_P(CopyDirRemove, EmptiesOrRemovesTheSource)
{
    const RemoveCase &tc = GetParam();
    TempFolder dir;
    makeTree(dir.file("src"));
    CopyDir copy(nullptr);
    copy.addPath(dir.file("src"));
    copy.setRemoveSelf(tc.removeSelf);
    run(copy, 1);
    EXPECT_EQ(copy.getErrorCode(), 0);
    // isDir() is false for a missing path, so one line covers both cases.
    EXPECT_EQ(QFileInfo(dir.file("src")).isDir(), !tc.removeSelf);
    EXPECT_FALSE(QFileInfo::exists(dir.file("src/a.txt")));
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyDirRemove,
                         ::testing::Values(RemoveCase{"contents", false},
                                           RemoveCase{"folder", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A destination is set only to show that counting does not create it.
TEST(CopyDirTest, CountOnlyLeavesFilesInPlace)
{
    TempFolder dir;
    makeTree(dir.file("src"));
    CopyDir copy(nullptr);
    copy.addPath(dir.file("src"));
    copy.setDestination(dir.file("dest"));
    run(copy, 2);
    EXPECT_EQ(copy.getFileCount(), 3);
    EXPECT_EQ(copy.getByteCount(), 18);
    EXPECT_FALSE(QFileInfo::exists(dir.file("dest")));
    EXPECT_TRUE(QFileInfo::exists(dir.file("src/a.txt")));
}

TEST(CopyDirTest, OverlongPathFailsTheCopy)
{
    TempFolder dir;
    writeAll(dir.file("f.txt"), "x");
    // Builds paths of exactly 10000 and 10001 characters whatever the length of the temporary
    // folder's path. If "t" resolves to 20 characters, 9980 or 9981 are added.
    for (int extra : {0, 1}) {
        QString target = dir.file("t");
        target += QString(10000 - target.size() + extra, QLatin1Char('x'));
        CopyDir copy(nullptr);
        copy.addPath(dir.file("f.txt"));
        copy.setDestination(target);
        run(copy, 0);
        // The file system refuses a name of thousands of characters either
        // way; the bound itself shows in the refusal before any attempt.
        EXPECT_EQ(copy.getErrorCode(), 1) << extra;
        // At 10000 characters the file is attempted and counted although it fails; at 10001 the
        // job stops before counting it. Only this value tells the two cases apart.
        EXPECT_EQ(copy.getCurrentCount(), extra ? 0 : 1);
    }
}

// Unlike an empty folder, which still reports a maximum of 1, a job with no source at all emits
// nothing and is not an error.
TEST(CopyDirTest, NoSourceEndsWithoutSignals)
{
    CopyDir copy(nullptr);
    const Job job = run(copy, 0);
    EXPECT_TRUE(job.values.isEmpty());
    EXPECT_TRUE(job.maxima.isEmpty());
    EXPECT_EQ(copy.getErrorCode(), 0);
}

} // namespace
