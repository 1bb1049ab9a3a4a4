/*
 * Exports small hand-made meshes, merged images and distance annotations through Assimp, reads the
 * written files back and compares them with the numbers that went in. Cases that look only at the
 * finished file make one call to a ktdefs function; those that need the exporter's own state drive
 * an AssImpExporter, where writeTriMesh comes before saveExportFile. The checks rest on one axis
 * rule: a project point (x, y, z) returns Y-up as (x, z, -y). Files go into a temporary folder of
 * the test, which also lets the failure cases check that nothing was left behind.
 */
#include <gtest/gtest.h>

#include "../process/processmesh/MeshLayoutFixture.h"
#include "AssImpExporter.h"
#include "TestSupport.h"
#include "assimpExport.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementMerger.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "projectfiles/KtpFileHandler.h"

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <string>

namespace {

// Map coordinates: single precision would put them half a metre off.
const double kX = 5432123.456, kY = 5678901.234, kZ = 123.456;
// The part's motion: its local frame starts at the tile corner.
const double kTx = 5432120.0, kTy = 5678900.0;
// With the part's frame at kTx the mesh spans 3.456 to 4.456 in x, about 0.35 to 0.45 of a tile
// this wide. The upper bound of 0.5 on the texture coordinates below depends on that.
const double kTileWidth = 10.0;

// A homogeneous column of doubles: the fourth entry is 1 so that the translation of a 4x4 motion
// acts on it.
cv::Mat_<double> vertex(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

// One part of two triangles around (x, y, z), its motion at (tx, ty).
std::shared_ptr<Mesh> meshAround(double x, double y, double z, double tx, double ty)
{
    // The vertices are given in map coordinates, not in the part's frame; (tx, ty) goes into the
    // matrix alone. With kX = 5432123.456 and kTx = 5432120 the first vertex lies 3.456 from the
    // part's origin.
    auto mesh = std::make_shared<Mesh>();
    // c is half a metre above the others, so the two triangles are not coplanar and c is the
    // single highest vertex, which the height colour test needs.
    const cv::Mat_<double> a = vertex(x, y, z), b = vertex(x + 1, y, z),
                           c = vertex(x, y + 1, z + 0.5), d = vertex(x + 1, y + 1, z);
    // Both triangles run counter-clockwise seen from above and share the edge between b and c: the
    // cross product of a, b, c is (0, -0.5, 1), that of b, d, c is (0.5, 0, 1).
    auto t1 = std::make_shared<Triangle>();
    t1->vertexA = a;
    t1->vertexB = b;
    t1->vertexC = c;
    auto t2 = std::make_shared<Triangle>();
    t2->vertexA = b;
    t2->vertexB = d;
    t2->vertexC = c;
    // triangles, vertices, tileX, tileY and matrices are parallel lists: entry i of each belongs
    // to part i. Whoever adds a part has to append to all five.
    mesh->triangles.append({t1, t2});
    mesh->vertices.append({a, b, c, d});
    mesh->tileX.append(0);
    mesh->tileY.append(0);
    cv::Mat_<double> E = cv::Mat_<double>::eye(4, 4);
    E(0, 3) = tx;
    E(1, 3) = ty;
    mesh->matrices.append(E);
    return mesh;
}

// One part of two triangles around (kX, kY, kZ).
std::shared_ptr<Mesh> mapMesh()
{
    return meshAround(kX, kY, kZ, kTx, kTy);
}

// What one file format is expected to bring back. A false flag skips its check; it does not demand
// that the data is absent.
struct FormatCase
{
    // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
    // underscores.
    const char *name;
    const char *suffix;
    // Metres to which (kX, kY, kZ) comes back; 0: not compared (3DS is
    // written relative to an offset, compared on its own below).
    double tolerance;
    bool normals;
    bool uv;
    bool texture;
};

// Gives the test of each format a fresh folder with a one-tile layout and an "out" folder for the
// scene.
class SceneFormat : public ::testing::TestWithParam<FormatCase>
{
protected:
    void SetUp() override
    {
        layoutPath =
            meshlayout::writeLayout(dir.path(), QStringLiteral("site.zyb"), 1, 1, kTileWidth, 0.5);
        layout = std::make_shared<ZybFileHandler>();
        // A fatal failure in SetUp keeps the test body from running, so the body can use layout
        // unchecked.
        ASSERT_TRUE(layout->readXMLFile(layoutPath));
        // The scene goes one level below the layout, so its texture reference has to climb out
        // again: "../tiles/t_0_0.png".
        QDir(dir.path()).mkpath(QStringLiteral("out"));
    }

    // The imported vertex nearest to the project point, in project axes.
    static double distanceTo(const aiScene *scene, double x, double y, double z)
    {
        // Starts far above any tolerance, so a scene without vertices fails the comparison instead
        // of passing it.
        double best = 1e300;
        for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
            const aiMesh *mesh = scene->mMeshes[m];
            for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
                const aiVector3D &v = mesh->mVertices[i];
                // Formats that keep the Y-up root give (x, z, -y); flat ones
                // may give the project axes back.
                const double up = std::hypot(std::hypot(v.x - x, v.y - z), v.z + y);
                const double flat = std::hypot(std::hypot(v.x - x, v.y - y), v.z - z);
                // Either axis order counts as a match. The point (5432123.456, 5678901.234,
                // 123.456) read as (5432123.456, 123.456, -5678901.234) makes "up" zero, read
                // unchanged it makes "flat" zero.
                best = std::min({best, up, flat});
            }
        }
        return best;
    }

