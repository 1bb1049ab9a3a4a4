#pragma once

// Runs one of the programs the build puts beside the tests, as a user or
// another program would, and keeps what it said.

#include "TestSupport.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <memory>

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

// The two-scan room written by the sample maker given, with its arguments
// after the path, made once per test program and arguments.
inline QString sampleRoom(const char *maker, const QStringList &args)
{
    static QMap<QString, std::shared_ptr<TempFolder>> folders;
    std::shared_ptr<TempFolder> &folder = folders[args.join(QLatin1Char(' '))];
    const bool made = folder != nullptr;
    if (!made)
        folder = std::make_shared<TempFolder>();
    const QString path = folder->file(QStringLiteral("room.ptx"));
    if (!made)
        QProcess::execute(besideTests(maker), QStringList{path} + args);
    return path;
}

} // namespace vyxtest
