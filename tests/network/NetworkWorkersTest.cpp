// Download and upload workers, the upload message and the single-shot
// downloader against a loopback HTTP server.

#include "FileDownloader.h"
#include "LoopbackHttpServer.h"
#include "NetworkChecker.h"
#include "NetworkDownloader.h"
#include "NetworkUploader.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <functional>

namespace {

using vyxtest::waitFor;

// A port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The number has to be read before close(), because
    // serverPort() gives 0 once the server no longer listens.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Writes the three proxy keys into the configuration singleton, which outlives the single test, so
// tests set them before a transfer and put them back to 0 afterwards. In the cases below use 0
// means no proxy, 1 the system's proxy and 2 the address given in ip and port.
void setProxySettings(int use, const QString &ip, int port)
{
    auto config = ConfigFileHandler::getInstance();
    config->setInt(QStringLiteral("ProxyUse"), use);
    config->setQString(QStringLiteral("ProxyIP"), ip);
    config->setInt(QStringLiteral("ProxyPort"), port);
}

// ---- upload message ----

struct BodyCase
{
    const char *name;
    QByteArray payload;
    QString fileName;
};

// Needs no members, since buildMultipartBody is static and is called without an uploader.
class MultipartBody : public ::testing::TestWithParam<BodyCase>
{
};

// Compares the whole message byte for byte, so the order of the four text fields, each CR LF and
// the closing boundary with its two extra dashes are all fixed. The value of "reference" is the
// name of the file part that follows it; changing one without the other breaks the match.
TEST_P(MultipartBody, MatchesTheServerScriptsLayout)
{
    const BodyCase &c = GetParam();
    const QByteArray expected =
        QByteArray("--margin\r\n"
                   "Content-Disposition: form-data; name=\"transmissiontype\"\r\n\r\n"
                   "file\r\n"
                   "--margin\r\n"
                   "Content-Disposition: form-data; name=\"encrypt\"\r\n\r\n"
                   "raw\r\n"
                   "--margin\r\n"
                   "Content-Disposition: form-data; name=\"replyencoded\"\r\n\r\n"
                   "raw\r\n"
                   "--margin\r\n"
                   "Content-Disposition: form-data; name=\"reference\"\r\n\r\n"
                   "uploaded\r\n"
                   "--margin\r\n"
                   "Content-Disposition: form-data; name=\"uploaded\"; filename=\"") +
        c.fileName.toUtf8() +
        "\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        c.payload + "\r\n--margin--\r\n";
    EXPECT_EQ(NetworkUploader::buildMultipartBody(c.payload, c.fileName), expected);
}

// The explicit length 3 keeps the zero byte inside the payload; built from the bare literal it
// would end after the "a". An empty payload still gets its CR LF before the closing boundary, and
// a name outside ASCII goes into the header as plain UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Payloads, MultipartBody,
    ::testing::Values(BodyCase{"threeBytes", QByteArray("a\0b", 3), QStringLiteral("s.zip")},
                      BodyCase{"empty", QByteArray(), QStringLiteral("s.zip")},
                      BodyCase{"nonAsciiName", QByteArray("PK"),
                               QStringLiteral("Stra\u00dfe-\u00e9t\u00e9.zip")}),
    vyxtest::CaseName());

// ---- download worker ----

struct DownloadCase
{
    const char *name;
    const char *path;
    // Milliseconds given to getFile; 0 means wait without limit.
    int timeoutMs;
    // Expected isNetworkAvailable() after the transfer, which is how the downloader tells success
    // from failure.
    bool ok;
    // Compared only when ok is true.
    QByteArray body;
    // Upper bound for the whole call. It lies well above the time-out, e.g. 3000 for a time-out of
    // 500, so a slow machine does not fail the case.
    int atMostMs;
};

class Download : public ::testing::TestWithParam<DownloadCase>
{
protected:
    // A proxy left in the shared configuration by another test would divert the request from the
    // server below, which is new for each case.
    void SetUp() override { setProxySettings(0, QString(), 0); }
    LoopbackHttpServer server;
};

