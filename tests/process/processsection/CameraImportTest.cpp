// Camera positions from camera files and position files as virtual scans of
// an open project: poses, names, image paths, count mode, and hostile input
// that must neither escape the project's folders nor delete its files.

#include "ElementStore.h"
#include "OpenProject.h"
#include "PanoTask.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

// Counter-clockwise turn about z by a radians, matching the row-major order in which the stream
// fills the matrix: rotZ(kPi / 2) takes the x axis (1, 0, 0) to (0, 1, 0).
cv::Mat rotZ(double a)
{
    return (cv::Mat_<double>(3, 3) << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0,
            0, 1);
}

// A small project on disk that PanoTask reaches through the OpenProject singleton, since the
// import calls receive just paths and flags. A test writes a camera or position file, runs the
// import, and then looks for the effects in three places: the virtual scans of the model, the
// entries of the index, and the files in the point cloud folder.
class CameraImportTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(dir.file("site/img")));
        ktp = std::make_shared<KtpFileHandler>(dir.file("proj.ktp"));
        // The index file is created inside this folder, so the folder has to exist first.
        ASSERT_TRUE(QDir().mkpath(ktp->getPointCloudFolder()));
        indexPath = ktp->getPointCloudFolder() + "proj.vyxx";
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->createNew(indexPath));
        // A real scan of the project, with its file.
        index->getScanElement(4);
        // Scan 4, named "B" with the file B.vyx, is what the collision cases run into: a frame
        // named "B" repeats its name, and "b" differs from its file name in case alone.
        index->setScanName(4, QStringLiteral("B"));
        index->setScanFilePath(4, QStringLiteral("B.vyx"));
        ASSERT_TRUE(writeAll(ktp->getPointCloudFolder() + "B.vyx", "scan B"));
        store = std::make_shared<ElementStore>();
        registration = std::dynamic_pointer_cast<ElementRegistration>(
            ElementFactory::getInstance()->createElement(ElementType::Registration));
        ASSERT_TRUE(registration);
        store->insert(registration);
        store->addTopLevel(registration);
        // The project is published last, when handler, index and store are all filled in, so the
        // import finds a complete project.
        auto open = OpenProject::getInstance();
        open->setKtpHandler(ktp);
        open->setVYXx(index);
        open->setElementStore(store);
    }

    // The singleton outlives the test. Clearing its pointers keeps the next test from seeing this
    // project, and lets the objects go before the temporary folder does.
    void TearDown() override
    {
        auto open = OpenProject::getInstance();
        open->setElementStore(nullptr);
        open->setVYXx(nullptr);
        open->setKtpHandler(nullptr);
    }

    // Collects the scans below the project's virtual scan transform in the order of its children.
    // VelmoraNames compares them by position with the frames of the file, so that order matters.
    QList<std::shared_ptr<ElementScan>> virtualScans()
    {
        QList<std::shared_ptr<ElementScan>> out;
        auto cluster = OpenProject::getInstance()->getVirtualScansTransform();
        for (const auto &child : cluster->getChildren(ElementType::Scan, false))
            out << std::dynamic_pointer_cast<ElementScan>(child);
        return out;
    }

    // cleanPath drops the trailing slash that the handler's folder carries, so expected paths are
    // built as folder() + "/name".
    QString folder() const { return QDir::cleanPath(ktp->getPointCloudFolder()); }

    // A camera file in site/ with the given frames.
    QString cameraFile(const QString &frames,
                       const QString &head = QStringLiteral(
                           "<!DOCTYPE Camera>\n<Camera version=\"1\"><CameraTrajectory>"),
                       const QString &tail = QStringLiteral("</CameraTrajectory></Camera>"))
    {
        // There is one fixed path, so a second call in the same test replaces the first file. The
        // write is checked with EXPECT because gtest's ASSERT macros need a function returning
        // void.
        const QString path = dir.file("site/camera.xml");
        EXPECT_TRUE(writeAll(path, (head + frames + tail).toUtf8()));
        return path;
    }

    // A null name leaves the Name element out altogether. Name and extra go in unescaped, so they
    // have to be valid XML content. The position 1 2 3 is the one PoseAndImage expects in the last
    // column of the motion.
    static QString frame(const QString &name, const QString &extra = QString())
    {
        const QString n = name.isNull() ? QString() : "<Name>" + name + "</Name>";
        return "<ImageFrame>" + n + "<Translation>1 2 3</Translation>" + extra + "</ImageFrame>";
    }

    // Declared first and therefore destroyed last: the folder is still there while the handler,
    // index and store are torn down.
    TempFolder dir;
    std::shared_ptr<KtpFileHandler> ktp;
    QString indexPath;
    std::shared_ptr<vyx::VYXx> index;
    std::shared_ptr<ElementStore> store;
    std::shared_ptr<ElementRegistration> registration;
};

