/*
 * Pins the contents and order of the constant lists, style sheets and icon paths in ktdefsLists.
 * Parallel lists are compared position by position, and their sizes are asserted first because the
 * loops index both with the same number. The style sheets build on each other: one is spelled out
 * in full, and the others are derived from it by replacing names and colours. A failure therefore
 * means that a position or text has changed, not that some calculation went wrong.
 */
#include "foundation/ktdefsLists.h"

#include <gtest/gtest.h>

#include <QPageSize>

// Settings, project files and element export maps store list positions, so
// these tests pin the positions that other code reads.

TEST(ConstantLists, PaperFormatsMatchQtPageSizeIds)
{
    ASSERT_EQ(ktdefs::PAPER_PAGESIZE_IDS.size(), ktdefs::PAPER_FORMATS.size());
    // Each id is turned back into Qt's own key and compared with the format's name, so a swap in
    // just one of the lists is noticed.
    for (int i = 0; i < ktdefs::PAPER_FORMATS.size(); ++i)
        EXPECT_EQ(QPageSize::key(QPageSize::PageSizeId(ktdefs::PAPER_PAGESIZE_IDS.at(i))),
                  ktdefs::PAPER_FORMATS.at(i));
    // 4 is the place in the list, not Qt's number for A4, which is why the ids have a list of
    // their own.
    EXPECT_EQ(ktdefs::PAPER_FORMATS.indexOf(QStringLiteral("A4")), 4);
    EXPECT_EQ(ktdefs::PAPER_PAGESIZE_IDS.at(4), int(QPageSize::A4));
}

TEST(ConstantLists, ExportKindsAreParallel)
{
    // The sizes are fixed numbers, so a new kind needs a change here as well. Entries may only be
    // added at the end if stored positions are to keep their meaning.
    ASSERT_EQ(ktdefs::EXPORT_SUFFIXES.size(), 24);
    ASSERT_EQ(ktdefs::EXPORT_NAMES.size(), 24);
    const struct
    {
        int kind;
        const char *suffix;
        const char *name;
    } kinds[] = {{0, "dwg", "DWG"},     {1, "dxf", "DXF"},
                 {2, "dae", "Collada"}, {10, "obj", "Wavefront obj"},
                 {13, "x", "DirectX"},  {15, "3ds", "3DS"},
                 {16, "stp", "Step"},   {20, "rcp", "RCP"},
                 {23, "ptx", "PTX"}};
    for (const auto &k : kinds) {
        EXPECT_EQ(ktdefs::EXPORT_SUFFIXES.at(k.kind), QLatin1String(k.suffix));
        EXPECT_EQ(ktdefs::EXPORT_NAMES.at(k.kind), QLatin1String(k.name));
    }
    // removeDuplicates changes the list it is called on and returns how many entries it removed,
    // hence the copy. Two kinds with one suffix would make a lookup by suffix ambiguous.
    QStringList unique = ktdefs::EXPORT_SUFFIXES;
    EXPECT_EQ(unique.removeDuplicates(), 0);
}

TEST(ConstantLists, TileResolutionsKeepMetricThenInchThenMetreOrder)
{
    const QList<double> &r = ktdefs::TILE_RESOLUTIONS;
    ASSERT_EQ(r.size(), 26);
    EXPECT_EQ(r.at(11), 0.5);
    EXPECT_EQ(r.at(12), 0.00254);
    EXPECT_EQ(r.at(18), 0.1016);
    EXPECT_EQ(r.at(19), 1.0);
    EXPECT_EQ(r.last(), 100.0);
    // The list is not sorted as a whole: it consists of three rising runs at positions 0 to 11, 12
    // to 18 and 19 to 25. j starts one past the beginning of its run, so the drop from 0.5 to
    // 0.00254 between positions 11 and 12 is never compared.
    for (int i : {0, 12, 19})
        for (int j = i + 1; j < (i == 0 ? 12 : i == 12 ? 19 : 26); ++j)
            EXPECT_LT(r.at(j - 1), r.at(j)) << j;
}

TEST(ConstantLists, CurveTypeNamesByTypeId)
{
    // The type id is the index, so "ellipse" must stay at 2. Comparing the whole list also catches
    // an entry inserted in between.
    EXPECT_EQ(CURVE_TYPE_NAMES, (QStringList{"polygon", "cubicbezier", "ellipse", "none"}));
}

