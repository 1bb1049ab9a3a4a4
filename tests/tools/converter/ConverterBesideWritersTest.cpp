// Packing and replacing a project through the built converter while another
// program saves into it, as the desktop or a converter serving a client does:
// a save the other program was told succeeded is never lost, whichever of the
// two comes first; the one that cannot go on says so.

#include "IPCArchive.h"
#include "LivedProject.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "matrix/matrixhelp.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bip = boost::interprocess;
using vyxtest::ProgramRun;

const qint64 kNewScan = 7;

QString samplePtx()
{
    return vyxtest::sampleRoom(VYX_MAKESAMPLE_EXE, {QStringLiteral("60"), QStringLiteral("120")});
}

ProgramRun runConverter(const QStringList &args,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return vyxtest::runProgram(VYX_CONVERTER_EXE, args, env);
}

// What the other program does to the project it holds open.
enum class Write
{
    Nothing,
    NewScan,    // a scan of its own: its file, then its entry
    ChangedPose // a new pose of a scan the project holds
};

// The other program: the project's index, read before the converter starts,
// as a program that has the project open holds it.
struct Writer
{
    vyx::VYXx index;
    QString folder;
    bool saved = false;
    QString refusal;

    bool open(const QString &indexPath)
    {
        folder = QFileInfo(indexPath).absolutePath();
        return index.readXMLFile(indexPath);
    }
    // The part of the write that needs no lock: a new scan's file.
    bool prepare(Write w)
    {
        if (w == Write::NewScan)
            return livedproject::writeRoom(index, folder, kNewScan);
        if (w == Write::ChangedPose)
            index.setScanMotion(index.getScanIDs().first(), livedproject::motionOf(kNewScan));
        return true;
    }
    void save()
    {
        saved = index.saveXMLFile();
        refusal = index.saveRefusal();
    }
};

// Whether the index text holds what the writer wrote: the new scan's entry,
// or a scan standing where the writer moved one.
bool holdsWrite(const QByteArray &indexText, Write w)
{
    QDomDocument doc;
    if (!doc.setContent(indexText))
        return false;
    const QDomNodeList scans = doc.documentElement()
                                   .firstChildElement(QStringLiteral("Scans"))
                                   .elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < scans.size(); ++i) {
        const QDomElement scan = scans.at(i).toElement();
        if (w == Write::NewScan &&
            scan.firstChildElement(QStringLiteral("Name")).text() == QLatin1String("room7"))
            return true;
        const cv::Mat pose =
            cv::QString2Mat(scan.firstChildElement(QStringLiteral("Motion")).text(), 4, 4);
        if (w == Write::ChangedPose && !pose.empty() &&
            pose.at<double>(0, 3) == livedproject::roomX(kNewScan))
            return true;
    }
    return false;
}

// Saves now when the index's folder is free; when a program holds it locked,
// saves on a thread of its own, which waits for the lock as a save does.
std::thread saveBeside(Writer &writer)
{
    const int fd = ::open(QFile::encodeName(writer.folder).constData(), O_RDONLY | O_DIRECTORY);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    if (free) {
        writer.save();
        return std::thread();
    }
    return std::thread([&writer] { writer.save(); });
}

// A converter that stops at a moment the test chooses: it tells the moment
// on a line and goes on when the test writes one to it.
class HeldRun
{
public:
    HeldRun(const QStringList &args, const QProcessEnvironment &env)
    {
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(vyxtest::besideTests(VYX_CONVERTER_EXE), args);
    }
    // True once a line holding marker came; false when the run ended first.
    bool waitFor(const char *marker)
    {
        while (!out.contains(marker)) {
            if (!p.waitForReadyRead(vyxtest::patient(120000)))
                return false;
            out += p.readAll();
        }
        return true;
    }
    void goOn()
    {
        p.write("\n");
        p.waitForBytesWritten(vyxtest::patient(30000));
    }
    int finish()
    {
        p.closeWriteChannel();
        p.waitForFinished(vyxtest::patient(240000));
        out += p.readAll();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    }
    QString output() const { return QString::fromLocal8Bit(out); }

private:
    QProcess p;
    QByteArray out;
};

