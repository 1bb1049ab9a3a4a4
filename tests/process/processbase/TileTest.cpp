/*
 * Exercises tiles that hold a matrix or an image in memory, drop it to a file with swapOut and
 * load it again when it is next asked for. The tests share one path: a tile is filled, swapped out
 * or refused, then read through getData or readData, and the returned Swap value, the budget's
 * byte count and the file on disk are compared along the way. The tile is given the address of the
 * budget, so the budget is declared before the tile and outlives it. Failed writes, lent views,
 * shared buffers, bytes counted ahead of a reload and destruction are the cases in which data,
 * count and file could drift apart.
 */
#include <gtest/gtest.h>

#include "MatTile.h"
#include "QImageTile.h"
#include "TestSupport.h"
#include "foundation/MemChangeAdapter.h"
#include "matrix/matrixIO.h"

#include <QFile>
#include <QImage>

#include <opencv2/core.hpp>

#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

// Counts the bytes of the tiles attached to it. The tests rely on a fresh one starting at 0: after
// one 16 x 8 float tile getMemUsed must be exactly 512.
class Budget : public MemChangeAdapter
{
public:
    Budget() : MemChangeAdapter(0) {}
};

// The upper bound of randu is exclusive, so values lie from 0 to below 200. They fit an 8-bit
// matrix, and the -5 and -1 that tests write later can't come from here.
cv::Mat pattern(int rows, int cols, int type)
{
    cv::Mat m(rows, cols, type);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(200));
    return m;
}

// Size and type are compared first because cv::norm raises an error on matrices that differ in
// them; an empty result of a reload thus gives false instead. A largest difference of exactly 0
// means equal values, with no tolerance for floats.
bool sameData(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF) == 0.0;
}

// A held tile of the given type whose data is counted in budget.
std::shared_ptr<MatTile> heldTile(Budget &budget, int type, const QString &file, int mode,
                                  const cv::Mat &data)
{
    auto tile = std::make_shared<MatTile>();
    tile->setFileMode(mode);
    tile->setType(type);
    tile->setTileIndex(3, -1);
    // Attached before setData, so the bytes of data are already in the budget when the tile is
    // returned.
    tile->setMemAdapter(&budget);
    // Callers that compare later pass data.clone(), since copying a cv::Mat shares its pixels: a
    // change made through the tile would otherwise change their reference too.
    tile->setData(data, file);
    return tile;
}

} // namespace

// getData answers by use state: released or never used, the tile gives an empty matrix and logs
// the access.
TEST(MatTile, DataIsOnlyForTheHolder)
{
    Budget budget;
    TempFolder dir;
    auto tile =
        heldTile(budget, CV_32F, dir.file("a.tmp"), Tile::FileTemporary, pattern(4, 4, CV_32F));
    for (int state : {Tile::UseNever, Tile::UseReleased}) {
        // A new capture for each state, so the message logged for the first can't satisfy the
        // check of the second.
        LogCapture log;
        tile->setUseState(state);
        EXPECT_TRUE(tile->getData().empty()) << state;
        EXPECT_TRUE(log.contains(" Detected not used: ")) << state;
    }
    // The refused calls dropped nothing; the same data is handed out once the state allows it.
    // Tests that never set a state get their data as well, so a new tile starts in one that
    // permits it.
    tile->setUseState(Tile::UseHeld);
    EXPECT_FALSE(tile->getData().empty());
}

// A write that fails must not drop the only copy of the data.
TEST(MatTile, FailedSwapWriteKeepsTheData)
{
    struct Case
    {
        int type;
        const char *name;
    };
    const Case cases[] = {{CV_8UC1, "t.png"}, {CV_32F, "t.tmp"}, {CV_16UC1, "t.tmp"}};
    TempFolder dir;
    for (const Case &c : cases) {
        Budget budget;
        // The folder "missing" is not created, so the file can't be opened for writing and the
        // swap-out has to fail.
        const QString file = dir.file(QStringLiteral("missing/") + c.name);
        const cv::Mat data = pattern(8, 6, c.type);
        auto tile = heldTile(budget, c.type, file, Tile::FileTemporary, data.clone());
        // Taken before the attempt: both the tile's own size and the budget must still show this
        // number after the failure.
        const qint64 bytes = tile->getByteSize();
        EXPECT_EQ(tile->swapOut(), Tile::Swap::WriteFailed) << c.type;
        EXPECT_EQ(tile->getByteSize(), bytes) << c.type;
        EXPECT_EQ(budget.getMemUsed(), bytes) << c.type;
        // No file exists at this point, so matching data can only have come from memory.
        EXPECT_TRUE(sameData(tile->getData(), data)) << c.type;
        EXPECT_FALSE(QFile::exists(file)) << c.type;
    }
}

