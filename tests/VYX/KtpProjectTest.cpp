/*
 * Creates and renames .ktp projects as real files in temporary folders and checks what ends up on
 * disk. makeProject builds the project "P" that a rename or a second creation starts from. The
 * results are then read in two ways: through KtpFileHandler and ZybFileHandler, which give
 * absolute paths, and as raw XML, which holds the relative ones. The refusal suites compare the
 * folder before and after the call, so a call that fails must also leave the files as they were. A
 * last test checks what an element prints about its index and project files.
 */
#include "KtpProject.h"

#include "VYXx.h"
#include "elements/Elements.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include "TestSupport.h"
#include "foundation/ScanSourceType.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <functional>

using vyx::KtpProject;

namespace {

// The parent folders are made first, so a case can drop a file into a folder that is not there
// yet, as "N_Results/x" does, and get the folder along with it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeAll(path, bytes);
}

// Reads the entries straight from the XML instead of through KtpFileHandler, because the handler
// resolves paths. Each entry becomes "type|text", for example
// "Vyxx|Site.A_PointCloud/Site.A.vyxx", so one comparison covers the type, the stored relative
// path, the order and the number of entries.
QStringList sourceTexts(const QString &ktp)
{
    QStringList texts;
    const QDomNodeList files = readXml(ktp).elementsByTagName("SourceFile");
    for (int i = 0; i < files.size(); ++i) {
        const QDomElement e = files.item(i).toElement();
        texts << e.attribute("type") + "|" + e.text();
    }
    return texts;
}

// The smallest layout the tests need: a reference back to the project file, relative to the
// layout's own folder, and one layer whose projection the view filter can pick by.
QString layoutText(const QString &ktpRef, const QString &projection)
{
    return QString("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ZYB version=\"3.3\"><Project>"
                   "<FilePath type=\"ktp\">%1</FilePath></Project><Layer id=\"0\" type=\"layout\" "
                   "projection=\"%2\"/></ZYB>\n")
        .arg(ktpRef, projection);
}

// A project "P" as the converter leaves it: folders, index with a
// registration report, two layouts in the orthophoto folder and references
// to them, one of them stored elsewhere.
void makeProject(const QString &dir)
{
    // ASSERT_TRUE leaves only the function it stands in, and that function must return void. A
    // test that calls makeProject therefore runs on after a failure here, and its own checks fail
    // as well.
    const QString ktp = dir + "/P.ktp";
    ASSERT_TRUE(KtpProject::createKtpProject(ktp, 0));
    const QString index = dir + "/P_PointCloud/P.vyxx";
    vyx::VYXx vyxx(index);
    QDomDocument &doc = vyxx.getDocument();
    QDomElement registration = doc.createElement("Registration");
    QDomElement process = doc.createElement("Process");
    QDomElement file = doc.createElement("FilePath");
    file.setAttribute("type", "pdf");
    // The path is relative to the folder of the index, hence the step up out of P_PointCloud. The
    // 3 in the name and the type attribute are there to be noticed: the rename test expects a
    // report path ending in 0 and no type.
    file.appendChild(doc.createTextNode("../P_Results/Documentation/RegistrationReport_3.pdf"));
    process.appendChild(file);
    registration.appendChild(process);
    doc.documentElement().appendChild(registration);
    ASSERT_TRUE(vyxx.saveXMLFile());

    ASSERT_TRUE(writeFile(dir + "/P_Results/Orthophotos/top.zyb",
                          layoutText("../../P.ktp", "top").toUtf8()));
    ASSERT_TRUE(writeFile(dir + "/P_Results/Orthophotos/front.zyb",
                          layoutText("../../P.ktp", "front").toUtf8()));
    // Lies among the layouts but is not XML. A rename has to carry it along byte for byte and
    // still succeed.
    ASSERT_TRUE(writeFile(dir + "/P_Results/Orthophotos/broken.zyb", "not a layout"));
    KtpFileHandler h(ktp);
    // Differs from the file name "P" on purpose of the checks: creating over the project must keep
    // this name, while renaming must replace it.
    h.setProjectName("Old name");
    h.setOperator("Ann");
    ASSERT_TRUE(h.addLayoutReference("Top", dir + "/P_Results/Orthophotos/top.zyb", true));
    // Nothing is written at this path; only the file name agrees with the front.zyb in the
    // orthophoto folder. After a rename the reference is expected to lead to that one.
    ASSERT_TRUE(h.addLayoutReference("Front", dir + "/elsewhere/front.zyb", false));
    ASSERT_TRUE(h.saveXMLFile());
}

} // namespace

