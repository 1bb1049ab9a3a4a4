/*
 * Drives the VYXx scan index through real files in a temporary folder and checks what it reads,
 * writes, backs up and refuses. A typical test puts small .vyx files and an index text on disk,
 * opens or creates the index, changes it through setters, saves, and then compares the getters,
 * the raw bytes and the folder listing. The .vyx files matter because reading leaves out an
 * ordinary scan whose file is missing, so they are written before the index is opened. Most of
 * them hold a single byte; the integrity check is the test that needs scans with real blocks.
 * Tests share no state, since the fixture gives each its own folder.
 */
#include "VYXx.h"
#include "ScanFixture.h"
#include "ScanIds.h"
#include "VYXreader.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using namespace vyx;

namespace {

// Turns by kappa radians about z and shifts by (tx, 0, -1.5). The fixed z shift keeps even
// motion(0, 0) apart from the identity, so a lost motion can't pass for a stored one.
cv::Mat motion(double tx, double kappa)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 0) = std::cos(kappa);
    m.at<double>(0, 1) = -std::sin(kappa);
    m.at<double>(1, 0) = std::sin(kappa);
    m.at<double>(1, 1) = std::cos(kappa);
    m.at<double>(0, 3) = tx;
    m.at<double>(2, 3) = -1.5;
    return m;
}

// Gives the largest absolute difference of two elements. Matrices of different size, such as an
// empty result against a 4x4, give 1e300 and so fail every tolerance used here; cv::norm would
// throw on them instead.
double maxDiff(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size())
        return 1e300;
    return cv::norm(a, b, cv::NORM_INF);
}

// An index file with the given Scan elements below "Scans".
QByteArray indexText(const QString &scans, const QString &rootAttributes = "version=\"1.0\"")
{
    // Both texts go into one arg() call, which fills the places in a single pass, so a percent
    // sign inside the scans text isn't taken for a place marker. Empty root attributes leave a
    // well-formed tag without a version.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE VYXX>\n"
                          "<VYXX %1><Project/><Scans>%2</Scans></VYXX>\n")
        .arg(rootAttributes, scans)
        .toUtf8();
}

} // namespace

// GoogleTest builds a new fixture object for each test, so names such as A.vyxx can be used again
// without one test seeing another's files.
class VYXxFolder : public ::testing::Test
{
protected:
    QString file(const QString &name) const { return dir.file(name); }
    // One byte is enough wherever the file only has to exist. ASSERT needs a void function and
    // leaves just this helper when it fails; the calling test goes on with the failure recorded.
    void touch(const QString &name) { ASSERT_TRUE(writeAll(file(name), "x")); }
    // Sorted by name, so a comparison with an expected list doesn't depend on the order in which
    // the file system returns entries.
    QStringList backups() const
    {
        return QDir(dir.path()).entryList({QStringLiteral("*.bak")}, QDir::Files, QDir::Name);
    }

    TempFolder dir;
};

