/*
 * Keeps a table of questions by code and asks them in a modal message box. question() finds the
 * row, lets questionText() join and complete its text, and then takes one of two ways: a plain row
 * uses the standard buttons the caller names, a choice row brings its own button texts. The answer
 * to a choice row is mapped to Yes, YesToAll or Abort, so callers compare standard button values
 * in both cases. Texts are only marked for translation in the table and are translated when the
 * question is asked.
 */
#include "widgets/StandardMessages.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPushButton>

namespace {

// One question as constant data. Array entries that a row does not fill are null, and the code
// tests for null before it uses an optional one.
struct QuestionRow
{
    int code;
    // NoButton for a row without a default button; the choice rows have none.
    QMessageBox::StandardButton defaultButton;
    // Decides which way question() takes. For a choice row neither the caller's buttons nor
    // defaultButton is used.
    bool choice;
    // Translated one by one and joined in this order with nothing between them, so a line break
    // needs a piece or markup of its own.
    const char *pieces[3];
    // The position fixes the meaning: the first is returned as Yes, the second as YesToAll, the
    // third as Abort. A choice row must fill the first and the third; the second may be null, as
    // in 519.
    const char *buttons[3];
};

// Marks the text for extraction under the context QuestionMessage and leaves the literal
// unchanged; the lookup happens when tr() gets the piece.
#define Q_(text) QT_TRANSLATE_NOOP("QuestionMessage", text)
// The order of the rows has no meaning, but a code must appear once, because the search stops at
// the first match.
const QuestionRow kQuestions[] = {
    // Deleting the project is never the default: the archive may be on a
    // medium the user has not checked yet.
    {243,
     QMessageBox::No,
     false,
     {Q_("The project has been archived to the zip file.<br>Do you like to delete the project?")},
     {}},
    {500,
     QMessageBox::NoButton,
     false,
     {Q_("The current registration will be lost.<br>Do you want to continue?")},
     {}},
    {501,
     QMessageBox::NoButton,
     false,
     {Q_("The current project will be saved and closed.<br>Do you want to continue?")},
     {}},
    {502,
     QMessageBox::NoButton,
     false,
     {Q_("Are you sure to remove the scan(s) permanently?")},
     {}},
    {503,
     QMessageBox::Yes,
     false,
     {Q_("The scan or some scans are registered or disabled. Search anyway?")},
     {}},
    {504, QMessageBox::Yes, false, {Q_("Are the new scans registered?")}, {}},
    {505, QMessageBox::NoButton, false, {Q_("Are you sure?")}, {}},
    {506,
     QMessageBox::No,
     false,
     {Q_("Do you like to regenerate all jobs using the new scans?")},
     {}},
    {507,
     QMessageBox::No,
     false,
     {Q_("A scan with this name already exists. Do you like to import the scan anyway?")},
     {}},
    {508,
     QMessageBox::NoButton,
     true,
     {Q_("Which 3D points you like to delete?")},
     {Q_("Current view"), Q_("All available"), Q_("Abort")}},
    {509,
     QMessageBox::Yes,
     false,
     {Q_("An other instance of TeamViewer is running already.<br>Do you like to kill the "
         "instance?")},
     {}},
    {510,
     QMessageBox::Yes,
     false,
     {Q_("An other instance of %1 is running already.<br>Do you like to kill the "
         "instance?<br>Note: Changes can be lost.")},
     {}},
    {511,
     QMessageBox::Yes,
     false,
     {Q_("Some active scans does not have features of the requested type available. You can "
         "measure targets, spheres and points by yourself or:<br><br>Do you like to search "
         "automatically?")},
     {}},
    {512,
     QMessageBox::Yes,
     false,
     {Q_("Do you really want to delete this item?<br>Note: It can't be reimported.")},
     {}},
    {513,
     QMessageBox::Yes,
     false,
     {Q_("The selected image can not be merged. Not enougth memory or the image size exceeded "
         "2 GB."),
      Q_("<br><br>"), Q_("Do you want to split it?")},
     {}},
    {514,
     QMessageBox::Yes,
     false,
     {Q_("The project will be closed and renamed if possible."), Q_("<br><br>"),
      Q_("Are you sure?")},
     {}},
    {515,
     QMessageBox::NoButton,
     true,
     {Q_("Which 3D points you like to project onto the elevation model?")},
     {Q_("Current view"), Q_("Selected"), Q_("Abort")}},
    {516,
     QMessageBox::Yes,
     false,
     {Q_("The project file needs to be updated. You are not able to open this project in older "
         "versions of %1 anymore."),
      Q_("<br><br>"), Q_("Are you sure?")},
     {}},
    {517,
     QMessageBox::No,
     false,
     {Q_("Delete 3D Viewer data to free up disk space. The data has to be recalculated when the "
         "3D Viewer is opened again."),
      Q_("<br><br>"), Q_("Are you sure?")},
     {}},
    // Asked after a save of the scan index was refused: the project stays
    // open until the user picks how to leave it, and neither way out is the
    // default.
    {518,
     QMessageBox::NoButton,
     true,
     {Q_("The changes made here cannot be saved into the project's scan index (see the message "
         "before)."),
      Q_("<br><br>"),
      Q_("Reload project: the project opens again as the file holds it, as the other program "
         "left it; the changes made here since the last save are dropped.<br>Close without "
         "saving: the project closes, the file stays as the other program left it, and the "
         "changes made here are dropped.<br>Cancel: the project stays open as it is.")},
     {Q_("Reload project"), Q_("Close without saving"), Q_("Cancel")}},
    // Asked instead when the project itself is gone: nothing can be read
    // again, and nothing written into it.
    {519,
     QMessageBox::NoButton,
     true,
     {Q_("The project no longer exists: another program archived and deleted it, or removed "
         "it. The changes made here since the last save cannot be saved into it."),
      Q_("<br><br>"),
      Q_("Close project: the project closes; what is still on disk stays as it is.<br>Cancel: "
         "the project stays open as it is.")},
     {Q_("Close project"), nullptr, Q_("Cancel")}},
    {601,
     QMessageBox::NoButton,
     false,
     {Q_("Do you want to copy the vyxx scans to the new project?")},
     {}},
    {602, QMessageBox::Yes, false, {Q_("Close %1.<br>Are you sure?")}, {}},
};
#undef Q_

// The pointer leads into the static table, so it stays valid and must not be deleted; null means
// that the code is not listed.
const QuestionRow *findQuestion(int code)
{
    for (const QuestionRow &row : kQuestions)
        if (row.code == code)
            return &row;
    return nullptr;
}

} // namespace

