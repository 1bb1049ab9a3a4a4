#pragma once

#include <QDoubleSpinBox>
#include <QMap>

// An entry field for a length, area or volume that shows it in the unit of
// the setting "GlobalUnit" while its callers talk metres (to the power of
// the space type). It follows a change of the setting at once.
class QMetricDoubleSpinBox : public QDoubleSpinBox
{
    Q_OBJECT
    Q_PROPERTY(SPACE spaceType_ READ spaceType WRITE setSpaceType
                   DESIGNABLE true SCRIPTABLE true STORED true)

public:
    enum SPACE
    {
        SPACE_LINEAR = 0,
        SPACE_SQUARED = 1,
        SPACE_CUBIC = 2
    };
    Q_ENUM(SPACE)

    struct UnitLimits
    {
        int decimals = 0;
        double minimum = 0;
        double maximum = 0;
        double singleStep = 0;
    };

    explicit QMetricDoubleSpinBox(QWidget *parent = nullptr);

    SPACE spaceType() const { return spaceType_; }
    int unit() const { return unit_; }
    UnitLimits unitLimits(int unit) const { return unitLimits_.value(unit); }

    // The shown value in metres to the power.
    virtual double metricValue() const;

signals:
    void metricValueChanged(double metres);

public slots:
    virtual void setValue(double metres);
    virtual void updateMetric(QString property);
    // The limits are given in metres (to the power) and derived for every unit.
    virtual void setDecimals(int decimals);
    virtual void setMinimum(double minimum);
    virtual void setMaximum(double maximum);
    virtual void setSingleStep(double step);
    void setSpaceType(QMetricDoubleSpinBox::SPACE type);

protected slots:
    virtual void onValueChanged(double);

private:
    int power() const;
    void updateUnitLimits();
    void applyLimits(int unit);

    int unit_ = 0;
    SPACE spaceType_ = SPACE_LINEAR;
    // Entry 0 is the master in metres; 1 to 6 are derived in their own unit.
    QMap<int, UnitLimits> unitLimits_;
};
