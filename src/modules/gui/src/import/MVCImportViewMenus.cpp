// The import view's context menus: the scan list, the cluster tree, the
// registration scan table and the feature tables, and the operations they
// share (panorama saving, registration export, colourisation jobs).

#include "import/MVCImportView.h"

#include "ConstellationTask.h"
#include "PanoTask.h"
#include "SaveImgRunnable.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "import/ScanRepresentationWidget.h"
#include "jobs/MVCJobList.h"
#include "mvc/ElementTableModel.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/exchangeFiles.h"
#include "views/MVCPanoViewer2d.h"
#include "views/MVCRegistrationView.h"
#include "views/QClusterTreeView.h"
#include "widgets/EventLoopWait.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QFileDialog>
#include <QListWidget>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QThreadPool>
#include <QTreeView>

namespace {

// Item data role under which the cluster tree carries each element as a std::shared_ptr<Element>.
// The tree menu reads it back to learn what is selected, so whatever fills the tree has to store
// exactly that type under this role.
constexpr int kElementRole = Qt::UserRole + 1;

// Passes an element to the model, both for new ones (jobs, clusters) and for ones changed in
// place, so that one call covers both cases. A null model is tolerated, which lets callers hand
// over session->getModel() unchecked.
void announce(MVCModelBase *model, const std::shared_ptr<Element> &elem, bool withChildren = false)
{
    if (model)
        model->addElement(elem, withChildren);
}

// Counterpart of announce() for removals, with the same tolerance of a null model.
void dropFromModel(MVCModelBase *model, const std::shared_ptr<Element> &elem)
{
    if (model)
        model->removeElement(elem, nullptr, true);
}

// Yields null when the dock is absent or is of another type, so callers test the result before
// starting anything.
MVCJobList *jobList(ProjectSession *session)
{
    return qobject_cast<MVCJobList *>(session->getManager()->views().dock(DockJobList));
}

// Starts the waiting feature searches. The jobs have to be announced before this call: pending
// events are handled first, so anything their announcement queued is delivered before the job list
// is told to run.
void processFeatureSearches(ProjectSession *session)
{
    QCoreApplication::processEvents();
    if (MVCJobList *list = jobList(session))
        list->onProcessAll(ElementType::FeatureFind);
}

// Status 2 counts as computed, and a missing registration counts as not computed. The menus use
// this to ask question 500 just when there is a result to lose.
bool isComputed(const std::shared_ptr<ElementRegistration> &reg)
{
    return reg && reg->getStatus() == 2;
}

// The four feature kinds a cluster uses, in menu order.
bool useFlag(const std::shared_ptr<ElementTransform> &cluster, int kind)
{
    // kind is the position in the "Use features" menu, 0 to 3. Flags count from 1, so kind 2 reads
    // flag 3, and 3 falls to the default branch.
    switch (kind) {
    case 0:
        return cluster->getFlag1();
    case 1:
        return cluster->getFlag2();
    case 2:
        return cluster->getFlag3();
    default:
        return cluster->getFlag4();
    }
}

// Must keep the same kind-to-flag mapping as useFlag(). Otherwise a menu entry would show one
// flag's state and change another.
void setUseFlag(const std::shared_ptr<ElementTransform> &cluster, int kind, bool on)
{
    switch (kind) {
    case 0:
        cluster->setFlag1(on);
        break;
    case 1:
        cluster->setFlag2(on);
        break;
    case 2:
        cluster->setFlag3(on);
        break;
    default:
        cluster->setFlag4(on);
        break;
    }
}

// A feature-search job for one scan, with the search settings a new job
// starts with.
std::shared_ptr<ElementFeatureFind> featureSearchFor(const std::shared_ptr<ElementScan> &scan)
{
    // The cast gives null if the factory returns nothing or another type. Callers then leave that
    // scan out and go on.
    auto job = std::dynamic_pointer_cast<ElementFeatureFind>(
        ElementFactory::getInstance()->createElement(ElementType::FeatureFind));
    if (!job)
        return nullptr;
    // The job starts with status and time at zero under the scan's name. What to search for is
    // left as created; the registration table's menu copies the registration's own settings over
    // it afterwards.
    job->setStatus(0);
    job->setTime(0);
    job->setName(scan->getName());
    job->setScan(scan);
    return job;
}

// Takes a scan out of the project: its index entry (the file goes once the
// index without it is saved), its id out of the jobs and elements that name
// it, so none of them reads a later scan under that id, then the model.
void removeScan(ProjectSession *session, const std::shared_ptr<ElementRegistration> &reg,
                const std::shared_ptr<ElementScan> &scan)
{
    // Read up front because the same id is needed for the index and then for the jobs.
    const qint64 id = scan->getScanID();
    // The registration's index is preferred. The session's index is the fallback when there is no
    // registration or it has none.
    std::shared_ptr<vyx::VYXx> index = reg ? reg->getVYXx() : nullptr;
    if (!index)
        index = session->getVYXx();
    // Without an index the scan still leaves the jobs and the model.
    if (index)
        index->removeScan(id, true);
    session->forgetScanInJobs(id);
    dropFromModel(session->getModel(), scan);
}

void flipDisabled(MVCModelBase *model, const std::shared_ptr<ElementScan> &scan)
{
    // XOR toggles the disabled bit, and the origin bit is cleared in both directions. An enabled
    // origin scan becomes disabled and loses its origin role; a second call enables it again, but
    // the role does not come back and has to be set anew.
    scan->setRegStatus((scan->getRegStatus() ^ REGSTATUS_DISABLED) & ~REGSTATUS_ORIGIN);
    announce(model, scan);
}

// Finds the element behind a table position. Returns null for a click outside the rows, which the
// callers use to grey out the entries that need an element.
std::shared_ptr<Element> elementAt(QTableView *table, ElementTableModel *model,
                                   QSortFilterProxyModel *proxy, const QPoint &pos)
{
    const QModelIndex index = table->indexAt(pos);
    if (!index.isValid())
        return nullptr;
    // The view shows the proxy's sorted rows while the element list is in source order, so the row
    // must be mapped back. If sorting puts source row 5 on top, a click on view row 0 has to read
    // entry 5. value() yields null for a row outside the list.
    const QModelIndex source = proxy ? proxy->mapToSource(index) : index;
    return model->getElementList().value(source.row());
}

// Shows a scan on one side of the registration editor. The callers here pass the scan for the
// chosen side and null for the other. Returns null if the editor view cannot be had, so the result
// needs a check before use.
MVCRegistrationView *callRegistrationEditor(ProjectSession *session,
                                            const std::shared_ptr<ElementScan> &left,
                                            const std::shared_ptr<ElementScan> &right)
{
    auto *editor =
        dynamic_cast<MVCRegistrationView *>(session->getManager()->getSingletonView(WTypeRegSplit));
    if (!editor) {
        qWarning() << Q_FUNC_INFO << "the registration editor cannot show the scans";
        return nullptr;
    }
    editor->setScanSelection(left, right);
    return editor;
}

} // namespace

