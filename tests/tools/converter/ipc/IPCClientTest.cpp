// Drives the built converter over its two queues as the desktop application
// does: a project and a scan created, written, listed and read back, and a
// table of hostile messages that must neither stop nor crash the server.
// The messages are written and read here from the queue layout alone.

#include "TestSupport.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace bip = boost::interprocess;

const std::size_t kMessageSize = 0x100000;
const int kWaitMs = 60000; // a bound, never a timing expectation

// ---- the client's own message and its bytes on the queue ----

struct Blob
{
    std::int64_t type = 0;
    std::uint64_t rows = 0, cols = 0;
    std::string bytes;
};

struct Msg
{
    std::map<std::string, std::string> params; // UTF-8 texts
    std::map<std::string, std::shared_ptr<Blob>> bins;
};

// A UTF-8 text as the desktop application holds it: UTF-16 code units.
std::vector<std::uint16_t> utf16(const std::string &utf8)
{
    const QString s = QString::fromStdString(utf8);
    return std::vector<std::uint16_t>(s.utf16(), s.utf16() + s.size());
}

// The entries of a map in the archive's order: keys ascending by UTF-16
// code units (the std::map here sorts UTF-8 bytes, which is code-point order).
template <class Map> std::vector<typename Map::const_iterator> archiveOrder(const Map &map)
{
    std::vector<typename Map::const_iterator> order;
    for (auto it = map.begin(); it != map.end(); ++it)
        order.push_back(it);
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return utf16(a->first) < utf16(b->first); });
    return order;
}

class Out
{
public:
    void n(std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            s.push_back(char((v >> (8 * i)) & 0xFF));
    }
    void text(const std::string &t)
    {
        const std::vector<std::uint16_t> units = utf16(t);
        n(units.size(), 8);
        for (std::uint16_t u : units)
            n(u, 2);
    }
    std::string s;
};

std::string encode(const Msg &m)
{
    Out o;
    o.n(22, 8);
    o.s += "serialization::archive";
    o.n(18, 2);
    o.n(0x08040404, 4); // sizes of int, long, float, double
    o.n(1, 4);
    o.n(0, 2), o.n(1, 1), o.n(0, 4), o.n(0, 4); // message: class 0, tracked, v0, object 0
    o.n(0, 1), o.n(0, 4), o.n(m.params.size(), 8), o.n(0, 4);
    if (!m.params.empty())
        o.n(0, 1), o.n(0, 4);
    for (const auto &p : archiveOrder(m.params))
        o.text(p->first), o.text(p->second);
    o.n(0, 1), o.n(0, 4), o.n(m.bins.size(), 8), o.n(0, 4);
    if (!m.bins.empty())
        o.n(0, 1), o.n(0, 4);
    const int blockClass = m.params.empty() ? 5 : 6;
    std::map<const Blob *, std::uint32_t> ids;
    bool first = true;
    for (const auto &entry : archiveOrder(m.bins)) {
        const auto &b = *entry;
        o.text(b.first);
        if (first)
            o.n(0, 1), o.n(1, 4);
        first = false;
        if (!b.second) {
            o.n(0xFFFF, 2);
            continue;
        }
        o.n(std::uint64_t(blockClass), 2);
        auto it = ids.find(b.second.get());
        if (it != ids.end()) {
            o.n(it->second, 4);
            continue;
        }
        if (ids.empty())
            o.n(1, 1), o.n(0, 4);
        const std::uint32_t id = std::uint32_t(ids.size() + 1);
        ids[b.second.get()] = id;
        o.n(id, 4);
        o.n(std::uint64_t(b.second->type), 8), o.n(b.second->rows, 8), o.n(b.second->cols, 8);
        o.n(b.second->bytes.size(), 8);
        o.s += b.second->bytes;
    }
    return o.s;
}

class In
{
public:
    In(const std::string &s) : s(s) {}
    bool n(std::uint64_t &v, std::size_t width)
    {
        if (pos + width > s.size())
            return false;
        v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v |= std::uint64_t(std::uint8_t(s[pos + i])) << (8 * i);
        pos += width;
        return true;
    }
    bool skip(std::size_t width)
    {
        if (pos + width > s.size())
            return false;
        pos += width;
        return true;
    }
    bool text(std::string &t)
    {
        std::uint64_t len = 0;
        if (!n(len, 8) || len > (s.size() - pos) / 2)
            return false;
        std::vector<ushort> units;
        for (std::uint64_t i = 0; i < len; ++i) {
            std::uint64_t u = 0;
            n(u, 2);
            units.push_back(ushort(u));
        }
        t = QString::fromUtf16(units.data(), int(units.size())).toStdString();
        return true;
    }
    bool bytes(std::string &out, std::uint64_t len)
    {
        if (len > s.size() - pos)
            return false;
        out = s.substr(pos, std::size_t(len));
        pos += std::size_t(len);
        return true;
    }
    const std::string &s;
    std::size_t pos = 0;
};

bool decode(const std::string &bytes, Msg &m)
{
    In in(bytes);
    std::uint64_t v = 0, count = 0;
    std::string sig;
    if (!in.n(v, 8) || v != 22 || !in.bytes(sig, 22) || sig != "serialization::archive")
        return false;
    if (!in.skip(2 + 4 + 4) || !in.skip(2 + 1 + 4 + 4))
        return false;
    if (!in.skip(5) || !in.n(count, 8) || !in.skip(4) || (count && !in.skip(5)))
        return false;
    const bool hasParams = count > 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string k, val;
        if (!in.text(k) || !in.text(val))
            return false;
        m.params[k] = val;
    }
    if (!in.skip(5) || !in.n(count, 8) || !in.skip(4) || (count && !in.skip(5)))
        return false;
    std::vector<std::shared_ptr<Blob>> blobs;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string k;
        if (!in.text(k) || (i == 0 && !in.skip(5)) || !in.n(v, 2))
            return false;
        if (v == 0xFFFF) {
            m.bins[k] = nullptr;
            continue;
        }
        if (v != std::uint64_t(hasParams ? 6 : 5) || (blobs.empty() && !in.skip(5)) || !in.n(v, 4))
            return false;
        if (v >= 1 && v <= blobs.size()) {
            m.bins[k] = blobs[v - 1];
            continue;
        }
        auto b = std::make_shared<Blob>();
        std::uint64_t type = 0, len = 0;
        if (!in.n(type, 8) || !in.n(b->rows, 8) || !in.n(b->cols, 8) || !in.n(len, 8) ||
            !in.bytes(b->bytes, len))
            return false;
        b->type = std::int64_t(type);
        blobs.push_back(b);
        m.bins[k] = b;
    }
    return true;
}

template <class T>
std::shared_ptr<Blob> blob(std::int64_t type, std::uint64_t rows, std::uint64_t cols,
                           const std::vector<T> &values)
{
    auto b = std::make_shared<Blob>();
    b->type = type, b->rows = rows, b->cols = cols;
    b->bytes.assign(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
    return b;
}

template <class T> std::vector<T> values(const std::shared_ptr<Blob> &b)
{
    std::vector<T> out(b ? b->bytes.size() / sizeof(T) : 0);
    if (!out.empty())
        std::memcpy(out.data(), b->bytes.data(), out.size() * sizeof(T));
    return out;
}

Msg command(const std::string &word, std::map<std::string, std::string> params = {})
{
    Msg m;
    m.params = std::move(params);
    m.params["Command"] = word;
    return m;
}

// ---- the converter as a served child process ----

class Served
{
public:
    // The client chooses the message size of its request queue; the reply
    // queue keeps the size the desktop application gives it.
    explicit Served(std::size_t requestMessageSize = kMessageSize)
    {
        static std::atomic<int> counter{0};
        const std::string base =
            "vyxipc_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        requestName = base + "_req";
        replyName = base + "_rep";
        bip::message_queue::remove(requestName.c_str());
        bip::message_queue::remove(replyName.c_str());
        requests.reset(
            new bip::message_queue(bip::create_only, requestName.c_str(), 16, requestMessageSize));
        replies.reset(
            new bip::message_queue(bip::create_only, replyName.c_str(), 100, kMessageSize));
    }
    ~Served()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kWaitMs);
        }
        bip::message_queue::remove(requestName.c_str());
        bip::message_queue::remove(replyName.c_str());
    }

    bool start(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(vyxtest::besideTests(VYX_CONVERTER_EXE),
                      {QStringLiteral("--ipcs"), QString::fromStdString(requestName),
                       QStringLiteral("--ipcr"), QString::fromStdString(replyName)});
        return process.waitForStarted(kWaitMs);
    }

    void post(const std::string &bytes) { requests->send(bytes.data(), bytes.size(), 0); }

    void post(Msg &m, const std::string &uuid)
    {
        m.params["UUID"] = uuid;
        post(encode(m));
    }

    // The bytes of the next answer, within the bound; false when none came.
    bool nextBytes(std::string &buffer)
    {
        buffer.assign(kMessageSize, '\0');
        std::size_t received = 0;
        unsigned priority = 0;
        const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                              boost::posix_time::milliseconds(kWaitMs);
        if (!replies->timed_receive(&buffer[0], buffer.size(), received, priority, deadline))
            return false;
        buffer.resize(received);
        return true;
    }

    // The next answer, within the bound; false when none came or it does not read.
    bool next(Msg &reply)
    {
        std::string buffer;
        if (!nextBytes(buffer))
            return false;
        reply = Msg();
        return decode(buffer, reply);
    }

    // Sends a request and takes the next answer, which must be this request's
    // (a second answer to an earlier request would arrive here instead).
    Msg request(Msg m)
    {
        const std::string uuid = "req-" + std::to_string(++sent);
        post(m, uuid);
        Msg reply;
        EXPECT_TRUE(next(reply)) << m.params["Command"] << ": no answer";
        EXPECT_EQ(reply.params["UUID"], uuid) << m.params["Command"];
        EXPECT_EQ(reply.params["Command"], "Reply");
        return reply;
    }

    int finish()
    {
        if (!process.waitForFinished(kWaitMs))
            return -100;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -200;
    }

    std::string requestName, replyName;
    std::unique_ptr<bip::message_queue> requests, replies;
    QProcess process;
    int sent = 0;
};

const int kRows = 5;
const int kCols = 300; // two blocks: columns 0-255 and 256-299

double xAt(int r, int c)
{
    return 1.0 + 0.01 * c + 0.001 * r;
}
double yAt(int r, int c)
{
    return -2.0 + 0.02 * r - 0.003 * c;
}
double zAt(int r, int c)
{
    return 0.5 + 0.0001 * (r * c);
}
bool validAt(int r, int c)
{
    return (r + 3 * c) % 7 != 0;
}
std::uint8_t reflAt(int r, int c)
{
    return std::uint8_t(17 * r + c);
}

Msg column(int c, int rows = kRows)
{
    std::vector<double> x, y, z;
    std::vector<std::uint8_t> valid, refl, rgb;
    for (int r = 0; r < rows; ++r) {
        x.push_back(xAt(r, c)), y.push_back(yAt(r, c)), z.push_back(zAt(r, c));
        valid.push_back(validAt(r, c) ? 1 : 0);
        refl.push_back(reflAt(r, c));
        rgb.insert(rgb.end(), {std::uint8_t(r), std::uint8_t(c), std::uint8_t(c >> 8)});
    }
    const std::uint64_t n = std::uint64_t(rows);
    Msg m = command("SendScanData");
    m.bins["PointsX"] = blob(6, n, 1, x);
    m.bins["PointsY"] = blob(6, n, 1, y);
    m.bins["PointsZ"] = blob(6, n, 1, z);
    m.bins["Validity"] = blob(0, n, 1, valid);
    m.bins["Reflection"] = blob(0, n, 1, refl);
    m.bins["ColorRGB"] = blob(16, n, 1, rgb);
    return m;
}

const std::vector<double> kMotion{0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};

// The three columns of the open 5 x 3 scan.
void sendColumns(Served &s)
{
    for (int col = 0; col < 3; ++col) {
        ASSERT_EQ(s.request(column(col, 5)).params["Status"], "0");
    }
}

// A terrestrial project at ktp.
Msg createKtp(const std::string &ktp)
{
    return command("CreateKTP", {{"KTPPath", ktp}, {"ProjectType", "t"}});
}

Msg loadKtp(const std::string &ktp)
{
    return command("LoadKTP", {{"KTPPath", ktp}});
}