// The names serve both as file names and as element text, so the path encoding and the XML
// encoding are both exercised.
TEST_F(VYXxFolder, RoundTripKeepsNonAsciiNamesAndValues)
{
    const QStringList names{QStringLiteral("Südhang Ø"), QStringLiteral("東京 scan"),
                            QStringLiteral("Ελλάδα")};
    VYXx index;
    ASSERT_TRUE(index.createNew(file("project.vyxx")));
    for (int i = 0; i < names.size(); ++i) {
        const qint64 id = 10 + i;
        // The file must be there before the index is read back, or the scan would be missing from
        // getScanIDs(). The path setter below gets the bare name and adds the .vyx suffix itself.
        touch(names[i] + ".vyx");
        index.setScanName(id, names[i]);
        index.setScanFilePath(id, names[i]);
        index.setScanMotion(id, motion(i, 0.1 * i));
        index.setRowColCount(id, 100 + i, 200);
        // Setting one coordinate marks the whole group: LT_Y is found after reading although it is
        // not set here, while LT_REFL stays unset.
        index.setDataType(id, LT_X);
        index.setDataType(id, LT_COLOR);
        // The outer blanks are part of the test: the cluster comes back trimmed, as "Gruppe ä".
        index.setScanCluster(id, QStringLiteral("  Gruppe ä "));
        index.setCompression(id, 2.0f);
        index.setPointAccuracy(id, 0.00125);
        index.setScanStatus(id, VYXxBase::ScanRegistered);
    }
    ASSERT_TRUE(index.saveXMLFile());

    const QByteArray text = readAll(file("project.vyxx"));
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE VYXX>\n"));
    EXPECT_TRUE(text.contains(names[1].toUtf8()));

    VYXx back(file("project.vyxx"));
    EXPECT_EQ(back.getScanIDs(), (QList<qint64>{10, 11, 12}));
    EXPECT_EQ(back.getScanNames(), names);
    for (int i = 0; i < names.size(); ++i) {
        const qint64 id = 10 + i;
        EXPECT_EQ(back.getScanFilePath(id), QFileInfo(file(names[i] + ".vyx")).absoluteFilePath());
        // The second argument is the project motion the stored matrix is relative to. This index
        // sets none, so the identity is right. The tolerance allows for the way through decimal
        // text.
        EXPECT_LT(maxDiff(back.getScanMotion(id, cv::Mat::eye(4, 4, CV_64F)), motion(i, 0.1 * i)),
                  1e-12);
        int rows = 0, cols = 0;
        back.getRowColCount(id, rows, cols);
        EXPECT_EQ(rows, 100 + i);
        // No point count was set, so it comes from rows times columns: 20000, 20200 and 20400 for
        // the three scans.
        EXPECT_EQ(back.getPointCount(id), qint64(100 + i) * 200);
        EXPECT_TRUE(back.hasDataType(id, LT_Y)); // the "points" group
        EXPECT_TRUE(back.hasDataType(id, LT_COLOR));
        EXPECT_FALSE(back.hasDataType(id, LT_REFL));
        EXPECT_EQ(back.getScanCluster(id), QStringLiteral("Gruppe ä"));
        EXPECT_DOUBLE_EQ(back.getPointAccuracy(id), 0.00125);
        EXPECT_EQ(back.getScanStatus(id), VYXxBase::ScanRegistered);
    }
    EXPECT_EQ(back.getVersion(), 1.0);
}

TEST_F(VYXxFolder, FailedSaveLeavesTheOldFile)
{
    VYXx index;
    ASSERT_TRUE(index.createNew(file("A.vyxx")));
    ASSERT_TRUE(index.saveXMLFile());
    const QByteArray old = readAll(file("A.vyxx"));
    // Each name has more than 40 characters, so 50 of them need over 2000 bytes and can't fit
    // under the 256-byte limit below.
    for (int i = 0; i < 50; ++i)
        index.setScanName(i, QStringLiteral("a long scan name that makes the file grow %1").arg(i));
    {
        // The limit is confined to this block, because the later save in this test has to succeed
        // without it.
        vyxtest::FileSizeLimit limit(256);
        EXPECT_FALSE(index.saveXMLFile());
    }
    EXPECT_EQ(readAll(file("A.vyxx")), old);
    // Apart from the index nothing may remain: no half-written temporary file, and no backup from
    // the failed attempt. That is why the later save still starts at A_0001.bak.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"A.vyxx"});
    EXPECT_TRUE(index.saveXMLFile()); // and a later save still works
    EXPECT_EQ(backups(), QStringList{"A_0001.bak"});
}