// The converter serving a client over its two queues, as the desktop
// application starts it; requests and answers through the client library.
class Served
{
public:
    Served()
    {
        static std::atomic<int> counter{0};
        const std::string base =
            "vyxbeside_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        requestName = base + "_req";
        replyName = base + "_rep";
        bip::message_queue::remove(requestName.c_str());
        bip::message_queue::remove(replyName.c_str());
        requests.reset(
            new bip::message_queue(bip::create_only, requestName.c_str(), 16, kMessageSize));
        replies.reset(
            new bip::message_queue(bip::create_only, replyName.c_str(), 100, kMessageSize));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(vyxtest::besideTests(VYX_CONVERTER_EXE),
                      {QStringLiteral("--ipcs"), QString::fromStdString(requestName),
                       QStringLiteral("--ipcr"), QString::fromStdString(replyName)});
        process.waitForStarted(vyxtest::patient(30000));
    }
    ~Served()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(vyxtest::patient(30000));
        }
        bip::message_queue::remove(requestName.c_str());
        bip::message_queue::remove(replyName.c_str());
    }

    // The answer's parameters; empty when none came within the bound.
    using Blocks = std::map<std::wstring, boost::shared_ptr<vyxsdk::BinaryBlock>>;
    std::map<std::wstring, std::wstring> request(const wchar_t *command,
                                                 std::map<std::wstring, std::wstring> params = {},
                                                 Blocks blocks = {})
    {
        vyxsdk::VYXxIPCMessage m;
        m.parameters = std::move(params);
        m.binaries = std::move(blocks);
        m.parameters[L"Command"] = command;
        m.parameters[L"UUID"] = vyxsdk::generateUuid();
        const std::string bytes = vyxsdk::encodeMessage(m);
        requests->send(bytes.data(), bytes.size(), 0);
        std::string buffer(kMessageSize, '\0');
        std::size_t received = 0;
        unsigned priority = 0;
        const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                              boost::posix_time::milliseconds(vyxtest::patient(120000));
        boost::shared_ptr<vyxsdk::VYXxIPCMessage> reply;
        if (!replies->timed_receive(&buffer[0], buffer.size(), received, priority, deadline) ||
            !vyxsdk::decodeMessage(buffer.data(), received, reply))
            return {};
        return reply->parameters;
    }

    // Ends the server, which first waits for a conversion it runs.
    QString exit()
    {
        EXPECT_EQ(request(L"Exit")[L"Status"], L"0");
        return finish();
    }
    // What the server said once it ended (after a failing command it ends
    // by itself).
    QString finish()
    {
        process.waitForFinished(vyxtest::patient(240000));
        return QString::fromLocal8Bit(process.readAll());
    }

private:
    static constexpr std::size_t kMessageSize = 0x100000;
    std::string requestName, replyName;
    std::unique_ptr<bip::message_queue> requests, replies;
    QProcess process;
};

class BesideWriters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(samplePtx().isEmpty());
        ktp = tmp.file(QStringLiteral("proj/room.ktp"));
        zip = tmp.file(QStringLiteral("proj/room.zip"));
        index = tmp.file(QStringLiteral("proj/room_PointCloud/room.vyxx"));
        const ProgramRun r = runConverter(
            {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp});
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
    }

    // The index as the archive holds it, empty when there is none.
    QByteArray indexInArchive() const
    {
        QProcess x;
        x.start(QStringLiteral("7za"), {QStringLiteral("x"), QStringLiteral("-so"), zip,
                                        QStringLiteral("room_PointCloud/room.vyxx")});
        if (!x.waitForFinished(vyxtest::patient(60000)) || x.exitCode() != 0)
            return QByteArray();
        return x.readAllStandardOutput();
    }

    // A write the writer was told was saved is in the project on disk, its
    // file beside, or in the archive.
    void expectKept(const Writer &writer, Write w) const
    {
        if (!writer.saved)
            return;
        const QByteArray onDisk = readAll(index);
        const bool kept =
            holdsWrite(onDisk, w) &&
            (w != Write::NewScan ||
             QFileInfo::exists(QFileInfo(index).dir().filePath(QStringLiteral("room7.vyx"))));
        EXPECT_TRUE(kept || holdsWrite(indexInArchive(), w))
            << "a save that succeeded is neither in the project nor in its archive";
    }

    TempFolder tmp;
    QString ktp, zip, index;
};

