#pragma once

#include "CFilter.h"

#include <QRect>

// The pixel rectangle of a layer that holds data, found by searching inwards
// from its four sides strip by strip until threshold data pixels are met.
class CFilterFindBounds : public CFilter
{
public:
    explicit CFilterFindBounds(const QString &name);
    ~CFilterFindBounds() override;

    // CV_8UC1 and CV_64F layers; false for others, bounds unchanged.
    bool compute(std::shared_ptr<CCommand> command) override;

    int threshold = 1;
    // x1 left, y1 bottom, x2 right, y2 top, in layer pixels (inclusive).
    QRect bounds;
};
