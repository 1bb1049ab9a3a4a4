#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include "matrix/matrixIO.h"

// The "ssp_" keyed settings that configure a scan source for one conversion,
// import or export; built from ScanSource::getDefaultProperties and handed to
// the plug-ins through ScanSource::setProperties.
typedef QMap<QString, QVariant> ScanSourceProperties;

namespace scanproperties {

// Whether value is a value of a setting of settingType (a QMetaType id): of
// that type, or a number where the setting is a number or a yes or no (the
// command line stores whole numbers for cube sizes in a double, and 0 or 1
// for yes or no). A yes or no is no number, a number is no text: a value
// of another kind would be converted into something it does not say.
bool fitsSettingType(const QVariant &value, int settingType);

} // namespace scanproperties
