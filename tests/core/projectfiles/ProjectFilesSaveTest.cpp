// An unchanged project or layout saves as the same bytes, in one process and
// in two: users keep projects under version control and compare backups.

#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include "TestSupport.h"
#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/ScanSourceType.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <functional>

namespace {

// Set in the environment of the copies of this program that only re-save.
const char kResaveVariable[] = "VYX_TEST_RESAVE";

// Returns an empty string when the save fails, which the test rejects before it compares bytes.
// Sources and layouts are added in a fixed order, so a save that reorders them shows up as changed
// bytes.
QString makeProject(const TempFolder &dir)
{
    const QString path = dir.file("site.ktp");
    KtpFileHandler ktp(path);
    ktp.setProjectName("Site");
    ktp.setOperator("Surveyor");
    ktp.setProjectType(2);
    ktp.addScanSourcePath(dir.file("scans/site.vyxx"), SST_VYXX);
    ktp.addScanSourcePath("C:/other/drive.vyxx", SST_VYXX);
    ktp.addLayoutReference("Top", dir.file("ortho/Standard_Top.zyb"), true);
    ktp.addLayoutReference("Mine", dir.file("ortho/mine.zyb"), false);
    return ktp.saveXMLFile() ? path : QString();
}

QString makeLayout(const TempFolder &dir)
{
    const QString path = dir.file("ortho/Standard_Top.zyb");
    // The folder is not there in a fresh TempFolder, and the layout is to be written into it.
    QDir().mkpath(dir.file("ortho"));
    ZybFileHandler zyb(path);
    zyb.setProjectReference(dir.file("site.ktp"), true);
    zyb.addScanSource(dir.file("scans/site.vyxx"), SST_VYXX, true);
    zyb.addScanSource("C:/other/drive.vyxx", SST_VYXX, true);
    for (int id = 0; id < 3; ++id) {
        // Scan 1 is stored as not valid, so both states of the flag pass through the re-save.
        zyb.setScanMotion(id, cv::Mat::eye(4, 4, CV_64F), id != 1);
        zyb.setScanName(id, QStringLiteral("scan%1").arg(id));
    }
    for (int layer = 0; layer < 2; ++layer) {
        // Layers must be made in ascending order: asking for the index just past the last layer
        // creates it, and the setters below act on the active layer.
        if (!zyb.setActiveLayer(layer))
            return QString();
        zyb.setLayerType(layer ? 0x100 : 0x1);
        zyb.setSize(2, 1);
        zyb.setTileWidth(0.5);
        zyb.setTileResolution(0.005);
        zyb.setMinMaxValue(-1, 2);
        zyb.setScanRange(30);
        zyb.setScanLowHigh(0.25, 0.75);
        zyb.setBackColor(QColor(255, 0, 0, 128));
        zyb.setMixing(0.5f, 0.25f);
        auto p = [](double x, double y) { return cv::Mat((cv::Mat_<double>(4, 1) << x, y, 0, 1)); };
        // The corners go in as left bottom, right upper, left upper, right bottom. Tile 1 gets a
        // path but no corners.
        zyb.setTileCorners(0, p(0, 0), p(1, 1), p(0, 1), p(1, 0));
        zyb.setTileFilePath(0, "./t0.png", true);
        zyb.setTileFilePath(1, "/abs/t1.png", false);
    }
    zyb.elements = {ElementFactory::getInstance()->createElement(ElementType::Section),
                    ElementFactory::getInstance()->createElement(ElementType::Dist)};
    // An element without flag 0x2 is left out of the file, and these two have to be in it.
    for (const auto &e : zyb.elements)
        e->setFlags(e->getFlags() | 0x2);
    return zyb.saveXMLFile(QString(), false) ? path : QString();
}

// What the desktop does on Ctrl+S with nothing changed: read, write back.
bool resave(const QString &path)
{
    if (path.endsWith(".ktp")) {
        KtpFileHandler ktp(path);
        return ktp.saveXMLFile();
    }
    ZybFileHandler zyb(path);
    // The annotation is parsed before the save, so a parse failure fails the re-save as well.
    return zyb.parseAnnoElements() && zyb.saveXMLFile(QString(), false);
}

// Re-saves path in a copy of this program whose hashes are seeded with seed,
// as a second run of the desktop program would be.
bool resaveInProcess(const QString &path, const QString &seed)
{
    // Starting from the parent's environment keeps the search paths the child may need to load its
    // libraries.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kResaveVariable, path);
    env.insert("QT_HASH_SEED", seed);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The filter limits the child to this suite. The suite name comes from the running test, so
    // this function must be called from inside a test.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=" +
                 QString::fromLatin1(
                     ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                 ".*"});
    // A timeout, a crash and a failed assertion in the child all count as failure; the last shows
    // as a non-zero exit code.
    return child.waitForFinished(vyxtest::patient(60000)) &&
           child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

struct SaveCase
{
    // Used as the test's name and also as the file ending that selects the handler in resave and
    // the matching case in the child.
    const char *name;
    std::function<QString(const TempFolder &)> make;
};

class StableSave : public ::testing::TestWithParam<SaveCase>
{
};

TEST_P(StableSave, UnchangedFileKeepsItsBytes)
{
    // This check must come first: a child that went on to the code below would start children of
    // its own.
    const QByteArray child = qgetenv(kResaveVariable);
    if (!child.isEmpty()) {
        // This run is the second program of the case below.
        if (QString::fromLocal8Bit(child).endsWith(QString::fromLatin1(GetParam().name))) {
            ASSERT_TRUE(resave(QString::fromLocal8Bit(child)));
        }
        return;
    }
    TempFolder dir;
    const QString path = GetParam().make(dir);
    ASSERT_FALSE(path.isEmpty());
    // The bytes to compare with are taken after one re-save, so differences between a file built
    // by setters and one read back do not count.
    ASSERT_TRUE(resave(path));
    const QByteArray first = readAll(path);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_TRUE(resave(path));
    EXPECT_EQ(readAll(path), first) << "a second save in the same program";

    // Two programs whose hash seeds differ, each re-saving its own copy.
    for (const char *seed : {"1", "2"}) {
        // The copy lies in the same folder as the original, so relative paths keep their meaning.
        // The name, such as seed1.ktp, ends as resave and the child's case expect.
        const QString copy = dir.file(QStringLiteral("seed%1.").arg(seed) + GetParam().name);
        ASSERT_TRUE(writeAll(copy, first));
        ASSERT_TRUE(resaveInProcess(copy, seed));
        EXPECT_EQ(readAll(copy), first) << "saved by a program seeded with " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, StableSave,
                         ::testing::Values(SaveCase{"ktp", makeProject},
                                           SaveCase{"zyb", makeLayout}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
