// The layout page of a web export: template tree, data folder, tile pyramid,
// thumbnail, main page, layout-only page, layout script with the scan
// markers, and the portable web server.

#include "WebTask.h"

#include "CImgCache.h"
#include "VYXx.h"
#include "WebText.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/CopyDir.h"
#include "foundation/MireveldApplication.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelpSeq.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTransform>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Start value of the search for the lowest and highest scan: the first real height replaces it on
// both sides.
const double kNoValue = 1.6179238213760842e308;

// Without an application object the edition counts as 0.
int edition()
{
    MireveldApplication *app = MireveldApplication::instance();
    return app ? app->edition : 0;
}

QString makerWebAddress()
{
    MireveldApplication *app = MireveldApplication::instance();
    if (app && !app->webAddress.isEmpty())
        return app->webAddress;
    if (!QCoreApplication::organizationDomain().isEmpty())
        return QStringLiteral("https://www.") + QCoreApplication::organizationDomain();
    return QStringLiteral("https://www.mireveld.com");
}

QString makerEmail()
{
    MireveldApplication *app = MireveldApplication::instance();
    if (app && !app->supportEmail.isEmpty())
        return app->supportEmail;
    return QStringLiteral("info@mireveld.com");
}

// The footer line of an edition: the maker's site and e-mail as links.
QString footerLine(bool velmora)
{
    // Both values are escaped here because they go into attributes as well as into text. The arg()
    // with three strings fills all places in one pass, so a code such as "%20" within an address
    // is not taken for a place to fill.
    const QString web = webtext::html(makerWebAddress());
    const QString mail = webtext::html(makerEmail());
    return QStringLiteral("Created by %1 | Web: <a href=\"%2\" target=\"_blank\">%2</a>"
                          " | E-Mail: <a href=\"mailto:%3\">%3</a>")
        .arg(velmora ? QStringLiteral("VelmoraDraw") : QStringLiteral("Mireveld"), web, mail);
}

// 1000 gives 1024, 1024 stays 1024, and anything up to 1 gives 1. The value must not exceed 2 to
// the power of 30, the largest power of two an int can hold.
int pow2Ceil(double v)
{
    int s = 1;
    while (s < v)
        s *= 2;
    return s;
}

// Copies a folder's contents with a job of its own, waiting for it; the
// callback sees the running counts.
int copyFolder(const QString &from, const QString &to, bool overwrite,
               const std::function<void(int, int)> &progress)
{
    // The callback runs on the waiting thread, between polls, and may be empty. The result is the
    // job's own error code; copyWebServer takes 0 as success.
    CopyDir copy(nullptr);
    copy.addPath(from);
    copy.setDestination(to);
    copy.setOverwrite(overwrite);
    copy.startJob(0);
    while (!copy.wait(25))
        if (progress)
            progress(copy.getCurrentCount(), copy.getFileCount());
    return copy.getErrorCode();
}

} // namespace

