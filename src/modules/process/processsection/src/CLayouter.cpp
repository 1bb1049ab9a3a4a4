/*
 * Turns the cached tiles of a section into a layout on disk: image and elevation tiles, an
 * overview, a legend, a coordinate text and the layout file that names them. compute() takes the
 * cache from its command, opens a build folder, runs buildLayout() and swaps the result in with
 * putInPlace(). Inside buildLayout() the order is fixed: the float layers become grey layers
 * first, then saving writes the tiles, takes the image tiles out of the cache and fills tileFiles,
 * tileCorners and the elevation range, which writeLayoutLayer() reads afterwards. Workers share
 * the tile list by stride and guard the shared members with mutexes.
 */
#include "CLayouter.h"

#include "CCommandTileCache.h"
#include "CFilterConvert2Gray.h"
#include "CImgCache.h"
#include "DurableFile.h"
#include "MatTile.h"
#include "ParallelWorkers.h"
#include "ScanSource.h"
#include "UpdateTileRunnable.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "foundation/ScanSourceType.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelpSeq.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Compared with == below, so it must stay bit for bit what the tiles are filled with. An elevation
// tile marks an empty pixel with the negative value, layer 257 with the positive one. The pair
// also serves as the start of a minimum and maximum search.
const double kNoData = 1.6179238213760842e308;

// Tiles of one position checked out together and given back on every path.
class TileHold
{
public:
    TileHold(CImgCache &cache, qint64 u, qint64 v) : m_cache(cache), m_u(int(u)), m_v(int(v)) {}
    // Returns what take() noted and drop() has not yet given back, so an early return leaves no
    // tile checked out.
    ~TileHold()
    {
        for (quint64 layer : m_layers)
            m_cache.freeTile(m_u, m_v, layer);
    }
    // A copy would give the same tiles back a second time.
    TileHold(const TileHold &) = delete;
    TileHold &operator=(const TileHold &) = delete;

    // The tile's matrix; empty when it could not be had or has another shape.
    cv::Mat take(quint64 layer, int type, int n)
    {
        auto tile = std::dynamic_pointer_cast<MatTile>(m_cache.requestTile(m_u, m_v, layer, type));
        if (!tile)
            return cv::Mat();
        // Noted before the shape is checked, so a tile refused below is still given back by the
        // destructor.
        m_layers.push_back(layer);
        cv::Mat data = tile->getData();
        // Callers walk the pixels through a single pointer as one run, hence the demand for
        // continuous data. An n of 0 accepts a tile of whatever size.
        if (data.type() != type || (n > 0 && int(data.total()) != n * n) || !data.isContinuous())
            return cv::Mat();
        return data;
    }
    // Gives the tile back now and drops it from the cache.
    void drop(quint64 layer)
    {
        // The entry is erased once the tile is freed, or the destructor would free it again. A
        // layer that was never taken passes through the loop untouched and is just removed from
        // the cache; normTile() relies on that when it clears layers the section may not have.
        for (size_t i = 0; i < m_layers.size(); ++i) {
            if (m_layers[i] == layer) {
                m_cache.freeTile(m_u, m_v, layer);
                m_layers.erase(m_layers.begin() + long(i));
                break;
            }
        }
        m_cache.removeTile(m_u, m_v, layer);
    }

private:
    CImgCache &m_cache;
    int m_u;
    int m_v;
    std::vector<quint64> m_layers;
};

// Wraps instead of clamping: 256 becomes 0 and -1 becomes 255. Callers have to bring their values
// into 0..255 first.
uchar lowByte(int v)
{
    return uchar(v & 0xff);
}

// Digits to pad a tile edge to, from its logarithm: 250 gives 3, 30 gives 2. Zero has no logarithm
// and gets 1. An exact power of ten comes out one short (1000 gives 3), which costs no digit,
// since the width is a minimum for QString::arg and a longer number is printed whole.
int edgeWidth(double edge)
{
    const double a = std::abs(edge);
    return a > 0 ? int(std::ceil(std::log10(a))) : 1;
}

} // namespace

CLayouter::CLayouter() : CBase(ComponentType::Layouter)
{
    auto config = ConfigFileHandler::getInstance();
    thumbNailSize = int(config->getInt(QStringLiteral("Section_ThumbNailSize"), 3000));
    // Handed to the block writer in saveElevationTile() as its quantization.
    elevationQuantization = config->getDouble(QStringLiteral("ElevationQuantization"), 0.0001);
}

CLayouter::~CLayouter() = default;

// Null when the element is not a section. compute() tests this before it starts, and buildLayout()
// then uses the pointer without testing it again.
std::shared_ptr<ElementBaseSection> CLayouter::section() const
{
    return std::dynamic_pointer_cast<ElementBaseSection>(getElement());
}

void CLayouter::print()
{
    CBase::print();
    qDebug() << "MaxFLOAT     : " << MaxFLOAT;
    qDebug() << "MaxFLOATREFL : " << MaxFLOATREFL;
    qDebug() << "MinElev      : " << MinElev;
    qDebug() << "MaxElev      : " << MaxElev;
    qDebug() << "MinPixelInfo : " << MinPixelInfo;
}

// Approximate base 2 logarithm for positive, finite x. The exponent bits give the whole part less
// one, the mantissa moved into [1, 2) goes through a parabola that supplies the rest. For 8 the
// exponent field is 130, so e is 2, the parabola at 1 gives about 1, and the sum is about 3; for 3
// it gives about 1.583 against the true 1.585. The bits are copied with memcpy because reading a
// float through an integer pointer is undefined.
float CLayouter::fastLog2(float x)
{
    quint32 bits;
    std::memcpy(&bits, &x, sizeof bits);
    const float e = float(int((bits >> 23) & 0xff) - 128);
    bits = (bits & 0x807fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    return (2.0f - m * 0.33333334f) * m - 0.6666667f + e;
}

// True only when the new layout stands in place of the old one. A command of another type, or
// none, leaves the cache as an earlier call set it. A stop, a missing cache or a missing section
// returns false before anything on disk is touched.
bool CLayouter::compute(std::shared_ptr<CCommand> command)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    if (command && command->getType() == CommandType::TileCache) {
        if (auto c = std::dynamic_pointer_cast<CCommandTileCache>(command))
            imgCache = c->cache;
    }
    if (isTryStop() || !imgCache || !s)
        return false;

    const QFileInfo out(s->getOutputFile());
    const QString base = out.completeBaseName();
    const QString P = out.absolutePath() + QLatin1Char('/') + base + QStringLiteral(".zyb");
    // The layout is built in a folder of its own beside the old one, which
    // stays whole and readable until the new one is complete: a stop or a
    // failure on the way leaves the layout as it was.
    if (!beginBuild(out.absolutePath(), base))
        return false;
    // A new layout named beside the old one, in the same folder, so that the
    // project and scan sources it names relatively are seen from there; it
    // is written under the layout's own name only, once complete.
    zybFile = std::make_shared<ZybFileHandler>(
        outFolder + QLatin1Char('.') + base +
        QStringLiteral(".layout-%1.zyb").arg(QCoreApplication::applicationPid()));

    if (QFile::exists(P)) {
        qDebug().noquote() << "Keep Annotations: " + QFileInfo(P).fileName();
        auto old = std::make_shared<ZybFileHandler>();
        if (!old->readXMLFile(P)) {
            // Replacing it would lose the annotations it holds; the user has
            // to look at the file first.
            qWarning() << Q_FUNC_INFO << "cannot read the existing layout file" << P
                       << "; it is left as it is";
            setErrorCode(ktdefs::STATUSERROR_LOAD);
            endBuild();
            return false;
        }
        // The list is copied before the old handler gives it up; the shared pointers keep the
        // elements alive when that handler goes out of scope. Processable elements start again
        // with status 0.
        const QList<std::shared_ptr<Element>> kept = old->elements;
        old->elements.clear();
        for (const auto &e : kept) {
            if (auto p = std::dynamic_pointer_cast<ElementProcessable>(e))
                p->setStatus(0);
        }
        zybFile->elements = kept;
    }
    // A tile of the section's layers that could not be read (its swap file
    // lost, held past the timeout) is left out of the layout or written as
    // background: the layout would have a hole where the old one had none.
    const CImgCache::FaultWatch watch(*imgCache);
    const bool built = buildLayout(base);
    // Asked after buildLayout() has ended, so it covers the whole run. A code set here makes the
    // isError() test below refuse the swap even where buildLayout() returned true.
    if (const quint32 code = watch.errorCode()) {
        qWarning() << Q_FUNC_INFO << "the section's tiles could not all be read; the layout" << P
                   << "is left as it was";
        setErrorCode(code);
    }
    // Nothing of a run that was stopped or failed replaces the old layout.
    const bool done = built && !isTryStop() && !isError() && putInPlace(P, base);
    // Has to follow putInPlace(): the old result folders stand aside inside the build folder, and
    // this is what deletes them after a successful swap.
    endBuild();
    if (!done)
        return false;
    setErrorCode(ktdefs::STATUSERROR_NONE);
    return true;
}

