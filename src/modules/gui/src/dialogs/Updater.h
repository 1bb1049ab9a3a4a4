#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QStateMachine>
#include <QString>

#include <memory>

class NetworkDownloader;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QWidget;

// The update dialog: finds out whether the vendor publishes a newer release,
// downloads its archive, checks it against the package list and unpacks it
// into a fresh private folder that is then opened for the user. Nothing that
// was downloaded is ever run. It also edits the proxy settings of every
// transfer, the weekly check, and starts the remote-support program.
class Updater : public QDialog
{
    Q_OBJECT

public:
    Updater(bool interactive, QWidget *parent = nullptr);
    ~Updater() override;

    // Starts the support program of the "SupportToolPath" setting, ending
    // the user's own running instances of it first when the user agrees.
    bool startSupport();
    // Unpacks the downloaded archive and hands its folder to the user.
    void installMireveld();
    bool saveToDisk(const QString &path, QByteArray &data);

    // The user's own processes whose program is the file at path.
    static QList<int> ownProcessesOf(const QString &path);

public slots:
    void startCheck();
    void onStateEntered();
    void updateDataReadProgress(qint64 bytesRead, qint64 totalBytes);
    void onButton();

signals:
    void downloadSuccess();
    void downloadFailed();
    void upToDateVersion();
    void newVersion();

protected:
    // Ends the application once the update is in the user's hands: the
    // installer replaces the program. Replaceable so tests can see it.
    virtual void endApplication();

private:
    void buildForm();
    void checkPackages();
    // The package list could not be had or read.
    void checkFailed();
    void download();
    static QString supportProgramPath();

    std::shared_ptr<NetworkDownloader> downloadWorker;
    QStateMachine machine;
    bool interactive = false;
    QString downloadUrl;
    QByteArray downloadSha256;
    QString zipPath;
    qint64 downloadSize = 0;

    QGroupBox *groupBox = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *sl_info = nullptr;
    QCheckBox *cb_weeklycheck = nullptr;
    QPushButton *b_continue = nullptr;
    QPushButton *b_close = nullptr;
    QPushButton *pb_changelog = nullptr;
    QGroupBox *groupBox_2 = nullptr;
    QRadioButton *rb_noproxy = nullptr;
    QRadioButton *rb_sysproxy = nullptr;
    QRadioButton *rb_manproxy = nullptr;
    QWidget *w_proxy = nullptr;
    QLineEdit *le_httpproxy = nullptr;
    QSpinBox *sp_httpproxyport = nullptr;
};
