#include "CLayouter.h"
#include "TestSupport.h"
#include "VYXx.h"

#include <gtest/gtest.h>

namespace {

// The overview lists the scans a section leaves out by their ids: once scans
// were deleted the ids no longer run 0..n-1, and a position would name
// another scan than the one the user finds under it.
TEST(LayouterOverview, UnusedScansAreListedByTheirIds)
{
    TempFolder tmp;
    vyx::VYXx index;
    index.createNew(tmp.file(QStringLiteral("site.vyxx")));
    for (qint64 id : {2, 5, 9}) {
        index.getScanElement(id);
        index.setScanName(id, QStringLiteral("room%1").arg(id));
    }
    const struct
    {
        const char *name;
        QList<qint64> used;
        QStringList lines;
    } cases[] = {
        {"middle used", {5}, {QStringLiteral("_2 room2"), QStringLiteral("_9 room9")}},
        {"none used",
         {},
         {QStringLiteral("_2 room2"), QStringLiteral("_5 room5"), QStringLiteral("_9 room9")}},
        {"all used", {2, 5, 9}, {}},
        // An id the index no longer holds adds nothing.
        {"gone scan used", {1, 2, 9}, {QStringLiteral("_5 room5")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLayouter::unusedScanLines(index, c.used), c.lines);
    }
}

} // namespace
