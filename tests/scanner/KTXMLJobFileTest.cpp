/*
 * Job files are written, read back and polled here, partly through the module's own writer and
 * partly from XML text that the tests compose by hand. The hand-made texts reach forms that the
 * writer is not asked for, such as doubled blanks, repeated indices or a file that breaks off.
 * Reading a job and reading its exit status are checked apart, because a broken job is refused
 * while a broken status still has to give the poller an answer. Each test works in its own
 * temporary folder, and the cases of a table overwrite the same file one after another.
 */
#include "KTXMLJobFile.h"
#include "ScanSource.h"
#include "TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Builds a whole job around the two parts that vary. The indices are a complete element, or
// nothing at all, so a test can also leave the element out. The blanks round the input path are
// deliberate: readers of this text expect the path without them.
QString jobText(const QString &indices, const QString &status = QStringLiteral("6"))
{
    return QStringLiteral("<?xml version=\"1.0\"?><!DOCTYPE KTVYXXFile><VYXXConvert>"
                          "<InputFiles><File> /data/a.ptx </File></InputFiles>%1"
                          "<ExitStatus>%2</ExitStatus></VYXXConvert>")
        .arg(indices, status);
}

TEST(KTXMLJobFile, WrittenJobReadsBackAsWritten)
{
    TempFolder tmp;
    const QString path = tmp.file(QStringLiteral("0_p.vyxx.ktxml"));
    ScanSourceProperties written = ScanSource::getDefaultProperties();
    written[QStringLiteral("ssp_maxerror")] = 0.004;
    written[QStringLiteral("ssp_ptx_order")] = QStringLiteral("rc");
    const QList<qint64> indices = {0, 3, 6};
    ASSERT_TRUE(ktxml::writeJob(path, written,
                                {QStringLiteral("/d/ä.ptx"), QStringLiteral("/d/b.ptx")},
                                {QStringLiteral("/o/x.vyx")}, &indices));
    // The importer's form: every index followed by one blank.
    EXPECT_EQ(ktxml::readExitStatus(path), ktxml::JOB_PENDING);

    // Reading starts from fresh defaults, so the two changed properties can only have come out of
    // the file.
    ScanSourceProperties read = ScanSource::getDefaultProperties();
    ktxml::Job job;
    ASSERT_TRUE(ktxml::readJob(path, read, job));
    EXPECT_EQ(job.inputFiles,
              QStringList({QStringLiteral("/d/ä.ptx"), QStringLiteral("/d/b.ptx")}));
    EXPECT_EQ(job.outputFiles, QStringList({QStringLiteral("/o/x.vyx")}));
    EXPECT_EQ(job.scanIndices, indices);
    EXPECT_DOUBLE_EQ(read.value(QStringLiteral("ssp_maxerror")).toDouble(), 0.004);
    EXPECT_EQ(read.value(QStringLiteral("ssp_ptx_order")).toString(), QStringLiteral("rc"));
}

