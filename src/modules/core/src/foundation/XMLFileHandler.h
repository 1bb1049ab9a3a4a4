#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>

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
