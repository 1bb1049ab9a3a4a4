// The measuring-program exporters hand each placed height point over as one
// line in a fixed file followed by a broadcast: the exact bytes per parent
// kind, the pacing of quick points and what a failed write leaves behind.

#include "exchange/PlugInExport4Flexi.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "exchange/PlugInExport4Sema.h"
#include "exchange/PlugInExportWindowMessage.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <mutex>
#include <sys/stat.h>

namespace {

struct Post
{
    unsigned int id;
    quintptr wParam;
    qintptr lParam;
};

// Records the broadcasts instead of sending them; writes can be made to fail.
template <class Base> class Recording : public Base
{
public:
    // Waits here because the thread calls the overrides of this class, which are gone once the
    // base destructor runs. this-> is needed to find wait in a base that depends on the template
    // parameter.
    ~Recording() override { this->wait(); }

    std::atomic<bool> failWrites{false};
    // Holds the thread at its first write until released.
    std::atomic<bool> holdWrites{false};

    std::vector<Post> posts()
    {
        // The exporter's thread appends while the test reads, so the caller gets a copy made under
        // the lock.
        std::lock_guard<std::mutex> guard(postLock);
        return recorded;
    }

protected:
    bool postMessage(unsigned int id, quintptr wParam, qintptr lParam) override
    {
        std::lock_guard<std::mutex> guard(postLock);
        recorded.push_back({id, wParam, lParam});
        // Reports success, so the exporter goes on as after a real broadcast.
        return true;
    }
    bool saveLine(const QString &path, const QString &line) override
    {
        while (holdWrites.load())
            QThread::msleep(1);
        // A failing write stops before the base class, so the file keeps its old content.
        return !failWrites.load() && Base::saveLine(path, line);
    }

private:
    std::mutex postLock;
    std::vector<Post> recorded;
};

// Parents outlive the points that refer to them only weakly.
std::vector<std::shared_ptr<Element>> &keep()
{
    static std::vector<std::shared_ptr<Element>> owners;
    return owners;
}

enum class Parent
{
    ScanAt102030,
    ScanWithoutPose,
    Section,
    Root,
    None
};

std::shared_ptr<ElementHeightPoint> heightPoint(const QString &name, double x, double y, double z,
                                                Parent parent)
{
    auto point = std::dynamic_pointer_cast<ElementHeightPoint>(
        ElementFactory::getInstance()->createElement(ElementType::HeightPoint));
    point->setName(name);
    // A homogeneous point: the fourth entry is 1, so that a pose's translation applies to it.
    point->setPoint3d((cv::Mat_<double>(4, 1) << x, y, z, 1.0));
    std::shared_ptr<Element> owner;
    switch (parent) {
    case Parent::ScanAt102030: {
        auto scan = std::dynamic_pointer_cast<ElementScan>(
            ElementFactory::getInstance()->createElement(ElementType::Scan));
        // No rotation and the translation in the last column, so the scanner stands at 10, 20, 30,
        // the second position in the expected Flexi line.
        cv::Mat_<double> pose = cv::Mat_<double>::eye(4, 4);
        pose(0, 3) = 10;
        pose(1, 3) = 20;
        pose(2, 3) = 30;
        scan->setMotion(pose);
        owner = scan;
        break;
    }
    case Parent::ScanWithoutPose:
        owner = ElementFactory::getInstance()->createElement(ElementType::Scan);
        break;
    case Parent::Section:
        owner = ElementFactory::getInstance()->createElement(ElementType::Section);
        break;
    case Parent::Root:
        owner = ElementFactory::getInstance()->createElement(ElementType::Root);
        break;
    case Parent::None:
        break;
    }
    // Parent::None leaves owner null and the point without a parent. Otherwise the owner is kept,
    // because it would be destroyed at the end of this function.
    if (owner) {
        owner->addChild(point);
        keep().push_back(owner);
    }
    return point;
}

struct LineCase
{
    const char *name;
    bool sema;
    Parent parent;
    const char *pointName;
    double x, y, z;
    // Empty: nothing written and nothing broadcast.
    const char *bytes;
};

class PointTransferLines : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(PointTransferLines, FileHoldsExactlyTheLineAndOneBroadcastFollows)
{
    const LineCase &c = GetParam();
    std::unique_ptr<PlugInExport4Flexi> exporter;
    // posts belongs to Recording and cannot be called through the exporter's base pointer. Each
    // branch therefore stores a function that casts back to the very type it has just created;
    // captureless lambdas convert to this pointer type.
    std::vector<Post> (*posts)(PlugInExport4Flexi *) = nullptr;
    if (c.sema) {
        exporter = std::make_unique<Recording<PlugInExport4Sema>>();
        posts = [](PlugInExport4Flexi *e) {
            return static_cast<Recording<PlugInExport4Sema> *>(e)->posts();
        };
    } else {
        exporter = std::make_unique<Recording<PlugInExport4Flexi>>();
        posts = [](PlugInExport4Flexi *e) {
            return static_cast<Recording<PlugInExport4Flexi> *>(e)->posts();
        };
    }
    const QString path = exporter->getFilePath();
    ASSERT_FALSE(path.isEmpty());
    // The path is fixed, so a file from an earlier test would still be there and break the cases
    // that expect none.
    QFile::remove(path);