// A new backup gets the highest existing number plus one, and old ones are dropped once there are
// too many. Both steps must look at numbered files of this base name alone.
TEST_F(VYXxFolder, BackupsRotateOnlyThisIndexsOwnFiles)
{
    struct Case
    {
        const char *name;
        QStringList existing;
        // The backup the second save must create; it holds the text of the first save.
        QString expectedNew;
        int expectedCount; // of this index's backups after the save
    };
    // Gives A_0001.bak to A_0012.bak. The save drops the two oldest and adds A_0013.bak, so ten
    // old ones and the new one make 11.
    QStringList twelve;
    for (int i = 1; i <= 12; ++i)
        twelve << QStringLiteral("A_%1.bak").arg(i, 4, 10, QLatin1Char('0'));
    // "pastFourDigits" needs a comparison by number: as text, A_10000 sorts before A_9999 and the
    // next number would come out wrong. In "unnumbered", A_x.bak has no influence on the numbering
    // but is kept and counted, hence 2.
    const Case cases[] = {
        {"twelveOld", twelve, "A_0013.bak", 11},
        {"oneOld", {"A_0007.bak"}, "A_0008.bak", 2},
        {"none", {}, "A_0001.bak", 1},
        {"unnumbered", {"A_x.bak"}, "A_0001.bak", 2},
        {"pastFourDigits", {"A_9999.bak", "A_10000.bak"}, "A_10001.bak", 3},
    };
    for (const Case &c : cases) {
        TempFolder folder;
        const QString path = folder.file("A.vyxx");
        for (const QString &b : c.existing)
            ASSERT_TRUE(writeAll(folder.file(b), "old"));
        // Neighbours that must survive. AB_0050.bak also begins with A, so a match on the bare
        // prefix would take it for this index's own and continue at 51.
        for (const char *other : {"B_0001.bak", "B_0002.bak", "AB_0050.bak"})
            ASSERT_TRUE(writeAll(folder.file(other), "other index"));
        VYXx index;
        ASSERT_TRUE(index.createNew(path));
        // There is no A.vyxx yet, so this save makes no backup. It provides the file that the
        // second save moves aside.
        ASSERT_TRUE(index.saveXMLFile());
        const QByteArray first = readAll(path);
        index.setScanName(1, QStringLiteral("S1"));
        ASSERT_TRUE(index.saveXMLFile()) << c.name;
        EXPECT_EQ(readAll(folder.file(c.expectedNew)), first) << c.name;
        EXPECT_TRUE(readAll(path).contains("S1")) << c.name;
        const QStringList all = QDir(folder.path()).entryList({"*.bak"}, QDir::Files);
        EXPECT_TRUE(all.contains("B_0001.bak") && all.contains("B_0002.bak") &&
                    all.contains("AB_0050.bak"))
            << c.name;
        // The three neighbour files are taken off the count.
        EXPECT_EQ(all.size() - 3, c.expectedCount) << c.name;
        if (c.expectedCount == 11) {
            EXPECT_FALSE(all.contains("A_0001.bak"));
            EXPECT_FALSE(all.contains("A_0002.bak"));
            EXPECT_TRUE(all.contains("A_0003.bak"));
        }
    }
}

// createNew() must leave a file already at that path alone until the save, which then keeps its
// bytes as a backup even though they can't be parsed as an index.
TEST_F(VYXxFolder, AnIndexThatFailsItsCheckIsKeptAsBackup)
{
    ASSERT_TRUE(writeAll(file("A.vyxx"), "not an index <<<"));
    VYXx index;
    ASSERT_TRUE(index.createNew(file("A.vyxx")));
    ASSERT_TRUE(index.saveXMLFile());
    EXPECT_EQ(readAll(file("A_0001.bak")), QByteArray("not an index <<<"));
}

