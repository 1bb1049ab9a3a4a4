/*
 * Checks the settings store that lives in an XML file: first start, typed values, damaged files,
 * version upgrades, colour palettes, the single instance and use from several threads. Most tests
 * build a store on a path in a temporary folder, change it in memory and save it. They then look
 * at the raw XML or open a second store on the same path. Changes stay in memory until a save, so
 * a test that checks the file has to save first. Reading a missing key stores its default, which
 * makes getters writers as well.
 */
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/panoLayers.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtXml/QDomDocument>

#include <atomic>
#include <cstring>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// The document belongs to the caller, so that it lives as long as the elements taken from it.
QDomElement rootOf(const QString &file, QDomDocument &doc)
{
    doc.setContent(readAll(file));
    return doc.documentElement();
}

// Keeps the file's order and any repeated names, so callers can check position, count and
// duplicates.
QStringList childNames(const QDomElement &root)
{
    QStringList names;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        names << e.tagName();
    return names;
}

// A config.xml as an older or damaged program left it.
QByteArray configText(const QString &version, const QString &body)
{
    // Both places are filled by one call of arg, so a percent sign with a digit in the body is not
    // taken for a placeholder. The bytes are UTF-8, as the header declares.
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ZYB version=\"%1\">%2</ZYB>")
        .arg(version, body)
        .toUtf8();
}

// Records the keys that a store announces.
struct ChangeLog
{
    // The connection names no receiver object and is not cut when this log goes away. The log must
    // therefore outlive the last change made in the store.
    explicit ChangeLog(ConfigFileHandler &cfg)
    {
        QObject::connect(&cfg, &ConfigFileHandler::propertyChange,
                         [this](const QString &key) { keys << key; });
    }
    QStringList keys;
};

// Gives each test an empty folder of its own. The file does not exist yet, so the first store on
// this path goes through a first start unless the test writes a file before.
class ConfigStore : public ::testing::Test
{
protected:
    TempFolder tmp;
    // Uses tmp, so it has to be declared after it: members are initialised in the order of
    // declaration.
    QString path = tmp.file("config.xml");
};

// ---------------------------------------------------------- first start

TEST_F(ConfigStore, FirstStartWritesEveryDefault)
{
    // Created before the store, because the constructor already writes the messages checked here.
    LogCapture log;
    ConfigFileHandler cfg(path);
    EXPECT_TRUE(log.contains("Error: Config file does not exists"));
    EXPECT_TRUE(log.contains("Save Config XML to: "));
    ASSERT_TRUE(QFileInfo::exists(path));

    QDomDocument doc;
    const QDomElement root = rootOf(path, doc);
    EXPECT_EQ(root.tagName(), "ZYB");
    QStringList names = childNames(root);
    EXPECT_EQ(names.size(), 184);
    // The return value is the number of names removed, so 0 means that no key occurs twice.
    EXPECT_EQ(names.removeDuplicates(), 0);
    EXPECT_EQ(names.first(), "ScanSourcePath");

    // One key of every kind, read from the file as written.
    EXPECT_EQ(root.firstChildElement("UpdateCheck").attribute("bool"), "1");
    // All 64 bits are set, which reads as -1 in a signed number.
    EXPECT_EQ(root.firstChildElement("WaitFlags").attribute("long"), "-1");
    EXPECT_EQ(root.firstChildElement("TileResolution").attribute("double"), "0.005");
    EXPECT_EQ(root.firstChildElement("DWGVersion").text(), "AC14");
    EXPECT_EQ(root.firstChildElement("Background3D").text(), "45 45 100 255");
    EXPECT_EQ(root.firstChildElement("Point3DTextDisplay").attribute("type"), "stringlist");
    EXPECT_EQ(root.firstChildElement("Vectorizer_LayerColors").attribute("type"), "variantmap");
    EXPECT_EQ(root.firstChildElement("PanoramaRenderTypes").text(), "reflection,color,points");
    // The value is one blank, so it must not be lost as mere white space.
    EXPECT_EQ(root.firstChildElement("CloudExport_ASCIISeparator").text(), " ");
    // Defaults that name entries of the shared choice lists.
    const struct
    {
        const char *key;
        const char *text;
    } entries[] = {{"PDF-Paperformat", "A4"},
                   {"ForceProjection", "none"},
                   {"PanoramaViewLayerPreSelection", "Reflectivity"},
                   {"CloudExport_FilterType", "downsample"},
                   {"CloudExport_Format", "rcp"}};
    for (const auto &e : entries)
        EXPECT_EQ(root.firstChildElement(e.key).text(), QString(e.text)) << e.key;
    EXPECT_EQ(root.firstChildElement("PDF-PaperDPI").attribute("long"), "150");

    const struct
    {
        const char *kind;
        const char *attribute;
        int count;
    } kinds[] = {{"bool", "bool", 37}, {"int", "long", 39}, {"double", "double", 58}};
    // The three kinds add up to 37 + 39 + 58 = 134 of the 184 keys, so at least 50 are kept as
    // text or as lists and maps.
    for (const auto &k : kinds) {
        int n = 0;
        for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            n += e.hasAttribute(k.attribute) ? 1 : 0;
        EXPECT_EQ(n, k.count) << k.kind;
    }
}

