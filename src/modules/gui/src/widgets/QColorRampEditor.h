#pragma once

#include "foundation/QLinearRamp.h"

#include <QColor>
#include <QStandardItemModel>
#include <QStringList>
#include <QWidget>

#include <vector>

class QColorDialog;
class QPopUpRampEditor;

// The stops of the ramp a QColorRampEditor shows: one row per stop, column 0
// its colour, column 1 its position mapped to the ramp's value range.
class QColorRampTableModel : public QStandardItemModel
{
    Q_OBJECT

public:
    explicit QColorRampTableModel(QObject *parent = nullptr);

    void setRamp(const QLinearRamp &ramp);
    QLinearRamp getRamp() const { return ramp_; }

private:
    QLinearRamp ramp_;
};

// The handle of one stop along the ramp bar.
class QColorRampEditorSlider : public QWidget
{
    Q_OBJECT

public:
    QColorRampEditorSlider(int orientation, const QColor &color, QWidget *parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int orientation_;
    QColor color_;
};

// The ramp bar: the current ramp painted along the bar, one handle per stop
// placed at the stop's value, the stop values as texts, and a list of named
// preset ramps. A press on the bar opens its pop-up editor; inner handles
// can be dragged to move their stops.
class QColorRampEditor : public QWidget
{
    Q_OBJECT

public:
    explicit QColorRampEditor(QWidget *parent = nullptr, int orientation = Qt::Horizontal);
    ~QColorRampEditor() override;

    QLinearRamp getRamp() const;
    QStringList presets() const { return presets_; }
    bool isDiscrete() const { return discrete_; }
    bool isDynamic() const { return dynamic_; }
    bool isSlideUpdate() const { return slideUpdate_; }
    QColorDialog *colorDialog() const { return colorDialog_; }
    QPopUpRampEditor *popupEditor() const { return popupEditor_; }
    QColorRampTableModel *tableModel() const { return model_; }
    const std::vector<QColorRampEditorSlider *> &sliders() const { return sliders_; }
    // The widget the ramp is painted on.
    QWidget *rampArea() const { return rampArea_; }
    QWidget *sliderArea() const { return sliderArea_; }
    QWidget *mappingTextWidget() const { return mappingTextWidget_; }

    // Used by the painting helpers of the bar.
    int orientation() const { return orientation_; }
    int sliderMargin() const { return sliderMargin_; }
    QColor mappingTextColor() const { return mappingTextColor_; }
    int mappingTextAccuracy() const { return mappingTextAccuracy_; }

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void rampChanged();
    void presetRampsChanged(QStringList presets);

public slots:
    bool setRamp(QLinearRamp ramp);
    void onTableModelChanged();
    void addPresetColorRamps(QStringList ramps);
    void setDiscrete(bool discrete = true);
    void setDynamic(bool dynamic = true);
    void setMappingTextVisualize(bool visible);
    void setMappingTextColor(QColor color);
    void setMappingTextAccuracy(int accuracy);
    void setSliderVisibility(bool visible);
    void setSliderColor(int index, QColor color);
    void setColorChoose(QColorDialog *coldlg);
    void setSlideUpdate(bool slideUpdate);

protected slots:
    virtual void updateRampWidgets(bool notify);
    void updateRampWidgets() { updateRampWidgets(true); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    friend class QPopUpRampEditor;

    // The free length of the slider area along the bar.
    QRect sliderRect() const;
    // Where along the bar each stop's handle stands, 0 to 1.
    QList<double> handlePlaces() const;
    void placeSlider(QColorRampEditorSlider *slider, double t);
    // The relative ramp position a handle's centre stands at.
    double sliderPosition(const QColorRampEditorSlider *slider) const;
    void dragSlider(int index, const QPoint &areaPos);
    void endDrag();

    QPopUpRampEditor *popupEditor_ = nullptr;
    QColorRampTableModel *model_ = nullptr;
    std::vector<QColorRampEditorSlider *> sliders_;
    int orientation_ = Qt::Horizontal;
    int sliderMargin_ = 5;
    bool discrete_ = false;
    bool dynamic_ = false;
    bool mappingTextVisible_ = true;
    QColor mappingTextColor_ = Qt::black;
    int mappingTextAccuracy_ = 2;
    bool slideUpdate_ = false;
    QColorDialog *colorDialog_ = nullptr;
    QWidget *rampArea_ = nullptr;
    QWidget *sliderArea_ = nullptr;
    QWidget *mappingTextWidget_ = nullptr;
    QStringList presets_;

    int dragged_ = -1;
};
