/*
 * Builds the pop-up's controls and turns them into changes of the ramp held by the editor it
 * belongs to. The buttons, check boxes, mode list and name field share the slot onChanged, which
 * tells them apart by sender. Range, step and mode are only proposals until Apply runs applyRamp,
 * which hands a finished ramp to the editor. Pressing a colour cell in the stop table changes that
 * one stop directly. showPopup refreshes the table and the range from the editor, so it should be
 * used instead of a bare show.
 */
#include "widgets/QPopUpRampEditor.h"

#include "foundation/ktdefsColor.h"
#include "widgets/QColorRampEditor.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

namespace {

QDoubleSpinBox *valueBox(QWidget *parent)
{
    // A new spin box would cut values to 0 to 99.99 with two decimals. Three decimals match the
    // rounding in applyRamp and allow the smallest step of 0.001.
    auto *box = new QDoubleSpinBox(parent);
    box->setDecimals(3);
    box->setRange(-1e9, 1e9);
    return box;
}

} // namespace

QPopUpRampEditor::QPopUpRampEditor(QColorRampEditor *editor)
    : QFrame(editor, Qt::Popup), editor_(editor)
{
    setFrameShape(QFrame::StyledPanel);

    generateSection_ = new QWidget(this);
    auto *generate = new QHBoxLayout(generateSection_);
    generate->setContentsMargins(0, 0, 0, 0);
    modeBox_ = new QComboBox(generateSection_);
    // The order must match the Mode enum, since the list index is used as the mode; presets follow
    // from index 5.
    modeBox_->addItems({tr("Current"), tr("Hue"), tr("Rainbow"), tr("Gray"), tr("Random")});
    applyButton_ = new QPushButton(tr("Apply"), generateSection_);
    generate->addWidget(modeBox_, 1);
    generate->addWidget(applyButton_);

    discreteBox_ = new QCheckBox(tr("Discrete"), this);
    dynamicBox_ = new QCheckBox(tr("Dynamic range"), this);

    rangeSection_ = new QWidget(this);
    auto *range = new QFormLayout(rangeSection_);
    range->setContentsMargins(0, 0, 0, 0);
    stepBox_ = valueBox(rangeSection_);
    // The lower limit keeps the step above zero, because applyRamp divides by it.
    stepBox_->setRange(0.001, 1e9);
    // Its maximum marks "not set yet": the first showing proposes a tenth
    // of the range.
    stepBox_->setValue(stepBox_->maximum());
    minBox_ = valueBox(rangeSection_);
    maxBox_ = valueBox(rangeSection_);
    range->addRow(tr("Step:"), stepBox_);
    range->addRow(tr("Minimum:"), minBox_);
    range->addRow(tr("Maximum:"), maxBox_);

    stopTable_ = new QTableView(this);
    // The editor must be non-null and able to give its table model while this constructor runs.
    stopTable_->setModel(editor_->tableModel());
    stopTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    stopTable_->verticalHeader()->hide();

    presetSection_ = new QWidget(this);
    auto *preset = new QHBoxLayout(presetSection_);
    preset->setContentsMargins(0, 0, 0, 0);
    presetNameEdit_ = new QLineEdit(presetSection_);
    presetNameEdit_->setPlaceholderText(tr("Preset name"));
    savePresetButton_ = new QPushButton(tr("Save preset"), presetSection_);
    savePresetButton_->setEnabled(false);
    preset->addWidget(presetNameEdit_, 1);
    preset->addWidget(savePresetButton_);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(generateSection_);
    layout->addWidget(discreteBox_);
    layout->addWidget(dynamicBox_);
    layout->addWidget(rangeSection_);
    layout->addWidget(stopTable_);
    layout->addWidget(presetSection_);

    connect(modeBox_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &QPopUpRampEditor::onChanged);
    connect(discreteBox_, &QCheckBox::toggled, this, &QPopUpRampEditor::onChanged);
    connect(dynamicBox_, &QCheckBox::toggled, this, &QPopUpRampEditor::onChanged);
    connect(presetNameEdit_, &QLineEdit::textChanged, this, &QPopUpRampEditor::onChanged);
    connect(savePresetButton_, &QPushButton::clicked, this, &QPopUpRampEditor::onChanged);
    connect(applyButton_, &QPushButton::clicked, this, &QPopUpRampEditor::onChanged);
    connect(stopTable_, &QTableView::pressed, this, &QPopUpRampEditor::onItemPressed);
    // The list starts at the current ramp, for which a step has no use.
    stepBox_->setEnabled(false);
}