// getFile blocks until the transfer has ended, so the flag, the data and the elapsed time can be
// checked directly after it.
TEST_P(Download, FlagDataAndTimeBound)
{
    const DownloadCase &c = GetParam();
    NetworkDownloader downloader;
    QElapsedTimer clock;
    clock.start();
    const QByteArray data =
        downloader.getFile(server.url(QString::fromLatin1(c.path)), c.timeoutMs);
    EXPECT_EQ(downloader.isNetworkAvailable(), c.ok);
    if (c.ok) {
        EXPECT_EQ(data, c.body);
    } else {
        // On failure only the good body is ruled out: an error page or the first part of a slow
        // body may still be returned, so callers must look at the flag and not at the data.
        EXPECT_NE(data, LoopbackHttpServer::okBody);
    }
    EXPECT_LT(clock.elapsed(), c.atMostMs);
}

// "/slow" appears twice to show both sides of the limit: 700 ms cuts off a body that takes about
// two seconds, while time-out 0 waits for all 20 bytes of it.
INSTANTIATE_TEST_SUITE_P(
    Answers, Download,
    ::testing::Values(
        DownloadCase{"withLength", "/ok", 5000, true, LoopbackHttpServer::okBody, 5000},
        DownloadCase{"withoutLength", "/nolength", 5000, true, LoopbackHttpServer::okBody, 5000},
        DownloadCase{"notFound", "/missing", 5000, false, QByteArray(), 5000},
        DownloadCase{"silenceTimesOut", "/silent", 500, false, QByteArray(), 3000},
        DownloadCase{"slowBodyTimesOut", "/slow", 700, false, QByteArray(), 3000},
        DownloadCase{"noTimeOutWaitsForSlowBody", "/slow", 0, true, QByteArray(20, 'x'), 10000}),
    vyxtest::CaseName());

// A refused connection must end as a plain failure with no data, and not run on past the time-out
// of 1000 ms.
TEST(DownloadWorker, UnreachableHostFailsWithinTheTimeOut)
{
    setProxySettings(0, QString(), 0);
    NetworkDownloader downloader;
    QElapsedTimer clock;
    clock.start();
    const QByteArray data =
        downloader.getFile(QStringLiteral("http://127.0.0.1:%1/ok").arg(closedPort()), 1000);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_FALSE(downloader.isNetworkAvailable());
    EXPECT_LT(clock.elapsed(), 3000);
}

// With nothing running there is nothing to stop: the call still returns true, and the flag stays
// or becomes false.
TEST(DownloadWorker, AbortWithoutTransferOnlyReports)
{
    NetworkDownloader downloader;
    EXPECT_TRUE(downloader.abortDownload());
    EXPECT_FALSE(downloader.isNetworkAvailable());
}

TEST(DownloadWorker, AbortEndsARunningTransfer)
{
    setProxySettings(0, QString(), 0);
    LoopbackHttpServer server;
    NetworkDownloader downloader;
    // The timer fires from this thread's event loop, so the abort arrives only because getFile
    // keeps handling events while it blocks. A wait without an event loop would hang here.
    QTimer::singleShot(300, [&downloader]() { downloader.abortDownload(); });
    QElapsedTimer clock;
    clock.start();
    const QByteArray data = downloader.getFile(server.url(QStringLiteral("/silent")), 0);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_FALSE(downloader.isNetworkAvailable());
    // Without the abort the transfer would never end (no time-out); the
    // bound is far above a loaded machine's thread start.
    EXPECT_LT(clock.elapsed(), 120000);
}

// One downloader is used twice on purpose: the flag set by the first transfer has to be cleared
// when the second one times out.
TEST(DownloadWorker, AFailedTransferDoesNotKeepAnEarlierSuccess)
{
    setProxySettings(0, QString(), 0);
    LoopbackHttpServer server;
    NetworkDownloader downloader;
    downloader.getFile(server.url(QStringLiteral("/ok")), 5000);
    // Without a true flag at this point the last check would prove nothing.
    ASSERT_TRUE(downloader.isNetworkAvailable());
    downloader.getFile(server.url(QStringLiteral("/silent")), 300);
    EXPECT_FALSE(downloader.isNetworkAvailable());
}

