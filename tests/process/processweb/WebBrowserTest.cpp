// The exported pages in a headless browser over a loopback web server: the
// map shows its tiles and one marker per scan, hostile scan names break no
// script, and no page reports a script error.

#include "WebExportFixture.h"

#include "TestSupport.h"
#include "elements/ElementWeb.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
        // The server says its port once it listens; a loaded machine may take
        // long to start python, so the wait ends on that line or the
        // server's end, with a limit only against a hang.
        QString seen;
        const QRegularExpression portLine(QStringLiteral("port (\\d+)"));
        QElapsedTimer clock;
        clock.start();
        while (port == 0 && process.state() != QProcess::NotRunning && clock.elapsed() < 180000) {
            process.waitForReadyRead(1000);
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

// The flags every headless browser here starts with.
QStringList browserFlags(const QString &profile)
{
    return {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
            // WebGL on the software rasteriser: the viewers need it headless too.
            QStringLiteral("--enable-unsafe-swiftshader"),
            QStringLiteral("--disable-background-networking"), QStringLiteral("--no-first-run"),
            QStringLiteral("--user-data-dir=") + profile, QStringLiteral("--enable-logging=stderr"),
            QStringLiteral("--v=0")};
}

// The page's DOM once its scripts have run.
Page load(const QString &browser, const QString &profile, const QString &url)
{
    QProcess p;
    p.start(browser,
            browserFlags(profile) + QStringList{QStringLiteral("--virtual-time-budget=10000"),
                                                QStringLiteral("--dump-dom"), url});
    Page page;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    page.dom = QString::fromUtf8(p.readAllStandardOutput());
    page.log = QString::fromUtf8(p.readAllStandardError());
    return page;
}

// One headless browser kept open on one page and driven over its debugging
// pipe (NUL-ended JSON messages on descriptors 3 and 4), so a test can take
// pictures of the page as it goes on loading, instead of one picture per
// browser start at a moment the browser's virtual clock chooses.
class BrowserSession
{
public:
    BrowserSession(const QString &browser, const QString &profile, const QString &logPath)
    {
        // Sockets rather than pipes: a browser that died makes a write fail
        // (MSG_NOSIGNAL) instead of ending the test with SIGPIPE.
        int toBrowser[2], fromBrowser[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toBrowser) != 0)
            return;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromBrowser) != 0) {
            ::close(toBrowser[0]);
            ::close(toBrowser[1]);
            return;
        }
        // Above 4, so placing them on 3 and 4 in the child clobbers neither.
        const int childIn = ::fcntl(toBrowser[1], F_DUPFD_CLOEXEC, 10);
        const int childOut = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::close(toBrowser[1]);
        ::close(fromBrowser[1]);
        const int log = ::open(logPath.toLocal8Bit().constData(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<QByteArray> args{browser.toLocal8Bit()};
        for (const QString &flag :
             browserFlags(profile) + QStringList{QStringLiteral("--remote-debugging-pipe"),
                                                 QStringLiteral("about:blank")})
            args.push_back(flag.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        m_pid = ::fork();
        if (m_pid == 0) {
            // Its own process group, so the end takes its helper processes too.
            ::setpgid(0, 0);
            ::dup2(childIn, 3);
            ::dup2(childOut, 4);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(childIn);
        ::close(childOut);
        if (log >= 0)
            ::close(log);
        if (m_pid < 0) {
            ::close(toBrowser[0]);
            ::close(fromBrowser[0]);
            return;
        }
        m_in = toBrowser[0];
        m_out = fromBrowser[0];
    }

    ~BrowserSession()
    {
        if (m_pid > 0) {
            call(QStringLiteral("Browser.close"), {}, false);
            // The browser's end closes its side of the pipe; the wait has a
            // limit only against a browser that does not close.
            char chunk[4096];
            pollfd p{m_out, POLLIN, 0};
            while (m_out >= 0 && ::poll(&p, 1, 10000) == 1 &&
                   ::read(m_out, chunk, sizeof chunk) > 0) {
            }
            // Its helper processes too, whether or not it closed.
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_in >= 0)
            ::close(m_in);
        if (m_out >= 0)
            ::close(m_out);
    }

    // Opens url in the browser's page at the given size in pixels.
    bool open(const QString &url, int width, int height)
    {
        const QJsonObject targets = call(QStringLiteral("Target.getTargets"), {}, false);
        QString target;
        for (const auto &t : targets.value(QStringLiteral("targetInfos")).toArray())
            if (t.toObject().value(QStringLiteral("type")).toString() == QLatin1String("page"))
                target = t.toObject().value(QStringLiteral("targetId")).toString();
        if (target.isEmpty())
            return fail(QStringLiteral("no page in the browser"));
        m_session =
            call(QStringLiteral("Target.attachToTarget"),
                 {{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}}, false)
                .value(QStringLiteral("sessionId"))
                .toString();
        if (m_session.isEmpty())
            return fail(QStringLiteral("cannot attach to the page"));
        call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
             {{QStringLiteral("width"), width},
              {QStringLiteral("height"), height},
              {QStringLiteral("deviceScaleFactor"), 1},
              {QStringLiteral("mobile"), false}});
        const QJsonObject nav =
            call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}});
        if (nav.contains(QStringLiteral("errorText")))
            return fail(nav.value(QStringLiteral("errorText")).toString());
        return error.isEmpty();
    }

    // A picture of the page after it has drawn its next two frames: the
    // wait is on the page, never a sleep.
    QImage picture()
    {
        call(QStringLiteral("Runtime.evaluate"),
             {{QStringLiteral("expression"),
               QStringLiteral("new Promise(r => requestAnimationFrame(() => "
                              "requestAnimationFrame(r)))")},
              {QStringLiteral("awaitPromise"), true}});
        const QJsonObject shot =
            call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), "png"}});
        return QImage::fromData(
            QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1()),
            "PNG");
    }

    QString error;

