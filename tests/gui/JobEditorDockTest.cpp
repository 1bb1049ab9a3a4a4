// The job editor dock, the Properties dock and the Layers dock on real
// widgets: what they show for the selection, editing a job's settings with
// Apply, Undo and refusals, and the job list's Edit leading to the editor.

#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "elements/ElementMerger.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/ElementPropertiesDock.h"
#include "jobs/ElementSettingsTree.h"
#include "jobs/MVCJobEditorDock.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "views/QVisibilityEditor.h"

#include <QDomDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vyxtest::waitFor;

// The settings row whose path of names is given ("Process/color").
QTreeWidgetItem *row(ElementSettingsTree *tree, const QString &path)
{
    // Each item's path is built from the item up to its topmost parent, and prepend puts the
    // outermost name first. A row "color" below "Process" gives "Process/color", while a top-level
    // row is found by its bare name.
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        QStringList names;
        for (QTreeWidgetItem *i = *it; i; i = i->parent())
            names.prepend(i->text(0));
        if (names.join(QLatin1Char('/')) == path)
            return *it;
    }
    // A path without a row gives null, which some tests check for. Those that read the row's text
    // at once rely on the path being there.
    return nullptr;
}

// Writes the element out as XML text. Comparing two such texts shows whether anything the form
// holds has changed, without listing the settings one by one.
QString formOf(Element &e)
{
    QDomDocument doc;
    doc.appendChild(e.toDomElement(doc, QString()));
    return doc.toString();
}

// Status 0 is a job not processed yet. The output path is text for the labels to show; nothing
// here creates the file.
std::shared_ptr<ElementWeb> webJob(const QString &name, int status = 0)
{
    auto job = std::make_shared<ElementWeb>();
    job->setName(name);
    job->setOutputFile(QStringLiteral("/survey/out/") + name + QStringLiteral(".html"));
    job->setStatus(status);
    return job;
}

// --------------------------------------------------------- editing alone

class JobEditorEditing : public ::testing::Test
{
protected:
    // The dock is registered with the model so that later changes reach it, and it is shown
    // because type() looks for a visible line edit, which a hidden dock could not offer.
    void SetUp() override
    {
        model.registerView(&dock);
        dock.setModel(&model);
        dock.resize(400, 600);
        dock.show();
    }
    // The dock is destroyed before the model, so it is taken off the model's views while both
    // still exist.
    void TearDown() override { model.unregisterView(&dock); }

    // A job in the model, selected alone and shown.
    template <class T> std::shared_ptr<T> shown(std::shared_ptr<T> job)
    {
        // The job is added and selected first, and then the dock is told of it directly. Tests
        // that need two jobs call this for the first one only, or deselect the old one before the
        // next call.
        model.addElement(job, false);
        job->setSelected(true);
        dock.updateElement(job);
        EXPECT_EQ(dock.shownElement(), job);
        return job;
    }
    // Types the value into the row as a user does: its editor, the text,
    // Return.
    bool type(const QString &path, const QString &value)
    {
        ElementSettingsTree *tree = dock.settingsTree();
        QTreeWidgetItem *item = row(tree, path);
        // A missing row and a locked row both give false before an editor is opened. The tests of
        // locked jobs use this to show that nothing can be typed.
        if (!item || !(item->flags() & Qt::ItemIsEditable))
            return false;
        tree->editItem(item, 1);
        QLineEdit *editor = nullptr;
        // An editor that was closed is deleted later from the event loop and can still be a child
        // of the viewport, so the visible one is the editor just opened.
        for (QLineEdit *e : tree->viewport()->findChildren<QLineEdit *>())
            if (e->isVisible())
                editor = e;
        if (!editor)
            return false;
        editor->selectAll();
        QTest::keyClicks(editor, value);
        // The view takes the value over from the event loop.
        QTest::keyClick(editor, Qt::Key_Return);
        // False also comes back when the row does not take on the typed text in time, so a caller
        // can assert on the result alone.
        return waitFor([&] { return item->text(1) == value; });
    }

