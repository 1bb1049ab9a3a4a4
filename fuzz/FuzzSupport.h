#pragma once

// What every fuzzing harness shares. A harness is one reader of outside input
// driven from a byte buffer; each program links exactly one harness, which
// defines the two functions below. The libFuzzer program (fuzz/, clang) and
// the replay program of the ordinary build (tests/fuzz/) call the same
// fuzzOne, so a reader that crashes on a stored input fails the tests too.

#include <QString>

#include <cstddef>
#include <cstdint>

namespace vyxfuzz {

// Feeds one input to the reader; returns 0 (libFuzzer keeps every input).
int fuzzOne(const uint8_t *data, size_t size);
// Writes the harness's seed inputs into dir, one file each; false on failure.
bool writeSeeds(const QString &dir);

// Once per process: an application object for the readers that ask for one,
// and a silent log unless VYX_FUZZ_LOG is set (logging dominates the time).
void setUp(int &argc, char **argv);
// The process's own scratch folder, removed at exit.
QString scratchFolder();
// A file named name in the scratch folder holding the bytes; its path, or an
// empty string when it cannot be written.
QString scratchFile(const QString &name, const uint8_t *data, size_t size);
// A path relative to the program's folder made absolute (plug-ins lie beside
// the programs in both builds).
QString besideProgram(const QString &relative);
// Writes bytes as dir/name; false on failure.
bool writeSeed(const QString &dir, const QString &name, const QByteArray &bytes);

} // namespace vyxfuzz
