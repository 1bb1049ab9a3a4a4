#pragma once

#include "CStatus.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

// Converts the files of an external project into a project's scan index in a
// child converter process, so a reader that crashes or runs out of memory
// takes only the child with it. Lives on the thread that starts it: the
// child's end is noticed in that thread's event loop.
class ExternConversion : public QObject, public CStatusAdapter
{
public:
    // Results of checkState.
    enum State
    {
        STATE_DONE = 0,
        STATE_FAILED = 2,
        STATE_RUNNING = 6
    };

    explicit ExternConversion(QObject *parent = nullptr);
    // Waits for a child that still runs: its project is not left half-written.
    ~ExternConversion() override;

    void setMaxError(double value) { maxError = value; }
    // The converter program started for the work: the one beside the running
    // executable.
    static QString converterProgram();

    // Starts the child that converts files into the index at indexPath (which
    // it replaces when it succeeds); false when it cannot be started.
    bool start(const QStringList &files, const QString &indexPath);
    bool isRunning() const;
    // One look at the child; a finished conversion keeps its result.
    int checkState();

private:
    std::unique_ptr<QProcess> process;
    QString target;
    double maxError = 0.0005;
    int result = STATE_RUNNING;
};
