#include "project/ProjectSession.h"

#include "OpenProject.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "mvc/MVCBase.h"
#include "projectfiles/KtpFileHandler.h"

#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QFileInfo>

ProjectSession::ProjectSession(ProjectManager *manager, QObject *parent)
    : QObject(parent), manager(manager)
{}

ProjectSession::~ProjectSession()
{
    delete controller;
    controller = nullptr;
    delete model;
    model = nullptr;
}

void ProjectSession::setModel(MVCModelBase *value)
{
    model = value;
    if (model)
        model->setSession(this);
    OpenProject::getInstance()->setElementStore(model ? model->getElementStore() : nullptr);
}

QList<std::shared_ptr<ElementScan>> ProjectSession::disabledScans(const QList<qint64> &ids) const
{
    QList<std::shared_ptr<ElementScan>> disabled;
    if (!model)
        return disabled;
    for (const std::shared_ptr<Element> &e : model->getElementsOfType(ElementType::Scan))
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
            if ((scan->getRegStatus() & REGSTATUS_DISABLED) && ids.contains(scan->getScanID()))
                disabled << scan;
    return disabled;
}

std::shared_ptr<KtpFileHandler> ProjectSession::getKtpHandler() const
{
    return OpenProject::getInstance()->getKtpHandler();
}

void ProjectSession::setKtpHandler(std::shared_ptr<KtpFileHandler> handler)
{
    const QString path = handler ? handler->getFilePath() : QString();
    OpenProject::getInstance()->setKtpHandler(std::move(handler));
    if (path == presencePath)
        return;
    presencePath = path;
    openElsewhere = false;
    registrationBaseline.clear();
    if (path.isEmpty())
        presence.release();
    else
        openElsewhere = presence.take(path);
}

std::shared_ptr<vyx::VYXx> ProjectSession::getVYXx() const
{
    return OpenProject::getInstance()->getVYXx();
}

void ProjectSession::setVYXx(std::shared_ptr<vyx::VYXx> index)
{
    OpenProject::getInstance()->setVYXx(std::move(index));
}

bool ProjectSession::isLockedFile(QString file)
{
    ktdefs::warnBackslashes("ProjectManager::isLockedFile", file);
    return lockedFiles.contains(file);
}

bool ProjectSession::requestLockFile(QString file)
{
    ktdefs::warnBackslashes("ProjectManager::requestLockFile", file);
    if (lockedFiles.contains(file))
        return false;
    lockedFiles.append(file);
    return true;
}

bool ProjectSession::releaseLockFile(QString file)
{
    ktdefs::warnBackslashes("ProjectManager::releaseLockFile", file);
    return lockedFiles.removeOne(file);
}

QStringList ProjectSession::newOutputs(std::shared_ptr<Element> source, QString name, int quantity,
                                       int &counter)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(source);
    QString output;
    QList<std::shared_ptr<Element>> all;
    if (processable) {
        output = processable->getOutputFile();
        if (model)
            all = model->getAllElements(true);
    }
    const QFileInfo info(output);
    const QString folder = info.absolutePath();
    const QString suffix = info.suffix();
    for (;;) {
        ++counter;
        QString newName = name + QStringLiteral("_%1").arg(counter);
        QString newOutput;
        if (processable)
            newOutput = folder + "/" + name + QStringLiteral("_%1.").arg(counter) + suffix;
        if (quantity == 1 && counter == 0) {
            newName = name;
            if (processable)
                newOutput = folder + "/" + name + "." + suffix;
        }
        if (newOutput.contains('\\'))
            qDebug() << "ProjectManager::newOutputs"
                     << "Warning: we have backslashes";
        bool taken = false;
        if (!newOutput.isEmpty()) {
            for (const std::shared_ptr<Element> &other : std::as_const(all)) {
                auto p = std::dynamic_pointer_cast<ElementProcessable>(other);
                if (p && p->isProcessable() && !p->getOutputFile().isEmpty() &&
                    p->getOutputFile() == newOutput) {
                    taken = true;
                    break;
                }
            }
        }
        if (!taken)
            return {newName, newOutput};
    }
}
