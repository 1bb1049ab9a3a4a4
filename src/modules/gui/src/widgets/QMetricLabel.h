#pragma once

#include <QLabel>

// The unit caption beside a QMetricDoubleSpinBox, such as [m] or [ft²]. Its
// text is always the unit of the setting "GlobalUnit" and follows a change
// of the setting at once.
class QMetricLabel : public QLabel
{
    Q_OBJECT
    Q_PROPERTY(SPACE spaceType_ READ spaceType WRITE setSpaceType
                   DESIGNABLE true SCRIPTABLE true STORED true)
    Q_PROPERTY(
        bool brackets_ READ brackets WRITE setBrackets DESIGNABLE true SCRIPTABLE true STORED true)

public:
    enum SPACE
    {
        SPACE_LINEAR = 0,
        SPACE_SQUARED = 1,
        SPACE_CUBIC = 2
    };
    Q_ENUM(SPACE)

    explicit QMetricLabel(QWidget *parent = nullptr);

    SPACE spaceType() const { return spaceType_; }
    bool brackets() const { return brackets_; }

public slots:
    void setSpaceType(QMetricLabel::SPACE type);
    void setBrackets(bool brackets);
    void updateMetric(QString property);
    // The text is always the unit text; what a form puts here is ignored.
    void setText(const QString &);

private:
    SPACE spaceType_ = SPACE_LINEAR;
    bool brackets_ = true;
};
