#pragma once

#include <QWidget>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

// A tool window in which the user edits the application's style sheet as
// text, applies it, saves it as a ".qss" file in the settings folder, loads a
// saved one and switches the widget style.
class StyleSheetEditor : public QWidget
{
    Q_OBJECT

public:
    explicit StyleSheetEditor(QWidget *parent = nullptr);

    // The folder of config.xml, which also holds the ".qss" files.
    static QString settingsFolder();

    QPlainTextEdit *styleTextEdit = nullptr;
    QLineEdit *le_searchtext = nullptr;
    QPushButton *pb_findnext = nullptr;
    QLineEdit *le_replacetext = nullptr;
    QPushButton *pb_replace = nullptr;
    QSpinBox *sb_fontSize = nullptr;
    QComboBox *cb_style = nullptr;
    QComboBox *cb_styleSheet = nullptr;
    QPushButton *pb_saveAndApply = nullptr;
    QPushButton *pb_apply = nullptr;

public slots:
    void onStyle(QString styleName);
    void onApplyButton();
    void onLoadStyleSheet(QString sheetName);
    void onPropertyChanged();
    void onSearch();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildForm();
};
