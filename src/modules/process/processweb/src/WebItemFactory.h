#pragma once

#include <functional>
#include <memory>

class Element;
class ElementViewAble;
class QGraphicsItem;
class colorSetting;

// The 2D scene items that draw a layout's annotations, by element type id.
// The processing side cannot reach the desktop views, so the views register
// their item makers here; a type without a maker is not drawn. Makers run
// on the thread that owns the scene being drawn (the user-interface thread).
class WebItemFactory
{
public:
    struct Context
    {
        std::shared_ptr<ElementViewAble> view;
        std::shared_ptr<colorSetting> palette;
        double viewResolution = 0.015;
        // The layout's tile resolution, metres per pixel (photo matches).
        double tileResolution = 0;
    };
    // Makes the item for an element, with the context set, before it is
    // given its element; null when it cannot.
    using Maker = std::function<QGraphicsItem *(const std::shared_ptr<Element> &, const Context &)>;
    // Gives an item its element once it is in the scene.
    using Notify = std::function<void(QGraphicsItem *, const std::shared_ptr<Element> &)>;

    static void registerItem(int typeId, Maker maker, Notify notify);
    static void unregisterItem(int typeId);
    static bool has(int typeId);
    static QGraphicsItem *create(int typeId, const std::shared_ptr<Element> &element,
                                 const Context &context);
    static void notify(int typeId, QGraphicsItem *item, const std::shared_ptr<Element> &element);
};
