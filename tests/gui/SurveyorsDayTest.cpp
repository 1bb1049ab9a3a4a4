// A surveyor's day in the desktop program, on an X server of its own: the
// window the program makes, driven only through its menus, docks and dialogs
// with mouse and keys. Two scans of a room with seven reference spheres become
// a project, are registered against the poses they were generated at, are
// seen in the 3D and panorama views, give layouts, take and give annotations,
// and come back the same after save, close and reopen; a second program on
// the same project keeps what each of the two saves, and a save refused for
// its change is left by reading the project again.

#include "CloudLODTask.h"
#include "DxfProbe.h"
#include "GuiTestSupport.h"
#include "OtherProgram.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "dialogs/AnnotationImportDlg.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTypes.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "import/ImportDlg.h"
#include "import/MVCImportView.h"
#include "jobs/ElementSettingsTree.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobEditorDock.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "matrix/matrixIO.h"
#include "mvc/ElementTableModel.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCController2d.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "views/QClusterTreeView.h"
#include "views/QVisibilityEditor.h"
#include "widgets/QExpanderWidget.h"
#include "widgets/StandardMessages.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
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
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <list>
#include <memory>

namespace {

// Acts for the user on whatever the program puts in front: a popup menu, a
// message box or a modal dialog. The next step, once it matches, acts once, on a fresh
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

