// The scan import view with its worker, on a new project: sample PTX files
// converted by real converter children side by side, and a fake converter
// that crashes, fails, writes garbage or hangs, polled every 50 ms.

#include "ImportHelper.h"
#include "KTXMLJobFile.h"
#include "ScanImportFixture.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ScanSourceType.h"
#include "import/MVCImportHelper.h"
#include "import/MVCImportView.h"
#include "import/ScanRepresentationWidget.h"
#include "mvc/MVCBase.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <functional>

#include <signal.h>

namespace {

using scanimport::OpenProject;

// A converter stand-in: the shell script gets the converter's command line
// and acts on the job named by its Base64 "-i" argument.
QString fakeConverter(const QString &folder, const QString &body)
{
    const QString path = folder + QStringLiteral("/fakeconverter.sh");
    // The decoder needs padded Base64, so the script restores padding from the length: a remainder
    // of 2 modulo 4 gets two equal signs, 3 gets one, 0 none. It then counts its runs in a file
    // beside the job, named like the job plus ".count". The body is appended after arg() has run,
    // so a percent sign in a test's script is left as it stands.
    const QString script =
        QStringLiteral(
            "#!/bin/sh\n"
            "p=\"$6\"\n"
            "case $(( ${#p} % 4 )) in 2) p=\"$p==\";; 3) p=\"$p=\";; esac\n"
            "job=$(printf '%s' \"$p\" | base64 -d)\n"
            "count=$(cat \"$job.count\" 2>/dev/null || echo 0)\n"
            "count=$((count + 1))\n"
            "echo $count > \"$job.count\"\n"
            "status() { sed -i \"s|<ExitStatus>.*</ExitStatus>|<ExitStatus>$1</ExitStatus>|\" "
            "\"$job\"; }\n"
            "REAL=\"%1\"\n")
            .arg(scanimport::converter()) +
        body;
    writeAll(path, script.toUtf8());
    // The script is started as a program of its own, so it needs the execute bit; without it no
    // child would start.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

// Gives bare file names without their folders, sorted because the iterator's order depends on the
// file system. A name found in two folders is listed twice, so comparing whole lists also shows
// surplus files.
QStringList filesBelow(const QString &folder, const QStringList &patterns)
{
    QStringList out;
    QDirIterator it(folder, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QFileInfo(it.next()).fileName();
    out.sort();
    return out;
}

// Each test gets a view on a freshly opened project. Tests drive the view's slots and reach into
// its importHelper, the worker that owns the converter processes, for settings and state no widget
// shows.
class ScanImport : public OpenProject
{
protected:
    // The base comes first, since the view is built on its session and writes to its project path.
    // The machine is given by hand so that the number of converters doesn't depend on the computer
    // running the tests. Its memory is cast to qint64 before the shift, because 64 << 30 is 2^36
    // and overflows a 32-bit int.
    void SetUp() override
    {
        OpenProject::SetUp();
        view = std::make_unique<MVCImportView>(&pm()->session());
        view->le_output->setText(ktpPath);
        view->importHelper->setConverterProgram(scanimport::converter());
        view->importHelper->setPollInterval(50);
        // Enough memory and processors for a process per block.
        view->importHelper->machine = ImportProcessPlanner::Machine{
            qint64(64) << 30, 16, ImportProcessPlanner::kDefaultRestriction};
    }

    // The worker is stopped first, so that a converter sleeping for 600 s doesn't outlive a test
    // that failed halfway. The view goes before the project whose session it was given. It can be
    // null when SetUp ended early.
    void TearDown() override
    {
        if (view)
            view->importHelper->stopImport();
        view.reset();
        OpenProject::TearDown();
    }

    // Adds PTX files, answering that the scans are registered, and lets the
    // worker plan up to `processes` converters (the PTX reader asks for one).
    void addPtx(const QStringList &names, int processes = 4)
    {
        QStringList files;
        for (const QString &name : names) {
            files << dir.file(name);
            // An ASSERT returns from this helper only, not from the calling test, which goes on
            // and meets the missing rows in its own checks.
            ASSERT_TRUE(scanimport::makePtx(files.last()));
        }
        // The answer must be armed before the files are added: the question is modal, and
        // onAddFiles doesn't return until somebody has pressed a button.
        auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&Yes"); });
        view->onAddFiles(files);
        ASSERT_TRUE(seen->seen);
        // Assigned after the add, so this is the value that stands when the import is started.
        view->importHelper->maxImporters = processes;
    }

    // Starts and waits for the worker's end; the code it reported.
    int runImport(int timeoutMs = 180000)
    {
        // The spy is connected before the start, because the worker may already report its end
        // inside onStart. A refused start gives -1 and a timeout -2, which keeps both apart from
        // the codes the worker reports.
        QSignalSpy finished(view->importHelper.get(), &MVCImportHelper::finished);
        if (!view->onStart())
            return -1;
        // wait() notices only signals that arrive after it is called, so an end that was already
        // recorded must be looked for first; otherwise the full timeout would pass and -2 come
        // back.
        if (finished.isEmpty() && !finished.wait(timeoutMs))
            return -2;
        return finished.first().first().toInt();
    }

    // Imports other/Other.vyxx, a ready index of one scan under id whose
    // file other/<name>.vyx holds content.
    void importReadyIndex(qint64 id, const QString &name, const QByteArray &content)
    {
        QDir().mkpath(dir.file("other"));
        ASSERT_TRUE(writeAll(dir.file("other/" + name + ".vyx"), content));
        vyx::VYXx foreign;
        ASSERT_TRUE(foreign.createNew(dir.file("other/Other.vyxx")));
        foreign.getScanElement(id);
        foreign.setScanName(id, name);
        // The path is relative to the folder of the index, as in the entries the tests write for
        // the project's own scans.
        foreign.setScanFilePath(id, name + ".vyx");
        ASSERT_TRUE(foreign.saveXMLFile());

        // Source type and input go straight into the worker, past onAddFiles, so there are no rows
        // and no question to answer.
        view->importHelper->scanSourceType = SST_VYXX;
        view->importHelper->inputFiles = QStringList{dir.file("other/Other.vyxx")};
        // No converter is needed for a ready index: the merge is expected to be over when onStart
        // returns, so the signal is counted without waiting.
        QSignalSpy done(view.get(), &MVCImportView::importDone);
        ASSERT_TRUE(view->onStart());
        ASSERT_EQ(done.size(), 1);
    }

    // Held by pointer so that TearDown can destroy it before the base closes the project.
    std::unique_ptr<MVCImportView> view;
};

TEST_F(ScanImport, ScansConvertInBlocksSideBySideIntoTheIndex)
{
    // Each sample PTX holds two scans, so two files make four rows.
    addPtx({"north.ptx", "south.ptx"});
    ASSERT_EQ(view->lw_scans->count(), 4);
    EXPECT_TRUE(view->pb_start->isEnabled());

    QSignalSpy done(view.get(), &MVCImportView::importDone);
    QSignalSpy finished(view->importHelper.get(), &MVCImportHelper::finished);
    // Started directly and not through runImport, because the state between start and end is what
    // the next checks look at.
    ASSERT_TRUE(view->onStart());
    // The first cycle starts every block's converter at once.
    ASSERT_GE(view->importHelper->processes.size(), 2);
    // A process that is still starting counts as well; only one that never started or has already
    // ended is in the state NotRunning.
    int running = 0;
    for (QProcess *p : view->importHelper->processes)
        running += p->state() != QProcess::NotRunning ? 1 : 0;
    EXPECT_EQ(running, view->importHelper->processes.size());
    EXPECT_EQ(view->pb_start->text(), QStringLiteral("Abort"));
    ASSERT_TRUE(finished.wait(180000));
    EXPECT_EQ(finished.first().first().toInt(), 0);

    // The view passes on the result once, with the code and the path of the project it belongs to.
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done.first().at(0).toInt(), 0);
    EXPECT_EQ(done.first().at(1).toString(), ktpPath);
    vyx::VYXx merged(indexPath);
    EXPECT_EQ(merged.getScanIDs().size(), 4);
    EXPECT_EQ(filesBelow(indexFolder(), {"*.vyx"}),
              QStringList({"north_1.vyx", "north_2.vyx", "south_1.vyx", "south_2.vyx"}));
    // One preview for each of the four scans.
    EXPECT_EQ(filesBelow(indexFolder() + "/Previews", {"*.png"}).size(), 4);
    // Masking with the flag and comparing with the flag lets other status bits be set without
    // failing the check.
    for (qint64 id : merged.getScanIDs())
        EXPECT_EQ(merged.getScanStatus(id) & vyx::VYXxBase::ScanExtern, vyx::VYXxBase::ScanExtern);
    // No job file and no block index is left behind.
    EXPECT_TRUE(filesBelow(indexFolder(), {"*.ktxml", "*_Site.vyxx"}).isEmpty());
    EXPECT_TRUE(view->importHelper->processes.isEmpty());
    // Rows of imported scans leave the list, so a second start would not import them again.
    EXPECT_EQ(view->lw_scans->count(), 0);
}

TEST_F(ScanImport, AClashingNameNeverOverwritesAProjectScan)
{
    // A scan file of the project that the new scan's name would take.
    const QString kept = indexFolder() + "/room_1.vyx";
    // The content is a marker: if the import wrote to this path, the text read back below would
    // differ.
    ASSERT_TRUE(writeAll(kept, "project scan"));
    addPtx({"room.ptx"}, 1);
    ASSERT_EQ(runImport(), 0);
    EXPECT_EQ(readAll(kept), QByteArray("project scan"));
    // room.ptx gives room_1 and room_2. The file room_1.vyx is taken, so that scan moves on to
    // room_1_1.vyx, while room_2 is free and keeps its name.
    EXPECT_TRUE(QFileInfo::exists(indexFolder() + "/room_1_1.vyx"));
    EXPECT_TRUE(QFileInfo::exists(indexFolder() + "/room_2.vyx"));
}

TEST_F(ScanImport, StartWhileConvertingAbortsAndRemovesOnlyThisImport)
{
    const QString kept = indexFolder() + "/older.vyx";
    ASSERT_TRUE(writeAll(kept, "project scan"));
    // Every fake child leaves a partial output beside its job and then hangs. The exec makes sleep
    // take over the shell's process id, so ending the child ends the sleep too; a sleep run below
    // the shell could survive it.
    view->importHelper->setConverterProgram(
        fakeConverter(dir.path(), QStringLiteral("touch \"$(dirname \"$job\")/north_1.vyx\"\n"
                                                 "exec sleep 600\n")));
    addPtx({"north.ptx", "south.ptx"});
    ASSERT_TRUE(view->onStart());
    // The list is copied because the abort empties the worker's own. The pointers are used only
    // until then; afterwards the process ids stand in for them.
    const QList<QProcess *> children = view->importHelper->processes;
    ASSERT_GE(children.size(), 2);
    // Gives the shells time to decode the job path and create north_1.vyx; aborting sooner would
    // leave no output whose removal could be checked.
    QTest::qWait(300);
    QList<qint64> pids;
    for (QProcess *p : children)
        pids << p->processId();

    // The button now reads Abort: pressing it stops instead of starting.
    EXPECT_TRUE(view->onStart());
    EXPECT_TRUE(view->importHelper->processes.isEmpty());
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still exists in this sense, so the abort must also have collected its
    // children.
    for (qint64 pid : pids)
        EXPECT_NE(::kill(pid_t(pid), 0), 0) << "child " << pid << " still runs";
    // 300 ms is six poll intervals of 50 ms, enough for a timer left running to start a converter
    // again.
    QTest::qWait(300);
    EXPECT_TRUE(view->importHelper->processes.isEmpty()) << "no child starts again";
    EXPECT_TRUE(filesBelow(indexFolder(), {"*.ktxml", "*_Site.vyxx"}).isEmpty());
    // Cleaning up must tell the import's own files from those that were in the index folder
    // before: older.vyx stays, north_1.vyx goes.
    EXPECT_EQ(readAll(kept), QByteArray("project scan"));
    EXPECT_FALSE(QFileInfo::exists(indexFolder() + "/north_1.vyx")) << "its own output goes";
    EXPECT_EQ(view->pb_start->text(), QStringLiteral("Start import"));
    EXPECT_EQ(view->lw_scans->count(), 4) << "the rows wait for the next start";
}

TEST_F(ScanImport, AProjectTypeSetsItsPresetsAndIsSaved)
{
    // Choosing the entry is enough to set the presets and write the project file; nothing is
    // confirmed or saved by hand.
    view->cb_projectType->setCurrentIndex(3);
    EXPECT_EQ(view->cb_maxerror->currentIndex(), 2);
    EXPECT_EQ(view->cb_cubesize->currentIndex(), 2);
    EXPECT_EQ(view->sp_las_maxintensity->value(), 255);
    EXPECT_EQ(view->sp_las_maxcolor->value(), 255);
    // A second handler reads the file from disk, so the check doesn't depend on values held in
    // memory by the open project.
    KtpFileHandler saved;
    ASSERT_TRUE(saved.readXMLFile(ktpPath));
    EXPECT_EQ(saved.getProjectType(), 3);
    // Another type must replace the presets of the first: the error index goes from 2 to 5 and the
    // cube index from 2 to 4.
    view->cb_projectType->setCurrentIndex(2);
    EXPECT_EQ(view->cb_maxerror->currentIndex(), 5);
    EXPECT_EQ(view->cb_cubesize->currentIndex(), 4);
}

TEST_F(ScanImport, AddingNothingChangesNothing)
{
    // A value that doesn't fit the empty list: any refresh of the count would replace the 7.
    view->l_numScans->setText("7");
    view->onAddFiles({});
    EXPECT_EQ(view->l_numScans->text(), QStringLiteral("7"));
    EXPECT_EQ(view->lw_scans->count(), 0);
}

TEST_F(ScanImport, FilesOfAnotherTypeWaitUntilTheRowsAreImported)
{
    addPtx({"room.ptx"});
    const QString pts = dir.file("cloud.pts");
    ASSERT_TRUE(writeAll(pts, "1\n0 0 0 1\n"));
    // The refusal is a modal message, so its answer is armed before the call. The two rows of
    // room.ptx must still be there afterwards.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    view->onAddFiles({pts});
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains("must be of the same type")) << seen->text.toStdString();
    EXPECT_EQ(view->lw_scans->count(), 2);
}

TEST_F(ScanImport, ARowNameThatExistsIsNumberedOrLeftOut)
{
    addPtx({"room.ptx"});
    // The same file again: Yes for room_1 takes the first free number, No
    // leaves room_2 out and the add goes on.
    auto registered = guitest::answerNextModal([&](QWidget *w) {
        // The three dialogs come one after another, and each answer is armed inside the one before
        // it, ahead of the key press that lets the next dialog appear. Armed later, the next
        // dialog would block with nobody to answer it.
        guitest::answerNextModal([&](QWidget *w2) {
            guitest::answerNextModal([](QWidget *w3) { guitest::press(w3, "&No"); });
            guitest::press(w2, "&Yes");
        });
        guitest::press(w, "&Yes");
    });
    view->onAddFiles({dir.file("room.ptx")});
    QStringList names;
    for (ScanRepresentationWidget *row : view->rows())
        names << row->scan_->getName();
    // Two rows from the first add and one from the second: room_1 came back as room_1_1, and the
    // second room_2 was declined.
    EXPECT_EQ(names, QStringList({"room_1", "room_2", "room_1_1"}));
    EXPECT_EQ(view->l_numScans->text(), QStringLiteral("3"));
}

TEST_F(ScanImport, UnregisteredScansEndWithoutMotionAndLeaveTheProjectsScansAlone)
{
    // A registered scan the project has already.
    ASSERT_TRUE(writeAll(indexFolder() + "/older.vyx", "project scan"));
    index->getScanElement(0);
    index->setScanName(0, "older");
    index->setScanFilePath(0, "older.vyx");
    // An identity pose shifted by 12.5 along x, a value that would show if the import reset or
    // recomputed the motion.
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    motion.at<double>(0, 3) = 12.5;
    index->setScanMotion(0, motion);
    index->setScanStatus(0, vyx::VYXxBase::ScanRegistered);
    ASSERT_TRUE(index->saveXMLFile());

    // addPtx can't be used here, as it answers Yes to the question about registration.
    QStringList files{dir.file("room.ptx")};
    ASSERT_TRUE(scanimport::makePtx(files.first()));
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&No"); });
    view->onAddFiles(files);
    ASSERT_TRUE(seen->seen);
    EXPECT_FALSE(view->scansRegistered);
    for (ScanRepresentationWidget *row : view->rows())
        EXPECT_EQ(row->scan_->getRegStatus(), int(REGSTATUS_UNIMPORTED));

    QSignalSpy done(view.get(), &MVCImportView::importDone);
    ASSERT_EQ(runImport(), 0);
    ASSERT_EQ(done.size(), 1);
    // The worker itself ends with 0, while the view reports 3 for scans that were imported without
    // being registered.
    EXPECT_EQ(done.first().at(0).toInt(), 3);
    QStringList names, paths;
    QList<bool> standard;
    // The import must not have added a layout reference to the project, so the query finds none.
    EXPECT_FALSE(pm()->getKtpHandler()->getLayoutReferences(names, paths, standard, 0, true));
    vyx::VYXx after(indexPath);
    ASSERT_EQ(after.getScanIDs().size(), 3);
    for (qint64 id : after.getScanIDs()) {
        // The empty matrix is the fallback for a scan without a motion, which the check on the old
        // scan tells from a stored pose.
        const cv::Mat m = after.getScanMotion(id, cv::Mat());
        if (id == 0) {
            EXPECT_EQ(after.getScanStatus(id) & vyx::VYXxBase::ScanRegistered,
                      vyx::VYXxBase::ScanRegistered);
            ASSERT_FALSE(m.empty());
            EXPECT_DOUBLE_EQ(m.at<double>(0, 3), 12.5);
        } else {
            // Both bits are masked together, so a new scan with either of them fails.
            EXPECT_EQ(after.getScanStatus(id) &
                          (vyx::VYXxBase::ScanRegistered | vyx::VYXxBase::ScanExtern),
                      0);
        }
    }
}

TEST_F(ScanImport, ABlockMergesOnlyOnceItsConverterHasEnded)
{
    // The job reads as done while the converter still runs.
    view->importHelper->setConverterProgram(
        fakeConverter(dir.path(), QStringLiteral("\"$REAL\" \"$@\"\nsleep 1\n")));
    addPtx({"room.ptx"}, 1);
    // The script runs the real converter to its end and then stays alive for one second. A worker
    // that trusted the job file alone would merge at the next 50 ms poll and could finish before
    // the second is over.
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(runImport(), 0);
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(vyx::VYXx(indexPath).getScanIDs().size(), 2);
}

TEST_F(ScanImport, AFailedMergeFailsTheImportAndKeepsTheBlockIndexes)
{
    // The conversion succeeds, then the project index no longer reads.
    view->importHelper->setConverterProgram(fakeConverter(
        dir.path(), QStringLiteral("\"$REAL\" \"$@\" || exit 1\n"
                                   "echo broken > \"$(dirname \"$job\")/Site.vyxx\"\n")));
    addPtx({"room.ptx"}, 1);
    // The message appears only after the conversion, so the answer waits for up to 60 s.
    auto message = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); }, 60000);
    EXPECT_EQ(runImport(), 2);
    EXPECT_TRUE(message->seen);
    const QString block = indexFolder() + "/0_Site.vyxx";
    // The conversion itself was good, so the block index with its two scans and the scan files
    // stay on disk and the worker names what it kept. Contrast a failed conversion, where the
    // block's files are removed.
    EXPECT_EQ(view->importHelper->getKeptBlockIndexes(), QStringList({block}));
    vyx::VYXx kept(block);
    EXPECT_EQ(kept.getScanIDs().size(), 2);
    EXPECT_TRUE(QFileInfo::exists(indexFolder() + "/room_1.vyx"));
}

