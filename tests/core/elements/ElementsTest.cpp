/*
 * Covers what the element kinds share: defaults, copying, parent and child links, the XML form and
 * the binary record, then the processable mix-in and some small kinds, ending with the conversion
 * element. Elements come from the factory as shared pointers, and linked ones are taken apart with
 * clearLinks so that they can be freed. Round trips write one element and read the result into a
 * second one of the same kind, often after setting values that a new element would not have. Tests
 * that change the shared settings put the earlier values back.
 */
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QDomDocument>

#include <type_traits>

namespace {

// A failed creation is reported with its type id but the null pointer is still returned, as ASSERT
// cannot be used in a function with a result.
std::shared_ptr<Element> make(int typeId)
{
    auto e = ElementFactory::getInstance()->createElement(typeId);
    EXPECT_TRUE(e) << typeId;
    return e;
}

// Writes an element into a document, serialises it to text and parses it
// back, so the round trip goes through real XML text.
QDomElement throughText(const QDomElement &written, QDomDocument &readDoc)
{
    // The node belongs to another document, so a deep copy is imported before it can be appended
    // here.
    QDomDocument doc;
    doc.appendChild(doc.importNode(written, true));
    EXPECT_TRUE(readDoc.setContent(doc.toString(2)));
    // The result belongs to readDoc, which callers pass on together with it when they read the
    // element.
    return readDoc.documentElement();
}

// The returned handle counts as a reference, so the node outlives the local document it was
// appended to.
QDomElement writeElement(Element &e, const QString &basePath = QString())
{
    QDomDocument doc;
    QDomElement written = e.toDomElement(doc, basePath);
    doc.appendChild(written);
    return written;
}

} // namespace

// --- Element base -----------------------------------------------------------

TEST(ElementBase, NewElementHasItsDefaults)
{
    auto e = make(ElementType::Abstract);
    EXPECT_EQ(e->getType(), 1000);
    EXPECT_EQ(e->getName(), "empty");
    EXPECT_EQ(e->getFlags(), 0x166u);
    EXPECT_TRUE(e->isVisible());
    EXPECT_FALSE(e->isSelected());
    EXPECT_FALSE(e->isActive());
    EXPECT_EQ(e->getProjection(), 0);
    // The matrix has no entries but already carries the double type.
    EXPECT_TRUE(e->getProjectionMatrix().empty());
    EXPECT_EQ(e->getProjectionMatrix().type(), CV_64F);
    EXPECT_EQ(e->getFont().family(), "Arial");
    EXPECT_EQ(e->getFont().pointSize(), 11);
    EXPECT_FALSE(e->getUuid().isNull());
    EXPECT_GT(e->getTime(), 0);
}

// Kinds are deleted through pointers to any of their bases.
static_assert(std::has_virtual_destructor<Element>::value, "Element");
static_assert(std::has_virtual_destructor<ElementProcessable>::value, "ElementProcessable");
static_assert(std::has_virtual_destructor<ElementViewAble>::value, "ElementViewAble");

// Fixed names belong to single ids, with "none" for the gaps. At 1000 a numbered form starts: 1003
// gives "C_1003", while 999 just below still has no name.
TEST(ElementBase, BoxHandleNames)
{
    const struct
    {
        int id;
        const char *name;
    } cases[] = {{1, "Center"},    {2, "PO_X"},       {3, "NE_X"},       {4, "PO_Y"},
                 {5, "NE_Y"},      {6, "PO_Z"},       {7, "NE_Z"},       {8, "none"},
                 {0, "none"},      {100, "BOUND_NE"}, {101, "BOUND_PO"}, {999, "none"},
                 {1000, "C_1000"}, {1003, "C_1003"}};
    Element e;
    for (const auto &c : cases) {
        EXPECT_EQ(e.boxHandleName(c.id), c.name) << c.id;
    }
}

TEST(ElementBase, ApplyTransformChangesNothing)
{
    auto e = make(ElementType::Abstract);
    e->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    // The base version refuses the transform: it returns false and does not scale the identity
    // matrix by 2.
    EXPECT_FALSE(e->applyTransform(cv::Mat::eye(4, 4, CV_64F) * 2));
    EXPECT_EQ(cv::norm(e->getProjectionMatrix(), cv::Mat::eye(4, 4, CV_64F)), 0.0);
}

TEST(ElementBase, CopyToKeepsIdentityAndLinks)
{
    auto source = make(ElementType::Abstract);
    // Source and target are of different kinds, so the check of type 1001 below can tell whether
    // the type was copied.
    auto target = make(ElementType::Root);
    auto child = make(ElementType::Abstract);
    target->addChild(child);
    source->setName("Quelle");
    source->setSelected(true);
    source->setActive(true);
    source->setVisible(false);
    source->setVectorPart(true);
    source->setVectorGroup(true);
    source->setFlags(0x2);
    source->setProjection(16);
    source->setFont(QFont("Arial", 20));
    source->setAbsolutePaths(true);
    const QUuid uuid = target->getUuid();
    // Moves the time away from the stamp the target got when it was made, so the later comparison
    // is against a value set by hand.
    const qint64 time = target->getTime() - 1;
    target->setTime(time);
    const cv::Mat ownMatrix = cv::Mat::eye(4, 4, CV_64F);
    target->setProjectionMatrix(ownMatrix);

    // Name, state, flags, projection number and font are taken over. Type, uuid, time, children,
    // the vector group mark and the absolute path switch stay those of the target.
    source->copyTo(target);
    EXPECT_EQ(target->getName(), "Quelle");
    EXPECT_TRUE(target->isSelected());
    EXPECT_TRUE(target->isActive());
    EXPECT_FALSE(target->isVisible());
    EXPECT_TRUE(target->isVectorPart());
    EXPECT_FALSE(target->isVectorGroup());
    EXPECT_FALSE(target->isAbsolutePaths());
    EXPECT_EQ(target->getFlags(), 0x2u);
    EXPECT_EQ(target->getProjection(), 16);
    EXPECT_EQ(target->getFont().pointSize(), 20);
    EXPECT_EQ(target->getUuid(), uuid);
    EXPECT_EQ(target->getType(), 1001);
    EXPECT_EQ(target->getTime(), time);
    // The child added before the copy is still linked.
    EXPECT_EQ(target->getChildList().size(), 1);
    // An empty matrix is not copied: the target keeps its own.
    EXPECT_EQ(target->getProjectionMatrix().data, ownMatrix.data);

    // A matrix with entries is copied, unlike the empty one before, and into a buffer of its own.
    cv::Mat m = (cv::Mat_<double>(2, 2) << 1, 2, 3, 4);
    source->setProjectionMatrix(m);
    source->copyTo(target);
    EXPECT_EQ(cv::norm(target->getProjectionMatrix(), m), 0.0);
    EXPECT_NE(target->getProjectionMatrix().data, m.data) << "the copy must be deep";
    target->clearLinks();
}

