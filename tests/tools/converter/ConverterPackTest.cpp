// Packing a project into its archive and checking projects, through the built
// converter: what a killed or failed run leaves must be the project whole or
// its archive whole, and the next run or check must settle the rest.

#include "ProgramRun.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using vyxtest::ProgramRun;

ProgramRun runConverter(const QStringList &args,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return vyxtest::runProgram(VYX_CONVERTER_EXE, args, env);
}

QProcessEnvironment killedAt(int step)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VYX_PACK_KILL_STEP"), QString::number(step));
    return env;
}

// The two-scan room, made once per test program.
QString samplePtx()
{
    return vyxtest::sampleRoom(VYX_MAKESAMPLE_EXE, {QStringLiteral("60"), QStringLiteral("120")});
}

// The names the archive holds, or empty when it fails its test.
QString archiveListing(const QString &zip)
{
    QProcess test;
    test.start(QStringLiteral("7za"), {QStringLiteral("t"), zip});
    if (!test.waitForFinished(vyxtest::patient(60000)) || test.exitCode() != 0)
        return QString();
    QProcess list;
    list.start(QStringLiteral("7za"), {QStringLiteral("l"), zip});
    if (!list.waitForFinished(vyxtest::patient(60000)) || list.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(list.readAllStandardOutput());
}

class ConverterPack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(samplePtx().isEmpty());
        ktp = tmp.file(QStringLiteral("proj/room.ktp"));
        zip = tmp.file(QStringLiteral("proj/room.zip"));
        const ProgramRun r = runConverter(
            {QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp});
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        project = snapshot(tmp.file(QStringLiteral("proj")));
        ASSERT_TRUE(project.contains(QStringLiteral("room.ktp")));
    }

    ProgramRun pack(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        return runConverter(
            {QStringLiteral("-z"), QStringLiteral("-i"), ktp, QStringLiteral("-o"), ktp}, env);
    }

    // Either the project as it was (with no archive, or one that holds all
    // of it) or its whole archive alone; nothing of a pack left beside.
    // True for the second.
    bool expectProjectOrArchive()
    {
        QMap<QString, QByteArray> now = snapshot(tmp.file(QStringLiteral("proj")));
        for (const QString &name : now.keys())
            EXPECT_FALSE(name.contains(QLatin1String(".packing-")) ||
                         name.contains(QLatin1String(".packed-")))
                << name.toStdString();
        const bool archived = now.remove(QStringLiteral("room.zip")) > 0;
        QString listing;
        if (archived) {
            listing = archiveListing(zip);
            EXPECT_FALSE(listing.isEmpty()) << "the archive fails its test";
            for (const QString &name : project.keys())
                EXPECT_TRUE(listing.contains(name)) << name.toStdString();
        }
        if (now.isEmpty()) {
            EXPECT_TRUE(archived) << "neither the project nor its archive is left";
            return true;
        }
        EXPECT_EQ(now, project) << "the project is not whole";
        return false;
    }

    TempFolder tmp;
    QString ktp, zip;
    QMap<QString, QByteArray> project;
};

// A pack killed at any of its steps, then a check of the project: the
// project is whole or the archive alone holds it, never part of it beside a
// complete archive or a short archive under the final name.
TEST_F(ConverterPack, KillAtEveryStepLeavesTheProjectOrItsWholeArchive)
{
    int killed = 0, kept = 0, packed = 0;
    for (int step = 1; step < 32; ++step) {
        SCOPED_TRACE(step);
        if (step > 1) {
            QDir(tmp.file(QStringLiteral("proj"))).removeRecursively();
            SetUp();
        }
        ProgramRun r = pack(killedAt(step));
        if (r.code == 0) // the pack has fewer steps: all were tried
            break;
        ASSERT_EQ(r.code, -2) << r.out.toStdString();
        ASSERT_TRUE(r.out.contains(QLatin1String("killed at pack step"))) << r.out.toStdString();
        ++killed;

        const ProgramRun check = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
        if (expectProjectOrArchive()) {
            ++packed;
            EXPECT_NE(check.code, 0) << "a packed project passed its check";
            continue;
        }
        ++kept;
        EXPECT_EQ(check.code, 0) << check.out.toStdString();
        // A later pack of the kept project completes it.
        r = pack();
        EXPECT_EQ(r.code, 0) << r.out.toStdString();
        EXPECT_TRUE(expectProjectOrArchive());
    }
    EXPECT_GE(killed, 5);
    EXPECT_GT(kept, 0);
    EXPECT_GT(packed, 0);
}

