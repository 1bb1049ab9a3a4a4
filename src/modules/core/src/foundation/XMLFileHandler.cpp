#include "foundation/XMLFileHandler.h"

#include <QDebug>
#include <QDomNodeList>
#include <QStringList>

namespace {

struct Alternative
{
    QStringList steps;
    QDomElement current;
    // Absolute alternatives and continuations descend by name and create what
    // is missing; descendant and relative ones only search.
    bool creating = false;
};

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

} // namespace

XMLFileHandler::XMLFileHandler() = default;

XMLFileHandler::XMLFileHandler(const QDomDocument &doc) : m_doc(doc), m_root(doc.documentElement())
{}

XMLFileHandler::~XMLFileHandler() = default;

QDomDocument XMLFileHandler::getDocument() const
{
    return m_doc;
}

QDomElement XMLFileHandler::getOrCreateElement(QDomNode parent, const QString &tagName)
{
    if (parent.isNull())
        return QDomElement();
    QDomElement child = parent.firstChildElement(tagName);
    if (!child.isNull())
        return child;
    QDomDocument doc = parent.isDocument() ? parent.toDocument() : parent.ownerDocument();
    if (doc.isNull())
        doc = m_doc;
    child = doc.createElement(tagName);
    parent.appendChild(child);
    return child;
}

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
        Alternative a = work.at(w);
        bool ended = false;
        while (!a.steps.isEmpty() && !ended) {
            const QString step = a.steps.first();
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
        if (!ended && a.creating && !a.current.isNull())
            result << a.current;
    }
    return result;
}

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

QString XMLFileHandler::getValue(const QString &path)
{
    const QList<QDomNode> nodes = getXPathDom(path);
    if (nodes.isEmpty())
        return QString();
    return nodes.first().toElement().text();
}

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
        next = current.isEmpty() ? value : current + QLatin1String(", ") + value;
        break;
    case 6: {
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
        qint64 count = current.trimmed().toLongLong(&ok);
        if (!ok)
            count = 0;
        return setValue(node, attribute, QString::number(count + value), 4);
    }
    default:
        return true;
    }
}