// A read replaces the document only when it succeeds. The index opened first is used for the
// failing reads and must still answer from good.vyxx afterwards.
TEST_F(VYXxFolder, ReadingRefusesNewerVersionsAndKeepsTheDocument)
{
    touch("s.vyx");
    const QString scan =
        "<Scan id=\"1\"><FilePath type=\"vyx\">s.vyx</FilePath><Name>S</Name></Scan>";
    ASSERT_TRUE(writeAll(file("good.vyxx"), indexText(scan)));
    VYXx index(file("good.vyxx"));
    ASSERT_EQ(index.getScanIDs(), QList<qint64>{1});

    // A version above 1.0 is refused, while a root element without any version is accepted.
    const struct
    {
        const char *attributes;
        bool ok;
    } versions[] = {{"version=\"1.1\"", false}, {"version=\"1.0\"", true}, {"", true}};
    for (const auto &v : versions) {
        ASSERT_TRUE(writeAll(file("other.vyxx"), indexText(scan, v.attributes)));
        VYXx probe;
        EXPECT_EQ(probe.readXMLFile(file("other.vyxx")), v.ok) << v.attributes;
    }
    LogCapture log;
    EXPECT_FALSE(index.readXMLFile(file("other.vyxx").replace("other", "missing")));
    ASSERT_TRUE(writeAll(file("other.vyxx"), indexText(scan, "version=\"1.1\"")));
    EXPECT_FALSE(index.readXMLFile(file("other.vyxx")));
    EXPECT_TRUE(log.contains("This File is not supported!"));
    // The tags are never closed, so this fails in the XML parser, before any version could be
    // looked at.
    ASSERT_TRUE(writeAll(file("broken.vyxx"), "<VYXX><Scans>"));
    EXPECT_FALSE(index.readXMLFile(file("broken.vyxx")));
    // The failed reads left the document as it was.
    EXPECT_EQ(index.getPath(), file("good.vyxx"));
    EXPECT_EQ(index.getScanName(1), QStringLiteral("S"));
    EXPECT_EQ(index.getVersion(), 1.0);
}

// One stored id with the expected outcome; the id stays text so that "x1" can be a case too.
struct StoredIdCase
{
    const char *name;
    const char *id; // of the second entry, beside scan 0
    bool opens;
    // Cases that leave this out get an empty string, and the second entry then holds just its path
    // and name.
    const char *child = ""; // more of the second entry
};

// Joins the folder fixture with the parameter interface, so the parameterised test can use file()
// and touch() as well.
class VYXxStoredId : public VYXxFolder, public ::testing::WithParamInterface<StoredIdCase>
{
};

// An id no new scan could take, stored by an older build or another program,
// would be listed as another scan's (2^32 as 0): no opener reads such an
// index, each is told which scan holds it, and a save that meets it on disk
// writes nothing.
TEST_P(VYXxStoredId, IsReadOnlyWithinTheBound)
{
    const StoredIdCase &c = GetParam();
    touch("a.vyx");
    touch("b.vyx");
    const QString scans =
        QStringLiteral("<Scan id=\"0\"><FilePath type=\"vyx\">a.vyx</FilePath><Name>A</Name></Scan>"
                       "<Scan id=\"%1\"><FilePath type=\"vyx\">b.vyx</FilePath><Name>far</Name>"
                       "%2</Scan>")
            .arg(QLatin1String(c.id), QLatin1String(c.child));
    ASSERT_TRUE(writeAll(file("far.vyxx"), indexText(scans)));
    LogCapture log;
    VYXx index;
    EXPECT_EQ(index.readXMLFile(file("far.vyxx")), c.opens);
    if (c.opens) {
        // The accepted id must come back at its full 64-bit value, 4294967296 for the
        // level-of-detail block, and not cut to 0, which is the id of the first scan.
        EXPECT_EQ(index.getScanIDs(), (QList<qint64>{0, QString(c.id).toLongLong()}));
        return;
    }
    EXPECT_TRUE(log.contains("scan \"far\" is stored under the id")) << c.id;
    // The same finding must be available from the path alone, without an index object, and must
    // quote the id as stored.
    EXPECT_TRUE(storedScanIdProblem(file("far.vyxx")).contains(QLatin1String(c.id)));

    // Another program stores the entry into an index read before: the save
    // refuses and leaves the file as that program wrote it.
    ASSERT_TRUE(writeAll(
        file("later.vyxx"),
        indexText(scans.section(QStringLiteral("</Scan>"), 0, 0) + QStringLiteral("</Scan>"))));
    // The file holds scan 0 alone at this point: section() keeps the text up to the first closing
    // tag, and the tag is put back. So this read succeeds for every case.
    VYXx before(file("later.vyxx"));
    ASSERT_EQ(before.getScanIDs(), QList<qint64>{0});
    ASSERT_TRUE(writeAll(file("later.vyxx"), indexText(scans)));
    // Taken after the other program's write, since this is the state the refused save has to
    // preserve.
    const QByteArray written = readAll(file("later.vyxx"));
    before.setScanName(0, QStringLiteral("renamed"));
    EXPECT_FALSE(before.saveXMLFile());
    EXPECT_TRUE(before.saveRefusal().contains(QLatin1String("far")))
        << before.saveRefusal().toStdString();
    EXPECT_EQ(readAll(file("later.vyxx")), written);
}