TEST_F(ScanImport, JobsListEachInputOnceWithIndicesAndOutputsInStep)
{
    // The sleeping converter never touches its job, so the file can be read just as the worker
    // wrote it.
    view->importHelper->setConverterProgram(
        fakeConverter(dir.path(), QStringLiteral("exec sleep 600\n")));
    addPtx({"east.ptx", "west.ptx"}, 1);
    // Rows of one block in an order that is not the files' own.
    QList<ScanRepresentationWidget *> rows = view->rows();
    // Reversed, the rows run west_2, west_1, east_2, east_1. The job lists west before east, as
    // the files first appear in the rows, but the scans of a file return to the file's own order:
    // west_1, west_2, east_1, east_2 under the indices 0 to 3.
    std::reverse(rows.begin(), rows.end());
    // beginImport is called without the view's onStart, so the index file and the import helper
    // are handed over here.
    view->importHelper->scanIndexFiles = QStringList{indexPath};
    view->importHelper->importHelper = std::make_shared<ImportHelper>();
    ASSERT_TRUE(view->importHelper->beginImport(rows));
    ScanSourceProperties properties;
    ktxml::Job job;
    ASSERT_TRUE(ktxml::readJob(indexFolder() + "/0_Site.vyxx.ktxml", properties, job));
    EXPECT_EQ(job.inputFiles, QStringList({dir.file("west.ptx"), dir.file("east.ptx")}));
    EXPECT_EQ(job.scanIndices, QList<qint64>({0, 1, 2, 3}));
    QStringList outputs;
    for (const QString &out : job.outputFiles)
        outputs << QFileInfo(out).fileName();
    EXPECT_EQ(outputs, QStringList({"west_1.vyx", "west_2.vyx", "east_1.vyx", "east_2.vyx"}));
    view->importHelper->stopImport();
}

