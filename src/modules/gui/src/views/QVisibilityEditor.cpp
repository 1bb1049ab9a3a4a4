#include "views/QVisibilityEditor.h"

#include "elements/Elements.h"
#include "mvc/MVCBase.h"
#include "project/ProjectSession.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QVBoxLayout>

namespace {

struct TypeRow
{
    int type;
    const char *text;
};

// The element types a view can hide, in the order the list shows them.
const TypeRow kTypeRows[] = {
    {1031, QT_TRANSLATE_NOOP("QVisibilityEditor", "Scan positions")},
    {1004, QT_TRANSLATE_NOOP("QVisibilityEditor", "Tiles")},
    {1008, QT_TRANSLATE_NOOP("QVisibilityEditor", "Sections")},
    {1024, QT_TRANSLATE_NOOP("QVisibilityEditor", "Cylindrical sections")},
    {1025, QT_TRANSLATE_NOOP("QVisibilityEditor", "Polygon sections")},
    {1026, QT_TRANSLATE_NOOP("QVisibilityEditor", "Curve sections")},
    {1005, QT_TRANSLATE_NOOP("QVisibilityEditor", "Distances")},
    {1006, QT_TRANSLATE_NOOP("QVisibilityEditor", "Areas")},
    {1009, QT_TRANSLATE_NOOP("QVisibilityEditor", "Angles")},
    {1007, QT_TRANSLATE_NOOP("QVisibilityEditor", "Texts")},
    {1015, QT_TRANSLATE_NOOP("QVisibilityEditor", "Height points")},
    {1012, QT_TRANSLATE_NOOP("QVisibilityEditor", "Volumes")},
    {1013, QT_TRANSLATE_NOOP("QVisibilityEditor", "Meshes")},
    {1049, QT_TRANSLATE_NOOP("QVisibilityEditor", "Profiles")},
    {1042, QT_TRANSLATE_NOOP("QVisibilityEditor", "Vector points")},
    {1043, QT_TRANSLATE_NOOP("QVisibilityEditor", "Vector lines")},
    {1044, QT_TRANSLATE_NOOP("QVisibilityEditor", "Vector curves")},
    {1032, QT_TRANSLATE_NOOP("QVisibilityEditor", "Sphere features")},
    {1033, QT_TRANSLATE_NOOP("QVisibilityEditor", "Target features")},
    {1034, QT_TRANSLATE_NOOP("QVisibilityEditor", "Point features")},
    {1035, QT_TRANSLATE_NOOP("QVisibilityEditor", "Plane features")},
    {1037, QT_TRANSLATE_NOOP("QVisibilityEditor", "Geodetic points")},
};

} // namespace

QVisibilityEditor::QVisibilityEditor(ProjectSession *session, QWidget *parent)
    : QFrame(parent), session_(session)
{
    setFrameShape(QFrame::StyledPanel);
    typeList_ = new QListWidget(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(typeList_);
    for (const TypeRow &row : kTypeRows) {
        auto *item = new QListWidgetItem(tr(row.text), typeList_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        rowTypes_.insert(typeList_->row(item), row.type);
    }
    connect(typeList_, &QListWidget::itemChanged, this, &QVisibilityEditor::onVisChanged);
    // Shown only on request by a view.
    hide();
}

QListWidgetItem *QVisibilityEditor::itemOfType(int type) const
{
    for (auto it = rowTypes_.cbegin(); it != rowTypes_.cend(); ++it)
        if (it.value() == type)
            return typeList_->item(it.key());
    return nullptr;
}

bool QVisibilityEditor::isTypeVisible(int type) const
{
    QListWidgetItem *item = itemOfType(type);
    return item && item->checkState() == Qt::Checked;
}

void QVisibilityEditor::onToogleVisibility(int elemtype)
{
    if (QListWidgetItem *item = itemOfType(elemtype))
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void QVisibilityEditor::onVisibilityChanged(int elemtype, bool val)
{
    if (QListWidgetItem *item = itemOfType(elemtype))
        item->setCheckState(val ? Qt::Checked : Qt::Unchecked);
}

void QVisibilityEditor::onVisChanged(QListWidgetItem *item)
{
    if (!item)
        return;
    const int type = rowTypes_.value(typeList_->row(item), 0);
    const bool visible = item->checkState() != Qt::Unchecked;
    MVCModelBase *model = session_ ? session_->getModel() : nullptr;
    if (model)
        for (const std::shared_ptr<Element> &element : model->getElementsOfType(type)) {
            element->setVisible(visible);
            model->addElement(element, false);
        }
    emit visibilityChange(type, visible);
}

void QVisibilityEditor::showPopup(QPoint pos)
{
    setGeometry(QRect(pos, QSize(minimumWidth(), std::max(minimumHeight(), 1))));
    raise();
    show();
    QCoreApplication::processEvents();

    const int rowHeight = typeList_->sizeHintForRow(0);
    const int columnWidth = typeList_->sizeHintForColumn(0);
    const int n = typeList_->count();
    const QSize size(std::max(columnWidth + 32, 50), rowHeight * (n + 1) + 2);
    setGeometry(QRect(pos, size));
    setFixedSize(size);
    QCoreApplication::processEvents();
    raise();
    show();
}
