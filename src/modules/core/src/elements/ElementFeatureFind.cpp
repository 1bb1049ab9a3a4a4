/*
 * Builds a search job from the stored settings and prints it; the full form runs both base class
 * prints, the short one gives a single type line, and the job's own values follow in either case.
 */
#include "elements/ElementFeatureFind.h"

#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"

#include <QDebug>

ElementFeatureFind::ElementFeatureFind()
{
    type = ElementType::FeatureFind;
    status = 0;
    auto settings = ConfigFileHandler::getInstance("");
    // Takes the place of the header's 0.001.
    scanPointStd = settings->getDouble("RegisterScanPointStd", 0.0025);
    maxNumSpheres = int(settings->getInt("RegisterFindMaxNumSpheres", 20));
}

ElementFeatureFind::~ElementFeatureFind() = default;

void ElementFeatureFind::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
        ElementProcessable::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    // A job without a scan shows -1, the id of no scan.
    qDebug() << "For Scan  : " << (scan ? scan->getScanID() : qint64(-1));
    qDebug() << "SearchRadi: " << searchRadii;
    qDebug() << "PointAcc  : " << scanPointStd;
}
