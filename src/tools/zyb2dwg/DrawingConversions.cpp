#include "DrawingConversions.h"

#include "DxfReader.h"
#include "DxfWriter.h"

#include "elements/ElementAngle.h"
#include "elements/ElementArea.h"
#include "elements/ElementDist.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMesh.h"
#include "elements/ElementText.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Curve.h"
#include "geometry/Mesh.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QSaveFile>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

// Blocks inside blocks deeper than this are taken for a loop.
constexpr int kMaxBlockDepth = 16;
// Entities the inserts of blocks may add to those the file stores: a few
// kilobytes of nested blocks expand to millions, each an element record of
// its own, so such a drawing is refused before anything is written. A
// drawing may add this many, or this many per entity it stores (a symbol
// library inserted a thousand times stores the thousand inserts); the
// file's own entities are bounded by its size.
constexpr qint64 kMinInsertedEntities = 100000;
constexpr qint64 kInsertedPerStoredEntity = 64;
// Kinds of entities left out that are named one by one; a drawing full of
// made-up kinds counts the rest together, so its report stays short.
constexpr int kMaxLeftOutKinds = 32;
// Text height of exported annotations, in metres.
constexpr double kTextHeightMetres = 0.25;

// ------------------------------------------------------------------ import

// p' = R · p + t, as rows of a 3 x 4 matrix.
struct Placement
{
    double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};

    DxfPoint apply(double x, double y, double z) const
    {
        return {m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3],
                m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3],
                m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3]};
    }
    Placement then(const Placement &inner) const
    {
        Placement r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) {
                double v = j == 3 ? m[i][3] : 0.0;
                for (int k = 0; k < 3; ++k)
                    v += m[i][k] * inner.m[k][j];
                r.m[i][j] = v;
            }
        return r;
    }
    // A direction (no position) placed: the turn and scale alone.
    DxfPoint direction(double x, double y, double z) const
    {
        return {m[0][0] * x + m[0][1] * y + m[0][2] * z, m[1][0] * x + m[1][1] * y + m[1][2] * z,
                m[2][0] * x + m[2][1] * y + m[2][2] * z};
    }
    // The direction of angle a in the placed plane, as an angle in x and y:
    // a mirrored placement turns the other way.
    double angleOf(double a) const
    {
        const double x = std::cos(a), y = std::sin(a);
        return std::atan2(m[1][0] * x + m[1][1] * y, m[0][0] * x + m[0][1] * y);
    }
};