// Needs the five widgets to exist already, since it dereferences each of them. The custom policy
// is what makes a widget emit customContextMenuRequested; with the default policy the connections
// below would stay silent.
void MVCImportView::installContextMenus()
{
    // Unique: installing twice must not open every menu twice.
    for (QWidget *w : {static_cast<QWidget *>(lw_scans), static_cast<QWidget *>(tv_cluster),
                       static_cast<QWidget *>(tv_regScans), static_cast<QWidget *>(tv_features),
                       static_cast<QWidget *>(tv_features2)})
        w->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lw_scans, &QWidget::customContextMenuRequested, this,
            &MVCImportView::onContextMenuListViewRequest, Qt::UniqueConnection);
    connect(tv_cluster, &QWidget::customContextMenuRequested, this,
            &MVCImportView::onContextMenuTreeViewRequest, Qt::UniqueConnection);
    connect(tv_regScans, &QWidget::customContextMenuRequested, this,
            &MVCImportView::onContextMenuRequestScans, Qt::UniqueConnection);
    // Both feature tables share one slot, which tells them apart by sender(). It therefore works
    // through these connections and not when called directly.
    connect(tv_features, &QWidget::customContextMenuRequested, this,
            &MVCImportView::onContextMenuRequestFeatures, Qt::UniqueConnection);
    connect(tv_features2, &QWidget::customContextMenuRequested, this,
            &MVCImportView::onContextMenuRequestFeatures, Qt::UniqueConnection);
}

// Prepares the scan's panorama settings and then asks the project manager to show it. The settings
// live on the scan itself, so they must all be in place before requestPanorama(). The scan must
// not be null.
void MVCImportView::openScanPanorama(std::shared_ptr<ElementScan> scan)
{
    ProjectSession *session = getSession();
    if (!session)
        return;
    qDebug() << "Open Scan " << scan->getScanID() << scan->getPanoMaxVisCol()
             << scan->getPanoMaxVisRow();
    scan->setPanoPlanar(true);
    // Both maxima go back to zero, so values left by an earlier panorama of this scan are not
    // carried into the new one. The log line above still shows the old ones.
    scan->setPanoMaxVisCol(0);
    scan->setPanoMaxVisRow(0);
    scan->setPanoLayerTypes(0x100000);
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    // The name of the preselected layer comes from the configuration, with the first known layer
    // name as the default, and is turned into its bit value.
    const quint64 layer = ktdefs::panoLayerFromString(config->getQString(
        QStringLiteral("PanoramaViewLayerPreSelection"), ktdefs::PANO_LAYER_NAMES.value(0)));
    // The base layer 0x100000 stays on in either case. If the preselection is 0x200000 both bits
    // are set, 0x100000 | 0x200000 = 0x300000; another preselection leaves the base layer alone.
    if (layer == 0x200000)
        scan->setPanoLayerTypes(0x300000);
    // The user's setting has the last word on the planar view and replaces the value set above; it
    // counts as true when nothing is configured.
    scan->setPanoPlanar(config->getBool(QStringLiteral("PanoramaOpenPlanar"), true));
    session->getManager()->requestPanorama(scan);
}

// Replaces all rows by one for each scan, in the order given. Row widgets obtained from rows()
// before the call must not be used after it, so callers collect the elements first and pass those.
void MVCImportView::rebuildScanList(const QList<std::shared_ptr<Element>> &scans)
{
    lw_scans->clear();
    // Brackets the inserts as one batch. Each beginUpdate() needs its endUpdate(), so do not
    // return between the two.
    beginUpdate(false);
    // An entry that is not a scan becomes null in the cast, and addScanRow() ignores it.
    for (const std::shared_ptr<Element> &scan : scans)
        addScanRow(std::dynamic_pointer_cast<ElementScan>(scan));
    endUpdate();
}

void MVCImportView::addScanRow(std::shared_ptr<ElementScan> scan)
{
    if (!scan)
        return;
    auto *item = new QListWidgetItem;
    auto *row = new ScanRepresentationWidget(getSession(), this);
    // This link is how the menus and bulk operations get from a row back to its scan; rows without
    // it are skipped there.
    row->scan_ = scan;
    row->updateGUI(scan);
    // Taken after updateGUI(), when the row has its content. The item knows nothing of the widget
    // laid over it, so without this hint the row would not get the widget's height.
    item->setSizeHint(row->sizeHint());
    lw_scans->addItem(item);
    // The item must already be in the list before a widget can be set on it. The list then owns
    // both and deletes them with the row.
    lw_scans->setItemWidget(item, row);
}