void QPopUpRampEditor::setRange(double min, double max)
{
    minBox_->setValue(min);
    maxBox_->setValue(max);
}

void QPopUpRampEditor::setPresetNames(QStringList names)
{
    // Removing from the end leaves the five fixed entries and their indexes as they are.
    while (modeBox_->count() > FirstPreset)
        modeBox_->removeItem(modeBox_->count() - 1);
    modeBox_->addItems(names);
}

void QPopUpRampEditor::setDiscrete(bool discrete)
{
    // Signals are blocked so that setting the box from code does not run onChanged and update the
    // editor. setDynamic does not block them, so a change there reaches the editor.
    const bool blocked = discreteBox_->blockSignals(true);
    discreteBox_->setChecked(discrete);
    discreteBox_->blockSignals(blocked);
}

void QPopUpRampEditor::setDynamic(bool dynamic)
{
    dynamicBox_->setChecked(dynamic);
}

void QPopUpRampEditor::setMode(int mode)
{
    // Each bit shows one part: mode 0x09 is 0x01 plus 0x08 and shows the generate row and the
    // range fields, while 0x3F shows everything.
    generateSection_->setVisible(mode & 0x01);
    discreteBox_->setVisible(mode & 0x02);
    dynamicBox_->setVisible(mode & 0x04);
    rangeSection_->setVisible(mode & 0x08);
    stopTable_->setVisible(mode & 0x10);
    presetSection_->setVisible(mode & 0x20);
    const bool fixedRange = dynamicBox_->isVisible() && dynamicBox_->isChecked();
    minBox_->setEnabled(!fixedRange);
    maxBox_->setEnabled(!fixedRange);
}

void QPopUpRampEditor::onChanged()
{
    if (!editor_)
        return;
    QObject *from = sender();
    QLinearRamp ramp = editor_->getRamp();
    if (from == discreteBox_) {
        editor_->discrete_ = discreteBox_->isChecked();
        setDiscrete(editor_->discrete_);
        editor_->updateRampWidgets(true);
    } else if (from == dynamicBox_) {
        editor_->dynamic_ = dynamicBox_->isChecked();
        dynamicBox_->setChecked(editor_->dynamic_);
        editor_->updateRampWidgets(true);
        minBox_->setEnabled(!dynamicBox_->isChecked());
        maxBox_->setEnabled(!dynamicBox_->isChecked());
    } else if (from == presetNameEdit_) {
        savePresetButton_->setEnabled(!presetNameEdit_->text().trimmed().isEmpty());
    } else if (from == savePresetButton_) {
        const QString name = presetNameEdit_->text().trimmed();
        const QString text = ramp.toStyleSheet(name);
        // The name is read before this call, which runs onChanged again through textChanged and so
        // disables the save button.
        presetNameEdit_->clear();
        editor_->addPresetColorRamps({text});
        modeBox_->setCurrentIndex(ModeCurrent);
    } else if (from == applyButton_) {
        applyRamp();
    }
    const int mode = modeBox_->currentIndex();
    // Only the four generated modes use the step; the current ramp and the presets bring their own
    // stops.
    stepBox_->setEnabled(mode >= ModeHue && mode <= ModeRandom);
}

