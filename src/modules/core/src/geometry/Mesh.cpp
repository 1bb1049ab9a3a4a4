/*
 * Stores a triangulated surface to a QDataStream, restores it, and answers queries on it: tile
 * lookup, height range, area, hit tests, moved copies. Corners and vertex-list entries are cv::Mat
 * headers on common buffers, and much of the code rests on that: unique vertices are told apart by
 * buffer address, and a transform written into a buffer reaches every triangle using it. Reading
 * gathers everything in local lists, re-attaches the corners by index and only then fills the
 * members, so indices must be current before writing. Two free functions work without a mesh: one
 * links faces with common vertex indices, the other casts rays from the origin into a panorama of
 * triangle numbers.
 */
#include "geometry/Mesh.h"

#include "foundation/cputimer.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Smallest stream forms of one list entry: an int32, an empty matrix (three
// int32) and a triangle with an empty cost point.
constexpr qint64 intBytes = 4;
constexpr qint64 matrixBytes = 12;
constexpr qint64 triangleBytes = 36;

// Byte counts are differences of two such positions. A stream without a device gives 0 both times,
// and so does a sequential device, for which Qt reports position 0.
qint64 devicePos(const QDataStream &stream)
{
    const QIODevice *device = stream.device();
    return device ? device->pos() : 0;
}

// Reads a count and checks that that many entries of at least minBytes each can
// still be in the stream, before anything is allocated for them.
bool readCount(QDataStream &stream, qint64 minBytes, quint32 &n)
{
    // A stream that fails before delivering a value must not leave an old count with the caller.
    n = 0;
    stream >> n;
    if (stream.status() != QDataStream::Ok)
        return false;
    const QIODevice *device = stream.device();
    const qint64 left = device ? device->bytesAvailable() : 0;
    // The product is taken in 64 bits, as a 32-bit one could wrap and let a huge count through.
    // With 12-byte entries and 100 bytes left, a count of 8 (96 bytes) passes and 9 (108) is
    // refused. Without a device nothing is left, so only a count of 0 passes.
    if (qint64(n) * minBytes > left) {
        qWarning() << "Mesh::read"
                   << "count" << n << "larger than the" << left << "bytes left";
        stream.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    return true;
}

// The caller's list is emptied first and filled only after a complete read, so on failure it is
// empty rather than half full. The two readers below keep the same rule.
bool readInts(QDataStream &stream, QList<int> &list)
{
    list.clear();
    quint32 n = 0;
    if (!readCount(stream, intBytes, n))
        return false;
    QList<int> out;
    out.reserve(int(n));
    for (quint32 i = 0; i < n; ++i) {
        qint32 v = 0;
        stream >> v;
        out.append(v);
    }
    // One check after the loop is enough: QDataStream keeps its first error status until it is
    // reset, so a failed read in the middle still shows here.
    if (stream.status() != QDataStream::Ok)
        return false;
    list = out;
    return true;
}

bool readMatrices(QDataStream &stream, QList<cv::Mat> &list)
{
    list.clear();
    quint32 n = 0;
    if (!readCount(stream, matrixBytes, n))
        return false;
    QList<cv::Mat> out;
    out.reserve(int(n));
    // The count was checked against the smallest form of a matrix only; larger ones can use up the
    // stream long before n is reached. Testing the status each round stops the loop there instead
    // of appending empty entries up to n.
    for (quint32 i = 0; i < n && stream.status() == QDataStream::Ok; ++i) {
        cv::Mat m;
        stream >> m;
        out.append(m);
    }
    if (stream.status() != QDataStream::Ok)
        return false;
    list = out;
    return true;
}

bool readTriangles(QDataStream &stream, QList<std::shared_ptr<Triangle>> &list)
{
    list.clear();
    quint32 n = 0;
    if (!readCount(stream, triangleBytes, n))
        return false;
    QList<std::shared_ptr<Triangle>> out;
    out.reserve(int(n));
    for (quint32 i = 0; i < n && stream.status() == QDataStream::Ok; ++i) {
        std::shared_ptr<Triangle> t;
        stream >> t;
        out.append(t);
    }
    if (stream.status() != QDataStream::Ok)
        return false;
    list = out;
    return true;
}

// The exact type matters beyond the layout: assigning a CV_64F matrix to a cv::Mat_<double> shares
// its buffer, while another type would be converted into a new one and the corner would lose its
// tie to the vertex list.
bool isVertex(const cv::Mat &m)
{
    return m.type() == CV_64F && m.cols == 1 && m.rows >= 3 && m.isContinuous();
}

// Points a corner at the vertex-list entry named by index; -1 (unset) leaves
// it empty. Any other index outside the list, or an entry that is no point,
// is damage.
bool attachCorner(const QList<cv::Mat> &verts, int index, cv::Mat_<double> &corner)
{
    if (index == -1) {
        corner = cv::Mat_<double>();
        return true;
    }
    if (index < 0 || index >= verts.size() || !isVertex(verts.at(index)))
        return false;
    // Copies the header only, so the corner and the vertex-list entry are one buffer from here on,
    // and so are the corners of all triangles naming the same index.
    corner = verts.at(index);
    return true;
}

} // namespace