Msg createScan(const std::string &name, const std::string &id, int rows = kRows, int cols = kCols)
{
    Msg m = command("CreateScan", {{"ScanName", name},
                                   {"ScanID", id},
                                   {"ScanType", "Rectlinear"},
                                   {"ScanRows", std::to_string(rows)},
                                   {"ScanCols", std::to_string(cols)},
                                   {"PointAccuracy", "0.001"},
                                   {"ClusterName", "North"}});
    m.bins["ScanMotion"] = blob(6, 4, 4, kMotion);
    return m;
}

TEST(IPCClient, CreatesWritesListsAndReadsBackAScan)
{
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();

    Msg pong = s.request(command("Ping"));
    EXPECT_EQ(pong.params["Status"], "0");
    EXPECT_EQ(pong.params["PID"], std::to_string(s.process.processId()));

    EXPECT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(ktp)));
    EXPECT_EQ(s.request(createScan("scan one", "3")).params["Status"], "0");
    for (int c = 0; c < kCols; ++c) {
        ASSERT_EQ(s.request(column(c)).params["Status"], "0") << "column " << c;
    }
    EXPECT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");

    // The project reads back from disk as written; a path without a project
    // is refused and the server goes on.
    EXPECT_EQ(s.request(command("LoadKTP", {{"KTPPath", ktp + ".missing.ktp"}})).params["Status"],
              "1");
    EXPECT_EQ(s.request(loadKtp(ktp)).params["Status"], "0");

    // Another scan may not take the name (or the file) of this one.
    EXPECT_EQ(s.request(createScan("SCAN ONE", "4")).params["Status"], "1");

    Msg info = s.request(command("ProjectInfo"));
    EXPECT_EQ(info.params["Status"], "0");
    ASSERT_TRUE(info.bins["ScanIDs"]);
    EXPECT_EQ(info.bins["ScanIDs"]->type, 4);
    EXPECT_EQ(values<std::int32_t>(info.bins["ScanIDs"]), std::vector<std::int32_t>{3});
    EXPECT_EQ(values<double>(info.bins["ProjectMotion"]),
              (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));

    Msg scan = s.request(command("ScanInfo", {{"ScanID", "3"}}));
    EXPECT_EQ(scan.params["Status"], "0");
    EXPECT_EQ(scan.params["ScanName"], "scan one");
    EXPECT_EQ(scan.params["ClusterName"], "North");
    EXPECT_EQ(scan.params["ScanType"], "Rectlinear");
    EXPECT_EQ(scan.params["ScanRows"], std::to_string(kRows));
    EXPECT_EQ(scan.params["ScanCols"], std::to_string(kCols));
    EXPECT_EQ(values<double>(scan.bins["ScanMotion"]), kMotion);

    EXPECT_EQ(s.request(command("LoadScan", {{"ScanID", "3"}})).params["Status"], "0");
    Msg data = s.request(command("ReceiveScanData", {{"StartCol", "0"},
                                                     {"EndCol", std::to_string(kCols - 1)},
                                                     {"StartRow", "0"},
                                                     {"EndRow", std::to_string(kRows - 1)}}));
    EXPECT_EQ(data.params["Status"], "0");
    const auto x = values<double>(data.bins["PointsX"]), y = values<double>(data.bins["PointsY"]),
               z = values<double>(data.bins["PointsZ"]);
    const auto valid = values<std::uint8_t>(data.bins["Validity"]);
    const auto refl = values<std::uint8_t>(data.bins["Reflection"]);
    const auto rgb = values<std::uint8_t>(data.bins["ColorRGB"]);
    ASSERT_EQ(x.size(), std::size_t(kRows * kCols));
    ASSERT_EQ(y.size(), x.size());
    ASSERT_EQ(z.size(), x.size());
    ASSERT_EQ(valid.size(), x.size());
    ASSERT_EQ(refl.size(), x.size());
    ASSERT_EQ(rgb.size(), 3 * x.size());
    const double step = 0.0005; // half the point accuracy
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            const std::size_t i = std::size_t(r * kCols + c);
            ASSERT_EQ(valid[i] != 0, validAt(r, c)) << r << "," << c;
            if (!validAt(r, c))
                continue;
            EXPECT_NEAR(x[i], xAt(r, c), step) << r << "," << c;
            EXPECT_NEAR(y[i], yAt(r, c), step) << r << "," << c;
            EXPECT_NEAR(z[i], zAt(r, c), step) << r << "," << c;
            EXPECT_EQ(refl[i], reflAt(r, c)) << r << "," << c;
            EXPECT_EQ(rgb[3 * i], std::uint8_t(r));
            EXPECT_EQ(rgb[3 * i + 1], std::uint8_t(c));
            EXPECT_EQ(rgb[3 * i + 2], std::uint8_t(c >> 8));
        }
    }

    // Rectangles wholly outside the scan or turned inside out are refused,
    // and the server goes on.
    for (const auto &rect : std::vector<std::vector<std::string>>{
             {std::to_string(kCols), std::to_string(kCols + 4), "0", "0"},
             {"5", "4", "0", "0"},
             {"0", "0", "-1", "0"}})
        EXPECT_EQ(s.request(command("ReceiveScanData", {{"StartCol", rect[0]},
                                                        {"EndCol", rect[1]},
                                                        {"StartRow", rect[2]},
                                                        {"EndRow", rect[3]}}))
                      .params["Status"],
                  "1");

    EXPECT_EQ(s.request(command("UnloadScan")).params["Status"], "0");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

// A project whose index is gone, as while another program packs it away:
// the load fails and ends the server, and the client learns which file.
TEST(IPCClient, LoadOfAProjectWithoutItsIndexSaysWhich)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString index = tmp.file(QStringLiteral("site_PointCloud/site.vyxx"));
    {
        Served maker;
        ASSERT_TRUE(maker.start());
        ASSERT_EQ(maker.request(createKtp(ktp)).params["Status"], "0");
        EXPECT_EQ(maker.request(command("Exit")).params["Status"], "0");
        EXPECT_EQ(maker.finish(), 0);
    }
    ASSERT_TRUE(QFile::remove(index));

    Served s;
    ASSERT_TRUE(s.start());
    Msg refused = s.request(loadKtp(ktp));
    EXPECT_EQ(refused.params["Status"], "1");
    EXPECT_NE(refused.params["Reason"].find(index.toStdString() + " does not exist"),
              std::string::npos)
        << refused.params["Reason"];
    EXPECT_EQ(s.finish(), 1);
}

TEST(IPCClient, ExitIsNotUndoneByAPingBehindIt)
{
    Served s;
    Msg exitMsg = command("Exit"), ping = command("Ping");
    s.post(exitMsg, "exit-1");
    s.post(ping, "ping-1");
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.finish(), 0);
}

TEST(IPCClient, MissingReceiveQueueEndsWithADefinedCode)
{
    QProcess p;
    p.start(
        vyxtest::besideTests(VYX_CONVERTER_EXE),
        QStringList{QStringLiteral("--ipcs"),
                    QStringLiteral("vyxipc_missing_%1").arg(QCoreApplication::applicationPid())});
    ASSERT_TRUE(p.waitForStarted(kWaitMs));
    ASSERT_TRUE(p.waitForFinished(kWaitMs));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
}

TEST(IPCClient, UnorderedPointsFillTheirGridAndReadBack)
{
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    const std::string ktp = tmp.file(QStringLiteral("cloud.ktp")).toStdString();
    ASSERT_EQ(
        s.request(command("CreateKTP", {{"KTPPath", ktp}, {"ProjectType", "m"}})).params["Status"],
        "0");
    ASSERT_EQ(s.request(command("CreateScan", {{"ScanName", "cloud"},
                                               {"ScanID", "5"},
                                               {"ScanType", "Unstructured"},
                                               {"PointAccuracy", "0.002"}}))
                  .params["Status"],
              "0");
    const int perMessage = 500, messages = 2;
    const auto px = [](int i) { return 3.0 + 0.01 * i; };
    for (int m = 0; m < messages; ++m) {
        std::vector<double> x, y, z;
        std::vector<std::uint8_t> valid, refl;
        for (int k = 0; k < perMessage; ++k) {
            const int i = m * perMessage + k;
            x.push_back(px(i)), y.push_back(-1.0), z.push_back(0.25 * (i % 4));
            valid.push_back(1), refl.push_back(std::uint8_t(i));
        }
        Msg data = command("SendScanData");
        data.bins["PointsX"] = blob(6, std::uint64_t(perMessage), 1, x);
        data.bins["PointsY"] = blob(6, std::uint64_t(perMessage), 1, y);
        data.bins["PointsZ"] = blob(6, std::uint64_t(perMessage), 1, z);
        data.bins["Validity"] = blob(0, std::uint64_t(perMessage), 1, valid);
        data.bins["Reflection"] = blob(0, std::uint64_t(perMessage), 1, refl);
        ASSERT_EQ(s.request(data).params["Status"], "0");
    }
    EXPECT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");

    Msg scan = s.request(command("ScanInfo", {{"ScanID", "5"}}));
    EXPECT_EQ(scan.params["ScanType"], "Unstructured");
    EXPECT_EQ(scan.params["ScanRows"], "9");
    EXPECT_EQ(scan.params["ScanCols"], "32768");
    EXPECT_EQ(scan.params["ClusterName"], "Base");

    ASSERT_EQ(s.request(command("LoadScan", {{"ScanID", "5"}})).params["Status"], "0");
    const int n = perMessage * messages;
    Msg data = s.request(command("ReceiveScanData", {{"StartCol", "0"},
                                                     {"EndCol", std::to_string(n - 1)},
                                                     {"StartRow", "0"},
                                                     {"EndRow", "0"}}));
    EXPECT_EQ(data.params["Status"], "0");
    const auto x = values<double>(data.bins["PointsX"]);
    const auto refl = values<std::uint8_t>(data.bins["Reflection"]);
    const auto valid = values<std::uint8_t>(data.bins["Validity"]);
    ASSERT_EQ(x.size(), std::size_t(n));
    ASSERT_EQ(refl.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(valid[std::size_t(i)], 1) << i;
        EXPECT_NEAR(x[std::size_t(i)], px(i), 0.001) << i;
        EXPECT_EQ(refl[std::size_t(i)], std::uint8_t(i)) << i;
    }

    // The whole grid would not fit one answer: refused, and the server goes on.
    EXPECT_EQ(
        s.request(
             command("ReceiveScanData",
                     {{"StartCol", "0"}, {"EndCol", "32767"}, {"StartRow", "0"}, {"EndRow", "8"}}))
            .params["Status"],
        "1");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

// Reads columns c0..c1 of rows r0..r1 of the loaded scan and compares them
// with what column() sent.
void expectColumnsAsSent(Served &s, int c0, int c1, int r0, int r1)
{
    Msg data = s.request(command("ReceiveScanData", {{"StartCol", std::to_string(c0)},
                                                     {"EndCol", std::to_string(c1)},
                                                     {"StartRow", std::to_string(r0)},
                                                     {"EndRow", std::to_string(r1)}}));
    ASSERT_EQ(data.params["Status"], "0");
    const auto x = values<double>(data.bins["PointsX"]);
    const auto valid = values<std::uint8_t>(data.bins["Validity"]);
    const auto refl = values<std::uint8_t>(data.bins["Reflection"]);
    const int w = c1 - c0 + 1;
    ASSERT_EQ(x.size(), std::size_t(w * (r1 - r0 + 1)));
    ASSERT_EQ(valid.size(), x.size());
    ASSERT_EQ(refl.size(), x.size());
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            const std::size_t i = std::size_t((r - r0) * w + (c - c0));
            ASSERT_EQ(valid[i] != 0, validAt(r, c)) << r << "," << c;
            if (!validAt(r, c))
                continue;
            ASSERT_NEAR(x[i], xAt(r, c), 0.0005) << r << "," << c;
            ASSERT_EQ(refl[i], reflAt(r, c)) << r << "," << c;
        }
    }
}