// The kind of an entity as the report names it: entity names are capitals,
// digits and underscores; anything else the file calls a kind is not echoed.
QString entityKind(const QByteArray &raw)
{
    const QByteArray kind = raw.trimmed();
    const bool plain =
        !kind.isEmpty() && kind.size() <= 32 && std::all_of(kind.begin(), kind.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    return plain ? QString::fromLatin1(kind) : QStringLiteral("unnamed");
}

// "2 HATCH, 1 SPLINE"
QString leftOutText(const QMap<QString, int> &leftOut)
{
    QStringList parts;
    for (auto it = leftOut.cbegin(); it != leftOut.cend(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    return parts.join(QLatin1String(", "));
}

cv::Mat homPoint(const DxfPoint &p)
{
    return (cv::Mat_<double>(4, 1) << p.x, p.y, p.z, 1.0);
}

// The drawing's object coordinate system of an entity with extrusion
// direction n (groups 210, 220, 230): the format's arbitrary axis rule. A
// mirrored shape is drawn with n = (0, 0, -1) and comes in mirrored.
Placement objectAxes(const DxfEntity &e)
{
    Placement p;
    double n[3] = {e.number(210, 0.0), e.number(220, 0.0), e.number(230, 1.0)};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(len > 0.0) || (n[0] == 0.0 && n[1] == 0.0 && n[2] > 0.0))
        return p;
    for (double &v : n)
        v /= len;
    const auto cross = [](const double a[3], const double b[3], double out[3]) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
        const double l = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
        for (int i = 0; i < 3; ++i)
            out[i] /= l;
    };
    const double wy[3] = {0, 1, 0}, wz[3] = {0, 0, 1};
    double ax[3], ay[3];
    cross(std::abs(n[0]) < 1.0 / 64 && std::abs(n[1]) < 1.0 / 64 ? wy : wz, n, ax);
    cross(n, ax, ay);
    for (int i = 0; i < 3; ++i) {
        p.m[i][0] = ax[i];
        p.m[i][1] = ay[i];
        p.m[i][2] = n[i];
    }
    return p;
}

// Arcs come in as chords that stay within this distance of the arc, in
// metres: survey drawings hold road and boundary arcs of hundreds of metres,
// which steps of a fixed angle would cut decimetres inside.
constexpr double kArcToleranceMetres = 0.01;
// Small arcs are cut in steps of at most this angle all the same, as they
// always were.
constexpr double kMaxArcStepDegrees = 5.0;
// No arc takes more chords than this: an arc of a continent's radius in a
// few bytes of a drawing would otherwise become millions of points. Nor do
// a drawing's arcs take more points than this beyond what steps of
// kMaxArcStepDegrees give: the arcs after those take such steps, as arcs
// always did. Arcs cut coarser for either bound are said.
constexpr int kMaxArcSteps = 4096;
constexpr qint64 kMaxFinerArcPoints = 2000000;

// How an arc is cut: the number of chords, how many of them the tolerance
// added to the steps of kMaxArcStepDegrees, how far the chords come inside
// the arc (in the arc's own units), and whether a bound cut it coarser than
// the tolerance.
struct ArcCut
{
    int steps = 1;
    int finer = 0;
    double sagitta = 0.0;
    bool bounded = false;
};

// The chords for an arc of radius r over angle (radians, either sign):
// each within tolerance of the arc (same unit as r) and no wider than
// kMaxArcStepDegrees, at most kMaxArcSteps of them and at most finerLeft
// more than the steps of that angle.
ArcCut cutArc(double r, double angle, double tolerance, qint64 finerLeft)
{
    const double coarse = qDegreesToRadians(kMaxArcStepDegrees);
    double step = coarse;
    // A chord of angle t lies r (1 - cos(t / 2)) = 2 r sin^2(t / 4) inside
    // the arc; the sine form keeps its precision where tolerance / r is tiny.
    if (tolerance > 0.0 && tolerance < 2.0 * r)
        step = std::min(step, 4.0 * std::asin(std::sqrt(tolerance / (2.0 * r))));
    ArcCut cut;
    const double least = std::max(2.0, std::ceil(std::abs(angle) / coarse));
    const double wanted = std::max(least, std::ceil(std::abs(angle) / step));
    const double bound = std::max(
        least, std::min<double>(kMaxArcSteps, least + double(std::max<qint64>(0, finerLeft))));
    cut.steps = int(std::min(wanted, bound));
    cut.finer = cut.steps - int(least);
    cut.bounded = wanted > bound;
    const double half = std::sin(std::abs(angle) / (4.0 * cut.steps));
    cut.sagitta = 2.0 * r * half * half;
    return cut;
}

// The points of an arc from a to b whose bulge is the tangent of a quarter of
// its included angle (positive: counter-clockwise), b excluded; a straight
// segment gives a alone. Its chords stay within tolerance (in the units of a
// and b) of the arc as far as cutArc allows; cut says how it was cut.
QVector<DxfPoint> arcPoints(const DxfPoint &a, const DxfPoint &b, double bulge, double tolerance,
                            qint64 finerLeft, ArcCut &cut)
{
    QVector<DxfPoint> out{a};
    cut = ArcCut();
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double chord = std::hypot(dx, dy);
    // Beyond these bounds the arc is a full circle through two points that
    // coincide, or its centre is beyond the reach of a double.
    if (!(std::abs(bulge) > 1e-12) || !(std::abs(bulge) < 1e6) || !(chord > 0.0))
        return out;
    const double angle = 4.0 * std::atan(bulge);
    // The centre lies on the chord's normal, to the left for a positive bulge.
    const double h = chord * (1.0 - bulge * bulge) / (4.0 * bulge);
    const double cx = (a.x + b.x) / 2 - dy / chord * h, cy = (a.y + b.y) / 2 + dx / chord * h;
    const double r = std::hypot(a.x - cx, a.y - cy);
    const double start = std::atan2(a.y - cy, a.x - cx);
    cut = cutArc(r, angle, tolerance, finerLeft);
    out.reserve(cut.steps);
    for (int k = 1; k < cut.steps; ++k) {
        const double t = double(k) / cut.steps;
        const double phi = start + angle * t;
        out << DxfPoint{cx + r * std::cos(phi), cy + r * std::sin(phi), a.z + (b.z - a.z) * t};
    }
    return out;
}

// The vertices of a light polyline with their bulges, as the groups come:
// a vertex starts at its 10 and takes the 20 and 42 that follow it.
struct BulgedVertex
{
    double x = 0, y = 0, bulge = 0;
};

QVector<BulgedVertex> lightVertices(const DxfEntity &e)
{
    QVector<BulgedVertex> out;
    double v = 0;
    for (const auto &g : e.groups) {
        if (g.first == 10) {
            out.append(BulgedVertex());
        } else if (out.isEmpty() || (g.first != 20 && g.first != 42)) {
            continue;
        }
        bool ok = false;
        v = g.second.trimmed().toDouble(&ok);
        if (!ok)
            continue;
        if (g.first == 10)
            out.last().x = v;
        else if (g.first == 20)
            out.last().y = v;
        else
            out.last().bulge = v;
    }
    return out;
}

// A text as it reads: the special characters of the drawing's "%%" codes, and
// for multi-line texts without their formatting codes.
QString plainText(QString t, bool multiLine)
{
    QString out;
    for (int i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c == QLatin1Char('%') && t.midRef(i, 2) == QLatin1String("%%") && i + 2 < t.size()) {
            const QChar k = t.at(i + 2).toLower();
            if (k == QLatin1Char('d')) {
                out += QChar(0x00B0);
            } else if (k == QLatin1Char('p')) {
                out += QChar(0x00B1);
            } else if (k == QLatin1Char('c')) {
                out += QChar(0x2300);
            } else if (k == QLatin1Char('%')) {
                out += QLatin1Char('%');
            } else if (k == QLatin1Char('u') || k == QLatin1Char('o') || k == QLatin1Char('k')) {
                // Underline, overline, strike-through: a style, not a character.
            } else if (k.isDigit()) {
                int j = i + 2, code = 0;
                while (j < t.size() && j < i + 5 && t.at(j).isDigit())
                    code = code * 10 + t.at(j++).digitValue();
                out += QChar(ushort(code));
                i = j - 1;
                continue;
            } else {
                out += QStringLiteral("%%");
                i += 1;
                continue;
            }
            i += 2;
            continue;
        }
        if (!multiLine) {
            out += c;
            continue;
        }
        if (c == QLatin1Char('{') || c == QLatin1Char('}'))
            continue;
        if (c != QLatin1Char('\\') || i + 1 >= t.size()) {
            out += c;
            continue;
        }
        const QChar k = t.at(++i);
        switch (k.unicode()) {
        case 'P':
        case 'N':
        case 'X':
            out += QLatin1Char('\n');
            break;
        case '~':
            out += QChar(0x00A0);
            break;
        case '\\':
        case '{':
        case '}':
            out += k;
            break;
        case 'L':
        case 'l':
        case 'O':
        case 'o':
        case 'K':
        case 'k':
            break;
        case 'S': {
            // Stacked text "\Snum^den;", "\Snum/den;" or "\Snum#den;".
            const int end = t.indexOf(QLatin1Char(';'), i + 1);
            QString stack = t.mid(i + 1, end < 0 ? -1 : end - i - 1);
            stack.replace(QLatin1Char('^'), QLatin1Char('/'))
                .replace(QLatin1Char('#'), QLatin1Char('/'));
            out += stack;
            i = end < 0 ? t.size() : end;
            break;
        }
        case 'f':
        case 'F':
        case 'H':
        case 'W':
        case 'Q':
        case 'T':
        case 'A':
        case 'C':
        case 'c':
        case 'p': {
            // Font, height, width, slant, tracking, alignment, colour and
            // paragraph settings run to their semicolon.
            const int end = t.indexOf(QLatin1Char(';'), i + 1);
            i = end < 0 ? t.size() : end;
            break;
        }
        default:
            out += QLatin1Char('\\');
            out += k;
            break;
        }
    }
    return out;
}