// ---- proxies ----

struct ProxyCase
{
    const char *name;
    // Value for ProxyUse, see setProxySettings.
    int use;
    // True when the proxy address comes from http_proxy and not from the configuration.
    bool viaEnvironment;
};

class ProxyForm : public ::testing::TestWithParam<ProxyCase>
{
};

// Names under .invalid never resolve, so a good answer can only have come through the loopback
// server acting as proxy. A request to a proxy carries the whole address in its first line, where
// a direct one carries just the path.
TEST_P(ProxyForm, RequestGoesToTheProxyWithTheWholeAddress)
{
    const ProxyCase &c = GetParam();
    LoopbackHttpServer proxy;
    // A null array means the variable was not set, which differs from set but empty; the restore
    // below depends on that difference.
    const QByteArray saved = qgetenv("http_proxy");
    if (c.viaEnvironment) {
        qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1/").arg(proxy.port()).toLatin1());
        // Address and port start out empty, so the values found in the configuration at the end
        // must have been written by the transfer.
        setProxySettings(c.use, QString(), 0);
    } else {
        // Keeps the environment from supplying a proxy, so that only the configured one can make
        // this case pass.
        qunsetenv("http_proxy");
        setProxySettings(c.use, QStringLiteral("127.0.0.1"), proxy.port());
    }
    NetworkDownloader downloader;
    const QByteArray data = downloader.getFile(QStringLiteral("http://update.invalid/ok"), 5000);
    // Restored before the checks, because a failing ASSERT leaves the test at once and would leave
    // the changed variable to later tests.
    if (saved.isNull())
        qunsetenv("http_proxy");
    else
        qputenv("http_proxy", saved);

    EXPECT_TRUE(downloader.isNetworkAvailable());
    EXPECT_EQ(data, LoopbackHttpServer::okBody);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, QByteArray("GET http://update.invalid/ok HTTP/1.1"));
    if (c.viaEnvironment) {
        // The system proxy taken is remembered for the proxy dialog; the
        // write is queued to this (the GUI) thread.
        auto config = ConfigFileHandler::getInstance();
        EXPECT_TRUE(waitFor(
            [&]() { return config->getInt(QStringLiteral("ProxyPort"), 0) == proxy.port(); },
            2000));
        EXPECT_EQ(config->getQString(QStringLiteral("ProxyIP"), QString()),
                  QStringLiteral("127.0.0.1"));
    }
    setProxySettings(0, QString(), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, ProxyForm,
                         ::testing::Values(ProxyCase{"manual", 2, false},
                                           ProxyCase{"systemFromHttpProxy", 1, true}),
                         vyxtest::CaseName());

// Two servers show which way the request went: http_proxy points to the first, yet with ProxyUse 0
// only the target may see the request.
TEST(ProxyForm, NoProxySettingIgnoresTheEnvironment)
{
    LoopbackHttpServer proxy;
    LoopbackHttpServer target;
    qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1/").arg(proxy.port()).toLatin1());
    setProxySettings(0, QString(), 0);
    NetworkDownloader downloader;
    downloader.getFile(target.url(QStringLiteral("/ok")), 5000);
    qunsetenv("http_proxy");
    EXPECT_TRUE(downloader.isNetworkAvailable());
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(target.requests().size(), 1u);
}

// ---- network check ----