TEST(IPCClient, ColumnLongerThanAReplyIsAnsweredAsStoredOnce)
{
    // A column of 40,000 points with every layer is about 1.2 MB: it comes
    // through a request queue of larger messages, its echo does not fit the
    // reply queue's 1 MB.
    const int rows = 40000, cols = 2;
    TempFolder tmp;
    Served s(4 * kMessageSize);
    ASSERT_TRUE(s.start());
    const std::string ktp = tmp.file(QStringLiteral("tall.ktp")).toStdString();
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(s.request(createScan("tall", "1", rows, cols)).params["Status"], "0");
    for (int c = 0; c < cols; ++c) {
        Msg m = column(c, rows);
        ASSERT_GT(encode(m).size(), kMessageSize);
        EXPECT_EQ(s.request(m).params["Status"], "0") << "column " << c;
    }
    ASSERT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");
    ASSERT_EQ(s.request(command("LoadScan", {{"ScanID", "1"}})).params["Status"], "0");
    expectColumnsAsSent(s, 0, cols - 1, 0, 99);
    expectColumnsAsSent(s, 0, cols - 1, rows - 100, rows - 1);
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

TEST(IPCClient, ColumnBeyondTheScanIsRefusedAndTouchesNothingStored)
{
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(s.request(createScan("full", "3")).params["Status"], "0");
    for (int c = 0; c < kCols; ++c) {
        ASSERT_EQ(s.request(column(c)).params["Status"], "0") << "column " << c;
    }
    EXPECT_EQ(s.request(column(0)).params["Status"], "1");
    EXPECT_EQ(s.request(column(kCols)).params["Status"], "1");
    ASSERT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");

    Msg scan = s.request(command("ScanInfo", {{"ScanID", "3"}}));
    EXPECT_EQ(scan.params["ScanCols"], std::to_string(kCols));
    ASSERT_EQ(s.request(command("LoadScan", {{"ScanID", "3"}})).params["Status"], "0");
    expectColumnsAsSent(s, 0, kCols - 1, 0, kRows - 1);
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

TEST(IPCClient, CreateKTPLeavesAFileThatIsNoProject)
{
    TempFolder tmp;
    const QString path = tmp.file(QStringLiteral("notes.ktp"));
    ASSERT_TRUE(writeAll(path, "my notes, not a project\n"));
    Served s;
    ASSERT_TRUE(s.start());
    Msg create = createKtp(path.toStdString());
    s.post(create, "create");
    EXPECT_EQ(s.finish(), 9);
    EXPECT_EQ(readAll(path), QByteArray("my notes, not a project\n"));
    EXPECT_EQ(s.replies->get_num_msg(), 0u);
}

// How the scan file is kept from being written: before "CreateScan" or
// between it and "FinalizeScan".
struct BlockedCase
{
    const char *name;
    bool atCreate;
};

class BlockedScanFile : public ::testing::TestWithParam<BlockedCase>
{
};

TEST_P(BlockedScanFile, IsRefusedAndLeavesNoIndexEntry)
{
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    const QString ktp = tmp.file(QStringLiteral("site.ktp"));
    ASSERT_EQ(s.request(createKtp(ktp.toStdString())).params["Status"], "0");
    const QString folder = tmp.file(QStringLiteral("site_PointCloud"));
    if (GetParam().atCreate) {
        // A folder where the scan file would go.
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/blocked.vyx")));
        EXPECT_EQ(s.request(createScan("blocked", "2")).params["Status"], "1");
    } else {
        ASSERT_EQ(s.request(createScan("blocked", "2")).params["Status"], "0");
        ASSERT_EQ(s.request(column(0)).params["Status"], "0");
        // A folder takes the place of the file the scan holds for itself
        // while it is written: the file cannot be completed when the scan is
        // finalised.
        ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/blocked.vyx")));
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/blocked.vyx")));
        EXPECT_EQ(s.request(command("FinalizeScan")).params["Status"], "1");
    }
    Msg info = s.request(command("ProjectInfo"));
    ASSERT_TRUE(info.bins["ScanIDs"]);
    EXPECT_EQ(info.bins["ScanIDs"]->rows, 0u);
    EXPECT_FALSE(QFileInfo(folder + QStringLiteral("/blocked.vyx")).isFile());
    // A new scan can be started afterwards.
    EXPECT_EQ(s.request(createScan("free", "2")).params["Status"], "0");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, BlockedScanFile,
                         ::testing::Values(BlockedCase{"folderAtTheFilePath", true},
                                           BlockedCase{"folderTakesThePlaceBeforeFinalize", false}),
                         vyxtest::CaseName());

// ---- the wire, the statuses and the files against what they must be ----

// The answer echoes parameter keys in the archive's order, UTF-16 code units:
// the emoji's surrogate pair (D83D) before U+FF01. Compared byte for byte with
// this client's own encoding of the expected answer.
TEST(IPCClient, PingEchoesKeysInTheArchivesOrder)
{
    Served s;
    ASSERT_TRUE(s.start());
    Msg ping = command("Ping", {{"\xEF\xBC\x81Wide", "1"},
                                {"\xF0\x9F\x98\x80"
                                 "Emoji",
                                 "2"}});
    s.post(ping, "keys");
    std::string bytes;
    ASSERT_TRUE(s.nextBytes(bytes));
    Msg expected = command("Reply", {{"\xEF\xBC\x81Wide", "1"},
                                     {"\xF0\x9F\x98\x80"
                                      "Emoji",
                                      "2"},
                                     {"UUID", "keys"},
                                     {"Status", "0"},
                                     {"PID", std::to_string(s.process.processId())}});
    EXPECT_EQ(bytes, encode(expected));
    EXPECT_LT(bytes.find("E\0m\0o\0j\0i\0", 0, 10), bytes.find("W\0i\0d\0e\0", 0, 8));
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

// Points whose answer fits the reply queue only without the identifier that
// the server's sender adds to a request that came without one: stored, so
// the answer must say 0.
TEST(IPCClient, PointsStoredNearTheReplyLimitAreAnsweredAsStored)
{
    const int n = 41000;
    TempFolder tmp;
    Served s(4 * kMessageSize);
    ASSERT_TRUE(s.start());
    const std::string ktp = tmp.file(QStringLiteral("cloud.ktp")).toStdString();
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(s.request(command("CreateScan", {{"ScanName", "cloud"},
                                               {"ScanID", "1"},
                                               {"ScanType", "Unstructured"},
                                               {"PointAccuracy", "0.002"}}))
                  .params["Status"],
              "0");
    std::vector<double> x, y, z;
    std::vector<std::uint8_t> valid;
    for (int i = 0; i < n; ++i)
        x.push_back(0.01 * i), y.push_back(2.0), z.push_back(-1.0), valid.push_back(1);
    Msg data = command("SendScanData");
    data.bins["PointsX"] = blob(6, std::uint64_t(n), 1, x);
    data.bins["PointsY"] = blob(6, std::uint64_t(n), 1, y);
    data.bins["PointsZ"] = blob(6, std::uint64_t(n), 1, z);
    data.bins["Validity"] = blob(0, std::uint64_t(n), 1, valid);
    // The echo as the server first builds it, without an identifier, ends 40
    // bytes below the reply queue's message size; the identifier adds 96.
    Msg echo = data;
    echo.params["Command"] = "Reply";
    echo.params["Status"] = "0";
    echo.params["Pad"] = "";
    const std::size_t bare = encode(echo).size();
    ASSERT_LT(bare + 40, kMessageSize);
    data.params["Pad"] = std::string((kMessageSize - 40 - bare) / 2, 'p');
    echo.params["Pad"] = data.params["Pad"];
    ASSERT_GT(encode(echo).size() + 96, kMessageSize);
    ASSERT_LE(encode(echo).size(), kMessageSize);
    s.post(encode(data)); // no identifier
    Msg reply;
    ASSERT_TRUE(s.next(reply));
    EXPECT_EQ(reply.params["Command"], "Reply");
    EXPECT_EQ(reply.params["Status"], "0");
    EXPECT_EQ(reply.params["UUID"].size(), 36u);

    ASSERT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");
    ASSERT_EQ(s.request(command("LoadScan", {{"ScanID", "1"}})).params["Status"], "0");
    Msg back = s.request(
        command("ReceiveScanData",
                {{"StartCol", "0"}, {"EndCol", "7"}, {"StartRow", "0"}, {"EndRow", "1"}}));
    ASSERT_EQ(back.params["Status"], "0");
    const auto bx = values<double>(back.bins["PointsX"]);
    const auto bv = values<std::uint8_t>(back.bins["Validity"]);
    ASSERT_EQ(bx.size(), 16u);
    for (int k = 0; k < 16; ++k) {
        const int i = (k / 8) * 32768 + k % 8;
        EXPECT_EQ(bv[std::size_t(k)], 1) << i;
        EXPECT_NEAR(bx[std::size_t(k)], 0.01 * i, 0.002) << i;
    }
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

// An ordered scan of 37 rows and 520 columns, entered through the server.
void writeScan(Served &s, const std::string &ktp, const std::string &name, const std::string &id,
               int rows, int cols)
{
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(s.request(createScan(name, id, rows, cols)).params["Status"], "0");
    for (int c = 0; c < cols; ++c) {
        ASSERT_EQ(s.request(column(c, rows)).params["Status"], "0") << "column " << c;
    }
    ASSERT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");
}

const int kEdgeRows = 37, kEdgeCols = 520;

struct RectCase
{
    const char *name;
    std::string c0, c1, r0, r1;
    const char *status;
};

class ScanRectangle : public ::testing::TestWithParam<RectCase>
{
};

// A rectangle that holds cells of the scan is answered as asked, w x h, the
// cells beyond the scan's end invalid; one that holds none of them, or whose
// bounds are no numbers or inside out, is refused; the server goes on.
TEST_P(ScanRectangle, IsAnsweredAsAskedOrRefused)
{
    const RectCase &c = GetParam();
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    writeScan(s, tmp.file(QStringLiteral("edge.ktp")).toStdString(), "edge", "2", kEdgeRows,
              kEdgeCols);
    ASSERT_EQ(s.request(command("LoadScan", {{"ScanID", "2"}})).params["Status"], "0");
    Msg data = s.request(
        command("ReceiveScanData",
                {{"StartCol", c.c0}, {"EndCol", c.c1}, {"StartRow", c.r0}, {"EndRow", c.r1}}));
    EXPECT_EQ(data.params["Status"], c.status);
    if (std::string(c.status) == "0") {
        const int c0 = std::stoi(c.c0), c1 = std::stoi(c.c1), r0 = std::stoi(c.r0),
                  r1 = std::stoi(c.r1);
        const int w = c1 - c0 + 1, h = r1 - r0 + 1;
        const auto x = values<double>(data.bins["PointsX"]);
        const auto valid = values<std::uint8_t>(data.bins["Validity"]);
        ASSERT_TRUE(data.bins["PointsX"]);
        EXPECT_EQ(data.bins["PointsX"]->rows, std::uint64_t(h));
        EXPECT_EQ(data.bins["PointsX"]->cols, std::uint64_t(w));
        ASSERT_EQ(x.size(), std::size_t(w * h));
        ASSERT_EQ(valid.size(), x.size());
        for (int r = r0; r <= r1; ++r) {
            for (int col = c0; col <= c1; ++col) {
                const std::size_t i = std::size_t((r - r0) * w + (col - c0));
                const bool inside = r < kEdgeRows && col < kEdgeCols;
                ASSERT_EQ(valid[i] != 0, inside && validAt(r, col)) << r << "," << col;
                if (valid[i]) {
                    ASSERT_NEAR(x[i], xAt(r, col), 0.0005) << r << "," << col;
                }
            }
        }
    } else {
        EXPECT_TRUE(data.bins.empty());
    }
    EXPECT_EQ(s.request(command("Ping")).params["Status"], "0");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanRectangle,
    ::testing::Values(RectCase{"inside", "500", "519", "30", "36", "0"},
                      RectCase{"columnsPastTheEnd", "500", "530", "0", "3", "0"},
                      RectCase{"rowsPastTheEnd", "10", "13", "30", "40", "0"},
                      RectCase{"cornerPastTheEnd", "515", "525", "35", "39", "0"},
                      RectCase{"columnsBeyondTheScan", "520", "600", "0", "3", "1"},
                      RectCase{"rowsBeyondTheScan", "0", "3", "37", "40", "1"},
                      RectCase{"endColumnTheLargestNumber", "0", "9223372036854775807", "0", "0",
                               "1"},
                      RectCase{"endColumnBeyond64Bits", "0", "99999999999999999999", "0", "0", "1"},
                      RectCase{"startColumnNoNumber", "abc", "3", "0", "0", "1"},
                      RectCase{"insideOut", "5", "4", "0", "0", "1"},
                      RectCase{"negativeRow", "0", "0", "-1", "0", "1"}),
    vyxtest::CaseName());

// An index entry without its column and row counts: the stored blocks give
// the scan's size, and no bound given overflows.
TEST(IPCClient, ScanWithoutCountsInItsIndexIsReadWithinItsBlocks)
{
    TempFolder tmp;
    const QString ktp = tmp.file(QStringLiteral("nocount.ktp"));
    {
        Served s;
        ASSERT_TRUE(s.start());
        writeScan(s, ktp.toStdString(), "plain", "4", kRows, kCols);
        EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
        EXPECT_EQ(s.finish(), 0);
    }
    const QString index = tmp.file(QStringLiteral("nocount_PointCloud/nocount.vyxx"));
    QByteArray text = readAll(index);
    const int cols = text.indexOf("<ColCount>"), rows = text.indexOf("<RowCount>");
    ASSERT_GT(cols, 0);
    ASSERT_GT(rows, 0);
    text.remove(rows, text.indexOf("</RowCount>") + 11 - rows);
    text.remove(cols, text.indexOf("</ColCount>") + 11 - cols);
    ASSERT_TRUE(writeAll(index, text));

    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(command("LoadKTP", {{"KTPPath", ktp.toStdString()}})).params["Status"],
              "0");
    ASSERT_EQ(s.request(command("LoadScan", {{"ScanID", "4"}})).params["Status"], "0");
    for (const char *end : {"9223372036854775807", "300", "400"}) {
        EXPECT_EQ(s.request(command("ReceiveScanData", {{"StartCol", "0"},
                                                        {"EndCol", end},
                                                        {"StartRow", "0"},
                                                        {"EndRow", "9223372036854775807"}}))
                      .params["Status"],
                  "1")
            << end;
    }
    expectColumnsAsSent(s, kCols - 10, kCols - 1, 0, kRows - 1);
    Msg past = s.request(command("ReceiveScanData", {{"StartCol", std::to_string(kCols - 2)},
                                                     {"EndCol", std::to_string(kCols + 2)},
                                                     {"StartRow", "0"},
                                                     {"EndRow", "0"}}));
    EXPECT_EQ(past.params["Status"], "0");
    EXPECT_EQ(values<std::uint8_t>(past.bins["Validity"]).size(), 5u);
    EXPECT_EQ(s.request(command("ReceiveScanData", {{"StartCol", std::to_string(kCols)},
                                                    {"EndCol", std::to_string(kCols + 2)},
                                                    {"StartRow", "0"},
                                                    {"EndRow", "0"}}))
                  .params["Status"],
              "1");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

struct ScanIdCase
{
    const char *name;
    const char *text; // nullptr: no ScanID at all
    const char *status;
    const char *scanName; // answered by ScanInfo on status 0
};

class ScanIdText : public ::testing::TestWithParam<ScanIdCase>
{
};

// A project with scans 0 and 3: a ScanID that is no number, or one beyond
// 64 bits, names no scan and is refused, never taken as scan 0.
TEST_P(ScanIdText, NamesOneScanOrIsRefused)
{
    const ScanIdCase &c = GetParam();
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    const std::string ktp = tmp.file(QStringLiteral("ids.ktp")).toStdString();
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    for (const auto &scan : {std::make_pair("zero", "0"), std::make_pair("three", "3")}) {
        ASSERT_EQ(s.request(createScan(scan.first, scan.second, 2, 2)).params["Status"], "0");
        for (int col = 0; col < 2; ++col) {
            ASSERT_EQ(s.request(column(col, 2)).params["Status"], "0");
        }
        ASSERT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");
    }
    std::map<std::string, std::string> params;
    if (c.text)
        params["ScanID"] = c.text;
    Msg info = s.request(command("ScanInfo", params));
    EXPECT_EQ(info.params["Status"], c.status);
    if (std::string(c.status) == "0") {
        EXPECT_EQ(info.params["ScanName"], c.scanName);
    } else {
        EXPECT_EQ(info.params.count("ScanName"), 0u);
    }
    EXPECT_EQ(s.request(command("LoadScan", params)).params["Status"], c.status);
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanIdText,
    ::testing::Values(ScanIdCase{"three", "3", "0", "three"}, ScanIdCase{"zero", "0", "0", "zero"},
                      ScanIdCase{"blanksAround", " 3 ", "0", "three"},
                      ScanIdCase{"letters", "abc", "1", nullptr},
                      ScanIdCase{"beyond64Bits", "99999999999999999999", "1", nullptr},
                      ScanIdCase{"empty", "", "1", nullptr},
                      ScanIdCase{"missing", nullptr, "1", nullptr},
                      ScanIdCase{"numberThenLetters", "3abc", "1", nullptr},
                      ScanIdCase{"hexadecimal", "0x3", "1", nullptr},
                      ScanIdCase{"decimalFraction", "3.0", "1", nullptr},
                      ScanIdCase{"unknownScan", "7", "1", nullptr}),
    vyxtest::CaseName());

// The first line of a file, as bytes.
QByteArray firstLine(const QString &path)
{
    const QByteArray bytes = readAll(path);
    return bytes.left(bytes.indexOf('\n'));
}

TEST(IPCClient, ProjectAndIndexBeginWithTheFormatsDeclaration)
{
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    const QString ktp = tmp.file(QStringLiteral("decl.ktp"));
    writeScan(s, ktp.toStdString(), "one", "1", kRows, 3);
    const QByteArray declaration("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    EXPECT_EQ(firstLine(ktp), declaration);
    EXPECT_EQ(firstLine(tmp.file(QStringLiteral("decl_PointCloud/decl.vyxx"))), declaration);
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

// ---- two servers on one project ----

struct TwoServersCase
{
    const char *name;
    std::string yName, yId;
    bool yFinalisesFirst;
    const char *yCreate, *yFinalize;
    std::vector<std::int32_t> ids; // in the index afterwards
};

class TwoServers : public ::testing::TestWithParam<TwoServersCase>
{
};

// Server X creates the project and scan "fromX" (5 rows); server Y loads the
// project and creates its own scan (4 rows); both send their columns and
// finalise. No scan that was answered as entered is missing from the index,
// and each id keeps its own scan.
TEST_P(TwoServers, NeitherLosesTheOthersScan)
{
    const TwoServersCase &c = GetParam();
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("shared.ktp")).toStdString();
    Served x, y;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(y.start());
    ASSERT_EQ(x.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(y.request(loadKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(x.request(createScan("fromX", "1", 5, 3)).params["Status"], "0");
    ASSERT_EQ(y.request(createScan(c.yName, c.yId, 4, 3)).params["Status"], c.yCreate);
    ASSERT_NO_FATAL_FAILURE(sendColumns(x));
    const bool yWrites = std::string(c.yCreate) == "0";
    if (yWrites) {
        for (int col = 0; col < 3; ++col) {
            ASSERT_EQ(y.request(column(col, 4)).params["Status"], "0");
        }
    }
    if (yWrites && c.yFinalisesFirst) {
        EXPECT_EQ(y.request(command("FinalizeScan")).params["Status"], c.yFinalize);
    }
    EXPECT_EQ(x.request(command("FinalizeScan")).params["Status"], "0");
    if (yWrites && !c.yFinalisesFirst) {
        EXPECT_EQ(y.request(command("FinalizeScan")).params["Status"], c.yFinalize);
    }
    EXPECT_EQ(x.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(y.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(x.finish(), 0);
    EXPECT_EQ(y.finish(), 0);

    Served reader;
    ASSERT_TRUE(reader.start());
    ASSERT_EQ(reader.request(loadKtp(ktp)).params["Status"], "0");
    EXPECT_EQ(values<std::int32_t>(reader.request(command("ProjectInfo")).bins["ScanIDs"]), c.ids);
    Msg fromX = reader.request(command("ScanInfo", {{"ScanID", "1"}}));
    EXPECT_EQ(fromX.params["ScanName"], "fromX");
    EXPECT_EQ(fromX.params["ScanRows"], "5");
    if (c.ids.size() == 2) {
        Msg fromY = reader.request(command("ScanInfo", {{"ScanID", c.yId}}));
        EXPECT_EQ(fromY.params["ScanName"], c.yName);
        EXPECT_EQ(fromY.params["ScanRows"], "4");
    }
    // X's points are X's: five rows as sent.
    ASSERT_EQ(reader.request(command("LoadScan", {{"ScanID", "1"}})).params["Status"], "0");
    expectColumnsAsSent(reader, 0, 2, 0, 4);
    EXPECT_EQ(reader.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(reader.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoServers,
    ::testing::Values(TwoServersCase{"xFinalisesFirst", "fromY", "2", false, "0", "0", {1, 2}},
                      TwoServersCase{"yFinalisesFirst", "fromY", "2", true, "0", "0", {1, 2}},
                      // One id for two scans: the second to be entered is refused.
                      TwoServersCase{"sameIdYSecond", "fromY", "1", false, "0", "1", {1}},
                      // The name's file is held by X's scan from its creation on.
                      TwoServersCase{"sameName", "fromX", "2", true, "1", "", {1}}),
    vyxtest::CaseName());

// ---- scan ids and the index as other programs leave it ----

// The scan entries of an index file with this id, as a program that reads
// the file sees them.
QList<QDomElement> entriesOf(const QString &index, const QString &id)
{
    QList<QDomElement> found;
    const QDomNodeList list = readXml(index).elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < list.size(); ++i)
        if (list.at(i).toElement().attribute(QStringLiteral("id")) == id)
            found << list.at(i).toElement();
    return found;
}

// A scan of 5 x 3 points entered through the server.
void enterScan(Served &s, const std::string &name, const std::string &id)
{
    ASSERT_EQ(s.request(createScan(name, id, 5, 3)).params["Status"], "0") << name;
    ASSERT_NO_FATAL_FAILURE(sendColumns(s));
    ASSERT_EQ(s.request(command("FinalizeScan")).params["Status"], "0") << name;
}

struct TakenIdCase
{
    const char *name;
    bool fileMissing; // the entry's scan file moved away: reading leaves it unmapped
};

class TakenScanId : public ::testing::TestWithParam<TakenIdCase>
{
};

// A new scan under an id the index holds is refused with the reason; the
// entry keeps its one scan.
TEST_P(TakenScanId, IsRefusedAndTheEntryKeepsItsScan)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString index = tmp.file(QStringLiteral("site_PointCloud/site.vyxx"));
    const QString folder = tmp.file(QStringLiteral("site_PointCloud"));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    enterScan(s, "one", "2");
    if (GetParam().fileMissing) {
        ASSERT_TRUE(QFile::rename(folder + "/one.vyx", folder + "/one.vyx.away"));
        ASSERT_EQ(s.request(loadKtp(ktp)).params["Status"], "0");
    }
    Msg refused = s.request(createScan("two", "2", 4, 3));
    EXPECT_EQ(refused.params["Status"], "1");
    EXPECT_NE(refused.params["Reason"].find("taken"), std::string::npos)
        << refused.params["Reason"];
    EXPECT_FALSE(QFileInfo::exists(folder + "/two.vyx"));

    const QList<QDomElement> entries = entriesOf(index, QStringLiteral("2"));
    ASSERT_EQ(entries.size(), 1);
    for (const char *tag : {"Name", "FilePath", "RowCount", "ColCount"})
        EXPECT_EQ(entries.first().elementsByTagName(QLatin1String(tag)).size(), 1) << tag;
    EXPECT_EQ(entries.first().firstChildElement("Name").text(), "one");
    EXPECT_EQ(entries.first().attribute("datatype"), "rectlinear");
    // A free id is taken.
    enterScan(s, "two", "3");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Entries, TakenScanId,
                         ::testing::Values(TakenIdCase{"readable", false},
                                           TakenIdCase{"fileMissing", true}),
                         vyxtest::CaseName());

// Y enters scan 7; X's next save takes Y's entry in. An id X learnt of that
// way is as taken as one X entered itself.
TEST(IPCClient, IdAnotherServerEnteredIsRefused)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("shared.ktp")).toStdString();
    const QString index = tmp.file(QStringLiteral("shared_PointCloud/shared.vyxx"));
    Served x, y;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(y.start());
    ASSERT_EQ(x.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(y.request(loadKtp(ktp)).params["Status"], "0");
    enterScan(y, "fromY", "7");
    enterScan(x, "fromX", "6");
    Msg refused = x.request(createScan("again", "7", 4, 3));
    EXPECT_EQ(refused.params["Status"], "1");
    EXPECT_EQ(x.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(y.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(x.finish(), 0);
    EXPECT_EQ(y.finish(), 0);
    const QList<QDomElement> entries = entriesOf(index, QStringLiteral("7"));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().elementsByTagName("Name").size(), 1);
    EXPECT_EQ(entries.first().firstChildElement("Name").text(), "fromY");
}

// Another program (here this test, as the desktop would) removes scan 2 and
// renames scan 1 in the index the server has loaded: the server answers from
// the file as it is now.
TEST(IPCClient, ScanInfoAnswersFromTheIndexAsAnotherProgramLeftIt)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString index = tmp.file(QStringLiteral("site_PointCloud/site.vyxx"));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    enterScan(s, "one", "1");
    enterScan(s, "two", "2");
    ASSERT_EQ(s.request(command("ScanInfo", {{"ScanID", "2"}})).params["Status"], "0");

    QDomDocument doc = readXml(index);
    const QDomNodeList list = doc.elementsByTagName(QStringLiteral("Scan"));
    QDomElement one, two;
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement e = list.at(i).toElement();
        (e.attribute("id") == "1" ? one : two) = e;
    }
    ASSERT_FALSE(one.isNull());
    ASSERT_FALSE(two.isNull());
    two.parentNode().removeChild(two);
    one.firstChildElement("Name").firstChild().setNodeValue("renamed");
    const QString written = index + ".other";
    ASSERT_TRUE(writeAll(written, doc.toByteArray(2)));
    ASSERT_EQ(
        std::rename(QFile::encodeName(written).constData(), QFile::encodeName(index).constData()),
        0);

    EXPECT_EQ(s.request(command("ScanInfo", {{"ScanID", "2"}})).params["Status"], "1");
    EXPECT_EQ(s.request(command("LoadScan", {{"ScanID", "2"}})).params["Status"], "1");
    Msg info = s.request(command("ScanInfo", {{"ScanID", "1"}}));
    EXPECT_EQ(info.params["Status"], "0");
    EXPECT_EQ(info.params["ScanName"], "renamed");
    EXPECT_EQ(values<std::int32_t>(s.request(command("ProjectInfo")).bins["ScanIDs"]),
              std::vector<std::int32_t>{1});
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

// ---- hostile messages ----

std::string pingBytes()
{
    Msg m = command("Ping");
    m.params["UUID"] = "hostile";
    return encode(m);
}

std::string put64(std::string bytes, std::size_t pos, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        bytes[pos + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return bytes;
}

// A SendScanData whose block says more than it holds.
std::string blockBytes(std::uint64_t rows, std::uint64_t byteCount)
{
    Msg m = command("SendScanData");
    m.params["UUID"] = "hostile";
    m.bins["PointsX"] = blob(6, 1, 1, std::vector<double>{1.0});
    std::string b = encode(m);
    const std::size_t data = b.size() - 8;
    b = put64(b, data - 8, byteCount);
    return put64(b, data - 24, rows);
}

Msg named(const std::string &name)
{
    Msg m = createScan(name, "7");
    m.params["UUID"] = "hostile";
    return m;
}

struct HostileCase
{
    const char *name;
    std::string bytes;
    bool scanOpen;            // a scan is created before the hostile message
    const char *mustNotExist; // a file the message must not have made
};

class HostileMessage : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(HostileMessage, IsRefusedOrSkippedAndTheServerGoesOn)
{
    TempFolder tmp;
    Served s;
    ASSERT_TRUE(s.start());
    const QString ktp = tmp.file(QStringLiteral("p/site.ktp"));
    ASSERT_TRUE(QDir().mkpath(tmp.file(QStringLiteral("p"))));
    ASSERT_EQ(s.request(createKtp(ktp.toStdString())).params["Status"], "0");
    if (GetParam().scanOpen) {
        ASSERT_EQ(s.request(createScan("open", "1")).params["Status"], "0");
    }

    s.post(GetParam().bytes);
    Msg ping = command("Ping");
    s.post(ping, "after");
    // An answer to the hostile message, if any, is a refusal; the ping is answered.
    Msg reply;
    ASSERT_TRUE(s.next(reply));
    if (reply.params["UUID"] == "hostile") {
        EXPECT_EQ(reply.params["Status"], "1");
        ASSERT_TRUE(s.next(reply));
    }
    EXPECT_EQ(reply.params["UUID"], "after");
    EXPECT_EQ(reply.params["Status"], "0");
    if (GetParam().mustNotExist) {
        EXPECT_FALSE(QFileInfo::exists(tmp.file(QString::fromUtf8(GetParam().mustNotExist))));
    }

    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileMessage,
    ::testing::Values(
        HostileCase{"answerBeyondTheQueueMessageSize",
                    [] {
                        // Fills the request to the queue's message size, so the
                        // answer, which adds to it, cannot fit.
                        Msg m = command("Ping");
                        m.params["UUID"] = "hostile";
                        m.params["Pad"] = "";
                        const std::size_t bare = encode(m).size();
                        m.params["Pad"] = std::string((kMessageSize - bare) / 2, 'x');
                        return encode(m);
                    }(),
                    false, nullptr},
        HostileCase{"truncatedArchive", pingBytes().substr(0, 70), false, nullptr},
        HostileCase{"emptyMessage", std::string(), false, nullptr},
        HostileCase{"hugeParameterCount", put64(pingBytes(), 56, 1ull << 60), false, nullptr},
        HostileCase{"hugeTextLength", put64(pingBytes(), 56 + 8 + 4 + 5, ~0ull), false, nullptr},
        HostileCase{"blockRowsBeyondItsData", blockBytes(1000, 8), true, nullptr},
        HostileCase{"blockRowsOverflow", blockBytes(1ull << 61, 8), true, nullptr},
        HostileCase{"blockByteCountBeyondMessage", blockBytes(1, 1ull << 40), true, nullptr},
        HostileCase{"scanNameLeavesTheFolder", encode(named("../escaped")), false, "escaped.vyx"},
        HostileCase{"scanNameIsAPath", encode(named("sub/inner")), false, "p/sub"},
        HostileCase{"scanNameDotDot", encode(named("..")), false, "p/...vyx"},
        HostileCase{"scanNameControlCharacter", encode(named("a\nb")), false, "p/a\nb.vyx"},
        HostileCase{"scanRowsHuge",
                    [] {
                        Msg m = named("huge");
                        m.params["ScanRows"] = "2000000000";
                        return encode(m);
                    }(),
                    false, "p/huge.vyx"},
        HostileCase{"scanTypeUnknown",
                    [] {
                        Msg m = named("odd");
                        m.params["ScanType"] = "Spherical";
                        return encode(m);
                    }(),
                    false, "p/odd.vyx"},
        HostileCase{"sendScanDataWithoutPoints",
                    [] {
                        Msg m = command("SendScanData");
                        m.params["UUID"] = "hostile";
                        return encode(m);
                    }(),
                    true, nullptr},
        HostileCase{"colourOfOneByte",
                    [] {
                        Msg m = column(0);
                        m.params["UUID"] = "hostile";
                        m.bins["ColorRGB"] = blob(0, kRows, 1, std::vector<std::uint8_t>(kRows));
                        return encode(m);
                    }(),
                    true, nullptr},
        HostileCase{"scanInfoOfAnUnknownScan",
                    [] {
                        Msg m = command("ScanInfo", {{"ScanID", "99"}});
                        m.params["UUID"] = "hostile";
                        return encode(m);
                    }(),
                    false, nullptr}),
    vyxtest::CaseName());

// ---- external projects ----

const std::vector<double> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The sample generator's room of two ordered scans.
QString writeSamplePtx(const TempFolder &tmp, int rows, int cols)
{
    const QString path = tmp.file(QStringLiteral("room.ptx"));
    if (QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE),
                          {path, QString::number(rows), QString::number(cols)}) != 0)
        return QString();
    return path;
}

TEST(IPCClientExtern, ConvertsAnExternalPtxIntoAProject)
{
    TempFolder tmp;
    const int rows = 40, cols = 80;
    const QString ptx = writeSamplePtx(tmp, rows, cols);
    ASSERT_FALSE(ptx.isEmpty());
    Served s;
    ASSERT_TRUE(s.start());

    // Nothing started yet: complete.
    Msg idle = s.request(command("ExternConvertStatus"));
    EXPECT_EQ(idle.params["Status"], "0");
    EXPECT_EQ(idle.params["Progress"], "100");

    ASSERT_EQ(s.request(command("ExternLoadProject", {{"ProjectFiles", " " + ptx.toStdString()}}))
                  .params["Status"],
              "0");
    // A request that arrives while the fetch runs waits for its answer.
    Msg fetch = command("ExternProjectInfo"), ping = command("Ping");
    s.post(fetch, "fetch");
    s.post(ping, "ping");
    Msg info, pong;
    ASSERT_TRUE(s.next(info));
    ASSERT_TRUE(s.next(pong));
    EXPECT_EQ(info.params["UUID"], "fetch");
    EXPECT_EQ(pong.params["UUID"], "ping");
    ASSERT_EQ(info.params["Status"], "0");
    const std::vector<std::int32_t> ids = values<std::int32_t>(info.bins["ScanIDs"]);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(values<double>(info.bins["ProjectMotion"]), kIdentity);
    for (std::int32_t id : ids) {
        Msg scan = s.request(command("ExternScanInfo", {{"ScanID", std::to_string(id)}}));
        EXPECT_EQ(scan.params["Status"], "0") << id;
        EXPECT_EQ(scan.params["ScanType"], "Rectlinear") << id;
        EXPECT_EQ(scan.params["ScanRows"], std::to_string(rows)) << id;
        EXPECT_EQ(scan.params["ScanCols"], std::to_string(cols)) << id;
        EXPECT_FALSE(scan.params["ScanName"].empty()) << id;
        EXPECT_EQ(values<double>(scan.bins["ScanMotion"]).size(), 16u) << id;
    }
    EXPECT_EQ(s.request(command("ExternScanInfo", {{"ScanID", "99"}})).params["Status"], "1");
    EXPECT_EQ(s.request(command("ExternScanInfo", {{"ScanID", "first"}})).params["Status"], "1");
    EXPECT_EQ(s.request(command("ExternScanInfo", {})).params["Status"], "1");

    // An existing project at the path is replaced, folders and all, once the
    // conversion is complete; until then it stays as it was.
    const QString ktp = tmp.file(QStringLiteral("site.ktp"));
    ASSERT_EQ(s.request(createKtp(ktp.toStdString())).params["Status"], "0");
    const QString stale = tmp.file(QStringLiteral("site_PointCloud/stale.vyx"));
    ASSERT_TRUE(writeAll(stale, "old scan"));

    ASSERT_EQ(s.request(command("ExternConvert",
                                {{"KTPPath", ktp.toStdString()}, {"KTPType", "Mobile mapping"}}))
                  .params["Status"],
              "0");

    // The progress only grows, and stays below 100 until the import has
    // merged its jobs into the project.
    std::string progress;
    int last = 0;
    for (int i = 0; i < kWaitMs / 100 && progress != "100"; ++i) {
        Msg status = s.request(command("ExternConvertStatus"));
        ASSERT_EQ(status.params["Status"], "0");
        progress = status.params["Progress"];
        if (progress == "100")
            break;
        ASSERT_FALSE(progress.empty());
        const int percent = std::stoi(progress);
        EXPECT_LE(percent, 99);
        EXPECT_GE(percent, last);
        last = percent;
        EXPECT_EQ(status.params.count("ProgressMessage"), 1u);
        EXPECT_FALSE(status.params["RemainingSeconds"].empty());
        QThread::msleep(100);
    }
    ASSERT_EQ(progress, "100");
    EXPECT_FALSE(QFileInfo::exists(stale));
    // The import's job files and the jobs' own indexes are gone.
    const QStringList left =
        QDir(tmp.file(QStringLiteral("site_PointCloud")))
            .entryList({QStringLiteral("*.ktxml"), QStringLiteral("*_site.vyxx")}, QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
    // A finished conversion stays finished.
    EXPECT_EQ(s.request(command("ExternConvertStatus")).params["Progress"], "100");

    EXPECT_TRUE(readAll(ktp).contains("mobilmapping")) << readAll(ktp).toStdString();
    ASSERT_EQ(s.request(command("LoadKTP", {{"KTPPath", ktp.toStdString()}})).params["Status"],
              "0");
    Msg project = s.request(command("ProjectInfo"));
    const std::vector<std::int32_t> converted = values<std::int32_t>(project.bins["ScanIDs"]);
    ASSERT_EQ(converted.size(), 2u);
    Msg scan = s.request(command("ScanInfo", {{"ScanID", std::to_string(converted[0])}}));
    EXPECT_EQ(scan.params["ScanType"], "Rectlinear");
    EXPECT_EQ(scan.params["ScanRows"], std::to_string(rows));
    EXPECT_EQ(scan.params["ScanCols"], std::to_string(cols));
    EXPECT_EQ(
        s.request(command("LoadScan", {{"ScanID", std::to_string(converted[0])}})).params["Status"],
        "0");
    Msg data = s.request(
        command("ReceiveScanData",
                {{"StartCol", "0"}, {"EndCol", "3"}, {"StartRow", "0"}, {"EndRow", "3"}}));
    EXPECT_EQ(data.params["Status"], "0");
    EXPECT_EQ(values<double>(data.bins["PointsX"]).size(), 16u);

    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

TEST(IPCClientExtern, ExitLetsARunningConversionCompleteItsProject)
{
    TempFolder tmp;
    // Scans large enough that the conversion still runs when the next
    // requests arrive.
    const QString ptx = writeSamplePtx(tmp, 400, 800);
    ASSERT_FALSE(ptx.isEmpty());
    const QString ktp = tmp.file(QStringLiteral("site.ktp"));
    const QString other = tmp.file(QStringLiteral("other.ktp"));
    {
        Served s;
        ASSERT_TRUE(s.start());
        ASSERT_EQ(s.request(command("ExternLoadProject", {{"ProjectFiles", ptx.toStdString()}}))
                      .params["Status"],
                  "0");
        ASSERT_EQ(
            s.request(command("ExternConvert", {{"KTPPath", ktp.toStdString()}})).params["Status"],
            "0");
        // Two imports never write at once; the running one is not disturbed.
        EXPECT_EQ(s.request(command("ExternConvert", {{"KTPPath", other.toStdString()}}))
                      .params["Status"],
                  "1");
        EXPECT_FALSE(QFileInfo::exists(other));
        EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
        EXPECT_EQ(s.finish(), 0);
    }
    // The server ended only once the project was complete.
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(command("LoadKTP", {{"KTPPath", ktp.toStdString()}})).params["Status"],
              "0");
    EXPECT_EQ(values<std::int32_t>(s.request(command("ProjectInfo")).bins["ScanIDs"]).size(), 2u);
    EXPECT_TRUE(QDir(tmp.file(QStringLiteral("site_PointCloud")))
                    .entryList({QStringLiteral("*.ktxml")}, QDir::Files)
                    .isEmpty());
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

TEST(IPCClientExtern, PointCloudIsDescribedAsUnstructured)
{
    TempFolder tmp;
    std::string text = "50\n";
    for (int i = 0; i < 50; ++i)
        text += std::to_string(0.1 * i) + " " + std::to_string(0.2 * i) + " 1.5 " +
                std::to_string(10 * i) + " 10 20 30\n";
    const QString pts = tmp.file(QStringLiteral("cloud.pts"));
    ASSERT_TRUE(writeAll(pts, QByteArray::fromStdString(text)));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(command("ExternLoadProject", {{"ProjectFiles", pts.toStdString()}}))
                  .params["Status"],
              "0");
    Msg info = s.request(command("ExternProjectInfo"));
    ASSERT_EQ(info.params["Status"], "0");
    const std::vector<std::int32_t> ids = values<std::int32_t>(info.bins["ScanIDs"]);
    ASSERT_EQ(ids.size(), 1u);
    Msg scan = s.request(command("ExternScanInfo", {{"ScanID", std::to_string(ids[0])}}));
    EXPECT_EQ(scan.params["Status"], "0");
    EXPECT_EQ(scan.params["ScanType"], "Unstructured");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

TEST(IPCClientExtern, ConversionThatFailsIsReportedAsFailed)
{
    TempFolder tmp;
    // A file the reader takes by its name but cannot read.
    const QString bad = tmp.file(QStringLiteral("broken.ptx"));
    ASSERT_TRUE(writeAll(bad, "40\n80\nnot a number\n"));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(command("ExternLoadProject", {{"ProjectFiles", bad.toStdString()}}))
                  .params["Status"],
              "0");
    const QString ktp = tmp.file(QStringLiteral("broken.ktp"));
    ASSERT_EQ(
        s.request(command("ExternConvert", {{"KTPPath", ktp.toStdString()}})).params["Status"],
        "0");
    Msg status;
    for (int i = 0; i < kWaitMs / 100; ++i) {
        status = s.request(command("ExternConvertStatus"));
        if (status.params["Status"] != "0" || status.params["Progress"] == "100")
            break;
        QThread::msleep(100);
    }
    // Never reported as done: answered with status 1, and the server ends
    // with 1 as for every failing external-project command.
    EXPECT_EQ(status.params["Status"], "1");
    EXPECT_NE(status.params["Progress"], "100");
    EXPECT_EQ(s.finish(), 1);
}

// The processes whose parent is pid, as the kernel lists them.
QList<pid_t> childrenOf(pid_t pid)
{
    QList<pid_t> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t child = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, so the
        // fields are counted from its closing parenthesis.
        const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(child));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == int(pid))
            children << child;
    }
    return children;
}

bool processGone(pid_t pid)
{
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2).startsWith('Z');
}

// A project at the import's target, converted by the program beforehand, and
// the check the program makes of it.
class ExternTarget : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ptx = writeSamplePtx(tmp, 40, 80);
        ASSERT_FALSE(ptx.isEmpty());
        ktp = tmp.file(QStringLiteral("proj/site.ktp"));
        ASSERT_EQ(converter({QStringLiteral("-c"), QStringLiteral("-i"), ptx, QStringLiteral("-o"),
                             ktp, QStringLiteral("-e"), QStringLiteral("0.01")}),
                  0);
        before = snapshot(tmp.file(QStringLiteral("proj")));
        ASSERT_TRUE(before.contains(QStringLiteral("site_PointCloud/site.vyxx")));
    }

    int converter(const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(vyxtest::besideTests(VYX_CONVERTER_EXE), args);
        if (!p.waitForStarted(kWaitMs) || !p.waitForFinished(4 * kWaitMs))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    }

    int check() { return converter({QStringLiteral("-i"), ktp, QStringLiteral("-p")}); }

    TempFolder tmp;
    QString ptx, ktp;
    QMap<QString, QByteArray> before;
};

// An import that fails leaves the project that was at its target as it was.
TEST_F(ExternTarget, FailedImportKeepsTheProject)
{
    const QString bad = tmp.file(QStringLiteral("broken.ptx"));
    ASSERT_TRUE(writeAll(bad, "40\n80\nnot a number\n"));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(command("ExternLoadProject", {{"ProjectFiles", bad.toStdString()}}))
                  .params["Status"],
              "0");
    ASSERT_EQ(
        s.request(command("ExternConvert", {{"KTPPath", ktp.toStdString()}})).params["Status"],
        "0");
    Msg status;
    for (int i = 0; i < kWaitMs / 100; ++i) {
        status = s.request(command("ExternConvertStatus"));
        if (status.params["Status"] != "0" || status.params["Progress"] == "100")
            break;
        QThread::msleep(100);
    }
    EXPECT_EQ(status.params["Status"], "1");
    EXPECT_EQ(s.finish(), 1);
    EXPECT_EQ(snapshot(tmp.file(QStringLiteral("proj"))), before);
    EXPECT_EQ(check(), 0);
}

// The server and its jobs killed while they convert, as a power cut would
// end them: the old project stays whole beside what the import built, and
// the check clears that and passes. (Should the import have ended first, the
// new project is whole instead.)
TEST_F(ExternTarget, KilledImportKeepsTheProject)
{
    // Scans large enough that the jobs still run when the kill comes.
    const QString big = tmp.file(QStringLiteral("big/room.ptx"));
    ASSERT_TRUE(QDir().mkpath(tmp.file(QStringLiteral("big"))));
    ASSERT_EQ(QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE),
                                {big, QStringLiteral("400"), QStringLiteral("800")}),
              0);
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(command("ExternLoadProject", {{"ProjectFiles", big.toStdString()}}))
                  .params["Status"],
              "0");
    ASSERT_EQ(
        s.request(command("ExternConvert", {{"KTPPath", ktp.toStdString()}})).params["Status"],
        "0");
    const pid_t server = pid_t(s.process.processId());
    ASSERT_GT(server, 0);
    const QList<pid_t> jobs = childrenOf(server);
    ::kill(server, SIGKILL);
    for (pid_t job : jobs)
        ::kill(job, SIGKILL);
    s.process.waitForFinished(kWaitMs);
    for (pid_t job : jobs)
        ASSERT_TRUE(vyxtest::waitFor([job] { return processGone(job); }, kWaitMs)) << job;

    QMap<QString, QByteArray> after = snapshot(tmp.file(QStringLiteral("proj")));
    for (auto it = after.begin(); it != after.end();)
        it = it.key().startsWith(QLatin1String(".site.converting-")) ? after.erase(it) : ++it;
    const bool replaced = after != before;
    if (replaced) {
        // Then the whole new project: its index names both scans.
        const QDomNodeList scans =
            readXml(tmp.file(QStringLiteral("proj/site_PointCloud/site.vyxx")))
                .elementsByTagName(QStringLiteral("Scan"));
        EXPECT_EQ(scans.size(), 2);
    }
    EXPECT_EQ(check(), 0);
    after = snapshot(tmp.file(QStringLiteral("proj")));
    for (const QString &name : after.keys())
        EXPECT_FALSE(name.contains(QLatin1String(".converting-"))) << name.toStdString();
    if (!replaced) {
        EXPECT_EQ(after, before);
    }
}