// One frame: its orientation and image path as the camera file gives them.
struct FrameCase
{
    const char *name;
    const char *extra;
    double heading;    // the expected rotation about z, radians; NaN: identity
    const char *image; // expected, relative to the temporary folder; "" none
};

class VelmoraFrame : public CameraImportTest, public ::testing::WithParamInterface<FrameCase>
{
};

// Follows one frame through the whole import: the returned count, the rotation and position in the
// motion, the background image, the status flags, the output file, and the new entry in the index.
TEST_P(VelmoraFrame, PoseAndImage)
{
    ASSERT_TRUE(writeAll(dir.file("site/img/p1.jpg"), "jpeg"));
    const QString file =
        cameraFile(frame(QStringLiteral("F"), QString::fromUtf8(GetParam().extra)));
    // The second argument asks for the import itself, and with false the frames are merely
    // counted. The third asks for the images to be copied into the project's References folder.
    ASSERT_EQ(PanoTask::parseVelmoraPanoXML(file, true, false), 1);
    const auto scans = virtualScans();
    ASSERT_EQ(scans.size(), 1);
    const cv::Mat M = scans[0]->getMotion();
    // NaN compares unequal even to itself, so the identity marker has to be found with isnan.
    const cv::Mat want =
        std::isnan(GetParam().heading) ? cv::Mat::eye(3, 3, CV_64F) : rotZ(GetParam().heading);
    // The largest difference of a single matrix entry counts. The rotation needs a tolerance
    // because cos(kPi / 2) comes out near 6e-17 instead of 0, while the small whole numbers of the
    // position are compared exactly.
    EXPECT_LT(cv::norm(M(cv::Rect(0, 0, 3, 3)), want, cv::NORM_INF), 1e-12);
    EXPECT_EQ(M.at<double>(0, 3), 1.0);
    EXPECT_EQ(M.at<double>(2, 3), 3.0);
    const QString image = QString::fromUtf8(GetParam().image);
    EXPECT_EQ(scans[0]->getPanoBackgroundImage(),
              image.isEmpty() ? QString() : QDir::cleanPath(dir.file(image)));
    EXPECT_EQ(scans[0]->getRegStatus(), REGSTATUS_VIRTUAL | REGSTATUS_UNIMPORTED);
    EXPECT_EQ(scans[0]->getOutputFile(), folder() + "/F.vyx");
    EXPECT_TRUE(index->getScanIDs().contains(scans[0]->getScanID()));
    EXPECT_EQ(index->getScanName(scans[0]->getScanID()), QStringLiteral("F"));
}

