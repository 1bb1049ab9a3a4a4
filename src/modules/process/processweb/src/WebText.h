#pragma once

#include <QByteArray>
#include <QString>

// Values placed into the export's templates, each made safe for the place it
// goes: HTML text and attributes, JavaScript string literals, URL paths. A
// scan name with quotes, ampersands or "</script>" then stays text.
namespace webtext {

// Text for HTML element content or a quoted attribute value.
QString html(const QString &text);
// The inside of a JavaScript string literal in single or double quotes, also
// safe inside an inline script element.
QString jsString(const QString &text);
// A relative URL path: every character but the unreserved ones and "/"
// percent-encoded as UTF-8.
QString urlPath(const QString &path);
// Replaces every occurrence of key in page by the UTF-8 bytes of value.
void fill(QByteArray &page, const char *key, const QString &value);
// A real in fixed notation with the given decimals, whatever the locale.
QString fixed(double value, int decimals);
// A real in the shortest general form with the given significant digits.
QString general(double value, int digits);

} // namespace webtext
