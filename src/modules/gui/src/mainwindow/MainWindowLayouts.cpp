// Layout windows and the project's three standard views.

#include "mainwindow/mainwindow.h"

#include "CImgCache.h"
#include "KtpProject.h"
#include "PyramideImageCache.h"
#include "jobs/MVCJobList.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "views/MVCViewer2d.h"
#include "views/QVisibilityEditor.h"
#include "widgets/StandardMessages.h"
// The element model declares the element pointer's meta type already.
#define VYX_ELEMENT_PTR_METATYPE
#include "StatisticsHandler.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementTile.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "items2d/Viewer2dVisBase.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include <cfloat>
#include <cmath>

namespace {

// The space diagonal of a cube with edge 1; getStandardJobs uses it to turn a cube size into a
// range.
constexpr double kSqrt3 = 1.7320508075688772;
// The annotations' area is the layout grown by three times its larger side
// on every side.
constexpr double kAreaGrowth = 3;

// Pairs a projection number, as layout files and jobs carry it, with the file name used when the
// project lists no standard layout for it.
struct StandardRow
{
    int projection;
    const char *file;
};
// The order is a contract: getStandardJobs makes its jobs row by row, and openLayoutFile compares
// job i with row i.
const StandardRow kStandardRows[] = {
    {1, "Standard_Top.zyb"}, {16, "Standard_Front.zyb"}, {4, "Standard_Left.zyb"}};

// Sections without a view type of their own fall back to the plain layout. Standard views do not
// come through here; openLayoutFile gives them WTypeStandard itself.
int viewTypeFor(const std::shared_ptr<ElementBaseSection> &section)
{
    switch (section->getType()) {
    case ElementType::CylindricalSection:
        return WTypeCylindricalSection;
    case ElementType::PolySection:
        return WTypePolySection;
    case ElementType::CurveSection:
        return WTypeCurveSection;
    default:
        return WTypeLayout;
    }
}

} // namespace

