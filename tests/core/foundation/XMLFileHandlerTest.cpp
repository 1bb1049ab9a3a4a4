/*
 * Checks how XMLFileHandler finds, creates and edits nodes by path, how it refuses input it cannot
 * take, and how it writes a document with a settled attribute order. The path and value tests
 * parse a literal, give the document to a handler and then look at their own QDomDocument: copies
 * of a QDomDocument share one tree, so a change made through the handler shows there. The parsing
 * tests give the same content once as bytes and once as text. The writing tests hold the ordered
 * writer against QDomDocument::save, byte for byte.
 */
#include <gtest/gtest.h>

#include "foundation/XMLFileHandler.h"

#include "TestSupport.h"

#include <QDomDocument>
#include <QFile>
#include <QTextStream>

#include <cstdlib>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// The result of setContent is not looked at, so literals passed here must be well formed.
QDomDocument parse(const char *xml)
{
    QDomDocument doc;
    doc.setContent(QString::fromUtf8(xml));
    return doc;
}

// An indent of -1 makes Qt write no line breaks or indentation, so an expected document fits in
// one literal.
QString compact(const QDomDocument &doc)
{
    return doc.toString(-1).trimmed();
}

// Turns nodes into strings in the order given, so a comparison checks the order of a selection as
// well as its content. An attribute appears as "@" and its name, an element as the joined text of
// itself and its descendants.
QStringList texts(const QList<QDomNode> &nodes)
{
    QStringList out;
    for (const QDomNode &n : nodes)
        out << (n.isAttr() ? "@" + n.toAttr().name() : n.toElement().text());
    return out;
}

} // namespace

// Lookups that must find what is there and create nothing. "F/Name" searches at every depth just
// as "//F/Name" does, while an absolute path follows children from the root. "/Other/H" still
// finds h because the first step of an absolute path stands for the root element and its name is
// not compared.
TEST(XMLFileHandlerPath, SelectionsOnAFixedDocument)
{
    struct Case
    {
        const char *path;
        QStringList selected;
    };
    const char *xml = "<Root><F><Name>a</Name></F><G><F><Name>b</Name></F></G><H>h</H></Root>";
    // A union keeps the order of its parts, not that of the document: "//H | //Name" gives h first
    // although both names stand before it.
    const Case cases[] = {
        {"//F/Name", {"a", "b"}},
        {"F/Name", {"a", "b"}},
        {"//Name", {"a", "b"}},
        {"//H | //Name", {"h", "a", "b"}},
        {"/Root/H", {"h"}},
        {"/Other/H", {"h"}},
        {"/Root/G/F/Name", {"b"}},
        {"//X", {}},
        {"", {}},
        {" | ", {}},
    };
    for (const Case &c : cases) {
        QDomDocument doc = parse(xml);
        // Taken before the lookup, because the handler works on the same tree and a node it
        // created would already be in doc afterwards.
        const QString before = compact(doc);
        XMLFileHandler h(doc);
        EXPECT_EQ(texts(h.getXPathDom(c.path)), c.selected) << c.path;
        EXPECT_EQ(compact(doc), before) << c.path << " changed the document";
    }
}

TEST(XMLFileHandlerPath, RootPathsSelectTheRootWhateverItsName)
{
    for (const char *path : {"/", "/AnyName", "/Root"}) {
        QDomDocument doc = parse("<Root><A/></Root>");
        XMLFileHandler h(doc);
        const QList<QDomNode> nodes = h.getXPathDom(path);
        // An assertion that ends the test, since first() must not be called on an empty list.
        ASSERT_EQ(nodes.size(), 1) << path;
        EXPECT_EQ(nodes.first().toElement().tagName(), "Root") << path;
    }
}

