#include "GuiTestSupport.h"
#include <QAction>
#include <QMenu>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <functional>

namespace guitest {

std::shared_ptr<SeenModal> answerNextModal(std::function<void(QWidget *)> answer, int timeoutMs)
{
    auto record = std::make_shared<SeenModal>();
    auto *timer = new QTimer(qApp);
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, record, answer, timeoutMs] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            if (clock->elapsed() > timeoutMs) {
                timer->stop();
                timer->deleteLater();
                delete clock;
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        delete clock;
        record->seen = true;
        record->className = QString::fromLatin1(modal->metaObject()->className());
        record->title = modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            record->text = box->text();
            record->icon = box->icon();
        } else if (QLabel *label = modal->findChild<QLabel *>(QStringLiteral("sl_info2"))) {
            // The message pages: the label of the page shown.
            QLabel *question = modal->findChild<QLabel *>(QStringLiteral("sl_infoQuestion"));
            record->text = label->isVisibleTo(modal) ? label->text() : question->text();
        }
        answer(modal);
    });
    timer->start(10);
    return record;
}

void press(QWidget *modal, const QString &button)
{
    for (QAbstractButton *b : modal->findChildren<QAbstractButton *>())
        if ((b->text() == button || b->objectName() == button) && b->isVisibleTo(modal)) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
    qWarning() << "no button" << button;
}

void tick(QWidget *modal, const QString &checkBox)
{
    if (auto *box = modal->findChild<QCheckBox *>(checkBox))
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(2, box->height() / 2));
}

void closeWindow(QWidget *modal)
{
    modal->close();
}

namespace {

void listEntries(QMenu *menu, SeenMenu &seen, const QString &choose, QAction *&pick, QMenu *&owner)
{
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        seen.entries << a->text();
        if (a->isEnabled())
            seen.enabled << a->text();
        if (a->menu())
            listEntries(a->menu(), seen, choose, pick, owner);
        else if (!pick && !choose.isEmpty() && a->text() == choose) {
            pick = a;
            owner = menu;
        }
    }
}

} // namespace

std::shared_ptr<SeenMenu> answerNextMenu(const QString &choose, int timeoutMs)
{
    auto seen = std::make_shared<SeenMenu>();
    auto *timer = new QTimer(qApp);
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, seen, choose, timeoutMs] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu) {
            if (clock->elapsed() > timeoutMs) {
                timer->stop();
                timer->deleteLater();
                delete clock;
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        delete clock;
        seen->seen = true;
        QAction *pick = nullptr;
        QMenu *owner = nullptr;
        listEntries(menu, *seen, choose, pick, owner);
        if (!pick) {
            menu->close();
            return;
        }
        // A submenu entry is reached the way the keyboard reaches it, so
        // that the menu that was executed returns it.
        QList<QAction *> path;
        std::function<bool(QMenu *)> find = [&](QMenu *m) {
            if (m == owner)
                return true;
            for (QAction *a : m->actions())
                if (a->menu()) {
                    path << a;
                    if (find(a->menu()))
                        return true;
                    path.removeLast();
                }
            return false;
        };
        find(menu);
        QMenu *at = menu;
        for (QAction *step : std::as_const(path)) {
            at->setActiveAction(step);
            QTest::keyClick(at, Qt::Key_Right);
            at = step->menu();
        }
        owner->setActiveAction(pick);
        QTest::keyClick(owner, Qt::Key_Return);
    });
    timer->start(10);
    return seen;
}

} // namespace guitest
