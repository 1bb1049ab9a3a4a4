// The converter's virtual-panorama mode, run as a user runs it: a camera
// trajectory written by the test is entered into an index the test made, and
// hostile trajectories must enter nothing they point at.

#include "ProgramRun.h"
#include "ScanFixture.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "foundation/ScanSourceType.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cmath>

#include <gtest/gtest.h>

namespace {

using vyxtest::ProgramRun;

ProgramRun runConverter(const QStringList &args,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return vyxtest::runProgram(
        VYX_CONVERTER_EXE, QStringList{QStringLiteral("-d"), QStringLiteral("wup!")} + args, env);
}

// A project folder with an index whose only scan has id 7 and the name "scan",
// and a trajectory folder with three images beside it.
struct Site
{
    Site()
    {
        QDir(tmp.path()).mkpath(QStringLiteral("project"));
        QDir(tmp.path()).mkpath(QStringLiteral("trajectory/img"));
        const QString scan = tmp.file(QStringLiteral("project/scan.vyx"));
        ok = !vyxtest::writeScan(scan, 2, 1, 16).empty();
        vyx::VYXx index;
        index.createNew(indexPath());
        index.getScanElement(7);
        index.setScanName(7, QStringLiteral("scan"));
        index.setScanFilePath(7, QStringLiteral("scan.vyx"));
        index.setRowColCount(7, 32, 16);
        ok = ok && index.saveXMLFile(indexPath());
        for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
            ok = ok && writeAll(folder() + QStringLiteral("/img/") + QLatin1String(name),
                                QByteArray("image ") + name);
        ok = ok && writeAll(tmp.file(QStringLiteral("outside.jpg")), "not the trajectory's");
    }
    QString indexPath() const { return tmp.file(QStringLiteral("project/project.vyxx")); }
    QString folder() const { return tmp.file(QStringLiteral("trajectory")); }
    QString references() const { return tmp.file(QStringLiteral("project/References")); }
    QStringList copied() const
    {
        return QDir(references()).entryList(QDir::Files | QDir::System, QDir::Name);
    }
    ProgramRun
    insert(const QString &xmlName, const QByteArray &xml,
           const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) const
    {
        const QString path = folder() + QLatin1Char('/') + xmlName;
        if (!writeAll(path, xml))
            return ProgramRun();
        return runConverter({QStringLiteral("-i"), indexPath(), QStringLiteral("-vp"), path}, env);
    }

    TempFolder tmp;
    bool ok = false;
};

QByteArray trajectory(const QByteArray &frames)
{
    return "<?xml version=\"1.0\"?>\n<Camera><CameraTrajectory>" + frames +
           "</CameraTrajectory></Camera>\n";
}

QByteArray frame(const QByteArray &path, const QByteArray &inner = QByteArray())
{
    return "<ImageFrame><Path>" + path + "</Path>" + inner + "</ImageFrame>";
}

void expectMotion(const cv::Mat &m, const std::vector<double> &expected, const char *what)
{
    ASSERT_EQ(m.rows, 4) << what;
    ASSERT_EQ(m.cols, 4) << what;
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m.at<double>(i / 4, i % 4), expected[std::size_t(i)], 1e-9) << what << " " << i;
}

