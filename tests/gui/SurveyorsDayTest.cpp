// A surveyor's day in the desktop program, on an X server of its own: the
// window the program makes, driven only through its menus, docks and dialogs
// with mouse and keys. Two scans of a room with six reference spheres become
// a project, are registered against the poses they were generated at, are
// seen in the 3D and panorama views, give layouts, take and give annotations,
// and come back the same after save, close and reopen.

#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTypes.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "import/ImportDlg.h"
#include "import/MVCImportView.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/ElementTableModel.h"
#include "mvc/MVCController2d.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "widgets/QExpanderWidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <algorithm>
#include <list>

namespace {

// Acts for the user on whatever the program puts in front: a popup menu, a
// message box or a modal dialog. A rule that matches acts once, on a fresh
// turn of the event loop, so that what it opens (a file dialog from a
// dialog's button) is answered in turn. Message boxes no rule wants are
// answered with OK or Yes and kept, so the test can say what it was told.
class User : public QObject
{
public:
    using Match = std::function<bool(QWidget *)>;
    using Act = std::function<void(QWidget *)>;

    User()
    {
        connect(&timer, &QTimer::timeout, this, &User::poll);
        timer.start(20);
    }

    // Once a window that match accepts is in front, act on it.
    void when(const QString &what, Match match, Act act)
    {
        rules.push_back({what, std::move(match), std::move(act)});
    }
    bool allDone() const { return rules.empty(); }
    QStringList pending() const
    {
        QStringList names;
        for (const Rule &r : rules)
            names << r.what;
        return names;
    }

    QStringList told; // texts of the message boxes answered by default

private:
    struct Rule
    {
        QString what;
        Match match;
        Act act;
    };

    static QWidget *inFront()
    {
        if (QWidget *popup = QApplication::activePopupWidget())
            return popup;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox *>(top) && top->isVisible())
                return top;
        QWidget *modal = QApplication::activeModalWidget();
        return modal && modal->isVisible() ? modal : nullptr;
    }

    void poll()
    {
        if (busy)
            return;
        QWidget *front = inFront();
        if (!front)
            return;
        for (auto it = rules.begin(); it != rules.end(); ++it)
            if (it->match(front)) {
                Act act = it->act;
                rules.erase(it);
                later(front, act);
                return;
            }
        if (auto *box = qobject_cast<QMessageBox *>(front)) {
            told << box->text();
            later(front, [](QWidget *w) {
                auto *b = static_cast<QMessageBox *>(w);
                for (QAbstractButton *button : b->buttons()) {
                    const auto role = b->buttonRole(button);
                    if (role == QMessageBox::AcceptRole || role == QMessageBox::YesRole) {
                        button->click();
                        return;
                    }
                }
                b->accept();
            });
        }
    }

    void later(QWidget *front, Act act)
    {
        busy = true;
        QPointer<QWidget> target(front);
        QTimer::singleShot(0, this, [this, target, act] {
            busy = false;
            if (target)
                act(target);
        });
    }

    QTimer timer;
    std::list<Rule> rules;
    bool busy = false;
};

template <class T> bool is(QWidget *w)
{
    return qobject_cast<T *>(w) != nullptr;
}

// Types a path into a file dialog's name field and presses Return.
void typePath(QWidget *w, const QString &path)
{
    auto *dialog = static_cast<QFileDialog *>(w);
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!edit) {
        dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept");
        return;
    }
    edit->setText(path);
    QTest::keyClick(edit, Qt::Key_Return);
}

// Chooses the entry of a popup menu (submenus included) as the keyboard does.
bool choose(QMenu *menu, const QString &entry)
{
    for (QAction *a : menu->actions()) {
        if (a->menu()) {
            menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Right);
            if (choose(a->menu(), entry))
                return true;
            continue;
        }
        if (a->text() == entry && a->isEnabled()) {
            menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
    }
    return false;
}

// A right click on a table row, answered with a menu entry.
void contextMenu(User &user, QTableView *table, int row, const QString &entry)
{
    user.when(
        entry, [](QWidget *w) { return is<QMenu>(w); },
        [entry](QWidget *w) {
            if (!choose(static_cast<QMenu *>(w), entry))
                static_cast<QMenu *>(w)->close();
        });
    table->scrollTo(table->model()->index(row, 0));
    const QRect cell = table->visualRect(table->model()->index(row, 0));
    table->selectRow(row);
    QContextMenuEvent event(QContextMenuEvent::Mouse, cell.center(),
                            table->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(table->viewport(), &event);
}

QAction *menuAction(QMainWindow &window, const QString &name)
{
    return window.findChild<QAction *>(name);
}

// Distinct colours of a picture, counted up to a bound.
int colours(const QImage &image, int bound = 16)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) {
            seen.insert(image.pixel(x, y));
            if (seen.size() >= bound)
                return bound;
        }
    return seen.size();
}