struct ExternStep
{
    std::string command;
    std::map<std::string, std::string> params; // %TMP% and %PTX% are replaced
    const char *status;
};

struct ExternCase
{
    const char *name;
    std::vector<ExternStep> steps;
};

// A sample PTX, and a file that is no project with a folder beside it named
// as a project's would be: no step may touch either.
class ExternSteps
{
public:
    ExternSteps() : ptx(writeSamplePtx(tmp, 4, 8))
    {
        writeAll(notes, "my notes, not a project\n");
        QDir().mkpath(tmp.file(QStringLiteral("notes_PointCloud")));
        writeAll(kept, "keep");
    }

    void run(Served &s, const std::vector<ExternStep> &steps) const
    {
        for (const ExternStep &step : steps) {
            std::map<std::string, std::string> params;
            for (auto p : step.params) {
                for (const auto &from : {std::make_pair(std::string("%TMP%"), tmp.path()),
                                         std::make_pair(std::string("%PTX%"), ptx)}) {
                    const std::size_t at = p.second.find(from.first);
                    if (at != std::string::npos)
                        p.second.replace(at, from.first.size(), from.second.toStdString());
                }
                params.insert(p);
            }
            EXPECT_EQ(s.request(command(step.command, params)).params["Status"], step.status)
                << step.command;
        }
    }

