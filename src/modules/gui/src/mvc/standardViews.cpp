/*
 * Finds a model's section for one viewing direction by computing the direction of each standard
 * view.
 */
#include "mvc/standardViews.h"

#include "elements/ElementBaseSection.h"
#include "mvc/MVCBase.h"

std::shared_ptr<ElementBaseSection> findStandardView(MVCModelBase *model, int direction)
{
    if (!model)
        return nullptr;
    // The model's order decides when two sections match.
    for (const auto &element : model->getAllElements(false)) {
        auto section = std::dynamic_pointer_cast<ElementBaseSection>(element);
        if (section && section->isStandardView() && section->computeViewDirection() == direction)
            return section;
    }
    return nullptr;
}