    // Once the steps before are taken and a window that match accepts is in
    // front, act on it.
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
        // The steps are taken in the order given, as a user works through a
        // dialog: a later step never jumps ahead of an earlier one.
        if (!rules.empty() && rules.front().match(front)) {
            Act act = rules.front().act;
            rules.pop_front();
            later(front, act);
            return;
        }
        // The program's numbered hints and questions, once they wait for an
        // answer.
        auto *page = qobject_cast<MessageDialog *>(front);
        if (page && page->isRunningPage() &&
            (page->getPage() == MessageDialog::HintPage ||
             page->getPage() == MessageDialog::QuestionPage)) {
            told << page->labelText();
            later(front, [](QWidget *w) {
                for (QPushButton *b : w->findChildren<QPushButton *>()) {
                    const QString text = b->text().remove(QLatin1Char('&'));
                    if (b->isVisibleTo(w) &&
                        (text == QLatin1String("OK") || text == QLatin1String("Ok") ||
                         text == QLatin1String("Yes"))) {
                        b->click();
                        return;
                    }
                }
            });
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

// A right click on a cell of a list or table, with the menu that pops up
// answered by the entry given; true when the entry was there to choose.
bool rightClick(QAbstractItemView *view, const QRect &cell, const QString &entry)
{
    const std::shared_ptr<guitest::SeenMenu> menu = guitest::answerNextMenu(entry);
    QContextMenuEvent event(QContextMenuEvent::Mouse, cell.center(),
                            view->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(view->viewport(), &event);
    return menu->seen && menu->enabled.contains(entry);
}

// A right click on a table row, answered with a menu entry.
bool contextMenu(QTableView *table, int row, const QString &entry)
{
    table->scrollTo(table->model()->index(row, 0));
    table->selectRow(row);
    return rightClick(table, table->visualRect(table->model()->index(row, 0)), entry);
}

// The row of a table that shows the text in one of its columns.
int rowOf(QTableView *table, const QString &text)
{
    const QAbstractItemModel *model = table->model();
    for (int r = 0; r < model->rowCount(); ++r)
        for (int c = 0; c < model->columnCount(); ++c)
            if (model->index(r, c).data().toString() == text)
                return r;
    return -1;
}

QAction *menuAction(QMainWindow &window, const QString &name)
{
    return window.findChild<QAction *>(name);
}

// "type x count" for each type, for a readable difference.
std::string countsText(const QMap<int, int> &counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << QStringLiteral("%1 x %2").arg(it.key()).arg(it.value());
    return parts.join(QStringLiteral(", ")).toStdString();
}

// The share of the picture's middle that is not its most common colour: what
// a view drew over its background.
double drawnShare(const QImage &image)
{
    QHash<QRgb, int> counts;
    const QRect middle(image.width() / 5, image.height() / 5, image.width() * 3 / 5,
                       image.height() * 3 / 5);
    int all = 0;
    for (int y = middle.top(); y < middle.bottom(); y += 2)
        for (int x = middle.left(); x < middle.right(); x += 2, ++all)
            ++counts[image.pixel(x, y)];
    int most = 0;
    for (int n : qAsConst(counts))
        most = std::max(most, n);
    return all ? 1.0 - double(most) / all : 0;
}

// Pixels clearly redder than blue.
int warmPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += qRed(p) > qBlue(p) + 20;
        }
    return n;
}

// What the screen shows of a sub-window, once it is the one in front and
// maximised, as a user looks at it.
QImage inFront(QMdiArea *area, QMdiSubWindow *sub)
{
    area->setActiveSubWindow(sub);
    sub->showMaximized();
    QCoreApplication::processEvents();
    const QRect r(sub->mapToGlobal(QPoint(0, 0)), sub->size());
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
        .toImage();
}

// Counts the warnings of keys that more than one action claims, while it
// lives; every other message goes on as before.
class ShortcutClashes
{
public:
    ShortcutClashes()
    {
        seen = 0;
        previous = qInstallMessageHandler(&ShortcutClashes::handle);
    }
    ~ShortcutClashes() { qInstallMessageHandler(previous); }
    int count() const { return seen; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (text.contains(QLatin1String("Ambiguous shortcut")))
            ++seen;
        if (previous)
            previous(type, context, text);
    }
    static inline QtMessageHandler previous = nullptr;
    static inline int seen = 0;
};

// How a sub-window stands, for a failure message.
std::string describe(QMdiArea *area, QMdiSubWindow *sub)
{
    if (!sub)
        return "no window";
    const QList<QMdiSubWindow *> stacked = area->subWindowList(QMdiArea::StackingOrder);
    return QStringLiteral("'%1' visible %2, view visible %3, minimised %4, maximised %5, "
                          "active %6, on top %7 ('%8'), mode %9")
        .arg(sub->windowTitle())
        .arg(sub->isVisible())
        .arg(sub->widget() && sub->widget()->isVisible())
        .arg(sub->isMinimized())
        .arg(sub->isMaximized())
        .arg(area->activeSubWindow() == sub)
        .arg(!stacked.isEmpty() && stacked.last() == sub)
        .arg(stacked.isEmpty() ? QString() : stacked.last()->windowTitle())
        .arg(int(area->viewMode()))
        .toStdString();
}

// The sub-window's title-bar button, found as the window's style lays it out.
QPoint titleButton(QMdiSubWindow *sub, QStyle::SubControl control)
{
    QStyleOptionTitleBar opt;
    opt.initFrom(sub);
    opt.subControls = QStyle::SC_All;
    opt.titleBarFlags = sub->windowFlags();
    opt.titleBarState = int(sub->windowState());
    opt.text = sub->windowTitle();
    opt.icon = sub->windowIcon();
    const int border = 4;
    const int height = sub->style()->pixelMetric(QStyle::PM_TitleBarHeight, &opt, sub);
    opt.rect = QRect(border, border, sub->width() - 2 * border, height);
    return sub->style()->subControlRect(QStyle::CC_TitleBar, &opt, control, sub).center();
}

// A click on the sub-window's close button: the pointer comes over it, is
// pressed and let go there.
void clickClose(QMdiSubWindow *sub)
{
    const QPoint at = titleButton(sub, QStyle::SC_TitleBarCloseButton);
    QMouseEvent move(QEvent::MouseMove, at, sub->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(sub, &move);
    QTest::mousePress(sub, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(sub, Qt::LeftButton, Qt::NoModifier, at);
}

// The visible sub-window whose view is of the class named.
QMdiSubWindow *subWindowOf(QMdiArea *area, const char *className)
{
    for (QMdiSubWindow *sub : area->subWindowList())
        if (sub->widget() && sub->widget()->inherits(className) && sub->isVisible())
            return sub;
    return nullptr;
}

// The window the user sees in front: the active one, on top of the others.
bool isInFront(QMdiArea *area, QMdiSubWindow *sub)
{
    const QList<QMdiSubWindow *> stacked = area->subWindowList(QMdiArea::StackingOrder);
    return sub && sub->isVisible() && sub->widget() && sub->widget()->isVisible() &&
           !sub->isMinimized() && area->activeSubWindow() == sub && !stacked.isEmpty() &&
           stacked.last() == sub;
}

// The settings row whose path of names is given ("Process/color").
QTreeWidgetItem *settingsRow(ElementSettingsTree *tree, const QString &path)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        QStringList names;
        for (QTreeWidgetItem *i = *it; i; i = i->parent())
            names.prepend(i->text(0));
        if (names.join(QLatin1Char('/')) == path)
            return *it;
    }
    return nullptr;
}

// Types the value into the settings row as a user does: its editor, the
// text, Return.
bool typeSetting(ElementSettingsTree *tree, const QString &path, const QString &value)
{
    QTreeWidgetItem *item = settingsRow(tree, path);
    if (!item || !(item->flags() & Qt::ItemIsEditable))
        return false;
    tree->editItem(item, 1);
    QLineEdit *editor = nullptr;
    for (QLineEdit *e : tree->viewport()->findChildren<QLineEdit *>())
        if (e->isVisible())
            editor = e;
    if (!editor)
        return false;
    editor->selectAll();
    QTest::keyClicks(editor, value);
    QTest::keyClick(editor, Qt::Key_Return);
    return vyxtest::waitFor([&] { return item->text(1) == value; });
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
        gen.start(
            vyxtest::besideTests(VYX_MAKESAMPLE_EXE),
            {QStringLiteral("--spheres"), ptx, QStringLiteral("600"), QStringLiteral("1200")});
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

    // Waits until the job list's runner has nothing left to run, then lets
    // the list take in what the runner announced before it ended.
    bool runnerIdle()
    {
        const bool idle = vyxtest::waitFor(
            [this] {
                JobProcessHelper *helper = jobList()->getJobHelper();
                return !helper->isRunning() && helper->queued().isEmpty();
            },
            patientLimit);
        for (int k = 0; k < 3; ++k) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        return idle;
    }

    // How many elements of each type the project holds.
    QMap<int, int> typeCounts() const
    {
        QMap<int, int> counts;
        QSet<const Element *> seen;
        for (const auto &e : pm->getModel()->getAllElements(true))
            if (!seen.contains(e.get())) {
                seen.insert(e.get());
                ++counts[e->getType()];
            }
        return counts;
    }

    // The status of every job of the type in the project.
    QList<quint32> statesOf(int type) const
    {
        QList<quint32> list;
        if (pm->getModel())
            for (const auto &e : pm->getModel()->getElementsOfType(type))
                if (auto *job = dynamic_cast<ElementProcessable *>(e.get()))
                    list << quint32(job->getStatus());
        return list;
    }

    // Waits until count jobs of the type are done or have failed.
    bool jobsEnded(int type, int count)
    {
        const auto ended = [this, type, count] {
            const QList<quint32> list = statesOf(type);
            return list.size() == count && std::all_of(list.begin(), list.end(), [](quint32 s) {
                       return (s & (ktdefs::JOB_DONE | ktdefs::JOB_FAILED)) != 0;
                   });
        };
        const bool done = vyxtest::waitFor(ended, patientLimit) && runnerIdle();
        if (!done) {
            QStringList seen;
            for (quint32 st : statesOf(type))
                seen << QString::fromLatin1(ktdefs::jobStatusText(st).toLatin1());
            ADD_FAILURE() << "jobs of type " << type << ": " << seen.join(", ").toStdString();
        }
        return done;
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

    QCustomMdiArea *area() const { return window->getMdiArea(); }
    MVCJobEditorDock *jobEditor() const
    {
        return qobject_cast<MVCJobEditorDock *>(window->getDock(DockJobEditor));
    }

    // What the screen shows of a sub-window as it stands.
    static QImage shotOf(QMdiSubWindow *sub)
    {
        QCoreApplication::processEvents();
        const QRect r(sub->widget()->mapToGlobal(QPoint(0, 0)), sub->widget()->size());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
            .toImage();
    }

    // Views > 3D view: the view comes to the front and draws the room.
    QMdiSubWindow *open3DView()
    {
        menuAction(*window, "view3d")->trigger();
        QMdiSubWindow *view3d = nullptr;
        const bool inFront = vyxtest::waitFor(
            [&] {
                view3d = subWindowOf(area(), "MVCViewer3D");
                return isInFront(area(), view3d);
            },
            60000);
        EXPECT_TRUE(inFront) << describe(area(), view3d);
        if (!inFront)
            return nullptr;
        if (area()->viewMode() == QMdiArea::TabbedView) {
            QTabBar *tabs = area()->findChild<QTabBar *>();
            EXPECT_TRUE(tabs && tabs->tabText(tabs->currentIndex()) == view3d->windowTitle());
        }
        QImage shot;
        const bool drawn = vyxtest::waitFor(
            [&] {
                shot = shotOf(view3d);
                return warmPixels(shot) > 200;
            },
            60000);
        EXPECT_TRUE(drawn) << warmPixels(shot) << " " << describe(area(), view3d);
        if (!drawn)
            keep(shot, QStringLiteral("e2e-3d-undrawn"));
        return view3d;
    }

    // Every file of the 3D view's caches beside the project's scan index,
    // with its time.
    QMap<QString, QDateTime> cacheFileTimes() const
    {
        QMap<QString, QDateTime> times;
        const QString folder = QFileInfo(pm->getVYXx()->getPath()).absolutePath();
        QDirIterator it(folder + "/LevelOfDetail", QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            times.insert(path, QFileInfo(path).lastModified());
        }
        return times;
    }

    // The second day begins: the 3D view on the project opened again. Nothing
    // the program opens on its own is selected by it, and the caches the
    // first day built are read, not built again: every file keeps its time.
    QMdiSubWindow *open3DViewOnTheReopenedProject()
    {
        const QMap<QString, QDateTime> caches = cacheFileTimes();
        EXPECT_FALSE(caches.isEmpty()) << "the first day's 3D view built the caches";
        QMdiSubWindow *view3d = open3DView();
        QStringList selected;
        for (const auto &e : pm->getModel()->getSelectedElements())
            selected << e->getName();
        EXPECT_TRUE(selected.isEmpty()) << selected.join(", ").toStdString();
        EXPECT_TRUE(vyxtest::waitFor([] { return !CloudLODTask::getInstance()->isRunning(); },
                                     patientLimit));
        EXPECT_TRUE(cacheFileTimes() == caches) << "a cache was built again";
        return view3d;
    }

    // The title bar's X closes the 3D view; Views > 3D view brings a view
    // back, in front.
    void closeWithItsXAndOpenAgain(QMdiSubWindow *view3d)
    {
        ASSERT_EQ(area()->viewMode(), QMdiArea::SubWindowView);
        QPointer<QMdiSubWindow> closing(view3d);
        clickClose(view3d);
        ASSERT_TRUE(vyxtest::waitFor([&] { return closing.isNull(); }, 60000))
            << "the 3D view was only hidden";
        ASSERT_TRUE(open3DView());
    }

    // Views > Tabbed view: a tab shows its window alone, filling the area,
    // and stays so after other menu actions; a view opened in it gets the
    // current tab; a view closed by its tab comes back.
    void tabbedViewSwitches()
    {
        menuAction(*window, "tabbedView")->trigger();
        ASSERT_EQ(area()->viewMode(), QMdiArea::TabbedView);
        QTabBar *tabs = area()->findChild<QTabBar *>();
        ASSERT_TRUE(tabs);
        const QList<QMdiSubWindow *> windows = area()->subWindowList();
        ASSERT_EQ(tabs->count(), windows.size());
        for (int i = tabs->count() - 1; i >= 0; --i) {
            QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(i).center());
            QMdiSubWindow *chosen = nullptr;
            for (QMdiSubWindow *sub : windows)
                if (sub->windowTitle() == tabs->tabText(i))
                    chosen = sub;
            ASSERT_TRUE(chosen) << tabs->tabText(i).toStdString();
            const auto fills = [&] {
                return isInFront(area(), chosen) && chosen->isMaximized() &&
                       chosen->geometry() == area()->viewport()->rect();
            };
            EXPECT_TRUE(vyxtest::waitFor(fills)) << describe(area(), chosen);
            // A menu action lays nothing out under the tabs.
            menuAction(*window, "jobList")->trigger();
            menuAction(*window, "jobList")->trigger();
            EXPECT_TRUE(vyxtest::waitFor(fills)) << describe(area(), chosen);
        }
        // The 3D view closed by its tab and opened again: its tab in front.
        QMdiSubWindow *view3d = subWindowOf(area(), "MVCViewer3D");
        ASSERT_TRUE(view3d);
        QPointer<QMdiSubWindow> closing(view3d);
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == view3d->windowTitle())
                if (auto *x =
                        qobject_cast<QAbstractButton *>(tabs->tabButton(i, QTabBar::RightSide)))
                    QTest::mouseClick(x, Qt::LeftButton);
        ASSERT_TRUE(vyxtest::waitFor([&] { return closing.isNull(); }, 60000));
        ASSERT_TRUE(open3DView());
        menuAction(*window, "subWindowView")->trigger();
        ASSERT_EQ(area()->viewMode(), QMdiArea::SubWindowView);
    }