    // Declared ahead of the dock, so it is built first and outlives it.
    MVCModelBase model;
    MVCJobEditorDock dock;
};

TEST_F(JobEditorEditing, ShowsTheJobsNameKindStatusAndOutput)
{
    auto job = shown(webJob(QStringLiteral("facade")));
    EXPECT_FALSE(dock.isBlank());
    EXPECT_EQ(dock.nameLabel()->text(), QStringLiteral("facade"));
    EXPECT_EQ(dock.kindLabel()->text(), JobTableModel::jobKindText(job));
    EXPECT_EQ(dock.statusLabel()->text(), QStringLiteral("Not processed"));
    EXPECT_EQ(dock.outputLabel()->text(), QStringLiteral("/survey/out/facade.html"));
    EXPECT_NE(row(dock.settingsTree(), QStringLiteral("name")), nullptr);
    EXPECT_NE(row(dock.settingsTree(), QStringLiteral("Process/FilePath")), nullptr);

    // Setting the status does not count on reaching the dock by itself. Adding the same job to the
    // model again is how these tests report a change. The failure bit is joined with a reason bit,
    // and the label has to name that reason.
    job->setStatus(ktdefs::JOB_FAILED | ktdefs::STATUSERROR_NOSCAN);
    model.addElement(job, false);
    EXPECT_EQ(dock.statusLabel()->text(),
              JobTableModel::failureText(ktdefs::JOB_FAILED | ktdefs::STATUSERROR_NOSCAN));
    EXPECT_TRUE(dock.statusLabel()->text().contains(QStringLiteral("no scan")));
}

TEST_F(JobEditorEditing, AppliedEditChangesTheJobAndUndoTakesItBack)
{
    auto job = shown(webJob(QStringLiteral("facade")));
    // A job the user may not delete: reading a form would allow it again.
    job->setFlags(job->getFlags() & ~0x100u);
    // Taken after the flag was cleared, so that the form, the flags and the number of history
    // entries all describe the job just before the edit.
    const QString before = formOf(*job);
    const unsigned flags = job->getFlags();
    const int entries = model.getEntries().size();

    ASSERT_TRUE(type(QStringLiteral("name"), QStringLiteral("facade-north")));
    ASSERT_TRUE(type(QStringLiteral("Process/color"), QStringLiteral("false")));
    ASSERT_TRUE(dock.applyButton()->isEnabled());
    // Pressing the button covers its connection to the dock as well, where other tests call
    // applyEdits directly.
    QTest::mouseClick(dock.applyButton(), Qt::LeftButton);

    EXPECT_EQ(job->getName(), QStringLiteral("facade-north"));
    EXPECT_FALSE(job->getUseColorPanos());
    EXPECT_EQ(job->getFlags(), flags) << "reading the form must not touch the job's flags";
    EXPECT_TRUE(job->isSelected());
    EXPECT_EQ(dock.nameLabel()->text(), QStringLiteral("facade-north"));
    EXPECT_FALSE(dock.settingsTree()->isModified());
    EXPECT_FALSE(dock.applyButton()->isEnabled());
    // Two rows were edited, yet the history grows by a single entry. That is why one undo below
    // brings back both the name and the colour setting.
    ASSERT_EQ(model.getEntries().size(), entries + 1) << "one step to undo";
    EXPECT_EQ(model.getEntries().last()->getActionType(), MVCHistoryItem::Change);

    // The undo writes the old form back into the same job object: the pointer held here shows the
    // old values and is still found in the model.
    ASSERT_TRUE(model.undoLast(&model));
    EXPECT_EQ(formOf(*job), before);
    EXPECT_EQ(job->getName(), QStringLiteral("facade"));
    EXPECT_TRUE(job->getUseColorPanos());
    EXPECT_EQ(dock.nameLabel()->text(), QStringLiteral("facade")) << "the dock follows the undo";
    EXPECT_TRUE(model.containsElement(job));
}