// Works from fine to coarse: base tiles are cut from the cache into tmp_0/column/row.png, then
// each further level joins two by two tiles and halves them until one tile is left. Rows count
// downwards from the upper edge, y + h, because y grows upwards in the layer. The level folders
// get their final numbers at the end, when the count is known.
int WebTask::createLeafletTileGroup(std::shared_ptr<CImgCache> cache, quint64 layer, QRectF rect,
                                    QString folder, int tileSize, cv::Scalar fill, bool progress)
{
    TicTocHelper timer(QStringLiteral("WebTask::createLeafletTileGroup"));
    const int b = tileSize;
    if (!cache || b <= 0 || rect.width() <= 0 || rect.height() <= 0)
        return 0;
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    // The side of a square that covers the rectangle. A power of two lets the halving end in
    // exactly one tile: 1000 x 600 pixels give 1024, which is 4 x 4 tiles of 256.
    const int S = std::max(pow2Ceil(h), pow2Ceil(w));
    const int x0 = int(x), x1 = int(x + S);
    // The square hangs from the rectangle's upper left corner, so what is left over lies to the
    // right and below.
    const int y0 = int(y + h - S), yTop = int(y + h);
    // The factor 4/3 is the sum of 1 + 1/4 + 1/16 and so on for the coarser levels. For 4 x 4
    // tiles it gives 21, which is 16 + 4 + 1.
    const int planned = int(((S / b) * S / b) * 1.3333333333333333);
    int p = 0;
    QDir root(folder);
    QStringList levels;
    // A base tile that could not be read (a lost file, one held past the
    // timeout) is no tile outside the layer: the tree would show it as
    // background at every zoom level.
    const CImgCache::FaultWatch watch(*cache);
    auto report = [&] {
        if (progress)
            setStatus(tr("Pyramid %1 of %2").arg(p).arg(planned), p, planned);
        // Counted for empty tiles too, since the planned number covers the whole square.
        ++p;
    };

    for (int c = 0, lx = x0; lx < x1; ++c, lx = x0 + c * b) {
        root.mkpath(QStringLiteral("tmp_%1/%2").arg(0).arg(c));
        for (int r = 0, ty = yTop; ty > y0; ++r, ty = yTop - r * b) {
            if (isTryStop())
                return 0;
            report();
            // A tile that only touches R's lower edge holds nothing of R.
            if (!(lx < x + w && ty > y))
                continue;
            cv::Mat tile = cache->getRect(layer, QRectF(lx, ty - b, b, b), false, fill);
            if (const quint32 code = watch.errorCode()) {
                qWarning() << Q_FUNC_INFO << "the layer could not be read at" << lx << ty - b
                           << "- no tile tree in" << folder;
                setErrorCode(code);
                return 0;
            }
            // No file is written where the cache has nothing; the coarser levels take a missing
            // file as background.
            if (tile.empty())
                continue;
            // The pixels from this tile's left edge to the rectangle's right edge, and from its
            // top down to the lower edge. With 1000 x 600 pixels, the fourth column has 232
            // columns left and the third row 88 rows.
            const int rw = int((x + w) - lx);
            const int rh = int(ty - y);
            if ((rw > 0 && rw <= b) || (rh > 0 && rh <= b)) {
                // The cache may return content beyond the rectangle. Copying just the part inside
                // onto a filled tile hides the rest and brings a short tile up to full size.
                cv::Mat padded(b, b, tile.type(), fill);
                const int rows = std::min({b, rh < 0 ? b : rh, tile.rows});
                const int cols = std::min({b, rw < 0 ? b : rw, tile.cols});
                tile(cv::Rect(0, 0, cols, rows)).copyTo(padded(cv::Rect(0, 0, cols, rows)));
                tile = padded;
            }
            cv::imwriteUni(root.filePath(QStringLiteral("tmp_%1/%2/%3.png").arg(0).arg(c).arg(r)),
                           tile);
        }
    }
    levels << root.filePath(QStringLiteral("tmp_0"));

    // Twice the tiles per side, because the loop halves before it works. With 4 tiles per side n
    // runs 8, 4, 2: the pass with 4 builds 2 x 2 tiles, the pass with 2 builds the last one. A
    // single base tile starts at 2 and skips the loop.
    int n = 2 * int(std::ceil(double(S) / b));
    while (n > 2) {
        n = int(std::ceil(n / 2.0));
        const int k = levels.size();
        const QString G = levels.last();
        for (int j = 0; j < n; j += 2) {
            if (isTryStop())
                return 0;
            root.mkpath(QStringLiteral("tmp_%1/%2").arg(k).arg(j / 2));
            for (int i = 0; i < n; i += 2) {
                report();
                cv::Mat parts[4];
                // Column and row of the four parts, left to right and then downwards. The offsets
                // below are worked out from q, so this order must stay as it is.
                const int at[4][2] = {{j, i}, {j + 1, i}, {j, i + 1}, {j + 1, i + 1}};
                bool any = false;
                for (int q = 0; q < 4; ++q) {
                    const QString file =
                        G + QStringLiteral("/%1/%2.png").arg(at[q][0]).arg(at[q][1]);
                    if (QFileInfo::exists(file))
                        cv::imreadUni(file, parts[q]);
                    any = any || !parts[q].empty();
                }
                // Where all four parts are missing the joined tile is left out as well, so empty
                // areas cost no files at any level.
                if (!any)
                    continue;
                // The first part found decides the type of the joined tile.
                int type = CV_8UC4;
                for (const cv::Mat &m : parts)
                    if (!m.empty()) {
                        type = m.type();
                        break;
                    }
                // The sizes 512 and 256 are fixed here, so the levels fit together for a tileSize
                // of 256, which is what makeLeafletPyramid passes.
                cv::Mat joined(512, 512, type, fill);
                for (int q = 0; q < 4; ++q) {
                    const cv::Mat &m = parts[q];
                    // A part of another type is left out: copyTo would give its target a new
                    // buffer instead of writing into this image.
                    if (m.empty() || m.type() != type)
                        continue;
                    const int ox = (q % 2) * 256, oy = (q / 2) * 256;
                    const int cw = std::min(m.cols, 512 - ox), ch = std::min(m.rows, 512 - oy);
                    m(cv::Rect(0, 0, cw, ch)).copyTo(joined(cv::Rect(ox, oy, cw, ch)));
                }
                cv::Mat small;
                cv::resize(joined, small, cv::Size(256, 256), 0, 0, cv::INTER_CUBIC);
                cv::imwriteUni(
                    root.filePath(QStringLiteral("tmp_%1/%2/%3.png").arg(k).arg(j / 2).arg(i / 2)),
                    small);
            }
        }
        levels << root.filePath(QStringLiteral("tmp_%1").arg(k));
    }

    const int L = levels.size();
    // Turns the order round so that folder 0 is the coarsest level, as the map's zoom numbers and
    // the thumbnail expect. With three levels, tmp_0 becomes 2, tmp_1 stays 1 and tmp_2 becomes 0.
    for (int k = L - 1; k >= 0; --k) {
        const QString target = root.filePath(QString::number(L - 1 - k));
        // A level folder of an earlier build would make the rename fail.
        if (QFileInfo::exists(target))
            ktdefs::cleanDir(target, true, QRegExp());
        QDir().rename(levels[k], target);
    }
    return L;
}

