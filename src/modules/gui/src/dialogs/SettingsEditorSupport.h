/*
 * Builds preconfigured Qt controls and converts between stored values and combo box entries. The
 * factories that take a parent hand it the ownership of the widget; a row from pathRow and an area
 * from scrolled start without one, so the caller has to place them. Object names are set from the
 * name argument, so a control can be looked up by it. numbers and nearestIndex belong together:
 * one supplies the texts of a list, the other the index to select in it.
 */
#pragma once

// Control factories shared by the pages of the preferences editor.

#include "dialogs/SettingsEditor.h"
#include "foundation/ktdefsHelper.h"
#include "widgets/QMetricDoubleSpinBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>

#include <algorithm>
#include <cmath>

namespace settingseditor {

// The range has to come before the value, because setValue clamps to the current range. A fresh
// QSpinBox spans 0 to 99, so 500 set first would end up as 99.
inline QSpinBox *spin(QWidget *parent, const char *name, int min, int max, int value)
{
    auto *box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(min, max);
    box->setValue(value);
    return box;
}

// Decimals come first, since limits and value are rounded to the current precision. With the
// default of two decimals, 0.0004 would be stored as 0.
inline QDoubleSpinBox *dspin(QWidget *parent, const char *name, double min, double max,
                             double value, int decimals)
{
    auto *box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(decimals);
    box->setRange(min, max);
    box->setValue(value);
    return box;
}

// Limits and value in metres.
inline QMetricDoubleSpinBox *metricBox(QWidget *parent, const char *name, double min, double max,
                                       double metres)
{
    auto *box = new QMetricDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(4);
    box->setMinimum(min);
    box->setMaximum(max);
    box->setValue(metres);
    return box;
}

// The first entry becomes the current one; an empty list leaves the index at -1.
inline QComboBox *combo(QWidget *parent, const char *name, const QStringList &entries)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->addItems(entries);
    return box;
}

inline QCheckBox *check(QWidget *parent, const char *name, const QString &text, bool checked)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked(checked);
    return box;
}

inline QPushButton *colorButton(QWidget *parent, const char *name, const QColor &color)
{
    auto *button = new QPushButton(QObject::tr("Color"), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setStyleSheet(SettingsEditor::colorButtonStyle(color));
    return button;
}

// A line edit with its browse button, in one row.
inline QHBoxLayout *pathRow(QWidget *parent, const char *name, QLineEdit **field,
                            QPushButton **button, const QString &text)
{
    // Both output pointers must be valid. The first three characters of the name are replaced for
    // the button, so "le_path" gives "pb_path".
    auto *row = new QHBoxLayout;
    *field = new QLineEdit(text, parent);
    (*field)->setObjectName(QString::fromLatin1(name));
    *button = new QPushButton(QStringLiteral("..."), parent);
    (*button)->setObjectName(QStringLiteral("pb_") + QString::fromLatin1(name).mid(3));
    row->addWidget(*field);
    row->addWidget(*button);
    return row;
}

inline QWidget *scrolled(QWidget *page)
{
    // The area takes ownership of the page and resizes it along with itself.
    auto *area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setWidget(page);
    return area;
}

inline QStringList unitNames()
{
    // Entry i stands for the unit METER + i, so an index converts back by adding METER, as long as
    // the enumeration has no gaps.
    QStringList names;
    for (int u = ktdefs::METER; u <= ktdefs::USFT; ++u)
        names << ktdefs::unit2QString(ktdefs::UNITS(u), 1);
    return names;
}

template <class T> QStringList numbers(const QList<T> &values)
{
    // Floating point values get QString::number's default of six significant digits: 0.1234567
    // becomes "0.123457".
    QStringList texts;
    for (const T value : values)
        texts << QString::number(value);
    return texts;
}

// The entry nearest to the value, so that a stored value off the list still
// selects something sensible.
template <class T> int nearestIndex(const QList<T> &values, double value)
{
    // The strict comparison lets the earlier entry win a tie: for 3 in {1, 2, 4} the result is 1.
    // An empty list also yields 0, so the caller must not index it blindly.
    int best = 0;
    for (int i = 1; i < values.size(); ++i) {
        if (std::abs(double(values[i]) - value) < std::abs(double(values[best]) - value))
            best = i;
    }
    return best;
}

} // namespace settingseditor
