#pragma once

// A second program on a project that a test has open: the test program
// started again as a process of its own, which opens the project in its own
// main window, disables one scan, saves with File > Save and quits with
// File > Quit. A test's main hands its arguments to isAsked and run first.

#include <QString>
#include <QStringList>

namespace otherprogram {

// Whether the program was started as the other program.
bool isAsked(int argc, char **argv);
// The other program's run; its exit code (0 when it opened, saved and
// closed the project).
int run(int argc, char **argv);

struct Result
{
    int exitCode = -1;
    QStringList told; // the messages it was shown
};
// Runs the other program on the project file, disabling the scan named, and
// waits for its end.
Result start(const QString &ktp, const QString &scanName);

} // namespace otherprogram