    // Clicks on jobs one after another: each click selects its job alone and
    // the job editor shows it; Ctrl adds one.
    void selectJobsOneAfterAnother()
    {
        MVCJobList *list = jobList();
        ASSERT_TRUE(list->isVisible());
        // A job that runs is not selected by a click: the 3D view's own job
        // ends first.
        ASSERT_TRUE(runnerIdle());
        JobTableModel *jobs = list->getJobModel();
        QList<int> rows;
        for (int r = 0; r < jobs->rowCount(); ++r)
            if (!list->getTableView()->isRowHidden(r))
                rows << r;
        ASSERT_GE(rows.size(), 3);
        const auto click = [&](int r, Qt::KeyboardModifiers keys) {
            QLabel *label = jobs->getLabel(r);
            list->getTableView()->scrollTo(jobs->index(r, JobTableModel::LabelColumn));
            QTest::mouseClick(label, Qt::LeftButton, keys, label->rect().center());
        };
        const auto selectedNames = [this] {
            QStringList names;
            for (const auto &e : pm->getModel()->getSelectedElements())
                names << e->getName();
            names.sort();
            return names;
        };
        for (int r : qAsConst(rows)) {
            const std::shared_ptr<Element> job = jobs->getElement(r);
            click(r, Qt::NoModifier);
            EXPECT_EQ(selectedNames(), QStringList{job->getName()});
            EXPECT_EQ(jobEditor()->shownElement(), job) << job->getName().toStdString();
        }
        click(rows.first(), Qt::ControlModifier);
        EXPECT_EQ(selectedNames().size(), 2);
        click(rows.at(1), Qt::NoModifier);
        EXPECT_EQ(selectedNames(), QStringList{jobs->getElement(rows.at(1))->getName()});
        EXPECT_EQ(jobEditor()->shownElement(), jobs->getElement(rows.at(1)));
    }

