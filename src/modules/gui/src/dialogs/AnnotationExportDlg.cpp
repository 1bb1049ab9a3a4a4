/*
 * Asks for a target file and has the open project's file converted into a DWG or DXF drawing. The
 * constructor builds the window and connects its one button to onButton, which runs choose() and
 * then closes the dialog. choose() settles the file name and the format, remembers the folder
 * under the KTPPath setting, and gives the drawing writer the path of the project file rather than
 * a list of elements.
 */
#include "dialogs/AnnotationExportDlg.h"

#include "foundation/ConfigFileHandler.h"
#include "project/ProjectSession.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/dwgDxfBridge.h"
#include "widgets/QMultiComboBox.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextCodec>
#include <QVBoxLayout>

AnnotationExportDlg::AnnotationExportDlg(ProjectSession *session, QWidget *parent)
    : QDialog(parent), session_(session)
{
    setObjectName(QStringLiteral("AnnotationExportForm"));
    setWindowTitle(tr("Export Elements"));
    setWindowModality(Qt::WindowModal);
    resize(298, 102);
    auto *layout = new QVBoxLayout(this);
    auto *box = new QGroupBox(tr("Export Elements"), this);
    auto *inner = new QVBoxLayout(box);
    inner->addWidget(new QLabel(box));
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Types:"), box));
    cb_types = new QMultiComboBox(box);
    cb_types->setMinimumWidth(220);
    row->addWidget(cb_types);
    inner->addLayout(row);
    pb_export = new QPushButton(tr("Export"), box);
    inner->addWidget(pb_export);
    layout->addWidget(box);
    connect(pb_export, &QPushButton::pressed, this, &AnnotationExportDlg::onButton);

    cb_types->setDisplayText(tr("Element types"));
    const std::pair<QString, int> types[] = {{tr("Layout & Section"), ElementType::Section},
                                             {tr("Distance"), ElementType::Dist}};
    for (const auto &type : types) {
        typeMap_.insert(typeMap_.size(), type.second);
        cb_types->addItem(type.first, true);
    }
}

bool AnnotationExportDlg::choose()
{
    auto cfg = ConfigFileHandler::getInstance();
    const QString folder = cfg->getQString(QStringLiteral("KTPPath"), QString());
    const QString filter = tr("All supported") + " (" + "*.dwg; " + "*.dxf" + ")";
    QString file = QFileDialog::getSaveFileName(QApplication::activeWindow(),
                                                tr("Save Elements as"), folder, filter);
    // Only the file name is tested, not its folder. A name with a character outside Latin-1, such
    // as a Greek letter, brings message 207 and is cleared, so it then leaves by the same way as a
    // cancelled dialog. If the codec is not found, the test is skipped.
    QTextCodec *latin1 = QTextCodec::codecForName("latin1");
    if (!file.isEmpty() && latin1 && !latin1->canEncode(QFileInfo(file).fileName())) {
        StandardMessages::getInstance()->showMessage(207, QApplication::activeWindow(),
                                                     {QCoreApplication::applicationName()});
        file.clear();
    }
    if (file.isEmpty())
        return false;
    // Only the suffix test ignores case; the file keeps the name as typed.
    const QString lower = file.toLower();
    // The suffix picks the format: plan.DXF is written with 1, plan.dwg with 0, and a bare plan
    // becomes plan.dwg, also with 0.
    const bool dxf = lower.endsWith(QLatin1String(".dxf"));
    if (!dxf && !lower.endsWith(QLatin1String(".dwg")))
        file += QStringLiteral(".dwg");
    cfg->setQString(QStringLiteral("KTPPath"), QFileInfo(file).path());
    // A missing session and a session without a handler end alike: a log line and false, with no
    // message box.
    std::shared_ptr<KtpFileHandler> ktp = session_ ? session_->getKtpHandler() : nullptr;
    if (!ktp) {
        qWarning() << "AnnotationExportDlg::choose"
                   << "no open project";
        return false;
    }
    return ktdefs::writeKTPAnnotations2DXFDWG(ktp->getFilePath(), file, dxf ? 1 : 0);
}

void AnnotationExportDlg::onButton()
{
    if (sender() != pb_export)
        return;
    choose();
    done(0);
}