TEST(VirtualPanoramas, TrajectoryFramesBecomeIndexEntries)
{
    Site site;
    ASSERT_TRUE(site.ok);
    const QByteArray frames =
        frame("./img/a.jpg",
              "<Name>first</Name>"
              "<Translation rows=\"3\" cols=\"1\" type=\"double\">1 2 3</Translation>"
              "<Rotation>90</Rotation>") +
        // Nested deeper and without the leading dot, still in document order.
        "<Group>" +
        frame("/img/b.jpg",
              "<Name>scan</Name>"
              "<Quaternion rows=\"4\" cols=\"1\" type=\"double\">0 0 0 1</Quaternion>") +
        "</Group>" +
        "<ImageFrame cluster=\"North\"><Path>./img/c.jpg</Path>"
        "<Quaternion>0 0 0 1</Quaternion></ImageFrame>" +
        // No path: skipped without a trace in the index.
        "<ImageFrame><Name>pathless</Name></ImageFrame>";
    const ProgramRun r = site.insert(QStringLiteral("trajectory.xml"), trajectory(frames));
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Inserted:  3"))) << r.out.toStdString();

    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(site.indexPath()));
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{7, 8, 9, 10}));
    EXPECT_EQ(site.copied(), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
    EXPECT_EQ(readAll(site.references() + QStringLiteral("/b.jpg")), QByteArray("image b.jpg"));

    EXPECT_EQ(index.getScanName(8), QStringLiteral("first"));
    // "scan" was taken before the run; a frame without a name gets one too.
    EXPECT_EQ(index.getScanName(9), QStringLiteral("VirtualScan_9"));
    EXPECT_EQ(index.getScanName(10), QStringLiteral("VirtualScan_10"));
    EXPECT_EQ(index.getScanCluster(8), QStringLiteral("Virtual Scans"));
    EXPECT_EQ(index.getScanCluster(10), QStringLiteral("North"));
    for (qint64 id : {8, 9, 10}) {
        const QStringList refs = index.getReferences(id, 1);
        ASSERT_EQ(refs.size(), 1) << id;
        EXPECT_TRUE(QFileInfo(refs.first()).isFile()) << refs.first().toStdString();
        EXPECT_TRUE(index.getScanFilePath(id).endsWith(index.getScanName(id) + ".vyx")) << id;
    }
    const cv::Mat none;
    // Heading 90 degrees: a turn of -90 degrees about Z.
    expectMotion(index.getScanMotion(8, none), {0, 1, 0, 1, -1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1},
                 "heading");
    expectMotion(index.getScanMotion(9, none), {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                 "quaternion");
    // A quaternion without its size is no quaternion.
    expectMotion(index.getScanMotion(10, none), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                 "unsized quaternion");
}

TEST(VirtualPanoramas, FrameWithoutHeadingFacesBackwards)
{
    Site site;
    ASSERT_TRUE(site.ok);
    const ProgramRun r = site.insert(QStringLiteral("t.xml"), trajectory(frame("./img/a.jpg")));
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(site.indexPath()));
    expectMotion(index.getScanMotion(8, cv::Mat()),
                 {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "no heading");
}

TEST(VirtualPanoramas, NameRepeatedInTheTrajectoryIsTakenOnce)
{
    Site site;
    ASSERT_TRUE(site.ok);
    const ProgramRun r =
        site.insert(QStringLiteral("t.xml"), trajectory(frame("./img/a.jpg", "<Name>twin</Name>") +
                                                        frame("./img/b.jpg", "<Name>twin</Name>")));
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(site.indexPath()));
    EXPECT_EQ(index.getScanName(8), QStringLiteral("twin"));
    EXPECT_EQ(index.getScanName(9), QStringLiteral("VirtualScan_9"));
    EXPECT_NE(index.getScanFilePath(8), index.getScanFilePath(9));
}

TEST(VirtualPanoramas, ImagesOfOneNameInTwoFoldersKeepTheirOwnPhotos)
{
    Site site;
    ASSERT_TRUE(site.ok);
    ASSERT_TRUE(QDir(site.folder()).mkpath(QStringLiteral("left")));
    ASSERT_TRUE(QDir(site.folder()).mkpath(QStringLiteral("right")));
    ASSERT_TRUE(writeAll(site.folder() + QStringLiteral("/left/cam.jpg"), "left photo"));
    ASSERT_TRUE(writeAll(site.folder() + QStringLiteral("/right/cam.jpg"), "right photo"));
    const QByteArray frames =
        frame("./left/cam.jpg") + frame("./right/cam.jpg") + frame("./left/cam.jpg");
    const ProgramRun r = site.insert(QStringLiteral("t.xml"), trajectory(frames));
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(site.indexPath()));
    const auto photoOf = [&](qint64 id) {
        const QStringList refs = index.getReferences(id, 1);
        return refs.size() == 1 ? readAll(refs.first()) : QByteArray();
    };
    EXPECT_EQ(photoOf(8), QByteArray("left photo"));
    EXPECT_EQ(photoOf(9), QByteArray("right photo"));
    // The same image again shares its copy.
    EXPECT_EQ(photoOf(10), QByteArray("left photo"));
    EXPECT_EQ(site.copied().size(), 2) << site.copied().join(' ').toStdString();
}