// Why the drawing's coordinates are taken as metres though it does not say
// so; empty when its unit is one of the format's.
QString unitAssumption(const DxfDrawing &drawing)
{
    if (dxfUnitInMetres(drawing.insUnits) > 0)
        return QString();
    if (drawing.insUnitsText.isEmpty())
        return QStringLiteral("the drawing names no unit ($INSUNITS is absent); its coordinates "
                              "are taken as metres");
    if (drawing.insUnits == 0)
        return QStringLiteral("the drawing's unit is unspecified ($INSUNITS 0); its coordinates "
                              "are taken as metres");
    return QStringLiteral("the drawing's unit code $INSUNITS \"%1\" is unknown; its coordinates "
                          "are taken as metres")
        .arg(QString::fromLatin1(drawing.insUnitsText.left(40)));
}

class Importer
{
public:
    Importer(const DxfDrawing &drawing, QDataStream &stream) : drawing(drawing), stream(stream)
    {
        const double metres = dxfUnitInMetres(drawing.insUnits);
        Placement scale;
        if (metres > 0)
            for (int i = 0; i < 3; ++i)
                scale.m[i][i] = metres;
        world = scale;
    }

    bool run(QString &error)
    {
        QHash<QByteArray, qint64> counted;
        const qint64 total = expansion(drawing.entities, 0, counted, error);
        if (total < 0)
            return false;
        qint64 stored = drawing.entities.size();
        for (const DxfBlock &block : drawing.blocks)
            stored += block.entities.size();
        const qint64 inserted = std::max(kMinInsertedEntities, kInsertedPerStoredEntity * stored);
        if (total > drawing.entities.size() + inserted) {
            error = QStringLiteral("the drawing's blocks expand to %1 entities, more than the %2 "
                                   "that inserts may add to the %3 of the file; nothing is read")
                        .arg(total >= kCountCap ? QStringLiteral("more than %1").arg(kCountCap)
                                                : QString::number(total))
                        .arg(inserted)
                        .arg(drawing.entities.size());
            return false;
        }
        if (!entities(drawing.entities, world, 0, error))
            return false;
        if (mesh && !mesh->triangles.first().isEmpty()) {
            auto element = std::make_shared<ElementMesh>();
            element->setMesh(mesh);
            if (!write(*element, error))
                return false;
        }
        return true;
    }

    int records = 0;

private:
    bool write(Element &e, QString &error)
    {
        if (e.toDataStream(stream) < 0 || stream.status() != QDataStream::Ok) {
            error = QStringLiteral("cannot write the element file");
            return false;
        }
        ++records;
        return true;
    }

    std::shared_ptr<ElementVecPoint> vecPoint(const DxfPoint &p)
    {
        auto point = std::make_shared<ElementVecPoint>();
        point->setPosition(homPoint(p));
        point->setID(++pointIds);
        return point;
    }

    // Columns (70) or rows (71) of an array insert; 1 for a plain insert.
    static int arrayCount(const DxfEntity &e, int code)
    {
        const double n = e.number(code, 1.0);
        return n >= 1.0 ? int(std::min(n, 32767.0)) : 1;
    }

    // Counts stop growing here: nested blocks multiply beyond any integer.
    static constexpr qint64 kCountCap = qint64(1) << 50;