// Completing a removal that was cut short can itself be cut short: the next
// run still completes it.
TEST_F(ConverterPack, RemovalCutShortTwiceIsCompletedByTheNextRun)
{
    // The archive in place, the removal noted, the first part removed.
    ProgramRun r = pack(killedAt(4));
    ASSERT_EQ(r.code, -2) << r.out.toStdString();
    ASSERT_TRUE(QFileInfo::exists(ktp));
    // Killed again once it has removed a second part.
    r = pack(killedAt(2));
    ASSERT_EQ(r.code, -2) << r.out.toStdString();
    r = pack();
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(expectProjectOrArchive());
}

// A packer killed with its archive half written, and the converter with it,
// as a power cut would: nothing under the archive's name, and the next check
// clears the unfinished archive.
TEST_F(ConverterPack, PackerKilledMidwayLeavesNoArchive)
{
    const QString bin = tmp.file(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString script = bin + QStringLiteral("/7za");
    ASSERT_TRUE(writeAll(script, QStringLiteral("#!/bin/sh\n"
                                                "if [ \"$1\" = a ]; then\n"
                                                "  printf 'PK partial' > \"$4\"\n"
                                                "  kill -9 $PPID\n"
                                                "  exit 1\n"
                                                "fi\n"
                                                "exec '%1' \"$@\"\n")
                                     .arg(QStandardPaths::findExecutable(QStringLiteral("7za")))
                                     .toUtf8()));
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));

    ProgramRun r = pack(env);
    ASSERT_EQ(r.code, -2) << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(zip));
    r = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_FALSE(expectProjectOrArchive());
}

// Adds the file name, made in a folder of its own, to the archive.
bool addToArchive(const TempFolder &tmp, const QString &zip, const QString &name)
{
    const QString folder = tmp.file(QStringLiteral("added"));
    QDir().mkpath(folder);
    if (!writeAll(folder + QLatin1Char('/') + name, "the user's own words\n"))
        return false;
    QProcess add;
    add.setWorkingDirectory(folder);
    add.start(QStringLiteral("7za"), {QStringLiteral("a"), QStringLiteral("-tzip"), zip, name});
    return add.waitForFinished(vyxtest::patient(60000)) && add.exitCode() == 0;
}

// What lies at the archive's name before the pack.
enum class Before
{
    Archive,           // the project's own archive of an earlier pack
    ArchiveWithReadme, // the same, with a file the user added to it
    UserNotes          // a zip of the user's notes, nothing of the project
};

// A pack where an archive lies at its name already: it is replaced only by
// one that holds every scan and every file it holds; a pack never makes a
// project.
struct ArchiveCase
{
    const char *name;
    Before before;
    const char *scans; // what the project at the output is converted from, "" for none
    int code;
    const char *said; // in the output of a refused pack
};

class PackBesideAnArchive : public ConverterPack, public ::testing::WithParamInterface<ArchiveCase>
{
};