TEST(VirtualPanoramas, EmptyIndexStartsAtIdZero)
{
    Site site;
    ASSERT_TRUE(site.ok);
    vyx::VYXx empty;
    const QString path = site.tmp.file(QStringLiteral("project/empty.vyxx"));
    empty.createNew(path);
    ASSERT_TRUE(empty.saveXMLFile(path));
    const QString xml = site.folder() + QStringLiteral("/t.xml");
    ASSERT_TRUE(writeAll(xml, trajectory(frame("./img/a.jpg") + frame("./img/b.jpg"))));
    const ProgramRun r = runConverter({QStringLiteral("-i"), path, QStringLiteral("-vp"), xml});
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(path));
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{0, 1}));
}

struct TrajectoryCase
{
    const char *name;
    const char *xmlName;
    QByteArray xml; // %OUT% is replaced by the absolute path of a file beside the trajectory folder
    int code;
    int entered;
};

class HostileTrajectory : public ::testing::TestWithParam<TrajectoryCase>
{
};

TEST_P(HostileTrajectory, EntersOnlyImagesOfItsOwnFolder)
{
    Site site;
    ASSERT_TRUE(site.ok);
    // A folder whose name starts with the trajectory folder's, and a link out.
    ASSERT_TRUE(QDir().mkpath(site.folder() + QStringLiteral("img")));
    ASSERT_TRUE(writeAll(site.folder() + QStringLiteral("img/a.jpg"), "sibling"));
    ASSERT_TRUE(QFile::link(site.tmp.file(QStringLiteral("outside.jpg")),
                            site.folder() + QStringLiteral("/img/link.jpg")));
    const QByteArray before = readAll(site.indexPath());

    QByteArray xml = GetParam().xml;
    xml.replace("%OUT%", site.tmp.file(QStringLiteral("outside.jpg")).toUtf8());
    const ProgramRun r = site.insert(QString::fromUtf8(GetParam().xmlName), xml);
    EXPECT_EQ(r.code, GetParam().code) << r.out.toStdString();

    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(site.indexPath()));
    EXPECT_EQ(index.getScanIDs().size(), 1 + GetParam().entered) << r.out.toStdString();
    if (GetParam().code != 0) {
        EXPECT_EQ(readAll(site.indexPath()), before);
    }
    // Nothing from outside the trajectory's folder is copied in.
    for (const QString &f : site.copied())
        EXPECT_TRUE(readAll(site.references() + QLatin1Char('/') + f).startsWith("image "))
            << f.toStdString();
    for (qint64 id : index.getScanIDs())
        EXPECT_FALSE(index.getScanFilePath(id).contains(QStringLiteral(".."))) << id;
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileTrajectory,
    ::testing::Values(
        TrajectoryCase{"pathUpAndOut", "t.xml", trajectory(frame("./../outside.jpg")), 0, 0},
        TrajectoryCase{"pathDeepUpAndOut", "t.xml", trajectory(frame("./img/../../outside.jpg")), 0,
                       0},
        TrajectoryCase{"pathGluedToASiblingFolder", "t.xml", trajectory(frame("img/a.jpg")), 0, 0},
        TrajectoryCase{"linkOutOfTheFolder", "t.xml", trajectory(frame("./img/link.jpg")), 0, 0},
        TrajectoryCase{"absolutePathOutside", "t.xml", trajectory(frame("/..%OUT%")), 0, 0},
        TrajectoryCase{"imageMissing", "t.xml", trajectory(frame("./img/none.jpg")), 0, 0},
        TrajectoryCase{"pathIsTheFolder", "t.xml", trajectory(frame("./img")), 0, 0},
        TrajectoryCase{
            "oneBadFrameAmongGoodOnes", "t.xml",
            trajectory(frame("./img/a.jpg") + frame("./../outside.jpg") + frame("./img/b.jpg")), 0,
            2},
        TrajectoryCase{"quoteInTheFileName", "it's \"a\" trajectory.xml",
                       trajectory(frame("./img/a.jpg")), 0, 1},
        TrajectoryCase{"queryTextInTheFileName", "t') | doc('y.xml",
                       trajectory(frame("./img/a.jpg")), 0, 1},
        TrajectoryCase{"nameLeavesTheFolder", "t.xml",
                       trajectory(frame("./img/a.jpg", "<Name>../../escaped</Name>")), 0, 1},
        TrajectoryCase{"quaternionOfThreeValues", "t.xml",
                       trajectory(frame("./img/a.jpg", "<Quaternion rows=\"3\" cols=\"1\" "
                                                       "type=\"double\">0 0 1</Quaternion>")),
                       0, 0},
        TrajectoryCase{"shortTranslation", "t.xml",
                       trajectory(frame("./img/a.jpg", "<Translation rows=\"2\" cols=\"1\" "
                                                       "type=\"double\">1 2</Translation>")),
                       0, 0},
        TrajectoryCase{"zeroQuaternion", "t.xml",
                       trajectory(frame("./img/a.jpg", "<Quaternion rows=\"4\" cols=\"1\" "
                                                       "type=\"double\">0 0 0 0</Quaternion>")),
                       0, 0},
        TrajectoryCase{"noFrames", "t.xml", trajectory(QByteArray()), 0, 0},
        TrajectoryCase{"notATrajectory", "t.xml", "<Other><CameraTrajectory/></Other>", 2, 0},
        TrajectoryCase{"notXml", "t.xml", "<Camera><CameraTrajectory>", 2, 0},
        TrajectoryCase{"emptyFile", "t.xml", QByteArray(), 2, 0}),
    vyxtest::CaseName());