TEST(MatTile, RewritesItsFileAtEverySwapOut)
{
    Budget budget;
    TempFolder dir;
    const QString file = dir.file("2_3_-1.tmp");
    const cv::Mat data = pattern(16, 8, CV_32F);
    auto tile = heldTile(budget, CV_32F, file, Tile::FileTemporary, data.clone());
    // 16 rows of 8 floats at 4 bytes each, 512 in all.
    const qint64 bytes = 16 * 8 * 4;
    ASSERT_EQ(budget.getMemUsed(), bytes);

    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    EXPECT_EQ(budget.getMemUsed(), 0);
    // A second swap-out has to report Empty and leave the budget at 0 rather than take the 512
    // bytes off again.
    EXPECT_EQ(tile->swapOut(), Tile::Swap::Empty) << "nothing left to drop";

    // Nothing is resident now, so this call reads the file and counts the 512 bytes anew.
    cv::Mat back = tile->getData();
    EXPECT_TRUE(sameData(back, data));
    EXPECT_EQ(budget.getMemUsed(), bytes);

    // A change made through the shared buffer reaches the file.
    back.at<float>(0, 0) = -5.0f;
    back.release();
    // With the old file gone, finding one after the swap-out proves that it was written again.
    QFile::remove(file);
    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    EXPECT_TRUE(QFile::exists(file));
    // -5 lies outside the range of pattern, so it must be the edit, carried through the file.
    EXPECT_EQ(tile->getData().at<float>(0, 0), -5.0f);
}

// Views lent on a tile's buffer keep it alive: a swap-out while they live
// would free nothing and only take the bytes out of the budget, so it is
// declined until the last view goes.
TEST(MatTile, SwapOutWaitsForLentViews)
{
    Budget budget;
    TempFolder dir;
    const QString file = dir.file("7_8_9.tmp");
    const cv::Mat data = pattern(16, 8, CV_64F);
    auto tile = heldTile(budget, CV_64F, file, Tile::FileTemporary, data.clone());
    const qint64 bytes = tile->getByteSize();
    cv::Mat view = tile->readData();
    // The mark is what holds off the swap-out, not the matrix header:
    // SwapOutHandsOnOnlyAnUnsharedMatrix drops a tile while a matrix from readData still shares
    // its buffer.
    auto mark = tile->lend();
    auto copy = mark;
    EXPECT_EQ(tile->swapOut(), Tile::Swap::Viewed);
    EXPECT_EQ(budget.getMemUsed(), bytes);
    // The same address shows that the declined swap-out neither dropped the buffer nor caused a
    // reload into another one.
    EXPECT_EQ(tile->readData().data, view.data) << "the buffer the views show stays the tile's";
    mark.reset();
    EXPECT_EQ(tile->swapOut(), Tile::Swap::Viewed) << "a copy of the mark is a view too";
    copy.reset();
    view.release();
    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    EXPECT_EQ(budget.getMemUsed(), 0);
    EXPECT_TRUE(sameData(tile->getData(), data));
}

// After a swap-out the file holds the data: a holder that only read it back
// leaves the file as it is at the next swap-out (the same file, not one
// written anew), one that may have changed it has it written again.
struct RereadCase
{
    const char *name;
    bool onlyRead;
};

class MatTileReread : public ::testing::TestWithParam<RereadCase>
{
};

