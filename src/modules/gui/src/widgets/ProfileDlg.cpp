/*
 * Fills two length fields from the configuration and writes them back under the same keys when a
 * button is pressed. The constructor makes each field with lengthBox and puts it beside a unit
 * label with withUnit. Both buttons lead to onButton, which closes the dialog with the mode as its
 * result. The check boxes are not stored, so they start unchecked in each new dialog.
 */
#include "widgets/ProfileDlg.h"

#include "foundation/ConfigFileHandler.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMetricLabel.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QMetricDoubleSpinBox *lengthBox(QWidget *parent, double metres)
{
    auto *box = new QMetricDoubleSpinBox(parent);
    // A Qt spin box rounds and clamps a value to the decimals and range in force when it is set,
    // so these come before setValue.
    box->setDecimals(3);
    box->setMinimum(0);
    box->setMaximum(1000);
    box->setSingleStep(0.01);
    box->setValue(metres);
    return box;
}

QWidget *withUnit(QWidget *parent, QWidget *box)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(box, 1);
    layout->addWidget(new QMetricLabel(row));
    return row;
}

} // namespace

ProfileDlg::ProfileDlg(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr("Profiles"));
    setModal(true);
    auto config = ConfigFileHandler::getInstance();

    accuracyBox = lengthBox(this, config->getDouble(QStringLiteral("Profiler_Accuracy"), 0.1));
    filterBox = lengthBox(this, config->getDouble(QStringLiteral("Profiler_Filter"), 0.0));
    firstModeBox = new QCheckBox(tr("First mode"), this);
    secondModeBox = new QCheckBox(tr("Second mode"), this);
    confirmButton = new QPushButton(tr("OK"), this);
    confirmButton->setDefault(true);
    cancelButton = new QPushButton(tr("Cancel"), this);

    auto *form = new QFormLayout;
    form->addRow(tr("Accuracy:"), withUnit(this, accuracyBox));
    form->addRow(tr("Filter:"), withUnit(this, filterBox));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(confirmButton);
    buttons->addWidget(cancelButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(firstModeBox);
    layout->addWidget(secondModeBox);
    layout->addLayout(buttons);

    connect(confirmButton, &QPushButton::clicked, this, &ProfileDlg::onButton);
    connect(cancelButton, &QPushButton::clicked, this, &ProfileDlg::onButton);
}

void ProfileDlg::onButton()
{
    auto config = ConfigFileHandler::getInstance();
    config->setDouble(QStringLiteral("Profiler_Accuracy"), accuracyBox->metricValue());
    config->setDouble(QStringLiteral("Profiler_Filter"), filterBox->metricValue());
    int result = 0;
    // sender() tells the buttons apart, so a direct call of this slot yields 0. The second mode
    // wins when both boxes are checked: 3, else 2 for the first alone, else 1.
    if (sender() == confirmButton)
        result = secondModeBox->isChecked() ? 3 : firstModeBox->isChecked() ? 2 : 1;
    done(result);
}
