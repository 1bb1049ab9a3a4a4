// The CAD exporter keeps its exchange layout file in step with the elements
// that the user edits: what it sends, what it sends again and what survives
// a file that cannot be written.

#include "exchange/PlugInExport4CAD.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "elements/ElementFactory.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <sys/stat.h>

namespace {

// An exporter whose writes can be made to fail, counting the successful ones.
class ScriptedExport : public PlugInExport4CAD
{
public:
    // The pass runs in a thread that calls the override below and uses these members, so it has to
    // end before this part of the object is destroyed.
    ~ScriptedExport() override { wait(); }

    // Atomic because the test sets it while the exporter's thread reads it; writes goes the other
    // way.
    std::atomic<bool> failWrites{false};
    std::atomic<int> writes{0};

protected:
    bool saveExchangeFile(ZybFileHandler &handler, const QString &path) override
    {
        // Fails without calling the base class, so the file at path is not touched.
        if (failWrites.load())
            return false;
        const bool ok = PlugInExport4CAD::saveExchangeFile(handler, path);
        if (ok)
            ++writes;
        return ok;
    }
};

std::shared_ptr<Element> annotation(const QString &name)
{
    std::shared_ptr<Element> e = ElementFactory::getInstance()->createElement(ElementType::Dist);
    e->setFlags(e->getFlags() | 0x2);
    e->setName(name);
    return e;
}

struct Exchanged
{
    QStringList names;
    QList<QUuid> removed;
    QString project;
};

// Sorts the file's elements: a removal ticket adds its uuids to removed, everything else adds its
// name in file order. A file that cannot be read gives an empty result, so comparisons with
// expected names fail plainly.
Exchanged readExchange(const QString &path)
{
    Exchanged out;
    ZybFileHandler zyb;
    if (!zyb.readXMLFile(path))
        return out;
    out.project = zyb.getProjectReference(false);
    for (const auto &e : qAsConst(zyb.elements)) {
        if (auto ticket = std::dynamic_pointer_cast<ElementTicket>(e))
            out.removed += ticket->removeUuids;
        else
            out.names << e->getName();
    }
    return out;
}

class CadExchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("exchange.zyb");
        // The blanks around the path are deliberate: the tests read the plain path, so they pass
        // only if the exporter trims the setting.
        ConfigFileHandler::getInstance()->setQString("Mireveld4CADFilePath", " " + path + " ");
    }
    void TearDown() override
    {
        // Configuration and project manager are shared by the whole process, so both are reset for
        // the tests that follow.
        ConfigFileHandler::getInstance()->setQString("Mireveld4CADFilePath", QString());
        ProjectManager::getInstance()->setKtpHandler(nullptr);
    }
    void openProject(const QString &name)
    {
        ProjectManager::getInstance()->setKtpHandler(
            name.isEmpty() ? nullptr : std::make_shared<KtpFileHandler>(dir.filePath(name)));
    }
    // Lets the pass end and the signals it sent reach this thread.
    void settle()
    {
        // The order matters: wait ends the thread, and only then are all its signals queued for
        // processEvents to deliver.
        exporter.wait();
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    QString path;
    // Declared after dir and therefore destroyed first: the thread has ended before the temporary
    // folder is deleted.
    ScriptedExport exporter;
};

struct EditCase
{
    const char *name;
    bool renameBetween;
    int expectedWrites;
};

class CadExchangeEdits : public CadExchange, public ::testing::WithParamInterface<EditCase>
{
};

// Unchanged, two calls give one write. Renamed in between, they give two writes, and the file
// holds only "second", because the newer version replaces the older one of the same element.
TEST_P(CadExchangeEdits, SendsAnElementOnlyWhenItsXmlChanged)
{
    const EditCase &c = GetParam();
    auto e = annotation("first");
    exporter.writeElement(e);
    settle();
    if (c.renameBetween)
        e->setName("second");
    exporter.writeElement(e);
    settle();
    EXPECT_EQ(exporter.writes.load(), c.expectedWrites);
    EXPECT_EQ(readExchange(path).names, QStringList{e->getName()});
}

INSTANTIATE_TEST_SUITE_P(Edits, CadExchangeEdits,
                         ::testing::Values(EditCase{"unchangedSentOnce", false, 1},
                                           EditCase{"changedSentAgainNewestKept", true, 2}),
                         vyxtest::CaseName());

TEST_F(CadExchange, RemovedThenRestoredElementIsSentAgain)
{
    auto e = annotation("kept");
    exporter.writeElement(e);
    settle();
    exporter.removeElement(e);
    settle();
    // Compares the whole list: one removal leaves exactly one uuid.
    EXPECT_EQ(readExchange(path).removed, QList<QUuid>{e->getUuid()});

    exporter.writeElement(e);
    settle();
    // Sent, removed, sent again makes three writes. The element's XML is the same as the first
    // time, so the removal has to make the exporter forget that it was sent.
    EXPECT_EQ(exporter.writes.load(), 3);
    const Exchanged file = readExchange(path);
    EXPECT_EQ(file.names, QStringList{"kept"});
    // The ticket stays in the file although the element is back, so a reader finds both.
    EXPECT_EQ(file.removed, QList<QUuid>{e->getUuid()});
}