// The bound is 2^31 - 1: 2147483647 opens, 2147483648 doesn't. "twoToThe32" and
// "levelOfDetailBlock" store the same id, so the LevelOfDetail child alone decides between refusal
// and acceptance.
INSTANTIATE_TEST_SUITE_P(Ids, VYXxStoredId,
                         ::testing::Values(StoredIdCase{"largest", "2147483647", true},
                                           StoredIdCase{"oneBeyond", "2147483648", false},
                                           StoredIdCase{"twoToThe32", "4294967296", false},
                                           StoredIdCase{"negative", "-1", false},
                                           StoredIdCase{"noNumber", "x1", false},
                                           // A level-of-detail set names its blocks
                                           // by their cell keys.
                                           StoredIdCase{"levelOfDetailBlock", "4294967296", true,
                                                        "<LevelOfDetail>3</LevelOfDetail>"}),
                         vyxtest::CaseName());

// Reads hand-written entries with odd but accepted spellings, left-out elements and one id used
// twice, and then checks that a save keeps the entries that couldn't be reached.
TEST_F(VYXxFolder, ScanAttributesAndTextForms)
{
    for (const char *f : {"a.vyx", "b.vyx", "c.vyx", "d.vyx", "e.vyx", "f.vyx", "g.vyx"})
        touch(f);
    const QString identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
    const QString scans =
        "<Scan id=\"1\"><FilePath>a.vyx</FilePath><Motion>" + identity +
        "</Motion></Scan>"
        "<Scan id=\"2\" status=\"NONE \"><FilePath>b.vyx</FilePath><Motion>1 0 0 5 0 1 0 0 0 0 1 0 "
        "0 0 0 1</Motion></Scan>"
        "<Scan id=\"3\" status=\"none\" "
        "enabled=\"false\"><FilePath>c.vyx</FilePath><PointAccuracy>0</PointAccuracy></Scan>"
        "<Scan id=\"4\" status=\"registered\"><FilePath>d.vyx</FilePath><Motion>1 0 0 0 0 1 0 0 0 "
        "0 1 0 0 0 0</Motion>"
        "<RowCount>60000</RowCount><ColCount>50000</ColCount></Scan>"
        "<Scan id=\"5\" status=\"origin\"><FilePath>e.vyx</FilePath><Motion>  1 0 0 2   0 1 0 0 0 "
        "0 1 0 0 0 0 1 </Motion></Scan>"
        "<Scan id=\"6\" status=\"virtual\"><FilePath>missing/never.vyx</FilePath></Scan>"
        "<Scan id=\"7\"><FilePath relative=\"false\">f.vyx</FilePath></Scan>"
        "<Scan id=\"8\"><FilePath relative=\"1\">g.vyx</FilePath></Scan>"
        "<Scan id=\"9\"><FilePath>gone.vyx</FilePath><Name>Gone</Name></Scan>"
        "<Scan id=\"8\"><FilePath relative=\"1\">g.vyx</FilePath><Name>Second 8</Name>"
        "<PointCount>12</PointCount></Scan>"
        "<Scan id=\"10\"><Name>no file path</Name></Scan>";
    ASSERT_TRUE(writeAll(file("i.vyxx"), indexText(scans)));
    VYXx index(file("i.vyxx"));
    // Scan 9 is left out because its file is missing and scan 10 because it has no path. Scan 6
    // has no file either but is virtual, so it stays. Id 8 occurs twice and is listed once.
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Scan 1 has no status attribute and reads as extern. The "NONE " of scan 2 shows that case
    // and outer blanks don't matter, and for scan 3 enabled="false" gives the disabled flag with
    // nothing beside it.
    EXPECT_EQ(index.getScanStatus(1), VYXxBase::ScanExtern);
    EXPECT_EQ(index.getScanStatus(2), VYXxBase::ScanNone);
    EXPECT_EQ(index.getScanStatus(3), VYXxBase::ScanDisabled);
    EXPECT_TRUE(index.isVirtual(6));
    const cv::Mat eye = cv::Mat::eye(4, 4, CV_64F);
    EXPECT_EQ(maxDiff(index.getScanMotion(2, eye), eye), 0.0); // status none: identity
    EXPECT_TRUE(index.getScanMotion(4, eye).empty());          // 15 numbers
    // Runs of blanks between the numbers are skipped. The 16 values are stored row by row, so the
    // fourth one is the x shift.
    EXPECT_EQ(index.getScanMotion(5, eye).at<double>(0, 3), 2.0);
    // A stored accuracy of 0 and a missing one both read as the default 0.001.
    EXPECT_DOUBLE_EQ(index.getPointAccuracy(3), 0.001);
    EXPECT_DOUBLE_EQ(index.getPointAccuracy(1), 0.001);
    // 60000 times 50000 is beyond the 32-bit signed range, so the product has to be formed in 64
    // bits.
    EXPECT_EQ(index.getPointCount(4), 3000000000LL);
    // The later of the two entries with id 8 supplies the values: its explicit count here and its
    // name below.
    EXPECT_EQ(index.getPointCount(8), 12);
    // With relative="false" the path comes back as written, while "1" counts as true and is
    // resolved against the index's folder.
    EXPECT_EQ(index.getScanFilePath(7), QStringLiteral("f.vyx"));
    EXPECT_EQ(index.getScanFilePath(8), QFileInfo(file("g.vyx")).absoluteFilePath());
    EXPECT_EQ(index.getScanName(8), QStringLiteral("Second 8"));
    EXPECT_TRUE(index.isUpright(1));
    index.setUpright(1, false);
    EXPECT_FALSE(index.isUpright(1));

    // The scan whose file is missing is not reachable but is written back.
    ASSERT_TRUE(index.saveXMLFile());
    EXPECT_TRUE(readAll(file("i.vyxx")).contains("<Name>Gone</Name>"));
    EXPECT_TRUE(readAll(file("i.vyxx")).contains("no file path"));
}