Mesh::Mesh() = default;

Mesh::~Mesh()
{
    // Triangles that hold each other as neighbours would keep one another alive after the lists
    // are gone, so their links have to be cut first.
    clear();
}

// The order of the sections is the order in which read takes them. Corners are re-attached on
// reading by the triangles' indices, so after a change to corners or vertex lists updateTriIndexes
// has to run before this, or the corners come back on other vertices.
qint64 Mesh::write(QDataStream &stream)
{
    const qint64 start = devicePos(stream);
    stream << qint32(tileX.size());
    for (int v : qAsConst(tileX))
        stream << qint32(v);
    stream << qint32(tileY.size());
    for (int v : qAsConst(tileY))
        stream << qint32(v);
    stream << qint32(matrices.size());
    for (const cv::Mat &m : qAsConst(matrices))
        stream << m;
    stream << qint32(vertices.size());
    for (const QList<cv::Mat> &part : qAsConst(vertices)) {
        stream << qint32(part.size());
        for (const cv::Mat &m : part)
            stream << m;
    }
    stream << qint32(triangles.size());
    for (const QList<std::shared_ptr<Triangle>> &part : qAsConst(triangles)) {
        stream << qint32(part.size());
        for (const std::shared_ptr<Triangle> &t : part)
            stream << t;
    }
    return devicePos(stream) - start;
}

qint64 Mesh::read(QDataStream &stream)
{
    const qint64 start = devicePos(stream);
    QList<int> keysX, keysY;
    QList<cv::Mat> mats;
    QVector<QList<cv::Mat>> verts;
    QVector<QList<std::shared_ptr<Triangle>>> tris;

    // The short circuit keeps the stream order and stops at the first failure, so no later section
    // is read from a wrong position.
    bool ok = readInts(stream, keysX) && readInts(stream, keysY) && readMatrices(stream, mats);
    quint32 parts = 0;
    // Each part begins with a count of its own, so a part takes at least 4 bytes even when it is
    // empty.
    if (ok && readCount(stream, intBytes, parts)) {
        verts.resize(int(parts));
        for (quint32 i = 0; i < parts && ok; ++i)
            ok = readMatrices(stream, verts[int(i)]);
    } else {
        ok = false;
    }
    if (ok && readCount(stream, intBytes, parts)) {
        tris.resize(int(parts));
        for (quint32 i = 0; i < parts && ok; ++i)
            ok = readTriangles(stream, tris[int(i)]);
    } else {
        ok = false;
    }

    if (ok) {
        for (int i = 0; i < tris.size() && ok; ++i) {
            static const QList<cv::Mat> none;
            // Triangle part i draws on vertex part i only. Where there is no such vertex part, the
            // empty list lets only unset corners (-1) pass.
            const QList<cv::Mat> &part = i < verts.size() ? verts.at(i) : none;
            for (const std::shared_ptr<Triangle> &t : qAsConst(tris[i])) {
                if (!attachCorner(part, t->indexA, t->vertexA) ||
                    !attachCorner(part, t->indexB, t->vertexB) ||
                    !attachCorner(part, t->indexC, t->vertexC)) {
                    qWarning() << "Mesh::read"
                               << "triangle" << t->id << "of part" << i << "names vertices"
                               << t->indexA << t->indexB << t->indexC << "outside its"
                               << part.size() << "vertices";
                    stream.setStatus(QDataStream::ReadCorruptData);
                    ok = false;
                    break;
                }
                // Has to follow the three attachments, which replace the corners the triangle came
                // with.
                t->updateEdgeLengths();
            }
        }
    }

    if (!ok) {
        // Callers can rely on the stream status alone: every failure leaves it at something other
        // than Ok, and an earlier, more specific error is kept.
        if (stream.status() == QDataStream::Ok)
            stream.setStatus(QDataStream::ReadCorruptData);
        qWarning() << "Mesh::read"
                   << "damaged mesh data; the mesh stays empty";
        for (QList<std::shared_ptr<Triangle>> &part : tris) {
            for (const std::shared_ptr<Triangle> &t : qAsConst(part))
                if (t)
                    t->clear();
        }
        tileX.clear();
        tileY.clear();
        matrices.clear();
        vertices.clear();
        triangles.clear();
        return devicePos(stream) - start;
    }

    // Copying the containers copies matrix headers and shared pointers, not the numbers, so the
    // corners still share their buffers with the entries now in vertices. Triangles the mesh held
    // before are dropped without having their links cut, hence the need for a fresh or cleared
    // mesh.
    tileX = keysX;
    tileY = keysY;
    matrices = mats;
    vertices = verts;
    triangles = tris;
    return devicePos(stream) - start;
}