TEST(NetworkCheck, AnswersFromTheProbe)
{
    setProxySettings(0, QString(), 0);
    LoopbackHttpServer server;
    auto checker = NetworkChecker::getInstance();
    checker->setProbeUrl(server.url(QStringLiteral("/ok")));
    EXPECT_TRUE(checker->checkNetwork());

    // ConnectionTimeOut counts seconds, so the silent probe has to give up after about 1000 ms,
    // well inside the bound of 3000.
    ConfigFileHandler::getInstance()->setInt(QStringLiteral("ConnectionTimeOut"), 1);
    checker->setProbeUrl(server.url(QStringLiteral("/silent")));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(checker->checkNetwork());
    EXPECT_LT(clock.elapsed(), 3000);
    // The configuration is shared by the tests, so the short time-out must not stay behind.
    ConfigFileHandler::getInstance()->setInt(QStringLiteral("ConnectionTimeOut"), 5);
}

// ---- upload worker ----

struct UploadCase
{
    const char *name;
    const char *path;
    int timeOutSeconds;
    // With success and timedOut both false the case expects uploadSuccess(false).
    bool success;
    bool timedOut;
    // Expected getAnswer(); empty unless the server accepted the upload.
    QByteArray answer;
};

class Upload : public ::testing::TestWithParam<UploadCase>
{
protected:
    void SetUp() override
    {
        setProxySettings(0, QString(), 0);
        // The uploader checks the network before it sends. Aiming the probe at the same server
        // makes it the first recorded request.
        NetworkChecker::getInstance()->setProbeUrl(server.url(QStringLiteral("/ok")));
        ASSERT_TRUE(dir.isValid());
        for (const char *name : {"012026.stats", "022026.stats"}) {
            const QString path = dir.filePath(QString::fromLatin1(name));
            // The file is closed at the end of each pass, so its bytes are on disk before the
            // uploader zips it.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("<Statistics version=\"1\"/>\n");
            files << path;
        }
    }
    // Runs even when the test body stopped at an ASSERT, so the short time-out of a case cannot
    // reach later tests.
    void TearDown() override
    {
        ConfigFileHandler::getInstance()->setInt(QStringLiteral("ConnectionTimeOut"), 5);
    }
    LoopbackHttpServer server;
    QTemporaryDir dir;
    QStringList files;
};

// The call only starts the work; the outcome arrives later as exactly one of three results:
// success, failure or time-out.
TEST_P(Upload, PostsTheZipAndReportsTheOutcome)
{
    const UploadCase &c = GetParam();
    ConfigFileHandler::getInstance()->setInt(QStringLiteral("ConnectionTimeOut"), c.timeOutSeconds);
    NetworkUploader uploader;
    // Receiver living in this thread: signals emitted by a worker thread are queued to it and the
    // lambdas run here, so the plain counters need no lock. They can only run while this thread
    // handles events.
    QObject context;
    int successes = 0, failures = 0, timeOuts = 0;
    QObject::connect(&uploader, &NetworkUploader::uploadSuccess, &context,
                     [&](bool ok) { ++(ok ? successes : failures); });
    QObject::connect(&uploader, &NetworkUploader::timeOut, &context, [&](bool) { ++timeOuts; });

    const QString zipPath = dir.filePath(QStringLiteral("upload.zip"));
    ASSERT_TRUE(uploader.uploadFilePHPScript(QUrl(server.url(QString::fromLatin1(c.path))), files,
                                             zipPath));
    // Waits for whichever outcome comes first, with five seconds to spare: for the silent case 1 *
    // 1000 + 5000 = 6000 ms.
    ASSERT_TRUE(waitFor([&]() { return successes + failures + timeOuts > 0; },
                        c.timeOutSeconds * 1000 + 5000));
    ASSERT_TRUE(uploader.wait(5000));
    // Delivers signals that were still queued when the thread ended, so a second, unwanted outcome
    // would be counted and break the checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(successes, c.success ? 1 : 0);
    EXPECT_EQ(failures, !c.success && !c.timedOut ? 1 : 0);
    EXPECT_EQ(timeOuts, c.timedOut ? 1 : 0);
    EXPECT_EQ(uploader.getAnswer(), c.answer);

    // The probe first, then the message byte for byte as built from the zip.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto &post = requests[1];
    // The blank after the path stops a longer path with the same beginning from matching.
    EXPECT_TRUE(post.requestLine.startsWith("POST " + QByteArray(c.path) + " "));
    EXPECT_EQ(post.header("Content-Type"), QByteArray("multipart/form-data; boundary=margin"));
    // The zip is still on disk after the upload, which lets the expected body be built again from
    // it. The message names only the file, without its directory.
    EXPECT_EQ(post.body, NetworkUploader::buildMultipartBody(ktdefs::readFileByteArray(zipPath),
                                                             QStringLiteral("upload.zip")));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Upload,
    ::testing::Values(UploadCase{"accepted", "/upload", 5, true, false, QByteArray("thanks")},
                      UploadCase{"serverError", "/fail", 5, false, false, QByteArray()},
                      UploadCase{"notFound", "/missing", 5, false, false, QByteArray()},
                      UploadCase{"silenceTimesOut", "/silent", 1, false, true, QByteArray()}),
    vyxtest::CaseName());