// The expected angles fit heading minus 180 degrees: 90 gives -90, or -kPi / 2, and an unreadable
// heading taken as 0 gives -kPi. Turns by kPi and -kPi differ by rounding alone, so either sign
// passes. A quaternion wins over a Rotation beside it, but an empty one counts as absent. Relative
// paths start at the camera file's folder, so ../outside.jpg leaves site/; that file is never
// written, and its path is expected all the same. A drive path gives no image.
INSTANTIATE_TEST_SUITE_P(
    Frames, VelmoraFrame,
    ::testing::Values(
        FrameCase{"noOrientation", "<Path>./img/p1.jpg</Path>", kPi, "site/img/p1.jpg"},
        FrameCase{"heading90", "<Rotation>90</Rotation><Path>img\\p1.jpg</Path>", -kPi / 2,
                  "site/img/p1.jpg"},
        FrameCase{"unreadableHeading", "<Rotation>north</Rotation>", -kPi, ""},
        FrameCase{"unitQuaternion", "<Quaternion>1 0 0 0</Quaternion><Rotation>90</Rotation>",
                  std::nan(""), ""},
        FrameCase{"emptyQuaternion", "<Quaternion/>", kPi, ""},
        FrameCase{"pathUpwards", "<Path>../outside.jpg</Path>", kPi, "outside.jpg"},
        FrameCase{"drivePath", "<Path>C:\\data\\p1.jpg</Path>", kPi, ""}),
    vyxtest::CaseName());

// A camera file that is not one: nothing is imported.
struct BadFileCase
{
    const char *name;
    const char *text;
};

class VelmoraBadFile : public CameraImportTest, public ::testing::WithParamInterface<BadFileCase>
{
};

// The whole id list is compared, not just its length, so replacing an existing entry would show as
// well as adding one.
TEST_P(VelmoraBadFile, ImportsNothing)
{
    const QString path = dir.file("site/camera.xml");
    ASSERT_TRUE(writeAll(path, GetParam().text));
    const QList<qint64> ids = index->getScanIDs();
    EXPECT_EQ(PanoTask::parseVelmoraPanoXML(path, true, false), 0);
    EXPECT_EQ(index->getScanIDs(), ids);
    EXPECT_TRUE(virtualScans().isEmpty());
}

// The cases without a doctype or a version still hold a frame with a position, so their zero comes
// from the file's head and not from a lack of frames.
INSTANTIATE_TEST_SUITE_P(
    Files, VelmoraBadFile,
    ::testing::Values(BadFileCase{"notXml", "ImageFrame"},
                      BadFileCase{"noDoctype",
                                  "<Camera version=\"1\"><ImageFrame><Translation>1 2 3"
                                  "</Translation></ImageFrame></Camera>"},
                      BadFileCase{"otherDoctype", "<!DOCTYPE Cam><Camera version=\"1\"/>"},
                      BadFileCase{"noVersion",
                                  "<!DOCTYPE Camera><Camera><ImageFrame><Translation>1 2 3"
                                  "</Translation></ImageFrame></Camera>"},
                      BadFileCase{"noFrames", "<!DOCTYPE Camera><Camera version=\"2\"/>"}),
    vyxtest::CaseName());

TEST_F(CameraImportTest, VelmoraFileThatCannotBeOpenedImportsNothing)
{
    EXPECT_EQ(PanoTask::parseVelmoraPanoXML(dir.file("missing.xml"), true, false), 0);
    // A folder exists under its path but cannot be read as a file, which is a different failure
    // from the missing file above.
    EXPECT_EQ(PanoTask::parseVelmoraPanoXML(dir.path(), true, false), 0);
}

struct NamesCase
{
    const char *name;
    QStringList frameNames; // null: no Name element
    QStringList want;       // "V" + n: V_Pano_ with the scan's id
};

class VelmoraNames : public CameraImportTest, public ::testing::WithParamInterface<NamesCase>
{
};

// Duplicate names reduce no count: each frame still becomes a scan, and only the names change.
TEST_P(VelmoraNames, DuplicatesFallBackToDefaultNames)
{
    QString frames;
    for (const QString &n : GetParam().frameNames)
        frames += frame(n);
    ASSERT_EQ(PanoTask::parseVelmoraPanoXML(cameraFile(frames), true, false),
              GetParam().frameNames.size());
    const auto scans = virtualScans();
    ASSERT_EQ(scans.size(), GetParam().want.size());
    for (int i = 0; i < scans.size(); ++i) {
        // The id is not known before the import, so the marker "V" is expanded here from the
        // scan's own id.
        const QString want = GetParam().want[i] == QLatin1String("V")
                                 ? QStringLiteral("V_Pano_%1").arg(scans[i]->getScanID())
                                 : GetParam().want[i];
        EXPECT_EQ(scans[i]->getName(), want);
        // Ids above every scan of the index.
        EXPECT_GT(scans[i]->getScanID(), 4);
    }
}

