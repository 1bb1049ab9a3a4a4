#pragma once

#include <QString>

namespace vyx {

// The project operations that reach into the project's scan index as well as
// its project file: creating a project with its empty index, and renaming a
// project with its folders, index and layout files. They live above the core
// module because the index is this module's.
class KtpProject
{
public:
    // Creates or re-opens the project at ktpPath, sets its type, saves it and
    // gives it its folders and, when there is none, an empty scan index.
    static bool createKtpProject(const QString &ktpPath, int projectType);

    // Gives the project file, its folders and its scan index the base name
    // newName in the same folder. Everything is checked before anything is
    // moved; a failure on the way puts back what was done.
    static bool renameProject(const QString &ktpPath, const QString &newName);
};

} // namespace vyx