    exporter->writeElement(heightPoint(c.pointName, c.x, c.y, c.z, c.parent));
    // After this the thread has ended, so file and recorded broadcasts are final.
    exporter->wait();

    const std::vector<Post> sent = posts(exporter.get());
    // No bytes expected means no file and no broadcast either.
    if (QByteArray(c.bytes).isEmpty()) {
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_TRUE(sent.empty());
        return;
    }
    EXPECT_EQ(readAll(path).toStdString(), std::string(c.bytes));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, exporter->getMessageId());
    // Keeps the comparison above from passing merely because both ids are 0.
    EXPECT_NE(sent[0].id, 0u);
    EXPECT_EQ(sent[0].wParam, quintptr(10));
    EXPECT_EQ(sent[0].lParam, qintptr(0));
}

// Flexi writes the point and a second position: the scanner's, or under a section a point 1000
// further along the view axis, so y goes from 2 to 2 - 1000 = -998. Sema writes the name and one
// position, with a blank after each equals sign. Both round to four decimals: 0.00004 becomes
// 0.0000, 0.123456 becomes 0.1235 and -7.00006 becomes -7.0001.
INSTANTIATE_TEST_SUITE_P(
    Lines, PointTransferLines,
    ::testing::Values(
        LineCase{"FlexiUnderScanGivesScannerPosition", false, Parent::ScanAt102030, "P", 1, 2, 3,
                 "X=1.0000 Y=2.0000 Z=3.0000 X=10.0000 Y=20.0000 Z=30.0000"},
        LineCase{"FlexiUnderScanWithoutPoseGivesOrigin", false, Parent::ScanWithoutPose, "P", -1.5,
                 0.00004, 2.25, "X=-1.5000 Y=0.0000 Z=2.2500 X=0.0000 Y=0.0000 Z=0.0000"},
        // A new section box stands upright (its second axis is z), so it
        // looks along -y.
        LineCase{"FlexiInLayoutGivesPointAlongViewAxis", false, Parent::Section, "P", 1, 2, 3,
                 "X=1.0000 Y=2.0000 Z=3.0000 X=1.0000 Y=-998.0000 Z=3.0000"},
        LineCase{"FlexiUnderOtherParentSendsNothing", false, Parent::Root, "P", 1, 2, 3, ""},
        LineCase{"FlexiWithoutParentSendsNothing", false, Parent::None, "P", 1, 2, 3, ""},
        LineCase{"SemaNameBlanksBecomeUnderscores", true, Parent::ScanAt102030, "Point 7 a", 1, 2,
                 3, "POINT NAME= Point_7_a X= 1.0000 Y= 2.0000 Z= 3.0000"},
        LineCase{"SemaInLayoutRoundsToFourDecimals", true, Parent::Section, "Q", 0.123456, -7.00006,
                 12345.6789, "POINT NAME= Q X= 0.1235 Y= -7.0001 Z= 12345.6789"},
        LineCase{"SemaUnderOtherParentSendsNothing", true, Parent::Root, "Q", 1, 2, 3, ""}),
    vyxtest::CaseName());