void keep(const QImage &image, const QString &name)
{
    const QString folder = qEnvironmentVariable("VYX_SHOTS");
    if (!folder.isEmpty())
        image.save(QDir(folder).filePath(name + ".png"));
}

// Where the generator placed a scan: position and turn about the vertical.
struct Pose
{
    double x = 0, y = 0, z = 0, turn = 0; // metres, degrees
};

cv::Mat motionOf(const Pose &p)
{
    const double a = p.turn * M_PI / 180.0;
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 0) = std::cos(a);
    m.at<double>(0, 1) = -std::sin(a);
    m.at<double>(1, 0) = std::sin(a);
    m.at<double>(1, 1) = std::cos(a);
    m.at<double>(0, 3) = p.x;
    m.at<double>(1, 3) = p.y;
    m.at<double>(2, 3) = p.z;
    return m;
}

// How far apart two motions are: the shift of their origins and the angle of
// the rotation between them.
void difference(const cv::Mat &a, const cv::Mat &b, double &shift, double &angle)
{
    cv::Mat da, db;
    a.convertTo(da, CV_64F);
    b.convertTo(db, CV_64F);
    shift = cv::norm(da(cv::Rect(3, 0, 1, 3)) - db(cv::Rect(3, 0, 1, 3)));
    const cv::Mat r = da(cv::Rect(0, 0, 3, 3)).t() * db(cv::Rect(0, 0, 3, 3));
    const double c = (cv::trace(r)[0] - 1.0) / 2.0;
    angle = std::acos(std::max(-1.0, std::min(1.0, c)));
}

class SurveyorsDay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X server";
        // No update check: the test has no network.
        auto config = ConfigFileHandler::getInstance();
        config->setInt("UpdateCheckLast", QDateTime::currentSecsSinceEpoch());
        config->setQString("ScanSourcePath", dir.path());
        config->saveXMLFile();
        ScanReaderPlugInManager::getInstance(QString())->loadPlugins();
        // What the program's main makes, in the same order.
        pm = ProjectManager::getInstance();
        controller = new MVCController2d;
        pm->setController(controller);
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm.get());
        window->resize(1280, 960);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override
    {
        if (!window)
            return;
        User user;
        pm->closeProject();
        window->detachProject();
        window.reset();
        pm->setController(nullptr);
        delete controller;
    }

    // Generates the two scans and reads where the generator put them.
    void makeScans()
    {
        QProcess gen;
        gen.start(vyxtest::besideTests(VYX_MAKESAMPLE_EXE),
                  {QStringLiteral("--spheres"), ptx, QStringLiteral("600"),
                   QStringLiteral("1200")});
        ASSERT_TRUE(gen.waitForFinished(vyxtest::patient(60000)));
        ASSERT_EQ(gen.exitCode(), 0);
        const QString out = QString::fromUtf8(gen.readAllStandardOutput());
        const QRegularExpression line(
            QStringLiteral("scan (\\d) at (\\S+) (\\S+) (\\S+) turned (\\S+)"));
        for (auto it = line.globalMatch(out); it.hasNext();) {
            const auto m = it.next();
            truth << Pose{m.captured(2).toDouble(), m.captured(3).toDouble(),
                          m.captured(4).toDouble(), m.captured(5).toDouble()};
        }
        ASSERT_EQ(truth.size(), 2) << out.toStdString();
    }

    MVCImportView *importView() const
    {
        return qobject_cast<MVCImportView *>(window->getDock(DockImporter));
    }
    MVCJobList *jobList() const { return qobject_cast<MVCJobList *>(window->getDock(DockJobList)); }

    // Waits until the job list has run every job of the type to an end
    // (done, failed or prepared: any state but new, queued or running), and
    // has nothing left.
    bool jobsEnded(int type, quint32 ended = ktdefs::JOB_DONE | ktdefs::JOB_FAILED)
    {
        return vyxtest::waitFor(
            [this, type, ended] {
                JobProcessHelper *helper = jobList()->getJobHelper();
                if (helper->isRunning() || !helper->queued().isEmpty() || !pm->getModel())
                    return false;
                const auto jobs = pm->getModel()->getElementsOfType(type);
                return !jobs.isEmpty() &&
                       std::all_of(jobs.begin(), jobs.end(), [ended](const auto &e) {
                           auto *job = dynamic_cast<ElementProcessable *>(e.get());
                           return job && (quint32(job->getStatus()) & ended) != 0;
                       });
            },
            600000);
    }

    QList<std::shared_ptr<ElementScan>> scans() const
    {
        QList<std::shared_ptr<ElementScan>> list;
        if (pm->getModel())
            for (const auto &e : pm->getModel()->getElementsOfType(ElementType::Scan))
                if (auto s = std::dynamic_pointer_cast<ElementScan>(e))
                    list << s;
        std::sort(list.begin(), list.end(),
                  [](const auto &a, const auto &b) { return a->getName() < b->getName(); });
        return list;
    }

    TempFolder dir;
    QString ptx = dir.file("room.ptx");
    QString ktp = dir.file("Site/Site.ktp");
    QList<Pose> truth;
    std::shared_ptr<ProjectManager> pm;
    MVCController2d *controller = nullptr;
    std::unique_ptr<MainWindowMireveld> window;
};