TEST_F(ConfigStore, DefaultsReadBackThroughTheGetters)
{
    {
        // This store is gone before the next one opens, so the values below can only come from the
        // file.
        ConfigFileHandler first(path); // writes the file
    }
    ConfigFileHandler cfg(path);
    // The defaults passed here differ from the expected values, so a missing key would show up
    // instead of being filled in unnoticed.
    EXPECT_EQ(cfg.getDouble("TileResolution", -1), 0.005); // edition 0
    EXPECT_EQ(cfg.getInt("MinFreeProcessingMem", -1), 1048576000);
    EXPECT_EQ(cfg.getInt("ScanNameAngle", 0), -25);
    EXPECT_EQ(cfg.getQString("Vectorizer_ForceProjection", ""), "None");
    EXPECT_EQ(cfg.getQString("WebExport_Link", ""), MireveldApplication::instance()->webAddress);
    EXPECT_EQ(cfg.getQColor("GridColor", Qt::black), QColor(192, 192, 192, 128));
    EXPECT_EQ(cfg.getQStringList("RegisterSphereDiameter", {}),
              QStringList({"0.060", "0.100", "0.140", "0.145", "0.200"}));
    const auto colors = cfg.getQVariantMap("Vectorizer_LayerColors", {});
    EXPECT_EQ(colors.size(), 7);
    EXPECT_EQ(colors.value("wall").toString(), "#c0ff00ff");
    // The default given is not empty. An empty answer therefore proves that the key exists with an
    // empty map.
    EXPECT_TRUE(cfg.getQVariantMap("ShortCuts", {{"x", "y"}}).isEmpty());
    EXPECT_TRUE(cfg.getQString("PanoramaDepthColorMap", "").startsWith("DepthColorMap: "));
    // The highest of the 64 bits, which needs the unsigned 64-bit shift.
    EXPECT_TRUE(cfg.getWaitFlag(quint64(1) << 63));
}

// The tile resolution depends on the edition; the application object's
// edition is switched for the length of one test.
TEST_F(ConfigStore, TileResolutionFollowsTheEdition)
{
    MireveldApplication *app = MireveldApplication::instance();
    // The edition belongs to the application object that all tests share, so it is put back at the
    // end. The loop uses checks that do not leave the test, so that line is reached.
    const int saved = app->edition;
    ConfigFileHandler cfg(path);
    const struct
    {
        int edition;
        double metric;
        double imperial;
    } cases[] = {{0, 0.005, 0.00635}, {1, 0.005, 0.00635}, {2, 0.02, 0.0254}};
    for (const auto &c : cases) {
        app->edition = c.edition;
        // Puts the metric defaults back first. Without this, the second and third rounds would
        // start from the imperial values of the round before.
        cfg.standardValues(false);
        EXPECT_EQ(cfg.getDouble("TileResolution", -1), c.metric) << c.edition;
        cfg.changeStandardUnits2Imperial(false);
        EXPECT_EQ(cfg.getDouble("TileResolution", -1), c.imperial) << c.edition;
    }
    app->edition = saved;
}

// 0x1300000 is made of the bits 0x1000000, 0x200000 and 0x100000, and each gives one word.
// 0x200000 alone stands for color, while 0x400000 adds no word and no stray comma.
TEST(PanoLayersToDataTypes, WordsOfTheSetBits)
{
    EXPECT_EQ(panoLayersToDataTypes(0x1300000), "reflection,color,points");
    EXPECT_EQ(panoLayersToDataTypes(0x200000 | 0x400000), "color");
    EXPECT_EQ(panoLayersToDataTypes(0), "");
    EXPECT_EQ(panoLayersToDataTypes(0x400000), "");
}

