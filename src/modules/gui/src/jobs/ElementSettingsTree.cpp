/*
 * Turns an XML form into tree rows and turns the changed rows back into edits. Each value row
 * carries its node path, attribute, original text and lock as item data, so an edit can be found
 * again in another form of the same shape by the static functions at the end. While filling_ is
 * set, onItemChanged ignores changes made by the code itself. modified_ mirrors whether edits()
 * finds something, and modifiedChanged is emitted when it flips.
 */
#include "jobs/ElementSettingsTree.h"

#include <QDomNodeList>
#include <QHeaderView>
#include <QTreeWidgetItemIterator>

namespace {

// Stored on column 0 of value rows. Branches carry none of it, so an invalid AttributeRole is how
// the loops below recognise and skip them.
enum Role : int
{
    PathRole = Qt::UserRole,
    AttributeRole,
    OriginalRole,
    LockedRole
};

// The text of an attribute-less value: a node without child nodes of its own.
const QString kTextValue = QStringLiteral("#text");

// An empty path means the form's root, so a type attribute on a nested node stays editable.
bool isLocked(const QList<int> &path, const QString &tag, const QString &attribute)
{
    // Identity and bookkeeping of the element itself; the job status belongs
    // to the job list, which cleans the products when it resets it.
    if (path.isEmpty())
        return attribute == QLatin1String("uuid") || attribute == QLatin1String("type") ||
               attribute == QLatin1String("flags") || attribute == QLatin1String("time");
    return tag == QLatin1String("Process") && attribute == QLatin1String("status");
}

bool hasChildElements(const QDomElement &node)
{
    return !node.firstChildElement().isNull();
}

// Walks up to the top-level item: a row x in a branch Line gives "Line/x".
QString labelOf(const QTreeWidgetItem *item)
{
    QStringList parts;
    for (const QTreeWidgetItem *i = item; i; i = i->parent())
        parts.prepend(i->text(0));
    return parts.join(QLatin1Char('/'));
}

} // namespace

ElementSettingsTree::ElementSettingsTree(QWidget *parent) : QTreeWidget(parent)
{
    setColumnCount(2);
    setHeaderLabels({tr("Setting"), tr("Value")});
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::SelectedClicked);
    connect(this, &QTreeWidget::itemChanged, this, &ElementSettingsTree::onItemChanged);
}

void ElementSettingsTree::clearForm()
{
    filling_ = true;
    clear();
    filling_ = false;
    if (modified_) {
        modified_ = false;
        emit modifiedChanged(false);
    }
}

// The root gets no row of its own; its attributes and children become top-level items. A branch
// with 31 children opens, one with 32 stays folded.
void ElementSettingsTree::showForm(const QDomElement &form)
{
    clearForm();
    if (form.isNull())
        return;
    filling_ = true;
    addNode(invisibleRootItem(), form, {});
    // The element's own values and its direct branches are what a user looks
    // for first; point lists stay folded.
    for (int i = 0; i < topLevelItemCount(); ++i)
        topLevelItem(i)->setExpanded(topLevelItem(i)->childCount() < 32);
    filling_ = false;
    // New rows get their editable flag and greying only here, after the lock data is in place.
    updateFlags();
}

void ElementSettingsTree::addNode(QTreeWidgetItem *parent, const QDomElement &node,
                                  const QList<int> &path)
{
    const QDomNamedNodeMap attributes = node.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QDomAttr attribute = attributes.item(i).toAttr();
        addValue(parent, attribute.name(), attribute.value(), path, attribute.name(),
                 isLocked(path, node.tagName(), attribute.name()));
    }
    // Counts child elements only, just as nodeAt does; the second child of the root's first child
    // has path {0, 1}. Counting text or comment nodes here would make edits hit the wrong node.
    int index = 0;
    for (QDomElement child = node.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement(), ++index) {
        QList<int> childPath = path;
        childPath << index;
        if (!hasChildElements(child) && child.attributes().isEmpty()) {
            // A plain value such as a file path: one row.
            addValue(parent, child.tagName(), child.text(), childPath, kTextValue, false);
            continue;
        }
        auto *branch = new QTreeWidgetItem(parent, {child.tagName()});
        branch->setFlags(Qt::ItemIsEnabled);
        // A node with both attributes and text needs an extra row for the text, as the branch
        // itself cannot be edited.
        if (!hasChildElements(child) && !child.text().isEmpty())
            addValue(branch, tr("(value)"), child.text(), childPath, kTextValue, false);
        addNode(branch, child, childPath);
    }
}

QTreeWidgetItem *ElementSettingsTree::addValue(QTreeWidgetItem *parent, const QString &name,
                                               const QString &value, const QList<int> &path,
                                               const QString &attribute, bool locked)
{
    auto *item = new QTreeWidgetItem(parent, {name, value});
    QVariantList indices;
    for (int i : path)
        indices << i;
    item->setData(0, PathRole, indices);
    item->setData(0, AttributeRole, attribute);
    item->setData(0, OriginalRole, value);
    item->setData(0, LockedRole, locked);
    return item;
}