// --- Links ------------------------------------------------------------------

class ElementTree : public ::testing::Test
{
protected:
    // root -> a -> (c, d), root -> b -> e
    void SetUp() override
    {
        // Each branch gets one special kind, b and d, so queries by type have something to find
        // and something to skip.
        root = make(ElementType::Root);
        a = make(ElementType::Abstract);
        b = make(ElementType::Colorize);
        c = make(ElementType::Abstract);
        d = make(ElementType::LinePointFind);
        e = make(ElementType::Abstract);
        root->addChild(a);
        root->addChild(b);
        a->addChild(c);
        a->addChild(d);
        b->addChild(e);
    }
    // Elements hold each other through shared pointers, so the links are cut explicitly after each
    // test.
    void TearDown() override { root->clearLinks(); }

    std::shared_ptr<Element> root, a, b, c, d, e;
};

TEST_F(ElementTree, ChildrenDirectAndBreadthFirst)
{
    // Abstract matches every kind: b is a Colorize and still listed. The order is the order of
    // adding.
    const QList<std::shared_ptr<Element>> direct = root->getChildren(ElementType::Abstract, false);
    ASSERT_EQ(direct.size(), 2);
    EXPECT_EQ(direct[0], a);
    EXPECT_EQ(direct[1], b);

    const QList<std::shared_ptr<Element>> all = root->getChildren(ElementType::Abstract, true);
    // Level by level: a and b come before the grandchildren c, d and e. Going depth first would
    // give a, c, d, b, e.
    const QList<std::shared_ptr<Element>> expected{a, b, c, d, e};
    EXPECT_EQ(all, expected);

    const QList<std::shared_ptr<Element>> markers =
        root->getChildren(ElementType::LinePointFind, true);
    ASSERT_EQ(markers.size(), 1);
    EXPECT_EQ(markers[0], d);
    // The only marker, d, is a grandchild, so the direct search finds nothing.
    EXPECT_TRUE(root->getChildren(ElementType::LinePointFind, false).isEmpty());
}

TEST_F(ElementTree, ParentQueries)
{
    EXPECT_EQ(c->getParent(), a);
    EXPECT_FALSE(root->getParent());
    EXPECT_EQ(c->getParentOfType(ElementType::Root), root);
    // The Colorize element b is in the other branch and not above c.
    EXPECT_FALSE(c->getParentOfType(ElementType::Colorize));
    EXPECT_EQ(e->getParentOfType(ElementType::Colorize), b);
    EXPECT_TRUE(c->hasAncestor(root));
    EXPECT_TRUE(c->hasAncestor(a));
    EXPECT_FALSE(c->hasAncestor(b));
    EXPECT_FALSE(root->hasAncestor(c));
    // Nothing in the fixture's tree is view-able; the next test puts a scan on top to change that.
    EXPECT_FALSE(c->getViewAbleParent());
}

TEST_F(ElementTree, ViewAbleParentIsFoundDepthFirst)
{
    auto scan = make(ElementType::Scan);
    // The scan sits two or more levels above c and directly above root, so both the long and the
    // short way up are tried.
    scan->addChild(root);
    EXPECT_EQ(c->getViewAbleParent(), scan);
    EXPECT_EQ(root->getViewAbleParent(), scan);
    // The search starts above the element: a scan does not count as its own view-able parent.
    EXPECT_FALSE(scan->getViewAbleParent());
    // TearDown calls clearLinks on root once more, so the call must also cope with links that are
    // already gone.
    scan->clearLinks();
}

TEST_F(ElementTree, AddingTwiceWarnsAndLinksTwice)
{
    LogCapture log;
    // The second link is reported but still made on the parent's side: a lists c twice, while c
    // lists a only once.
    a->addChild(c);
    EXPECT_TRUE(log.contains("is already an child of"));
    EXPECT_EQ(a->getChildList().count(c), 2);
    EXPECT_EQ(c->getParentList().count(a), 1);
}

TEST_F(ElementTree, RemoveChildAndParent)
{
    // Removing an element that is only a grandchild leaves both sides untouched.
    root->removeChild(c); // not a child of root
    EXPECT_EQ(root->getChildList().size(), 2);
    EXPECT_EQ(c->getParentList().size(), 1);

    // Both directions of the link go together, in the child list of a and in the parent list of c.
    a->removeChild(c);
    EXPECT_FALSE(a->getChildList().contains(c));
    EXPECT_TRUE(c->getParentList().isEmpty());

    // The same from the child's side: b has to lose e as well.
    e->removeParent(b);
    EXPECT_TRUE(b->getChildList().isEmpty());
    EXPECT_TRUE(e->getParentList().isEmpty());

    d->removeParent(root); // not a parent of d
    EXPECT_EQ(d->getParent(), a);
}