// ------------------------------------------------------ value round trips

TEST_F(ConfigStore, EveryValueKindRoundTripsThroughSaveAndANewStore)
{
    // The extremes show whether the text form keeps enough digits: the largest value, the smallest
    // positive one, and numbers without a finite binary or decimal form.
    const double doubles[] = {0.1,
                              -1.0 / 3.0,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::min(),
                              1.6179238213760842e308,
                              123456789.123456789};
    const qint64 ints[] = {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(),
                           0, -1};
    const QColor colors[] = {QColor(255, 0, 0, 192), QColor(0, 0, 0, 0), QColor(1, 2, 3, 255)};
    // Markup characters, quotes, letters outside ASCII and pure white space are what an XML text
    // may change on its way. The null string must come back as an empty value and not as the
    // default.
    const QString strings[] = {QString(),
                               QString::fromUtf8("Grüße <&> \"x\" 'y' \xe2\x82\xac"),
                               "  leading and trailing  ",
                               " ",
                               "\t\n",
                               "C:\\Users\\x"};
    // The order, the empty entry and the repeated one all have to survive.
    const QStringList list = {"b", "a", "", "c c", "a"};
    const QMap<QString, QVariant> map = {{"z", "last"}, {"a", 5}, {"m", QString::fromUtf8("ä")}};
    {
        ConfigFileHandler cfg(path);
        for (int i = 0; i < int(std::size(doubles)); ++i)
            cfg.setDouble(QString("D%1").arg(i), doubles[i]);
        for (int i = 0; i < int(std::size(ints)); ++i)
            cfg.setInt(QString("I%1").arg(i), ints[i]);
        for (int i = 0; i < int(std::size(colors)); ++i)
            cfg.setQColor(QString("C%1").arg(i), colors[i]);
        for (int i = 0; i < int(std::size(strings)); ++i)
            cfg.setQString(QString("S%1").arg(i), strings[i]);
        cfg.setBool("BTrue", true);
        cfg.setBool("BFalse", false);
        cfg.setQStringList("L", list);
        cfg.setQStringList("LEmpty", {});
        cfg.setQVariantMap("M", map);
        // Nothing reaches the file without this call, and the store below is a new one that sees
        // the file alone.
        ASSERT_TRUE(cfg.saveXMLFile());
    }
    ConfigFileHandler back(path);
    for (int i = 0; i < int(std::size(doubles)); ++i) {
        const double v = back.getDouble(QString("D%1").arg(i), 42.0);
        // Compares the bits, so there is no tolerance for a lost last digit.
        EXPECT_EQ(std::memcmp(&v, &doubles[i], sizeof v), 0) << doubles[i];
    }
    for (int i = 0; i < int(std::size(ints)); ++i)
        EXPECT_EQ(back.getInt(QString("I%1").arg(i), 42), ints[i]);
    // Compares the four 8-bit channels with alpha, which is what the text form holds.
    for (int i = 0; i < int(std::size(colors)); ++i)
        EXPECT_EQ(back.getQColor(QString("C%1").arg(i), Qt::green).rgba(), colors[i].rgba());
    for (int i = 0; i < int(std::size(strings)); ++i)
        EXPECT_EQ(back.getQString(QString("S%1").arg(i), "default"), strings[i]);
    EXPECT_TRUE(back.getBool("BTrue", false));
    EXPECT_FALSE(back.getBool("BFalse", true));
    EXPECT_EQ(back.getQStringList("L", {"default"}), list);
    // A stored empty list is not the same as a missing key, so the default must not appear.
    EXPECT_EQ(back.getQStringList("LEmpty", {"default"}), QStringList());
    const QMap<QString, QVariant> m = back.getQVariantMap("M", {});
    // Ends the test on a difference, as the loop below looks up values by these keys.
    ASSERT_EQ(m.keys(), map.keys());
    for (const QString &k : map.keys())
        EXPECT_EQ(m.value(k).toString(), map.value(k).toString()); // values come back as text
}

// -------------------------------------------------------- getter semantics

