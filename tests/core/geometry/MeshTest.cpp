/*
 * Tests a triangle mesh kept as parallel lists of tiles, matrices, vertices and triangles: its
 * binary stream format, its queries and its edits. Most cases start from one small tile made by
 * fillSquare, and bytesOf turns a mesh into the bytes that read then takes back. A recurring theme
 * is that triangle corners share the buffers of the vertex list, which decides what counts as one
 * vertex and what moves together. Damaged or shortened streams must leave a bad stream status and
 * an empty mesh.
 */
#include "geometry/Mesh.h"

#include "matrix/matrixhelp.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>

#include <functional>
#include <limits>

namespace {

// A homogeneous 4x1 column with w = 1. The matrix copies the values, so every call yields a
// separate buffer.
cv::Mat pt(double x, double y, double z = 0.0)
{
    return cv::Mat(cv::Matx41d(x, y, z, 1.0));
}

// Assigning a matrix copies only its header: each corner shares its buffer with the entry in
// verts, and triangles with a common index share a corner.
std::shared_ptr<Triangle> meshTri(const QList<cv::Mat> &verts, int a, int b, int c, int id)
{
    auto t = std::make_shared<Triangle>();
    t->vertexA = verts[a];
    t->vertexB = verts[b];
    t->vertexC = verts[c];
    t->indexA = a;
    t->indexB = b;
    t->indexC = c;
    t->id = id;
    return t;
}

// One tile of two triangles over the unit square, z rising with x.
void fillSquare(Mesh &mesh)
{
    QList<cv::Mat> verts{pt(0, 0, 0), pt(1, 0, 1), pt(1, 1, 1), pt(0, 1, 0)};
    QList<std::shared_ptr<Triangle>> tris{meshTri(verts, 0, 1, 2, 7), meshTri(verts, 0, 2, 3, 8)};
    // Only the first triangle gets a costPoint, so the two stored records differ in length.
    tris[0]->costPoint = cv::Mat_<double>(pt(0.5, 0.25, 0.5));
    tris[0]->cost = 0.75;
    mesh.tileX.append(3);
    mesh.tileY.append(4);
    mesh.matrices.append(cv::Mat::eye(4, 4, CV_64F));
    mesh.vertices.append(verts);
    mesh.triangles.append(tris);
}

QByteArray bytesOf(Mesh &mesh)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    mesh.write(out);
    return bytes;
}

} // namespace

TEST(Mesh, EmptyMeshIsTwentyBytes)
{
    Mesh mesh;
    QByteArray bytes = bytesOf(mesh);
    EXPECT_EQ(bytes.size(), 20);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    Mesh back;
    EXPECT_EQ(back.read(in), 20);
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_TRUE(back.triangles.isEmpty());
    double lo = 0, hi = 0;
    back.getZRange(&lo, &hi);
    // With no vertices the range comes back inverted, low end above high end, which a caller can
    // tell from a real one.
    EXPECT_EQ(lo, 1.6179238213760842e308);
    EXPECT_EQ(hi, -1.6179238213760842e308);
}

TEST(Mesh, StreamRoundTripReconnectsCorners)
{
    Mesh mesh;
    fillSquare(mesh);
    QByteArray bytes = bytesOf(mesh);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    Mesh back;
    EXPECT_EQ(back.read(in), bytes.size());
    ASSERT_EQ(in.status(), QDataStream::Ok);
    EXPECT_EQ(back.tileX, QList<int>{3});
    EXPECT_EQ(back.tileY, QList<int>{4});
    ASSERT_EQ(back.matrices.size(), 1);
    EXPECT_TRUE(cv::isIdentity(back.matrices[0]));
    ASSERT_EQ(back.triangles.size(), 1);
    ASSERT_EQ(back.triangles[0].size(), 2);
    const auto &t = back.triangles[0][0];
    EXPECT_EQ(t->id, 7);
    EXPECT_EQ(t->cost, 0.75);
    EXPECT_EQ(t->costPoint(1), 0.25);
    // Equal data pointers show that read hooks the corners up to the vertex list again instead of
    // giving each triangle its own copies.
    EXPECT_EQ(t->vertexB.data, back.vertices[0][1].data);
    EXPECT_EQ(t->vertexC.data, back.vertices[0][2].data);
    // Nothing in fillSquare sets the sides, so this value is worked out on the way through the
    // stream. It is the side from B to C; A to B would be sqrt(2) and A to C sqrt(3).
    EXPECT_DOUBLE_EQ(t->sideA, 1.0);
    EXPECT_FALSE(t->neighbor1);
    EXPECT_EQ(back.getUniqueVertList().size(), 4);
    EXPECT_EQ(bytesOf(back), bytes);
}