// Runs the steps in the order their data needs. A failing step sets an error code and returns
// false, a stop between steps returns false as well, and compute() then throws the build folder
// away. Nothing here writes under the layout's own names.
bool CLayouter::buildLayout(const QString &base)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    if (auto ktp = s->getKtpFileHandler())
        zybFile->setProjectReference(ktp->getFilePath(), true);

    if (!normLayoutTiles()) {
        setErrorCode(ktdefs::STATUSERROR_NOSCANDATA);
        return false;
    }
    if (isTryStop() || isError())
        return false;
    if (!createThumbNailQT()) {
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
        return false;
    }
    if (isTryStop() || isError())
        return false;
    if (!saveLayoutTilesMat()) {
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
        return false;
    }
    if (isTryStop() || isError())
        return false;

    // writeLayoutLayer() appends, so the order of this list is the order of the layers in the
    // file; 16 comes before 8 on purpose of that order. Bits the section does not ask for are
    // skipped.
    const quint64 layers = quint64(s->getLayerTypes());
    for (quint64 bit :
         {quint64(1), quint64(2), quint64(4), quint64(16), quint64(8), quint64(256)}) {
        if ((layers & bit) && !writeLayoutLayer(zybFile, bit)) {
            setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
            return false;
        }
        if (isTryStop())
            return false;
    }
    const int sourceType = scanSource ? scanSource->getType() : int(SST_NONE);
    for (const QString &file : s->getInputFiles())
        zybFile->addScanSource(file, sourceType, true);
    if (ConfigFileHandler::getInstance()->getBool(QStringLiteral("ZYBScanSource"), false)) {
        if (const std::shared_ptr<vyx::VYXx> index = s->getVYXx()) {
            const QList<qint64> used = s->getUsedScans();
            const QList<qint64> ids = index->getScanIDs();
            const QStringList names = index->getScanNames();
            // The three lists run in parallel with the ids. A scan without a motion is left out; a
            // missing name becomes an empty string through value().
            const QList<cv::Mat> motions = index->getScanMotions(index->getProjectMotion());
            for (int i = 0; i < ids.size(); ++i) {
                if (i >= motions.size() || motions[i].empty())
                    continue;
                zybFile->setScanMotion(int(ids[i]), motions[i], used.contains(ids[i]));
                zybFile->setScanName(int(ids[i]), names.value(i));
            }
        } else {
            qWarning() << Q_FUNC_INFO << "no scan index to list the scans from";
        }
    }

    // Picks the names of the two axes that span the picture: X and Y from the top, X and Z from
    // front or back, Y and Z from left or right. A custom view first gets X and Z and is then
    // overwritten with U and V, so its test must stay last.
    const int view = s->computeViewDirection();
    QString horizontal = QStringLiteral("X"), vertical = QStringLiteral("Y");
    if (view != ktdefs::TOP)
        vertical = QStringLiteral("Z");
    if (view == ktdefs::LEFT || view == ktdefs::RIGHT)
        horizontal = QStringLiteral("Y");
    if (view == ktdefs::CUSTOM) {
        horizontal = QStringLiteral("U");
        vertical = QStringLiteral("V");
    }
    setStatus(QCoreApplication::translate("CLayouter", "Create Overview"), 1, 2);
    createOverView(zybFile, horizontal, vertical);
    setStatus(QCoreApplication::translate("CLayouter", "Create Legend"), 2, 2);
    createLegend(zybFile, horizontal, vertical);
    thumbnail = QImage();
    setStatus(QCoreApplication::translate("CLayouter", "Create Txt"), 0, 1);
    // The text takes its projection and tile boxes from the layers of zybFile, so it can be
    // written only after writeLayoutLayer() has entered them.
    writeCoordTxtFile(zybFile, buildFolder + base + ktdefs::FOLDER_INFO + base +
                                   QStringLiteral("-coord.txt"));
    return true;
}

// Moves a path below outFolder to the same place below buildFolder: with /p/ and /p/.s.layout-12/,
// the path /p/s_results/a becomes /p/.s.layout-12/s_results/a. A path elsewhere, or a call outside
// a build, comes back unchanged. Both folders end in a slash, so a caller passing the output
// folder itself must add one for it to match.
QString CLayouter::builtPath(const QString &path) const
{
    if (buildFolder.isEmpty() || !path.startsWith(outFolder))
        return path;
    return buildFolder + path.mid(outFolder.size());
}

// These must name the same folders as ktdefs::FOLDER_RESULTS and ktdefs::FOLDER_INFO, with which
// the tile and text paths are put together; otherwise the swap would move folders that hold no
// output.
QStringList CLayouter::resultFolders(const QString &base)
{
    return {base + QStringLiteral("_results"), base + QStringLiteral("_info")};
}