TEST_P(PackBesideAnArchive, ReplacesItOnlyWithEveryScanItHolds)
{
    const ArchiveCase &c = GetParam();
    if (c.before == Before::UserNotes) {
        ASSERT_TRUE(addToArchive(tmp, zip, QStringLiteral("notes.txt")));
    } else {
        ASSERT_EQ(pack().code, 0);
        ASSERT_FALSE(QFileInfo::exists(ktp));
    }
    if (c.before == Before::ArchiveWithReadme) {
        ASSERT_TRUE(addToArchive(tmp, zip, QStringLiteral("README.txt")));
    }
    const QByteArray archived = readAll(zip);
    ASSERT_FALSE(archived.isEmpty());

    ProgramRun r;
    if (*c.scans) {
        QStringList convert{QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(),
                            QStringLiteral("-o"), ktp};
        if (c.scans != std::string("all"))
            convert << QStringLiteral("-s") << QLatin1String(c.scans);
        ASSERT_EQ(runConverter(convert).code, 0);
        r = pack();
    } else {
        // The project was packed away: a pack of its place must not make an
        // empty one and pack that over the archive.
        r = runConverter(
            {QStringLiteral("-z"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"), ktp});
    }
    EXPECT_EQ(r.code, c.code) << r.out.toStdString();
    if (c.code == 0) {
        EXPECT_TRUE(expectProjectOrArchive());
        return;
    }
    // Said in the run's last line, with the code's own text.
    EXPECT_TRUE(r.out.contains(QLatin1String("ERROR: Failed to create .zip file: ")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(c.said))) << r.out.toStdString();
    EXPECT_EQ(readAll(zip), archived);
    EXPECT_EQ(QFileInfo::exists(ktp), *c.scans != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Converter, PackBesideAnArchive,
    ::testing::Values(ArchiveCase{"noProjectAtTheOutput", Before::Archive, "", 4,
                                  "no project to pack"},
                      ArchiveCase{"projectWithFewerScans", Before::Archive, "0", 4, "lacks"},
                      ArchiveCase{"projectWithTheSameScans", Before::Archive, "all", 0, ""},
                      ArchiveCase{"fileAddedToTheArchive", Before::ArchiveWithReadme, "all", 4,
                                  "holds README.txt, which a pack"},
                      ArchiveCase{"userNotesAtTheName", Before::UserNotes, "all", 4,
                                  "holds notes.txt, which a pack"}),
    vyxtest::CaseName());

// An archive that replaces the project must hold every scan its index
// names: a scan file kept outside the project's folders (which the check
// passes) is named and nothing is packed.
enum class Outside
{
    AbsolutePath, // the index names the file by its absolute path elsewhere
    RelativePath, // by a relative path that leads out of the project
    LinkInside,   // the file in the project is a link to one elsewhere
    Index         // the project names an index kept elsewhere
};

struct OutsideCase
{
    const char *name;
    Outside how;
};

class PackOfScansOutside : public ConverterPack, public ::testing::WithParamInterface<OutsideCase>
{
};

TEST_P(PackOfScansOutside, IsRefusedNamingThem)
{
    const QDir pointCloud(tmp.file(QStringLiteral("proj/room_PointCloud")));
    const QString elsewhere = tmp.file(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString indexPath = pointCloud.filePath(QStringLiteral("room.vyxx"));
    const QString scan = pointCloud.entryList({QStringLiteral("*.vyx")}, QDir::Files).value(0);
    ASSERT_FALSE(scan.isEmpty());
    const QString moved = elsewhere + QLatin1Char('/') + scan;
    QString named = moved; // what the refusal must name
    QByteArray indexText = readAll(indexPath);
    switch (GetParam().how) {
    case Outside::AbsolutePath:
    case Outside::RelativePath:
    case Outside::LinkInside:
        ASSERT_TRUE(QFile::rename(pointCloud.filePath(scan), moved));
        break;
    case Outside::Index:
        for (const QString &f : pointCloud.entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(pointCloud.filePath(f), elsewhere + QLatin1Char('/') + f));
        named = elsewhere + QStringLiteral("/room.vyxx");
        break;
    }
    const QByteArray inIndex = ">" + scan.toUtf8() + "<";
    switch (GetParam().how) {
    case Outside::AbsolutePath:
        indexText.replace(inIndex, ">" + moved.toUtf8() + "<");
        break;
    case Outside::RelativePath:
        indexText.replace(inIndex, ">../../elsewhere/" + scan.toUtf8() + "<");
        break;
    case Outside::LinkInside:
        ASSERT_TRUE(QFile::link(moved, pointCloud.filePath(scan)));
        break;
    case Outside::Index: {
        QByteArray projectText = readAll(ktp);
        projectText.replace(">room_PointCloud/room.vyxx<", ">../elsewhere/room.vyxx<");
        ASSERT_TRUE(writeAll(ktp, projectText));
        break;
    }
    }
    ASSERT_TRUE(writeAll(indexPath, indexText));
    const ProgramRun check = runConverter({QStringLiteral("-i"), ktp, QStringLiteral("-p")});
    ASSERT_EQ(check.code, 0) << check.out.toStdString();
    const QMap<QString, QByteArray> before = snapshot(tmp.file(QStringLiteral("proj")));

    const ProgramRun r = pack();
    EXPECT_EQ(r.code, 4) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("ERROR: Failed to create .zip file: ")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(named)) << r.out.toStdString();
    EXPECT_EQ(snapshot(tmp.file(QStringLiteral("proj"))), before);
}

INSTANTIATE_TEST_SUITE_P(Converter, PackOfScansOutside,
                         ::testing::Values(OutsideCase{"absolutePath", Outside::AbsolutePath},
                                           OutsideCase{"relativePathLeadingOut",
                                                       Outside::RelativePath},
                                           OutsideCase{"linkToAFileElsewhere", Outside::LinkInside},
                                           OutsideCase{"indexElsewhere", Outside::Index}),
                         vyxtest::CaseName());

// A folder that takes no new entry and gives none up while the object
// lives: a user loses the write permission on it; the superuser, whom
// permissions do not stop, meets an immutable folder.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &folder) : path(QFile::encodeName(folder))
    {
        if (::geteuid() != 0) {
            ::chmod(path.constData(), 0555);
            return;
        }
        fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int attributes = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0) {
            attributes |= FS_IMMUTABLE_FL;
            immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &attributes) == 0;
        }
    }
    ~ReadOnlyFolder()
    {
        if (fd >= 0) {
            int attributes = 0;
            if (immutable && ::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0) {
                attributes &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &attributes);
            }
            ::close(fd);
        } else {
            ::chmod(path.constData(), 0755);
        }
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    // The system's text for a file that cannot be made in the folder; empty
    // when one can (the file system keeps no such folder).
    QString refusal() const
    {
        const QByteArray probe = path + "/.probe";
        const int f = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f < 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        ::close(f);
        ::unlink(probe.constData());
        return QString();
    }

private:
    QByteArray path;
    int fd = -1;
    bool immutable = false;
};

// A write the file system refuses, as the user meets it.
enum class Fault
{
    FullDisk,                // every write into an archive
    ReadOnlyProjectFolder,   // the folder of the project file
    ReadOnlyPointCloudFolder // the folder of the project's scans
};

struct FaultCase
{
    const char *name;
    bool convert; // a conversion into the project, else a pack of it
    Fault fault;
    int code;
    const char *codeText; // the code's own text, which the cause follows
};

class FailedWriteSaysWhy : public ConverterPack, public ::testing::WithParamInterface<FaultCase>
{
};

// The run ends with its code's text and the system's account of the write
// that failed, and the project is as it was.
TEST_P(FailedWriteSaysWhy, InItsLastLine)
{
    const FaultCase &c = GetParam();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::unique_ptr<ReadOnlyFolder> readOnly;
    QString error;
    if (c.fault == Fault::FullDisk) {
        const QString control = tmp.file(QStringLiteral("faults"));
        ASSERT_TRUE(writeAll(control, "zip ENOSPC\n"));
        env.insert(QStringLiteral("LD_PRELOAD"), vyxtest::besideTests(VYX_SYNC_FAULTS_LIB));
        // In a build with the address sanitizer its runtime no longer comes first.
        env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                       QStringLiteral(":verify_asan_link_order=0"));
        env.insert(QStringLiteral("VYX_TEST_SYNC_FAULTS"), control);
        error = QString::fromLocal8Bit(std::strerror(ENOSPC));
    } else {
        readOnly = std::make_unique<ReadOnlyFolder>(tmp.file(
            c.fault == Fault::ReadOnlyProjectFolder ? QStringLiteral("proj")
                                                    : QStringLiteral("proj/room_PointCloud")));
        error = readOnly->refusal();
        if (error.isEmpty())
            GTEST_SKIP() << "this file system keeps no read-only folder for this user";
    }
    const QMap<QString, QByteArray> before = snapshot(tmp.file(QStringLiteral("proj")));
    const ProgramRun r = c.convert ? runConverter({QStringLiteral("-c"), QStringLiteral("-i"),
                                                   samplePtx(), QStringLiteral("-o"), ktp},
                                                  env)
                                   : pack(env);
    readOnly.reset();
    EXPECT_EQ(r.code, c.code) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(c.codeText) + QStringLiteral(": ")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(error)) << error.toStdString() << "\n" << r.out.toStdString();
    EXPECT_EQ(snapshot(tmp.file(QStringLiteral("proj"))), before);
}