TEST_F(CadExchange, SelectionRemovalIsIgnored)
{
    exporter.removeElement(ElementFactory::getInstance()->createElement(ElementType::Select));
    settle();
    // The folder is new for each test, so a file here could only come from this removal.
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(CadExchange, FailedWriteKeepsTheOldFileAndSendsTheElementAgain)
{
    exporter.writeElement(annotation("old"));
    settle();
    const QByteArray before = readAll(path);
    ASSERT_FALSE(before.isEmpty());

    // Armed before the failing write; the message is shown while settle processes the events.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); });
    exporter.failWrites = true;
    auto e = annotation("new");
    exporter.writeElement(e);
    settle();
    EXPECT_EQ(readAll(path), before);
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains(path)) << seen->text.toStdString();
    // Only the exchange file may be in the folder, so a failed write must leave no temporary file
    // behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"exchange.zyb"});

    // Nothing changed in the element, yet the file never got it.
    exporter.failWrites = false;
    exporter.writeElement(e);
    settle();
    // "old" survived the failure and "new" was added after it. The extra parentheses keep the
    // comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(readExchange(path).names, (QStringList{"old", "new"}));
}

TEST_F(CadExchange, ElementsQueuedWhileAPassEndsAllReachTheFile)
{
    QStringList sent;
    for (int i = 0; i < 150; ++i) {
        const QString name = QStringLiteral("e%1").arg(i);
        exporter.writeElement(annotation(name));
        sent << name;
        // Runs the event loop at every seventh element (0, 7, up to 147), so that signals from
        // ended passes mix with new elements. There is no settle in the loop, as that would let
        // each pass finish before the next element is queued.
        if (i % 7 == 0)
            QCoreApplication::processEvents();
    }
    settle();
    // Compares order as well as content: all 150 names, in the order in which they were sent.
    EXPECT_EQ(readExchange(path).names, sent);
}

struct ProjectCase
{
    const char *name;
    const char *openAtSecondEdit; // "" for no open project
    const char *expectedProject;
    bool firstKept;
};

class CadExchangeProjects : public CadExchange, public ::testing::WithParamInterface<ProjectCase>
{
};

// With a.ktp open twice the file lists "first" and "second". Switching to b.ktp leaves only
// "second" and a reference to b.ktp. With no project open the file is continued and still refers
// to a.ktp.
TEST_P(CadExchangeProjects, FileOfAnotherProjectIsRebuilt)
{
    const ProjectCase &c = GetParam();
    openProject("a.ktp");
    exporter.writeElement(annotation("first"));
    settle();
    // An empty name sets no handler at all, which is the case without a project.
    openProject(c.openAtSecondEdit);
    exporter.writeElement(annotation("second"));
    settle();
    const Exchanged file = readExchange(path);
    EXPECT_EQ(file.project, dir.filePath(c.expectedProject));
    const QStringList expected =
        c.firstKept ? QStringList{"first", "second"} : QStringList{"second"};
    EXPECT_EQ(file.names, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Projects, CadExchangeProjects,
    ::testing::Values(ProjectCase{"sameProjectAppends", "a.ktp", "a.ktp", true},
                      ProjectCase{"otherProjectRebuilds", "b.ktp", "b.ktp", false},
                      ProjectCase{"noProjectKeepsFile", "", "a.ktp", true}),
    vyxtest::CaseName());

TEST_F(CadExchange, VectorPointSendsItsWholeGroup)
{
    auto factory = ElementFactory::getInstance();
    auto group = factory->createElement(ElementType::VectorizerGroup);
    group->setFlags(group->getFlags() | 0x2);
    group->setName("group");
    auto point = factory->createElement(ElementType::VecPoint);
    // The point has to be in the group before it is sent, since the exporter gets from the point
    // to the group through its parent.
    group->addChild(point);
    exporter.writeElement(point);
    // Without a group there is nothing to send.
    exporter.writeElement(factory->createElement(ElementType::VecLine));
    settle();
    EXPECT_EQ(readExchange(path).names, QStringList{"group"});
    EXPECT_EQ(exporter.writes.load(), 1);
}

TEST(CadExchangePath, DefaultFileLiesInAPrivateFolder)
{
    // An empty setting selects the default path. The fixture is not used here because it would set
    // a path of its own.
    ConfigFileHandler::getInstance()->setQString("Mireveld4CADFilePath", QString());
    const QString path = PlugInExport4CAD::exchangeFilePath();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).fileName(), "mireveld4cad.zyb");
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(QFileInfo(path).path()).constData(), &st), 0);
    // The mask cuts off the file type bits of st_mode; 0700 means that only the owner can list or
    // enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
