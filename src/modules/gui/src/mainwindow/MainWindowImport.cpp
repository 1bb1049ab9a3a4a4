// The main window's slots that start and end a project's life outside plain
// opening and closing: a new project from scan files, the end of the
// new-project import, and packing a project into one zip file.

#include "mainwindow/mainwindow.h"

#include "KtpProject.h"
#include "PackNote.h"
#include "VYXx.h"
#include "VYXxSnapshot.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "import/ImportDlg.h"
#include "import/MVCImportView.h"
#include "jobs/MVCJobList.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <memory>
#include <vector>

// The element model declared the element pointer's meta-type already.
#define VYX_ELEMENT_PTR_METATYPE
#include "StatisticsHandler.h"

namespace {

// The bytes of a file of folder and its mark, read while nothing wrote it:
// false when it is missing, a folder, unreadable or replaced during the read.
bool readSteady(const QString &folder, const QString &rel, QByteArray &bytes,
                vyx::packnote::Mark &mark)
{
    vyx::packnote::Listing before, after;
    if (!vyx::packnote::listEntries(folder, {rel}, before) || !before.contains(rel) ||
        before.value(rel).folder)
        return false;
    QFile file(folder + QLatin1Char('/') + rel);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    if (!vyx::packnote::listEntries(folder, {rel}, after) || after.value(rel) != before.value(rel))
        return false;
    mark = before.value(rel);
    return true;
}

// The layout files of the open views, the closed standard views among them,
// relative to folder: the ones a close of the project writes again.
QStringList openLayouts(ProjectManager *pm, const QDir &folder)
{
    QStringList rels;
    if (!pm)
        return rels;
    for (QCustomMdiSubWindow *window : pm->views().subWindows() + pm->getStandardViews())
        if (window && window->zybHandler_) {
            const QString rel = folder.relativeFilePath(
                QFileInfo(window->zybHandler_->getFilePath()).absoluteFilePath());
            if (!rels.contains(rel))
                rels << rel;
        }
    return rels;
}

} // namespace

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

    // The project as it is packed, file by file: only what is still so once
    // the user has said yes is deleted, as the converter's packing does.
    const QFileInfo projectFile(ktp->getFilePath());
    const QString folder = QDir::cleanPath(projectFile.absolutePath());
    const QDir projectDir(folder);
    vyx::packnote::Note note;
    note.archive = QFileInfo(zip).fileName();
    for (const QString &entry : qAsConst(entries))
        note.removes << projectDir.relativeFilePath(QFileInfo(entry).absoluteFilePath());
    for (const QString &index : ktp->getScanSourcePaths())
        note.indexes << projectDir.relativeFilePath(QFileInfo(index).absoluteFilePath());
    const auto keep = [this](const QString &why) {
        qWarning().noquote() << "MainWindowMireveld::archiveProject:" << why;
        StandardMessages::getInstance()->showMessage(219, this, {why});
        return false;
    };

    // The registration lives in the scan index, where the close would save
    // it after the packing: saved first, the archive holds the project as
    // the user has it, and the close has nothing left to write into it.
    ProjectManager *pm = manager();
    const std::shared_ptr<vyx::VYXx> openIndex = pm ? pm->getVYXx() : nullptr;
    if (pm && pm->getModel() && openIndex && !openIndex->getPath().isEmpty() &&
        !pm->saveRegistration()) {
        StandardMessages::getInstance()->showMessage(219, this, {openIndex->saveRefusal()});
        return false;
    }
    // The open layouts likewise: the archive holds their annotations as the
    // user sees them, and the close writes them again as they are.
    if (pm && pm->getModel() && !pm->saveAllElements(false)) {
        StandardMessages::getInstance()->showMessage(336, this);
        return false;
    }
    bool listed = false;
    // The layouts as packed, by their bytes: another program's save writes
    // its open layouts again, the same bytes into new files, which is no
    // change of what the archive holds.
    QMap<QString, QByteArray> packedLayouts;
    {
        // Not held while packing: the packer runs the event loop, in which
        // this program may save an index itself.
        const auto locks = vyx::packnote::lockIndexes(folder, note.indexes);
        listed = vyx::packnote::listEntries(folder, note.removes, note.packed);
        for (auto it = note.packed.cbegin(); listed && it != note.packed.cend(); ++it) {
            QByteArray bytes;
            vyx::packnote::Mark mark;
            if (!it.value().folder && it.key().endsWith(QLatin1String(".zyb")) &&
                readSteady(folder, it.key(), bytes, mark) && mark == it.value())
                packedLayouts.insert(it.key(), bytes);
        }
    }
    StandardMessages::getInstance()->showMessage(232, QApplication::activeWindow());
    if (!listed || !ktdefs::createTMPZipFile(zip, entries)) {
        qDebug() << "Failed to create Zip file";
        StandardMessages::getInstance()->finalize(232);
        StandardMessagesHelper message(219, this);
        return false;
    }
    // What another program wrote while the packer ran may be in the archive
    // or not: an archive that does not hold the project as it was listed
    // passes for nothing.
    if (!vyx::packnote::archiveReadsWhole(zip) || !vyx::packnote::archiveHolds(zip, note.packed)) {
        StandardMessages::getInstance()->finalize(232);
        QFile::remove(zip);
        return keep(tr("The archive %1 did not hold the project as it is and was removed; the "
                       "project is kept.")
                        .arg(QDir::toNativeSeparators(zip)));
    }
    qDebug() << "Zip successful created: " << zip;
    StandardMessages::getInstance()->finalize(232);
    // The deletion takes the project from every program that has it open,
    // with what they have not saved: the user deciding is told.
    QVector<QVariant> elsewhere;
    if (pm && pm->session().isOpenElsewhereNow())
        elsewhere << tr("Another program has the project open as well: deleted, the project is "
                        "gone for that program too, with every change not yet saved there.");
    if (QuestionMessage::question(243, QApplication::activeWindow(),
                                  QMessageBox::Yes | QMessageBox::No,
                                  elsewhere) != QMessageBox::Yes)
        return true;
    // As every close does: a job started after it would write into a
    // project being deleted.
    if (auto *jobs = qobject_cast<MVCJobList *>(dockMap.value(DockJobList)))
        jobs->endQueue();
    // The close writes every open layout again, the same bytes into a new
    // file, which the listing below would take for another program's save.
    // What they hold while they are still as packed is kept now; a layout
    // that holds the same after the close is the one in the archive.
    QMap<QString, QByteArray> rewritten;
    for (const QString &rel : openLayouts(pm, projectDir)) {
        QByteArray bytes;
        vyx::packnote::Mark mark;
        if (note.packed.contains(rel) && readSteady(folder, rel, bytes, mark) &&
            mark == note.packed.value(rel))
            rewritten.insert(rel, bytes);
    }
    if (pm && !pm->closeProject(ProjectManager::IndexOnClose::Drop))
        return true;
    for (auto it = packedLayouts.cbegin(); it != packedLayouts.cend(); ++it)
        rewritten.insert(it.key(), it.value());
    for (auto it = rewritten.cbegin(); it != rewritten.cend(); ++it) {
        QByteArray bytes;
        vyx::packnote::Mark mark;
        if (readSteady(folder, it.key(), bytes, mark) && bytes == it.value())
            note.packed[it.key()] = mark;
    }

    // From here to the end of the deletion no program saves into the
    // project's indexes. What was saved or written beside them since the
    // listing is not in the archive: the whole project stays. The locks go
    // before the user is told why: a message shown under them would hold
    // every other program's read or save of the indexes until answered.
    QString why;
    const bool removed = [&] {
        const auto locks = vyx::packnote::lockIndexes(folder, note.indexes);
        vyx::packnote::Listing now;
        if (!vyx::packnote::listEntries(folder, note.removes, now)) {
            why = tr("The project %1 cannot be listed; it is kept.")
                      .arg(QDir::toNativeSeparators(projectFile.absoluteFilePath()));
            return false;
        }
        const QStringList changes = vyx::packnote::differences(note.packed, now);
        if (!changes.isEmpty()) {
            why = tr("Another program changed the project after it was archived into %1; the "
                     "archive does not hold these changes and the project is kept:<br>%2")
                      .arg(QDir::toNativeSeparators(zip), changes.join(QStringLiteral("<br>")));
            return false;
        }

        // A note beside the project lets the next opener complete a deletion
        // cut short; it can name only an archive and parts in the project's
        // folder.
        bool noted = QDir::cleanPath(QFileInfo(zip).absolutePath()) == folder &&
                     note.packed.value(projectFile.fileName()).inode != 0;
        for (const QString &part : qAsConst(note.removes))
            noted = noted && !part.contains(QLatin1Char('/'));
        for (const QString &index : qAsConst(note.indexes))
            noted = noted && note.removes.contains(index.section(QLatin1Char('/'), 0, 0));
        QString notePath;
        if (noted) {
            note.project = note.packed.value(projectFile.fileName()).inode;
            notePath = vyx::packnote::notePath(projectFile.absoluteFilePath());
            if (!vyx::packnote::writeNote(notePath, note)) {
                why = tr("The deletion of %1 cannot be noted beside it; the project is kept.")
                          .arg(QDir::toNativeSeparators(projectFile.absoluteFilePath()));
                return false;
            }
        }
        StandardMessages::getInstance()->showMessage(232, QApplication::activeWindow());
        const bool gone = vyx::packnote::removePacked(folder, notePath, note, &why);
        StandardMessages::getInstance()->finalize(232);
        return gone;
    }();
    // The archive is complete; what was kept is named.
    return removed || keep(why);
}
