#pragma once

// A second program on a project that a test has open: the test program
// started again as a process of its own, which opens the project in its own
// main window, changes one scan or the registration, saves with File > Save
// and quits with File > Quit. A test's main hands its arguments to isAsked
// and run first.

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
// What the other program changes: the scan disabled, moved 2 m along x,
// turned upright or not, put into the cluster "Second floor", removed from
// the project with its file (as the import view's Remove scan does); or the
// registration's weak angle raised by a degree.
enum class Change
{
    Disable,
    Move,
    Upright,
    Cluster,
    Remove,
    Registration
};
constexpr const char *kCluster = "Second floor";

// Runs the other program on the project file with the change to the scan
// named, and waits for its end.
Result start(const QString &ktp, const QString &scanName, Change change = Change::Disable);

} // namespace otherprogram