    // The standard views' jobs, top first.
    QList<std::shared_ptr<Element>> layoutJobs() const
    {
        QList<std::shared_ptr<Element>> list;
        for (const auto &e : pm->getModel()->getElementsOfType(ElementType::Section))
            list << e;
        std::sort(list.begin(), list.end(),
                  [](const auto &a, const auto &b) { return a->getTime() < b->getTime(); });
        return list;
    }

    // The job list's Edit on a done job: the user agrees that its files go.
    bool editJob(const std::shared_ptr<Element> &job)
    {
        QTableView *table = jobList()->getTableView();
        const int row = jobList()->getJobModel()->getRow(job);
        if (row < 0)
            return false;
        return rightClick(
            table,
            table->visualRect(jobList()->getJobModel()->index(row, JobTableModel::LabelColumn)),
            QStringLiteral("&Edit"));
    }

    // Edit a layout's job, rename it in the job editor, apply, and process it
    // with its row's start button.
    void editApplyAndProcessAJob()
    {
        const QList<std::shared_ptr<Element>> layouts = layoutJobs();
        ASSERT_EQ(layouts.size(), 3);
        const std::shared_ptr<Element> job = layouts.first();
        ASSERT_TRUE(editJob(job));
        ASSERT_TRUE(vyxtest::waitFor([&] { return statesOf(ElementType::Section).contains(0); }));
        MVCJobEditorDock *editor = jobEditor();
        ASSERT_EQ(editor->shownElement(), job);
        const QString renamed = job->getName() + QStringLiteral(" north");
        ASSERT_TRUE(typeSetting(editor->settingsTree(), QStringLiteral("name"), renamed));
        ASSERT_TRUE(editor->applyButton()->isEnabled());
        QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
        EXPECT_EQ(job->getName(), renamed);
        QPushButton *start =
            jobList()->getJobModel()->getButton(jobList()->getJobModel()->getRow(job));
        ASSERT_TRUE(start);
        QTest::mouseClick(start, Qt::LeftButton);
        ASSERT_TRUE(jobsEnded(ElementType::Section, 3));
        EXPECT_EQ(dynamic_cast<ElementProcessable *>(job.get())->getStatus(),
                  int(ktdefs::JOB_DONE));
        EXPECT_EQ(job->getName(), renamed);
    }

    // Two layouts edited and all jobs processed; the stop is pressed while
    // the first runs and the second waits. Nothing stays running, the
    // waiting one is not done, and a second run finishes both.
    void stopARunningJob()
    {
        const QList<std::shared_ptr<Element>> layouts = layoutJobs();
        ASSERT_EQ(layouts.size(), 3);
        for (int k : {1, 2}) {
            ASSERT_TRUE(editJob(layouts.at(k)));
            ASSERT_TRUE(vyxtest::waitFor([&] {
                return dynamic_cast<ElementProcessable *>(layouts.at(k).get())->getStatus() == 0;
            }));
        }
        JobProcessHelper *helper = jobList()->getJobHelper();
        QPushButton *all = jobList()->getProcessButton();
        QTest::mouseClick(all, Qt::LeftButton);
        ASSERT_TRUE(vyxtest::waitFor(
            [&] { return helper->isRunning() && !helper->queued().isEmpty(); }, patientLimit));
        QTest::mouseClick(all, Qt::LeftButton);
        ASSERT_TRUE(runnerIdle());
        const QList<quint32> states = statesOf(ElementType::Section);
        for (quint32 state : states)
            EXPECT_FALSE(state & ktdefs::JOB_RUNS) << state;
        EXPECT_LT(std::count(states.begin(), states.end(), quint32(ktdefs::JOB_DONE)), 3);
        EXPECT_TRUE(jobList()->getTableView()->isEnabled());
        QTest::mouseClick(all, Qt::LeftButton);
        ASSERT_TRUE(jobsEnded(ElementType::Section, 3));
        for (quint32 state : statesOf(ElementType::Section))
            EXPECT_EQ(state, quint32(ktdefs::JOB_DONE));
    }

    // Ctrl+W closes the view in front, and no other; the closed layout opens
    // again from the Views menu, in front.
    void ctrlWClosesTheActiveView()
    {
        menuAction(*window, "standardTop")->trigger();
        QMdiSubWindow *top = nullptr;
        ASSERT_TRUE(vyxtest::waitFor(
            [&] {
                top = area()->activeSubWindow();
                return top && top->widget() && top->widget()->inherits("MVCViewer2d") &&
                       isInFront(area(), top);
            },
            patientLimit));
        const int before = area()->subWindowList().size();
        const QString name = top->widget()->objectName();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ShortcutClashes clashes;
        QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
        ASSERT_TRUE(vyxtest::waitFor([&] { return !area()->subWindowList().contains(top); }))
            << "Ctrl+W left the active view open";
        EXPECT_EQ(clashes.count(), 0) << "the key is claimed by more than one action";
        EXPECT_EQ(area()->subWindowList().size(), before - 1);
        menuAction(*window, "standardTop")->trigger();
        EXPECT_TRUE(vyxtest::waitFor([&] {
            QMdiSubWindow *again = area()->activeSubWindow();
            return again && again->widget() && again->widget()->objectName() == name &&
                   isInFront(area(), again);
        }));
    }

    // A layout minimised when the project closes opens as any other when the
    // project opens again, and the Layers list says what the views show.
    void minimisedLayoutReopensNormal(User &user)
    {
        QMdiSubWindow *layout = nullptr;
        for (QMdiSubWindow *sub : area()->subWindowList())
            if (sub->widget() && sub->widget()->inherits("MVCViewer2d"))
                layout = sub;
        ASSERT_TRUE(layout);
        layout->showMinimized();
        ASSERT_TRUE(vyxtest::waitFor([&] { return layout->isMinimized(); }));
        menuAction(*window, "save")->trigger();
        menuAction(*window, "closeProject")->trigger();
        ASSERT_FALSE(pm->getKtpHandler());
        openThroughTheMenu(user);
        ASSERT_FALSE(HasFatalFailure());
        int layouts = 0;
        for (QMdiSubWindow *sub : area()->subWindowList())
            if (sub->widget() && sub->widget()->inherits("MVCViewer2d")) {
                ++layouts;
                EXPECT_FALSE(sub->isMinimized()) << sub->windowTitle().toStdString();
            }
        EXPECT_EQ(layouts, 3);
        bool scansShown = false;
        for (const auto &scan : scans())
            scansShown = scansShown || scan->isVisible();
        EXPECT_EQ(window->getVisibilityEditor()->isTypeVisible(ElementType::Scan), scansShown);
    }

