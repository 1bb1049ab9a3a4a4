/*
 * Keeps a vector drawing and moves it to and from XML. In memory the points lie in the drawing's
 * working frame; writing multiplies them by the inverse of projectionMatrix and reading multiplies
 * by the matrix itself, so both directions must use the same pose. The file holds a table of
 * numbered points, and lines and curves refer to these numbers, which lets a corner shared by two
 * lines come back as one object. currentLayer is state shared by adding and reading: addChild puts
 * it on each line or curve, so the reader sets it before it adds the content of a layer.
 */
#include "elements/ElementVectorizerGroup.h"

#include "elements/ElementFactory.h"
#include "elements/ElementVecCurve.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "geometry/Curve.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QHash>

ElementVectorizerGroup::ElementVectorizerGroup()
{
    type = ElementType::VectorizerGroup;
    vectorGroup = true;
    auto settings = ConfigFileHandler::getInstance();
    // indexOf gives -1 for a name that is not in the list, and qMax turns this into entry 0, so
    // the index can be used for a lookup later. Trimming and lower case come first: " None " is
    // looked up as "none".
    forceProjection = qMax(
        0, int(ktdefs::FORCE_PROJECTIONS.indexOf(
               settings->getQString("Vectorizer_ForceProjection", "none").trimmed().toLower())));
    setExportType(0, true);
    setExportType(1, settings->getBool("WriteDXF", true));
    setExportType(2, settings->getBool("WriteCollada", true));
    setExportType(14, settings->getBool("WriteXYZ", true));
    unit = ktdefs::unitFromString(settings->getQString("Vectorizer_DXFUnit", "meter"));
    layerColors = settings->getQVariantMap("Vectorizer_LayerColors", QMap<QString, QVariant>());
    // Without any configured layer new lines go on an unnamed layer.
    if (!layerColors.isEmpty()) {
        // The map is sorted by name, not by the order in the settings: with "Walls" and "Doors"
        // configured, drawing starts on "Doors".
        currentLayer = layerColors.firstKey();
    }
}

ElementVectorizerGroup::~ElementVectorizerGroup() = default;

// Overwrites the layer name the line or curve came with. A caller that wants another layer has to
// change currentLayer before the call or set the name on the child afterwards. Other kinds of
// children are passed on unchanged.
void ElementVectorizerGroup::addChild(std::shared_ptr<Element> child)
{
    if (auto line = std::dynamic_pointer_cast<ElementVecLine>(child)) {
        line->setLayerName(currentLayer);
    } else if (auto curve = std::dynamic_pointer_cast<ElementVecCurve>(child)) {
        curve->setLayerName(currentLayer);
    }
    Element::addChild(child);
}

QList<std::shared_ptr<ElementVecPoint>> ElementVectorizerGroup::getUniquePoints() const
{
    QHash<qint32, std::shared_ptr<ElementVecPoint>> byKey;
    for (const auto &e : getChildren(ElementType::VecPoint, true)) {
        if (auto p = std::dynamic_pointer_cast<ElementVecPoint>(e)) {
            // insert replaces an entry with the same key. Ids 1 and 4294967297 (2^32 + 1) both
            // give key 1, so the point met later takes the place of the earlier one.
            byKey.insert(qint32(p->getID() & 0xffffffff), p);
        }
    }
    return byKey.values();
}

// Returns at the first hit, which need not be the nearest point: with radius 1, a point 0.9 away
// that is met first wins over one 0.1 away. The first three values are compared as they are,
// without dividing by the fourth.
std::shared_ptr<ElementVecPoint> ElementVectorizerGroup::findPoint(cv::Mat position, bool planar,
                                                                   double radius) const
{
    if (position.total() < 3) {
        return nullptr;
    }
    cv::Mat q;
    // at<double> reads raw memory as doubles, so a matrix of another depth, such as CV_32F, has to
    // be converted before its values are used.
    position.convertTo(q, CV_64F);
    const double r2 = radius * radius;
    for (const auto &e : getChildren(ElementType::VecPoint, true)) {
        auto p = std::dynamic_pointer_cast<ElementVecPoint>(e);
        // A point that never got a position still has its 0x0 matrix; reading three values from it
        // would run past its data.
        if (!p || p->getPosition().total() < 3) {
            continue;
        }
        cv::Mat m;
        p->getPosition().convertTo(m, CV_64F);
        const double dx = q.at<double>(0) - m.at<double>(0);
        const double dy = q.at<double>(1) - m.at<double>(1);
        const double dz = planar ? 0.0 : q.at<double>(2) - m.at<double>(2);
        // Squares are compared to spare the root. The limit itself does not count: offsets of 3
        // and 4 with radius 5 give 25 > 25, which is false. A radius of 0 therefore finds nothing,
        // not even a point at the same place.
        if (r2 > dx * dx + dy * dy + dz * dz) {
            return p;
        }
    }
    return nullptr;
}