void Mesh::clear()
{
    tileX.clear();
    tileY.clear();
    matrices.clear();
    // The links are cut while the lists still reach every triangle; after triangles.clear() there
    // would be no way to get at them.
    for (const QList<std::shared_ptr<Triangle>> &part : qAsConst(triangles)) {
        for (const std::shared_ptr<Triangle> &t : part)
            if (t)
                t->clear();
    }
    triangles.clear();
    vertices.clear();
}

// Compares the two key lists pairwise, up to the shorter one. With tileX {0, 1} and tileY {0, 0},
// the keys (1, 0) give 1. Of duplicate pairs the first wins; -1 means none.
int Mesh::findTile(int keyX, int keyY) const
{
    const int n = std::min(tileX.size(), tileY.size());
    for (int i = 0; i < n; ++i) {
        if (tileX.at(i) == keyX && tileY.at(i) == keyY)
            return i;
    }
    return -1;
}

void Mesh::getZRange(double *minZ, double *maxZ) const
{
    // The start values are reversed on purpose of the search: if no vertex counts, the caller gets
    // a minimum larger than the maximum and can recognise the empty range by that.
    double lo = 0.9 * std::numeric_limits<double>::max();
    double hi = -lo;
    // Parts without a triangle list of the same number are left out. Within a part every
    // vertex-list entry counts, also one that no triangle uses.
    for (int i = 0; i < triangles.size() && i < vertices.size(); ++i) {
        for (const cv::Mat &v : vertices.at(i)) {
            if (v.total() < 3 || v.depth() != CV_64F)
                continue;
            const double z = v.at<double>(2);
            lo = std::min(lo, z);
            hi = std::max(hi, z);
        }
    }
    if (minZ)
        *minZ = lo;
    if (maxZ)
        *maxZ = hi;
}

// Tries the triangles one by one in part order, then list order. Where several contain the point
// the first is returned; null means none does.
std::shared_ptr<Triangle> Mesh::getTriangleAt(const cv::Mat &p) const
{
    for (const QList<std::shared_ptr<Triangle>> &part : triangles) {
        for (const std::shared_ptr<Triangle> &t : part) {
            if (t && t->contains(p))
                return t;
        }
    }
    return nullptr;
}

double Mesh::getArea() const
{
    double area = 0.0;
    for (const QList<std::shared_ptr<Triangle>> &part : triangles) {
        for (const std::shared_ptr<Triangle> &t : part) {
            if (t)
                area += cv::triangleArea3D(t->vertexA, t->vertexB, t->vertexC);
        }
    }
    return area;
}