INSTANTIATE_TEST_SUITE_P(
    Converter, FailedWriteSaysWhy,
    ::testing::Values(FaultCase{"packOntoAFullDisk", false, Fault::FullDisk, 4,
                                "ERROR: Failed to create .zip file"},
                      FaultCase{"packInAReadOnlyFolder", false, Fault::ReadOnlyProjectFolder, 4,
                                "ERROR: Failed to create .zip file"},
                      FaultCase{"packWithReadOnlyScans", false, Fault::ReadOnlyPointCloudFolder, 4,
                                "ERROR: Failed to create .zip file"},
                      FaultCase{"conversionInAReadOnlyFolder", true, Fault::ReadOnlyProjectFolder,
                                9, "ERROR: Failed to create the output path or - file"}),
    vyxtest::CaseName());

// An import merges its jobs' indexes into the project's at its end; job
// outputs still beside the index mean that merge never happened.
struct LeftoverCase
{
    const char *name;
    const char *file; // beside the project's index
    int code;
};

class ConverterCheckLeftovers : public ::testing::TestWithParam<LeftoverCase>
{
};

// The two-scan room converted into tmp's proj/room.ktp.
void convertRoom(const TempFolder &tmp)
{
    ASSERT_FALSE(samplePtx().isEmpty());
    const ProgramRun r =
        runConverter({QStringLiteral("-c"), QStringLiteral("-i"), samplePtx(), QStringLiteral("-o"),
                      tmp.file(QStringLiteral("proj/room.ktp"))});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
}

