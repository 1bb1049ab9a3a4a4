#pragma once

// Helpers of the desktop tests: modal boxes and pages are answered from a
// timer through QApplication::activeModalWidget, so no test blocks in exec.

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
// on it; the record is filled in before answer runs. Gives up after
// timeoutMs. Keep the returned record until the blocking call has returned.
std::shared_ptr<SeenModal> answerNextModal(std::function<void(QWidget *)> answer,
                                           int timeoutMs = 10000);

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
std::shared_ptr<SeenMenu> answerNextMenu(const QString &choose, int timeoutMs = 3000);

} // namespace guitest
