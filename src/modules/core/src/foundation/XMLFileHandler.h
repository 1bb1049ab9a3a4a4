#pragma once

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
