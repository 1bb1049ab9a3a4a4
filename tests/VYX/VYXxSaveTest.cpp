// How a scan index reaches the disk: the same document as the same bytes,
// laid out as it always was, and what a save cut short leaves settled by the
// next read.

#include "VYXx.h"

#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <functional>

using namespace vyx;

namespace {

// An index with scans of every attribute the format knows, and one of the
// characters that need escaping.
QString writeIndex(const TempFolder &dir)
{
    const QString path = dir.file(QStringLiteral("p.vyxx"));
    VYXx index;
    index.createNew(path);
    for (qint64 id : {3, 1, 2}) {
        const QString name = QStringLiteral("s%1").arg(id);
        if (!writeAll(dir.file(name + QStringLiteral(".vyx")), "x"))
            return QString();
        index.setScanName(id, name + QStringLiteral(" <&> \"q\""));
        index.setScanFilePath(id, name);
        index.setScanMotion(id, cv::Mat::eye(4, 4, CV_64F));
        index.setRowColCount(id, 10, 20);
        index.setScanCluster(id, QStringLiteral("Base \"a\" & <b>"));
        index.setScanStatus(id, VYXxBase::ScanRegistered | VYXxBase::ScanDisabled);
        index.setUpright(id, false);
        index.setCompression(id, 1.0f);
        index.setDataType(id, 7);
    }
    return index.saveXMLFile() ? path : QString();
}

// Each tag's attributes in name order: two texts that differ only in the
// order of attributes compare equal.
QString attributesSorted(const QString &text)
{
    static const QRegularExpression tag(QStringLiteral("<([A-Za-z]+)((?: [A-Za-z]+=\"[^\"]*\")+)"));
    static const QRegularExpression attribute(QStringLiteral(" [A-Za-z]+=\"[^\"]*\""));
    QString out;
    int from = 0;
    auto it = tag.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        QStringList attributes;
        auto a = attribute.globalMatch(m.captured(2));
        while (a.hasNext())
            attributes << a.next().captured(0);
        attributes.sort();
        out += text.mid(from, m.capturedStart(0) - from) + QLatin1Char('<') + m.captured(1) +
               attributes.join(QString());
        from = m.capturedEnd(0);
    }
    return out + text.mid(from);
}

TEST(VYXxSave, AnUnchangedIndexSavesAsTheSameBytes)
{
    TempFolder dir;
    const QString path = writeIndex(dir);
    ASSERT_FALSE(path.isEmpty());
    const QByteArray first = readAll(path);
    for (int round = 0; round < 3; ++round) {
        VYXx again;
        ASSERT_TRUE(again.readXMLFile(path));
        ASSERT_TRUE(again.saveXMLFile());
        EXPECT_EQ(readAll(path), first) << round;
    }
    // A scan's attributes stand in the order the format lists them.
    EXPECT_TRUE(first.contains("<Scan id=\"1\" uuid=\"{"));
    EXPECT_TRUE(first.contains("status=\"registered\" enabled=\"false\" upright=\"false\" "
                               "cluster=\"Base &quot;a&quot; &amp; &lt;b>\">"))
        << first.toStdString();
}

// Older programs and people compare these files: apart from the order of
// attributes the text is what the DOM's own writer made of it.
TEST(VYXxSave, LaidOutAsTheDomWritesIt)
{
    TempFolder dir;
    const QString path = writeIndex(dir);
    ASSERT_FALSE(path.isEmpty());
    QDomDocument doc = readXml(path);
    ASSERT_FALSE(doc.isNull());
    // The parser keeps a declaration of its own; the file has the format's.
    ktdefs::setXmlDeclaration(doc, QStringLiteral("utf-8"));
    QString dom;
    {
        QTextStream stream(&dom);
        doc.save(stream, 2, QDomNode::EncodingFromDocument);
    }
    EXPECT_EQ(attributesSorted(QString::fromUtf8(readAll(path))).toStdString(),
              attributesSorted(dom).toStdString());
}

struct LeftoverCase
{
    const char *name;
    // Makes what a save cut short left, beside or instead of the index; the
    // index as written is given.
    std::function<void(const TempFolder &, const QByteArray &index)> leave;
    // What the index must hold once read: the old bytes or the new.
    bool expectNew;
};

