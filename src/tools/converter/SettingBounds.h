#pragma once

#include "ScanSourceProperties.h"

#include <QString>

// The bounds of the numeric conversion settings, in one table for the values
// a command line gives and those a job file brings: both are refused alike,
// before any work, and no value that is not finite or beyond its bounds
// reaches the conversion or a reader (where a cast to an integer of 1e300 or
// NaN is undefined).
namespace settingbounds {

// Why value cannot be the setting stored under key, as the end of a sentence
// ("is not a cube size in 0.01..500000"); empty when it can, or when the
// table holds no bound for key.
QString keyProblem(const QString &key, double value);

// The same for the piece-th number of a command-line option (las_ir and
// las_cr give two settings each).
QString optionProblem(const QString &option, double value, int piece = 0);

// The first setting of p that is a value of another type than the setting's
// own (text for a number), not a finite number within its bounds, or whose
// pair is out of order, as a sentence naming the setting and its value;
// empty when every one is sound.
QString propertiesProblem(const ScanSourceProperties &p);

} // namespace settingbounds