// ------------------------------------------------------------ creating

TEST(KtpCreateProject, NewProjectHasItsFoldersIndexAndSourceEntry)
{
    // The dot in the name checks that only the last suffix is cut off: folders and index must
    // start with "Site.A", not with "Site".
    TempFolder tmp;
    const QString ktp = tmp.file("Site.A.ktp");
    // Type 2 is stored as the word "airborne" in the project file and must come back as 2 through
    // the handler.
    ASSERT_TRUE(KtpProject::createKtpProject(ktp, 2));

    const QDomElement root = readXml(ktp).documentElement();
    EXPECT_EQ(root.tagName(), "KTP");
    EXPECT_EQ(root.attribute("version"), "3.3");
    const QDomElement project = root.firstChildElement("Project");
    EXPECT_EQ(project.attribute("type"), "airborne");
    EXPECT_FALSE(project.firstChildElement("Created").isNull());
    EXPECT_EQ(sourceTexts(ktp), QStringList{"Vyxx|Site.A_PointCloud/Site.A.vyxx"});

    for (const char *d : {"Site.A_PointCloud/Previews", "Site.A_Results/Orthophotos",
                          "Site.A_Results/3D", "Site.A_Results/Documentation"})
        EXPECT_TRUE(QFileInfo(tmp.file(d)).isDir()) << d;

    const QDomElement index = readXml(tmp.file("Site.A_PointCloud/Site.A.vyxx")).documentElement();
    EXPECT_EQ(index.tagName(), "VYXX");
    EXPECT_EQ(index.attribute("version"), "1.0");
    EXPECT_FALSE(index.firstChildElement("Project").firstChildElement("Created").isNull());
    EXPECT_FALSE(index.firstChildElement("Scans").isNull());
    // Means something only together with the line before: a missing Scans element would be a null
    // node, which has no children either.
    EXPECT_FALSE(index.firstChildElement("Scans").hasChildNodes());

    KtpFileHandler h(ktp);
    // The handler turns the stored relative entry into the full path below the project's folder.
    EXPECT_EQ(h.getScanSourcePaths(), QStringList{tmp.file("Site.A_PointCloud/Site.A.vyxx")});
    EXPECT_EQ(h.getProjectType(), 2);
}

TEST(KtpCreateProject, ExistingProjectKeepsItsContentAndIndex)
{
    TempFolder tmp;
    makeProject(tmp.path());
    const QString ktp = tmp.file("P.ktp");
    const QString index = tmp.file("P_PointCloud/P.vyxx");
    const QByteArray indexBefore = readAll(index);

    // The project was created with type 0. Creating it again with type 1 changes the type alone;
    // the name, the operator, the source entry and the layout references have to survive.
    ASSERT_TRUE(KtpProject::createKtpProject(ktp, 1));
    EXPECT_EQ(readAll(index), indexBefore);
    KtpFileHandler h(ktp);
    EXPECT_EQ(h.getProjectType(), 1);
    EXPECT_EQ(h.getProjectName(), "Old name");
    EXPECT_EQ(h.getOperator(), "Ann");
    EXPECT_EQ(h.getScanSourcePaths(), QStringList{index});
    QStringList names;
    QStringList paths;
    QList<bool> standard;
    h.getLayoutReferences(names, paths, standard);
    EXPECT_EQ(names, (QStringList{"Top", "Front"}));

    // An index that exists already is neither replaced nor listed anew.
    const QString other = tmp.file("Q.ktp");
    ASSERT_TRUE(writeFile(tmp.file("Q_PointCloud/Q.vyxx"), "<VYXX version=\"1.0\"><Mine/></VYXX>"));
    ASSERT_TRUE(KtpProject::createKtpProject(other, 0));
    EXPECT_EQ(readAll(tmp.file("Q_PointCloud/Q.vyxx")),
              QByteArray("<VYXX version=\"1.0\"><Mine/></VYXX>"));
    EXPECT_TRUE(sourceTexts(other).isEmpty());
}

