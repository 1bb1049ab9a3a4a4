#pragma once

#include <QFrame>
#include <QModelIndex>
#include <QStringList>

class QCheckBox;
class QColorRampEditor;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QPushButton;
class QTableView;

// The pop-up of a ramp bar: generates new ramps (hue, rainbow, grey, random
// colours), applies presets, re-ranges the current ramp, edits stop colours
// in a table of the stops and saves the current ramp as a named preset.
class QPopUpRampEditor : public QFrame
{
    Q_OBJECT

public:
    // The mode list: five fixed entries, then one per preset.
    enum Mode
    {
        ModeCurrent = 0,
        ModeHue = 1,
        ModeRainbow = 2,
        ModeGrey = 3,
        ModeRandom = 4,
        FirstPreset = 5
    };

    explicit QPopUpRampEditor(QColorRampEditor *editor);

    QColorRampEditor *editor_ = nullptr;
    QComboBox *modeBox_ = nullptr;
    QDoubleSpinBox *stepBox_ = nullptr;
    QDoubleSpinBox *minBox_ = nullptr;
    QDoubleSpinBox *maxBox_ = nullptr;
    QCheckBox *discreteBox_ = nullptr;
    QCheckBox *dynamicBox_ = nullptr;
    QPushButton *applyButton_ = nullptr;
    QTableView *stopTable_ = nullptr;
    QLineEdit *presetNameEdit_ = nullptr;
    QPushButton *savePresetButton_ = nullptr;

public slots:
    void showPopup();
    void setRange(double min, double max);
    void setPresetNames(QStringList names);
    void setDiscrete(bool discrete = true);
    void setDynamic(bool dynamic = true);
    void setMode(int mode);
    void onChanged();
    void onItemPressed(QModelIndex index);

private:
    void applyRamp();

    // The parts switched by the bits of setMode, in bit order.
    QWidget *generateSection_ = nullptr;
    QWidget *rangeSection_ = nullptr;
    QWidget *presetSection_ = nullptr;
};
