/*
 * Parses XML within limits on size and depth, finds and creates nodes in a DOM through
 * slash-separated paths, edits their values and writes documents with a repeatable attribute
 * order. Both parseChecked overloads and readChecked end in parseSource, which runs a streaming
 * depth check before it builds the DOM. A handler works on the DOM it was given, so its edits show
 * in every QDomDocument that shares it. getValue takes its node from getXPathDom, which relies on
 * getOrCreateElement for missing elements, as createPath does. save needs no handler: it picks the
 * codec and passes the tree to OrderedWriter.
 */
#include "foundation/XMLFileHandler.h"

#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QDomNamedNodeMap>
#include <QDomNodeList>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>
#include <QTextStream>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// One branch of a path still being resolved: the steps left to take and the element reached so
// far. While current is null no element has been reached, and a search covers the whole document.
struct Alternative
{
    QStringList steps;
    QDomElement current;
    // Absolute alternatives and continuations descend by name and create what
    // is missing; descendant and relative ones only search.
    bool creating = false;
};

// Matches come in document order, and below itself is not among them, since the DOM searches
// descendants only.
QList<QDomElement> elementsNamed(const QDomDocument &doc, const QDomElement &below,
                                 const QString &name)
{
    // Copied out of the live node list: continuations may add elements.
    const QDomNodeList nodes =
        below.isNull() ? doc.elementsByTagName(name) : below.elementsByTagName(name);
    QList<QDomElement> out;
    out.reserve(nodes.size());
    for (int n = 0; n < nodes.size(); ++n)
        out << nodes.at(n).toElement();
    return out;
}

// Why the stream cannot go to the DOM parser; empty when it can (also when it
// is malformed: the DOM parser then names the fault itself).
QString depthProblem(QXmlStreamReader &reader)
{
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // Counts open elements, so siblings do not add up. With the limit at 256, the 257th
            // nested start tag is refused and the rest of the input is not read.
            if (++depth > XMLFileHandler::kMaxDepth)
                return QStringLiteral("elements nested deeper than %1 levels at line %2")
                    .arg(XMLFileHandler::kMaxDepth)
                    .arg(reader.lineNumber());
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return QString();
}

// Works for QByteArray and QString alike, as the stream reader and setContent accept both. The
// source is gone through twice, which is why it must be in memory and not a device that can be
// read once.
template <typename Source> bool parseSource(const Source &source, QDomDocument &doc, QString *error)
{
    QXmlStreamReader reader(source);
    QString why = depthProblem(reader);
    if (why.isEmpty()) {
        QString message;
        int line = 0, column = 0;
        // Parsing goes into a local document, so the caller's doc keeps its content when
        // setContent fails.
        QDomDocument parsed;
        if (parsed.setContent(source, &message, &line, &column)) {
            doc = parsed;
            return true;
        }
        why = QStringLiteral("%1 at line %2, column %3").arg(message).arg(line).arg(column);
    }
    if (error)
        *error = why;
    return false;
}

} // namespace

bool XMLFileHandler::parseChecked(const QByteArray &bytes, QDomDocument &doc, QString *error)
{
    if (bytes.size() > kMaxBytes) {
        if (error)
            *error = QStringLiteral("larger than %1 bytes").arg(kMaxBytes);
        return false;
    }
    return parseSource(bytes, doc, error);
}

bool XMLFileHandler::parseChecked(const QString &text, QDomDocument &doc, QString *error)
{
    // A QString takes two bytes per UTF-16 unit, so 256 MiB allows 134217728 units. The cast comes
    // before the doubling, which could overflow an int.
    if (qint64(text.size()) * 2 > kMaxBytes) {
        if (error)
            *error = QStringLiteral("larger than %1 bytes").arg(kMaxBytes);
        return false;
    }
    return parseSource(text, doc, error);
}

