// Two programs with one scan index open, each saving its own changes: the
// second save takes the first one's in, or refuses where both changed one
// thing, and never drops an entry.

#include "VYXx.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <functional>

using namespace vyx;

namespace {

// The exact bytes a saved index must begin with. The match is byte for byte, so single quotes,
// another spelling of utf-8 or a carriage return before the line feed would all fail it.
const char kStart[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Builds a motion that can be told apart by one number: an identity with x as its translation
// along the first axis, so shifted(100.0) reads back as 100.0 at row 0, column 3.
cv::Mat shifted(double x)
{
    // The element type has to stay CV_64F, because at<double> here and in the checks reads the raw
    // storage as doubles.
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = x;
    return m;
}

struct Writers
{
    // Only a reference to the folder is kept, so the TempFolder must be declared before the
    // Writers and outlive it, as the tests here do.
    explicit Writers(const TempFolder &dir) : dir(dir) {}

    // One path for both programs; sharing it is what makes their saves meet.
    QString index() const { return dir.file(QStringLiteral("p.vyxx")); }

    // A scan entry with its file, as the converter enters one.
    bool addScan(VYXx &to, qint64 id, const QString &name) const
    {
        // The scan's file is written before the index is touched, so a failed write leaves no
        // half-made entry. The case lambdas ignore the result; there a failure shows up later as
        // an id missing from the lists in check.
        if (!writeAll(dir.file(name + QStringLiteral(".vyx")), "x"))
            return false;
        to.setScanName(id, name);
        // The path is given without its extension, although the file on disk is name plus ".vyx".
        to.setScanFilePath(id, name);
        // The motion follows from the id, so scans differ in more than their name: scan 3 gets 3.0
        // as its shift.
        to.setScanMotion(id, shifted(double(id)));
        to.setRowColCount(id, 10, 20);
        return true;
    }

    const TempFolder &dir;
};

struct TwoWritersCase
{
    const char *name;
    // What the first program changes and saves, then what the second changes
    // before its save.
    std::function<void(const Writers &, VYXx &)> first;
    // Runs after the first program has saved, but on an index read before that save, so it works
    // on outdated entries.
    std::function<void(const Writers &, VYXx &)> second;
    // The result expected of the second save. False also makes the test demand that the file's
    // bytes did not change.
    bool secondSaves;
    // The index as read from disk afterwards, and the second program's own.
    std::function<void(VYXx &disk, VYXx &second)> check;
};

class TwoWriters : public ::testing::TestWithParam<TwoWritersCase>
{
};

// Each case plays the same sequence: a common start with scans 1 and 2, two readers, a change and
// save by the first, then a change and save attempt by the second.
TEST_P(TwoWriters, NeitherLosesTheOthersEntries)
{
    TempFolder dir;
    Writers w(dir);
    {
        VYXx start;
        ASSERT_TRUE(start.createNew(w.index()));
        ASSERT_TRUE(w.addScan(start, 1, QStringLiteral("a")));
        ASSERT_TRUE(w.addScan(start, 2, QStringLiteral("b")));
        ASSERT_TRUE(start.saveXMLFile());
    }
    VYXx first, second;
    // Both must read before either changes anything. If the second read after the first one's
    // save, it would already hold those changes and no case would exercise a merge or a conflict.
    ASSERT_TRUE(first.readXMLFile(w.index()));
    ASSERT_TRUE(second.readXMLFile(w.index()));

    GetParam().first(w, first);
    ASSERT_TRUE(first.saveXMLFile());
    const QByteArray afterFirst = readAll(w.index());
    GetParam().second(w, second);
    // An expectation rather than an assertion, so that after a wrong result the disk is still read
    // and check still reports what was kept.
    EXPECT_EQ(second.saveXMLFile(), GetParam().secondSaves);
    if (!GetParam().secondSaves) {
        EXPECT_EQ(readAll(w.index()), afterFirst); // refused: the file as the first left it
    }

    // A third index is read afresh, so check sees what reached the file and not what either
    // program holds in memory.
    VYXx disk;
    ASSERT_TRUE(disk.readXMLFile(w.index()));
    GetParam().check(disk, second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoWriters,
    ::testing::Values(
        TwoWritersCase{"eachAddsAScan",
                       [](const Writers &w, VYXx &x) { w.addScan(x, 3, QStringLiteral("fromX")); },
                       [](const Writers &w, VYXx &y) { w.addScan(y, 4, QStringLiteral("fromY")); },
                       true,
                       [](VYXx &disk, VYXx &second) {
                           EXPECT_EQ(disk.getScanIDs(), (QList<qint64>{1, 2, 3, 4}));
                           EXPECT_EQ(disk.getScanName(3), "fromX");
                           EXPECT_EQ(disk.getScanName(4), "fromY");
                           // The second program must hold scan 3 as well after its save, not
                           // merely have written it out.
                           EXPECT_EQ(second.getScanIDs(), disk.getScanIDs());
                       }},
        TwoWritersCase{"firstSavedUnchanged", [](const Writers &, VYXx &) {},
                       [](const Writers &w, VYXx &y) { w.addScan(y, 4, QStringLiteral("fromY")); },
                       true,
                       [](VYXx &disk, VYXx &) {
                           EXPECT_EQ(disk.getScanIDs(), (QList<qint64>{1, 2, 4}));
                       }},
        TwoWritersCase{
            "removedThereLeftAloneHere", [](const Writers &, VYXx &x) { x.removeScan(2, false); },
            [](const Writers &w, VYXx &y) { w.addScan(y, 4, QStringLiteral("fromY")); }, true,
            [](VYXx &disk, VYXx &second) {
                // Scan 2 was in the common start and untouched here, so its absence on disk counts
                // as a removal; scan 4 was never in the start, so it counts as an addition and
                // stays.
                EXPECT_EQ(disk.getScanIDs(), (QList<qint64>{1, 4}));
                EXPECT_EQ(second.getScanIDs(), (QList<qint64>{1, 4}));
            }},
        TwoWritersCase{
            "changedThereLeftAloneHere",
            [](const Writers &, VYXx &x) { x.setScanName(1, QStringLiteral("renamed")); },
            [](const Writers &w, VYXx &y) { w.addScan(y, 4, QStringLiteral("fromY")); }, true,
            [](VYXx &disk, VYXx &) {
                // The second program still held the name "a" when it saved; writing out its own
                // entries wholesale would undo the rename.
                EXPECT_EQ(disk.getScanName(1), "renamed");
                EXPECT_EQ(disk.getScanIDs(), (QList<qint64>{1, 2, 4}));
            }},
        // A removal meeting a change of the same scan is refused either way
        // round, the scan's file kept with the entry on disk.
        TwoWritersCase{"changedThereRemovedHere",
                       [](const Writers &, VYXx &x) { x.setScanName(2, QStringLiteral("kept")); },
                       [](const Writers &, VYXx &y) { y.removeScan(2, true); }, false,
                       [](VYXx &disk, VYXx &second) {
                           EXPECT_EQ(disk.getScanIDs(), (QList<qint64>{1, 2}));
                           EXPECT_EQ(disk.getScanName(2), "kept");
                           EXPECT_TRUE(QFileInfo::exists(disk.getScanFilePath(2)));
                           EXPECT_TRUE(second.saveRefusal().contains("scan 2"))
                               << second.saveRefusal().toStdString();
                       }},
        TwoWritersCase{
            "removedThereChangedHere", [](const Writers &, VYXx &x) { x.removeScan(2, true); },
            [](const Writers &, VYXx &y) { y.setScanName(2, QStringLiteral("mine")); }, false,
            [](VYXx &disk, VYXx &second) {
                // The refused rename must not bring scan 2 back.
                EXPECT_EQ(disk.getScanIDs(), QList<qint64>{1});
                EXPECT_TRUE(second.saveRefusal().contains("removed by the other"))
                    << second.saveRefusal().toStdString();
            }},
        TwoWritersCase{"oneScanChangedByBoth",
                       [](const Writers &, VYXx &x) { x.setScanName(1, QStringLiteral("x")); },
                       [](const Writers &, VYXx &y) { y.setScanName(1, QStringLiteral("y")); },
                       false, [](VYXx &disk, VYXx &) { EXPECT_EQ(disk.getScanName(1), "x"); }},
        TwoWritersCase{"bothAddAScanOfOneId",
                       [](const Writers &w, VYXx &x) { w.addScan(x, 3, QStringLiteral("fromX")); },
                       [](const Writers &w, VYXx &y) { w.addScan(y, 3, QStringLiteral("fromY")); },
                       false,
                       [](VYXx &disk, VYXx &) {
                           EXPECT_EQ(disk.getScanIDs(), (QList<qint64>{1, 2, 3}));
                           // The ids would be 1, 2, 3 whichever program won; only the name shows
                           // that the first one's entry survived.
                           EXPECT_EQ(disk.getScanName(3), "fromX");
                       }},
        TwoWritersCase{"projectDataChangedThere",
                       [](const Writers &, VYXx &x) { x.setProjectMotion(shifted(100.0)); },
                       [](const Writers &w, VYXx &y) { w.addScan(y, 4, QStringLiteral("fromY")); },
                       true,
                       [](VYXx &disk, VYXx &second) {
                           EXPECT_EQ(disk.getProjectMotion().at<double>(0, 3), 100.0);
                           // The second program never set a motion, so 100.0 can only have come
                           // from the first one's save.
                           EXPECT_EQ(second.getProjectMotion().at<double>(0, 3), 100.0);
                           EXPECT_EQ(disk.getScanIDs(), (QList<qint64>{1, 2, 4}));
                       }},
        TwoWritersCase{"projectDataChangedByBoth",
                       [](const Writers &, VYXx &x) { x.setProjectMotion(shifted(100.0)); },
                       [](const Writers &, VYXx &y) { y.setProjectMotion(shifted(-5.0)); }, false,
                       [](VYXx &disk, VYXx &) {
                           EXPECT_EQ(disk.getProjectMotion().at<double>(0, 3), 100.0);
                       }}),
    vyxtest::CaseName());

TEST(TwoWritersAlike, ANewIndexSavedOverAFileReplacesIt)
{
    TempFolder dir;
    Writers w(dir);
    VYXx old;
    ASSERT_TRUE(old.createNew(w.index()));
    ASSERT_TRUE(w.addScan(old, 1, QStringLiteral("a")));
    ASSERT_TRUE(old.saveXMLFile());

    // This index is created, not read, so it shares no start with the file already there. Scan 1
    // is therefore not taken in, and the result is 7 alone rather than 1 and 7.
    VYXx fresh;
    ASSERT_TRUE(fresh.createNew(w.index()));
    ASSERT_TRUE(w.addScan(fresh, 7, QStringLiteral("b")));
    ASSERT_TRUE(fresh.saveXMLFile());
    VYXx disk(w.index());
    EXPECT_EQ(disk.getScanIDs(), QList<qint64>{7});
}

// The parser keeps its own declaration (single quotes); the file carries the
// one the format names, also after it was read and saved again.
TEST(VYXxDeclaration, IsTheFormatsAfterReadingAndSaving)
{
    TempFolder dir;
    Writers w(dir);
    VYXx created;
    ASSERT_TRUE(created.createNew(w.index()));
    ASSERT_TRUE(created.saveXMLFile());
    // The second round matters: it reads a file that was itself the product of reading and saving.
    for (int round = 0; round < 2; ++round) {
        VYXx again;
        ASSERT_TRUE(again.readXMLFile(w.index()));
        // Each round adds a different scan, 10 as "s0" and then 11 as "s1", so every save has a
        // real change to write.
        ASSERT_TRUE(w.addScan(again, 10 + round, QStringLiteral("s%1").arg(round)));
        ASSERT_TRUE(again.saveXMLFile());
        const QByteArray bytes = readAll(w.index());
        EXPECT_TRUE(bytes.startsWith(kStart)) << bytes.left(60).toStdString();
    }
}

} // namespace
