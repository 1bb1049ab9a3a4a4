/*
 * Shows a colour ramp as a bar with one handle per stop and the stop values as text. The table
 * model holds the ramp; painting and handle placement read it from there, and an edit copies it,
 * changes one stop and stores the copy. setRamp stores a ramp and calls onTableModelChanged, which
 * matches the handles to the stops, repaints and emits rampChanged. Mouse events of the handles
 * arrive through eventFilter, which starts, continues and ends a drag; dragged_ holds the moving
 * handle's index meanwhile and is -1 otherwise.
 */
#include "widgets/QColorRampEditor.h"

#include "widgets/QPopUpRampEditor.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QColorDialog>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// Paints the current ramp along the bar, between the slider margins, so
// that each handle stands over the colour of its stop.
class RampArea : public QWidget
{
public:
    explicit RampArea(QColorRampEditor *editor) : QWidget(editor), editor_(editor)
    {
        setMinimumSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const bool horizontal = editor_->orientation() == Qt::Horizontal;
        const int margin = editor_->sliderMargin();
        const QRect area = horizontal ? rect().adjusted(margin, 0, -margin, 0)
                                      : rect().adjusted(0, margin, 0, -margin);
        const int length = horizontal ? area.width() : area.height();
        if (length <= 0)
            return;
        // The table is asked for one colour per pixel of the free length, so k serves both as
        // pixel offset and as table index. Position 0 lies at the left or at the top, as it does
        // for the handles.
        const QVector<QRgb> table = editor_->getRamp().getColorTable(editor_->isDiscrete(), length);
        for (int k = 0; k < length; ++k) {
            painter.setPen(QColor(table.at(k)));
            if (horizontal)
                painter.drawLine(area.left() + k, area.top(), area.left() + k, area.bottom());
            else
                painter.drawLine(area.left(), area.top() + k, area.right(), area.top() + k);
        }
    }

private:
    QColorRampEditor *editor_;
};

// The stop values written beside their handles.
class MappingTextArea : public QWidget
{
public:
    explicit MappingTextArea(QColorRampEditor *editor) : QWidget(editor), editor_(editor) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(editor_->mappingTextColor());
        const QLinearRamp ramp = editor_->getRamp();
        const QList<double> values = ramp.getStopValues(true);
        // Two views of the same stops: the mapped values are what is written, the relative
        // positions (0 to 1) say where.
        const QList<double> positions = ramp.getStopValues(false);
        const bool horizontal = editor_->orientation() == Qt::Horizontal;
        const int margin = editor_->sliderMargin();
        const int length = (horizontal ? width() : height()) - 2 * margin;
        const QFontMetrics metrics = fontMetrics();
        for (int k = 0; k < values.size(); ++k) {
            const QString text = QString::number(values.at(k), 'f', editor_->mappingTextAccuracy());
            const int at = margin + int(positions.at(k) * length);
            if (horizontal) {
                const int w = metrics.horizontalAdvance(text);
                // Centred on the stop but kept inside the widget: with a width of 200, a text of
                // 30 and a stop at 195, x would be 180 and becomes 170. A text wider than the
                // widget starts at 0.
                const int x = std::max(0, std::min(width() - w, at - w / 2));
                painter.drawText(x, metrics.ascent(), text);
            } else {
                // drawText takes the baseline, so half the ascent is added to centre the text on
                // the stop, and the baseline stays between one ascent and the widget's height to
                // keep the end labels visible.
                const int y =
                    std::max(metrics.ascent(), std::min(height(), at + metrics.ascent() / 2));
                painter.drawText(2, y, text);
            }
        }
    }

private:
    QColorRampEditor *editor_;
};

} // namespace

// ------------------------------------------------------------------ model

QColorRampTableModel::QColorRampTableModel(QObject *parent) : QStandardItemModel(0, 2, parent)
{
    setHorizontalHeaderLabels({tr("Color"), tr("Value")});
}

