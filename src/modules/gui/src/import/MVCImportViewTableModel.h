#pragma once

#include "mvc/ElementTableModel.h"

#include <memory>

class Element;

// A registration table of the import view that follows the project model one
// element at a time: a row comes, changes and goes on its own, so what the
// user selected and where the table is scrolled stay as they are.
class MVCImportViewTableModel : public ElementTableModel
{
public:
    using ElementTableModel::ElementTableModel;

    int rowOf(const std::shared_ptr<Element> &element);
    // Appends a row for the element unless it has one; true when it was added.
    bool addElementRow(const std::shared_ptr<Element> &element);
    // Takes the element's row out; true when it had one.
    bool removeElementRow(const std::shared_ptr<Element> &element);
    // Tells the table that the values of the element's row changed elsewhere.
    void refreshElementRow(const std::shared_ptr<Element> &element);
};
