#pragma once

// Helpers of the desktop tests: modal boxes and pages are answered from a
// timer through QApplication::activeModalWidget, so no test blocks in exec.
// No answer depends on how fast the machine is: a watcher waits for the
// window it answers as long as the test holds its record.

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace guitest {

// What a modal window showed when it was answered.
struct SeenModal
{
    bool seen = false;
    QString className;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// From now on, answers the first modal window that shows by calling answer
// on it; the record is filled in before answer runs. Answers wait their turn
// in the order they were armed. One waits for as long as the caller holds
// the record; past timeoutMs it gives way to a newer answer, or gives up once
// the caller dropped the record. Keep the returned record until the blocking
// call has returned.
std::shared_ptr<SeenModal> answerNextModal(std::function<void(QWidget *)> answer,
                                           int timeoutMs = 30000);

// Stops every modal and menu answer still waiting (one that holds its own
// record, for instance, to arm the next answer), at its next poll.
void stopAnswering();

// Presses the button whose text or object name is given.
void press(QWidget *modal, const QString &button);
// Clicks a check box of a modal page by object name.
void tick(QWidget *modal, const QString &checkBox);
// Closes the modal window as with its title-bar button.
void closeWindow(QWidget *modal);

// The entries of a context menu that was answered.
struct SeenMenu
{
    bool seen = false;
    QStringList entries; // every entry, submenus included, in order
    QStringList enabled;
};

// From now on, answers the first context menu that pops up by choosing the
// entry with the text given (an empty text closes it without a choice).
// Entries of submenus are chosen as well.
std::shared_ptr<SeenMenu> answerNextMenu(const QString &choose, int timeoutMs = 30000);

} // namespace guitest