// A pack whose packer tells when it has written the archive and then waits
// for the test, the pack's process with it.
struct HeldPack
{
    HeldPack(const TempFolder &tmp, const QString &ktp)
        : bin(tmp.file(QStringLiteral("bin"))), packed(bin + QStringLiteral("/packed")),
          go(bin + QStringLiteral("/go")),
          run({QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp},
              environment(bin, packed, go))
    {}

    static QProcessEnvironment environment(const QString &bin, const QString &packed,
                                           const QString &go)
    {
        QDir().mkpath(bin);
        ::mkfifo(QFile::encodeName(packed).constData(), 0600);
        ::mkfifo(QFile::encodeName(go).constData(), 0600);
        const QString script = bin + QStringLiteral("/7za");
        writeAll(script, QStringLiteral("#!/bin/sh\n"
                                        "'%1' \"$@\"\n"
                                        "rc=$?\n"
                                        "if [ \"$1\" = a ]; then\n"
                                        "  echo packed > '%2'\n"
                                        "  read line < '%3'\n"
                                        "fi\n"
                                        "exit $rc\n")
                             .arg(QStandardPaths::findExecutable(QStringLiteral("7za")), packed, go)
                             .toUtf8());
        QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"),
                   bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        return env;
    }

    bool waitPacked()
    {
        QFile told(packed);
        return told.open(QIODevice::ReadOnly) && told.readLine().trimmed() == "packed";
    }

    // Lets the packer go on and waits for the pack to end.
    int finish()
    {
        QFile release(go);
        if (release.open(QIODevice::WriteOnly)) {
            release.write("go\n");
            release.close();
        }
        return run.finish();
    }

    QString bin, packed, go;
    HeldRun run;
};

// ---- packing while another program saves into the project ----

struct PackCase
{
    const char *name;
    Write write;
    int packCode;   // what the pack ends with
    bool savedLate; // whether the other program's save, which waits, succeeds
};

class PackBesideWriter : public BesideWriters, public ::testing::WithParamInterface<PackCase>
{
};

// The pack is held right after its packer has written the archive; then the
// other program writes. Its index save waits for the pack and is refused once
// the project is gone; a scan file it wrote meanwhile keeps the project.
TEST_P(PackBesideWriter, AcknowledgedSaveIsNeverRemoved)
{
    const PackCase &c = GetParam();
    Writer writer;
    ASSERT_TRUE(writer.open(index));

    HeldPack pack(tmp, ktp);
    ASSERT_TRUE(pack.waitPacked());
    ASSERT_TRUE(writer.prepare(c.write));
    std::thread waiting = saveBeside(writer);
    const int code = pack.finish();
    if (waiting.joinable())
        waiting.join();

    expectKept(writer, c.write);
    EXPECT_EQ(code, c.packCode) << pack.run.output().toStdString();
    EXPECT_EQ(writer.saved, c.savedLate) << writer.refusal.toStdString();
    if (code == 0) {
        EXPECT_FALSE(QFileInfo::exists(ktp));
        EXPECT_FALSE(indexInArchive().isEmpty());
    } else {
        EXPECT_FALSE(QFileInfo::exists(zip));
        EXPECT_TRUE(pack.run.output().contains(QLatin1String("room7.vyx")))
            << pack.run.output().toStdString();
        const ProgramRun check = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
        EXPECT_EQ(check.code, 0) << check.out.toStdString();
    }
}