    // The pixels the Standard_Top layout's layout layer draws.
    int topLayoutPixels()
    {
        QStringList names, paths;
        QList<bool> standard;
        pm->getKtpHandler()->getLayoutReferences(names, paths, standard, 0, true);
        const QStringList top = paths.filter(QStringLiteral("Standard_Top"));
        if (top.size() != 1) {
            ADD_FAILURE() << "no single Standard_Top among " << paths.join(", ").toStdString();
            return -1;
        }
        ZybFileHandler zyb;
        if (!zyb.readXMLFile(top.first()) || !zyb.setActiveLayerType(ktdefs::TCL_LAYOUT)) {
            ADD_FAILURE() << "no layout layer in " << top.first().toStdString();
            return -1;
        }
        // The background is the value most pixels have; the rest is drawn.
        int u = 0, v = 0;
        zyb.getSize(u, v);
        QHash<int, int> values;
        int pixels = 0;
        for (int id = 0; id < u * v; ++id) {
            const QString tile = zyb.getTileFilePath(id, true);
            cv::Mat image;
            if (tile.isEmpty() || !QFileInfo::exists(tile) || !cv::imreadUni(tile, image))
                continue;
            if (image.channels() > 1) {
                std::vector<cv::Mat> planes;
                cv::split(image, planes);
                image = planes.front();
            }
            cv::Mat bytes;
            image.convertTo(bytes, CV_8U);
            for (int r = 0; r < bytes.rows; ++r)
                for (int c = 0; c < bytes.cols; ++c)
                    ++values[bytes.at<uchar>(r, c)];
            pixels += bytes.rows * bytes.cols;
        }
        int background = 0;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            background = std::max(background, it.value());
        return pixels - background;
    }

    // Views > Generate standard views, answered Yes, until their jobs end.
    bool generateStandardViews()
    {
        menuAction(*window, "generateStandardViews")->trigger();
        if (!jobsEnded(ElementType::Section, 3))
            return false;
        for (quint32 state : statesOf(ElementType::Section))
            if (state != quint32(ktdefs::JOB_DONE))
                return false;
        return true;
    }

    // The bytes of the project's file and its layouts.
    QMap<QString, QByteArray> projectBytes()
    {
        QMap<QString, QByteArray> bytes;
        bytes.insert(ktp, readAll(ktp));
        QStringList names, paths;
        QList<bool> standard;
        pm->getKtpHandler()->getLayoutReferences(names, paths, standard, 0, false);
        for (const QString &path : std::as_const(paths))
            bytes.insert(path, readAll(path));
        return bytes;
    }

    // File > Open project, the project's file typed into the dialog.
    void openThroughTheMenu(User &user)
    {
        user.when(
            "the project to open", [](QWidget *w) { return is<QFileDialog>(w); },
            [this](QWidget *w) { typePath(w, ktp); });
        menuAction(*window, "openProject")->trigger();
        ASSERT_TRUE(user.allDone());
        ASSERT_TRUE(pm->getKtpHandler());
    }

    // Import view > Cluster: the scan's row in the cluster tree, once the
    // tree shows the model's scan as it is. A project just opened rebuilds
    // the tree as its scans arrive, and a row of an earlier build holds no
    // scan of the model by the time it is clicked.
    QStandardItem *clusterTreeRow(const QString &scanName)
    {
        MVCImportView *import = importView();
        import->setVisible(true);
        import->tw_import->setCurrentIndex(1);
        QClusterTreeView *tree = import->tv_cluster;
        QStandardItem *item = nullptr;
        vyxtest::waitFor([&] {
            const QList<QStandardItem *> found =
                tree->getItemModel()->findItems(scanName, Qt::MatchExactly | Qt::MatchRecursive);
            item = found.isEmpty() ? nullptr : found.first();
            std::shared_ptr<ElementScan> scan;
            for (const std::shared_ptr<ElementScan> &s : scans())
                if (s->getName() == scanName)
                    scan = s;
            return item != nullptr && scan && tree->shows(scan);
        });
        return item;
    }

    // A right click on the scan's row of the cluster tree, answered with the
    // menu entry; true when the entry was there to choose. The tree is
    // filled again as a project opens, and a row found while it fills may
    // be gone or moved when the click lands: the click is made again until
    // its menu offers the entry.
    bool clusterTreeMenu(const QString &scanName, const QString &entry)
    {
        return vyxtest::waitFor([&] {
            QStandardItem *item = clusterTreeRow(scanName);
            if (!item)
                return false;
            QClusterTreeView *tree = importView()->tv_cluster;
            const QModelIndex index = item->index();
            tree->scrollTo(index);
            tree->setCurrentIndex(index);
            tree->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
            return rightClick(tree, tree->visualRect(index), entry);
        });
    }

    // The third day. Import view > Cluster, a scan disabled and not saved:
    // the standard views made now leave it out as they do once it is saved.
    void disabledScanLeavesTheStandardViews()
    {
        const int both = topLayoutPixels();
        ASSERT_GT(both, 1000);
        const std::shared_ptr<ElementScan> second = scans().value(1);
        ASSERT_TRUE(second);
        ASSERT_TRUE(clusterTreeMenu(second->getName(), QStringLiteral("Disable scan")));
        ASSERT_TRUE(second->getRegStatus() & REGSTATUS_DISABLED);

        ASSERT_TRUE(generateStandardViews());
        const int unsaved = topLayoutPixels();
        menuAction(*window, "save")->trigger();
        ASSERT_TRUE(generateStandardViews());
        const int saved = topLayoutPixels();
        // One scan draws less of the room than two; without saving as much
        // as after it.
        EXPECT_LT(unsaved, both);
        EXPECT_NEAR(unsaved, saved, saved / 100.0) << "both scans: " << both;
    }