// Checks the file, finds or builds its section, opens a window, then loads tiles and annotations.
// True means a new window was opened; a layout that is already open is only raised and gives
// false, as a failure does.
bool MainWindowMireveld::openLayoutFile(QString zybfile, uint64_t layerType)
{
    TicTocHelper timer(QStringLiteral("MainWindowMireveld::openLayoutFile"));
    StatisticsHandleLocker statisticsPaused;
    PyramideImageCache::getInstance()->pickMode = 2;
    ProjectManager *pm = manager();
    if (!pm)
        return false;
    std::shared_ptr<StandardMessages> messages = StandardMessages::getInstance();

    if (!QFileInfo::exists(zybfile)) {
        qDebug() << "Zyb file does not exists: " << zybfile;
        return false;
    }
    // The lock is requested at the end of a successful opening, so a locked file already has its
    // window. A closed standard view has left the area but stays in getStandardViews, and is put
    // back here instead of being loaded twice.
    if (pm->isLockedFile(zybfile)) {
        for (QCustomMdiSubWindow *window : pm->getStandardViews())
            if (window->zybHandler_ && window->zybHandler_->getFilePath() == zybfile) {
                // Still in the area: only raising is left to do.
                if (mdiArea->subWindowList().contains(window))
                    break;
                qDebug() << " Reintegrate Standard View";
                mdiArea->addCustomSubWindow(window);
                if (QWidget *hosted = window->widget())
                    hosted->show();
                window->show();
                break;
            }
        raiseViewFile(zybfile);
        return false;
    }
    std::shared_ptr<KtpFileHandler> ktp = pm->getKtpHandler();
    MVCModelBase *model = pm->getModel();
    if (!ktp || !model) {
        messages->showMessage(218);
        return false;
    }

    // The file is checked completely before the section joins the model, so a refused layout
    // leaves no element and no window behind.
    auto zyb = std::make_shared<ZybFileHandler>();
    if (!zyb->readXMLFile(zybfile)) {
        messages->showMessage(214);
        return false;
    }
    // A layout the project's own file lists is the project's, whatever
    // project its file names (an old one written before it named any).
    if (!zyb->isPartOfProject(ktp->getFilePath()) && !ktp->listsLayout(zybfile)) {
        messages->showMessage(218);
        return false;
    }
    if (!zyb->setActiveLayerType(layerType)) {
        messages->showMessage(214);
        return false;
    }
    if (zyb->getProjection() == 0) {
        messages->showMessage(221, this);
        return false;
    }

    // The section is looked for in three places: the model, by output file; then the standard
    // jobs; last, the settings inside the layout file. Reusing the model's section avoids a second
    // one for the same file.
    std::shared_ptr<ElementBaseSection> section;
    for (const std::shared_ptr<Element> &e : model->getAllElements(true)) {
        auto s = std::dynamic_pointer_cast<ElementBaseSection>(e);
        if (s && s->getOutputFile() == zybfile) {
            section = s;
            break;
        }
    }
    bool isNew = false;
    if (!section) {
        const QList<std::shared_ptr<ElementBaseSection>> jobs = getStandardJobs();
        const int projection = zyb->getProjection();
        // Projection and path must both match, so a user's own layout with projection 1 is not
        // taken for the standard top view. The list is empty when the jobs could not be made,
        // which simply ends the search.
        for (int i = 0; i < jobs.size() && i < 3; ++i)
            if (projection == kStandardRows[i].projection &&
                zyb->getFilePath() == jobs.at(i)->getOutputFile()) {
                section = jobs.at(i);
                section->setStatus(2);
                break;
            }
        if (!section) {
            section = zyb->getLayoutSettings();
            if (!section) {
                messages->showMessage(214);
                return false;
            }
            pm->initElement(section);
            // Only a section rebuilt from the file gets its box recomputed from the tiles further
            // down; one from the model or the standard jobs keeps its own.
            isNew = true;
        }
        model->addElement(section, false);
    }

    // From here the file's values win over those the section had, wherever it came from.
    section->setLayoutFile(zyb->getFilePath());
    section->setTileRes(zyb->getTileResolution());
    float intensity = 0, color = 0;
    zyb->getMixing(intensity, color);
    section->setMixRefl(intensity);
    section->setMixColor(color);
    section->setViewProjection(zyb->getProjection());
    section->setViewMatrix(zyb->getProjectionMatrix());

    auto *window = new QCustomMdiSubWindow(this);
    // Must be set before the calls below: raiseViewFile recognises the window by this handler's
    // path, and importZYBLayout reads the tiles through it.
    window->zybHandler_ = zyb;
    window->setObjectName(QFileInfo(zybfile).fileName());
    window->setWindowTitle(section->getName().isEmpty() ? QFileInfo(zybfile).fileName()
                                                        : section->getName());
    auto *viewer = new MVCViewer2d(window);
    viewer->setViewElement(section);
    if (ktp->isStandardView(zyb->getFilePath())) {
        viewer->setObjectName(QStringLiteral("StandardView %1")
                                  .arg(ktdefs::projection2QString(zyb->getProjection())));
        viewer->setViewType(WTypeStandard);
        section->setStandardView(true);
        // The branch for locked files at the top searches this list to bring back a closed
        // standard view.
        pm->getStandardViews().append(window);
    } else {
        viewer->setViewType(viewTypeFor(section));
    }
    // Alpha counts when colours are compared, so a transparent white would not equal Qt::white. It
    // is made opaque first.
    const QColor back = [&] {
        QColor c = zyb->getBackColor(false);
        c.setAlpha(255);
        return c;
    }();
    const bool white = back == QColor(Qt::white);
    std::shared_ptr<colorSetting> palette =
        ConfigFileHandler::getInstance()->getColorSetting(!white);
    viewer->setColorSetting(palette);
    viewer->setAxisVisible(true);
    viewer->setCoordInfoVisible(true);
    // The background is either white or black: any colour in the file other than pure white
    // becomes black, and the palette above is chosen by the same test.
    viewer->setBackgroundBrush(QBrush(white ? Qt::white : Qt::black, Qt::SolidPattern));

    window->setView(viewer);
    mdiArea->addCustomSubWindow(window);
    // The area shows only the sub-windows it was told to show.
    window->show();
    pm->addView(window);
    // Lets the window appear before the tiles are read, which can take a while.
    QCoreApplication::processEvents();

    std::shared_ptr<Element> root = ElementFactory::getInstance()->createElement(ElementType::Root);
    root->addChild(section);
    model->addElement(root, false);
    raiseViewFile(zybfile);

    // A failed import does not close the window; the annotations are still loaded.
    if (!importZYBLayout(section, window, layerType))
        qDebug() << "Import LAYOUT LAYER FAILED";

    if (isNew) {
        // The limits start the wrong way round, so that the first tile replaces both. Two tiles
        // spanning x 0 to 10 and 10 to 20 end with lo 0 and hi 20.
        double lo[3] = {0.9 * DBL_MAX, 0.9 * DBL_MAX, 0.9 * DBL_MAX};
        double hi[3] = {-0.9 * DBL_MAX, -0.9 * DBL_MAX, -0.9 * DBL_MAX};
        bool any = false;
        for (const std::shared_ptr<Element> &child : section->getChildList()) {
            auto tile = std::dynamic_pointer_cast<ElementTile>(child);
            if (!tile)
                continue;
            cv::Mat corners;
            tile->getCorners().convertTo(corners, CV_64F);
            if (corners.rows < 3)
                continue;
            // Each row holds one axis and each column one corner, the layout importZYBLayout gives
            // to its tiles, so the row's extremes are the tile's extent on that axis.
            for (int r = 0; r < 3; ++r) {
                double mn = 0, mx = 0;
                cv::minMaxLoc(corners.row(r), &mn, &mx);
                lo[r] = std::min(lo[r], mn);
                hi[r] = std::max(hi[r], mx);
            }
            any = true;
        }
        // Without tiles the section keeps the box the layout file gave it.
        if (any) {
            const int p = section->getProjection();
            const cv::Mat_<double> m = section->getProjectionMatrix();
            // Side 2 takes the upper x and y limits, side 3 the lower ones.
            section->updateBox(p, m, QPointF(hi[0], hi[1]), 2);
            section->updateBox(p, m, QPointF(lo[0], lo[1]), 3);
            // This view also needs its height limits. They are set through the front projection,
            // 16, with z passed as the point's second coordinate: the upper limit to side 4, the
            // lower to side 5.
            if (section->getViewProjection() == 64) {
                const cv::Mat_<double> front = ktdefs::getProjectionMotion(16);
                section->updateBox(16, front, QPointF(0, hi[2]), 4);
                section->updateBox(16, front, QPointF(0, lo[2]), 5);
                cv::Mat view;
                section->getViewMatrix().convertTo(view, CV_64F);
                if (view.rows == 4 && view.cols == 4) {
                    // The point one unit up the z axis is taken into the view. A third row of (0,
                    // 0, -1, 0) gives -1, so the box sides are swapped; the matrix's shift counts
                    // too, as the fourth component is 1.
                    const cv::Mat z = view * (cv::Mat_<double>(4, 1) << 0, 0, 1, 1);
                    if (z.at<double>(2) < 0)
                        section->swapBoxSides();
                }
            }
        }
    }

    viewer->fitInView();
    QCoreApplication::processEvents();
    model->updateView(viewer, {});

    // Annotations: those far outside the layout are not shown, but they stay
    // children of the section, so the next save writes them back.
    cv::Mat bmin, bmax;
    zyb->getLayoutBounds(bmin, bmax);
    QRectF area;
    // Bounds with fewer than two values leave the area null, and then no annotation is treated as
    // being outside.
    if (bmin.total() >= 2 && bmax.total() >= 2) {
        bmin.convertTo(bmin, CV_64F);
        bmax.convertTo(bmax, CV_64F);
        area = QRectF(QPointF(bmin.at<double>(0), bmin.at<double>(1)),
                      QPointF(bmax.at<double>(0), bmax.at<double>(1)))
                   .normalized();
        // The larger side sets the margin in both directions. A layout of 10 by 4 grows by 30 on
        // every side to 70 by 64, so a narrow one still has room around it.
        const double side = std::max(area.width(), area.height());
        area.adjust(-kAreaGrowth * side, -kAreaGrowth * side, kAreaGrowth * side,
                    kAreaGrowth * side);
    }
    // Elements the handler already holds are kept; parsing again could replace or double them.
    if (zyb->elements.isEmpty())
        zyb->parseAnnoElements();
    QVisibilityEditor *editor = getVisibilityEditor();
    // The loop runs over a copy, so a change to the handler's list while annotations are set up
    // cannot disturb it.
    for (const std::shared_ptr<Element> &e : QList<std::shared_ptr<Element>>(zyb->elements)) {
        e->setVisible(editor ? editor->isTypeVisible(e->getType()) : true);
        section->addChild(e);
        // This item serves only to measure the annotation after its own transform and is deleted
        // again below. An annotation without an item skips the test and keeps the visibility set
        // above.
        if (QGBaseItem *item = viewer->createViewItem(e)) {
            item->notify(e);
            const QRectF bounds = item->transform().mapRect(item->boundingRect());
            if (!area.isNull() && !bounds.intersects(area)) {
                const QString name = e->getName().isEmpty() ? e->typeName() : e->getName();
                messages->showMessage(374, QApplication::activeWindow(), {QVariant(name)});
                e->setVisible(false);
            }
            delete item;
        }
        pm->initElement(e);
    }
    // Done after the loop, when the visibility of each annotation is settled, so the model is told
    // once for all of them.
    model->updateElements(section->getChildren(ElementType::Abstract, true));
    viewer->fitInView();
    QCoreApplication::processEvents();
    // Requested last, once the layout is fully open; a later call for the same file then takes the
    // raising branch.
    pm->requestLockFile(zybfile);
    return true;
}