// An empty file list is turned down before the probe is sent, so the server sees no request at
// all.
TEST(UploadWorker, NothingToSendTouchesNoNetwork)
{
    LoopbackHttpServer server;
    NetworkChecker::getInstance()->setProbeUrl(server.url(QStringLiteral("/ok")));
    NetworkUploader uploader;
    EXPECT_FALSE(uploader.uploadFilePHPScript(QUrl(server.url(QStringLiteral("/upload"))),
                                              QStringList(), QString()));
    EXPECT_TRUE(server.requests().empty());
}

// There is a real file to send, so the failing probe is the reason for the refusal. The zip must
// not exist afterwards, which fixes the order: first the network check, then the packing.
TEST(UploadWorker, NoNetworkSendsNothing)
{
    setProxySettings(0, QString(), 0);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.stats"));
    ASSERT_TRUE(ktdefs::writeFileByteArray(file, "x"));
    NetworkChecker::getInstance()->setProbeUrl(
        QStringLiteral("http://127.0.0.1:%1/ok").arg(closedPort()));
    NetworkUploader uploader;
    EXPECT_FALSE(uploader.uploadFilePHPScript(QUrl(QStringLiteral("http://127.0.0.1:1/upload")),
                                              {file}, dir.filePath(QStringLiteral("u.zip"))));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("u.zip"))));
}

// ---- single-shot downloader ----

struct FileCase
{
    const char *name;
    const char *path;
    // Milliseconds passed to waitForDownload; here 0 means do not wait, unlike in getFile where it
    // means no limit.
    int waitMs;
    // Whether the reply finished within the wait, not whether it succeeded: "/missing" is done and
    // still an error.
    bool done;
    QByteArray data;
    QNetworkReply::NetworkError error;
};

class SingleDownload : public ::testing::TestWithParam<FileCase>
{
protected:
    LoopbackHttpServer server;
};

TEST_P(SingleDownload, DataAndErrorOfTheReply)
{
    const FileCase &c = GetParam();
    FileDownloader downloader(QUrl(server.url(QString::fromLatin1(c.path))));
    EXPECT_EQ(downloader.waitForDownload(c.waitMs), c.done);
    EXPECT_EQ(downloader.downloadedData(), c.data);
    // An unfinished reply has no final error yet, so error() is compared only after a completed
    // one.
    if (c.done) {
        EXPECT_EQ(downloader.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SingleDownload,
    ::testing::Values(
        FileCase{"withLength", "/ok", 5000, true, LoopbackHttpServer::okBody,
                 QNetworkReply::NoError},
        FileCase{"withoutLength", "/nolength", 5000, true, LoopbackHttpServer::okBody,
                 QNetworkReply::NoError},
        // An error page must not pass for the file.
        FileCase{"notFound", "/missing", 5000, true, QByteArray(),
                 QNetworkReply::ContentNotFoundError},
        FileCase{"silence", "/silent", 300, false, QByteArray(), QNetworkReply::NoError},
        FileCase{"zeroWaitDoesNotWait", "/slow", 0, false, QByteArray(), QNetworkReply::NoError}),
    vyxtest::CaseName());

} // namespace
