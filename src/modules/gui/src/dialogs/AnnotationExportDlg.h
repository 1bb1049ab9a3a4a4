#pragma once

#include <QDialog>
#include <QMap>

class ProjectSession;
class QMultiComboBox;
class QPushButton;

// Writes the open project's annotation elements into a CAD drawing.
class AnnotationExportDlg : public QDialog
{
    Q_OBJECT

public:
    // The drawing is written from session's project; without one nothing is
    // written.
    explicit AnnotationExportDlg(ProjectSession *session, QWidget *parent = nullptr);

    QMultiComboBox *cb_types = nullptr;
    QPushButton *pb_export = nullptr;

public slots:
    // Asks for the drawing and writes it; true when the drawing was written.
    bool choose();
    void onButton();

private:
    ProjectSession *session_ = nullptr;
    QMap<int, int> typeMap_;
};