bool XMLFileHandler::readChecked(const QString &path, QDomDocument &doc, QString *error)
{
    // Returns false so that each refusal below reports its reason and leaves in one statement.
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // A FIFO or device would block the open or never end.
    if (!ktdefs::isRegularFile(path))
        return fail(QStringLiteral("not a regular file"));
    QFile file(path);
    if (file.size() > kMaxBytes)
        return fail(QStringLiteral("larger than %1 bytes").arg(kMaxBytes));
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    // What the file holds is read, within the limit; asking for the limit
    // took its whole memory for every parse. A file that grew since its size
    // was taken is read on to its end (or past the limit, which refuses it).
    QByteArray bytes;
    // One byte more than the reported size. A 1000-byte file gets a 1001-byte buffer: the first
    // read brings 1000 bytes, the second brings 0 and ends the loop.
    qint64 room = std::min(file.size(), kMaxBytes) + 1;
    for (;;) {
        const int at = bytes.size();
        // The buffer may reach one byte past the limit, which is how an oversized file is noticed.
        // The loop goes on only while at is within the limit, so there is room for at least one
        // byte and a read of 0 means the end of the file.
        bytes.resize(int(std::min(at + room, kMaxBytes + 1)));
        const qint64 got = file.read(bytes.data() + at, bytes.size() - at);
        if (got < 0)
            return fail(file.errorString());
        bytes.resize(at + int(got));
        if (got == 0 || bytes.size() > kMaxBytes)
            break;
        room = qint64(1) << 16;
    }
    // A buffer that passed the limit is refused here, by the size test of parseChecked.
    return parseChecked(bytes, doc, error);
}

XMLFileHandler::XMLFileHandler() = default;

// Copies of a QDomDocument share one tree, so edits made here reach the caller's document. The
// root is taken once; an empty document leaves it null, and absolute paths then select nothing.
XMLFileHandler::XMLFileHandler(const QDomDocument &doc) : m_doc(doc), m_root(doc.documentElement())
{}

XMLFileHandler::~XMLFileHandler() = default;

QDomDocument XMLFileHandler::getDocument() const
{
    return m_doc;
}

// Returns the first child element of that name and appends a new one only when there is none, so
// repeated calls do not pile up duplicates. A null parent gives a null element, which callers use
// as the sign to stop.
QDomElement XMLFileHandler::getOrCreateElement(QDomNode parent, const QString &tagName)
{
    if (parent.isNull())
        return QDomElement();
    QDomElement child = parent.firstChildElement(tagName);
    if (!child.isNull())
        return child;
    // The new element is made by the document that owns the parent; m_doc steps in only where the
    // parent yields no document.
    QDomDocument doc = parent.isDocument() ? parent.toDocument() : parent.ownerDocument();
    if (doc.isNull())
        doc = m_doc;
    child = doc.createElement(tagName);
    parent.appendChild(child);
    return child;
}