bool WebTask::copyWebServer(QString pagePath)
{
    const QString A = templateRoot();
    const QFileInfo page(pagePath);
    QByteArray bat = ktdefs::readFileByteArray(A + QStringLiteral("/StartMireveldWebPage.bat"));
    // The batch file is named after the page and given its file name, so each page in a folder has
    // its own starter.
    webtext::fill(bat, "???Mireveld_File???", page.fileName());
    bool ok = ktdefs::writeFileByteArray(
        page.absolutePath() + QStringLiteral("/%1.bat").arg(page.completeBaseName()), bat);
    // The copy stands left of the && so that it also runs when the batch file could not be
    // written. Pages in one folder share the server folder, which cleanEarlierOutput leaves alone,
    // hence the overwriting.
    ok = copyFolder(A + QStringLiteral("/usbwebserver"),
                    page.absolutePath() + QStringLiteral("/usbwebserver"), true, nullptr) == 0 &&
         ok;
    return ok;
}

// What the steps of one layout page share: the element and index it shows,
// the folders it reads and writes, the layout's pixel rectangle and the
// texts every page carries.
struct WebTask::Leaflet
{
    std::shared_ptr<ElementWeb> W;
    std::shared_ptr<vyx::VYXx> index;
    QString pagePath;
    QString A; // the template root
    QString T; // the template's data folder
    QFileInfo pageInfo;
    QString O; // the page's folder
    QString N; // the data folder's name
    QString D; // the data folder
    // ids, names and motions run in parallel: one position means the same scan in all three.
    // leafletMarkers still checks the lengths before it uses a position.
    QList<qint64> ids;
    QStringList names;
    QList<cv::Mat> motions;
    // The view type: 0 shows the layout alone, 1 flat panorama pages, 2 the 3D ones with a web
    // server, 3 point clouds with a web server.
    int mode = 0;
    QList<qint64> used;
    // Metres per pixel. R is the shown area in these pixels, and L the number of zoom levels,
    // which stays 0 until the pyramid is built.
    double r = 0;
    QRectF R;
    int L = 0;

    // Set by fillLeafletTexts, with user text already escaped for HTML. They must not be escaped
    // again when a page is filled.
    QString title, team, dateFrom, dateTo, dataPath, link, comment, header, footer, mainFooter;
    bool velmora = false;

    bool isCube(qint64 id) const { return index->getScanDataType(id) == 2; }
    // Covers what the main page and the layout-only page have in common. Comment, header and
    // footer are left to the two callers, as their footers can differ.
    void fillCommon(QByteArray &bytes) const
    {
        webtext::fill(bytes, "???Mireveld_Title???", title);
        webtext::fill(bytes, "???Mireveld_Team???", team);
        webtext::fill(bytes, "???Mireveld_DateFrom???", dateFrom);
        webtext::fill(bytes, "???Mireveld_DateTo???", dateTo);
        webtext::fill(bytes, "???Mireveld_DataPath???", dataPath);
        webtext::fill(bytes, "???Mireveld_WebLink???", link);
    }
};

bool WebTask::createLeaflet(QString pagePath)
{
    TicTocHelper timer(QStringLiteral("WebTask::createLeaflet"));
    // Filled step by step: each step reads fields that earlier ones have set, so the order of the
    // calls below matters.
    Leaflet p;
    p.W = web();
    p.A = templateRoot();
    p.index = p.W ? p.W->getVYXx() : nullptr;
    p.pagePath = pagePath;
    // run() loads the layout and its image cache before it calls this.
    if (!p.W || !zybFile || !imgCache || !p.index) {
        qWarning() << "WebTask::createLeaflet"
                   << "no web element, layout or scan index";
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        return false;
    }
    if (!findLeafletTemplate(p))
        return false;
    nameLeaflet(p);
    // The order counts: templates are checked before anything is copied, the data folder exists
    // before tiles go into it, and the pyramid needs the pixel rectangle.
    if (!hasLeafletTemplates(p) || !makeLeafletDataFolder(p) || !leafletPixelRect(p) ||
        !makeLeafletPyramid(p))
        return false;
    if (!isTryStop())
        writeLeafletThumbnail(p);
    fillLeafletTexts(p);
    // A stop skips the remaining steps and still returns true, so the caller does not report an
    // error for it. Where a page step returns false, run() sets the error code.
    if (!isTryStop() && !writeLeafletMainPage(p))
        return false;
    if (!isTryStop() && !writeLeafletLayoutOnlyPage(p))
        return false;
    if (!isTryStop() && !writeLeafletScript(p))
        return false;
    const bool pagesOk = isTryStop() || writeLeafletExtras(p);
    if (!pagesOk)
        setErrorCode(ktdefs::STATUSERROR_SAVE);
    return pagesOk;
}