TEST_F(ConfigStore, MissingKeyStoresTheDefaultAndAnnouncesIt)
{
    ConfigFileHandler cfg(path);
    ChangeLog changes(cfg);
    EXPECT_TRUE(cfg.getBool("NewFlag", true));
    EXPECT_EQ(changes.keys, QStringList({"NewFlag"}));
    EXPECT_TRUE(cfg.getBool("NewFlag", false));
    EXPECT_EQ(changes.keys.size(), 1);

    // Starts here, so the messages checked below come from the text and the list and not from the
    // flag before.
    LogCapture log;
    EXPECT_EQ(cfg.getQString("NewText", "abc"), "abc");
    EXPECT_TRUE(log.contains("cannot read in config"));
    EXPECT_EQ(cfg.getQStringList("NewList", {"x"}), QStringList({"x"}));
    EXPECT_TRUE(log.contains(" .... not found"));

    ASSERT_TRUE(cfg.saveXMLFile());
    QDomDocument doc;
    // A default that was stored by reading is saved like any other value.
    EXPECT_EQ(rootOf(path, doc).firstChildElement("NewFlag").attribute("bool"), "1");
}

// The default is for missing keys only. A key that exists with another kind of value, or with an
// unusable one, reads as 0, so asking for an integer gives 0 and not 9.
TEST_F(ConfigStore, WrongKindsAndDamagedValuesReadAsNeutral)
{
    ASSERT_TRUE(writeAll(path, configText("4", "<OnlyDouble double=\"2.5\"/>"
                                               "<ShortColor>10 20</ShortColor>"
                                               "<BadColor>red green blue alpha</BadColor>"
                                               "<OddBool bool=\"7\"/>")));
    ConfigFileHandler cfg(path);
    EXPECT_EQ(cfg.getInt("OnlyDouble", 9), 0);
    EXPECT_EQ(cfg.getDouble("OnlyDouble", 9), 2.5);
    // Missing numbers at the end become 0 for blue but 255 for alpha, which keeps a short colour
    // opaque.
    EXPECT_EQ(cfg.getQColor("ShortColor", Qt::red), QColor(10, 20, 0, 255));
    // Here all four parts are present but are not numbers, so each reads as 0, alpha included.
    EXPECT_EQ(cfg.getQColor("BadColor", Qt::red), QColor(0, 0, 0, 0));
    EXPECT_TRUE(cfg.getBool("OddBool", false));

    // A boolean written to a real's key adds its attribute beside the other.
    cfg.setBool("OnlyDouble", true);
    EXPECT_EQ(cfg.getDouble("OnlyDouble", 9), 2.5);
    EXPECT_TRUE(cfg.getBool("OnlyDouble", false));
}

// Setting a string changes the text inside its element, so Language keeps index 1. Setting a list
// puts the element at the end of the file. Code must not rely on a fixed order of keys.
TEST_F(ConfigStore, ListsMoveToTheEndStringsStayInPlace)
{
    ConfigFileHandler cfg(path);
    cfg.setQString("Language", "de");
    cfg.setQStringList("Point3DTextDisplay", {"0"});
    ASSERT_TRUE(cfg.saveXMLFile());
    QDomDocument doc;
    const QStringList names = childNames(rootOf(path, doc));
    EXPECT_EQ(names.last(), "Point3DTextDisplay");
    EXPECT_EQ(names.indexOf("Language"), 1);
    EXPECT_EQ(doc.documentElement().firstChildElement("Language").text(), "de");

    // Text on an element that had none, and replacing a text.
    cfg.setQString("Empty", "");
    cfg.setQString("Empty", "now set");
    EXPECT_EQ(cfg.getQString("Empty", "x"), "now set");
}

// Clearing bit 16 in a word with all bits set gives -1 - 16 = -17.
TEST_F(ConfigStore, WaitFlagsSetAndClearBits)
{
    ConfigFileHandler cfg(path);
    cfg.setWaitFlag(16, false);
    EXPECT_EQ(cfg.getInt("WaitFlags", 0), -17);
    EXPECT_FALSE(cfg.getWaitFlag(16));
    // 48 is 32 + 16. Bit 16 is clear and bit 32 is set, so one set bit of the mask is enough for a
    // true answer.
    EXPECT_TRUE(cfg.getWaitFlag(48));
    cfg.setWaitFlag(16, true);
    EXPECT_EQ(cfg.getInt("WaitFlags", 0), -1);
}

TEST_F(ConfigStore, ImperialUnitsChangeTheMemoryNotTheFile)
{
    ConfigFileHandler cfg(path);
    // The constructor has already written the defaults, so this is the state to compare with.
    const QByteArray before = readAll(path);
    ChangeLog changes(cfg);
    // The argument decides whether the file is written too: false leaves it byte for byte as it
    // was, and true at the end of the test saves it.
    cfg.changeStandardUnits2Imperial(false);
    EXPECT_EQ(changes.keys.size(), 14);
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(cfg.getDouble("TileResolution", 0), 0.00635);
    EXPECT_EQ(cfg.getQString("Vectorizer_DXFUnit", ""), "ft");
    cfg.changeStandardUnits2Imperial(true);
    EXPECT_NE(readAll(path), before);
}