    void expectUntouched() const
    {
        EXPECT_EQ(readAll(notes), QByteArray("my notes, not a project\n"));
        EXPECT_EQ(readAll(kept), QByteArray("keep"));
    }

    TempFolder tmp;
    const QString ptx;
    const QString notes = tmp.file(QStringLiteral("notes.ktp"));
    const QString kept = tmp.file(QStringLiteral("notes_PointCloud/keep.txt"));
};

class ExternRequest : public ::testing::TestWithParam<ExternCase>
{
};

TEST_P(ExternRequest, IsRefusedAndTheServerGoesOn)
{
    ExternSteps steps;
    ASSERT_FALSE(steps.ptx.isEmpty());
    Served s;
    ASSERT_TRUE(s.start());
    steps.run(s, GetParam().steps);
    EXPECT_EQ(s.request(command("Ping")).params["Status"], "0");
    steps.expectUntouched();
    EXPECT_FALSE(QFileInfo::exists(steps.tmp.file(QStringLiteral("fresh.ktp"))));
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExternRequest,
    ::testing::Values(
        ExternCase{"loadTwoFormatsOfOneReader",
                   {{"ExternLoadProject", {{"ProjectFiles", "%TMP%/a.pts, %TMP%/b.xyz"}}, "0"}}},
        ExternCase{"scanInfoOfAnUnknownScan",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%"}}, "0"},
                    {"ExternProjectInfo", {}, "0"},
                    {"ExternScanInfo", {{"ScanID", "99"}}, "1"}}},
        ExternCase{"statusWithoutConversion", {{"ExternConvertStatus", {}, "0"}}}),
    vyxtest::CaseName());