    TempFolder dir;
    QString layoutPath;
    std::shared_ptr<ZybFileHandler> layout;
};

TEST_P(SceneFormat, ReadsBackWithItsImporter)
{
    const FormatCase &c = GetParam();
    const QString out = dir.file(QStringLiteral("out/mesh.") + QLatin1String(c.suffix));
    ASSERT_TRUE(ktdefs::writeMeshAssimp(out, mapMesh(), layout));
    ASSERT_TRUE(QFileInfo::exists(out));
    // The work folder's name starts with a dot, which Unix systems treat as hidden. Without
    // QDir::Hidden the list would be empty there whatever was left behind.
    EXPECT_TRUE(QDir(dir.file(QStringLiteral("out")))
                    .entryList(QStringList{QStringLiteral(".export-*")}, QDir::Dirs | QDir::Hidden)
                    .isEmpty())
        << "the work folder is removed";

    Assimp::Importer importer;
    // PreTransformVertices applies the node matrices to the vertices and flattens the hierarchy,
    // so positions can be compared without walking the nodes.
    const aiScene *scene = importer.ReadFile(out.toStdString(), aiProcess_PreTransformVertices |
                                                                    aiProcess_Triangulate);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    ASSERT_GT(scene->mNumMeshes, 0u);
    // Summed over the meshes, so the count holds even if an importer splits the part.
    unsigned faces = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m)
        faces += scene->mMeshes[m]->mNumFaces;
    EXPECT_EQ(faces, 2u);
    if (c.tolerance > 0) {
        EXPECT_LT(distanceTo(scene, kX, kY, kZ), c.tolerance);
        // The raised vertex c, at (5432123.456, 5678902.234, 123.956): a wrong scale or a lost
        // height shows here even if the first corner fits.
        EXPECT_LT(distanceTo(scene, kX, kY + 1, kZ + 0.5), c.tolerance);
    }

    const aiMesh *mesh = scene->mMeshes[0];
    if (c.normals) {
        ASSERT_TRUE(mesh->HasNormals());
        const aiVector3D n = mesh->mNormals[0];
        EXPECT_NEAR(n.Length(), 1.0, 1e-4);
    }
    if (c.uv) {
        ASSERT_TRUE(mesh->HasTextureCoords(0));
        for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
            EXPECT_GE(mesh->mTextureCoords[0][i].x, -1e-6);
            EXPECT_LE(mesh->mTextureCoords[0][i].x, 0.5 + 1e-6);
        }
    }
    if (c.texture) {
        aiString path;
        ASSERT_EQ(
            scene->mMaterials[mesh->mMaterialIndex]->GetTexture(aiTextureType_DIFFUSE, 0, &path),
            aiReturn_SUCCESS);
        EXPECT_EQ(std::string(path.C_Str()), "../tiles/t_0_0.png");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SceneFormat,
                         ::testing::Values(FormatCase{"collada", "dae", 0.001, true, true, true},
                                           FormatCase{"wavefront", "obj", 0.001, true, true, true},
                                           FormatCase{"ply", "ply", 0.001, true, true, false},
                                           FormatCase{"stl", "stl", 0.001, true, false, false},
                                           FormatCase{"directx", "x", 0.001, true, true, true},
                                           FormatCase{"threeDS", "3ds", 0.0, false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A 3DS file used to come back in a mixed frame: vertices of the part's
// local frame with the map offset in the record of its local axes. It now
// holds the scene in one frame, relative to the offset it says.
struct ThreeDsCase
{
    const char *name;
    // (x, y) is the mesh's first corner, (tx, ty) the translation of its motion.
    double x, y, tx, ty;
    // The expected offset is the coordinate with everything below a thousand dropped towards zero:
    // 5432123.456 gives 5432000, and -3.25 gives 0, not -1000.
    double offsetX, offsetY;
};

class ThreeDsFrame : public ::testing::TestWithParam<ThreeDsCase>
{
};

TEST_P(ThreeDsFrame, ReadsBackRelativeToTheOffsetItSays)
{
    const ThreeDsCase &c = GetParam();
    TempFolder dir;
    const QString out = dir.file(QStringLiteral("mesh.3ds"));
    AssImpExporter exporter(out);
    ASSERT_TRUE(exporter.writeTriMesh("Mesh_1", meshAround(c.x, c.y, kZ, c.tx, c.ty), nullptr));
    // Capturing starts after writeTriMesh, just before the save, because the message of
    // saveExportFile is the one in question.
    LogCapture log;
    ASSERT_TRUE(exporter.saveExportFile());
    const cv::Vec3d offset = exporter.getThreeDsOffset();
    // Exact comparison is fine, since whole thousands have an exact double. The third entry is 0:
    // heights are not reduced.
    EXPECT_EQ(offset, cv::Vec3d(c.offsetX, c.offsetY, 0));
    if (c.offsetX != 0) {
        // Format 'f' without decimals spells out 5432000; the default notation would search for
        // 5.432e+06.
        EXPECT_TRUE(log.contains(QString::number(c.offsetX, 'f', 0)))
            << log.lines().join('\n').toStdString();
    }

    Assimp::Importer importer;
    const aiScene *scene = importer.ReadFile(out.toStdString(), aiProcess_PreTransformVertices);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    // Read back Y-up like every other format: (x, y, z) as (x, z, -y).
    const auto near = [&](double x, double y, double z) {
        double best = 1e300;
        for (unsigned m = 0; m < scene->mNumMeshes; ++m)
            for (unsigned i = 0; i < scene->mMeshes[m]->mNumVertices; ++i) {
                const aiVector3D &v = scene->mMeshes[m]->mVertices[i];
                best = std::min(best, std::hypot(std::hypot(v.x - x, v.y - z), v.z + y));
            }
        return best;
    };
    // For the map coordinates this leaves 123.456 and 901.234. 3DS stores single precision, whose
    // steps near 901 are about 0.00006 and so fit the tolerance of 0.001; near 5432123 they would
    // be 0.5.
    const double x = c.x - offset[0], y = c.y - offset[1];
    EXPECT_LT(near(x, y, kZ), 0.001);
    EXPECT_LT(near(x + 1, y, kZ), 0.001);
    EXPECT_LT(near(x, y + 1, kZ + 0.5), 0.001);
    EXPECT_LT(near(x + 1, y + 1, kZ), 0.001);
}

INSTANTIATE_TEST_SUITE_P(Places, ThreeDsFrame,
                         ::testing::Values(ThreeDsCase{"mapCoordinates", kX, kY, kTx, kTy, 5432000,
                                                       5678000},
                                           ThreeDsCase{"issueCorner", 500001.25, 5400000.5, 500001,
                                                       5400000, 500000, 5400000},
                                           ThreeDsCase{"nearTheOrigin", 12.5, -3.25, 10, -5, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SceneExport, StepFileHoldsTheMapCoordinates)
{
    TempFolder dir;
    const QString out = dir.file(QStringLiteral("mesh.stp"));
    ASSERT_TRUE(ktdefs::writeMeshAssimp(out, mapMesh(), nullptr));
    const QByteArray text = readAll(out);
    // The digits are searched in the text itself, as the STEP file is not read back. Output cut to
    // six significant digits would fail here.
    EXPECT_TRUE(text.contains("5432123.456")) << text.left(2000).constData();
}

// Common viewers stop reading an ASCII STL at its first blank line.
TEST(SceneExport, AsciiStlHasNoBlankLineBetweenFacets)
{
    TempFolder dir;
    const QString out = dir.file(QStringLiteral("mesh.stl"));
    ASSERT_TRUE(ktdefs::writeMeshAssimp(out, mapMesh(), nullptr));
    // Splitting leaves an empty entry behind the final newline. That is why the last entry is
    // exempt from the blank check below and "endsolid" is expected in the last but one.
    const QList<QByteArray> lines = readAll(out).split('\n');
    ASSERT_TRUE(lines.value(0).startsWith("solid"));
    int facets = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (i + 1 < lines.size()) {
            EXPECT_FALSE(lines[i].trimmed().isEmpty()) << "blank line " << i + 1;
        }
        facets += lines[i].trimmed().startsWith("facet normal") ? 1 : 0;
    }
    EXPECT_EQ(facets, 2);
    EXPECT_TRUE(lines.value(lines.size() - 2).trimmed().startsWith("endsolid"));
    // Hidden files are listed too, so a leftover work file beside the result would fail this.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"mesh.stl"});
}

// An empty mesh and a null one must both be refused before anything, even a work folder, stays on
// disk.
TEST(SceneExport, EmptySceneWritesNothingAndFails)
{
    TempFolder dir;
    const QString out = dir.file(QStringLiteral("empty.dae"));
    EXPECT_FALSE(ktdefs::writeMeshAssimp(out, std::make_shared<Mesh>(), nullptr));
    EXPECT_FALSE(ktdefs::writeMeshAssimp(out, nullptr, nullptr));
    EXPECT_TRUE(QDir(dir.path())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
}

// A folder that does not exist is not created but makes the write fail. An empty mesh then fails
// on a path that holds "old", and the final good write shows that the same path can be replaced.
TEST(SceneExport, FailedWriteKeepsTheOldFile)
{
    TempFolder dir;
    EXPECT_FALSE(
        ktdefs::writeMeshAssimp(dir.file(QStringLiteral("missing/mesh.dae")), mapMesh(), nullptr));
    const QString out = dir.file(QStringLiteral("mesh.dae"));
    ASSERT_TRUE(writeAll(out, "old"));
    EXPECT_FALSE(ktdefs::writeMeshAssimp(out, std::make_shared<Mesh>(), nullptr));
    EXPECT_EQ(readAll(out), QByteArray("old"));
    EXPECT_TRUE(ktdefs::writeMeshAssimp(out, mapMesh(), nullptr));
    EXPECT_NE(readAll(out), QByteArray("old"));
}

// Without a layout the mesh has no tile images, and the PLY carries vertex colours by height
// instead.
TEST(SceneExport, HeightColoursAreOpaque)
{
    TempFolder dir;
    AssImpExporter exporter(dir.file(QStringLiteral("colours.ply")));
    ASSERT_TRUE(exporter.writeTriMesh("Mesh_1", mapMesh(), nullptr));
    ASSERT_TRUE(exporter.saveExportFile());
    Assimp::Importer importer;
    // The path is asked from the exporter because it may differ from the one passed in: blanks in
    // the file name are replaced.
    const aiScene *scene = importer.ReadFile(exporter.getOutputPath().toStdString(), 0);
    ASSERT_NE(scene, nullptr);
    const aiMesh *mesh = scene->mMeshes[0];
    ASSERT_TRUE(mesh->HasVertexColors(0));
    bool red = false, blue = false;
    for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
        EXPECT_NEAR(mesh->mColors[0][i].a, 1.0, 1e-6);
        // The flags gather over all vertices, so the test does not depend on the order in which
        // the importer returns them.
        red = red || (mesh->mColors[0][i].r > 0.9 && mesh->mColors[0][i].b < 0.1);
        blue = blue || mesh->mColors[0][i].b > 0.4;
    }
    EXPECT_TRUE(red) << "the highest vertex ends the ramp in red";
    EXPECT_TRUE(blue) << "the lowest starts it in blue";
}

// No texture coordinate can be formed over a tile of width 0, so the export has to fail without
// leaving a file.
TEST(SceneExport, TileWidthZeroFails)
{
    TempFolder dir;
    const QString path =
        meshlayout::writeLayout(dir.path(), QStringLiteral("flat.zyb"), 1, 1, kTileWidth, 0.5);
    auto layout = std::make_shared<ZybFileHandler>();
    ASSERT_TRUE(layout->readXMLFile(path));
    ASSERT_TRUE(layout->setActiveLayerType(ktdefs::TCL_LAYOUT));
    layout->setTileWidth(0);
    EXPECT_FALSE(ktdefs::writeMeshAssimp(dir.file(QStringLiteral("m.dae")), mapMesh(), layout));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("m.dae"))));
}

// Only the file name is changed: the blank in "/out dir" stays, and so does the case of the
// suffix. formatId ignores case and answers "collada" for a suffix such as "dxf".
TEST(SceneExport, BlanksOfTheFileNameBecomeUnderscores)
{
    AssImpExporter exporter(QStringLiteral("/out dir/my scene.DAE"));
    EXPECT_EQ(exporter.getOutputPath(), QStringLiteral("/out dir/my_scene.DAE"));
    EXPECT_EQ(AssImpExporter::formatId(QStringLiteral("a.STL")), QStringLiteral("stl"));
    EXPECT_EQ(AssImpExporter::formatId(QStringLiteral("a.dxf")), QStringLiteral("collada"));
}

TEST(SceneExport, PartsBecomeNamedNodesAndMeshes)
{
    TempFolder dir;
    const QString path =
        meshlayout::writeLayout(dir.path(), QStringLiteral("two.zyb"), 2, 1, kTileWidth, 0.5);
    auto layout = std::make_shared<ZybFileHandler>();
    ASSERT_TRUE(layout->readXMLFile(path));
    auto mesh = mapMesh();
    auto second = mapMesh();
    // The second part is a copy at the same place. Tile (1, 0) instead of (0, 0) is what sets it
    // apart, so its material must name t_1_0.
    mesh->triangles.append(second->triangles[0]);
    mesh->vertices.append(second->vertices[0]);
    mesh->tileX.append(1);
    mesh->tileY.append(0);
    mesh->matrices.append(second->matrices[0]);
    const QString out = dir.file(QStringLiteral("two.dae"));
    ASSERT_TRUE(ktdefs::writeMeshAssimp(out, mesh, layout));
    Assimp::Importer importer;
    // Read without post-processing: PreTransformVertices would flatten the very nodes this test
    // looks at.
    const aiScene *scene = importer.ReadFile(out.toStdString(), 0);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->mRootNode->mNumChildren, 2u);
    EXPECT_STREQ(scene->mRootNode->mChildren[0]->mName.C_Str(), "Node_0");
    EXPECT_STREQ(scene->mRootNode->mChildren[1]->mName.C_Str(), "Node_1");
    aiString texture;
    ASSERT_EQ(scene->mNumMaterials, 2u);
    scene->mMaterials[1]->GetTexture(aiTextureType_DIFFUSE, 0, &texture);
    EXPECT_EQ(std::string(texture.C_Str()), "tiles/t_1_0.png");
}

