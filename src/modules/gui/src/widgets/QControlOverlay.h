#pragma once

#include <QWidget>

class QComboBox;
class QProgressBar;
class QPushButton;

// The row of small controls in a view's top-left corner. The overlay itself
// is a 1 by 1 pixel widget; the controls are children of the view, which
// connects them and reads the members directly. Each member stays null
// unless its bit was given.
class QControlOverlay : public QWidget
{
    Q_OBJECT

public:
    enum Element
    {
        Visibility = 0x01,
        Planar = 0x02,
        Bubble = 0x04,
        Layer = 0x08,
        Parameter = 0x20,
        Loading = 0x40
    };

    QControlOverlay(QWidget *parent, int elements);
    ~QControlOverlay() override;

    QPushButton *visibilityButton_ = nullptr;
    QPushButton *planarButton_ = nullptr;
    QPushButton *bubbleButton_ = nullptr;
    QPushButton *layerButton_ = nullptr;
    QComboBox *layerCombo_ = nullptr;
    QPushButton *parameterButton_ = nullptr;
    QProgressBar *loadingBar_ = nullptr;
};
