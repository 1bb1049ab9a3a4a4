// User coordinates of the top-view layouts and the alignment of the
// workspace to a transform.

#include "mvc/standardViews.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"

#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementTransform.h"
#include "foundation/cputimer.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "projectfiles/ZybFileHandler.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>

namespace {

// The top-view layout viewers, in the order their windows were made.
QList<MVCUcsView *> ucsViewers(const ViewRegistry &views)
{
    QList<MVCUcsView *> viewers;
    for (QCustomMdiSubWindow *mdi : views.subWindows()) {
        if (!mdi->zybHandler_ ||
            (mdi->getViewType() != WTypeStandard && mdi->getViewType() != WTypeLayout))
            continue;
        auto *view = dynamic_cast<MVCViewBase *>(mdi->widget());
        auto *viewer = dynamic_cast<MVCUcsView *>(mdi->widget());
        if (!view || !viewer)
            continue;
        std::shared_ptr<ElementViewAble> element = view->getViewAbleElement();
        if (element && element->getViewProjection() == 1)
            viewers << viewer;
    }
    return viewers;
}

} // namespace

void ProjectManager::enableUCS(bool enable, bool toggle)
{
    for (MVCUcsView *viewer : ucsViewers(views_)) {
        if (toggle) {
            qDebug() << "Toogle UCS: from " << viewer->isUCSEnabled() << " to "
                     << !viewer->isUCSEnabled();
            viewer->setUCSEnabled(!viewer->isUCSEnabled());
        } else {
            if (viewer->isUCSEnabled() == enable)
                continue;
            viewer->setUCSEnabled(enable);
        }
        viewer->fitInView();
    }
}

bool ProjectManager::onSetUCS()
{
    TicTocHelper timer(QStringLiteral("ProjectManager::onSetUCS"));
    if (!model())
        return false;
    const QList<std::shared_ptr<Element>> transforms =
        model()->getElementsOfType(ElementType::Transform);
    auto t = transforms.isEmpty() ? nullptr
                                  : std::dynamic_pointer_cast<ElementTransform>(transforms.first());
    if (!t)
        return false;
    cv::Mat M;
    t->getMotionAround().convertTo(M, CV_64F);
    cv::printMatrix(M, QStringLiteral("Set UCS"));
    const auto m = [&M](int r, int c) { return M.at<double>(r, c); };
    const QTransform ucs =
        QTransform(m(0, 0), m(0, 1), m(0, 3), m(1, 0), m(1, 1), m(1, 3), 0, 0, 1).transposed();
    for (MVCUcsView *viewer : ucsViewers(views_)) {
        viewer->setUCSEnabled(true);
        viewer->setUCSTransform(ucs);
        viewer->fitInView();
    }
    return true;
}

std::shared_ptr<ElementBaseSection> ProjectManager::getStandardView(int direction)
{
    return findStandardView(model(), direction);
}

bool ProjectManager::onAlign()
{
    if (!model() || !getVYXx())
        return false;
    QList<std::shared_ptr<ElementTransform>> selected;
    for (const std::shared_ptr<Element> &e : model()->getElementsOfType(ElementType::Transform))
        if (e->isSelected())
            if (auto t = std::dynamic_pointer_cast<ElementTransform>(e))
                selected << t;
    if (selected.isEmpty())
        return false;
    if (QMessageBox::question(QApplication::activeWindow(), tr("Transform workspace"),
                              tr("When aligning the workspace, all generated layouts and sections "
                                 "are invalid.<br>Are you sure?"),
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::NoButton) != QMessageBox::Yes)
        return false;

    const std::shared_ptr<ElementBaseSection> views[] = {getStandardView(1), getStandardView(16),
                                                         getStandardView(4)};
    // Every descendant of the three views, breadth first.
    QList<std::shared_ptr<Element>> list;
    for (const auto &view : views)
        if (view)
            list += view->getChildList();
    for (int i = 0; i < list.size(); ++i)
        list += list.at(i)->getChildList();

    std::shared_ptr<vyx::VYXx> index = getVYXx();
    cv::Mat around;
    selected.first()->getMotionAround().convertTo(around, CV_64F);
    const cv::Mat inverse = cv::invertMotion(around, false);
    const cv::Mat projectMotion = index->getProjectMotion();

    // The new coordinate system is saved before anything is made from it:
    // a refused save leaves the project, its views and height points as they
    // were, and the index held here keeps its pose. The
    // registration goes into the document here; the save writes it with the
    // new coordinate system, and the user hears of a refusal.
    saveRegistration();
    index->setProjectMotion(inverse * projectMotion);
    if (!indexsave::saveOrTell(*index, tr("The new coordinate system"), views_.host())) {
        index->setProjectMotion(projectMotion);
        return false;
    }

    // Height points move into the new coordinates and remember the view
    // they belonged to; everything else below the views is dropped.
    QList<std::shared_ptr<Element>> kept;
    QList<int> codes;
    for (const std::shared_ptr<Element> &e : qAsConst(list)) {
        if (e->getType() != ElementType::HeightPoint)
            continue;
        e->applyTransform(inverse);
        const std::shared_ptr<Element> parent = e->getParent();
        kept << e;
        codes << (parent && parent == views[1] ? 16 : parent && parent == views[2] ? 4 : 1);
    }
    // The rest is let go before the views are made again.
    list.clear();

    closeAllViews(true);
    for (const auto &t : qAsConst(selected))
        model()->removeElement(t, nullptr, true);
    const bool blocked = model()->blockSignals(true);
    for (const std::shared_ptr<Element> &scan : model()->getElementsOfType(ElementType::Scan))
        model()->removeElement(scan, nullptr, true);
    model()->blockSignals(blocked);
    importScansTag(index);
    for (const auto &view : views)
        if (view)
            ZybFileHandler::removeZybFile(view->getOutputFile(), true);
    emit standardViewsRequested(true);

    const std::shared_ptr<ElementBaseSection> fresh[] = {getStandardView(1), getStandardView(16),
                                                         getStandardView(4)};
    for (int j = 0; j < kept.size(); ++j) {
        const int code = codes.value(j);
        const std::shared_ptr<ElementBaseSection> target = code == 16  ? fresh[1]
                                                           : code == 4 ? fresh[2]
                                                                       : fresh[0];
        if (!target) {
            qDebug() << "ProjectManager::onAlign"
                     << "Something went wrong";
            continue;
        }
        target->addChild(kept.at(j));
    }
    return true;
}
