#pragma once

#include <QLocale>
#include <QString>

// A count as the interface shows it: its texts are English, so are the
// digit groups ("1,234,567", never "1.234.567", which an English reader
// takes for a decimal number).
inline QString countText(qint64 value)
{
    return QLocale(QLocale::English).toString(value);
}