// One clash costs all frames of the file their names: with A, B2, A even the unique B2 becomes a
// default name, and with A, B the clash is with project scan 4. A missing name is no clash, so in
// the last case just the middle frame gets a default name.
INSTANTIATE_TEST_SUITE_P(
    Names, VelmoraNames,
    ::testing::Values(NamesCase{"distinct", {"A", "C"}, {"A", "C"}},
                      NamesCase{"twiceInFile", {"A", "B2", "A"}, {"V", "V", "V"}},
                      NamesCase{"projectScanName", {"A", "B"}, {"V", "V"}},
                      NamesCase{"none", {QString(), QString()}, {"V", "V"}},
                      NamesCase{"oneMissing", {"A", QString(), "C"}, {"A", "V", "C"}}),
    vyxtest::CaseName());

TEST_F(CameraImportTest, VirtualScanIdsFollowEveryScanOfTheProject)
{
    // A scan of the model above every entry of the index, and a file that
    // the next default name would take.
    auto real = std::make_shared<ElementScan>();
    // This scan is in the store but not in the index, whose highest id is 4. The next free id is
    // therefore 12, but V_Pano_12.vyx already exists, so the import moves on to 13 and leaves that
    // file as it was.
    real->setScanID(11);
    store->insert(real);
    ASSERT_TRUE(writeAll(folder() + "/V_Pano_12.vyx", "someone's file"));
    ASSERT_EQ(PanoTask::parseVelmoraPanoXML(cameraFile(frame(QString())), true, false), 1);
    const auto scans = virtualScans();
    ASSERT_EQ(scans.size(), 1);
    EXPECT_EQ(scans[0]->getScanID(), 13);
    EXPECT_EQ(scans[0]->getName(), QStringLiteral("V_Pano_13"));
    EXPECT_EQ(readAll(folder() + "/V_Pano_12.vyx"), QByteArray("someone's file"));
}

TEST_F(CameraImportTest, HostileNamesStayInsideAndDeleteNothing)
{
    // Files that a name reaching outside the folder, or another entry's
    // file, would hit.
    ASSERT_TRUE(writeAll(dir.file("evil.vyx"), "outside"));
    ASSERT_TRUE(writeAll(dir.file("site/x.vyx"), "outside"));
    // Taken before the camera file is written, so that file is not among the entries compared
    // later.
    const QMap<QString, QByteArray> before = snapshot(dir.path());
    // Two names that climb out of the folder, one that is just the parent folder, one that matches
    // B.vyx except for case, and one with a control character. All five frames are still imported,
    // under file names that fit.
    const QString frames = frame(QStringLiteral("../../evil")) +
                           frame(QStringLiteral("../site/x")) + frame(QStringLiteral("..")) +
                           frame(QStringLiteral("b")) + frame(QStringLiteral("tab\there"));
    ASSERT_EQ(PanoTask::parseVelmoraPanoXML(cameraFile(frames), true, false), 5);
    const QMap<QString, QByteArray> after = snapshot(dir.path());
    // Walks the old entries, so new files are allowed. A deleted file yields an empty value in
    // after and fails against its old content.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    QSet<QString> files;
    for (const auto &scan : virtualScans()) {
        const QFileInfo out(scan->getOutputFile());
        EXPECT_EQ(out.absolutePath(), folder()) << scan->getName().toStdString();
        EXPECT_FALSE(out.fileName().contains(QLatin1Char('\t')));
        // Lower case makes names that differ in case alone count as one file, as they would on a
        // file system that ignores case. Five entries then mean five separate files.
        files.insert(out.fileName().toLower());
    }
    // "b" would be the project scan "B"'s file.
    EXPECT_EQ(files.size(), 5);
    EXPECT_FALSE(files.contains(QStringLiteral("b.vyx")));
}

