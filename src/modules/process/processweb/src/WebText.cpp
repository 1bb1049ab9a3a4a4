/*
 * Turns strings and numbers into text for a page template, so that a value cannot change the
 * markup, script or URL around it. The caller picks the function that fits the place, then hands
 * the result to fill(), which adds no escaping of its own.
 */
#include "WebText.h"

#include <QUrl>

namespace webtext {

QString html(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // One pass into a new string, so the "&" of an entity just written is not escaped again: "a&b"
    // gives "a&amp;b".
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString jsString(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        switch (u) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\'':
            out += QLatin1String("\\'");
            break;
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        // "<" and ">" as escapes keep "</script>" and "<!--" from ending an
        // inline script; "&" keeps the text the same inside XHTML too.
        case '<':
            out += QLatin1String("\\x3C");
            break;
        case '>':
            out += QLatin1String("\\x3E");
            break;
        case '&':
            out += QLatin1String("\\x26");
            break;
        // Older JavaScript engines take U+2028 and U+2029 as line ends, which would cut the
        // literal short.
        case 0x2028:
            out += QLatin1String("\\u2028");
            break;
        case 0x2029:
            out += QLatin1String("\\u2029");
            break;
        default:
            // "\x" needs exactly two hex digits, hence the zero padding: a tab (9) becomes "\x09".
            if (u < 0x20)
                out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString urlPath(const QString &path)
{
    // The encoded bytes are plain ASCII, so Latin-1 loses nothing: "a b/c" becomes "a%20b/c".
    return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

void fill(QByteArray &page, const char *key, const QString &value)
{
    page.replace(QByteArray(key), value.toUtf8());
}

QString fixed(double value, int decimals)
{
    // Negative zero compares equal to 0, so the assignment drops its sign; otherwise two decimals
    // would give "-0.00".
    if (value == 0)
        value = 0;
    return QString::number(value, 'f', decimals);
}

QString general(double value, int digits)
{
    // A negative zero (from a negated offset of 0) is written as 0.
    if (value == 0)
        value = 0;
    // Large values switch to an exponent: 1234567 with 3 digits gives "1.23e+06".
    return QString::number(value, 'g', digits);
}

} // namespace webtext