TEST_P(MatTileReread, WritesTheFileAgainOnlyWhenTheDataMayHaveChanged)
{
    Budget budget;
    TempFolder dir;
    const QString file = dir.file("4_5_6.tmp");
    const cv::Mat data = pattern(16, 8, CV_32F);
    auto tile = heldTile(budget, CV_32F, file, Tile::FileTemporary, data.clone());
    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    struct stat first
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &first), 0);
    // The choice of call tells the tile what to expect: after readData it treats the file as still
    // current, after getData it must assume that the matrix was changed.
    cv::Mat back = GetParam().onlyRead ? tile->readData() : tile->getData();
    ASSERT_TRUE(sameData(back, data));
    if (!GetParam().onlyRead)
        back.at<float>(0, 0) = -5.0f;
    back.release();
    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    struct stat second
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &second), 0);
    // An untouched file keeps its inode, while a new file put in its place gets another, so the
    // comparison doesn't depend on contents or on the resolution of time stamps.
    EXPECT_EQ(second.st_ino == first.st_ino, GetParam().onlyRead);
    EXPECT_EQ(tile->getData().at<float>(0, 0), GetParam().onlyRead ? data.at<float>(0, 0) : -5.0f);
}

// The last argument takes the test's suffix from the case, as in Holders/MatTileReread...onlyRead.
// GoogleTest accepts letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Holders, MatTileReread,
                         ::testing::Values(RereadCase{"onlyRead", true},
                                           RereadCase{"mayHaveChanged", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A swap-out hands its matrix on for the next tile to read into, but only
// one nobody else still shares: a holder's copy would change under it.
TEST(MatTile, SwapOutHandsOnOnlyAnUnsharedMatrix)
{
    Budget budget;
    TempFolder dir;
    const cv::Mat data = pattern(16, 8, CV_64F);
    auto tile = heldTile(budget, CV_64F, dir.file("a.tmp"), Tile::FileTemporary, data.clone());
    cv::Mat kept = tile->readData();
    cv::Mat buffer;
    // Sharing doesn't prevent the drop: the tile gives up its bytes, but buffer stays empty
    // because kept still shows the matrix.
    ASSERT_EQ(tile->swapOut(buffer), Tile::Swap::Dropped);
    EXPECT_TRUE(buffer.empty()) << "still shared by kept";
    EXPECT_TRUE(sameData(kept, data));

    kept.release();
    // Reloads the tile without keeping the result, so the tile is the sole holder at the next
    // swap-out and can pass its matrix on.
    ASSERT_FALSE(tile->readData().empty());
    ASSERT_EQ(tile->swapOut(buffer), Tile::Swap::Dropped);
    ASSERT_EQ(buffer.size(), data.size());
    EXPECT_EQ(budget.getMemUsed(), 0) << "what is handed on is no longer the tile's";

    // Offered to another tile, its next reload reads into it.
    buffer.setTo(cv::Scalar::all(-1));
    auto other = heldTile(budget, CV_64F, dir.file("b.tmp"), Tile::FileTemporary, data.clone());
    ASSERT_EQ(other->swapOut(), Tile::Swap::Dropped);
    other->offerBuffer(buffer);
    const cv::Mat back = other->readData();
    // Equal addresses show that the reload used the offered memory. As the buffer was filled with
    // -1 first, matching data also shows that each element was overwritten.
    EXPECT_EQ(back.data, buffer.data);
    EXPECT_TRUE(sameData(back, data));
}

// A tile counted ahead of its reload keeps the count once read back, and
// gives it back at its next swap-out when it was not.
struct AheadCase
{
    const char *name;
    bool reloaded;
};

class MatTileAhead : public ::testing::TestWithParam<AheadCase>
{
};

TEST_P(MatTileAhead, CountFollowsTheReload)
{
    Budget budget;
    TempFolder dir;
    const cv::Mat data = pattern(16, 8, CV_32F);
    auto tile = heldTile(budget, CV_32F, dir.file("a.tmp"), Tile::FileTemporary, data.clone());
    const qint64 bytes = tile->getByteSize();
    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    // Raises the budget from 0 to 512 while the data is still in the file.
    tile->countAhead(bytes);
    EXPECT_EQ(budget.getMemUsed(), bytes);
    if (GetParam().reloaded) {
        // The reload must not count a second time: the budget stays at 512 and doesn't go to 1024.
        EXPECT_TRUE(sameData(tile->readData(), data));
        EXPECT_EQ(budget.getMemUsed(), bytes);
        tile->countAhead(3 * bytes);
        EXPECT_EQ(budget.getMemUsed(), bytes) << "a resident tile counts what it holds";
        ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    } else {
        // There is no data to drop, hence Empty, yet the call still has to give back the bytes
        // counted ahead.
        EXPECT_EQ(tile->swapOut(), Tile::Swap::Empty);
    }
    EXPECT_EQ(budget.getMemUsed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reloads, MatTileAhead,
                         ::testing::Values(AheadCase{"readBack", true},
                                           AheadCase{"neverRead", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MatTile, ReadOnlyTileDropsAndReloadsWithoutWriting)
{
    Budget budget;
    TempFolder dir;
    const QString file = dir.file("layer.qdim");
    cv::Mat data(20, 30, CV_64F);
    cv::randu(data, 0.0, 10.0);
    ASSERT_TRUE(cv::SaveBlockQuantization(file, data, 0.001, -1.6179238213760842e308, 1000));
    const QByteArray before = readAll(file);

    auto tile = std::make_shared<MatTile>();
    tile->setFileMode(Tile::FileReadOnly);
    tile->setType(CV_64F);
    tile->setMemAdapter(&budget);
    // An empty matrix with a file name makes a tile that starts out swapped; the first getData
    // loads it from the file.
    tile->setData(cv::Mat(), file);
    cv::Mat loaded = tile->getData();
    ASSERT_EQ(loaded.size(), data.size());
    // Values are rounded to steps of 0.001, so they may be off by half a step, 0.0005; the 1e-9
    // allows for floating-point error.
    EXPECT_LE(cv::norm(loaded, data, cv::NORM_INF), 0.0005 + 1e-9);
    EXPECT_EQ(budget.getMemUsed(), 20 * 30 * 8);
    loaded.release();

    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    EXPECT_EQ(budget.getMemUsed(), 0);
    // The data was fetched with getData, after which a temporary tile writes its file again. In
    // read-only mode the file must stay the same byte for byte.
    EXPECT_EQ(readAll(file), before);
    EXPECT_EQ(tile->getData().size(), data.size());
    tile.reset();
    EXPECT_TRUE(QFile::exists(file)) << "a read-only tile keeps its file";
}

// A float tile reloads a file it did not write only from the suffixes its
// readers know; its own swap file it reads back whatever its name.
TEST(MatTile, UnknownSuffixReloadsNothing)
{
    Budget budget;
    TempFolder dir;
    const QString file = dir.file("t.png");
    // Real matrix data goes under the .png name, so the empty result below can't be put down to a
    // missing or empty file.
    ASSERT_TRUE(cv::SaveTMPZSTD(file, pattern(4, 4, CV_64F), 1));
    auto tile = std::make_shared<MatTile>();
    tile->setFileMode(Tile::FileReadOnly);
    tile->setType(CV_64F);
    tile->setMemAdapter(&budget);
    tile->setData(cv::Mat(), file);
    EXPECT_TRUE(tile->getData().empty());
    EXPECT_EQ(budget.getMemUsed(), 0);

    const cv::Mat data = pattern(4, 4, CV_64F);
    auto own = heldTile(budget, CV_64F, dir.file("own.png"), Tile::FileTemporary, data.clone());
    ASSERT_EQ(own->swapOut(), Tile::Swap::Dropped);
    EXPECT_TRUE(sameData(own->getData(), data));
}

TEST(MatTile, BudgetFollowsReplacedData)
{
    Budget budget;
    TempFolder dir;
    auto tile =
        heldTile(budget, CV_8UC1, dir.file("a.png"), Tile::FileTemporary, pattern(10, 10, CV_8UC1));
    EXPECT_EQ(budget.getMemUsed(), 100);
    // The new matrix replaces the count of the old one: 20 x 10 bytes give 200, not 300.
    tile->setData(pattern(20, 10, CV_8UC1));
    EXPECT_EQ(tile->getFileName(), dir.file("a.png")) << "an empty name keeps the old one";
    EXPECT_EQ(budget.getMemUsed(), 200);
    ASSERT_EQ(tile->swapOut(), Tile::Swap::Dropped);
    EXPECT_EQ(budget.getMemUsed(), 0) << "the swap-out returns what the new data counted";

    // Detached, the tile's changes no longer reach the budget.
    EXPECT_EQ(tile->getData().total(), 200u);
    EXPECT_EQ(budget.getMemUsed(), 200);
    // Detaching takes the tile's 200 bytes out of the budget at once, although the data stays in
    // the tile.
    tile->setMemAdapter(nullptr);
    EXPECT_EQ(budget.getMemUsed(), 0);
    tile->setData(pattern(5, 5, CV_8UC1));
    EXPECT_EQ(budget.getMemUsed(), 0);
}

TEST(MatTile, DestructorDeletesOnlyTemporaryFiles)
{
    const struct
    {
        int mode;
        bool kept;
    } cases[] = {
        {Tile::FileReadOnly, true}, {Tile::FileTemporary, false}, {Tile::FilePersistent, true}};
    TempFolder dir;
    for (const auto &c : cases) {
        // One budget per case, because the bytes of a destroyed tile stay counted and would add up
        // over the loop.
        Budget budget;
        const QString file = dir.file(QStringLiteral("m%1.tmp").arg(c.mode));
        ASSERT_TRUE(writeAll(file, "old"));
        {
            // The tile dies at the end of this block without a swap-out, so what happens to the
            // file afterwards is the destructor's doing.
            auto tile = heldTile(budget, CV_32F, file, c.mode, pattern(3, 3, CV_32F));
        }
        EXPECT_EQ(QFile::exists(file), c.kept) << c.mode;
        if (c.kept) {
            EXPECT_EQ(readAll(file), QByteArray("old")) << "destruction never writes";
        }
        // Nine floats, 36 bytes, remain counted. An owner that wants them back has to swap the
        // tile out or detach it before letting it go.
        EXPECT_EQ(budget.getMemUsed(), 9 * 4) << "destruction leaves the budget to the owner";
    }
}

TEST(QImageTile, SwapsOutAndReloads)
{
    Budget budget;
    TempFolder dir;
    const QString file = dir.file("level.png");
    auto image = std::make_shared<QImage>(32, 16, QImage::Format_ARGB32);
    image->fill(qRgba(10, 20, 30, 255));

    QImageTile tile;
    EXPECT_EQ(tile.getFileMode(), Tile::FileReadOnly);
    // A new image tile is read-only, so the mode is changed before the swap-out is expected to
    // write the file.
    tile.setFileMode(Tile::FilePersistent);
    tile.setMemAdapter(&budget);
    tile.setData(image, file);
    EXPECT_EQ(budget.getMemUsed(), image->sizeInBytes());
    image.reset();

    ASSERT_EQ(tile.swapOut(), Tile::Swap::Dropped);
    EXPECT_EQ(budget.getMemUsed(), 0);
    auto back = tile.getData();
    ASSERT_TRUE(back);
    // PNG is lossless, so the pixel must come back exactly.
    EXPECT_EQ(back->pixel(5, 5), qRgba(10, 20, 30, 255));
    EXPECT_EQ(budget.getMemUsed(), back->sizeInBytes());

    tile.setUseState(Tile::UseReleased);
    EXPECT_EQ(tile.getData(), nullptr);
}

TEST(QImageTile, FailedSwapWriteKeepsTheImage)
{
    Budget budget;
    TempFolder dir;
    QImageTile tile;
    tile.setFileMode(Tile::FilePersistent);
    tile.setMemAdapter(&budget);
    tile.setData(std::make_shared<QImage>(8, 8, QImage::Format_RGB32), dir.file("no/such.png"));
    const qint64 bytes = budget.getMemUsed();
    EXPECT_EQ(tile.swapOut(), Tile::Swap::WriteFailed);
    EXPECT_EQ(budget.getMemUsed(), bytes);
    // The image was never filled, so its pixels are undefined and only its presence is checked.
    EXPECT_TRUE(tile.getData());
}