bool WebTask::findLeafletTemplate(Leaflet &p)
{
    if (QFileInfo::exists(p.W->getHtmlTemplate())) {
        qDebug() << "Template Found: " << p.W->getHtmlTemplate();
        return true;
    }
    qDebug() << "Template File not found: " << p.W->getHtmlTemplate();
    // The fallback is stored in the element, because nameLeaflet and writeLeafletMainPage read the
    // template path from there.
    p.W->setHtmlTemplate(p.A + QStringLiteral("/Mireveld.html"));
    qDebug() << "Default: " << p.W->getHtmlTemplate();
    if (!QFileInfo::exists(p.W->getHtmlTemplate())) {
        qDebug() << "Also Standard Template not found";
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        return false;
    }
    return true;
}

void WebTask::nameLeaflet(Leaflet &p)
{
    // A template "my.page.html" uses the data tree "my.page.web" below the template root, even
    // when the template file itself lies in another folder.
    p.T = p.A + QLatin1Char('/') + QFileInfo(p.W->getHtmlTemplate()).completeBaseName() +
          QStringLiteral(".web");
    p.pageInfo = QFileInfo(p.pagePath);
    p.O = p.pageInfo.absolutePath();
    // Must be built like the folder name in cleanEarlierOutput, or a repeated export would not
    // find its earlier data.
    p.N = p.pageInfo.baseName() + ktdefs::FOLDER_WEB;
    p.D = p.O + QLatin1Char('/') + p.N;
    p.ids = p.index->getScanIDs();
    p.names = p.index->getScanNames();
    p.motions = p.index->getScanMotions(p.index->getProjectMotion());
    p.mode = p.W->getPanoViewType();
    p.used = p.W->getUsedScans();

    // The empty link is replaced first, so that the scheme is not put before nothing. A link
    // without a scheme would be taken by the browser as a path relative to the page.
    if (p.W->getLinkPath().isEmpty())
        p.W->setLinkPath(makerWebAddress());
    if (!p.W->getLinkPath().contains(QRegularExpression(QStringLiteral("^https?://"))))
        p.W->setLinkPath(QStringLiteral("http://") + p.W->getLinkPath());
}

bool WebTask::hasLeafletTemplates(const Leaflet &p)
{
    // Both list templates are required for every view type, as is the web server further down,
    // even where the page will not use them.
    const bool hList = QFileInfo::exists(p.T + QStringLiteral("/hpanolist.html"));
    const bool vList = QFileInfo::exists(p.T + QStringLiteral("/vpanolist.html"));
    if (!hList || !vList) {
        qDebug() << "sourcedatasubpath: " << p.T;
        qDebug() << "hpanolist.html" << hList << "vpanolist.html" << vList;
        qDebug() << "No hpanolist.html or vpanolist.html exists";
        return false;
    }
    if (!QFileInfo::exists(p.A + QStringLiteral("/usbwebserver")) ||
        !QFileInfo::exists(p.A + QStringLiteral("/StartMireveldWebPage.bat"))) {
        qDebug() << "webserver template is missing in htmlexport";
        return false;
    }
    return true;
}

// The template's data tree copied beside the page, its sub-folders, and the
// mark that this page owns the folder.
bool WebTask::makeLeafletDataFolder(const Leaflet &p)
{
    {
        TicTocHelper copyTimer(QStringLiteral("Full data structure copied"));
        // Without overwriting, files that cleanEarlierOutput kept stay as they are. Code 1 ends
        // the export here.
        const int code = copyFolder(p.T, p.D, false, [this](int done, int total) {
            setStatus(tr("Copy %1 of %2").arg(done).arg(total), done, total);
        });
        if (code == 1) {
            qDebug() << "Copy Task exits with crash " << code;
            qDebug() << "Source: " << QFileInfo(p.T).absoluteFilePath();
            qDebug() << "Dest  : " << p.D;
            setErrorCode(ktdefs::STATUSERROR_SAVE);
            return false;
        }
    }
    if (QFileInfo(p.D).isDir()) {
        QDir data(p.D);
        if (!data.mkpath(QStringLiteral("customData")))
            qDebug() << "customData folder already existing or error creating";
        if (!data.mkpath(QStringLiteral("panos")))
            qDebug() << "panos folder already existing or error creating";
        data.mkpath(QStringLiteral("pointclouds"));
        // The name must equal kOwnerMark in WebTask.cpp, and the content the page's file name, for
        // cleanEarlierOutput to recognise the folder at the next export.
        ktdefs::writeFileByteArray(p.D + QStringLiteral("/.webexport"),
                                   p.pageInfo.fileName().toUtf8());
    } else {
        qDebug() << "Error: webFolder is not existing";
        setErrorCode(ktdefs::STATUSERROR_SAVE);
    }
    return true;
}

