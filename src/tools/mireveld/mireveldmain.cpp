// The desktop application: application object, settings, controller,
// project manager and main window. Exit code 11 asks for a fresh start,
// which replaces this process with a new run of the program.

#include "ScanReaderPlugInManager.h"
#include "VYXx.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCController2d.h"
#include "project/ProjectManager.h"

#include <QDebug>
#include <QFileInfo>
#include <QLocale>
#include <QTimer>

#include <unistd.h>

#include <vector>

namespace {

int run(int argc, char *argv[])
{
    // A desktop program: it needs the display, not a headless platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    MireveldApplication app(argc, argv, 0);
    QCoreApplication::setApplicationName(QStringLiteral("Mireveld"));
    QCoreApplication::setApplicationVersion(
        QStringLiteral("%1.%2").arg(app.version, 0, 'f', 1).arg(app.revision, 0, 'g'));
    vyx::setCreatingProgram(app.applicationName(), app.version, app.revision);
    app.setQuitOnLastWindowClosed(false);
    ConfigFileHandler::getInstance();
    // Scans are read through the reader plug-ins beside the program.
    ScanReaderPlugInManager::getInstance(QString())->loadPlugins();

    std::shared_ptr<ProjectManager> pm = ProjectManager::getInstance();
    auto *controller = new MVCController2d;
    pm->setController(controller);
    int code = 0;
    {
        MainWindowMireveld window;
        window.attachProject(pm.get());
        window.resize(1280, 800);
        window.show();
        // A project named on the command line opens once the window is up.
        const QStringList args = QCoreApplication::arguments().mid(1);
        if (!args.isEmpty() && args.first().endsWith(QStringLiteral(".ktp")))
            QTimer::singleShot(0, &window,
                               [&window, path = QFileInfo(args.first()).absoluteFilePath()] {
                                   window.openKtpProject(path, true);
                               });
        QTimer::singleShot(0, &window, [&window] {
            // The imperial units are offered where the system measures so.
            if (QLocale::system().measurementSystem() != QLocale::MetricSystem)
                window.onUnits2Imperial();
            window.onUpdateCheck();
        });
        code = app.exec();
        pm->closeProject();
        window.detachProject();
    }
    pm->setController(nullptr);
    delete controller;
    ScanReaderPlugInManager::getInstance(QString())->unloadPlugins();
    app.printExitCodes(code);
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<char *> original(argv, argv + argc);
    original.push_back(nullptr);
    const int code = run(argc, argv);
    if (code == MainWindow::kRestartExitCode) {
        execv("/proc/self/exe", original.data());
        qWarning() << "cannot restart the application";
    }
    return code;
}