TEST_F(CameraImportTest, CountModeChangesNothing)
{
    // The third frame has no Translation and is not counted, hence 2 from three frames.
    const QString file = cameraFile(frame(QStringLiteral("A")) + frame(QStringLiteral("C")) +
                                    "<ImageFrame><Name>noPose</Name></ImageFrame>");
    const QList<qint64> ids = index->getScanIDs();
    // Copying is asked for here too, yet without the import no References folder may appear.
    EXPECT_EQ(PanoTask::parseVelmoraPanoXML(file, false, true), 2);
    EXPECT_EQ(index->getScanIDs(), ids);
    EXPECT_TRUE(virtualScans().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder() + "/References"));
}

TEST_F(CameraImportTest, CopiedImagesBecomeTheBackground)
{
    ASSERT_TRUE(writeAll(dir.file("site/img/p1.jpg"), "jpeg"));
    const QString file = cameraFile(frame(QStringLiteral("A"), "<Path>./img/p1.jpg</Path>"));
    ASSERT_EQ(PanoTask::parseVelmoraPanoXML(file, true, true), 1);
    // The copy takes the scan's name and keeps the image's extension: p1.jpg of frame A becomes
    // A.jpg.
    const QString copy = folder() + "/References/A.jpg";
    EXPECT_EQ(virtualScans().value(0)->getPanoBackgroundImage(), copy);
    EXPECT_EQ(readAll(copy), QByteArray("jpeg"));
}

// ------------------------------------------------------------- position files

QString positions(const QString &zone, const QString &lines)
{
    // The data lines of these tests have nine fields and no time value: photo number, east, north,
    // height, roll, pitch, heading and two more. The line of column names has to come before them,
    // or nothing is read.
    return "Project Name: test\nZone: " + zone +
           "\nPhoto\tTime\tEast\tNorth\tHeight\tRoll\tPitch\tHeading\tLat\tLong\n" + lines;
}

class TimmsTest : public CameraImportTest
{
public:
    void SetUp() override
    {
        CameraImportTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(dir.file("pics")));
    }
    // Writes the images and the position file, then runs the import without copying, so
    // backgrounds point into pics/. Images stay in place between calls of one test; a later call
    // with an empty list still finds them.
    int import(const QString &text, const QStringList &images, bool apply = true)
    {
        for (const QString &image : images)
            EXPECT_TRUE(writeAll(dir.file("pics/" + image), "image"));
        EXPECT_TRUE(writeAll(dir.file("positions.txt"), text.toUtf8()));
        return PanoTask::parseTIMMSPanoTXT(dir.file("positions.txt"), dir.file("pics"), apply,
                                           false);
    }
    // The first virtual scan of that name, or null when there is none.
    std::shared_ptr<ElementScan> scanNamed(const QString &name)
    {
        for (const auto &scan : virtualScans())
            if (scan->getName() == name)
                return scan;
        return nullptr;
    }
};

struct AttitudeCase
{
    const char *name;
    const char *angles; // roll pitch heading
    cv::Matx33d R;
};

class TimmsAttitude : public TimmsTest, public ::testing::WithParamInterface<AttitudeCase>
{
};

TEST_P(TimmsAttitude, Rotation)
{
    // Photo 7 has to find pano_0007.jpg, so numbers are matched by value and leading zeros do not
    // count.
    const QString line = QStringLiteral("7 100.5 200.25 30 %1 46.1 7.2\n").arg(GetParam().angles);
    ASSERT_EQ(import(positions("UTM", line), {"pano_0007.jpg"}), 1);
    const auto scan = scanNamed(QStringLiteral("pano_0007"));
    ASSERT_TRUE(scan);
    const cv::Mat M = scan->getMotion();
    EXPECT_LT(cv::norm(M(cv::Rect(0, 0, 3, 3)), cv::Mat(GetParam().R), cv::NORM_INF), 1e-12);
    EXPECT_EQ(M.at<double>(0, 3), 100.5);
    EXPECT_EQ(M.at<double>(1, 3), 200.25);
    EXPECT_EQ(M.at<double>(2, 3), 30.0);
    EXPECT_EQ(scan->getPanoLayerTypes(), 0x1100000);
    EXPECT_EQ(scan->getOutputFile(), folder() + "/pano_0007.vyx");
    EXPECT_EQ(scan->getPanoBackgroundImage(), dir.file("pics/pano_0007.jpg"));
}

