#include "projectfiles/exchangeFiles.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

// The files are read by programs of the other platform: every line ends
// with CR LF, the last one included.
const QByteArray CRLF("\r\n");

bool commit(QSaveFile &file, const QByteArray &bytes)
{
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString fixed(double value, int precision)
{
    return QString("%1").arg(value, 0, 'f', precision);
}

} // namespace

namespace ktdefs {

QString worldFilePath(const QString &imagePath)
{
    static const struct
    {
        const char *image;
        const char *world;
    } suffixes[] = {{".tif", ".tfw"},  {".tiff", ".tfw"}, {".jpg", ".jgw"},
                    {".jpeg", ".jgw"}, {".bmp", ".bpw"},  {".png", ".pgw"}};
    for (const auto &s : suffixes) {
        if (imagePath.endsWith(QLatin1String(s.image))) {
            const QFileInfo info(imagePath);
            // The whole base name: "map.rev.png" is placed by "map.rev.pgw".
            return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() +
                   QLatin1String(s.world);
        }
    }
    return QString();
}

bool writeWorldFile(QString imagePath, double pixelSize, double x, double y)
{
    const QString path = worldFilePath(imagePath);
    if (path.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Rows run towards smaller y; the reference is the upper-left pixel's centre.
    const QStringList lines = {fixed(pixelSize, 10),           QStringLiteral("0.000"),
                               QStringLiteral("0.000"),        fixed(-pixelSize, 10),
                               fixed(x + pixelSize * 0.5, 10), fixed(y - pixelSize * 0.5, 10)};
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toLatin1() + '\n';
    return commit(file, bytes);
}

bool writeCoordinateFile(QString path, QList<std::shared_ptr<Element>> points, int precision,
                         int unit)
{
    if (points.isEmpty())
        return false;
    const QString lower = path.toLower();
    const bool named =
        lower.endsWith(QLatin1String(".cor")) || lower.endsWith(QLatin1String(".txt"));

    // By name; points of equal names in the reverse of their list order.
    QList<std::shared_ptr<Element>> sorted;
    for (auto it = points.crbegin(); it != points.crend(); ++it)
        if (*it)
            sorted.append(*it);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::shared_ptr<Element> &a, const std::shared_ptr<Element> &b) {
                         return a->getName() < b->getName();
                     });

    QByteArray bytes;
    for (const auto &e : qAsConst(sorted)) {
        QStringList fields;
        if (named) {
            QString name = e->getName();
            name.replace(QLatin1Char(' '), QLatin1Char('_'))
                .replace(QLatin1Char('\t'), QLatin1Char('_'));
            fields << name;
        }
        auto feature = std::dynamic_pointer_cast<ElementFeature>(e);
        cv::Mat g = feature ? feature->getGlobalPosition() : cv::Mat();
        if (!g.empty() && g.rows >= 3) {
            g.convertTo(g, CV_64F);
            for (int i = 0; i < 3; ++i)
                fields << fixed(ktdefs::convertFromMeter(g.at<double>(i, 0), unit, 1), precision);
        }
        // A point without a position still ends its line, so the next one
        // starts on a line of its own.
        bytes += fields.join(QLatin1Char(' ')).toUtf8() + CRLF;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return commit(file, bytes);
}

bool writeScanPositions(QString path, QList<std::shared_ptr<Element>> elements, int unit)
{
    if (elements.isEmpty())
        return false;
    QByteArray bytes;
    for (const auto &e : qAsConst(elements)) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(e);
        if (!scan || scan->getType() != ElementType::Scan)
            continue;
        cv::Mat pose = scan->getMotion();
        if (pose.rows != 4 || pose.cols != 4)
            pose = cv::Mat::eye(4, 4, CV_64F);
        pose.convertTo(pose, CV_64F);
        const cv::Mat p = cv::motion2Params(pose);
        if (p.rows < 6)
            continue;
        QString name = scan->getName().trimmed();
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        // Joined rather than filled through arg(), which would read a "%1"
        // in a scan's name as a place holder.
        QStringList fields{name};
        for (int i = 0; i < 3; ++i)
            fields << fixed(ktdefs::convertFromMeter(p.at<double>(i), unit, 1), 4);
        for (int i = 3; i < 6; ++i)
            fields << fixed(ktdefs::convertFromMeter(p.at<double>(i), 7, 1), 5);
        bytes += fields.join(QLatin1Char(' ')).toUtf8() + CRLF;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return commit(file, bytes);
}

} // namespace ktdefs
