#pragma once

class QString;
class QWidget;

namespace vyx {
class VYXx;
}

// Saves of the project's scan index that the user did not ask for by name
// (after an import, a job, a change of the coordinate system) write nothing
// when another program changed the same entries meanwhile, or when the file
// cannot be written. The user is told each time: what was not written, and,
// for a clash, which program's change the index kept.
namespace indexsave {

// Saves the index; false, and the user told, when nothing was written.
// what names the change that was to be saved ("The coordinate system").
bool saveOrTell(vyx::VYXx &index, const QString &what, QWidget *parent = nullptr);

// Tells the user that the last save of index wrote nothing.
void tell(const vyx::VYXx &index, const QString &what, QWidget *parent = nullptr);

} // namespace indexsave
