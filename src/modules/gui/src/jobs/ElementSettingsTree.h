#pragma once

#include <QDomElement>
#include <QList>
#include <QString>
#include <QTreeWidget>

#include <memory>

class Element;

// One changed value of an element's XML form: the node reached by the child
// element indices from the form's root, and the attribute (empty: the node's
// text).
struct ElementSettingEdit
{
    QList<int> path;
    QString attribute;
    // What the user sees the value as, for messages.
    QString label;
    QString value;
};

// An element's settings as the tree of its own XML form: attributes and text
// values as rows, child nodes as branches. The project file reads the same
// form back, so whatever can be set here the element can store. Identity and
// bookkeeping values (uuid, type, flags, time, the job status) are shown but
// never editable: the project and the job list own them.
class ElementSettingsTree : public QTreeWidget
{
    Q_OBJECT

public:
    explicit ElementSettingsTree(QWidget *parent = nullptr);

    // Fills the tree from the element's form; empty for null. Drops edits.
    void showForm(const QDomElement &form);
    void clearForm();
    void setEditable(bool on);
    bool isEditable() const { return editable_; }
    bool isModified() const;
    // The values changed since the form was shown, in tree order.
    QList<ElementSettingEdit> edits() const;
    // Every value back to the form as shown.
    void revert();

    // The node an edit names, null when the form has no such node.
    static QDomElement nodeAt(const QDomElement &root, const QList<int> &path);
    // The value an edit names in a form; found is false when there is none.
    static QString valueAt(const QDomElement &root, const ElementSettingEdit &edit, bool *found);
    static void setValueAt(QDomElement &root, const ElementSettingEdit &edit);

signals:
    void modifiedChanged(bool modified);

private:
    void addNode(QTreeWidgetItem *parent, const QDomElement &node, const QList<int> &path);
    QTreeWidgetItem *addValue(QTreeWidgetItem *parent, const QString &name, const QString &value,
                              const QList<int> &path, const QString &attribute, bool locked);
    void onItemChanged(QTreeWidgetItem *item, int column);
    void updateFlags();

    bool editable_ = false;
    bool filling_ = false;
    bool modified_ = false;
};