bool WebTask::leafletPixelRect(Leaflet &p)
{
    p.r = zybFile->getTileResolution();
    const QRectF area = p.W->getSRect().normalized();
    // Written as !(r > 0) so that a resolution that is not a number is caught too; the division
    // below needs a positive value.
    if (!(p.r > 0) || area.width() <= 0 || area.height() <= 0) {
        qWarning() << "WebTask::createLeaflet"
                   << "no area to show: resolution" << p.r << "rect" << area;
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        return false;
    }
    // Metres divided by metres per pixel: 20 m at 0.01 become 2000 pixels. The edges are brought
    // to whole pixels because the tile builder cuts its start values to int.
    p.R = cv::snapRectOutward(QTransform::fromScale(1.0 / p.r, 1.0 / p.r).mapRect(area));
    return true;
}

bool WebTask::makeLeafletPyramid(Leaflet &p)
{
    // A stop is no failure, so it returns true and leaves the level count at 0.
    if (isTryStop())
        return true;
    const quint64 layer = zybFile->getLayerType();
    // The fill is transparent, yet its colour matters: shrinking mixes each channel separately, so
    // transparent black beside a white background would darken the edges of the drawing.
    const cv::Scalar fill = zybFile->getBackColor(false) == QColor(Qt::white)
                                ? cv::Scalar(255, 255, 255, 0)
                                : cv::Scalar(0, 0, 0, 0);
    p.L = createLeafletTileGroup(imgCache, layer, p.R, p.D + QStringLiteral("/sections/section_1"),
                                 256, fill, true);
    // No levels without a stop: the layer could not be read.
    return !(p.L == 0 && !isTryStop());
}

void WebTask::writeLeafletThumbnail(const Leaflet &p)
{
    qDebug() << "Rec origin: " << p.R;
    // Follows the halving of the pyramid to find how much of the coarsest tile the layout covers:
    // 1000 x 600 becomes 500 x 300, then 250 x 150.
    int w = int(p.R.width()), h = int(p.R.height());
    while (w >= 256 || h >= 256) {
        w /= 2;
        h /= 2;
    }
    cv::Mat top;
    if (!cv::imreadUni(p.D + QStringLiteral("/sections/section_1/0/0/0.png"), top))
        qDebug() << "Error reading image for thumbnail";
    // The tile is missing when nothing was drawn in the area. The export then goes on without a
    // thumbnail.
    if (top.rows == 0 || top.cols == 0) {
        qDebug() << "Error was not able to read image from webexport path";
        return;
    }
    // A long, thin layout can halve down to zero on one side, for example 4000 x 10 to 250 x 0,
    // and an empty cut could not be saved as an image.
    w = std::max(1, std::min(w, top.cols));
    h = std::max(1, std::min(h, top.rows));
    const cv::Mat cut = top(cv::Rect(0, 0, w, h)).clone();
    qDebug() << "new sizes" << w << h;
    qDebug() << "new mat sizes: " << cut.rows << cut.cols;
    cv::imwriteUni(p.D + QStringLiteral("/thumbnail.png"), cut);
}

void WebTask::fillLeafletTexts(Leaflet &p)
{
    p.title = webtext::html(p.W->getTitle());
    p.team = webtext::html(p.W->getTeam());
    // The year is left to the end date, so that the two read as one span.
    p.dateFrom = p.W->getDateFrom().toString(QStringLiteral("dd.MM."));
    p.dateTo = p.W->getDateTo().toString(QStringLiteral("dd.MM.yyyy"));
    // Encoded for a URL first and for HTML second, as the browser undoes them in the opposite
    // order.
    p.dataPath = webtext::html(webtext::urlPath(p.N));
    p.link = webtext::html(p.W->getLinkPath());
    p.comment = webtext::html(p.W->getComment());
    // Comes after the escaping, which would otherwise turn the line break tags into visible text.
    p.comment.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    p.velmora = edition() == 2;
    p.header = p.velmora ? QStringLiteral("VelmoraDraw Web Viewer")
                         : QStringLiteral("Mireveld Web Viewer");
    p.footer = footerLine(p.velmora);
    p.mainFooter = edition() == 0 ? p.footer : p.footer + QStringLiteral("</a></p>");
}

