// Sections on projects that have lived: a layout drawn from the scans a
// section names by id shows exactly their rooms, whatever was deleted,
// disabled or is still to be rendered, and an id without a readable scan
// fails the layout rather than leaving a room out unseen.

#include "LayoutTask.h"
#include "LivedProject.h"
#include "ScanReaderPlugInManager.h"
#include "SectionFixtures.h"
#include "TestSupport.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMap>

#include <algorithm>

#include <gtest/gtest.h>

using namespace livedproject;

namespace {

const double kPixel = 0.1;
const double kTile = 2.0;

void runAndWait(LayoutTask &task)
{
    task.start();
    while (!task.isFinished()) {
        QCoreApplication::processEvents();
        task.wait(50);
    }
}

class LayoutLived : public LivedProjectTest
{
protected:
    void SetUp() override
    {
        index = writeProject(folder.path(), GetParam());
        ASSERT_FALSE(index.isEmpty());
    }

    // Draws a plan over every room of the project from the scans ids, as
    // the desktop runs a section; the task's error code.
    quint32 draw(const QList<qint64> &ids, const QString &zybPath)
    {
        const double last = roomX(GetParam().ids.last());
        auto section = sectiontest::planSection(last / 2, 0, 0, last / 2 + 6, 4, 1.0, kPixel, kTile,
                                                ktdefs::TCL_LAYOUT);
        section->setUsedScans(ids);
        section->setInputFiles({index});
        section->setOutputFile(zybPath);
        section->setBackground(QColor(Qt::black));
        auto task = LayoutTask::getInstance();
        task->setElement(section);
        if (!task->initScanSource())
            return ~0u;
        task->setMode(LayoutTask::FETCH | LayoutTask::LAYOUT);
        runAndWait(*task);
        const quint32 code = task->getErrorCode();
        task->releaseScanSource();
        return code;
    }

    QString index;
};

TEST_P(LayoutLived, TheNamedScansAreTheRoomsDrawn)
{
    const QList<qint64> ids = enabled(GetParam());
    const QString zyb = folder.file("plan.zyb");
    const quint32 code = draw(ids, zyb);
    EXPECT_EQ(code & ~quint32(ktdefs::STATUSERROR_NONE), 0u)
        << ktdefs::jobStatusText(code).toStdString();
    const QMap<qint64, int> rooms = sectiontest::drawnRooms(zyb, kPixel);
    for (qint64 id : ids)
        EXPECT_GT(rooms.value(id), 0) << "room " << id << " missing";
    QList<qint64> drawn = rooms.keys();
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn, ids) << "rooms drawn that the section does not name";
}

TEST_P(LayoutLived, AnIdWithoutAReadableScanFailsTheLayout)
{
    const qint64 missing = unreadable(GetParam());
    const qint64 other = enabled(GetParam()).first();
    LogCapture log;
    const quint32 code = draw({other, missing}, folder.file("plan.zyb"));
    EXPECT_TRUE(code & ktdefs::STATUSERROR_LOAD) << ktdefs::jobStatusText(code).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("scan %1").arg(missing)));
}

INSTANTIATE_TEST_SUITE_P(Projects, LayoutLived, ::testing::ValuesIn(livedProjects()),
                         vyxtest::CaseName());

} // namespace
