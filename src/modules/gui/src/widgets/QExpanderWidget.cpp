/*
 * Draws a section header and keeps its arrow, its state and the visibility of a separate content
 * widget in step. A click on the arrow, a click on the title and a programmatic change all end in
 * buttonPressed, the one place where the state flips and the signal is sent. The title is a plain
 * label, so its clicks are caught by an event filter. The arrow's resource name is remembered so
 * that the icon can be rebuilt when the style changes.
 */
#include "widgets/QExpanderWidget.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>

namespace {
const QString kExpandedArrow = QStringLiteral(":/expander_arrow-expanded.png");
const QString kCollapsedArrow = QStringLiteral(":/expander_arrow.png");
} // namespace

QExpanderWidget::QExpanderWidget(QWidget *parent) : QWidget(parent)
{
    setContentsMargins(0, 0, 0, 0);

    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("Expander"));
    button_->setText(QString());
    setArrow(kExpandedArrow);
    button_->setFlat(true);
    button_->setContentsMargins(0, 0, 0, 0);
    button_->setStyleSheet(
        QStringLiteral("padding:0; margin:0; border:none; text-align: left; font-weight:"));
    connect(button_, &QPushButton::clicked, this, &QExpanderWidget::buttonPressed);

    title_ = new QLabel(this);
    title_->setStyleSheet(QStringLiteral(
        "text-align: left; font-weight: bold; border: none; padding:0; margin:0; border:none;"));
    title_->setCursor(Qt::PointingHandCursor);
    title_->installEventFilter(this);

    auto *rule = new QFrame(this);
    rule->setObjectName(QStringLiteral("line_2"));
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    rule->setSizePolicy(policy);

    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button_, 0, Qt::AlignVCenter);
    layout->addWidget(title_, 0, Qt::AlignVCenter);
    layout->addWidget(rule, 0, Qt::AlignVCenter);
    setLayout(layout);
}

QString QExpanderWidget::expanderTitle() const
{
    return title_->text();
}

void QExpanderWidget::setArrow(const QString &resource)
{
    arrow_ = resource;
    // Without the packed image the button would be an empty, invisible spot:
    // the style's own arrow stands in for it.
    QIcon icon(resource);
    // Both tests are needed: an icon can list no sizes and still render a pixmap, as vector images
    // may. A resource other than the expanded one falls back to the arrow pointing right.
    if (icon.availableSizes().isEmpty() && icon.pixmap(16, 16).isNull())
        icon = style()->standardIcon(resource == kExpandedArrow ? QStyle::SP_ArrowDown
                                                                : QStyle::SP_ArrowRight,
                                     nullptr, this);
    button_->setIcon(icon);
}

bool QExpanderWidget::eventFilter(QObject *watched, QEvent *event)
{
    // Acts on the release, and only inside the label, so a user can press the title, drag away and
    // let go without toggling. The filter runs before the label handles the event, hence its own
    // check for a disabled expander.
    if (watched == title_ && event->type() == QEvent::MouseButtonRelease && isEnabled()) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && title_->rect().contains(mouse->pos())) {
            buttonPressed();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QExpanderWidget::changeEvent(QEvent *event)
{
    // The stand-in arrow is the style's: it follows a change of style.
    if (event->type() == QEvent::StyleChange)
        setArrow(arrow_);
    QWidget::changeEvent(event);
}

void QExpanderWidget::setWidget(QWidget *content)
{
    // The content takes on the current state at once, without a signal. Null detaches the content;
    // a previous widget keeps the visibility it had.
    content_ = content;
    if (content_)
        content_->setVisible(expanded_);
}

void QExpanderWidget::setExpanded(bool expanded)
{
    // Asking for the state already held does nothing, so expanderChanged is sent only for a real
    // change.
    if (expanded != expanded_)
        buttonPressed();
}

void QExpanderWidget::setExpanderTitle(const QString &title)
{
    title_->setText(title);
}

void QExpanderWidget::buttonPressed()
{
    // State, arrow and content are all updated before the signal, so a receiver that reads
    // isExpanded() or lays out the dialog again sees the finished change.
    expanded_ = !expanded_;
    setArrow(expanded_ ? kExpandedArrow : kCollapsedArrow);
    if (content_)
        content_->setVisible(expanded_);
    emit expanderChanged(expanded_);
}