// Resolves each alternative between '|' signs through a work list. A search adds one entry per
// match at the end of the list, so in "//A|/Root/B" the B element comes before the A matches.
// Nodes reached by two alternatives are listed twice.
QList<QDomNode> XMLFileHandler::getXPathDom(const QString &path)
{
    QList<QDomNode> result;
    if (path.isEmpty())
        return result;

    QList<Alternative> work;
    for (const QString &part : path.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QString alt = part.trimmed();
        if (alt.isEmpty())
            continue;
        Alternative a;
        // The leading slashes turn into empty steps: "//A" splits into "", "", "A" and keeps "",
        // "A" below, while "/Root/A" keeps just "A". An empty step is what later starts a
        // descendant search.
        a.steps = alt.split(QLatin1Char('/'));
        if (alt.startsWith(QLatin1String("//"))) {
            a.steps.removeFirst();
        } else if (alt.startsWith(QLatin1Char('/'))) {
            // The root's name is not compared: "/AnyName/x" starts at the root.
            a.steps = a.steps.mid(2);
            a.current = m_root;
            a.creating = true;
        }
        work << a;
    }

    // The list grows while it is walked, so index rather than iterate.
    for (int w = 0; w < work.size(); ++w) {
        // A copy, since adding to work further down may move its entries in memory.
        Alternative a = work.at(w);
        bool ended = false;
        while (!a.steps.isEmpty() && !ended) {
            const QString step = a.steps.first();
            // The name after the empty step is searched below the current element, or in the whole
            // document when there is none. In "/Root//A/B" each A becomes its own entry with B
            // left to do, and from there on missing elements are created.
            if (step.isEmpty()) {
                a.steps.removeFirst();
                if (!a.steps.isEmpty()) {
                    const QStringList rest = a.steps.mid(1);
                    for (const QDomElement &match :
                         elementsNamed(m_doc, a.current, a.steps.first()))
                        work << Alternative{rest, match, true};
                }
                // Selecting the searching element itself ahead of its matches
                // would hand getValue the wrong node for "/Root//A".
                ended = true;
                break;
            }
            // An attribute ends the path, and steps behind it are ignored. On an element that
            // lacks the attribute an empty one is added first, so that there is a node to return.
            // With no element reached, as in a bare "@x", nothing is selected.
            const int at = step.indexOf(QLatin1Char('@'));
            if (at >= 0) {
                if (!a.current.isNull()) {
                    const QString name = step.mid(at + 1);
                    if (!a.current.hasAttribute(name))
                        a.current.setAttribute(name, QString());
                    result << a.current.attributeNode(name);
                }
                ended = true;
                break;
            }
            if (step.contains(QLatin1Char('['))) {
                qDebug() << "XMLFileHandler::getXPathDom"
                         << "EXACT ELEMENT []";
                a.steps.removeFirst();
                continue;
            }
            if (step.contains(QLatin1Char('*'))) {
                qDebug() << "XMLFileHandler::getXPathDom"
                         << "WILDCARD *";
                a.steps.removeFirst();
                continue;
            }
            // The step stays below the current element, and a missing child is added on the way. A
            // null result ends the alternative without a node.
            if (a.creating) {
                a.current = getOrCreateElement(a.current, step);
                a.steps.removeFirst();
                if (a.current.isNull())
                    ended = true;
                continue;
            }
            // A relative name step: A/B selects what //A/B selects.
            const QStringList rest = a.steps.mid(1);
            for (const QDomElement &match : elementsNamed(m_doc, QDomElement(), step))
                work << Alternative{rest, match, true};
            ended = true;
        }
        // All steps are used up, so the element reached is the result. Searches do not get here
        // themselves; their matches do, as entries of their own.
        if (!ended && a.creating && !a.current.isNull())
            result << a.current;
    }
    return result;
}

// Walks from start and creates what is missing, without alternatives, searches or attributes. The
// part before the first slash is dropped, so "/a/b" and "x/a/b" both lead to a/b below start. For
// a non-empty path the list holds exactly one node, which is null when start is null.
QList<QDomNode> XMLFileHandler::createPath(QDomNode start, const QString &path)
{
    QList<QDomNode> result;
    if (path.isEmpty())
        return result;
    QStringList steps = path.split(QLatin1Char('/'));
    steps.removeFirst();
    QDomNode current = start;
    for (const QString &step : std::as_const(steps)) {
        if (current.isNull())
            break;
        // An empty step moves to the first child element, whatever its name.
        if (step.isEmpty()) {
            QDomElement any = current.firstChildElement();
            current = any.isNull() ? QDomNode(getOrCreateElement(current, QString())) : any;
        } else {
            current = getOrCreateElement(current, step);
        }
    }
    result << current;
    return result;
}

// Takes the first node found, in the order getXPathDom yields them. Because of the lookup, reading
// an absolute path adds its missing elements to the document.
QString XMLFileHandler::getValue(const QString &path)
{
    const QList<QDomNode> nodes = getXPathDom(path);
    if (nodes.isEmpty())
        return QString();
    return nodes.first().toElement().text();
}

// An empty attribute name selects the element's text instead of an attribute. The new value is
// worked out from the current one first and then written in one place for all modes. False comes
// back only for a null node.
bool XMLFileHandler::setValue(QDomElement node, const QString &attribute, const QString &value,
                              int mode)
{
    if (node.isNull())
        return false;
    const bool isAttribute = !attribute.isEmpty();
    const QString current = isAttribute ? node.attribute(attribute) : node.text();

    QString next = current;
    switch (mode) {
    case 4:
        next = value;
        break;
    case 5:
        // Adding "b" to "a" gives "a, b"; an empty value takes the new one without a separator.
        next = current.isEmpty() ? value : current + QLatin1String(", ") + value;
        break;
    case 6: {
        // The value is split into its items, extended if needed and sorted again: "b, c" with "a"
        // added becomes "a, b, c". Adding an item already held changes at most the order.
        QStringList items = current.split(QLatin1String(", "), Qt::SkipEmptyParts);
        if (!items.contains(value))
            items << value;
        items.sort(Qt::CaseSensitive);
        next = items.join(QLatin1String(", "));
        break;
    }
    default:
        break;
    }

    if (isAttribute) {
        node.setAttribute(attribute, next);
    } else {
        QDomDocument doc = node.ownerDocument();
        const QDomText text = doc.createTextNode(next);
        const QDomNode first = node.firstChild();
        if (current.isEmpty())
            node.appendChild(text);
        else if (first.isText())
            node.replaceChild(text, first);
        else
            // Text that sits below child elements: replacing the first child
            // would drop an element with everything under it.
            node.insertBefore(text, first);
    }
    return true;
}

