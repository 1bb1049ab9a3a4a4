#pragma once

#include <QDialog>
#include <QList>
#include <QMap>

#include <memory>

class Element;
class MVCModelBase;
class ProjectSession;
class QCheckBox;
class QLineEdit;
class QMultiComboBox;
class QPushButton;
class QSpinBox;
class QTabWidget;

// Brings elements into the open project from another project's standard
// views, from a drawing, or as panoramas from a camera or area file.
class AnnotationImportDlg : public QDialog
{
    Q_OBJECT

public:
    // The elements go into session's project; without one nothing is
    // imported.
    explicit AnnotationImportDlg(ProjectSession *session, QWidget *parent = nullptr);

    int parseKTP(QString path);
    // 0 once the drawing was read (what it held that could not be imported
    // is named to the user); -1 when it could not be read, which the user
    // was shown: nothing is imported then.
    int parseDWG(QString path);
    void importDWGHPs(QList<std::shared_ptr<Element>> &elements);
    void importDWGLines(QList<std::shared_ptr<Element>> &elements);

    QTabWidget *tab_import = nullptr;
    QPushButton *pb_import = nullptr;
    QPushButton *pb_abort = nullptr;
    QMultiComboBox *cb_types_KTP = nullptr;
    QLineEdit *le_fpath_KTP = nullptr;
    QPushButton *pb_file_KTP = nullptr;
    QMultiComboBox *cb_types_DWG = nullptr;
    QLineEdit *le_fpath_dwg = nullptr;
    QPushButton *pb_file_dwg = nullptr;
    QLineEdit *le_fpath_Velmora = nullptr;
    QPushButton *pb_file_Velmora = nullptr;
    QSpinBox *sp_imagesNumVelmora = nullptr;
    QCheckBox *cb_copyImagesVelmora = nullptr;
    QLineEdit *le_fpath_TIMMs = nullptr;
    QPushButton *pb_file_TIMMs = nullptr;
    QLineEdit *le_imgpath_TIMMs = nullptr;
    QPushButton *pb_imgpath_TIMMs = nullptr;
    QSpinBox *sp_imagesNumTIMMs = nullptr;
    QCheckBox *cb_copyImagesTIMMs = nullptr;

public slots:
    void onImport();
    void onImportKTP();
    void onImportDwg();
    void onImportVelmora();
    void onImportTIMMs();
    void onTabChange(int index);

private:
    // The open project's model; null without one.
    MVCModelBase *projectModel() const;
    // Asks for a file starting in the remembered folder; empty when cancelled.
    QString chooseFile(const QString &caption, const QString &filter);

    ProjectSession *session_ = nullptr;
    QMap<int, int> ktpTypeMap_;
    QMap<int, int> dwgTypeMap_;
};
