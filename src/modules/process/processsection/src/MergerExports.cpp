#include "MergerExports.h"

#include "assimpExport.h"
#include "projectfiles/dwgDxfBridge.h"

#include <QDebug>

#include <utility>

namespace mergerexports {

namespace {

const int kFormatDWG = 0;
const int kFormatDXF = 1;

// The drawing converter writes DXF only: DWG is a closed format. A request
// for DWG still gets its DXF, and the missing DWG fails the export so the
// task cannot report it as written.
template <typename Element, typename Writer>
bool writeDrawing(const std::shared_ptr<Element> &element, const QList<int> &formats, Writer write)
{
    const bool dwg = formats.contains(kFormatDWG);
    bool ok = true;
    if (formats.contains(kFormatDXF))
        ok = write(element, QList<int>{kFormatDXF});
    if (dwg) {
        qWarning() << "MergerTask: DWG cannot be written on this platform; only DXF is available";
        ok = false;
    }
    return ok;
}

} // namespace

bool writeCad(std::shared_ptr<ElementMerger> merger, QList<int> formats)
{
    return writeDrawing(merger, formats, WriteMergerTeigha);
}

bool writeCad(std::shared_ptr<ElementPhotoMatch> photoMatch, QList<int> formats)
{
    return writeDrawing(photoMatch, formats, ktdefs::writePhotoMatchTeigha);
}

bool write3D(std::shared_ptr<ElementMerger> merger, int format)
{
    return ktdefs::exportMergerAssimp(std::move(merger), format);
}

bool write3D(std::shared_ptr<ElementPhotoMatch> photoMatch, int format)
{
    return ktdefs::exportPhotoMatchAssimp(std::move(photoMatch), format);
}

} // namespace mergerexports
