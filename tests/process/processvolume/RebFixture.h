/*
 * Builds small meshes with known volumes and reads a written data file back into numbers. The mesh
 * helpers stack up from a point to a triangle to an element, which a section can then adopt. The
 * parser splits the bytes into lines, checks each by its two-digit record type and gathers points
 * and triangles; it notes bad lines and goes on. The volume is then computed from these records,
 * so callers should check for problems first.
 */
#pragma once

#include "elements/ElementBaseSection.h"
#include "elements/ElementMesh.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <memory>

// Small meshes and an independent reader of the volume data file: it knows
// the record layout from the column tables alone, not from the writer.
namespace rebtest {

inline cv::Mat_<double> at(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

inline std::shared_ptr<Triangle> corners(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                                         const cv::Mat_<double> &c)
{
    auto t = std::make_shared<Triangle>();
    t->vertexA = a;
    t->vertexB = b;
    t->vertexC = c;
    return t;
}

// Puts everything into one part: the four lists run in parallel with one entry each. Triangles
// hold their own corners, not indices into the vertices.
inline std::shared_ptr<ElementMesh> meshElement(QList<std::shared_ptr<Triangle>> triangles,
                                                QList<cv::Mat> vertices)
{
    auto mesh = std::make_shared<Mesh>();
    mesh->triangles.append(triangles);
    mesh->vertices.append(vertices);
    mesh->tileX.append(0);
    mesh->tileY.append(0);
    auto e = std::make_shared<ElementMesh>();
    e->setMesh(mesh);
    return e;
}

// Square of side 2 s from (x0, y0) on the ground z0 with its apex h above
// the centre: 4 triangles, 5 vertices, volume (2 s)^2 h / 3 above the ground.
inline std::shared_ptr<ElementMesh> pyramid(double x0, double y0, double s, double z0, double h)
{
    // The apex goes last in the vertex list, at index 4, where a writer test looks for it.
    cv::Mat_<double> a = at(x0, y0, z0), b = at(x0 + 2 * s, y0, z0),
                     c = at(x0 + 2 * s, y0 + 2 * s, z0), d = at(x0, y0 + 2 * s, z0),
                     top = at(x0 + s, y0 + s, z0 + h);
    return meshElement(
        {corners(a, b, top), corners(b, c, top), corners(c, d, top), corners(d, a, top)},
        {a, b, c, d, top});
}

// A flat square of side w at height z: 2 triangles, 4 vertices.
inline std::shared_ptr<ElementMesh> flat(double x0, double y0, double w, double z)
{
    cv::Mat_<double> a = at(x0, y0, z), b = at(x0 + w, y0, z), c = at(x0 + w, y0 + w, z),
                     d = at(x0, y0 + w, z);
    return meshElement({corners(a, b, c), corners(a, c, d)}, {a, b, c, d});
}

// The section the writer takes the tile resolution from.
inline std::shared_ptr<ElementBaseSection> sectionFor(const std::shared_ptr<ElementMesh> &mesh,
                                                      double tileRes)
{
    auto section = std::make_shared<ElementBaseSection>();
    section->setTileRes(tileRes);
    section->addChild(mesh);
    return section;
}

struct RebFile
{
    bool crlfOnly = true; // every line ends CR LF, no bare LF or CR
    bool asciiOnly = true;
    QList<QByteArray> lines; // without their CR LF
    double kobh = 0;
    // Keyed by point number, so a repeated number overwrites the earlier point and shows up as a
    // smaller size.
    QMap<int, std::array<double, 3>> points;
    // Triangles by surface id: point numbers and the triangle number.
    QMap<QByteArray, QList<std::array<int, 4>>> triangles;
    QList<QByteArray> problems;
};

// Columns count from 1 and include both ends: 24 to 30 becomes mid(23, 7). A blank field, or one
// past the end of a short line, clears ok and yields 0.
inline int columnsInt(const QByteArray &line, int first, int last, bool *ok)
{
    return line.mid(first - 1, last - first + 1).trimmed().toInt(ok);
}

// QByteArray converts with a decimal point whatever the locale, so a comma clears ok.
inline double columnsDouble(const QByteArray &line, int first, int last, bool *ok)
{
    return line.mid(first - 1, last - first + 1).trimmed().toDouble(ok);
}

inline RebFile parseReb(const QByteArray &bytes)
{
    RebFile f;
    for (char ch : bytes)
        f.asciiOnly = f.asciiOnly && static_cast<unsigned char>(ch) < 128;
    int start = 0;
    while (start < bytes.size()) {
        const int lf = bytes.indexOf('\n', start);
        if (lf < 0) {
            f.crlfOnly = false;
            f.lines << bytes.mid(start);
            break;
        }
        // An empty line is caught first; otherwise the byte before the LF would belong to the
        // previous line or lie before the start.
        if (lf == start || bytes.at(lf - 1) != '\r')
            f.crlfOnly = false;
        QByteArray line = bytes.mid(start, lf - start);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\r'))
            f.crlfOnly = false;
        f.lines << line;
        start = lf + 1;
    }
    auto problem = [&f](const QByteArray &line) { f.problems << line; };
    for (int i = 0; i < f.lines.size(); ++i) {
        const QByteArray &l = f.lines.at(i);
        const QByteArray type = l.left(2);
        bool ok = true;
        if (type == "00") {
            if (l.size() != 45 || l.mid(10, 6) != "22.013")
                problem(l);
        } else if (type == "57") {
            f.kobh = columnsDouble(l, 11, 20, &ok);
            if (l.size() != 40 || !ok)
                problem(l);
        } else if (type == "59") {
            if (l.size() != 80 || l.mid(40, 2) != "10" || l.mid(50, 2) != "20")
                problem(l);
        } else if (type == "58") {
            bool a = false, b = false, c = false, n = false;
            // The triangle number goes last in the array, though it stands before the point
            // numbers in the line.
            const std::array<int, 4> t = {columnsInt(l, 24, 30, &a), columnsInt(l, 34, 40, &b),
                                          columnsInt(l, 44, 50, &c), columnsInt(l, 17, 20, &n)};
            if (l.size() != 80 || !(a && b && c && n) || l.mid(2, 5).trimmed().size() != 0)
                problem(l);
            f.triangles[l.mid(7, 2)] << t;
        } else if (type == "45") {
            // Points come two to a line of 80. With an odd count the last one stands alone in a
            // line of 42, allowed only directly before the closing 99 record.
            const bool two = l.size() == 80;
            if (!two && !(l.size() == 42 && i + 2 == f.lines.size()))
                problem(l);
            for (int k = 0; k < (two ? 2 : 1); ++k) {
                // The second point repeats the layout 40 columns on, so its number is in columns
                // 43 to 49.
                const int o = 40 * k;
                bool n = false, x = false, y = false, z = false;
                const int number = columnsInt(l, o + 3, o + 9, &n);
                f.points[number] = {columnsDouble(l, o + 11, o + 20, &x),
                                    columnsDouble(l, o + 21, o + 30, &y),
                                    columnsDouble(l, o + 31, o + 40, &z)};
                if (!(n && x && y && z))
                    problem(l);
            }
        } else if (!(type == "99" && l.size() == 2 && i + 1 == f.lines.size())) {
            // Also catches empty lines, unknown types and a 99 that is not the last line.
            problem(l);
        }
    }
    return f;
}

// Surface 10 minus surface 20 above the file's KOBH, from its records alone.
inline double volumeOf(const RebFile &f)
{
    auto surface = [&f](const QByteArray &id) {
        double v = 0;
        // A point missing from the file would count as (0, 0, 0) here without notice.
        for (const auto &t : f.triangles.value(id)) {
            const auto &a = f.points.value(t[0]), &b = f.points.value(t[1]),
                       &c = f.points.value(t[2]);
            // The absolute value makes the winding irrelevant. One side of the test heap has area
            // 4 and mean height 10.967, so above KOBH 10 it gives 3.867; four sides make 15.467,
            // less 3.2 for the floor leaves 12.267.
            const double area =
                std::abs((c[1] - b[1]) * a[0] + (a[1] - c[1]) * b[0] + (b[1] - a[1]) * c[0]) / 2;
            v += area * ((a[2] + b[2] + c[2]) / 3 - f.kobh);
        }
        return v;
    };
    return surface("10") - surface("20");
}

} // namespace rebtest