// Heading turns clockwise seen from above: the heading90 matrix is rotZ(-kPi / 2) times the level
// one. Roll acts on the photo's own x axis: 180 degrees negates the second and third columns of
// the level matrix and leaves the first.
INSTANTIATE_TEST_SUITE_P(
    Angles, TimmsAttitude,
    ::testing::Values(AttitudeCase{"level", "0 0 0", {0, -1, 0, -1, 0, 0, 0, 0, -1}},
                      AttitudeCase{"heading90", "0 0 90", {-1, 0, 0, 0, 1, 0, 0, 0, -1}},
                      AttitudeCase{"roll180", "180 0 0", {0, 1, 0, -1, 0, 0, 0, 0, 1}}),
    vyxtest::CaseName());

// Meridian convergence of the Swiss grid (EPSG:2056) as PROJ 9 gives it; the
// series the import uses stays within 0.001 degrees of it.
struct ConvergenceCase
{
    const char *name;
    double east, north;
    double degrees;
};

class TimmsConvergence : public TimmsTest, public ::testing::WithParamInterface<ConvergenceCase>
{
};

TEST_P(TimmsConvergence, RotatesTheHeading)
{
    // Fixed notation with three decimals is needed because the default format keeps six
    // significant digits and would turn 2499999 into 2.5e+06.
    const QString line = QStringLiteral("3 %1 %2 400 0 0 0 46 7\n")
                             .arg(GetParam().east, 0, 'f', 3)
                             .arg(GetParam().north, 0, 'f', 3);
    ASSERT_EQ(import(positions("LV95", line), {"p3.jpg"}), 1);
    const cv::Mat M = scanNamed(QStringLiteral("p3"))->getMotion();
    // Level photo: R = Rz(gamma) (0 -1 0; -1 0 0; 0 0 -1).
    const double gamma = std::atan2(M.at<double>(0, 0), -M.at<double>(1, 0)) * 180.0 / kPi;
    // The first column of the level rotation is (sin gamma, -cos gamma, 0), so atan2 of its first
    // entry and its negated second entry returns gamma with its sign. The tolerance covers the
    // 0.001 degrees of the series plus the rounding of the expected values to four decimals.
    EXPECT_NEAR(gamma, GetParam().degrees, 0.0015);
}

INSTANTIATE_TEST_SUITE_P(
    Grid, TimmsConvergence,
    ::testing::Values(ConvergenceCase{"centre", 2600000, 1200000, -0.0007},
                      ConvergenceCase{"justWestOfCentre", 2590000, 1200000, -0.0967},
                      ConvergenceCase{"westOfA100kmLine", 2499999, 1100000, -0.9448},
                      ConvergenceCase{"east", 2683000, 1248000, 0.8025},
                      ConvergenceCase{"farEast", 2750000, 1280000, 1.4585},
                      ConvergenceCase{"southWest", 2520000, 1150000, -0.7622}),
    vyxtest::CaseName());

TEST_F(TimmsTest, OtherZonesHaveNoConvergence)
{
    // These are the farEast coordinates, where the Swiss grid would turn the photo by 1.4585
    // degrees and make the checked entry about 0.025, far above the limit.
    ASSERT_EQ(import(positions("UTM32", "3 2750000 1280000 400 0 0 0 46 7\n"), {"p3.jpg"}), 1);
    const cv::Mat M = scanNamed(QStringLiteral("p3"))->getMotion();
    // Level photo without convergence: the first column is (0, -1, 0).
    EXPECT_LT(std::abs(M.at<double>(0, 0)), 1e-12);
}