// One way to spoil a stream: damageMesh changes the mesh before it is written, damageBytes changes
// the finished bytes. An empty function skips its step.
struct DamageCase
{
    const char *name;
    std::function<void(Mesh &)> damageMesh;
    std::function<void(QByteArray &)> damageBytes;
};

class MeshDamage : public ::testing::TestWithParam<DamageCase>
{
};

TEST_P(MeshDamage, FailsCleanlyAndStaysEmpty)
{
    Mesh mesh;
    fillSquare(mesh);
    if (GetParam().damageMesh)
        GetParam().damageMesh(mesh);
    QByteArray bytes = bytesOf(mesh);
    if (GetParam().damageBytes)
        GetParam().damageBytes(bytes);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    Mesh back;
    back.read(in);
    EXPECT_NE(in.status(), QDataStream::Ok);
    // What was read before the fault must go as well: even the tile numbers, which stand at the
    // front of the stream, may not remain.
    EXPECT_TRUE(back.triangles.isEmpty());
    EXPECT_TRUE(back.vertices.isEmpty());
    EXPECT_TRUE(back.tileX.isEmpty());
}

// Four vertices make 4 the first index past the list. Of the negative indices -7 is refused, while
// -1 is accepted as an unset corner, as UnsetIndexReadsAsEmptyCorner shows.
INSTANTIATE_TEST_SUITE_P(
    Streams, MeshDamage,
    ::testing::Values(
        DamageCase{"indexPastList", [](Mesh &m) { m.triangles[0][1]->indexC = 4; }, nullptr},
        DamageCase{"negativeIndex", [](Mesh &m) { m.triangles[0][0]->indexA = -7; }, nullptr},
        DamageCase{"noVertexListForPart", [](Mesh &m) { m.vertices.clear(); }, nullptr},
        DamageCase{"vertexNotAColumn",
                   [](Mesh &m) { m.vertices[0][2] = cv::Mat::zeros(2, 2, CV_64F); }, nullptr},
        DamageCase{"vertexOfFloats",
                   [](Mesh &m) { m.vertices[0][2] = cv::Mat::zeros(4, 1, CV_32F); }, nullptr},
        DamageCase{"hugeTileCount", nullptr, [](QByteArray &b) { b[0] = char(0x7f); }},
        DamageCase{"hugeTriangleCount", nullptr,
                   [](QByteArray &b) {
                       // The last part's triangle count sits 8 bytes after the part count,
                       // which follows the vertices; find it from the end: two triangles of
                       // 68 and 36 bytes.
                       const int at = b.size() - 68 - 36 - 4;
                       // The stream is big-endian, so this is the high byte: the count 2 becomes
                       // 0x40000002, over a billion triangles, and may not be trusted for an
                       // allocation.
                       b[at] = char(0x40);
                   }},
        DamageCase{"matrixLargerThanData", nullptr,
                   [](QByteArray &b) {
                       // Offset 30 is the third byte of the integer at 28, so 4 rows become 0x7f04
                       // = 32516, far more than the remaining bytes can fill.
                       b[4 + 4 + 4 + 4 + 4 + 4 + 4 + 2] = char(0x7f); // rows of the stored matrix
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Mesh, EveryTruncationFailsCleanly)
{
    Mesh mesh;
    fillSquare(mesh);
    const QByteArray full = bytesOf(mesh);
    // Every proper prefix is tried, from no bytes to all but the last, so each field in turn is
    // the one cut short.
    for (int size = 0; size < full.size(); ++size) {
        QByteArray bytes = full.left(size);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QDataStream in(&buffer);
        Mesh back;
        back.read(in);
        EXPECT_NE(in.status(), QDataStream::Ok) << "size " << size;
        EXPECT_TRUE(back.triangles.isEmpty()) << "size " << size;
    }
}

TEST(Mesh, UnsetIndexReadsAsEmptyCorner)
{
    Mesh mesh;
    fillSquare(mesh);
    mesh.triangles[0][1]->indexC = -1;
    QByteArray bytes = bytesOf(mesh);
    QDataStream in(bytes);
    Mesh back;
    back.read(in);
    ASSERT_EQ(in.status(), QDataStream::Ok);
    EXPECT_TRUE(back.triangles[0][1]->vertexC.empty());
    EXPECT_FALSE(back.triangles[0][0]->vertexC.empty());
}

TEST(Mesh, QueriesOverTheSquare)
{
    Mesh mesh;
    fillSquare(mesh);
    EXPECT_EQ(mesh.findTile(3, 4), 0);
    EXPECT_EQ(mesh.findTile(4, 3), -1);
    double lo = 0, hi = 0;
    mesh.getZRange(&lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    // Since z equals x, the unit square is tilted and its area grows by sqrt(1 + 1).
    EXPECT_NEAR(mesh.getArea(), std::sqrt(2.0), 1e-12);
    // The diagonal y = x parts the two triangles. The query point has z = 0 while the surface
    // there is at 0.9, so the lookup goes by x and y only.
    EXPECT_EQ(mesh.getTriangleAt(pt(0.9, 0.1)), mesh.triangles[0][0]);
    EXPECT_EQ(mesh.getTriangleAt(pt(0.1, 0.9)), mesh.triangles[0][1]);
    EXPECT_FALSE(mesh.getTriangleAt(pt(2, 2)));
}

TEST(Mesh, UniqueVerticesGoByBuffer)
{
    Mesh mesh;
    fillSquare(mesh);
    EXPECT_EQ(mesh.getUniqueVertList().size(), 4);
    auto &second = mesh.triangles[0][1];
    // Six corner references share four buffers. The clones keep their values but no longer share
    // with the first triangle, which adds two: 4 + 2 = 6.
    second->vertexA = second->vertexA.clone();
    second->vertexB = second->vertexB.clone();
    EXPECT_EQ(mesh.getUniqueVertList().size(), 6);
}

TEST(Mesh, UniqueVerticesComeInTheOrderTheTrianglesNameThem)
{
    // A strip whose corners are each their own buffer, named again by the
    // next triangle: the files written from the list number vertices by it.
    QList<cv::Mat> verts;
    for (int i = 0; i < 200; ++i)
        verts.append(pt(i, i % 2, 0));
    QList<std::shared_ptr<Triangle>> strip;
    // The first triangle names corners 0, 1 and 2 and each later one adds a single new corner, so
    // 594 references reduce to 200 vertices whose x is their position.
    for (int i = 0; i + 2 < verts.size(); ++i)
        strip.append(meshTri(verts, i, i + 1, i + 2, i));
    const QList<cv::Mat_<double>> unique = Mesh::uniqueVertices(strip);
    ASSERT_EQ(unique.size(), verts.size());
    for (int i = 0; i < unique.size(); ++i)
        EXPECT_EQ(unique[i](0), double(i)) << "vertex " << i;
}

TEST(Mesh, UpdateTriIndexesFindsCornersByValue)
{
    Mesh mesh;
    fillSquare(mesh);
    auto &t = mesh.triangles[0][1];
    t->indexA = t->indexB = t->indexC = 99;
    t->vertexB = t->vertexB.clone(); // same value, other buffer: still found
    EXPECT_TRUE(mesh.updateTriIndexes());
    EXPECT_EQ(t->indexA, 0);
    EXPECT_EQ(t->indexB, 2);
    EXPECT_EQ(t->indexC, 3);
    // No listed vertex has this value: the index becomes -1 instead of keeping its old 3, and the
    // return value reports the miss.
    t->vertexC = cv::Mat_<double>(pt(5, 5));
    EXPECT_FALSE(mesh.updateTriIndexes());
    EXPECT_EQ(t->indexC, -1);
}

TEST(Mesh, TransformMovesSharedCornersOnce)
{
    Mesh mesh;
    fillSquare(mesh);
    mesh.vertices[0].append(pt(9, 9, 9)); // used by no triangle
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    motion.at<double>(0, 3) = 10;
    motion.at<double>(2, 3) = -1;
    const QList<std::shared_ptr<Triangle>> moved = mesh.getTransformedTriangles(motion);
    ASSERT_EQ(moved.size(), 2);
    EXPECT_EQ(moved[1]->vertexC(0), 10.0);
    EXPECT_EQ(mesh.vertices[0][3].at<double>(0), 0.0); // a copy, not the mesh
    mesh.transform(motion);
    // Vertices 0 and 2 belong to both triangles; moving them once per triangle would give 20 and
    // 21. The unused vertex 4 stays at 9 because only corners of triangles are moved.
    EXPECT_EQ(mesh.vertices[0][0].at<double>(0), 10.0);
    EXPECT_EQ(mesh.vertices[0][2].at<double>(0), 11.0);
    EXPECT_EQ(mesh.vertices[0][2].at<double>(2), 0.0);
    EXPECT_EQ(mesh.vertices[0][4].at<double>(0), 9.0);
}

TEST(Mesh, ClearBreaksNeighbourCycles)
{
    Mesh mesh;
    fillSquare(mesh);
    auto a = mesh.triangles[0][0], b = mesh.triangles[0][1];
    // The two triangles now own each other through shared pointers, so dropping the lists alone
    // would never free them. After clear, the local a must be the only owner left.
    a->neighbor2 = b;
    b->neighbor1 = a;
    mesh.clear();
    EXPECT_FALSE(a->neighbor2);
    EXPECT_TRUE(a->vertexA.empty());
    EXPECT_EQ(a.use_count(), 1);
}

TEST(Mesh, NeighbourListOfFaces)
{
    QList<cv::Mat> faces{(cv::Mat_<int>(3, 1) << 0, 1, 2), (cv::Mat_<int>(3, 1) << 1, 2, 3),
                         (cv::Mat_<int>(3, 1) << 4, 5, 6), (cv::Mat_<int>(3, 1) << 3, 6, 7)};
    // One common vertex is enough to make two faces neighbours: faces 1 and 3 share only vertex 3,
    // faces 2 and 3 only vertex 6. Faces 0 and 3 share none, and no face lists itself.
    const QMap<int, QList<int>> map = buildNeighborList(faces);
    EXPECT_EQ(map.value(0), QList<int>{1});
    EXPECT_EQ(map.value(1), (QList<int>{0, 3}));
    EXPECT_EQ(map.value(2), QList<int>{3});
    EXPECT_EQ(map.value(3), (QList<int>{1, 2}));
}

TEST(Mesh, TriangleIndexMap)
{
    const cv::Mat none = triangleIndexMap({}, 8, 4);
    EXPECT_EQ(cv::countNonZero(none == -1), 32);

    // A large triangle below the origin at z = -1 covers the nadir rows only.
    auto t = std::make_shared<Triangle>();
    t->vertexA = cv::Mat_<double>(pt(-100, -100, -1));
    t->vertexB = cv::Mat_<double>(pt(100, -100, -1));
    t->vertexC = cv::Mat_<double>(pt(0, 200, -1));
    t->id = 42;
    const int rows = 16, cols = 32;
    const cv::Mat image = triangleIndexMap({t}, cols, rows);
    // The call overwrites the triangle's own id, 42, with its position in the list, and that
    // position is what the image stores.
    EXPECT_EQ(t->id, 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Each pixel centre becomes a direction, theta measured from +z, so rows 8 to 15 look
            // down. Row 8 meets the plane z = -1 about 10.2 from the axis, and the nearest
            // triangle edge is 63 away, so the whole lower half hits.
            const double theta = (r + 0.5) * CV_PI / rows, phi = (c + 0.5) * 2 * CV_PI / cols;
            const cv::Mat dir = (cv::Mat_<double>(4, 1) << std::cos(phi) * std::sin(theta),
                                 std::sin(phi) * std::sin(theta), std::cos(theta), 0.0);
            bool hit = false;
            if (dir.at<double>(2) < 0) {
                // Scales the ray to reach z = -1, then clears z, since the hit is decided by x and
                // y.
                cv::Mat_<double> p = dir / -dir.at<double>(2);
                p(2) = 0;
                p(3) = 1;
                hit = t->contains(p);
            }
            EXPECT_EQ(image.at<int>(r, c), hit ? 0 : -1) << r << " " << c;
        }
    }
}
