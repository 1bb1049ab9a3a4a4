// The layout file: read with its annotation elements, every section's
// motion and the tile grid asked, saved; and read again by the in-place
// upgrade of old files.

#include "FuzzSupport.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "projectfiles/ZybFileHandler.h"

#include <QFile>

namespace vyxfuzz {

namespace {

// A layout of every kind of node the reader knows, in the old form.
const char *const OLD_LAYOUT = R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE ZYB>
<ZYB version="%1">
 <Project><Created>old</Created><FilePath type="ktp">p.ktp</FilePath></Project>
 <ScanSource><SourceFile type="Vyxx">scans.vyxx</SourceFile></ScanSource>
 <Layer id="0" type="unfold" projection="top" unit="m">
  <Size u="1" v="1"/>
  <ProjectionMatrix rows="4" cols="4" type="double">1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</ProjectionMatrix>
  <TileGeometry width="10" resolution="0.01" minvalue="0" maxvalue="255"/>
  <ScanGeometry range="30" low="1" high="2"/>
  <Tile id="0"><FilePath>./t0.png</FilePath>
   <CornerLeftUpper>0 10 0 1</CornerLeftUpper><CornerLeftBottom>0 0 0 1</CornerLeftBottom>
   <CornerRightUpper>10 10 0 1</CornerRightUpper><CornerRightBottom>10 0 0 1</CornerRightBottom>
  </Tile>
 </Layer>
 <Annotation>
  <Element type="delta" name="old section" flags="402" uuid="{11111111-1111-1111-1111-111111111111}">
   <Process status="done"><FilePath>a.zyb</FilePath><UsedScans>0 </UsedScans></Process>
   <Contrast background="black" amplifying="2" intensity="0.5"/>
   <Geometry resolution="0.01" range="40" elevationmodel="mean">
    <PX rows="4" cols="1" type="double">1 0 0 1</PX><NX rows="4" cols="1" type="double">-1 0 0 1</NX>
    <PY rows="4" cols="1" type="double">0 0 20 1</PY><NY rows="4" cols="1" type="double">0 0 -20 1</NY>
    <PZ rows="4" cols="1" type="double">0 3 0 1</PZ><NZ rows="4" cols="1" type="double">0 -3 0 1</NZ>
   </Geometry>
   <Export dxf="true"><PDF/></Export>
  </Element>
  <Element type="futurekind" name="kept verbatim" flags="402"><Geometry><Point3d id="0">1 2 3 1</Point3d></Geometry></Element>
  <Element type="webexport" name="web" flags="402" uuid="{22222222-2222-2222-2222-222222222222}">
   <Process status="none" pano="planar" color="true" layer="layout"><FilePath>Web_1.html</FilePath><UsedScans/></Process>
   <Geometry range="30"><Point3d id="0">0 0 0 1</Point3d><Point3d id="1">0 5 0 1</Point3d>
    <Point3d id="2">5 5 0 1</Point3d><Point3d id="3">5 0 0 1</Point3d></Geometry>
   <Export html="true"><PDF papersize="A4" paperdpi="150"/><HTML filecount="0"/></Export>
  </Element>
  <Element type="otherfuturekind" name="another unknown" flags="402">hello</Element>
 </Annotation>
</ZYB>
)";

} // namespace

int fuzzOne(const uint8_t *data, size_t size)
{
    const QString path = scratchFile(QStringLiteral("layout.zyb"), data, size);
    if (path.isEmpty())
        return 0;
    {
        ZybFileHandler zyb;
        if (zyb.readXMLFile(path)) {
            for (const auto &e : qAsConst(zyb.elements))
                if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(e))
                    section->getSectionMotion();
            int u = 0, v = 0;
            zyb.getSize(u, v);
            zyb.getTileIndex(u - 1, v - 1);
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            zyb.getTileExtent(x0, y0, x1, y1);
            zyb.getTileMotion(0);
            zyb.getLayoutSettings();
            zyb.saveXMLFile(scratchFolder() + QStringLiteral("/saved.zyb"), false);
        }
    }
    ZybFileHandler upgrade;
    if (upgrade.updateZybFile(path))
        upgrade.saveXMLFile(scratchFolder() + QStringLiteral("/upgraded.zyb"), false);
    return 0;
}

bool writeSeeds(const QString &dir)
{
    bool ok = true;
    for (const char *version : {"3.3", "2.0"})
        ok = ok && writeSeed(dir, QStringLiteral("old-%1.zyb").arg(QLatin1String(version)),
                             QString::fromLatin1(OLD_LAYOUT).arg(QLatin1String(version)).toUtf8());
    const QString made = dir + QStringLiteral("/made.zyb");
    ZybFileHandler zyb(made);
    auto web = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    if (!web)
        return false;
    web->setName(QStringLiteral("web"));
    zyb.elements = {web};
    return ok && zyb.saveXMLFile(made, false);
}

} // namespace vyxfuzz
