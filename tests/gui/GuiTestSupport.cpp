#include "GuiTestSupport.h"
#include "widgets/StandardMessages.h"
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

#include <gtest/gtest.h>
#include <list>

namespace guitest {

namespace {

// The watchers of one kind (modal windows or menus) that still wait, oldest
// first. They answer in the order the test armed them, so a test may arm the
// answers of two windows that follow each other.
struct Watcher
{
    QElapsedTimer clock;
    int timeoutMs = 0;
    bool stopped = false;
    std::function<bool()> released;
};

template <class Record> std::list<Watcher *> &waitingOf()
{
    static std::list<Watcher *> waiting;
    return waiting;
}

// Watches with a short poll until what it waits for shows. It never gives up
// while the test still holds the record and no newer watcher waits, however
// slow a loaded machine is. Past its time limit it gives way to a newer
// watcher, or gives up once the test dropped its record. The poll only runs
// inside an event loop, which is exactly when a modal window or menu can be
// answered.
template <class Record>
void watch(const std::shared_ptr<Record> &record, int timeoutMs, std::function<QWidget *()> find,
           std::function<void(QWidget *)> act)
{
    auto *self = new Watcher;
    self->clock.start();
    self->timeoutMs = timeoutMs;
    // The lambda below keeps the record alive for the answer; the weak count
    // tells whether the test still holds it.
    std::weak_ptr<Record> weak = record;
    self->released = [weak] { return weak.use_count() <= 1; };
    std::list<Watcher *> &waiting = waitingOf<Record>();
    waiting.push_back(self);
    auto *timer = new QTimer(qApp);
    auto finish = [timer, self] {
        timer->stop();
        timer->deleteLater();
        waitingOf<Record>().remove(self);
        delete self;
    };
    QObject::connect(timer, &QTimer::timeout, [record, self, find, act, finish] {
        if (self->stopped) {
            finish();
            return;
        }
        std::list<Watcher *> &waiting = waitingOf<Record>();
        const bool late = self->clock.elapsed() > self->timeoutMs;
        const bool newer = waiting.back() != self;
        if (late && (self->released() || newer)) {
            finish();
            return;
        }
        if (waiting.front() != self)
            return;
        QWidget *shown = find();
        if (!shown)
            return;
        // Stopped before answering: the answer may run an event loop of its
        // own, in which this watcher must not answer a second time.
        finish();
        act(shown);
    });
    timer->start(10);
}

} // namespace

void stopAnswering()
{
    // Out of the queue at once, so a newer answer has its turn; each stops at
    // its next poll.
    for (std::list<Watcher *> *waiting : {&waitingOf<SeenModal>(), &waitingOf<SeenMenu>()}) {
        for (Watcher *w : *waiting)
            w->stopped = true;
        waiting->clear();
    }
}

namespace {

// A program that runs several tests in one process starts each with no
// answer of the one before still waiting.
class StopAnswersAtTestEnd : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &) override { stopAnswering(); }
};

const bool stopAnswersAtTestEnd = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new StopAnswersAtTestEnd);
    return true;
}();

} // namespace

std::shared_ptr<SeenModal> answerNextModal(std::function<void(QWidget *)> answer, int timeoutMs)
{
    auto record = std::make_shared<SeenModal>();
    SeenModal *r = record.get();
    watch(
        record, timeoutMs,
        [] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible())
                return static_cast<QWidget *>(nullptr);
            // A hint or question page is shown, then hidden and run; answering
            // the first showing would leave the run without an answer.
            auto *page = qobject_cast<MessageDialog *>(modal);
            if (page && !page->isRunningPage() &&
                (page->getPage() == MessageDialog::HintPage ||
                 page->getPage() == MessageDialog::QuestionPage))
                return static_cast<QWidget *>(nullptr);
            return modal;
        },
        [r, answer](QWidget *modal) {
            r->seen = true;
            r->className = QString::fromLatin1(modal->metaObject()->className());
            r->title = modal->windowTitle();
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                r->text = box->text();
                r->icon = box->icon();
            } else if (QLabel *label = modal->findChild<QLabel *>(QStringLiteral("sl_info2"))) {
                // The message pages: the label of the page shown.
                QLabel *question = modal->findChild<QLabel *>(QStringLiteral("sl_infoQuestion"));
                r->text = label->isVisibleTo(modal) ? label->text() : question->text();
            }
            answer(modal);
        });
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
    auto record = std::make_shared<SeenMenu>();
    SeenMenu *seen = record.get();
    watch(
        record, timeoutMs,
        []() -> QWidget * { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); },
        [seen, choose](QWidget *shown) {
            auto *menu = static_cast<QMenu *>(shown);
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
    return record;
}

} // namespace guitest
