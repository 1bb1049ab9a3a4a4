#pragma once

#include <QTreeView>

#include <memory>

class Element;
class ElementRegistration;
class ProjectSession;
class QStandardItem;
class QStandardItemModel;

// The registration's clusters with their scans as a tree. Editing an item
// renames its cluster or scan; a scan item placed under another cluster
// item moves the scan into that cluster. Every item keeps its element in
// data role Qt::UserRole + 1.
class QClusterTreeView : public QTreeView
{
    Q_OBJECT

public:
    // session: the project whose scan index and model the edits change.
    explicit QClusterTreeView(ProjectSession *session, QWidget *parent = nullptr);
    ~QClusterTreeView() override;

    QStandardItemModel *getItemModel() const { return items; }
    // Rebuilds the tree from the registration's clusters and their scans.
    void setRegistration(std::shared_ptr<ElementRegistration> registration);
    // Whether the tree has an item for the element under its own name and in
    // its state (a disabled scan greyed out): a cluster at the top, a scan
    // under its cluster's item.
    bool shows(const std::shared_ptr<Element> &element) const;

    // A name that can become a scan file's base name in the scan's folder on
    // any of the systems the project is exchanged with: no separators, no
    // "." or "..", none of the characters or device names Windows refuses,
    // no trailing dot or blank.
    static bool isValidScanName(const QString &name);

public slots:
    void onItemChanged(QStandardItem *item);

private:
    ProjectSession *const session;
    QStandardItemModel *items = nullptr;
    // Set while the tree is built anew: its items are not the user's edits.
    bool rebuilding = false;
    bool reverting = false;
};