// Every corner of the result is a buffer of its own, also where the source triangles shared one.
// Two triangles with a common edge have 4 unique vertices in the mesh but 6 in the copies. Ids,
// indices and neighbour links are not carried over.
QList<std::shared_ptr<Triangle>> Mesh::getTransformedTriangles(const cv::Mat &motion) const
{
    const bool move = !motion.empty() && !cv::isIdentity(motion);
    cv::Mat M;
    // OpenCV multiplies only matrices of equal type, and the corners are doubles. The motion also
    // needs as many columns as a corner has rows, so 4 for homogeneous vertices.
    if (move)
        motion.convertTo(M, CV_64F);
    auto moved = [&](const cv::Mat_<double> &v) -> cv::Mat_<double> {
        if (!move || v.empty())
            return v.clone();
        cv::Mat out = M * cv::Mat(v);
        return out;
    };
    QList<std::shared_ptr<Triangle>> out;
    for (const QList<std::shared_ptr<Triangle>> &part : triangles) {
        for (const std::shared_ptr<Triangle> &t : part) {
            if (!t)
                continue;
            auto n = std::make_shared<Triangle>();
            n->vertexA = moved(t->vertexA);
            n->vertexB = moved(t->vertexB);
            n->vertexC = moved(t->vertexC);
            out.append(n);
        }
    }
    return out;
}

void Mesh::transform(const cv::Mat &motion)
{
    if (motion.rows != 4 || motion.cols != 4)
        return;
    cv::Mat M;
    motion.convertTo(M, CV_64F);
    // Goes over distinct buffers, not over triangles: a vertex shared by six triangles would
    // otherwise be moved six times, a shift of 1 becoming 6.
    for (cv::Mat_<double> &v : getUniqueVertList()) {
        if (v.rows != 4 || v.cols != 1)
            continue;
        // The product goes to a separate matrix first. Its size and type equal those of v, so the
        // copy below reuses v's buffer; assigning moved to v would only redirect this local header
        // and leave the mesh unmoved.
        cv::Mat moved = M * cv::Mat(v);
        moved.copyTo(v); // in place: every holder of the buffer sees the move
    }
}

QList<cv::Mat_<double>> Mesh::getUniqueVertList() const
{
    QList<std::shared_ptr<Triangle>> all;
    for (const QList<std::shared_ptr<Triangle>> &part : triangles) {
        for (const std::shared_ptr<Triangle> &t : part) {
            if (!t)
                continue;
            // Such triangles are reported but still passed on. Empty corners all have a null data
            // pointer, so together they add at most one empty entry to the result, which transform
            // skips by its size check.
            if (t->vertexA.empty() || t->vertexB.empty() || t->vertexC.empty())
                qDebug() << "Mesh::getUniqueVertList"
                         << "Ups: Empty Points";
            all.append(t);
        }
    }
    return uniqueVertices(all);
}

// In the order the triangles first name them: an order of the buffers'
// addresses would number the vertices of the files written from them
// differently on every run.
QList<cv::Mat_<double>> Mesh::uniqueVertices(const QList<std::shared_ptr<Triangle>> &list)
{
    // Identity is the address of the data, not the coordinates: two vertices at the same place in
    // separate buffers both appear. Triangles (a, b, c) and (c, b, d) give a, b, c, d.
    QSet<const uchar *> seen;
    QList<cv::Mat_<double>> vertices;
    for (const std::shared_ptr<Triangle> &t : list) {
        if (!t)
            continue;
        for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC}) {
            if (!seen.contains(c->data)) {
                seen.insert(c->data);
                vertices.append(*c);
            }
        }
    }
    return vertices;
}

bool Mesh::updateTriIndexes()
{
    TicTocHelper timer("Mesh::updateTriIndexes");
    bool allFound = true;
    // Scans the part's list from the start for each corner, so the time grows with triangles times
    // vertices. Of equal entries the first is taken, so after writing and reading, corners on
    // duplicates share that first one.
    auto find = [](const QList<cv::Mat> &verts, const cv::Mat &corner) {
        for (int k = 0; k < verts.size(); ++k) {
            if (cv::isSameMat(verts.at(k), corner))
                return k;
        }
        return -1;
    };
    for (int i = 0; i < triangles.size(); ++i) {
        static const QList<cv::Mat> none;
        const QList<cv::Mat> &part = i < vertices.size() ? vertices.at(i) : none;
        for (const std::shared_ptr<Triangle> &t : qAsConst(triangles[i])) {
            if (!t)
                continue;
            t->indexA = find(part, t->vertexA);
            t->indexB = find(part, t->vertexB);
            t->indexC = find(part, t->vertexC);
            // The loop goes on after a miss, so every other corner still gets its index.
            if (t->indexA < 0 || t->indexB < 0 || t->indexC < 0)
                allFound = false;
        }
    }
    return allFound;
}