// Sets outFolder and buildFolder, clears up after earlier runs and makes the two empty result
// folders. The clearing comes first because a leftover folder may carry this process's own id, and
// the new build must not start with its content.
bool CLayouter::beginBuild(const QString &folder, const QString &base)
{
    outFolder = QDir(folder).absolutePath() + QLatin1Char('/');
    const QString prefix = QLatin1Char('.') + base + QStringLiteral(".layout-");
    // A folder a killed run left behind is of no use to anyone; one of a
    // program still running (another one on the same project) is its own.
    for (const QString &name :
         QDir(outFolder).entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden)) {
        const qint64 pid = durablefile::pidInName(name, prefix);
        // A name without a usable process id is left alone. The own id is not tested for life,
        // since this process plainly runs: a folder bearing it comes from an earlier call or from
        // a finished program whose id was given out again.
        if (pid <= 0 ||
            (pid != QCoreApplication::applicationPid() && durablefile::processAlive(pid)))
            continue;
        // A run killed while the old results stood aside left their places
        // empty: they go back, so the layout keeps what it showed until a
        // run replaces it. A folder in place is never replaced; one that
        // cannot go back keeps the folder it is in.
        bool keep = false;
        for (const QString &kind : resultFolders(base)) {
            const QString aside = outFolder + name + QStringLiteral("/old_") + kind;
            if (QFileInfo::exists(aside) && !QFileInfo::exists(outFolder + kind) &&
                !QDir().rename(aside, outFolder + kind)) {
                qWarning() << Q_FUNC_INFO << "cannot put the old" << outFolder + kind
                           << "back; it stays in" << outFolder + name;
                keep = true;
            }
        }
        if (!keep)
            QDir(outFolder + name).removeRecursively();
    }
    buildFolder =
        outFolder + prefix + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('/');
    QDir made;
    // mkpath makes the missing parents too, so the build folder itself comes into being here. On
    // failure endBuild() removes whichever half was made.
    if (!made.mkpath(buildFolder + base + QStringLiteral("_results")) ||
        !made.mkpath(buildFolder + base + QStringLiteral("_info"))) {
        qWarning() << Q_FUNC_INFO << "cannot make the folder to build the layout in" << buildFolder;
        setErrorCode(ktdefs::STATUSERROR_NOFILEACCESS);
        endBuild();
        return false;
    }
    return true;
}

// Deletes everything in the build folder, old results set aside included, so call it only once the
// swap is done or undone. Clearing the name makes a second call do nothing and lets builtPath()
// return paths unchanged again.
void CLayouter::endBuild()
{
    if (!buildFolder.isEmpty())
        QDir(buildFolder).removeRecursively();
    buildFolder.clear();
}

// Needs a finished build and the build folder still in place. The build folder lies inside the
// output folder, so the folders change place by renaming and no tile is copied.
bool CLayouter::putInPlace(const QString &zybPath, const QString &base)
{
    // The old folders go aside into the build folder, the new ones take
    // their place, then the layout file is replaced in one rename; a failure
    // on the way puts the old ones back.
    const QStringList kinds = resultFolders(base);
    QStringList asideKinds, movedKinds;
    // Works backwards: the new folders leave first, because a rename does not replace a folder
    // that still holds the name the old one needs. The two lists hold just the moves that
    // succeeded, so a failure halfway undoes no more than was done.
    auto undo = [&] {
        for (const QString &kind : std::as_const(movedKinds))
            QDir().rename(outFolder + kind, buildFolder + kind);
        for (const QString &kind : std::as_const(asideKinds))
            QDir().rename(buildFolder + QStringLiteral("old_") + kind, outFolder + kind);
    };
    for (const QString &kind : kinds) {
        // A first layout has no old folders; nothing is noted then, and undo() has nothing to
        // bring back.
        if (!QFileInfo::exists(outFolder + kind))
            continue;
        if (!QDir().rename(outFolder + kind, buildFolder + QStringLiteral("old_") + kind)) {
            qWarning() << Q_FUNC_INFO << "cannot move the old" << outFolder + kind << "aside";
            undo();
            setErrorCode(ktdefs::STATUSERROR_NOFILEACCESS);
            return false;
        }
        asideKinds << kind;
    }
    for (const QString &kind : kinds) {
        if (!QDir().rename(buildFolder + kind, outFolder + kind)) {
            qWarning() << Q_FUNC_INFO << "cannot put" << outFolder + kind << "in place";
            undo();
            setErrorCode(ktdefs::STATUSERROR_NOFILEACCESS);
            return false;
        }
        movedKinds << kind;
    }
    // Comes last, as the file names tiles by their final relative paths, which exist only after
    // the moves above.
    if (!zybFile->saveXMLFile(zybPath, false)) {
        undo();
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
        return false;
    }
    return true;
}

// Writes the four corners of each tile that has a box, converted into the section's unit, then a
// summary of the layout. Returns false when there is no layout layer, no 4x4 projection matrix, or
// the file cannot be written.
bool CLayouter::writeCoordTxtFile(std::shared_ptr<ZybFileHandler> zyb, const QString &path)
{
    TicTocHelper timer(QStringLiteral("Write Coord Txt File"));
    if (!zyb || !zyb->setActiveLayerType(ktdefs::TCL_LAYOUT))
        return false;
    const cv::Mat_<double> M = zyb->getProjectionMatrix();
    if (M.rows != 4 || M.cols != 4)
        return false;
    const cv::Mat_<double> Minv = cv::invertMotion(M, false);
    const std::shared_ptr<ElementBaseSection> s = section();
    const int unit = s ? s->getUnit() : int(ktdefs::METER);
    auto len = [unit](double metres) { return ktdefs::convertFromMeter(metres, unit, 1); };

    // Written beside and renamed over the old file, which survives a failure.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out.setCodec("ISO 8859-1");
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out.setRealNumberPrecision(15);
    out << "Images coordinates" << Qt::endl << Qt::endl;

    int u = 0, v = 0;
    zyb->getSize(u, v);
    // Each factor is limited on its own, since two negative sizes would multiply to a positive
    // count.
    const int tiles = std::max(0, u) * std::max(0, v);
    auto corner = [&](const char *label, const cv::Mat_<double> &p) {
        out << label << "x = " << len(p(0)) << " ; y = " << len(p(1)) << " ; z = " << len(p(2))
            << Qt::endl;
    };
    // Makes a homogeneous point. The fill of 1 gives a box corner of three numbers its fourth,
    // without which the translation in M would not apply.
    auto column = [](const cv::Mat &m) {
        cv::Mat_<double> p(4, 1, 1.0);
        for (int i = 0; i < std::min(4, int(m.total())); ++i)
            p(i) = m.at<double>(i);
        return p;
    };
    double depth = 0;
    bool haveDepth = false;
    for (int id = 0; id < tiles; ++id) {
        setStatus(QCoreApplication::translate("CLayouter", "Write Txt"), float(id), float(tiles));
        cv::Mat lbm, rum;
        if (!zyb->getTileBox(id, lbm, rum) || lbm.total() < 3 || rum.total() < 3)
            continue;
        // column() reads its entries as double, so another element type has to be converted first.
        lbm.convertTo(lbm, CV_64F);
        rum.convertTo(rum, CV_64F);
        const cv::Mat_<double> LB = column(lbm), RU = column(rum);
        const cv::Mat_<double> a = M * LB, b = M * RU;
        // The plane's place along the viewing axis, taken from the first tile with a box and used
        // for the clipping planes at the end; it stays 0 if there is none.
        if (!haveDepth) {
            depth = a(2);
            haveDepth = true;
        }
        // A box gives two opposite corners. In the projected frame the other two follow by
        // exchanging coordinates: from a = (0, 0) and b = (10, 5) come (0, 5) and (10, 0). Minv
        // then carries them back. Doing this in the unprojected frame would be wrong for a plane
        // lying askew to its axes.
        const cv::Mat_<double> lu = Minv * (cv::Mat_<double>(4, 1) << a(0), b(1), a(2), a(3));
        const cv::Mat_<double> rb = Minv * (cv::Mat_<double>(4, 1) << b(0), a(1), b(2), b(3));
        out << "Tile Name = " << zyb->getTileFilePath(id, false) << Qt::endl;
        corner("Left Bottom  Corner: ", LB);
        corner("Right Upper  Corner: ", RU);
        corner("Left Upper   Corner: ", lu);
        corner("Right Bottom Corner: ", rb);
        out << Qt::endl;
    }

    const int view = zyb->getProjection();
    QString viewName = QStringLiteral("Custom");
    switch (view) {
    case ktdefs::TOP:
        viewName = QStringLiteral("Top");
        break;
    case ktdefs::LEFT:
        viewName = QStringLiteral("Left");
        break;
    case ktdefs::RIGHT:
        viewName = QStringLiteral("Right");
        break;
    case ktdefs::FRONT:
        viewName = QStringLiteral("Front");
        break;
    case ktdefs::BACK:
        viewName = QStringLiteral("Back");
        break;
    default:
        break;
    }
    out << "Layout Information" << Qt::endl;
    out << "Version = " << zyb->getVersion() << Qt::endl;
    out << "Number of Tiles U = " << u << Qt::endl;
    out << "Number of Tiles V = " << v << Qt::endl;
    out << "View = " << viewName << Qt::endl;
    out << "Unit = " << ktdefs::unit2QString(ktdefs::UNITS(unit), 1) << Qt::endl;
    out << "Resolution = " << zyb->getTileResolution() << Qt::endl;
    out << "Tile Size = " << zyb->getTileWidth() << Qt::endl;
    out << "Scan Domain = " << zyb->getScanRange() << Qt::endl;
    out << "BackgroundColor = " << zyb->getBackColor(true).name(QColor::HexArgb) << Qt::endl;
    out.setRealNumberPrecision(10);
    // Names the axis the view looks along: Z from the top, X from the sides, Y from front and
    // back.
    if (view == ktdefs::TOP)
        out << "Clipping Plane Z = " << len(depth) << Qt::endl;
    else if (view == ktdefs::LEFT || view == ktdefs::RIGHT)
        out << "Clipping Plane X = " << len(depth) << Qt::endl;
    else if (view == ktdefs::FRONT || view == ktdefs::BACK)
        out << "Clipping Plane Y = " << len(depth) << Qt::endl;
    else
        out << "Clipping Plane = "
            << "Custom" << Qt::endl;
    double low = 0, high = 0;
    zyb->getScanLowHigh(low, high);
    if (view == ktdefs::CUSTOM) {
        out << "Clipping Low Plane= " << low << Qt::endl;
        out << "Clipping High Plane = " << high << Qt::endl;
    } else {
        // The stored bounds are relative to the plane, so its depth is added: a plane at 2.0 with
        // a low bound of -0.05 gives 1.95 before the unit conversion.
        out << "Clipping Low Plane= " << len(low + depth) << Qt::endl;
        out << "Clipping High Plane = " << len(high + depth) << Qt::endl;
    }
    // The stream buffers, so a write error may show only after the flush. Without commit() the
    // QSaveFile drops what was written.
    out.flush();
    if (out.status() != QTextStream::Ok)
        return false;
    return file.commit();
}