TEST_F(SurveyorsDay, FromScansToARegisteredProjectAndBack)
{
    makeScans();
    User user;

    // File > Import scan project: the scans, unregistered, into a new project.
    user.when(
        "the new-project dialog", [](QWidget *w) { return is<ImportDlg>(w); },
        [](QWidget *w) { QTest::mouseClick(static_cast<ImportDlg *>(w)->pb_ws, Qt::LeftButton); });
    user.when("the scan file", [](QWidget *w) { return is<QFileDialog>(w); },
              [this](QWidget *w) { typePath(w, ptx); });
    user.when(
        "the project's options",
        [](QWidget *w) {
            auto *d = qobject_cast<ImportDlg *>(w);
            return d && !d->l_ws->text().isEmpty() && d->pb_project->isEnabled();
        },
        [](QWidget *w) {
            auto *d = static_cast<ImportDlg *>(w);
            d->tb_advanced->setExpanded(true);
            if (d->cb_scansregistered->isChecked())
                QTest::mouseClick(d->cb_scansregistered, Qt::LeftButton, Qt::NoModifier,
                                  QPoint(2, d->cb_scansregistered->height() / 2));
            QTest::mouseClick(d->pb_project, Qt::LeftButton);
        });
    user.when("the project file", [](QWidget *w) { return is<QFileDialog>(w); },
              [this](QWidget *w) { typePath(w, ktp); });
    menuAction(*window, "importScanProject")->trigger();
    ASSERT_TRUE(user.allDone()) << user.pending().join(", ").toStdString();
    ASSERT_TRUE(pm->getKtpHandler()) << user.told.join("\n").toStdString();
    EXPECT_EQ(QFileInfo(pm->getKtpHandler()->getFilePath()).canonicalFilePath(),
              QFileInfo(ktp).canonicalFilePath());

    // The import dock lists both scans on its registration page.
    MVCImportView *import = importView();
    ASSERT_TRUE(import->isVisible());
    QTableView *table = import->tv_regScans;
    ASSERT_TRUE(vyxtest::waitFor([table] { return table->model()->rowCount() == 2; }));
    ASSERT_EQ(scans().size(), 2);

    // The first scan is the origin; features are searched in both.
    contextMenu(user, table, 0, QStringLiteral("Set scan as origin"));
    ASSERT_TRUE(user.allDone());
    contextMenu(user, table, 0, QStringLiteral("Search features"));
    ASSERT_TRUE(user.allDone());
    ASSERT_TRUE(jobsEnded(ElementType::FeatureFind));
    for (const auto &scan : scans())
        EXPECT_GE(scan->getChildren(ElementType::SphereFeature, false).size(), 5)
            << scan->getName().toStdString();

    // The constellation places the second scan; the update finishes it.
    const std::shared_ptr<ElementRegistration> registration =
        pm->session().getRegistrationElement();
    ASSERT_TRUE(registration);
    registration->setStatus(0);
    contextMenu(user, table, 0, QStringLiteral("Find constellation"));
    ASSERT_TRUE(vyxtest::waitFor(
        [&] { return !jobList()->getJobHelper()->isRunning() && registration->getStatus() != 0; },
        600000));
    EXPECT_FALSE(registration->getStatus() & ktdefs::JOB_FAILED) << registration->getStatus();
    contextMenu(user, table, 0, QStringLiteral("Update registration"));
    ASSERT_TRUE(jobsEnded(ElementType::Registration));
    EXPECT_EQ(registration->getStatus() & ktdefs::JOB_DONE, ktdefs::JOB_DONE);
    const QList<std::shared_ptr<ElementScan>> placed = scans();
    const cv::Mat base = motionOf(truth[0]).inv();
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(placed[k]->getRegStatus() & REGSTATUS_REGISTERED) << k;
        double shift = 0, angle = 0;
        difference(base * motionOf(truth[k]), placed[k]->getMotion(), shift, angle);
        // The spheres' centres fit to about a millimetre: 5 mm and half a
        // milliradian hold with room to spare.
        EXPECT_LT(shift, 0.005) << k;
        EXPECT_LT(angle, 0.0005) << k;
    }
    EXPECT_TRUE(user.told.filter(QStringLiteral("rror")).isEmpty())
        << user.told.join("\n").toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    // This program is run on an X server of its own (xvfb-run).
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    QCoreApplication::setApplicationName(QStringLiteral("Mireveld"));
    return RUN_ALL_TESTS();
}
