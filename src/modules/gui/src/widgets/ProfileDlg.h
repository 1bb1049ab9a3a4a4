#pragma once

#include <QDialog>

class QCheckBox;
class QMetricDoubleSpinBox;
class QPushButton;

// The modal set-up of a profile computation: an accuracy and a filter value
// (lengths in the user's unit, stored in metres) and one of three modes. The
// dialog's result names the mode (1 to 3), or 0 when it was not confirmed.
class ProfileDlg : public QDialog
{
    Q_OBJECT

public:
    explicit ProfileDlg(QWidget *parent = nullptr);

    QMetricDoubleSpinBox *accuracyBox = nullptr;
    QMetricDoubleSpinBox *filterBox = nullptr;
    QCheckBox *firstModeBox = nullptr;
    QCheckBox *secondModeBox = nullptr;
    QPushButton *confirmButton = nullptr;
    QPushButton *cancelButton = nullptr;

public slots:
    void onButton();
};
