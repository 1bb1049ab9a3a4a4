#pragma once

// Without the debug log the converter tells a user what went wrong, not
// what it is doing: warnings, errors and the exit text reach standard
// error, the debug lines do not. The debug log, once made, takes every
// message over.
namespace quietlog {

// Installs the filter in front of Qt's own message handler.
void install();

// While set, debug lines pass as well (the exit text is one).
void passDebug(bool pass);

} // namespace quietlog
