#pragma once

#include "mvc/MVCBase.h"

class MVCViewer2d;
class QKeyEvent;
class QMouseEvent;

// The 2D tool controller: the views hand it every mouse and key event they
// do not keep for zooming and panning, with themselves as first argument.
// The drawing tools live in subclasses; this one takes the events and
// changes nothing, and the views rely on no result.
class MVCController2d : public MVCControllerBase
{
    Q_OBJECT

public:
    explicit MVCController2d(QObject *parent = nullptr);
    ~MVCController2d() override;

public slots:
    virtual void mousePressEvent(MVCViewer2d *view, QMouseEvent *event);
    virtual void mouseMoveEvent(MVCViewer2d *view, QMouseEvent *event);
    virtual void mouseReleaseEvent(MVCViewer2d *view, QMouseEvent *event);
    virtual void mouseDoubleClickEvent(MVCViewer2d *view, QMouseEvent *event);
    virtual void keyPressEvent(MVCViewer2d *view, QKeyEvent *event);
    virtual void keyReleaseEvent(MVCViewer2d *view, QKeyEvent *event);
};
