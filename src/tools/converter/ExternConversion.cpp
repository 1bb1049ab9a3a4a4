#include "ExternConversion.h"

#include "VYXx.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

ExternConversion::ExternConversion(QObject *parent) : QObject(parent)
{}

ExternConversion::~ExternConversion()
{
    if (isRunning()) {
        qDebug() << "ExternConversion"
                 << "waiting for the conversion into" << target;
        process->waitForFinished(-1);
    }
}

QString ExternConversion::converterProgram()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("VyxConverter"));
}

bool ExternConversion::start(const QStringList &files, const QString &indexPath)
{
    if (process || files.isEmpty() || indexPath.isEmpty())
        return false;
    const QString program = converterProgram();
    if (!QFileInfo(program).isExecutable()) {
        qWarning() << "ExternConversion::start"
                   << "no converter program at" << program;
        return false;
    }
    // Paths travel as Base64, so that no name (one starting with a dash, one
    // holding line breaks) is read as anything but a path.
    QStringList args{QStringLiteral("-enc"), QStringLiteral("-c"), QStringLiteral("-e"),
                     QString::number(maxError, 'g', 17)};
    for (const QString &file : files)
        args << QStringLiteral("-i") << ktdefs::toBase64(file);
    args << QStringLiteral("-o") << ktdefs::toBase64(indexPath);

    target = indexPath;
    process = std::make_unique<QProcess>();
    // The child's log goes where the server's goes; a pipe nobody reads would
    // stall it once full.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(program, args);
    if (!process->waitForStarted(30000)) {
        qWarning() << "ExternConversion::start"
                   << "cannot start" << program << process->errorString();
        result = STATE_FAILED;
        return false;
    }
    // The child says nothing of its progress: the import counts as not yet
    // begun until it ends.
    setStatus(QStringLiteral("Converting %1").arg(files.join(QStringLiteral(", "))), 0.0f, 1.0f);
    return true;
}

bool ExternConversion::isRunning() const
{
    return process && process->state() != QProcess::NotRunning;
}

int ExternConversion::checkState()
{
    if (result != STATE_RUNNING || !process)
        return process ? result : int(STATE_FAILED);
    // Takes a pending notice of the child's end without waiting.
    process->waitForFinished(0);
    if (isRunning())
        return STATE_RUNNING;
    const bool exited = process->exitStatus() == QProcess::NormalExit;
    const int code = process->exitCode();
    // The child replaces the index only when it has succeeded; a complete one
    // holds at least one scan.
    vyx::VYXx index;
    const bool written =
        exited && code == 0 && index.readXMLFile(target) && !index.getScanIDs().isEmpty();
    qDebug() << "ExternConversion::checkState"
             << "converter ended" << (exited ? code : -1) << "index" << target << written;
    result = written ? STATE_DONE : STATE_FAILED;
    setStatus(written ? QStringLiteral("Done") : QStringLiteral("Failed"), 1.0f, 1.0f);
    return result;
}