TEST(StyleSheets, LabelAndProgressTexts)
{
    EXPECT_EQ(
        ktdefs::STYLE_LABEL_GRAY,
        QStringLiteral(
            "QLabel {color: white; font-weight: bold; background: QLinearGradient( x1: 0, y1: "
            "0, x2: 0, y2: 1,stop: 0 #CECECE , stop: 0.55 #616161, stop: 0.56 #434343, "
            "stop:1 #9A9A9A); border: 0px solid black;text-align: center; padding: 0px; "
            "border-radius: 0px; width: 10px;}"));

    // The bar's groove is the grey label's rule under another selector; a change to the label has
    // to be made in the progress style too.
    QString groove = ktdefs::STYLE_LABEL_GRAY;
    groove.replace(QStringLiteral("QLabel"), QStringLiteral("QProgressBar"));
    EXPECT_EQ(ktdefs::STYLE_PROGRESS_BLUE,
              groove +
                  QStringLiteral(
                      " QProgressBar::chunk::horizontal {background: QLinearGradient( x1: 0, "
                      "y1: 0, x2: 0, y2: 1,stop: 0 #B9D4E4, stop: 0.55 #367A97, stop: 0.56 "
                      "#045E83, stop:1 #4ACBEB); border-radius: 1px;width: 6px;margin: 1px;}"));

    // The red label differs in its four gradient colours only. A replacement that finds nothing
    // does nothing, so a colour changed in the grey sheet surfaces in the comparison below.
    QString red = ktdefs::STYLE_LABEL_GRAY;
    red.replace("#CECECE", "#e6b5b5")
        .replace("#616161", "#923131")
        .replace("#434343", "#642121")
        .replace("#9A9A9A", "#cb6464");
    EXPECT_EQ(ktdefs::STYLE_LABEL_RED, red);

    // The blue style begins with the grey groove, whose colours are not in this chain, so green
    // changes the filled part alone.
    QString green = ktdefs::STYLE_PROGRESS_BLUE;
    green.replace("#B9D4E4", "#b4e5b2")
        .replace("#367A97", "#359130")
        .replace("#045E83", "#236020")
        .replace("#4ACBEB", "#6acb66");
    EXPECT_EQ(ktdefs::STYLE_PROGRESS_GREEN, green);
}

TEST(ResourcePaths, EveryIconIsAResourceOfItsOwn)
{
    // The list is kept by hand: a new icon constant is covered only once it is added here.
    const QStringList icons = {ktdefs::ICON_OVERLAY_HOME,
                               ktdefs::ICON_OVERLAY_LAYER,
                               ktdefs::ICON_OVERLAY_PANO_2D,
                               ktdefs::ICON_OVERLAY_PANO_3D,
                               ktdefs::ICON_OVERLAY_VISIBILITY,
                               ktdefs::ICON_VIEW_SCAN_IMPORT,
                               ktdefs::ICON_VIEW_REGISTRATION,
                               ktdefs::ICON_VIEW_CURVE_SECTION,
                               ktdefs::ICON_VIEW_CYLINDRICAL_SECTION,
                               ktdefs::ICON_VIEW_POLYLINE_SECTION,
                               ktdefs::ICON_VIEW_LAYOUT,
                               ktdefs::ICON_VIEW_STANDARD,
                               ktdefs::ICON_VIEW_OTHER,
                               ktdefs::ICON_VIEW_PANORAMA,
                               ktdefs::ICON_VIEW_TRANSFORMATION,
                               ktdefs::ICON_JOB_START,
                               ktdefs::ICON_JOB_STOP,
                               ktdefs::ICON_MODE_TABBED,
                               ktdefs::ICON_MODE_TILED};
    // Only the text of each path is checked; no picture is loaded, so the test does not need the
    // resources themselves.
    for (const QString &icon : icons) {
        EXPECT_TRUE(icon.startsWith(QLatin1String(":/img/"))) << icon.toStdString();
        EXPECT_TRUE(icon.endsWith(QLatin1String(".png")) || icon.endsWith(QLatin1String(".svg")))
            << icon.toStdString();
    }
    QStringList unique = icons;
    EXPECT_EQ(unique.removeDuplicates(), 0);
    // The layout and the standard view share the picture in two colours.
    EXPECT_EQ(ktdefs::ICON_VIEW_LAYOUT.section('/', -1),
              ktdefs::ICON_VIEW_STANDARD.section('/', -1));
    // The file names are equal, so the difference has to lie in the folder part of the path.
    EXPECT_NE(ktdefs::ICON_VIEW_LAYOUT, ktdefs::ICON_VIEW_STANDARD);
}