    // Saving a project nothing changed in writes the same bytes again.
    void saveTwiceWritesTheSameBytes()
    {
        menuAction(*window, "save")->trigger();
        const QMap<QString, QByteArray> first = projectBytes();
        ASSERT_GE(first.size(), 4);
        menuAction(*window, "save")->trigger();
        const QMap<QString, QByteArray> second = projectBytes();
        ASSERT_EQ(second.keys(), first.keys());
        for (auto it = first.cbegin(); it != first.cend(); ++it) {
            EXPECT_FALSE(it.value().isEmpty()) << it.key().toStdString();
            EXPECT_EQ(second.value(it.key()), it.value()) << it.key().toStdString();
        }
    }

    // Whether the project's scan index file holds the scan disabled.
    bool disabledOnDisk(const QString &scanName) const
    {
        KtpFileHandler project;
        vyx::VYXx index;
        if (!project.readXMLFile(ktp) || !index.readXMLFile(project.getScanSourcePaths().value(0)))
            return false;
        for (qint64 id : index.getScanIDs())
            if (index.getScanName(id) == scanName)
                return index.getScanStatus(id) & REGSTATUS_DISABLED;
        return false;
    }

    // The fourth day: a second program on the project. It is told that the
    // project is open here, disables the first scan and saves; here the
    // second scan is enabled again and saved. The file holds both changes,
    // the cluster tree here shows the other program's, and neither a save
    // with nothing changed nor closing and opening the project undoes it.
    void aSecondProgramOnTheProject(User &user)
    {
        const QString first = scans().value(0)->getName(), second = scans().value(1)->getName();
        ASSERT_TRUE(scans().value(1)->getRegStatus() & REGSTATUS_DISABLED);
        const otherprogram::Result other = otherprogram::start(ktp, first);
        ASSERT_EQ(other.exitCode, 0) << other.told.join("\n").toStdString();
        EXPECT_FALSE(other.told.filter(QStringLiteral("open in another program")).isEmpty())
            << other.told.join("\n").toStdString();
        ASSERT_TRUE(disabledOnDisk(first));

        ASSERT_TRUE(clusterTreeMenu(second, QStringLiteral("Enable scan")));
        menuAction(*window, "save")->trigger();
        EXPECT_TRUE(disabledOnDisk(first));
        EXPECT_FALSE(disabledOnDisk(second));
        EXPECT_TRUE(scans().value(0)->getRegStatus() & REGSTATUS_DISABLED)
            << "the other program's change is not in the model";
        EXPECT_TRUE(vyxtest::waitFor([&] {
            QStandardItem *row = clusterTreeRow(first);
            return row && row->toolTip().contains(QStringLiteral("(disabled)"));
        })) << "the cluster tree does not show the other program's change";

        menuAction(*window, "save")->trigger();
        EXPECT_TRUE(disabledOnDisk(first)) << "a save with nothing changed enabled it again";
        menuAction(*window, "closeProject")->trigger();
        ASSERT_FALSE(pm->getKtpHandler());
        EXPECT_TRUE(disabledOnDisk(first)) << "the close enabled it again";
        openThroughTheMenu(user);
        ASSERT_FALSE(HasFatalFailure());
        for (const std::shared_ptr<ElementScan> &scan : scans())
            EXPECT_EQ(bool(scan->getRegStatus() & REGSTATUS_DISABLED), scan->getName() == first)
                << scan->getName().toStdString();
    }

    // Both programs change the first scan: here it is enabled again, there
    // it is turned upright or not and saved first. This program's save is
    // refused, and File > Close project asks how to leave: Reload project
    // opens the project as the other program left it.
    void aRefusedSaveIsLeftByReloading(User &user)
    {
        const QString first = scans().value(0)->getName();
        ASSERT_TRUE(clusterTreeMenu(first, QStringLiteral("Enable scan")));
        const otherprogram::Result other =
            otherprogram::start(ktp, first, otherprogram::Change::Upright);
        ASSERT_EQ(other.exitCode, 0) << other.told.join("\n").toStdString();
        const bool upright = !scans().value(0)->isUpright();

        // Kept beyond this step: a rule still waiting when it fails acts later.
        const auto refusal = std::make_shared<QString>();
        user.when(
            "the refused save",
            [](QWidget *w) {
                auto *box = qobject_cast<QMessageBox *>(w);
                return box && box->text().contains(QStringLiteral("was not saved into"));
            },
            [refusal](QWidget *w) {
                auto *box = static_cast<QMessageBox *>(w);
                *refusal = box->text();
                box->button(QMessageBox::Ok)->click();
            });
        user.when(
            "the question how to leave",
            [](QWidget *w) {
                auto *box = qobject_cast<QMessageBox *>(w);
                return box && box->text().contains(QStringLiteral("Reload project"));
            },
            [](QWidget *w) {
                auto *box = static_cast<QMessageBox *>(w);
                for (QAbstractButton *b : box->buttons())
                    if (b->text().remove(QLatin1Char('&')) == QLatin1String("Reload project"))
                        b->click();
            });
        menuAction(*window, "closeProject")->trigger();
        ASSERT_TRUE(user.allDone()) << user.pending().join(", ").toStdString();
        EXPECT_TRUE(refusal->contains(QStringLiteral("changed here and by the other program")))
            << refusal->toStdString();
        ASSERT_TRUE(pm->getKtpHandler()) << "the project was not opened again";
        const std::shared_ptr<ElementScan> reloaded = scans().value(0);
        ASSERT_TRUE(reloaded);
        EXPECT_EQ(reloaded->getName(), first);
        EXPECT_TRUE(reloaded->getRegStatus() & REGSTATUS_DISABLED) << "the enable made here stays";
        EXPECT_EQ(reloaded->isUpright(), upright) << "the other program's change is not shown";
        EXPECT_TRUE(disabledOnDisk(first));
    }

    // A 3D view minimised and restored draws its scene again at once,
    // without the user moving the camera.
    void restored3DViewRedraws(QMdiSubWindow *view3d)
    {
        ASSERT_TRUE(view3d);
        view3d->showMinimized();
        ASSERT_TRUE(vyxtest::waitFor([&] { return view3d->isMinimized(); }));
        view3d->showNormal();
        QImage shot;
        EXPECT_TRUE(vyxtest::waitFor(
            [&] {
                shot = shotOf(view3d);
                return warmPixels(shot) > 200;
            },
            60000))
            << warmPixels(shot);
        if (HasFailure())
            keep(shot, QStringLiteral("e2e-3d-restored"));
    }

