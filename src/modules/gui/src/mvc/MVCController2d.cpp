/*
 * Gives the mouse and key handlers empty bodies, so events passed in have no effect here and
 * neither viewer nor event is touched; construction only hands the parent to MVCControllerBase.
 */
#include "mvc/MVCController2d.h"

MVCController2d::MVCController2d(QObject *parent) : MVCControllerBase(parent)
{}

MVCController2d::~MVCController2d() = default;

void MVCController2d::mousePressEvent(MVCViewer2d *, QMouseEvent *)
{}

void MVCController2d::mouseMoveEvent(MVCViewer2d *, QMouseEvent *)
{}

void MVCController2d::mouseReleaseEvent(MVCViewer2d *, QMouseEvent *)
{}

void MVCController2d::mouseDoubleClickEvent(MVCViewer2d *, QMouseEvent *)
{}

void MVCController2d::keyPressEvent(MVCViewer2d *, QKeyEvent *)
{}

void MVCController2d::keyReleaseEvent(MVCViewer2d *, QKeyEvent *)
{}
