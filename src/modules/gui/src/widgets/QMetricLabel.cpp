/*
 * Builds the caption from the "GlobalUnit" setting, the space type and the bracket flag. The
 * constructor, both setters and the settings handler's change signal go through updateMetric,
 * which reads the setting afresh.
 */
#include "widgets/QMetricLabel.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

QMetricLabel::QMetricLabel(QWidget *parent) : QLabel(parent, Qt::WindowFlags())
{
    updateMetric(QStringLiteral("GlobalUnit"));
    connect(ConfigFileHandler::getInstance().get(), &ConfigFileHandler::propertyChange, this,
            &QMetricLabel::updateMetric);
}

void QMetricLabel::setSpaceType(QMetricLabel::SPACE type)
{
    spaceType_ = type;
    updateMetric(QStringLiteral("GlobalUnit"));
}

void QMetricLabel::setBrackets(bool brackets)
{
    brackets_ = brackets;
    updateMetric(QStringLiteral("GlobalUnit"));
}

void QMetricLabel::updateMetric(QString property)
{
    if (property != QLatin1String("GlobalUnit"))
        return;
    const ktdefs::UNITS unit = ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("Meter")));
    // The unit text takes a power of 1 to 3, while the enum starts at 0.
    const int power = spaceType_ == SPACE_SQUARED ? 2 : spaceType_ == SPACE_CUBIC ? 3 : 1;
    const QString text = ktdefs::unit2shortQString(unit, power);
    // The qualified call is needed because this class's own setText does nothing.
    QLabel::setText(brackets_ ? QStringLiteral("[%1]").arg(text) : text);
}

void QMetricLabel::setText(const QString &)
{}
