#include "mvc/QCustomMdiArea.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "mvc/MVCBase.h"
#include "projectfiles/ZybFileHandler.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMetaMethod>
#include <QPointer>
#include <QTabBar>

QCustomMdiSubWindow::QCustomMdiSubWindow(QWidget *parent) : QMdiSubWindow(parent, Qt::WindowFlags())
{
    viewType_ = 0;
    setWindowFlags(windowFlags() & ~Qt::WindowFlags(0x2));
    imgCache_ = CImgCacheFactory::getInstance()->createCache();
    // The window's own menu would claim the close key in every open window
    // at once, so that the key reached none; the main window has one action
    // for it that closes the active view.
    const QList<QKeySequence> close = QKeySequence::keyBindings(QKeySequence::Close);
    for (QAction *action : actions())
        for (const QKeySequence &key : action->shortcuts())
            if (close.contains(key)) {
                action->setShortcuts(QList<QKeySequence>());
                break;
            }
}

QCustomMdiSubWindow::~QCustomMdiSubWindow()
{
    if (QWidget *hosted = widget()) {
        setView(nullptr);
        delete hosted;
    }
    imgCache_.reset();
    CImgCacheFactory::getInstance()->cleanUp();
    zybHandler_.reset();
}

std::shared_ptr<CImgCache> QCustomMdiSubWindow::getImgCache()
{
    return imgCache_;
}

void QCustomMdiSubWindow::setImgCache(std::shared_ptr<CImgCache> cache)
{
    imgCache_ = std::move(cache);
}

QString QCustomMdiSubWindow::iconForType(int type)
{
    if (type == WTypeStandard)
        return QStringLiteral(":/img/Icon_Set_Green/button_grundris2.png");
    if (type == WTypeTransform)
        return QStringLiteral(":/img/Icon_Set_Blue/button_georeference.png");
    if (type == WTypeLayout)
        return QStringLiteral(":/img/Icon_Set_Blue/button_grundris2.png");
    if (type == WType2dPano || type == WType3dPano)
        return QStringLiteral(":/img/Icon_Set_Grey/button_pano.png");
    if (type == WTypeCylindricalSection)
        return QStringLiteral(":/img/Icon_Set_Grey/button_unfoldellipse.png");
    if (type == WTypePolySection)
        return QStringLiteral(":/img/Icon_Set_Grey/button_unfoldpolygon.png");
    if (type == WTypeCurveSection)
        return QStringLiteral(":/img/Icon_Set_Grey/button_unfoldcurve.png");
    if (type == WTypeAdvImporter)
        return QStringLiteral(":/img/Icon_Set_Blue/button_project.png");
    if (type == WTypeRegSplit)
        return QStringLiteral(":/img/Icon_Set_Red/button_constraints.png");
    return QStringLiteral(":/img/Icon_Set_Blue/button_mesh.png");
}

void QCustomMdiSubWindow::setView(QWidget *view)
{
    setWidget(view);
    if (auto *base = dynamic_cast<MVCViewBase *>(view)) {
        setViewType(base->getViewType());
        setWindowIcon(QIcon(iconForType(getViewType())));
    }
}

int QCustomMdiSubWindow::getViewType()
{
    return viewType_;
}

void QCustomMdiSubWindow::setViewType(int type)
{
    viewType_ = type;
}

void QCustomMdiSubWindow::showMaximized()
{
    QMdiSubWindow::showMaximized();
}

void QCustomMdiSubWindow::enterEvent(QEvent *event)
{
    // In the tabbed view only the current tab is seen. The windows under it
    // are maximised and restored beneath a resting pointer as tabs change, so
    // that the pointer "enters" them: taking the focus there would switch
    // the tab away from the one the user chose.
    QMdiArea *area = mdiArea();
    const bool beneath =
        area && area->viewMode() == QMdiArea::TabbedView && area->currentSubWindow() != this;
    // A menu of the window closing over this one sends it an enter with the
    // pointer where the user chose the entry: taking the focus there would
    // make this window the active one instead of the view just asked for.
    auto *custom = qobject_cast<QCustomMdiArea *>(area);
    const bool uncovered = custom && custom->pointerRestsSinceShown();
    if (QWidget *hosted = widget())
        if (!beneath && !uncovered)
            hosted->setFocus(Qt::OtherFocusReason);
    QMdiSubWindow::enterEvent(event);
}

void QCustomMdiSubWindow::closeEvent(QCloseEvent *event)
{
    // Closed by its title bar or its menu, the base class would only hide the
    // window and its view, and the view could not be shown again. A view is
    // closed where it is known: the receiver of the area's mdiClosed saves
    // its layout, takes it off the project and destroys the window, after
    // this event has returned.
    auto *area = qobject_cast<QCustomMdiArea *>(mdiArea());
    if (!area || !area->hasCloseReceiver()) {
        QMdiSubWindow::closeEvent(event);
        return;
    }
    event->ignore();
    QPointer<QCustomMdiSubWindow> self(this);
    QMetaObject::invokeMethod(
        area,
        [area, self] {
            if (self && area->subWindowList().contains(self))
                emit area->mdiClosed(self);
        },
        Qt::QueuedConnection);
}

