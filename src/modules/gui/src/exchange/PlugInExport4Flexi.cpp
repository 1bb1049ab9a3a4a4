/*
 * Turns a height point into one line of text and hands it over through a file and a broadcast
 * message. writeElement makes the line on the caller's thread and stores it before the point is
 * queued; run takes points and lines in pairs, replaces the file and posts the message. The two
 * lists must stay in step, so whatever is queued needs a line of its own. Message names and ids
 * sit in a process-wide table with its own lock, which derived exporters share.
 */
#include "exchange/PlugInExport4Flexi.h"

#include "Email.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "exchange/PlugInExportWindowMessage.h"
#include "matrix/matrixMotions.h"

#include <QDBusConnection>
#include <QDebug>
#include <QHash>
#include <QSaveFile>
#include <QTextStream>

#include <mutex>

namespace {

// The receiving program may hold the file open: one try and 50 more, 25 ms
// apart.
constexpr int kRetries = 50;
constexpr unsigned long kRetryMs = 25;
// Gives the receiving program time to read one point before the next
// replaces it.
constexpr unsigned long kPaceMs = 250;
constexpr quintptr kPointWParam = 10;

// A function-local static is built at its first use, so the lock is ready for whichever exporter
// is constructed first. It is needed because the worker thread looks names up while another thread
// may register one.
std::mutex &messageNamesLock()
{
    static std::mutex lock;
    return lock;
}

// Registered message names and their ids, under messageNamesLock.
QHash<QString, unsigned int> &messageIds()
{
    // The caller must already hold messageNamesLock. The function does not take it itself, since
    // one thread cannot lock a std::mutex twice.
    static QHash<QString, unsigned int> ids;
    return ids;
}

// Four fixed decimals and a decimal point whatever the user's locale: 1.5 becomes 1.5000.
QString coordinate(double value)
{
    return QString::number(value, 'f', 4);
}

} // namespace

unsigned int PlugInExport4Flexi::registerWindowMessage(const QString &name)
{
    if (name.isEmpty())
        return 0;
    // Ids of registered messages lie from 0xC000 on, one per name for the
    // life of the process, as the desktop hands them out.
    std::lock_guard<std::mutex> guard(messageNamesLock());
    QHash<QString, unsigned int> &ids = messageIds();
    auto it = ids.constFind(name);
    if (it != ids.constEnd())
        return it.value();
    // No name is ever taken out of the table, so its size is the next free offset: the first name
    // gets 0xC000, the second 0xC001.
    const unsigned int id = 0xC000u + unsigned(ids.size());
    ids.insert(name, id);
    return id;
}

QString PlugInExport4Flexi::windowMessageName(unsigned int id)
{
    std::lock_guard<std::mutex> guard(messageNamesLock());
    // A search by value, unambiguous because no two names share an id.
    return messageIds().key(id);
}

PlugInExport4Flexi::PlugInExport4Flexi()
{
    // A fixed name in the shared temporary folder could be planted by
    // another user; the private folder cannot.
    const QString folder = Email::privateTempFolder();
    filePath = folder.isEmpty() ? QString() : folder + QStringLiteral("/flexijet.tmp");
    messageId = registerWindowMessage(QStringLiteral("WM_FLEXIJET_TO_EXTAPP_MESSAGE"));
    if (messageId == 0)
        qDebug() << "Failed to register FLEXIJET MESSAGE";
    else
        qDebug() << "Register FLEXIJET MESSAGE: " << messageId;
    if (registerWindowMessage(QStringLiteral("WM_EXTAPP_TO_FLEXIJET_MESSAGE")) == 0)
        qDebug() << "Failed to register FLEXIJET MESSAGE";
}

// The derived part is already gone when this runs, so a class that replaces saveLine or
// postMessage must wait in its own destructor.
PlugInExport4Flexi::~PlugInExport4Flexi()
{
    // The thread calls saveLine and postMessage, which a derived class may
    // replace.
    wait();
}

std::shared_ptr<PlugInExport4Flexi> PlugInExport4Flexi::getInstance()
{
    static std::shared_ptr<PlugInExport4Flexi> instance = std::make_shared<PlugInExport4Flexi>();
    return instance;
}

void PlugInExport4Flexi::writeElement(std::shared_ptr<Element> element)
{
    auto point = std::dynamic_pointer_cast<ElementHeightPoint>(element);
    if (!point || point->getPoint3d().empty())
        return;
    if (!point->getParent())
        qDebug() << "PlugInExport4Flexi::writeElement"
                 << " No Parent";
    const QString line = getFileString(point);
    // A point that cannot be placed is neither written nor announced.
    if (line.isEmpty())
        return;
    {
        // The line goes in before the point is queued: the thread may take the point at once and
        // must then find its line.
        std::lock_guard<std::mutex> guard(mutex);
        lines.append(line);
    }
    PlugInExport::writeElement(element);
}