// Compares pointers, not coordinates or ids: two separate points at the same place count as
// different. The direction of the line does not matter.
bool ElementVectorizerGroup::lineExists(std::shared_ptr<ElementVecPoint> a,
                                        std::shared_ptr<ElementVecPoint> b) const
{
    const QList<std::shared_ptr<Element>> lines = getChildren(ElementType::VecLine, false);
    for (int i = 0; i < lines.size(); ++i) {
        const QList<std::shared_ptr<Element>> points =
            lines.at(i)->getChildren(ElementType::VecPoint, false);
        // A line with any other number of points is reported and skipped, so it never counts as a
        // match and the index 1 below stays valid.
        if (points.size() != 2) {
            qDebug() << " ERROR: Line: " << i << " has points: " << points.size();
            continue;
        }
        if ((points.at(0) == a && points.at(1) == b) || (points.at(0) == b && points.at(1) == a)) {
            return true;
        }
    }
    return false;
}

// Works in two passes: first the point table, then the lines and curves grouped by layer. The
// order matters, because the second pass can only refer to points that got a number in the first.
QDomElement ElementVectorizerGroup::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "vectorizergroup");
    e.appendChild(writeProcess(doc, basePath));
    QDomElement geometry = doc.createElement("Geometry");
    e.appendChild(geometry);

    // The identity stays in place when there is no 4x4 pose, so the product below works in both
    // cases. With a pose that shifts by (10, 0, 0), a point held at (12, 5, 0) is written as (2,
    // 5, 0), and reading adds the shift again.
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    if (projectionMatrix.rows == 4 && projectionMatrix.cols == 4) {
        cv::invertMotion(projectionMatrix, false).convertTo(M, CV_64F);
    } else {
        qWarning() << Q_FUNC_INFO << "group without a pose: points are written as they are";
    }

    // Every point object gets a number of its own: two points that came with
    // the same id (a shared corner read back from a binary record) must not
    // collapse into one when the lines refer to them.
    QHash<const Element *, qint32> numbers;
    for (const auto &c : getChildren(ElementType::VecPoint, true)) {
        auto p = std::dynamic_pointer_cast<ElementVecPoint>(c);
        // A corner that belongs to several lines can be met through each of them; the object's
        // address as key makes sure it is written once.
        if (!p || numbers.contains(p.get())) {
            continue;
        }
        // The 4x4 product needs a 4x1 column. A point left out here gets no number, which later
        // drops every line that uses it, while a curve only loses that one point.
        if (p->getPosition().rows != 4 || p->getPosition().cols != 1) {
            qWarning() << Q_FUNC_INFO << "point" << p->getID() << "has no position";
            continue;
        }
        // Numbers run from 1 without gaps, because only written points enter the table. 0 stays
        // free, which the reader relies on: a missing or unreadable reference converts to 0 and
        // then finds no point.
        const qint32 number = numbers.size() + 1;
        numbers.insert(p.get(), number);
        cv::Mat pos;
        p->getPosition().convertTo(pos, CV_64F);
        QDomElement pe = doc.createElement("Point3d");
        pe.setAttribute("id", number);
        pe.setAttribute("uuid", p->getUuid().toString());
        pe.appendChild(doc.createTextNode(cv::mat2QString(M * pos)));
        geometry.appendChild(pe);
    }

    // These are work lists that shrink as elements are handled; removing an entry does not remove
    // the child from the group.
    QList<std::shared_ptr<Element>> lines = getChildren(ElementType::VecLine, false);
    QList<std::shared_ptr<Element>> curves = getChildren(ElementType::VecCurve, false);
    auto layerOf = [](const std::shared_ptr<Element> &c) {
        if (auto l = std::dynamic_pointer_cast<ElementVecLine>(c)) {
            return l->getLayerName();
        }
        if (auto k = std::dynamic_pointer_cast<ElementVecCurve>(c)) {
            return k->getLayerName();
        }
        return QString();
    };
    // Each round takes the layer of the first element left and handles all lines and curves on it,
    // so every layer gets one Group. Lines on A, B, A and a curve on C give the groups A, B, C.
    while (!lines.isEmpty() || !curves.isEmpty()) {
        const QString layer = layerOf(!lines.isEmpty() ? lines.first() : curves.first());
        QDomElement group = doc.createElement("Group");
        group.setAttribute("name", layer);
        geometry.appendChild(group);
        // Runs backwards because removeAt shifts the entries behind i, and those have already been
        // visited. As a result the lines of a layer stand in the file in reverse order; the curves
        // below do too.
        for (int i = lines.size() - 1; i >= 0; --i) {
            if (layerOf(lines.at(i)) != layer) {
                continue;
            }
            const QList<std::shared_ptr<Element>> pts =
                lines.at(i)->getChildren(ElementType::VecPoint, false);
            if (pts.size() < 2 || !numbers.contains(pts.at(0).get()) ||
                !numbers.contains(pts.at(1).get())) {
                qWarning() << Q_FUNC_INFO << "line without two points left out";
            } else {
                QDomElement le = doc.createElement("Line");
                le.setAttribute("uuid", lines.at(i)->getUuid().toString());
                le.setAttribute("pref1", numbers.value(pts.at(0).get()));
                le.setAttribute("pref2", numbers.value(pts.at(1).get()));
                group.appendChild(le);
            }
            // Also removes a line that was left out. If it stayed in the list, the outer loop
            // would pick its layer again and never end.
            lines.removeAt(i);
        }
        for (int i = curves.size() - 1; i >= 0; --i) {
            if (layerOf(curves.at(i)) != layer) {
                continue;
            }
            auto curve = std::dynamic_pointer_cast<ElementVecCurve>(curves.at(i));
            QDomElement ce = doc.createElement("Curve");
            ce.setAttribute("uuid", curve->getUuid().toString());
            // A curve without a Curve object is written with the name for CurveNone. The reader
            // turns the name back into a number by its place in the same list.
            ce.setAttribute(
                "curvetype",
                curveTypeNames().value(curve->curve ? curve->curve->getCurveType() : CurveNone));
            ce.setAttribute("controls", "auto");
            QString text;
            // The points are listed in drawing order, for example "4 7 9"; the reader adds them in
            // this order, and it shapes the curve.
            for (const auto &p : curve->getChildren(ElementType::VecPoint, false)) {
                if (numbers.contains(p.get())) {
                    text += QString("%1 ").arg(numbers.value(p.get()));
                }
            }
            ce.appendChild(doc.createTextNode(text.trimmed()));
            group.appendChild(ce);
            curves.removeAt(i);
        }
    }

    QDomElement exp = writeExportTypes(doc);
    exp.setAttribute("unit", ktdefs::unit2QString(ktdefs::UNITS(unit), 1));
    exp.setAttribute("extra", ktdefs::FORCE_PROJECTIONS.value(forceProjection,
                                                              ktdefs::FORCE_PROJECTIONS.first()));
    e.appendChild(exp);
    return e;
}