void QPopUpRampEditor::applyRamp()
{
    qDebug() << "Apply new Color Map";
    const int mode = modeBox_->currentIndex();
    const double step = stepBox_->value();
    const double min = minBox_->value();
    const double max = maxBox_->value();
    // A range of 0 to 1 with step 0.25 gives 4 intervals and 5 stops. With step 0.3 the count is
    // rounded up to 4, and the last value, 1.2, is dropped below as outside the ramp. A maximum at
    // or below the minimum gives a count under 2, so no stops are generated.
    const int count = int(std::ceil((max - min) / step));

    QLinearRamp ramp;
    if (count < 2) {
        qDebug() << "Init new QLinearRamp";
    } else {
        QGradientStops stops;
        for (int i = 0; i <= count; ++i) {
            // Rounding to three decimals removes floating-point noise. For 0 to 0.3 with step 0.1,
            // the last product is slightly more than 0.3; unrounded, its position would exceed 1
            // and the end stop would be lost.
            const double value = std::floor((min + i * step) * 1000 + 0.5) / 1000;
            const double position = (value - min) / (max - min);
            QColor color;
            uchar rgb[3] = {0, 0, 0};
            switch (mode) {
            case ModeHue:
                // The hue runs down from 255 to 0: a count of 4 gives 255, 191, 127, 63 and 0.
                color =
                    QColor::fromHsv(int(float(count - i) * 255.0f / float(count)), 255, 255, 255);
                break;
            case ModeRainbow:
                ktdefs::rainbow2RGB(i, 0, count, rgb);
                color = QColor(rgb[0], rgb[1], rgb[2]);
                break;
            case ModeGrey:
                ktdefs::gray2RGB(i, 0, count, rgb);
                color = QColor(rgb[0], rgb[1], rgb[2]);
                break;
            case ModeRandom: {
                QRandomGenerator *random = QRandomGenerator::global();
                color = QColor(int(random->generate() % 255), int(random->generate() % 255),
                               int(random->generate() % 255), 255);
                break;
            }
            default:
                // The current ramp and the presets also pass through here, but their black stops
                // are discarded when the ramp is replaced below. They stay only if the preset
                // index is beyond the editor's list.
                color = Qt::black;
                break;
            }
            // Only positions within the ramp are kept; a stop at a position
            // already taken replaces that stop's colour.
            if (position < 0 || position > 1)
                continue;
            bool replaced = false;
            for (QGradientStop &s : stops)
                if (s.first == position) {
                    s.second = color;
                    replaced = true;
                }
            if (!replaced)
                stops.append(QGradientStop(position, color));
        }
        if (!stops.isEmpty())
            ramp.setStops(stops);
    }
    ramp.setRange(min, max);

    if (mode == ModeCurrent) {
        // Re-ranging keeps the editor's stops and changes just the minimum and maximum.
        ramp = editor_->getRamp();
        ramp.setRange(min, max);
    } else if (mode >= FirstPreset) {
        const QStringList presets = editor_->presets();
        // Mode 7 is preset 2, so the names given to setPresetNames must be in the same order as
        // the editor's presets.
        const int k = mode - FirstPreset;
        if (k < presets.size())
            ramp.fromStyleSheet(presets.at(k));
    }
    // Generated stops have distinct positions already, so this matters for the current ramp and
    // the presets: of two final stops at one position, the last goes.
    const int n = ramp.count();
    if (n >= 2 && ramp.stops().at(n - 1).first == ramp.stops().at(n - 2).first)
        ramp.removeStop(n - 1);

    editor_->setRamp(ramp);
    hide();
    // Going back to the current ramp also disables the step box through onChanged, and keeps a
    // second Apply from generating again.
    modeBox_->setCurrentIndex(ModeCurrent);
}

void QPopUpRampEditor::showPopup()
{
    if (!editor_)
        return;
    adjustSize();
    resize(std::max(width(), editor_->width()), height());
    // A pop-up wider than the editor is aligned to its right edge: 300 over 200 pixels starts at x
    // = -100. Otherwise the left edges meet.
    const QPoint corner = width() > editor_->width()
                              ? QPoint(editor_->width() - width(), editor_->height())
                              : QPoint(0, editor_->height());
    move(editor_->mapToGlobal(corner));

    const QLinearRamp ramp = editor_->getRamp();
    double start, end;
    ramp.getRange(start, end);
    editor_->tableModel()->setRamp(ramp);
    minBox_->setValue(start);
    maxBox_->setValue(end);
    // The maximum is the mark set in the constructor. A range of 0 to 50 then proposes 5, and
    // later showings keep whatever step is in the box.
    if (stepBox_->value() == stepBox_->maximum())
        stepBox_->setValue((end - start) / 10);
    stopTable_->resizeColumnToContents(0);
    stopTable_->resizeColumnToContents(1);
    raise();
    show();
    setFocus();
    QCoreApplication::processEvents();
}

void QPopUpRampEditor::onItemPressed(QModelIndex index)
{
    if (!editor_ || !index.isValid() || index.column() != 0)
        return;
    QLinearRamp ramp = editor_->getRamp();
    if (index.row() >= ramp.count())
        return;
    QColorDialog *dialog = editor_->colorDialog();
    if (!dialog)
        return;
    // getStop and setStop must get the same row and flag, so that the colour goes back to the stop
    // it came from. The ramp reaches the editor only after the dialog is accepted.
    QGradientStop stop = ramp.getStop(index.row(), true);
    dialog->setCurrentColor(stop.second);
    if (dialog->exec() != QDialog::Accepted)
        return;
    stop.second = dialog->selectedColor();
    ramp.setStop(stop, index.row(), true);
    editor_->setRamp(ramp);
}
