// A task thread reads the open project's scans and scan index while the GUI
// thread adds and removes scans. Run under ThreadSanitizer
// (-DVYX_SANITIZE=thread) this must stay free of reports.

#include "ElementStore.h"
#include "OpenProject.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace {

// Ids run from 0 to count - 1, so id 5 gets the name S5 and the path s5.vyx. One arg() call fills
// each %1 in the row, because Qt replaces all occurrences of the lowest marker.
QByteArray indexWithScans(int count)
{
    QString scans;
    for (int i = 0; i < count; ++i)
        scans += QStringLiteral("<Scan id=\"%1\"><FilePath type=\"vyx\">s%1.vyx</FilePath>"
                                "<Name>S%1</Name></Scan>")
                     .arg(i);
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE VYXX>\n"
                          "<VYXX version=\"1.0\"><Project/><Scans>%1</Scans></VYXX>\n")
        .arg(scans)
        .toUtf8();
}

TEST(TaskReads, ModelAndIndexWhileTheGuiThreadAddsAndRemovesScans)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("project.vyxx");
    ASSERT_TRUE(writeAll(path, indexWithScans(200)));
    auto index = std::make_shared<vyx::VYXx>();
    ASSERT_TRUE(index->readXMLFile(path));

    auto pm = ProjectManager::getInstance();
    MVCModelBase *model = pm->requestNewModel();
    pm->setKtpHandler(std::make_shared<KtpFileHandler>());
    // Model, handler and index are set before the thread starts, so its first pass already has an
    // index to read.
    pm->setVYXx(index);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread task([&] {
        // What a level-of-detail or export task does while it runs.
        auto project = OpenProject::getInstance();
        while (!done.load()) {
            for (const auto &e : project->getElementsOfType(ElementType::Scan))
                if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                    (void)scan->getName();
            // The handle stays in scope for the id list and the name lookups, so an id is looked
            // up through the handle that listed it.
            if (auto locked = project->lockVYXx())
                for (qint64 id : locked->getScanIDs())
                    (void)locked->getScanName(id);
            (void)project->getKtpHandler();
            ++reads;
        }
    });

    QElapsedTimer clock;
    clock.start();
    QList<std::shared_ptr<Element>> added;
    for (int round = 0; round < 200 && clock.elapsed() < 20000; ++round) {
        auto scan = std::make_shared<ElementScan>();
        scan->setName(QStringLiteral("scan %1").arg(round));
        model->addElement(scan, false);
        added << scan;
        // Rounds 2, 5, 8 and so on drop the oldest scan left in the model and index id round,
        // which lies within the ids 0 to 199 built above.
        if (round % 3 == 2) {
            model->removeElement(added.takeFirst(), nullptr, true);
            auto locked = OpenProject::getInstance()->lockVYXx();
            locked->removeScan(round, false);
        }
    }
    // Must come before join(), or the reader would loop on and join() would never return.
    done = true;
    task.join();

    // A full run adds 200 scans and removes 66, leaving 134. Comparing with added also holds when
    // the 20 second limit ends the loop early.
    EXPECT_EQ(model->getElementsOfType(ElementType::Scan).size(), added.size());
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(pm->closeProject());
    EXPECT_FALSE(OpenProject::getInstance()->lockVYXx());
}

} // namespace