// ------------------------------------------------------- merged images

class MergerExport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        section = std::make_shared<ElementBaseSection>();
        merger = std::make_shared<ElementMerger>();
        // Being the child of a section is a precondition of the export; an orphan merger is
        // refused further down.
        section->addChild(merger);
        QList<cv::Mat> outline;
        // A closed outline: the first corner is repeated at the end, so five points describe four
        // corners.
        for (const auto &p : {std::pair{0.0, 0.0}, {4.0, 0.0}, {4.0, 3.0}, {0.0, 3.0}, {0.0, 0.0}})
            outline.append(cv::Mat(vertex(p.first, p.second, 0)));
        merger->setPointList(outline);
        merger->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
        merger->setForceProjection(1);
    }

    QString image(const QString &name)
    {
        // The export wants the image to exist but never looks into it, so any bytes will do. The
        // path also becomes the merger's output file, from which the scene's name is derived.
        const QString path = dir.file(name);
        EXPECT_TRUE(writeAll(path, "png bytes are not read"));
        merger->setOutputFile(path);
        return path;
    }

    TempFolder dir;
    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<ElementMerger> merger;
};

TEST_F(MergerExport, PlanarRectangleWithItsImage)
{
    image(QStringLiteral("m 1.png"));
    // The number selects the format: 2 gives a .dae file here, 13 gives an .x file in the next
    // test.
    ASSERT_TRUE(ktdefs::exportMergerAssimp(merger, 2));
    const QString out = dir.file(QStringLiteral("m_1.dae"));
    ASSERT_TRUE(QFileInfo::exists(out)) << "blanks of the file name become underscores";
    Assimp::Importer importer;
    const aiScene *scene = importer.ReadFile(out.toStdString(), aiProcess_PreTransformVertices);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->mNumMeshes, 1u);
    const aiMesh *mesh = scene->mMeshes[0];
    ASSERT_EQ(mesh->mNumVertices, 4u);
    // (x, y, 0) comes back as (x, 0, -y) under the Y-up root.
    const double expected[4][2] = {{0, 0}, {4, 0}, {4, 3}, {0, 3}};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_NEAR(mesh->mVertices[i].x, expected[i][0], 1e-9);
        EXPECT_NEAR(mesh->mVertices[i].y, 0.0, 1e-9);
        EXPECT_NEAR(mesh->mVertices[i].z, -expected[i][1], 1e-9);
        EXPECT_NEAR(mesh->mNormals[i].y, -1.0, 1e-9) << "the normal (0, 0, -1) turned Y-up";
        // The image spans the rectangle once: u is x / 4 and v is y / 3, so corner (4, 3) gets (1,
        // 1).
        EXPECT_NEAR(mesh->mTextureCoords[0][i].x, i == 1 || i == 2 ? 1.0 : 0.0, 1e-9);
        EXPECT_NEAR(mesh->mTextureCoords[0][i].y, i >= 2 ? 1.0 : 0.0, 1e-9);
    }
    aiString texture;
    scene->mMaterials[mesh->mMaterialIndex]->GetTexture(aiTextureType_DIFFUSE, 0, &texture);
    EXPECT_EQ(std::string(texture.C_Str()), "m 1.png");
}

