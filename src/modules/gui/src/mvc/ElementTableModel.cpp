/*
 * Shows a flat list of shared elements as a four-column table in which only the name can be
 * edited. Cells are read from the elements at each request, and an edit is written straight into
 * the shared element, so its other holders see the new name. The list is replaced through
 * setElementList, whose reset makes views drop their old indexes.
 */
#include "mvc/ElementTableModel.h"

#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"

ElementTableModel::ElementTableModel(QObject *parent) : QAbstractTableModel(parent)
{}

void ElementTableModel::setElementList(const QList<std::shared_ptr<Element>> &list)
{
    beginResetModel();
    elements = list;
    endResetModel();
}

int ElementTableModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent would ask for children of a cell; a flat table has none.
    return parent.isValid() ? 0 : elements.size();
}

int ElementTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 4;
}

QVariant ElementTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= elements.size() ||
        (role != Qt::DisplayRole && role != Qt::EditRole))
        return QVariant();
    const std::shared_ptr<Element> &e = elements[index.row()];
    const auto scan = std::dynamic_pointer_cast<ElementScan>(e);
    switch (index.column()) {
    case 0:
        return e->getName();
    case 1:
        return e->typeName();
    case 2:
        // Status and ID exist for scans only; for other elements both cells stay blank.
        return scan ? scan->getRegStatusText() : QString();
    default:
        return scan ? QVariant(scan->getScanID()) : QVariant();
    }
}

QVariant ElementTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char *names[] = {"Name", "Type", "Status", "ID"};
    return section >= 0 && section < 4 ? tr(names[section]) : QVariant();
}

bool ElementTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Scans are kept from editing by flags(); this check does not repeat that rule.
    if (!index.isValid() || index.column() != 0 || role != Qt::EditRole ||
        index.row() >= elements.size())
        return false;
    // "  Hall " is stored as "Hall"; a name of blanks only is refused and the old one stays.
    const QString name = value.toString().trimmed();
    if (name.isEmpty())
        return false;
    elements[index.row()]->setName(name);
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags ElementTableModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // A scan is renamed in its row, where the file follows the name.
    if (index.isValid() && index.column() == 0 && index.row() < elements.size() &&
        !std::dynamic_pointer_cast<ElementScan>(elements[index.row()]))
        f |= Qt::ItemIsEditable;
    return f;
}
