/*
 * Reuses the base exporter's queue, thread and file writing and changes what is handed over: the
 * file name, the message and the text of the line. The base constructor has already set a path and
 * an id when this constructor runs, so both are replaced here before a point can be queued. The
 * base writeElement calls getFileString and drops a point whose line is empty.
 */
#include "exchange/PlugInExport4Sema.h"

#include "Email.h"
#include "elements/ElementHeightPoint.h"
#include "elements/Elements.h"
#include "foundation/KillProcessHelper.h"

#include <QDebug>

namespace {} // namespace

PlugInExport4Sema::PlugInExport4Sema()
{
    qDebug() << "The app is elevated: " << checkUACInstance("semacall.exe");
    const QString folder = Email::privateTempFolder();
    {
        std::lock_guard<std::mutex> guard(mutex);
        filePath = folder.isEmpty() ? QString() : folder + QStringLiteral("/MESSPUNKT.TMP");
    }
    messageId = registerWindowMessage(QStringLiteral("WM_POINT_APP_TO_SEMA"));
    if (messageId == 0)
        qDebug() << "Failed to register SEMA MESSAGE: " << 0;
    else
        qDebug() << "Register SEMA MESSAGE from app to sema: " << messageId;
}

// The wait in the base destructor is enough: getFileString, the method replaced here, runs in
// writeElement and not on the thread.
PlugInExport4Sema::~PlugInExport4Sema() = default;

std::shared_ptr<PlugInExport4Sema> PlugInExport4Sema::getInstance()
{
    static std::shared_ptr<PlugInExport4Sema> instance = std::make_shared<PlugInExport4Sema>();
    return instance;
}

QString PlugInExport4Sema::getFileString(std::shared_ptr<ElementHeightPoint> point)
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
    // The parent decides whether there is a line at all; unlike in the base class it adds no
    // second position.
    if (parentType == ElementType::Scan) {
        qDebug() << "Parent is a scan";
    } else if (parentType == ElementType::Section) {
        qDebug() << "Parent is a layout";
    } else {
        qDebug() << "PlugInExport4Sema::getFileString"
                 << " No Valid Parent";
        return QString();
    }
    QString name = point->getName();
    // Blanks separate the fields, so the name must not hold any: Wall 1 at 1, 2, 3 gives POINT
    // NAME= Wall_1 X= 1.0000 Y= 2.0000 Z= 3.0000.
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return QStringLiteral("POINT NAME= %1 X= %2 Y= %3 Z= %4")
        .arg(name, QString::number(P(0), 'f', 4), QString::number(P(1), 'f', 4),
             QString::number(P(2), 'f', 4));
}
