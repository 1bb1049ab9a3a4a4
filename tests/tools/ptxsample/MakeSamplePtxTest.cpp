// Runs the sample generator as a user would: what it prints, its exit code
// and the files it leaves in its working folder.

#include "TestSupport.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Each case starts the generator in its own fresh temporary folder, with both output streams
// merged into one text. The test then compares three results that have to agree: the exit code,
// the presence of the usage text and the names left in the folder. The table of cases at the end
// supplies the arguments and the expected results.
struct ArgsCase
{
    const char *name;
    QStringList args;
    int code;
    QStringList files; // what the working folder holds afterwards
};

class MakeSamplePtx : public ::testing::TestWithParam<ArgsCase>
{
};

TEST_P(MakeSamplePtx, ExitCodeOutputAndFiles)
{
    const ArgsCase &c = GetParam();
    TempFolder tmp;
    QProcess p;
    p.setWorkingDirectory(tmp.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(vyxtest::besideTests(VYX_MAKESAMPLE_EXE), c.args);
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(p.readAll());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.code) << out.toStdString();
    // The comparison works both ways: usage must appear when no file is expected and must be
    // absent when a sample is written. Exit code 1 is exempt from it.
    if (c.code != 1) {
        EXPECT_EQ(out.contains(QLatin1String("usage: makesampleptx")), c.files.isEmpty())
            << out.toStdString();
    }
    // Subfolders are listed too, so anything extra left beside the sample fails the case.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), c.files);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, MakeSamplePtx,
    ::testing::Values(ArgsCase{"LongHelp", {"--help"}, 0, {}}, ArgsCase{"ShortHelp", {"-h"}, 0, {}},
                      ArgsCase{"QuestionMark", {"-?"}, 0, {}},
                      ArgsCase{"UnknownOption", {"-x"}, 2, {}},
                      ArgsCase{"OptionBeforeCounts", {"--rows", "4", "4"}, 2, {}},
                      ArgsCase{"NoArguments", {}, 2, {}},
                      ArgsCase{"BadCount", {"s.ptx", "1", "4"}, 2, {}},
                      ArgsCase{"SmallSample", {"s.ptx", "4", "6"}, 0, {"s.ptx"}},
                      ArgsCase{"DashInsideAPath", {"./-x.ptx", "2", "2"}, 0, {"-x.ptx"}}),
    vyxtest::CaseName());

} // namespace
