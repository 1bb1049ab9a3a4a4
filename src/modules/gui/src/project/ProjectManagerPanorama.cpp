// Panorama images of scans saved as files, and panoramas turned or flipped
// in place. The tasks do the work in their own threads while the GUI
// thread polls them and keeps handling events.

#include "project/ProjectManager.h"

#include "CloudExportTask.h"
#include "PanoTask.h"
#include "SaveImgRunnable.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "mvc/MVCBase.h"
#include "projectfiles/KtpFileHandler.h"
#include "widgets/EventLoopWait.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QDebug>
#include <QFileDialog>
#include <QProgressBar>
#include <QThread>
#include <QThreadPool>

namespace {

// Joins the bits 0x200000 and 0x100000, the two layers generatePano looks for first.
constexpr quint64 kIntensityColor = 0x300000;

QString matTypeName(const cv::Mat &m)
{
    return QString::fromStdString(cv::typeToString(m.type()));
}

} // namespace

// Runs the shared panorama task for one scan and returns a single layer. The result is empty
// without a scan, when the task is busy, when the user closes the message or when no known layer
// was made, so callers must test it.
cv::Mat ProjectManager::generatePano(std::shared_ptr<ElementScan> scan)
{
    if (!scan)
        return cv::Mat();
    const std::shared_ptr<PanoTask> task = PanoTask::getInstance();
    // The task is shared with the job list: a running job keeps its scan and
    // its images.
    if (task->isRunning()) {
        StandardMessages::getInstance()->showMessage(204);
        return cv::Mat();
    }
    StandardMessagesHelper progress(383);
    if (scan->getPanoLayerTypes() == 0) {
        qDebug() << "PanoType is 0, so set to Intensity | Color";
        scan->setPanoLayerTypes(kIntensityColor);
    }
    // Kept so that both ways out after the start can put the scan's own status back.
    const int status = scan->getStatus();
    scan->setStatus(1);

    task->setElement(scan);
    // A single scan's images come back in memory, never into files a job
    // left behind.
    task->setOutputFiles({});
    task->setOverlapping(0);
    task->setContrastEnhancement(
        ConfigFileHandler::getInstance()->getDouble(QStringLiteral("PanoContrastEnhancement"), 0));
    // The task is shared, so a stop request from an earlier run may still be set. Like the other
    // settings it is put right before start, as the task's thread works with them from then on.
    task->setTryStop(false);
    task->start(QThread::LowestPriority);
    const std::shared_ptr<MessageDialog> dialog =
        StandardMessages::getInstance()->getMessageDialog();
    // Closing the progress message stops the panorama; what the task still
    // makes is not used.
    bool closed = false;
    // Called directly and from the dialog's finished signal; the closed flag lets the stop be
    // requested only once.
    const auto stopIfClosed = [&closed, &dialog, &task] {
        if (closed || !dialog || !dialog->wasClosed())
            return;
        closed = true;
        task->setTryStop(true);
    };
    // Catches a dialog closed before the connection below exists, whose finished signal would not
    // be heard.
    stopIfClosed();
    if (!closed) {
        QMetaObject::Connection onClose;
        if (dialog)
            onClose = QObject::connect(dialog.get(), &QDialog::finished, dialog.get(),
                                       [&stopIfClosed] { stopIfClosed(); });
        // Events are handled during the wait, which is what lets the user close the dialog. After
        // a stop request the wait still lasts until the task has ended.
        waitHandlingEvents([task] { task->wait(); });
        // The connected lambda refers to locals of this call, so it must not outlive them. Without
        // a dialog the connection is unset and this does nothing.
        QObject::disconnect(onClose);
    }
    if (closed) {
        scan->setStatus(status);
        return cv::Mat();
    }

    cv::Mat image;
    const QMap<quint64, cv::Mat> &views = task->panoViews;
    // The order is the preference, as only one image is returned: if 0x200000 and 0x100000 were
    // both made, the first is taken and the second dropped.
    for (quint64 layer : {quint64(0x200000), quint64(0x100000), quint64(0x400000),
                          quint64(0x10000000), quint64(0x800000)}) {
        const cv::Mat found = views.value(layer);
        if (found.empty())
            continue;
        image = found;
        if (layer == 0x10000000)
            qDebug() << "Set Normals: " << image.rows << "x" << image.cols
                     << " CVType: " << matTypeName(image);
        if (layer == 0x800000) {
            qDebug() << "Set Validity: " << image.rows << "x" << image.cols
                     << " CVType: " << matTypeName(image);
            // Spreads the mask over the visible grey range: a pixel of 1 becomes 255.
            image = image * 255;
        }
        break;
    }
    scan->setStatus(status);
    // The returned image holds its own reference to its pixels, so emptying the task's map frees
    // only the other layers.
    task->panoViews.clear();
    return image;
}

