/*
 * Moves style sheet text between an editor, the running application and files in the settings
 * folder. The constructor builds the widgets, fills the combo boxes and connects the signals last.
 * Loading runs from file to application to editor and then restores the font; applying runs from
 * editor to application and, for the saving button, on to the file. Several slots serve more than
 * one control and tell them apart by sender(), so calling them directly takes a different path
 * than a signal does.
 */
#include "dialogs/StyleSheetEditor.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#if __has_include("InitMireveld.h")
#include "project/InitMireveld.h"
#define VYX_HAVE_INIT_FONT 1
#endif

#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStyle>
#include <QStyleFactory>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// The application font again after a style sheet was loaded: a sheet may
// have set another one.
void applyApplicationFont()
{
#ifdef VYX_HAVE_INIT_FONT
    InitMireveld::initFont();
#else
    const int size = int(ConfigFileHandler::getInstance()->getInt(QStringLiteral("FontSize"), 8));
    // Starts from the current font, so that family and weight stay and the point size alone
    // changes.
    QFont font = QApplication::font();
    font.setPointSize(size);
    QApplication::setFont(font);
#endif
}

} // namespace

// buildForm has to run first, since the widget pointers are null until then.
StyleSheetEditor::StyleSheetEditor(QWidget *parent) : QWidget(parent)
{
    buildForm();

    QString name = QString::fromLatin1(QApplication::style()->metaObject()->className());
    qDebug() << "Default Style: " << name;
    // Drops the first character and the trailing "Style" of the class name, so "QFusionStyle"
    // becomes "Fusion", the form in which the style factory lists it. A name that doesn't fit is
    // searched for unchanged.
    const QRegularExpression styleClass(QStringLiteral("\\A(?:.(.*)\\+?Style)\\z"));
    const QRegularExpressionMatch match = styleClass.match(name);
    if (match.hasMatch())
        name = match.captured(1);

    cb_style->addItems(QStyleFactory::keys());
    // The first entry containing the name wins, regardless of case. Without a match the index is
    // -1 and the box shows no selection.
    const int index = cb_style->findData(name, Qt::DisplayRole, Qt::MatchContains);
    cb_style->setCurrentIndex(index);
    qDebug() << "Current Index Style: " << index;

    // These are bare file names sorted by name; onLoadStyleSheet and onApplyButton put the folder
    // in front again. They follow the "Default" entry that buildForm added.
    const QStringList sheets =
        QDir(settingsFolder()).entryList({QStringLiteral("*.qss")}, QDir::Files, QDir::Name);
    qDebug() << sheets;
    for (const QString &sheet : sheets)
        cb_styleSheet->addItem(QIcon(), sheet);

    connect(pb_apply, &QPushButton::pressed, this, &StyleSheetEditor::onApplyButton);
    connect(pb_saveAndApply, &QPushButton::pressed, this, &StyleSheetEditor::onApplyButton);
    // textActivated reports a choice made by the user, not an index set by code, so preselecting a
    // style above can't restart it.
    connect(cb_styleSheet, &QComboBox::textActivated, this, &StyleSheetEditor::onLoadStyleSheet);
    connect(cb_style, &QComboBox::textActivated, this, &StyleSheetEditor::onStyle);
    // Connected after buildForm has set the initial 9, so the editor keeps its own font until the
    // user changes the number.
    connect(sb_fontSize, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &StyleSheetEditor::onPropertyChanged);
    connect(pb_findnext, &QPushButton::pressed, this, &StyleSheetEditor::onSearch);
    connect(pb_replace, &QPushButton::pressed, this, &StyleSheetEditor::onSearch);
}