// Can be called without showing anything; an unlisted code gives an empty string. For 602 the name
// of the application replaces %1 in "Close %1.", and a first argument, if given, follows after an
// empty line.
QString QuestionMessage::questionText(int code, const QVector<QVariant> &args)
{
    const QuestionRow *row = findQuestion(code);
    if (!row)
        return QString();
    QString text;
    for (const char *piece : row->pieces)
        if (piece)
            text += tr(piece);
    // Done before the caller's text is added, so a "%1" inside a scan name stays as it is. The
    // test keeps arg() away from texts without a place marker, for which Qt prints a warning.
    if (text.contains(QLatin1String("%1")))
        text = text.arg(QCoreApplication::applicationName());
    // What the asker adds to the question: the scan of the same name, who
    // else has the project that is to be deleted open, or that jobs still
    // run when the program is to close.
    if ((code == 507 || code == 243 || code == 602) && !args.isEmpty())
        text += QStringLiteral("<br><br>%1").arg(args.first().toString());
    return text;
}

// Blocks until the user has answered. For 518, "Reload project" gives Yes, "Close without saving"
// gives YesToAll and "Cancel" gives Abort.
int QuestionMessage::question(int code, QWidget *parent, QMessageBox::StandardButtons buttons,
                              QVector<QVariant> args)
{
    const QuestionRow *row = findQuestion(code);
    if (!row) {
        // Every caller passes a listed code; an unlisted one asks nothing.
        qWarning() << Q_FUNC_INFO << "no question" << code;
        return QMessageBox::NoButton;
    }
    const QString text = questionText(code, args);
    // The only place where the caller's buttons count; a row's default button should therefore be
    // among them.
    if (!row->choice)
        return QMessageBox::question(parent, tr("Question"), text, buttons, row->defaultButton);

    QMessageBox box;
    box.setText(text);
    // The button pointers are kept because exec() gives no useful standard button value for
    // buttons added by text; clickedButton() is compared with them instead.
    QAbstractButton *first = box.addButton(tr(row->buttons[0]), QMessageBox::ActionRole);
    QAbstractButton *second =
        row->buttons[1] ? box.addButton(tr(row->buttons[1]), QMessageBox::ActionRole) : nullptr;
    // As the only button with the reject role it also stands for Escape and for closing the
    // window, so both end in Abort below.
    box.addButton(tr(row->buttons[2]), QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == first)
        return QMessageBox::Yes;
    // Without the test for null, a row with no second button could match a null clickedButton()
    // and return YesToAll.
    if (second && box.clickedButton() == second)
        return QMessageBox::YesToAll;
    return QMessageBox::Abort;
}