// Asks for the file name first, then makes the panorama and writes it in a worker thread. A
// cancelled dialog or an empty panorama ends it without writing; a failed write is reported with
// the file name.
void ProjectManager::onSavePanorama(std::shared_ptr<ElementScan> scan)
{
    if (!scan)
        return;
    TicTocHelper timing(QStringLiteral("Save Pano: %1").arg(scan->getName()));
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    const QString proposed =
        (ktp ? ktp->getDocumentationFolder() : QString()) + scan->getName() + ".png";
    const QString filter = tr("Image files") + " (*.png; *.jpg; *.tif; *.bmp)" + ";; PNG (*.png)" +
                           ";; JPG (*.jpg)" + ";; TIFF (*.tif)" + ";; BMP (*.bmp)";
    QString file = QFileDialog::getSaveFileName(QApplication::activeWindow(),
                                                tr("Save Image File as"), proposed, filter);
    if (file.isEmpty())
        return;
    const QString lower = file.toLower();
    // The ending is tested in lower case, so "a.JPG" is kept, while "scan.v2" becomes
    // "scan.v2.png".
    if (!lower.endsWith(".png") && !lower.endsWith(".jpg") && !lower.endsWith(".tif") &&
        !lower.endsWith(".bmp"))
        file += ".png";
    scan->setPanoMaxVisRow(0);
    scan->setPanoMaxVisCol(0);
    // generatePano makes the same test, but here it comes before the scan's layer choice is
    // overwritten.
    if (PanoTask::getInstance()->isRunning()) {
        StandardMessages::getInstance()->showMessage(204);
        return;
    }
    StandardMessagesHelper progress(237);
    scan->setPanoLayerTypes(kIntensityColor);
    const cv::Mat image = generatePano(scan);
    if (image.empty())
        return;
    SaveImgRunnable writer(file, image);
    // The writer lives on the stack and its result is read after the run, so the pool must not
    // delete it.
    writer.setAutoDelete(false);
    // A pool of its own makes waitForDone wait for this one write and not for unrelated work in
    // the global pool.
    QThreadPool pool;
    pool.start(&writer, 1);
    waitHandlingEvents([&pool] { pool.waitForDone(); });
    if (!writer.written)
        StandardMessages::getInstance()->showMessage(219, nullptr, {QVariant(file)});
}

// Gives each rectilinear scan a temporary transform child and runs the export task on it, one scan
// after another. A failed scan does not stop the rest; its name is collected and the result is
// false. Elements that are skipped do not count as failures.
bool ProjectManager::onTransformPanorama(QList<std::shared_ptr<Element>> scans, int mode)
{
    const std::shared_ptr<CloudExportTask> task = CloudExportTask::getInstance();
    // The task may be exporting a cloud for the job list: that job is not
    // ours to stop.
    if (task->isRunning()) {
        StandardMessages::getInstance()->showMessage(204);
        return false;
    }
    const std::shared_ptr<StandardMessages> messages = StandardMessages::getInstance();
    messages->showMessage(232);
    QProgressBar *bar = messages->getMessageDialog()->progressBar();
    bar->setRange(0, scans.size());
    bar->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
    QStringList failed;
    for (int i = 0; i < scans.size(); ++i) {
        // The value counts the scans already passed, the text the current one: for the first of
        // four the bar stands at 0 and reads "1 of 4".
        bar->setValue(i);
        bar->setFormat(tr("Transform Panorama %1 of %2").arg(i + 1).arg(scans.size()));
        const std::shared_ptr<Element> element = scans[i];
        auto scan = std::dynamic_pointer_cast<ElementScan>(element);
        if (scan)
            closeView(scan->getOutputFile());
        if (!scan || !scan->isRectLinear())
            continue;
        auto transform = std::dynamic_pointer_cast<ElementTransform>(
            ElementFactory::getInstance()->createElement(ElementType::Transform));
        if (!transform)
            continue;
        transform->setTransformType(mode);
        scan->addChild(transform);
        while (task->isRunning()) {
            task->setTryStop(true);
            task->wait();
        }
        transform->setTransformType(mode);
        // The task is reused for each scan, so a stop request or error code left by the run before
        // must not be taken for this one's.
        task->setTryStop(false);
        task->setErrorCode(ktdefs::STATUSERROR_NONE);
        task->setStatus(QString(), 0, 1);
        task->setElement(transform);
        task->initScanSource();
        task->start(QThread::LowestPriority);
        waitHandlingEvents([task] { task->wait(); });
        if (task->isError()) {
            qWarning() << "ProjectManager::onTransformPanorama" << scan->getName() << "error"
                       << Qt::hex << task->getErrorCode();
            failed << scan->getName();
        }
        // Done after a failed run as well, and before the scan goes back to the model, which thus
        // gets it without the temporary transform and the old tiles.
        scan->removeChild(transform);
        for (const auto &tile : scan->getChildren(ElementType::Tile, false))
            scan->removeChild(tile);
        if (model())
            model()->addElement(scan, true);
    }
    // The shared task outlives this call and should not keep pointing to the last transform.
    task->setElement(nullptr);
    messages->finalize(232);
    if (!failed.isEmpty()) {
        qWarning() << "ProjectManager::onTransformPanorama"
                   << "failed for" << failed;
        messages->showMessage(219, views_.host(), {QVariant(failed.join(", "))});
        return false;
    }
    return true;
}