// Turns the tiles of one layer into child elements of base and then reports them to the model in
// one go. A layer the window's cache already has is left alone and counts as success.
bool MainWindowMireveld::importZYBLayout(std::shared_ptr<ElementBaseSection> base,
                                         QCustomMdiSubWindow *mdi, uint64_t layer)
{
    if (!base || !mdi || !mdi->zybHandler_)
        return false;
    if (std::shared_ptr<CImgCache> cache = mdi->getImgCache())
        if (cache->hasLayer(layer))
            return true;
    ZybFileHandler &h = *mdi->zybHandler_;
    if (!h.setActiveLayerType(layer)) {
        qDebug() << "No Layer of this type available: " << ktdefs::layerTypeNames(layer);
        return false;
    }
    int u = 0, v = 0;
    h.getSize(u, v);
    double mn = 0, mx = 0;
    h.getMinMaxValue(mn, mx);
    // Pixels along a tile's width, cut to a whole number: width 5 at resolution 0.5 gives 10. A
    // resolution of zero or less gives 0 instead of a division by zero.
    const int pixels =
        h.getTileResolution() > 0 ? int(h.getTileWidth() / h.getTileResolution()) : 0;

    QList<std::shared_ptr<Element>> tiles;
    {
        TicTocHelper timer(QStringLiteral("Tiles Read"));
        // Only the tiles the file holds are visited: its grid size alone
        // could ask for billions of lookups (or overflow an int).
        const qint64 count = qint64(u) * qint64(v);
        // Ids outside the grid are skipped: a 3 by 2 grid accepts 0 to 5.
        for (int i : h.getTileIds()) {
            if (i < 0 || i >= count)
                continue;
            cv::Mat lb, ru, lu, rb;
            if (!h.getTileCorners(i, lb, ru, lu, rb))
                continue;
            // A tile whose image is not on disk is left out; the others still load.
            const QString path = h.getTileFilePath(i, true);
            if (!QFileInfo::exists(path))
                continue;
            cv::Mat corners(4, 4, CV_64F);
            // The columns run around the tile's outline, not in the order getTileCorners delivers
            // them, so neighbouring columns share an edge.
            const cv::Mat *columns[] = {&lu, &ru, &rb, &lb};
            for (int c = 0; c < 4; ++c) {
                cv::Mat p;
                // Reshaping to one column accepts row and column vectors alike. Missing
                // coordinates become 0 and the fourth row is 1, so a corner (3, 7) is stored as
                // (3, 7, 0, 1) and fits 4 by 4 matrices.
                columns[c]->reshape(1, int(columns[c]->total())).convertTo(p, CV_64F);
                for (int r = 0; r < 3; ++r)
                    corners.at<double>(r, c) = r < p.rows ? p.at<double>(r) : 0.0;
                corners.at<double>(3, c) = 1.0;
            }
            auto tile = std::dynamic_pointer_cast<ElementTile>(
                ElementFactory::getInstance()->createElement(ElementType::Tile));
            if (!tile)
                continue;
            base->addChild(tile);
            tile->setProjection(h.getProjection());
            tile->setProjectionMatrix(h.getProjectionMatrix());
            tile->setName(tr("Tile_%1").arg(i, 0, 10));
            tile->setTileLayer(qint64(layer));
            tile->setMinMax(QPointF(mn, mx));
            tile->setFlags(0);
            tile->setFileName(path);
            tile->setCorners(corners);
            tile->setPixWidth(pixels);
            tiles << tile;
            // Keeps the program responsive during long imports. Events therefore run while base
            // holds only part of its tiles, and the model hears of them after the loop.
            QCoreApplication::processEvents();
        }
        timer.setText(QStringLiteral("Tiles Read %1").arg(tiles.size()));
    }
    QCoreApplication::processEvents();
    ProjectManager *pm = manager();
    // A false from here does not undo the import: the tiles are already children of base.
    if (!pm)
        return false;
    // The job editor takes no input while the model works through the new tiles.
    QWidget *editorDock = dockMap.value(DockJobEditor);
    if (editorDock)
        editorDock->setEnabled(false);
    if (MVCModelBase *model = pm->getModel())
        model->updateElements(tiles);
    if (editorDock)
        editorDock->setEnabled(true);
    QCoreApplication::processEvents();
    return true;
}

