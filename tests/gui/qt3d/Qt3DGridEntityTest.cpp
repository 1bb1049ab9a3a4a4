// The 3D grid: its lines, their materials, the axes gizmo and the sky dome.

#include "qt3d/Qt3DGridEntity.h"
#include "TestSupport.h"
#include "elements/ElementGrid.h"
#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixhelp.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DObjectBuffer.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QExtrudedTextMesh>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

using Qt3DExtrasKT::Qt3DObjectBuffer;

namespace {

// The rectangle is centred on the origin: a width of 100 spans x from -50 to 50, so a line falls
// on zero when half the side is a multiple of the step.
std::shared_ptr<ElementGrid> makeGrid(double w, double h, double step)
{
    auto grid = std::make_shared<ElementGrid>();
    grid->setRect(QRectF(-w / 2, -h / 2, w, h));
    grid->setStep(step);
    return grid;
}

// Looks at direct children whose object name starts with prefix, in child order. The tests rely on
// that order when they take first() or index 1 as the outermost lines. The prefix "3DGridLine"
// matches both directions at once.
QList<Qt3DCore::QEntity *> lines(const Qt3DGridEntity &grid, const QString &prefix)
{
    QList<Qt3DCore::QEntity *> found;
    for (Qt3DCore::QNode *n : grid.childNodes())
        if (auto *e = qobject_cast<Qt3DCore::QEntity *>(n))
            if (e->objectName().startsWith(prefix))
                found << e;
    return found;
}

// Asks the shared buffer with the same key the grid is expected to use. Since the buffer caches
// one material per key, comparing pointers is enough to check a line's colour.
Qt3DCore::QComponent *material(const QColor &c)
{
    return Qt3DObjectBuffer::getInstance()->getPhongMaterial(c, QColor(), 0);
}

class GridFixture : public ::testing::Test
{
protected:
    // The setting sits in a singleton that outlives each test, so it is set again before every
    // grid test.
    void SetUp() override
    {
        // No picture: the grid alone.
        ConfigFileHandler::getInstance()->setQString("View3D_SkyDomeImage", " ");
    }
};

struct GridCase
{
    const char *name;
    double w, h, step;
    // Y lines are spread along the width and X lines along the height, with both borders included:
    // 100 / 10 + 1 = 11 and 60 / 10 + 1 = 7 in the first case.
    int linesY, linesX;
    // The line through x = 0 and y = 0, and the material it must have.
    QString zeroY, zeroX;
    int zeroShade; // 60 dark, 180 light
};

class GridLines : public GridFixture, public ::testing::WithParamInterface<GridCase>
{
};

TEST_P(GridLines, CountAndShadeOfEveryLine)
{
    const GridCase &c = GetParam();
    Qt3DGridEntity grid;
    grid.setGrid(makeGrid(c.w, c.h, c.step));
    const QList<Qt3DCore::QEntity *> ys = lines(grid, "3DGridLineY_");
    const QList<Qt3DCore::QEntity *> xs = lines(grid, "3DGridLineX_");
    ASSERT_EQ(ys.size(), c.linesY);
    ASSERT_EQ(xs.size(), c.linesX);
    const QColor shade(c.zeroShade, c.zeroShade, c.zeroShade, 255);
    for (const QString &name : {c.zeroY, c.zeroX}) {
        // Found by name, so the check also proves that the line at zero is named by its
        // coordinate, "0", and not by its index.
        auto *line = grid.findChild<Qt3DCore::QEntity *>(name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(line, nullptr) << name.toStdString();
        EXPECT_TRUE(line->components().contains(material(shade))) << name.toStdString();
    }
    // The outer lines have index 0: mid grey.
    EXPECT_TRUE(ys.first()->components().contains(material(QColor(100, 100, 100, 255))));
    EXPECT_TRUE(xs.first()->components().contains(material(QColor(100, 100, 100, 255))));
    // Index 1 is odd and therefore dark, which ties the shade to the index in both cases.
    EXPECT_TRUE(ys[1]->components().contains(material(QColor(60, 60, 60, 255))));
}

INSTANTIATE_TEST_SUITE_P(Steps, GridLines,
                         ::testing::Values(GridCase{"oddIndexAtZero", 100, 60, 10, 11, 7,
                                                    "3DGridLineY_0", "3DGridLineX_0", 60},
                                           GridCase{"evenIndexAtZero", 100, 100, 25, 5, 5,
                                                    "3DGridLineY_0", "3DGridLineX_0", 180}),
                         [](const auto &info) { return std::string(info.param.name); });

// Steps that cannot divide a side. NaN needs its own case because each ordered comparison with it
// is false, so a test such as step <= 0 would let it through.
struct BadStep
{
    const char *name;
    double step;
};

class GridWithoutStep : public GridFixture, public ::testing::WithParamInterface<BadStep>
{
};

TEST_P(GridWithoutStep, DrawsNoLinesButKeepsTheAxes)
{
    Qt3DGridEntity grid;
    grid.setGrid(makeGrid(100, 100, GetParam().step));
    EXPECT_TRUE(lines(grid, "3DGridLine").isEmpty());
    EXPECT_NE(grid.findChild<Qt3DCore::QEntity *>("3DCoordSystem"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, GridWithoutStep,
                         ::testing::Values(BadStep{"zero", 0.0}, BadStep{"negative", -5.0},
                                           BadStep{"notANumber",
                                                   std::numeric_limits<double>::quiet_NaN()}),
                         [](const auto &info) { return std::string(info.param.name); });

// Taken literally, 200 / 1e-9 would ask for 2e11 lines. The step has to grow until the longer side
// holds kMaxLines lines or one less. The lower bound catches a grid that is thinned too far, and
// the first name, -100, shows that the lines still start at the border of the rectangle.
TEST_F(GridFixture, TinyStepIsWidenedToABoundedGridOverTheWholeRectangle)
{
    Qt3DGridEntity grid;
    grid.setGrid(makeGrid(200, 100, 1e-9));
    const QList<Qt3DCore::QEntity *> ys = lines(grid, "3DGridLineY_");
    const QList<Qt3DCore::QEntity *> xs = lines(grid, "3DGridLineX_");
    EXPECT_GE(ys.size(), Qt3DGridEntity::kMaxLines - 1);
    EXPECT_LE(ys.size(), Qt3DGridEntity::kMaxLines);
    EXPECT_LE(xs.size(), Qt3DGridEntity::kMaxLines);
    EXPECT_EQ(ys.first()->objectName(), "3DGridLineY_-100");
}

// The longer side, 200, gives a scale of 10, a twentieth of it. Labels cut the fraction toward
// zero: 345.6 becomes 345, and -0.7 becomes 0, where rounding or flooring would give -1.
TEST_F(GridFixture, GizmoIsScaledByTheLongerSideAndLabelledWithTheTruncatedOrigin)
{
    auto element = makeGrid(200, 50, 10);
    element->setOrigin((cv::Mat_<double>(4, 1) << 345.6, 678.9, -0.7, 1));
    Qt3DGridEntity grid;
    grid.setGrid(element);
    auto *gizmo = grid.findChild<Qt3DCore::QEntity *>("3DCoordSystem");
    ASSERT_NE(gizmo, nullptr);
    Qt3DCore::QTransform *scale = Qt3DExtrasKT::getTransform(gizmo);
    ASSERT_NE(scale, nullptr);
    EXPECT_FLOAT_EQ(scale->scale(), 10.f);
    QStringList texts;
    for (auto *mesh : gizmo->findChildren<Qt3DExtras::QExtrudedTextMesh *>())
        texts << mesh->text();
    // Sorting makes the comparison independent of the order in which the axes were created.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{"X 345", "Y 678", "Z 0"}));
}

// An empty matrix must not be read for coordinates: the axes are still built, but without text
// meshes. The entity has no parent, so the test owns it.
TEST(CoordSystem, EmptyOriginGivesUnlabelledAxes)
{
    std::unique_ptr<Qt3DCore::QEntity> gizmo(Qt3DGridEntity::createCoordSystem(cv::Mat()));
    EXPECT_TRUE(gizmo->findChildren<Qt3DExtras::QExtrudedTextMesh *>().isEmpty());
    EXPECT_NE(gizmo->findChild<Qt3DCore::QEntity *>("Axis XC"), nullptr);
}

// A missing file and a text file with a .png suffix both give null, so the file's content decides
// and not its name. The second half takes the path through the setting, as the grid does, and
// checks that the dome becomes a child of the grid.
TEST(SkyDome, OnlyAReadableImageMakesADome)
{
    QTemporaryDir dir;
    const QString text = dir.filePath("notes.png");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not an image");
    f.close();
    const QString png = dir.filePath("sky.png");
    QImage sky(16, 8, QImage::Format_RGB32);
    sky.fill(Qt::blue);
    ASSERT_TRUE(sky.save(png));

    const cv::Mat_<double> at = cv::Mat_<double>::zeros(3, 1);
    EXPECT_EQ(Qt3DGridEntity::createSkyDome(dir.filePath("missing.png"), at), nullptr);
    EXPECT_EQ(Qt3DGridEntity::createSkyDome(text, at), nullptr);
    std::unique_ptr<Qt3DCore::QEntity> dome(Qt3DGridEntity::createSkyDome(png, at));
    ASSERT_NE(dome, nullptr);
    EXPECT_EQ(dome->objectName(), "SkyDome");
    EXPECT_FLOAT_EQ(Qt3DExtrasKT::getTransform(dome.get())->scale(), 5000.f);

    ConfigFileHandler::getInstance()->setQString("View3D_SkyDomeImage", png);
    Qt3DGridEntity grid;
    grid.setGrid(makeGrid(10, 10, 1));
    EXPECT_NE(grid.findChild<Qt3DCore::QEntity *>("SkyDome"), nullptr);
    // Put the blank value back, because the temporary folder with the picture is deleted at the
    // end of this test.
    ConfigFileHandler::getInstance()->setQString("View3D_SkyDomeImage", " ");
}

} // namespace
