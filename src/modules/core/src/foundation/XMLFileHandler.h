#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class QTextStream;

// A small XPath-like path language over a shared DOM document. Absolute paths
// create what is missing on their way; "//" searches descendants.
class XMLFileHandler
{
public:
    XMLFileHandler();
    explicit XMLFileHandler(const QDomDocument &doc);
    virtual ~XMLFileHandler();

    QDomDocument getDocument() const;

    // The one way a document from outside becomes a DOM: a streaming pass
    // first checks nesting depth and size, because the DOM parser recurses
    // once per level and a deep enough document overflows the stack. False,
    // with the reason in error, for a refused or malformed document.
    static bool parseChecked(const QByteArray &bytes, QDomDocument &doc, QString *error = nullptr);
    static bool parseChecked(const QString &text, QDomDocument &doc, QString *error = nullptr);
    // Reads the regular file at path and parses it as above.
    static bool readChecked(const QString &path, QDomDocument &doc, QString *error = nullptr);

    // Attribute names per element name, in the order a format writes them.
    using AttributeOrder = QHash<QString, QStringList>;
    // Writes doc as QDomDocument::save with EncodingFromDocument does (the
    // same declaration, document type, indentation, escaping and encoding),
    // except that every element's attributes come in a fixed order: those
    // its name lists in order, in the order given, then the others sorted by
    // name. The DOM keeps attributes in a hash seeded anew by every process,
    // so its own save writes one unchanged document differently each time.
    static void save(const QDomDocument &doc, QTextStream &stream, int indent,
                     const AttributeOrder &order = AttributeOrder());

    // Far deeper than any document the system writes, far shallower than what
    // exhausts a thread's stack in the DOM parser.
    static constexpr int kMaxDepth = 256;
    static constexpr qint64 kMaxBytes = qint64(256) << 20;

    QList<QDomNode> getXPathDom(const QString &path);
    QList<QDomNode> createPath(QDomNode start, const QString &path);
    QDomElement getOrCreateElement(QDomNode parent, const QString &tagName);
    QString getValue(const QString &path);

    // mode: 4 replace, 5 append with ", ", 6 add to a sorted ", " set,
    // 7 (integer only) add to the number held; other modes change nothing.
    bool setValue(QDomElement node, const QString &attribute, const QString &value, int mode);
    bool setValue(QDomElement node, const QString &attribute, int value, int mode);

private:
    QDomDocument m_doc;
    QDomElement m_root;
};
