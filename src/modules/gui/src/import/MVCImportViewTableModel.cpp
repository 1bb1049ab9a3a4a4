/*
 * Keeps the table rows and the inherited element list in step by wrapping each append or removal
 * in Qt's begin and end calls, with rowOf as the shared lookup that answers -1 for a null or
 * unlisted element.
 */
#include "import/MVCImportViewTableModel.h"

#include "elements/Elements.h"

int MVCImportViewTableModel::rowOf(const std::shared_ptr<Element> &element)
{
    return element ? getElementList().indexOf(element) : -1;
}

bool MVCImportViewTableModel::addElementRow(const std::shared_ptr<Element> &element)
{
    if (!element || rowOf(element) >= 0)
        return false;
    // The new row's index equals the old row count: with 3 rows, row 3 is inserted.
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    getElementList().append(element);
    endInsertRows();
    return true;
}

bool MVCImportViewTableModel::removeElementRow(const std::shared_ptr<Element> &element)
{
    const int row = rowOf(element);
    if (row < 0)
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    getElementList().removeAt(row);
    endRemoveRows();
    return true;
}

void MVCImportViewTableModel::refreshElementRow(const std::shared_ptr<Element> &element)
{
    const int row = rowOf(element);
    if (row >= 0)
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}
