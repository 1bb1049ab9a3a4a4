/*
 * Shows a length, area or volume in the globally configured unit while callers set values and
 * limits in metres, to the matching power. Entry 0 of unitLimits_ holds the limits as the caller
 * gave them; entries 1 to 6 are derived from it, and applyLimits hands the current unit's entry to
 * the base class. A change of the global unit arrives through updateMetric, and edits leave as
 * metricValueChanged.
 */
#include "widgets/QMetricDoubleSpinBox.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

namespace {

int globalUnit()
{
    return ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("Meter")));
}

} // namespace

QMetricDoubleSpinBox::QMetricDoubleSpinBox(QWidget *parent) : QDoubleSpinBox(parent)
{
    // The base class's defaults become the metre limits. The signals are connected last, so this
    // setup emits no metricValueChanged.
    UnitLimits &master = unitLimits_[0];
    master.decimals = QDoubleSpinBox::decimals();
    master.minimum = QDoubleSpinBox::minimum();
    master.maximum = QDoubleSpinBox::maximum();
    master.singleStep = QDoubleSpinBox::singleStep();
    updateUnitLimits();
    updateMetric(QStringLiteral("GlobalUnit"));
    connect(ConfigFileHandler::getInstance().get(), &ConfigFileHandler::propertyChange, this,
            &QMetricDoubleSpinBox::updateMetric);
    connect(this, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            &QMetricDoubleSpinBox::onValueChanged);
}

int QMetricDoubleSpinBox::power() const
{
    switch (spaceType_) {
    case SPACE_SQUARED:
        return 2;
    case SPACE_CUBIC:
        return 3;
    default:
        return 1;
    }
}

double QMetricDoubleSpinBox::metricValue() const
{
    return ktdefs::convertToMeter(value(), unit_, power());
}

// Takes metres, whereas value() returns the number in the shown unit; metricValue() is the
// counterpart. The base method is hidden, not overridden, so a call through a QDoubleSpinBox
// pointer bypasses the conversion.
void QMetricDoubleSpinBox::setValue(double metres)
{
    QDoubleSpinBox::setValue(ktdefs::convertFromMeter(metres, unit_, power()));
}

void QMetricDoubleSpinBox::updateUnitLimits()
{
    const UnitLimits master = unitLimits_.value(0);
    const int p = power();
    for (int unit = 1; unit <= 6; ++unit) {
        UnitLimits &entry = unitLimits_[unit];
        entry.decimals = ktdefs::unitPrec(master.decimals, ktdefs::UNITS(unit), p);
        entry.minimum = ktdefs::convertFromMeter(master.minimum, unit, p);
        entry.maximum = ktdefs::convertFromMeter(master.maximum, unit, p);
        entry.singleStep = ktdefs::convertFromMeter(master.singleStep, unit, p);
    }
    applyLimits(unit_);
}

void QMetricDoubleSpinBox::applyLimits(int unit)
{
    const UnitLimits entry = unitLimits_.value(unit);
    // Decimals go first because the base class rounds the limits to the current decimals: with
    // none, a minimum of 0.001 would become 0.
    QDoubleSpinBox::setDecimals(entry.decimals);
    QDoubleSpinBox::setMinimum(entry.minimum);
    QDoubleSpinBox::setMaximum(entry.maximum);
    QDoubleSpinBox::setSingleStep(entry.singleStep);
}

void QMetricDoubleSpinBox::setDecimals(int decimals)
{
    unitLimits_[0].decimals = decimals;
    updateUnitLimits();
}

void QMetricDoubleSpinBox::setMinimum(double minimum)
{
    unitLimits_[0].minimum = minimum;
    updateUnitLimits();
}

void QMetricDoubleSpinBox::setMaximum(double maximum)
{
    unitLimits_[0].maximum = maximum;
    updateUnitLimits();
}

void QMetricDoubleSpinBox::setSingleStep(double step)
{
    unitLimits_[0].singleStep = step;
    updateUnitLimits();
}

void QMetricDoubleSpinBox::setSpaceType(QMetricDoubleSpinBox::SPACE type)
{
    // The shown number is not converted when the unit stays the same, only read with the new
    // power, so set the type before the value.
    spaceType_ = type;
    updateUnitLimits();
    updateMetric(QStringLiteral("GlobalUnit"));
}

void QMetricDoubleSpinBox::updateMetric(QString property)
{
    if (property != QLatin1String("GlobalUnit"))
        return;
    const int unit = globalUnit();
    if (unit == unit_)
        return;
    // A unit switch shows the same quantity: no value-changed signal.
    const bool blocked = blockSignals(true);
    // Read while unit_ is still the old one. The new limits may clamp the old number, but setValue
    // then restores the quantity.
    const double metres = metricValue();
    unit_ = unit;
    applyLimits(unit_);
    setValue(metres);
    blockSignals(blocked);
}

void QMetricDoubleSpinBox::onValueChanged(double)
{
    emit metricValueChanged(metricValue());
}
