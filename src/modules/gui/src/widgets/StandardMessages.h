#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QVariant>
#include <QVector>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

// The one dialog of all progress, hint and question pages: a stack of four
// pages, kept hidden between messages.
class MessageDialog : public QDialog
{
    Q_OBJECT

public:
    enum Page : int
    {
        ProgressPage = 0,
        HintPage = 1,
        AbortPage = 2,
        QuestionPage = 3
    };

    explicit MessageDialog(QWidget *parent = nullptr);
    ~MessageDialog() override;

    QProgressBar *progressBar() const { return progress1; }
    // Maximum and value in units of one step; the bar counts hundredths.
    void setProgress(QString format, float value, float maximum);
    bool wasClosed() const { return closedByUser; }

    void setPage(int page);
    int getPage() const { return currentPage; }
    void setLabelText(const QString &text);
    QString labelText() const;
    void setGroupTitle(const QString &title);
    QString groupTitle() const;
    void setProgressBusy(bool determinate);
    void setHintCode(int code) { hintCode = code; }
    int getHintCode() const { return hintCode; }
    // The modal run of the current page; show false answers Yes at once.
    int runPage(bool show, const QString &text);
    // A hint or question page is first shown without blocking, then run;
    // only the run takes the user's answer.
    bool isRunningPage() const { return runningPage; }

public slots:
    void onButton();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildForm();

    int hintCode = 0;
    int currentPage = 0;
    bool closedByUser = false;
    bool runningPage = false;

    QStackedWidget *stack = nullptr;
    QGroupBox *gb1 = nullptr, *gb2 = nullptr, *gb3 = nullptr, *gbQuestion = nullptr;
    QProgressBar *progress1 = nullptr, *bar3 = nullptr;
    QCheckBox *cbShow1 = nullptr, *cbShow2 = nullptr, *cbAsk = nullptr;
    QLabel *info1 = nullptr, *info2 = nullptr, *info3 = nullptr, *infoQuestion = nullptr;
    QPushButton *ok1 = nullptr, *ok2 = nullptr, *abort = nullptr, *yes = nullptr, *no = nullptr;
};

// Every numbered message of the user interface: message boxes, progress
// pages, hints and questions. Callers pass the code, never words.
class StandardMessages : public QObject
{
    Q_OBJECT

public:
    static std::shared_ptr<StandardMessages> getInstance();
    ~StandardMessages() override;

    std::shared_ptr<MessageDialog> getMessageDialog() const { return dialog; }

    // What a code shows and says, without showing it: for tests and logs.
    struct Composed
    {
        enum Kind : int
        {
            Critical,
            Information,
            Warning,
            Hint,
            Question,
            Progress,
            Default
        };
        Kind kind = Default;
        int bit = 0;
        QString title;
        QString text;
        bool busy = false;
        bool groupTitle = false;
    };
    static Composed compose(int code, const QVector<QVariant> &varargs);
    // The error-code link line put in front of most box texts.
    static QString linkLine(int code);

public slots:
    void showMessage(int code, QWidget *parent, QVector<QVariant> varargs);
    void showMessage(int code, QWidget *parent);
    void showMessage(int code);
    int finalize(int code);

private:
    StandardMessages();

    std::shared_ptr<MessageDialog> dialog;
};

// Shows a message for the life of a block and finalizes it at the end;
// shows nothing when another page is visible already.
class StandardMessagesHelper
{
public:
    explicit StandardMessagesHelper(int code, QWidget *parent = nullptr);
    ~StandardMessagesHelper();
    StandardMessagesHelper(const StandardMessagesHelper &) = delete;
    StandardMessagesHelper &operator=(const StandardMessagesHelper &) = delete;

private:
    int code = 0;
};

// Confirmations that are always asked, by question code.
class QuestionMessage : public QObject
{
    Q_OBJECT

public:
    static int question(int code, QWidget *parent,
                        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                        QVector<QVariant> args = QVector<QVariant>());
    // The text of a question code; empty for a code the table does not list.
    static QString questionText(int code, const QVector<QVariant> &args);
};
