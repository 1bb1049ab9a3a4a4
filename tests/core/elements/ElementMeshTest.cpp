/*
 * Checks the binary record of a mesh element, which carries the element's own parameters together
 * with the mesh it holds. The helpers build an element, a small mesh and the record; the tests
 * read that record back whole, without a mesh set, and cut short. A successful read returns the
 * number of bytes written, a failed one returns a negative number and leaves the element as it
 * was.
 */
#include "elements/ElementMesh.h"
#include "elements/ElementFactory.h"
#include "geometry/Mesh.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>

namespace {

std::shared_ptr<ElementMesh> newMesh()
{
    return std::dynamic_pointer_cast<ElementMesh>(
        ElementFactory::getInstance()->createElement(ElementType::Mesh));
}

// One tile of two triangles over the unit square.
std::shared_ptr<Mesh> square()
{
    QList<cv::Mat> v;
    // Each cv::Mat made here copies its column, so the vertices outlive this temporary list.
    for (const auto &p : {cv::Matx41d(0, 0, 0, 1), cv::Matx41d(1, 0, 1, 1), cv::Matx41d(1, 1, 1, 1),
                          cv::Matx41d(0, 1, 0, 1)})
        v << cv::Mat(p);
    // The corners are matrix headers on the data in v, so triangles with a common corner share its
    // memory.
    auto tri = [&v](int a, int b, int c, int id) {
        auto t = std::make_shared<Triangle>();
        t->vertexA = v[a];
        t->vertexB = v[b];
        t->vertexC = v[c];
        t->indexA = a;
        t->indexB = b;
        t->indexC = c;
        t->id = id;
        return t;
    };
    auto mesh = std::make_shared<Mesh>();
    mesh->tileX.append(3);
    mesh->tileY.append(4);
    mesh->matrices.append(cv::Mat::eye(4, 4, CV_64F));
    mesh->vertices.append(v);
    // The braced list becomes one tile entry; its two triangles share the diagonal from vertex 0
    // to vertex 2.
    mesh->triangles.append({tri(0, 1, 2, 7), tri(0, 2, 3, 8)});
    return mesh;
}

QByteArray recordOf(ElementMesh &e)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    const qint64 written = e.toDataStream(out);
    EXPECT_EQ(written, buffer.size());
    return bytes;
}

} // namespace

// A mesh comes back from the drawing converter in this form.
TEST(MeshElementBinary, RecordCarriesParametersAndMesh)
{
    auto e = newMesh();
    ASSERT_TRUE(e);
    e->setMeshKind(1);
    e->setColor3d(QColor(1, 2, 3, 4));
    e->setColor2d(QColor(5, 6, 7, 8));
    e->setAccuracy(0.02);
    e->setMedianKernel(9);
    e->setTexture(false);
    // The square is tilted with z = x, so its area is sqrt(2), about 1.414.
    e->setSurfaceArea(1.414);
    e->setMesh(square());
    e->setName("kept apart");
    const QByteArray bytes = recordOf(*e);

    auto back = newMesh();
    back->setName("own name");
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    EXPECT_EQ(back->fromDataStream(in), bytes.size());
    EXPECT_EQ(back->getType(), 1013);
    EXPECT_EQ(back->getMeshKind(), 1);
    EXPECT_EQ(back->getColor3d(), QColor(1, 2, 3, 4));
    EXPECT_EQ(back->getColor2d(), QColor(5, 6, 7, 8));
    EXPECT_EQ(back->getAccuracy(), 0.02);
    EXPECT_EQ(back->getMedianKernel(), 9);
    EXPECT_FALSE(back->getTexture());
    EXPECT_EQ(back->getSurfaceArea(), 1.414);
    EXPECT_EQ(back->getName(), "own name"); // the name does not travel
    ASSERT_TRUE(back->getMesh());
    ASSERT_EQ(back->getMesh()->triangles.size(), 1);
    EXPECT_EQ(back->getMesh()->triangles[0].size(), 2);
    // Writing the copy again and comparing the bytes covers what the record holds of the mesh
    // beyond the counts checked above.
    EXPECT_EQ(recordOf(*back), bytes);
}

TEST(MeshElementBinary, WithoutAMeshAnEmptyOneTravels)
{
    auto e = newMesh();
    const QByteArray bytes = recordOf(*e);
    auto back = newMesh();
    QDataStream in(bytes);
    EXPECT_EQ(back->fromDataStream(in), bytes.size());
    // The missing mesh comes back as an object without triangles, so after a read a null test no
    // longer tells that none was set.
    ASSERT_TRUE(back->getMesh());
    EXPECT_TRUE(back->getMesh()->triangles.isEmpty());
}

TEST(MeshElementBinary, CutRecordChangesNothing)
{
    auto e = newMesh();
    e->setMesh(square());
    e->setSurfaceArea(2);
    const QByteArray bytes = recordOf(*e);
    for (int length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        auto target = newMesh();
        QDataStream in(bytes.left(length));
        EXPECT_LT(target->fromDataStream(in), 0);
        EXPECT_FALSE(target->getMesh());
        EXPECT_EQ(target->getSurfaceArea(), 0.0);
    }
}
