/*
 * Cuts a polygon into triangles one corner at a time, then joins the triangles to each other.
 * compute resets the lists and lets earClipping fill them with vertices and still unlinked
 * triangles, while isEar judges the corners of the shrinking outline. Afterwards compute fills the
 * neighbour slots by comparing triangles in pairs, which works because corners at the same outline
 * point share one matrix buffer.
 */
#include "PolygonMesher.h"

#include "foundation/cputimer.h"
#include "geometry/Triangle.h"

#include <QDebug>
#include <QLineF>

#include <algorithm>
#include <cmath>

namespace {

// Straight corners (179.9999 degrees and more) are never clipped.
const double kStraightAngle = 3.1415909082605413;

} // namespace

PolygonMesher::PolygonMesher() = default;

PolygonMesher::~PolygonMesher() = default;

bool PolygonMesher::compute()
{
    if (meshPolygon.size() <= 3)
        return false;
    vertexList.clear();
    triangleList.clear();
    vertexList.reserve(meshPolygon.size() - 1);
    triangleList.reserve(meshPolygon.size() - 1);
    if (!earClipping(meshPolygon)) {
        qDebug() << "Ear Clipping failed";
        return false;
    }
    for (int i = 0; i < triangleList.size(); ++i) {
        std::shared_ptr<Triangle> &t = triangleList[i];
        for (int k = 0; k < triangleList.size(); ++k) {
            if (k == i)
                continue;
            if (t->neighbor1 && t->neighbor2 && t->neighbor3)
                break;
            std::shared_ptr<Triangle> &o = triangleList[k];
            if (o->neighbor1 && o->neighbor2 && o->neighbor3)
                continue;
            int mine = 0, theirs = 0;
            // The edge numbers run from 1 to 3 and pick the slot on each side. Both sides are set
            // at once; if the pair comes up again with the roles swapped, the same links are
            // written.
            if (!t->getSharedEdge(o, &mine, &theirs))
                continue;
            std::shared_ptr<Triangle> *slotsT[3] = {&t->neighbor1, &t->neighbor2, &t->neighbor3};
            std::shared_ptr<Triangle> *slotsO[3] = {&o->neighbor1, &o->neighbor2, &o->neighbor3};
            *slotsT[mine - 1] = o;
            *slotsO[theirs - 1] = t;
        }
    }
    return true;
}

// The polygon is taken by value because clipping uses it up; meshPolygon stays as it was.
bool PolygonMesher::earClipping(QPolygonF polygon)
{
    TicTocHelper timer(QStringLiteral("Ear elimination"));
    if (polygon.size() > 1 && polygon.first() == polygon.last())
        polygon.removeLast();
    // work runs parallel to polygon: an index names the same corner in both, so a removal must be
    // made in both. Its entries share their buffers with vertexList.
    QList<cv::Mat_<double>> work;
    for (const QPointF &p : std::as_const(polygon)) {
        cv::Mat_<double> v(4, 1);
        v(0) = p.x();
        v(1) = p.y();
        v(2) = 0.0;
        v(3) = 1.0;
        work.append(v);
        vertexList.append(v);
    }
    auto makeTri = [this](const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                          const cv::Mat_<double> &c) {
        auto t = std::make_shared<Triangle>();
        t->vertexA = a;
        t->vertexB = b;
        t->vertexC = c;
        triangleList.append(t);
    };
    while (polygon.size() > 3) {
        const int n = int(polygon.size());
        QVector<bool> ear(n);
        int first = n;
        bool all = true;
        for (int i = 0; i < n; ++i) {
            ear[i] = isEar(i, polygon);
            if (ear[i] && first == n)
                first = i;
            all = all && ear[i];
        }
        if (first == n) {
            // Self-intersecting or degenerate outline: nothing can be cut.
            qDebug() << "Remaining Points is not 3, can not be";
            return false;
        }
        // Take the last ear of the run that starts at first: flags 1, 1, 0, 1 give corner 1. If
        // all corners are ears that walk would never end, so first itself is cut; a square gives
        // (3, 0, 1) and then (1, 2, 3).
        int c = first;
        if (!all) {
            while (ear[(c + 1) % n])
                c = (c + 1) % n;
        }
        const int prev = c == 0 ? n - 1 : c - 1;
        const int next = c == n - 1 ? 0 : c + 1;
        makeTri(work[prev], work[c], work[next]);
        polygon.removeAt(c);
        work.removeAt(c);
    }
    if (polygon.size() == 3) {
        makeTri(work[0], work[1], work[2]);
        const QRectF box = triangleList.last()->getBoundingRect();
        if (box.width() == 0 || box.height() == 0)
            qDebug() << "ERROR: Insert Tri with size 0";
        return true;
    }
    qDebug() << "Remaining Points is not 3, can not be";
    return false;
}

bool PolygonMesher::isEar(int index, QPolygonF &polygon)
{
    const int n = int(polygon.size());
    if (n < 3)
        return false;
    const int c = ((index % n) + n) % n;
    const int prev = c == 0 ? n - 1 : c - 1;
    const int next = c == n - 1 ? 0 : c + 1;
    const QPointF pc = polygon[c], pp = polygon[prev], pn = polygon[next];
    const QPointF u = pn - pc, v = pp - pc;
    const double lu = std::hypot(u.x(), u.y()), lv = std::hypot(v.x(), v.y());
    double angle = 0.0;
    // acos yields 0 to pi, so a reflex corner is not recognised here; that is left to the midpoint
    // and crossing tests below. The clamp keeps rounding from pushing the cosine beyond 1, where
    // acos gives NaN.
    if (lu > 0 && lv > 0)
        angle = std::acos(std::clamp((u.x() * v.x() + u.y() * v.y()) / (lu * lv), -1.0, 1.0));
    if (std::abs(angle) >= kStraightAngle)
        return false;
    const QLineF diagonal(pp, pn);
    if (!polygon.containsPoint(diagonal.center(), Qt::OddEvenFill))
        return false;
    // The edges that end at pp or pn touch the diagonal there, which is allowed; a hit elsewhere
    // means the outline meets the diagonal.
    for (int i = 0; i < n; ++i) {
        const QLineF edge(polygon[i], polygon[(i + 1) % n]);
        QPointF hit;
        if (diagonal.intersects(edge, &hit) == QLineF::BoundedIntersection && hit != pp &&
            hit != pn)
            return false;
    }
    return true;
}