// A project list that cannot be loaded, a project that cannot be fetched, a
// scan asked about with no fetched project to answer from, a conversion that
// cannot be set up and one that failed are failing commands: answered with
// status 1, and the server ends with 1.
class ExternFailure : public ::testing::TestWithParam<ExternCase>
{
};

TEST_P(ExternFailure, IsAnsweredAndEndsTheServerWithOne)
{
    ExternSteps steps;
    ASSERT_FALSE(steps.ptx.isEmpty());
    Served s;
    ASSERT_TRUE(s.start());
    steps.run(s, GetParam().steps);
    EXPECT_EQ(s.finish(), 1);
    steps.expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExternFailure,
    ::testing::Values(
        ExternCase{"loadWithoutFiles", {{"ExternLoadProject", {}, "1"}}},
        ExternCase{"loadWithAnEmptyEntry",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%,,%PTX%"}}, "1"}}},
        ExternCase{"loadFilesOfTwoReaders",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%, %TMP%/b.pts"}}, "1"}}},
        ExternCase{"loadUnknownSuffix", {{"ExternLoadProject", {{"ProjectFiles", "a.abc"}}, "1"}}},
        ExternCase{"loadRefusedAfterALoad",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%"}}, "0"},
                    {"ExternLoadProject", {{"ProjectFiles", "%PTX%,a.abc"}}, "1"}}},
        ExternCase{"scanInfoBeforeAnyLoad", {{"ExternScanInfo", {{"ScanID", "0"}}, "1"}}},
        // The conversion lets the fetch's reader go; the children read the files.
        ExternCase{"scanInfoAfterAConversionStarted",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%"}}, "0"},
                    {"ExternProjectInfo", {}, "0"},
                    {"ExternConvert", {{"KTPPath", "%TMP%/fresh.ktp"}}, "0"},
                    {"ExternScanInfo", {{"ScanID", "0"}}, "1"}}},
        ExternCase{"infoWithoutProject", {{"ExternProjectInfo", {}, "1"}}},
        ExternCase{"infoOfAMissingFile",
                   {{"ExternLoadProject", {{"ProjectFiles", "%TMP%/none.ptx"}}, "0"},
                    {"ExternProjectInfo", {}, "1"}}},
        ExternCase{"convertWithoutPath",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%"}}, "0"},
                    {"ExternConvert", {{"KTPType", "Terrestrial"}}, "1"}}},
        ExternCase{"convertWithoutProject",
                   {{"ExternConvert", {{"KTPPath", "%TMP%/fresh.ktp"}}, "1"}}},
        ExternCase{"convertIntoAnIndexPath",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%"}}, "0"},
                    {"ExternConvert", {{"KTPPath", "%TMP%/notes_PointCloud/x.vyxx"}}, "1"}}},
        // Only a project is replaced: the file at the path stays as it was.
        ExternCase{"convertOverAFileThatIsNoProject",
                   {{"ExternLoadProject", {{"ProjectFiles", "%PTX%"}}, "0"},
                    {"ExternConvert", {{"KTPPath", "%TMP%/notes.ktp"}}, "1"}}},
        ExternCase{"convertOfAMissingFile",
                   {{"ExternLoadProject", {{"ProjectFiles", "%TMP%/none.ptx"}}, "0"},
                    {"ExternConvert", {{"KTPPath", "%TMP%/fresh.ktp"}}, "1"}}}),
    vyxtest::CaseName());