TEST_F(VYXxFolder, EntriesAreMadeOnDemandAndSettersWriteTheirTextForms)
{
    VYXx index;
    ASSERT_TRUE(index.createNew(file("n.vyxx")));
    // Even a getter creates the entry for an unknown id, as the next check shows. Asking for the
    // list first would give an empty one.
    EXPECT_TRUE(index.getScanName(7).isEmpty());
    EXPECT_EQ(index.getScanIDs(), QList<qint64>{7});
    EXPECT_FALSE(index.getScanUuid(7).isNull());
    // The id is generated once and stored; a new one per call would make these two differ.
    EXPECT_EQ(index.getScanUuid(7), index.getScanUuid(7));

    index.setScanName(7, QStringLiteral("S1"));
    // An empty path is replaced by one built from the scan name, so the name has to be set first.
    index.setScanFilePath(7, QString());
    EXPECT_TRUE(index.getScanFilePath(7).endsWith("/S1.vyx"));
    // The suffix is recognised in any case and not added twice, while "sub/b" below gets one.
    index.setScanFilePath(7, QStringLiteral("a.VYX"));
    EXPECT_TRUE(index.getScanFilePath(7).endsWith("/a.VYX"));
    index.setScanFilePath(7, QStringLiteral("sub/b"));
    EXPECT_TRUE(index.getScanFilePath(7).endsWith("/sub/b.vyx"));

    index.setPointAccuracy(7, 0.000123456);
    // The text is rounded, so the element doesn't keep all digits of the value that was set.
    EXPECT_EQ(index.getScanElement(7).firstChildElement("PointAccuracy").text(), "0.0001235");
    EXPECT_TRUE(index.addReference(7, file("photo.jpg"), 1, true));
    EXPECT_TRUE(index.addReference(7, QStringLiteral("notes.txt"), 2, false));
    EXPECT_FALSE(index.addReference(7, QString(), 2, false));
    // Both references share one container element. The empty path was refused and adds nothing; -1
    // asks for every type, and 1 for the photo alone.
    EXPECT_EQ(index.getScanElement(7).elementsByTagName("References").size(), 1);
    EXPECT_EQ(index.getReferences(7, -1).size(), 2);
    EXPECT_EQ(index.getReferences(7, 1),
              QStringList{QDir(dir.path()).absolutePath() + "/photo.jpg"});
    EXPECT_EQ(VYXxBase::referenceTypeName(3), "video");
    EXPECT_EQ(VYXxBase::referenceTypeName(9), "misc");

    // One flag word is split over two attributes: the disabled bit goes to "enabled" and the rest
    // to "status". Clearing it removes "enabled" instead of writing "true".
    index.setScanStatus(7, VYXxBase::ScanDisabled | VYXxBase::ScanOrigin);
    EXPECT_EQ(index.getScanElement(7).attribute("status"), "origin");
    EXPECT_EQ(index.getScanElement(7).attribute("enabled"), "false");
    index.setScanStatus(7, 0);
    EXPECT_EQ(index.getScanElement(7).attribute("status"), "none");
    EXPECT_FALSE(index.getScanElement(7).hasAttribute("enabled"));
    // Type 9 is refused, and the scan goes on reporting 1.
    EXPECT_FALSE(index.setDataType(7, 9));
    EXPECT_EQ(index.getScanDataType(7), 1);
}