TEST_P(ConverterCheckLeftovers, UnmergedImportOutputsFailTheCheck)
{
    TempFolder tmp;
    ASSERT_NO_FATAL_FAILURE(convertRoom(tmp));
    const QString ktp = tmp.file(QStringLiteral("proj/room.ktp"));
    ProgramRun r;
    const QString index = tmp.file(QStringLiteral("proj/room_PointCloud/room.vyxx"));
    const QString file = tmp.file(QStringLiteral("proj/room_PointCloud/") + GetParam().file);
    ASSERT_TRUE(QFile::copy(index, file));
    for (const QString &input : {ktp, index}) {
        SCOPED_TRACE(input.toStdString());
        r = runConverter({QStringLiteral("-i"), input, QStringLiteral("-p")});
        EXPECT_EQ(r.code, GetParam().code) << r.out.toStdString();
        if (GetParam().code != 0) {
            EXPECT_TRUE(r.out.contains(QLatin1String(GetParam().file))) << r.out.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Converter, ConverterCheckLeftovers,
                         ::testing::Values(LeftoverCase{"jobIndex", "4711_0_room.vyxx", 2},
                                           LeftoverCase{"jobFile", "4711_1_room.vyxx.ktxml", 2},
                                           LeftoverCase{"otherIndexCopy", "room_copy.vyxx", 0}),
                         vyxtest::CaseName());

// An index that holds an id no scan may have (written by an older build or
// another program) fails the check of the index and of its project, naming
// the scan, instead of passing with two scans listed under one id.
struct StoredIdCase
{
    const char *name;
    const char *id;
};

class ConverterCheckStoredId : public ::testing::TestWithParam<StoredIdCase>
{
};

TEST_P(ConverterCheckStoredId, FailsNamingTheScan)
{
    TempFolder tmp;
    ASSERT_NO_FATAL_FAILURE(convertRoom(tmp));
    const QString ktp = tmp.file(QStringLiteral("proj/room.ktp"));
    ProgramRun r;
    const QString index = tmp.file(QStringLiteral("proj/room_PointCloud/room.vyxx"));
    QByteArray text = readAll(index);
    const int last = text.lastIndexOf("<Scan id=\"");
    ASSERT_GE(last, 0);
    const int end = text.indexOf('"', last + 10);
    text.replace(last + 10, end - last - 10, GetParam().id);
    const int name = text.indexOf("<Name>", last) + 6;
    const QByteArray scan = text.mid(name, text.indexOf("</Name>", name) - name);
    ASSERT_FALSE(scan.isEmpty());
    ASSERT_TRUE(writeAll(index, text));
    for (const QString &input : {ktp, index}) {
        SCOPED_TRACE(input.toStdString());
        r = runConverter({QStringLiteral("-i"), input, QStringLiteral("-p")});
        EXPECT_EQ(r.code, 2) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("scan \"" + scan + "\" is stored under the id " + GetParam().id))
            << r.out.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Converter, ConverterCheckStoredId,
                         ::testing::Values(StoredIdCase{"oneBeyond", "2147483648"},
                                           StoredIdCase{"twoToThe32", "4294967296"}),
                         vyxtest::CaseName());

} // namespace
