#include "GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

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

} // namespace guitest