// A caller gets the same scan motion back as long as it passes the current project motion.
// applyProjectMotion() moves that motion into the scans and resets it to the identity, so m must
// then come back with the identity passed.
TEST_F(VYXxFolder, ScanMotionsAreStoredRelativeToTheProjectMotion)
{
    VYXx index;
    ASSERT_TRUE(index.createNew(file("m.vyxx")));
    const cv::Mat p = motion(100.0, 0.3), m = motion(2.0, -0.2);
    index.setProjectMotion(p);
    EXPECT_FALSE(index.getDocument()
                     .documentElement()
                     .firstChildElement("Project")
                     .firstChildElement("Motion")
                     .isNull());
    // The project motion has to be set before this, because the stored matrix is made relative to
    // it.
    index.setScanMotion(1, m);
    EXPECT_LT(maxDiff(index.getScanMotion(1, index.getProjectMotion()), m), 1e-12);
    index.setScanMotion(2, cv::Mat::eye(4, 4, CV_64F));
    index.setScanStatus(2, 0); // none: no motion of its own
    ASSERT_TRUE(index.applyProjectMotion());
    EXPECT_EQ(maxDiff(index.getProjectMotion(), cv::Mat::eye(4, 4, CV_64F)), 0.0);
    EXPECT_LT(maxDiff(index.getScanMotion(1, cv::Mat::eye(4, 4, CV_64F)), m), 1e-12);
    // A scan with status none must not pick up the project motion when it is applied, so its
    // result is compared exactly.
    EXPECT_EQ(
        maxDiff(index.getScanMotion(2, cv::Mat::eye(4, 4, CV_64F)), cv::Mat::eye(4, 4, CV_64F)),
        0.0);
}

