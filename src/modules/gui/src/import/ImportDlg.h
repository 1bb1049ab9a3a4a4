#pragma once

#include "CStatus.h"

#include <QDialog>
#include <QStringList>

#include <memory>

class ImportHelper;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QExpanderWidget;
class QLabel;
class QLineEdit;
class QMetricDoubleSpinBox;
class QMultiComboBox;
class QProgressBar;
class QPushButton;
class QSpinBox;

// Makes a new project from scan files in one pass: the files are analysed,
// the user picks the project file, the project is created with its standard
// views and the scans are imported by the converter processes of an
// ImportHelper. The result tells the creator how to go on: 0 imported and
// registered, 3 imported and not registered, 2 failed, 1 stopped, 4 the
// advanced importer was asked for.
class ImportDlg : public QDialog, public CStatusAdapter
{
    Q_OBJECT

public:
    explicit ImportDlg(QWidget *parent = nullptr);
    ~ImportDlg() override;

    void setStatus(QString text, float progress, float total) override;

    // Asks whether the project at ktpPath may be replaced, with its scans and
    // results.
    static bool confirmReplaceProject(QWidget *parent, const QString &ktpPath);

    // Analyses the chosen scan files (what onImport does after its dialog).
    bool analyse(const QStringList &files);
    // Takes the project file and starts the import (onOutput after its
    // dialog); false when the path is refused.
    bool chooseProject(QString file);

    QString projectFile;
    std::shared_ptr<ImportHelper> importHelper;
    QStringList standardViewFiles;
    QStringList inputFiles;
    QStringList scanIndexFiles;

    QLineEdit *l_ws = nullptr;
    QPushButton *pb_ws = nullptr;
    QComboBox *cb_projectType = nullptr;
    QPushButton *pb_advanced = nullptr;
    QExpanderWidget *tb_advanced = nullptr;
    QWidget *w_advanced = nullptr;
    QLineEdit *le_output = nullptr;
    QPushButton *pb_project = nullptr;
    QProgressBar *progressBar = nullptr;
    QPushButton *pb_start = nullptr;
    QCheckBox *cb_scansregistered = nullptr;
    QMultiComboBox *cb_scanPositions = nullptr;
    QCheckBox *cb_importCluster = nullptr;
    QMetricDoubleSpinBox *sp_shiftX = nullptr;
    QMetricDoubleSpinBox *sp_shiftY = nullptr;
    QMetricDoubleSpinBox *sp_shiftZ = nullptr;
    QDoubleSpinBox *sb_scalefac = nullptr;
    QComboBox *cb_maxerror = nullptr;
    QMetricDoubleSpinBox *sb_importsingledist = nullptr;
    QWidget *w_ordered = nullptr;
    QCheckBox *cb_flipscanH = nullptr;
    QCheckBox *cb_flipscanV = nullptr;
    QCheckBox *cb_resamplePano = nullptr;
    QWidget *w_mesh = nullptr;
    QMetricDoubleSpinBox *sp_density = nullptr;
    QWidget *w_zf = nullptr;
    QSpinBox *sp_zf_minintensity = nullptr;
    QSpinBox *sp_zf_maxintensity = nullptr;
    QMetricDoubleSpinBox *sp_zf_mindist = nullptr;
    QMetricDoubleSpinBox *sp_zf_maxdist = nullptr;
    QSpinBox *sp_zf_singlenum = nullptr;
    QMetricDoubleSpinBox *sp_zf_singledist = nullptr;
    QSpinBox *sp_zf_overload = nullptr;
    QWidget *w_las = nullptr;
    QSpinBox *sp_las_minintensity = nullptr;
    QSpinBox *sp_las_maxintensity = nullptr;
    QSpinBox *sp_las_mincolor = nullptr;
    QSpinBox *sp_las_maxcolor = nullptr;
    QCheckBox *cb_las_filterbound = nullptr;
    QWidget *w_riegl = nullptr;
    QCheckBox *cb_rieglPOP = nullptr;
    QCheckBox *cb_rieglRDBX = nullptr;
    QWidget *w_cube = nullptr;
    QLabel *l_ptx_order = nullptr;
    QComboBox *cb_ptx_orderRowCol = nullptr;
    QComboBox *cb_xyzseparator = nullptr;
    QComboBox *cb_unit = nullptr;
    QComboBox *cb_cubesize = nullptr;

public slots:
    void onAdvanced();
    void onImport();
    void onOutput();
    void onStart();
    void SetProgressStatus(QString text, float progress = -1, float total = -1);
    void stopImport();
    void onFinished(int code);
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    // Escape stops the import as the close button does: the dialog's own
    // rejection would end it with 0, the code of a finished registered
    // import, and its caller would open a project that is not there.
    void reject() override;

private:
    // Sizes the dialog to its content, within the screen it is on: the
    // advanced options scroll when they do not fit.
    void fitToScreen();
    void buildForm();
    void fillProperties();
    void showOptions(bool analysed);
    // Stops the import, removes what it made and closes with the result.
    void stopWith(int result);

    // Whether this dialog made the project at projectFile: only then does a
    // stop remove it.
    bool projectCreated = false;
    bool taskbarLogged = false;
};