TEST(ElementLinks, AddChildToUnownedElementChangesNothing)
{
    // The child would need a shared pointer to its parent, and a stack object has none. The link
    // is refused with a log message, neither list changes and no exception comes out.
    Element unowned; // not held by a shared pointer
    auto child = make(ElementType::Abstract);
    LogCapture log;
    EXPECT_NO_THROW(unowned.addChild(child));
    EXPECT_TRUE(unowned.getChildList().isEmpty());
    EXPECT_TRUE(child->getParentList().isEmpty());
    EXPECT_TRUE(log.contains("not owned by a shared pointer"));
}

TEST(ElementLinks, ClearLinksFreesTheWholeTree)
{
    // Weak pointers watch the elements without keeping them alive, so expired() tells whether the
    // last owner has gone.
    std::weak_ptr<Element> rootAlive, leafAlive, middleAlive;
    auto keeper = make(ElementType::Abstract); // a second parent outside the tree
    std::weak_ptr<Element> sharedAlive;
    {
        auto root = make(ElementType::Root);
        auto middle = make(ElementType::Abstract);
        auto leaf = make(ElementType::PointFeature);
        auto shared = make(ElementType::Abstract);
        root->addChild(middle);
        middle->addChild(leaf);
        // Now middle is above and below leaf. clearLinks must neither run round this loop forever
        // nor leave the two holding each other.
        leaf->addChild(middle); // a loop made by mistake
        middle->addChild(shared);
        keeper->addChild(shared);
        rootAlive = root;
        middleAlive = middle;
        leafAlive = leaf;
        sharedAlive = shared;
        // Only the local pointers hold the tree after this, and they end with the block.
        root->clearLinks();
    }
    EXPECT_TRUE(rootAlive.expired());
    EXPECT_TRUE(middleAlive.expired());
    EXPECT_TRUE(leafAlive.expired());
    // An element that another parent still holds stays, linked to that parent only.
    ASSERT_FALSE(sharedAlive.expired());
    // The lock makes this test an owner too, so it must be reset below before the element can
    // expire.
    auto shared = sharedAlive.lock();
    ASSERT_EQ(shared->getParentList().size(), 1);
    EXPECT_EQ(shared->getParent(), keeper);
    // Cuts the last link; only the local pointer is left then.
    keeper->clearLinks();
    shared.reset();
    EXPECT_TRUE(sharedAlive.expired());
}

TEST(ElementLinks, ClearLinksOfAChildDetachesItFromItsParent)
{
    auto parent = make(ElementType::Abstract);
    std::weak_ptr<Element> childAlive;
    {
        auto child = make(ElementType::Abstract);
        parent->addChild(child);
        childAlive = child;
        child->clearLinks();
    }
    // The call on the child also removed it from the parent's list, which was the only other owner
    // once the block ended.
    EXPECT_TRUE(parent->getChildList().isEmpty());
    EXPECT_TRUE(childAlive.expired());
}

// --- XML form ---------------------------------------------------------------

TEST(ElementXml, BaseAttributesOfANewElement)
{
    auto e = make(ElementType::Abstract);
    const QDomElement x = writeElement(*e);
    EXPECT_EQ(x.tagName(), "Element");
    EXPECT_EQ(x.attribute("name"), "empty");
    // 358 is 0x166 in decimal, the default flags.
    EXPECT_EQ(x.attribute("flags"), "358");
    EXPECT_EQ(x.attribute("time"), QString::number(e->getTime()));
    EXPECT_EQ(x.attribute("uuid"), e->getUuid().toString());
    EXPECT_TRUE(x.attribute("uuid").startsWith('{'));
    // The plain form writes no kind, so a reader cannot learn it from this element.
    EXPECT_FALSE(x.hasAttribute("type"));
}

TEST(ElementXml, MissingAttributesReadAsDefaults)
{
    QDomDocument doc;
    QDomElement x = doc.createElement("Element");
    auto e = make(ElementType::Abstract);
    const QUuid before = e->getUuid();
    // The plain reader returns false here and in the round trip below, although it does take the
    // values over.
    EXPECT_FALSE(e->fromDomElement(doc, x, QString()));
    // An absent name reads as an empty text, not as the default "empty".
    EXPECT_EQ(e->getName(), "");
    // Absent flags count as 0, and 0x340 is then added.
    EXPECT_EQ(e->getFlags(), 0x340u);
    EXPECT_EQ(e->getTime(), 0);
    // An absent uuid is replaced by a new one, neither null nor the one the element had.
    EXPECT_FALSE(e->getUuid().isNull());
    EXPECT_NE(e->getUuid(), before);
}

// Every kind built here whose XML form is the plain element form keeps its
// name, flags, time and uuid through the XML text; reading ORs 0x340 in.
TEST(ElementXml, PlainFormRoundTripForEachKind)
{
    for (int typeId : {ElementType::Abstract, ElementType::Root, ElementType::Brush,
                       ElementType::Convert, ElementType::LinePointFind, ElementType::Colorize}) {
        SCOPED_TRACE(typeId);
        auto source = make(typeId);
        // Letters beyond ASCII, quotes and angle brackets need correct encoding and escaping to
        // come back unchanged.
        source->setName(QString::fromUtf8("Säule Ø 北 – \"quoted\" <x>"));
        // The highest bit is set, so the value does not fit a signed 32-bit number and must be
        // written and parsed as unsigned. The result read back is 0x80000343.
        source->setFlags(0x80000003u);
        // Milliseconds of this size need 64 bits.
        source->setTime(1700000000123);

        QDomDocument readDoc;
        QDomElement read = throughText(writeElement(*source), readDoc);
        auto target = make(typeId);
        EXPECT_FALSE(target->fromDomElement(readDoc, read, QString()));
        EXPECT_EQ(target->getName(), source->getName());
        EXPECT_EQ(target->getFlags(), 0x80000003u | 0x340u);
        EXPECT_EQ(target->getTime(), 1700000000123);
        EXPECT_EQ(target->getUuid(), source->getUuid());
    }
}

