#pragma once

// Projects for the main-window tests, made by the converter program from
// the sample scan, and a helper that answers every message box.

#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

class ElementBaseSection;
class MainWindowMireveld;
class ProjectManager;

namespace mainwindowtest {

std::shared_ptr<ProjectManager> pm();

// Answers every modal window while it lives, with the first of the given
// button texts that the window shows, and keeps what each one said.
class ModalAnswers
{
public:
    explicit ModalAnswers(QStringList buttons = {"Yes", "OK"});
    QStringList texts;

private:
    void poll();
    QStringList buttons;
    QTimer timer;
};

bool anyContains(const QStringList &texts, const QString &part);

// The resident memory of the process in KiB, as the system shows it; -1
// when it cannot be read.
qint64 residentKiB();

// Renders a section job with the layout task, as the job list would.
void runJob(const std::shared_ptr<ElementBaseSection> &job);

// The converter's project of the two-scan sample (unregistered), and the
// same project registered with its standard views rendered by the layout
// task. Made once per program; tests copy them.
struct Fixtures
{
    QString raw;
    QString registered;
};
const Fixtures &fixtures();

// A main window made for every test and attached to the program's project
// manager (its controller made once). TearDown closes what the test left
// open, answering every message, and lets the window go; a test that closes
// in its own way does so first.
class AttachedWindow : public ::testing::Test
{
protected:
    ~AttachedWindow() override;
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<MainWindowMireveld> window;
};

} // namespace mainwindowtest
