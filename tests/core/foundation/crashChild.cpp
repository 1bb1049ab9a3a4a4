// A program that installs the crash handler and then faults as asked, so the
// tests can watch a whole crash from outside: dump file, messages, exit code.
//   crashChild <full|dumponly|dumponly-then-full> <none|segv|abort|throw|stack>

#include "foundation/KillProcessHelper.h"

#include <QCoreApplication>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

volatile bool g_stopRecursion = false;

int recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = char(depth);
    if (g_stopRecursion)
        return 0;
    return recurse(depth + 1) + frame[0];
}

void fault(const char *kind)
{
    if (!std::strcmp(kind, "segv"))
        testCrash();
    else if (!std::strcmp(kind, "abort"))
        std::abort();
    else if (!std::strcmp(kind, "throw"))
        throw std::runtime_error("nobody catches this");
    else if (!std::strcmp(kind, "stack"))
        recurse(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("CrashChild");
    if (argc < 3)
        return 2;
    const char *mode = argv[1];
    const char *kind = argv[2];

    if (!std::strcmp(mode, "full")) {
        installCrashHandler(&kill_Exception_handler);
    } else if (!std::strcmp(mode, "dumponly")) {
        installCrashHandler(&kill_Exception_handlerDumpOnly);
    } else if (!std::strcmp(mode, "dumponly-then-full")) {
        installCrashHandler(&kill_Exception_handlerDumpOnly);
    } else {
        return 2;
    }

    // Faults happen on a task thread that installs the full handler at the
    // start of its run, as every task does.
    std::thread task([kind] {
        installCrashHandler(&kill_Exception_handler);
        fault(kind);
    });
    task.join();
    return 0;
}