// The page the main page opens first: the video, the first panorama that is
// no cube, or the first point cloud.
QString WebTask::leafletFirstFile(const Leaflet &p, bool video)
{
    // A video comes before any panorama or point cloud.
    if (video)
        return QStringLiteral("video_0");
    if ((p.mode == 1 || p.mode == 2) && !p.used.isEmpty()) {
        // The first scan is the fallback, and the loop looks for one that is no cube: with 5 a
        // cube and 8 not, the result is "pano_8".
        qint64 id = p.used.first();
        for (qint64 u : p.used)
            if (!p.isCube(u)) {
                id = u;
                break;
            }
        return QStringLiteral("pano_%1").arg(id);
    }
    // Here the first scan decides alone; if it is a cube, the shared cube page is named instead of
    // one with an id.
    if (p.mode == 3 && !p.used.isEmpty())
        return p.isCube(p.used.first())
                   ? QStringLiteral("pointclouds/pointcloud_cube")
                   : QStringLiteral("pointclouds/pointcloud_%1").arg(p.used.first());
    return QString();
}

bool WebTask::writeLeafletMainPage(const Leaflet &p)
{
    QByteArray H = ktdefs::readFileByteArray(p.W->getHtmlTemplate());
    if (H.isEmpty()) {
        qDebug() << "Template File empty";
        return false;
    }
    // Changes the page in place and reports whether it holds a video, which the choice of the
    // first file needs.
    const bool video = writeHtmlTableCells(H, p.O, p.N);
    const QString first = leafletFirstFile(p, video);
    if (!first.isEmpty())
        webtext::fill(H, "???Mireveld_FirstFile???", first);
    p.fillCommon(H);
    // With neither panoramas nor custom files the main page has nothing to show beside the layout,
    // so its script sends the browser straight to the layout-only page.
    const bool noPanos = p.mode == 0 && runCustomFiles.isEmpty();
    webtext::fill(H, "???Mireveld_NoPanos???",
                  noPanos ? QStringLiteral("window.open ('%1/layoutOnly.html','_self',false);")
                                .arg(webtext::jsString(webtext::urlPath(p.N)))
                          : QString());
    webtext::fill(H, "???Mireveld_Comment???", p.comment);
    webtext::fill(H, "???Mireveld_Header???", p.header);
    webtext::fill(H, "???Mireveld_Footer???", p.mainFooter);
    if (!ktdefs::writeFileByteArray(p.pagePath, H)) {
        qWarning() << "WebTask::createLeaflet"
                   << "cannot write" << p.pagePath;
        return false;
    }
    return true;
}

bool WebTask::writeLeafletLayoutOnlyPage(const Leaflet &p)
{
    QByteArray page = ktdefs::readFileByteArray(p.T + QStringLiteral("/layoutOnly.html"));
    if (page.isEmpty()) {
        qDebug() << "Template File layoutOnly.html empty";
        return false;
    }
    p.fillCommon(page);
    // Without panoramas the page hides its list bar by a line of script; otherwise the marker is
    // simply removed.
    webtext::fill(page, "???Mireveld_HidePanoBar???",
                  p.mode == 0
                      ? QStringLiteral("\t\t<script>$('#hidepanolist').toggle(false);</script>")
                      : QString());
    webtext::fill(page, "???Mireveld_Comment???", p.comment);
    webtext::fill(page, "???Mireveld_Header???", p.header);
    webtext::fill(page, "???Mireveld_Footer???", p.footer);
    return ktdefs::writeFileByteArray(p.D + QStringLiteral("/layoutOnly.html"), page);
}

bool WebTask::writeLeafletScript(const Leaflet &p)
{
    // Read from the template tree and written to the data folder at the end, so the copy there is
    // replaced and the template keeps its markers.
    QByteArray script = ktdefs::readFileByteArray(p.T + QStringLiteral("/js/layoutLeaflet.js"));
    if (script.isEmpty()) {
        qDebug() << "Template File layoutLeaflet.js empty";
        return false;
    }
    const int projection = zybFile->getProjection();
    // Left and back views run their horizontal axis the other way. The map block and the markers
    // both get this flag, because flipping just one of them would put the markers in the wrong
    // place.
    const bool mirrored = projection == ktdefs::LEFT || projection == ktdefs::BACK;
    const QString block = leafletMapBlock(p, projection, mirrored);
    const ktdefs::UNITS unit = ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
    // A range test on the enum: the foot and inch units must stay together between INCH and USFT.
    const QString word = unit >= ktdefs::INCH && unit <= ktdefs::USFT ? QStringLiteral("feet")
                                                                      : QStringLiteral("meters");
    webtext::fill(script, "???Mireveld_unit???", word);
    webtext::fill(script, "???Mireveld_2unit???", QStringLiteral("sq%1").arg(word));
    webtext::fill(script, "???Mireveld_LeafLetLayout???", block);
    webtext::fill(script, "???Mireveld_PanoType???",
                  QStringLiteral("var panoType = %1;").arg(p.mode));
    qint64 start = -1;
    // Must run before the start panorama is filled in, since it sets start. With no marker, start
    // stays -1.
    const QString markers = leafletMarkers(p, mirrored, unit, start);
    webtext::fill(script, "???Mireveld_LeafLetMarker???", markers);
    webtext::fill(script, "???Mireveld_StartPano???", QString::number(start));
    return ktdefs::writeFileByteArray(p.D + QStringLiteral("/js/layoutLeaflet.js"), script);
}

