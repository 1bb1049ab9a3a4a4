#pragma once

#include <QString>

#include <sys/types.h>

// Marks a project file as open in this program for as long as the object
// holds it, and tells whether another program had it open when it was taken.
// The mark is a shared lock on a byte of the project's folder named by the
// project file's name: no file is written beside the project, the system
// drops the lock of a program that ends or is killed, and the scan index's
// own folder lock (a whole-file lock of another kind) is left alone.
class ProjectPresence
{
public:
    ProjectPresence() = default;
    ~ProjectPresence();
    ProjectPresence(const ProjectPresence &) = delete;
    ProjectPresence &operator=(const ProjectPresence &) = delete;

    // Marks the project file at path, letting go of the one held before;
    // true when another program holds the same project's mark. A folder that
    // cannot be locked is logged, and counts as held by nobody else.
    bool take(const QString &path);
    void release();
    // Whether another program holds the mark of the project taken, asked
    // now: it may have opened the project after this one, or closed it.
    bool othersHold() const;

private:
    int fd = -1;
    off_t at = 0;
};