// Cutting at the first dot would give "merge.x" and lose ".final".
TEST_F(MergerExport, NameKeepsEverythingBeforeTheLastDot)
{
    image(QStringLiteral("merge.final.png"));
    ASSERT_TRUE(ktdefs::exportMergerAssimp(merger, 13));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("merge.final.x"))));
}

TEST_F(MergerExport, WithoutImageOrSectionNothingIsWritten)
{
    merger->setOutputFile(dir.file(QStringLiteral("absent.png")));
    EXPECT_FALSE(ktdefs::exportMergerAssimp(merger, 2));
    auto orphan = std::make_shared<ElementMerger>();
    orphan->setPointList(merger->getPointList());
    // The image does exist this time, so the missing section is the one thing left to refuse. The
    // call also redirects the shared merger, which is not exported again.
    orphan->setOutputFile(image(QStringLiteral("orphan.png")));
    EXPECT_FALSE(ktdefs::exportMergerAssimp(orphan, 2));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("absent.dae"))));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("orphan.dae"))));
}

// ----------------------------------------------------------- annotations

TEST(AnnotationExport, DistancesOfStandardLayoutsBecomeLines)
{
    TempFolder dir;
    const QString layout =
        meshlayout::writeLayout(dir.path(), QStringLiteral("a.zyb"), 1, 1, kTileWidth, 0.5);
    {
        ZybFileHandler zyb;
        ASSERT_TRUE(zyb.readXMLFile(layout));
        auto dist = std::make_shared<ElementDist>();
        dist->setStartPoint(cv::Mat(vertex(kX, kY, kZ)));
        dist->setEndPoint(cv::Mat(vertex(kX + 3, kY + 4, kZ)));
        zyb.elements.append(dist);
        ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    }
    const QString project = dir.file(QStringLiteral("p.ktp"));
    {
        KtpFileHandler ktp(project);
        ASSERT_TRUE(ktp.addLayoutReference(QStringLiteral("A"), layout, true));
        ASSERT_TRUE(ktp.saveXMLFile());
    }
    const QString out = dir.file(QStringLiteral("annotations.dae"));
    ASSERT_TRUE(ktdefs::exportAnnotationsAssimp(project, out));
    Assimp::Importer importer;
    const aiScene *scene = importer.ReadFile(out.toStdString(), aiProcess_PreTransformVertices);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->mNumMeshes, 1u);
    // One distance gives one line, from its start point to its end point.
    EXPECT_EQ(scene->mMeshes[0]->mNumVertices, 2u);

    EXPECT_FALSE(ktdefs::exportAnnotationsAssimp(dir.file(QStringLiteral("absent.ktp")),
                                                 dir.file(QStringLiteral("none.dae"))));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("none.dae"))));
}

} // namespace
