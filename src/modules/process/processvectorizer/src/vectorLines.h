#pragma once

// Making the vector lines that the tracing filters hand to the vectorizer
// task.

#include <QPointF>

#include <memory>

class ElementVecLine;

namespace vectorizer {

// A new line with two new points (start, then end) at z = 0.
std::shared_ptr<ElementVecLine> makeLine(QPointF start, QPointF end);

} // namespace vectorizer
