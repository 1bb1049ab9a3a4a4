#pragma once

#include <QComboBox>
#include <QFrame>
#include <QListWidget>
#include <QVariant>

class QStyleOptionComboBox;

// The drop-down of a QMultiComboBox: a check list in a pop-up frame.
class MultiPopUpFrame : public QFrame
{
    Q_OBJECT

public:
    explicit MultiPopUpFrame(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

    QListWidget list_;
    // A fixed pop-up height; 0 or less fits the pop-up to its rows.
    int popupHeight_ = 0;
    // Kept free between a fitted pop-up and the screen's top or bottom edge.
    int screenMargin_ = 50;
};

// A combo box whose drop-down is a list of check boxes. The closed box
// always shows its display text, never the checked choices.
class QMultiComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit QMultiComboBox(QWidget *parent = nullptr);

    // An invalid checked counts as true; an empty text becomes "Empty".
    void addItem(const QString &text, const QVariant &checked = QVariant());
    void setDisplayText(const QString &text);
    QString displayText() const { return displayText_; }
    int count() const;
    QString itemText(int row) const;
    // True only for a checked row; a partly checked row reads false.
    QVariant itemData(int row) const;

    MultiPopUpFrame &popupFrame() { return popup_; }

    virtual void clear();
    virtual void setItemChecked(int row, bool checked);

    bool eventFilter(QObject *watched, QEvent *event) override;
    void showPopup() override;
    void hidePopup() override;

signals:
    void itemChanged();
    void itemRowChanged(int row, Qt::CheckState state);
    void editFinished();

public slots:
    void multiItemSelect(QListWidgetItem *item);
    void initStyleOption(QStyleOptionComboBox *option) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString displayText_;
    MultiPopUpFrame popup_;
};