// Returns the first window showing the file, or null. The window is returned even when it is not
// brought to the front, so the result says that it exists, not that it is visible.
QCustomMdiSubWindow *MainWindowMireveld::raiseViewFile(QString zybfile)
{
    ProjectManager *pm = manager();
    if (!pm)
        return nullptr;
    // A tool other than selection that is in the middle of its work keeps its window in front; the
    // search still runs.
    bool suppress = false;
    if (MVCControllerBase *controller = pm->getController())
        if (std::shared_ptr<MVCTool> tool = controller->getCurrentTool())
            if (tool->getToolType() != MVCControllerBase::SelectTool && tool->isToolBusy()) {
                suppress = true;
                qDebug() << "***** Dont Raise";
                qDebug() << controller << tool.get()
                         << (tool->getToolType() != MVCControllerBase::SelectTool)
                         << tool->isToolBusy();
            }
    // Creation order makes the result independent of which window is in front: with two matches
    // the older one wins.
    for (QMdiSubWindow *sub : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
        auto *window = qobject_cast<QCustomMdiSubWindow *>(sub);
        if (!window)
            continue;
        bool match = false;
        // Layout views are matched by their layout file, panorama views by the output file of the
        // scan they show. Other view types do not match.
        switch (window->getViewType()) {
        case WTypeStandard:
        case WTypeLayout:
        case WTypeCylindricalSection:
        case WTypePolySection:
        case WTypeCurveSection:
            match = window->zybHandler_ && window->zybHandler_->getFilePath() == zybfile;
            break;
        case WType2dPano:
        case WType3dPano:
            if (auto *view = dynamic_cast<MVCViewBase *>(window->widget()))
                if (auto scan =
                        std::dynamic_pointer_cast<ElementProcessable>(view->getViewElement()))
                    match = scan->getOutputFile() == zybfile;
            break;
        default:
            break;
        }
        if (!match)
            continue;
        if (!suppress) {
            mdiArea->showInFront(window);
            QCoreApplication::processEvents();
        }
        return window;
    }
    return nullptr;
}

