// The usage statistics store: month files, counting rules, crash detection,
// element counters and the upload of earlier months.

#include "LoopbackHttpServer.h"
#include "NetworkChecker.h"
#include "StatisticsHandler.h"
#include "TestSupport.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using vyxtest::waitFor;

using Entries = std::vector<std::pair<const char *, QVariant>>;

// A file that is missing or does not parse gives an empty document. at() then yields a null
// element, so the test fails at its own check.
QDomDocument readDoc(const QString &path)
{
    QDomDocument doc;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        doc.setContent(&f);
    return doc;
}

// Follows the path down from the root element, taking the first child of each name, e.g.
// "System/Crash/LastCrash". A missing step gives a null element, whose children are null too, so
// the result is null and no step needs a check. An empty path gives the root itself.
QDomElement at(const QDomDocument &doc, const QString &path)
{
    QDomElement e = doc.documentElement();
    for (const QString &step : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        e = e.firstChildElement(step);
    return e;
}

// Direct child elements in document order; text between them is skipped. Comparing the list
// therefore checks order as well as content.
QStringList childNames(const QDomElement &e)
{
    QStringList names;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        names << c.tagName();
    return names;
}

// Month before year, e.g. "012026.stats" for January 2026, so sorting by name does not sort by
// time.
QString monthName(const QDate &d)
{
    return d.toString(QStringLiteral("MMyyyy")) + QStringLiteral(".stats");
}

// A valid month file without entries, used where only the file's name and fate matter.
const QByteArray kEmptyFile("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE Statistics>\n"
                            "<Statistics version=\"1\"/>\n");

// Gives each test a temporary directory of its own as the program's data directory. The
// configuration is shared between tests, so the keys the store depends on are set again every
// time.
class StatisticsStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ConfigFileHandler::getInstance()->setBool(QStringLiteral("UploadStatisticFile"), true);
        ConfigFileHandler::getInstance()->setQString(QStringLiteral("Language"),
                                                     QStringLiteral("en"));
        // Created here because several tests put files into it before the handler exists.
        QDir(dir.path()).mkdir(QStringLiteral("Statistics"));
    }
    QString statsPath(const QString &name) const
    {
        return dir.path() + QStringLiteral("/Statistics/") + name;
    }
    QTemporaryDir dir;
};

// The month file has no entries until processQueue() runs: the constructor only queues the
// start-up entries. The lists are compared whole, so a new start-up entry or a different order
// fails here.
TEST_F(StatisticsStore, NewMonthFileGetsTheStartUpEntriesInOrder)
{
    StatisticsHandler store(dir.path());
    const QString path = store.getMonthFile();
    ASSERT_EQ(QFileInfo(path).fileName(), monthName(QDate::currentDate()));
    EXPECT_TRUE(childNames(readDoc(path).documentElement()).isEmpty());
    store.processQueue();
    const QDomDocument doc = readDoc(path);
    EXPECT_EQ(doc.doctype().name(), QStringLiteral("Statistics"));
    EXPECT_EQ(doc.documentElement().attribute(QStringLiteral("version")), QStringLiteral("1"));
    EXPECT_EQ(childNames(at(doc, QStringLiteral("System"))),
              (QStringList{"Crash", "Languages", "StartUp", "GuiUnit", "Country"}));
    // Filled in even though no dump exists in this directory.
    EXPECT_FALSE(at(doc, QStringLiteral("System/Crash/LastCrash")).text().isEmpty());
    EXPECT_EQ(at(doc, QStringLiteral("System/StartUp")).attribute(QStringLiteral("count")),
              QStringLiteral("1"));
    EXPECT_EQ(at(doc, QStringLiteral("System/GuiUnit")).text(), QStringLiteral("m"));
}

struct QueueCase
{
    const char *name;
    // Key and value pairs for addToQueue; an empty QVariant stands for a plain event without a
    // value.
    Entries entries;
    const char *path;      // element to look at
    const char *attribute; // empty: its text
    const char *expected;  // null: the element must not exist
};

// Uses WithParamInterface because StatisticsStore already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class StatisticsQueue : public StatisticsStore, public ::testing::WithParamInterface<QueueCase>
{
};