TEST(ElementXml, MatrixElements)
{
    QDomDocument doc;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 5, 6);
    const QDomElement x = matToDomElement(doc, "M", m);
    EXPECT_EQ(x.tagName(), "M");
    EXPECT_EQ(x.attribute("rows"), "2");
    EXPECT_EQ(x.attribute("cols"), "3");
    EXPECT_EQ(x.attribute("type"), "double");
    // Entries are written row by row, with 16 decimals each.
    EXPECT_EQ(x.text(), "1.0000000000000000 2.0000000000000000 3.0000000000000000 "
                        "4.0000000000000000 5.0000000000000000 6.0000000000000000");
    const cv::Mat back = ktdefs::parseMat(x);
    ASSERT_EQ(back.rows, 2);
    ASSERT_EQ(back.cols, 3);
    EXPECT_EQ(cv::norm(back, m), 0.0);

    // An 8-bit matrix has no type name, so the attribute is left out, but its entries are still
    // written.
    const struct
    {
        int type;
        const char *name;
    } types[] = {{CV_32F, "float"}, {CV_32S, "int"}, {CV_8U, nullptr}};
    for (const auto &t : types) {
        cv::Mat typed;
        m.convertTo(typed, t.type);
        const QDomElement tx = matToDomElement(doc, "M", typed);
        if (t.name) {
            EXPECT_EQ(tx.attribute("type"), t.name);
        } else {
            EXPECT_FALSE(tx.hasAttribute("type")) << t.type;
        }
        const cv::Mat tb = ktdefs::parseMat(tx);
        // The parser returns doubles whichever type was written. The entries 1 to 6 are exact in
        // each type, so the difference can be compared with zero.
        EXPECT_EQ(tb.type(), CV_64F);
        EXPECT_EQ(tb.rows, 2);
        EXPECT_EQ(cv::norm(tb, m), 0.0);
    }

    const QDomElement empty = matToDomElement(doc, "E", cv::Mat());
    EXPECT_EQ(empty.attribute("rows"), "0");
    EXPECT_EQ(empty.attribute("cols"), "0");
    EXPECT_EQ(empty.text(), "");

    // The point becomes a column of three with a 1 added at the end: (1.5, -2) is stored as 1.5,
    // -2, 1.
    const QDomElement p = pointToDomElement(doc, "P", QPointF(1.5, -2));
    EXPECT_EQ(p.attribute("rows"), "3");
    EXPECT_EQ(p.attribute("cols"), "1");
    const cv::Mat pb = ktdefs::parseMat(p);
    const cv::Mat expected = (cv::Mat_<double>(3, 1) << 1.5, -2, 1);
    EXPECT_EQ(cv::norm(pb, expected), 0.0);
}

TEST(ElementXml, PointListsAreReadFromAnyDepth)
{
    QDomDocument doc;
    QDomElement root = doc.createElement("Root");
    QDomElement empty = doc.createElement("Empty");
    // An empty list adds no node at all and reports 0.
    EXPECT_EQ(writePoint3dList(doc, empty, {}), 0);
    EXPECT_FALSE(empty.hasChildNodes());

    QDomElement inner = doc.createElement("Inner");
    const QList<cv::Mat> points{(cv::Mat_<double>(4, 1) << 1, 2, 3, 1),
                                (cv::Mat_<double>(4, 1) << -4, 5.25, 6, 1)};
    EXPECT_EQ(writePoint3dList(doc, inner, points), 2);
    root.appendChild(inner);
    const QDomElement first = inner.firstChildElement("Point3d");
    EXPECT_EQ(first.attribute("id"), "0");
    // Points are not stored in the matrix form, which would have rows and cols attributes.
    EXPECT_FALSE(first.hasAttribute("rows"));

    // The list already holds one matrix. Reading appends two, and the result 3 is the new length
    // of the list, not the number read.
    QList<cv::Mat> read{cv::Mat::zeros(4, 1, CV_64F)};
    // Reading starts at root, one level above the node that holds the points.
    EXPECT_EQ(readPoint3dList(root, read), 3);
    for (int i = 0; i < 2; ++i) {
        // Index 0 is the matrix put in beforehand, so the points read start at 1.
        EXPECT_EQ(read[i + 1].rows, 4);
        EXPECT_EQ(cv::norm(read[i + 1], points[i]), 0.0);
    }
}

TEST(ElementXml, CustomInfoRoundTrip)
{
    TempFolder folder;
    const QString logo = folder.file("logo.png");
    // The file has to exist, because reading drops a logo path that leads nowhere.
    ASSERT_TRUE(writeAll(logo, "png"));
    const QDateTime from(QDate(2024, 3, 1), QTime(8, 30, 0), Qt::UTC);
    const QDateTime to(QDate(2024, 3, 2), QTime(17, 0, 0), Qt::UTC);

    QDomDocument doc;
    QDomElement parent = doc.createElement("Layout");
    parent.appendChild(writeCustomInfo(doc, QString::fromUtf8("Übersicht"), "Team 1", from, to,
                                       logo, "http://example.org", "a\nb"));
    const QDomElement custom = parent.firstChildElement("custom");
    // The line break is stored as a backslash and the letter n, and turned back into a real line
    // break when read.
    EXPECT_EQ(custom.firstChildElement("comment").text(), "a\\nb");
    EXPECT_EQ(custom.firstChildElement("LogoFilePath").attribute("type"), "image");
    EXPECT_EQ(custom.firstChildElement("LogoFilePath").attribute("relative"), "false");

    QString title, team, logoPath, link, comment;
    QDateTime f, t;
    EXPECT_TRUE(readCustomInfo(parent, title, team, f, t, logoPath, link, comment));
    EXPECT_EQ(title, QString::fromUtf8("Übersicht"));
    EXPECT_EQ(team, "Team 1");
    EXPECT_EQ(f, from);
    EXPECT_EQ(t, to);
    EXPECT_EQ(logoPath, logo);
    EXPECT_EQ(link, "http://example.org");
    EXPECT_EQ(comment, "a\nb");

    // Empty values are left out; a logo that no longer exists reads as empty.
    QDomElement sparse = doc.createElement("Layout");
    sparse.appendChild(writeCustomInfo(doc, QString(), QString(), QDateTime(), QDateTime(),
                                       folder.file("gone.png"), QString(), QString()));
    // The one child is the logo path: it is written although the file does not exist, and only
    // reading checks for it.
    EXPECT_EQ(sparse.firstChildElement("custom").childNodes().size(), 1);
    // The variables still hold the values of the first round, so the empty results show that
    // reading overwrites them.
    EXPECT_TRUE(readCustomInfo(sparse, title, team, f, t, logoPath, link, comment));
    EXPECT_TRUE(title.isEmpty());
    EXPECT_FALSE(f.isValid());
    EXPECT_FALSE(t.isValid());
    EXPECT_TRUE(logoPath.isEmpty());
    EXPECT_TRUE(comment.isEmpty());
}