// What a section says about turning its rendered tiles into layers: the
// tile edge in pixels, the mixing weights, the amplification of the
// density, the background and which layers it makes.
struct CLayouter::NormMix
{
    int n = 0;
    // Shares of the layers' own values: t for the reflectance, w for the colour, wi for the
    // indexed colour. The remainder up to 1 comes from the density, so 1 keeps a layer as it is
    // and 0 leaves density alone.
    double t = 0, w = 0, wi = 0;
    float amp = 1;
    bool white = false;
    bool bitL = false, bitR = false, bitC = false, bitI = false;
};

namespace {

// The density tile D scaled by the layer's maximum into [0, 1] (inverted on
// white) and its grey layout pixels L; returns the scaled sum.
double normDensity(float *d, uchar *l, size_t N, float amp, float maxFloat, bool white)
{
    double sum = 0;
    for (size_t j = 0; j < N; ++j) {
        // A layout without any density has nothing to scale by. The
        // approximation is a hair below 0 at 1 (an empty pixel); let
        // through, it made every empty tile's sum negative and so
        // dropped the tile, a hole instead of background.
        const float o =
            maxFloat > 0 ? std::max(0.0f, CLayouter::fastLog2(amp * d[j] + 1.0f) / maxFloat) : 0.0f;
        // Summed before the inversion, so that an empty tile sums to 0 on white as well as on
        // black.
        sum += o;
        // The scaled value stays in d, where the reflectance and colour passes pick it up. With
        // amp 1 and a layer maximum of 255, maxFloat is about 8; a density of 15 has a logarithm
        // of about 4, hence about 0.5 and a grey of 127.
        d[j] = white ? 1.0f - o : o;
        l[j] = lowByte(int(d[j] * 255.0f));
    }
    return sum;
}

// The reflectance tile R mixed with the scaled density d (none: 0) by t
// and its grey reflectivity pixels G; returns the mixed sum over the maximum.
double normReflectance(float *r, uchar *g, const float *d, size_t N, float maxRefl, double t,
                       bool white)
{
    double sum = 0;
    for (size_t j = 0; j < N; ++j) {
        float m = maxRefl > 0 ? r[j] / maxRefl : 0.0f;
        // Zero stands for a pixel without reflectance and takes the background's value before
        // mixing.
        if (m == 0.0f)
            m = white ? 1.0f : 0.0f;
        const double dj = d ? d[j] : 0.0;
        // With t at 0.5, a density of 0.25 and a reflectance of half the maximum mix to 0.125 +
        // 0.25 = 0.375, a grey of 95.
        const float mixed = float(dj * (1.0 - t) + double(m) * t);
        r[j] = mixed;
        if (maxRefl > 0)
            sum += mixed / maxRefl;
        g[j] = mixed == 0.0f ? (white ? 255 : 0) : lowByte(int(mixed * 255.0f));
    }
    return sum;
}

// Colour pixels blended towards the density grey by weight; an empty pixel
// turns background. Adds the pixels' channels to sum when given.
void blendTowardsDensity(cv::Vec3b *px, size_t N, const float *D, double weight, double *sum,
                         bool white)
{
    for (size_t j = 0; j < N; ++j) {
        cv::Vec3b &c = px[j];
        // Counted before the pixel is changed, so that painted background does not pass for
        // content.
        if (sum)
            *sum += double(c[0]) + c[1] + c[2];
        if (c[0] == 0 && c[1] == 0 && c[2] == 0) {
            if (white)
                c = cv::Vec3b(255, 255, 255);
            continue;
        }
        const double d = D ? D[j] : 0.0;
        // The grey share, equal for the three channels. With weight and density both 0.5 it is 63,
        // and a channel of 200 becomes 100 + 63 = 163. A weight within 0..1 keeps the sum within a
        // byte; beyond that lowByte() would wrap.
        const uchar base = lowByte(int(d * (1.0 - weight) * 255.0));
        for (int k = 0; k < 3; ++k)
            c[k] = lowByte(int(c[k] * weight + base));
    }
}

} // namespace

