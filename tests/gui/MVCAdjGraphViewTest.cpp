// The adjustment graph of an open project's registration: rows by cluster
// and scan, cluster boxes, cell colours by common features, and presses.

#include "ProjectOperationsFixture.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "views/MVCAdjGraphView.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// Drives an adjustment graph view by hand and checks its matrix of scan pairs. Each test starts
// with three scans in two clusters, s1 and s2 in A and s3 in A1, and feeds the registration and
// scans to the view through build(). That gives the rows, boxes and a list of pending scans, but
// cell colours wait until updateConnections() is called, which the tests name the tick. Tests that
// need common features add them to the scans before build().
class AdjGraph : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        // "A1" sorts before "A_..." as text, after "A" as a cluster name.
        addScan(1, QStringLiteral("s1"), 0, pose(0, 0, 0, 0), QStringLiteral("A"));
        addScan(2, QStringLiteral("s2"), 0, pose(0, 5, 0, 0), QStringLiteral("A"));
        addScan(3, QStringLiteral("s3"), 0, pose(0, 9, 0, 0), QStringLiteral("A1"));
        open();
        registration = pm()->getRegistrationElement();
        view.setSession(&pm()->session());
        view.resize(400, 400);
    }

    void build()
    {
        // The view is handed its elements directly, the registration ahead of the scans.
        view.updateElement(registration);
        for (const auto &scan : model->getElementsOfType(ElementType::Scan))
            view.updateElement(scan);
    }

    std::shared_ptr<ElementScan> scanNamed(const QString &name)
    {
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            if (e->getName() == name)
                return std::dynamic_pointer_cast<ElementScan>(e);
        // Callers such as addPoints() use the result unchecked, so a name passed there must belong
        // to a scan of the project.
        return nullptr;
    }

    void addPoints(const QString &scan, const QStringList &names)
    {
        for (const QString &name : names) {
            auto feature = std::make_shared<ElementPointFeature>();
            feature->setName(name);
            scanNamed(scan)->addChild(feature);
        }
    }

    QStringList rowNames()
    {
        QStringList names;
        // A diagonal key pairs a scan with itself, so the first of the pair names the row.
        for (int i = 0; i < view.matrixSize(); ++i)
            names << view.getScanPair(MVCAdjGraphView::connectionKey(i, i)).first->getName();
        return names;
    }

    // cellAt() gives null outside the matrix, so row and column must both be below matrixSize().
    int colour(int row, int column) { return view.cellAt(row, column)->colorIndex; }

    std::shared_ptr<ElementRegistration> registration;
    MVCAdjGraphView view;
};

TEST_F(AdjGraph, ClusterBoxesStayOverTheirOwnRows)
{
    build();
    ASSERT_EQ(view.matrixSize(), 3);
    EXPECT_EQ(rowNames(), QStringList({"s1", "s2", "s3"}));
    const auto boxes = view.getClusterItems();
    ASSERT_EQ(boxes.size(), 2);
    // Cells are 20 units wide: cluster A's two rows make a box of 40, and A1's single row a box of
    // 20 shifted to (40, 40).
    EXPECT_EQ(boxes[0]->rect, QRectF(0, 0, 40, 40));
    EXPECT_EQ(boxes[0]->transform().map(QPointF()), QPointF(0, 0));
    EXPECT_EQ(boxes[1]->rect, QRectF(0, 0, 20, 20));
    EXPECT_EQ(boxes[1]->transform().map(QPointF()), QPointF(40, 40));
    EXPECT_EQ(view.getLabelItems().size(), 6);
}

TEST_F(AdjGraph, CellsAreColouredByCommonFeaturesAtTheTick)
{
    addPoints("s1", {"P1", "P2", "P3"});
    addPoints("s2", {"P1", "P2", "P3", "P9"});
    addPoints("s3", {"P1"});
    build();
    EXPECT_EQ(colour(0, 1), 0) << "nothing computed before the tick";
    view.updateConnections();
    EXPECT_TRUE(view.pendingScans().isEmpty());
    // A scan's own cell gets 4 whatever its features: s3 has just one point.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(colour(i, i), 4);
    // s1 and s2 share P1, P2 and P3, which gives 3; P9 is in s2 alone and adds nothing.
    EXPECT_EQ(colour(0, 1), 3);
    EXPECT_EQ(colour(1, 0), 3);
    EXPECT_EQ(colour(0, 2), 1);
    EXPECT_EQ(colour(2, 1), 1);
}

TEST_F(AdjGraph, RenamedScanMovesItsRowAndKeepsOtherColours)
{
    addPoints("s1", {"P1", "P2", "P3"});
    addPoints("s2", {"P1", "P2"});
    addPoints("s3", {"P1", "P2", "P3"});
    build();
    view.updateConnections();
    ASSERT_EQ(colour(0, 1), 2);
    const auto s1 = scanNamed("s1");
    s1->setName(QStringLiteral("s9"));
    view.updateElement(s1);
    // The cluster goes before the name: s9 falls behind s2 but stays ahead of s3, which is in A1.
    EXPECT_EQ(rowNames(), QStringList({"s2", "s9", "s3"}));
    EXPECT_EQ(colour(1, 0), 0) << "a new row waits for the tick";
    EXPECT_EQ(colour(0, 0), 4) << "s2's own cell keeps its colour";
    view.updateConnections();
    EXPECT_EQ(colour(1, 0), 2);
    // Row 1 is now s9, which still has its three points in common with s3.
    EXPECT_EQ(colour(1, 2), 3);
}

TEST_F(AdjGraph, RemovedScanLeavesMatrixAndPendingList)
{
    build();
    const auto s2 = scanNamed("s2");
    ASSERT_TRUE(view.pendingScans().contains(s2));
    view.removeElement(s2);
    EXPECT_EQ(view.matrixSize(), 2);
    EXPECT_FALSE(view.pendingScans().contains(s2));
    view.updateConnections();
    // s3 has moved up from index 2 to 1, so this is its own cell.
    EXPECT_EQ(colour(1, 1), 4);
    EXPECT_EQ(rowNames(), QStringList({"s1", "s3"}));
}

TEST_F(AdjGraph, PressingACellOpensItsTwoScans)
{
    build();
    view.show();
    view.fitInView();
    QString opened;
    QObject::connect(&view, &MVCAdjGraphView::openScans,
                     [&](std::shared_ptr<ElementScan> a, std::shared_ptr<ElementScan> b) {
                         opened = a->getName() + ">" + b->getName();
                     });
    // Scene x runs along columns and y along rows, so (50, 10) is the middle of row 0, column 2.
    // The mapping depends on the view's transform and must follow fitInView().
    const QPoint at = view.mapFromScene(QPointF(2 * 20 + 10, 0 * 20 + 10));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The row's scan comes first, then the column's.
    EXPECT_EQ(opened, "s1>s3");
}

TEST_F(AdjGraph, ClearEmptiesTheMatrix)
{
    build();
    view.clearViewBase();
    EXPECT_EQ(view.matrixSize(), 0);
    EXPECT_TRUE(view.pendingScans().isEmpty());
    EXPECT_EQ(view.cellAt(0, 0), nullptr);
}

} // namespace
