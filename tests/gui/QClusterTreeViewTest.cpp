// Renaming clusters and scans and moving scans between clusters in the
// cluster tree of an open project.

#include "ProjectOperationsFixture.h"

#include "GuiTestSupport.h"
#include "ScanIds.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "views/QClusterTreeView.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardItemModel>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// Three scans in two clusters: s1 and s2 in A, s3 with the largest id in B. The tests edit the
// items of the tree's model as the user's typing or dragging would, then look for the effect in
// the project model, in the index or on disk. Items go with each rebuild by setRegistration, so
// they are looked up again after one.
class ClusterTree : public OpenProjectTest
{
protected:
    // The order counts. The base creates the index that addScan fills; open() writes it to disk,
    // reads it back and imports it; the registration element handed to the tree comes from that
    // import. A scan added after open() would not have been imported.
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        addScan(1, QStringLiteral("s1"), 0, pose(0, 0, 0, 0), QStringLiteral("A"));
        addScan(2, QStringLiteral("s2"), 0, pose(0, 5, 0, 0), QStringLiteral("A"));
        addScan(vyx::kMaxScanId, QStringLiteral("s3"), 0, pose(0, 9, 0, 0), QStringLiteral("B"));
        open();
        tree.setRegistration(pm()->getRegistrationElement());
    }

    // findItems without flags matches the whole text exactly and looks at top-level items, so a
    // scan's name finds nothing here. Null when no cluster has the name.
    QStandardItem *clusterItem(const QString &name)
    {
        const auto found = tree.getItemModel()->findItems(name);
        return found.isEmpty() ? nullptr : found.first();
    }

    // An unknown cluster leaves parent null, which ends the loop before its first turn, so the
    // result is null as for an unknown scan.
    QStandardItem *scanItem(const QString &cluster, const QString &scan)
    {
        QStandardItem *parent = clusterItem(cluster);
        for (int i = 0; parent && i < parent->rowCount(); ++i)
            if (parent->child(i)->text() == scan)
                return parent->child(i);
        return nullptr;
    }

    // Asks the project model and not the tree, so a hit shows that an edit reached the element and
    // did not just change an item's text.
    std::shared_ptr<ElementScan> scanNamed(const QString &name)
    {
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            if (e->getName() == name)
                return std::dynamic_pointer_cast<ElementScan>(e);
        return nullptr;
    }

    // Built with the fixture, before SetUp runs, so it starts without a registration. It is
    // destroyed after TearDown and thus still exists while the project is closed.
    QClusterTreeView tree{&pm()->session()};
};

// A disabled scan is told from the others in the tree too; the tree that
// still shows it enabled says so, and the import view builds it anew.
TEST_F(ClusterTree, ADisabledScanIsShownDisabled)
{
    const std::shared_ptr<ElementScan> s2 = scanNamed(QStringLiteral("s2"));
    ASSERT_TRUE(s2);
    const QStandardItem *enabled = scanItem(QStringLiteral("A"), QStringLiteral("s1"));
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(tree.shows(s2));
    // Sets the one bit and keeps the rest of the status. The tree is not rebuilt by this, so
    // shows() must now find that item and scan differ.
    s2->setRegStatus(s2->getRegStatus() | REGSTATUS_DISABLED);
    EXPECT_FALSE(tree.shows(s2)) << "a stale tree would keep showing it enabled";

    tree.setRegistration(pm()->getRegistrationElement());
    EXPECT_TRUE(tree.shows(s2));
    // The rebuild replaced the items, so the pointer taken before it must not be used any more.
    enabled = scanItem(QStringLiteral("A"), QStringLiteral("s1"));
    const QStandardItem *disabled = scanItem(QStringLiteral("A"), QStringLiteral("s2"));
    ASSERT_TRUE(enabled && disabled);
    EXPECT_NE(disabled->foreground().color(), enabled->foreground().color());
    EXPECT_TRUE(disabled->font().italic());
    EXPECT_FALSE(enabled->font().italic());
    EXPECT_TRUE(disabled->toolTip().contains(QStringLiteral("disabled")));

    // The other direction: the item is now drawn as disabled while the scan is enabled, which must
    // count as stale too.
    s2->setRegStatus(s2->getRegStatus() & ~REGSTATUS_DISABLED);
    EXPECT_FALSE(tree.shows(s2));
    tree.setRegistration(pm()->getRegistrationElement());
    EXPECT_FALSE(scanItem(QStringLiteral("A"), QStringLiteral("s2"))->font().italic());
}

// The tree shown, built anew and laid out again: the view learns that its
// items went, rather than lay out the deleted ones.
TEST_F(ClusterTree, ARebuildOnScreenTellsTheView)
{
    // Shown and with its events handled, the view has laid out the first set of items before they
    // are replaced.
    tree.show();
    QCoreApplication::processEvents();
    // Others showing the model (the scan rows' cluster lists) are not told:
    // they would set every scan's cluster again.
    QSignalSpy resets(tree.getItemModel(), &QAbstractItemModel::modelReset);
    tree.setRegistration(pm()->getRegistrationElement());
    EXPECT_EQ(resets.count(), 0);
    // Lets the view do the layout it put off; one still holding the old items would touch them
    // here.
    QCoreApplication::processEvents();
    ASSERT_TRUE(scanItem(QStringLiteral("A"), QStringLiteral("s1")));
    EXPECT_TRUE(
        tree.visualRect(scanItem(QStringLiteral("A"), QStringLiteral("s1"))->index()).isValid());
    tree.hide();
}