    // The entities that expanding list visits, inserts and what they bring
    // in; -1 with error set for blocks nested too deep (or in a loop). Each
    // block is counted once, so the count costs what the file holds.
    qint64 expansion(const QVector<DxfEntity> &list, int depth, QHash<QByteArray, qint64> &counted,
                     QString &error) const
    {
        qint64 n = 0;
        for (const DxfEntity &e : list) {
            n = std::min(kCountCap, n + 1);
            if (e.kind != "INSERT" && e.kind != "MINSERT")
                continue;
            const QByteArray name = e.value(2);
            const auto block = drawing.blocks.constFind(name);
            if (block == drawing.blocks.constEnd())
                continue;
            if (depth >= kMaxBlockDepth) {
                error = QStringLiteral("blocks nested deeper than %1").arg(kMaxBlockDepth);
                return -1;
            }
            auto known = counted.constFind(name);
            qint64 inner = 0;
            if (known != counted.constEnd()) {
                inner = *known;
            } else {
                inner = expansion(block->entities, depth + 1, counted, error);
                if (inner < 0)
                    return -1;
                counted.insert(name, inner);
            }
            const qint64 copies = qint64(arrayCount(e, 70)) * arrayCount(e, 71);
            n = inner > 0 && copies > (kCountCap - n) / inner ? kCountCap : n + inner * copies;
        }
        return n;
    }

    bool entities(const QVector<DxfEntity> &list, const Placement &at, int depth, QString &error)
    {
        for (const DxfEntity &e : list) {
            if (!entity(e, at, depth, error))
                return false;
        }
        return true;
    }

    DxfPoint at3(const DxfEntity &e, const Placement &at, int code) const
    {
        return at.apply(e.number(code), e.number(code + 10), e.number(code + 20));
    }