TEST_F(TimmsTest, ImagesMatchPhotosByTheirFirstNumber)
{
    const QString lines = QStringLiteral("7 1 2 3 0 0 0 46 7\n"
                                         "8 1 2 3 0 0 0\n"      // seven fields
                                         "9 1 2 x 0 0 0 46 7\n" // not a number
                                         "7 5 5 5 0 0 0 46 7\n" // the first 7 counts
                                         "12\t4 5 6 0 0 0 46 7\n");
    // Four images match: the three of photo 7 and P_12.JPG, whose extension is in capitals. p_8
    // and p_9 have no usable line, none.jpg has no number, and p_7.txt is not an image.
    const QStringList images = {"p_7.jpg", "p_0007.png", "p_7.png",  "p_8.jpg",
                                "p_9.jpg", "P_12.JPG",   "none.jpg", "p_7.txt"};
    EXPECT_EQ(import(positions("LV03", lines), images, false), 4);
    EXPECT_TRUE(virtualScans().isEmpty());
    // No images are passed, because those of the counting call are still in the folder.
    ASSERT_EQ(import(positions("LV03", lines), {}), 4);
    QStringList names;
    for (const auto &scan : virtualScans())
        names << scan->getName();
    // Sorting makes the check independent of the order in which the folder is listed; the capital
    // P comes first.
    names.sort();
    EXPECT_EQ(names, (QStringList{"P_12", "p_0007", "p_7", "p_7_2"}));
    // East is 1 from the first line of photo 7, not 5 from the repeated one. p_7.jpg and p_7.png
    // share a base name, so the second scan becomes p_7_2 with a file of its own.
    EXPECT_EQ(scanNamed(QStringLiteral("p_7"))->getMotion().at<double>(0, 3), 1.0);
    EXPECT_NE(scanNamed(QStringLiteral("p_7"))->getOutputFile(),
              scanNamed(QStringLiteral("p_7_2"))->getOutputFile());
}

TEST_F(TimmsTest, NeverDeletesAFileOfAnotherScan)
{
    // The index's scan "keep" lives in p_7.vyx.
    index->getScanElement(5);
    index->setScanName(5, QStringLiteral("keep"));
    // The scan's name and its file name differ, so the name p_7 is free while p_7.vyx is taken.
    // Checking names alone would miss the clash; the new scan has to move to p_7_2.vyx.
    index->setScanFilePath(5, QStringLiteral("p_7.vyx"));
    ASSERT_TRUE(writeAll(folder() + "/p_7.vyx", "keep me"));
    ASSERT_EQ(import(positions("UTM", "7 1 2 3 0 0 0 46 7\n"), {"p_7.jpg"}), 1);
    EXPECT_EQ(readAll(folder() + "/p_7.vyx"), QByteArray("keep me"));
    EXPECT_EQ(virtualScans().value(0)->getOutputFile(), folder() + "/p_7_2.vyx");
}

TEST_F(TimmsTest, InputWithoutPositionsImportsNothing)
{
    // Three fields are too few for a position, although p1.jpg matches the photo number.
    EXPECT_EQ(import(positions("UTM", "1 2 3\n"), {"p1.jpg"}), 0);
    // The data line is complete and has its image, so the zero comes from the missing line of
    // column names.
    EXPECT_EQ(import("no column line at all\n7 1 2 3 0 0 0 46 7\n", {"p7.jpg"}), 0);
    EXPECT_EQ(PanoTask::parseTIMMSPanoTXT(dir.file("missing.txt"), dir.file("pics"), true, false),
              0);
    EXPECT_EQ(PanoTask::parseTIMMSPanoTXT(QString(), dir.file("pics"), true, false), 0);
    EXPECT_TRUE(virtualScans().isEmpty());
}

TEST_F(TimmsTest, TakesAtMostTenThousandAndOneImages)
{
    QString lines;
    QStringList images;
    // Photos 0 to 10002 each have a line and an image, two more than the limit, so the expected
    // 10001 comes from the cap and not from missing matches.
    for (int i = 0; i < 10003; ++i) {
        lines += QStringLiteral("%1 1 2 3 0 0 0 46 7\n").arg(i);
        images << QStringLiteral("i%1.jpg").arg(i);
    }
    // Counting is enough to show the limit and spares the test creating thousands of scans.
    EXPECT_EQ(import(positions("UTM", lines), images, false), 10001);
}

} // namespace