TEST(PointTransfer, QuickPointsArePacedAndTheFileKeepsTheLast)
{
    Recording<PlugInExport4Flexi> exporter;
    // Holds the first write until all three points are queued, so the time taken to create them
    // does not count.
    exporter.holdWrites = true;
    for (int i = 1; i <= 3; ++i)
        exporter.writeElement(heightPoint("P", i, 0, 0, Parent::ScanAt102030));
    QElapsedTimer timer;
    // Started before the writes are let go, so the measured time cannot come out too short.
    timer.start();
    exporter.holdWrites = false;
    exporter.wait();
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(exporter.posts().size(), 3u);
    // Three points have two gaps between them. The bounds fit gaps of 250 ms: two make 500, while
    // a third one after the last point would reach 750.
    EXPECT_GE(elapsed, 500);
    EXPECT_LT(elapsed, 750) << "no wait after the last point";
    // Each point overwrites the file, so only the third, with x = 3, is left.
    EXPECT_EQ(readAll(exporter.getFilePath()),
              QByteArray("X=3.0000 Y=0.0000 Z=0.0000 X=10.0000 Y=20.0000 Z=30.0000"));
}

TEST(PointTransfer, FailedWriteKeepsTheOldFileAndBroadcastsNothing)
{
    Recording<PlugInExport4Sema> exporter;
    exporter.writeElement(heightPoint("old", 1, 2, 3, Parent::Section));
    exporter.wait();
    const QString path = exporter.getFilePath();
    const QByteArray before = readAll(path);
    ASSERT_FALSE(before.isEmpty());

    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); });
    exporter.failWrites = true;
    exporter.writeElement(heightPoint("new", 4, 5, 6, Parent::Section));
    exporter.wait();
    // The failure message reaches this thread through its event loop; wait alone would not show
    // it.
    QCoreApplication::processEvents();
    EXPECT_EQ(readAll(path), before);
    // The one broadcast is that of "old"; the failed point adds none.
    EXPECT_EQ(exporter.posts().size(), 1u);
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains(path)) << seen->text.toStdString();
    const QStringList left = QFileInfo(path).dir().entryList(QDir::Files);
    // The dot at the end matters: the finished file MESSPUNKT.TMP may be there, but no temporary
    // file whose name continues after it.
    EXPECT_FALSE(left.join(' ').contains("MESSPUNKT.TMP.")) << left.join(' ').toStdString();
}

// A removal, an element of another kind and a null pointer are each accepted and must end without
// a broadcast.
TEST(PointTransfer, RemovalsAndOtherElementsSendNothing)
{
    Recording<PlugInExport4Flexi> exporter;
    auto point = heightPoint("P", 1, 2, 3, Parent::ScanAt102030);
    exporter.removeElement(point);
    exporter.writeElement(ElementFactory::getInstance()->createElement(ElementType::Dist));
    exporter.writeElement(nullptr);
    exporter.wait();
    EXPECT_TRUE(exporter.posts().empty());
}