// An absolute path doubles as a request to build: steps that do not exist are added as empty
// elements. Repeating the path must find those elements again, or each lookup would grow the
// document.
TEST(XMLFileHandlerPath, AbsolutePathsCreateWhatIsMissingOnce)
{
    QDomDocument doc = parse("<Root/>");
    XMLFileHandler h(doc);
    const QList<QDomNode> first = h.getXPathDom("/Root/A/B");
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(compact(doc), "<Root><A><B/></A></Root>");
    const QList<QDomNode> second = h.getXPathDom("/Root/A/B");
    ASSERT_EQ(second.size(), 1);
    // QDomNode compares by identity, so this holds only if the second lookup returned the very
    // element the first one made, not another empty B.
    EXPECT_EQ(second.first(), first.first());
    EXPECT_EQ(compact(doc), "<Root><A><B/></A></Root>");

    // Continuations create below every match.
    QDomDocument frames = parse("<Root><F><Name>a</Name></F><F/></Root>");
    XMLFileHandler f(frames);
    // "//F" matches two elements and only the first has a Name. The lookup adds one to the second,
    // whose empty text is the second entry in the list.
    EXPECT_EQ(texts(f.getXPathDom("//F/Name")), (QStringList{"a", ""}));
    EXPECT_EQ(compact(frames), "<Root><F><Name>a</Name></F><F><Name/></F></Root>");
}

// An attribute step ends the path: the step after "@id" is dropped, and the attribute itself is
// returned. As A has no id yet, it is added without a value, which changes the document.
TEST(XMLFileHandlerPath, AttributeStepsCreateAnEmptyAttribute)
{
    QDomDocument doc = parse("<Root><A/></Root>");
    XMLFileHandler h(doc);
    const QList<QDomNode> nodes = h.getXPathDom("/Root/A/@id/ignored");
    ASSERT_EQ(nodes.size(), 1);
    ASSERT_TRUE(nodes.first().isAttr());
    EXPECT_EQ(nodes.first().toAttr().name(), "id");
    EXPECT_EQ(compact(doc), "<Root><A id=\"\"/></Root>");
    EXPECT_EQ(h.getValue("/Root/A/@id"), "");
    EXPECT_EQ(h.getValue("/Root/A"), "");
}

// A step with an index or a wildcard is logged and left out, so the result is the node reached so
// far, here the root. Such a step creates nothing either: "/Root/A[1]" must not leave an A behind.
TEST(XMLFileHandlerPath, UnsupportedStepsAreLoggedAndSkipped)
{
    struct Case
    {
        const char *path;
        const char *message;
    };
    const Case cases[] = {{"/Root/A[1]", "EXACT ELEMENT []"}, {"/Root/*", "WILDCARD *"}};
    for (const Case &c : cases) {
        QDomDocument doc = parse("<Root/>");
        XMLFileHandler h(doc);
        // Made anew for each case, so a message logged for the first path cannot satisfy the check
        // for the second.
        LogCapture log;
        const QList<QDomNode> nodes = h.getXPathDom(c.path);
        ASSERT_EQ(nodes.size(), 1) << c.path;
        EXPECT_EQ(nodes.first().toElement().tagName(), "Root");
        EXPECT_TRUE(log.contains(c.message)) << c.path;
        EXPECT_EQ(compact(doc), "<Root/>");
    }
}

// With no document there is no root to search or to build under, so even a path that would
// otherwise create its steps gives an empty list.
TEST(XMLFileHandlerPath, NullDocumentSelectsNothing)
{
    XMLFileHandler h;
    EXPECT_TRUE(h.getXPathDom("/Root/A").isEmpty());
    EXPECT_TRUE(h.getXPathDom("//A").isEmpty());
    EXPECT_EQ(h.getValue("/Root/A"), "");
}

TEST(XMLFileHandlerPath, CreatePathBelowAnElement)
{
    QDomDocument doc = parse("<Root><S><Curves>c</Curves></S><T/></Root>");
    XMLFileHandler h(doc);
    // These handles point into the shared tree. Children that createPath adds later are therefore
    // visible through t, although the handle is const.
    const QDomElement s = doc.documentElement().firstChildElement("S");
    const QDomElement t = doc.documentElement().firstChildElement("T");

    QList<QDomNode> found = h.createPath(s, "/Curves");
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().toElement().text(), "c");
    // T has no children yet, so both steps are made; the list holds the last one only, not the
    // Curves made on the way.
    QList<QDomNode> made = h.createPath(t, "/Curves/Last");
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(made.first().toElement().tagName(), "Last");
    EXPECT_EQ(t.firstChildElement("Curves").firstChildElement("Last"), made.first());
    EXPECT_TRUE(h.createPath(t, "").isEmpty());
    // T has a child to return here only because the call for "/Curves/Last" ran before.
    QList<QDomNode> self = h.createPath(t, "/");
    ASSERT_EQ(self.size(), 1);
    EXPECT_EQ(self.first().toElement().tagName(), "Curves"); // "/" then an empty step: any child
}