TEST(ElementXml, DebugOutputOfANode)
{
    QDomDocument doc;
    QDomElement e = doc.createElement("Probe");
    e.setAttribute("k", "v");
    LogCapture log;
    qDebug() << e;
    // Both spellings are accepted, since the debug stream may or may not escape the quotes.
    EXPECT_TRUE(log.contains("<Probe k=\\\"v\\\"/>") || log.contains("<Probe k=\"v\"/>"));
}

// --- Binary form --------------------------------------------------------------

TEST(ElementBinary, RecordBytesArePinned)
{
    // 0x3fe is 1022, the type id of this kind; the record is that number alone, as four bytes with
    // the high byte first.
    auto e = make(ElementType::Convert);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The record has one fixed layout, whatever the stream was set to.
    out.setByteOrder(QDataStream::LittleEndian);
    out.setVersion(QDataStream::Qt_4_0);
    EXPECT_EQ(e->toDataStream(out), 4);
    EXPECT_EQ(bytes, QByteArray::fromHex("000003fe"));
    // toDataStream sets the byte order and version on the stream and leaves them so, which affects
    // whatever the caller writes afterwards.
    EXPECT_EQ(out.byteOrder(), QDataStream::BigEndian);
    EXPECT_EQ(out.version(), QDataStream::Qt_5_15);
}

TEST(ElementBinary, RoundTripOfEachKind)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    const QList<int> kinds{
        ElementType::Abstract,      ElementType::Root,          ElementType::Convert,
        ElementType::Scan,          ElementType::SphereFeature, ElementType::TargetFeature,
        ElementType::PointFeature,  ElementType::PlaneFeature,  ElementType::GeodeticPoint,
        ElementType::LinePointFind, ElementType::Ticket,        ElementType::Colorize};
    for (int typeId : kinds) {
        EXPECT_EQ(make(typeId)->toDataStream(out), 4) << typeId;
    }
    // Records stand back to back and are read by their type id.
    QDataStream in(bytes);
    for (int typeId : kinds) {
        // Each target starts as Abstract and has to take its type from the record.
        auto target = make(ElementType::Abstract);
        EXPECT_EQ(target->fromDataStream(in), 4);
        EXPECT_EQ(target->getType(), typeId);
    }
    // Reading four bytes twelve times must use up the stream exactly.
    EXPECT_TRUE(in.atEnd());
}

TEST(ElementBinary, TruncatedRecordFailsCleanly)
{
    const QByteArray full = QByteArray::fromHex("000003fe");
    // Runs through 0 to 3 bytes, each too short for the type id.
    for (int length = 0; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        QByteArray part = full.left(length);
        QDataStream in(part);
        auto e = make(ElementType::Root);
        EXPECT_EQ(e->fromDataStream(in), -1);
        // The type stays that of Root: a partly read number must not be stored.
        EXPECT_EQ(e->getType(), 1001);
        EXPECT_NE(in.status(), QDataStream::Ok);
    }
}

// --- Processable mix-in -------------------------------------------------------

TEST(ElementProcessable, NewMixInHasNoExportSwitchedOn)
{
    auto e = std::dynamic_pointer_cast<ElementProcessable>(make(ElementType::Convert));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->getExportTypes().isEmpty());
    EXPECT_EQ(e->getExportTypeCount(), 0);
    EXPECT_FALSE(e->getExportType(1));
    EXPECT_TRUE(e->isProcessable());
    EXPECT_EQ(e->getScanRangeMin(), 0);
    EXPECT_EQ(e->getScanRangeMax(), 1000);

    e->setExportType(15, true);
    e->setExportType(1, true);
    // Switched on as 15 and 1, but listed in ascending order.
    EXPECT_EQ(e->getExportTypes(), (QList<int>{1, 15}));
    EXPECT_EQ(e->getExportTypeCount(), 2);
    // Here -1 stands for all switches and clears them, even with true as the second argument.
    e->setExportType(-1, true);
    EXPECT_FALSE(e->getExportType(1));
    EXPECT_EQ(e->getExportTypeCount(), 0);
}

TEST(ElementProcessable, ElementsWithoutTheMixIn)
{
    EXPECT_FALSE(std::dynamic_pointer_cast<ElementProcessable>(make(ElementType::Abstract)));
    EXPECT_FALSE(std::dynamic_pointer_cast<ElementViewAble>(make(ElementType::Convert)));
    auto convert = make(ElementType::Convert);
    auto plain = make(ElementType::Abstract);
    std::dynamic_pointer_cast<ElementProcessable>(convert)->setStatus(2);
    // The target has no mix-in, so the copy must do nothing instead of using a failed cast.
    std::dynamic_pointer_cast<ElementProcessable>(convert)->copyTo(plain); // nothing to copy into
    EXPECT_EQ(plain->getType(), 1000);
}