QMap<int, QList<int>> buildNeighborList(const QList<cv::Mat> &faces)
{
    TicTocHelper timer("NeightborList");
    QMap<int, QList<int>> map;
    auto index = [](const cv::Mat &f, int r) { return f.at<int>(r); };
    for (int i = 0; i < faces.size(); ++i) {
        // Every face gets an entry, even one of the wrong type or without neighbours, so callers
        // find a key for each position.
        map.insert(i, QList<int>());
        const cv::Mat &face = faces.at(i);
        if (face.type() != CV_32S)
            continue;
        const int n = int(face.total());
        // Each pair is looked at once, with the lower number as k, and entered on both sides. The
        // work grows with the square of the number of faces.
        for (int k = 0; k < i; ++k) {
            const cv::Mat &other = faces.at(k);
            if (other.type() != CV_32S || other.total() < 3)
                continue;
            for (int r = 0; r < n; ++r) {
                const int v = index(face, r);
                if (v == index(other, 0) || v == index(other, 1) || v == index(other, 2)) {
                    // Faces with a common edge match twice: (0, 1, 2) and (1, 2, 3) meet at 1 and
                    // at 2, but each must list the other only once.
                    if (!map[i].contains(k))
                        map[i].append(k);
                    if (!map[k].contains(i))
                        map[k].append(i);
                }
            }
        }
    }
    // Faces are met in increasing order from both sides, so the lists are sorted.
    return map;
}

namespace {

struct Corners
{
    int id;
    cv::Vec3d a, b, c;
};

// A corner given as a column or a row of doubles, read as the ray test on
// matrices reads it.
cv::Vec3d vectorOf(const cv::Mat &m)
{
    // A single row is read along its columns, anything else down its first column. The caller
    // makes sure of at least three elements.
    auto at = [&m](int i) { return m.rows == 1 ? m.ptr<double>(0)[i] : m.ptr<double>(i)[0]; };
    return cv::Vec3d(at(0), at(1), at(2));
}

} // namespace

cv::Mat triangleIndexMap(const QList<std::shared_ptr<Triangle>> &list, int cols, int rows)
{
    // Returns before the numbering below, so with an empty image size the triangles keep their
    // ids.
    if (rows <= 0 || cols <= 0)
        return cv::Mat(std::max(rows, 0), std::max(cols, 0), CV_32S, cv::Scalar(-1));
    // Empty slots use up a number too, so a pixel value can be used directly as an index into the
    // list.
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i))
            list.at(i)->id = i;
    }
    cv::Mat image(rows, cols, CV_32S, cv::Scalar(-1));
    const cv::Vec3d origin(0, 0, 0);
    // The corners as plain vectors, in the order the rays try them: the test
    // on matrices allocated its point for every hit, most of the map's time.
    // One thread makes the map in a few tens of milliseconds, where a team as
    // large as the machine competed with the caller's own workers for it.
    QList<Corners> own;
    for (const std::shared_ptr<Triangle> &tri : list) {
        if (tri && tri->vertexA.total() >= 3 && tri->vertexB.total() >= 3 &&
            tri->vertexC.total() >= 3)
            own.append(Corners{tri->id, vectorOf(tri->vertexA), vectorOf(tri->vertexB),
                               vectorOf(tri->vertexC)});
    }
    for (int r = 0; r < rows; ++r) {
        // Angles are taken at pixel centres: with 180 rows, row 0 looks 0.5 degrees off the zenith
        // and row 89 at 89.5. No ray then runs exactly along the pole, where all columns would
        // coincide.
        const double theta = (r + 0.5) * CV_PI / rows;
        int *row = image.ptr<int>(r);
        for (int c = 0; c < cols; ++c) {
            const double phi = (c + 0.5) * 2.0 * CV_PI / cols;
            const cv::Vec3d dir(std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta),
                                std::cos(theta));
            // The first hit in the present order of own ends the search; the distance is computed
            // but not compared.
            for (int k = 0; k < own.size(); ++k) {
                const Corners &tri = own.at(k);
                double distance = 0;
                if (!cv::rayHitsTriangle(tri.a, tri.b, tri.c, origin, dir, distance))
                    continue;
                // Stored before the move below, since tri refers to an element of the list being
                // reordered.
                row[c] = tri.id;
                // Neighbouring rays mostly hit the same triangle: try it first next time.
                if (k > 0)
                    own.move(k, 0);
                break;
            }
        }
    }
    return image;
}
