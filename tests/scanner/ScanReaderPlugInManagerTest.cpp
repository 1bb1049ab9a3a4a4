/*
 * A plug-in manager is run against a temporary folder holding two small plug-ins, a false library
 * and a text file. The tests follow it through loading, lookup by suffix, the file dialog filter,
 * unloading and loading again, and then look at an empty folder and at the shared instance. Log
 * output is captured where a refusal shows only as a message.
 */
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A folder with the two test plug-ins and a file that only looks like a library.
struct PluginFolder
{
    TempFolder dir;
    PluginFolder()
    {
        // The plug-ins are copied out of the build's folder so that the manager sees just these
        // files. A copy that fails shows up later as a wrong plug-in count.
        for (const char *name : {"libfake_a.so", "libfake_b.so"})
            QFile::copy(vyxtest::besideTests(FAKE_PLUGIN_DIR) + QLatin1Char('/') +
                            QLatin1String(name),
                        dir.file(QLatin1String(name)));
        writeAll(dir.file(QStringLiteral("libjunk.so")), "not a library");
        writeAll(dir.file(QStringLiteral("readme.txt")), "nothing");
    }
};

} // namespace

TEST(ScanReaderPlugInManager, LoadsOnceFindsBySuffixAndSkipsJunk)
{
    PluginFolder folder;
    auto manager = std::make_shared<ScanReaderPlugInManager>(folder.dir.path());
    LogCapture log;
    ASSERT_TRUE(manager->loadPlugins());
    EXPECT_TRUE(log.contains(QStringLiteral("libjunk.so ... ERROR: not a valid plugin")));
    ASSERT_EQ(manager->getPlugins().size(), 2);
    // A second load is refused but keeps the two plug-ins, without adding them again.
    EXPECT_FALSE(manager->loadPlugins());
    EXPECT_EQ(manager->getPlugins().size(), 2);

    // Both read "fak"; the one loaded first wins.
    auto found = manager->getScanSource(QStringLiteral("fak"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getName(), QStringLiteral("FakeA"));
    EXPECT_EQ(manager->getScanSource(QStringLiteral("e57"))->getName(), QStringLiteral("FakeB"));
    // The suffix is matched with its case, so FAK does not find the reader of fak.
    EXPECT_FALSE(manager->getScanSource(QStringLiteral("FAK")));
    EXPECT_FALSE(manager->getScanSource(QStringLiteral("ptx")));
    // The first entry joins the patterns of all plug-ins in load order without removing repeats,
    // hence *.fak twice; one entry for each plug-in follows.
    EXPECT_EQ(manager->getPluginFilter(),
              QStringLiteral(
                  "All supported (*.fak; *.fak; *.e57; );; FakeA(*.fak);; FakeB(*.fak *.e57)"));

    EXPECT_TRUE(manager->unloadPlugins());
    EXPECT_TRUE(manager->getPlugins().isEmpty());
    // A plug-in still held keeps working after the manager let go.
    EXPECT_EQ(found->getName(), QStringLiteral("FakeA"));
    found.reset();
    ASSERT_TRUE(manager->loadPlugins());
    EXPECT_EQ(manager->getPlugins().size(), 2);
}

TEST(ScanReaderPlugInManager, WithoutPluginsFindsNothing)
{
    TempFolder empty;
    auto manager = std::make_shared<ScanReaderPlugInManager>(empty.path());
    // An empty folder still counts as loaded. The log capture starts after this call, so the
    // message below has to come from the lookup.
    ASSERT_TRUE(manager->loadPlugins());
    LogCapture log;
    EXPECT_FALSE(manager->getScanSource(QStringLiteral("ptx")));
    EXPECT_TRUE(log.contains(QStringLiteral("No Plugins loaded")));
    EXPECT_EQ(manager->getPluginFilter(), QStringLiteral("All supported ()"));
}

TEST(ScanReaderPlugInManager, InstanceIsSharedAndDefaultsBesideTheProgram)
{
    auto first = ScanReaderPlugInManager::getInstance();
    // A folder named once the instance exists is ignored: the same manager comes back, with its
    // folder unchanged.
    EXPECT_EQ(ScanReaderPlugInManager::getInstance(QStringLiteral("/elsewhere")), first);
    EXPECT_EQ(first->getFolder(),
              QCoreApplication::applicationDirPath() + QStringLiteral("/plugins"));
}