TEST(ElementProcessable, ExportSwitchesXml)
{
    auto e = std::dynamic_pointer_cast<ElementProcessable>(make(ElementType::Convert));
    QDomDocument doc;
    e->setExportType(15, true);
    const QDomElement only3ds = e->writeExportTypes(doc);
    EXPECT_EQ(only3ds.tagName(), "Export");
    // Only switches that are on are written, so a single attribute is expected.
    EXPECT_EQ(only3ds.attributes().size(), 1);
    EXPECT_EQ(only3ds.attribute("autodesk3ds"), "true");

    // "1" and "true" switch on, regardless of case and surrounding blanks; other texts switch off.
    // An absent attribute keeps the earlier state, which is why that case is tried with both.
    const struct
    {
        const char *value; // null: attribute absent
        bool before;
        bool after;
    } cases[] = {{"1", false, true},     {"true", false, true},  {" TRUE ", false, true},
                 {"false", true, false}, {"0", true, false},     {"yes", true, false},
                 {nullptr, true, true},  {nullptr, false, false}};
    for (const auto &c : cases) {
        QDomElement x = doc.createElement("Export");
        if (c.value) {
            x.setAttribute("dxf", c.value);
        }
        e->setExportType(1, c.before);
        EXPECT_TRUE(e->readExportTypes(x));
        EXPECT_EQ(e->getExportType(1), c.after) << (c.value ? c.value : "(absent)");
    }

    // Every one of the nine switches goes through the form.
    e->setExportType(-1, false);
    for (int t : {7, 6, 1, 0, 2, 15, 16, 11, 5}) {
        e->setExportType(t, true);
    }
    auto other = std::dynamic_pointer_cast<ElementProcessable>(make(ElementType::Convert));
    other->readExportTypes(e->writeExportTypes(doc));
    EXPECT_EQ(other->getExportTypes(), (QList<int>{0, 1, 2, 5, 6, 7, 11, 15, 16}));
}

TEST(ElementProcessable, ProcessStatusAndPaths)
{
    TempFolder folder;
    // The base is the path of the layout file, and relative paths count from its folder:
    // project/results/out.tif becomes results/out.tif. Only the texts matter, the files are not
    // created.
    const QString base = folder.file("project/layout.zyb");
    const QString output = folder.file("project/results/out.tif");
    auto element = make(ElementType::Convert);
    auto e = std::dynamic_pointer_cast<ElementProcessable>(element);
    e->setOutputFile(output);

    // Just two states are stored. Status 3 is written as "none", so it comes back as 0.
    const struct
    {
        int status;
        const char *written;
        int read;
    } statuses[] = {{2, "done", 2}, {3, "none", 0}, {0, "none", 0}};
    QDomDocument doc;
    for (const auto &s : statuses) {
        e->setStatus(s.status);
        const QDomElement x = e->writeProcess(doc, base);
        EXPECT_EQ(x.attribute("status"), s.written);
        EXPECT_EQ(x.firstChildElement("FilePath").text(), "results/out.tif");
        auto back = std::dynamic_pointer_cast<ElementProcessable>(make(ElementType::Convert));
        EXPECT_TRUE(back->readProcess(x, base));
        EXPECT_EQ(back->getStatus(), s.read);
        EXPECT_EQ(back->getOutputFile(), QDir::cleanPath(output));
    }

    // Set through the element pointer but seen through the mix-in pointer, because both point into
    // the same object.
    element->setAbsolutePaths(true);
    EXPECT_EQ(e->writeProcess(doc, base).firstChildElement("FilePath").text(), output);
    element->setAbsolutePaths(false);

    QDomElement done = doc.createElement("Process");
    // Case does not matter when the status is read.
    done.setAttribute("status", "Done");
    EXPECT_TRUE(e->readProcess(done, base));
    EXPECT_EQ(e->getStatus(), 2);
    EXPECT_TRUE(e->getOutputFile().isEmpty()) << "no path must not become the project folder";

    e->setStatus(3);
    // A text node is no element, so reading fails before the status is touched.
    EXPECT_FALSE(e->readProcess(doc.createTextNode("x"), base));
    EXPECT_EQ(e->getStatus(), 3);
}

TEST(ElementProcessable, UsedScans)
{
    auto e = std::dynamic_pointer_cast<ElementProcessable>(make(ElementType::Convert));
    QDomDocument doc;
    e->setUsedScans({3, 0, 12});
    QDomElement parent = doc.createElement("Element");
    parent.appendChild(e->writeUsedScans(doc));
    // Each id is followed by a blank, including the last one.
    EXPECT_EQ(parent.firstChildElement("UsedScans").text(), "3 0 12 ");

    auto back = std::dynamic_pointer_cast<ElementProcessable>(make(ElementType::Convert));
    EXPECT_TRUE(back->readUsedScans(parent));
    EXPECT_EQ(back->getUsedScans(), (QList<qint64>{3, 0, 12}));

    QDomElement messy = doc.createElement("Element");
    QDomElement used = doc.createElement("UsedScans");
    // Only whole numbers of zero or more count as ids, so "x", "-1" and "2.5" are skipped without
    // making the call fail.
    used.appendChild(doc.createTextNode("  5 x -1  7 2.5 9 "));
    messy.appendChild(used);
    EXPECT_TRUE(back->readUsedScans(messy));
    // The new list replaces the earlier 3, 0, 12 and is not appended to it.
    EXPECT_EQ(back->getUsedScans(), (QList<qint64>{5, 7, 9}));

    // Without a UsedScans node the call fails and the list stays as it was.
    EXPECT_FALSE(back->readUsedScans(doc.createElement("Element")));
    EXPECT_EQ(back->getUsedScans(), (QList<qint64>{5, 7, 9}));
}

