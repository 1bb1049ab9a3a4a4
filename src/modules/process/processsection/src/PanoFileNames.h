#pragma once

#include <QChar>
#include <QString>

// A scan name as a file name: no separators, no characters other systems
// refuse, never empty, never a way up the tree.
inline QString panoFileName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const bool reserved = c < QChar(0x20) || c == QChar(0x7f) || c == '/' || c == '\\' ||
                              c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                              c == '>' || c == '|';
        out.append(reserved ? QChar('_') : c);
    }
    out.replace(QStringLiteral(".."), QStringLiteral("_"));
    out = out.trimmed();
    if (out.isEmpty() || out == QStringLiteral("."))
        out = QStringLiteral("_");
    return out;
}