// ------------------------------------------------------ damaged files

TEST_F(ConfigStore, CorruptFileIsSetAsideAndReplaced)
{
    // Each entry is a different way for a file to be unusable, from plain text and an empty file
    // to valid XML with the wrong root. The truncated one keeps 50 bytes and so ends inside the
    // version attribute of the root.
    const QByteArray damages[] = {
        QByteArray("this is not xml"),
        QByteArray(),
        configText("4", "<A bool=\"1\">").left(50),                      // truncated
        QByteArray("<?xml version=\"1.0\"?><ZYB><A bool=\"1\"/></ZYB>"), // no version
        QByteArray("<?xml version=\"1.0\"?><KTP version=\"3.3\"/>"),     // other root
        QByteArray("\xff\xfe<\0Z\0", 6),
    };
    int n = 0;
    for (const QByteArray &damage : damages) {
        // Adds the number of the damage to any failure message, since all of them run through the
        // same checks.
        SCOPED_TRACE(n++);
        // A folder for each damage, so that exactly one set-aside file can be expected in it.
        TempFolder dir;
        const QString file = dir.file("config.xml");
        ASSERT_TRUE(writeAll(file, damage));
        LogCapture log;
        ConfigFileHandler cfg(file);
        EXPECT_TRUE(log.contains("currupt file"));

        const QStringList aside = QDir(dir.path()).entryList({"config.xml.corrupt-*"});
        ASSERT_EQ(aside.size(), 1);
        // The damaged bytes are kept unchanged, so whatever is left of the user's settings can
        // still be looked at.
        EXPECT_EQ(readAll(dir.file(aside.first())), damage);

        QDomDocument doc;
        // The replacement is a complete set of defaults, as on a first start.
        EXPECT_EQ(childNames(rootOf(file, doc)).size(), 184);
        EXPECT_EQ(cfg.getInt("FontSize", 0), 8);
    }
}

TEST_F(ConfigStore, FailedSaveReportsAndKeepsTheOldFile)
{
    ConfigFileHandler cfg(path);
    const QByteArray before = readAll(path);
    cfg.setInt("FontSize", 12);

    const QString blocked = tmp.file("blocked.xml");
    // Makes the target a folder with something in it. A file cannot take its place, so the save
    // has to fail at its last step.
    QDir().mkpath(blocked + "/x");
    EXPECT_FALSE(cfg.saveXMLFile(blocked));
    EXPECT_TRUE(QFileInfo(blocked + "/x").isDir());
    // A failed save must also clean up its temporary file.
    EXPECT_TRUE(QDir(tmp.path()).entryList({"*.tmp"}).isEmpty());
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(cfg.getInt("FontSize", 0), 12); // the memory keeps the change
}

TEST_F(ConfigStore, StaysUtf16AcrossSaves)
{
    // The five characters of the XML opening as UTF-16 with the low byte first and no byte order
    // mark. The length is given because the text contains zero bytes.
    const QByteArray utf16Start("<\0?\0x\0m\0l\0", 10);
    {
        ConfigFileHandler cfg(path);
    }
    EXPECT_TRUE(readAll(path).startsWith(utf16Start));
    // Opened on the UTF-16 file, so the save below shows that reading and writing again does not
    // change the encoding.
    ConfigFileHandler again(path);
    again.setInt("FontSize", 12);
    ASSERT_TRUE(again.saveXMLFile());
    EXPECT_TRUE(readAll(path).startsWith(utf16Start));
    EXPECT_EQ(ConfigFileHandler(path).getInt("FontSize", 0), 12);
}

// The store writes UTF-16 itself but follows the encoding a file declares when it reads.
TEST_F(ConfigStore, Utf8FilesOfOtherWritersAreRead)
{
    ASSERT_TRUE(writeAll(path, configText("4", QString::fromUtf8("<Name>Ärger</Name>"))));
    ConfigFileHandler cfg(path);
    EXPECT_EQ(cfg.getQString("Name", ""), QString::fromUtf8("Ärger"));
}

// --------------------------------------------------------------- upgrade