TEST(KTXMLJobFile, ScanIndexTexts)
{
    struct Case
    {
        const char *element;
        bool ok;
        QList<qint64> indices;
    };
    // Indices are parted by single blanks, and an empty piece between two blanks counts as 0: "3
    // 5" gives 3, 0, 5. One blank at the end adds nothing, so "0 3 6 " stays three indices. By the
    // same rule "0  0" would hold 0 three times and is refused as a repeat.
    const Case cases[] = {
        {"", true, {}},
        {"<ScanIndices></ScanIndices>", true, {}}, // no index: every scan, not scan 0
        {"<ScanIndices>  </ScanIndices>", true, {}},
        {"<ScanIndices>0 3 6 </ScanIndices>", true, {0, 3, 6}},
        {"<ScanIndices>3  5</ScanIndices>", true, {3, 0, 5}},
        {"<ScanIndices>3 x</ScanIndices>", false, {}},
        {"<ScanIndices>-1</ScanIndices>", false, {}},
        {"<ScanIndices>2000000000</ScanIndices>", false, {}},
        {"<ScanIndices>1 0 1</ScanIndices>", false, {}}, // converted twice into one file
        {"<ScanIndices>0  0</ScanIndices>", false, {}},
    };
    TempFolder tmp;
    const QString path = tmp.file(QStringLiteral("j.ktxml"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        ASSERT_TRUE(writeAll(path, jobText(QString::fromLatin1(c.element)).toUtf8()));
        // Properties and job are new for every case, so no indices of the case before can pass for
        // a result.
        ScanSourceProperties p;
        ktxml::Job job;
        EXPECT_EQ(ktxml::readJob(path, p, job), c.ok);
        if (c.ok) {
            EXPECT_EQ(job.scanIndices, c.indices);
            EXPECT_EQ(job.inputFiles, QStringList({QStringLiteral("/data/a.ptx")}));
        }
    }
}

TEST(KTXMLJobFile, ExitStatusAsThePollerReadsIt)
{
    struct Case
    {
        const char *status;
        int read;
    };
    // Blanks round the number are ignored; an empty or non-numeric status in a complete file
    // counts as failed, not as pending.
    const Case cases[] = {
        {"0", 0}, {" 2 ", 2}, {"6", 6}, {"", ktxml::JOB_FAILED}, {"done", ktxml::JOB_FAILED}};
    TempFolder tmp;
    const QString path = tmp.file(QStringLiteral("j.ktxml"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(writeAll(path, jobText(QString(), QString::fromLatin1(c.status)).toUtf8()));
        EXPECT_EQ(ktxml::readExitStatus(path), c.read);
    }
    EXPECT_EQ(ktxml::readExitStatus(tmp.file(QStringLiteral("none.ktxml"))), ktxml::JOB_PENDING);
    // A file that breaks off reads as pending, like one that does not exist yet: a poller may look
    // while the file is still being written.
    ASSERT_TRUE(writeAll(path, "<VYXXConvert><ExitStatus>0"));
    EXPECT_EQ(ktxml::readExitStatus(path), ktxml::JOB_PENDING);
}

TEST(KTXMLJobFile, StatusWriteKeepsTheJobAndFailsCleanly)
{
    TempFolder tmp;
    const QString path = tmp.file(QStringLiteral("j.ktxml"));
    ASSERT_TRUE(writeAll(path, jobText(QStringLiteral("<ScanIndices>1 </ScanIndices>")).toUtf8()));
    ASSERT_TRUE(ktxml::writeExitStatus(path, 2));
    EXPECT_EQ(ktxml::readExitStatus(path), 2);
    ScanSourceProperties p;
    ktxml::Job job;
    ASSERT_TRUE(ktxml::readJob(path, p, job)); // the rewritten (UTF-16) file still reads
    EXPECT_EQ(job.scanIndices, QList<qint64>({1}));

    // Without an ExitStatus the file is written back as it was.
    ASSERT_TRUE(writeAll(path, "<VYXXConvert><InputFiles/></VYXXConvert>"));
    // The write reports success although there was no status to change. The file is complete XML,
    // so the missing status then reads as failed and not as pending.
    EXPECT_TRUE(ktxml::writeExitStatus(path, 0));
    EXPECT_EQ(ktxml::readExitStatus(path), ktxml::JOB_FAILED);

    // A damaged file is left alone.
    const QByteArray broken = "<VYXXConvert><ExitStatus>6";
    ASSERT_TRUE(writeAll(path, broken));
    EXPECT_FALSE(ktxml::writeExitStatus(path, 0));
    // Compared byte by byte, since a refused write must not even cut or re-encode the file.
    EXPECT_EQ(readAll(path), broken);
    EXPECT_FALSE(ktxml::writeExitStatus(tmp.file(QStringLiteral("none.ktxml")), 0));
}

} // namespace
