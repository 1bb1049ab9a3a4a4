#include "project/IndexSaveReport.h"

#include "VYXx.h"
#include "widgets/StandardMessages.h"

#include <QDebug>
#include <QString>
#include <QVariant>
#include <QVector>

namespace indexsave {

bool saveOrTell(vyx::VYXx &index, const QString &what, QWidget *parent)
{
    if (index.saveXMLFile())
        return true;
    tell(index, what, parent);
    return false;
}

void tell(const vyx::VYXx &index, const QString &what, QWidget *parent)
{
    // The index's own account names the other program's change it kept;
    // without one the file itself could not be written.
    QString why = index.saveRefusal();
    if (why.isEmpty())
        why = QStringLiteral("%1 could not be written.").arg(index.getPath());
    qWarning() << "indexsave::tell" << what << "not saved:" << why;
    StandardMessages::getInstance()->showMessage(392, parent, {QVariant(what), QVariant(why)});
}

} // namespace indexsave
