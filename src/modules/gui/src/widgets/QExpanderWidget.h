#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

// The header line of a collapsible section: a flat arrow button, a bold
// title and a rule. The arrow shows or hides a content widget that the
// dialog lays out itself.
class QExpanderWidget : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool isExpanded READ isExpanded WRITE setExpanded
                   DESIGNABLE true SCRIPTABLE true STORED true)
    Q_PROPERTY(QString expanderTitle READ expanderTitle WRITE setExpanderTitle)

public:
    explicit QExpanderWidget(QWidget *parent = nullptr);

    bool isExpanded() const { return expanded_; }
    QString expanderTitle() const;
    // Not owned and not laid out here; its visibility follows the state.
    void setWidget(QWidget *content);

    QPushButton *button() const { return button_; }
    // The resource of the arrow shown now.
    QString arrowIcon() const { return arrow_; }
    QLabel *titleLabel() const { return title_; }

signals:
    void expanderChanged(bool flag);
    void currentIndexChanged(int index);

public slots:
    void setExpanded(bool expanded);
    void setExpanderTitle(const QString &title);
    void buttonPressed();

protected:
    // A click on the title toggles as one on the arrow does.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void setArrow(const QString &resource);

    bool expanded_ = true;
    // Guarded: the dialog may delete its content before the expander.
    QPointer<QWidget> content_;
    QLabel *title_ = nullptr;
    QPushButton *button_ = nullptr;
    QString arrow_;
};