TEST(ElementProcessable, CopyToCarriesEveryMember)
{
    auto source = std::dynamic_pointer_cast<ElementConvert>(make(ElementType::Convert));
    // The values differ from those of a new element, such as range 0 to 1000 and processable on,
    // so a member left out of the copy shows up.
    source->setLayerTypes(0x104);
    source->setProcFlag(true);
    source->setProcText("text");
    source->setProcessable(false);
    source->setStatus(2);
    source->setScanRangeMin(1.5);
    source->setScanRangeMax(99);
    source->setInputFiles({"a.ptx", "b.ptx"});
    source->setOutputFile("/tmp/out.vyxx");
    source->setUsedScans({1, 2});
    source->setForceProjection(3);
    source->setUnit(4);
    source->setExportType(16, true);

    auto target = make(ElementType::Convert);
    // The qualified name picks the copy of the mix-in, since the element base has a copyTo of its
    // own.
    source->ElementProcessable::copyTo(target);
    auto t = std::dynamic_pointer_cast<ElementConvert>(target);
    EXPECT_EQ(t->getLayerTypes(), 0x104);
    EXPECT_TRUE(t->getProcFlag());
    EXPECT_EQ(t->getProcText(), "text");
    EXPECT_FALSE(t->isProcessable());
    EXPECT_EQ(t->getStatus(), 2);
    EXPECT_EQ(t->getScanRangeMin(), 1.5);
    EXPECT_EQ(t->getScanRangeMax(), 99);
    EXPECT_EQ(t->getInputFiles(), (QStringList{"a.ptx", "b.ptx"}));
    EXPECT_EQ(t->getOutputFile(), "/tmp/out.vyxx");
    EXPECT_EQ(t->getUsedScans(), (QList<qint64>{1, 2}));
    EXPECT_EQ(t->getForceProjection(), 3);
    EXPECT_EQ(t->getUnit(), 4);
    EXPECT_EQ(t->getExportTypes(), (QList<int>{16}));
    EXPECT_TRUE(t->cleanProcessed());
}

// --- Small kinds ----------------------------------------------------------------

TEST(ElementSmallKinds, Defaults)
{
    EXPECT_EQ(make(ElementType::Root)->getFlags(), 0u);
    EXPECT_EQ(make(ElementType::Ticket)->getFlags(), 2u);
    // The factory answers the Brush id with an element that reports 1000, the type of Abstract.
    EXPECT_EQ(make(ElementType::Brush)->getType(), 1000);

    auto colorize = std::dynamic_pointer_cast<ElementColorize>(make(ElementType::Colorize));
    ASSERT_TRUE(colorize);
    EXPECT_TRUE(colorize->isHDR());
    EXPECT_TRUE(colorize->getCameraFile().isEmpty());
    EXPECT_FALSE(colorize->getScan());
    EXPECT_TRUE(colorize->getPreview().isNull());
    EXPECT_TRUE(std::dynamic_pointer_cast<ElementProcessable>(colorize));

    auto marker = std::dynamic_pointer_cast<ElementLinePointFind>(make(ElementType::LinePointFind));
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->getMotion().empty());
}

TEST(ElementSmallKinds, TicketRoundTrip)
{
    auto ticket = std::dynamic_pointer_cast<ElementTicket>(make(ElementType::Ticket));
    const QUuid u1 = QUuid::createUuid();
    const QUuid u2 = QUuid::createUuid();
    // Order matters: the uuids are written and read back in the order of this list.
    ticket->removeUuids = {u1, u2};
    ticket->setName(QString::fromUtf8("Löschung"));
    const QDomElement written = writeElement(*ticket);
    EXPECT_EQ(written.attribute("type"), "ticket");
    const QDomNodeList removes = written.elementsByTagName("Remove");
    ASSERT_EQ(removes.size(), 2);
    EXPECT_EQ(removes.at(0).toElement().text(), u1.toString());
    EXPECT_EQ(removes.at(1).toElement().text(), u2.toString());

    QDomDocument readDoc;
    QDomElement read = throughText(written, readDoc);
    auto back = std::dynamic_pointer_cast<ElementTicket>(make(ElementType::Ticket));
    EXPECT_TRUE(back->fromDomElement(readDoc, read, QString()));
    EXPECT_EQ(back->removeUuids, (QList<QUuid>{u1, u2}));
    EXPECT_EQ(back->getName(), QString::fromUtf8("Löschung"));
    EXPECT_EQ(back->getUuid(), ticket->getUuid());

    // Reading again appends; a text that is no uuid reads as the null uuid.
    read.firstChildElement("Remove").firstChild().setNodeValue("not a uuid");
    EXPECT_TRUE(back->fromDomElement(readDoc, read, QString()));
    // The first two entries are from the earlier read. The damaged text gives a null uuid and
    // keeps its place instead of being skipped.
    EXPECT_EQ(back->removeUuids, (QList<QUuid>{u1, u2, QUuid(), u2}));
}

// --- Conversion element ---------------------------------------------------------

