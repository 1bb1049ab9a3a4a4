// The update check's core: package list, archive hash and unpacking.

#include "UpdateChecker.h"
#include "LoopbackHttpServer.h"
#include "NetworkDownloader.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

struct ListCase
{
    const char *name;
    const char *list;
    UpdateChecker::State state;
    const char *text; // new-version text, when New
};

class PackageList : public ::testing::TestWithParam<ListCase>
{
};

// The installed program is version 3.0, revision 4.0 in every case. evaluate() returns the state
// and fills release by reference.
TEST_P(PackageList, AgainstVersion3Revision4)
{
    const ListCase &c = GetParam();
    UpdateChecker::Release release;
    EXPECT_EQ(
        UpdateChecker::evaluate(QByteArray(c.list), QStringLiteral("Mireveld"), 3.0, 4.0, release),
        c.state);
    // Only a New result is asked for its text and address; the other cases leave the text empty,
    // and one of their lists has no url at all.
    if (c.state == UpdateChecker::State::New) {
        EXPECT_EQ(UpdateChecker::newVersionText(release), QString::fromLatin1(c.text));
        EXPECT_EQ(release.url, QStringLiteral("https://u.invalid/a.zip"));
    }
}

// Version decides before revision: 3.5 revision 1 is newer than 3.0 revision 4, while 2.9 revision
// 40 is not. Revisions compare as numbers, since 16 would sort before 4 as text. In the first list
// an entry of another application, with version 9, stands ahead and has to be passed over. A list
// without a usable entry is Failed, not UpToDate, so a broken list is never reported as "no
// update".
INSTANTIATE_TEST_SUITE_P(
    Lists, PackageList,
    ::testing::Values(
        ListCase{"newerRevision",
                 "<ZYB><Packages application=\"Other\" version=\"9\" revision=\"0\" url=\"x\"/>"
                 "<Packages application=\"Mireveld\" version=\"3.0\" revision=\"16\" "
                 "url=\"https://u.invalid/a.zip\" sha256=\"ab\"><Extra/></Packages></ZYB>",
                 UpdateChecker::State::New, "New Version 3 Revision 16 available!"},
        ListCase{"newerVersion",
                 "<ZYB><Packages application=\"Mireveld\" version=\"3.5\" revision=\"1\" "
                 "url=\"https://u.invalid/a.zip\"/></ZYB>",
                 UpdateChecker::State::New, "New Version 3.5 Revision 1 available!"},
        ListCase{"sameRevision",
                 "<ZYB><Packages application=\"Mireveld\" version=\"3.0\" revision=\"4\" "
                 "url=\"https://u.invalid/a.zip\"/></ZYB>",
                 UpdateChecker::State::UpToDate, ""},
        ListCase{"olderVersionNewerRevision",
                 "<ZYB><Packages application=\"Mireveld\" version=\"2.9\" revision=\"40\" "
                 "url=\"https://u.invalid/a.zip\"/></ZYB>",
                 UpdateChecker::State::UpToDate, ""},
        ListCase{"noEntryForTheApplication",
                 "<ZYB><Packages application=\"Other\" version=\"9\" revision=\"0\" "
                 "url=\"x\"/></ZYB>",
                 UpdateChecker::State::Failed, ""},
        ListCase{"urlMissing",
                 "<ZYB><Packages application=\"Mireveld\" version=\"4\" revision=\"0\"/></ZYB>",
                 UpdateChecker::State::Failed, ""},
        ListCase{"notXml", "<ZYB><Packages", UpdateChecker::State::Failed, ""},
        ListCase{"empty", "", UpdateChecker::State::Failed, ""}),
    vyxtest::CaseName());

struct HostCase
{
    const char *name;
    const char *host;
    bool valid;
};

class ProxyHost : public ::testing::TestWithParam<HostCase>
{
};

