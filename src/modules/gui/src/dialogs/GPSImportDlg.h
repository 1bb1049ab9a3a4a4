#pragma once

#include <QDialog>

class ProjectSession;
class QComboBox;
class QLineEdit;
class QMetricDoubleSpinBox;
class QPushButton;

// Reads the satellite-measured positions of scanners and their targets from
// a .gps file: each scan gets its GPS position, each target becomes a
// geodetic point. Earth-centred coordinates are turned into a local
// east-north-up frame at the first scanner with ellipsoidal heights.
class GPSImportDlg : public QDialog
{
    Q_OBJECT

public:
    // The records go into session's project; without one nothing is stored.
    explicit GPSImportDlg(ProjectSession *session, QWidget *parent = nullptr);

    QLineEdit *le_Path = nullptr;
    QPushButton *pb_Browse = nullptr;
    QPushButton *pb_Import = nullptr;
    QPushButton *pb_Abort = nullptr;
    // Index 0: earth-centred coordinates; any other: local, used unchanged.
    QComboBox *cb_Mode = nullptr;
    QMetricDoubleSpinBox *sp_ScannerOffset = nullptr;
    QMetricDoubleSpinBox *sp_TargetOffset = nullptr;

    int coordinateMode_ = 0;
    double scannerHeightOffset_ = 0;
    double targetHeightOffset_ = 0;

public slots:
    void onButton();
    // The number of records stored in the open project; 0 when none was
    // read. Malformed records are skipped and reported in one message.
    int importFile(QString path);

private:
    ProjectSession *session_ = nullptr;
};
