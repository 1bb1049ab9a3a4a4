#pragma once

#include <QCursor>
#include <QObject>
#include <QStyledItemDelegate>

class MVCControllerBase;
class MVCModelBase;

// Small services that several dialogs and views share: the application
// font, the view cursor of the current tool and the image file filter.
class InitMireveld : public QObject
{
    Q_OBJECT

public:
    // The families tried in order; the first one installed is used.
    static QStringList preferredFontFamilies(bool velmoraEdition);
    static void initFont();
    static QCursor getCursor(MVCControllerBase *controller);
    static QString getImageFilter();
};

// Shows floating-point cells with a fixed number of decimals and, when made
// editable, edits them in a spin box.
class DoublePrecTableItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    DoublePrecTableItemDelegate(int precision, QObject *parent);

    virtual int getPrecision() const { return precision_; }
    virtual void setPrecision(int value) { precision_ = value; }
    virtual bool isEditable() const { return editable_; }
    virtual void setEditable(bool value) { editable_ = value; }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model,
                      const QModelIndex &index) const override;
    QString displayText(const QVariant &value, const QLocale &locale) const override;

signals:
    void valueChanged(QModelIndex index) const;

private:
    int precision_ = 0;
    bool editable_ = false;
};

// The number and name proposed for the next height point of the open
// project: one above the newest point's number that no point uses, with the
// newest point's name; 1 and "1" without points.
void nextHeightPointNumber(qint64 *number, QString *name);
// The same among the height points of model.
void nextHeightPointNumber(MVCModelBase *model, qint64 *number, QString *name);
