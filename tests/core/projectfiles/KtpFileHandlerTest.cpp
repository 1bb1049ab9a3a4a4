/*
 * Runs KtpFileHandler and ZybFileHandler against real files in temporary folders and compares what
 * they report and store with exact bytes, parsed XML and folder contents. The usual path is to
 * write a project or layout as text, construct a handler on it, which reads an existing file at
 * once, change it in memory, save, and then parse the result with readXml or a second handler.
 * Reading a project may already rewrite its file and create folders, so bytes meant for comparison
 * must be taken before the handler is constructed. Parameterised fixtures share one test body per
 * rule, with each table row supplying one input and its expected outcome. The static removeProject
 * is checked by comparing the folder before and after the call.
 */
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
#include <QTextCodec>

namespace {

// Fills the three places in a single arg() call, so a percent sign followed by a digit inside
// projectBody or rest is not taken for a further placeholder. Chained arg() calls would substitute
// into text already inserted. rest lands between the closing Project tag and the closing root tag,
// where ScanSource and Layout elements belong.
QString ktpText(const QString &projectBody, const QString &rest, const QString &version = "3.3")
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE KTP>\n"
                          "<KTP version=\"%1\">\n  <Project>%2</Project>\n%3</KTP>\n")
        .arg(version, projectBody, rest);
}

// Creates the missing parent folders first, so a test can name a nested file such as
// P_PointCloud/s.vyx without preparing its folder.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeAll(path, bytes);
}

bool writeText(const QString &path, const QString &text)
{
    return writeFile(path, text.toUtf8());
}

// Flattens every SourceFile element into one string, in document order, so that a single list
// comparison checks kind, attribute, path and order together. A missing attribute reads as an
// empty string: an entry without "relative" gives "Vyxx||P_PointCloud/P.vyxx", and one with it
// gives "Vyxx|false|D:/scans/x.vyxx".
QStringList sourceTexts(const QString &ktp)
{
    QStringList texts;
    const QDomNodeList files = readXml(ktp).elementsByTagName("SourceFile");
    for (int i = 0; i < files.size(); ++i) {
        const QDomElement e = files.item(i).toElement();
        texts << e.attribute("type") + "|" + e.attribute("relative") + "|" + e.text();
    }
    return texts;
}

} // namespace

// ------------------------------------------------------------ the document

TEST(KtpFileHandler, NewProjectHoldsOnlyTheCreationText)
{
    TempFolder tmp;
    const QString f = tmp.file("new.ktp");
    KtpFileHandler h(f);
    EXPECT_EQ(h.getFilePath(), f);
    EXPECT_FALSE(QFileInfo::exists(f)); // nothing reaches the disk before a save
    ASSERT_TRUE(h.saveXMLFile());

    const QDomDocument doc = readXml(f);
    EXPECT_EQ(doc.firstChild().nodeName(), "xml");
    const QDomElement root = doc.documentElement();
    EXPECT_EQ(root.tagName(), "KTP");
    EXPECT_EQ(root.attribute("version"), "3.3");
    const QDomElement project = root.firstChildElement("Project");
    EXPECT_FALSE(project.hasAttribute("type"));
    EXPECT_EQ(project.childNodes().size(), 1);
    EXPECT_EQ(project.firstChildElement("Created").text().count(" R "), 1);
    EXPECT_TRUE(root.firstChildElement("ScanSource").isNull());
    EXPECT_TRUE(root.firstChildElement("Layout").isNull());
    // Saving a new project does not create its folders. They appear when an existing project is
    // read or when createResultFolders is called.
    EXPECT_FALSE(QFileInfo::exists(tmp.file("new_PointCloud")));

    // A handler constructed without a path has nowhere to save to, so the save must fail and say
    // so in the log instead of picking a file name. The capture has to exist before the call whose
    // messages it collects.
    KtpFileHandler empty;
    LogCapture log;
    EXPECT_FALSE(empty.saveXMLFile());
    EXPECT_TRUE(log.contains("Save KTP ... empty"));
}

// What a new project or layout file looks like on disk: other programs read
// these files and expect the declared UTF-8 and the document type line.
struct FileFormCase
{
    const char *name;
    const char *file;
    // A plain function pointer, so the lambdas in the table must not capture anything; whatever
    // they need comes in through path.
    bool (*save)(const QString &path);
    // The expected first bytes of the file. Each value ends inside the root's start tag, before
    // the attributes, so the check covers the declaration, the line breaks and the document type
    // but not the version number.
    const char *start;
};

class NewFileForm : public ::testing::TestWithParam<FileFormCase>
{
};