TEST_P(StatisticsQueue, WritesTheFileByTheCountingRules)
{
    const QueueCase &c = GetParam();
    StatisticsHandler store(dir.path());
    // Writes the start-up entries first, so the entries of the case are merged into a file that
    // already has content.
    store.processQueue();
    for (const auto &entry : c.entries)
        store.addToQueue(QString::fromLatin1(entry.first), entry.second);
    store.processQueue();
    const QDomElement e = at(readDoc(store.getMonthFile()), QString::fromLatin1(c.path));
    // The null expectation has to be handled first, since the value is read from an element that
    // must exist.
    if (!c.expected) {
        EXPECT_TRUE(e.isNull());
        return;
    }
    ASSERT_FALSE(e.isNull());
    // An empty attribute name selects the element's text, as for the list of languages.
    const QString value = *c.attribute ? e.attribute(QString::fromLatin1(c.attribute)) : e.text();
    EXPECT_EQ(value, QString::fromUtf8(c.expected));
}

// Importer suffixes become element names, which explains the odd ones: " PTX " is trimmed to
// "Ptx", "3ds" and "3DS" both count under "Ds3", "7z" gets an underscore because an XML name
// cannot begin with a digit, and "e<5>7" loses its markup to become "E57". Languages form a sorted
// set, so the second "en" adds nothing. A text in place of an element leaves no "Elements" entry.
INSTANTIATE_TEST_SUITE_P(
    Keys, StatisticsQueue,
    ::testing::Values(
        QueueCase{"twoEventsAddTwo",
                  {{"/Statistics/System/ProjectsOpened", QVariant()},
                   {"/Statistics/System/ProjectsOpened", QVariant()}},
                  "System/ProjectsOpened",
                  "count",
                  "2"},
        QueueCase{"languagesSortedSet",
                  {{"/Statistics/System/Languages", QStringLiteral("en")},
                   {"/Statistics/System/Languages", QStringLiteral("de")},
                   {"/Statistics/System/Languages", QStringLiteral("fr")},
                   {"/Statistics/System/Languages", QStringLiteral("en")}},
                  "System/Languages",
                  "",
                  "de, en, fr"},
        QueueCase{"importerTrimmedAndCapitalised",
                  {{"/Statistics/Importer", QStringLiteral(" PTX ")}},
                  "Importer/Ptx",
                  "count",
                  "1"},
        QueueCase{"importer3ds",
                  {{"/Statistics/Importer", QStringLiteral("3ds")},
                   {"/Statistics/Importer", QStringLiteral("3DS")}},
                  "Importer/Ds3",
                  "count",
                  "2"},
        QueueCase{"importerDigitFirstIsValidName",
                  {{"/Statistics/Importer", QStringLiteral("7z")}},
                  "Importer/_7z",
                  "count",
                  "1"},
        QueueCase{"importerWithoutSuffix",
                  {{"/Statistics/Importer", QString()}},
                  "Importer/None",
                  "count",
                  "1"},
        QueueCase{"importerMarkupStripped",
                  {{"/Statistics/Importer", QStringLiteral("e<5>7")}},
                  "Importer/E57",
                  "count",
                  "1"},
        QueueCase{
            "otherGroupIgnored", {{"/Statistics/Other/Thing", QVariant()}}, "Other", "", nullptr},
        QueueCase{"elementsWithoutElementIgnored",
                  {{"/Statistics/Elements", QStringLiteral("Dist")}},
                  "Elements",
                  "",
                  nullptr}),
    vyxtest::CaseName());

// Events that arrive during a pause are dropped, not held back: the first one does not turn up
// after recording goes on, while the second one does.
TEST_F(StatisticsStore, PausedRecordingLosesEvents)
{
    StatisticsHandler store(dir.path());
    store.processQueue();
    store.setPaused(true);
    store.addToQueue(QStringLiteral("/Statistics/System/ProjectsOpened"), QVariant());
    store.setPaused(false);
    store.addToQueue(QStringLiteral("/Statistics/System/ProjectsCreated"), QVariant());
    store.processQueue();
    const QDomDocument doc = readDoc(store.getMonthFile());
    EXPECT_TRUE(at(doc, QStringLiteral("System/ProjectsOpened")).isNull());
    EXPECT_FALSE(at(doc, QStringLiteral("System/ProjectsCreated")).isNull());
}

