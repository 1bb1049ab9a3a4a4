// The scan pages of a web export: planar and bubble panorama pages, the
// point-cloud viewer pages, the custom file pages, the main page's frame
// cells and the panorama lists.

#include "WebTask.h"

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "PDFWeb.h"
#include "PanoTask.h"
#include "ParallelWorkers.h"
#include "Tile.h"
#include "VYXx.h"
#include "WebText.h"
#include "elements/ElementWeb.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/CopyDir.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/ZybFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QUrl>
#include <opencv2/imgproc.hpp>

#include <mutex>

namespace {

// Looks a name up by position: ids and names are parallel lists, so the index of an id in one is
// the index of its name in the other. An unknown id, or a names list shorter than ids, gives a
// null string instead of reading past the end.
QString nameOf(const QList<qint64> &ids, const QStringList &names, qint64 id)
{
    const int k = ids.indexOf(id);
    return k >= 0 && k < names.size() ? names[k] : QString();
}

// Fits the image into a 170 x 85 box without distorting it. A 4000 x 2000 panorama becomes exactly
// 170 x 85, while a square image of 1000 x 1000 becomes 85 x 85, so callers must not count on a
// fixed width.
QImage fitThumbnail(const QImage &image)
{
    return image.scaled(170, 85, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// Cuts each used planar panorama into a tile pyramid and writes pano_<id>.html to show it. Scans
// are spread over several workers. One bad scan makes the result false but does not stop the
// others, and scans skipped because of a cancel do not count as failures.
bool WebTask::writeHtmlPanos2D(QString templateFolder, QString dataFolder)
{
    TicTocHelper timer(QStringLiteral("All Leaflet 2d Panos"));
    auto W = web();
    std::shared_ptr<vyx::VYXx> index = W->getVYXx();
    const QList<qint64> ids = index->getScanIDs();
    const QStringList names = index->getScanNames();
    const QList<qint64> used = W->getUsedScans();
    const int n = used.size();
    // The scan types are fetched here, before any worker starts, so the workers only read a
    // finished list and need not ask the index themselves.
    QList<int> cube;
    for (qint64 id : used)
        cube << index->getScanDataType(id);
    // The template is read once and shared. Each scan fills its own copy further down, so the
    // placeholders in this one stay intact.
    const QByteArray page =
        ktdefs::readFileByteArray(templateFolder + QStringLiteral("/panoplanar.html"));
    // This mutex guards counter, ok and the status report, the things the workers change in
    // common. Image reading and tiling run outside it, otherwise the scans would be handled one
    // after another.
    std::mutex lock;
    int counter = 0;
    bool ok = true;
    // The number of workers is kept between 1 and n. Each takes every workers-th scan: with 3
    // workers and 7 scans, worker 0 handles 0, 3 and 6, worker 1 handles 1 and 4, worker 2 handles
    // 2 and 5. With no scans one worker starts and its loop ends at once. The lambda holds
    // references to locals, so runWorkers must not return before its workers are done.
    runWorkers(std::max(1, std::min(n, getThreads())), [&](int worker, int workers) {
        for (int j = worker; j < n; j += workers) {
            // The stop flag is looked at once per scan here, so a cancel skips the scans not yet
            // begun. Scans of type 2 get no planar page.
            if (isTryStop() || cube.at(j) == 2)
                continue;
            const qint64 id = used[j];
            {
                // Counting and reporting happen under one lock, so the numbers shown go up
                // steadily. The number is the order in which workers begin scans, not the index j.
                std::lock_guard<std::mutex> guard(lock);
                ++counter;
                setStatus(tr("Panorama %1 of %2").arg(counter).arg(n), counter, n);
            }
            cv::Mat P;
            {
                TicTocHelper read(QStringLiteral("Read Pano Image File id %1").arg(id));
                const QString image = panoImages.value(int(id));
                // A missing path, an unreadable file and an empty image are treated alike: the
                // failure is noted and this worker moves on to its next scan. The guard is
                // released when its block is left by the continue.
                if (image.isEmpty() || !cv::imreadUni(image, P) || P.empty()) {
                    qWarning() << "WebTask::writeHtmlPanos2D"
                               << "no panorama image for scan" << id << image;
                    std::lock_guard<std::mutex> guard(lock);
                    ok = false;
                    continue;
                }
            }
            qDebug() << "PanoImage: " << P.rows << "x" << P.cols << P.type();
            cv::Mat thumb;
            // Unlike fitThumbnail this stretches to exactly 170 x 85, whatever the proportions of
            // the panorama.
            cv::resize(P, thumb, cv::Size(170, 85), 0, 0, cv::INTER_CUBIC);
            cv::imwriteUni(dataFolder + QStringLiteral("/panos/%1_th.png").arg(id), thumb);
            const QString F = QStringLiteral("PanoTiles_%1").arg(id);
            // The scan's tile folder is cleared before new tiles go in, since a previous export of
            // a larger image may have left tiles there that the new pyramid would not overwrite.
            // mkpath then makes sure the folder exists, and also succeeds when it already does.
            ktdefs::cleanDir(dataFolder + QStringLiteral("/panos/") + F, false, QRegExp());
            QDir(dataFolder + QStringLiteral("/panos")).mkpath(F);

            // The cache is created inside the loop, one for each scan. All workers use the same
            // layer number, so a shared cache would mix the tiles of different panoramas.
            std::shared_ptr<CImgCache> cache = CImgCacheFactory::getInstance()->createCache();
            const quint64 layer = ktdefs::TCL_PANOREFLECTION;
            // The tile size is set before the first tile is requested, and matches the 256 handed
            // to createLeafletTileGroup below. Change both together.
            cache->setTileSize(layer, QSize(256, 256));
            // The tile is given back at once because its content is not used here. What counts is
            // the request, which passes the pixel type of the image to the layer before setRect
            // puts the panorama in.
            if (cache->requestTile(0, 0, layer, P.type()))
                cache->freeTile(0, 0, layer);
            QRectF rect(0, 0, P.cols, P.rows);
            cache->setRect(layer, P, rect, false);
            // L is the number of zoom levels. The page needs the highest level index, counted from
            // zero, so it is given L - 1: five levels are written as 4.
            const int L = createLeafletTileGroup(
                cache, layer, rect, dataFolder + QStringLiteral("/panos/") + F + QLatin1Char('/'),
                256, cv::Scalar::all(0), false);
            // Zero levels means that no tiles came out. After a cancel that is expected, so it is
            // marked as a failure only when the task was not stopped.
            if (L == 0 && !isTryStop()) {
                std::lock_guard<std::mutex> guard(lock);
                ok = false;
                continue;
            }
            QByteArray html = page;
            webtext::fill(html, "???Mireveld_mapRows???", QString::number(P.rows));
            webtext::fill(html, "???Mireveld_mapCols???", QString::number(P.cols));
            webtext::fill(html, "???Mireveld_mapLevels???", QString::number(L - 1));
            // The tile path is relative to the page, which lies in dataFolder itself, so the
            // export can be moved as a whole.
            webtext::fill(html, "???Mireveld_map???", QStringLiteral("panos/PanoTiles_%1").arg(id));
            webtext::fill(html, "???Mireveld_mapName???", webtext::html(nameOf(ids, names, id)));
            if (!ktdefs::writeFileByteArray(dataFolder + QStringLiteral("/pano_%1.html").arg(id),
                                            html)) {
                std::lock_guard<std::mutex> guard(lock);
                ok = false;
            }
        }
    });
    return ok;
}

// Prepares the bubble panoramas one scan at a time: a web-sized image, a thumbnail, the viewer
// pages, and last the pano_<id>.html page that links to the viewers. In contrast to
// writeHtmlPanos2D, a scan without a usable image ends the whole run with false, leaving the later
// scans undone.
bool WebTask::writeHtmlPanos3D(QString templateFolder, QString dataFolder)
{
    auto W = web();
    std::shared_ptr<vyx::VYXx> index = W->getVYXx();
    const QList<qint64> used = W->getUsedScans();
    auto config = ConfigFileHandler::getInstance();
    for (int j = 0; j < used.size(); ++j) {
        const qint64 id = used[j];
        // View type 0 writes no panorama pages. Both this and a cancel just run the loop out, so
        // the method still returns true.
        if (isTryStop() || W->getPanoViewType() == 0)
            continue;
        if (index->getScanDataType(id) == 2)
            continue;
        setStatus(tr("Panorama %1 of %2").arg(j + 1).arg(panoImages.size()), j + 1,
                  panoImages.size());
        // The web copy is named after the scan id but keeps the suffix of its source.
        // generateVornelPanoXMLFileComboBox builds the same name from the same map entry, so the
        // two must stay in step.
        const QString R = panoImages.value(int(id));
        const QString S = QFileInfo(R).suffix();
        const QString webName = QStringLiteral("%1.%2").arg(id).arg(S);
        const QString E = dataFolder + QStringLiteral("/panos/") + webName;
        if (QFile::exists(E))
            QFile::remove(E);
        QImage image;
        {
            TicTocHelper read(QStringLiteral("Read Pano Image File"));
            image = QImage(R);
        }
        // The suffix matters as much as the pixels: QImage::save picks the file format from it,
        // and the XML file needs it for the image path.
        if (image.isNull() || S.isEmpty()) {
            qWarning() << "WebTask::writeHtmlPanos3D"
                       << "no panorama image for scan" << id << R;
            qDebug() << " ERROR: Generate Vornel";
            return false;
        }
        // The largest size comes from the configuration, with 2000 rows and 4000 columns as
        // defaults. adjustPanoSize may change both values, so the test below uses its results and
        // not the configured numbers.
        int rows = int(config->getInt(QStringLiteral("WebExportPanoramaMaxRows"), 2000));
        int cols = int(config->getInt(QStringLiteral("WebExportPanoramaMaxColumns"), 4000));
        PanoTask::adjustPanoSize(rows, cols, rows, cols, false);
        // Images are only ever made smaller. With bounds of 4000 x 2000, an image of 6000 x 2000
        // becomes 4000 x 1333, since the proportions are kept, and one of 3000 x 1500 is stored at
        // its own size.
        if (image.width() > cols || image.height() > rows) {
            TicTocHelper resize(QStringLiteral("Resize WebImage to %1x%2 vs %3x%4")
                                    .arg(image.width())
                                    .arg(image.height())
                                    .arg(cols)
                                    .arg(rows));
            image = image.scaled(cols, rows, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        // This must come before the viewers are made: the XML and WebGL pages refer to this file,
        // and the cube faces for VR5 are cut from it, thus from the reduced image and not from the
        // source.
        image.save(E);
        fitThumbnail(image).save(dataFolder + QStringLiteral("/panos/%1_th.png").arg(id));

        const QString X = QStringLiteral("scanpano%1.xml").arg(id);
        if (!generateVornelPanoXMLFileComboBox(dataFolder + QLatin1Char('/') + X, int(id))) {
            qDebug() << " ERROR: Generate Vornel";
            return false;
        }
        QByteArray flash =
            ktdefs::readFileByteArray(templateFolder + QStringLiteral("/panoFlash.html"));
        // The Flash page is optional. If its template is missing or empty the page is skipped and
        // the export goes on.
        if (!flash.isEmpty()) {
            webtext::fill(flash, "???Mireveld_PanoPlayer???", X);
            ktdefs::writeFileByteArray(dataFolder + QStringLiteral("/panoFlash_%1.html").arg(id),
                                       flash);
        }
        generateHTMLPanoPlayer(templateFolder + QStringLiteral("/panoWebGL.html"),
                               QStringLiteral("panos/") + webName,
                               dataFolder + QStringLiteral("/panoWebGL_%1.html").arg(id));
        generateHTMLSinglePanoVR5(templateFolder + QStringLiteral("/iApple/vr5"),
                                  dataFolder + QStringLiteral("/iApple/vr5_%1/index.html").arg(id),
                                  E);
        // The chooser page comes last. writeHtmlPanoLists lists a scan when this file exists, so
        // it is written only after the scan's image and XML have been dealt with. Without its
        // template the run ends with false.
        QByteArray chooser =
            ktdefs::readFileByteArray(templateFolder + QStringLiteral("/pano.html"));
        if (chooser.isEmpty())
            return false;
        webtext::fill(chooser, "???Mireveld_Apple_Link???",
                      QStringLiteral("iApple/vr5_%1/index.html").arg(id));
        webtext::fill(chooser, "???Mireveld_WebGL_Link???",
                      QStringLiteral("panoWebGL_%1.html").arg(id));
        webtext::fill(chooser, "???Mireveld_Flash_Link???",
                      QStringLiteral("panoFlash_%1.html").arg(id));
        if (!ktdefs::writeFileByteArray(dataFolder + QStringLiteral("/pano_%1.html").arg(id),
                                        chooser))
            return false;
    }
    return true;
}

// Fills one player template with the path of a panorama and writes the page. A missing or empty
// template gives false and writes nothing.
bool WebTask::generateHTMLPanoPlayer(QString templatePath, QString playerPath, QString targetPath)
{
    QByteArray page = ktdefs::readFileByteArray(templatePath);
    if (page.isEmpty())
        return false;
    // Two encodings are needed, in this order. The path is first percent-encoded as a URL, so a
    // space becomes %20, and then escaped for HTML, because characters such as & are legal in a
    // URL but not as they stand in markup.
    const QUrl url(playerPath, QUrl::TolerantMode);
    webtext::fill(page, "???Mireveld_PanoPlayer???",
                  webtext::html(QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded))));
    return ktdefs::writeFileByteArray(targetPath, page);
}

// Writes the XML settings for the panorama player of one scan. The text is fixed except for the
// image path, which is panos/<id>.<suffix>, relative to the folder of the XML file.
bool WebTask::generateVornelPanoXMLFileComboBox(QString xmlPath, int scanId)
{
    QFile file(xmlPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug() << " Can not write " << xmlPath;
        return false;
    }
    // The suffix is taken from the source image in panoImages, as writeHtmlPanos3D does when it
    // names the copy. A scan without an entry there has no suffix and gives false.
    const QString suffix = QFileInfo(panoImages.value(scanId)).suffix();
    if (suffix.isEmpty()) {
        qDebug() << "WebTask::generateVornelPanoXMLFileComboBox"
                 << "ERROR: no image suffix set";
        return false;
    }
    const QStringList lines = {
        QStringLiteral("<my_params>"),
        QStringLiteral("    <stage>"),
        QStringLiteral(
            "        <panorama_controller path=\"PanoramaCtrl07.swf\" posx=\"0\" posy=\"0\"/>"),
        QStringLiteral("        <cursor path=\"./basestyle/flash_cursor.png\"/>"),
        QStringLiteral("    </stage>"),
        QStringLiteral("    <context_menu>"),
        QStringLiteral(
            "        <full_screen show_item=\"yes\" on_caption=\"Enter Full Screen Mode\" "
            "off_caption=\"Exit Full Screen Mode\"/>"),
        QStringLiteral("        <panorama_controller show_item=\"yes\"/>"),
        QStringLiteral("        <u_context1 show_item=\"yes\" on_caption=\"Show Instruction\" "
                       "off_caption=\"Hide Instruction\"/>"),
        QStringLiteral("        <u_context2 show_item=\"yes\" on_caption=\"Show Message\" "
                       "off_caption=\"Hide Message\"/>"),
        QStringLiteral("    </context_menu>"),
        QStringLiteral("    <user_panel>"),
        QStringLiteral("        <u_context1 path=\"instruction01.gif\" posx=\"0\" posy=\"-10\"/>"),
        QStringLiteral(
            "        <u_context2 path=\"./basestyle/message01.jpg\" posx=\"0\" posy=\"0\"/>"),
        QStringLiteral("    </user_panel>"),
        QStringLiteral("    <sphere_context>"),
        QStringLiteral(
            "        <normal show_item=\"yes\" on_caption=\"--> Rectilinear projection\" "
            "off_caption=\" Rectilinear projection\"/>"),
        QStringLiteral("        <globe show_item=\"yes\" on_caption=\"--> Orthogonal projection\" "
                       "off_caption=\" Orthogonal projection\"/>"),
        QStringLiteral(
            "        <bipolar show_item=\"yes\" on_caption=\"--> Stereographic projection\" "
            "off_caption=\" Stereographic projection\"/>"),
        QStringLiteral("    </sphere_context>"),
        QStringLiteral("    <play_objects>"),
        QStringLiteral("        <image path=\"panos/%1.%2\"/>").arg(scanId).arg(suffix),
        QStringLiteral("        <view init_filter=\"yes\"/>"),
        QStringLiteral("    </play_objects>"),
        QStringLiteral("</my_params>"),
    };
    // The lines are joined as UTF-8 with Windows line ends and written in one call. write returns
    // the number of bytes taken, or -1 on an error, so comparing it with the size catches a
    // partial write too.
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toUtf8() + "\r\n";
    const bool ok = file.write(bytes) == bytes.size();
    file.close();
    return ok;
}

// Builds a self-contained cube viewer in the folder of targetIndexPath: the template tree is
// copied there first, then six faces cut from the panorama are added in two sizes.
bool WebTask::generateHTMLSinglePanoVR5(QString vr5TemplateFolder, QString targetIndexPath,
                                        QString panoPath)
{
    const QString G = QFileInfo(targetIndexPath).absolutePath();
    {
        // The copy has to be finished before the faces are written, hence the wait. Otherwise
        // files from the template could still land on top of the new faces.
        TicTocHelper copyTimer(QStringLiteral("Copy VR5"));
        CopyDir copy(nullptr);
        copy.addPath(vr5TemplateFolder);
        copy.setDestination(G);
        copy.startJob(0);
        copy.wait();
    }
    // Position k in this list is the face number that generateCubicPano hands to
    // PanoTask::cubeFace, so the order ties each file name to its side of the cube.
    QStringList faces;
    for (int k = 0; k < 6; ++k)
        faces << G + QStringLiteral("/vr_files/cube_faces/1024_%1.jpg").arg(k);
    QDir().mkpath(G + QStringLiteral("/vr_files/cube_faces"));
    if (!generateCubicPano(panoPath, faces)) {
        qDebug() << "Failed to generate Cubic Panos";
        return false;
    }
    // The faces were stored under their 1024 names in whatever size they were cut. Each is now
    // loaded once, and both sizes are scaled from that loaded image, so the 480 version does not
    // suffer from a second round of JPEG compression. Smaller faces are enlarged to 1024.
    TicTocHelper scaling(QStringLiteral("Scaling"));
    for (int k = 0; k < 6; ++k) {
        QImage face(faces[k]);
        // A face that could not be written or read back is passed over, and the remaining faces
        // are still scaled.
        if (face.isNull())
            continue;
        face.scaledToWidth(1024, Qt::SmoothTransformation).save(faces[k]);
        face.scaledToWidth(480, Qt::SmoothTransformation)
            .save(G + QStringLiteral("/vr_files/cube_faces/480_%1.jpg").arg(k));
    }
    return true;
}

// Cuts the panorama into six cube faces and writes face k to facePaths[k]. It needs exactly six
// paths, and returns false before writing anything if the count is wrong or the image cannot be
// used.
bool WebTask::generateCubicPano(QString panoPath, QStringList facePaths)
{
    TicTocHelper timer(QStringLiteral("WebTask::generateCubicPano"));
    if (facePaths.size() != 6)
        return false;
    cv::Mat pano;
    if (!cv::imreadUni(panoPath, pano) || pano.empty())
        return false;
    // Faces are cut from one or three 8-bit channels (or one 64-bit);
    // other images are brought to that first.
    if (pano.depth() != CV_8U && !(pano.depth() == CV_64F && pano.channels() == 1))
        pano.convertTo(pano, CV_8U, pano.depth() == CV_16U ? 1.0 / 257 : 1.0);
    // 16-bit values have been divided by 257 at this point, which maps 65535 to 255 and so keeps
    // the full range. Now the channel count is settled: alpha is dropped from four channels, and
    // of two channels the first is kept.
    if (pano.channels() == 4)
        cv::cvtColor(pano, pano, cv::COLOR_BGRA2BGR);
    else if (pano.channels() == 2)
        cv::extractChannel(pano, pano, 0);
    if (pano.cols < 8)
        return false;
    // One worker for each face. They share the panorama for reading only and write to different
    // files, so no lock is needed.
    runWorkers(6, [&](int worker, int) {
        // at(), not []: the list shares its data with the caller's, and a
        // non-const index would detach it from six threads at once.
        cv::imwriteUni(facePaths.at(worker), PanoTask::cubeFace(pano, worker));
    });
    return true;
}

// Writes the point cloud viewer pages, then data.json with the project motion, then the
// thumbnails. Each scan gets a page of its own, except that the scans of type 2 share
// pointcloud_cube.html.
bool WebTask::writeHtmlPanosPC(QString templateFolder, QString dataFolder)
{
    auto W = web();
    std::shared_ptr<vyx::VYXx> index = W->getVYXx();
    const QList<qint64> ids = index->getScanIDs();
    const QStringList names = index->getScanNames();
    const QList<cv::Mat> motions = index->getScanMotions(index->getProjectMotion());
    const QList<qint64> used = W->getUsedScans();
    const int n = used.size();
    // The shift is applied in front of each scan's motion to place the camera, and its inverse is
    // stored in data.json, from which the original coordinates can be recovered.
    const cv::Mat shift = geoRefShift(index);
    const QByteArray page =
        ktdefs::readFileByteArray(templateFolder + QStringLiteral("/pointclouds/pointcloud.html"));
    // An empty template is a failure only if there are pages to write. With no used scans the
    // result can still be true.
    bool ok = !page.isEmpty() || n == 0;
    int pages = 0;
    // Set once the shared page for the type 2 scans has been built. Later scans of that type are
    // then skipped, as the page already shows them.
    bool cubeWritten = false;
    // Gives an empty matrix for an unknown id or a motions list that is too short. The caller
    // tests for this before it computes with the result.
    auto motionOf = [&](qint64 id) {
        const int k = ids.indexOf(id);
        return k >= 0 && k < motions.size() ? motions[k] : cv::Mat();
    };
    for (int j = 0; j < n; ++j) {
        if (isTryStop() || W->getPanoViewType() == 0)
            continue;
        const qint64 N = used[j];
        // Colour needs both the data in the scan and the user's setting. The answer for scan N is
        // applied to all clouds loaded by its page, not looked up for each cloud.
        bool hasColour = index->hasDataType(N, 7);
        qDebug() << "hasColour: " << hasColour;
        hasColour = hasColour && W->getUseColorPanos();
        qDebug() << "hasColour &&  " << hasColour;
        const bool isCube = index->getScanDataType(N) == 2;
        if (isCube && cubeWritten)
            continue;
        ++pages;
        QByteArray html = page;
        webtext::fill(html, "???_Potree_Title???",
                      isCube ? QStringLiteral("Unordered point cloud")
                             : webtext::html(nameOf(ids, names, N)));
        const cv::Mat own = motionOf(N);
        // Without a motion there is no place for the camera, so the scan gets no page. For a type
        // 2 scan cubeWritten is still false here, so the next one gets its turn to build the
        // shared page.
        if (own.empty()) {
            qWarning() << "WebTask::writeHtmlPanosPC"
                       << "no motion for scan" << N;
            continue;
        }
        QString script = QStringLiteral("\t\tPotree.setScanStations(%1);\n\n").arg(n);
        // Each page loads the clouds of all used scans and differs in which are visible at the
        // start. With four ordinary scans, each of the four pages holds four load blocks, one of
        // them set to visible.
        for (int k = 0; k < n; ++k) {
            const qint64 Nk = used[k];
            // The id is filled in first and the name last. A name that contains something like %1
            // is therefore left alone, since no further arg call follows.
            script +=
                QStringLiteral("\t\tPotree.loadPointCloud(\"pointcloud_%1/cloud.js\", \"%2\", "
                               "e => {\n\t\t\t")
                    .arg(Nk)
                    .arg(webtext::jsString(nameOf(ids, names, Nk)));
            script += QStringLiteral("let pointcloud = e.pointcloud;\n\t\t\t");
            script += QStringLiteral("let material = pointcloud.material;\n\t\t\t");
            if (k == j && !isCube) {
                cv::Mat m;
                // The motion is converted to double because the matrix product needs equal types
                // on both sides and at<double> below reads the result as such.
                own.convertTo(m, CV_64F);
                const cv::Mat M = shift * m;
                // The last column of a 4 x 4 motion is its translation, here the position of the
                // scanner. The camera is set 0.01 beside it in x and looks at it: for x = 12.5 it
                // stands at 12.49. With both points equal there would be no viewing direction.
                const double x = M.at<double>(0, 3), y = M.at<double>(1, 3), z = M.at<double>(2, 3);
                script += QStringLiteral("viewer.scene.view.position.set(%1, %2, %3);\n\t\t\t")
                              .arg(webtext::general(x - 0.01, 6), webtext::general(y, 6),
                                   webtext::general(z, 6));
                script += QStringLiteral("viewer.scene.view.lookAt(new THREE.Vector3(%1, %2, %3));"
                                         "\n\t\t\t")
                              .arg(webtext::general(x, 6), webtext::general(y, 6),
                                   webtext::general(z, 6));
                script += QStringLiteral("pointcloud.visible=true;\n\t\t\t");
            } else if (isCube && index->getScanDataType(Nk) == 2) {
                // The shared page has no single station to stand at, so it shows the type 2 clouds
                // and fits the view to them. As k also reaches N itself, cubeWritten is sure to be
                // set on such a page.
                script += QStringLiteral("pointcloud.visible=true;\n\t\t\t");
                script += QStringLiteral("viewer.fitToScreen();\n\t\t\t");
                cubeWritten = true;
            } else {
                script += QStringLiteral("pointcloud.visible=false;\n\t\t\t");
            }
            script += QStringLiteral("viewer.scene.addPointCloud(pointcloud);\n\t\t\t");
            script +=
                hasColour
                    ? QStringLiteral("material.pointColorType = Potree.PointColorType.RGB;\n\t\t\t")
                    : QStringLiteral(
                          "material.pointColorType = Potree.PointColorType.INTENSITY;\n\t\t\t");
            script += QStringLiteral("material.size = %1;\n\t\t\t")
                          .arg(webtext::general(W->getPointSize(), 6));
            // The mode is pasted into the script as a member name of Potree.PointSizeType, so only
            // names from pointSizeModes may pass. Anything else, an empty setting included,
            // becomes ADAPTIVE.
            QString sizing = W->getPointSizing();
            if (!W->pointSizeModes.contains(sizing))
                sizing = QStringLiteral("ADAPTIVE");
            script += QStringLiteral("material.pointSizeType = Potree.PointSizeType.%1;\n\t\t\t")
                          .arg(sizing);
            script += QStringLiteral("material.shape = Potree.PointShape.CIRCLE;\n\t\t\t");
            script += QStringLiteral("viewer.setMoveSpeed(0);\n\t\t\t");
            script += QStringLiteral("});\n\n");
        }
        webtext::fill(html, "???POTREE_POINTCLOUD???", script);
        const QString target =
            isCube ? dataFolder + QStringLiteral("/pointclouds/pointcloud_cube.html")
                   : dataFolder + QStringLiteral("/pointclouds/pointcloud_%1.html").arg(N);
        // The write stands on the left of && so that it still happens after an earlier page has
        // failed. With the operands swapped, one failure would suppress the rest of the pages.
        ok = ktdefs::writeFileByteArray(target, html) && ok;
    }
    // The total point amount is divided among the pages. 30 million points with 7 ordinary scans
    // and 3 of type 2 make 8 pages, thus 3.75 million each before any rounding. The test avoids a
    // division by zero when no page was begun.
    if (pages > 0)
        W->setPointsPerCloud(W->getPointAmount() / pages);

    // Seventeen significant digits: the offset of a project kilometres away
    // must come back to the millimetre.
    const cv::Mat V = cv::invertMotion(shift);
    // The column is the outer loop, so the numbers come out column by column, the order in which
    // three.js keeps the elements of a matrix. The translation ends up at positions 12 to 14.
    QStringList numbers;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            numbers << webtext::general(V.at<double>(r, c), 17);
    QByteArray json = ktdefs::readFileByteArray(templateFolder +
                                                QStringLiteral("/pointclouds/projectMotion.json"));
    webtext::fill(json, "???_MireveldProjectMotion_???", numbers.join(QStringLiteral(", ")));
    ok = ktdefs::writeFileByteArray(dataFolder + QStringLiteral("/pointclouds/data.json"), json) &&
         ok;

    // A second pass makes the thumbnails. It does not depend on the pages above, so a scan whose
    // page was left out can still get its picture.
    for (int j = 0; j < n; ++j) {
        if (isTryStop() || W->getPanoViewType() == 0)
            continue;
        const qint64 N = used[j];
        const QString P = index->getPreview(N, true);
        // A full-size panorama from an earlier bubble export may lie under this name. The point
        // cloud pages do not use it, so it is removed to keep the export small.
        const QString old =
            dataFolder + QStringLiteral("/panos/%1.%2").arg(N).arg(QFileInfo(P).suffix());
        if (QFile::exists(old))
            QFile::remove(old);
        // A type 2 scan without a preview is passed over. For other scans an unreadable preview
        // gives a null image, and no thumbnail is saved.
        if (!P.isEmpty() || index->getScanDataType(N) != 2) {
            TicTocHelper read(QStringLiteral("Read Pano Image File"));
            const QImage image(P);
            if (!image.isNull())
                fitThumbnail(image).save(dataFolder + QStringLiteral("/panos/%1_th.png").arg(N));
        }
    }
    if (cubeWritten) {
        // The shared page gets its picture from the project's thumbnail. Without a project file
        // the path is null, the image is null too, and the step is skipped.
        const QImage thumb(zybFile ? zybFile->getThumbnail(true) : QString());
        if (!thumb.isNull()) {
            const int w = thumb.width(), h = thumb.height();
            // Cuts out the middle 60 percent of the width and a band about half as high. For 1024
            // x 768, left is 204 and right 819, a width of 615. The integer division gives 615 /
            // 170 = 3, so range is 255, top 256 and bottom 511. A strip narrower than 170 pixels
            // gives a range of 0, and then no picture is saved.
            const int left = int(0.2 * w), right = int(0.8 * w);
            const int range = ((right - left) / 170) * 85;
            const int top = int((h - range) * 0.5), bottom = int(top + range);
            qDebug() << "left right rangeTopBot top bottom" << left << right << range << top
                     << bottom;
            // A QRect made from two points includes both corners, hence the - 1 on right and
            // bottom.
            const QImage band = thumb.copy(QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)));
            if (!band.isNull())
                fitThumbnail(band).save(dataFolder + QStringLiteral("/panos/unorderedPC_th.png"));
        }
    }
    return ok;
}

// Copies the custom files into the export and fills the two frame cells of the main page. The
// result tells whether a video is among the copied files, not whether the copying worked. It must
// run before writeHtmlCustomFiles and writeHtmlPanoLists, which both work from the runCustomFiles
// list built here.
bool WebTask::writeHtmlTableCells(QByteArray &page, QString outputFolder, QString dataName)
{
    auto W = web();
    // Emptied first, so that a second run does not list the files of the first one again.
    runCustomFiles.clear();
    bool video = false;
    for (const QString &entry : W->getCustomFiles()) {
        // Takes the part after the last slash. Without a slash lastIndexOf gives -1, and mid(0)
        // returns the whole entry. An entry ending in a slash gives an empty name and is skipped,
        // as are the two names that stand for folders.
        const QString name = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        const QString target =
            outputFolder + QLatin1Char('/') + dataName + QStringLiteral("/customData/") + name;
        // QFile::copy does not overwrite. If two entries from different folders have the same file
        // name, the first is kept and the second is left out, so no name occurs twice in
        // customData.
        if (QFileInfo(entry).isFile() && QFile::copy(entry, target)) {
            runCustomFiles << entry;
            if (!video)
                video = entry.toLower().contains(QStringLiteral(".mp4"));
        } else {
            // Left out of this export only; the element keeps the file.
            qWarning() << "WebTask::writeHtmlTableCells"
                       << "custom file not copied:" << entry;
        }
    }
    // The frame names framepano and framelayout are the link targets used by writeHtmlPanoLists,
    // so they must match there. The data path placeholder is not filled in this method, so the
    // caller has to fill it after the cells are in the page.
    const QString iframePano = QStringLiteral(
        "\t\t\t<iframe src=\"???Mireveld_DataPath???\\panoWebGL.html\" id=\"framepano\" "
        "name=\"framepano\" frameborder=\"0\" width=\"100%\" height=\"100%\" "
        "allowfullscreen=\"true\" scrolling=\"no\"></iframe>");
    const QString layoutCell =
        QStringLiteral("<td height=\"100%\" width=\"58%\" id=\"layoutFramCell\">\n") +
        QStringLiteral("\t\t\t<iframe src=\"???Mireveld_DataPath???\\layoutFrame.html\" "
                       "id=\"framelayout\" name=\"framelayout\" frameborder=\"0\" width=\"100%\" "
                       "height=\"100%\" allowfullscreen=\"true\" scrolling=\"no\"></iframe>\n") +
        QStringLiteral("\t\t</td>\n");
    const QString panoCell =
        QStringLiteral("<td height=\"100%\" style=\"background-color: black;\">\n") + iframePano +
        QStringLiteral("\n\t\t</td>\n");
    // The same frame as in panoCell, with a wrapper around it that the page can address by id or
    // class when videos are shown.
    const QString videoCell =
        QStringLiteral("<td height=\"100%\" style=\"background-color: black;\">\n") +
        QStringLiteral("\t\t<div class=\"videoWrapper\" id=\"vidWrapper\">\n") + iframePano +
        QStringLiteral("\n\t\t</div>\n\t\t</td>\n");
    const QString second = video ? videoCell : panoCell;
    // Side 0 puts the layout on the left and the panorama on the right, and side 1 swaps them.
    // With another value neither placeholder is filled.
    if (W->getPanoSide() == 0) {
        qDebug() << "Webview left, standard";
        webtext::fill(page, "???LEFT_IFRAME???", layoutCell);
        webtext::fill(page, "???RIGHT_IFRAME???", second);
    } else if (W->getPanoSide() == 1) {
        qDebug() << "Panorama left";
        webtext::fill(page, "???LEFT_IFRAME???", second);
        webtext::fill(page, "???RIGHT_IFRAME???", layoutCell);
    } else {
        qDebug() << "WebTask::writeHtmlTableCells"
                 << " An error occured...";
    }
    return video;
}

// Writes a small page for each copied drawing and video, with separate numbering for the two
// kinds. The files a.svg, b.mp4 and c.svg give svg_0.html, video_0.html and svg_1.html. Files of
// other kinds stay in customData without a page.
bool WebTask::writeHtmlCustomFiles(QString templateFolder, QString dataFolder)
{
    qDebug() << "all Files: " << runCustomFiles;
    const QByteArray svg = ktdefs::readFileByteArray(templateFolder + QStringLiteral("/svg.html"));
    const QByteArray video =
        ktdefs::readFileByteArray(templateFolder + QStringLiteral("/video.html"));
    int drawings = 0, videos = 0;
    bool ok = true;
    for (const QString &entry : qAsConst(runCustomFiles)) {
        const QString name = QFileInfo(entry).fileName();
        const QString lower = entry.toLower();
        // The name is encoded as a URL path first and for HTML second, as it ends up in a link
        // inside the markup.
        const QString value = webtext::html(webtext::urlPath(name));
        // The test looks for .svg anywhere in the path and comes before the one for .mp4.
        // writeHtmlPanoLists sorts the files with the same tests in the same order. If they
        // differed, its links would point to the wrong numbers.
        if (lower.contains(QStringLiteral(".svg"))) {
            QByteArray page = svg;
            webtext::fill(page, "???Mireveld_Svg???", value);
            // The number goes up even when the write fails, which keeps the later pages in step
            // with the numbering in the lists.
            ok = ktdefs::writeFileByteArray(
                     dataFolder + QStringLiteral("/svg_%1.html").arg(drawings++), page) &&
                 ok;
        } else if (lower.contains(QStringLiteral(".mp4"))) {
            QByteArray page = video;
            webtext::fill(page, "???Mireveld_Video???", value);
            ok = ktdefs::writeFileByteArray(
                     dataFolder + QStringLiteral("/video_%1.html").arg(videos++), page) &&
                 ok;
        }
    }
    return ok;
}

// Writes the horizontal list, a table with a row of pictures above a row of names, and the
// vertical list, which holds scans only. It must run after the page writers, because it links to a
// scan only if it finds the scan's page on disk.
bool WebTask::writeHtmlPanoLists(QString templateFolder, QString dataFolder)
{
    TicTocHelper timer(QStringLiteral("All Leaflet 2d Panos"));
    auto W = web();
    std::shared_ptr<vyx::VYXx> index = W->getVYXx();
    // Each entry is a pair with the scan name first and its id second. Both lists walk it, so they
    // show the scans in the same order.
    const auto scans = PDFWeb::scansByName(index->getScanIDs(), index->getScanNames());
    const QList<qint64> used = W->getUsedScans();
    const int mode = W->getPanoViewType();
    QByteArray hList =
        ktdefs::readFileByteArray(templateFolder + QStringLiteral("/hpanolist.html"));
    QByteArray vList =
        ktdefs::readFileByteArray(templateFolder + QStringLiteral("/vpanolist.html"));
    // Sorts the copied files by kind but keeps their order, so the position in each list equals
    // the number in the page name given by writeHtmlCustomFiles.
    QStringList drawings, videos;
    for (const QString &entry : qAsConst(runCustomFiles)) {
        const QString lower = entry.toLower();
        const QString name = QFileInfo(entry).fileName();
        if (lower.contains(QStringLiteral(".svg")))
            drawings << name;
        else if (lower.contains(QStringLiteral(".mp4")))
            videos << name;
    }
    auto src = [](const QString &name) { return webtext::html(webtext::urlPath(name)); };
    // The label is the file name without its last extension: plan.v2.svg is shown as plan.v2, and
    // a name without a dot is shown whole.
    auto stem = [](const QString &name) {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        return webtext::html(dot < 0 ? name : name.left(dot));
    };
    // The page a scan's entry opens, when that page was written.
    auto pageOf = [&](qint64 id) {
        // Mode 3 leads to the point cloud pages and the other modes to pano_<id>.html. An empty
        // result means that there is nothing to open, and the callers then leave the scan out.
        const QString page = mode == 3 ? QStringLiteral("pointclouds/pointcloud_%1.html").arg(id)
                                       : QStringLiteral("pano_%1.html").arg(id);
        return QFileInfo::exists(dataFolder + QLatin1Char('/') + page) ? page : QString();
    };
    const bool cubePage =
        mode == 3 &&
        QFileInfo::exists(dataFolder + QStringLiteral("/pointclouds/pointcloud_cube.html"));

    QString t;
    t += QStringLiteral("<table class=\"panolist\">\n\t<tr>\n");
    // The link back to the layout is offered only when there are drawings, since they are the
    // other entries that load into the layout frame. Without them the layout is never replaced.
    if (!drawings.isEmpty())
        t += QStringLiteral("<td class=\"panolistimgtd\"><a href=\"layoutFrame.html\" "
                            "target=\"framelayout\"><img height=\"85\" src=\"thumbnail.png\" "
                            "class=\"panolistimg\"></a></td>\n");
    for (int i = 0; i < drawings.size(); ++i)
        t += QStringLiteral("\t\t<td class=\"panolistimgtd\"><a href=\"svg_%1.html\" "
                            "target=\"framelayout\"><img height=\"85\" src=\"customData/%2\" "
                            "class=\"panolistimg\"></a></td>\n")
                 .arg(i)
                 .arg(src(drawings[i]));
    // A narrow dividing column after the drawings. The row of names adds its own cell under the
    // same condition, so that the columns below stay aligned.
    if (!drawings.isEmpty())
        t += QStringLiteral("\t\t<td width=\"1px\" height=\"85px\" colspan=\"1\" "
                            "class=\"hidelinev\"><img src=\"basestyle/linev.png\"/>\n");
    // Videos open in the panorama frame, so the layout stays visible beside them. Only the
    // metadata is preloaded, to keep the list quick to open.
    for (int i = 0; i < videos.size(); ++i)
        t +=
            QStringLiteral("\t\t<td class=\"panolistimgtd\"><a href=\"video_%1.html\" "
                           "target=\"framepano\"><video src=\"customData/%2\" preload=\"metadata\" "
                           "height=\"85\" class=\"panolistimg\"></a></td>\n")
                .arg(i)
                .arg(src(videos[i]));
    // Decides for both rows whether a scan appears, which keeps the pictures above their names.
    // Type 2 scans are excluded because they are reached through the one shared entry.
    auto listed = [&](qint64 id) {
        return used.contains(id) && index->getScanDataType(id) != 2 && !pageOf(id).isEmpty();
    };
    if (cubePage)
        t += QStringLiteral(
            "\t\t<td class=\"panolistimgtd\"><a href=\"pointclouds/pointcloud_cube.html\" "
            "target=\"framepano\"><img src=\"panos/unorderedPC_th.png\" "
            "class=\"panolistimg\"></a></td>\n");
    // QString::arg replaces the lowest-numbered placeholder first. The id therefore goes to %1 in
    // the image path although %2 stands earlier in the text, and the page name follows.
    if (mode >= 1 && mode <= 3)
        for (const auto &scan : scans)
            if (listed(scan.second))
                t += QStringLiteral("\t\t<td class=\"panolistimgtd\"><a href=\"%2\" "
                                    "target=\"framepano\"><img src=\"panos/%1_th.png\" "
                                    "class=\"panolistimg\"></a></td>\n")
                         .arg(scan.second)
                         .arg(pageOf(scan.second));
    // The last cell takes up the remaining width and so pushes the entries to the left. The second
    // row then repeats the cells of the first in the same order.
    t += QStringLiteral("\t\t<td width=\"100%\">&nbsp;</td>\n\t</tr>\n\t<tr>\n");
    if (!drawings.isEmpty())
        t += QStringLiteral("\t\t<td class=\"panolistnametd\"><a href=\"layoutFrame.html\" "
                            "target=\"framelayout\">Mireveld</a></td>\n");
    for (int i = 0; i < drawings.size(); ++i)
        t += QStringLiteral("\t\t<td class=\"panolistnametd\"><a href=\"svg_%1.html\" "
                            "target=\"framelayout\">%2</a></td>\n")
                 .arg(i)
                 .arg(stem(drawings[i]));
    if (!drawings.isEmpty())
        t += QStringLiteral("\t\t<td width=\"1px\" height=\"1px\" colspan=\"1\">\n");
    for (int i = 0; i < videos.size(); ++i)
        t += QStringLiteral("\t\t<td class=\"panolistimgtd\"><a href=\"video_%1.html\" "
                            "target=\"framepano\">%2</a></td>\n")
                 .arg(i)
                 .arg(stem(videos[i]));
    if (cubePage)
        t += QStringLiteral(
            "\t\t<td class=\"panolistnametd\"><a href=\"pointclouds/pointcloud_cube.html\" "
            "target=\"framepano\">Unordered point cloud</a></td>\n");
    // The two-argument form of arg replaces both placeholders in one pass, so a scan name
    // containing %1 or %2 is not changed.
    if (mode >= 1 && mode <= 3)
        for (const auto &scan : scans)
            if (listed(scan.second))
                t += QStringLiteral("\t\t<td class=\"panolistnametd\"><a href=\"%1\" "
                                    "target=\"framepano\">%2</a></td>\n")
                         .arg(pageOf(scan.second), webtext::html(scan.first));
    t += QStringLiteral("\t\t<td width=\"100%\">&nbsp;</td>\n\t</tr>\n</table>\n");
    webtext::fill(hList, "???Mireveld_PanoList???", t);
    bool ok = ktdefs::writeFileByteArray(dataFolder + QStringLiteral("/hpanolist.html"), hList);

    // The vertical list needs no test for type 2: in mode 3 such scans have no page under their
    // own id, so pageOf leaves them out.
    QString v;
    for (const auto &scan : scans) {
        if (!used.contains(scan.second))
            continue;
        const QString page = pageOf(scan.second);
        if (page.isEmpty())
            continue;
        v += QStringLiteral("\t\t<a href=\"%2\" target=\"framepano\"><img src=\"panos/%1_th.png\" "
                            "class=\"panolistimg\"></a>\n")
                 .arg(scan.second)
                 .arg(page);
        v += QStringLiteral("\t\t<div class=\"panolistnames\"><a href=\"%1\" "
                            "target=\"framepano\">%2</a></div>\n")
                 .arg(page, webtext::html(scan.first));
    }
    webtext::fill(vList, "???Mireveld_PanoList???", v);
    // As with the pages above, the write comes before ok in the expression, so this list is
    // written even if the horizontal one failed.
    ok = ktdefs::writeFileByteArray(dataFolder + QStringLiteral("/vpanolist.html"), vList) && ok;
    return ok;
}
