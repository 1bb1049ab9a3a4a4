#pragma once

#include <QList>

#include <functional>
#include <memory>

class BaseProcessTask;

// The processing tasks of the desktop program in one table: every task the
// program watches and stops, and which one makes the products of each job
// type. The job runner and the project manager both read it.
class TaskRegistry
{
public:
    using Getter = std::function<std::shared_ptr<BaseProcessTask>()>;

    struct Entry
    {
        const char *name;
        Getter task;
    };

    // Every task, in the order stopping visits them.
    static QList<Entry> everyTask();
    // The task that processes jobs of the element type; empty when none does.
    static Getter forType(int elementType);
    // Replaces the task of a job type (an empty getter removes it); the
    // tests put their own tasks in.
    static void setForType(int elementType, Getter getter);
    // The tasks of every job type, each once.
    static QList<std::shared_ptr<BaseProcessTask>> jobTasks();
};
