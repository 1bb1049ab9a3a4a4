#include "views/QClusterTreeView.h"

#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/Elements.h"
#include "mvc/MVCBase.h"
#include "project/ProjectSession.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QDebug>
#include <QRegularExpression>
#include <QStandardItemModel>

namespace {

const int kElementRole = Qt::UserRole + 1;
// Whether the item shows its scan disabled.
const int kDisabledRole = Qt::UserRole + 2;

bool isDisabled(const std::shared_ptr<Element> &element)
{
    const auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    return scan && (scan->getRegStatus() & REGSTATUS_DISABLED);
}

QStandardItem *itemOf(const std::shared_ptr<Element> &element)
{
    auto *item = new QStandardItem(element->getName());
    item->setData(QVariant::fromValue(element), kElementRole);
    // A disabled scan stays where it is, greyed out as the import list's
    // marker shows it; its name stays its text, which renaming edits.
    if (isDisabled(element)) {
        item->setData(true, kDisabledRole);
        item->setForeground(QApplication::palette().brush(QPalette::Disabled, QPalette::Text));
        QFont font = item->font();
        font.setItalic(true);
        item->setFont(font);
        item->setToolTip(QClusterTreeView::tr("%1 (disabled)").arg(element->getName()));
    }
    return item;
}

} // namespace

QClusterTreeView::QClusterTreeView(ProjectSession *session, QWidget *parent)
    : QTreeView(parent), session(session), items(new QStandardItemModel(this))
{
    setObjectName(QStringLiteral("QClusterTreeView"));
    setModel(items);
    setHeaderHidden(true);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    connect(items, &QStandardItemModel::itemChanged, this, &QClusterTreeView::onItemChanged);
    // A scan dropped on a cluster arrives as a new row, not as a change.
    connect(items, &QStandardItemModel::rowsInserted, this,
            [this](const QModelIndex &parent, int first, int last) {
                if (!parent.isValid() || rebuilding)
                    return;
                for (int row = first; row <= last; ++row)
                    onItemChanged(items->itemFromIndex(items->index(row, 0, parent)));
            });
}

QClusterTreeView::~QClusterTreeView() = default;

bool QClusterTreeView::shows(const std::shared_ptr<Element> &element) const
{
    if (!element)
        return false;
    const auto holds = [&element](const QStandardItem *item) {
        return item->data(kElementRole).value<std::shared_ptr<Element>>() == element &&
               item->text() == element->getName() &&
               item->data(kDisabledRole).toBool() == isDisabled(element);
    };
    const std::shared_ptr<Element> parent = element->getParent();
    for (int i = 0; i < items->rowCount(); ++i) {
        const QStandardItem *top = items->item(i);
        if (holds(top))
            return true;
        if (top->data(kElementRole).value<std::shared_ptr<Element>>() != parent)
            continue;
        for (int j = 0; j < top->rowCount(); ++j)
            if (holds(top->child(j)))
                return true;
    }
    return false;
}

void QClusterTreeView::setRegistration(std::shared_ptr<ElementRegistration> registration)
{
    // Built with the model's signals held: the scan rows of the import view
    // show their cluster through this model, and a reset they saw would set
    // every scan's cluster again (and save the index) while a project opens.
    // This view alone is told, by its own reset: a view left holding items
    // the model deleted crashes when it lays them out.
    const QSignalBlocker blocker(items);
    rebuilding = true;
    items->clear();
    reset();
    if (!registration) {
        rebuilding = false;
        return;
    }
    for (const std::shared_ptr<Element> &cluster :
         registration->getChildren(ElementType::Transform, false)) {
        QStandardItem *clusterItem = itemOf(cluster);
        // Scans are dropped on clusters, never on scans.
        clusterItem->setFlags(clusterItem->flags() & ~Qt::ItemIsDragEnabled);
        for (const std::shared_ptr<Element> &scan :
             cluster->getChildren(ElementType::Scan, false)) {
            QStandardItem *scanItem = itemOf(scan);
            scanItem->setFlags(scanItem->flags() & ~Qt::ItemIsDropEnabled);
            clusterItem->appendRow(scanItem);
        }
        items->appendRow(clusterItem);
    }
    rebuilding = false;
    reset();
    expandAll();
}

bool QClusterTreeView::isValidScanName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 32 || QStringLiteral("<>:\"/\\|?*").contains(c))
            return false;
    }
    static const QRegularExpression reserved(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return !reserved.match(name).hasMatch();
}

void QClusterTreeView::onItemChanged(QStandardItem *item)
{
    if (!item || reverting || rebuilding)
        return;
    const QVariant data = item->data(kElementRole);
    if (!data.canConvert<std::shared_ptr<Element>>()) {
        qDebug() << "QClusterTreeView::onItemChanged"
                 << "Can not convert Data";
        return;
    }
    const std::shared_ptr<Element> element = data.value<std::shared_ptr<Element>>();
    if (!element)
        return;
    const QString text = item->text().trimmed();
    if (text.isEmpty())
        return;
    // Without a project no scan is renamed: the name is taken back.
    MVCModelBase *model = session ? session->getModel() : nullptr;

    if (element->getType() == ElementType::Transform) {
        element->setName(text);
        if (model)
            model->addElement(element, true);
        return;
    }
    const auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    if (element->getType() != ElementType::Scan || !scan)
        return;

    if (text != scan->getName()) {
        const std::shared_ptr<vyx::VYXx> index = session ? session->getVYXx() : nullptr;
        // The name becomes a file name beside the scan's file: checked before
        // the index sees it, so no rename reaches outside the scan folder.
        const bool renamed = isValidScanName(text) && index &&
                             index->renameScan(scan->getScanID(), text, text + ".vyx");
        if (renamed) {
            scan->setName(text);
            qDebug() << "Set new Name: " << text;
        } else {
            // The view must see the old name again, the slot must not.
            reverting = true;
            item->setText(scan->getName());
            reverting = false;
            StandardMessages::getInstance()->showMessage(380, QApplication::activeWindow());
        }
    }

    const std::shared_ptr<Element> cluster = scan->getParent();
    QStandardItem *parentItem = item->parent();
    if (cluster && parentItem && parentItem->text() != cluster->getName()) {
        if (const std::shared_ptr<ElementRegistration> registration =
                session ? session->getRegistrationElement() : nullptr) {
            registration->addScanToCluster(parentItem->text(), scan);
            session->refreshScanColors();
        }
    }
    if (model)
        model->addElement(scan, false);
}
