#pragma once

// A drawing of ten thousand points makes the libraries below say the same
// thing ten thousand times. Each kind of message (its text with the numbers
// taken out) passes once; how often it came is told once at the end.
namespace repeatlog {

// Installs the filter in front of Qt's own message handler.
void install();

// Tells, once per kind, how many more messages of it were held back.
void summarise();

} // namespace repeatlog