// Modes 4 to 6 hand the decimal text to the string overload. Other modes except 7 return true
// without looking at the node, even when it is null.
bool XMLFileHandler::setValue(QDomElement node, const QString &attribute, int value, int mode)
{
    switch (mode) {
    case 4:
    case 5:
    case 6:
        return setValue(node, attribute, QString::number(value), mode);
    case 7: {
        if (node.isNull())
            return false;
        const QString current = attribute.isEmpty() ? node.text() : node.attribute(attribute);
        bool ok = false;
        // Text that is no integer counts as 0, so adding 3 turns "12" into "15" and "abc" into
        // "3". The sum is formed in 64 bits and may exceed the int range.
        qint64 count = current.trimmed().toLongLong(&ok);
        if (!ok)
            count = 0;
        return setValue(node, attribute, QString::number(count + value), 4);
    }
    default:
        return true;
    }
}

// ------------------------------------------------------- ordered writing

namespace {

// The escaping of the DOM's own writer, character for character, so that a
// document written here differs from its save only in the attribute order.
QString encodeText(const QString &text, const QTextCodec *codec, bool quotes, bool attribute)
{
    // UTF-8, the codec of our files, encodes every character but half of a
    // surrogate pair; asked one character at a time, the codec converts each
    // (most of an index's writing time).
    const bool utf8 = codec && codec->mibEnum() == 106;
    const auto encodable = [codec, utf8](QChar c) {
        return !codec || (utf8 && !c.isSurrogate()) || codec->canEncode(c);
    };
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // '<' and '&' are replaced wherever they occur, but '>' only behind "]]", as XML forbids
        // "]]>" in text. Line breaks and tabs in attributes become references such as "&#x9;",
        // because a parser would turn the raw characters into spaces.
        if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (quotes && c == QLatin1Char('"'))
            out += QLatin1String("&quot;");
        else if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('>') && i >= 2 && text.at(i - 1) == QLatin1Char(']') &&
                 text.at(i - 2) == QLatin1Char(']'))
            out += QLatin1String("&gt;");
        else if ((attribute && (c == QChar(0xA) || c == QChar(0xD) || c == QChar(0x9))) ||
                 !encodable(c))
            out += QLatin1String("&#x") + QString::number(c.unicode(), 16) + QLatin1Char(';');
        else
            out += c;
    }
    return out;
}

// Writes a node and its subtree by mutual recursion: node picks the form by node type, and element
// calls node for each child one level deeper. The stream and the order are held by reference and
// must outlive the writer.
class OrderedWriter
{
public:
    OrderedWriter(QTextStream &s, int indent, const XMLFileHandler::AttributeOrder &order)
        : s(s), indent(indent), order(order)
    {}

    void node(const QDomNode &n, int depth)
    {
        // Whitespace next to text would become part of the content, so indentation and line breaks
        // are left out on a side that borders on text.
        const bool afterText = n.previousSibling().isText();
        const bool beforeText = n.nextSibling().isText();
        if (n.isElement()) {
            element(n.toElement(), depth, afterText, beforeText);
        } else if (n.isCDATASection()) {
            // A section cannot contain its own end mark, so the mark is split over two sections:
            // "a]]>b" is written as one holding "a]]" and one holding ">b".
            s << "<![CDATA["
              << n.nodeValue().replace(QLatin1String("]]>"), QLatin1String("]]]]><![CDATA[>"))
              << "]]>";
        } else if (n.isText()) {
            s << encodeText(n.nodeValue(), s.codec(), !n.parentNode().isElement(), false);
        } else if (n.isComment()) {
            if (!afterText)
                pad(depth);
            s << "<!--" << n.nodeValue();
            // Without the space a final '-' would run into the closing mark as "--->", which is
            // not well-formed.
            if (n.nodeValue().endsWith(QLatin1Char('-')))
                s << ' ';
            s << "-->";
            if (!beforeText && indent != -1)
                s << '\n';
        } else {
            // Instructions ignore the depth; nothing else occurs in our files.
            n.save(s, indent);
        }
    }

private:
    // An indent of 2 at depth 3 gives six spaces. With 0 the line breaks stay but nothing is
    // padded, and with -1 the line breaks go too.
    void pad(int depth)
    {
        if (indent > 0)
            s << QString(depth * indent, QLatin1Char(' '));
    }