TEST_F(ScanImport, AReadyIndexMergesBesideTheProjectsScansWithoutOverwritingThem)
{
    ASSERT_TRUE(writeAll(indexFolder() + "/older.vyx", "project scan"));
    // The project's scan and the foreign one agree in id 0, in name and in file name, so the merge
    // has to find both a new id and a new file.
    index->getScanElement(0);
    index->setScanName(0, "older");
    index->setScanFilePath(0, "older.vyx");
    ASSERT_TRUE(index->saveXMLFile());
    ASSERT_NO_FATAL_FAILURE(importReadyIndex(0, "older", "other scan"));
    EXPECT_EQ(readAll(indexFolder() + "/older.vyx"), QByteArray("project scan"));
    vyx::VYXx merged(indexPath);
    ASSERT_EQ(merged.getScanIDs().size(), 2);
    QStringList contents;
    // Only the last part of the stored path is used, which looks for the file in the project's
    // index folder whatever folder the entry names.
    for (qint64 id : merged.getScanIDs())
        contents << readAll(indexFolder() + "/" + merged.getScanFilePath(id).section('/', -1));
    contents.sort();
    EXPECT_EQ(contents, QStringList({"other scan", "project scan"}));
    EXPECT_EQ(readAll(dir.file("other/older.vyx")), QByteArray("other scan")) << "the input stays";
}

