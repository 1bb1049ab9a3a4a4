// The report's annotations: drawn through the item makers the views register,
// built on the user-interface thread while the report runs on its own.

#include "WebExportFixture.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "PDFWeb.h"
#include "TestSupport.h"
#include "WebItemFactory.h"
#include "elements/ElementFactory.h"
#include "elements/ElementWeb.h"
#include "projectfiles/ZybFileHandler.h"

#include <QBrush>
#include <QCoreApplication>
#include <QDir>
#include <QGraphicsRectItem>
#include <QImage>
#include <QPen>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace webtest;

namespace {

// The readers are loaded once for the suite, while each test makes its own project in its own
// folder. The folder is a member and so outlives TearDown, which closes the project first.
class ReportItemsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { loadReaders(); }
    void TearDown() override
    {
        // The registry is shared by the whole process and the maker captures a test's locals by
        // reference, so it must not stay registered once the test body has ended. The stop test
        // registers nothing and still passes through here.
        WebItemFactory::unregisterItem(ElementType::Text);
        closeProject();
    }
    TempFolder dir;
};

TEST_F(ReportItemsTest, AnnotationsAreBuiltOnTheInterfaceThreadAndDrawn)
{
    if (QStandardPaths::findExecutable(QStringLiteral("pdftoppm")).isEmpty())
        GTEST_SKIP() << "poppler-utils are not installed";
    Project project;
    QString error;
    ASSERT_TRUE(makeProject(dir.path(), standardScans(), project, error)) << error.toStdString();
    auto layout = std::make_shared<ZybFileHandler>(QString());
    ASSERT_TRUE(layout->readXMLFile(project.layoutPath));
    ASSERT_TRUE(layout->setActiveLayerType(1));
    auto cache = CImgCacheFactory::getInstance()->createCache();
    ASSERT_TRUE(cache->importZYBFile(layout, layout->getLayerType(), true));
    // The only element in the list that this test adds, which is why the maker is expected to run
    // once.
    layout->elements << ElementFactory::getInstance()->createElement(ElementType::Text);

    // Atomic because the maker would touch these from the worker if the report called it there,
    // which is the very case to detect.
    std::atomic<int> made{0};
    std::atomic<bool> onInterfaceThread{true};
    QThread *interfaceThread = QThread::currentThread();
    WebItemFactory::registerItem(
        ElementType::Text,
        [&](const std::shared_ptr<Element> &, const WebItemFactory::Context &context) {
            ++made;
            // One call on a wrong thread turns this false for good; a later correct call cannot
            // hide it.
            onInterfaceThread = onInterfaceThread && QThread::currentThread() == interfaceThread;
            EXPECT_DOUBLE_EQ(context.viewResolution, 0.015);
            // A solid block over the scene's left half, in scene metres.
            auto *item = new QGraphicsRectItem(0, 0, 40, 40);
            item->setBrush(QBrush(Qt::red));
            // Without a pen the red area is exactly the 40 x 40 rectangle.
            item->setPen(QPen(Qt::NoPen));
            return item;
        },
        nullptr);

    project.web->setPDFAnnotations(true);
    project.web->setPanoViewType(0);
    const QString pdf = dir.file("report.pdf");
    std::atomic<bool> done{false};
    // A plain bool is enough: the worker sets it before done, and it is read only after the join.
    bool written = false;
    std::thread worker([&] {
        PDFWeb report;
        written = report.writePDF(project.web, layout, cache, pdf, {});
        done = true;
    });
    // The item is to be built on this thread while the worker waits in writePDF, so events must
    // keep running here; joining at once would block them. Each round handles events for at most
    // 20 ms before done is looked at again.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    ASSERT_TRUE(written);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(onInterfaceThread);

    // Renders page 3 alone at 20 dpi, which keeps the pixel loop short. The tool appends the page
    // number to "page", hence the wildcard below.
    QProcess::execute(QStringLiteral("pdftoppm"),
                      {QStringLiteral("-r"), QStringLiteral("20"), QStringLiteral("-f"),
                       QStringLiteral("3"), QStringLiteral("-l"), QStringLiteral("3"),
                       QStringLiteral("-png"), pdf, dir.file("page")});
    const QStringList pages = QDir(dir.path()).entryList({QStringLiteral("page*.png")});
    // A report with fewer than three pages leaves no image and fails here.
    ASSERT_EQ(pages.size(), 1);
    const QImage image(dir.file(pages.first()));
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Adds 1 for a clearly red pixel; white fails on green and blue, black on red.
            red += c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }
    // The block covers about a third of the page; the frame alone is a line.
    EXPECT_GT(red, image.width() * image.height() / 6);
}

// Runs writePDF directly on the test's thread, since no element is added that would need a maker.
TEST_F(ReportItemsTest, StopDuringTheLayoutStillClosesTheFile)
{
    Project project;
    QString error;
    ASSERT_TRUE(makeProject(dir.path(), standardScans(), project, error)) << error.toStdString();
    auto layout = std::make_shared<ZybFileHandler>(QString());
    ASSERT_TRUE(layout->readXMLFile(project.layoutPath));
    ASSERT_TRUE(layout->setActiveLayerType(1));
    auto cache = CImgCacheFactory::getInstance()->createCache();
    ASSERT_TRUE(cache->importZYBFile(layout, layout->getLayerType(), true));
    PDFWeb report;
    // Requested before writePDF is called, so the stop is pending from its first step. The call
    // must still return true: a stop does not count as a failure.
    report.setTryStop(true);
    EXPECT_TRUE(report.writePDF(project.web, layout, cache, dir.file("stopped.pdf"), {}));
    // The report object is still alive here, so the bytes must be on disk when writePDF returns,
    // not only after its destructor.
    EXPECT_GT(QFileInfo(dir.file("stopped.pdf")).size(), 0);
}

} // namespace