TEST(VirtualPanoramas, MissingTrajectoryOrIndexFails)
{
    Site site;
    ASSERT_TRUE(site.ok);
    const QByteArray before = readAll(site.indexPath());
    ProgramRun r = runConverter({QStringLiteral("-i"), site.indexPath(), QStringLiteral("-vp"),
                                 site.folder() + QStringLiteral("/none.xml")});
    EXPECT_EQ(r.code, 2) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("ERROR: XML File for virtual panoramas is missing")));
    EXPECT_EQ(readAll(site.indexPath()), before);

    ASSERT_TRUE(
        writeAll(site.folder() + QStringLiteral("/t.xml"), trajectory(frame("./img/a.jpg"))));
    ASSERT_TRUE(writeAll(site.tmp.file(QStringLiteral("broken.vyxx")), "<no index"));
    r = runConverter({QStringLiteral("-i"), site.tmp.file(QStringLiteral("broken.vyxx")),
                      QStringLiteral("-vp"), site.folder() + QStringLiteral("/t.xml")});
    EXPECT_EQ(r.code, 2) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("ERROR: Failed to read VYXX")));
    EXPECT_FALSE(QFileInfo::exists(site.tmp.file(QStringLiteral("References"))));
}

// ---- the index as the program saves it ----

// Scan 8's file was moved away: reading leaves its entry unmapped, and a new
// panorama must still not take its id.
TEST(VirtualPanoramaIds, PassEveryEntryOfTheFileReadableOrNot)
{
    Site site;
    ASSERT_TRUE(site.ok);
    {
        const QString moved = site.tmp.file(QStringLiteral("project/moved.vyx"));
        ASSERT_FALSE(vyxtest::writeScan(moved, 2, 1, 16).empty());
        vyx::VYXx index(site.indexPath());
        index.setScanName(8, QStringLiteral("moved"));
        index.setScanFilePath(8, QStringLiteral("moved.vyx"));
        index.setRowColCount(8, 32, 16);
        ASSERT_TRUE(index.saveXMLFile());
        ASSERT_TRUE(QFile::rename(moved, moved + QStringLiteral(".away")));
    }
    const ProgramRun r = site.insert(QStringLiteral("t.xml"), trajectory(frame("./img/a.jpg")));
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    const QByteArray text = readAll(site.indexPath());
    EXPECT_EQ(text.count("<Scan id=\"8\""), 1) << text.toStdString();
    EXPECT_EQ(text.count("<Scan id=\"9\""), 1) << text.toStdString();
    // Once its file is back, the moved scan is reached by its id again.
    ASSERT_TRUE(QFile::rename(site.tmp.file(QStringLiteral("project/moved.vyx.away")),
                              site.tmp.file(QStringLiteral("project/moved.vyx"))));
    vyx::VYXx index(site.indexPath());
    EXPECT_EQ(index.getScanName(8), QStringLiteral("moved"));
    EXPECT_TRUE(index.isVirtual(9));
}

