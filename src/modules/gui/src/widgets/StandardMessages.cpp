/*
 * Shows the program's messages by code, either in a message box that waits for the user or in one
 * shared MessageDialog that stays up while work goes on. compose() turns a code and its arguments
 * into kind, title and text, first from its switch and then from the table; showMessage() picks
 * the window by kind. For hints and questions showMessage() only displays the page, and finalize()
 * with the same code runs it modally and returns the answer. A wait flag in the configuration
 * decides whether such a page appears, and the page's check box changes that flag.
 * StandardMessagesHelper ties the pair of calls to a scope. The dialog has one current page, so
 * setPage() must come before a label or group title is set.
 */
#include "widgets/StandardMessages.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDebug>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>

namespace {

using Kind = StandardMessages::Composed::Kind;

// A message whose text needs nothing beyond the application's name. Messages that take arguments
// or are put together in code are cases in compose().
struct MessageRow
{
    int code;
    Kind kind;
    // The wait flag of a hint or question. It becomes the dialog's hint code, which the check
    // boxes use to switch the flag.
    int bit;
    // Used for progress messages only: the bar then moves without showing an amount.
    bool busy;
    bool groupTitle;
    const char *title;
    // Puts the line with the linked message code in front of the text.
    bool link;
    // Set when the text contains a %1 for the application's name.
    bool appName;
    // Translated one by one and joined without a separator; entries not filled are null and are
    // skipped.
    const char *pieces[8];
};

// The included file supplies the rows. compose() asks its switch first, so a row for a code
// handled there would have no effect.
const MessageRow kRows[] = {
#include "widgets/StandardMessagesTable.inc"
};

// The first match wins, so a code should appear once; null makes compose() fall back to the
// message for unknown errors.
const MessageRow *findRow(int code)
{
    for (const MessageRow &row : kRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Can be null when there is no application object, so the helpers below test it and use an empty
// string instead.
MireveldApplication *app()
{
    return MireveldApplication::instance();
}

QString supportEmail()
{
    return app() ? app()->supportEmail : QString();
}

// The installer address serves both as the link's target and as its visible text; the second link
// is built from the organization's domain.
QString downloadFooter()
{
    const QString installer = app() ? app()->installerUrl : QString();
    return QStringLiteral("<br>64bit: <a href =\"%1\">%2</a><br>").arg(installer, installer) +
           QStringLiteral("<br><br>") +
           QStringLiteral("<a href =\"http://www.%1\">www.%1</a>")
               .arg(QCoreApplication::organizationDomain());
}

// Lets a message be composed without arguments: its place marker is then filled with an empty
// string.
QString argText(const QVector<QVariant> &args)
{
    return args.isEmpty() ? QString() : args.first().toString();
}

// The file names of a list of paths, each on a line of its own.
QString fileLines(const QVector<QVariant> &args)
{
    // Needs at least one argument, which callers check before, and expects a string list in it.
    QString lines;
    for (const QString &path : args.first().toStringList()) {
        // Both separators are looked for, since a path may come from another system. For
        // "C:\scans\a.dat" the last one is at 8 and the text from 9 on is "a.dat"; without a
        // separator the result is -1 and the whole string is kept.
        const int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
        lines += QStringLiteral("<br>%1").arg(path.mid(cut + 1));
    }
    return lines;
}

// The dialog left behind at the end of the process (see the service's
// constructor), still reachable.
MessageDialog *leftDialog = nullptr;

// The codes for which finalize() waits for an answer. Here the message code and its wait flag are
// the same number, so finalize(512) tests flag 512.
const int kWaitFlagBits[] = {16, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};

} // namespace

// --------------------------------------------------------------- dialog

MessageDialog::MessageDialog(QWidget *parent) : QDialog(parent)
{
    buildForm();
}

MessageDialog::~MessageDialog() = default;

// Builds four pages in one stack. The order in which they are added matters: setPage() uses the
// page number as stack index, and groupTitle() uses it as index into its list of boxes.
void MessageDialog::buildForm()
{
    setObjectName(QStringLiteral("ProgressForm"));
    resize(613, 130);
    setWindowIcon(QIcon(QStringLiteral(":/img/logosets/logo_mireveld_32.png")));
    setModal(true);
    setWindowTitle(QCoreApplication::translate("ProgressForm", "Information"));
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    stack = new QStackedWidget(this);
    stack->setObjectName(QStringLiteral("w_stack"));
    stack->setFrameShape(QFrame::NoFrame);
    outer->addWidget(stack);

    // Hides the class's own tr() inside this method, so the texts are looked up under the context
    // "ProgressForm".
    auto tr = [](const char *text) { return QCoreApplication::translate("ProgressForm", text); };
    // Adds a page that holds one group box, stores the box in the member passed by reference, and
    // returns the layout inside the box for the page's content.
    auto page = [this](const char *name, const char *box, QGroupBox *&group) {
        auto *p = new QWidget(stack);
        p->setObjectName(QLatin1String(name));
        auto *l = new QVBoxLayout(p);
        group = new QGroupBox(p);
        group->setObjectName(QLatin1String(box));
        l->addWidget(group);
        stack->addWidget(p);
        return new QVBoxLayout(group);
    };
    // Returns a plain QWidget pointer, which is why the callers cast back; the cast fits because
    // each passes a widget it has just created with that type.
    auto named = [](QWidget *w, const char *name) {
        w->setObjectName(QLatin1String(name));
        return w;
    };
    auto bar = [](QProgressBar *b) {
        b->setAlignment(Qt::AlignCenter);
        b->setTextVisible(true);
        // A range from 0 to 0 makes Qt draw a busy bar instead of an amount.
        b->setRange(0, 0);
    };

    QVBoxLayout *l0 = page("page_0", "gb1", gb1);
    l0->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    progress1 = static_cast<QProgressBar *>(named(new QProgressBar(gb1), "progress1"));
    bar(progress1);
    l0->addWidget(progress1);
    auto *row0 = new QHBoxLayout;
    cbShow1 = static_cast<QCheckBox *>(
        named(new QCheckBox(tr("Do not show this again."), gb1), "cB_show1"));
    info1 = static_cast<QLabel *>(named(
        new QLabel(tr("Please wait while the scan project is being opened."), gb1), "sl_info1"));
    info1->setAlignment(Qt::AlignCenter);
    info1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ok1 = static_cast<QPushButton *>(named(new QPushButton(tr("Ok"), gb1), "pb_ok1"));
    row0->addWidget(cbShow1);
    row0->addWidget(info1);
    row0->addWidget(ok1);
    l0->addLayout(row0);

    QVBoxLayout *l1 = page("page_1", "gb2", gb2);
    info2 = static_cast<QLabel *>(named(new QLabel(gb2), "sl_info2"));
    l1->addWidget(info2);
    l1->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto *row1 = new QHBoxLayout;
    cbShow2 = static_cast<QCheckBox *>(
        named(new QCheckBox(tr("Do not show this again."), gb2), "cB_show2"));
    ok2 = static_cast<QPushButton *>(named(new QPushButton(tr("Ok"), gb2), "pb_ok2"));
    row1->addWidget(cbShow2);
    row1->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row1->addWidget(ok2);
    l1->addLayout(row1);

    QVBoxLayout *l2 = page("page_2", "gb3", gb3);
    l2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    bar3 = static_cast<QProgressBar *>(named(new QProgressBar(gb3), "bar3"));
    bar(bar3);
    l2->addWidget(bar3);
    auto *row2 = new QHBoxLayout;
    info3 = static_cast<QLabel *>(named(
        new QLabel(tr("Please wait while the scan project is being opened. "), gb3), "sl_info3"));
    info3->setAlignment(Qt::AlignCenter);
    info3->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    abort = static_cast<QPushButton *>(named(new QPushButton(tr("Abort"), gb3), "pb_abort"));
    row2->addWidget(info3);
    row2->addWidget(abort);
    l2->addLayout(row2);

    QVBoxLayout *l3 = page("page_3", "gb2_2", gbQuestion);
    infoQuestion = static_cast<QLabel *>(named(new QLabel(gbQuestion), "sl_infoQuestion"));
    infoQuestion->setWordWrap(true);
    l3->addWidget(infoQuestion);
    l3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto *row3 = new QHBoxLayout;
    cbAsk = static_cast<QCheckBox *>(
        named(new QCheckBox(tr("Do not ask me again."), gbQuestion), "cB_ask"));
    yes = static_cast<QPushButton *>(named(new QPushButton(tr("Yes"), gbQuestion), "pb_yes"));
    no = static_cast<QPushButton *>(named(new QPushButton(tr("No"), gbQuestion), "pb_no"));
    row3->addWidget(cbAsk);
    row3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row3->addWidget(yes);
    row3->addWidget(no);
    l3->addLayout(row3);

    for (QGroupBox *g : {gb1, gb2, gb3, gbQuestion})
        g->setTitle(tr("Note"));
    // Each call places the second widget after the first, so the chain has to be written in tab
    // order.
    setTabOrder(cbAsk, yes);
    setTabOrder(yes, no);
    setTabOrder(no, ok2);
    setTabOrder(ok2, abort);
    setTabOrder(abort, cbShow1);
    setTabOrder(cbShow1, ok1);
    setTabOrder(ok1, cbShow2);

    // The state the service starts from.
    closedByUser = false;
    setPage(ProgressPage);
    progress1->setRange(0, 0);
    progress1->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
    // While work is running the progress page offers nothing to press; runPage() shows both
    // widgets when the page is to be confirmed.
    ok1->hide();
    cbShow1->hide();
    for (QWidget *w :
         {static_cast<QWidget *>(ok2), static_cast<QWidget *>(cbShow2), static_cast<QWidget *>(yes),
          static_cast<QWidget *>(no), static_cast<QWidget *>(cbAsk)})
        w->show();
    hintCode = 0;
    hide();
}

// The bar counts in whole numbers, so both values are scaled by 100 to keep two decimals: 12.5 of
// 50 becomes 1250 of 5000, which is 25 percent. Further decimals are cut off. The maximum is set
// first because the bar ignores a value outside its range.
void MessageDialog::setProgress(QString format, float value, float maximum)
{
    progress1->setMaximum(int(maximum * 100));
    progress1->setFormat(format);
    progress1->setValue(int(value * 100));
}

// Also forgets that the user closed the dialog, so closedByUser refers to the page shown last.
// currentPage steers the label and title methods, which therefore have to be called afterwards.
void MessageDialog::setPage(int page)
{
    closedByUser = false;
    stack->setCurrentIndex(page);
    currentPage = page;
}

// Writes to the label of the current page. The page with the Abort button is not covered, so its
// text stays unchanged, although labelText() does read it.
void MessageDialog::setLabelText(const QString &text)
{
    if (currentPage == ProgressPage)
        info1->setText(text);
    else if (currentPage == HintPage)
        info2->setText(text);
    else if (currentPage == QuestionPage)
        infoQuestion->setText(text);
}

QString MessageDialog::labelText() const
{
    switch (currentPage) {
    case ProgressPage:
        return info1->text();
    case HintPage:
        return info2->text();
    case QuestionPage:
        return infoQuestion->text();
    default:
        return info3->text();
    }
}

// Only the progress and hint pages take a new title; on the other two the call has no effect.
void MessageDialog::setGroupTitle(const QString &title)
{
    if (currentPage == ProgressPage)
        gb1->setTitle(title);
    else if (currentPage == HintPage)
        gb2->setTitle(title);
}

QString MessageDialog::groupTitle() const
{
    // Must stay in the order of the pages in the stack, because the page number is the index.
    const QGroupBox *boxes[] = {gb1, gb2, gb3, gbQuestion};
    return boxes[currentPage]->title();
}

// Go by the argument rather than the name: true gives a bar from 0 to 100, false the range 0 to 0
// of a busy bar. showMessage() therefore passes false for a busy message.
void MessageDialog::setProgressBusy(bool determinate)
{
    progress1->setRange(0, determinate ? 100 : 0);
}

// Runs the current page as a modal dialog and returns Yes, No, or 0 when it was closed without a
// button. If the page is not to be shown the answer is Yes, so a question the user has switched
// off counts as agreed.
int MessageDialog::runPage(bool show, const QString &text)
{
    if (!show) {
        hide();
        return QMessageBox::Yes;
    }
    // The dialog is used again and again, so the connections last for one run only; left in place,
    // they would call onButton() twice per press in the second run.
    QList<QMetaObject::Connection> links;
    switch (currentPage) {
    case ProgressPage:
        progress1->setRange(0, 100);
        ok1->show();
        cbShow1->show();
        info1->setText(text);
        links << connect(ok1, &QPushButton::pressed, this, &MessageDialog::onButton)
              << connect(cbShow1, &QCheckBox::stateChanged, this, &MessageDialog::onButton);
        break;
    case HintPage:
        ok2->show();
        cbShow2->show();
        // An empty text keeps the one showMessage() has put there, which is what finalize() relies
        // on for a hint.
        if (!text.isEmpty())
            info2->setText(text);
        links << connect(ok2, &QPushButton::pressed, this, &MessageDialog::onButton)
              << connect(cbShow2, &QCheckBox::stateChanged, this, &MessageDialog::onButton);
        break;
    case QuestionPage:
        yes->show();
        no->show();
        cbAsk->show();
        // The check box of the question is not connected, because its state is read only when Yes
        // is pressed.
        links << connect(yes, &QPushButton::pressed, this, &MessageDialog::onButton)
              << connect(no, &QPushButton::pressed, this, &MessageDialog::onButton);
        break;
    // The page with the Abort button cannot be run this way; it returns 0 at once, without
    // waiting.
    default:
        return 0;
    }
    QCoreApplication::processEvents();
    runningPage = true;
    // Blocks in an event loop of its own until done() or closing ends it. Closing the window or
    // pressing Escape gives 0, which differs from both Yes and No.
    const int result = exec();
    runningPage = false;
    for (const auto &link : links)
        disconnect(link);
    return result;
}

void MessageDialog::onButton()
{
    // Tells the buttons apart by sender(), so this slot works only when it is called through a
    // signal.
    QObject *from = sender();
    if (from == ok1 || from == ok2) {
        done(QMessageBox::Yes);
    } else if (from == yes) {
        // "Do not ask me again." counts only for a question answered Yes: a
        // user who ticked it and then said No is asked next time.
        if (cbAsk->isChecked())
            ConfigFileHandler::getInstance()->setWaitFlag(quint64(hintCode), false);
        done(QMessageBox::Yes);
    } else if (from == no) {
        done(QMessageBox::No);
    } else if (from == cbShow1 || from == cbShow2) {
        auto *box = static_cast<QCheckBox *>(from);
        // Ticking "Do not show this again." clears the flag and unticking sets it again, at once
        // and without waiting for Ok. stateChanged does not end the dialog.
        ConfigFileHandler::getInstance()->setWaitFlag(quint64(hintCode), !box->isChecked());
    }
}

void MessageDialog::closeEvent(QCloseEvent *event)
{
    qDebug() << "Close button MessageDialog clocked -  code ";
    // Lets others tell a closed window from an answered one; the mark stays until the next
    // setPage().
    closedByUser = true;
    QDialog::closeEvent(event);
}

// -------------------------------------------------------------- service

std::shared_ptr<StandardMessages> StandardMessages::getInstance()
{
    // First called on the GUI thread, like every other call of the service.
    static const std::shared_ptr<StandardMessages> instance(new StandardMessages);
    return instance;
}

StandardMessages::StandardMessages()
    : dialog(new MessageDialog, [](MessageDialog *d) {
          // The service outlives the application object at the end of the
          // process, and a widget must not be destroyed after it: the dialog
          // then stays where the process ends anyway.
          if (QApplication::instance())
              delete d;
          else
              leftDialog = d;
      })
{}

StandardMessages::~StandardMessages() = default;

// For code 219 the link ends in "errorcodes.php?code=219" followed by the language, and the
// visible text is the code. The setting "detect" is not a language itself and is replaced by that
// of the system. The three values go into one arg() call, so a percent sign in the base address is
// not taken for a place marker.
QString StandardMessages::linkLine(int code)
{
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    QString language = config->getQString(QStringLiteral("Language"), QString());
    if (language == QLatin1String("detect"))
        language = ktdefs::getSystemLanguage();
    const QString links = app() ? app()->linksUrl : QString();
    return QStringLiteral("<a href =\"%1errorcodes.php?code=%2&lang=%3\">")
               .arg(links, QString::number(code), language) +
           tr("Code: ") + QStringLiteral(" %1").arg(code) + QStringLiteral("</a>") +
           QStringLiteral("<br><br>");
}

// Shows nothing itself, so a text can be had without a window. The switch comes first, then the
// table, and a code found in neither gives the general error text.
StandardMessages::Composed StandardMessages::compose(int code, const QVector<QVariant> &args)
{
    Composed c;
    const QString appName = QCoreApplication::applicationName();
    const QString error = tr("Error");
    const QString information = tr("Information");
    const bool hasArg = !args.isEmpty();
    // Fills kind, title and text of c and returns a copy. The flag and the two progress settings
    // are left alone, so they may be set before the call.
    auto box = [&](Kind kind, const QString &title, bool link, const QString &text) {
        c.kind = kind;
        c.title = title;
        c.text = (link ? linkLine(code) : QString()) + text;
        return c;
    };

    switch (code) {
    case 1:
        return box(Kind::Critical, error, true,
                   tr("An unknown error has occurred. Restart %1 and try again.<br>If this error "
                      "persists, contact us at: ")
                           .arg(appName) +
                       supportEmail());
    case 115:
        return box(Kind::Critical, error, true,
                   tr("Could not check for update due to connection error!<br>You can download "
                      "the newest version at<br>") +
                       downloadFooter());
    // Three codes with one shape: a sentence, then the file names if a list was passed. Only 250
    // adds the note on the repair and is shown as critical; the other two use the information icon
    // under the title "Error".
    case 216:
    case 248:
    case 250: {
        QString text = code == 216   ? tr("The project file could not be read, because the scan "
                                            "files are invalid or not available.")
                       : code == 248 ? tr("Some scans have the same file name. Therefore the "
                                          "project can not be merged.")
                                     : tr("The project file contains double scans or names.");
        if (hasArg)
            text += tr("<br>") + fileLines(args);
        if (code == 250)
            text += tr("<br><br>") + QStringLiteral("Project file has been repaired.");
        return box(code == 250 ? Kind::Critical : Kind::Information, error, true, text);
    }
    case 219: {
        QString text = tr("The file could not be written. Please close the file in all "
                          "applications.");
        if (hasArg)
            text += tr("<br><br>%1").arg(argText(args));
        return box(Kind::Information, error, true, text);
    }
    case 392: {
        // A save of the scan index that wrote nothing: what of the user's was
        // not written, and why (the index's account names the change of
        // another program that it kept).
        QString text = tr("%1 was not saved into the project's scan index.").arg(argText(args));
        // The reason is optional. It is escaped because the box would otherwise read a "<" in it
        // as the start of markup.
        if (args.size() > 1 && !args.at(1).toString().isEmpty())
            text += tr("<br><br>%1").arg(args.at(1).toString().toHtmlEscaped());
        return box(Kind::Critical, error, true, text);
    }
    case 223:
        return box(Kind::Critical, error, true,
                   tr("The latest version of %1 cannot be downloaded because of an unkown "
                      "error.<br>Try again or visit the following web page to download the "
                      "latest version: ")
                           .arg(appName) +
                       tr("<br>") + downloadFooter());
    case 225: {
        QString text = tr("Some scan files could not be imported.") + tr("<br><br>");
        // Expects a string list as first argument and shows its entries whole, unlike fileLines(),
        // which cuts the folders off.
        if (hasArg)
            text += args.first().toStringList().join(tr("<br>"));
        text += tr("<br><br>") + QStringLiteral("Please check and reimport the missing scans.");
        return box(Kind::Critical, error, true, text);
    }
    case 345:
        return box(
            Kind::Information, information, false,
            tr("%1 points successfully imported!").arg(hasArg ? args.first().toLongLong() : 0));
    case 370:
        return box(Kind::Critical, error, true,
                   tr("An internal logical violation occured.") + tr("<br><br>") + argText(args) +
                       tr("<br><br>") + tr("Please contact:") + tr("<br>") + supportEmail());
    case 374:
        return box(Kind::Information, information, true,
                   tr("The element %1 is out of the area. This can happen because of data "
                      "inconsistency.\nThe element has been removed.")
                       .arg(argText(args)));
    case 384:
        return box(Kind::Information, information, true,
                   tr("Maximum of %1 points reached!<br>").arg(argText(args)) +
                       tr("More points will not be imported."));
    case 385:
        return box(Kind::Information, information, true,
                   tr("Parser was not able to read line %1!<br>").arg(argText(args)) +
                       tr("This and other not parsable lines will be skipped."));
    // The lines end in "\n" instead of a break tag: the text has no markup, so the label shows it
    // as plain text. Flag and code are both 512, so showMessage() and finalize() test the same
    // flag.
    case 512:
        c.kind = Kind::Hint;
        c.bit = 512;
        c.title = information;
        c.text = tr("The point file must have the following structure:") + tr("\n\n") +
                 tr("Point file") + QStringLiteral(" XYZ (*.xyz)") + tr("\n\n") +
                 QStringLiteral("x1 y1 z1\nx2 y2 z2\n.. .. ..\n\n") + tr("Coordinate file") +
                 QStringLiteral(" (*.cor)") + tr("\n\n") +
                 QStringLiteral("p1 x1 y1 z1\np2 x2 y2 z2\n.. .. ..\n");
        return c;
    default:
        break;
    }

    const MessageRow *row = findRow(code);
    // The link line carries the unknown code, so the user can still report it. The kind Default is
    // shown in the same way as Critical.
    if (!row)
        return box(Kind::Default, error, true,
                   tr("An unknown error has occurred.<br>Restart %1 and try again.<br>If this "
                      "error persists, contact us at: ")
                           .arg(appName) +
                       supportEmail());
    QString text;
    for (const char *piece : row->pieces)
        if (piece)
            text += tr(piece);
    // Applied only to rows marked for it, because arg() prints a warning when a text has no place
    // marker.
    if (row->appName)
        text = text.arg(appName);
    c.bit = row->bit;
    c.busy = row->busy;
    c.groupTitle = row->groupTitle;
    return box(row->kind, tr(row->title), row->link, text);
}

// Waits for the user only when the kind is one of the message boxes. A hint, question or progress
// page is shown and the call returns, leaving the dialog up until finalize() or another message
// hides it.
void StandardMessages::showMessage(int code, QWidget *parent, QVector<QVariant> varargs)
{
    if (!parent)
        parent = QApplication::activeWindow();
    // The one dialog may still be up from an earlier message, and Qt applies a changed modality
    // only once the window has been hidden and shown again.
    dialog->hide();
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowTitle(tr("Scan project import"));
    // The page is still that of the previous message here, so this resets the title on that page
    // before the new one is chosen.
    if (dialog->getPage() == MessageDialog::ProgressPage ||
        dialog->getPage() == MessageDialog::HintPage)
        dialog->setGroupTitle(tr("Progress"));

    const Composed c = compose(code, varargs);
    // Passing Qt::Dialog keeps the dialog a window of its own; without it, it would be embedded in
    // the parent. Changing the parent hides a widget, so show() has to follow.
    auto attach = [&] {
        // A window that goes while a page is shown must not take the dialog
        // with it: the service owns it.
        dialog->setParent(parent, Qt::Dialog);
        // Naming the dialog as the receiver ends the connection if the dialog goes before the
        // parent.
        if (parent)
            connect(parent, &QObject::destroyed, dialog.get(),
                    [d = dialog.get()] { d->setParent(nullptr); });
    };
    switch (c.kind) {
    case Kind::Critical:
    case Kind::Default:
        QMessageBox::critical(parent, c.title, c.text, QMessageBox::Ok, QMessageBox::NoButton);
        break;
    case Kind::Information:
        QMessageBox::information(parent, c.title, c.text, QMessageBox::Ok, QMessageBox::NoButton);
        break;
    case Kind::Warning:
        QMessageBox::warning(parent, c.title, c.text, QMessageBox::Ok, QMessageBox::NoButton);
        break;
    case Kind::Hint:
    case Kind::Question:
        // A hint or question the user has switched off shows nothing here; finalize() then finds
        // the same flag off and returns Yes.
        if (!ConfigFileHandler::getInstance()->getWaitFlag(quint64(c.bit)))
            break;
        attach();
        // The page comes first because setLabelText() writes to the current page, and the hint
        // code must be set before a button or check box can use it.
        dialog->setPage(c.kind == Kind::Hint ? MessageDialog::HintPage
                                             : MessageDialog::QuestionPage);
        dialog->setHintCode(c.bit);
        dialog->setWindowTitle(tr("Information"));
        dialog->setLabelText(c.text);
        dialog->adjustSize();
        dialog->show();
        break;
    case Kind::Progress:
        attach();
        dialog->setPage(MessageDialog::ProgressPage);
        // A progress page has no flag of its own, so the code of an earlier hint is removed.
        dialog->setHintCode(0);
        dialog->setWindowTitle(c.title);
        if (c.groupTitle)
            dialog->setGroupTitle(tr("Progress"));
        // Only a busy message touches the range; otherwise the bar keeps the one it has, and
        // setProgress() sets a new maximum.
        if (c.busy)
            dialog->setProgressBusy(false);
        dialog->setLabelText(c.text);
        dialog->adjustSize();
        dialog->show();
        break;
    }
    // Gives the dialog a chance to be painted before the caller starts work that blocks the event
    // loop.
    QCoreApplication::processEvents();
}

void StandardMessages::showMessage(int code, QWidget *parent)
{
    showMessage(code, parent, QVector<QVariant>());
}

void StandardMessages::showMessage(int code)
{
    showMessage(code, nullptr, QVector<QVariant>());
}

// Ends what showMessage() began. A listed code runs the current page and returns its answer, so
// the code must be the one just shown; an unlisted code only hides the dialog and returns 0.
int StandardMessages::finalize(int code)
{
    if (!dialog) {
        qDebug() << "StandardMessages::finalize"
                 << " No MsgDlg";
        return 0;
    }
    dialog->hide();
    QProgressBar *bar = dialog->progressBar();
    // Leaves no amount or format behind, so the next progress message starts with an empty, busy
    // bar.
    bar->setMinimum(0);
    bar->setMaximum(0);
    bar->setValue(0);
    bar->setFormat(QString());
    int result = 0;
    if (std::find(std::begin(kWaitFlagBits), std::end(kWaitFlagBits), code) !=
        std::end(kWaitFlagBits))
        result = dialog->runPage(ConfigFileHandler::getInstance()->getWaitFlag(quint64(code)),
                                 QString());
    // The dialog belongs to the service and outlives the window it was shown for, so it is
    // detached here; showMessage() attaches it to the next one.
    dialog->setParent(nullptr);
    return result;
}

// --------------------------------------------------------------- helper

StandardMessagesHelper::StandardMessagesHelper(int value, QWidget *parent)
{
    // Zero marks a helper that has shown nothing. If the dialog is already up, a helper in an
    // inner scope stays at zero and neither replaces nor closes the message of the outer one.
    code = 0;
    if (StandardMessages::getInstance()->getMessageDialog()->isVisible()) {
        qDebug() << "MessageDialog already visible";
        return;
    }
    code = value;
    if (!parent)
        parent = QApplication::activeWindow();
    StandardMessages::getInstance()->showMessage(code, parent);
}

// Leaving the scope ends the message, also on an early return or an exception. The answer from
// finalize() is dropped, so a caller who needs it has to call showMessage() and finalize()
// directly.
StandardMessagesHelper::~StandardMessagesHelper()
{
    if (code != 0)
        StandardMessages::getInstance()->finalize(code);
}
