// The panorama window of a scan.

#include "mainwindow/mainwindow.h"

#include "PanoTask.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "qt3d/MVCPanoViewer3D.h"
#include "views/MVCPanoViewer2d.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QDebug>

namespace {

// The program's own viewers: the planar one draws the scan's layers, the
// other maps them onto a sphere.
MainWindowMireveld::PanoViewer makeDefaultPanoViewer(bool planar, QCustomMdiSubWindow *window)
{
    MainWindowMireveld::PanoViewer viewer;
    if (planar) {
        auto *view = new MVCPanoViewer2d(window);
        viewer.widget = view;
        viewer.openScan = [view](std::shared_ptr<ElementScan> scan) {
            if (!view->openScan(scan))
                return false;
            view->fitInView();
            return true;
        };
    } else {
        auto *view = new MVCPanoViewer3D(window);
        viewer.widget = view;
        viewer.openScan = [view](std::shared_ptr<ElementScan> scan) {
            return view->openScan(scan);
        };
    }
    return viewer;
}

MainWindowMireveld::PanoViewerMaker &panoViewerMaker()
{
    static MainWindowMireveld::PanoViewerMaker maker = makeDefaultPanoViewer;
    return maker;
}

} // namespace

void MainWindowMireveld::setPanoViewerMaker(PanoViewerMaker maker)
{
    panoViewerMaker() = maker ? std::move(maker) : PanoViewerMaker(makeDefaultPanoViewer);
}

void MainWindowMireveld::openSinglePanoView(std::shared_ptr<ElementScan> scan)
{
    if (!scan || (scan->getRegStatus() & REGSTATUS_UNIMPORTED)) {
        qDebug() << "MainWindowMireveld::openSinglePanoView"
                 << " Can not open Scan because not imported";
        return;
    }
    ProjectManager *pm = manager();
    if (!pm)
        return;
    MVCModelBase *model = pm->getModel();
    const QString file = scan->getOutputFile();
    const bool planar = scan->isPanoPlanar();
    if (pm->isLockedFile(file)) {
        QCustomMdiSubWindow *open = raiseViewFile(file);
        if (open) {
            const int type = open->getViewType();
            qDebug() << "Pano2D/3D: " << (type == WType2dPano) << (type == WType3dPano);
            const bool wrongKind =
                (planar && type == WType3dPano) || (!planar && type == WType2dPano);
            if (!wrongKind)
                return;
            // The scan changes its viewer: the old window goes first. The
            // new one is opened below, once; a window that will not close
            // (its file still locked) leaves the scan where it is.
            qDebug() << "Change pano view mode (close/open)";
            if (!pm->closeView(open) || pm->isLockedFile(file))
                return;
            QCoreApplication::processEvents();
        }
        // A lock without a window: the scan opens in a new one.
    }

    qDebug() << "Open Single Pano View: Is Planar: " << planar;
    if (!scan->isRectLinear()) {
        StandardMessagesHelper shown(249, QApplication::activeWindow());
        return;
    }
    if (PanoTask::getInstance()->isRunning()) {
        StandardMessagesHelper shown(204, QApplication::activeWindow());
        return;
    }

    auto *window = new QCustomMdiSubWindow(this);
    window->setObjectName(scan->getName());
    window->setWindowTitle(scan->getName());
    TicTocHelper timer(planar ? QStringLiteral("Open Pano 2d") : QStringLiteral("Open Pano 3d"));
    const PanoViewer viewer = panoViewerMaker()(planar, window);
    if (!viewer.widget || !viewer.openScan) {
        delete window;
        return;
    }
    window->setView(viewer.widget);
    mdiArea->addCustomSubWindow(window);
    mdiArea->showInFront(window);
    if (planar)
        pm->addView(window);
    else if (auto *view = dynamic_cast<MVCViewBase *>(viewer.widget))
        // Not registered on the model, the sphere view still makes its
        // panorama through the project.
        view->setSession(&pm->session());
    QCoreApplication::processEvents();
    const bool opened = viewer.openScan(scan);
    if (opened && planar && model)
        if (auto *view = dynamic_cast<MVCViewBase *>(viewer.widget))
            for (const std::shared_ptr<Element> &e : model->getElementsOfType(ElementType::Scan))
                view->updateElement(e);
    if (opened)
        pm->requestLockFile(file);
    else
        pm->closeView(window);
    if (model)
        model->addElement(scan, false);
}