void MVCImportView::onContextMenuListViewRequest(const QPoint &pos)
{
    // The whole menu, including its "All scans" part, opens just over a row that has a scan. A
    // click on the empty area does nothing.
    QListWidgetItem *item = lw_scans->itemAt(pos);
    auto *row =
        item ? qobject_cast<ScanRepresentationWidget *>(lw_scans->itemWidget(item)) : nullptr;
    if (!row || !row->scan_)
        return;
    ProjectSession *session = getSession();
    if (!session)
        return;
    // An own reference, because some branches delete the row, and its widget with it, while the
    // scan is still needed.
    const std::shared_ptr<ElementScan> scan = row->scan_;
    const std::shared_ptr<ElementRegistration> reg = session->getRegistrationElement();
    const int status = scan->getRegStatus();
    const bool hasRows = lw_scans->count() > 0;

    QMenu menu(this);
    QMenu *all = menu.addMenu(tr("All scans"));
    QMenu *transform = all->addMenu(tr("Transform Scans"));
    // The numbers are handed unchanged to onTransformPanorama(), so they have to agree with what
    // it accepts. Adding a transform takes just a new pair here; the map below links its action to
    // the code.
    const QList<QPair<QString, int>> transforms = {{tr("Rotate scans +90"), 5},
                                                   {tr("Rotate scans 180"), 6},
                                                   {tr("Rotate scans -90"), 7},
                                                   {tr("Flip scans horizontally"), 8},
                                                   {tr("Flip scans vertically"), 9}};
    QMap<QAction *, int> transformCodes;
    for (const auto &t : transforms)
        transformCodes.insert(transform->addAction(t.first), t.second);
    QAction *enableAll = all->addAction(tr("Enable scans"));
    QAction *disableAll = all->addAction(tr("Disable scans"));
    QAction *removeUnimported = all->addAction(tr("Remove unimported scans"));
    QAction *clearReg = all->addAction(tr("Clear registration all scans"));
    for (QAction *a : {enableAll, disableAll, removeUnimported, clearReg})
        a->setEnabled(hasRows);
    all->addSeparator();
    QAction *removeFeatures = all->addAction(tr("Remove all features"));
    QAction *searchAll = all->addAction(tr("Search features all scans"));
    searchAll->setEnabled(hasRows);
    QAction *exportReg = all->addAction(tr("Export registration"));

    QAction *open = menu.addAction(tr("Open scan"));
    // A scan still waiting for import cannot be opened, nor can one that is not rectilinear.
    open->setEnabled(scan->isRectLinear() && !(status & REGSTATUS_UNIMPORTED));
    QAction *sort = menu.addAction(isSortByName() ? tr("Sort by id") : tr("Sort by name"));
    // Sorting rebuilds the rows from the model's scans. Rows waiting for import may not be in the
    // model and would be lost, so the entry stays grey while there are some.
    sort->setEnabled(countScans(REGSTATUS_UNIMPORTED) == 0 && lw_scans->count() > 1);
    QAction *disable =
        menu.addAction((status & REGSTATUS_DISABLED) ? tr("Enable scan") : tr("Disable scan"));
    QAction *remove = menu.addAction(tr("Remove scan"));
    remove->setEnabled(hasRows);
    menu.addSeparator();
    QAction *colorize = menu.addAction(tr("Colorize scan"));
    // The panoramic camera's colour library does not exist on this system.
    colorize->setEnabled(false);
    menu.addSeparator();
    QAction *savePano = menu.addAction(tr("Save panorama"));

    // Blocks in its own event loop until the user decides, and returns null when the menu is
    // dismissed.
    QAction *chosen = menu.exec(lw_scans->mapToGlobal(pos));
    if (!chosen)
        return;
    MVCModelBase *mdl = session->getModel();
    if (chosen == open) {
        openScanPanorama(scan);
    } else if (chosen == sort) {
        // Flipped first, because everything below asks isSortByName() for the new order.
        setSortByName(!isSortByName());
        TicTocHelper timer(QStringLiteral("FastSort by Name: %1").arg(isSortByName() ? 1 : 0));
        const QList<std::shared_ptr<Element>> scans =
            mdl ? mdl->getElementsOfType(ElementType::Scan) : QList<std::shared_ptr<Element>>();
        const int n = lw_scans->count();
        // QMap keeps its keys sorted, so values() delivers the scans in the wanted order without a
        // separate sort. With B (id 1) and A (id 2), byName gives A, B and byId gives B, A. Names
        // compare as plain text, so "Scan10" comes before "Scan2".
        QMap<QString, std::shared_ptr<Element>> byName;
        QMap<int, std::shared_ptr<Element>> byId;
        for (int i = 0; i < n && i < scans.size(); ++i) {
            auto s = std::dynamic_pointer_cast<ElementScan>(scans.at(i));
            if (!s)
                continue;
            byName.insert(s->getName(), s);
            byId.insert(int(s->getScanID()), s);
        }
        rebuildScanList(isSortByName() ? byName.values() : byId.values());
    } else if (chosen == disable) {
        flipDisabled(mdl, scan);
    } else if (chosen == remove) {
        if (QuestionMessage::question(502, this) != QMessageBox::Yes)
            return;
        // takeItem() detaches the item and leaves it to the caller, hence the delete.
        delete lw_scans->takeItem(lw_scans->row(item));
        removeScan(session, reg, scan);
        // The registration is announced once the scan is gone, so that views showing it can
        // follow.
        announce(mdl, reg);
    } else if (chosen == savePano) {
        session->getManager()->onSavePanorama(scan);
    } else if (transformCodes.contains(chosen)) {
        // The elements are collected before the rebuild because the row widgets do not survive it.
        // Using the same list afterwards keeps the row order.
        QList<std::shared_ptr<Element>> scans;
        for (ScanRepresentationWidget *r : rows())
            if (r->scan_)
                scans << r->scan_;
        session->getManager()->onTransformPanorama(scans, transformCodes.value(chosen));
        rebuildScanList(scans);
    } else if (chosen == enableAll || chosen == disableAll) {
        for (ScanRepresentationWidget *r : rows()) {
            if (!r->scan_)
                continue;
            const int s = r->scan_->getRegStatus();
            // Sets or clears the bit outright instead of toggling it, so rows in mixed states all
            // end up alike.
            r->scan_->setRegStatus(chosen == enableAll ? (s & ~REGSTATUS_DISABLED)
                                                       : (s | REGSTATUS_DISABLED));
            announce(mdl, r->scan_);
        }
    } else if (chosen == removeUnimported) {
        const QList<ScanRepresentationWidget *> list = rows();
        // Works on the list taken beforehand, from the end, because rows may disappear during the
        // loop.
        for (int i = int(list.size()) - 1; i >= 0; --i) {
            const std::shared_ptr<ElementScan> s = list.at(i)->scan_;
            if (s && (s->getRegStatus() & REGSTATUS_UNIMPORTED)) {
                // Rows waiting for import may not be in the model yet.
                if (mdl && mdl->containsElement(s))
                    dropFromModel(mdl, s);
                // The view is told directly, since a scan that is not in the model brings no
                // removal notice through it. The local s keeps the scan alive until here.
                removeElement(s);
            }
        }
    } else if (chosen == clearReg) {
        // Confirmation is needed just when a computed result would be thrown away; otherwise the
        // registration is cleared at once.
        if (isComputed(reg) && QuestionMessage::question(500, this) != QMessageBox::Yes)
            return;
        session->clearRegistration();
    } else if (chosen == removeFeatures) {
        if (!mdl)
            return;
        for (const std::shared_ptr<Element> &s : mdl->getElementsOfType(ElementType::Scan)) {
            // An own copy of the child list, because dropping a feature from the model can change
            // the scan's list while the loop runs.
            const QList<std::shared_ptr<Element>> children = s->getChildList();
            for (int i = int(children.size()) - 1; i >= 0; --i) {
                const int type = children.at(i)->getType();
                // A range test that relies on the order of the ElementType values: whatever lies
                // between the two ends is removed as well. Check this line when a type is inserted
                // there.
                if (type >= ElementType::SphereFeature && type <= ElementType::PlaneFeature)
                    dropFromModel(mdl, children.at(i));
            }
            // Announced once per scan, after its features have gone, and not once per feature.
            announce(mdl, s);
        }
    } else if (chosen == searchAll) {
        QList<std::shared_ptr<ElementFeatureFind>> jobs;
        for (const std::shared_ptr<Element> &child : reg->getChildren(ElementType::Scan, true)) {
            auto s = std::dynamic_pointer_cast<ElementScan>(child);
            // Virtual and disabled scans get no job. They are passed over silently, as this is a
            // request for all scans.
            if (!s || (s->getRegStatus() & (REGSTATUS_VIRTUAL | REGSTATUS_DISABLED)))
                continue;
            if (auto job = featureSearchFor(s))
                jobs << job;
        }
        // The jobs are attached in a second pass, so the registration's children do not change
        // while its scans are being walked. Each job gets its parent before the model hears of it.
        for (const auto &job : std::as_const(jobs)) {
            reg->addChild(job);
            announce(mdl, job);
        }
        // Started once, when all jobs are in place.
        processFeatureSearches(session);
    } else if (chosen == exportReg) {
        exportRegistration();
    }
}

