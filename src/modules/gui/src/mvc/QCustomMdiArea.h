#pragma once

#include <QMdiArea>
#include <QMdiSubWindow>

#include <memory>

class CImgCache;
class ZybFileHandler;

// The sub-window of one view: carries the view's type, an icon by that type,
// the layout file it shows and the tile cache its view reads through.
class QCustomMdiSubWindow : public QMdiSubWindow
{
    Q_OBJECT

public:
    explicit QCustomMdiSubWindow(QWidget *parent = nullptr);
    ~QCustomMdiSubWindow() override;

    virtual std::shared_ptr<CImgCache> getImgCache();
    virtual void setImgCache(std::shared_ptr<CImgCache> cache);
    // Hosts the widget; a view also gives the window its type and icon.
    virtual void setView(QWidget *widget);
    virtual int getViewType();
    virtual void setViewType(int type);

    // The icon resource of a view type.
    static QString iconForType(int type);

    std::shared_ptr<ZybFileHandler> zybHandler_;

public slots:
    virtual void showMaximized();

protected:
    void enterEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    std::shared_ptr<CImgCache> imgCache_;
    int viewType_ = 0;
};

// The main window's area of views, in sub-windows or tabs.
class QCustomMdiArea : public QMdiArea
{
    Q_OBJECT

public:
    explicit QCustomMdiArea(QWidget *parent = nullptr);
    ~QCustomMdiArea() override;

    QCustomMdiSubWindow *currentCustomSubWindow() const;
    virtual void addCustomSubWindow(QCustomMdiSubWindow *window);
    // close false: the window leaves the area but lives on and may be added
    // again; close true: it is destroyed with its view.
    virtual void removeCustomSubWindow(QCustomMdiSubWindow *window, bool close);
    // 0 sub-windows, 1 tabs.
    virtual void switchViewMode(int mode);
    // Shows one of the area's windows again, with its view, and makes it the
    // one in front: the current tab in the tabbed view, the top window and
    // not minimised in the sub-window view.
    void showInFront(QMdiSubWindow *window);
    // True while the pointer rests where it was when a view was last shown
    // in front: an enter there comes from what covered the windows (a menu
    // closing over them), not from the user moving into a window.
    bool pointerRestsSinceShown() const;
    // Someone answers mdiClosed: a window's own close is left to them.
    bool hasCloseReceiver() const;

signals:
    void mdiClosed(QCustomMdiSubWindow *window);
    void viewModeChanged(int mode);

public slots:
    // A tab asked to close: the receiver of mdiClosed decides.
    void closeTab(int index);
    virtual void tileSubWindows();

private:
    bool shownInFront_ = false;
    QPoint shownAt_;
};
