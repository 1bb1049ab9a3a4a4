#pragma once

// Runs one of the programs the build puts beside the tests, as a user or
// another program would, and keeps what it said.

#include "TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace vyxtest {

struct ProgramRun
{
    int code = -1;  // -1: it did not start; -2: it crashed or was killed
    QString out;    // standard output and error, merged
    qint64 pid = 0; // while it ran
};

inline ProgramRun
runProgram(const char *program, const QStringList &args,
           const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(besideTests(program), args);
    ProgramRun r;
    if (!p.waitForStarted(patient(30000)))
        return r;
    r.pid = p.processId();
    p.waitForFinished(patient(240000));
    r.out = QString::fromLocal8Bit(p.readAll());
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    return r;
}

} // namespace vyxtest