void MVCImportView::onContextMenuTreeViewRequest(const QPoint &pos)
{
    ProjectSession *session = getSession();
    if (!session)
        return;
    // The selection is sorted into scans and clusters, and the menu depends on the mix. Any
    // selected scan brings the scan menu, clusters alone bring the cluster menu, and an empty
    // selection leaves just "New cluster".
    QList<std::shared_ptr<ElementScan>> scans;
    QList<std::shared_ptr<ElementTransform>> clusters;
    std::shared_ptr<Element> current;
    auto *treeModel = qobject_cast<QStandardItemModel *>(tv_cluster->model());
    QItemSelectionModel *selection = tv_cluster->selectionModel();
    if (!treeModel || !selection)
        return;
    const QModelIndexList selected = selection->selectedIndexes();
    for (const QModelIndex &index : selected) {
        const QVariant data = index.data(kElementRole);
        // Items that carry no element, or neither a scan nor a cluster, are left out of the
        // selection.
        if (!data.canConvert<std::shared_ptr<Element>>())
            continue;
        const std::shared_ptr<Element> elem = data.value<std::shared_ptr<Element>>();
        if (!elem)
            continue;
        if (elem->getType() == ElementType::Scan)
            scans << std::dynamic_pointer_cast<ElementScan>(elem);
        else if (elem->getType() == ElementType::Transform)
            clusters << std::dynamic_pointer_cast<ElementTransform>(elem);
        else
            continue;
        // The current item leads just when it is itself selected. A current scan leads no cluster,
        // so the fallback below applies to it too.
        if (index == selection->currentIndex())
            current = elem;
    }
    // Without a selected current item the first selected cluster leads.
    auto currentCluster = std::dynamic_pointer_cast<ElementTransform>(current);
    if (!currentCluster && !clusters.isEmpty())
        currentCluster = clusters.first();

    const std::shared_ptr<ElementRegistration> reg = session->getRegistrationElement();
    QMenu menu(this);
    QAction *newCluster = menu.addAction(tr("New cluster"));
    menu.addSeparator();
    QList<QAction *> useActions;
    QMap<QAction *, QPair<int, bool>> manualActions; // kind (type id), set
    // Entries of the menu that is not built stay null. As chosen is known not to be null by the
    // time it is compared, these pointers cannot match by accident.
    QAction *disableInCluster = nullptr, *enableInCluster = nullptr, *removeCluster = nullptr,
            *saveAll = nullptr, *origin = nullptr, *open = nullptr, *disable = nullptr,
            *remove = nullptr, *colorize = nullptr, *savePano = nullptr;
    if (scans.isEmpty() && !clusters.isEmpty()) {
        QMenu *use = menu.addMenu(tr("Use features"));
        const QStringList names = {tr("Use targets"), tr("Use spheres"), tr("Use points"),
                                   tr("Use geodetics")};
        for (int k = 0; k < names.size(); ++k) {
            QAction *a = use->addAction(names.at(k));
            a->setCheckable(true);
            a->setChecked(currentCluster && useFlag(currentCluster, k));
            // Only the geodetics entry, the last one, can be switched. The first three show the
            // leading cluster's state.
            a->setEnabled(k == 3);
            useActions << a;
        }
        QMenu *manual = menu.addMenu(tr("Set/Clear manually features"));
        manualActions.insert(manual->addAction(tr("Set targets manually")),
                             {ElementType::TargetFeature, true});
        manualActions.insert(manual->addAction(tr("Clear targets manually")),
                             {ElementType::TargetFeature, false});
        manualActions.insert(manual->addAction(tr("Set spheres manually")),
                             {ElementType::SphereFeature, true});
        manualActions.insert(manual->addAction(tr("Clear spheres manually")),
                             {ElementType::SphereFeature, false});
        manualActions.insert(manual->addAction(tr("Set points manually")),
                             {ElementType::PointFeature, true});
        manualActions.insert(manual->addAction(tr("Clear points manually")),
                             {ElementType::PointFeature, false});
        disableInCluster = menu.addAction(tr("Disable scans in cluster"));
        enableInCluster = menu.addAction(tr("Enable scans in cluster"));
        removeCluster = menu.addAction(tr("Remove cluster"));
        menu.addSeparator();
        saveAll = menu.addAction(tr("Save all panorama"));
    } else if (!scans.isEmpty()) {
        const std::shared_ptr<ElementScan> first = scans.first();
        // There can be one origin, and it must be an enabled scan, so the entry appears just for a
        // single selected scan that is not disabled.
        if (scans.size() == 1 && !(first->getRegStatus() & REGSTATUS_DISABLED))
            origin = menu.addAction(tr("Set scan as origin"));
        open = menu.addAction(tr("Open scan"));
        open->setEnabled(first->isRectLinear());
        disable = menu.addAction((first->getRegStatus() & REGSTATUS_DISABLED) ? tr("Enable scan")
                                                                              : tr("Disable scan"));
        remove = menu.addAction(tr("Remove scan"));
        remove->setEnabled(lw_scans->count() > 0);
        menu.addSeparator();
        colorize = menu.addAction(tr("Colorize scan"));
        colorize->setEnabled(false);
        menu.addSeparator();
        savePano = menu.addAction(tr("Save panorama"));
    }

    QAction *chosen = menu.exec(tv_cluster->mapToGlobal(pos));
    if (!chosen)
        return;
    MVCModelBase *mdl = session->getModel();
    if (chosen == newCluster) {
        QStringList names;
        for (const std::shared_ptr<Element> &c : reg->getChildren(ElementType::Transform, true))
            names << c->getName();
        // Takes the first free number: with Empty_1 and Empty_3 present, the new cluster is
        // Empty_2. The loop ends after one attempt even if no cluster comes back, and nothing is
        // created when all 9999 names are taken.
        for (int n = 1; n <= 9999; ++n) {
            const QString name = QStringLiteral("Empty_%1").arg(n);
            if (names.contains(name))
                continue;
            const std::shared_ptr<ElementTransform> cluster = reg->addScanToCluster(name, nullptr);
            if (cluster) {
                const std::shared_ptr<Element> parent = cluster->getParent();
                qDebug() << "MVCImportView::onContextMenuTreeViewRequest"
                         << " New Cluster: " << cluster->getName() << " <- "
                         << (parent ? parent->getName() : QString());
                announce(mdl, cluster, true);
            }
            break;
        }
        treeModel->sort(0, Qt::AscendingOrder);
    } else if (chosen == disableInCluster || chosen == enableInCluster) {
        for (const auto &cluster : std::as_const(clusters)) {
            qDebug() << (chosen == disableInCluster ? "Disable Scans in Cluster "
                                                    : "Enable Scans in Cluster ")
                     << cluster->getName();
            for (const std::shared_ptr<Element> &child :
                 cluster->getChildren(ElementType::Scan, false)) {
                auto s = std::dynamic_pointer_cast<ElementScan>(child);
                if (!s)
                    continue;
                // Disabling also takes the origin role away, as flipDisabled() does. Enabling
                // leaves the role cleared.
                if (chosen == disableInCluster)
                    s->setRegStatus((s->getRegStatus() | REGSTATUS_DISABLED) & ~REGSTATUS_ORIGIN);
                else
                    s->setRegStatus(s->getRegStatus() & ~REGSTATUS_DISABLED);
                announce(mdl, s);
            }
            announce(mdl, cluster);
        }
    } else if (useActions.contains(chosen)) {
        // The position of the action is the feature kind, so the menu names, the log texts and
        // useFlag() must keep the same order.
        const int kind = int(useActions.indexOf(chosen));
        static const char *const logs[] = {
            "Use checkerboards in cluster: ", "Use spheres in cluster: ",
            "Use identical points in cluster: ", "Use geodetics in cluster: "};
        // The leading cluster decides for the whole selection: the new value is the opposite of
        // its own. If it is on and two others are off, all three end up off, not each one toggled.
        const bool value = !(currentCluster && useFlag(currentCluster, kind));
        for (const auto &cluster : std::as_const(clusters)) {
            setUseFlag(cluster, kind, value);
            qDebug() << logs[kind] << cluster->getName() << value;
        }
    } else if (manualActions.contains(chosen)) {
        // Unlike the use flags, this works on the leading cluster alone, even if several are
        // selected.
        if (!currentCluster)
            return;
        const QPair<int, bool> what = manualActions.value(chosen);
        for (const std::shared_ptr<Element> &child :
             currentCluster->getChildren(ElementType::Scan, false)) {
            auto s = std::dynamic_pointer_cast<ElementScan>(child);
            if (!s)
                continue;
            // Bit 0x4 marks a feature as manually set, and the other bits are kept. Setting turns
            // 0x1 into 0x5, clearing turns 0x5 back into 0x1, and repeating either changes
            // nothing.
            for (const std::shared_ptr<ElementFeature> &f : s->getFeatures())
                if (f->getType() == what.first)
                    f->setStatus(what.second ? (f->getStatus() | 0x4) : (f->getStatus() & ~0x4));
            announce(mdl, s);
        }
    } else if (chosen == origin) {
        // A new origin makes a computed registration obsolete, so the user confirms first. After
        // that it is marked unfinished before the origin moves.
        if (isComputed(reg) && QuestionMessage::question(500, this) != QMessageBox::Yes)
            return;
        reg->setFinished(false);
        session->setOrigin(scans.first());
        session->clearFeatures(nullptr);
        announce(mdl, reg);
    } else if (chosen == removeCluster) {
        for (const auto &cluster : std::as_const(clusters)) {
            qDebug() << "Remove Scans in Cluster " << cluster->getName();
            // Asked for each cluster; a No spares that cluster and goes on to the next.
            if (QuestionMessage::question(502, this) != QMessageBox::Yes)
                continue;
            for (const std::shared_ptr<Element> &child :
                 cluster->getChildren(ElementType::Scan, false)) {
                auto s = std::dynamic_pointer_cast<ElementScan>(child);
                if (!s)
                    continue;
                qDebug() << "Remove Scan: " << s->getName();
                removeScan(session, reg, s);
                // Lets the window handle events between scans, as removing a large cluster can
                // take a while.
                QCoreApplication::processEvents();
            }
            qDebug() << "Remove Cluster: " << cluster->getName();
            // The cluster goes after its scans, once nothing in it still has to be looked up
            // through it.
            dropFromModel(mdl, cluster);
            const bool blocked = clusterModel->blockSignals(true);
            // From the last row up, so that a removal does not shift rows still to be tested. Rows
            // are matched by their text, and the top level alone is searched.
            for (int r = clusterModel->rowCount() - 1; r >= 0; --r)
                if (clusterModel->item(r) && clusterModel->item(r)->text() == cluster->getName())
                    clusterModel->removeRow(r);
            // Saving makes the removals lasting. If it fails and there is an index, the user is
            // told through that index's report.
            if (!session->saveRegistration() && session->getVYXx())
                indexsave::tell(*session->getVYXx(), tr("The removal of the cluster's scans"),
                                this);
            clusterModel->blockSignals(blocked);
        }
    } else if (chosen == saveAll) {
        QList<std::shared_ptr<Element>> all;
        for (const auto &cluster : std::as_const(clusters))
            all += cluster->getChildren(ElementType::Scan, false);
        onSaveMultiPanos(all);
    } else if (chosen == open) {
        for (const auto &s : std::as_const(scans))
            openScanPanorama(s);
    } else if (chosen == disable) {
        for (const auto &s : std::as_const(scans))
            flipDisabled(mdl, s);
    } else if (chosen == remove) {
        // One question covers all selected scans.
        if (QuestionMessage::question(502, this) != QMessageBox::Yes)
            return;
        for (const auto &s : std::as_const(scans)) {
            removeScan(session, reg, s);
            announce(mdl, reg);
        }
    } else if (chosen == savePano) {
        for (const auto &s : std::as_const(scans))
            session->getManager()->onSavePanorama(s);
    }
}