TEST_F(JobEditorEditing, RevertDropsTheEdits)
{
    auto job = shown(webJob(QStringLiteral("facade")));
    const QString before = formOf(*job);
    ASSERT_TRUE(type(QStringLiteral("name"), QStringLiteral("other")));
    EXPECT_TRUE(dock.revertButton()->isEnabled());
    QTest::mouseClick(dock.revertButton(), Qt::LeftButton);
    EXPECT_FALSE(dock.settingsTree()->isModified());
    EXPECT_EQ(row(dock.settingsTree(), QStringLiteral("name"))->text(1), QStringLiteral("facade"));
    // With the edits dropped there is nothing left to apply, which applyEdits reports as false.
    EXPECT_FALSE(dock.applyEdits());
    EXPECT_EQ(formOf(*job), before);
}

TEST_F(JobEditorEditing, UndoAfterTheJobWasRemovedDoesNotBringItBack)
{
    auto job = shown(webJob(QStringLiteral("facade")));
    ASSERT_TRUE(type(QStringLiteral("name"), QStringLiteral("gone")));
    ASSERT_TRUE(dock.applyEdits());
    // The undo below is meant to meet the applied edit and not the removal, so the job is removed
    // while the model is disabled. By then the edit's job is gone; the undo still returns true but
    // must not put the job back.
    model.setEnabled(false);
    model.removeElement(job, nullptr, true);
    model.setEnabled(true);
    EXPECT_TRUE(dock.isBlank());
    ASSERT_TRUE(model.undoLast(&model));
    EXPECT_FALSE(model.containsElement(job));
}

// A value the job would not keep as typed.
struct RefusalCase
{
    // Becomes the last part of the test's name, for which GoogleTest takes letters, digits and
    // underscores. Path and value serve twice: they are typed into the form and then looked for in
    // the refusal message.
    const char *name;
    const char *path;
    const char *value;
};

class JobEditorRefusals : public JobEditorEditing, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(JobEditorRefusals, ChangeNothingAndSayWhy)
{
    // A merger has a number, a layer and a truth value among its settings, so one kind of job
    // serves all the cases.
    auto job = shown(std::make_shared<ElementMerger>());
    job->setName(QStringLiteral("tiles"));
    // The job was already shown when it got its name. Adding it again lets the dock read the new
    // name before the form is recorded for comparison.
    model.addElement(job, false);
    const QString before = formOf(*job);
    const int entries = model.getEntries().size();
    const RefusalCase &c = GetParam();

    ASSERT_TRUE(type(QString::fromLatin1(c.path), QString::fromLatin1(c.value)))
        << "no editable row " << c.path;
    // A refusal changes nothing at all: the job's form stays the same and no history entry is
    // made, so there is no empty step to undo.
    EXPECT_FALSE(dock.applyEdits());
    EXPECT_EQ(formOf(*job), before);
    EXPECT_EQ(model.getEntries().size(), entries);
    const QString said = dock.messageLabel()->text();
    EXPECT_TRUE(said.contains(QString::fromLatin1(c.path))) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromLatin1(c.value))) << said.toStdString();
    EXPECT_TRUE(dock.settingsTree()->isModified()) << "the typed value stays to be corrected";
}

