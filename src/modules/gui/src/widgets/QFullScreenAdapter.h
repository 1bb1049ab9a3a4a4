#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

// A mix-in of the view windows: the view leaves its place in the main
// window's splitters and layouts to fill a whole screen and comes back to
// exactly that place, and a screenshot of the active window is saved to an
// image file.
class QFullScreenAdapter
{
public:
    explicit QFullScreenAdapter(QWidget *view);
    ~QFullScreenAdapter();
    QFullScreenAdapter(const QFullScreenAdapter &) = delete;
    QFullScreenAdapter &operator=(const QFullScreenAdapter &) = delete;

    // False when the view's place cannot be remembered.
    bool toggleFullScreen();
    // True when an image file was written.
    bool saveScreenShot();

    bool isFullScreen() const { return holder_ != nullptr; }
    QWidget *holder() const { return holder_; }

    // The folder of the last saved screenshot, proposed by the next dialog.
    static QString lastScreenShotDir;

private:
    bool enter(QWidget *parent);
    void leave();

    QWidget *view_ = nullptr;
    QWidget *holder_ = nullptr;
    // Guarded: the old place may be closed while the view is full screen.
    QPointer<QWidget> parent_;
    int index_ = 0;
    int row_ = 0;
    int column_ = 0;
};
