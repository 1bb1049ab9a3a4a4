#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// What the records of unfinished work (a conversion's commit journal, the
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

// Tests end or hold the process at a named step of its work, to show that
// each moment of it can be survived and what another program meets there:
// VYX_<KIND>_KILL_STEP=n kills it at the n-th step of that kind it takes,
// VYX_<KIND>_PAUSE_STEP=n holds it there, its step told on standard error,
// until a line (or the end) arrives on its standard input. kind is the
// upper-case word of the variables; who heads the message.
void testStep(const char *kind, const char *who, const char *what);

} // namespace durablefile