// Runs each index through the check twice: once without opening the scans, which judges the index
// and the kind of its files, and once with opening, which also judges their contents.
TEST_F(VYXxFolder, IntegrityCheck)
{
    ASSERT_FALSE(vyxtest::writeScan(file("good.vyx"), 1, 1, 4).empty());
    touch("bad.vyx");
    // Opening a FIFO for reading blocks until a writer comes: never.
    ASSERT_EQ(::mkfifo(QFile::encodeName(file("fifo.vyx")).constData(), 0600), 0);
    // A folder carries the scan suffix here, so a test for mere existence would accept it.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.vyx"));
    {
        // Cut after its first block: what is left tiles 4 of the 8 rows.
        ASSERT_FALSE(vyxtest::writeScan(file("cut.vyx"), 2, 1, 4).empty());
        VYXReader reader(file("cut.vyx"));
        QList<std::shared_ptr<Chunk>> second;
        // The blocks are 4 rows high, so the second one starts at row 4, column 0. Its file
        // position is where the cut has to go.
        ASSERT_TRUE(reader.searchChunks(CT_RECTLIN, 4, 0, second));
        QFile cut(file("cut.vyx"));
        ASSERT_TRUE(cut.resize(second.first()->FilePos));
    }
    struct Case
    {
        const char *name;
        QString scans;
        bool withoutOpening;
        bool withOpening;
    };
    // "notAScan" and "blocksMissingAtTheEnd" pass until the file is opened. "doubleName" fails
    // either way because of the index itself, so no file can be named for it below.
    const Case cases[] = {
        {"goodScan", "<Scan id=\"1\"><FilePath>good.vyx</FilePath><Name>S1</Name></Scan>", true,
         true},
        {"doubleName",
         "<Scan id=\"1\"><FilePath>good.vyx</FilePath><Name>S1</Name></Scan>"
         "<Scan id=\"2\"><FilePath>good.vyx</FilePath><Name>S1</Name></Scan>",
         false, false},
        {"virtualWithoutFile",
         "<Scan id=\"1\" status=\"virtual\"><FilePath>VirtualPanorama_1.vyx</FilePath></Scan>",
         true, true},
        {"notAScan", "<Scan id=\"1\"><FilePath>bad.vyx</FilePath></Scan>", true, false},
        {"missingFile",
         "<Scan id=\"1\"><FilePath>good.vyx</FilePath><Name>S1</Name></Scan>"
         "<Scan id=\"2\"><FilePath>absent.vyx</FilePath><Name>S2</Name></Scan>",
         false, false},
        {"fifo", "<Scan id=\"1\"><FilePath>fifo.vyx</FilePath></Scan>", false, false},
        {"folder", "<Scan id=\"1\"><FilePath>folder.vyx</FilePath></Scan>", false, false},
        {"blocksMissingAtTheEnd",
         "<Scan id=\"1\"><FilePath>cut.vyx</FilePath><RowCount>8</RowCount>"
         "<ColCount>4</ColCount></Scan>",
         true, false},
        {"countsMatchTheBlocks",
         "<Scan id=\"1\"><FilePath>good.vyx</FilePath><RowCount>4</RowCount>"
         "<ColCount>4</ColCount></Scan>",
         true, true},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeAll(file("c.vyxx"), indexText(c.scans)));
        // A new capture for each case keeps a path logged for an earlier one from satisfying the
        // check below.
        LogCapture log;
        EXPECT_EQ(VYXx::checkFileIntegrity(file("c.vyxx"), false), c.withoutOpening) << c.name;
        EXPECT_EQ(VYXx::checkFileIntegrity(file("c.vyxx"), true), c.withOpening) << c.name;
        // A failure names the file.
        if (!c.withOpening && std::string(c.name) != "doubleName") {
            EXPECT_TRUE(log.contains(dir.path())) << c.name;
        }
    }
    EXPECT_FALSE(VYXx::checkFileIntegrity(file("none.vyxx"), false));
}