// Compares raw bytes instead of parsed XML, because a parser would accept other quotes, encodings
// or line breaks and hide a change in the written form.
TEST_P(NewFileForm, IsUtf8WithItsDeclarationAndDocumentType)
{
    const FileFormCase &c = GetParam();
    TempFolder tmp;
    const QString f = tmp.file(c.file);
    ASSERT_TRUE(c.save(f));
    const QByteArray bytes = readAll(f);
    EXPECT_TRUE(bytes.startsWith(c.start)) << bytes.left(80).toStdString();
    EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes); // valid UTF-8, so no UTF-16 zeros
    EXPECT_FALSE(bytes.contains('\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Files, NewFileForm,
    ::testing::Values(
        FileFormCase{"project", "new.ktp",
                     [](const QString &path) { return KtpFileHandler(path).saveXMLFile(); },
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE KTP>\n<KTP "},
        // The parser replaces a declaration it reads by its own, in single
        // quotes; a project read and saved again still carries the format's.
        FileFormCase{"projectReadAndSavedAgain", "again.ktp",
                     [](const QString &path) {
                         // The first handler is a temporary that is gone once this condition has
                         // been evaluated. The second one therefore starts from the file on disk,
                         // and its save writes a document that has been through the parser.
                         if (!KtpFileHandler(path).saveXMLFile())
                             return false;
                         KtpFileHandler again(path);
                         again.setOperator(QStringLiteral("Ann"));
                         return again.saveXMLFile();
                     },
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE KTP>\n<KTP "},
        FileFormCase{
            "layout", "new.zyb",
            [](const QString &path) { return ZybFileHandler(path).saveXMLFile(QString(), false); },
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE ZYB>\n<ZYB "},
        FileFormCase{"layoutReadAndSavedAgain", "again.zyb",
                     [](const QString &path) {
                         // An empty path tells saveXMLFile to write to the file the handler was
                         // constructed with. The second temporary reads the layout the first one
                         // wrote and saves it again.
                         if (!ZybFileHandler(path).saveXMLFile(QString(), false))
                             return false;
                         return ZybFileHandler(path).saveXMLFile(QString(), false);
                     },
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE ZYB>\n<ZYB "}),
    vyxtest::CaseName());

TEST(KtpFileHandler, ReadThenSaveKeepsUnknownEntriesAndComments)
{
    TempFolder tmp;
    const QString f = tmp.file("p.ktp");
    // Already in normalised form: reading must not rewrite it.
    const QString text =
        ktpText("<Name>Bridge</Name><Operator>Ann</Operator><Comments>first\\nsecond</Comments>"
                "<!-- kept note --><Weather wind=\"3\">dry</Weather>",
                "  <ScanSource>\n    <SourceFile type=\"e57\">raw/a.e57</SourceFile>\n"
                "    <SourceFile type=\"Vyxx\">p_PointCloud/p.vyxx</SourceFile>\n  </ScanSource>\n"
                "  <Extra key=\"v\"><!-- inner --><Deep/></Extra>\n",
                "3.2");
    ASSERT_TRUE(writeText(f, text));
    // Taken before the handler exists, since the constructor reads the file and that read is what
    // could rewrite it.
    const QByteArray before = readAll(f);

    KtpFileHandler h(f);
    // The e57 entry stands ahead of the Vyxx entry and every path is already relative, which is
    // the form the path rules below produce. With the two entries swapped, reading would rewrite
    // the file.
    EXPECT_EQ(readAll(f), before);
    // The version reported is the one found in the file, 3.2, although the save further down
    // raises the stored attribute to 3.3.
    EXPECT_DOUBLE_EQ(h.getVersion(), 3.2);
    EXPECT_EQ(h.getProjectName(), "Bridge");
    // The file holds a backslash followed by the letter n, two characters, and the getter turns
    // them into one real line break.
    EXPECT_EQ(h.getComments(), "first\nsecond");
    // Only the Vyxx source is listed, as an absolute path built from the project's folder. The e57
    // entry is left out of this list but must survive the save, which the sourceTexts check below
    // covers.
    EXPECT_EQ(h.getScanSourcePaths(), QStringList{tmp.file("p_PointCloud/p.vyxx")});

    h.setOperator("Bob");
    ASSERT_TRUE(h.saveXMLFile());
    const QDomDocument doc = readXml(f);
    const QString saved = doc.toString();
    EXPECT_TRUE(saved.contains("<!-- kept note -->"));
    EXPECT_TRUE(saved.contains("<!-- inner -->"));
    EXPECT_EQ(doc.documentElement().attribute("version"), "3.3");
    EXPECT_EQ(doc.documentElement().firstChildElement("Extra").attribute("key"), "v");
    EXPECT_FALSE(
        doc.documentElement().firstChildElement("Extra").firstChildElement("Deep").isNull());
    EXPECT_EQ(
        doc.documentElement().firstChildElement("Project").firstChildElement("Weather").text(),
        "dry");
    EXPECT_EQ(sourceTexts(f), (QStringList{"e57||raw/a.e57", "Vyxx||p_PointCloud/p.vyxx"}));

    KtpFileHandler again(f);
    EXPECT_EQ(again.getOperator(), "Bob");
    EXPECT_EQ(again.getProjectName(), "Bridge");
}

struct EncodingCase
{
    const char *name;
    const char *codec;
    // Whether the encoded file starts with a byte order mark. Without one, the reader has only the
    // declaration and the byte pattern to go by.
    bool bom;
};

class KtpEncoding : public ::testing::TestWithParam<EncodingCase>
{
};

TEST_P(KtpEncoding, ReadsTheProjectName)
{
    const EncodingCase c = GetParam();
    TempFolder tmp;
    const QString f = tmp.file("enc.ktp");
    // Contains one character inside Latin-1 and one outside it, the euro sign U+20AC. Decoding
    // with the wrong codec or byte order would change the name, so a plain comparison is enough to
    // notice it.
    const QString name = QString::fromUtf8("Brücke \xe2\x82\xac");
    QString text = ktpText("<Name>" + name + "</Name>", "");
    // Makes the declaration name the codec that encodes the bytes, for example
    // encoding="UTF-16LE"; otherwise the file would contradict itself.
    text.replace("encoding=\"utf-8\"", QString("encoding=\"%1\"").arg(c.codec));
    QTextCodec *codec = QTextCodec::codecForName(c.codec);
    ASSERT_TRUE(codec);
    // The converter state decides about the byte order mark: DefaultConversion writes one and
    // IgnoreHeader leaves it out.
    QTextCodec::ConverterState state(c.bom ? QTextCodec::DefaultConversion
                                           : QTextCodec::IgnoreHeader);
    QByteArray bytes = codec->fromUnicode(text.constData(), text.size(), &state);
    // Checks the test data itself before the handler sees it: the bytes must begin with a UTF-8,
    // UTF-16LE or UTF-16BE mark exactly when the case asks for one. Otherwise two cases could
    // silently test the same input.
    ASSERT_EQ(bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") ||
                  bytes.startsWith("\xFE\xFF"),
              c.bom);
    ASSERT_TRUE(writeAll(f, bytes));

    KtpFileHandler h(f);
    EXPECT_EQ(h.getProjectName(), name);
    // Reading must not convert the file to another encoding; only an explicit save may replace
    // these bytes.
    EXPECT_EQ(readAll(f), bytes);

    // What the safe save writes is read back as well.
    h.setOperator(name);
    ASSERT_TRUE(h.saveXMLFile());
    // A fresh handler is needed because h would answer from its own memory. Both names must come
    // back: the operator set just now and the project name that was decoded from the original
    // encoding.
    KtpFileHandler back(f);
    EXPECT_EQ(back.getOperator(), name);
    EXPECT_EQ(back.getProjectName(), name);
}

INSTANTIATE_TEST_SUITE_P(Encodings, KtpEncoding,
                         ::testing::Values(EncodingCase{"utf8", "UTF-8", false},
                                           EncodingCase{"utf8bom", "UTF-8", true},
                                           EncodingCase{"utf16le", "UTF-16LE", false},
                                           EncodingCase{"utf16lebom", "UTF-16LE", true},
                                           EncodingCase{"utf16be", "UTF-16BE", false},
                                           EncodingCase{"utf16bebom", "UTF-16BE", true}),
                         [](const ::testing::TestParamInfo<EncodingCase> &i) {
                             // GoogleTest builds the test's name from this string, so it has to be
                             // unique within the table and made of letters, digits or underscores.
                             // That is why the rows say "utf16lebom" and not "UTF-16LE BOM".
                             return std::string(i.param.name);
                         });

// One file that a handler must refuse to read, used for project files here and for layout files
// further down.
struct RefusedCase
{
    const char *name;
    // A byte array and not a C string, because the content may hold zero bytes. The "binary" row
    // passes its length, 10, explicitly so that the two trailing zeros are kept.
    QByteArray bytes;
    // Text expected in the log. An empty string means that the project test does not check the log
    // for this row.
    const char *message;
};

class KtpRefused : public ::testing::TestWithParam<RefusedCase>
{
};

// A file that could not be read must never be replaced by the nearly empty document the handler
// holds instead. The handler stays usable, but its own file is closed to saving.
TEST_P(KtpRefused, FileStaysByteIdentical)
{
    const RefusedCase c = GetParam();
    TempFolder tmp;
    const QString f = tmp.file("old.ktp");
    ASSERT_TRUE(writeAll(f, c.bytes));

    LogCapture log;
    KtpFileHandler h(f);
    if (*c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.lines().join("\n").toStdString();
    }
    // The path is kept after the refusal, so the handler still knows which file it must not
    // overwrite.
    EXPECT_EQ(h.getFilePath(), f);
    EXPECT_FALSE(KtpFileHandler().readXMLFile(f));
    h.setProjectName("overwrite");
    // Both spellings of the same target are refused: the default one, which uses the handler's own
    // path, and the explicit one, which names that path. Checking only one would leave the other
    // open.
    EXPECT_FALSE(h.saveXMLFile());
    EXPECT_FALSE(h.saveXMLFile(f));
    EXPECT_EQ(readAll(f), c.bytes);
    // No project folders and no partly written copies may be left beside the refused file, so it
    // has to be the only entry.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"old.ktp"});

    // The handler's document may still go elsewhere.
    EXPECT_TRUE(h.saveXMLFile(tmp.file("copy.ktp")));
    EXPECT_EQ(readAll(f), c.bytes);
}

// Version 3.4 is refused because it lies above 3.3, the version the handler writes. The last row
// is well-formed XML, but its 100000 nested elements, about 700000 bytes of tags, must be turned
// down for their depth with a message instead of being processed.
INSTANTIATE_TEST_SUITE_P(
    Files, KtpRefused,
    ::testing::Values(
        RefusedCase{"newer", ktpText("<Name>Future</Name>", "", "3.4").toUtf8(),
                    "This KTP File Version is not supported!"},
        RefusedCase{"unparsable", "<KTP version=\"3.3\"><Project>", "Could not set XML Content"},
        RefusedCase{"empty", "", "Could not set XML Content"},
        RefusedCase{"binary", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10), ""},
        RefusedCase{"nestedDeeperThanAStackHolds",
                    "<KTP version=\"3.3\"><Project>" + QByteArray("<a>").repeated(100000) +
                        QByteArray("</a>").repeated(100000) + "</Project></KTP>",
                    "nested deeper"}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// Without a version attribute the file counts as version 0.0, which is below 3.3 and therefore
// readable. Reading leaves the attribute absent; the save adds it with the current value.
TEST(KtpFileHandler, MissingVersionIsReadAsZeroAndSavedAsCurrent)
{
    TempFolder tmp;
    const QString f = tmp.file("nov.ktp");
    ASSERT_TRUE(writeText(f, "<KTP><Project><Name>n</Name></Project></KTP>"));
    const QByteArray before = readAll(f);
    KtpFileHandler h(f);
    EXPECT_EQ(h.getVersion(), 0.0);
    EXPECT_EQ(readAll(f), before);
    ASSERT_TRUE(h.saveXMLFile());
    EXPECT_EQ(readXml(f).documentElement().attribute("version"), "3.3");
}

// ------------------------------------------------------------ path rules

struct PathCase
{
    const char *name;
    QString sources;         // "SourceFile" elements, %F the project's folder
    QStringList listed;      // expected, relative to the folder or absolute
    bool rewritten;          // whether reading rewrites the file
    // A missing "relative" attribute shows as nothing between the two bars.
    QStringList storedAfter; // "type|relative|text" of every SourceFile after reading
};

class KtpPathRule : public ::testing::TestWithParam<PathCase>
{
};

// Reading a project brings its source paths into one stored form and rewrites the file only if
// that changes something. Each row states the paths listed, whether a rewrite happened and what
// the file holds afterwards.
TEST_P(KtpPathRule, ListsAndNormalises)
{
    const PathCase c = GetParam();
    TempFolder tmp;
    const QString dir = tmp.file("moved here");
    ASSERT_TRUE(QDir().mkpath(dir + "/P_PointCloud"));
    // The scan has to exist under exactly this spelling, because the windowsMadeProject row stores
    // "p_pointcloud\p.VYXX" and expects the names as they are on disk.
    ASSERT_TRUE(writeAll(dir + "/P_PointCloud/P.vyxx", "<VYXX/>"));
    const QString f = dir + "/P.ktp";
    QString sources = c.sources;
    // The temporary folder is known only at run time, so rows that need an absolute path inside
    // the project write %F for it.
    sources.replace("%F", dir);
    ASSERT_TRUE(
        writeText(f, ktpText("<Name>P</Name>", "  <ScanSource>" + sources + "</ScanSource>\n")));
    const QByteArray before = readAll(f);

    KtpFileHandler h(f);
    QStringList expected;
    // Relative expectations are completed with the project's folder. The test for a colon is
    // needed because Qt does not regard "D:/scans/x.vyxx" as absolute on Unix-like systems and the
    // folder would be put in front of it.
    for (const QString &p : c.listed)
        expected << (QDir::isAbsolutePath(p) || p.contains(':') ? p : dir + "/" + p);
    EXPECT_EQ(h.getScanSourcePaths(), expected);
    EXPECT_EQ(readAll(f) != before, c.rewritten);
    EXPECT_EQ(sourceTexts(f), c.storedAfter);

    // The listed paths are the keys by which sources are removed.
    for (const QString &p : expected)
        h.removeSourcePath(p);
    EXPECT_TRUE(h.getScanSourcePaths().isEmpty());
}

// In duplicatesCollapse three spellings resolve to one file and a single entry of type Vyxx
// remains. In otherKindsStayUnlisted the repeated e57 entries both stay, but the Vyxx entry moves
// behind them, which counts as a rewrite. " TRUE " is accepted despite its blanks and capitals,
// and the attribute is then dropped because relative is the default. A path on another drive keeps
// relative="false".
INSTANTIATE_TEST_SUITE_P(
    Sources, KtpPathRule,
    ::testing::Values(
        PathCase{"movedProjectResolves",
                 "<SourceFile type=\"Vyxx\">P_PointCloud/P.vyxx</SourceFile>",
                 {"P_PointCloud/P.vyxx"},
                 false,
                 {"Vyxx||P_PointCloud/P.vyxx"}},
        PathCase{"absoluteInsideIsStoredRelative",
                 "<SourceFile type=\"Vyxx\">%F/P_PointCloud/P.vyxx</SourceFile>",
                 {"P_PointCloud/P.vyxx"},
                 true,
                 {"Vyxx||P_PointCloud/P.vyxx"}},
        PathCase{"relativeFalseOtherDrive",
                 "<SourceFile type=\"Vyxx\" relative=\"false\">D:/scans/x.vyxx</SourceFile>",
                 {"D:/scans/x.vyxx"},
                 false,
                 {"Vyxx|false|D:/scans/x.vyxx"}},
        PathCase{"relativeTrueInCapitals",
                 "<SourceFile type=\"Vyxx\" relative=\" TRUE \">P_PointCloud/P.vyxx</SourceFile>",
                 {"P_PointCloud/P.vyxx"},
                 true,
                 {"Vyxx||P_PointCloud/P.vyxx"}},
        PathCase{"duplicatesCollapse",
                 "<SourceFile type=\"Vyxx\">P_PointCloud/P.vyxx</SourceFile>"
                 "<SourceFile type=\"faro\">P_PointCloud/../P_PointCloud/P.vyxx</SourceFile>"
                 "<SourceFile type=\"Vyxx\">%F/P_PointCloud/P.vyxx</SourceFile>",
                 {"P_PointCloud/P.vyxx"},
                 true,
                 {"Vyxx||P_PointCloud/P.vyxx"}},
        PathCase{"otherKindsStayUnlisted",
                 "<SourceFile type=\"Vyxx\">P_PointCloud/P.vyxx</SourceFile>"
                 "<SourceFile type=\"e57\">a.e57</SourceFile>"
                 "<SourceFile type=\"e57\">a.e57</SourceFile>",
                 {"P_PointCloud/P.vyxx"},
                 true,
                 {"e57||a.e57", "e57||a.e57", "Vyxx||P_PointCloud/P.vyxx"}},
        PathCase{"windowsMadeProject",
                 "<SourceFile type=\"Vyxx\">p_pointcloud\\p.VYXX</SourceFile>"
                 "<SourceFile type=\"Vyxx\" relative=\"false\">D:\\scans\\x.vyxx</SourceFile>",
                 {"P_PointCloud/P.vyxx", "D:/scans/x.vyxx"},
                 true,
                 {"Vyxx||P_PointCloud/P.vyxx", "Vyxx|false|D:/scans/x.vyxx"}}),
    [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

TEST(KtpFileHandler, AddingSourcesFollowsThePathRule)
{
    TempFolder tmp;
    const QString f = tmp.file("a.ktp");
    KtpFileHandler h(f);
    // Adding the same Vyxx path twice stores it once, while the e57 path below is stored as often
    // as it is added. A path outside the project's folder is marked relative="false" and kept in
    // full.
    h.addScanSourcePath(tmp.file("a_PointCloud/a.vyxx"), SST_VYXX);
    h.addScanSourcePath(tmp.file("a_PointCloud/a.vyxx"), SST_VYXX);
    h.addScanSourcePath("E:/far/b.vyxx", SST_VYXX);
    h.addScanSourcePath(tmp.file("x.e57"), SST_E57);
    h.addScanSourcePath(tmp.file("x.e57"), SST_E57);
    ASSERT_TRUE(h.saveXMLFile());
    // Adding appends, so the entries stand in the order of the calls.
    EXPECT_EQ(sourceTexts(f), (QStringList{"Vyxx||a_PointCloud/a.vyxx", "Vyxx|false|E:/far/b.vyxx",
                                           "e57||x.e57", "e57||x.e57"}));
    // Neither call may disturb the listed sources: the first names an e57 entry, the second a path
    // that was never added.
    h.removeSourcePath(tmp.file("x.e57"));
    h.removeSourcePath(tmp.file("other.vyxx"));
    EXPECT_EQ(h.getScanSourcePaths(),
              (QStringList{tmp.file("a_PointCloud/a.vyxx"), "E:/far/b.vyxx"}));
}

// ------------------------------------------------------------ attributes

TEST(KtpFileHandler, ProjectAttributes)
{
    TempFolder tmp;
    const QString f = tmp.file("attr.ktp");
    // The operator element exists but is empty, so setting the operator has to fill an element
    // already there. The handler called fresh, below, has none and must create it.
    ASSERT_TRUE(writeText(f, ktpText("<Name>N</Name><Operator/><Comments>a\\nb</Comments>", "")));
    KtpFileHandler h(f);
    h.setOperator("Eve");
    EXPECT_EQ(h.getOperator(), "Eve");
    EXPECT_EQ(h.getComments(), "a\nb");

    KtpFileHandler fresh(tmp.file("fresh.ktp"));
    fresh.setOperator("Op");
    fresh.setProjectName("Name");
    const QDomElement project = readXml(f).documentElement(); // unrelated file untouched by fresh
    Q_UNUSED(project)
    ASSERT_TRUE(fresh.saveXMLFile());
    const QDomElement p =
        readXml(tmp.file("fresh.ktp")).documentElement().firstChildElement("Project");
    QStringList order;
    for (QDomElement e = p.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        order << e.tagName();
    // Elements set for the first time are appended in the order of the setter calls, after the
    // creation entry that a new project starts with.
    EXPECT_EQ(order, (QStringList{"Created", "Operator", "Name"}));

    // Stored text and the number it must be read as. Case is ignored, as "MobilMapping" gives 1,
    // and both a missing attribute and an unknown word such as "satellite" fall back to 0.
    const struct
    {
        QString stored;
        int type;
    } types[] = {{"", 0},        {"terrestrial", 0}, {"MobilMapping", 1}, {"airborne", 2},
                 {"velmora", 3}, {"navvis", 4},      {"satellite", 0}};
    for (const auto &t : types) {
        // A null string makes %1 vanish, so the first row produces a Project element with no type
        // attribute at all, not one with an empty value.
        const QString attr = t.stored.isEmpty() ? QString() : " type=\"" + t.stored + "\"";
        ASSERT_TRUE(writeText(f, QString("<KTP version=\"3.3\"><Project%1/></KTP>").arg(attr)));
        EXPECT_EQ(KtpFileHandler(f).getProjectType(), t.type) << t.stored.toStdString();
    }
    // Runs one step past both ends of the known range: -1 and 5 must be read back as 0, while 1 to
    // 4 keep their value. The handler has no file, so the number only travels through the document
    // in memory.
    for (int type = -1; type <= 5; ++type) {
        KtpFileHandler k;
        k.setProjectType(type);
        EXPECT_EQ(k.getProjectType(), type >= 1 && type <= 4 ? type : 0) << type;
    }
    EXPECT_EQ(KtpFileHandler::projectTypeToString(1), "mobilmapping");
    EXPECT_EQ(KtpFileHandler::projectTypeToString(9), "terrestrial");
}

// ------------------------------------------------------------ layouts

namespace {

// Writes a small layout with one layer, whose projection is what the view filter reads.
// ASSERT_TRUE can only be used in a function returning void, and a failure leaves this helper but
// not the test that called it.
void writeZyb(const QString &path, const QString &projection)
{
    ASSERT_TRUE(writeText(path, QString("<ZYB version=\"3.3\"><Project/>"
                                        "<Layer id=\"0\" type=\"layout\" projection=\"%1\"/>"
                                        "</ZYB>")
                                    .arg(projection)));
}

} // namespace

TEST(KtpFileHandler, LayoutReferences)
{
    TempFolder tmp;
    const QString f = tmp.file("L.ktp");
    const QString ortho = tmp.file("L_Results/Orthophotos/");
    // The five references differ on purpose. Top has blanks and a capital in its layout type, Mine
    // has no type, Caps spells the file type "ZYB", Front shows another view, and Gone points to a
    // file that is never written.
    ASSERT_TRUE(writeText(
        f, ktpText("<Name>L</Name>",
                   "<Layout type=\" Standard \"><Name> Top </Name>"
                   "<FilePath type=\"zyb\">L_Results/Orthophotos/top.zyb</FilePath></Layout>"
                   "<Layout><Name>Mine</Name>"
                   "<FilePath type=\"zyb\"> L_Results/Orthophotos/mine.zyb </FilePath></Layout>"
                   "<Layout type=\"standard\"><Name>Caps</Name>"
                   "<FilePath type=\"ZYB\">L_Results/Orthophotos/caps.zyb</FilePath></Layout>"
                   "<Layout type=\"standard\"><Name>Front</Name>"
                   "<FilePath type=\"zyb\">L_Results/Orthophotos/front.zyb</FilePath></Layout>"
                   "<Layout type=\"standard\"><Name>Gone</Name>"
                   "<FilePath type=\"zyb\">L_Results/Orthophotos/gone.zyb</FilePath></Layout>")));
    writeZyb(ortho + "top.zyb", "top");
    writeZyb(ortho + "mine.zyb", "top");
    writeZyb(ortho + "front.zyb", "front");

    KtpFileHandler h(f);
    QStringList names;
    QStringList paths;
    QList<bool> standard;
    EXPECT_TRUE(h.getLayoutReferences(names, paths, standard));
    // Caps is missing because the file type must be exactly "zyb", whereas the layout type is
    // compared without regard to case or surrounding blanks. Names keep their blanks, but the
    // blanks around Mine's path are removed. Gone is listed, as the files are not looked at
    // without a view filter.
    EXPECT_EQ(names, (QStringList{" Top ", "Mine", "Front", "Gone"}));
    EXPECT_EQ(paths, (QStringList{ortho + "top.zyb", ortho + "mine.zyb", ortho + "front.zyb",
                                  ortho + "gone.zyb"}));
    EXPECT_EQ(standard, (QList<bool>{true, false, true, true}));

    // The view filter drops missing files and other views, keeping the lists aligned.
    EXPECT_TRUE(h.getLayoutReferences(names, paths, standard, 1, false));
    // The lists still held four entries from the call before, so each call replaces their content.
    // Filter value 1 matches the projection "top".
    EXPECT_EQ(names, (QStringList{" Top ", "Mine"}));
    EXPECT_EQ(standard, (QList<bool>{true, false}));
    // The last argument limits the result to standard layouts, which drops Mine although it shows
    // the same view.
    EXPECT_TRUE(h.getLayoutReferences(names, paths, standard, 1, true));
    EXPECT_EQ(paths, QStringList{ortho + "top.zyb"});
    EXPECT_TRUE(h.getLayoutReferences(names, paths, standard, 16, false));
    EXPECT_EQ(names, QStringList{"Front"});
    // No layout matches value 4. The call then returns false and empties the lists, so no results
    // of the previous call remain.
    EXPECT_FALSE(h.getLayoutReferences(names, paths, standard, 4, false));
    EXPECT_TRUE(names.isEmpty() && paths.isEmpty() && standard.isEmpty());

    // Opening the layouts to filter them changes none of them.
    const QByteArray top = readAll(ortho + "top.zyb");
    h.getLayoutReferences(names, paths, standard, 1, false);
    EXPECT_EQ(readAll(ortho + "top.zyb"), top);

    EXPECT_TRUE(h.isStandardView(ortho + "top.zyb"));
    EXPECT_FALSE(h.isStandardView(ortho + "mine.zyb"));
    // A reference that is not listed does not count as a standard view either, even though its
    // type attribute says "standard".
    EXPECT_FALSE(h.isStandardView(ortho + "caps.zyb"));

    LogCapture log;
    // A reference is recognised by its path, not by its name: "again" is new, but mine.zyb is
    // already there.
    EXPECT_FALSE(h.addLayoutReference("again", ortho + "mine.zyb", false));
    EXPECT_TRUE(log.contains(" - Layout Reference Already in Project file"));
    // The layout file need not exist when its reference is added; left.zyb is never written.
    EXPECT_TRUE(h.addLayoutReference("Left", ortho + "left.zyb", true));
    EXPECT_FALSE(h.removeLayoutReference(ortho + "unknown.zyb"));
    EXPECT_FALSE(h.removeLayoutReference(ortho + "caps.zyb"));
    EXPECT_TRUE(h.removeLayoutReference(ortho + "mine.zyb"));
    ASSERT_TRUE(h.saveXMLFile());

    KtpFileHandler back(f);
    back.getLayoutReferences(names, paths, standard);
    // Removing Mine leaves the order of the others unchanged, and the new reference comes last.
    EXPECT_EQ(names, (QStringList{" Top ", "Front", "Gone", "Left"}));
    const QDomNodeList layouts = readXml(f).elementsByTagName("Layout");
    // The added layout is the last one in the document. Its path must be stored relative to the
    // project's folder, although it was passed in as an absolute one.
    const QDomElement left = layouts.item(layouts.size() - 1).toElement();
    EXPECT_EQ(left.attribute("type"), "standard");
    EXPECT_EQ(left.firstChildElement("FilePath").text(), "L_Results/Orthophotos/left.zyb");
    EXPECT_EQ(left.firstChildElement("FilePath").attribute("type"), "zyb");
    EXPECT_EQ(left.firstChildElement().tagName(), "Name");
}

TEST(KtpFileHandler, WindowsMadeLayoutPathsAreFound)
{
    TempFolder tmp;
    const QString f = tmp.file("W.ktp");
    // The names on disk differ from the stored path in case and separator:
    // "W_Results/Orthophotos/Top View.zyb" against "w_results\Orthophotos\TOP VIEW.zyb".
    writeZyb(tmp.file("W_Results/Orthophotos/Top View.zyb"), "top");
    ASSERT_TRUE(writeText(f, ktpText("", "<Layout type=\"standard\"><Name>T</Name><FilePath "
                                         "type=\"zyb\">w_results\\Orthophotos\\TOP VIEW.zyb"
                                         "</FilePath></Layout>")));
    KtpFileHandler h(f);
    QStringList names;
    QStringList paths;
    QList<bool> standard;
    // With a view filter the layout has to be opened, so this succeeds only if the stored path was
    // matched to the real file.
    EXPECT_TRUE(h.getLayoutReferences(names, paths, standard, 1));
    EXPECT_EQ(paths, QStringList{tmp.file("W_Results/Orthophotos/Top View.zyb")});
}

// ------------------------------------------------------------ folders

TEST(KtpFileHandler, FoldersBesideTheProjectFile)
{
    TempFolder tmp;
    // Only the last suffix is cut off, so the folder names start with "two.dots" and not with
    // "two". The folder getters return paths ending in a slash, and callers rely on that when they
    // append a name directly.
    const QString f = tmp.file("two.dots.ktp");
    KtpFileHandler h(f);
    EXPECT_EQ(h.getPointCloudFolder(), tmp.file("two.dots_PointCloud/"));
    EXPECT_EQ(h.getResultFolder(), tmp.file("two.dots_Results/"));
    EXPECT_EQ(h.getOrthoFolder(), tmp.file("two.dots_Results/Orthophotos/"));
    EXPECT_EQ(h.get3DFolder(), tmp.file("two.dots_Results/3D/"));
    EXPECT_EQ(h.getDocumentationFolder(), tmp.file("two.dots_Results/Documentation/"));

    {
        LogCapture log;
        EXPECT_TRUE(h.createResultFolders());
        // One line is logged per folder actually created, and a parent comes before the folders
        // inside it. Calling again with everything in place succeeds and logs nothing.
        EXPECT_EQ(log.lines(),
                  (QStringList{"Create PointCloud Folder", "Create PointCloud Preview Folder",
                               "Create Result Folder", "Create Ortho Folder", "Create 3D Folder",
                               "Create Documentation Folder"}));
    }
    for (const QString &d : {h.getPointCloudFolder() + "Previews/", h.get3DFolder(),
                             h.getOrthoFolder(), h.getDocumentationFolder()})
        EXPECT_TRUE(QFileInfo(d).isDir()) << d.toStdString();
    {
        LogCapture log;
        EXPECT_TRUE(h.createResultFolders());
        EXPECT_TRUE(log.lines().isEmpty());
    }

    const QString o = h.getOrthoFolder();
    // Of these names only three are expected back. CAPS.ZYB fails because the suffix is compared
    // with its case, .hidden.zyb because it is hidden, and x.png because of its type. The folder
    // named folder.zyb, created below, is left out since only files count.
    for (const char *name : {"Cee.zyb", "bee.zyb", "Aye.zyb", "CAPS.ZYB", ".hidden.zyb", "x.png"})
        ASSERT_TRUE(writeAll(o + name, "x"));
    ASSERT_TRUE(QDir().mkpath(o + "folder.zyb"));
    // Sorted without regard to case; sorting by character code would put Cee before bee.
    EXPECT_EQ(h.getOrthoLayoutFiles(), (QStringList{o + "Aye.zyb", o + "bee.zyb", o + "Cee.zyb"}));
}

// Constructing a handler on an existing project is enough to create its folders; no save and no
// call to createResultFolders is needed.
TEST(KtpFileHandler, ReadingCreatesTheFoldersOfAProject)
{
    TempFolder tmp;
    const QString f = tmp.file("R.ktp");
    ASSERT_TRUE(writeText(f, ktpText("", "")));
    KtpFileHandler h(f);
    EXPECT_TRUE(QFileInfo(tmp.file("R_Results/Documentation")).isDir());
    EXPECT_TRUE(QFileInfo(tmp.file("R_PointCloud/Previews")).isDir());
}

// ------------------------------------------------------------ removing

namespace {

// Lays out a project with both of its folders, a hidden file and one file that does not belong to
// it. beside.txt must survive every removal, and .keep shows how hidden files are treated.
void makeProject(const QString &dir, const QString &base)
{
    ASSERT_TRUE(writeText(dir + "/" + base + ".ktp", ktpText("<Name>" + base + "</Name>", "")));
    ASSERT_TRUE(writeFile(dir + "/" + base + "_PointCloud/s.vyx", "scan"));
    ASSERT_TRUE(writeFile(dir + "/" + base + "_PointCloud/.keep", "hidden"));
    ASSERT_TRUE(writeFile(dir + "/" + base + "_Results/Orthophotos/a.zyb", "zyb"));
    ASSERT_TRUE(writeFile(dir + "/beside.txt", "other"));
}

} // namespace

TEST(KtpRemoveProject, RemovesTheFoldersOrTheirContents)
{
    {
        TempFolder tmp;
        makeProject(tmp.path(), "P");
        // With true the project file and both folders go completely, including the hidden file.
        EXPECT_TRUE(KtpFileHandler::removeProject(tmp.file("P.ktp"), true));
        EXPECT_EQ(snapshot(tmp.path()).keys(), QStringList{"beside.txt"});
    }
    {
        TempFolder tmp;
        makeProject(tmp.path(), "P");
        // With false the two folders themselves stay and are cleared of visible content,
        // subfolders included. The hidden .keep remains, and the project file is still deleted.
        EXPECT_TRUE(KtpFileHandler::removeProject(tmp.file("P.ktp"), false));
        EXPECT_EQ(snapshot(tmp.path()).keys(),
                  (QStringList{"P_PointCloud", "P_PointCloud/.keep", "P_Results", "beside.txt"}));
    }
    {
        // No project file there: nothing that is a project, nothing touched.
        TempFolder tmp;
        makeProject(tmp.path(), "P");
        QFile::remove(tmp.file("P.ktp"));
        const auto before = snapshot(tmp.path());
        // A missing project file counts as success, but the folders that carry its name are left
        // alone.
        EXPECT_TRUE(KtpFileHandler::removeProject(tmp.file("P.ktp"), true));
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

struct RemoveFailure
{
    const char *name;
    const char *target; // file name handed to removeProject, "" for an empty path
    QByteArray bytes;   // written to the target unless empty
    bool makeFolder;    // the target is a folder
};

class KtpRemoveRefused : public ::testing::TestWithParam<RemoveFailure>
{
};

// The target must be a file with the .ktp suffix that parses and has the project root element. If
// one condition fails, neither the file nor the folders derived from its name may be touched.
TEST_P(KtpRemoveRefused, ChangesNothing)
{
    const RemoveFailure c = GetParam();
    TempFolder tmp;
    makeProject(tmp.path(), "P");
    // For a target such as Q.ktp this gives "Q", and matching folders are created so that a wrong
    // removal would have something to delete. For P.xml the base is "P", whose folders makeProject
    // has already created.
    const QString base = QFileInfo(QString(c.target)).completeBaseName();
    if (!base.isEmpty() && base != "P") {
        ASSERT_TRUE(writeFile(tmp.file(base + "_PointCloud/s.vyx"), "scan"));
        ASSERT_TRUE(writeFile(tmp.file(base + "_Results/r.pdf"), "report"));
    }
    // Null and empty bytes differ here. The emptyFile row passes "", which is not null, so a Q.ktp
    // of zero bytes is written. The emptyPath row passes a default QByteArray, and nothing is
    // written.
    if (c.makeFolder) {
        ASSERT_TRUE(QDir().mkpath(tmp.file(c.target)));
    } else if (!c.bytes.isNull()) {
        ASSERT_TRUE(writeAll(tmp.file(c.target), c.bytes));
    }
    const auto before = snapshot(tmp.path());
    const QString path = *c.target ? tmp.file(c.target) : QString();
    // Both modes run against the same folder, which works because neither is allowed to change
    // anything.
    EXPECT_FALSE(KtpFileHandler::removeProject(path, true));
    EXPECT_FALSE(KtpFileHandler::removeProject(path, false));
    EXPECT_EQ(snapshot(tmp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KtpRemoveRefused,
    ::testing::Values(RemoveFailure{"emptyPath", "", QByteArray(), false},
                      RemoveFailure{"otherFile", "Q.txt", "text", false},
                      RemoveFailure{"projectNamedOtherwise", "P.xml", ktpText("", "").toUtf8(),
                                    false},
                      RemoveFailure{"unparsable", "Q.ktp", "<KTP", false},
                      RemoveFailure{"emptyFile", "Q.ktp", "", false},
                      RemoveFailure{"otherRoot", "Q.ktp", "<ZYB version=\"3.3\"/>", false},
                      RemoveFailure{"folder", "Q.ktp", QByteArray(), true}),
    [](const ::testing::TestParamInfo<RemoveFailure> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ layout files

class ZybRefused : public ::testing::TestWithParam<RefusedCase>
{
};

// The same rule as for project files: a layout that could not be read is not overwritten, whether
// the target is left empty or named explicitly. Each row has a message here, so the log is checked
// every time.
TEST_P(ZybRefused, FileStaysByteIdentical)
{
    const RefusedCase c = GetParam();
    TempFolder tmp;
    const QString f = tmp.file("old.zyb");
    ASSERT_TRUE(writeAll(f, c.bytes));
    LogCapture log;
    ZybFileHandler h(f);
    EXPECT_TRUE(log.contains(c.message)) << log.lines().join("\n").toStdString();
    EXPECT_EQ(h.getFilePath(), f);
    // Changes the document in memory first, so that the refused saves would have had something
    // different to write.
    h.setProjectReference(tmp.file("p.ktp"), true);
    EXPECT_FALSE(h.saveXMLFile(QString(), false));
    EXPECT_FALSE(h.saveXMLFile(f, false));
    EXPECT_EQ(readAll(f), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ZybRefused,
    ::testing::Values(RefusedCase{"newer", "<ZYB version=\"3.4\"><Project/></ZYB>",
                                  "This File is not supported!"},
                      RefusedCase{"unparsable", "<ZYB version=\"3.3\">",
                                  "Could not set XML Content"},
                      RefusedCase{"empty", "", "Could not set XML Content"},
                      RefusedCase{"nestedDeeperThanAStackHolds",
                                  "<ZYB version=\"3.3\">" + QByteArray("<a>").repeated(100000) +
                                      QByteArray("</a>").repeated(100000) + "</ZYB>",
                                  "nested deeper"}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

TEST(ZybFileHandler, ReadingALayoutWithoutLayersAddsAnEmptyOne)
{
    TempFolder tmp;
    const QString f = tmp.file("bare.zyb");
    // This layout has no version, no layer, a project path with a backslash and an element type
    // the handler does not know. All of it must be readable.
    ASSERT_TRUE(writeText(f, "<ZYB><Project><FilePath type=\"ktp\">..\\p.ktp</FilePath></Project>"
                             "<Annotation><Element type=\"futurekind\"/></Annotation></ZYB>"));
    const QByteArray before = readAll(f);
    ZybFileHandler h(f);
    EXPECT_EQ(readAll(f), before); // reading never writes
    EXPECT_EQ(h.getVersion(), 0.0);
    // The layer exists only in memory at this point, as the file has just been shown to be
    // unchanged. It reaches the disk with the save below.
    EXPECT_EQ(h.getLayerCount(), 1);
    // 64 is the number for the projection that the saved layer stores as "custom".
    EXPECT_EQ(h.getProjection(), 64);
    // The stored path is resolved from the layout's own folder, so "..\p.ktp" means p.ktp one
    // folder up.
    EXPECT_EQ(h.getProjectReference(false), QFileInfo(tmp.path() + "/../p.ktp").absoluteFilePath());
    // With a single layer the only valid index is 0, so an index past the end and a negative one
    // are both rejected.
    EXPECT_FALSE(h.setActiveLayer(2));
    EXPECT_FALSE(h.setActiveLayer(-1));

    h.setProjectReference(tmp.file("q.ktp"), true);
    ASSERT_TRUE(h.saveXMLFile(QString(), false));
    const QDomElement root = readXml(f).documentElement();
    EXPECT_EQ(root.attribute("version"), "3.3");
    // The absolute path passed in is stored relative to the layout's folder, which leaves just the
    // file name.
    EXPECT_EQ(root.firstChildElement("Project").firstChildElement("FilePath").text(), "q.ktp");
    // Elements of an unknown type are carried through reading and saving, so a layout made by
    // another program does not lose them.
    EXPECT_FALSE(root.firstChildElement("Annotation").firstChildElement("Element").isNull());
    const QDomElement layer = root.firstChildElement("Layer");
    EXPECT_EQ(layer.attribute("id"), "0");
    EXPECT_EQ(layer.attribute("type"), "unknown");
    EXPECT_EQ(layer.attribute("projection"), "custom");
    const QDomElement matrix = layer.firstChildElement("ProjectionMatrix");
    EXPECT_EQ(matrix.attribute("rows"), "4");
    // The added layer starts with a matrix whose first row begins 1, 0, written with 16 decimals
    // and separated by a blank.
    EXPECT_TRUE(matrix.text().startsWith("1.0000000000000000 0.0000000000000000"))
        << matrix.text().toStdString();
}
