/*
 * Shows the open project's name, path and scan summary in a dock, together with the machine's
 * threads, free memory and free disk space, and lets the user rename the project. The project
 * fields are filled by reset(), which has to be called again when the project changes; the machine
 * fields are refreshed by a timer. Timer, name field and Rename button share one slot that
 * branches on the sender. A rename closes the project, renames it on disk and requests it again
 * under the resulting path.
 */
#include "dialogs/ProjectInfoPage.h"

#include "KtpProject.h"
#include "VYXx.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/ktdefsHelper.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "widgets/CountText.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

namespace {

// The machine fields stay empty until the first timeout, five seconds after construction.
constexpr int kRefreshMs = 5000;

} // namespace

ProjectInfoPage::ProjectInfoPage(ProjectSession *session, QWidget *parent)
    : QDockWidget(tr("Project"), parent), session_(session)
{
    auto *page = new QWidget(this);
    auto *form = new QFormLayout(page);
    // A selectable label added as a titled row of the form.
    auto labelRow = [page, form](const char *name, const QString &title) {
        // The object name is the key by which fieldText() finds the label, so changing one breaks
        // lookups by that name.
        auto *l = new QLabel(page);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(title, l);
        return l;
    };
    nameEdit = new QLineEdit(page);
    nameEdit->setObjectName(QStringLiteral("projectName"));
    renameButton = new QPushButton(tr("Rename"), page);
    renameButton->setObjectName(QStringLiteral("rename"));
    auto *nameRow = new QHBoxLayout;
    nameRow->addWidget(nameEdit);
    nameRow->addWidget(renameButton);
    form->addRow(tr("Name"), nameRow);
    typeLabel = labelRow("projectType", tr("Type"));
    pathEdit = new QLineEdit(page);
    pathEdit->setObjectName(QStringLiteral("projectPath"));
    pathEdit->setReadOnly(true);
    form->addRow(tr("Path"), pathEdit);
    scanCount = labelRow("scanCount", tr("Scans"));
    scanKind = labelRow("scanKind", tr("Scan kind"));
    pointCount = labelRow("pointCount", tr("Points"));
    reflection = labelRow("reflection", tr("Reflection"));
    colour = labelRow("colour", tr("Colour"));
    inclinometer = labelRow("inclinometer", tr("Inclinometer"));
    threads = labelRow("threads", tr("Threads"));
    freeMemory = labelRow("freeMemory", tr("Free memory"));
    freeDisk = labelRow("freeDisk", tr("Free disk"));
    setWidget(page);

    refresh = new QTimer(this);
    refresh->setInterval(kRefreshMs);
    connect(refresh, &QTimer::timeout, this, &ProjectInfoPage::onConnect);
    // textEdited fires for typing only, not for setText(), so reset() filling in the name does not
    // run the slot.
    connect(nameEdit, &QLineEdit::textEdited, this, &ProjectInfoPage::onConnect);
    connect(renameButton, &QPushButton::clicked, this, &ProjectInfoPage::onConnect);
    refresh->start();
    // Comes last because reset() writes to the fields and uses widget(), which is null until
    // setWidget() has been called.
    reset();
}

ProjectInfoPage::~ProjectInfoPage() = default;

// Looks a field up by object name, labels first and then line edits, at any depth below the dock.
// An unknown name gives an empty string, just as an empty field does.
QString ProjectInfoPage::fieldText(const QString &name) const
{
    if (auto *l = findChild<QLabel *>(name))
        return l->text();
    if (auto *e = findChild<QLineEdit *>(name))
        return e->text();
    return QString();
}