struct UpgradeCase
{
    const char *version;
    // The five flags say which upgrade steps are expected to run for the stored version. They
    // follow the order of the steps' versions, so once a step is due, the later ones are due as
    // well.
    bool step301;
    bool step35;
    bool step36;
    bool step37;
    bool step40;
};

// GoogleTest finds this function by the namespace of its argument, so it must stay in the same
// namespace as the struct.
void PrintTo(const UpgradeCase &c, std::ostream *os)
{
    *os << "version " << c.version;
}

class ConfigUpgrade : public ::testing::TestWithParam<UpgradeCase>
{
};

// Every key that an upgrade step writes holds a user's value; the steps
// whose threshold lies above the stored version reset exactly their keys.
TEST_P(ConfigUpgrade, StepsByStoredVersion)
{
    const UpgradeCase c = GetParam();
    TempFolder tmp;
    const QString path = tmp.file("config.xml");
    // Each value differs from the one its upgrade step would write, so a key that was reset can be
    // told from one that was left alone.
    ASSERT_TRUE(writeAll(
        path,
        configText(c.version, "<RegisterSphereDiameterActive type=\"stringlist\"><string>9</string>"
                              "</RegisterSphereDiameterActive>"
                              "<RegisterScanPointStd double=\"7\"/>"
                              "<ZoomSpeed double=\"0.8\"/>"
                              "<ZYBOverViewGrid bool=\"1\"/>"
                              "<ConnectCADSema bool=\"1\"/>"
                              "<Mesh3D_General>1 2 3 4</Mesh3D_General>"
                              "<ConnectionTimeOut long=\"120\"/>"
                              "<Vectorizer_LayerColors type=\"variantmap\"><item><key>roof</key>"
                              "<value>#ff000000</value></item></Vectorizer_LayerColors>")));
    LogCapture log;
    ConfigFileHandler cfg(path);
    EXPECT_EQ(log.contains("Update Config File to version 3.01"), c.step301);
    // Compares the outcome of a comparison with the flag. That way one line checks both that the
    // step ran when due and that the user's value stayed otherwise.
    EXPECT_EQ(cfg.getQStringList("RegisterSphereDiameterActive", {}) ==
                  QStringList({"1", "1", "0", "1", "0"}),
              c.step301);
    EXPECT_EQ(cfg.getDouble("RegisterScanPointStd", 0) == 0.0025, c.step301);
    EXPECT_EQ(cfg.getDouble("ZoomSpeed", 0) == 0.25, c.step35);
    // The file says true and the step turns the key off, so the expectation is the opposite of the
    // flag.
    EXPECT_EQ(cfg.getBool("ZYBOverViewGrid", true), !c.step36);
    EXPECT_EQ(cfg.getBool("ConnectCADSema", true), !c.step37);
    EXPECT_EQ(cfg.getQColor("Mesh3D_General", Qt::red) == QColor(192, 192, 255, 128), c.step40);

    // Always: a template name, a timeout of at most 30 s, layer colours kept
    EXPECT_EQ(cfg.getQString("HTML-Template", ""), "Mireveld.html");
    // The file holds 120, and values above the limit are cut to 30 whatever the version is.
    EXPECT_EQ(cfg.getInt("ConnectionTimeOut", 0), 30);
    EXPECT_EQ(cfg.getQVariantMap("Vectorizer_LayerColors", {}).keys(), QStringList({"roof"}));
}

// The versions lie on both sides of each threshold: 3.3 skips the first step but not the second,
// 3.55 skips the second and 3.9 leaves just the last. At 4 and above no step runs. Text that is
// not a number counts as the oldest version, so all steps run.
INSTANTIATE_TEST_SUITE_P(Versions, ConfigUpgrade,
                         ::testing::Values(UpgradeCase{"3.0", true, true, true, true, true},
                                           UpgradeCase{"3.3", false, true, true, true, true},
                                           UpgradeCase{"3.55", false, false, true, true, true},
                                           UpgradeCase{"3.65", false, false, false, true, true},
                                           UpgradeCase{"3.9", false, false, false, false, true},
                                           UpgradeCase{"4", false, false, false, false, false},
                                           UpgradeCase{"5.2", false, false, false, false, false},
                                           UpgradeCase{"not a number", true, true, true, true,
                                                       true}),
                         vyxtest::PrintedName());

