#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// What the converter's own records of unfinished work (the commit journal, the
// removal note of packing) share: how they reach the disk, how they are read
// back and whose they are.
namespace durablefile {

// Flushes a file or folder to the disk; a folder so, an entry made or renamed
// in it stays.
bool syncPath(const QString &path);

// Written whole or not at all, and on the disk before the call returns. `who`
// heads the warnings.
bool writeDurably(const QString &path, const QByteArray &bytes, const char *who);

// A record's lines after its head line: key, a blank, the value as written.
// False when the head is another or a line has no key.
using Lines = QList<QPair<QByteArray, QByteArray>>;
bool readLines(const QString &path, const QByteArray &head, Lines &lines);

// The id of the process a file or folder is named after: name is prefix, id,
// suffix. 0 when it holds none.
qint64 pidInName(const QString &name, const QString &prefix, const QString &suffix = QString());

// Whether the process still runs; one of another user's counts as running.
bool processAlive(qint64 pid);

} // namespace durablefile