// Mode 4 replaces the old value. Mode 5 appends after ", ", without a separator when there was
// nothing before. Mode 6 treats the value as a list, adds the new item unless it is there, and
// sorts: "b, a" plus c gives "a, b, c". Any row that names an attribute applies the same rules to
// the attribute's value.
TEST(XMLFileHandlerValue, TextAndAttributeModes)
{
    struct Case
    {
        const char *xml;
        const char *attribute;
        const char *value;
        int mode;
        const char *expected;
    };
    // Mode 6 compares with case: "A" is not a duplicate of "a" and sorts before it. Mode 9 leaves
    // the text alone, yet setValue still returns true, so the return value does not tell whether
    // anything changed.
    const Case cases[] = {
        {"<E/>", "", "v", 4, "<E>v</E>"},
        {"<E>old</E>", "", "v", 4, "<E>v</E>"},
        {"<E>a</E>", "", "b", 5, "<E>a, b</E>"},
        {"<E/>", "", "b", 5, "<E>b</E>"},
        {"<E>b, a</E>", "", "c", 6, "<E>a, b, c</E>"},
        {"<E>b, a</E>", "", "a", 6, "<E>a, b</E>"},
        {"<E>b, a</E>", "", "A", 6, "<E>A, a, b</E>"},
        {"<E>keep</E>", "", "v", 9, "<E>keep</E>"},
        {"<E/>", "k", "v", 4, "<E k=\"v\"/>"},
        {"<E k=\"x\"/>", "k", "y", 5, "<E k=\"x, y\"/>"},
        {"<E k=\"y, x\"/>", "k", "a", 6, "<E k=\"a, x, y\"/>"},
        // A child element is kept when text is set on its parent.
        {"<E><C>t</C></E>", "", "v", 4, "<E>v<C>t</C></E>"},
    };
    for (const Case &c : cases) {
        QDomDocument doc = parse(c.xml);
        XMLFileHandler h(doc);
        // The explicit QString selects the text version of setValue; the integer version has its
        // own test.
        EXPECT_TRUE(h.setValue(doc.documentElement(), c.attribute, QString(c.value), c.mode));
        EXPECT_EQ(compact(doc), c.expected) << c.xml << " mode " << c.mode;
    }
    XMLFileHandler h;
    // False is kept for a null element, in the text version and in the integer version alike.
    EXPECT_FALSE(h.setValue(QDomElement(), "", QString("v"), 4));
    EXPECT_FALSE(h.setValue(QDomElement(), "", 1, 7));
}

// Mode 7 adds to the number already stored: 41 and 1 give 42, and 9 and -10 give -1. Text that is
// not a number, such as x, counts as 0, and so does a missing value. Modes 4 and 5 act as they do
// for text, and mode 1 changes nothing but still returns true.
TEST(XMLFileHandlerValue, IntegerModesCountUp)
{
    struct Case
    {
        const char *xml;
        const char *attribute;
        int value;
        int mode;
        const char *expected;
    };
    const Case cases[] = {
        {"<E>41</E>", "", 1, 7, "<E>42</E>"}, {"<E>x</E>", "", 1, 7, "<E>1</E>"},
        {"<E/>", "", 5, 7, "<E>5</E>"},       {"<E n=\"9\"/>", "n", -10, 7, "<E n=\"-1\"/>"},
        {"<E>3</E>", "", 7, 4, "<E>7</E>"},   {"<E>3</E>", "", 7, 5, "<E>3, 7</E>"},
        {"<E>3</E>", "", 7, 1, "<E>3</E>"},
    };
    for (const Case &c : cases) {
        QDomDocument doc = parse(c.xml);
        XMLFileHandler h(doc);
        EXPECT_TRUE(h.setValue(doc.documentElement(), c.attribute, c.value, c.mode));
        EXPECT_EQ(compact(doc), c.expected) << c.xml << " mode " << c.mode;
    }
}

