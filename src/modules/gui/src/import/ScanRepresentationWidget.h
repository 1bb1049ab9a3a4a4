#pragma once

#include "foundation/ScanSourceType.h"

#include <QWidget>

#include <memory>

class Element;
class ElementScan;
class MVCImportView;
class ProjectSession;
class PyramideImageRunnable;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMetricDoubleSpinBox;
class QProgressBar;

// One row of the import view's scan list: the scan's preview, name, cluster,
// status, format, size, position, accuracy and feature counts. Name, cluster,
// upside-down flag and accuracy are edited here and written through to the
// scan, the registration and the project's scan index.
class ScanRepresentationWidget : public QWidget
{
    Q_OBJECT

public:
    // Edits reach session's project; without one they change nothing.
    explicit ScanRepresentationWidget(ProjectSession *session, MVCImportView *parent = nullptr);
    ~ScanRepresentationWidget() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    std::shared_ptr<ElementScan> scan_;
    std::shared_ptr<PyramideImageRunnable> pyrImage_;
    // Where a scan waiting for import comes from: the file that holds it,
    // its position inside that file and the reader's type.
    QString inputFile;
    int sourceScanIndex = 0;
    int scanSourceType = SST_NONE;

    QGroupBox *gb_preview = nullptr;
    QLabel *l_preview = nullptr;
    QLineEdit *le_scanname = nullptr;
    QComboBox *cb_clusterName = nullptr;
    QLabel *l_id = nullptr;
    QProgressBar *pb_status = nullptr;
    QLabel *l_scanimporttype = nullptr;
    QLabel *l_scantype = nullptr;
    QLabel *l_points = nullptr;
    QCheckBox *cb_upsideDown = nullptr;
    QMetricDoubleSpinBox *sb_lposX = nullptr;
    QMetricDoubleSpinBox *sb_lposY = nullptr;
    QMetricDoubleSpinBox *sb_lposZ = nullptr;
    QMetricDoubleSpinBox *sb_accuracy = nullptr;
    QLabel *l_numTargets = nullptr;
    QLabel *l_numSpheres = nullptr;
    QLabel *l_numPoints = nullptr;
    QLabel *l_numPlanes = nullptr;

public slots:
    virtual void onPropertyChanged();
    virtual void updateGUI(std::shared_ptr<Element> element);
    void pyrcomputed();

private:
    void setupForm();

    ProjectSession *const session_;
};