// Builds new jobs in the order of kStandardRows without adding them to the model; the callers
// decide that. The result is either complete or empty.
QList<std::shared_ptr<ElementBaseSection>> MainWindowMireveld::getStandardJobs()
{
    QList<std::shared_ptr<ElementBaseSection>> jobs;
    ProjectManager *pm = manager();
    if (!pm)
        return {};
    std::shared_ptr<KtpFileHandler> ktp = pm->getKtpHandler();
    std::shared_ptr<vyx::VYXx> index = pm->getVYXx();
    if (!ktp || !index)
        return jobs;
    // The scans as the user left them, saved or not: a scan disabled since
    // the last save is left out as a saved one is.
    pm->session().syncIndex();
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();

    const QStringList inputFiles{index->getPath()};
    const QList<qint64> ids = index->getScanIDs();
    const cv::Mat projectMotion = index->getProjectMotion();
    const QList<cv::Mat> motions = index->getScanMotions(projectMotion);
    const QStringList names = index->getScanNames();
    const QList<double> cubes = index->getScanCubeSizes();

    double cube = 0;
    for (double c : cubes)
        cube = std::max(cube, c);
    // The range is at least the diagonal of the largest scan cube. With the default 30, a cube of
    // 20 raises it to about 34.64, while a cube of 10 (17.32) leaves it at 30.
    double range = config->getDouble(QStringLiteral("ScanRange"), 30);
    if (kSqrt3 * cube >= range)
        range = kSqrt3 * cube;

    QList<qint64> used;
    QList<cv::Mat_<double>> usedMotions;
    QStringList usedNames;
    // The three lists for the job settings must stay parallel, so a scan enters all of them or
    // none.
    for (int i = 0; i < ids.size(); ++i) {
        const int status = index->getScanStatus(ids.at(i));
        // The status is a set of bits; either of these two is enough to leave the scan out.
        if (status & (vyx::VYXxBase::ScanDisabled | vyx::VYXxBase::ScanVirtual))
            continue;
        // The lists come from separate calls and may be shorter than the ids. A missing motion
        // drops the scan below, a missing name only leaves it blank.
        const cv::Mat motion = i < motions.size() ? motions.at(i) : cv::Mat();
        const QString name = i < names.size() ? names.at(i) : QString();
        if (motion.empty()) {
            qDebug() << name + QStringLiteral(" motion empty");
            continue;
        }
        used << ids.at(i);
        cv::Mat_<double> m;
        motion.convertTo(m, CV_64F);
        usedMotions << m;
        usedNames << name;
    }

    // Folder and optional prefix matter only for default names; a path the project already lists
    // is taken unchanged in the loop below.
    QString folder = ktp->getOrthoFolder();
    if (config->getBool(QStringLiteral("Section_NamePrefix"), false))
        folder += QFileInfo(ktp->getFilePath()).completeBaseName() + QStringLiteral("_");
    for (const StandardRow &row : kStandardRows) {
        QString file = folder + QString::fromLatin1(row.file);
        QStringList refNames, refPaths;
        QList<bool> refStandard;
        ktp->getLayoutReferences(refNames, refPaths, refStandard, row.projection, true);
        // A standard layout already listed for this projection keeps its file, so the job writes
        // there and not to a second file under the default name.
        if (!refPaths.isEmpty())
            file = refPaths.first();
        if (file.contains('\\')) {
            qDebug() << "";
            qDebug() << "MainWindowMireveld::getStandardJobs";
            qDebug() << "Warning: we have backslashes";
            qDebug() << "";
        }
        std::shared_ptr<ElementBaseSection> job =
            KtpFileHandler::getLayoutSettings(inputFiles, ktp->getFilePath(), used, usedMotions,
                                              usedNames, file, row.projection, range);
        // One failed job gives up all of them, because a shorter list would shift the indexes that
        // openLayoutFile compares with the rows.
        if (!job)
            return {};
        jobs << job;
    }
    for (int i = 0; i < jobs.size(); ++i) {
        jobs[i]->setStandardView(true);
        jobs[i]->setTime(i);
        // The first job refers to the second one's output, the others to the first one's. Index 1
        // exists because the loop above returns unless every row gave a job.
        jobs[i]->setLayoutFile(jobs.at(i == 0 ? 1 : 0)->getOutputFile());
    }

    // Both stay true when neither mixing is set, so the scans are not queried and the jobs' mixing
    // values remain untouched.
    bool reflection = true, colour = true;
    if (config->getDouble(QStringLiteral("IntensityMixing"), 0) != 0 ||
        config->getDouble(QStringLiteral("ColorMixing"), 0) != 0) {
        qint64 points = 0;
        bool rect = false, cubeFlag = false, incl = false;
        index->getScansInfo(points, rect, cubeFlag, reflection, colour, incl);
    }
    const MireveldApplication *app = MireveldApplication::instance();
    const double general = config->getDouble(QStringLiteral("TileResolution"),
                                             app && app->edition == 2 ? 0.02 : 0.005);
    const double pixels = double(config->getInt(QStringLiteral("TilePixel"), 1000));
    for (const std::shared_ptr<ElementBaseSection> &job : qAsConst(jobs)) {
        // The general resolution holds unless the project type has a setting of its own below.
        double resolution = general;
        switch (ktp->getProjectType()) {
        case 1:
            resolution = config->getDouble(QStringLiteral("TileResolutionMobil"), 0.1);
            break;
        case 2:
            resolution = config->getDouble(QStringLiteral("TileResolutionAirborne"), 1);
            break;
        case 3:
            resolution = config->getDouble(QStringLiteral("TileResolutionVelmora"), 0.02);
            break;
        case 4:
            resolution = config->getDouble(QStringLiteral("TileResolutionNavvis"), 0.01);
            break;
        default:
            break;
        }
        job->setTileRes(resolution);
        // The tile's edge length follows from resolution and pixel count: 0.005 with 1000 pixels
        // gives 5, and project type 1 with its default 0.1 gives 100.
        job->setImgTileSize(resolution * pixels);
        job->setFlags(job->getFlags() & ~0x40u);
        job->setKtpFileHandler(ktp);
        job->setVYXx(index);
        // A mixing share for data the scans do not have is set to 0.
        if (!reflection)
            job->setMixRefl(0);
        if (!colour)
            job->setMixColor(0);
    }
    return jobs;
}