// Makes the grey layers from the float layers and blends the colour layers, working in the cache.
// It also sets the tile range in minU to maxV. False means nothing usable: no section or cache, an
// impossible range, no tile size, or a stop with part of the tiles done.
bool CLayouter::normLayoutTiles()
{
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s || !imgCache)
        return false;
    const quint64 layers = quint64(s->getLayerTypes());
    logNormSources(layers);

    imgCache->getArea(minU, minV, maxU, maxV, 0, QRectF());
    TicTocHelper timer(QStringLiteral("Normalize tiles U/V: %1->%2 %3->%4")
                           .arg(minU)
                           .arg(maxU)
                           .arg(minV)
                           .arg(maxV));
    // Bounded so a damaged cache cannot make the list outgrow memory.
    if (maxU < minU || maxV < minV || double(maxU - minU + 1) * double(maxV - minV + 1) > 1e8) {
        setErrorCode(ktdefs::STATUSERROR_MEMORY);
        return false;
    }
    const cv::Mat_<int64> list = cv::getUVList(minU, minV, maxU, maxV);
    if (list.rows == 0) {
        setErrorCode(ktdefs::STATUSERROR_MEMORY);
        return false;
    }
    NormMix mix;
    if (!normMixOf(*s, layers, mix))
        return false;
    // Must precede the workers: they read the maxima without a lock, and each float tile is
    // dropped as soon as it is used.
    prepareNormLayers(mix);
    normTiles(list, mix);
    // normTile() drops the float tiles it works on; this clears the rest, such as those of a tile
    // that could not be had.
    if (mix.bitL)
        imgCache->removeTileLayer(ktdefs::TCL_FLOAT);
    if (mix.bitR)
        imgCache->removeTileLayer(ktdefs::TCL_FLOATREFLECTION);
    return !isTryStop();
}

void CLayouter::logNormSources(quint64 layers) const
{
    if (imgCache->hasLayer(ktdefs::TCL_FLOAT))
        qDebug() << "NormLayoutTiles From Float";
    if (imgCache->hasLayer(ktdefs::TCL_FLOATREFLECTION))
        qDebug() << "NormLayoutTiles From Refl";
    if (imgCache->hasLayer(ktdefs::TCL_COLOR))
        qDebug() << "NormLayoutTiles From Color";
    if (imgCache->hasLayer(ktdefs::TCL_INDEXED))
        qDebug() << "NormLayoutTiles From Index";
    qDebug().noquote() << "CLayouter::normLayoutTiles" << ktdefs::layerTypeNames(layers);
}

bool CLayouter::normMixOf(const ElementBaseSection &s, quint64 layers, NormMix &mix)
{
    const double p = s.getTileRes();
    // Rounded to the nearest pixel, since a quotient such as 1999.9999 would be cut to 1999. A 10
    // m tile at 0.005 m gives 2000. Without a positive resolution n stays 0 and the section is
    // refused.
    mix.n = p > 0 ? int(std::floor(s.getImgTileSize() / p + 0.5)) : 0;
    if (mix.n <= 0)
        return false;
    mix.t = s.getMixRefl();
    mix.w = s.getMixColor();
    mix.wi = s.getMixIndex();
    // A power of two: a setting of 0 leaves the density as it is, 3 multiplies it by 8.
    mix.amp = float(std::pow(2.0, s.getAmplifying()));
    const QColor bg = s.getBackground();
    // Only pure white counts; every other background is treated as black. The alpha plays no part
    // here.
    mix.white = bg.red() == 255 && bg.green() == 255 && bg.blue() == 255;
    mix.bitL = layers & ktdefs::TCL_LAYOUT;
    mix.bitR = layers & ktdefs::TCL_REFLECTIVITY;
    mix.bitC = layers & ktdefs::TCL_COLOR;
    mix.bitI = layers & ktdefs::TCL_INDEXED;
    return true;
}

// The grey layers' tile edge, and the maxima the float layers are scaled by.
void CLayouter::prepareNormLayers(const NormMix &mix)
{
    if (mix.bitL)
        imgCache->setTileSize(ktdefs::TCL_LAYOUT, QSize(mix.n, mix.n));
    if (mix.bitR)
        imgCache->setTileSize(ktdefs::TCL_REFLECTIVITY, QSize(mix.n, mix.n));
    MaxFLOATREFL = imgCache->getLayerMaximum(ktdefs::TCL_FLOATREFLECTION);
    // Runs the maximum through the same amplification, offset and logarithm as normDensity()
    // applies to a pixel, so the densest pixel comes out at 1. Change one and the other has to
    // follow. An empty layer gives a value just below 0, which normDensity() takes as nothing to
    // scale by.
    MaxFLOAT = fastLog2(imgCache->getLayerMaximum(ktdefs::TCL_FLOAT) * mix.amp + 1.0f);
}

void CLayouter::normTiles(const cv::Mat_<int64> &list, const NormMix &mix)
{
    std::mutex progressLock, removeLock;
    int count = 0;
    const int total = list.rows;
    runWorkers(getThreads(), [&](int worker, int workers) {
        // Worker k takes rows k, k + workers and so on: of 8 tiles and 3 workers, the first takes
        // 0, 3 and 6. No two touch the same row, so the pixels need no lock; the counter and the
        // status do.
        for (int i = worker; i < total; i += workers) {
            if (isTryStop())
                return;
            const qint64 u = list(i, 0), v = list(i, 1);
            {
                std::lock_guard<std::mutex> lock(progressLock);
                ++count;
                setStatus(QCoreApplication::translate("CLayouter", "Preprocess Tiles"), count,
                          total);
            }
            normTile(u, v, mix, removeLock);
        }
    });
}

// One tile of every layer made from the float layers and blended; a tile
// with too little in it goes from the cache.
void CLayouter::normTile(qint64 u, qint64 v, const NormMix &mix, std::mutex &removeLock)
{
    TileHold hold(*imgCache, u, v);
    cv::Mat units, L, R, G, C, I;
    bool ok = true;
    // After the first failure the remaining takes are skipped and the tile is left unprocessed in
    // its layers; hold returns those already taken.
    auto take = [&](bool want, quint64 layer, int type, cv::Mat &m) {
        if (want && ok) {
            m = hold.take(layer, type, mix.n);
            ok = !m.empty();
        }
    };
    take(mix.bitL, ktdefs::TCL_FLOAT, CV_64F, units);
    take(mix.bitL, ktdefs::TCL_LAYOUT, CV_8UC1, L);
    take(mix.bitR, ktdefs::TCL_FLOATREFLECTION, CV_32F, R);
    take(mix.bitR, ktdefs::TCL_REFLECTIVITY, CV_8UC1, G);
    take(mix.bitC, ktdefs::TCL_COLOR, CV_8UC3, C);
    take(mix.bitI, ktdefs::TCL_INDEXED, CV_8UC3, I);
    if (!ok) {
        qWarning() << "CLayouter::normLayoutTiles"
                   << "tile" << u << v << "could not be had";
        return;
    }
    const size_t N = size_t(mix.n) * size_t(mix.n);
    double sumD = 0, sumR = 0, sumC = 0;
    // Density goes first, because the reflectance and colour passes below mix with its scaled
    // values. Without a density layer d stays null and they count it as 0.
    cv::Mat D = units.empty() ? cv::Mat() : UpdateTileRunnable::densityOf(units);
    float *d = D.empty() ? nullptr : D.ptr<float>();
    if (d)
        sumD = normDensity(d, L.ptr<uchar>(), N, mix.amp, MaxFLOAT, mix.white);
    if (!R.empty())
        sumR =
            normReflectance(R.ptr<float>(), G.ptr<uchar>(), d, N, MaxFLOATREFL, mix.t, mix.white);
    if (!C.empty())
        blendTowardsDensity(C.ptr<cv::Vec3b>(), N, d, mix.w, &sumC, mix.white);
    if (!I.empty())
        blendTowardsDensity(I.ptr<cv::Vec3b>(), N, d, mix.wi, nullptr, mix.white);
    if (mix.bitL)
        hold.drop(ktdefs::TCL_FLOAT);
    if (mix.bitR)
        hold.drop(ktdefs::TCL_FLOATREFLECTION);
    // One worker at a time removes tiles. The lock is declared after hold and therefore released
    // before hold gives its tiles back.
    std::lock_guard<std::mutex> lock(removeLock);
    // Strictly greater, so a tile whose sum equals MinPixelInfo stays.
    if (MinPixelInfo > sumD || MinPixelInfo > sumR || MinPixelInfo > sumC) {
        // Give the remaining tiles back before they go.
        hold.drop(ktdefs::TCL_LAYOUT);
        hold.drop(ktdefs::TCL_REFLECTIVITY);
        hold.drop(ktdefs::TCL_COLOR);
        hold.drop(ktdefs::TCL_INDEXED);
        imgCache->removeTile(int(u), int(v), 0);
    }
}