    bool entity(const DxfEntity &e, const Placement &at, int depth, QString &error)
    {
        // The sheets of paper space (frames, title blocks) are no part of the
        // model.
        if (e.number(67) == 1.0) {
            leaveOut(entityKind(e.kind) + QStringLiteral(" (paper space)"));
            return true;
        }
        const QString layer = drawing.text(e.value(8));
        // Planar entities keep their coordinates in the object coordinate
        // system of their extrusion direction.
        const Placement object = at.then(objectAxes(e));
        if (e.kind == "LINE") {
            // Points become children only of an element held by a shared pointer.
            auto line = std::make_shared<ElementVecLine>();
            line->setLayerName(layer);
            line->addChild(vecPoint(at3(e, at, 10)));
            line->addChild(vecPoint(at3(e, at, 11)));
            const bool ok = write(*line, error);
            line->clearLinks();
            return ok;
        }
        if (e.kind == "POINT") {
            ElementHeightPoint point;
            // The desktop's coordinate import takes a drawing's points from
            // their origin, the annotation import from their position.
            const cv::Mat position = homPoint(at3(e, at, 10));
            point.setPoint3d(position);
            point.setOrigin3d(position.clone());
            point.setNumber(++heightNumbers);
            return write(point, error);
        }
        if (e.kind == "LWPOLYLINE") {
            const double z = e.number(38);
            QVector<BulgedVertex> list = lightVertices(e);
            const bool closed = int(e.number(70)) & 1;
            return bulgedCurve(layer, list, z, closed, object, error);
        }
        if (e.kind == "POLYLINE") {
            const int flags = int(e.number(70));
            if (flags & (16 | 64)) {
                leaveOut(QStringLiteral("POLYLINE (mesh)"));
                return true;
            }
            // A spline-fit polyline keeps the frame it was fitted to as
            // vertices of its own (flag 16); the line runs through the fit
            // vertices alone.
            QVector<const DxfEntity *> drawn;
            for (const DxfEntity &v : e.vertices)
                if (!(int(v.number(70)) & 16))
                    drawn << &v;
            if (drawn.size() < 2 && drawn.size() < e.vertices.size()) {
                leaveOut(QStringLiteral("POLYLINE (spline frame without its fit)"));
                return true;
            }
            if (!(flags & 8)) {
                // A 2D polyline: its vertices lie in the object coordinate
                // system at the polyline's elevation, and may bulge.
                QVector<BulgedVertex> list;
                for (const DxfEntity *v : drawn)
                    list << BulgedVertex{v->number(10), v->number(20), v->number(42)};
                return bulgedCurve(layer, list, e.number(30), flags & 1, object, error);
            }
            QVector<DxfPoint> points;
            for (const DxfEntity *v : drawn)
                points << at3(*v, at, 10);
            return curve(layer, points, flags & 1, error);
        }
        if (e.kind == "TEXT" || e.kind == "MTEXT") {
            QByteArray raw;
            // MTEXT keeps text beyond 250 characters in code 3 chunks before code 1.
            for (const auto &g : e.groups)
                if (g.first == 3)
                    raw += g.second;
            raw += e.value(1);
            const bool multiLine = e.kind == "MTEXT";
            const QString t = plainText(drawing.text(raw), multiLine);
            ElementText text;
            // A TEXT aligned other than left on its baseline (72, 73) stands
            // at its alignment point 11; aligned and fitted texts (72 = 3, 5)
            // begin at 10. A TEXT lies in its object coordinate system, an
            // MTEXT's insertion point in the drawing's.
            const int h = int(e.number(72)), v = int(e.number(73));
            const bool aligned =
                !multiLine && ((h != 0 && h != 3 && h != 5) || v != 0) && !e.value(11).isNull();
            const Placement &frame = multiLine ? at : object;
            const DxfPoint p = at3(e, frame, aligned ? 11 : 10);
            text.setText(t);
            text.setPos(QPointF(p.x, p.y));
            // An MTEXT's direction vector (11, 21, 31) is given in the
            // drawing's coordinates and wins over its rotation 50; a vector
            // without length in x and y says nothing of the angle.
            const DxfPoint along = frame.direction(e.number(11), e.number(21), e.number(31));
            const bool directed =
                multiLine && !e.value(11).isNull() && std::hypot(along.x, along.y) > 0.0;
            text.setAngle(float(directed ? std::atan2(along.y, along.x)
                                         : frame.angleOf(qDegreesToRadians(e.number(50)))));
            return write(text, error);
        }
        if (e.kind == "3DFACE") {
            const DxfPoint a = at3(e, at, 10), b = at3(e, at, 11), c = at3(e, at, 12),
                           d = at3(e, at, 13);
            face(a, b, c);
            if (d.x != c.x || d.y != c.y || d.z != c.z)
                face(a, c, d);
            return true;
        }
        if (e.kind == "INSERT" || e.kind == "MINSERT") {
            const QByteArray name = e.value(2);
            if (!drawing.blocks.contains(name)) {
                leaveOut(QStringLiteral("INSERT (missing block)"));
                return true;
            }
            if (depth >= kMaxBlockDepth) {
                error = QStringLiteral("blocks nested deeper than %1").arg(kMaxBlockDepth);
                return false;
            }
            const DxfBlock &block = drawing.blocks[name];
            const double sx = e.number(41, 1.0), sy = e.number(42, 1.0), sz = e.number(43, 1.0);
            const double r = qDegreesToRadians(e.number(50));
            const double c = std::cos(r), s = std::sin(r);
            Placement local;
            const double rows[3][3] = {{c * sx, -s * sy, 0}, {s * sx, c * sy, 0}, {0, 0, sz}};
            const DxfPoint ins{e.number(10), e.number(20), e.number(30)};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j)
                    local.m[i][j] = rows[i][j];
                local.m[i][3] = (i == 0   ? ins.x
                                 : i == 1 ? ins.y
                                          : ins.z) -
                                (rows[i][0] * block.baseX + rows[i][1] * block.baseY +
                                 rows[i][2] * block.baseZ);
            }
            // An array insert places columns x rows copies, spaced along the
            // insert's turned axes (44 between columns, 45 between rows).
            if (block.entities.isEmpty())
                return true;
            const int columns = arrayCount(e, 70), lines = arrayCount(e, 71);
            const double dc = e.number(44), dr = e.number(45);
            for (int row = 0; row < lines; ++row) {
                for (int col = 0; col < columns; ++col) {
                    Placement copy = local;
                    copy.m[0][3] += c * col * dc - s * row * dr;
                    copy.m[1][3] += s * col * dc + c * row * dr;
                    if (!entities(block.entities, object.then(copy), depth + 1, error))
                        return false;
                }
            }
            return true;
        }
        leaveOut(entityKind(e.kind));
        return true;
    }

    void leaveOut(const QString &kind)
    {
        if (!leftOut.contains(kind) && leftOut.size() >= kMaxLeftOutKinds) {
            ++leftOut[QStringLiteral("other kinds")];
            return;
        }
        ++leftOut[kind];
    }

    // The most a length in the plane of an object coordinate system grows
    // when placed (units, insert scales): the largest singular value of the
    // placement's first two columns.
    static double planeStretch(const Placement &p)
    {
        double xx = 0, xy = 0, yy = 0;
        for (int i = 0; i < 3; ++i) {
            xx += p.m[i][0] * p.m[i][0];
            xy += p.m[i][0] * p.m[i][1];
            yy += p.m[i][1] * p.m[i][1];
        }
        const double mean = (xx + yy) / 2, spread = std::hypot((xx - yy) / 2, xy);
        return std::sqrt(mean + spread);
    }

    // A polyline of the object coordinate system whose bulged segments are
    // arcs: they come in as points along the arc, within the tolerance in
    // metres wherever the placement puts them.
    bool bulgedCurve(const QString &layer, const QVector<BulgedVertex> &list, double z, bool closed,
                     const Placement &object, QString &error)
    {
        const double stretch = planeStretch(object);
        const double tolerance =
            stretch > 0.0 && std::isfinite(stretch) ? kArcToleranceMetres / stretch : 0.0;
        QVector<DxfPoint> points;
        const int n = list.size();
        for (int i = 0; i < n; ++i) {
            const DxfPoint a{list[i].x, list[i].y, z};
            if (i + 1 == n && !closed) {
                points << a;
                break;
            }
            const BulgedVertex &next = list[(i + 1) % n];
            ArcCut cut;
            points << arcPoints(a, DxfPoint{next.x, next.y, z}, list[i].bulge, tolerance,
                                kMaxFinerArcPoints - finerArcPoints, cut);
            finerArcPoints += cut.finer;
            if (cut.bounded && cut.sagitta * stretch > kArcToleranceMetres) {
                ++coarseArcs;
                coarsestArc = std::max(coarsestArc, cut.sagitta * stretch);
            }
        }
        for (DxfPoint &p : points)
            p = object.apply(p.x, p.y, p.z);
        return curve(layer, points, closed, error);
    }

    bool curve(const QString &layer, QVector<DxfPoint> points, bool closed, QString &error)
    {
        if (points.size() < 2)
            return true;
        if (closed)
            points << points.first();
        auto c = std::make_shared<ElementVecCurve>();
        c->setLayerName(layer);
        c->curve = Curve::create(0);
        QList<cv::Mat> controls;
        for (const DxfPoint &p : points) {
            c->addChild(vecPoint(p));
            controls << homPoint(p);
        }
        if (c->curve)
            c->curve->setControlPoints(controls);
        const bool ok = write(*c, error);
        c->clearLinks();
        return ok;
    }

    int vertex(const DxfPoint &p)
    {
        const QByteArray key(reinterpret_cast<const char *>(&p), sizeof p);
        auto it = vertexIndex.constFind(key);
        if (it != vertexIndex.constEnd())
            return *it;
        const int index = mesh->vertices[0].size();
        mesh->vertices[0] << cv::Mat(homPoint(p));
        vertexIndex.insert(key, index);
        return index;
    }

    void face(const DxfPoint &a, const DxfPoint &b, const DxfPoint &c)
    {
        if (!mesh) {
            mesh = std::make_shared<Mesh>();
            mesh->vertices.resize(1);
            mesh->triangles.resize(1);
        }
        auto t = std::make_shared<Triangle>();
        t->indexA = vertex(a);
        t->indexB = vertex(b);
        t->indexC = vertex(c);
        t->vertexA = mesh->vertices[0][t->indexA];
        t->vertexB = mesh->vertices[0][t->indexB];
        t->vertexC = mesh->vertices[0][t->indexC];
        t->id = mesh->triangles[0].size();
        mesh->triangles[0] << t;
    }

    const DxfDrawing &drawing;
    QDataStream &stream;
    Placement world;
    qint64 pointIds = 0;
    qint64 heightNumbers = 0;
    std::shared_ptr<Mesh> mesh;
    QHash<QByteArray, int> vertexIndex;