// One value for each way a text can fail: no number at all, a name outside the known layers, and a
// word that is neither true nor false.
INSTANTIATE_TEST_SUITE_P(Values, JobEditorRefusals,
                         ::testing::Values(RefusalCase{"notANumber", "Process/downsample", "abc"},
                                           RefusalCase{"unknownLayer", "Process/layer", "sepia"},
                                           RefusalCase{"notATruthValue", "Process/grid", "maybe"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Jobs whose settings belong to what the runner has or is doing.
struct LockCase
{
    // The name labels the test, the status is what locks the job, and the last field is a part of
    // the notice that has to explain the lock.
    const char *name;
    int status;
    const char *says;
};

class JobEditorLocks : public JobEditorEditing, public ::testing::WithParamInterface<LockCase>
{
};

TEST_P(JobEditorLocks, SettingsAreShownButNotEditable)
{
    auto job = shown(webJob(QStringLiteral("facade"), GetParam().status));
    const QString before = formOf(*job);
    EXPECT_FALSE(dock.settingsTree()->isEditable());
    // The row is not editable, so type() gives up before any text is entered, and the job's form
    // below has to be unchanged.
    EXPECT_FALSE(type(QStringLiteral("name"), QStringLiteral("other")));
    EXPECT_TRUE(dock.noticeLabel()->text().contains(QString::fromLatin1(GetParam().says)))
        << dock.noticeLabel()->text().toStdString();
    EXPECT_FALSE(dock.applyButton()->isEnabled());
    EXPECT_EQ(formOf(*job), before);
}

// A done job's notice points to Edit, which unlocks it again as the job list test further down
// shows. A queued job is locked like a running one, since its turn may come while the user types.
INSTANTIATE_TEST_SUITE_P(Status, JobEditorLocks,
                         ::testing::Values(LockCase{"done", ktdefs::JOB_DONE, "Edit"},
                                           LockCase{"running", ktdefs::JOB_RUNS, "processed"},
                                           LockCase{"queued", ktdefs::JOB_AUTOSTART, "processed"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(JobEditorEditing, AJobThatStartedMeanwhileIsNotChanged)
{
    auto job = shown(webJob(QStringLiteral("facade")));
    ASSERT_TRUE(type(QStringLiteral("name"), QStringLiteral("other")));
    // The status changes without a word to the dock, so the form still looks editable and holds an
    // edit. Applying therefore has to look at the job's present status and cannot rely on the
    // state of the form.
    job->setStatus(ktdefs::JOB_RUNS);
    EXPECT_FALSE(dock.applyEdits());
    EXPECT_EQ(job->getName(), QStringLiteral("facade"));
}

TEST_F(JobEditorEditing, OtherElementsTheModelReportsDoNotReplaceTheShownJob)
{
    auto job = shown(webJob(QStringLiteral("facade")));
    auto other = webJob(QStringLiteral("roof"));
    // This job is not selected, so a report about it must leave the dock alone.
    model.addElement(other, false);
    EXPECT_EQ(dock.shownElement(), job);
    // Selected beside the shown one: several are selected now.
    other->setSelected(true);
    model.addElement(other, false);
    EXPECT_EQ(dock.shownElement(), job);
    // The shown job changed by a task: the user's unapplied edit stays.
    ASSERT_TRUE(type(QStringLiteral("name"), QStringLiteral("typed")));
    // The report brings the status label up to date but does not load the form again, which would
    // throw away the typed name.
    job->setStatus(ktdefs::JOB_INTERRUPTED);
    model.addElement(job, false);
    EXPECT_EQ(dock.statusLabel()->text(), QStringLiteral("Stopped"));
    EXPECT_EQ(row(dock.settingsTree(), QStringLiteral("name"))->text(1), QStringLiteral("typed"));
    // Removal is the one change here that drops the unapplied edit too: without its job there is
    // nothing it could be applied to.
    model.removeElement(job, nullptr, true);
    EXPECT_TRUE(dock.isBlank());
    EXPECT_FALSE(dock.settingsTree()->isModified());
}

// Kinds whose form cannot be read back into the element it came from.
TEST_F(JobEditorEditing, KindsThatCannotReadTheirFormAgainAreShownReadOnly)
{
    auto plain = std::make_shared<Element>();
    plain->setType(1099);
    plain->setName(QStringLiteral("unknown"));
    auto registration = std::make_shared<ElementRegistration>();
    // The registration is converted to a pointer to Element because the entries of a braced list
    // must share one type for the loop to work.
    for (const std::shared_ptr<Element> &e : {plain, std::shared_ptr<Element>(registration)}) {
        shown(e);
        EXPECT_FALSE(dock.settingsTree()->isEditable()) << e->typeName().toStdString();
        EXPECT_FALSE(dock.noticeLabel()->text().isEmpty()) << e->typeName().toStdString();
        // Deselected before the next round, because the dock is expected to show an element that
        // is selected alone.
        e->setSelected(false);
    }
}

// ------------------------------------------------ the window's docks

class ProjectDocks : public ::testing::Test
{
protected:
    // The project manager is shared by the whole test program, so a controller may already be set
    // by another suite. It is made only when there is none and is left in place afterwards.
    static void SetUpTestSuite()
    {
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
    }
    void SetUp() override
    {
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
        model = pm()->requestNewModel();
        pm()->setKtpHandler(std::make_shared<KtpFileHandler>());
        // The window hands out its docks by number. A dock of another class turns into null in the
        // cast, which the tests assert against before they use the pointer.
        editor = qobject_cast<MVCJobEditorDock *>(window->getDock(DockJobEditor));
        properties = qobject_cast<ElementPropertiesDock *>(window->getDock(DockPanelC));
    }
    // The project closes while the window is still attached, then the two are separated, and the
    // window goes last. The dock pointers belong to that window and are not valid after this.
    void TearDown() override
    {
        pm()->closeProject();
        window->detachProject();
        window.reset();
    }
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }
    // Sets the flag on all elements of the model first and sends one signal afterwards, so the
    // docks see the finished selection and never a state halfway between the old and the new.
    void select(const QList<std::shared_ptr<Element>> &elements)
    {
        for (const auto &e : model->getAllElements(true))
            e->setSelected(elements.contains(e));
        emit pm()->getController()->selectedChange();
    }

    std::unique_ptr<MainWindowMireveld> window;
    MVCModelBase *model = nullptr;
    MVCJobEditorDock *editor = nullptr;
    ElementPropertiesDock *properties = nullptr;
};

struct SelectionCase
{
    const char *name;
    // How many of the two jobs are selected: 0, 1 or 2.
    int selected;
};

class DocksFollowTheSelection : public ProjectDocks,
                                public ::testing::WithParamInterface<SelectionCase>
{
};

TEST_P(DocksFollowTheSelection, OneElementIsShownNoneOrSeveralLeaveThemBlank)
{
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(properties, nullptr);
    auto a = webJob(QStringLiteral("a")), b = webJob(QStringLiteral("b"));
    model->addElement(a, false);
    model->addElement(b, false);
    // Something shown before, so that blank means emptied.
    select({b});
    ASSERT_EQ(editor->shownElement(), b);

    QList<std::shared_ptr<Element>> chosen;
    // The steps add up: 1 chooses a, 2 chooses a and b, and 0 leaves the list empty.
    if (GetParam().selected >= 1)
        chosen << a;
    if (GetParam().selected >= 2)
        chosen << b;
    select(chosen);
    if (GetParam().selected == 1) {
        EXPECT_EQ(editor->shownElement(), a);
        EXPECT_EQ(editor->nameLabel()->text(), QStringLiteral("a"));
        EXPECT_EQ(properties->shownElement(), a);
        EXPECT_FALSE(properties->isBlank());
        // The same job is editable in the job editor but read-only here, both for the tree as a
        // whole and for its single rows.
        EXPECT_FALSE(properties->settingsTree()->isEditable());
        ASSERT_NE(row(properties->settingsTree(), QStringLiteral("name")), nullptr);
        EXPECT_FALSE(row(properties->settingsTree(), QStringLiteral("name"))->flags() &
                     Qt::ItemIsEditable);
    } else {
        EXPECT_EQ(editor->shownElement(), nullptr);
        EXPECT_TRUE(editor->isBlank());
        EXPECT_EQ(properties->shownElement(), nullptr);
        EXPECT_TRUE(properties->isBlank());
    }
}

INSTANTIATE_TEST_SUITE_P(Selections, DocksFollowTheSelection,
                         ::testing::Values(SelectionCase{"none", 0}, SelectionCase{"one", 1},
                                           SelectionCase{"several", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProjectDocks, PropertiesFollowChangesAndRemovalOfTheShownElement)
{
    auto a = webJob(QStringLiteral("a"));
    model->addElement(a, false);
    select({a});
    a->setName(QStringLiteral("renamed"));
    // The selection stays as it is and no selection signal is sent, so the new name can reach the
    // dock only through the model's report.
    model->addElement(a, false);
    EXPECT_EQ(row(properties->settingsTree(), QStringLiteral("name"))->text(1),
              QStringLiteral("renamed"));
    model->removeElement(a, nullptr, true);
    EXPECT_TRUE(properties->isBlank());
}

// Follows one click on Edit through both docks: the list asks whether the job files may be
// overwritten, cleans the job, and then the hidden editor comes up with it. The menu and the
// question each wait for the user, so their answers are prepared before the menu is requested.
TEST_F(ProjectDocks, EditOnADoneJobEndsWithTheJobInTheShownEditor)
{
    auto *list = qobject_cast<MVCJobList *>(window->getDock(DockJobList));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(editor, nullptr);
    list->resize(600, 400);
    list->show();
    auto job = webJob(QStringLiteral("facade"), ktdefs::JOB_DONE);
    model->addElement(job, false);
    // Hidden at first, so that being visible at the end is the work of Edit. isVisibleTo is used
    // because the window itself is not shown in this test.
    EXPECT_FALSE(editor->isVisibleTo(window.get()));
    const int at = list->getJobModel()->getRow(job);
    ASSERT_GE(at, 0);
    QTableView *table = list->getTableView();

    auto menu = guitest::answerNextMenu(QStringLiteral("&Edit"));
    std::shared_ptr<guitest::SeenModal> question;
    // The zero timer fires from the event loop that runs during the menu request, so the answer to
    // the question is prepared after the one to the menu.
    QTimer::singleShot(0, [&] {
        question = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&Yes"); });
    });
    // A point just inside the row: 5 pixels from the left and 2 below the row's upper edge.
    list->onContextMenuRequestSingle(QPoint(5, table->rowViewportPosition(at) + 2));
    // The pointer stays null if the timer never fired, so it is checked before what it points to.
    ASSERT_TRUE(question && question->seen);
    EXPECT_TRUE(question->text.contains(QStringLiteral("Job files will be overwritten")));

    EXPECT_EQ(job->getStatus(), 0) << "the clean-up as before";
    EXPECT_EQ(editor->shownElement(), job);
    EXPECT_TRUE(editor->isVisibleTo(window.get())) << "shown and raised";
    EXPECT_FALSE(editor->isBlank());
    EXPECT_TRUE(editor->settingsTree()->isEditable()) << "a cleaned job can be edited";
    EXPECT_EQ(editor->statusLabel()->text(), QStringLiteral("Not processed"));
}

TEST_F(ProjectDocks, TheLayersDockHoldsTheVisibilityEditorAndTakesItBack)
{
    auto *layers = qobject_cast<QDockWidget *>(window->getDock(DockPanelA));
    ASSERT_NE(layers, nullptr);
    QVisibilityEditor *visibility = window->getVisibilityEditor();
    ASSERT_NE(visibility, nullptr);
    EXPECT_EQ(layers->widget(), visibility);
    EXPECT_EQ(layers->windowTitle(), QStringLiteral("Layers"));
    EXPECT_TRUE(visibility->isVisibleTo(layers));
    // Kept for the comparison at the end, as showing the editor as a pop-up fixes its size.
    const QSize maximum = visibility->maximumSize();

    // A 2D view borrows it as its pop-up and lets go of it.
    QWidget view;
    // A new parent takes the editor out of the dock. Clearing the parent and hiding the editor is
    // how the view lets go of it.
    visibility->setParent(&view);
    visibility->showPopup(QPoint(0, 0));
    visibility->setParent(nullptr);
    visibility->hide();
    // The dock does not have it back at once when hide returns; that happens from the event loop,
    // so the test waits for the widget and its visibility together.
    EXPECT_TRUE(waitFor(
        [&] { return layers->widget() == visibility && visibility->isVisibleTo(layers); }, 10000));
    EXPECT_EQ(visibility->maximumSize(), maximum)
        << "the pop-up's fixed size is not kept in the dock";
}

} // namespace
