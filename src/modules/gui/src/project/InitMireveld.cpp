/*
 * Picks the application font, the cursor for a tool and the image filter, formats and edits
 * decimal table cells, and proposes the next height point number. The delegate's editor passes
 * from createEditor through setEditorData to setModelData, which writes the model before it
 * signals. Both forms of nextHeightPointNumber end in the one that takes a model.
 */
#include "project/InitMireveld.h"

#include "elements/ElementHeightPoint.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"

#include <QApplication>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFontDatabase>
#include <QSet>

namespace {

constexpr int kVelmoraEdition = 2;

} // namespace

QStringList InitMireveld::preferredFontFamilies(bool velmoraEdition)
{
    QStringList families;
    if (velmoraEdition)
        families << QStringLiteral("Gill Sans MT");
    // The last two are the sans-serif families of a Debian desktop, which
    // has none of the others.
    families << QStringLiteral("Tahoma") << QStringLiteral("Arial")
             << QStringLiteral("MS Shell Dlg 2") << QStringLiteral("System")
             << QStringLiteral("Segoe UI") << QStringLiteral("Liberation Sans")
             << QStringLiteral("DejaVu Sans");
    return families;
}

void InitMireveld::initFont()
{
    const int size = int(ConfigFileHandler::getInstance()->getInt(QStringLiteral("FontSize"), 8));
    for (const char *resource :
         {":/img/Myriad Pro Regular.ttf", ":/img/tahoma.ttf", ":/img/gillsansmt.ttf"})
        QFontDatabase::addApplicationFont(QLatin1String(resource));
    // Read after the bundled fonts are registered, so a family that comes with a resource counts
    // as installed too.
    const QStringList installed = QFontDatabase().families();
    const MireveldApplication *app = MireveldApplication::instance();
    // Stays in use when none of the preferred families is installed.
    QFont font(QStringLiteral("Arial"), size);
    for (const QString &family : preferredFontFamilies(app && app->edition == kVelmoraEdition))
        if (installed.contains(family, Qt::CaseSensitive)) {
            font = QFont(family, size);
            break;
        }
    qDebug() << "Using Font: " << font.family() << " " << font.pointSize();
    QApplication::setFont(font);
}

QCursor InitMireveld::getCursor(MVCControllerBase *controller)
{
    const int tool = controller ? controller->getCurrentToolType() : MVCControllerBase::NoTool;
    if (tool == MVCControllerBase::NoTool || tool == MVCControllerBase::SelectTool)
        return QCursor(Qt::ArrowCursor);
    return QCursor(Qt::CrossCursor);
}

QString InitMireveld::getImageFilter()
{
    // The first entry shows the four formats together; the double semicolons separate the choices
    // a Qt file dialog offers.
    return tr("Image files") + " (" + "*.png; " + "*.jpg; " + "*.tif; " + "*.bmp" + ")" +
           ";; PNG (*.png)" + ";; JPG (*.jpg)" + ";; TIFF (*.tif)" + ";; BMP (*.bmp)";
}

DoublePrecTableItemDelegate::DoublePrecTableItemDelegate(int precision, QObject *parent)
    : QStyledItemDelegate(parent), precision_(precision)
{}

QWidget *DoublePrecTableItemDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                                   const QModelIndex &) const
{
    // Without an editor the cell stays read-only even where the model's flags allow editing.
    if (!editable_)
        return nullptr;
    auto *box = new QDoubleSpinBox(parent);
    box->setMinimum(-99999999);
    box->setMaximum(99999999);
    // The editor keeps four decimals whatever precision_ says: with a precision of 2, 1.23456 is
    // displayed as 1.23 but edited as 1.2346, and a commit writes that rounded value.
    box->setDecimals(4);
    box->setSingleStep(0.01);
    box->setAlignment(Qt::AlignRight);
    return box;
}

void DoublePrecTableItemDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    if (auto *box = qobject_cast<QDoubleSpinBox *>(editor))
        box->setValue(index.data(Qt::EditRole).toDouble());
}

void DoublePrecTableItemDelegate::setModelData(QWidget *editor, QAbstractItemModel *model,
                                               const QModelIndex &index) const
{
    auto *box = qobject_cast<QDoubleSpinBox *>(editor);
    if (!box)
        return;
    model->setData(index, box->value(), Qt::EditRole);
    emit valueChanged(index);
}

QString DoublePrecTableItemDelegate::displayText(const QVariant &value, const QLocale &locale) const
{
    // Text and integers, and float values too, go to the base class; a fixed number of decimals is
    // given to doubles alone.
    if (value.userType() == QMetaType::Double)
        return QString::number(value.toDouble(), 'f', precision_);
    return QStyledItemDelegate::displayText(value, locale);
}

void nextHeightPointNumber(qint64 *number, QString *name)
{
    // The desktop's open project: the callers of this form hold no session.
    nextHeightPointNumber(ProjectManager::getInstance()->getModel(), number, name);
}

void nextHeightPointNumber(MVCModelBase *model, qint64 *number, QString *name)
{
    *number = 1;
    *name = QStringLiteral("1");
    if (!model)
        return;
    QSet<qint64> used;
    std::shared_ptr<ElementHeightPoint> newest;
    for (const auto &e : model->getElementsOfType(ElementType::HeightPoint)) {
        auto point = std::dynamic_pointer_cast<ElementHeightPoint>(e);
        if (!point)
            continue;
        used.insert(point->getNumber());
        // On equal times the point met first stays the newest.
        if (!newest || point->getTime() > newest->getTime())
            newest = point;
    }
    if (!newest)
        return;
    *name = newest->getName();
    *number = newest->getNumber() + 1;
    // Starts above the newest point, not above the highest number: with 1, 2 and 3 in use and 1
    // the newest, it tries 2 and 3 and proposes 4.
    while (used.contains(*number))
        ++*number;
}
