// The main window's slots that start and end a project's life outside plain
// opening and closing: a new project from scan files, the end of the
// new-project import, and packing a project into one zip file.

#include "mainwindow/mainwindow.h"

#include "KtpProject.h"
#include "VYXx.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/CopyDir.h"
#include "foundation/ktdefsHelper.h"
#include "import/ImportDlg.h"
#include "import/MVCImportView.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "widgets/EventLoopWait.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QThread>

// The element model declared the element pointer's meta-type already.
#define VYX_ELEMENT_PTR_METATYPE
#include "StatisticsHandler.h"

bool MainWindowMireveld::onImportScanProject()
{
    ProjectManager *pm = manager();
    if (!pm)
        return false;
    if (pm->getKtpHandler()) {
        if (QuestionMessage::question(501, this, QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
            return false;
        if (!onCloseProjectFile())
            return false;
    }
    ImportDlg dialog(this);
    const int result = dialog.exec();
    if (result != 4)
        return onImportFinished(result, dialog.projectFile);

    const QString filter = tr("All supported") + QStringLiteral(" (*.ktp)");
    const QString start =
        ConfigFileHandler::getInstance()->getQString(QStringLiteral("ScanSourcePath"), QString()) +
        QStringLiteral("/NewProject");
    QString file = QFileDialog::getSaveFileName(this, tr("Save Project File"), start, filter,
                                                nullptr, QFileDialog::DontConfirmOverwrite);
    if (file.contains(QLatin1Char('\\'))) {
        qDebug() << "MainWindowMireveld::onImportScanProject";
        qDebug() << "Warning: we have backslashes";
    }
    if (file.isEmpty())
        return false;
    // A project file is opened only by its suffix.
    if (!file.endsWith(QLatin1String(".ktp")))
        file += QStringLiteral(".ktp");
    if (QFileInfo::exists(file)) {
        // The old project goes with its scans and results: only on the
        // user's word.
        if (!ImportDlg::confirmReplaceProject(this, file))
            return false;
        if (!KtpFileHandler::removeProject(file, true)) {
            StandardMessages::getInstance()->showMessage(217);
            return false;
        }
    }
    if (!vyx::KtpProject::createKtpProject(file, dialog.cb_projectType->currentIndex())) {
        // What the failed creation left is this slot's own making.
        KtpFileHandler::removeProject(file, true);
        StandardMessages::getInstance()->showMessage(217);
        return false;
    }
    if (auto *importer = qobject_cast<MVCImportView *>(dockMap.value(DockImporter)))
        importer->resetImportGUIValues();
    if (!openKtpProject(file, false)) {
        StandardMessages::getInstance()->showMessage(214, this);
        return false;
    }
    return true;
}

bool MainWindowMireveld::onImportFinished(int code, QString ktpfile)
{
    qDebug() << "MainWindowMireveld::onImportFinished" << code << ktpfile;
    ProjectManager *pm = manager();
    if (!pm)
        return false;
    switch (code) {
    case 0:
    case 5: {
        if (QWidget *importer = dockMap.value(DockImporter))
            importer->hide();
        const bool opened = openKtpProject(ktpfile, false);
        if (!opened)
            StandardMessages::getInstance()->showMessage(214, this);
        const std::shared_ptr<vyx::VYXx> index = opened ? pm->getVYXx() : nullptr;
        if (index && index->isRegistered() &&
            (code == 0 || QuestionMessage::question(
                              506, this, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)) {
            onGenerateStandardViews(true);
            StandardMessages::getInstance()->showMessage(256);
            StandardMessages::getInstance()->finalize(256);
        }
        StatisticsHandler::getInstance()->addToQueue(
            QStringLiteral("/Statistics/System/ProjectsCreated"), QVariant());
        return true;
    }
    case 1:
    case 2:
        return false;
    case 3: {
        if (QWidget *importer = dockMap.value(DockImporter))
            importer->hide();
        if (!openKtpProject(ktpfile, false)) {
            StandardMessages::getInstance()->showMessage(214, this);
            return true;
        }
        for (int id : {DockJobList, DockJobEditor})
            if (QWidget *dock = dockMap.value(id))
                dock->show();
        showImportRegistration();
        MVCModelBase *model = pm->getModel();
        if (mdiArea)
            mdiArea->switchViewMode(1);
        pm->getSingletonView(WType3dView, model);
        pm->getSingletonView(WTypeRegSplit, nullptr);
        if (std::shared_ptr<ElementRegistration> reg = pm->getRegistrationElement()) {
            reg->setFinished(false);
            if (model)
                model->addElement(reg, true);
        }
        return true;
    }
    default:
        return true;
    }
}

void MainWindowMireveld::onArchiveProject()
{
    std::shared_ptr<KtpFileHandler> ktp = openKtp();
    if (!ktp)
        return;
    const QFileInfo project(ktp->getFilePath());
    const QString filter = tr("All supported") + QStringLiteral(" (*.zip);; ZIP (*.zip)");
    const QString zip =
        QFileDialog::getSaveFileName(QApplication::activeWindow(), tr("Archive project"),
                                     project.absolutePath() + QLatin1Char('/') +
                                         project.completeBaseName() + QStringLiteral(".zip"),
                                     filter);
    if (!zip.isEmpty())
        archiveProject(zip);
}

bool MainWindowMireveld::archiveProject(QString zip)
{
    // Held for the whole call: the project may be closed on the way.
    std::shared_ptr<KtpFileHandler> ktp = openKtp();
    if (!ktp || zip.isEmpty())
        return false;
    if (!zip.toLower().endsWith(QLatin1String(".zip")))
        zip += QStringLiteral(".zip");
    QStringList entries{ktp->getResultFolder()};
    for (const QString &source : ktp->getScanSourcePaths()) {
        const QString folder = QFileInfo(source).absolutePath();
        if (!entries.contains(folder))
            entries << folder;
    }
    for (const QString &entry : qAsConst(entries))
        if (zip.indexOf(entry) >= 0) {
            StandardMessagesHelper message(242, QApplication::activeWindow());
            return false;
        }
    entries << ktp->getFilePath();
    qDebug() << "Files into ZIP:" << entries;
    StandardMessages::getInstance()->showMessage(232, QApplication::activeWindow());
    if (!ktdefs::createTMPZipFile(zip, entries)) {
        qDebug() << "Failed to create Zip file";
        StandardMessages::getInstance()->finalize(232);
        StandardMessagesHelper message(219, this);
        return false;
    }
    qDebug() << "Zip successful created: " << zip;
    StandardMessages::getInstance()->finalize(232);
    if (QuestionMessage::question(243, QApplication::activeWindow(),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return true;
    if (manager() && !manager()->closeProject())
        return true;
    QStringList failed;
    for (const QString &entry : qAsConst(entries)) {
        if (QFileInfo(entry).isFile()) {
            if (!QFile::remove(entry))
                failed << entry;
            continue;
        }
        auto job = std::make_unique<CopyDir>(QApplication::activeWindow());
        job->addPath(entry);
        job->setRemoveSelf(true);
        job->startJob(1);
        CopyDir *copying = job.get();
        waitHandlingEvents([copying] { copying->wait(); });
        if (job->getErrorCode() != 0 || QFileInfo::exists(entry))
            failed << entry;
    }
    if (!failed.isEmpty()) {
        // The archive is complete; what could not be deleted is named.
        qWarning() << "MainWindowMireveld::onArchiveProject"
                   << "cannot delete" << failed;
        StandardMessages::getInstance()->showMessage(219, this,
                                                     {failed.join(QStringLiteral("<br>"))});
        return false;
    }
    return true;
}