// The way a counter is kept in a file: look the element up by path, then add 1 in mode 7. The
// first pass creates System and Crash and counts from nothing to 1; later passes must find the
// same Crash, which the size of 1 confirms, and end at 3.
TEST(XMLFileHandlerValue, StatisticsStyleUpdateThroughPaths)
{
    QDomDocument doc = parse("<Statistics/>");
    XMLFileHandler h(doc);
    for (int n = 0; n < 3; ++n) {
        const QList<QDomNode> crash = h.getXPathDom("/Statistics/System/Crash");
        ASSERT_EQ(crash.size(), 1);
        h.setValue(crash.first().toElement(), "", 1, 7);
    }
    EXPECT_EQ(h.getValue("/Statistics/System/Crash"), "3");
    EXPECT_EQ(h.getDocument().documentElement().tagName(), "Statistics");
}

// ---------------------------------------------------------------- checked parsing

namespace {

// Puts depth elements inside one another, so nested(2) holds <a><a></a></a> within Scans. The
// result is well formed at any depth, so a refusal can only come from the nesting.
QByteArray nested(int depth)
{
    return "<VYXX version=\"1.0\"><Scans>" + QByteArray("<a>").repeated(depth) +
           QByteArray("</a>").repeated(depth) + "</Scans></VYXX>";
}

struct XmlCase
{
    const char *name;
    QByteArray bytes;
    bool parses;
    const char *reason; // part of the error when refused
};

class CheckedParse : public ::testing::TestWithParam<XmlCase>
{
};

// Runs each document through both forms of parseChecked, which must agree. The text form is called
// without an error string, so that argument is optional.
TEST_P(CheckedParse, RefusesWhatTheDomParserCannotTake)
{
    QDomDocument doc;
    QString error;
    EXPECT_EQ(XMLFileHandler::parseChecked(GetParam().bytes, doc, &error), GetParam().parses)
        << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().reason))) << error.toStdString();
    // The document starts out empty, so this shows that a refused input puts no root element into
    // it.
    EXPECT_EQ(doc.documentElement().isNull(), !GetParam().parses);
    // The same from text, as readers of UTF-16 files without a mark pass it.
    QDomDocument fromText;
    EXPECT_EQ(XMLFileHandler::parseChecked(QString::fromUtf8(GetParam().bytes), fromText),
              GetParam().parses);
}