// Clears and disables the page first, so that without a session, project file or index it stays
// empty and greyed out. Rename keeps its own disabled state when the page is enabled again, until
// the user types a different name.
void ProjectInfoPage::reset()
{
    const std::shared_ptr<KtpFileHandler> ktp = session_ ? session_->getKtpHandler() : nullptr;
    const std::shared_ptr<vyx::VYXx> index = session_ ? session_->getVYXx() : nullptr;
    nameEdit->clear();
    typeLabel->clear();
    pathEdit->clear();
    scanCount->clear();
    scanKind->clear();
    pointCount->clear();
    renameButton->setEnabled(false);
    widget()->setEnabled(false);
    if (!ktp || !index)
        return;
    widget()->setEnabled(true);
    typeLabel->setText(KtpFileHandler::projectTypeToString(ktp->getProjectType()));
    // completeBaseName() cuts only the last suffix: "hall.v2.ktp" shows as "hall.v2".
    nameEdit->setText(QFileInfo(ktp->getFilePath()).completeBaseName());
    pathEdit->setText(ktp->getFilePath());
    scanCount->setText(QString::number(index->getScanIDs().size()));
    qint64 points = 0;
    bool rect = false, unordered = false, refl = false, col = false, incl = false;
    index->getScansInfo(points, rect, unordered, refl, col, incl);
    // With neither flag set the kind stays blank, as cleared above.
    if (rect && unordered)
        scanKind->setText(tr("Mixed"));
    else if (rect)
        scanKind->setText(tr("Rectlinear"));
    else if (unordered)
        scanKind->setText(tr("Unordered"));
    pointCount->setText(countText(points));
    reflection->setText(refl ? tr("Yes") : tr("No"));
    colour->setText(col ? tr("Yes") : tr("No"));
    inclinometer->setText(incl ? tr("Yes") : tr("No"));
}

// The handler is fetched anew for each signal, since the session's project can change between two
// of them. The timer branch also works without a project.
void ProjectInfoPage::onConnect()
{
    QObject *from = sender();
    const std::shared_ptr<KtpFileHandler> ktp = session_ ? session_->getKtpHandler() : nullptr;
    if (from == refresh) {
        threads->setText(QStringLiteral("%1").arg(QThread::idealThreadCount()));
        freeMemory->setText(QStringLiteral("%1 MB").arg(countText(getFreeMemory() / 1024 / 1024)));
        // The project's own disk; without a project, that of the home folder.
        const QString folder =
            ktp ? QFileInfo(ktp->getFilePath()).absolutePath() : QDir::homePath();
        const QStorageInfo storage(folder);
        const qint64 bytes = storage.isValid() ? storage.bytesAvailable() : 0;
        // Dividing by 1024 and then by 2^20 is a division by 2^30, rounded down: 5368709120 bytes
        // show as 5 GB, and anything below 2^30 as 0 GB.
        freeDisk->setText(QStringLiteral("%1 GB").arg(countText(bytes / 1024 / (1 << 20))));
    } else if (from == nameEdit) {
        if (!ktp)
            return;
        const QString name = nameEdit->text().trimmed();
        // Rename is offered only for a non-empty name that differs from the current one; spaces
        // around it do not count, and the rename below trims them in the same way.
        renameButton->setEnabled(!name.isEmpty() &&
                                 name != QFileInfo(ktp->getFilePath()).completeBaseName());
    } else if (from == renameButton) {
        if (QuestionMessage::question(514, QApplication::activeWindow(),
                                      QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        if (!ktp)
            return;
        // Path and name are copied before the project is closed, because a reset() in the meantime
        // would empty the name field.
        const QString old = ktp->getFilePath();
        const QString name = nameEdit->text().trimmed();
        ProjectManager *manager = session_->getManager();
        // The order matters: tasks are stopped first, then the elements are saved while the
        // project is still open, and the files are renamed only once it has closed.
        ProjectManager::stopAllTasks(true);
        manager->saveAllElements(false);
        // A project that will not close (a layout that cannot be written)
        // keeps its name and stays open.
        if (!manager->closeProject())
            return;
        // Starts as the old path, so a failed rename shows a message and then reopens the project
        // under its former name. On success "/data/Hall.ktp" renamed to "North" is reopened as
        // "/data/North.ktp".
        QString open = old;
        if (vyx::KtpProject::renameProject(old, name))
            open =
                QFileInfo(old).absolutePath() + QStringLiteral("/") + name + QStringLiteral(".ktp");
        else
            StandardMessages::getInstance()->showMessage(302, QApplication::activeWindow());
        manager->requestProject(open, false);
    }
}