QCustomMdiArea::QCustomMdiArea(QWidget *parent) : QMdiArea(parent)
{
    setTabsClosable(true);
    setTabsMovable(true);
    setDocumentMode(true);
}

QCustomMdiArea::~QCustomMdiArea() = default;

QCustomMdiSubWindow *QCustomMdiArea::currentCustomSubWindow() const
{
    return qobject_cast<QCustomMdiSubWindow *>(currentSubWindow());
}

void QCustomMdiArea::addCustomSubWindow(QCustomMdiSubWindow *window)
{
    if (!window)
        return;
    // A window given back to the area (a standard view whose layout is
    // opened again) opens as the user sees a new one, never minimised.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    // Known before the area sizes the window itself to its view's hint.
    const bool sized = window->testAttribute(Qt::WA_Resized);
    addSubWindow(window);
    // A view's size hint is a sliver of the area: a window nobody has sized
    // yet takes half the area each way, so that four lie side by side. One
    // the user sized, or that comes back, keeps its size. A hidden area has
    // no size of its own yet; its windows are tiled as it opens a project.
    if (!sized && isVisible() && viewMode() == QMdiArea::SubWindowView)
        window->resize((viewport()->size() / 2).expandedTo(window->minimumSizeHint()));
    // The tab bar exists only in tab mode; its close request is ours to
    // answer, never QMdiArea's own closing.
    for (QTabBar *bar : findChildren<QTabBar *>()) {
        disconnect(bar, &QTabBar::tabCloseRequested, nullptr, nullptr);
        connect(bar, &QTabBar::tabCloseRequested, this, &QCustomMdiArea::closeTab,
                Qt::UniqueConnection);
    }
}

void QCustomMdiArea::removeCustomSubWindow(QCustomMdiSubWindow *window, bool close)
{
    if (!window)
        return;
    removeSubWindow(window);
    if (close) {
        window->hide();
        delete window;
    }
}

void QCustomMdiArea::switchViewMode(int mode)
{
    setViewMode(mode == 1 ? QMdiArea::TabbedView : QMdiArea::SubWindowView);
    for (QTabBar *bar : findChildren<QTabBar *>()) {
        disconnect(bar, &QTabBar::tabCloseRequested, nullptr, nullptr);
        connect(bar, &QTabBar::tabCloseRequested, this, &QCustomMdiArea::closeTab,
                Qt::UniqueConnection);
    }
    emit viewModeChanged(mode == 1 ? 1 : 0);
}

bool QCustomMdiArea::hasCloseReceiver() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&QCustomMdiArea::mdiClosed));
}

bool QCustomMdiArea::pointerRestsSinceShown() const
{
    return shownInFront_ && QCursor::pos() == shownAt_;
}

void QCustomMdiArea::showInFront(QMdiSubWindow *window)
{
    if (!window || !subWindowList().contains(window))
        return;
    shownInFront_ = true;
    shownAt_ = QCursor::pos();
    // A window closed or minimised earlier comes back with its view.
    if (QWidget *hosted = window->widget())
        if (hosted->isHidden())
            hosted->show();
    if (window->isMinimized())
        window->showNormal();
    else if (window->isHidden())
        window->show();
    setActiveSubWindow(window);
    if (viewMode() == QMdiArea::TabbedView)
        window->showMaximized();
    window->raise();
    // The view takes the keyboard focus as well: when a menu asked for it,
    // the menu gives the focus back to the window's focus widget as it
    // closes, and a focus left in the view before would make its window the
    // active one again.
    if (QWidget *hosted = window->widget())
        hosted->setFocus(Qt::OtherFocusReason);
    else
        window->setFocus(Qt::OtherFocusReason);
}

void QCustomMdiArea::closeTab(int index)
{
    const QList<QMdiSubWindow *> windows = subWindowList(QMdiArea::CreationOrder);
    if (index < 0 || index >= windows.size())
        return;
    if (auto *window = qobject_cast<QCustomMdiSubWindow *>(windows[index]))
        emit mdiClosed(window);
}

void QCustomMdiArea::tileSubWindows()
{
    // Tiling belongs to the sub-window view: in the tabbed view it would lay
    // every window out under the tabs, and a tab click would show nothing new.
    if (viewMode() == QMdiArea::TabbedView) {
        if (QMdiSubWindow *active = activeSubWindow())
            active->showMaximized();
        return;
    }
    QMdiArea::tileSubWindows();
}
