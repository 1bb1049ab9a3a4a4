/*
 * Builds a line element from two planar points, giving each end a fresh point object, so that
 * lines made here share none.
 */
#include "vectorLines.h"

#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"

namespace vectorizer {

std::shared_ptr<ElementVecLine> makeLine(QPointF start, QPointF end)
{
    auto line = std::make_shared<ElementVecLine>();
    for (const QPointF &p : {start, end}) {
        auto point = std::make_shared<ElementVecPoint>();
        point->setPosition(p.x(), p.y(), 0.0);
        line->addChild(point);
    }
    return line;
}

} // namespace vectorizer
