#pragma once

#include <QFrame>
#include <QMap>

class ProjectSession;
class QListWidget;
class QListWidgetItem;

// The check list of element types behind a view's visibility button:
// unticking a type hides every element of that type in the open project,
// ticking it shows them again. One editor serves the whole main window; the
// view that opens it takes it as child while it is shown.
class QVisibilityEditor : public QFrame
{
    Q_OBJECT

public:
    // session: the project whose elements the ticks hide and show.
    explicit QVisibilityEditor(ProjectSession *session, QWidget *parent = nullptr);

    // A type without a row reads as not visible.
    bool isTypeVisible(int type) const;
    // Shows the list with its top-left corner at pos, sized to its rows.
    void showPopup(QPoint pos);

    QListWidget *typeList() const { return typeList_; }
    // The row of a type, or null.
    QListWidgetItem *itemOfType(int type) const;

signals:
    void visibilityChange(int elemtype, bool value);

public slots:
    void onToogleVisibility(int elemtype);
    void onVisibilityChanged(int elemtype, bool val);
    void onVisChanged(QListWidgetItem *item);

private:
    ProjectSession *const session_;
    QListWidget *typeList_ = nullptr;
    // List row -> element type id.
    QMap<int, int> rowTypes_;
};