void StyleSheetEditor::buildForm()
{
    setObjectName(QStringLiteral("StyleSheetEditor"));
    setWindowTitle(tr("Form"));
    resize(654, 447);

    auto *editorBox = new QGroupBox(tr("Editor"), this);
    auto *editorLayout = new QVBoxLayout(editorBox);
    styleTextEdit = new QPlainTextEdit(editorBox);
    styleTextEdit->setObjectName(QStringLiteral("styleTextEdit"));
    editorLayout->addWidget(styleTextEdit);
    auto *searchGrid = new QGridLayout;
    searchGrid->addWidget(new QLabel(tr("Search:"), editorBox), 0, 0);
    le_searchtext = new QLineEdit(editorBox);
    le_searchtext->setObjectName(QStringLiteral("le_searchtext"));
    searchGrid->addWidget(le_searchtext, 0, 1);
    pb_findnext = new QPushButton(tr("Find next"), editorBox);
    pb_findnext->setObjectName(QStringLiteral("pb_findnext"));
    searchGrid->addWidget(pb_findnext, 0, 2);
    searchGrid->addWidget(new QLabel(tr("Replace:"), editorBox), 1, 0);
    le_replacetext = new QLineEdit(editorBox);
    le_replacetext->setObjectName(QStringLiteral("le_replacetext"));
    searchGrid->addWidget(le_replacetext, 1, 1);
    pb_replace = new QPushButton(tr("Replace next"), editorBox);
    pb_replace->setObjectName(QStringLiteral("pb_replace"));
    searchGrid->addWidget(pb_replace, 1, 2);
    editorLayout->addLayout(searchGrid);

    auto *controlBox = new QGroupBox(tr("Control"), this);
    auto *controlGrid = new QGridLayout(controlBox);
    controlGrid->addWidget(new QLabel(tr("FontSize:"), controlBox), 0, 0);
    sb_fontSize = new QSpinBox(controlBox);
    sb_fontSize->setObjectName(QStringLiteral("sb_fontSize"));
    sb_fontSize->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    sb_fontSize->setValue(9);
    controlGrid->addWidget(sb_fontSize, 0, 1);
    auto *styleLabel = new QLabel(tr("Style:"), controlBox);
    styleLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    controlGrid->addWidget(styleLabel, 1, 0);
    cb_style = new QComboBox(controlBox);
    cb_style->setObjectName(QStringLiteral("cb_style"));
    cb_style->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    controlGrid->addWidget(cb_style, 1, 1);
    auto *sheetLabel = new QLabel(tr("Style Sheet:"), controlBox);
    sheetLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    controlGrid->addWidget(sheetLabel, 2, 0);
    cb_styleSheet = new QComboBox(controlBox);
    cb_styleSheet->setObjectName(QStringLiteral("cb_styleSheet"));
    // This entry names no ".qss" file: onApplyButton applies the text but saves nothing while it
    // is selected.
    cb_styleSheet->addItem(tr("Default"));
    controlGrid->addWidget(cb_styleSheet, 2, 1);
    pb_saveAndApply = new QPushButton(tr("Save & Apply"), controlBox);
    pb_saveAndApply->setObjectName(QStringLiteral("pb_saveAndApply"));
    controlGrid->addWidget(pb_saveAndApply, 3, 1);
    // The expanding spacer in row 4 takes the spare height and pushes the Apply button to the
    // bottom of the box.
    controlGrid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4,
                         0);
    pb_apply = new QPushButton(tr("Apply"), controlBox);
    pb_apply->setObjectName(QStringLiteral("pb_apply"));
    controlGrid->addWidget(pb_apply, 5, 1);

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(editorBox);
    layout->addWidget(controlBox);
}

// For "/a/b/config.xml" the result is "/a/b", without a trailing slash, which is why callers add
// one.
QString StyleSheetEditor::settingsFolder()
{
    return QFileInfo(ConfigFileHandler::getInstance()->getFilePath()).absolutePath();
}

// Acts on the whole application at once. A name unknown to the style factory leaves the current
// style in place.
void StyleSheetEditor::onStyle(QString styleName)
{
    qDebug() << "StyleSheetEditor::onStyle"
             << "Change to Style: " << styleName;
    QApplication::setStyle(styleName);
}