// Creates a colourisation job for a scan. With a file given no dialog appears; without one the
// user picks it, starting from the scan's name in the documentation folder, and cancelling creates
// no job.
void MVCImportView::onColorizeScan(std::shared_ptr<ElementScan> selem, QString pfile)
{
    ProjectSession *session = getSession();
    if (!selem || !session)
        return;
    if (pfile.isEmpty()) {
        const std::shared_ptr<KtpFileHandler> ktp = session->getKtpHandler();
        const QString folder = ktp ? ktp->getDocumentationFolder() : QString();
        pfile = QFileDialog::getOpenFileName(
            QApplication::activeWindow(), tr("Open panorama") + " Scan " + selem->getName(),
            folder + "/" + selem->getName() + ".nctri",
            tr("Image files") + " (*.nctri)" + ";; NCTech (*.nctri)");
        if (pfile.isEmpty())
            return;
    }
    // The job is just set up and put into the model here; this method does not start it.
    auto job = std::dynamic_pointer_cast<ElementColorize>(
        ElementFactory::getInstance()->createElement(ElementType::Colorize));
    if (!job)
        return;
    job->setScan(selem);
    job->setCameraFile(pfile);
    job->setName(selem->getName());
    // No preview: the panoramic camera's library is not on this system.
    announce(session->getModel(), job);
}

