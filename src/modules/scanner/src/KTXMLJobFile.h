#pragma once

#include "ScanSourceProperties.h"

#include <QList>
#include <QString>
#include <QStringList>

// KTXML job files: one converter process's job (properties, input files,
// scan indices, target files) and the exit status it reports back. Writers
// are the multi-process import and the import view; the converter reads the
// job and writes the status; the writers poll the status.
namespace ktxml {

// ExitStatus values. A job that is not running with JOB_PENDING is started
// again by its poller.
enum ExitStatus : int
{
    JOB_DONE = 0,
    JOB_FAILED = 2,
    JOB_PENDING = 6
};

// Far above any real project, low enough that a wrong number cannot make the
// converter reserve memory for it (the output list is indexed by scan index).
constexpr qint64 kMaxScanIndex = 99999;

struct Job
{
    bool hasProperties = false;
    bool hasInputFiles = false;
    bool hasScanIndices = false;
    bool hasOutputFiles = false;
    QStringList inputFiles;
    QList<qint64> scanIndices;
    QStringList outputFiles;
    // A sentence for each "scanproperties" value that does not decode (not
    // hexadecimal, or bytes that hold no whole value): such a setting keeps
    // its value, and a job that meant another one is refused by its reader.
    QStringList undecodable;
};

// Writes a new job with ExitStatus JOB_PENDING through a temporary file.
// indices null: no "ScanIndices" element (all scans). outputs empty: no
// "OutputFiles" element (targets named after the scans).
bool writeJob(const QString &path, const ScanSourceProperties &properties,
              const QStringList &inputs, const QStringList &outputs, const QList<qint64> *indices);

// Reads a job. "scanproperties" attributes overwrite the keys of properties
// they name; a number that an integer setting cannot hold, or a value of
// another kind than the setting's, is kept as read, for the caller to
// refuse when it checks the values; one that does not decode is named in
// job.undecodable. An empty
// "ScanIndices" is no index at all (every scan); a piece that is not a
// number in 0..kMaxScanIndex, or an index named twice, fails the read, as do
// a missing, unreadable or malformed file. error receives the reason.
bool readJob(const QString &path, ScanSourceProperties &properties, Job &job,
             QString *error = nullptr);

// Replaces the text of the first "ExitStatus" element; a file without one
// is written back unchanged (logged). False when the file does not read or
// parse, or the save fails; the old file then stays as it was.
bool writeExitStatus(const QString &path, int status);

// The poller's view: JOB_PENDING while the file does not read or parse; a
// status that is missing or not a number counts as JOB_FAILED, never done.
int readExitStatus(const QString &path);

} // namespace ktxml