// A client's scan "client" (id 9) created and its points sent, not yet
// finalized: its name is held in the project's folder meanwhile.
bool writeClientScan(Served &served)
{
    const int rows = 8, cols = 4;
    const auto block = [](std::int64_t type, int n, const void *values, std::size_t size) {
        boost::shared_ptr<vyxsdk::BinaryBlock> b(new vyxsdk::BinaryBlock(type, n, 1));
        std::memcpy(b->data.data(), values, size);
        return b;
    };
    const double motion[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (served.request(L"CreateScan",
                       {{L"ScanName", L"client"},
                        {L"ScanID", L"9"},
                        {L"ScanType", L"Rectlinear"},
                        {L"ScanRows", std::to_wstring(rows)},
                        {L"ScanCols", std::to_wstring(cols)},
                        {L"PointAccuracy", L"0.001"}},
                       {{L"ScanMotion", [&] {
                             boost::shared_ptr<vyxsdk::BinaryBlock> b(
                                 new vyxsdk::BinaryBlock(6, 4, 4));
                             std::memcpy(b->data.data(), motion, sizeof(motion));
                             return b;
                         }()}})[L"Status"] != L"0")
        return false;
    for (int c = 0; c < cols; ++c) {
        std::vector<double> x, y, z;
        std::vector<std::uint8_t> valid(rows, 1);
        for (int r = 0; r < rows; ++r)
            x.push_back(2.0 + c), y.push_back(0.1 * r), z.push_back(1.0);
        if (served.request(L"SendScanData", {},
                           {{L"PointsX", block(6, rows, x.data(), 8 * rows)},
                            {L"PointsY", block(6, rows, y.data(), 8 * rows)},
                            {L"PointsZ", block(6, rows, z.data(), 8 * rows)},
                            {L"Validity", block(0, rows, valid.data(), rows)}})[L"Status"] != L"0")
            return false;
    }
    return true;
}

// A client of the converter's IPC service writes a scan into the project
// while it is packed: a scan it was told is stored is kept.
TEST_F(BesideWriters, PackKeepsAScanAClientStored)
{
    Served served;
    ASSERT_EQ(served.request(L"LoadKTP", {{L"KTPPath", ktp.toStdWString()}})[L"Status"], L"0");
    HeldPack pack(tmp, ktp);
    ASSERT_TRUE(pack.waitPacked());
    ASSERT_TRUE(writeClientScan(served));
    // Answered at once when the index's folder is free; else the answer
    // waits for the pack, as the save does.
    std::map<std::wstring, std::wstring> finalized;
    const int fd = ::open(QFile::encodeName(QFileInfo(index).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    std::thread waiting;
    if (free)
        finalized = served.request(L"FinalizeScan");
    else
        waiting = std::thread([&] { finalized = served.request(L"FinalizeScan"); });
    const int code = pack.finish();
    if (waiting.joinable())
        waiting.join();
    served.exit();

    // The client's scan file came after the listing: the archive does not
    // hold the project as it is, and the project stays with the scan.
    EXPECT_EQ(finalized[L"Status"], L"0")
        << QString::fromStdWString(finalized[L"Reason"]).toStdString();
    const QByteArray onDisk = readAll(index);
    const bool kept =
        onDisk.contains("<Name>client</Name>") &&
        QFileInfo::exists(QFileInfo(index).dir().filePath(QStringLiteral("client.vyx")));
    EXPECT_TRUE(kept || indexInArchive().contains("<Name>client</Name>"))
        << "a scan stored with status 0 is neither in the project nor in its archive";
    EXPECT_EQ(code, 4) << pack.run.output().toStdString();
    const ProgramRun check = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
    EXPECT_EQ(check.code, 0) << check.out.toStdString();
}

// A pack while a client writes a scan into the project: the scan's held
// name is no part of the project yet, so nothing is packed; once the scan is
// finalized the project packs with it.
TEST_F(BesideWriters, PackWaitsForAScanAClientIsWriting)
{
    Served served;
    ASSERT_EQ(served.request(L"LoadKTP", {{L"KTPPath", ktp.toStdWString()}})[L"Status"], L"0");
    ASSERT_TRUE(writeClientScan(served));

    const QStringList pack = {QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"),
                              ktp};
    const ProgramRun during = runConverter(pack);
    EXPECT_EQ(during.code, 4) << during.out.toStdString();
    EXPECT_TRUE(during.out.contains(QLatin1String("client.vyx"))) << during.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(zip));
    EXPECT_TRUE(QFileInfo::exists(ktp));

    const auto finalized = served.request(L"FinalizeScan");
    EXPECT_EQ(finalized.at(L"Status"), L"0")
        << QString::fromStdWString(finalized.count(L"Reason") ? finalized.at(L"Reason") : L"")
               .toStdString();
    served.exit();
    const ProgramRun after = runConverter(pack);
    EXPECT_EQ(after.code, 0) << after.out.toStdString();
    EXPECT_TRUE(indexInArchive().contains("<Name>client</Name>"));
}

// A program that read the index before the project was packed away saves
// after: refused, and told that the project is gone rather than that a
// temporary file could not be made.
TEST_F(BesideWriters, SaveIntoAProjectPackedAwayIsRefusedAsSuch)
{
    Writer writer;
    ASSERT_TRUE(writer.open(index));
    const ProgramRun pack =
        runConverter({QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp});
    ASSERT_EQ(pack.code, 0) << pack.out.toStdString();
    ASSERT_TRUE(writer.prepare(Write::ChangedPose));
    writer.save();
    EXPECT_FALSE(writer.saved);
    EXPECT_TRUE(writer.refusal.contains(QLatin1String("is gone with its folder")))
        << writer.refusal.toStdString();
    EXPECT_FALSE(QFileInfo::exists(index));
}

// ---- a program that waited for a pack's lock ----

// Whether a program waits for the lock on folder: the kernel lists its
// blocked request ("->") on the folder's inode.
bool someoneWaitsFor(const QString &folder)
{
    struct stat st;
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    const QByteArray inode = ':' + QByteArray::number(quint64(st.st_ino)) + ' ';
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : locks.readAll().split('\n'))
        if (line.contains("-> FLOCK") && line.contains(inode))
            return true;
    return false;
}

// Who waits for the index's folder while the pack holds it.
enum class Waiter
{
    LibrarySave,    // a program that links the library (the desktop) saves the index it read
    ClientFinalize, // a client of the IPC service finalizes a scan of the loaded project
    PanoramaRead    // -vp reads the index to enter panoramas into it
};

struct WaiterCase
{
    const char *name;
    Waiter waiter;
    bool stopped; // a scan file changed since packing stops the removal part way
    int packCode;
};

class WaiterBesidePack : public BesideWriters, public ::testing::WithParamInterface<WaiterCase>
{
};

// The pack holds the index's folder with its archive in place and its
// removal noted; the other program then waits for the folder. Once the pack
// has removed the project, all of it or a part, the one that waited looks
// again and refuses, naming the archive, instead of writing the index back
// into what is left of the project.
TEST_P(WaiterBesidePack, LooksAgainAndRefuses)
{
    const WaiterCase &c = GetParam();
    const QByteArray indexText = readAll(index);
    Writer writer;
    std::unique_ptr<Served> served;
    if (c.waiter == Waiter::LibrarySave) {
        ASSERT_TRUE(writer.open(index));
    }
    if (c.waiter == Waiter::ClientFinalize) {
        served = std::make_unique<Served>();
        ASSERT_EQ(served->request(L"LoadKTP", {{L"KTPPath", ktp.toStdWString()}})[L"Status"], L"0");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VYX_PACK_PAUSE_STEP"), QStringLiteral("3"));
    HeldRun pack({QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp}, env);
    ASSERT_TRUE(pack.waitFor("(removal noted)")) << pack.output().toStdString();
    const QDir pointCloud = QFileInfo(index).dir();
    if (c.stopped) {
        QFile changed(pointCloud.filePath(
            pointCloud.entryList({QStringLiteral("*.vyx")}, QDir::Files).value(0)));
        ASSERT_TRUE(changed.open(QIODevice::Append));
        changed.write("x");
        changed.close();
    }

    std::thread waiting;
    std::map<std::wstring, std::wstring> finalized;
    std::unique_ptr<HeldRun> panoramas;
    switch (c.waiter) {
    case Waiter::LibrarySave:
        ASSERT_TRUE(writer.prepare(Write::ChangedPose));
        waiting = std::thread([&writer] { writer.save(); });
        break;
    case Waiter::ClientFinalize:
        ASSERT_TRUE(writeClientScan(*served));
        waiting = std::thread([&] { finalized = served->request(L"FinalizeScan"); });
        break;
    case Waiter::PanoramaRead:
        ASSERT_TRUE(writeAll(tmp.file(QStringLiteral("trajectory.xml")), "<Camera/>"));
        panoramas = std::make_unique<HeldRun>(
            QStringList{QStringLiteral("-i"), index, QStringLiteral("-vp"),
                        tmp.file(QStringLiteral("trajectory.xml"))},
            QProcessEnvironment::systemEnvironment());
        break;
    }
    const bool waited =
        vyxtest::waitFor([&] { return someoneWaitsFor(pointCloud.absolutePath()); }, 120000);
    pack.goOn();
    const int code = pack.finish();
    if (waiting.joinable())
        waiting.join();
    ASSERT_TRUE(waited) << "nobody waited for the pack";
    EXPECT_EQ(code, c.packCode) << pack.output().toStdString();

    QString said;
    switch (c.waiter) {
    case Waiter::LibrarySave:
        EXPECT_FALSE(writer.saved);
        said = writer.refusal;
        break;
    case Waiter::ClientFinalize:
        EXPECT_EQ(finalized[L"Status"], L"1");
        said = QString::fromStdWString(finalized[L"Reason"]);
        served->exit();
        break;
    case Waiter::PanoramaRead:
        EXPECT_EQ(panoramas->finish(), 7);
        said = panoramas->output();
        EXPECT_TRUE(said.contains(QLatin1String("ERROR: Wrong input: "))) << said.toStdString();
        break;
    }
    EXPECT_TRUE(said.contains(QStringLiteral("packed into its archive ") + zip))
        << said.toStdString();
    EXPECT_FALSE(QFileInfo::exists(index)) << "the index was written back";
    EXPECT_EQ(indexInArchive(), indexText);
}

INSTANTIATE_TEST_SUITE_P(
    Converter, WaiterBesidePack,
    ::testing::Values(
        WaiterCase{"librarySaveAfterTheWholeRemoval", Waiter::LibrarySave, false, 0},
        WaiterCase{"librarySaveAfterARemovalThatStopped", Waiter::LibrarySave, true, 5},
        WaiterCase{"clientScanAfterARemovalThatStopped", Waiter::ClientFinalize, true, 5},
        WaiterCase{"panoramasAfterTheWholeRemoval", Waiter::PanoramaRead, false, 0},
        WaiterCase{"panoramasAfterARemovalThatStopped", Waiter::PanoramaRead, true, 5}),
    vyxtest::CaseName());

// ---- a pack beside another pack of the same project ----

// Two packs of one project at once: the second has found the project before
// the first removes it. It packs nothing then; the archive stays the first's,
// with every scan.
TEST_F(BesideWriters, SecondPackAtOnceLeavesTheFirstsArchive)
{
    const QByteArray indexText = readAll(index);
    HeldPack first(tmp, ktp);
    ASSERT_TRUE(first.waitPacked());
    HeldRun second({QStringLiteral("-d"), QStringLiteral("wup!"), QStringLiteral("-z"),
                    QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp},
                   QProcessEnvironment::systemEnvironment());
    ASSERT_TRUE(second.waitFor("Output file:")) << second.output().toStdString();
    EXPECT_EQ(first.finish(), 0) << first.run.output().toStdString();
    EXPECT_EQ(second.finish(), 4) << second.output().toStdString();
    EXPECT_FALSE(QFileInfo::exists(ktp));
    EXPECT_EQ(indexInArchive(), indexText);
}

// Another run puts an archive of its own at the pack's name while the pack
// is under way: the pack never renames over it, and keeps the project.
TEST_F(BesideWriters, ArchiveWrittenMeanwhileIsNotRenamedOver)
{
    const QByteArray indexText = readAll(index);
    HeldPack pack(tmp, ktp);
    ASSERT_TRUE(pack.waitPacked());
    ASSERT_TRUE(writeAll(zip, "another run's archive"));
    EXPECT_EQ(pack.finish(), 4) << pack.run.output().toStdString();
    EXPECT_EQ(readAll(zip), QByteArray("another run's archive"));
    EXPECT_EQ(readAll(index), indexText);
    EXPECT_TRUE(QFileInfo::exists(ktp));
}

// A removal stopped by a scan file changed since packing leaves the project
// file without its index; the same pack again must not replace the archive,
// the only holder of the scans, with what is left.
TEST_F(BesideWriters, PackAfterAStoppedRemovalKeepsTheArchive)
{
    const QByteArray indexText = readAll(index);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VYX_PACK_PAUSE_STEP"), QStringLiteral("3"));
    const QStringList pack = {QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"),
                              ktp};
    HeldRun first(pack, env);
    ASSERT_TRUE(first.waitFor("paused at pack step")) << first.output().toStdString();
    const QDir pointCloud = QFileInfo(index).dir();
    const QStringList scans = pointCloud.entryList({QStringLiteral("*.vyx")}, QDir::Files);
    ASSERT_FALSE(scans.isEmpty());
    QFile changed(pointCloud.filePath(scans.first()));
    ASSERT_TRUE(changed.open(QIODevice::Append));
    changed.write("x");
    changed.close();
    first.goOn();
    EXPECT_EQ(first.finish(), 5) << first.output().toStdString();
    ASSERT_TRUE(QFileInfo::exists(ktp));
    ASSERT_FALSE(QFileInfo::exists(index));
    const QByteArray archived = readAll(zip);

    const ProgramRun again = runConverter(pack);
    EXPECT_EQ(again.code, 4) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains(QLatin1String("room.vyxx"))) << again.out.toStdString();
    EXPECT_EQ(readAll(zip), archived);
    EXPECT_EQ(indexInArchive(), indexText);
}

INSTANTIATE_TEST_SUITE_P(Converter, PackBesideWriter,
                         ::testing::Values(PackCase{"newScan", Write::NewScan, 4, true},
                                           PackCase{"changedPose", Write::ChangedPose, 0, false}),
                         vyxtest::CaseName());

// ---- a removal noted by a pack that was killed, and what was saved since ----

// How the project is opened next.
enum class Opener
{
    CheckProject, // -p of the project
    Pack,         // -z again
    Library,      // the index read by a program that links the library
    IpcLoad       // LoadKTP of a client of the converter's IPC service
};

struct NoteCase
{
    const char *name;
    Opener opener;
    bool written; // whether the other program saved a scan after the kill
};

class PendingPackNote : public BesideWriters, public ::testing::WithParamInterface<NoteCase>
{
protected:
    // Kills packs at their first steps until one is killed right after it
    // noted its removal, nothing removed yet; the project stays whole.
    void killAfterNote()
    {
        for (int step = 1; step < 10; ++step) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("VYX_PACK_KILL_STEP"), QString::number(step));
            const ProgramRun r = runConverter(
                {QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp}, env);
            ASSERT_EQ(r.code, -2) << r.out.toStdString();
            if (r.out.contains(QLatin1String("(removal noted)")))
                return;
        }
        FAIL() << "no pack step notes its removal";
    }
};