// A job that still names a removed scan's id never reads a newcomer: a merged
// scan takes an id above every id a job names, though none of the index's
// entries holds it any more.
TEST_F(ScanImport, AMergedScanPassesTheIdsJobsStillName)
{
    MVCModelBase *model = pm()->requestNewModel();
    ASSERT_NE(model, nullptr);
    auto job = std::dynamic_pointer_cast<ElementProcessable>(
        ElementFactory::getInstance()->createElement(ElementType::CloudExport));
    ASSERT_TRUE(job);
    // The job refers to id 7 although the project index is empty, and the foreign scan then
    // arrives with that same id. Taking ids from the index alone could hand 7 out again.
    job->setUsedScans({7});
    model->addElement(std::dynamic_pointer_cast<Element>(job), false);
    ASSERT_NO_FATAL_FAILURE(importReadyIndex(7, "room", "new room"));
    vyx::VYXx merged(indexPath);
    ASSERT_EQ(merged.getScanIDs().size(), 1);
    EXPECT_GT(merged.getScanIDs().first(), 7);
    pm()->closeProject();
}

// One converter script with the result expected of it.
struct FakeCase
{
    const char *name;
    // Shell lines appended to the common script head, so they can use $job, $count, $REAL and the
    // status function.
    const char *script;
    // The code expected from the worker's finished signal; 2 also means that a message has to be
    // answered.
    int code;
    // Expected number of converter runs for the one block, first try included.
    int starts;
};