// A project file beside the index that lists it, whose export still names
// the ids given (scans removed from the index since).
void projectNaming(const Site &site, const QByteArray &ids)
{
    const QString path = site.tmp.file(QStringLiteral("site.ktp"));
    KtpFileHandler ktp(path);
    ktp.addScanSourcePath(site.indexPath(), SST_VYXX);
    ASSERT_TRUE(ktp.saveXMLFile(path));
    ASSERT_TRUE(QDir().mkpath(ktp.getOrthoFolder()));
    ASSERT_TRUE(writeAll(ktp.getOrthoFolder() + QStringLiteral("/export.zyb"),
                         "<?xml version=\"1.0\"?>\n<ZYB><Elements><Element type=\"CloudExport\">"
                         "<Process><UsedScans>" +
                             ids + " </UsedScans></Process></Element></Elements></ZYB>\n"));
}

// Scans 8 and 9 were removed from the index, the top ids; the project's
// export still names them. The panoramas take ids above them: the export
// would otherwise read a panorama in a removed scan's place.
TEST(VirtualPanoramaIds, PassTheIdsTheProjectsJobsName)
{
    Site site;
    ASSERT_TRUE(site.ok);
    projectNaming(site, "7 8 9");
    const ProgramRun r = site.insert(QStringLiteral("t.xml"),
                                     trajectory(frame("./img/a.jpg") + frame("./img/b.jpg")));
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
    vyx::VYXx index;
    ASSERT_TRUE(index.readXMLFile(site.indexPath()));
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{7, 10, 11}));
}

struct TopIdCase
{
    const char *name;
    const char *id;
    int code;
    const char *said;
};

class VirtualPanoramaTopId : public ::testing::TestWithParam<TopIdCase>
{
};

// An entry already holds the largest id a new scan may take, or one beyond
// (another program's): no id is left above it. The run enters nothing, says
// why, copies no image, and no id wraps around onto another entry.
TEST_P(VirtualPanoramaTopId, LeavesNoIdAndEntersNothing)
{
    Site site;
    ASSERT_TRUE(site.ok);
    {
        QByteArray text = readAll(site.indexPath());
        ASSERT_TRUE(text.contains("id=\"7\""));
        text.replace("id=\"7\"", QByteArray("id=\"") + GetParam().id + "\"");
        ASSERT_TRUE(writeAll(site.indexPath(), text));
    }
    const QByteArray before = readAll(site.indexPath());
    const ProgramRun r = site.insert(QStringLiteral("t.xml"),
                                     trajectory(frame("./img/a.jpg") + frame("./img/b.jpg")));
    EXPECT_EQ(r.code, GetParam().code) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(GetParam().said))) << r.out.toStdString();
    EXPECT_EQ(readAll(site.indexPath()), before);
    EXPECT_TRUE(site.copied().isEmpty()) << site.copied().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ids, VirtualPanoramaTopId,
                         ::testing::Values(TopIdCase{"largestANewScanTakes", "2147483647", 9,
                                                     "no scan id"},
                                           // No id at all: the index is not opened.
                                           TopIdCase{"largest64Bit", "9223372036854775807", 2,
                                                     "scan \"scan\" is stored under the id"}),
                         vyxtest::CaseName());

// A fault as the index is saved is no parse error of the trajectory. A full
// disk before the index is in place leaves the index as it was, and the
// images the run copied go again with it; a folder sync that fails after the
// index was put in place leaves the panoramas in it, with their images, and
// says that they are in it but not safe on the disk.
struct SaveFaultCase
{
    const char *name;
    const char *fault;  // line of the sync-fault control file
    const char *reason; // the system's word for it, in the output
    const char *said;   // what the run says became of the panoramas
    bool entered;       // whether the index holds the panoramas afterwards
};

class VirtualPanoramaSaveFault : public ::testing::TestWithParam<SaveFaultCase>
{
};