// Returns true even when Process, Geometry or Export is missing; the values of a missing section
// stay as they were. The base class is read first, and the pose applied to the points is the one
// found in projectionMatrix after that call.
bool ElementVectorizerGroup::fromDomElement(QDomDocument &doc, QDomElement &element,
                                            QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    flags &= ~0x200u;
    layoutFile = basePath;

    const QDomElement process = element.firstChildElement("Process");
    if (!process.isNull()) {
        // "done" in any letter case gives status 2, everything else, a missing attribute included,
        // gives 0.
        status = process.attribute("status").toLower() == "done" ? 2 : 0;
        const QString path = process.firstChildElement("FilePath").text();
        outputFile = path.isEmpty() ? QString() : ktdefs::absPath(basePath, path);
    }

    const QDomElement geometry = element.firstChildElement("Geometry");
    if (!geometry.isNull()) {
        cv::Mat P = cv::Mat::eye(4, 4, CV_64F);
        if (projectionMatrix.rows == 4 && projectionMatrix.cols == 4) {
            projectionMatrix.convertTo(P, CV_64F);
        }
        auto factory = ElementFactory::getInstance();
        QHash<int, std::shared_ptr<Element>> points;
        const QDomNodeList pointNodes = geometry.elementsByTagName("Point3d");
        for (int i = 0; i < pointNodes.size(); ++i) {
            const QDomElement pe = pointNodes.at(i).toElement();
            const cv::Mat m = ktdefs::parseMat(pe);
            // The product with the 4x4 pose needs four rows and would throw on other sizes. A
            // point skipped here is treated as missing by the lines and curves that name it.
            if (m.rows != 4 || m.cols != 1) {
                qWarning() << Q_FUNC_INFO << "point" << pe.attribute("id")
                           << "does not hold four values; left out";
                continue;
            }
            auto p = std::dynamic_pointer_cast<ElementVecPoint>(
                factory->createElement(ElementType::VecPoint));
            // setPosition keeps the matrix it gets. The product makes a new one for each point, so
            // no two points share coordinates by accident.
            p->setPosition(cv::Mat(P * m));
            p->setUuid(QUuid(pe.attribute("uuid", QUuid::createUuid().toString())));
            // If two points carry the same number, the later one replaces the earlier for all
            // references.
            points.insert(pe.attribute("id").toInt(), p);
        }
        // A reference to a number that no point carried is left out, never
        // turned into an empty point.
        auto pointOf = [&](const QString &key) -> std::shared_ptr<Element> {
            const int k = key.toInt();
            auto it = points.constFind(k);
            if (it == points.constEnd()) {
                qWarning() << "ElementVectorizerGroup::fromDomElement"
                           << "reference to a missing point" << key;
                return nullptr;
            }
            return it.value();
        };
        // Both ends are looked up before anything is created, so a line is either complete or
        // absent. Lines that name the same number receive the same point object, which keeps
        // shared corners shared and lets lineExists find them.
        auto readLine = [&](const QDomElement &le) -> std::shared_ptr<Element> {
            auto a = pointOf(le.attribute("pref1"));
            auto b = pointOf(le.attribute("pref2"));
            if (!a || !b) {
                qWarning() << "ElementVectorizerGroup::fromDomElement"
                           << "line" << le.attribute("uuid") << "left out";
                return nullptr;
            }
            auto line = factory->createElement(ElementType::VecLine);
            line->setUuid(QUuid(le.attribute("uuid", QUuid::createUuid().toString())));
            line->addChild(a);
            line->addChild(b);
            return line;
        };

        // Lines directly below Geometry have no layer in the file and take the currentLayer set so
        // far. They must be read before the groups, which change it.
        for (QDomElement le = geometry.firstChildElement("Line"); !le.isNull();
             le = le.nextSiblingElement("Line")) {
            if (auto line = readLine(le)) {
                addChild(line);
            }
        }
        for (QDomElement ge = geometry.firstChildElement("Group"); !ge.isNull();
             ge = ge.nextSiblingElement("Group")) {
            const QString layer = ge.attribute("name").trimmed();
            // A layer that is not configured gets a partly transparent magenta, so that it has a
            // colour entry like the others. Configured colours are kept.
            if (!layerColors.contains(layer)) {
                layerColors.insert(layer, QString("#c0ff00ff"));
            }
            // addChild reads this, so it must be set before the children are added. After loading,
            // the last group's layer remains current and new lines go there.
            currentLayer = layer;
            for (QDomElement le = ge.firstChildElement("Line"); !le.isNull();
                 le = le.nextSiblingElement("Line")) {
                if (auto line = std::dynamic_pointer_cast<ElementVecLine>(readLine(le))) {
                    addChild(line);
                    line->setLayerName(layer);
                }
            }
            for (QDomElement ce = ge.firstChildElement("Curve"); !ce.isNull();
                 ce = ce.nextSiblingElement("Curve")) {
                auto curve = std::dynamic_pointer_cast<ElementVecCurve>(
                    factory->createElement(ElementType::VecCurve));
                curve->setUuid(QUuid(ce.attribute("uuid", QUuid::createUuid().toString())));
                curve->curve = Curve::create(
                    curveTypeNames().indexOf(ce.attribute("curvetype", "polygon").toLower()));
                // Empty parts are skipped because a double space would otherwise yield an empty
                // key, which converts to 0 and is reported as a missing point.
                const QStringList keys = ce.text().trimmed().split(' ', Qt::SkipEmptyParts);
                for (const QString &key : keys) {
                    // Unlike a line, a curve survives a missing point: it is built from the points
                    // that are left, in their order.
                    if (auto p = pointOf(key)) {
                        curve->addChild(p);
                    }
                }
                // The control points are derived from the point children, so this has to wait
                // until all of them are added. Any other value is only reported, and the curve is
                // still added.
                if (ce.attribute("controls", "auto").trimmed() == "auto") {
                    curve->updateControlPoints();
                } else {
                    qDebug() << "ElementVectorizerGroup::fromDomElement"
                             << "Warning: Controls are not auto";
                }
                addChild(curve);
            }
        }
    }

    const QDomElement exp = element.firstChildElement("Export");
    if (!exp.isNull()) {
        readExportTypes(exp);
        unit = ktdefs::unitFromString(exp.attribute("unit", "meter"));
        // The index must stay within the list: an unknown name counts as none.
        forceProjection =
            qMax(0, int(ktdefs::FORCE_PROJECTIONS.indexOf(exp.attribute("extra", "none"))));
    }
    return true;
}