class FakeConverter : public ScanImport, public ::testing::WithParamInterface<FakeCase>
{
};

TEST_P(FakeConverter, EndsAsItsLastRunReports)
{
    const FakeCase &c = GetParam();
    view->importHelper->setConverterProgram(
        fakeConverter(dir.path(), QString::fromLatin1(c.script)));
    addPtx({"room.ptx"}, 1);
    std::shared_ptr<guitest::SeenModal> message;
    // Armed only for failing cases: a successful import shows no message, and an answer would wait
    // for nothing.
    if (c.code == 2)
        message = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); }, 60000);
    QString job;
    QObject::connect(view->importHelper.get(), &MVCImportHelper::finished,
                     [&] { job = view->importHelper->jobFiles.value(0); });
    const QString jobPath = indexFolder() + "/0_Site.vyxx.ktxml";
    EXPECT_EQ(runImport(), c.code);
    // The count file is read after the job is gone. It survives because its name ends in ".count",
    // which also keeps it out of the patterns checked below.
    EXPECT_EQ(readAll(jobPath + ".count").trimmed().toInt(), c.starts);
    vyx::VYXx after(indexPath);
    if (c.code == 0) {
        EXPECT_EQ(after.getScanIDs().size(), 2);
    } else {
        // The failure names the scans of the block and leaves the project
        // index and folder as they were.
        ASSERT_TRUE(message->seen);
        EXPECT_TRUE(message->text.contains("room_1")) << message->text.toStdString();
        EXPECT_TRUE(after.getScanIDs().isEmpty());
        EXPECT_TRUE(filesBelow(indexFolder(), {"*.vyx", "*.ktxml", "*_Site.vyxx"}).isEmpty());
    }
}