QString CLayouter::tileFileName(const QString &prefix, qint64 u, qint64 v, qint64 minU, qint64 minV,
                                qint64 nU, qint64 nV, double tileEdge, const QString &suffix)
{
    const int indexWidth = int(std::ceil(std::log10(float(nU * nV))));
    // Counts along u first. In an area of 4 by 5 tiles starting at 0, tile (3, 2) has index 2 * 4
    // + 3 = 11, padded to 2 digits for 20 tiles; with a tile edge of 10 the name ends in 11_30_20
    // before the suffix.
    const qint64 index = (v - minV) * nU + (u - minU);
    const double left = double(u) * tileEdge, bottom = double(v) * tileEdge;
    const int width = std::max({1, edgeWidth(left), edgeWidth(bottom)});
    // The prefix is joined on outside the arg() chain, so a percent sign in a folder name is not
    // taken for a placeholder.
    return prefix +
           QStringLiteral("%1_%2_%3.")
               .arg(index, std::max(0, indexWidth), 10, QLatin1Char('0'))
               .arg(qint64(left), width, 10, QLatin1Char('0'))
               .arg(qint64(bottom), width, 10, QLatin1Char('0')) +
           suffix;
}

// Writes the files of each tile in the layout layer and notes their names and corners for
// writeLayoutLayer(). It returns true after a stop or an error in a worker too; buildLayout()
// tests for both right after the call.
bool CLayouter::saveLayoutTilesMat()
{
    TicTocHelper timer(QStringLiteral("Write/Reshape Images and Tiles"));
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s || !imgCache)
        return false;
    const QFileInfo out(s->getOutputFile());
    const QString base = out.completeBaseName();
    QString folder =
        builtPath(out.absolutePath() + QLatin1Char('/')) + base + ktdefs::FOLDER_RESULTS;
    if (ConfigFileHandler::getInstance()->getBool(QStringLiteral("Section_NamePrefix"), false))
        folder += base + QLatin1Char('_');
    const QString suffix = ktdefs::imageType2QString(s->getImgExt());
    const double T = s->getImgTileSize();

    // The grey layout layer decides which tiles are written, for the other layers as well; a
    // section without it yields false.
    const cv::Mat list = imgCache->getTileList(ktdefs::TCL_LAYOUT);
    if (list.rows == 0)
        return false;
    // Measured again, since normTile() may have removed tiles at the border. File indices here and
    // layer sizes in writeLayoutLayer() both rest on this range.
    imgCache->getArea(minU, minV, maxU, maxV, ktdefs::TCL_LAYOUT, QRectF());
    const qint64 nU = maxU - minU + 1, nV = maxV - minV + 1;
    tileFiles.clear();
    for (quint64 layer : {quint64(1), quint64(2), quint64(4), quint64(8), quint64(256)})
        tileFiles.insert(layer, QHash<quint64, QString>());
    // Set the wrong way round, so the first tile with data replaces both.
    MinElev = kNoData;
    MaxElev = -kNoData;

    std::mutex progressLock, nameLock, elevLock;
    int count = 0;
    const int total = list.rows;
    const QString kinds[6] = {QStringLiteral("L_"), QStringLiteral("R_"), QStringLiteral("C_"),
                              QStringLiteral("D_"), QStringLiteral("I_"), QStringLiteral("E_")};
    // Runs in step with kinds: the same index picks a file's letter, its path and its layer bit.
    const quint64 kindLayers[6] = {1, 2, 4, 8, 16, 256};
    runWorkers(getThreads(), [&](int worker, int workers) {
        for (int i = worker; i < total; i += workers) {
            qint64 u, v;
            // A row of the list carries two 64-bit integers in the storage of doubles. Copying the
            // bytes keeps them; reading them as doubles would convert a meaningless bit pattern.
            std::memcpy(&u, list.ptr<double>(i), sizeof u);
            std::memcpy(&v, list.ptr<double>(i) + 1, sizeof v);
            // One homogeneous corner per column on the plane z = 0: lower left, upper right, upper
            // left, lower right. Tile (2, 1) with an edge of 10 gives (20, 10), (30, 20), (20, 20)
            // and (30, 10). The matrix is made anew per tile because cv::Mat copies share their
            // data, and the stored one must not change with the next tile.
            cv::Mat_<double> corners(4, 4);
            const double cols[4][2] = {{double(u), double(v)},
                                       {double(u + 1), double(v + 1)},
                                       {double(u), double(v + 1)},
                                       {double(u + 1), double(v)}};
            for (int c = 0; c < 4; ++c) {
                corners(0, c) = cols[c][0] * T;
                corners(1, c) = cols[c][1] * T;
                corners(2, c) = 0;
                corners(3, c) = 1;
            }
            const qint64 key = CImgCache::tileKey(int(u), int(v));
            {
                std::lock_guard<std::mutex> lock(progressLock);
                ++count;
                setStatus(QCoreApplication::translate("CLayouter", "Write Images"), count, total);
                tileCorners.insert(key, corners);
            }
            QString paths[6];
            for (int k = 0; k < 6; ++k)
                paths[k] = tileFileName(folder + kinds[k], u, v, minU, minV, nU, nV, T,
                                        k == 5 ? QStringLiteral("qdim") : suffix);
            {
                // Names are noted for all six kinds, written or not; writeLayoutLayer() checks
                // which files exist.
                std::lock_guard<std::mutex> lock(nameLock);
                for (int k = 0; k < 6; ++k)
                    tileFiles[kindLayers[k]].insert(quint64(key), paths[k]);
            }
            // Delta and elevation, at 3 and 5, are missing here because saveElevationTile() makes
            // both from the same values.
            const int imageKinds[4] = {0, 1, 2, 4};
            for (int k : imageKinds) {
                if (imgCache->hasTile(int(u), int(v), kindLayers[k]))
                    saveTileLayout(paths[k], u, v, kindLayers[k]);
            }
            if (imgCache->hasTile(int(u), int(v), ktdefs::TCL_ELEVATION)) {
                double lo, hi;
                if (saveElevationTile(paths[5], paths[3], u, v, lo, hi)) {
                    std::lock_guard<std::mutex> lock(elevLock);
                    MinElev = std::min(MinElev, lo);
                    MaxElev = std::max(MaxElev, hi);
                }
            }
            if (isTryStop() || isError())
                return;
        }
    });
    return true;
}