// Content of a project file that createKtpProject must turn down; the name becomes the suffix of
// the test's name.
struct RefusedProject
{
    const char *name;
    QByteArray bytes;
};

class KtpCreateRefused : public ::testing::TestWithParam<RefusedProject>
{
};

TEST_P(KtpCreateRefused, LeavesTheFileAndMakesNothing)
{
    TempFolder tmp;
    const QString ktp = tmp.file("R.ktp");
    ASSERT_TRUE(writeFile(ktp, GetParam().bytes));
    EXPECT_FALSE(KtpProject::createKtpProject(ktp, 1));
    // R.ktp is still the only entry, so the refusal came before an index or another file was made.
    EXPECT_EQ(snapshot(tmp.path()).keys(), QStringList{"R.ktp"});
    EXPECT_EQ(readAll(ktp), GetParam().bytes);
}

// Three ways to be refused: version 3.4, one above the 3.3 that new projects carry; XML that ends
// with its elements open; and a file of zero bytes, which is not treated like a missing one. The
// names hold only letters because gtest accepts just letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Files, KtpCreateRefused,
    ::testing::Values(
        RefusedProject{"newer", "<?xml version=\"1.0\"?><KTP version=\"3.4\"><Project/></KTP>"},
        RefusedProject{"unparsable", "<KTP version=\"3.3\"><Project>"},
        RefusedProject{"empty", ""}),
    [](const ::testing::TestParamInfo<RefusedProject> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ renaming

TEST(KtpRenameProject, MovesEverythingUnderTheNewName)
{
    TempFolder tmp;
    makeProject(tmp.path());
    ASSERT_TRUE(KtpProject::renameProject(tmp.file("P.ktp"), "North Wall"));

    // The pattern finds whatever still begins with "P." or "P_" directly in the project's folder,
    // such as P.ktp, P_PointCloud or P_Results. Listing the leftovers in the message shows which
    // step missed something.
    const QStringList left = snapshot(tmp.path()).keys().filter(QRegExp("^P[._]"));
    EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();

    const QString ktp = tmp.file("North Wall.ktp");
    KtpFileHandler h(ktp);
    EXPECT_EQ(h.getProjectName(), "North Wall");
    EXPECT_EQ(h.getOperator(), "Ann");
    EXPECT_EQ(h.getScanSourcePaths(),
              QStringList{tmp.file("North Wall_PointCloud/North Wall.vyxx")});
    EXPECT_EQ(sourceTexts(ktp), QStringList{"Vyxx|North Wall_PointCloud/North Wall.vyxx"});
    QStringList names;
    QStringList paths;
    QList<bool> standard;
    h.getLayoutReferences(names, paths, standard);
    EXPECT_EQ(names, (QStringList{"Top", "Front"}));
    // Both references now lead into the renamed result folder, including Front, which pointed to
    // "elsewhere" before.
    EXPECT_EQ(paths, (QStringList{tmp.file("North Wall_Results/Orthophotos/top.zyb"),
                                  tmp.file("North Wall_Results/Orthophotos/front.zyb")}));
    EXPECT_EQ(standard, (QList<bool>{true, false}));
    // The view filter opens the moved layouts.
    EXPECT_TRUE(h.getLayoutReferences(names, paths, standard, 16));
    // The lists still held Top and Front from the call above, so a single name also shows that
    // they are filled afresh and not appended to.
    EXPECT_EQ(names, QStringList{"Front"});

    for (const char *layout : {"top.zyb", "front.zyb"}) {
        ZybFileHandler zyb(tmp.file(QString("North Wall_Results/Orthophotos/") + layout));
        // The handler gives the resolved project path, the XML below must hold the relative one.
        // Checking both catches a reference that resolves correctly but was stored as an absolute
        // path, which would break when the project folder is moved.
        EXPECT_EQ(zyb.getProjectReference(false), ktp) << layout;
        EXPECT_EQ(readXml(zyb.getFilePath())
                      .documentElement()
                      .firstChildElement("Project")
                      .firstChildElement("FilePath")
                      .text(),
                  "../../North Wall.ktp");
    }
    EXPECT_EQ(readAll(tmp.file("North Wall_Results/Orthophotos/broken.zyb")),
              QByteArray("not a layout"));

    const QDomElement report = readXml(tmp.file("North Wall_PointCloud/North Wall.vyxx"))
                                   .documentElement()
                                   .firstChildElement("Registration")
                                   .firstChildElement("Process")
                                   .firstChildElement("FilePath");
    // The report entry is not just patched with the new folder name: the number goes from 3 to 0
    // and the type attribute is gone. The path still starts from the folder of the index.
    EXPECT_EQ(report.text(), "../North Wall_Results/Documentation/RegistrationReport_0.pdf");
    EXPECT_FALSE(report.hasAttribute("type"));
}

// One way to make a rename fail: damage prepares the finished project "P", newName is what it is
// to be called, and message is a part of the log line that shows which check or step stopped it.
struct RenameFailure
{
    const char *name;
    std::function<void(const QString &dir)> damage;
    QString newName;
    const char *message;
};

class KtpRenameRefused : public ::testing::TestWithParam<RenameFailure>
{
};

// Runs each failure on a fresh project. Looking for the message matters as much as the unchanged
// folder, since a case stopped by an earlier check than intended would leave the disk unchanged
// too.
TEST_P(KtpRenameRefused, NothingChangesOnDisk)
{
    const RenameFailure c = GetParam();
    TempFolder tmp;
    makeProject(tmp.path());
    c.damage(tmp.path());
    // Opening the project may normalise it; that is not the rename's doing.
    {
        KtpFileHandler(tmp.file("P.ktp"));
    }
    // Taken after the damage, so the comparison is with the damaged project and not with the
    // intact one.
    const auto before = snapshot(tmp.path());

    LogCapture log;
    EXPECT_FALSE(KtpProject::renameProject(tmp.file("P.ktp"), c.newName));
    EXPECT_TRUE(log.contains(c.message)) << log.lines().join("\n").toStdString();
    // Would be logged if undoing the finished steps had failed; it counts for the cases that stop
    // after folders have been moved.
    EXPECT_FALSE(log.contains("could not be put back"));
    const auto after = snapshot(tmp.path());
    // Comparing the names first gives a readable list when a file is missing or left over; the
    // next line then compares the contents as well, without printing them.
    EXPECT_EQ(after.keys(), before.keys());
    EXPECT_TRUE(after == before);
}

namespace {

// For the cases in which the new name alone, or its length, causes the failure.
void nothing(const QString &)
{}

// Adds only the entry and writes no second.vyxx: two listed indexes are enough for the refusal.
void addSecondIndex(const QString &dir)
{
    KtpFileHandler h(dir + "/P.ktp");
    h.addScanSourcePath(dir + "/P_PointCloud/second.vyxx", SST_VYXX);
    ASSERT_TRUE(h.saveXMLFile());
}

// Takes the entry out but leaves P.vyxx on disk. No listed index is refused with the same message
// as two.
void dropIndex(const QString &dir)
{
    KtpFileHandler h(dir + "/P.ktp");
    h.removeSourcePath(dir + "/P_PointCloud/P.vyxx");
    ASSERT_TRUE(h.saveXMLFile());
}

// The file and its entry move together, so the entry still leads to a real file, but one that does
// not lie in P_PointCloud.
void indexOutside(const QString &dir)
{
    ASSERT_TRUE(QFile::rename(dir + "/P_PointCloud/P.vyxx", dir + "/P.vyxx"));
    KtpFileHandler h(dir + "/P.ktp");
    h.removeSourcePath(dir + "/P_PointCloud/P.vyxx");
    h.addScanSourcePath(dir + "/P.vyxx", SST_VYXX);
    ASSERT_TRUE(h.saveXMLFile());
}

// Layouts are rewritten before the index is saved; without readable ones
// the rename gets as far as the project file.
void noLayouts(const QString &dir)
{
    // broken.zyb may stay: as the successful rename shows, a file that is no layout does not stop
    // it.
    for (const char *name : {"top.zyb", "front.zyb"})
        ASSERT_TRUE(QFile::remove(dir + "/P_Results/Orthophotos/" + name));
}

} // namespace

// A character that XML cannot hold: file names take it, the check of the
// project file's text refuses it, so the rename fails at the project file
// after the index in its moved folder was saved.
const QString kNameXmlRefuses = QString("N") + QChar(0xFFFF);

// 240 characters: the names of the files and folders fit, the temporary file
// that replaces the index does not, so the rename fails after the folders
// were moved and the layouts rewritten.
const QString kLongName = QString(240, QLatin1Char('n'));

// From projectFileExists to indexNameTaken, one target is occupied at a time: N.ktp, N_PointCloud,
// N_Results, then N.vyxx inside the old index folder. The last two cases stop after files have
// moved and so test the way back. The lambdas may end in a call that returns bool, because
// std::function<void> drops the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, KtpRenameRefused,
    ::testing::Values(
        RenameFailure{"twoIndexes", addSecondIndex, "N", "More than one vyxx file"},
        RenameFailure{"noIndex", dropIndex, "N", "More than one vyxx file"},
        RenameFailure{"projectFileExists",
                      [](const QString &d) { writeFile(d + "/N.ktp", "other"); }, "N",
                      " KTP can not be renamed"},
        RenameFailure{"pointCloudFolderExists",
                      [](const QString &d) { QDir().mkpath(d + "/N_PointCloud"); }, "N",
                      " pc folder can not be renamed"},
        RenameFailure{"resultFolderExists",
                      [](const QString &d) { writeFile(d + "/N_Results/x", "x"); }, "N",
                      " result folder can not be renamed"},
        RenameFailure{"indexNameTaken",
                      [](const QString &d) { writeFile(d + "/P_PointCloud/N.vyxx", "x"); }, "N",
                      " vyxx file can not be renamed"},
        RenameFailure{"indexOutsideItsFolder", indexOutside, "N", " vyxx does not exist"},
        RenameFailure{"unreadableIndex",
                      [](const QString &d) { writeFile(d + "/P_PointCloud/P.vyxx", "<VYXX"); }, "N",
                      " vyxx file can not be read"},
        RenameFailure{"emptyName", nothing, "", "can not be a file name"},
        RenameFailure{"nameWithFolder", nothing, "a/b", "can not be a file name"},
        RenameFailure{"parentName", nothing, "..", "can not be a file name"},
        RenameFailure{"controlCharacter", nothing, QString("a") + QChar(1),
                      "can not be a file name"},
        RenameFailure{"failsHalfway", nothing, kLongName, " vyxx can not be written"},
        RenameFailure{"failsAtTheProjectFile", noLayouts, kNameXmlRefuses,
                      " ktp can not be written"}),
    [](const ::testing::TestParamInfo<RenameFailure> &i) { return std::string(i.param.name); });