// The two middle cases sit on either side of the limit: a depth of exactly kMaxDepth is accepted
// and kMaxDepth + 1 is refused. The names become parts of test names, so GoogleTest needs them
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, CheckedParse,
    ::testing::Values(XmlCase{"flat", "<r><a x='1'/><b>t</b></r>", true, ""},
                      // The root and "Scans" add two levels to the nesting.
                      XmlCase{"deepestAccepted", nested(XMLFileHandler::kMaxDepth - 2), true, ""},
                      XmlCase{"oneLevelTooDeep", nested(XMLFileHandler::kMaxDepth - 1), false,
                              "nested deeper"},
                      // Deep enough to overflow the stack in the DOM parser.
                      XmlCase{"deepEnoughToCrash", nested(200000), false, "nested deeper"},
                      XmlCase{"unclosed", "<VYXX><Scans>", false, "line"},
                      XmlCase{"empty", "", false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CheckedRead, OnlyRegularFilesAreOpened)
{
    TempFolder dir;
    const QString fifo = dir.file("job.ktxml");
    // Opening a FIFO for reading waits until someone opens it for writing. Nobody does here, so a
    // reader that opened the path before checking its type would hang the test instead of failing
    // it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDomDocument doc;
    QString error;
    EXPECT_FALSE(XMLFileHandler::readChecked(fifo, doc, &error));
    EXPECT_TRUE(error.contains(QLatin1String("not a regular file")));
    EXPECT_FALSE(XMLFileHandler::readChecked(dir.path(), doc, &error));
    EXPECT_FALSE(XMLFileHandler::readChecked(dir.file("none.xml"), doc, &error));

    const QString good = dir.file("good.xml");
    ASSERT_TRUE(writeAll(good, "<r><a/></r>"));
    EXPECT_TRUE(XMLFileHandler::readChecked(good, doc, &error)) << error.toStdString();
    EXPECT_EQ(doc.documentElement().tagName(), QStringLiteral("r"));
}

// Reads path three times in an address space with room for a small file,
// not for the size limit; exits 0 when every read gives the document.
[[noreturn]] void readUnderAddressCap(const QString &path)
{
    // The line reads like "VmSize:  123456 kB": mid(7) cuts the label, the first word left is the
    // number, and 1024 turns it into bytes. It stays 0 when the line is not found, which ends in
    // exit code 2 below.
    qint64 used = 0;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                used = line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    struct rlimit limit
    {
    };
    // Leaves 96 MiB beyond what the process has mapped already. The hard limit is lowered too, and
    // an ordinary process cannot raise that again, so this must run in a child that exits
    // afterwards.
    limit.rlim_cur = limit.rlim_max = rlim_t(used + (qint64(96) << 20));
    // Code 2 means the cap could not be set, 1 that a read failed or gave the wrong content. _Exit
    // leaves at once, without exit handlers or static destructors.
    if (used <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(2);
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        QDomDocument doc;
        ok = XMLFileHandler::readChecked(path, doc, nullptr) &&
             doc.documentElement().firstChildElement().attribute("b") == "1";
    }
    std::_Exit(ok ? 0 : 1);
}

// A small file costs its own size to read, not the size limit: readers of
// many small files (and their fuzzing under the sanitizers) would crawl.
TEST(CheckedRead, SmallFileTakesItsOwnSize)
{
    TempFolder dir;
    const QString good = dir.file("small.xml");
    ASSERT_TRUE(writeAll(good, "<r><a b=\"1\"/></r>"));
    // In this style the child is a fresh start of the test program that runs this test again from
    // its top, so its memory use does not depend on the tests that ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readUnderAddressCap(good), ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------- ordered writing

QByteArray domSave(const QDomDocument &doc, int indent)
{
    // The reference output. EncodingFromDocument takes the encoding from the XML declaration, so a
    // document declared as ISO-8859-1 is compared in that encoding.
    QByteArray bytes;
    QTextStream s(&bytes, QIODevice::WriteOnly);
    doc.save(s, indent, QDomNode::EncodingFromDocument);
    // QTextStream buffers its output; without the flush, bytes could be copied for the return
    // value before the end has arrived.
    s.flush();
    return bytes;
}

// Sets its stream up as domSave does, so a difference in the bytes comes from the writer. Without
// an order given, attributes are sorted by name.
QByteArray orderedSave(const QDomDocument &doc, int indent,
                       const XMLFileHandler::AttributeOrder &order = {})
{
    QByteArray bytes;
    QTextStream s(&bytes, QIODevice::WriteOnly);
    XMLFileHandler::save(doc, s, indent, order);
    s.flush();
    return bytes;
}

// A positive indent is the number of spaces per level, 0 gives line breaks only, and -1 gives
// neither.
struct WriteCase
{
    const char *name;
    const char *xml;
    int indent;
};

class OrderedWrite : public ::testing::TestWithParam<WriteCase>
{
};

// With one attribute an element the DOM's order is no order at all: the
// ordered writer must then give the DOM's own bytes, so files change in
// nothing but their attribute order.
TEST_P(OrderedWrite, WritesWhatTheDomWrites)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QString::fromUtf8(GetParam().xml)));
    EXPECT_EQ(orderedSave(doc, GetParam().indent), domSave(doc, GetParam().indent));
}

