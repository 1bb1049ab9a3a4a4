/*
 * Builds the controls asked for in a bit mask and places them by hand from left to right, without
 * a layout. The constructor passes a running x through makeButton, so the order of its tests is
 * the order on screen and a control that was not requested leaves no gap. The destructor removes
 * the controls itself: they are children of the view, so deleting the overlay alone would leave
 * them standing there.
 */
#include "widgets/QControlOverlay.h"

#include "foundation/ktdefsLists.h"

#include <QComboBox>
#include <QIcon>
#include <QProgressBar>
#include <QPushButton>

namespace {

constexpr int kTop = 10;
constexpr int kButtonSize = 24;
constexpr int kGap = 4;

// x is both input and output: the button is placed at x, which then moves on by 24 + 4 = 28. The
// first two requested buttons therefore stand at 10 and 38.
QPushButton *makeButton(QWidget *view, const QString &toolTip, const char *icon, bool checkable,
                        int &x)
{
    auto *button = new QPushButton(view);
    button->setToolTip(toolTip);
    button->setFixedSize(kButtonSize, kButtonSize);
    button->setIcon(QIcon(QString::fromLatin1(icon)));
    button->setIconSize(QSize(kButtonSize, kButtonSize));
    button->setCheckable(checkable);
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    button->move(x, kTop);
    x += button->width() + kGap;
    return button;
}

// Cuts the connections before deleting, so that no receiver of the control's signals hears from it
// while it is destroyed. A member that is null because its bit was not given is skipped.
template <class T> void dispose(T *&member)
{
    if (!member)
        return;
    QObject::disconnect(member, nullptr, nullptr, nullptr);
    delete member;
    member = nullptr;
}

} // namespace

QControlOverlay::QControlOverlay(QWidget *parent, int elements) : QWidget(parent)
{
    setFixedSize(1, 1);
    QWidget *view = parent;
    int x = 10;
    if (elements & Visibility)
        visibilityButton_ = makeButton(view, tr("Visibility of elements"),
                                       ":/img/Icon_Set_Grey/button_visibilitytrans.png", true, x);
    if (elements & Planar)
        planarButton_ = makeButton(view, tr("Switch between Planar and bubble view"),
                                   ":/img/Icon_Set_Grey/button_pano2D.png", false, x);
    if (elements & Bubble)
        bubbleButton_ = makeButton(view, tr("Switch between Planar and bubble view"),
                                   ":/img/Icon_Set_Grey/button_pano3D.png", false, x);
    if (elements & Layer) {
        layerButton_ = makeButton(view, tr("Switch between scan data layer"),
                                  ":/img/Icon_Set_Grey/button_layer.png", true, x);
        layerCombo_ = new QComboBox(view);
        layerCombo_->hide();
        // The list opens below its button, at y = 10 + 24 + 2 = 36. It takes no room in the row,
        // so x is left alone.
        layerCombo_->move(layerButton_->x(), layerButton_->y() + layerButton_->height() + 2);
    }
    if (elements & Parameter)
        parameterButton_ = makeButton(view, tr("Edit 3D View parameter and visibility"),
                                      ":/img/StyleVelmora/Normal/Home.svg", true, x);
    if (elements & Loading) {
        loadingBar_ = new QProgressBar(view);
        loadingBar_->setToolTip(tr("Currently loading in the background"));
        loadingBar_->setFixedSize(100, 24);
        loadingBar_->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
        // Equal minimum and maximum put a QProgressBar into its busy state, which shows activity
        // without a percentage.
        loadingBar_->setMinimum(0);
        loadingBar_->setMaximum(0);
        loadingBar_->setValue(-1);
        loadingBar_->move(x, kTop);
        loadingBar_->hide();
    }
}

QControlOverlay::~QControlOverlay()
{
    dispose(visibilityButton_);
    dispose(planarButton_);
    dispose(bubbleButton_);
    dispose(layerButton_);
    dispose(layerCombo_);
    dispose(parameterButton_);
    dispose(loadingBar_);
}
