/*
 * Runs a program to its end, a time-out or a stop request, polling in short steps so that the
 * caller's events and the child's output are handled meanwhile. Each way out of the polling loop
 * passes the same clean-up and final read, so output written before a forced end is kept.
 */
#include "foundation/ChildProcess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QProcess>

namespace {

// How long an ended child gets to leave after it was asked to stop.
constexpr int kTerminateGraceMs = 2000;

// Can block for up to twice the grace time, once after the request and once after the kill.
void endChild(QProcess &proc)
{
    proc.terminate();
    if (!proc.waitForFinished(kTerminateGraceMs)) {
        proc.kill();
        proc.waitForFinished(kTerminateGraceMs);
    }
}

} // namespace

namespace ktdefs {

ChildProcessResult runChildProcess(const QString &program, const QStringList &args,
                                   qint64 timeoutMs, const std::function<bool()> &stopRequested,
                                   int startTimeoutMs)
{
    ChildProcessResult result;
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(QIODevice::ReadWrite);
    if (!proc.waitForStarted(startTimeoutMs)) {
        result.error = QStringLiteral("cannot start %1: %2").arg(program, proc.errorString());
        qWarning() << "ktdefs::runChildProcess" << result.error;
        // A start that merely took too long may still be under way, so the child is ended before
        // proc is destroyed.
        if (proc.state() != QProcess::NotRunning)
            endChild(proc);
        return result;
    }
    result.started = true;
    // The write channel stays open but unused: a child that reads it sees its end.
    proc.closeWriteChannel();

    // The clock starts here, so time spent waiting for the start does not count towards timeoutMs.
    QElapsedTimer timer;
    timer.start();
    while (proc.state() != QProcess::NotRunning) {
        // Checked before the time limit: when both apply, the result says stopped, not timed out.
        if (stopRequested && stopRequested()) {
            result.stopped = true;
            result.error = QStringLiteral("stopped, %1 ended").arg(program);
            break;
        }
        if (timeoutMs > 0 && timer.hasExpired(timeoutMs)) {
            result.timedOut = true;
            result.error =
                QStringLiteral("%1 did not end within %2 ms, ended").arg(program).arg(timeoutMs);
            break;
        }
        result.output += proc.readAll();
        // Handlers run inside this call, so callers must expect their own code to be re-entered.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        if (proc.waitForFinished(25))
            break;
    }
    if (proc.state() != QProcess::NotRunning)
        endChild(proc);
    // Collects what arrived after the last pass of the loop.
    result.output += proc.readAll();

    if (!result.stopped && !result.timedOut) {
        // A non-zero exit code still counts as a normal exit and leaves error empty, so callers
        // must check exitCode themselves.
        if (proc.exitStatus() == QProcess::NormalExit) {
            result.exitedNormally = true;
            result.exitCode = proc.exitCode();
        } else {
            result.error =
                QStringLiteral("%1 ended abnormally: %2").arg(program, proc.errorString());
        }
    }
    if (!result.error.isEmpty())
        qWarning() << "ktdefs::runChildProcess" << result.error;
    return result;
}

} // namespace ktdefs