void QColorRampTableModel::setRamp(const QLinearRamp &ramp)
{
    removeRows(0, rowCount());
    // The ramp is kept whole beside the cells, and getRamp returns this copy; changing a cell
    // alone does not change the ramp.
    ramp_ = ramp;
    const int n = ramp_.count();
    insertRows(0, n);
    for (int k = 0; k < n; ++k) {
        const QGradientStop stop = ramp_.getStop(k, true);
        setData(index(k, 0), stop.second, Qt::EditRole);
        setData(index(k, 0), stop.second, Qt::BackgroundRole);
        setData(index(k, 1), stop.first, Qt::EditRole);
        // The items exist only once setData has created them, so the flags come last. Without the
        // editable flag a view shows the cells but does not let the user type into them.
        for (int column = 0; column < 2; ++column)
            item(k, column)->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    submit();
}

// ----------------------------------------------------------------- handle

QColorRampEditorSlider::QColorRampEditorSlider(int orientation, const QColor &color,
                                               QWidget *parent)
    : QWidget(parent), orientation_(orientation), color_(color)
{
    // The odd extent of 9 leaves a middle pixel at 4, which is also width() / 2: the tip of the
    // triangle and the centre that placeSlider and sliderPosition reckon with.
    if (orientation_ == Qt::Horizontal)
        setFixedSize(9, 16);
    else
        setFixedSize(16, 9);
}

void QColorRampEditorSlider::setColor(const QColor &color)
{
    color_ = color;
    update();
}

void QColorRampEditorSlider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Qt::black);
    painter.setBrush(QBrush(color_, Qt::SolidPattern));
    QPainterPath triangle;
    triangle.setFillRule(Qt::OddEvenFill);
    if (orientation_ == Qt::Horizontal) {
        // The rectangle is 8 by 8 and its outline adds one pixel, so it covers columns 0 to 8 and
        // rows 7 to 15, just filling the 9 by 16 handle. The triangle above it points at the ramp.
        painter.drawRect(QRect(QPoint(0, 7), QPoint(7, 14)));
        triangle.moveTo(0, 7);
        triangle.lineTo(4, 0);
        triangle.lineTo(8, 7);
    } else {
        painter.drawRect(QRect(QPoint(7, 0), QPoint(14, 7)));
        triangle.moveTo(7, 0);
        triangle.lineTo(0, 4);
        triangle.lineTo(7, 8);
    }
    triangle.closeSubpath();
    painter.drawPath(triangle);
}

// -------------------------------------------------------------------- bar

QColorRampEditor::QColorRampEditor(QWidget *parent, int orientation)
    : QWidget(parent), orientation_(orientation)
{
    model_ = new QColorRampTableModel(this);
    rampArea_ = new RampArea(this);
    sliderArea_ = new QWidget(this);
    mappingTextWidget_ = new MappingTextArea(this);

    QBoxLayout *layout;
    if (orientation_ == Qt::Horizontal) {
        layout = new QVBoxLayout(this);
        sliderArea_->setFixedHeight(16);
        mappingTextWidget_->setFixedHeight(fontMetrics().height() + 2);
    } else {
        layout = new QHBoxLayout(this);
        sliderArea_->setFixedWidth(16);
        mappingTextWidget_->setFixedWidth(
            fontMetrics().horizontalAdvance(QStringLiteral("-0000.00")));
    }
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Only the ramp takes up spare thickness; the other two are fixed across the bar. All three
    // span its full length, which lets one slider margin line up colours, handles and texts.
    layout->addWidget(rampArea_, 1);
    layout->addWidget(sliderArea_);
    layout->addWidget(mappingTextWidget_);

    popupEditor_ = new QPopUpRampEditor(this);
    // Comes last because it creates handles in the slider area and repaints the ramp and text
    // widgets, which must exist by then.
    setRamp(QLinearRamp());
}

QColorRampEditor::~QColorRampEditor()
{
    delete colorDialog_;
}

QLinearRamp QColorRampEditor::getRamp() const
{
    return model_->getRamp();
}

bool QColorRampEditor::setRamp(QLinearRamp ramp)
{
    // The model goes first, since the handles are placed from the ramp it returns. rampChanged
    // follows even for an equal ramp, so a slot that answers it with setRamp enters here again.
    model_->setRamp(ramp);
    onTableModelChanged();
    return true;
}

QRect QColorRampEditor::sliderRect() const
{
    const QRect area = sliderArea_->contentsRect();
    return orientation_ == Qt::Horizontal ? area.adjusted(sliderMargin_, 0, -sliderMargin_, 0)
                                          : area.adjusted(0, sliderMargin_, 0, -sliderMargin_);
}

QList<double> QColorRampEditor::handlePlaces() const
{
    const QLinearRamp ramp = getRamp();
    double s, e;
    ramp.getRange(s, e);
    const QList<double> values = ramp.getStopValues(true);
    // An empty range has no scale: the handles then stand at their stops'
    // relative positions instead of at a division by zero.
    if (e == s)
        return ramp.getStopValues(false);
    // Scales each value to the range: with a range of 10 to 30, a stop at 15 stands at 5 / 20 =
    // 0.25.
    QList<double> places;
    for (double v : values)
        places << (v - s) / (e - s);
    return places;
}