class VYXxLeftovers : public ::testing::TestWithParam<LeftoverCase>
{
};

const char kTmp[] = "p{0f8b7c52-7f4e-4f0e-9a55-1b2c3d4e5f60}.tmp";

QByteArray newerIndex(const QByteArray &index)
{
    QByteArray newer = index;
    newer.replace("<Name>s1", "<Name>renamed");
    return newer;
}

TEST_P(VYXxLeftovers, TheNextReadSettlesThemAndSaysSo)
{
    TempFolder dir;
    const QString path = writeIndex(dir);
    ASSERT_FALSE(path.isEmpty());
    const QByteArray index = readAll(path);
    GetParam().leave(dir, index);

    LogCapture log;
    VYXx read;
    ASSERT_TRUE(read.readXMLFile(path));
    EXPECT_EQ(readAll(path), GetParam().expectNew ? newerIndex(index) : index);
    EXPECT_TRUE(log.contains(QStringLiteral("cut short"))) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.file(kTmp)));
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.tmp")}), QStringList());
    // Settled once: the next read finds nothing to say.
    log.clear();
    VYXx again(path);
    EXPECT_FALSE(log.contains(QStringLiteral("cut short")));
}

INSTANTIATE_TEST_SUITE_P(
    Saves, VYXxLeftovers,
    ::testing::Values(LeftoverCase{"halfWrittenTemporaryFile",
                                   [](const TempFolder &dir, const QByteArray &index) {
                                       writeAll(dir.file(kTmp), index.left(index.size() / 2));
                                   },
                                   false},
                      LeftoverCase{"wholeTemporaryFileBesideTheIndex",
                                   [](const TempFolder &dir, const QByteArray &index) {
                                       writeAll(dir.file(kTmp), newerIndex(index));
                                   },
                                   false},
                      // An older save moved the index to its backup and was killed before
                      // it renamed the new one into place.
                      LeftoverCase{"indexMovedAsideNewOneWhole",
                                   [](const TempFolder &dir, const QByteArray &index) {
                                       QFile::rename(dir.file("p.vyxx"), dir.file("p_0001.bak"));
                                       writeAll(dir.file(kTmp), newerIndex(index));
                                   },
                                   true},
                      LeftoverCase{"indexMovedAsideNewOneHalf",
                                   [](const TempFolder &dir, const QByteArray &index) {
                                       QFile::rename(dir.file("p.vyxx"), dir.file("p_0001.bak"));
                                       writeAll(dir.file(kTmp), index.left(index.size() / 3));
                                   },
                                   false}),
    vyxtest::CaseName());

TEST(VYXxSave, KeepsTheOldIndexAsABackupAndLeavesNoTemporaryFile)
{
    TempFolder dir;
    const QString path = writeIndex(dir);
    ASSERT_FALSE(path.isEmpty());
    const QByteArray before = readAll(path);
    VYXx index(path);
    index.setScanName(1, QStringLiteral("renamed"));
    ASSERT_TRUE(index.saveXMLFile());
    EXPECT_TRUE(index.saveRefusal().isEmpty());
    EXPECT_EQ(readAll(dir.file(QStringLiteral("p_0001.bak"))), before);
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.tmp")}), QStringList());
}

TEST(VYXxIds, NewIdsPassEveryEntryAndEveryNamedId)
{
    TempFolder dir;
    const QString path = writeIndex(dir);
    ASSERT_FALSE(path.isEmpty());
    // Scan 3's file is gone: reading leaves it unmapped, yet 3 is its id.
    ASSERT_TRUE(QFile::remove(dir.file(QStringLiteral("s3.vyx"))));
    VYXx index(path);
    EXPECT_EQ(index.getScanIDs(), (QList<qint64>{1, 2}));
    EXPECT_TRUE(index.holdsScanId(3));
    EXPECT_FALSE(index.holdsScanId(4));
    EXPECT_EQ(index.newScanId(), 4);
    EXPECT_EQ(index.newScanId({9, 0}), 10);
}

} // namespace
