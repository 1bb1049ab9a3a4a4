#pragma once

#include <QMutex>
#include <QString>

#include <memory>

class Element;

// Creates every project object from its type id or its XML type string.
class ElementFactory
{
public:
    static std::shared_ptr<ElementFactory> getInstance();

    // An empty pointer when the id or the string names no element class.
    std::shared_ptr<Element> createElement(int typeId);
    std::shared_ptr<Element> createElement(QString typeString);

private:
    ElementFactory() = default;
    QMutex mutex;
};

// Display name of an element type id; "UnknownElement <id>" for ids without one.
QString elementTypeName(int typeId);
