#include "foundation/CopyDir.h"

#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>

namespace {

// Paths beyond this are refused: no file system here takes them, and a
// runaway recursion (a link cycle) ends at it.
const int kMaxPathLength = 10000;

const QDir::Filters kEntryFilter =
    QDir::Files | QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot;

} // namespace

CopyDir::CopyDir(QObject *parent) : QThread(parent)
{
    // The progress dialog belongs to the user interface, which connects the
    // two signals itself; a job with a parent reports through them alone.
}

CopyDir::~CopyDir()
{
    disconnect();
}

void CopyDir::addPath(QString path)
{
    if (!sources_.contains(path))
        sources_.append(path);
}

void CopyDir::startJob(int mode)
{
    mode_ = mode;
    start(QThread::InheritPriority);
}

bool CopyDir::isInsideSource(const QString &source, const QString &destination)
{
    const QFileInfo src(source);
    const QString s = QDir::cleanPath(src.absoluteFilePath());
    const QString d = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    if (src.isFile())
        return s == d;
    // A sibling whose name only begins like the source ("web" and "web2")
    // is not inside it.
    return d == s || d.startsWith(s.endsWith(QLatin1Char('/')) ? s : s + QLatin1Char('/'));
}

void CopyDir::run()
{
    errorCode_ = 0;
    fileCount_ = 0;
    byteCount_ = 0;
    if (sources_.isEmpty())
        return;
    {
        TicTocHelper timer(QString(), false);
        int files = 0;
        qint64 bytes = 0;
        for (const QString &source : qAsConst(sources_))
            countFiles(source, &files, &bytes);
        fileCount_ = files;
        byteCount_ = bytes;
        timer.setText(QStringLiteral("FileCount: %1 %2").arg(files).arg(bytes));
    }
    currentCount_ = 0;
    if (logging_) {
        tic(QString());
        if (mode_ == 0)
            qDebug() << "Number of Files to Copy: " << int(fileCount_) << "Bytes: " << byteCount_;
        else if (mode_ == 1)
            qDebug() << "Number of Files to Remove: " << int(fileCount_) << "Bytes: " << byteCount_;
    }
    emit maximumChanged(qMax(int(fileCount_), 1));
    emit valueChanged(0);

    if (mode_ == 0) {
        if (isInsideSource(sources_.first(), destination_)) {
            // Copying a folder into itself would never end; nothing is
            // copied, and the owner learns that the copy did not happen.
            qDebug() << "Failed to copy " << sources_.first() << "into itself:" << destination_;
            errorCode_ = 1;
        } else {
            for (const QString &source : qAsConst(sources_)) {
                if (!copyDir(source, destination_)) {
                    qDebug() << "Failed to copy " << source;
                    errorCode_ = 1;
                    break;
                }
            }
        }
    } else if (mode_ == 1) {
        for (const QString &source : qAsConst(sources_)) {
            if (!ktdefs::cleanDir(source, removeSelf_, QRegExp())) {
                qDebug() << "Failed to remove " << source;
                errorCode_ = 1;
                break;
            }
        }
    }

    if (logging_) {
        const char *name = mode_ == 0   ? "Copy Dir Code %1"
                           : mode_ == 1 ? "Remove Dir Code %1"
                                        : "CountBytes Dir Code %1";
        toc(QString::fromLatin1(name).arg(errorCode_));
    }
}

void CopyDir::countFiles(const QString &path, int *files, qint64 *bytes)
{
    const QFileInfo info(path);
    if (info.fileName() == QLatin1String(".") || info.fileName() == QLatin1String(".."))
        return;
    if (info.isFile()) {
        *files += 1;
        *bytes += info.size();
        return;
    }
    if (!info.isDir() || path.size() > kMaxPathLength)
        return;
    const QStringList entries = QDir(path).entryList(kEntryFilter);
    for (const QString &name : entries)
        countFiles(path + QLatin1Char('/') + name, files, bytes);
}

bool CopyDir::copyDir(const QString &from, const QString &to)
{
    if (from.size() > kMaxPathLength || to.size() > kMaxPathLength)
        return false;
    const QFileInfo info(from);
    if (info.fileName() == QLatin1String(".") || info.fileName() == QLatin1String(".."))
        return true;
    if (info.isFile()) {
        currentCount_ += 1;
        emit valueChanged(currentCount_);
        // Files outside the suffix filter are passed over; they do not end
        // the copy of the files after them.
        if (!suffixes_.isEmpty() && !suffixes_.contains(info.suffix(), Qt::CaseInsensitive))
            return true;
        if (overwrite_ && QFileInfo::exists(to))
            QFile::remove(to);
        if (QFile::copy(from, to))
            return true;
        qDebug() << "Copy Failed: ";
        qDebug() << "From: " << from;
        qDebug() << "To  : " << to;
        return false;
    }
    if (info.isDir()) {
        QDir dir;
        bool made = dir.exists(to) || dir.mkpath(to);
        for (int attempt = 0; !made && attempt < 3; ++attempt) {
            msleep(25);
            made = dir.mkpath(to);
        }
        if (!made) {
            qDebug() << "We tried to create the folder ... but failed";
            qDebug() << to;
        }
        const QStringList entries = QDir(from).entryList(kEntryFilter);
        for (const QString &name : entries) {
            if (!copyDir(QDir(from).absoluteFilePath(name), to + QLatin1Char('/') + name))
                return false;
        }
        return true;
    }
    return false;
}