TEST_P(ProxyHost, FourDottedDigitGroups)
{
    EXPECT_EQ(UpdateChecker::isValidProxyHost(QString::fromLatin1(GetParam().host)),
              GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ProxyHost,
                         ::testing::Values(HostCase{"fourGroups", "192.168.0.1", true},
                                           HostCase{"threeGroups", "192.168.0", false},
                                           HostCase{"letterAfter", "192.168.0.1a", false},
                                           HostCase{"letterForDot", "192.168a0.1", false},
                                           HostCase{"fourDigits", "1921.168.0.1", false}),
                         vyxtest::CaseName());

struct ArchiveCase
{
    const char *name;
    // When false, the list announces a hash that differs from the real one in its first digit.
    bool goodHash;
};

class UpdateArchive : public ::testing::TestWithParam<ArchiveCase>
{
};

// Follows an update from end to end: a zip is made with 7za, served with its list over loopback,
// found through evaluate(), downloaded, checked against the hash and only then unpacked. 7za has
// to be installed where QProcess can find it.
TEST_P(UpdateArchive, ListThenArchiveCheckedBeforeUnpacking)
{
    // The loopback server has to be reached directly, so proxy use is turned off before the
    // downloader is made.
    ConfigFileHandler::getInstance()->setInt(QStringLiteral("ProxyUse"), 0);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString payload = dir.filePath(QStringLiteral("setup.txt"));
    ASSERT_TRUE(ktdefs::writeFileByteArray(payload, "installer"));
    const QString zip = dir.filePath(QStringLiteral("release.zip"));
    QProcess zipper;
    zipper.start(QStringLiteral("7za"),
                 {QStringLiteral("a"), QStringLiteral("-tzip"), zip, payload});
    // False when 7za could not be started or runs longer than 30 seconds; the exit code below
    // means something only once the process has finished.
    ASSERT_TRUE(zipper.waitForFinished(30000));
    ASSERT_EQ(zipper.exitCode(), 0);
    const QByteArray archive = ktdefs::readFileByteArray(zip);
    QByteArray hash = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    // A '0' becomes '1' and any other digit becomes '0', so the hash always changes yet stays 64
    // hex digits: it is refused for its value, not its form.
    if (!GetParam().goodHash)
        hash[0] = hash[0] == '0' ? '1' : '0';

    LoopbackHttpServer server;
    server.serveFile("/release.zip", archive);
    // The list holds the archive's full address, which only the running server can give, so it is
    // put together after the server exists.
    server.serveFile(
        "/packages.xml",
        "<ZYB><Packages application=\"Mireveld\" version=\"3\" revision=\"16\" url=\"" +
            server.url(QStringLiteral("/release.zip")).toLatin1() + "\" sha256=\"" + hash +
            "\"/></ZYB>");
    NetworkDownloader downloader;
    const QByteArray list = downloader.getFile(server.url(QStringLiteral("/packages.xml")), 5000);
    UpdateChecker::Release release;
    // An assertion, because the download below uses the address that evaluate() took from the
    // list.
    ASSERT_EQ(UpdateChecker::evaluate(list, QStringLiteral("Mireveld"), 3.0, 4.0, release),
              UpdateChecker::State::New);
    const QByteArray got = downloader.getFile(release.url, 5000);
    // With the bytes known to be equal, a failing hash check can't be blamed on the transfer. It
    // also allows unpacking the zip on disk in place of the downloaded copy.
    ASSERT_EQ(got, archive);
    EXPECT_EQ(UpdateChecker::verifyArchive(got, release.sha256), GetParam().goodHash);
    if (!GetParam().goodHash)
        return;
    // Returns the folder that holds the extracted files, or an empty string on failure.
    const QString folder = UpdateChecker::unpack(zip, dir.filePath(QStringLiteral("out")), 30000);
    ASSERT_FALSE(folder.isEmpty());
    // 7za stores a file given by its full path under its bare name, so setup.txt lies directly in
    // the folder.
    EXPECT_EQ(ktdefs::readFileByteArray(folder + QStringLiteral("/setup.txt")),
              QByteArray("installer"));
    // Neither the group nor others may read the folder of the unpacked installer.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

INSTANTIATE_TEST_SUITE_P(Hashes, UpdateArchive,
                         ::testing::Values(ArchiveCase{"good", true}, ArchiveCase{"bad", false}),
                         vyxtest::CaseName());

TEST(UpdateUnpack, BrokenArchiveLeavesNoFolder)
{
    QTemporaryDir dir;
    const QString zip = dir.filePath(QStringLiteral("broken.zip"));
    // Begins with the letters of a zip signature, but no archive follows.
    ASSERT_TRUE(ktdefs::writeFileByteArray(zip, "PK not really"));
    const QString out = dir.filePath(QStringLiteral("out"));
    EXPECT_TRUE(UpdateChecker::unpack(zip, out, 30000).isEmpty());
    // entryList() is also empty when out was never created, so the check holds whether unpack()
    // makes no folder or removes the one it made.
    EXPECT_TRUE(QDir(out).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    // Without an expected hash the archive is refused rather than passed unchecked.
    EXPECT_FALSE(UpdateChecker::verifyArchive("x", QByteArray()));
}

// The archive is a good one, so the time limit is the only reason left for unpack() to fail.
TEST(UpdateUnpack, ExtractionPastItsTimeIsEndedAndLeavesNoFolder)
{
    QTemporaryDir dir;
    const QString payload = dir.filePath(QStringLiteral("setup.txt"));
    ASSERT_TRUE(ktdefs::writeFileByteArray(payload, "installer"));
    const QString zip = dir.filePath(QStringLiteral("release.zip"));
    QProcess zipper;
    zipper.start(QStringLiteral("7za"),
                 {QStringLiteral("a"), QStringLiteral("-tzip"), zip, payload});
    ASSERT_TRUE(zipper.waitForFinished(30000));
    ASSERT_EQ(zipper.exitCode(), 0);
    const QString out = dir.filePath(QStringLiteral("out"));
    // No time at all: 7za is still starting when the wait is over.
    EXPECT_TRUE(UpdateChecker::unpack(zip, out, 0).isEmpty());
    // Ending 7za early must not leave a half-filled folder behind.
    EXPECT_TRUE(QDir(out).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
