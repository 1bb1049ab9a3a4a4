#include "MergerExports.h"

#include <QDebug>

namespace mergerexports {

namespace {

bool notAvailable(const char *what, const QList<int> &formats)
{
    qWarning() << "MergerTask:" << what << "export of formats" << formats << "not available";
    return false;
}

} // namespace

bool writeCad(std::shared_ptr<ElementMerger>, QList<int> formats)
{
    return notAvailable("CAD", formats);
}

bool writeCad(std::shared_ptr<ElementPhotoMatch>, QList<int> formats)
{
    return notAvailable("CAD", formats);
}

bool write3D(std::shared_ptr<ElementMerger>, int format)
{
    return notAvailable("3D", {format});
}

bool write3D(std::shared_ptr<ElementPhotoMatch>, int format)
{
    return notAvailable("3D", {format});
}

} // namespace mergerexports