    // Sorting first gives a fixed starting point, whatever order the map returns. The listed names
    // are then moved out of rest: with "id, name" listed, the attributes b, name, id, a come out
    // as id, name, a, b. Listed names the element lacks are skipped, and removal keeps any name
    // from appearing twice.
    QStringList attributeNames(const QDomElement &e) const
    {
        const QDomNamedNodeMap map = e.attributes();
        QStringList rest;
        for (int i = 0; i < map.count(); ++i)
            rest << map.item(i).nodeName();
        std::sort(rest.begin(), rest.end());
        QStringList names;
        for (const QString &name : order.value(e.tagName()))
            if (rest.removeOne(name))
                names << name;
        return names + rest;
    }

    // Children start on a new line unless the first is text, and the closing tag is padded unless
    // the last is text, so an element holding only text stays on one line. An element without
    // children is closed with "/>".
    void element(const QDomElement &e, int depth, bool afterText, bool beforeText)
    {
        if (!afterText)
            pad(depth);
        s << '<' << e.tagName();
        for (const QString &name : attributeNames(e))
            s << ' ' << name << "=\"" << encodeText(e.attribute(name), s.codec(), true, true)
              << '"';
        if (e.hasChildNodes()) {
            s << '>';
            if (!e.firstChild().isText() && indent != -1)
                s << '\n';
            for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling())
                node(c, depth + 1);
            if (!e.lastChild().isText())
                pad(depth);
            s << "</" << e.tagName() << '>';
        } else {
            s << "/>";
        }
        if (!beforeText && indent != -1)
            s << '\n';
    }

    QTextStream &s;
    const int indent;
    const XMLFileHandler::AttributeOrder &order;
};

} // namespace

// Sets the stream's codec before any node is written, because encodeText asks the stream which
// characters it can encode.
void XMLFileHandler::save(const QDomDocument &doc, QTextStream &stream, int indent,
                          const AttributeOrder &order)
{
    // The codec the document's declaration names, as the DOM's save picks it.
    QTextCodec *codec = nullptr;
    const QDomNode first = doc.firstChild();
    const bool declared = first.isProcessingInstruction() &&
                          first.toProcessingInstruction().target() == QLatin1String("xml");
    if (declared) {
        static const QRegularExpression kEncoding(
            QStringLiteral("encoding\\s*=\\s*((\"([^\"]*)\")|('([^']*)'))"));
        const QRegularExpressionMatch m = kEncoding.match(first.nodeValue());
        // Group 3 holds a name in double quotes, group 5 one in single quotes; only one of them
        // can be filled.
        const QString name = m.captured(3).isEmpty() ? m.captured(5) : m.captured(3);
        if (!name.isEmpty())
            codec = QTextCodec::codecForName(name.toLatin1());
    }
    // Reached without a declaration, without an encoding in it, or with a name Qt has no codec
    // for.
    if (!codec)
        codec = QTextCodec::codecForName("UTF-8");
    if (codec)
        stream.setCodec(codec);

    OrderedWriter writer(stream, indent, order);
    bool typeWritten = false;
    for (QDomNode n = doc.firstChild(); !n.isNull(); n = n.nextSibling()) {
        // The first node that is not the XML declaration triggers the document type, so a comment
        // ahead of the root still comes after it.
        if (!typeWritten && !(n.isProcessingInstruction() &&
                              n.toProcessingInstruction().target() == QLatin1String("xml"))) {
            // The document type follows the declaration, as the DOM writes it.
            if (!doc.doctype().isNull())
                doc.doctype().save(stream, indent);
            typeWritten = true;
        }
        writer.node(n, 0);
    }
}