// A block is tried three times before the import fails with 2. An exit code of 0 doesn't help when
// the job says 2 or can't be read. In the last case the first run reports 2 and the second hands
// over to the real converter, so two starts end with 0.
INSTANTIATE_TEST_SUITE_P(
    Runs, FakeConverter,
    ::testing::Values(
        FakeCase{"exits_without_status", "exit 1\n", 2, 3},
        FakeCase{"writes_failure", "status 2\nexit 0\n", 2, 3},
        FakeCase{"writes_garbage", "echo garbage > \"$job\"\nexit 0\n", 2, 3},
        FakeCase{"failure_then_success",
                 "if [ $count -eq 1 ]; then status 2; exit 0; fi\nexec \"$REAL\" \"$@\"\n", 0, 2}),
    vyxtest::CaseName());

TEST_F(ScanImport, AMergedIndexNamedLikeTheProjectIndexIsRefused)
{
    // A ready index of the project's own name elsewhere would be copied
    // over the project's index.
    QDir().mkpath(dir.file("other"));
    vyx::VYXx foreign;
    ASSERT_TRUE(foreign.createNew(dir.file("other/Site.vyxx")));
    view->importHelper->scanSourceType = SST_VYXX;
    view->importHelper->inputFiles = QStringList{dir.file("other/Site.vyxx")};
    auto message = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    // The start is refused outright, which runImport gives as -1; the worker never gets to report
    // a code.
    EXPECT_EQ(runImport(), -1);
    EXPECT_TRUE(message->seen);
    EXPECT_TRUE(vyx::VYXx(indexPath).getScanIDs().isEmpty());
}

} // namespace
