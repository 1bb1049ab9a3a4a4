#include "CConvertProcessor.h"

#include "CCommand.h"
#include "CCommandScanData.h"
#include "CSplitter.h"
#include "foundation/KillProcessHelper.h"
#include "VYXchunk.h"
#include "matrix/matrixIO.h"

#include <QDebug>
#include <QPainter>

#include <cmath>

CConvertProcessor::CConvertProcessor() : CBase(1001)
{}

CConvertProcessor::~CConvertProcessor()
{
    wait();
}

void CConvertProcessor::print()
{
    CBase::print();
    qDebug() << "AccScan: " << currentScanId;
}

bool CConvertProcessor::compute(std::shared_ptr<CCommand> command)
{
    const std::shared_ptr<CBase> from = command ? command->getSource() : nullptr;
    if (!from || from->getType() != 102)
        return true;
    std::unique_lock<std::mutex> lock(m_stateMutex);
    if (m_active) {
        m_again = true;
        return false;
    }
    m_active = true;
    m_again = false;
    lock.unlock();
    // The previous burst has cleared m_active as its last step; let its thread
    // return before starting the next one.
    wait();
    start(QThread::InheritPriority);
    return true;
}

bool CConvertProcessor::isActive()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_active;
}

void CConvertProcessor::finishInput()
{
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        m_idle.wait(lock, [this] { return !m_active; });
    }
    wait();
    // Every wake-up either started a burst or made the running one pass again,
    // so nothing should be left; take it here all the same rather than lose it.
    if (drain())
        qWarning() << Q_FUNC_INFO << getName() << "took blocks left after its last burst";
}

bool CConvertProcessor::drain()
{
    std::shared_ptr<CSplitter> splitter;
    for (const std::shared_ptr<CBase> &source : getSourcesOfType(102)) {
        splitter = std::dynamic_pointer_cast<CSplitter>(source);
        if (splitter)
            break;
    }
    if (!splitter)
        return false;
    const std::shared_ptr<CBase> self = shared_from_this();
    bool took = false;
    std::shared_ptr<CCommand> command;
    while (splitter->takeCommand(command, self)) {
        took = true;
        if (auto data = std::dynamic_pointer_cast<CCommandScanData>(command))
            processScanData(data->block);
        command.reset();
    }
    return took;
}

void CConvertProcessor::run()
{
    installCrashHandler(kill_Exception_handler);
    // The element stays alive for the whole burst even if the node drops it.
    const std::shared_ptr<Element> element = getElement();
    for (;;) {
        drain();
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (!m_again) {
            m_active = false;
            m_idle.notify_all();
            return;
        }
        m_again = false;
    }
}

void CConvertProcessor::updatePreview(std::shared_ptr<vyx::ScanLineBlock> block, QImage &preview)
{
    if (!block || preview.isNull() || (block->reflectance.empty() && block->color.empty()))
        return;
    const QImage image =
        cv::Mat2QImage(block->color.empty() ? cv::Mat(block->reflectance) : cv::Mat(block->color));
    if (image.isNull() || block->rows <= 0 || block->cols <= 0)
        return;
    const double s = block->rows > block->cols ? double(preview.height()) / block->rows
                                               : double(preview.width()) / block->cols;
    const QRectF target(std::floor(block->colStart * s + 0.5),
                        std::floor(block->rowStart * s + 0.5), std::ceil(image.width() * s),
                        std::ceil(image.height() * s));
    QPainter painter(&preview);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawImage(target, image, QRectF(image.rect()), Qt::AutoColor);
}

void CConvertProcessor::scaleBlock(std::shared_ptr<vyx::ScanLineBlock> block, double factor)
{
    if (!block || factor == 1.0)
        return;
    cv::Mat_<double> *layers[] = {&block->X, &block->Y, &block->Z};
    const size_t n = block->X.total();
    for (cv::Mat_<double> *layer : layers) {
        if (layer->total() < n || !layer->isContinuous())
            continue;
        double *v = layer->ptr<double>();
        for (size_t i = 0; i < n; ++i)
            v[i] *= factor;
    }
}