// Adds the missing standard views as jobs and starts the job list. With forceAllNew the existing
// ones are closed and removed first, so all of them count as missing.
bool MainWindowMireveld::onGenerateStandardViews(bool forceAllNew)
{
    TicTocHelper timer(QStringLiteral("MainWindowMireveld::onGenerateStandardViews"));
    qDebug() << "OnGenerateStandardViews: " << forceAllNew;
    ProjectManager *pm = manager();
    if (!pm)
        return false;
    std::shared_ptr<KtpFileHandler> ktp = pm->getKtpHandler();
    MVCModelBase *model = pm->getModel();
    if (!ktp || !model)
        return false;
    // Running tasks are stopped first, so that none works on views or files that are replaced
    // below.
    ProjectManager::stopAllTasks(true);
    // Folders and index on disk; the type written here is put right by the
    // save of the open project below.
    vyx::KtpProject::createKtpProject(ktp->getFilePath(), 0);

    // The history is off while sections are removed, so that the removal leaves no undo step; it
    // is switched on again before the new jobs are added.
    model->MVCHistoryAdapter::setEnabled(false);
    // Only the standard views are made again: the user's own sections and
    // their layouts are the user's work and stay.
    QList<std::shared_ptr<ElementBaseSection>> standard;
    for (const std::shared_ptr<Element> &e : model->getElementsOfType(ElementType::Section))
        if (auto s = std::dynamic_pointer_cast<ElementBaseSection>(e))
            if (s->isStandardView())
                standard << s;
    if (forceAllNew) {
        // The windows go before the sections they show are taken out of the model.
        pm->closeAllViews(true);
        for (const std::shared_ptr<ElementBaseSection> &s : qAsConst(standard)) {
            // With the reference gone, getStandardJobs finds no listed path and falls back to the
            // default file name. A failed removal is only logged.
            if (!ktp->removeLayoutReference(s->getOutputFile()))
                qDebug() << "Can not remove " << s->getOutputFile();
            qDebug() << "Remove from Model: " << ktdefs::projection2QString(s->getViewProjection());
            model->removeElement(s, nullptr, true);
        }
        // The comparison below must not find the removed sections, or their views would not be
        // made again.
        standard.clear();
    }
    model->MVCHistoryAdapter::setEnabled(true);

    for (const std::shared_ptr<ElementBaseSection> &job : getStandardJobs()) {
        bool found = false;
        // An existing view is recognised by its projection alone, whatever its file is called.
        for (const std::shared_ptr<ElementBaseSection> &s : qAsConst(standard))
            if (s->getViewProjection() == job->getViewProjection()) {
                found = true;
                break;
            }
        const QString name = ktdefs::projection2QString(job->getViewProjection());
        if (found) {
            qDebug() << "... found " << name;
            continue;
        }
        qDebug() << "... added " << name;
        ktp->addLayoutReference(QFileInfo(job->getOutputFile()).completeBaseName(),
                                job->getOutputFile(), true);
        model->addElement(job, false);
    }
    QCoreApplication::processEvents();
    ktp->saveXMLFile();
    // The start waits until control is back in the event loop, after this slot has finished. The
    // job list is the timer's context object, so the call is dropped if the list is destroyed
    // before then.
    if (auto *jobList = qobject_cast<MVCJobList *>(dockMap.value(DockJobList)))
        QTimer::singleShot(0, jobList, [jobList] { jobList->onProcessAll(); });
    // Both docks are shown so that the user can follow the jobs.
    for (int id : {DockJobEditor, DockJobList})
        if (QWidget *w = dockMap.value(id))
            w->setVisible(true);
    return true;
}