// ---- a scan open while the project changes, ids the project still names ----

// A second client: a process of its own on the same queues, which sends one
// request and hands the bytes of its answer back through a pipe.
std::string requestFromAnotherProcess(Served &s, Msg m, const std::string &uuid)
{
    m.params["UUID"] = uuid;
    const std::string bytes = encode(m);
    int out[2];
    if (::pipe(out) != 0)
        return std::string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        int code = 1;
        try {
            bip::message_queue requests(bip::open_only, s.requestName.c_str());
            bip::message_queue replies(bip::open_only, s.replyName.c_str());
            requests.send(bytes.data(), bytes.size(), 0);
            std::string buffer(kMessageSize, '\0');
            std::size_t received = 0;
            unsigned priority = 0;
            const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                                  boost::posix_time::milliseconds(kWaitMs);
            if (replies.timed_receive(&buffer[0], buffer.size(), received, priority, deadline) &&
                ::write(out[1], buffer.data(), received) == ssize_t(received))
                code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(out[1]);
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        answer.append(chunk, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

struct OpenScanCase
{
    const char *name;
    const char *command; // the request that would change the project
    bool sameProject;    // the project the scan is written into, or another
    bool fromAnotherClient;
};

class ProjectChangeWhileScanOpen : public ::testing::TestWithParam<OpenScanCase>
{
};

// Project G is made first, then F, where scan 1 is created and written. A
// request to load or create a project before the scan is finalised is refused
// with the reason; the scan goes into F, the project it was created in, and
// nothing of it into G.
TEST_P(ProjectChangeWhileScanOpen, IsRefusedAndTheScanStaysInItsProject)
{
    const OpenScanCase &c = GetParam();
    TempFolder tmp;
    const std::string f = tmp.file(QStringLiteral("f.ktp")).toStdString();
    const std::string g = tmp.file(QStringLiteral("g.ktp")).toStdString();
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(createKtp(g)).params["Status"], "0");
    ASSERT_EQ(s.request(createKtp(f)).params["Status"], "0");
    ASSERT_EQ(s.request(createScan("moving", "1", 5, 3)).params["Status"], "0");
    ASSERT_NO_FATAL_FAILURE(sendColumns(s));
    std::map<std::string, std::string> params{{"KTPPath", c.sameProject ? f : g}};
    if (std::string(c.command) == "CreateKTP")
        params["ProjectType"] = "t";
    Msg change = command(c.command, params);
    Msg answer;
    if (c.fromAnotherClient) {
        ASSERT_TRUE(decode(requestFromAnotherProcess(s, change, "other-client"), answer));
        EXPECT_EQ(answer.params["UUID"], "other-client");
    } else {
        answer = s.request(change);
    }
    EXPECT_EQ(answer.params["Status"], "1");
    EXPECT_NE(answer.params["Reason"].find("open"), std::string::npos) << answer.params["Reason"];
    EXPECT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");
    EXPECT_EQ(values<std::int32_t>(s.request(command("ProjectInfo")).bins["ScanIDs"]),
              std::vector<std::int32_t>{1});
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);

    EXPECT_EQ(
        entriesOf(tmp.file(QStringLiteral("f_PointCloud/f.vyxx")), QStringLiteral("1")).size(), 1);
    EXPECT_TRUE(QFileInfo(tmp.file(QStringLiteral("f_PointCloud/moving.vyx"))).isFile());
    EXPECT_EQ(readXml(tmp.file(QStringLiteral("g_PointCloud/g.vyxx")))
                  .elementsByTagName(QStringLiteral("Scan"))
                  .size(),
              0);
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("g_PointCloud/moving.vyx"))));
    // The other project was not replaced by a new one either.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(g)).isFile());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ProjectChangeWhileScanOpen,
    ::testing::Values(OpenScanCase{"loadAnother", "LoadKTP", false, false},
                      OpenScanCase{"loadTheSame", "LoadKTP", true, false},
                      OpenScanCase{"createAnother", "CreateKTP", false, false},
                      OpenScanCase{"loadAnotherFromASecondClient", "LoadKTP", false, true},
                      OpenScanCase{"createAnotherFromASecondClient", "CreateKTP", false, true}),
    vyxtest::CaseName());

// A layout of the project whose job names scan 3 (removed from the index):
// the test writes it where the project keeps its layouts.
void writeLayoutNaming(const QString &ktp, const QString &ids)
{
    const QFileInfo fi(ktp);
    const QString folder = fi.absolutePath() + QLatin1Char('/') + fi.completeBaseName() +
                           QStringLiteral("_Results/Orthophotos");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(writeAll(folder + QStringLiteral("/export.zyb"),
                         "<?xml version=\"1.0\"?>\n<ZYB><Elements><Element type=\"CloudExport\">"
                         "<Process><UsedScans>" +
                             ids.toUtf8() +
                             " </UsedScans></Process></Element></Elements></ZYB>\n"));
}

// Scans 0 to 3 entered; another program removes scan 3, the top id, from the
// index, while an export of the project still names it. Its id is not given
// to a newcomer: the export would read the newcomer's points in its place.
TEST(IPCClientScanIds, IdAJobNamesIsRefusedWithAFreeOne)
{
    TempFolder tmp;
    const QString ktp = tmp.file(QStringLiteral("site.ktp"));
    const QString index = tmp.file(QStringLiteral("site_PointCloud/site.vyxx"));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(createKtp(ktp.toStdString())).params["Status"], "0");
    for (int id = 0; id < 4; ++id)
        enterScan(s, "scan" + std::to_string(id), std::to_string(id));
    writeLayoutNaming(ktp, QStringLiteral("1 3"));
    {
        QDomDocument doc = readXml(index);
        QDomElement scans = doc.documentElement().firstChildElement(QStringLiteral("Scans"));
        for (QDomElement e = scans.firstChildElement(QStringLiteral("Scan")); !e.isNull();
             e = e.nextSiblingElement(QStringLiteral("Scan")))
            if (e.attribute(QStringLiteral("id")) == QLatin1String("3")) {
                scans.removeChild(e);
                break;
            }
        ASSERT_TRUE(writeAll(index, doc.toByteArray(2)));
    }
    Msg refused = s.request(createScan("newcomer", "3", 4, 3));
    EXPECT_EQ(refused.params["Status"], "1");
    EXPECT_NE(refused.params["Reason"].find("job"), std::string::npos) << refused.params["Reason"];
    EXPECT_NE(refused.params["Reason"].find("4 is free"), std::string::npos)
        << refused.params["Reason"];
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("site_PointCloud/newcomer.vyx"))));
    enterScan(s, "newcomer", "4");
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_TRUE(entriesOf(index, QStringLiteral("3")).isEmpty());
}

struct IdBoundCase
{
    const char *name;
    const char *id;
    const char *status;
};

class ScanIdBound : public ::testing::TestWithParam<IdBoundCase>
{
};

// ProjectInfo lists ids as 32-bit numbers: an id it would list as another
// one (2^32 as 0, beside scan 0) is refused with the reason, never entered.
TEST_P(ScanIdBound, IsEnteredOnlyWhereProjectInfoListsIt)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    enterScan(s, "zero", "0");
    Msg created = s.request(createScan("edge", GetParam().id, 5, 3));
    ASSERT_EQ(created.params["Status"], GetParam().status) << created.params["Reason"];
    std::vector<std::int32_t> listed{0};
    if (std::string(GetParam().status) == "0") {
        for (int col = 0; col < 3; ++col) {
            ASSERT_EQ(s.request(column(col, 5)).params["Status"], "0");
        }
        ASSERT_EQ(s.request(command("FinalizeScan")).params["Status"], "0");
        listed.push_back(std::int32_t(std::stoll(GetParam().id)));
    } else {
        EXPECT_NE(created.params["Reason"].find("beyond"), std::string::npos)
            << created.params["Reason"];
    }
    EXPECT_EQ(values<std::int32_t>(s.request(command("ProjectInfo")).bins["ScanIDs"]), listed);
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ids, ScanIdBound,
                         ::testing::Values(IdBoundCase{"largestListed", "2147483647", "0"},
                                           IdBoundCase{"oneBeyond", "2147483648", "1"},
                                           IdBoundCase{"twoToThe32", "4294967296", "1"},
                                           IdBoundCase{"largest64Bit", "9223372036854775807", "1"}),
                         vyxtest::CaseName());

// ---- names held for open scans, given back however the scan ends ----

// The files in the project's folder a scan named "held" leaves: its file and
// what its writer keeps beside it.
QStringList heldFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("held.vyx*")},
                                  QDir::Files | QDir::Hidden | QDir::System);
}

// The syncs of a served converter fail on request, as on a full disk or a
// failing device: a control file the test writes says which.
class SyncFaults
{
public:
    SyncFaults() : control(tmp.file(QStringLiteral("faults"))) {}
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), vyxtest::besideTests(VYX_SYNC_FAULTS_LIB));
        // In a build with the address sanitizer its runtime no longer comes first.
        env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                       QStringLiteral(":verify_asan_link_order=0"));
        env.insert(QStringLiteral("VYX_TEST_SYNC_FAULTS"), control);
        return env;
    }
    // "file ENOSPC", "dir EIO", or empty for none.
    bool set(const QByteArray &faults) const { return writeAll(control, faults + "\n"); }

private:
    TempFolder tmp;
    QString control;
};

struct RefusedFinalizeCase
{
    const char *name;
    const char *faults;
    const char *reason; // in the refusal's reason
    bool entered;       // the index holds the scan all the same
};

class RefusedFinalize : public ::testing::TestWithParam<RefusedFinalizeCase>
{
};

