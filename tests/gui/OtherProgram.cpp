/*
 * Starts the test executable a second time as a child process and also plays that child's part.
 * start passes a marker argument, the project path, the scan's name and the change as a number; in
 * the child, isAsked recognises the marker and run reads the rest back by position. run applies
 * the change in a real main window, triggers save and quit, and prints each message it was shown
 * behind a fixed prefix. start keeps only the lines with that prefix and adds the exit code, so
 * argument order and prefix have to match on both sides.
 */
#include "OtherProgram.h"

#include "MainWindowFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTypes.h"
#include "elements/Elements.h"
#include "foundation/MireveldApplication.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "project/ProjectSession.h"

#include <QAction>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>

#include <opencv2/core.hpp>

#include <cmath>

namespace otherprogram {

namespace {

const char *const kFlag = "--other-program";
const QString kTold = QStringLiteral("told: ");

void change(ProjectSession &session, const std::shared_ptr<ElementScan> &scan, Change what)
{
    MVCModelBase *model = session.getModel();
    switch (what) {
    case Change::Remove: {
        const qint64 id = scan->getScanID();
        session.getVYXx()->removeScan(id, true);
        session.forgetScanInJobs(id);
        model->removeElement(scan, nullptr, true);
        // Returns instead of breaking: the addElement after the switch would hand the removed scan
        // back to the model.
        return;
    }
    case Change::Disable:
        scan->setRegStatus(scan->getRegStatus() | REGSTATUS_DISABLED);
        break;
    case Change::Move: {
        // at<double> reads raw memory, so the matrix must be CV_64F first. The conversion is also
        // a copy, hence the setMotion afterwards.
        cv::Mat motion;
        scan->getMotion().convertTo(motion, CV_64F);
        motion.at<double>(0, 3) += 2.0;
        scan->setMotion(motion);
        break;
    }
    case Change::Upright:
        scan->setUpright(!scan->isUpright());
        break;
    case Change::Cluster:
        session.getRegistrationElement()->addScanToCluster(QString::fromLatin1(kCluster), scan);
        break;
    case Change::Registration: {
        const std::shared_ptr<ElementRegistration> registration = session.getRegistrationElement();
        registration->setWeakAngle(registration->getWeakAngle() + M_PI / 180.0);
        break;
    }
    }
    model->addElement(scan, false);
}

} // namespace

bool isAsked(int argc, char **argv)
{
    return argc > 1 && qstrcmp(argv[1], kFlag) == 0;
}

int run(int argc, char **argv)
{
    MireveldApplication application(argc, argv, 0);
    // Program, marker, path, scan name and change make five entries, so argv[4] exists from here
    // on.
    if (argc < 5)
        return 2;
    const QString ktp = QString::fromLocal8Bit(argv[2]);
    const QString scanName = QString::fromLocal8Bit(argv[3]);
    ScanReaderPlugInManager::getInstance(QString())->loadPlugins();
    const std::shared_ptr<ProjectManager> pm = ProjectManager::getInstance();
    auto controller = std::make_unique<MVCControllerBase>();
    pm->setController(controller.get());
    int result = 0;
    // Lives outside the block because the collected answers end with it, together with the window.
    QStringList told;
    {
        MainWindowMireveld window;
        window.attachProject(pm.get());
        window.show();
        mainwindowtest::ModalAnswers answers;
        if (!window.openKtpProject(ktp, true))
            result = 3;
        std::shared_ptr<ElementScan> scan;
        if (!result)
            for (const auto &e : pm->getModel()->getElementsOfType(ElementType::Scan))
                if (e->getName() == scanName)
                    scan = std::dynamic_pointer_cast<ElementScan>(e);
        if (!result && !scan)
            result = 4;
        if (scan) {
            change(pm->session(), scan, Change(QByteArray(argv[4]).toInt()));
            window.getMenuAction("save")->trigger();
        }
        // Runs after a failure too; the first error code is kept.
        window.getMenuAction("quit")->trigger();
        if (pm->getKtpHandler() && !result)
            result = 5;
        told = answers.texts;
        window.detachProject();
    }
    pm->setController(nullptr);
    QTextStream out(stdout);
    // A message has to stay on one line, since start splits the output at line breaks.
    for (const QString &text : std::as_const(told))
        out << kTold << QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')) << "\n";
    out.flush();
    return result;
}

Result start(const QString &ktp, const QString &scanName, Change change)
{
    QProcess other;
    other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    other.start(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                {QString::fromLatin1(kFlag), ktp, scanName, QString::number(int(change))});
    Result result;
    // Bounds far beyond any run, so that a fault fails instead of hanging.
    if (!other.waitForStarted(60000) || !other.waitForFinished(600000)) {
        // The early return leaves exitCode at -1 and told empty, which no successful run gives.
        other.kill();
        other.waitForFinished();
        return result;
    }
    // exitCode() means nothing after a crash, so a crash counts as -1.
    result.exitCode = other.exitStatus() == QProcess::NormalExit ? other.exitCode() : -1;
    for (const QString &line :
         QString::fromLocal8Bit(other.readAllStandardOutput()).split(QLatin1Char('\n')))
        if (line.startsWith(kTold))
            result.told << line.mid(kTold.size());
    return result;
}

} // namespace otherprogram
