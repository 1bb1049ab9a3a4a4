/*
 * Lifts a view out of its parent into a temporary full-screen window, the holder, and puts it back
 * later. enter() records the place as a splitter or box index or as a grid cell, and leave() uses
 * that record to insert the view again; a non-null holder_ marks the time between the two. A view
 * without a parent is already a window and just switches its own state. Screenshots are
 * independent of this and share one remembered folder among all adapters.
 */
#include "widgets/QFullScreenAdapter.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QPixmap>
#include <QScreen>
#include <QSplitter>
#include <QStandardPaths>
#include <QWindow>

QString QFullScreenAdapter::lastScreenShotDir;

QFullScreenAdapter::QFullScreenAdapter(QWidget *view) : view_(view)
{}

// view_ is a plain pointer that is used here while a holder exists, so the widget must still be
// alive. A class that inherits both has to name its widget base first, because bases are destroyed
// in reverse order.
QFullScreenAdapter::~QFullScreenAdapter()
{
    // A view closed while full screen: the holder goes, the view is not the
    // holder's to delete.
    if (holder_) {
        if (view_ && view_->parentWidget() == holder_)
            view_->setParent(nullptr);
        holder_->hide();
        holder_->deleteLater();
    }
}

bool QFullScreenAdapter::toggleFullScreen()
{
    if (!view_)
        return false;
    QWidget *parent = view_->parentWidget();
    if (!parent) {
        if (view_->isFullScreen())
            view_->showNormal();
        else
            view_->showFullScreen();
        return true;
    }
    if (holder_) {
        leave();
        return true;
    }
    return enter(parent);
}

// Finds and records the view's place before anything moves, so a parent with an unsupported layout
// returns false with the view untouched.
bool QFullScreenAdapter::enter(QWidget *parent)
{
    QLayout *layout = parent->layout();
    // A QSplitter manages its children without a QLayout, so it is looked for only when the parent
    // has none.
    if (!layout) {
        auto *splitter = qobject_cast<QSplitter *>(parent);
        if (!splitter)
            return false;
        index_ = splitter->indexOf(view_);
    } else if (auto *box = qobject_cast<QBoxLayout *>(layout)) {
        index_ = box->indexOf(view_);
    } else if (auto *grid = qobject_cast<QGridLayout *>(layout)) {
        const int columns = std::max(1, grid->columnCount());
        bool found = false;
        for (int i = 0; i < grid->count() && !found; ++i) {
            // Cells are walked row by row: with 3 columns, i = 4 is row 1, column 1. Since count()
            // counts items and not cells, empty or spanned cells can put the view outside this
            // walk.
            const int row = i / columns;
            const int column = i % columns;
            QLayoutItem *item = grid->itemAtPosition(row, column);
            if (item && item->widget() == view_) {
                row_ = row;
                column_ = column;
                found = true;
            }
        }
        // A view in a cell beyond the scanned ones would come back to a
        // wrong cell: its place is found from the layout's own record.
        if (!found) {
            int rowSpan = 0, columnSpan = 0;
            const int at = grid->indexOf(view_);
            if (at < 0)
                return false;
            grid->getItemPosition(at, &row_, &column_, &rowSpan, &columnSpan);
        }
    } else {
        return false;
    }
    parent_ = parent;

    holder_ = new QWidget;
    holder_->setContentsMargins(0, 0, 0, 0);
    // Shown once in normal state first, because windowHandle() is null until the native window
    // exists. Only then can the holder be moved to the active window's screen, which
    // showFullScreen() goes on to fill.
    holder_->showNormal();
    if (QWidget *active = QApplication::activeWindow())
        if (holder_->windowHandle() && active->screen())
            holder_->windowHandle()->setScreen(active->screen());
    auto *box = new QVBoxLayout(holder_);
    box->setContentsMargins(1, 1, 1, 1);
    // Adding the view to this layout makes it a child of the holder and takes it out of its old
    // place.
    box->addWidget(view_);
    holder_->showFullScreen();
    view_->setFocus();
    return true;
}

void QFullScreenAdapter::leave()
{
    // Freed from the holder first, since deleting the holder would delete its children too.
    // setParent() also hides the view, which is why it is shown again below.
    view_->setParent(nullptr);
    // A place that went away while the view was full screen leaves the view
    // a window of its own.
    if (!parent_) {
        view_->showNormal();
    } else if (auto *splitter = qobject_cast<QSplitter *>(parent_.data())) {
        splitter->insertWidget(index_, view_);
    } else if (parent_->layout()) {
        if (auto *box = qobject_cast<QBoxLayout *>(parent_->layout()))
            box->insertWidget(index_, view_, 0, Qt::Alignment());
        else if (auto *grid = qobject_cast<QGridLayout *>(parent_->layout()))
            grid->addWidget(view_, row_, column_, Qt::Alignment());
    }
    view_->show();
    holder_->hide();
    // Deleted later and not at once, so that an event still being delivered to the holder can
    // finish.
    holder_->deleteLater();
    holder_ = nullptr;
    index_ = 0;
}

bool QFullScreenAdapter::saveScreenShot()
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return false;
    QScreen *screen = screens.first();
    if (view_) {
        const int number = int(screens.indexOf(view_->screen()));
        qDebug() << "Capture on Screen: " << number;
        // indexOf() gives -1 for a screen that is not in the list; the first screen is then kept.
        if (number >= 0 && number < screens.size())
            screen = screens.at(number);
    }
    QWidget *active = QApplication::activeWindow();
    if (!active && view_)
        active = view_->window();
    // Taken before the file dialog opens, so the dialog is not in the picture. Without any window
    // the pixmap is null and save() at the end returns false.
    const QPixmap image = active ? screen->grabWindow(active->winId(), 0, 0, -1, -1) : QPixmap();

    if (lastScreenShotDir.isEmpty()) {
        lastScreenShotDir =
            QStandardPaths::standardLocations(QStandardPaths::DesktopLocation).value(0);
        // Without a desktop folder the home folder takes its place.
        if (lastScreenShotDir.isEmpty() || !QFileInfo(lastScreenShotDir).isDir())
            lastScreenShotDir = QDir::homePath();
    }
    const QString filter =
        QCoreApplication::translate("QFullScreenAdapter", "Image files") +
        QStringLiteral(" (*.png; *.jpg; *.tif; *.bmp);; PNG (*.png);; JPG (*.jpg);; TIFF (*.tif);; "
                       "BMP (*.bmp)");
    QString file = QFileDialog::getSaveFileName(
        view_, QCoreApplication::translate("QFullScreenAdapter", "Save Image File as"),
        lastScreenShotDir + QStringLiteral("/screenShot.png"), filter);
    if (file.isEmpty())
        return false;
    // The suffix also chooses the image format, so a name without a known one gets .png: "shot"
    // becomes "shot.png" and is written as PNG, and "shot.gif" becomes "shot.gif.png".
    const QString lower = file.toLower();
    if (!lower.endsWith(QLatin1String(".png")) && !lower.endsWith(QLatin1String(".jpg")) &&
        !lower.endsWith(QLatin1String(".tif")) && !lower.endsWith(QLatin1String(".bmp")))
        file += QStringLiteral(".png");
    lastScreenShotDir = QFileInfo(file).absolutePath();
    return image.save(file, QFileInfo(file).suffix().toUpper().toLatin1().constData());
}