public:
    // The entities that were not converted, counted per kind.
    QMap<QString, int> leftOut;
    // Arcs that took the most chords an arc takes and still lie farther
    // than the tolerance outside them, and the farthest (metres).
    int coarseArcs = 0;
    double coarsestArc = 0.0;
    // Points the tolerance added to the arcs so far.
    qint64 finerArcPoints = 0;
};

// ------------------------------------------------------------------ export

// The DXF file of an export, or empty with error set: DWG cannot be written.
QString dxfTarget(const ConverterCall &call, QString &error)
{
    QStringList types = call.types;
    if (types.isEmpty())
        types << QFileInfo(call.output).suffix().toUpper();
    if (types.contains(QLatin1String("DWG")) || !types.contains(QLatin1String("DXF"))) {
        error = QStringLiteral("DWG is a closed format and cannot be written here; only DXF is "
                               "available (nothing was written)");
        return QString();
    }
    // A name with the suffix already keeps it as the user typed it.
    if (QFileInfo(call.output).suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) == 0)
        return call.output;
    return ktdefs::changeSuffix(call.output, QStringLiteral("dxf"));
}

// Drawing units per metre of the call's unit, or 0 with error set.
double unitScale(const ConverterCall &call, int &code, QString &error)
{
    code = dxfUnitCode(call.unitName);
    if (code < 0) {
        error = QStringLiteral("unknown unit %1").arg(call.unitName);
        return 0.0;
    }
    return 1.0 / dxfUnitInMetres(code);
}

bool isMotion4(const cv::Mat &m)
{
    return m.rows == 4 && m.cols == 4 && m.channels() == 1;
}

class AnnotationDrawer
{
public:
    AnnotationDrawer(DxfWriter &out, double scale) : out(out), scale(scale) {}