void QColorRampEditor::placeSlider(QColorRampEditorSlider *slider, double t)
{
    // Converting a NaN or an infinity to int is undefined, so such a place falls back to the start
    // of the bar.
    if (!std::isfinite(t))
        t = 0;
    // Puts the handle's centre at margin + t * length. With length 200, margin 5 and a handle 9
    // wide, t = 0.5 gives x = 100 - 4 + 5 = 101, so the centre is at 105.
    const QRect area = sliderRect();
    if (orientation_ == Qt::Horizontal)
        slider->move(int(t * area.width() - slider->width() / 2 + sliderMargin_), 0);
    else
        slider->move(0, int(t * area.height() - slider->height() / 2 + sliderMargin_));
}

double QColorRampEditor::sliderPosition(const QColorRampEditorSlider *slider) const
{
    // The inverse of placeSlider: x = 101 gives (101 + 4 - 5) / 200 = 0.5. Handles stand on whole
    // pixels, so a position read back can differ slightly from the one placed. A bar without
    // length yields 0.
    const QRect area = sliderRect();
    if (orientation_ == Qt::Horizontal)
        return area.width() > 0
                   ? double(slider->x() + slider->width() / 2 - sliderMargin_) / area.width()
                   : 0.0;
    return area.height() > 0
               ? double(slider->y() + slider->height() / 2 - sliderMargin_) / area.height()
               : 0.0;
}

void QColorRampEditor::onTableModelChanged()
{
    const QList<double> positions = handlePlaces();
    const QList<QColor> colors = getRamp().getStopColors();
    const size_t n = size_t(positions.size());
    // Handles are reused and only the difference in number is removed or added. A surplus one is
    // hidden at once but deleted later, because the ramp may be replaced while a handle's own
    // event is still being processed.
    while (sliders_.size() > n) {
        QColorRampEditorSlider *last = sliders_.back();
        last->hide();
        last->deleteLater();
        sliders_.pop_back();
    }
    while (sliders_.size() < n) {
        auto *slider =
            new QColorRampEditorSlider(orientation_, colors.at(int(sliders_.size())), sliderArea_);
        slider->installEventFilter(this);
        sliders_.push_back(slider);
    }
    for (size_t k = 0; k < n; ++k) {
        sliders_[k]->setColor(colors.at(int(k)));
        placeSlider(sliders_[k], positions.at(int(k)));
        sliders_[k]->update();
        // A child added to a parent that is already visible stays hidden until it is shown.
        sliders_[k]->show();
    }
    updateRampWidgets(true);
    emit rampChanged();
}

void QColorRampEditor::addPresetColorRamps(QStringList ramps)
{
    QStringList names;
    // Names are parsed anew from the stored texts and grow together with presets_, so both lists
    // keep the same order. The first preset of a name wins; later ones are dropped.
    for (const QString &preset : presets_) {
        QLinearRamp ramp;
        ramp.fromStyleSheet(preset);
        names << ramp.getName();
    }
    for (const QString &text : ramps) {
        QLinearRamp ramp;
        // A text that is no ramp would offer a preset that cannot be applied.
        if (!ramp.fromStyleSheet(text))
            continue;
        if (names.contains(ramp.getName()))
            continue;
        names << ramp.getName();
        presets_ << text;
    }
    popupEditor_->setPresetNames(names);
    emit presetRampsChanged(presets_);
}

void QColorRampEditor::setDiscrete(bool discrete)
{
    discrete_ = discrete;
    QCheckBox *box = popupEditor_->discreteBox_;
    // Keeps the check box from signalling a change that was made here and not by the user.
    const bool blocked = box->blockSignals(true);
    box->setChecked(discrete);
    box->blockSignals(blocked);
    updateRampWidgets(true);
}

void QColorRampEditor::setDynamic(bool dynamic)
{
    dynamic_ = dynamic;
    popupEditor_->dynamicBox_->setChecked(dynamic);
    updateRampWidgets(true);
}

void QColorRampEditor::setMappingTextVisualize(bool visible)
{
    mappingTextVisible_ = visible;
    mappingTextWidget_->setVisible(visible);
    update();
}

void QColorRampEditor::setMappingTextColor(QColor color)
{
    mappingTextColor_ = color;
    mappingTextWidget_->update();
}

void QColorRampEditor::setMappingTextAccuracy(int accuracy)
{
    mappingTextAccuracy_ = accuracy;
    mappingTextWidget_->update();
}

void QColorRampEditor::setSliderVisibility(bool visible)
{
    for (QColorRampEditorSlider *slider : sliders_)
        slider->setVisible(visible);
}

void QColorRampEditor::setSliderColor(int index, QColor color)
{
    if (index < 0 || size_t(index) >= sliders_.size())
        return;
    sliders_[size_t(index)]->setColor(color);
    // The bar keeps showing what its handles show.
    QLinearRamp ramp = getRamp();
    // Read and written as a relative position, so only the colour changes. The ramp goes straight
    // to the model: no handle is rebuilt and rampChanged is not emitted.
    QGradientStop stop = ramp.getStop(index, false);
    stop.second = color;
    ramp.setStop(stop, index, false);
    model_->setRamp(ramp);
    updateRampWidgets(true);
}

