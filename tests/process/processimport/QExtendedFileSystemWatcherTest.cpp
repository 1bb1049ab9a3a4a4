/*
 * Changes files in a temporary folder and checks which added, deleted and renamed signals the
 * watcher gives for them. Three spies record the signals, and the tests read names and counts from
 * these spies. Notifications arrive through the event loop, so a test that changes the disk has to
 * wait before it looks; two tests call directoryUpdated() themselves to get one comparison at a
 * known moment. Watching starts from a snapshot, so files written before addWatchDir() are the
 * known state and later ones are changes.
 */
#include "QExtendedFileSystemWatcher.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

namespace {

class FolderWatch : public ::testing::Test
{
protected:
    // The spies attach to the watcher here, before a test adds a folder, so they also record what
    // comes right after addWatchDir().
    FolderWatch()
        : added(&watcher, &QExtendedFileSystemWatcher::fileAdded),
          deleted(&watcher, &QExtendedFileSystemWatcher::fileDeleted),
          renamed(&watcher, &QExtendedFileSystemWatcher::fileRenamed)
    {}

    QString path(const QString &name) const { return folder.file(name); }
    int events() const { return added.size() + deleted.size() + renamed.size(); }
    // Waits for the first event of any kind.
    bool waitForEvent(int timeoutMs = 5000)
    {
        // Events recorded earlier don't count: the wait is for the sum to rise above its value at
        // the call.
        const int before = events();
        QElapsedTimer clock;
        clock.start();
        // Only an addition ends the inner wait early. A deletion or rename is noticed when its 50
        // ms are over, since the loop then compares the sum again.
        while (events() == before && clock.elapsed() < timeoutMs)
            added.wait(50);
        return events() > before;
    }
    // Shows that nothing comes: a marker file is the last change, so once
    // its addition is seen every earlier change was seen too.
    void expectOnlyTheMarker()
    {
        ASSERT_TRUE(writeAll(path("zz_marker"), "m"));
        ASSERT_TRUE(waitForEvent());
        // The count is absolute, so a caller must have cleared the spies of events it already
        // checked.
        ASSERT_EQ(events(), 1);
        EXPECT_EQ(added.at(0).at(0).toString(), "zz_marker");
    }

    // The order matters: the spies need a constructed watcher, and on destruction the watcher goes
    // before the folder is removed.
    TempFolder folder;
    QExtendedFileSystemWatcher watcher;
    QSignalSpy added, deleted, renamed;
};

TEST_F(FolderWatch, NewFileIsReportedByItsNameAndContentChangesAreNot)
{
    watcher.addWatchDir(folder.path());
    ASSERT_TRUE(writeAll(path("scan1.vyx"), "a"));
    ASSERT_TRUE(waitForEvent());
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added.at(0).at(0).toString(), "scan1.vyx");
    added.clear();

    ASSERT_TRUE(writeAll(path("scan1.vyx"), "longer content"));
    expectOnlyTheMarker();
}

TEST_F(FolderWatch, RenameIsOneEvent)
{
    ASSERT_TRUE(writeAll(path("old.txt"), "a"));
    watcher.addWatchDir(folder.path());
    ASSERT_TRUE(QFile::rename(path("old.txt"), path("new.txt")));
    ASSERT_TRUE(waitForEvent());
    ASSERT_EQ(renamed.size(), 1);
    EXPECT_EQ(renamed.at(0).at(0).toString(), "old.txt");
    EXPECT_EQ(renamed.at(0).at(1).toString(), "new.txt");
    EXPECT_EQ(added.size() + deleted.size(), 0);
}

TEST_F(FolderWatch, DeletionsAreReportedEachAndMixedChangesNotAtAll)
{
    for (const char *name : {"a", "b", "c", "d"})
        ASSERT_TRUE(writeAll(path(name), "x"));
    watcher.addWatchDir(folder.path());
    // Both removals land in one change when they are handled together.
    ASSERT_TRUE(QFile::remove(path("a")));
    ASSERT_TRUE(QFile::remove(path("b")));
    ASSERT_TRUE(waitForEvent());
    // The wait may end after the first removal, so a second notification still queued is delivered
    // here.
    QCoreApplication::processEvents();
    QStringList names;
    for (const auto &args : deleted)
        names << args.at(0).toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"a", "b"}));
    EXPECT_EQ(added.size() + renamed.size(), 0);

    // One addition and two deletions seen in one comparison: ambiguous.
    deleted.clear();
    // No event loop runs until the direct call below, so the three changes meet in a single
    // comparison.
    watcher.blockSignals(true);
    ASSERT_TRUE(writeAll(path("e"), "x"));
    ASSERT_TRUE(QFile::remove(path("c")));
    ASSERT_TRUE(QFile::remove(path("d")));
    watcher.blockSignals(false);
    watcher.directoryUpdated(folder.path());
    EXPECT_EQ(events(), 0);
}

TEST_F(FolderWatch, SubfoldersCountAsEntries)
{
    watcher.addWatchDir(folder.path());
    ASSERT_TRUE(QDir(folder.path()).mkdir("sub"));
    ASSERT_TRUE(waitForEvent());
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added.at(0).at(0).toString(), "sub");
}

TEST_F(FolderWatch, FolderWithoutSnapshotReportsAllItsEntries)
{
    const QString later = path("later");
    watcher.addWatchDir(later); // not there yet: no snapshot
    ASSERT_TRUE(QDir().mkdir(later));
    ASSERT_TRUE(writeAll(later + "/one", "1"));
    ASSERT_TRUE(writeAll(later + "/two", "2"));
    watcher.directoryUpdated(later);
    QStringList names;
    for (const auto &args : added)
        names << args.at(0).toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"one", "two"}));
}

TEST_F(FolderWatch, NothingIsReportedAfterRemovingAllWatches)
{
    watcher.addWatchDir(folder.path());
    watcher.removeAllWatches();
    ASSERT_TRUE(writeAll(path("quiet"), "q"));
    QSignalSpy none(&watcher, &QExtendedFileSystemWatcher::fileAdded);
    EXPECT_FALSE(none.wait(300));

    // Watching again takes a new snapshot: the earlier file is not new.
    watcher.addWatchDir(folder.path());
    added.clear();
    expectOnlyTheMarker();
}

} // namespace
