#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include "matrix/matrixIO.h"

// The "ssp_" keyed settings that configure a scan source for one conversion,
// import or export; built from ScanSource::getDefaultProperties and handed to
// the plug-ins through ScanSource::setProperties.
typedef QMap<QString, QVariant> ScanSourceProperties;