// Writes a PNG for each scan in the list into a folder the user picks, one after another, named
// after the scan.
void MVCImportView::onSaveMultiPanos(QList<std::shared_ptr<Element>> slist)
{
    ProjectSession *session = getSession();
    if (!session)
        return;
    // PanoTask is a single shared instance, so nothing is begun while it is running. The user gets
    // message 204 instead.
    if (PanoTask::getInstance()->isRunning()) {
        StandardMessages::getInstance()->showMessage(204);
        return;
    }
    const std::shared_ptr<KtpFileHandler> ktp = session->getKtpHandler();
    const QString folder = QFileDialog::getExistingDirectory(
        QApplication::activeWindow(), tr("Save to "),
        ktp ? ktp->getDocumentationFolder() : QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;
    const std::shared_ptr<StandardMessages> messages = StandardMessages::getInstance();
    // Message 237 is the progress dialog. It stays up for the whole loop and must be ended by the
    // finalize() at the bottom.
    messages->showMessage(237, QApplication::activeWindow());
    const int n = int(slist.size());
    // Closing the dialog stops the work between two scans; an image already begun is still
    // finished.
    for (int i = 0; i < n && !messages->getMessageDialog()->wasClosed(); ++i) {
        // Counts from one, so the first of five reads "Save 1 of 5". Entries skipped below count
        // too.
        messages->getMessageDialog()->setProgress(tr("Save %1 of %2").arg(i + 1).arg(n), i + 1, n);
        auto scan = std::dynamic_pointer_cast<ElementScan>(slist.at(i));
        if (!scan)
            continue;
        // Same reset as in openScanPanorama(), but with both layer bits set regardless of the
        // configuration. The scan keeps these settings afterwards.
        scan->setPanoMaxVisRow(0);
        scan->setPanoMaxVisCol(0);
        scan->setPanoLayerTypes(0x300000);
        const cv::Mat image = session->getManager()->generatePano(scan);
        // A scan that yields no image is skipped without stopping the rest.
        if (image.empty())
            continue;
        // A pool for this one image moves the writing off the GUI thread. Waiting for it while
        // handling events keeps the dialog usable, and just one image is held and written at a
        // time.
        QThreadPool pool;
        pool.start(new SaveImgRunnable(folder + "/" + scan->getName() + ".png", image), 1);
        waitHandlingEvents([&pool] { pool.waitForDone(); });
    }
    messages->finalize(237);
}

void MVCImportView::exportRegistration()
{
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    QString file = QFileDialog::getSaveFileName(
        QApplication::activeWindow(), tr("Save registration as"),
        config->getQString(QStringLiteral("KTPPath"), QString()),
        tr("All supported") + " (" + "*.txt " + ")" + ";; TXT (*.txt)");
    if (file.isEmpty())
        return;
    // The test ignores case: "a.TXT" stays as it is, while "a.csv" becomes "a.csv.txt".
    if (!file.toLower().endsWith(QStringLiteral(".txt")))
        file += QStringLiteral(".txt");
    // The folder is remembered before anything is written, so the next dialog starts there even if
    // no model is open.
    config->setQString(QStringLiteral("KTPPath"), QFileInfo(file).absolutePath());
    if (MVCModelBase *m = getSession() ? getSession()->getModel() : nullptr)
        ktdefs::writeScanPositions(file, m->getElementsOfType(ElementType::Scan), 0);
}

// ------------------------------------------------------- registration tables

void MVCImportView::onContextMenuRequestScans(const QPoint &pos)
{
    ProjectSession *session = getSession();
    // A signal from another widget is refused, but a direct call, which has no sender, is
    // accepted.
    if ((sender() && sender() != tv_regScans) || !session)
        return;
    const std::shared_ptr<ElementRegistration> reg = session->getRegistrationElement();
    // Null when the click hits no row. The menu still opens then, with the entries that change or
    // search one scan greyed out.
    auto scan = std::dynamic_pointer_cast<ElementScan>(
        elementAt(tv_regScans, scanTableModel, scanProxyModel, pos));
    if (scan)
        qDebug() << "ContextMenu On Scan: " << scan->getName();
    // Taken when the menu opens; the labels and the origin branch below both rely on this one
    // value, so the action does what its label said.
    const int status = scan ? scan->getRegStatus() : 0;

    QMenu menu(this);
    QAction *left = menu.addAction(tr("Open scan left"));
    QAction *right = menu.addAction(tr("Open scan right"));
    QAction *disable =
        menu.addAction((status & REGSTATUS_DISABLED) ? tr("Enable scan") : tr("Disable scan"));
    disable->setEnabled(bool(scan));
    QAction *origin = menu.addAction((status & REGSTATUS_ORIGIN) ? tr("Remove origin")
                                                                 : tr("Set scan as origin"));
    origin->setEnabled(bool(scan));
    menu.addSeparator();
    QAction *searchOne = menu.addAction(tr("Search features in scan"));
    searchOne->setEnabled(bool(scan));
    menu.addSeparator();
    QAction *searchAll = menu.addAction(tr("Search features"));
    searchAll->setEnabled(!scanTableModel->getElementList().isEmpty());
    QAction *constellation = menu.addAction(tr("Find constellation"));
    QAction *update = menu.addAction(tr("Update registration"));

    QAction *chosen = menu.exec(tv_regScans->mapToGlobal(pos));
    if (!chosen)
        return;
    MVCModelBase *mdl = session->getModel();
    if (chosen == left || chosen == right) {
        // The two open entries stay enabled without a row, so the scan is checked here.
        if (scan)
            callRegistrationEditor(session, chosen == left ? scan : nullptr,
                                   chosen == right ? scan : nullptr);
    } else if (chosen == disable) {
        flipDisabled(mdl, scan);
    } else if (chosen == origin) {
        if (isComputed(reg) && QuestionMessage::question(500, this) != QMessageBox::Yes)
            return;
        reg->setFinished(false);
        // The entry works as a switch: null takes the origin away, the scan under the cursor
        // receives it otherwise.
        session->setOrigin((status & REGSTATUS_ORIGIN) ? nullptr : scan);
        session->clearFeatures(nullptr);
        announce(mdl, reg);
    } else if (chosen == searchOne) {
        // A virtual scan cannot be searched. As the user asked for this very scan, message 369
        // says so instead of skipping it silently.
        if (scan->getRegStatus() & REGSTATUS_VIRTUAL) {
            StandardMessages::getInstance()->showMessage(369);
            return;
        }
        auto job = featureSearchFor(scan);
        if (!job)
            return;
        // The registration's search settings replace those the job was created with, so the search
        // follows what is set for the project.
        job->setSearchTargets(reg->isSearchTargets());
        job->setSearchSpheres(reg->isSearchSpheres());
        job->setSearchPlanes(reg->isSearchPlanes());
        job->setSearchRadii(reg->getSphereRadii());
        reg->addChild(job);
        announce(mdl, job);
        processFeatureSearches(session);
    } else if (chosen == searchAll) {
        // Uses the source model's list, so the order the table is sorted in does not matter.
        for (const std::shared_ptr<Element> &e : scanTableModel->getElementList()) {
            auto s = std::dynamic_pointer_cast<ElementScan>(e);
            if (!s || (s->getRegStatus() & (REGSTATUS_VIRTUAL | REGSTATUS_DISABLED)))
                continue;
            auto job = featureSearchFor(s);
            if (!job)
                continue;
            job->setSearchTargets(reg->isSearchTargets());
            job->setSearchSpheres(reg->isSearchSpheres());
            job->setSearchRadii(reg->getSphereRadii());
            reg->addChild(job);
            announce(mdl, job);
        }
        processFeatureSearches(session);
    } else if (chosen == constellation || chosen == update) {
        if (isComputed(reg) &&
            QuestionMessage::question(500, QApplication::activeWindow()) != QMessageBox::Yes)
            return;
        if (chosen == constellation) {
            // The origin is remembered before it is cleared and is then given back to the same
            // scan. Swapping the order would lose it. Without an origin, both calls pass null.
            const std::shared_ptr<ElementScan> originScan = session->getOriginScan();
            session->setOrigin(nullptr);
            session->setOrigin(originScan);
        }
        // Marked unfinished and announced before the job list runs, with events handled in between
        // so that the change has arrived when processing starts.
        reg->setFinished(false);
        announce(mdl, reg);
        QCoreApplication::processEvents();
        if (MVCJobList *list = jobList(session))
            list->onProcessAll(ElementType::Registration);
    }
}

// Serves both feature tables. The sender selects the table together with its model and proxy,
// which must belong together for the row mapping to hit the right feature.
void MVCImportView::onContextMenuRequestFeatures(const QPoint &pos)
{
    QTableView *table = nullptr;
    ElementTableModel *model = nullptr;
    QSortFilterProxyModel *proxy = nullptr;
    if (sender() == tv_features) {
        table = tv_features;
        model = featureTableModel;
        proxy = featureProxyModel;
    } else if (sender() == tv_features2) {
        table = tv_features2;
        model = featureTableModel2;
        proxy = featureProxyModel2;
    } else {
        // Without one of the two tables as sender there is nothing to look the position up in, so
        // a direct call ends here.
        return;
    }
    ProjectSession *session = getSession();
    if (!session)
        return;
    const std::shared_ptr<ElementRegistration> reg = session->getRegistrationElement();
    auto feature = std::dynamic_pointer_cast<ElementFeature>(elementAt(table, model, proxy, pos));
    if (feature) {
        const std::shared_ptr<Element> parent = feature->getParent();
        qDebug() << "ContextMenu On feature: " << feature->getName();
        qDebug() << "Scan      : " << (parent ? parent->getName() : QString());
        qDebug() << "Status    : " << feature->getStatus();
    }
    // Bit 0x2 means disabled and bit 0x4 manually set; both decide the labels below.
    const int status = feature ? feature->getStatus() : 0;

    QMenu menu(this);
    QAction *disable = menu.addAction((status & 0x2) ? tr("Enable") : tr("Disable"));
    disable->setEnabled(bool(feature));
    QAction *remove = menu.addAction(tr("Remove"));
    remove->setEnabled(bool(feature));
    QAction *left = menu.addAction(tr("Locate left"));
    QAction *right = menu.addAction(tr("Locate right"));
    for (QAction *a : {left, right})
        a->setEnabled(feature && feature->getType() != ElementType::GeodeticPoint);
    QAction *manual = menu.addAction((status & 0x4) ? tr("Clear manually") : tr("Set manually"));
    manual->setEnabled(bool(feature));
    QAction *coordinates = menu.addAction(tr("Add coordinate file"));
    menu.addSeparator();
    QMenu *all = menu.addMenu(tr("All features"));
    // Links each entry to the type it removes, so one branch below serves all five.
    QMap<QAction *, int> removeKinds;
    removeKinds.insert(all->addAction(tr("Remove targets")), ElementType::TargetFeature);
    removeKinds.insert(all->addAction(tr("Remove spheres")), ElementType::SphereFeature);
    removeKinds.insert(all->addAction(tr("Remove points")), ElementType::PointFeature);
    removeKinds.insert(all->addAction(tr("Remove planes")), ElementType::PlaneFeature);
    removeKinds.insert(all->addAction(tr("Remove geodetics")), ElementType::GeodeticPoint);
    QAction *disableGeo = all->addAction(tr("Disable geodetics"));
    QAction *enableGeo = all->addAction(tr("Enable geodetics"));
    all->addSeparator();
    QAction *unique = all->addAction(tr("Unique feature names"));
    // Unique names are offered just for a computed registration.
    unique->setEnabled(isComputed(reg));

    QAction *chosen = menu.exec(table->mapToGlobal(pos));
    if (!chosen)
        return;
    MVCModelBase *mdl = session->getModel();
    if (chosen == left || chosen == right) {
        // The feature is not null here, because both entries are greyed out without one. Its
        // parent may still be something other than a scan.
        auto scan = std::dynamic_pointer_cast<ElementScan>(feature->getParent());
        if (!scan)
            return;
        MVCRegistrationView *editor = callRegistrationEditor(
            session, chosen == left ? scan : nullptr, chosen == right ? scan : nullptr);
        // Picks the viewer on the side the scan was just opened in. Without an editor there is no
        // viewer, and nothing is located.
        MVCPanoViewer2d *viewer =
            editor ? (chosen == left ? editor->mvc2d_leftview : editor->mvc2d_rightview) : nullptr;
        if (viewer)
            viewer->locateElement(feature, 5.0);
    } else if (chosen == remove) {
        dropFromModel(mdl, feature);
    } else if (chosen == disable) {
        // XOR flips this one bit and keeps the rest: 0x4 becomes 0x6, disabled and still manual,
        // and a second use restores 0x4.
        feature->setStatus(feature->getStatus() ^ 0x2);
        announce(mdl, feature);
    } else if (chosen == manual) {
        feature->setStatus(feature->getStatus() ^ 0x4);
    } else if (chosen == coordinates) {
        session->getManager()->importGeodeticPoints(QString());
    } else if (removeKinds.contains(chosen)) {
        if (QuestionMessage::question(505, QApplication::activeWindow()) != QMessageBox::Yes)
            return;
        // All elements of the kind leave the model in one call instead of one by one.
        if (mdl)
            mdl->removeElements(reg->getChildren(removeKinds.value(chosen), true));
    } else if (chosen == disableGeo || chosen == enableGeo) {
        QList<std::shared_ptr<Element>> points = reg->getChildren(ElementType::GeodeticPoint, true);
        for (const std::shared_ptr<Element> &p : std::as_const(points))
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(p))
                f->setStatus(chosen == disableGeo ? (f->getStatus() | 0x2)
                                                  : (f->getStatus() & ~0x2));
        // The points are reported together after the loop, and not at all when there are none.
        if (!points.isEmpty() && mdl)
            mdl->updateElements(points);
    } else if (chosen == unique) {
        if (QuestionMessage::question(500, this) != QMessageBox::Yes)
            return;
        ConstellationTask::makeUniqueFeatures(reg);
        // Announced with children, because it is the features below the registration whose names
        // may have changed.
        announce(mdl, reg, true);
    }
}