TEST(ConfigUpgradeResult, TrueOnlyWhenTheFirstStepRan)
{
    TempFolder tmp;
    const QString path = tmp.file("config.xml");
    ASSERT_TRUE(writeAll(path, configText("4", "<ConnectionTimeOut long=\"7\"/>"
                                               "<Vectorizer_LayerColors type=\"variantmap\"/>")));
    ConfigFileHandler cfg(path);
    // The constructor has already dealt with the file, and calling the check again reports that no
    // versioned step was needed.
    EXPECT_FALSE(cfg.checkUpdateConfig());
    // Below the limit of 30, so the user's timeout is not raised to it.
    EXPECT_EQ(cfg.getInt("ConnectionTimeOut", 0), 7);
    // An empty map of layer colours is filled with the seven defaults, whereas a map with entries
    // stays as it is.
    EXPECT_EQ(cfg.getQVariantMap("Vectorizer_LayerColors", {}).size(), 7);
}

// A user's value of a key that an upgrade step writes survives save and
// reload: the upgrade runs once per file, not at every start.
TEST(ConfigUpgradeResult, UserValuesSurviveSaveAndReload)
{
    TempFolder tmp;
    const QString path = tmp.file("config.xml");
    ASSERT_TRUE(writeAll(path, configText("3.3", "<ZoomSpeed double=\"0.8\"/>")));
    {
        ConfigFileHandler cfg(path);
        // Shows that the upgrade did run on this first opening, before the user's value is set
        // again.
        EXPECT_EQ(cfg.getDouble("ZoomSpeed", 0), 0.25);
        cfg.setDouble("ZoomSpeed", 0.8);
        cfg.setBool("ZYBOverViewGrid", true);
        cfg.setQColor("Mesh3D_General", QColor(1, 2, 3, 4));
        ASSERT_TRUE(cfg.saveXMLFile());
    }
    // Two starts, each followed by a save: the saved file must keep its new version as well, or
    // the next start would reset the keys again.
    for (int start = 0; start < 2; ++start) {
        ConfigFileHandler cfg(path);
        EXPECT_EQ(cfg.getDouble("ZoomSpeed", 0), 0.8);
        EXPECT_TRUE(cfg.getBool("ZYBOverViewGrid", false));
        EXPECT_EQ(cfg.getQColor("Mesh3D_General", Qt::red), QColor(1, 2, 3, 4));
        ASSERT_TRUE(cfg.saveXMLFile());
    }

    // The same for a file that began as the defaults of a first start.
    const QString fresh = tmp.file("fresh.xml");
    {
        ConfigFileHandler cfg(fresh);
        cfg.setBool("ConnectCADFlexi", true);
        ASSERT_TRUE(cfg.saveXMLFile());
    }
    ConfigFileHandler again(fresh);
    EXPECT_TRUE(again.getBool("ConnectCADFlexi", false));
}

// -------------------------------------------------------------- palettes

TEST_F(ConfigStore, PalettesAreMadeOnceFromTheSettings)
{
    ConfigFileHandler cfg(path);
    // The second palette is asked for first, so its index 1 depends on the argument and not on the
    // order of the calls.
    const auto second = cfg.getColorSetting(false);
    const auto first = cfg.getColorSetting(true);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->paletteIndex, 0);
    EXPECT_EQ(second->paletteIndex, 1);
    // The two palettes differ in some entries, as black against white here, and agree in others
    // such as entry 4.
    EXPECT_EQ(first->colors[9], QColor(0, 0, 0, 255));
    EXPECT_EQ(second->colors[9], QColor(255, 255, 255, 255));
    EXPECT_EQ(first->colors[4], second->colors[4]);
    EXPECT_EQ(second->colors[35], QColor(0, 255, 255, 64));
    EXPECT_EQ(first->colors[38], QColor(255, 0, 255, 192));
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(first->colors[i].isValid() && second->colors[i].isValid()) << i;

    // Changed after the palettes were made. The same object with the old colour must come back, so
    // a new colour in the settings does not reach an existing palette.
    cfg.setQColor("Vectorizer_LineColor", QColor(1, 1, 1, 1));
    EXPECT_EQ(cfg.getColorSetting(true), first);
    EXPECT_EQ(first->colors[38], QColor(255, 0, 255, 192));

    // The copy has to carry the index along with all 40 colours.
    const colorSetting copy(*second);
    EXPECT_EQ(copy.paletteIndex, 1);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(copy.colors[i], second->colors[i]) << i;
}