// Queues nothing: a ticket without a line would make run use up the line of the next point.
void PlugInExport4Flexi::removeElement(std::shared_ptr<Element>)
{}

QString PlugInExport4Flexi::getFileString(std::shared_ptr<ElementHeightPoint> point)
{
    if (!point)
        return QString();
    const cv::Mat p = point->getPoint3d();
    if (p.empty() || p.total() < 3)
        return QString();
    cv::Mat_<double> P;
    p.reshape(1, int(p.total())).convertTo(P, CV_64F);
    const std::shared_ptr<Element> parent = point->getParent();
    const int parentType = parent ? parent->getType() : 0;
    cv::Mat_<double> second;
    if (parentType == ElementType::Scan) {
        qDebug() << "Parent is a scan";
        cv::Mat pose;
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(parent))
            pose = scan->getMotion();
        cv::Mat_<double> M = cv::Mat_<double>::eye(4, 4);
        if (pose.rows == 4 && pose.cols == 4)
            pose.convertTo(M, CV_64F);
        // The last column of the 4x4 pose is its translation. Without a usable pose the identity
        // stays and the second position is 0, 0, 0.
        second = (cv::Mat_<double>(3, 1) << M(0, 3), M(1, 3), M(2, 3));
    } else if (parentType == ElementType::Section) {
        qDebug() << "Parent is a layout";
        cv::Mat_<double> M = cv::Mat_<double>::eye(4, 4);
        if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(parent))
            M = section->getSectionMotion();
        cv::Mat_<double> H = (cv::Mat_<double>(4, 1) << P(0), P(1), P(2), 1.0);
        // The fourth component 0 makes this a direction: adding it shifts the point by 1000 along
        // z and leaves the sum's fourth component at 1.
        const cv::Mat_<double> along = (cv::Mat_<double>(4, 1) << 0, 0, 1000, 0);
        const cv::Mat_<double> inverse(cv::invertMotion(M));
        // The shift is made in the section's frame and then taken back. With an identity motion
        // the point 1, 2, 3 gives 1, 2, 1003.
        second = inverse * (M * H + along);
    } else {
        qDebug() << "PlugInExport4Flexi::getFileString"
                 << " No Valid Parent";
        return QString();
    }
    return QStringLiteral("X=%1 Y=%2 Z=%3 X=%4 Y=%5 Z=%6")
        .arg(coordinate(P(0)), coordinate(P(1)), coordinate(P(2)), coordinate(second(0)),
             coordinate(second(1)), coordinate(second(2)));
}

// Called on the worker thread. The id is turned back into its name because the bus signal carries
// the name; an unknown id gives an empty name, which broadcast refuses.
bool PlugInExport4Flexi::postMessage(unsigned int id, quintptr wParam, qintptr lParam)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    return windowmessage::broadcast(bus, windowMessageName(id), wParam, lParam);
}

bool PlugInExport4Flexi::saveLine(const QString &path, const QString &line)
{
    // Written beside the old file and renamed over it, so that the receiving
    // program never reads half a line and a failed write keeps the last one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    {
        QTextStream stream(&file);
        stream << line;
        stream.flush();
        // Flushing first brings a write error to light here; cancelling then leaves the old line
        // in place.
        if (stream.status() != QTextStream::Ok) {
            file.cancelWriting();
            return false;
        }
    }
    return file.commit();
}

void PlugInExport4Flexi::run()
{
    QString path;
    {
        std::lock_guard<std::mutex> guard(mutex);
        path = filePath;
    }
    // Points that arrive after the queue ran dry make finishPass return false, and the same thread
    // goes round again.
    do {
        std::shared_ptr<Element> element;
        while (takeElement(element)) {
            QString line;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!lines.isEmpty())
                    line = lines.takeFirst();
            }
            if (line.isEmpty())
                continue;
            // An empty path is not tried at all and ends in the error below. Otherwise up to 50
            // retries follow, at least 50 x 25 = 1250 ms of waiting.
            bool written = !path.isEmpty() && saveLine(path, line);
            for (int left = kRetries; !written && !path.isEmpty() && left > 0; --left) {
                qDebug() << left << "Flexi File can not be opened: " << path;
                msleep(kRetryMs);
                written = saveLine(path, line);
            }
            if (!written) {
                qWarning() << "Flexi File can not be written: " << path;
                // The point is given up without a broadcast, which would announce a line that is
                // not in the file; the loop goes on with the next one.
                emit emitError(2);
            } else {
                const bool posted = postMessage(messageId, kPointWParam, 0);
                qDebug() << "Transfer Flexi: " << line << posted << messageId;
            }
            bool more = false;
            {
                std::lock_guard<std::mutex> guard(mutex);
                // The queue is looked at without taking from it: the pause is needed when another
                // point is about to replace this one.
                more = !queue.isEmpty();
            }
            if (more)
                msleep(kPaceMs);
        }
    } while (!finishPass());
}
