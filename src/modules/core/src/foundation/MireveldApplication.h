#pragma once

#include <QApplication>
#include <QString>

#include <mutex>

// The one application object of every program built from the product's
// libraries. It carries the identity of the edition being run and gives the
// temporary data folder, the main-thread check and the start-up reports.
class MireveldApplication : public QApplication
{
    Q_OBJECT

public:
    // edition: 0 main edition, 1 scene-apps edition, 2 Velmora edition.
    MireveldApplication(int &argc, char **argv, int edition);
    ~MireveldApplication() override;

    // The application object, or null when the process runs another kind.
    static MireveldApplication *instance();

    QString getTmpPath();
    // A folder inside the temporary data folder: the named one, or a fresh
    // one named by the time of day when name is empty. Empty when no folder
    // could be made.
    QString createTmp(const QString &name);
    // Removes the folders createTmp made in this process that are empty
    // now; folders still holding files are kept.
    void removeEmptyTmpFolders();
    bool checkMainThread();
    void printEnv();
    void printExitCodes(int code);

    bool notify(QObject *receiver, QEvent *event) override;

    int edition = 0;
    QString appDir;
    double version = 3.0;
    double revision = 0.0;
    QString settingsSubPath;
    QString tmpFolderName;
    QString webAddress;
    QString installerUrl;
    QString linksUrl;
    QString shortcutsFile;
    QString supportEmail;
    QString supportPhone;
    Qt::HANDLE mainThreadId = nullptr;
    // Serialises createTmp. A std::mutex, so ThreadSanitizer sees it.
    std::mutex tmpMutex;
    // The folders createTmp made, under tmpMutex.
    QStringList createdTmp;
};