TEST(KtpRenameProject, MissingProjectFails)
{
    TempFolder tmp;
    EXPECT_FALSE(KtpProject::renameProject(tmp.file("none.ktp"), "N"));
    // A failed rename must not create the project file it was asked to open.
    EXPECT_TRUE(snapshot(tmp.path()).isEmpty());
}

TEST(ProcessableDump, NamesTheIndexAndProjectFiles)
{
    TempFolder tmp;
    ElementConvert element;
    {
        // The block ends the first capture before the paths are set, so the second one sees only
        // the later output.
        LogCapture log;
        // The qualified name calls the print of ElementProcessable itself, whatever the derived
        // class prints.
        element.ElementProcessable::print(false);
        EXPECT_TRUE(log.contains("VYXXFile:    Not set"));
        EXPECT_TRUE(log.contains("KTPFile:    Not set"));
    }
    const QString index = tmp.file("p_PointCloud/p.vyxx");
    const QString ktp = tmp.file("p.ktp");
    element.setVYXx(std::make_shared<vyx::VYXx>(index));
    element.setKtpFileHandler(std::make_shared<KtpFileHandler>(ktp));
    LogCapture log;
    element.ElementProcessable::print(false);
    EXPECT_TRUE(log.contains("VYXXFile:    " + index)) << log.lines().join("\n").toStdString();
    EXPECT_TRUE(log.contains("KTPFile:    " + ktp)) << log.lines().join("\n").toStdString();
}