// The converter's syncs fail as the control line beside the site says
// ("file ENOSPC", "dir EIO").
QProcessEnvironment syncFaults(const Site &site, const char *fault)
{
    const QString control = site.tmp.file(QStringLiteral("faults"));
    EXPECT_TRUE(writeAll(control, QByteArray(fault) + "\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), vyxtest::besideTests(VYX_SYNC_FAULTS_LIB));
    // In a build with the address sanitizer its runtime no longer comes first.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                   QStringLiteral(":verify_asan_link_order=0"));
    env.insert(QStringLiteral("VYX_TEST_SYNC_FAULTS"), control);
    return env;
}

TEST_P(VirtualPanoramaSaveFault, IsReportedAsSuchAndKeepsImagesOnlyForEntries)
{
    const SaveFaultCase &c = GetParam();
    Site site;
    ASSERT_TRUE(site.ok);
    const QByteArray before = readAll(site.indexPath());
    const ProgramRun r = site.insert(QStringLiteral("t.xml"),
                                     trajectory(frame("./img/a.jpg") + frame("./img/b.jpg")),
                                     syncFaults(site, c.fault));
    EXPECT_EQ(r.code, 9) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(c.reason))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(c.said))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QLatin1String("Not parsable"))) << r.out.toStdString();
    if (c.entered) {
        // The site's scan and the two panoramas.
        EXPECT_EQ(vyx::VYXx(site.indexPath()).getScanIDs().size(), 3);
        EXPECT_EQ(site.copied().size(), 2) << site.copied().join(' ').toStdString();
    } else {
        EXPECT_EQ(readAll(site.indexPath()), before);
        EXPECT_TRUE(site.copied().isEmpty()) << site.copied().join(' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VirtualPanoramaSaveFault,
    ::testing::Values(SaveFaultCase{"diskFullAtTheIndex", "file ENOSPC", "No space left on device",
                                    "no virtual panorama entered", false},
                      SaveFaultCase{"folderSyncFailsAfterTheRename", "dir EIO",
                                    "Input/output error", "were entered into", true}),
    vyxtest::CaseName());

// A run that gives up after copying an image that an entry of the index on
// disk names (another run found the copy and entered it for a panorama of
// its own) leaves the image to that entry; its other copies go.
TEST(VirtualPanoramas, RunThatGivesUpKeepsAnImageAnotherEntryNames)
{
    Site site;
    ASSERT_TRUE(site.ok);
    {
        // The other run's panorama, entered before this run's copy was made.
        vyx::VYXx index(site.indexPath());
        index.getScanElement(8);
        ASSERT_TRUE(index.setVirtualPanorama(8));
        index.setScanName(8, QStringLiteral("other"));
        index.setScanFilePath(8, QStringLiteral("other.vyx"));
        index.addReference(8, site.references() + QStringLiteral("/a.jpg"), 1, true);
        ASSERT_TRUE(index.saveXMLFile());
    }
    ASSERT_TRUE(site.copied().isEmpty());
    const ProgramRun r = site.insert(QStringLiteral("t.xml"),
                                     trajectory(frame("./img/a.jpg") + frame("./img/b.jpg")),
                                     syncFaults(site, "file ENOSPC"));
    EXPECT_EQ(r.code, 9) << r.out.toStdString();
    EXPECT_EQ(site.copied(), QStringList{"a.jpg"});
    EXPECT_EQ(readAll(site.references() + QStringLiteral("/a.jpg")), QByteArray("image a.jpg"));
}

// QDom orders attributes by a hash seeded per process: two programs saving
// one unchanged index must still write the same bytes.
TEST(IndexSave, AnUnchangedIndexIsTheSameBytesFromEveryProcess)
{
    Site site;
    ASSERT_TRUE(site.ok);
    {
        vyx::VYXx index(site.indexPath());
        index.setScanCluster(7, QStringLiteral("North"));
        index.setScanStatus(7, vyx::VYXxBase::ScanRegistered | vyx::VYXxBase::ScanDisabled);
        index.setUpright(7, false);
        index.getScanElement(7).setAttribute(QStringLiteral("datatype"),
                                             QStringLiteral("rectlinear"));
        ASSERT_TRUE(index.saveXMLFile());
    }
    const QByteArray written = readAll(site.indexPath());
    // A trajectory without frames: the program enters nothing and saves.
    for (int run = 0; run < 4; ++run) {
        const ProgramRun r = site.insert(QStringLiteral("empty.xml"), trajectory(QByteArray()));
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        EXPECT_EQ(readAll(site.indexPath()), written) << run;
    }
}

// The program is killed at each step of its index save in turn; each time the
// next look (a check) finds the index before the save or after it, whole,
// and settles what the killed save left beside it, saying so.
TEST(IndexSave, KillAtEveryStepLeavesTheOldIndexOrTheNewWhole)
{
    Site site;
    ASSERT_TRUE(site.ok);
    QByteArray before = readAll(site.indexPath());
    int killed = 0, old = 0, replaced = 0, settled = 0;
    for (int step = 1; step < 16; ++step) {
        SCOPED_TRACE(step);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VYX_INDEX_SAVE_KILL_STEP"), QString::number(step));
        const ProgramRun r =
            site.insert(QStringLiteral("t%1.xml").arg(step), trajectory(frame("./img/a.jpg")), env);
        if (r.code == 0) // the save has fewer steps: all were tried
            break;
        ASSERT_EQ(r.code, -2) << r.out.toStdString();
        ASSERT_TRUE(r.out.contains(QLatin1String("killed at index save step")))
            << r.out.toStdString();
        ++killed;
        const bool leftOver = !QDir(site.tmp.file(QStringLiteral("project")))
                                   .entryList({QStringLiteral("*.tmp")}, QDir::Files)
                                   .isEmpty();

        const ProgramRun check =
            runConverter({QStringLiteral("-i"), site.indexPath(), QStringLiteral("-p")});
        EXPECT_EQ(check.code, 0) << check.out.toStdString();
        if (leftOver) {
            ++settled;
            EXPECT_TRUE(check.out.contains(QLatin1String("cut short"))) << check.out.toStdString();
        }
        EXPECT_TRUE(QDir(site.tmp.file(QStringLiteral("project")))
                        .entryList({QStringLiteral("*.tmp")}, QDir::Files)
                        .isEmpty());
        const QByteArray after = readAll(site.indexPath());
        if (after == before) {
            ++old;
            continue;
        }
        vyx::VYXx index(site.indexPath());
        EXPECT_EQ(index.getScanIDs().size(), before.count("<Scan ") + 1);
        ++replaced;
        before = after;
    }
    EXPECT_GE(killed, 3);
    EXPECT_GT(old, 0);
    EXPECT_GT(replaced, 0);
    EXPECT_GT(settled, 0);
}

// An older save moved the index to its backup and was killed before it
// renamed the new one into place; a half-written temporary file of another
// save lies beside. Settling that can itself be killed at each of its steps:
// the next look still ends with the new index, whole, and nothing left over.
TEST(IndexSave, SettlingKilledAtEveryStepIsDoneByTheNextLook)
{
    Site site;
    ASSERT_TRUE(site.ok);
    const QString project = site.tmp.file(QStringLiteral("project"));
    const QByteArray old = readAll(site.indexPath());
    QByteArray newer = old;
    newer.replace("<Name>scan</Name>", "<Name>renamed</Name>");
    ASSERT_NE(newer, old);
    const auto leave = [&]() {
        QFile::remove(site.indexPath());
        for (const QString &name : QDir(project).entryList({QStringLiteral("*.tmp")}, QDir::Files))
            QFile::remove(project + QLatin1Char('/') + name);
        return writeAll(project + QStringLiteral("/project_0007.bak"), old) &&
               writeAll(project +
                            QStringLiteral("/project{11111111-2222-3333-4444-555555555555}.tmp"),
                        newer) &&
               writeAll(project +
                            QStringLiteral("/project{66666666-7777-8888-9999-000000000000}.tmp"),
                        newer.left(newer.size() / 2));
    };
    bool settled = false;
    int step = 1;
    for (; step < 16 && !settled; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(leave());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VYX_INDEX_SAVE_KILL_STEP"), QString::number(step));
        ProgramRun r =
            runConverter({QStringLiteral("-i"), site.indexPath(), QStringLiteral("-p")}, env);
        settled = r.code == 0;
        if (!settled) {
            ASSERT_EQ(r.code, -2) << r.out.toStdString();
            r = runConverter({QStringLiteral("-i"), site.indexPath(), QStringLiteral("-p")});
            EXPECT_EQ(r.code, 0) << r.out.toStdString();
        }
        EXPECT_EQ(readAll(site.indexPath()), newer);
        EXPECT_TRUE(QDir(project).entryList({QStringLiteral("*.tmp")}, QDir::Files).isEmpty());
    }
    EXPECT_TRUE(settled);
    EXPECT_GT(step, 3) << "settling took fewer steps than there are to kill";
}

} // namespace