private:
    bool fail(const QString &why)
    {
        if (error.isEmpty())
            error = why;
        return false;
    }

    // Sends one command and returns its result; events in between are
    // passed over. The page's session is used unless toBrowser says the
    // command is the browser's own.
    QJsonObject call(const QString &method, const QJsonObject &params, bool toPage = true)
    {
        if (m_in < 0 || m_out < 0)
            return fail(QStringLiteral("no browser started")), QJsonObject();
        QJsonObject message{{QStringLiteral("id"), ++m_lastId},
                            {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
        if (toPage && !m_session.isEmpty())
            message.insert(QStringLiteral("sessionId"), m_session);
        QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
        bytes.append('\0');
        for (qint64 sent = 0; sent < bytes.size();) {
            const ssize_t n =
                ::send(m_in, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return fail(QStringLiteral("the browser took no command")), QJsonObject();
            sent += n;
        }
        for (;;) {
            const int end = m_buffer.indexOf('\0');
            if (end >= 0) {
                const QJsonObject reply = QJsonDocument::fromJson(m_buffer.left(end)).object();
                m_buffer.remove(0, end + 1);
                if (reply.value(QStringLiteral("id")).toInt() != m_lastId)
                    continue;
                if (reply.contains(QStringLiteral("error")))
                    fail(method + QLatin1String(": ") +
                         QString::fromUtf8(
                             QJsonDocument(reply.value(QStringLiteral("error")).toObject())
                                 .toJson(QJsonDocument::Compact)));
                return reply.value(QStringLiteral("result")).toObject();
            }
            // A limit only against a browser that hangs: a loaded machine
            // answers within seconds.
            pollfd p{m_out, POLLIN, 0};
            char chunk[65536];
            const ssize_t n = ::poll(&p, 1, 120000) == 1 ? ::read(m_out, chunk, sizeof chunk) : -1;
            if (n <= 0)
                return fail(method + QLatin1String(": the browser does not answer")), QJsonObject();
            m_buffer.append(chunk, int(n));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_lastId = 0;
    QString m_session;
    QByteArray m_buffer;
};

// The share of the picture below the page's title lines that is lit: the
// viewers clear to black, so nothing drawn leaves it near zero.
double litShare(const QImage &picture)
{
    if (picture.isNull())
        return 0;
    int lit = 0, all = 0;
    for (int y = picture.height() / 4; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x, ++all)
            lit += qGray(picture.pixel(x, y)) > 16;
    return all ? double(lit) / all : 0;
}

// The brightest grey level below the legend (its light text reaches about a
// quarter of the height with three scans listed).
int brightest(const QImage &picture)
{
    int most = 0;
    for (int y = picture.height() / 3; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            most = std::max(most, qGray(picture.pixel(x, y)));
    return most;
}

// How the lit pixels below the title lines compare with the cloud's colours:
// a pixel matches when its hue and saturation are those of one of the
// colours (a point's rim blends towards the black background, so brightness
// is not compared); seen counts the colours that at least 2 % of the lit
// pixels match.
struct ColourMatch
{
    int lit = 0, matched = 0, seen = 0;
};

ColourMatch matchColours(const QImage &picture, const QList<QColor> &colours)
{
    ColourMatch m;
    if (picture.isNull())
        return m;
    auto unit = [](double r, double g, double b) {
        const double n = std::sqrt(r * r + g * g + b * b);
        return std::array<double, 3>{r / n, g / n, b / n};
    };
    std::vector<int> hits(size_t(colours.size()), 0);
    for (int y = picture.height() / 4; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb px = picture.pixel(x, y);
            if (qGray(px) <= 16)
                continue;
            ++m.lit;
            const auto p = unit(qRed(px), qGreen(px), qBlue(px));
            for (int k = 0; k < colours.size(); ++k) {
                const QColor &c = colours[k];
                const auto q = unit(c.red(), c.green(), c.blue());
                // Within about 10 degrees of the colour's direction in RGB.
                if (p[0] * q[0] + p[1] * q[1] + p[2] * q[2] > 0.985) {
                    ++m.matched;
                    ++hits[size_t(k)];
                    break;
                }
            }
        }
    for (int n : hits)
        m.seen += m.lit > 0 && n * 50 >= m.lit;
    return m;
}

QString findBrowser()
{
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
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
    const QString browser = findBrowser();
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

// The panorama player and the point-cloud viewer start on WebGL in the
// browser, reach their pictures and clouds over the server and show every
// scan's name as text.
struct ViewerCase
{
    const char *name;
    int mode;
    const char *page;
    QStringList shown;
    QStringList absent;
    double lit; // the least share of the picture the viewer lights
    QList<ScanSpec> scans = standardScans();
    // The pages draw the scans' colours: the lit pixels must show them.
    bool colours = false;
    // No pixel below the legend is brighter (grey level).
    int brightest = 255;
};

void PrintTo(const ViewerCase &tc, std::ostream *os)
{
    *os << tc.name;
}

class WebViewers : public WebBrowserTest, public ::testing::WithParamInterface<ViewerCase>
{
};

TEST_P(WebViewers, DrawTheirScansWithoutScriptErrors)
{
    const ViewerCase &tc = GetParam();
    const QString browser = findBrowser();
    if (browser.isEmpty())
        GTEST_SKIP() << "chromium is not installed";
    Project project;
    QString error;
    ASSERT_TRUE(makeProject(dir.path(), tc.scans, project, error)) << error.toStdString();
    project.web->setPanoViewType(tc.mode);
    project.web->setUseColorPanos(tc.colours);
    ASSERT_TRUE(runExport(project.web));

    LoopbackServer server(dir.file("out"));
    ASSERT_GT(server.port, 0);
    const QString url = server.url(QLatin1String(tc.page));
    const Page page = load(browser, dir.file("profile"), url);
    EXPECT_FALSE(page.log.contains(QStringLiteral("Uncaught"))) << page.log.toStdString();
    for (const QString &text : tc.shown)
        EXPECT_TRUE(page.dom.contains(text)) << text.toStdString() << "\n"
                                             << page.dom.toStdString();
    for (const QString &text : tc.absent)
        EXPECT_FALSE(page.dom.contains(text)) << text.toStdString() << "\n"
                                              << page.dom.toStdString();

    // The clouds' nodes decode on worker threads, outside the browser's
    // virtual time, so a picture taken at the end of a virtual budget often
    // comes before them (the whole picture black) or before the finer ones
    // (a few walls, coarse points). One browser stays on the page instead,
    // and pictures are taken frame after frame until one meets every check;
    // a viewer that draws wrongly never does and meets the limit, which is
    // there only against a hang.
    BrowserSession session(browser, dir.file("session-profile"), dir.file("session.log"));
    ASSERT_TRUE(session.open(url, 800, 500)) << session.error.toStdString();
    std::string shortOf = "no picture taken";
    QElapsedTimer clock;
    clock.start();
    while (!shortOf.empty() && session.error.isEmpty() && clock.elapsed() < 180000) {
        const QImage image = session.picture();
        std::ostringstream why;
        const double lit = litShare(image);
        if (!(lit > tc.lit))
            why << "lit share " << lit << " not above " << tc.lit << "; ";
        if (brightest(image) > tc.brightest)
            why << "a grey level of " << brightest(image) << " below the legend; ";
        if (tc.colours) {
            const ColourMatch m = matchColours(image, wallColours());
            if (m.lit == 0 || m.matched * 10 <= m.lit * 9)
                why << m.matched << " of " << m.lit << " lit pixels in the walls' colours; ";
            // The camera stands in the room: several walls are in view.
            if (m.seen < 3)
                why << m.seen << " walls seen; ";
        }
        shortOf = why.str();
    }
    EXPECT_TRUE(shortOf.empty()) << shortOf << session.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Pages, WebViewers,
                         ::testing::Values(
                             // The synthetic panorama is dark grey all round.
                             ViewerCase{"Panorama",
                                        2,
                                        "site_web/panoWebGL_1.html",
                                        {"pnlm-render-container", "<canvas"},
                                        {"pnlm-error-msg pnlm-info-box\" style=\"display: table"},
                                        0.5},
                             // The player as the template holds it: the main page's panorama
                             // frame before a scan is chosen stays empty, without an error box.
                             ViewerCase{"EmptyPanoramaFrame",
                                        2,
                                        "site_web/panoWebGL.html",
                                        {"id=\"viewer\""},
                                        {"pnlm-container", "pnlm-error-msg"},
                                        -1},
                             // Scan 1's room seen from its middle; the other scans only listed.
                             // Drawn by reflectance, a ramp of 0 to 71 over the columns: grey
                             // levels of at most 71 of 255.
                             ViewerCase{"PointClouds",
                                        3,
                                        "site_web/pointclouds/pointcloud_1.html",
                                        {"<canvas", "<li>Nord \"A\" &lt;/script&gt;&lt;b&gt;x</li>",
                                         "<li>O'Brien &amp; Co</li>", "<li>Scan 3</li>"},
                                        {"not loaded"},
                                        0.05,
                                        standardScans(),
                                        false,
                                        80},
                             // Unordered clouds share one page, framed from outside.
                             ViewerCase{"UnorderedClouds",
                                        3,
                                        "site_web/pointclouds/pointcloud_cube.html",
                                        {"<canvas", "<li>cube a</li>", "<li>cube b</li>"},
                                        {"not loaded"},
                                        0.05,
                                        {{0, QStringLiteral("cube a"), 10, 10, 1.0, 2},
                                         {1, QStringLiteral("cube b"), 20, 20, 1.0, 2}}},
                             // A room in its own colours, one per wall.
                             ViewerCase{"ColouredPointClouds",
                                        3,
                                        "site_web/pointclouds/pointcloud_0.html",
                                        {"<canvas", "<li>Scan 2</li>"},
                                        {"not loaded"},
                                        0.05,
                                        {{0, QStringLiteral("Scan 1"), 40, 20, 12.0, 1, true},
                                         {1, QStringLiteral("Scan 2"), 70, 30, 20.0, 1, true}},
                                        true}),
                         [](const ::testing::TestParamInfo<ViewerCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