// Gives grey and three-channel tiles an alpha channel when the background is not opaque; other
// types come back as they are. A pixel counts as background by its colour alone, black or pure
// white, so a drawn pixel of exactly that colour turns see-through too.
cv::Mat CLayouter::makeBackgroundTransparent(cv::Mat tile, QColor background)
{
    if (background.alpha() == 255)
        return tile;
    const bool white =
        background.red() == 255 && background.green() == 255 && background.blue() == 255;
    const uchar bg = white ? 255 : 0;
    if (tile.type() == CV_8UC1) {
        cv::Mat out(tile.size(), CV_8UC4);
        for (int r = 0; r < tile.rows; ++r)
            for (int c = 0; c < tile.cols; ++c) {
                const uchar g = tile.at<uchar>(r, c);
                out.at<cv::Vec4b>(r, c) = cv::Vec4b(g, g, g, g == bg ? 0 : 255);
            }
        return out;
    }
    if (tile.type() == CV_8UC3) {
        cv::Mat out(tile.size(), CV_8UC4);
        for (int r = 0; r < tile.rows; ++r)
            for (int c = 0; c < tile.cols; ++c) {
                const cv::Vec3b p = tile.at<cv::Vec3b>(r, c);
                const bool isBg = p[0] == bg && p[1] == bg && p[2] == bg;
                out.at<cv::Vec4b>(r, c) = cv::Vec4b(p[2], p[1], p[0], isBg ? 0 : 255);
            }
        return out;
    }
    return tile;
}

bool CLayouter::saveTileLayout(QString path, qint64 u, qint64 v, quint64 layer)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    const int type = imgCache->determineLayerType(layer);
    if (type != CV_8UC1 && type != CV_8UC3) {
        qWarning().noquote() << "CLayouter::saveTileLayout"
                             << "Can not handle this Typ of layer: " +
                                    ktdefs::layerTypeNames(layer);
        return false;
    }
    // The pixels are cloned so that the tile is given back before the slow file write and before
    // it is removed from the cache.
    cv::Mat copy;
    {
        TileHold hold(*imgCache, u, v);
        const cv::Mat data = hold.take(layer, type, 0);
        if (data.empty())
            return false;
        copy = data.clone();
    }
    const bool written = cv::imwriteUni(
        path, makeBackgroundTransparent(copy, s ? s->getBackground() : QColor(Qt::black)), false);
    // Happens whether or not the write succeeded. The tile is gone afterwards, so whatever reads
    // the layer's pixels must run before saveLayoutTilesMat().
    imgCache->removeTile(int(u), int(v), layer);
    return written;
}

bool CLayouter::saveElevationTile(QString elevationPath, QString deltaPath, qint64 u, qint64 v,
                                  double &minimum, double &maximum)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s || !(quint64(s->getLayerTypes()) & ktdefs::TCL_ELEVATION))
        return false;
    // A tile without data leaves these two reversed, which changes nothing when the caller merges
    // them into the overall range.
    minimum = kNoData;
    maximum = -kNoData;
    TileHold hold(*imgCache, u, v);
    cv::Mat E = hold.take(ktdefs::TCL_ELEVATION, CV_64F, 0).clone();
    if (E.empty())
        return false;
    const int model = s->getElevationMode();
    double *e = E.ptr<double>();
    const size_t N = E.total();
    // Layer 257 holds a second value per pixel. Mode 1 takes it in place of the first, mode 4
    // takes the mean, so 5 and 3 give 4. Where the second is missing the first stays. If the layer
    // cannot be had, the elevation is written as it is.
    if (model == 1 || model == 4) {
        const cv::Mat lo = hold.take(257, CV_64F, 0);
        if (!lo.empty() && lo.total() == N) {
            const double *m = lo.ptr<double>();
            for (size_t j = 0; j < N; ++j) {
                if (model == 1 && m[j] != kNoData)
                    e[j] = m[j];
                else if (model == 4 && e[j] != -kNoData && m[j] != kNoData)
                    e[j] = (e[j] + m[j]) * 0.5;
            }
        }
        hold.drop(257);
    } else if (model == 3) {
        // In mode 3 the elevation tile holds sums and layer 258 the number of values behind them:
        // 12.6 over 3 gives 4.2. The test for a positive count also keeps the division from
        // meeting zero.
        const cv::Mat count = hold.take(258, CV_32S, 0);
        if (!count.empty() && count.total() == N) {
            const int *c = count.ptr<int>();
            for (size_t j = 0; j < N; ++j)
                if (e[j] != -kNoData && c[j] > 0)
                    e[j] /= c[j];
        }
        hold.drop(258);
    }
    // Taken after the mode has been applied, so the range matches the values written to the file.
    for (size_t j = 0; j < N; ++j) {
        if (e[j] != -kNoData) {
            minimum = std::min(minimum, e[j]);
            maximum = std::max(maximum, e[j]);
        }
    }
    cv::SaveBlockQuantization(elevationPath, E, elevationQuantization, -kNoData, 1000);
    bool ok = true;
    if (quint64(s->getLayerTypes()) & ktdefs::TCL_DELTA)
        ok = saveDeltaImage(deltaPath, E, *s);
    hold.drop(ktdefs::TCL_ELEVATION);
    return ok;
}

bool CLayouter::saveDeltaImage(const QString &deltaPath, const cv::Mat &elevation,
                               const ElementBaseSection &s)
{
    QLinearRamp ramp;
    ramp.fromStyleSheet(s.getColorRamp());
    double start = 0, end = 0;
    ramp.getRange(start, end);
    // Index 0 is kept for pixels outside the ramp (no data among them), so the
    // ramp itself spreads over 1..255.
    cv::Mat values = elevation;
    cv::Mat index(elevation.size(), CV_8UC1);
    CFilterConvert2Gray::computeMap(values, index, 0,
                                    {qMakePair(start, uchar(1)), qMakePair(end, uchar(255))});
    QImage image = cv::Mat2QImage(index);
    if (image.isNull()) {
        qWarning() << Q_FUNC_INFO << "no index image for the delta tile" << deltaPath;
        return false;
    }
    // 255 ramp colours plus the one put in front make the 256 entries of an 8-bit index. The
    // insertion moves the first ramp colour to index 1, where the mapping above puts the ramp's
    // start.
    QVector<QRgb> table = ramp.getColorTable(s.isDiscrete(), 255);
    // The alpha counts here: a see-through white background is not white.
    const bool white = s.getBackground() == QColor(255, 255, 255, 255);
    table.prepend(white ? qRgba(255, 255, 255, 255) : qRgba(0, 0, 0, 255));
    image.setColorTable(table);
    image = image.convertToFormat(QImage::Format_RGB32);
    // A tile whose delta file fails still has its elevation written, so it
    // keeps its place in the elevation range.
    // Written beside and renamed, so an earlier run's tile is never left half
    // overwritten.
    QSaveFile file(deltaPath);
    // The format is named from the suffix because the writer is given a device and not a file
    // name.
    QImageWriter writer(&file, QFileInfo(deltaPath).suffix().toLatin1());
    if (!file.open(QIODevice::WriteOnly) || !writer.write(image) || !file.commit())
        qWarning() << Q_FUNC_INFO << "Failed to write Image: " << deltaPath;
    return true;
}