struct DamageCase
{
    const char *name;
    QByteArray content;
};

class DamagedMonthFile : public StatisticsStore, public ::testing::WithParamInterface<DamageCase>
{
};

// The damaged file is in place before the handler starts. It has to survive under another name
// with its bytes unchanged, and the month begins again in a new file whose StartUp count is 1.
TEST_P(DamagedMonthFile, IsKeptAsideAndStartsAgain)
{
    const QString path = statsPath(monthName(QDate::currentDate()));
    ASSERT_TRUE(ktdefs::writeFileByteArray(path, GetParam().content));
    StatisticsHandler store(dir.path());
    store.processQueue();
    const QStringList aside = QDir(dir.path() + QStringLiteral("/Statistics"))
                                  .entryList({QStringLiteral("*.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(ktdefs::readFileByteArray(statsPath(aside[0])), GetParam().content);
    EXPECT_EQ(at(readDoc(path), QStringLiteral("System/StartUp")).attribute("count"),
              QStringLiteral("1"));
}

// Three different reasons to reject a file: XML that ends too early, good XML with a foreign root,
// and the right root with an empty version.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedMonthFile,
    ::testing::Values(DamageCase{"notXml", QByteArray("<Statistics version=\"1\"><System>")},
                      DamageCase{"otherRoot", QByteArray("<Project version=\"1\"/>")},
                      DamageCase{"emptyVersion", QByteArray("<Statistics version=\"\"/>")}),
    vyxtest::CaseName());

// A pipe in place of the month file has no writer: reading it would block
// the start for good. It is kept aside like any file that does not read.
TEST_F(StatisticsStore, PipeInPlaceOfTheMonthFileIsKeptAside)
{
    const QString path = statsPath(monthName(QDate::currentDate()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    StatisticsHandler store(dir.path());
    store.processQueue();
    // QDir::Files lists regular files only; a pipe shows up under QDir::System.
    const QStringList aside = QDir(dir.path() + QStringLiteral("/Statistics"))
                                  .entryList({QStringLiteral("*.unreadable-*")}, QDir::System);
    EXPECT_EQ(aside.size(), 1);
    EXPECT_EQ(at(readDoc(path), QStringLiteral("System/StartUp")).attribute("count"),
              QStringLiteral("1"));
}

struct CrashCase
{
    const char *name;
    const char *stored; // LastCrash in the file, empty for a new file
    int dumpOffsetMs;   // dump time relative to stored; 0 = no dump
    // An empty string means that the attribute is absent, as attribute() returns an empty text for
    // a missing one.
    const char *count;  // expected "count" of Crash
    bool takesDumpTime; // LastCrash becomes the dump's time
};

class CrashCheck : public StatisticsStore, public ::testing::WithParamInterface<CrashCase>
{
};

// The month file and the dump are both prepared before the handler is made, because the crash
// check belongs to its start-up entries.
TEST_P(CrashCheck, CountsOnlyANewerDump)
{
    const CrashCase &c = GetParam();
    // Base for the dump's time in every case, also where the file holds no time or an unreadable
    // one.
    const QDateTime stored = QDateTime::fromString(QStringLiteral("2026.12.01.10.00.00"),
                                                   QStringLiteral("yyyy.MM.dd.hh.mm.ss"));
    if (*c.stored) {
        ASSERT_TRUE(ktdefs::writeFileByteArray(
            statsPath(monthName(QDate::currentDate())),
            QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE Statistics>\n"
                       "<Statistics version=\"1\"><System><Crash count=\"0\"><LastCrash>") +
                c.stored + "</LastCrash></Crash></System></Statistics>\n"));
    }
    QDateTime dumpTime;
    if (c.dumpOffsetMs != 0) {
        const QString dump = dir.path() + QStringLiteral("/Mireveld64.dmp");
        ASSERT_TRUE(ktdefs::writeFileByteArray(dump, "MDMP"));
        // For example, an offset of 10000 gives 10:00:10 on the same day, and -60000 gives
        // 09:59:00.
        dumpTime = stored.addMSecs(c.dumpOffsetMs);
        // setFileTime needs an open file. The time is set after the content was written, since
        // writing would move it to the present.
        QFile f(dump);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(dumpTime, QFileDevice::FileModificationTime));
    }
    StatisticsHandler store(dir.path());
    store.processQueue();
    const QDomDocument doc = readDoc(store.getMonthFile());
    EXPECT_EQ(at(doc, QStringLiteral("System/Crash")).attribute(QStringLiteral("count")),
              QString::fromLatin1(c.count));
    const QString last = at(doc, QStringLiteral("System/Crash/LastCrash")).text();
    if (c.takesDumpTime) {
        // The format has whole seconds, so the fraction of the dump's time is lost in LastCrash.
        EXPECT_EQ(last, dumpTime.toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss")));
    } else if (*c.stored) {
        EXPECT_EQ(last, QString::fromLatin1(c.stored));
    }
}

// Since LastCrash keeps no fraction, a dump can look up to 999 ms newer than its own stored time;
// that is why 500 ms must not count, or the same crash could be counted again. A new file takes
// over the dump's time without counting it, having nothing to compare with. A stored text that is
// not a time is left as it is and nothing is counted.
INSTANTIATE_TEST_SUITE_P(
    Dumps, CrashCheck,
    ::testing::Values(CrashCase{"newerDumpCounts", "2026.12.01.10.00.00", 10000, "1", true},
                      CrashCase{"underOneSecondIgnored", "2026.12.01.10.00.00", 500, "0", false},
                      CrashCase{"olderDumpIgnored", "2026.12.01.10.00.00", -60000, "0", false},
                      CrashCase{"newFileTakesDumpTime", "", 10000, "", true},
                      CrashCase{"unreadableStoredTextKept", "yesterday", 10000, "0", false}),
    vyxtest::CaseName());

// ---- element counters ----

TEST_F(StatisticsStore, ElementCountersByType)
{
    StatisticsHandler store(dir.path());
    store.processQueue();

    auto group = std::make_shared<ElementVectorizerGroup>();
    // Child of both lines below, to show that a point used twice is counted once.
    auto shared = std::make_shared<ElementVecPoint>();
    for (int i = 0; i < 2; ++i) {
        auto line = std::make_shared<ElementVecLine>();
        line->addChild(shared);
        line->addChild(std::make_shared<ElementVecPoint>());
        group->addChild(line);
    }
    auto find = std::make_shared<ElementFeatureFind>();
    find->setSearchSpheres(false);
    find->setSearchTargets(false);
    find->setSearchPlanes(true);
    auto scan = std::make_shared<ElementVecPoint>(); // a type that is not counted

    // The vector turns each pointer into a shared_ptr<Element>. QVariant::fromValue records the
    // static type, so a pointer to the derived class would be stored as a different type.
    const std::vector<std::shared_ptr<Element>> made{group, find, scan};
    for (const std::shared_ptr<Element> &e : made)
        store.addToQueue(QStringLiteral("/Statistics/Elements"), QVariant::fromValue(e));
    store.processQueue();

    const QDomDocument doc = readDoc(store.getMonthFile());
    const QDomElement elements = at(doc, QStringLiteral("Elements"));
    // An XML name cannot contain blanks, so the store writes underscores in their place.
    const QString groupName = group->typeName().replace(QLatin1Char(' '), QLatin1Char('_'));
    const QString findName = find->typeName().replace(QLatin1Char(' '), QLatin1Char('_'));
    // Two names for three queued elements: the single point is of a type that gets no entry of its
    // own, although points inside the group are counted there.
    EXPECT_EQ(childNames(elements), (QStringList{groupName, findName}));
    const QDomElement g = elements.firstChildElement(groupName);
    EXPECT_EQ(g.attribute("count"), QStringLiteral("1"));
    EXPECT_EQ(g.firstChildElement("Lines").attribute("count"), QStringLiteral("2"));
    // A kind that the group does not contain is still written, with 0, unlike the searches
    // switched off below, which leave no element.
    EXPECT_EQ(g.firstChildElement("Curves").attribute("count"), QStringLiteral("0"));
    // One shared point and one more for each of the two lines: 1 + 2 = 3, where counting per line
    // would give 4.
    EXPECT_EQ(g.firstChildElement("Points").attribute("count"), QStringLiteral("3"));
    const QDomElement f = elements.firstChildElement(findName);
    EXPECT_EQ(f.firstChildElement("Planes").attribute("count"), QStringLiteral("1"));
    EXPECT_TRUE(f.firstChildElement("Spheres").isNull());
    EXPECT_TRUE(f.firstChildElement("Targets").isNull());
}

struct SectionCase
{
    const char *name;
    int type;
    // Matters for the name only with a plain Section, where 2 makes it "Layout"; a
    // CylindricalSection with 2 keeps its own name.
    int projection;
    const char *element;
};

class SectionCounters : public StatisticsStore, public ::testing::WithParamInterface<SectionCase>
{
};

// One section is queued with known settings, and each setting must come back as a counter of 1
// under the element named after the section's kind.
TEST_P(SectionCounters, NamedByKindWithUnitsExportsResolutionAndFormat)
{
    const SectionCase &c = GetParam();
    StatisticsHandler store(dir.path());
    store.processQueue();
    std::shared_ptr<Element> made = ElementFactory::getInstance()->createElement(c.type);
    // The factory returns the base type; the setters below need the section class, and the cast
    // gives null if the type is not a section.
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(made);
    ASSERT_TRUE(section);
    section->setProjection(c.projection);
    section->setTileRes(0.005);
    section->setImgExt(1);
    section->setUnit(ktdefs::unitFromString(QStringLiteral("centimeter")));
    // Sets each export type explicitly, so defaults of the section cannot add to the result. Only
    // the two indexes switched on may appear, as "dxf" and "ds3".
    for (int t = 0; t < ktdefs::EXPORT_SUFFIXES.size(); ++t)
        section->setExportType(t, t == 1 || t == 15);
    // Passes made and not section, because the value has to be stored as a shared_ptr<Element>.
    store.addToQueue(QStringLiteral("/Statistics/Elements"), QVariant::fromValue(made));
    store.processQueue();

    const QDomElement e =
        at(readDoc(store.getMonthFile()), QStringLiteral("Elements/") + c.element);
    ASSERT_FALSE(e.isNull()) << c.element;
    EXPECT_EQ(e.attribute("count"), QStringLiteral("1"));
    EXPECT_EQ(childNames(e),
              (QStringList{"Units", "Export", "ImageResolution", "ImageFileFormat"}));
    EXPECT_EQ(e.firstChildElement("Units").attribute("cm"), QStringLiteral("1"));
    const QDomElement exports = e.firstChildElement("Export");
    // Formats that are switched off leave no attribute, not even one with 0.
    EXPECT_EQ(exports.attributes().count(), 2);
    EXPECT_EQ(exports.attribute("dxf"), QStringLiteral("1"));
    EXPECT_EQ(exports.attribute("ds3"), QStringLiteral("1"));
    // The resolution is part of the attribute's name, with an "m" in front because an XML name
    // cannot begin with a digit.
    EXPECT_EQ(e.firstChildElement("ImageResolution").attribute("m0.005"), QStringLiteral("1"));
    EXPECT_EQ(e.firstChildElement("ImageFileFormat").attribute("jpg"), QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SectionCounters,
    ::testing::Values(SectionCase{"topSection", ElementType::Section, 1, "Section"},
                      SectionCase{"frontSectionIsLayout", ElementType::Section, 2, "Layout"},
                      SectionCase{"cylindrical", ElementType::CylindricalSection, 2,
                                  "CylindricalSection"},
                      SectionCase{"poly", ElementType::PolySection, 1, "PolySection"},
                      SectionCase{"curve", ElementType::CurveSection, 1, "CurveSection"}),
    vyxtest::CaseName());

// ---- upload of earlier months ----

struct UploadCase
{
    const char *name;
    const char *path;
    bool sent; // earlier months gone
};

// The unnamed namespace keeps UploadCase apart from the struct of the same name in
// NetworkWorkersTest.cpp.
class StatisticsUpload : public StatisticsStore, public ::testing::WithParamInterface<UploadCase>
{
protected:
    void SetUp() override
    {
        StatisticsStore::SetUp();
        // One second, so that the silent case ends soon; TearDown puts back 5.
        ConfigFileHandler::getInstance()->setInt(QStringLiteral("ConnectionTimeOut"), 1);
        ConfigFileHandler::getInstance()->setInt(QStringLiteral("ProxyUse"), 0);
        NetworkChecker::getInstance()->setProbeUrl(server.url(QStringLiteral("/ok")));
        const QDate now = QDate::currentDate();
        // The two dates share the month and differ in the year, e.g. "022026.stats" and
        // "022025.stats" in March 2026, so both parts of the name have to be respected.
        earlier = QStringList{monthName(now.addMonths(-1)), monthName(now.addMonths(-13))};
        for (const QString &name : earlier)
            ASSERT_TRUE(ktdefs::writeFileByteArray(statsPath(name), kEmptyFile));
        // There is no month 13, so this file is not a month file and has to stay untouched in
        // every case.
        ASSERT_TRUE(
            ktdefs::writeFileByteArray(statsPath(QStringLiteral("132025.stats")), kEmptyFile));
    }
    void TearDown() override
    {
        ConfigFileHandler::getInstance()->setInt(QStringLiteral("ConnectionTimeOut"), 5);
    }
    QStringList files() const
    {
        QStringList names =
            QDir(dir.path() + QStringLiteral("/Statistics")).entryList(QDir::Files, QDir::Name);
        return names;
    }
    // An underscore in the name marks a file whose upload is still under way; neither the month
    // files nor "132025.stats" contain one.
    bool anyPending() const
    {
        for (const QString &n : files())
            if (n.contains(QLatin1Char('_')))
                return true;
        return false;
    }
    LoopbackHttpServer server;
    QStringList earlier;
};

// The constructor starts the upload itself when it is given an address. While it runs the earlier
// months carry a changed name; afterwards they are gone if the server accepted them, or back under
// their old names if not.
TEST_P(StatisticsUpload, RenamesByTheOutcome)
{
    const UploadCase &c = GetParam();
    StatisticsHandler store(dir.path(), QUrl(server.url(QString::fromLatin1(c.path))));
    // Returns at once if no file carries the marked name, so the files must already be renamed
    // when the constructor returns.
    ASSERT_TRUE(waitFor([&]() { return !anyPending(); }, 10000));
    // The current month is still being written to and is not sent, so it remains whatever the
    // outcome.
    QStringList expected{QStringLiteral("132025.stats"), monthName(QDate::currentDate())};
    if (!c.sent)
        expected << earlier;
    // Brings the list into the same order as files(), which sorts by name.
    expected.sort();
    EXPECT_EQ(files(), expected);
    const auto requests = server.requests();
    // The probe and at least one upload; the last request must be an upload, recognised by its
    // file part.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(requests.back().body.contains("filename=\""));
}

// To the store a time-out is the same as an error answer: the files are kept for another attempt.
INSTANTIATE_TEST_SUITE_P(Answers, StatisticsUpload,
                         ::testing::Values(UploadCase{"accepted", "/upload", true},
                                           UploadCase{"serverError", "/fail", false},
                                           UploadCase{"silenceIsFailure", "/silent", false}),
                         vyxtest::CaseName());

TEST_F(StatisticsStore, UploadSwitchedOffOrUnencryptedRenamesNothing)
{
    const QString earlier = monthName(QDate::currentDate().addMonths(-1));
    ASSERT_TRUE(ktdefs::writeFileByteArray(statsPath(earlier), kEmptyFile));
    {
        // The address uses https here, so the switch alone is the reason for the refusal.
        ConfigFileHandler::getInstance()->setBool(QStringLiteral("UploadStatisticFile"), false);
        StatisticsHandler store(dir.path(), QUrl(QStringLiteral("https://stats.invalid/x.php")));
        EXPECT_FALSE(store.uploadStatFiles());
        // Switched on again before the second store; otherwise that one would refuse because of
        // the switch and the check of the address would prove nothing.
        ConfigFileHandler::getInstance()->setBool(QStringLiteral("UploadStatisticFile"), true);
    }
    {
        // Plain http to a host other than this machine is refused, while the loopback address in
        // StatisticsUpload is accepted without encryption.
        StatisticsHandler store(dir.path(), QUrl(QStringLiteral("http://stats.invalid/x.php")));
        EXPECT_FALSE(store.uploadStatFiles());
    }
    // The old name must still be there, so a refused upload may not leave the file marked as
    // pending.
    EXPECT_TRUE(QFile::exists(statsPath(earlier)));
}

} // namespace