TEST(ConfigPalettes, MissingVectorizerKeysAreCreated)
{
    TempFolder tmp;
    const QString path = tmp.file("config.xml");
    ASSERT_TRUE(writeAll(path, configText("4", "")));
    ConfigFileHandler cfg(path);
    // The file has no keys at all. Asking for the palette supplies the default colours and stores
    // them, so the save below writes them to the file.
    EXPECT_EQ(cfg.getColorSetting(true)->colors[39], QColor(255, 0, 0, 192));
    ASSERT_TRUE(cfg.saveXMLFile());
    QDomDocument doc;
    EXPECT_EQ(rootOf(path, doc).firstChildElement("Vectorizer_LineColor").text(), "255 0 255 192");
}

// ------------------------------------------------------------ singleton

TEST(ConfigSingleton, DefaultLocationAndOneInstanceForAllThreads)
{
    // Sized before the threads start, so each one writes to its own element and the vector never
    // moves.
    std::vector<std::shared_ptr<ConfigFileHandler>> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = ConfigFileHandler::getInstance(); });
    // All threads have to be finished before the results are compared.
    for (auto &t : threads)
        t.join();
    for (const auto &s : seen)
        EXPECT_EQ(s, seen.front());
    // The path counts only for the call that creates the instance; later calls get the existing
    // one whatever they pass.
    EXPECT_EQ(ConfigFileHandler::getInstance("/elsewhere/config.xml"), seen.front());

    const QString expected =
        QStandardPaths::standardLocations(QStandardPaths::HomeLocation).value(0) +
        "/.config/Mireveld 3.x/config.xml";
    EXPECT_TRUE(QFileInfo::exists(expected)) << expected.toStdString();
}

// -------------------------------------------------------------- threads

// Getters that create keys, setters, wait-flag updates and saves from
// several threads at once; run under ThreadSanitizer as well.
TEST_F(ConfigStore, ConcurrentGettersSettersAndSaves)
{
    ConfigFileHandler cfg(path);
    // The handler runs in whichever thread made the change, so the counter is hit from several
    // threads and has to be atomic.
    std::atomic<int> changes{0};
    QObject::connect(&cfg, &ConfigFileHandler::propertyChange, [&changes](const QString &key) {
        changes.fetch_add(1, std::memory_order_relaxed);
        (void)key;
    });
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&cfg, t] {
            // Each thread owns one of the bits 40 to 45 in the shared word. An update that read
            // and wrote the word without protection would wipe out the bits of the others.
            const quint64 bit = quint64(1) << (40 + t);
            for (int i = 0; i < kRounds; ++i) {
                // No other thread writes to this key, so the value read back right after the write
                // must be exactly i.
                const QString own = QString("T%1_K%2").arg(t).arg(i % 17);
                cfg.setInt(own, i);
                EXPECT_EQ(cfg.getInt(own, -1), i);
                // The 23 shared keys are created by whichever thread asks first, which makes
                // getters compete to insert the same element.
                cfg.getDouble(QString("Shared%1").arg(i % 23), 1.5);
                cfg.setQStringList(QString("List%1").arg(t), {QString::number(i)});
                // Reads the list that the neighbour thread is replacing at the same time.
                cfg.getQStringList(QString("List%1").arg((t + 1) % kThreads), {});
                // Clears the bit in even rounds and sets it in odd ones. The last round is 299, so
                // it ends up set.
                cfg.setWaitFlag(bit, i % 2 == 1);
                // Rounds 0, 50 and so on up to 250 save, which makes 6 saves per thread and 36 in
                // all to the same path.
                if (i % 50 == 0)
                    cfg.saveXMLFile();
            }
        });
    }
    for (auto &t : threads)
        t.join();

    // Each thread left its own bit set (the last round is odd): no update was lost.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(cfg.getWaitFlag(quint64(1) << (40 + t))) << t;
    // Each round changes an integer, a list and a wait flag, so 6 * 300 * 3 = 5400 announcements
    // are the minimum. Keys created by the getters come on top.
    EXPECT_GE(changes.load(), kThreads * kRounds * 3);
    ASSERT_TRUE(cfg.saveXMLFile());
    ConfigFileHandler back(path);
    // The last round below 300 that leaves 16 when divided by 17 is 16 * 17 + 16 = 288.
    EXPECT_EQ(back.getInt("T0_K16", -1), 288);
    // Saves that ran side by side must not leave a temporary file behind.
    EXPECT_TRUE(QDir(tmp.path()).entryList({"*.tmp"}).isEmpty());
}

} // namespace