TEST(ElementConvert, ParametersAndDefaults)
{
    auto settings = ConfigFileHandler::getInstance();
    auto c = std::dynamic_pointer_cast<ElementConvert>(make(ElementType::Convert));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getType(), 1022);
    // This kind has no name of its own, so the fallback text with the type number is expected.
    EXPECT_EQ(c->typeName(), "UnknownElement 1022");
    EXPECT_EQ(c->getVYXCompression(), 1.0);
    EXPECT_TRUE(c->getScanFiles().isEmpty());
    EXPECT_EQ(c->getBlockCol(), 0);
    EXPECT_EQ(c->getBlockRow(), 512);
    EXPECT_TRUE(c->getPrefix().isEmpty());
    EXPECT_EQ(c->getMaxError(), 0.0005);
    EXPECT_EQ(c->getMaxDist(), 0);
    EXPECT_TRUE(c->isUseColor());
    EXPECT_TRUE(c->isPreview());
    EXPECT_EQ(c->getCubeSize(), 10);
    EXPECT_EQ(c->getUnitMulti(), 1.0);
    ASSERT_EQ(c->getShift().rows, 3);
    ASSERT_EQ(c->getShift().cols, 1);
    EXPECT_EQ(c->getShift().type(), CV_64F);
    EXPECT_EQ(cv::countNonZero(c->getShift()), 0);
    // The three settings: stored with their defaults when missing, read back.
    EXPECT_EQ(c->getPreviewCols(), settings->getInt("Import_PreviewCols", -1));
    EXPECT_EQ(c->getPreviewRows(), settings->getInt("Import_PreviewRows", -1));
    EXPECT_EQ(c->getSinglePointDist(), settings->getDouble("Import_SinglePointFilterDistance", -1));

    // Keeps the present values so that they can be put back at the end; the settings are shared by
    // all tests.
    const qint64 cols = settings->getInt("Import_PreviewCols", 1000);
    const qint64 rows = settings->getInt("Import_PreviewRows", 500);
    const double dist = settings->getDouble("Import_SinglePointFilterDistance", 0.5);
    settings->setInt("Import_PreviewCols", 640);
    settings->setInt("Import_PreviewRows", 320);
    settings->setDouble("Import_SinglePointFilterDistance", 0.125);
    // Needs a new element, as the settings are read when one is made.
    auto d = std::dynamic_pointer_cast<ElementConvert>(make(ElementType::Convert));
    EXPECT_EQ(d->getPreviewCols(), 640);
    EXPECT_EQ(d->getPreviewRows(), 320);
    EXPECT_EQ(d->getSinglePointDist(), 0.125);
    settings->setInt("Import_PreviewCols", cols);
    settings->setInt("Import_PreviewRows", rows);
    settings->setDouble("Import_SinglePointFilterDistance", dist);
}

TEST(ElementConvert, SettersKeepTheirValues)
{
    auto c = std::dynamic_pointer_cast<ElementConvert>(make(ElementType::Convert));
    c->setVYXCompression(0.5);
    c->setScanFiles({"s1.vyx", "s2.vyx"});
    c->setBlockCol(2048);
    c->setBlockRow(256);
    c->setPrefix(QString::fromUtf8("Straße"));
    c->setMaxError(0.01);
    c->setMaxDist(80);
    c->setUseColor(false);
    c->setSinglePointDist(0.2);
    c->setPreview(false);
    c->setPreviewCols(10);
    c->setPreviewRows(5);
    // Since the buffer is shared with the element, a later write to this matrix would also change
    // the element's shift.
    cv::Mat shift = (cv::Mat_<double>(3, 1) << 1000, 2000, 30);
    c->setShift(shift);
    c->setCubeSize(25);
    c->setUnitMulti(0.3048);
    EXPECT_EQ(c->getVYXCompression(), 0.5);
    EXPECT_EQ(c->getScanFiles(), (QStringList{"s1.vyx", "s2.vyx"}));
    EXPECT_EQ(c->getBlockCol(), 2048);
    EXPECT_EQ(c->getBlockRow(), 256);
    EXPECT_EQ(c->getPrefix(), QString::fromUtf8("Straße"));
    EXPECT_EQ(c->getMaxError(), 0.01);
    EXPECT_EQ(c->getMaxDist(), 80);
    EXPECT_FALSE(c->isUseColor());
    EXPECT_EQ(c->getSinglePointDist(), 0.2);
    EXPECT_FALSE(c->isPreview());
    EXPECT_EQ(c->getPreviewCols(), 10);
    EXPECT_EQ(c->getPreviewRows(), 5);
    EXPECT_EQ(c->getShift().data, shift.data) << "the shift is shared, not copied";
    EXPECT_EQ(c->getCubeSize(), 25);
    EXPECT_EQ(c->getUnitMulti(), 0.3048);
}

TEST(ElementConvert, AdjustedBlockColumns)
{
    // The expected values fit halving the columns until columns times rows is at most 1048576,
    // with 16 as the smallest result. With 1000 rows, 4096 goes to 2048 and then 1024, as 1024 *
    // 1000 = 1024000 fits. 4096 * 256 is exactly the limit and stays, while 257 rows force 2048.
    // For 20 columns and 100000 rows the halves would fall below 16, so 16 is returned.
    const struct
    {
        int blockCol;
        int rows;
        int expected;
    } cases[] = {{4096, 1000, 1024},
                 {4096, 100, 4096},
                 {20, 100000, 16},
                 {0, 1000, 16},
                 {4096, 256, 4096},
                 {4096, 257, 2048},
                 {16, 0, 16},
                 // 4096 * 1,000,000 overflows 32 bits; the block must still shrink.
                 {4096, 1000000, 16},
                 {1 << 20, 2048, 512}};
    auto c = std::dynamic_pointer_cast<ElementConvert>(make(ElementType::Convert));
    for (const auto &k : cases) {
        c->setBlockCol(k.blockCol);
        EXPECT_EQ(c->getAdjustedBlockCol(k.rows), k.expected) << k.blockCol << " x " << k.rows;
    }
}

TEST(ElementConvert, XmlKeepsOnlyTheBaseForm)
{
    auto c = std::dynamic_pointer_cast<ElementConvert>(make(ElementType::Convert));
    c->setName("job");
    // Differs from the default 512, so the last check can tell a stored value from a default.
    c->setBlockRow(64);
    const QDomElement x = writeElement(*c);
    EXPECT_FALSE(x.hasAttribute("type"));
    EXPECT_FALSE(x.hasChildNodes());
    QDomDocument doc;
    QDomElement read = throughText(x, doc);
    auto back = std::dynamic_pointer_cast<ElementConvert>(make(ElementType::Convert));
    back->fromDomElement(doc, read, QString());
    EXPECT_EQ(back->getName(), "job");
    EXPECT_EQ(back->getUuid(), c->getUuid());
    // The block size is not part of the XML, so the new element keeps its default.
    EXPECT_EQ(back->getBlockRow(), 512);
}