// A FinalizeScan that a failing disk refuses says why in the system's words,
// and gives the scan's name back unless the index names the scan: the same
// name can be written again at once.
TEST_P(RefusedFinalize, SaysWhyAndGivesTheNameBack)
{
    const RefusedFinalizeCase &c = GetParam();
    TempFolder tmp;
    SyncFaults faults;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString folder = tmp.file(QStringLiteral("site_PointCloud"));
    Served s;
    ASSERT_TRUE(s.start(faults.environment()));
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(s.request(createScan("held", "1", 5, 3)).params["Status"], "0");
    ASSERT_NO_FATAL_FAILURE(sendColumns(s));
    ASSERT_TRUE(faults.set(c.faults));
    Msg refused = s.request(command("FinalizeScan"));
    EXPECT_EQ(refused.params["Status"], "1");
    EXPECT_NE(refused.params["Reason"].find(c.reason), std::string::npos)
        << refused.params["Reason"];
    ASSERT_TRUE(faults.set(QByteArray()));
    const QList<QDomElement> entries =
        entriesOf(folder + QStringLiteral("/site.vyxx"), QStringLiteral("1"));
    EXPECT_EQ(entries.size(), c.entered ? 1 : 0);
    if (c.entered) {
        EXPECT_EQ(heldFiles(folder), QStringList{"held.vyx"});
    } else {
        EXPECT_TRUE(heldFiles(folder).isEmpty()) << heldFiles(folder).join(' ').toStdString();
        enterScan(s, "held", "1");
    }
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedFinalize,
                         ::testing::Values(RefusedFinalizeCase{"diskFullAtTheScanFile",
                                                               "file ENOSPC",
                                                               "No space left on device", false},
                                           // The index is in place, but not safe on the disk until
                                           // its folder is synced: that is no success to build on.
                                           RefusedFinalizeCase{"folderSyncFailsAfterTheIndexRename",
                                                               "dir EIO", "sync", true}),
                         vyxtest::CaseName());

// Waits for a process that is not this one's child to end, within the bound.
bool waitForEnd(qint64 pid)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, kWaitMs) == 1;
    ::close(fd);
    return ended;
}

struct OpenerCase
{
    const char *name;
    const char *checked; // "" for a server's LoadKTP, else the file "-p" checks
};

class KilledServersName : public ::testing::TestWithParam<OpenerCase>
{
};

// A server killed with a scan open leaves its name held; the next program to
// open the project (a server's LoadKTP, a check) gives it back, since no one
// holds it any more, and a server can write a scan of that name again.
TEST_P(KilledServersName, IsGivenBackByTheNextOpener)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString folder = tmp.file(QStringLiteral("site_PointCloud"));
    {
        Served killed;
        ASSERT_TRUE(killed.start());
        ASSERT_EQ(killed.request(createKtp(ktp)).params["Status"], "0");
        ASSERT_EQ(killed.request(createScan("held", "1", 5, 3)).params["Status"], "0");
        ASSERT_EQ(killed.request(column(0, 5)).params["Status"], "0");
        const qint64 pid = killed.process.processId();
        killed.process.kill();
        ASSERT_TRUE(killed.process.waitForFinished(kWaitMs));
        // As a server killed while it took a name would leave it.
        ASSERT_TRUE(
            writeAll(folder + QStringLiteral("/.reserving.%1.0badf00d").arg(pid), QByteArray()));
    }
    ASSERT_FALSE(heldFiles(folder).isEmpty());
    Served next;
    ASSERT_TRUE(next.start());
    if (*GetParam().checked) {
        QProcess check;
        check.start(vyxtest::besideTests(VYX_CONVERTER_EXE),
                    {QStringLiteral("-i"), tmp.file(QLatin1String(GetParam().checked)),
                     QStringLiteral("-p")});
        ASSERT_TRUE(check.waitForFinished(kWaitMs));
        EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
    } else {
        ASSERT_EQ(next.request(loadKtp(ktp)).params["Status"], "0");
    }
    EXPECT_TRUE(heldFiles(folder).isEmpty()) << heldFiles(folder).join(' ').toStdString();
    EXPECT_TRUE(QDir(folder)
                    .entryList({QStringLiteral(".reserving.*")}, QDir::Files | QDir::Hidden)
                    .isEmpty());
    if (*GetParam().checked) {
        ASSERT_EQ(next.request(loadKtp(ktp)).params["Status"], "0");
    }
    enterScan(next, "held", "1");
    EXPECT_EQ(next.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(next.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Openers, KilledServersName,
                         ::testing::Values(OpenerCase{"serverLoadingTheProject", ""},
                                           OpenerCase{"checkOfTheProject", "site.ktp"},
                                           OpenerCase{"checkOfTheIndex",
                                                      "site_PointCloud/site.vyxx"}),
                         vyxtest::CaseName());

// A server that a live server holds a name for leaves it held.
TEST(IPCClientReservations, NameALivingServerHoldsStaysHeld)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString folder = tmp.file(QStringLiteral("site_PointCloud"));
    Served x, y;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(y.start());
    ASSERT_EQ(x.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(x.request(createScan("held", "1", 5, 3)).params["Status"], "0");
    ASSERT_EQ(y.request(loadKtp(ktp)).params["Status"], "0");
    EXPECT_EQ(y.request(createScan("held", "2", 5, 3)).params["Status"], "1");
    ASSERT_NO_FATAL_FAILURE(sendColumns(x));
    EXPECT_EQ(x.request(command("FinalizeScan")).params["Status"], "0");
    EXPECT_EQ(x.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(y.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(x.finish(), 0);
    EXPECT_EQ(y.finish(), 0);
    EXPECT_EQ(entriesOf(folder + QStringLiteral("/site.vyxx"), QStringLiteral("1")).size(), 1);
}

// The client that started the server dies without "Exit" while a scan is
// open: the server ends by itself and gives the scan's name back.
TEST(IPCClientReservations, ServerWhoseClientIsGoneEndsAndGivesTheNameBack)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString folder = tmp.file(QStringLiteral("site_PointCloud"));
    Served s; // the queues; the server is started by a client process of its own
    QProcess client;
    client.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("\"$0\" --ipcs \"$1\" --ipcr \"$2\" >/dev/null 2>&1 & echo $!; "
                                 "wait"),
                  vyxtest::besideTests(VYX_CONVERTER_EXE), QString::fromStdString(s.requestName),
                  QString::fromStdString(s.replyName)});
    ASSERT_TRUE(client.waitForStarted(kWaitMs));
    ASSERT_TRUE(client.waitForReadyRead(kWaitMs));
    const qint64 server = client.readLine().trimmed().toLongLong();
    ASSERT_GT(server, 0);
    EXPECT_EQ(s.request(command("Ping")).params["PID"], std::to_string(server));
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(s.request(createScan("held", "1", 5, 3)).params["Status"], "0");
    ASSERT_EQ(s.request(column(0, 5)).params["Status"], "0");
    ASSERT_FALSE(heldFiles(folder).isEmpty());
    client.kill();
    ASSERT_TRUE(client.waitForFinished(kWaitMs));
    EXPECT_TRUE(waitForEnd(server));
    EXPECT_TRUE(heldFiles(folder).isEmpty()) << heldFiles(folder).join(' ').toStdString();
    EXPECT_TRUE(entriesOf(folder + QStringLiteral("/site.vyxx"), QStringLiteral("1")).isEmpty());
}

// CreateKTP at a project in which another server writes a scan leaves the
// project and that scan alone, as a pack does.
TEST(IPCClientReservations, CreateKTPOverAProjectWithAHeldNameIsRefused)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString folder = tmp.file(QStringLiteral("site_PointCloud"));
    Served x, y;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(y.start());
    ASSERT_EQ(x.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(x.request(createScan("held", "1", 5, 3)).params["Status"], "0");
    Msg refused = y.request(createKtp(ktp));
    EXPECT_EQ(refused.params["Status"], "1");
    EXPECT_NE(refused.params["Reason"].find("held.vyx"), std::string::npos)
        << refused.params["Reason"];
    ASSERT_NO_FATAL_FAILURE(sendColumns(x));
    EXPECT_EQ(x.request(command("FinalizeScan")).params["Status"], "0");
    EXPECT_EQ(x.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(y.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(x.finish(), 0);
    EXPECT_EQ(y.finish(), 0);
    EXPECT_EQ(entriesOf(folder + QStringLiteral("/site.vyxx"), QStringLiteral("1")).size(), 1);
}

// ---- an ordered scan finalized with fewer columns than it declared ----

struct ColumnsCase
{
    const char *name;
    int sent;           // whole columns sent of the scan's 3
    bool unreadable;    // a column whose data does not read is sent first
    const char *status; // of FinalizeScan
    const char *said;   // in its Reason or Note
};

class FinalizedColumns : public ::testing::TestWithParam<ColumnsCase>
{
};

// A scan that received no column has no block: it is refused, never entered
// with a file that reads as no scan. One that received some is entered and
// the answer says how many came. A column whose data does not read is
// answered, not passed over in silence.
TEST_P(FinalizedColumns, AreEnteredOnlyWithABlockAndCounted)
{
    const ColumnsCase &c = GetParam();
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString index = tmp.file(QStringLiteral("site_PointCloud/site.vyxx"));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    ASSERT_EQ(s.request(createScan("few", "1", 5, 3)).params["Status"], "0");
    if (c.unreadable) {
        s.post(blockBytes(1000, 8));
        Msg answer;
        ASSERT_TRUE(s.next(answer)) << "an unreadable column is not answered";
        EXPECT_EQ(answer.params["UUID"], "hostile");
        EXPECT_EQ(answer.params["Status"], "1");
        EXPECT_NE(answer.params["Reason"].find("does not read"), std::string::npos)
            << answer.params["Reason"];
    }
    for (int col = 0; col < c.sent; ++col) {
        ASSERT_EQ(s.request(column(col, 5)).params["Status"], "0");
    }
    Msg done = s.request(command("FinalizeScan"));
    EXPECT_EQ(done.params["Status"], c.status);
    const std::string said = done.params["Reason"] + done.params["Note"];
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    const bool entered = std::string(c.status) == "0";
    EXPECT_EQ(entriesOf(index, QStringLiteral("1")).size(), entered ? 1 : 0);
    if (!entered) {
        // The name was given back with the scan.
        enterScan(s, "few", "1");
    }
    EXPECT_EQ(s.request(command("Exit")).params["Status"], "0");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, FinalizedColumns,
    ::testing::Values(ColumnsCase{"none", 0, false, "1", "no column of the scan's 3"},
                      ColumnsCase{"onlyOneThatDoesNotRead", 0, true, "1", "no column"},
                      ColumnsCase{"oneOfThree", 1, false, "0", "1 of the scan's 3 columns"},
                      ColumnsCase{"all", 3, false, "0", ""}),
    vyxtest::CaseName());

// ---- an id stored beyond the largest scan id ----

struct StoredIdCase
{
    const char *name;
    const char *id;
};

class StoredScanId : public ::testing::TestWithParam<StoredIdCase>
{
};

// Another program (an older build) stores a scan under an id that ProjectInfo
// would list as another scan's (2^32 as 0). ProjectInfo and LoadKTP refuse the
// index naming the scan; nothing is listed twice.
TEST_P(StoredScanId, IsRefusedNamingTheScan)
{
    TempFolder tmp;
    const std::string ktp = tmp.file(QStringLiteral("site.ktp")).toStdString();
    const QString index = tmp.file(QStringLiteral("site_PointCloud/site.vyxx"));
    Served s;
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.request(createKtp(ktp)).params["Status"], "0");
    enterScan(s, "zero", "0");
    enterScan(s, "far", "1");
    QByteArray text = readAll(index);
    ASSERT_EQ(text.count("<Scan id=\"1\""), 1);
    text.replace("<Scan id=\"1\"", QByteArray("<Scan id=\"") + GetParam().id + "\"");
    ASSERT_TRUE(writeAll(index, text));

    const std::string named = std::string("scan \"far\" is stored under the id ") + GetParam().id;
    Msg info = s.request(command("ProjectInfo"));
    EXPECT_EQ(info.params["Status"], "1");
    EXPECT_NE(info.params["Reason"].find(named), std::string::npos) << info.params["Reason"];
    Msg load = s.request(loadKtp(ktp));
    EXPECT_EQ(load.params["Status"], "1");
    EXPECT_NE(load.params["Reason"].find(named), std::string::npos) << load.params["Reason"];
    EXPECT_EQ(s.finish(), 1);
    EXPECT_EQ(readAll(index), text);
}

INSTANTIATE_TEST_SUITE_P(Ids, StoredScanId,
                         ::testing::Values(StoredIdCase{"oneBeyond", "2147483648"},
                                           StoredIdCase{"twoToThe32", "4294967296"}),
                         vyxtest::CaseName());

} // namespace