    void draw(const std::shared_ptr<Element> &e)
    {
        inverse = cv::Mat::eye(4, 4, CV_64F);
        const cv::Mat pose = e->getProjectionMatrix();
        if (isMotion4(pose)) {
            cv::Mat p;
            pose.convertTo(p, CV_64F);
            cv::invertMotion(p).convertTo(inverse, CV_64F);
        }
        switch (e->getType()) {
        case ElementType::Dist: {
            auto d = std::static_pointer_cast<ElementDist>(e);
            if (isPoint(d->getStartPoint()) && isPoint(d->getEndPoint()))
                out.addLine(QStringLiteral("Distances"), project(d->getStartPoint()),
                            project(d->getEndPoint()));
            break;
        }
        case ElementType::Area: {
            auto a = std::dynamic_pointer_cast<ElementAreaAdapter>(e);
            QVector<DxfPoint> points;
            for (const cv::Mat &m : a ? a->getPointList() : QList<cv::Mat>())
                if (isPoint(m))
                    points << project(m);
            if (points.size() >= 2)
                out.addPolyline(QStringLiteral("Areas"), points, true);
            break;
        }
        case ElementType::Text: {
            auto t = std::static_pointer_cast<ElementText>(e);
            const DxfPoint p = view(t->getPos());
            out.addText(QStringLiteral("Texts"), p, kTextHeightMetres * scale,
                        qRadiansToDegrees(double(t->getAngle())), t->getText());
            break;
        }
        case ElementType::Angle: {
            auto a = std::static_pointer_cast<ElementAngle>(e);
            const DxfPoint o = view(a->getOriginPoint());
            out.addLine(QStringLiteral("Angles"), o, view(a->getStartPoint()));
            out.addLine(QStringLiteral("Angles"), o, view(a->getEndPoint()));
            break;
        }
        case ElementType::HeightPoint: {
            auto h = std::static_pointer_cast<ElementHeightPoint>(e);
            if (isPoint(h->getPoint3d())) {
                const DxfPoint p = project(h->getPoint3d());
                out.addPoint(QStringLiteral("HeightPoints"), p);
                out.addText(QStringLiteral("HeightPoints"), p, kTextHeightMetres * scale, 0,
                            QString::number(h->getPoint3d().at<double>(2), 'f', 3));
            }
            break;
        }
        case ElementType::VecPoint: {
            auto p = std::static_pointer_cast<ElementVecPoint>(e);
            if (isPoint(p->getPosition()))
                out.addPoint(QStringLiteral("VectorPoints"), project(p->getPosition()));
            break;
        }
        case ElementType::VecLine:
        case ElementType::VecCurve: {
            QVector<DxfPoint> points;
            for (const auto &c : e->getChildren(ElementType::VecPoint, false)) {
                auto p = std::static_pointer_cast<ElementVecPoint>(c);
                if (isPoint(p->getPosition()))
                    points << project(p->getPosition());
            }
            const QString layer =
                e->getType() == ElementType::VecLine
                    ? std::static_pointer_cast<ElementVecLine>(e)->getLayerName()
                    : std::static_pointer_cast<ElementVecCurve>(e)->getLayerName();
            if (points.size() == 2)
                out.addLine(layer, points[0], points[1]);
            else if (points.size() > 2)
                out.addPolyline(layer, points, false);
            break;
        }
        case ElementType::VectorizerGroup:
            for (const auto &c : e->getChildList())
                draw(c);
            break;
        default:
            break;
        }
    }

private:
    static bool isPoint(const cv::Mat &m)
    {
        return m.total() >= 2 && (m.cols == 1 || m.rows == 1) && m.channels() == 1;
    }
    // A point of project coordinates in metres, as drawing coordinates.
    DxfPoint project(const cv::Mat &m) const
    {
        cv::Mat d;
        m.reshape(1, int(m.total())).convertTo(d, CV_64F);
        const double z = d.rows > 2 ? d.at<double>(2) : 0.0;
        return {d.at<double>(0) * scale, d.at<double>(1) * scale, z * scale};
    }
    // A point of the element's view, taken back into project coordinates.
    DxfPoint view(const QPointF &p) const
    {
        const cv::Mat h = (cv::Mat_<double>(4, 1) << p.x(), p.y(), 0.0, 1.0);
        return project(cv::Mat(inverse * h));
    }

    DxfWriter &out;
    double scale;
    cv::Mat inverse;
};

DxfPoint cornerAt(const QByteArray &bytes, int offset)
{
    double v[3];
    std::memcpy(v, bytes.constData() + offset, sizeof v);
    return {v[0], v[1], v[2]};
}

DxfPoint minus(const DxfPoint &a, const DxfPoint &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

double length(const DxfPoint &p)
{
    return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
}

} // namespace

int importDrawing(const ConverterCall &call, QString &error)
{
    if (call.output != QLatin1String("ktp")) {
        error =
            QStringLiteral("an import writes element records (-o ktp), not %1").arg(call.output);
        return 0;
    }
    if (QFileInfo(call.input).suffix().compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0) {
        error = QStringLiteral("DWG is a closed format and cannot be read here; only DXF is "
                               "available");
        return 0;
    }
    DxfDrawing drawing;
    DxfReader reader;
    if (!reader.read(call.input, drawing)) {
        error = reader.error;
        return 0;
    }
    QStringList warnings = reader.warnings;
    const QString units = unitAssumption(drawing);
    if (!units.isEmpty())
        warnings << units;
    // Read back by the caller's log: the drawing is read, but on an
    // assumption the user is to know of.
    for (const QString &w : qAsConst(warnings))
        std::printf("zyb2dwg: warning: %s\n", w.toUtf8().constData());
    QSaveFile file(call.elementFile);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(call.elementFile, file.errorString());
        return 0;
    }
    QDataStream stream(&file);
    Importer importer(drawing, stream);
    if (!importer.run(error)) {
        file.cancelWriting();
        return 0;
    }
    if (importer.records == 0) {
        file.cancelWriting();
        error = QStringLiteral("the drawing holds no element that can be imported");
        if (!importer.leftOut.isEmpty())
            error += QStringLiteral(" (left out: %1)").arg(leftOutText(importer.leftOut));
        return 0;
    }
    if (!file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(call.elementFile, file.errorString());
        return 0;
    }
    if (importer.coarseArcs > 0)
        std::printf("zyb2dwg: warning: %s\n",
                    QStringLiteral("%1 polyline arcs are cut coarser than %2 m: an arc takes "
                                   "at most %3 chords, and once a drawing's arcs took %4 points "
                                   "more than steps of %5 degrees give, the others take such "
                                   "steps; their chords lie up to %6 m inside the arc")
                        .arg(importer.coarseArcs)
                        .arg(kArcToleranceMetres)
                        .arg(kMaxArcSteps)
                        .arg(kMaxFinerArcPoints)
                        .arg(kMaxArcStepDegrees)
                        .arg(importer.coarsestArc, 0, 'g', 3)
                        .toUtf8()
                        .constData());
    // One line per kind, read back by the caller to tell the user what the
    // drawing held that did not come across.
    for (auto it = importer.leftOut.cbegin(); it != importer.leftOut.cend(); ++it)
        std::printf("zyb2dwg: left out: %d %s\n", it.value(), it.key().toUtf8().constData());
    if (call.verbose)
        std::printf("zyb2dwg: %d records written\n", importer.records);
    return importer.records;
}