// Keep new cases to one attribute per element, or the DOM's side of the comparison has no fixed
// order. The euro sign does not exist in ISO-8859-1, so that case shows both writers treat a
// character they cannot encode alike.
INSTANTIATE_TEST_SUITE_P(
    Documents, OrderedWrite,
    ::testing::Values(
        WriteCase{"declarationAndType",
                  "<?xml version='1.0' encoding='utf-8'?><!DOCTYPE KTP><KTP v=\"3.3\"><a/></KTP>",
                  2},
        WriteCase{"nestedAndEmpty", "<r><a><b x=\"1\"/><c/></a><d></d></r>", 2},
        WriteCase{"textAndMixedContent", "<r><a>text</a><b>one<i>two</i>three</b></r>", 2},
        WriteCase{"escaping",
                  "<r a=\"&lt;&amp;&quot;&#10;&#9;]]&gt;\"><t>&lt;&amp;\"]]&gt;\u00e9</t></r>", 2},
        WriteCase{"commentsAndCdata",
                  "<r><!--note--><a><![CDATA[x]]]]><![CDATA[>y]]></a><?pi data?></r>", 2},
        WriteCase{"beyondTheBasicPlane", "<r a=\"\U0001F600\"><t>x\U0001F600y</t></r>", 2},
        WriteCase{"latin1Declaration",
                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\u20ac\u00e9\">"
                  "<t>\u20ac\u00fc</t></r>",
                  2},
        WriteCase{"utf16Declaration",
                  "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"\u00fc\"><b/></r>", 2},
        WriteCase{"noIndentation", "<r><a><b/></a>tail</r>", 0},
        WriteCase{"noNewLines", "<r><a><b/></a></r>", -1}),
    [](const auto &info) { return std::string(info.param.name); });

// A document type appended as a node, as the statistics files make theirs,
// is written where it stands.
TEST(OrderedWrite, ADocumentTypeNodeIsWritten)
{
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction("xml", "version=\"1.0\" encoding=\"utf-8\""));
    doc.appendChild(doc.implementation().createDocumentType("Statistics", QString(), QString()));
    QDomElement root = doc.createElement("Statistics");
    root.setAttribute("version", "1");
    doc.appendChild(root);
    EXPECT_EQ(orderedSave(doc, 2), domSave(doc, 2));
    // The comparison above would also hold if both writers left the type out, so its text is
    // checked too.
    EXPECT_TRUE(orderedSave(doc, 2).contains("<!DOCTYPE Statistics>"));
}

TEST(OrderedWrite, AttributesInTheGivenOrderThenByName)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QStringLiteral(
        "<r z=\"1\" b=\"2\" a=\"3\"><Layer unit=\"m\" zeta=\"0\" id=\"0\" type=\"layout\"/></r>")));
    // The list belongs to Layer only. Its projection is not in the document and is passed over,
    // and zeta, which is not listed, follows the listed ones. The root has no list, so z, b, a
    // comes out as a, b, z.
    const XMLFileHandler::AttributeOrder order = {{"Layer", {"id", "type", "projection", "unit"}}};
    EXPECT_EQ(orderedSave(doc, 2, order),
              QByteArray("<r a=\"3\" b=\"2\" z=\"1\">\n"
                         "  <Layer id=\"0\" type=\"layout\" unit=\"m\" zeta=\"0\"/>\n"
                         "</r>\n"));
}

// The DOM's hash is seeded per process: a document read under two seeds is
// what two runs of the program hold; both must come out as the same bytes.
TEST(OrderedWrite, SameBytesWhateverTheHashSeed)
{
    QByteArray text = "<r>";
    for (int i = 0; i < 20; ++i)
        text += "<e name=\"n\" flags=\"1\" time=\"2\" uuid=\"u\" type=\"t\" x=\"1\" y=\"2\"/>";
    text += "</r>";
    QList<QByteArray> saved;
    // The document is parsed anew after each change of seed, so its attribute hashes are not
    // carried over from the pass before.
    for (int seed : {1, 2, 3}) {
        qSetGlobalQHashSeed(seed);
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent(text));
        saved << orderedSave(doc, 2);
    }
    // The seed belongs to the whole process; -1 makes Qt choose a random one again for the tests
    // that follow.
    qSetGlobalQHashSeed(-1);
    EXPECT_EQ(saved.at(0), saved.at(1));
    EXPECT_EQ(saved.at(0), saved.at(2));
}

} // namespace