void ElementSettingsTree::setEditable(bool on)
{
    editable_ = on;
    updateFlags();
}

void ElementSettingsTree::updateFlags()
{
    // Setting flags or the foreground emits itemChanged too. The former value is put back, so a
    // call during a fill would not end the muting early.
    const bool was = filling_;
    filling_ = true;
    for (QTreeWidgetItemIterator it(this); *it; ++it) {
        QTreeWidgetItem *item = *it;
        if (!item->data(0, AttributeRole).isValid())
            continue;
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        const bool locked = item->data(0, LockedRole).toBool();
        if (editable_ && !locked)
            flags |= Qt::ItemIsEditable;
        item->setFlags(flags);
        if (locked)
            item->setForeground(1, palette().brush(QPalette::Disabled, QPalette::Text));
    }
    filling_ = was;
}

// Compares text with the original, so typing "3" over "4" and then "4" again removes the bold font
// and the edit.
void ElementSettingsTree::onItemChanged(QTreeWidgetItem *item, int column)
{
    if (filling_ || column != 1)
        return;
    // Setting the font emits itemChanged for column 1 again; without the guard this would call
    // itself.
    filling_ = true;
    QFont font = item->font(1);
    font.setBold(item->text(1) != item->data(0, OriginalRole).toString());
    item->setFont(1, font);
    filling_ = false;
    // The whole tree is searched, because undoing one edit by hand may leave others.
    const bool now = !edits().isEmpty();
    if (now != modified_) {
        modified_ = now;
        emit modifiedChanged(now);
    }
}

bool ElementSettingsTree::isModified() const
{
    return modified_;
}

QList<ElementSettingEdit> ElementSettingsTree::edits() const
{
    QList<ElementSettingEdit> found;
    // The iterator takes only a non-const widget; nothing is changed here.
    for (QTreeWidgetItemIterator it(const_cast<ElementSettingsTree *>(this)); *it; ++it) {
        const QTreeWidgetItem *item = *it;
        if (!item->data(0, AttributeRole).isValid() ||
            item->text(1) == item->data(0, OriginalRole).toString())
            continue;
        ElementSettingEdit edit;
        for (const QVariant &i : item->data(0, PathRole).toList())
            edit.path << i.toInt();
        const QString attribute = item->data(0, AttributeRole).toString();
        // An XML attribute name cannot start with "#", so the marker cannot clash with a real one.
        // In an edit, an empty attribute means the text.
        edit.attribute = attribute == kTextValue ? QString() : attribute;
        edit.label = labelOf(item);
        edit.value = item->text(1);
        found << edit;
    }
    return found;
}

// Resets the rows in place, so branches stay open or folded as they are, and the signal comes once
// at the end instead of per row.
void ElementSettingsTree::revert()
{
    filling_ = true;
    for (QTreeWidgetItemIterator it(this); *it; ++it) {
        QTreeWidgetItem *item = *it;
        if (!item->data(0, AttributeRole).isValid())
            continue;
        item->setText(1, item->data(0, OriginalRole).toString());
        QFont font = item->font(1);
        font.setBold(false);
        item->setFont(1, font);
    }
    filling_ = false;
    if (modified_) {
        modified_ = false;
        emit modifiedChanged(false);
    }
}

// An empty path returns the root itself. An index past the last child, or a negative one, gives a
// null element.
QDomElement ElementSettingsTree::nodeAt(const QDomElement &root, const QList<int> &path)
{
    QDomElement node = root;
    for (int index : path) {
        if (node.isNull() || index < 0)
            return QDomElement();
        QDomElement child = node.firstChildElement();
        for (int i = 0; i < index && !child.isNull(); ++i)
            child = child.nextSiblingElement();
        node = child;
    }
    return node;
}

QString ElementSettingsTree::valueAt(const QDomElement &root, const ElementSettingEdit &edit,
                                     bool *found)
{
    const QDomElement node = nodeAt(root, edit.path);
    // Text counts as a value only while the node has no child elements, matching what addNode
    // offers as a row. A form whose structure has changed is thus reported as not found.
    const bool there =
        !node.isNull() &&
        (edit.attribute.isEmpty() ? !hasChildElements(node) : node.hasAttribute(edit.attribute));
    if (found)
        *found = there;
    if (!there)
        return QString();
    return edit.attribute.isEmpty() ? node.text() : node.attribute(edit.attribute);
}

void ElementSettingsTree::setValueAt(QDomElement &root, const ElementSettingEdit &edit)
{
    // QDomElement copies refer to the same node, so writing through this one changes the caller's
    // form.
    QDomElement node = nodeAt(root, edit.path);
    if (node.isNull())
        return;
    if (!edit.attribute.isEmpty()) {
        node.setAttribute(edit.attribute, edit.value);
        return;
    }
    // Removes every child, elements included, so that one text node is left. Check the edit with
    // valueAt first, which does not find a text value on a node with child elements.
    while (!node.firstChild().isNull())
        node.removeChild(node.firstChild());
    node.appendChild(node.ownerDocument().createTextNode(edit.value));
}