    // Only a guard against a hang: every job here takes seconds.
    const int patientLimit = qEnvironmentVariableIntValue("VYX_E2E_LIMIT_MS") > 0
                                 ? qEnvironmentVariableIntValue("VYX_E2E_LIMIT_MS")
                                 : 600000;
    TempFolder dir;
    QString ptx = dir.file("room.ptx");
    QString ktp = dir.file("Site.ktp");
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
    user.when(
        "the scan file", [](QWidget *w) { return is<QFileDialog>(w); },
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
    user.when(
        "the project file", [](QWidget *w) { return is<QFileDialog>(w); },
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
    const int first = rowOf(table, scans()[0]->getName());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(contextMenu(table, first, QStringLiteral("Set scan as origin")));
    ASSERT_TRUE(user.allDone());
    EXPECT_TRUE(scans()[0]->getRegStatus() & REGSTATUS_ORIGIN);
    ASSERT_TRUE(contextMenu(table, first, QStringLiteral("Search features")));
    ASSERT_TRUE(user.allDone());
    // A search that is done hands its spheres to its scan and leaves the list.
    ASSERT_TRUE(runnerIdle());
    EXPECT_TRUE(statesOf(ElementType::FeatureFind).isEmpty());
    for (const auto &scan : scans())
        EXPECT_EQ(scan->getChildren(ElementType::SphereFeature, true).size(), 7)
            << scan->getName().toStdString();

    // The constellation places the second scan; the update finishes the
    // registration, and the standard views are made from it.
    ASSERT_TRUE(contextMenu(table, first, QStringLiteral("Find constellation")));
    ASSERT_TRUE(runnerIdle());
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
    ASSERT_TRUE(contextMenu(table, first, QStringLiteral("Update registration")));
    ASSERT_TRUE(jobsEnded(ElementType::Registration, 1));
    EXPECT_EQ(statesOf(ElementType::Registration).value(0), quint32(ktdefs::JOB_DONE));
    ASSERT_TRUE(jobsEnded(ElementType::Section, 3));
    for (quint32 state : statesOf(ElementType::Section))
        EXPECT_EQ(state, quint32(ktdefs::JOB_DONE));
    const std::vector<cv::Mat> registered = {scans()[0]->getMotion().clone(),
                                             scans()[1]->getMotion().clone()};

    // The layouts of the standard views open in the area and draw.
    QList<QMdiSubWindow *> layouts;
    ASSERT_TRUE(vyxtest::waitFor([&] {
        layouts.clear();
        for (QMdiSubWindow *sub : window->getMdiArea()->subWindowList())
            if (sub->widget() && sub->widget()->inherits("MVCViewer2d"))
                layouts << sub;
        return layouts.size() == 3;
    }));

    // Views > 3D view: the scans in the 3D view.
    menuAction(*window, "view3d")->trigger();
    QMdiSubWindow *view3d = nullptr;
    ASSERT_TRUE(vyxtest::waitFor([&] {
        for (QMdiSubWindow *sub : window->getMdiArea()->subWindowList())
            if (sub->widget() && sub->widget()->inherits("MVCViewer3D") && sub->isVisible())
                view3d = sub;
        return view3d != nullptr;
    }));
    // The room's walls and floor in their colours: warm tones that neither
    // the bluish background nor the grey grid has.
    QImage shot;
    EXPECT_TRUE(vyxtest::waitFor([&] {
        shot = inFront(window->getMdiArea(), view3d);
        return warmPixels(shot) > 200;
    })) << warmPixels(shot);
    keep(shot, QStringLiteral("e2e-3d"));

    // Import view, Scans page: a scan opened as a panorama.
    import->tw_import->setCurrentIndex(0);
    QListWidget *list = import->lw_scans;
    ASSERT_EQ(list->count(), 2);
    const int subsBefore = window->getMdiArea()->subWindowList().size();
    ASSERT_TRUE(rightClick(list, list->visualItemRect(list->item(0)), QStringLiteral("Open scan")));
    QMdiSubWindow *pano = nullptr;
    ASSERT_TRUE(vyxtest::waitFor([&] {
        for (QMdiSubWindow *sub : window->getMdiArea()->subWindowList())
            if (sub->widget() && QString::fromLatin1(sub->widget()->metaObject()->className())
                                     .contains(QLatin1String("Pano")))
                pano = sub;
        return pano != nullptr;
    }));
    EXPECT_EQ(window->getMdiArea()->subWindowList().size(), subsBefore + 1);
    // The room seen from the scanner fills the panorama.
    EXPECT_TRUE(vyxtest::waitFor([&] {
        shot = inFront(window->getMdiArea(), pano);
        return drawnShare(shot) > 0.5;
    })) << drawnShare(shot);
    keep(shot, QStringLiteral("e2e-panorama"));

    // File > Import annotations: two lines of a drawing into the top view.
    const QString drawing = dir.file("walls.dxf");
    {
        QFile f(drawing);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n0\nENDSEC\n"
                "0\nSECTION\n2\nENTITIES\n"
                "0\nLINE\n8\nwalls\n10\n1\n20\n1\n30\n0\n11\n7\n21\n1\n31\n0\n"
                "0\nLINE\n8\nwalls\n10\n7\n20\n1\n30\n0\n11\n7\n21\n5\n31\n0\n"
                "0\nENDSEC\n0\nEOF\n");
    }
    const QMap<int, int> before = typeCounts();
    user.when(
        "the drawing tab",
        [](QWidget *w) {
            // Once it is laid out: a click before lands nowhere.
            auto *d = qobject_cast<AnnotationImportDlg *>(w);
            return d && d->tab_import->tabBar()->isVisible() &&
                   d->tab_import->tabBar()->tabRect(1).width() > 0;
        },
        [](QWidget *w) {
            QTabBar *tabs = static_cast<AnnotationImportDlg *>(w)->tab_import->tabBar();
            QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
        });
    user.when(
        "the drawing's file button",
        [](QWidget *w) {
            auto *d = qobject_cast<AnnotationImportDlg *>(w);
            return d && d->tab_import->currentIndex() == 1 && d->pb_file_dwg->isVisible() &&
                   d->pb_file_dwg->width() > 0;
        },
        [](QWidget *w) {
            QTest::mouseClick(static_cast<AnnotationImportDlg *>(w)->pb_file_dwg, Qt::LeftButton);
        });
    user.when(
        "the drawing", [](QWidget *w) { return is<QFileDialog>(w); },
        [drawing](QWidget *w) { typePath(w, drawing); });
    user.when(
        "Import",
        [](QWidget *w) {
            auto *d = qobject_cast<AnnotationImportDlg *>(w);
            return d && !d->le_fpath_dwg->text().isEmpty() && d->pb_import->isEnabled();
        },
        [](QWidget *w) {
            QTest::mouseClick(static_cast<AnnotationImportDlg *>(w)->pb_import, Qt::LeftButton);
        });
    user.when(
        "closing the annotation import",
        [](QWidget *w) {
            auto *d = qobject_cast<AnnotationImportDlg *>(w);
            return d && !d->pb_import->isEnabled();
        },
        [](QWidget *w) { static_cast<QDialog *>(w)->reject(); });
    menuAction(*window, "importAnnotations")->trigger();
    ASSERT_TRUE(user.allDone()) << user.pending().join(", ").toStdString();
    const QMap<int, int> imported = typeCounts();
    EXPECT_EQ(imported.value(ElementType::VecLine), before.value(ElementType::VecLine) + 2)
        << user.told.join("\n").toStdString();

    // File > Export annotations: the lines leave as a drawing.
    const QString exported = dir.file("annotations.dxf");
    user.when(
        "the export's file", [](QWidget *w) { return is<QFileDialog>(w); },
        [exported](QWidget *w) { typePath(w, exported); });
    menuAction(*window, "exportAnnotations")->trigger();
    ASSERT_TRUE(user.allDone());
    const DxfProbe written = probeDxf(exported);
    ASSERT_TRUE(written.ok) << written.error.toStdString();
    EXPECT_GE(written.entities.size(), 2);

    // Windows > History, Undo: the import goes again, as one step.
    QAction *history = nullptr;
    for (QAction *a : window->findChildren<QAction *>())
        if (a->text() == QLatin1String("History"))
            history = a;
    ASSERT_TRUE(history);
    history->trigger();
    QWidget *historyDock = window->getDock(DockHistory);
    ASSERT_TRUE(historyDock->isVisible());
    QPushButton *undo = nullptr;
    for (QPushButton *b : historyDock->findChildren<QPushButton *>())
        if (b->text() == QLatin1String("Undo"))
            undo = b;
    ASSERT_TRUE(undo);
    QTest::mouseClick(undo, Qt::LeftButton);
    // The import asks the project for its "Virtual Scans" cluster, which the
    // project makes on first asking and keeps; everything else is as before.
    QMap<int, int> undone = typeCounts();
    undone.remove(ElementType::Transform);
    QMap<int, int> expected = before;
    expected.remove(ElementType::Transform);
    EXPECT_EQ(countsText(undone), countsText(expected)) << countsText(imported);

    // Save, close and open again: the same scans where they were placed.
    menuAction(*window, "save")->trigger();
    const QStringList layoutFiles = [&] {
        QStringList files;
        for (const auto &e : pm->getModel()->getElementsOfType(ElementType::Section))
            if (auto *job = dynamic_cast<ElementProcessable *>(e.get()))
                files << job->getOutputFile();
        files.sort();
        return files;
    }();
    menuAction(*window, "closeProject")->trigger();
    ASSERT_FALSE(pm->getKtpHandler());
    openThroughTheMenu(user);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(scans().size(), 2);
    for (int k = 0; k < 2; ++k) {
        double shift = 0, angle = 0;
        difference(registered[size_t(k)], scans()[k]->getMotion(), shift, angle);
        EXPECT_LT(shift, 1e-6) << k;
        EXPECT_LT(angle, 1e-6) << k;
        EXPECT_TRUE(scans()[k]->getRegStatus() & REGSTATUS_REGISTERED) << k;
        EXPECT_EQ(scans()[k]->getChildren(ElementType::SphereFeature, true).size(), 7);
    }
    QStringList reopened;
    for (const auto &e : pm->getModel()->getElementsOfType(ElementType::Section))
        if (auto *job = dynamic_cast<ElementProcessable *>(e.get()))
            reopened << job->getOutputFile();
    reopened.sort();
    EXPECT_EQ(reopened, layoutFiles);
    for (int type : {int(ElementType::Scan), int(ElementType::SphereFeature),
                     int(ElementType::Section), int(ElementType::VecLine)})
        EXPECT_EQ(typeCounts().value(type), before.value(type)) << type;
    EXPECT_TRUE(user.told.filter(QStringLiteral("rror")).isEmpty())
        << user.told.join("\n").toStdString();

    // The second day, on the project opened again. The user's pointer rests
    // on the menu bar, where the menus are chosen.
    QCursor::setPos(window->menuBar()->mapToGlobal(
        QPoint(window->menuBar()->width() - 4, window->menuBar()->height() / 2)));
    QMdiSubWindow *view3dAgain = open3DViewOnTheReopenedProject();
    ASSERT_TRUE(view3dAgain);
    closeWithItsXAndOpenAgain(view3dAgain);
    ASSERT_FALSE(HasFatalFailure());
    restored3DViewRedraws(subWindowOf(area(), "MVCViewer3D"));
    ASSERT_FALSE(HasFatalFailure());
    tabbedViewSwitches();
    ASSERT_FALSE(HasFatalFailure());
    selectJobsOneAfterAnother();
    ASSERT_FALSE(HasFatalFailure());
    editApplyAndProcessAJob();
    ASSERT_FALSE(HasFatalFailure());
    stopARunningJob();
    ASSERT_FALSE(HasFatalFailure());
    ctrlWClosesTheActiveView();
    ASSERT_FALSE(HasFatalFailure());
    minimisedLayoutReopensNormal(user);
    ASSERT_FALSE(HasFatalFailure());

    // The third day.
    disabledScanLeavesTheStandardViews();
    ASSERT_FALSE(HasFatalFailure());
    saveTwiceWritesTheSameBytes();
    ASSERT_FALSE(HasFatalFailure());

    // The fourth day.
    aSecondProgramOnTheProject(user);
    ASSERT_FALSE(HasFatalFailure());
    aRefusedSaveIsLeftByReloading(user);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(user.told.filter(QStringLiteral("rror")).isEmpty())
        << user.told.join("\n").toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    if (otherprogram::isAsked(argc, argv))
        return otherprogram::run(argc, argv);
    vyxtest::isolateEnvironment();
    // This program is run on an X server of its own (xvfb-run).
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    QCoreApplication::setApplicationName(QStringLiteral("Mireveld"));
    return RUN_ALL_TESTS();
}