// setText makes the item model report the change at once, so the effects can be checked without
// running the event loop. "  hall  " becomes the name hall, and the file s1.vyx becomes hall.vyx.
TEST_F(ClusterTree, ScanRenameTrimsAndRenamesTheFile)
{
    QStandardItem *item = scanItem("A", "s1");
    ASSERT_TRUE(item);
    item->setText(QStringLiteral("  hall  "));
    EXPECT_TRUE(scanNamed("hall"));
    EXPECT_TRUE(QFileInfo::exists(dir.file("index/hall.vyx")));
    EXPECT_FALSE(QFileInfo::exists(dir.file("index/s1.vyx")));
}

// An index holds no id beyond the largest (its reader refuses one), but the
// tree carries every id up to it.
TEST_F(ClusterTree, ScanWithTheLargestIdIsRenamed)
{
    scanItem("B", "s3")->setText(QStringLiteral("roof"));
    const auto scan = scanNamed("roof");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->getScanID(), vyx::kMaxScanId);
    EXPECT_EQ(pm()->getVYXx()->getScanName(vyx::kMaxScanId), "roof");
}

// The name becomes part of the test's name, where just letters, digits and underscores are
// allowed; the text is what gets typed.
struct BadName
{
    const char *name;
    const char *text;
};

// ClusterTree is a gtest fixture already, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class RefusedScanNames : public ClusterTree, public ::testing::WithParamInterface<BadName>
{
};

TEST_P(RefusedScanNames, KeepTheNameAndTheFile)
{
    const auto before = snapshot(dir.file("."));
    QStandardItem *item = scanItem("A", "s2");
    // Must be in place before setText, which does not return until the message box it opens has
    // been answered.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    item->setText(QString::fromUtf8(GetParam().text));
    EXPECT_TRUE(seen->seen) << "message 380";
    EXPECT_EQ(item->text(), "s2");
    EXPECT_TRUE(scanNamed("s2"));
    EXPECT_EQ(snapshot(dir.file(".")), before);
}

// Path parts, characters and device names that Windows does not allow in file names, a trailing
// dot, and the name of the neighbouring scan s1. The lower-case con shows that case does not
// matter for devices.
INSTANTIATE_TEST_SUITE_P(Names, RefusedScanNames,
                         ::testing::Values(BadName{"parentFolder", "../x"}, BadName{"dotDot", ".."},
                                           BadName{"slash", "a/b"}, BadName{"backslash", "a\\b"},
                                           BadName{"colon", "c:x"}, BadName{"star", "x*"},
                                           BadName{"device", "con"},
                                           BadName{"deviceWithSuffix", "LPT1.txt"},
                                           BadName{"trailingDot", "x."},
                                           BadName{"takenName", "s1"}),
                         [](const auto &info) { return std::string(info.param.name); });

// " s1 " trims to the name the scan has already, so the index file must stay the same byte for
// byte.
TEST_F(ClusterTree, SameNameWithBlanksLeavesTheIndexAlone)
{
    const QByteArray before = readAll(indexPath);
    scanItem("A", "s1")->setText(QStringLiteral(" s1 "));
    EXPECT_TRUE(scanNamed("s1"));
    EXPECT_EQ(readAll(indexPath), before);
}

TEST_F(ClusterTree, BlankTextChangesNothing)
{
    QStandardItem *item = scanItem("A", "s1");
    item->setText(QStringLiteral("   "));
    EXPECT_TRUE(scanNamed("s1"));
}

// The new name is trimmed and goes to the cluster's Transform element under the registration. The
// index file is not written by it.
TEST_F(ClusterTree, ClusterRenameKeepsTheIndexAlone)
{
    const QByteArray index = readAll(indexPath);
    clusterItem("A")->setText(QStringLiteral(" North "));
    const auto clusters =
        pm()->getRegistrationElement()->getChildren(ElementType::Transform, false);
    QStringList names;
    for (const auto &c : clusters)
        names << c->getName();
    EXPECT_TRUE(names.contains("North"));
    EXPECT_EQ(readAll(indexPath), index);
}

TEST_F(ClusterTree, ScanUnderAnotherClusterItemMovesThere)
{
    QStandardItem *a = clusterItem("A");
    QStandardItem *b = clusterItem("B");
    // takeRow detaches the items without deleting them; they belong to the caller until appendRow
    // hands them to the new parent.
    QList<QStandardItem *> row = a->takeRow(scanItem("A", "s1")->row());
    b->appendRow(row);
    const auto scan = scanNamed("s1");
    ASSERT_TRUE(scan->getParent());
    EXPECT_EQ(scan->getParent()->getName(), "B");
}

// The cluster name " " trims to nothing, so the scan is put under the cluster Base instead of one
// without a name.
TEST_F(ClusterTree, ScanUnderABlankClusterGoesToBase)
{
    QStandardItem *a = clusterItem("A");
    auto *blank = new QStandardItem(QStringLiteral(" "));
    // Added to the model first, so that the row appended below it is reported to the tree as a
    // change.
    tree.getItemModel()->appendRow(blank);
    blank->appendRow(a->takeRow(scanItem("A", "s2")->row()));
    const auto scan = scanNamed("s2");
    ASSERT_TRUE(scan->getParent());
    EXPECT_EQ(scan->getParent()->getName(), "Base");
}

} // namespace