void StyleSheetEditor::onLoadStyleSheet(QString sheetName)
{
    // A leading colon marks a Qt resource path, which is used as it stands; other names are looked
    // up in the settings folder.
    const QString path = sheetName.startsWith(QLatin1Char(':'))
                             ? sheetName
                             : settingsFolder() + QLatin1Char('/') + sheetName;
    QFile file(path);
    QString text;
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray bytes = file.readAll();
        // Cuts the content at the first zero byte, so that nothing behind it reaches the style
        // parser or the editor.
        const int nul = bytes.indexOf('\0');
        if (nul >= 0)
            bytes.truncate(nul);
        // Must stay the same encoding that onApplyButton writes, otherwise accented characters
        // change with each load and save.
        text = QString::fromLatin1(bytes);
        qApp->setStyleSheet(text);
    } else {
        // A file that can't be opened clears the application's sheet, and the still empty text
        // then clears the editor too, so both agree.
        qApp->setStyleSheet(QString());
        qDebug() << "Failed to load :/" << sheetName;
    }
    styleTextEdit->setPlainText(text);
    // Has to follow setStyleSheet, which may have changed the font.
    applyApplicationFont();
}

// Both buttons apply the text, but just pb_saveAndApply goes on to write it. A call that doesn't
// come from one of their signals does nothing.
void StyleSheetEditor::onApplyButton()
{
    QObject *from = sender();
    if (from != pb_apply && from != pb_saveAndApply)
        return;
    const QString text = styleTextEdit->toPlainText();
    // Applied before the file is written, so the new look stays active even if saving fails.
    qApp->setStyleSheet(text);
    if (from != pb_saveAndApply)
        return;
    const QString name = cb_styleSheet->currentText();
    if (!name.endsWith(QLatin1String(".qss")))
        return;
    const QString path = settingsFolder() + QLatin1Char('/') + name;
    // The backup keeps the oldest copy: an existing one is never replaced.
    if (QFile::exists(path))
        QFile::copy(path, path + QStringLiteral(".bak"));
    // Written beside and renamed over the old sheet, so a failing write
    // leaves the sheet as it was.
    if (!ktdefs::writeFileByteArray(path, text.toLatin1())) {
        qDebug() << "StyleSheetEditor::onApplyButton"
                 << "Error to Write Qss File";
        return;
    }
    qDebug() << "StyleSheet file written ... " << name;
}

// Changes the font of the text editor, not that of the application, and stores nothing.
void StyleSheetEditor::onPropertyChanged()
{
    if (sender() != sb_fontSize)
        return;
    styleTextEdit->setFont(QFont(QStringLiteral("Arial"), sb_fontSize->value()));
}

// Searches onwards from the cursor for whole words, ignoring case, and wraps to the top once. A
// hit becomes the selection, so inserting text replaces it. As the search starts behind the
// current selection, a replace acts on the next match rather than on the one already highlighted.
void StyleSheetEditor::onSearch()
{
    const QString needle = le_searchtext->text();
    if (needle.isEmpty())
        return;
    const QTextDocument::FindFlags flags = QTextDocument::FindWholeWords;
    if (!styleTextEdit->find(needle, flags)) {
        // Second try from the top; if that fails as well, the cursor stays at the start of the
        // text.
        styleTextEdit->moveCursor(QTextCursor::Start);
        if (!styleTextEdit->find(needle, flags)) {
            QApplication::beep();
            return;
        }
    }
    // F3 calls this method directly, without a sender, and therefore finds but never replaces.
    if (sender() == pb_replace) {
        qDebug() << "StyleSheetEditor::onSearch"
                 << "Replace with " << le_replacetext->text();
        styleTextEdit->textCursor().insertText(le_replacetext->text());
    }
}

// Sees the keys that the focused child didn't consume, such as F3 pressed in the text editor. The
// event goes on to the base class in either case, so parent widgets can still react to it.
void StyleSheetEditor::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F3) {
        onSearch();
    } else if (event->key() == Qt::Key_F && (event->modifiers() & Qt::ShiftModifier)) {
        le_searchtext->setFocus();
        le_searchtext->selectAll();
    }
    QWidget::keyPressEvent(event);
}
