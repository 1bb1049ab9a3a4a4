/*
 * Fills a check list with one row per element type and keeps its ticks and the elements of the
 * open project in step. A changed tick, whether it comes from the user or from one of the slots,
 * raises itemChanged, and onVisChanged then writes the new state to the model and tells listeners
 * through visibilityChange. rowTypes_ ties row numbers to types and is filled once in the
 * constructor, so rows must not be moved, inserted or removed later. showPopup fits the frame to
 * the rows each time the list is opened.
 */
#include "views/QVisibilityEditor.h"

#include "elements/Elements.h"
#include "mvc/MVCBase.h"
#include "project/ProjectSession.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QVBoxLayout>

namespace {

// QT_TRANSLATE_NOOP only marks the text for the translation tools; the constructor translates it
// with tr(). The context in the table has to stay the class name, or tr() no longer finds the
// entry.
struct TypeRow
{
    int type;
    const char *text;
};

// The element types a view can hide, in the order the list shows them.
const TypeRow kTypeRows[] = {
    {ElementType::Scan, QT_TRANSLATE_NOOP("QVisibilityEditor", "Scan positions")},
    {ElementType::Tile, QT_TRANSLATE_NOOP("QVisibilityEditor", "Tiles")},
    {ElementType::Section, QT_TRANSLATE_NOOP("QVisibilityEditor", "Sections")},
    {ElementType::CylindricalSection,
     QT_TRANSLATE_NOOP("QVisibilityEditor", "Cylindrical sections")},
    {ElementType::PolySection, QT_TRANSLATE_NOOP("QVisibilityEditor", "Polygon sections")},
    {ElementType::CurveSection, QT_TRANSLATE_NOOP("QVisibilityEditor", "Curve sections")},
    {ElementType::Dist, QT_TRANSLATE_NOOP("QVisibilityEditor", "Distances")},
    {ElementType::Area, QT_TRANSLATE_NOOP("QVisibilityEditor", "Areas")},
    {ElementType::Angle, QT_TRANSLATE_NOOP("QVisibilityEditor", "Angles")},
    {ElementType::Text, QT_TRANSLATE_NOOP("QVisibilityEditor", "Texts")},
    {ElementType::HeightPoint, QT_TRANSLATE_NOOP("QVisibilityEditor", "Height points")},
    {ElementType::Volume, QT_TRANSLATE_NOOP("QVisibilityEditor", "Volumes")},
    {ElementType::Mesh, QT_TRANSLATE_NOOP("QVisibilityEditor", "Meshes")},
    {ElementType::ProfileLines, QT_TRANSLATE_NOOP("QVisibilityEditor", "Profiles")},
    {ElementType::VecPoint, QT_TRANSLATE_NOOP("QVisibilityEditor", "Vector points")},
    {ElementType::VecLine, QT_TRANSLATE_NOOP("QVisibilityEditor", "Vector lines")},
    {ElementType::VecCurve, QT_TRANSLATE_NOOP("QVisibilityEditor", "Vector curves")},
    {ElementType::SphereFeature, QT_TRANSLATE_NOOP("QVisibilityEditor", "Sphere features")},
    {ElementType::TargetFeature, QT_TRANSLATE_NOOP("QVisibilityEditor", "Target features")},
    {ElementType::PointFeature, QT_TRANSLATE_NOOP("QVisibilityEditor", "Point features")},
    {ElementType::PlaneFeature, QT_TRANSLATE_NOOP("QVisibilityEditor", "Plane features")},
    {ElementType::GeodeticPoint, QT_TRANSLATE_NOOP("QVisibilityEditor", "Geodetic points")},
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
        // Giving the list as parent appends the item at once, which is what makes its row number
        // available for rowTypes_ below.
        auto *item = new QListWidgetItem(tr(row.text), typeList_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        rowTypes_.insert(typeList_->row(item), row.type);
    }
    // Connected after the rows are filled: setting flags and ticks also raises itemChanged, which
    // would otherwise run onVisChanged for rows still being built.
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

// Flips the tick and leaves the rest to onVisChanged, which itemChanged calls. A type without a
// row is ignored.
void QVisibilityEditor::onToogleVisibility(int elemtype)
{
    if (QListWidgetItem *item = itemOfType(elemtype))
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

// Setting a tick to the state it already has raises no itemChanged, so a listener that answers
// visibilityChange through this slot does not start a loop.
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
    // Without a session or a model no element is changed, but the signal below still goes out.
    MVCModelBase *model = session_ ? session_->getModel() : nullptr;
    if (model)
        for (const std::shared_ptr<Element> &element : model->getElementsOfType(type)) {
            element->setVisible(visible);
            model->addElement(element, false);
        }
    // Sent after the loop, so a listener that looks at the elements finds the new state already
    // set.
    emit visibilityChange(type, visible);
}

void QVisibilityEditor::showPopup(QPoint pos)
{
    // The list has to be on screen with its events handled before its size hints are asked for, so
    // it is first shown at its minimum size, at least one pixel high.
    setGeometry(QRect(pos, QSize(minimumWidth(), std::max(minimumHeight(), 1))));
    raise();
    show();
    QCoreApplication::processEvents();

    const int rowHeight = typeList_->sizeHintForRow(0);
    const int columnWidth = typeList_->sizeHintForColumn(0);
    const int n = typeList_->count();
    // Leaves one spare row in height, and 32 pixels beside the widest text. With 22 rows of 18
    // pixels and a column 100 pixels wide, the size is 132 by 18 * 23 + 2 = 416.
    const QSize size(std::max(columnWidth + 32, 50), rowHeight * (n + 1) + 2);
    setGeometry(QRect(pos, size));
    setFixedSize(size);
    QCoreApplication::processEvents();
    raise();
    show();
}
