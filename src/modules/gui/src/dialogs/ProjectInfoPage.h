#pragma once

#include <QDockWidget>

class ProjectSession;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

// The dock that describes the open project (name, kind, path, scans and
// points) and the machine (threads, free memory, free disk of the project's
// folder), and renames the project.
class ProjectInfoPage : public QDockWidget
{
    Q_OBJECT

public:
    // Describes session's project; without one only the machine.
    explicit ProjectInfoPage(ProjectSession *session, QWidget *parent = nullptr);
    ~ProjectInfoPage() override;

    // The figures of the machine come in on this timer's ticks.
    QTimer *getRefreshSource() const { return refresh; }
    QLineEdit *getNameEdit() const { return nameEdit; }
    QPushButton *getRenameButton() const { return renameButton; }
    // The value shown in a field, by its object name.
    QString fieldText(const QString &name) const;

public slots:
    void reset();
    void onConnect();

private:
    ProjectSession *const session_;
    QTimer *refresh = nullptr;
    QLineEdit *nameEdit = nullptr;
    QPushButton *renameButton = nullptr;
    QLabel *typeLabel = nullptr;
    QLineEdit *pathEdit = nullptr;
    QLabel *scanCount = nullptr;
    QLabel *scanKind = nullptr;
    QLabel *pointCount = nullptr;
    QLabel *reflection = nullptr;
    QLabel *colour = nullptr;
    QLabel *inclinometer = nullptr;
    QLabel *threads = nullptr;
    QLabel *freeMemory = nullptr;
    QLabel *freeDisk = nullptr;
};
