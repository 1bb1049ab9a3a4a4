// The exported pages in a headless browser over a loopback web server: the
// map shows its tiles and one marker per scan, hostile scan names break no
// script, and no page reports a script error.

#include "WebExportFixture.h"

#include "TestSupport.h"
#include "elements/ElementWeb.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace webtest;

namespace {

// A python web server on a free loopback port, serving one folder.
class LoopbackServer
{
public:
    explicit LoopbackServer(const QString &folder)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(python,
                      {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                       QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--directory"), folder});
        QString seen;
        const QRegularExpression portLine(QStringLiteral("port (\\d+)"));
        for (int i = 0; i < 100 && port == 0; ++i) {
            process.waitForReadyRead(100);
            seen += QString::fromUtf8(process.readAll());
            const auto match = portLine.match(seen);
            if (match.hasMatch())
                port = match.captured(1).toInt();
        }
    }
    ~LoopbackServer()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(path);
    }

    int port = 0;

private:
    QProcess process;
};

struct Page
{
    QString dom;
    QString log;
};

Page load(const QString &browser, const QString &profile, const QString &url)
{
    QProcess p;
    p.start(browser,
            {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
             QStringLiteral("--disable-gpu"), QStringLiteral("--disable-background-networking"),
             QStringLiteral("--no-first-run"), QStringLiteral("--user-data-dir=") + profile,
             QStringLiteral("--enable-logging=stderr"), QStringLiteral("--v=0"),
             QStringLiteral("--virtual-time-budget=10000"), QStringLiteral("--dump-dom"), url});
    Page page;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    page.dom = QString::fromUtf8(p.readAllStandardOutput());
    page.log = QString::fromUtf8(p.readAllStandardError());
    return page;
}

class WebBrowserTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { loadReaders(); }
    void TearDown() override { closeProject(); }
    TempFolder dir;
};

TEST_F(WebBrowserTest, MapShowsTilesAndMarkersWithoutScriptErrors)
{
    const QString browser = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (browser.isEmpty())
        GTEST_SKIP() << "chromium is not installed";
    Project project;
    QString error;
    ASSERT_TRUE(makeProject(dir.path(), standardScans(), project, error)) << error.toStdString();
    project.web->setPanoViewType(1);
    project.web->setExportType(7, false);
    ASSERT_TRUE(runExport(project.web));

    LoopbackServer server(dir.file("out"));
    ASSERT_GT(server.port, 0);
    const QString profile = dir.file("profile");

    const Page map =
        load(browser, profile, server.url(QStringLiteral("site_web/layoutFrame.html")));
    EXPECT_EQ(map.dom.count(QStringLiteral("leaflet-marker-icon")), 3) << map.dom.toStdString();
    EXPECT_TRUE(map.dom.contains(QStringLiteral("leaflet-tile-loaded")));
    // The hostile name arrives as text in the marker's title.
    EXPECT_TRUE(
        map.dom.contains(QStringLiteral("title=\"Nord &quot;A&quot; &lt;/script&gt;&lt;b&gt;x")));

    for (const QString &url :
         {QStringLiteral("site_web/layoutFrame.html"), QStringLiteral("site.html"),
          QStringLiteral("site_web/pano_1.html"), QStringLiteral("site_web/hpanolist.html")}) {
        const Page page = url.endsWith(QStringLiteral("layoutFrame.html"))
                              ? map
                              : load(browser, profile, server.url(url));
        EXPECT_FALSE(page.log.contains(QStringLiteral("Uncaught"))) << url.toStdString() << "\n"
                                                                    << page.log.toStdString();
        EXPECT_FALSE(page.dom.isEmpty()) << url.toStdString();
    }
    const Page pano = load(browser, profile, server.url(QStringLiteral("site_web/pano_1.html")));
    EXPECT_TRUE(pano.dom.contains(QStringLiteral("leaflet-tile-loaded")));
    const Page main = load(browser, profile, server.url(QStringLiteral("site.html")));
    EXPECT_TRUE(main.dom.contains(QStringLiteral("id=\"framelayout\"")));
}

} // namespace
