#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Runs a helper program as a child process and waits for it without blocking
// the calling thread's events. The argument list is handed over as it is, so
// blanks and quotes inside paths never split an argument.
struct ChildProcessResult
{
    bool started = false;
    // Ended on its own with an exit code (not killed, not crashed).
    bool exitedNormally = false;
    bool timedOut = false;
    bool stopped = false;
    int exitCode = -1;
    // Everything the child wrote, output and error channel merged.
    QByteArray output;
    // Why the run did not end normally; empty when it did.
    QString error;
};

namespace ktdefs {

// Starts program with args (waiting up to startTimeoutMs for the start) and
// waits, serving the calling thread's events every 25 ms, until it ends, until
// timeoutMs have passed (<= 0: no limit) or until stopRequested() says so. A child
// still running at a time-out or a stop is ended (asked first, then killed),
// so nothing keeps writing after the caller has given up.
ChildProcessResult runChildProcess(const QString &program, const QStringList &args,
                                   qint64 timeoutMs,
                                   const std::function<bool()> &stopRequested = {},
                                   int startTimeoutMs = 10000);

} // namespace ktdefs
