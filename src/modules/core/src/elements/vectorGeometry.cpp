/*
 * Compares two lines in the plane by their end points and angle, and picks an unused file name for
 * a drawing's output. Merging relies on the column order of the distance matrix: the column with
 * the largest value says which two end points the result must span. Nothing is kept between calls.
 */
#include "elements/vectorGeometry.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// Squaring keeps the order of distances, so finding the largest needs no square root.
double squared(QPointF a, QPointF b)
{
    const QPointF d = a - b;
    return QPointF::dotProduct(d, d);
}

std::shared_ptr<Element> planarPoint(QPointF p)
{
    auto point = std::dynamic_pointer_cast<ElementVecPoint>(
        ElementFactory::getInstance()->createElement(ElementType::VecPoint));
    point->setPosition(p.x(), p.y(), 0);
    return point;
}

} // namespace

cv::Mat endPointDistances(std::shared_ptr<ElementVecLine> a, std::shared_ptr<ElementVecLine> b)
{
    // A null line counts as one with both ends at (0, 0), so its distances are measured from the
    // origin.
    const QLineF la = a ? a->get2dQLine() : QLineF();
    const QLineF lb = b ? b->get2dQLine() : QLineF();
    return (cv::Mat_<double>(1, 6) << squared(la.p1(), la.p2()), squared(la.p1(), lb.p1()),
            squared(la.p1(), lb.p2()), squared(la.p2(), lb.p1()), squared(la.p2(), lb.p2()),
            squared(lb.p1(), lb.p2()));
}

std::shared_ptr<ElementVecLine> mergeVecLines(std::shared_ptr<ElementVecLine> a,
                                              std::shared_ptr<ElementVecLine> b)
{
    auto merged = std::dynamic_pointer_cast<ElementVecLine>(
        ElementFactory::getInstance()->createElement(ElementType::VecLine));
    const int k = cv::matrixMaxI(endPointDistances(a, b));
    if (k == 0) {
        return a;
    }
    if (k == 5) {
        return b;
    }
    const QLineF la = a->get2dQLine();
    const QLineF lb = b->get2dQLine();
    // Columns 1 to 4 pair one end of a with one end of b. For a from (0,0) to (1,0) and b from
    // (3,0) to (5,0) the row is 1, 9, 25, 4, 16, 4, so k is 2 and the result runs from (0,0) to
    // (5,0).
    const QPointF fromA = k <= 2 ? la.p1() : la.p2();
    const QPointF fromB = (k == 1 || k == 3) ? lb.p1() : lb.p2();
    merged->addChild(planarPoint(fromA));
    merged->addChild(planarPoint(fromB));
    return merged;
}

bool lineAngleInRange(QLineF a, QLineF b, double minAngle, double maxAngle, double *absAngle)
{
    // angleTo gives 0 up to 360 counter-clockwise, so 170 folds to -10 and 270 to 90.
    double c = a.angleTo(b);
    while (c > 90) {
        c -= 180;
    }
    while (c <= -90) {
        c += 180;
    }
    if (absAngle) {
        *absAngle = std::abs(c);
    }
    // The signed angle is compared: -10 fails a range of 0 to 20, although absAngle has already
    // received 10.
    return minAngle <= c && c <= maxAngle;
}

void setVectorizeOutputFile(std::shared_ptr<ElementVectorizerGroup> group,
                            std::shared_ptr<ElementBaseSection> section)
{
    if (!group || !section || group->getOutputFile().isEmpty() ||
        section->getLayoutFile().isEmpty()) {
        return;
    }
    const QFileInfo output(group->getOutputFile());
    const QString folder = output.absolutePath();
    const QString suffix = output.suffix();
    const QString base = QFileInfo(section->getLayoutFile()).completeBaseName();
    QString candidate = folder + "/Vectorize_" + base + "." + suffix;
    // The first try has no number, then 0, 1 and so on are appended. Only existing files count as
    // taken, so the name is not reserved until something is written there.
    for (int n = 0; QFileInfo::exists(candidate); ++n) {
        candidate = folder + "/Vectorize_" + base + QString::number(n) + "." + suffix;
    }
    group->setOutputFile(candidate);
    group->setName(QFileInfo(candidate).fileName());
}