// Appends one layer to the layout and enters each of its tiles whose file exists. It depends on
// saveLayoutTilesMat() for the tile range, the names, the corners and the elevation limits.
bool CLayouter::writeLayoutLayer(std::shared_ptr<ZybFileHandler> zyb, quint64 layerType)
{
    TicTocHelper timer(QStringLiteral("Write Layout Layer in ZYB"));
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s || !zyb)
        return true;
    // The identity stands in where the section has no 4x4 projection; the corners then stay in the
    // coordinates of the tile grid.
    cv::Mat_<double> E = cv::Mat_<double>::eye(4, 4);
    const cv::Mat pm = s->getProjectM();
    if (pm.rows == 4 && pm.cols == 4)
        pm.convertTo(E, CV_64F);
    const cv::Mat_<double> Einv = cv::invertMotion(E, false);
    const QString base = QFileInfo(s->getOutputFile()).completeBaseName();
    const QString ext = ktdefs::imageType2QString(s->getImgExt());
    const qint64 nU = maxU - minU + 1, nV = maxV - minV + 1;

    // The present count is the index of the layer to come, so this selects a new one, and the
    // setters below describe it. It has to be the first call.
    zyb->setActiveLayer(zyb->getLayerCount());
    zyb->setLayerType(layerType);
    zyb->setProjection(s->computeViewDirection());
    zyb->setSize(int(nU), int(nV));
    if (layerType == ktdefs::TCL_ELEVATION)
        zyb->setMinMaxValue(MinElev, MaxElev);
    else
        zyb->setMinMaxValue(0, 255);
    zyb->setTileResolution(s->getTileRes());
    zyb->setScanLowHigh(s->getBoxBound(7), s->getBoxBound(6));
    zyb->setTileWidth(s->getImgTileSize());
    zyb->setScanRange(s->getScanRangeMax());
    zyb->setBackColor(s->getBackground());
    zyb->setProjectionMatrix(E);
    zyb->setMixing(float(s->getMixRefl()), float(s->getMixColor()));
    // Later rules override earlier ones. The see-through case gives 32 because
    // makeBackgroundTransparent() adds an alpha channel; elevation tiles do not pass through it
    // and keep 64 there.
    int depth = 8;
    if (layerType == ktdefs::TCL_ELEVATION)
        depth = 64;
    else if (layerType == 4 || layerType == 8 || layerType == 16)
        depth = 24;
    if (s->getImgExt() == 2)
        depth = 32;
    if (layerType != ktdefs::TCL_ELEVATION && s->getBackground().alpha() != 255)
        depth = 32;
    zyb->setImageBitDepth(depth);
    zyb->setThumbnail(QStringLiteral("./") + base + ktdefs::FOLDER_INFO + base +
                      QStringLiteral("_overview.") + ext);

    const QHash<quint64, QString> files = tileFiles.value(layerType);
    for (qint64 u = 0; u < nU; ++u) {
        for (qint64 v = 0; v < nV; ++v) {
            // Leaves the inner loop only; the outer one then runs out with each row ending at
            // once. buildLayout() tests for the stop after the call.
            if (isTryStop())
                break;
            // The layout counts its tiles from 0, the cache by their true position: with minU at
            // -3, column 0 is looked up as -3.
            const qint64 key = CImgCache::tileKey(int(u + minU), int(v + minV));
            setStatus(QCoreApplication::translate("CLayouter", "Write ZYB"), float(v + nV * u),
                      float(nV * nU));
            const QString path = files.value(quint64(key));
            if (path.isEmpty() || !QFile::exists(path))
                continue;
            const int id = zyb->getTileIndex(int(u), int(v));
            // The file is looked for in the build folder but entered relative to the layout file,
            // so the entry holds once the folders are moved into place.
            zyb->setTileFilePath(id,
                                 QStringLiteral("./") + base + ktdefs::FOLDER_RESULTS +
                                     QFileInfo(path).fileName(),
                                 true);
            // The corners were noted in the plane's own frame; the inverse projection carries them
            // into the section's.
            cv::Mat_<double> corners = Einv * cv::Mat_<double>(tileCorners.value(key));
            forceCornersOnPlane(s, corners);
            zyb->setTileCorners(id, corners);
        }
    }
    zyb->setAdditionalTileProjectionMatrix(s->getForceProjectionM(s->getForceProjection()));
    return true;
}

// Moves tile corners that lie off the plane through handles 2, 3 and 4 back onto it. Unrolled
// sections are passed over, and so are sections lacking one of those handles.
void CLayouter::forceCornersOnPlane(std::shared_ptr<ElementBaseSection> s,
                                    cv::Mat_<double> &corners)
{
    if (!s || ElementType::isUnrolled(s->getType()))
        return;
    auto handle = [&](int id) {
        cv::Mat_<double> h(4, 1, 1.0);
        const cv::Mat m = s->getHandle(id);
        if (m.total() < 3)
            return cv::Mat_<double>();
        for (int i = 0; i < 3; ++i)
            h(i) = m.at<double>(i);
        return h;
    };
    const cv::Mat_<double> A = handle(2), B = handle(3), C = handle(4), D = handle(5);
    if (A.empty() || B.empty() || C.empty() || corners.rows < 3)
        return;
    if (!D.empty()) {
        // The fourth handle only serves as a check with a log entry; the plane is defined by the
        // other three.
        const double d = cv::distanceToPlane3Points(D, A, B, C);
        if (d > 9.9e-6)
            qDebug() << "CLayouter::forceCornersOnPlane"
                     << "Fourth point seems to be not on the plane " << d << " > " << 0.00099;
    }
    bool off = false;
    // One corner beyond the tolerance is enough to project all of them. If none is, the corners
    // keep their exact values.
    for (int c = 0; c < corners.cols; ++c)
        off = off || cv::distanceToPlane3Points(cv::Mat(corners.col(c)), A, B, C) > 9.9e-6;
    if (!off)
        return;
    qDebug() << "CLayouter::forceCornersOnPlane"
             << "Hmmm seams we need to project ................";
    const cv::Vec3d a(A(0), A(1), A(2)), b(B(0), B(1), B(2)), cc(C(0), C(1), C(2));
    cv::Vec3d nrm = (b - a).cross(cc - a);
    const double len = cv::norm(nrm);
    // Three points on one line span no plane and give a zero normal; dividing by it would fill the
    // corners with NaN. Written this way round, the test also catches a length that is NaN
    // already.
    if (!(len > 0))
        return;
    nrm /= len;
    for (int c = 0; c < corners.cols; ++c) {
        const double before = cv::distanceToPlane3Points(cv::Mat(corners.col(c)), A, B, C);
        const cv::Vec3d p(corners(0, c), corners(1, c), corners(2, c));
        // Subtracts the part of p along the unit normal: with a at the origin and a normal of (0,
        // 0, 1), the point (3, 4, 0.02) becomes (3, 4, 0). The fourth row of the corners is left
        // alone.
        const cv::Vec3d q = p - nrm * (p - a).dot(nrm);
        for (int i = 0; i < 3; ++i)
            corners(i, c) = q[i];
        qDebug() << "CLayouter::forceCornersOnPlane"
                 << "P->A DistBefore: " << before
                 << " DistAfter: " << cv::distanceToPlane3Points(cv::Mat(corners.col(c)), A, B, C);
    }
}