TEST(PointTransfer, FixedFilesLieInAPrivateFolder)
{
    PlugInExport4Flexi flexi;
    PlugInExport4Sema sema;
    EXPECT_EQ(QFileInfo(flexi.getFilePath()).fileName(), "flexijet.tmp");
    EXPECT_EQ(QFileInfo(sema.getFilePath()).fileName(), "MESSPUNKT.TMP");
    for (const QString &path : {flexi.getFilePath(), sema.getFilePath()}) {
        struct stat st;
        ASSERT_EQ(stat(QFileInfo(path).path().toLocal8Bit().constData(), &st), 0);
        // The mask leaves only the permission bits; 0700 gives access to the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << path.toStdString();
    }
    // The SEMA exporter registers the Flexijet messages too, but posts its own.
    EXPECT_NE(sema.getMessageId(), 0u);
    EXPECT_NE(sema.getMessageId(), flexi.getMessageId());
    // Registering a name again has to return the same id, as both sides of a broadcast find each
    // other by the name.
    EXPECT_EQ(PlugInExport4Flexi::registerWindowMessage("WM_FLEXIJET_TO_EXTAPP_MESSAGE"),
              flexi.getMessageId());
}

// Takes the broadcasts a measuring program would receive.
class BroadcastReceiver : public QObject
{
    Q_OBJECT

public:
    QList<QPair<quint64, qint64>> got;

public slots:
    // The bus connection finds this slot by its signature text, so the parameter types have to
    // match both the SLOT strings below and the signal's arguments.
    void onMessage(quint64 wParam, qint64 lParam) { got << qMakePair(wParam, lParam); }
};

TEST(PointTransfer, BroadcastIsASessionBusSignalNamedAfterTheMessage)
{
    // A bus of the test's own: no desktop session is needed or disturbed.
    QProcess daemon;
    // nofork keeps the daemon as this process's child, so that terminate reaches it.
    // print-address=1 makes it write its address to standard output, where it is read below.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted(5000))
        GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        // The inner block lets both connection objects go before the named connections are closed
        // at the end.
        QDBusConnection sender = QDBusConnection::connectToBus(address, "flexiSender");
        QDBusConnection program = QDBusConnection::connectToBus(address, "flexiProgram");
        ASSERT_TRUE(sender.isConnected());
        ASSERT_TRUE(program.isConnected());
        BroadcastReceiver flexiProgram;
        BroadcastReceiver other;
        // The empty service name accepts the signal from any sender. Only the signal's name tells
        // the two receivers apart.
        ASSERT_TRUE(program.connect(QString(), windowmessage::objectPath(),
                                    windowmessage::interfaceName(), "WM_FLEXIJET_TO_EXTAPP_MESSAGE",
                                    &flexiProgram, SLOT(onMessage(quint64, qint64))));
        ASSERT_TRUE(program.connect(QString(), windowmessage::objectPath(),
                                    windowmessage::interfaceName(), "WM_POINT_APP_TO_SEMA", &other,
                                    SLOT(onMessage(quint64, qint64))));
        const unsigned int id =
            PlugInExport4Flexi::registerWindowMessage("WM_FLEXIJET_TO_EXTAPP_MESSAGE");
        EXPECT_TRUE(
            windowmessage::broadcast(sender, PlugInExport4Flexi::windowMessageName(id), 10, 0));
        // qWaitFor runs the event loop, without which the signal would not be delivered.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !flexiProgram.got.isEmpty(); }, 5000));
        // Leaves time for a second or misdirected signal to arrive; without it the two checks
        // below could pass too early.
        QTest::qWait(50);
        EXPECT_EQ(flexiProgram.got, (QList<QPair<quint64, qint64>>{{10u, 0}}));
        EXPECT_TRUE(other.got.isEmpty());
        // An id that was not registered has no name, and a broadcast without a name is refused, so
        // an unknown id sends nothing.
        EXPECT_TRUE(PlugInExport4Flexi::windowMessageName(id + 1000).isEmpty());
        EXPECT_FALSE(windowmessage::broadcast(sender, QString(), 10, 0));
    }
    // Closes the connections under the names given to connectToBus, before the daemon is ended.
    QDBusConnection::disconnectFromBus("flexiSender");
    QDBusConnection::disconnectFromBus("flexiProgram");
    daemon.terminate();
    daemon.waitForFinished(5000);
}

} // namespace

#include "PlugInExport4FlexiTest.moc"