// The map's frame: its size in pixels and zoom levels, where its top left
// corner lies and which axes its coordinates name.
QString WebTask::leafletMapBlock(const Leaflet &p, int projection, bool mirrored)
{
    // Taken back to metres from the snapped pixel rectangle, not from the element's area, so that
    // the corner fits the tiles exactly.
    const QRectF M = QTransform::fromScale(p.r, p.r).mapRect(p.R);
    double X = M.x();
    // The upper edge, because y grows upwards while the tile rows count down from there.
    const double Y = M.y() + M.height();
    if (mirrored)
        X = -X;
    QString prefix = QStringLiteral("uv");
    if (projection == ktdefs::TOP)
        prefix = QStringLiteral("xy");
    else if (projection == ktdefs::FRONT || projection == ktdefs::BACK)
        prefix = QStringLiteral("xz");
    else if (projection == ktdefs::LEFT || projection == ktdefs::RIGHT)
        prefix = QStringLiteral("yz");
    const QString layoutName =
        webtext::jsString(QFileInfo(zybFile->getFilePath()).completeBaseName());
    QString block;
    block += QStringLiteral("\tvar map_rows = %1;\n").arg(webtext::fixed(p.R.height(), 16));
    block += QStringLiteral("\tvar map_cols = %1;\n").arg(webtext::fixed(p.R.width(), 16));
    // The levels are numbered from 0, so the highest is one below their count.
    block += QStringLiteral("\tvar map_maxZoom = %1;\n").arg(p.L - 1);
    block += QStringLiteral("\tvar map_path = 'sections/section_1';\n");
    // Negative in a mirrored view, to go with the negated corner. With a left edge at 10 m and
    // 0.01 m per pixel, column 100 lies at -10 - 1 = -11, where the marker of a scan at 11 also
    // ends up.
    block += QStringLiteral("\tvar map_resolutionX = %1;\n")
                 .arg(webtext::fixed(mirrored ? -p.r : p.r, 16));
    block += QStringLiteral("\tvar map_resolutionY = %1;\n").arg(webtext::fixed(p.r, 16));
    block += QStringLiteral("\tvar map_name = '%1';\n").arg(layoutName);
    block += QStringLiteral("\tvar map_TopX = %1;\n").arg(webtext::fixed(X, 16));
    block += QStringLiteral("\tvar map_TopY = %1;\n").arg(webtext::fixed(Y, 16));
    block += QStringLiteral("\tvar map_coordPrefix = \"%1\";").arg(prefix);
    return block;
}

// One marker per used scan with a standpoint, coloured by its height among
// the scans'; start is the first scan the markers show.
QString WebTask::leafletMarkers(const Leaflet &p, bool mirrored, ktdefs::UNITS unit, qint64 &start)
{
    // The limits come from all scans of the index that have a standpoint, not just the used ones,
    // so a scan keeps its colour when the selection changes.
    double zmin = kNoValue, zmax = -kNoValue;
    for (int i = 0; i < p.ids.size() && i < p.motions.size(); ++i) {
        if (p.motions[i].empty() || p.isCube(p.ids[i]))
            continue;
        const double z = p.motions[i].at<double>(2, 3);
        zmin = std::min(zmin, z);
        zmax = std::max(zmax, z);
    }
    qDebug() << "Used Scans: " << p.used;
    qDebug() << "MinZ/MaxZ: " << ktdefs::convertFromMeter(zmin, unit)
             << ktdefs::convertFromMeter(zmax, unit) << ktdefs::unit2QString(unit);

    const cv::Mat projectionMatrix = cv::Mat(zybFile->getProjectionMatrix());
    QString markers;
    for (qint64 n : p.used) {
        const int k = p.ids.indexOf(n);
        if (k < 0 || k >= p.motions.size()) {
            qWarning() << "WebTask::createLeaflet"
                       << "scan not in the index, no marker:" << n;
            continue;
        }
        if (p.motions[k].empty() || p.isCube(n))
            continue;
        // The first scan that gets a marker, which need not be the first in the list.
        if (start == -1)
            start = n;
        cv::Mat motion;
        p.motions[k].convertTo(motion, CV_64F);
        // The projection turns the standpoint into layout coordinates. The height further down is
        // read from the motion before projection, so it remains the real height in side views too.
        cv::Mat Q = projectionMatrix.empty() ? motion : cv::Mat(projectionMatrix * motion);
        double x = Q.at<double>(0, 3);
        const double y = Q.at<double>(1, 3);
        if (mirrored)
            x = -x;
        const double z = motion.at<double>(2, 3);
        // Maps the height to marker colours 1 to 12. Beyond a span of about 6 m the scale is used
        // in full: between 0 and 10, a height of 5 gives 6.5 and rounds to 7. Smaller spans are
        // widened by 2 m on both sides so that slight differences do not look large: between 0 and
        // 4 the ends become 4 and 9. Equal heights divide by zero, which gives infinity for
        // doubles, takes the widened case and ends at 7.
        double c = 2.0 / (zmax - zmin) < 0.33 ? cv::lerp(z, zmin, 1, zmax, 12)
                                              : cv::lerp(z, zmin - 2, 1, zmax + 2, 12);
        // Kept within 1 to 12 because the number becomes part of a marker name in the script.
        c = std::clamp(std::floor(c + 0.5), 1.0, 12.0);
        const QString name = k < p.names.size() ? p.names[k] : QString();
        const QString markerTitle =
            QStringLiteral("%1 - Z=%2 [%3]")
                .arg(name,
                     webtext::fixed(ktdefs::convertFromMeter(z, unit), ktdefs::unitPrec(3, unit)),
                     ktdefs::unit2shortQString(unit));
        const int prec = ktdefs::unitPrec(4, unit);
        // Leaflet takes the vertical coordinate first, hence y before x. Positions stay in metres
        // like the map block; just the height in the title is converted to the user's unit.
        markers += QStringLiteral("\tvar scan%1 = L.marker([%2,%3],{icon: marker%4, title: "
                                  "'%5'}).on('click', function(e){OpenPano(%6);}).addTo(map);\n")
                       .arg(n)
                       .arg(webtext::fixed(y, prec), webtext::fixed(x, prec))
                       .arg(int(c))
                       .arg(webtext::jsString(markerTitle))
                       .arg(n);
    }
    return markers;
}