void QColorRampEditor::setColorChoose(QColorDialog *coldlg)
{
    // The editor owns the dialog and deletes it when another replaces it or in its destructor.
    // Passing the current one again must not delete it.
    if (colorDialog_ != coldlg)
        delete colorDialog_;
    colorDialog_ = coldlg;
}

void QColorRampEditor::setSlideUpdate(bool slideUpdate)
{
    slideUpdate_ = slideUpdate;
}

void QColorRampEditor::updateRampWidgets(bool notify)
{
    // With notify false only the painting is refreshed. Otherwise the handles are placed again
    // too, except the dragged one, which follows the mouse; the second bound covers a ramp with
    // fewer stops than handles.
    if (notify) {
        const QList<double> positions = handlePlaces();
        for (size_t k = 0; k < sliders_.size() && int(k) < positions.size(); ++k)
            if (int(k) != dragged_)
                placeSlider(sliders_[k], positions.at(int(k)));
    }
    rampArea_->update();
    mappingTextWidget_->update();
    update();
}

void QColorRampEditor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The slider area has its new size only after the layout ran.
    if (layout())
        layout()->activate();
    updateRampWidgets(true);
}

void QColorRampEditor::mousePressEvent(QMouseEvent *event)
{
    // Presses on the ramp, the texts and the gaps between handles reach this widget because those
    // children ignore them; presses on a handle are consumed in eventFilter.
    if (event->button() == Qt::LeftButton)
        popupEditor_->showPopup();
    event->accept();
}

bool QColorRampEditor::eventFilter(QObject *watched, QEvent *event)
{
    auto *slider = qobject_cast<QColorRampEditorSlider *>(watched);
    if (!slider)
        return QWidget::eventFilter(watched, event);
    const auto it = std::find(sliders_.begin(), sliders_.end(), slider);
    // A handle already taken out of the list can still receive events until its deferred deletion
    // runs.
    if (it == sliders_.end())
        return false;
    const int index = int(it - sliders_.begin());
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // The first and last stop carry the range: only inner stops move.
        if (mouse->button() == Qt::LeftButton && index > 0 && index + 1 < int(sliders_.size()))
            dragged_ = index;
        return true;
    }
    case QEvent::MouseMove:
        // The event's position is relative to the handle, which itself moves, so it is mapped to
        // the slider area, the fixed frame in which the handle centres are measured.
        if (dragged_ == index)
            dragSlider(index, slider->mapTo(sliderArea_, static_cast<QMouseEvent *>(event)->pos()));
        return true;
    case QEvent::MouseButtonRelease:
        if (dragged_ == index)
            endDrag();
        return true;
    default:
        return false;
    }
}

void QColorRampEditor::dragSlider(int index, const QPoint &areaPos)
{
    QColorRampEditorSlider *slider = sliders_[size_t(index)];
    const bool horizontal = orientation_ == Qt::Horizontal;
    const auto centre = [horizontal](const QWidget *w) {
        return horizontal ? w->x() + w->width() / 2 : w->y() + w->height() / 2;
    };
    // A handle never passes its neighbours, so the stops keep their order.
    const int low = centre(sliders_[size_t(index - 1)]) + 1;
    // Needs a neighbour on both sides, which holds as only inner handles are dragged. Neighbours
    // centred at 20 and 60 allow 21 to 59; at 20 and 21 no pixel is left between them and the
    // handle stays put.
    const int high = centre(sliders_[size_t(index + 1)]) - 1;
    if (low > high)
        return;
    const int at = std::max(low, std::min(high, horizontal ? areaPos.x() : areaPos.y()));
    if (horizontal)
        slider->move(at - slider->width() / 2, slider->y());
    else
        slider->move(slider->x(), at - slider->height() / 2);
    // With slide update on, each move stores the new position and emits rampChanged; otherwise
    // only the handle moves and the ramp waits for endDrag.
    if (slideUpdate_) {
        QLinearRamp ramp = getRamp();
        QGradientStop stop = ramp.getStop(index, false);
        stop.first = sliderPosition(slider);
        ramp.setStop(stop, index, false);
        setRamp(ramp);
    }
}

void QColorRampEditor::endDrag()
{
    const int index = dragged_;
    // Reset before setRamp, so that the refresh it triggers treats this handle like the others
    // again.
    dragged_ = -1;
    QLinearRamp ramp = getRamp();
    QGradientStop stop = ramp.getStop(index, false);
    stop.first = sliderPosition(sliders_[size_t(index)]);
    ramp.setStop(stop, index, false);
    setRamp(ramp);
}