// Completed while the project is as it was packed; once another program
// saved a scan into it, the removal is dropped and the project kept, by every
// opener alike.
TEST_P(PendingPackNote, RemovalCompletesOnlyWhileTheProjectIsAsPacked)
{
    const NoteCase &c = GetParam();
    Writer writer;
    ASSERT_TRUE(writer.open(index));
    killAfterNote();
    ASSERT_TRUE(QFileInfo::exists(ktp));
    ASSERT_TRUE(QFileInfo::exists(zip));
    if (c.written) {
        ASSERT_TRUE(writer.prepare(Write::NewScan));
        writer.save();
        ASSERT_TRUE(writer.saved) << writer.refusal.toStdString();
    }

    bool opened = false;
    QString said;
    switch (c.opener) {
    case Opener::CheckProject: {
        const ProgramRun r = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
        opened = r.code == 0;
        said = r.out;
        break;
    }
    case Opener::Pack: {
        const ProgramRun r = runConverter(
            {QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp});
        EXPECT_EQ(r.code, 0) << r.out.toStdString();
        said = r.out;
        break;
    }
    case Opener::IpcLoad: {
        Served served;
        auto answer = served.request(L"LoadKTP", {{L"KTPPath", ktp.toStdWString()}});
        opened = answer[L"Status"] == L"0";
        // Refused with its reason, and the server goes on.
        said = QString::fromStdWString(answer[L"Reason"]) + QLatin1Char('\n') + served.exit();
        if (!opened) {
            EXPECT_TRUE(said.contains(QLatin1String("was packed"))) << said.toStdString();
        }
        break;
    }
    case Opener::Library: {
        LogCapture log;
        vyx::VYXx reader;
        opened = reader.readXMLFile(index);
        said = log.lines().join(QLatin1Char('\n'));
        break;
    }
    }
    for (const QString &name :
         QDir(tmp.file(QStringLiteral("proj"))).entryList(QDir::Hidden | QDir::Files))
        EXPECT_FALSE(name.contains(QLatin1String(".packed-"))) << name.toStdString();
    expectKept(writer, Write::NewScan);
    if (c.opener == Opener::Pack) {
        // Packed again, with what was saved since.
        EXPECT_FALSE(QFileInfo::exists(ktp));
        EXPECT_EQ(holdsWrite(indexInArchive(), Write::NewScan), c.written);
        return;
    }
    EXPECT_EQ(opened, c.written) << said.toStdString();
    EXPECT_EQ(QFileInfo::exists(ktp), c.written);
    if (c.written) {
        EXPECT_TRUE(said.contains(QLatin1String("changed since it was packed")))
            << said.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Converter, PendingPackNote,
                         ::testing::Values(NoteCase{"checkUnchanged", Opener::CheckProject, false},
                                           NoteCase{"checkWrittenSince", Opener::CheckProject,
                                                    true},
                                           NoteCase{"packUnchanged", Opener::Pack, false},
                                           NoteCase{"packWrittenSince", Opener::Pack, true},
                                           NoteCase{"libraryUnchanged", Opener::Library, false},
                                           NoteCase{"libraryWrittenSince", Opener::Library, true},
                                           NoteCase{"ipcLoadUnchanged", Opener::IpcLoad, false},
                                           NoteCase{"ipcLoadWrittenSince", Opener::IpcLoad, true}),
                         vyxtest::CaseName());

// ---- a conversion replacing the project while another program saves ----

struct ReplaceCase
{
    const char *name;
    Write write;
    int code;        // what the conversion ends with
    const char *why; // what its refusal names
    bool packedAway; // the old project is packed into its archive meanwhile
};

class ReplaceBesideWriter : public BesideWriters, public ::testing::WithParamInterface<ReplaceCase>
{
};

// The conversion is held just before it puts its project in place; the other
// program saves into the old one meanwhile. The conversion then replaces
// nothing and names what was saved.
TEST_P(ReplaceBesideWriter, ChangedProjectIsNotReplaced)
{
    const ReplaceCase &c = GetParam();
    Writer writer;
    ASSERT_TRUE(writer.open(index));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VYX_COMMIT_PAUSE_STEP"), QStringLiteral("1"));
    HeldRun convert(
        {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp}, env);
    ASSERT_TRUE(convert.waitFor("paused at commit step")) << convert.output().toStdString();
    if (c.packedAway) {
        const ProgramRun pack = runConverter(
            {QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp});
        ASSERT_EQ(pack.code, 0) << pack.out.toStdString();
    }
    ASSERT_TRUE(writer.prepare(c.write));
    if (c.write != Write::Nothing) {
        writer.save();
        ASSERT_TRUE(writer.saved) << writer.refusal.toStdString();
    }
    convert.goOn();
    const int code = convert.finish();

    EXPECT_EQ(code, c.code) << convert.output().toStdString();
    EXPECT_TRUE(convert.output().contains(QLatin1String(c.why))) << convert.output().toStdString();
    if (c.write != Write::Nothing)
        expectKept(writer, c.write);
    // A project packed away stays in its archive alone.
    EXPECT_EQ(QFileInfo::exists(ktp), !c.packedAway);
    if (c.packedAway)
        return;
    const ProgramRun check = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
    EXPECT_EQ(check.code, 0) << check.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Converter, ReplaceBesideWriter,
    ::testing::Values(ReplaceCase{"nothingSaved", Write::Nothing, 0, "paused at commit step",
                                  false},
                      ReplaceCase{"scanAdded", Write::NewScan, 9, "scans added: room7", false},
                      ReplaceCase{"poseChanged", Write::ChangedPose, 9, "scans changed:", false},
                      ReplaceCase{"packedAway", Write::Nothing, 9,
                                  "its project was packed into its archive", true}),
    vyxtest::CaseName());

// An external conversion into the place of the project while another program
// saves a scan into it: the scan is kept, in the old project when the
// conversion replaced nothing (and said so), or in the new one when it was
// saved after the conversion was in place.
TEST_F(BesideWriters, ExternalConversionKeepsWhatWasSavedMeanwhile)
{
    Writer writer;
    ASSERT_TRUE(writer.open(index));
    Served served;
    ASSERT_EQ(served.request(L"ExternLoadProject",
                             {{L"ProjectFiles", samplePtx().toStdWString()}})[L"Status"],
              L"0");
    ASSERT_EQ(served.request(L"ExternConvert", {{L"KTPPath", ktp.toStdWString()}})[L"Status"],
              L"0");
    ASSERT_TRUE(writer.prepare(Write::NewScan));
    writer.save();
    const QString said = served.exit();
    expectKept(writer, Write::NewScan);
    if (writer.saved && !said.contains(QLatin1String("room7"))) {
        // Saved into the new project: merged into its index.
        EXPECT_TRUE(holdsWrite(readAll(index), Write::NewScan)) << said.toStdString();
    }
    const ProgramRun check = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
    EXPECT_EQ(check.code, 0) << check.out.toStdString();
}

} // namespace