// The custom files, the panorama or point-cloud pages of the view type, the
// lists, the web server beside the page and the logo; false when one of the
// pages or the server is missing.
bool WebTask::writeLeafletExtras(const Leaflet &p)
{
    // A failure is noted but does not end the method, so as many pages as possible are written.
    bool pagesOk = true;
    if (!writeHtmlCustomFiles(p.T, p.D)) {
        qDebug() << "WebTask::createLeaflet"
                 << " Error writing iFrame Svgs";
        pagesOk = false;
    }
    if (p.mode == 1) {
        // The call stands left of the && so that it runs even after an earlier failure.
        pagesOk = writeHtmlPanos2D(p.T, p.D) && pagesOk;
    } else if (p.mode == 2) {
        pagesOk = writeHtmlPanos3D(p.T, p.D) && pagesOk;
        if (!copyWebServer(p.pagePath)) {
            qDebug() << "WebTask::createLeaflet"
                     << "Error while copying Server -- BubblePano";
            pagesOk = false;
        }
    } else if (p.mode == 3) {
        pagesOk = writeHtmlPanosPC(p.T, p.D) && pagesOk;
        if (!copyWebServer(p.pagePath)) {
            qDebug() << "WebTask::createLeaflet"
                     << "Error while copying Server -- PointCloudPano";
            pagesOk = false;
        }
    }
    // The opposite of the case in which the main page goes straight to the layout-only page: if
    // there is something to list, the lists are written.
    if (p.mode != 0 || !runCustomFiles.isEmpty())
        pagesOk = writeHtmlPanoLists(p.T, p.D) && pagesOk;
    writeLeafletLogo(p);
    return pagesOk;
}

// The element's logo, shrunk to at most 400 x 200, or the edition's own.
void WebTask::writeLeafletLogo(const Leaflet &p)
{
    const QString logoTarget = p.D + QStringLiteral("/basestyle/logo.png");
    // A logo that is set but cannot be read leaves the template's logo in place. A missing logo
    // does not make the export fail.
    if (!p.W->getLogoPath().isEmpty()) {
        QImage logo(p.W->getLogoPath());
        if (!logo.isNull()) {
            qDebug() << "Logo Size: " << logo.width() << " x " << logo.height();
            // Each step keeps the proportions, so the second can just make the height smaller:
            // 1000 x 300 becomes 667 x 200 and then 400 x 120. Smaller logos are not enlarged.
            if (logo.height() > 200)
                logo = logo.scaledToHeight(200, Qt::SmoothTransformation);
            if (logo.width() > 400)
                logo = logo.scaledToWidth(400, Qt::SmoothTransformation);
            qDebug() << "New Logo Size: " << logo.size();
            logo.save(logoTarget);
        }
    } else if (p.velmora) {
        QImage logo(p.D + QStringLiteral("/basestyle/logoVelmora.png"));
        qDebug() << "Replace Mireveld logo with Velmora logo";
        logo.save(logoTarget);
    }
}
