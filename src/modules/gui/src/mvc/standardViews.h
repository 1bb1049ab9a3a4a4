#pragma once

#include <memory>

class ElementBaseSection;
class MVCModelBase;

// The first top-level standard-view section of the model looking in the
// direction given (1 top, 2 bottom, 4 left, 8 right, 16 front, 32 back), or
// empty.
std::shared_ptr<ElementBaseSection> findStandardView(MVCModelBase *model, int direction);