bool exportAnnotations(const ConverterCall &call, QString &error)
{
    const QString target = dxfTarget(call, error);
    if (target.isEmpty())
        return false;
    int code = 0;
    const double scale = unitScale(call, code, error);
    if (scale <= 0)
        return false;
    KtpFileHandler ktp;
    if (!ktp.readXMLFile(call.input)) {
        error = QStringLiteral("cannot read the project %1").arg(call.input);
        return false;
    }
    QStringList names, paths;
    QList<bool> standard;
    ktp.getLayoutReferences(names, paths, standard);
    DxfWriter out(code);
    AnnotationDrawer drawer(out, scale);
    for (const QString &path : qAsConst(paths)) {
        ZybFileHandler zyb;
        if (!zyb.readXMLFile(path)) {
            error = QStringLiteral("cannot read the layout %1").arg(path);
            return false;
        }
        for (const auto &e : qAsConst(zyb.elements))
            drawer.draw(e);
        for (const auto &e : qAsConst(zyb.elements))
            e->clearLinks();
    }
    return out.save(target, error);
}

bool exportImage(const ConverterCall &call, QString &error)
{
    const QString target = dxfTarget(call, error);
    if (target.isEmpty())
        return false;
    int code = 0;
    const double scale = unitScale(call, code, error);
    if (scale <= 0)
        return false;
    QFile in(call.input);
    // 72 bytes of corners, the pixel size, the path length and at most a
    // generous path: anything else is not an image exchange file.
    if (!in.open(QIODevice::ReadOnly) || in.size() < 84 || in.size() > 84 + 65536) {
        error = QStringLiteral("%1 is not an image exchange file").arg(call.input);
        return false;
    }
    const QByteArray bytes = in.readAll();
    double pixel = 0;
    qint32 n = 0;
    std::memcpy(&pixel, bytes.constData() + 72, sizeof pixel);
    std::memcpy(&n, bytes.constData() + 80, sizeof n);
    if (n < 0 || 84 + qint64(n) != bytes.size() || !(pixel > 0) || !std::isfinite(pixel)) {
        error = QStringLiteral("%1 is damaged").arg(call.input);
        return false;
    }
    const QString image = ktdefs::fromBase64(QString::fromLatin1(bytes.mid(84, n)));
    const DxfPoint first = cornerAt(bytes, 0), second = cornerAt(bytes, 24),
                   third = cornerAt(bytes, 48);
    const DxfPoint e1 = minus(second, first), e2 = minus(third, first);
    const double l1 = length(e1), l2 = length(e2);
    const int w = int(std::lround(l1 / pixel)), h = int(std::lround(l2 / pixel));
    if (w <= 0 || h <= 0 || !std::isfinite(l1) || !std::isfinite(l2)) {
        error = QStringLiteral("the image corners span no pixel");
        return false;
    }
    DxfPoint origin{first.x * scale, first.y * scale, first.z * scale};
    DxfPoint u{e1.x / w * scale, e1.y / w * scale, e1.z / w * scale};
    DxfPoint v{e2.x / h * scale, e2.y / h * scale, e2.z / h * scale};
    if (call.sectionPlane) {
        // Flat in the drawing plane with the origin corner at the origin.
        origin = DxfPoint();
        u = {l1 / w * scale, 0, 0};
        v = {0, l2 / h * scale, 0};
    }
    DxfWriter out(code);
    out.addImage(QStringLiteral("Images"), image, origin, u, v, w, h);
    return out.save(target, error);
}

bool exportMesh(const ConverterCall &call, QString &error)
{
    const QString target = dxfTarget(call, error);
    if (target.isEmpty())
        return false;
    int code = 0;
    const double scale = unitScale(call, code, error);
    if (scale <= 0)
        return false;
    QFile in(call.input);
    if (!in.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open %1").arg(call.input);
        return false;
    }
    QDataStream stream(&in);
    cv::Mat F;
    stream >> F;
    ElementMesh element;
    if (stream.status() != QDataStream::Ok || !isMotion4(F) || element.fromDataStream(stream) < 0 ||
        !element.getMesh()) {
        error = QStringLiteral("%1 is not a mesh exchange file or is damaged").arg(call.input);
        return false;
    }
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    if (call.sectionPlane)
        F.convertTo(motion, CV_64F);
    DxfWriter out(code);
    auto at = [&](const cv::Mat &m) {
        cv::Mat p;
        m.convertTo(p, CV_64F);
        if (p.total() < 3)
            return DxfPoint();
        const cv::Mat h =
            (cv::Mat_<double>(4, 1) << p.at<double>(0), p.at<double>(1), p.at<double>(2), 1.0);
        const cv::Mat q = motion * h;
        return DxfPoint{q.at<double>(0) * scale, q.at<double>(1) * scale, q.at<double>(2) * scale};
    };
    for (const auto &part : qAsConst(element.getMesh()->triangles))
        for (const auto &t : part)
            if (t && !t->vertexA.empty() && !t->vertexB.empty() && !t->vertexC.empty())
                out.addFace(QStringLiteral("Mesh"), at(t->vertexA), at(t->vertexB), at(t->vertexC));
    element.getMesh()->clear();
    return out.save(target, error);
}
