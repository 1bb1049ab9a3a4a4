/*
 * Supplies one XML layout as a text constant, so that the tests and the fuzzing harness start from
 * the same input; the version has to be put in for %1 before the text is used.
 */
#pragma once

// A layout file of every kind of node the layout reader knows, in the old
// form the in-place upgrade rewrites; %1 is the version it claims. Shared by
// the layout tests and the layout file's fuzzing harness.

namespace vyxfixture {

// The raw string opens right at the XML declaration because XML allows nothing, not even a line
// break, in front of it. Element types differ on purpose: futurekind, with child nodes, stands
// between delta and webexport, and otherfuturekind, with bare text, comes last, so losing or
// reordering either one shows in the result. UsedScans appears both as a list with a trailing
// blank and as an empty node. New text must keep clear of further percent-digit markers, which
// QString::arg would take for placeholders.
inline const char *const OLD_LAYOUT = R"(<?xml version="1.0" encoding="utf-8"?>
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

} // namespace vyxfixture
