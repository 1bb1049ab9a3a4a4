/*
 * Builds the import dock and takes a scan import from file choice to the saved index. Files picked
 * in the dialog go to onAddFiles, which checks that they share one source type and adds a list row
 * per scan. onStart copies the options into a fresh helper object and hands over the rows, and the
 * helper's finished signal leads to onFinished, which sets the status of the new scans and empties
 * the view. The source type, scansRegistered and idsBeforeImport carry decisions between these
 * steps. Separately, updateElement and removeElement keep the list, the cluster tree and the
 * tables in step with the project.
 */
#include "import/MVCImportView.h"

#include "ImportHelper.h"
#include "LayoutTask.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ScanSourceType.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "import/MVCImportHelper.h"
#include "import/MVCImportViewTableModel.h"
#include "import/ScanRepresentationWidget.h"
#include "matrix/matrixIO.h"
#include "mvc/ElementTableModel.h"
#include "mvc/StandInViews.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "views/MVCRegistrationView.h"
#include "views/QClusterTreeView.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// stopImport compares the number of noted view files with 3, so a name added or taken away here
// needs a change there too.
const QStringList kStandardViews{QStringLiteral("Standard_Top.zyb"),
                                 QStringLiteral("Standard_Front.zyb"),
                                 QStringLiteral("Standard_Left.zyb")};

QSpinBox *spin(QWidget *parent, int min, int max, int value)
{
    auto *box = new QSpinBox(parent);
    // The range comes before the value because a spin box cuts a value to the range in force: with
    // the default range of 0 to 99, a start value of 4000000 would end up as 99.
    box->setRange(min, max);
    box->setValue(value);
    return box;
}

QMetricDoubleSpinBox *metricBox(QWidget *parent, double min, double max, double value)
{
    // Follows the order used in spin: the limits are set first, then the value that has to fit
    // them.
    auto *box = new QMetricDoubleSpinBox(parent);
    box->setDecimals(4);
    box->setMinimum(min);
    box->setMaximum(max);
    box->setValue(value);
    return box;
}

// Picks the reader by file suffix alone, without opening the file. Lowering the case makes
// "Hall.E57" look up "e57". The result can be null when no reader takes the suffix, so callers
// test it.
std::shared_ptr<ScanSource> readerFor(const QString &file)
{
    return ScanReaderPlugInManager::getInstance()->getScanSource(
        QFileInfo(file.toLower()).suffix());
}

} // namespace

MVCImportView::MVCImportView(ProjectSession *session, QWidget *parent)
    : QDockWidget(parent), importHelper(std::make_shared<MVCImportHelper>(session))
{
    // The session has to be set before buildWidgets, which passes it on to the cluster tree.
    setSession(session);
    setViewType(WTypeAdvImporter);
    setWindowTitle(tr("Import"));
    setObjectName(QStringLiteral("MVCImportView"));
    buildWidgets();
    connect(pb_start, &QPushButton::pressed, this, &MVCImportView::onStart);
    connect(pb_addFiles, &QPushButton::pressed, this, &MVCImportView::onAdvanced);
    // Connected after buildWidgets has filled the box: adding the first entry moves the index from
    // -1 to 0, which would otherwise run onAdvanced during construction.
    connect(cb_projectType, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &MVCImportView::onAdvanced);
    connect(importHelper.get(), &MVCImportHelper::finished, this, &MVCImportView::onFinished);
    connect(tv_regScans, &QTableView::doubleClicked, this, &MVCImportView::onDoubleClicked);
    // Edits in the table have to reach the project, but a refresh coming from the project emits
    // dataChanged as well. refreshingTables tells the two apart. The index is mapped to the proxy
    // because onManualChange recognises the table by its proxy model.
    connect(scanTableModel, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &i) {
        if (!refreshingTables)
            onManualChange(scanProxyModel->mapFromSource(i));
    });
    connect(featureTableModel, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &i) {
                if (!refreshingTables)
                    onManualChange(featureProxyModel->mapFromSource(i));
            });
    installContextMenus();
    resetImportGUIValues();
}

MVCImportView::~MVCImportView()
{
    // The helper is held by a shared pointer and may outlive the view. Both ties are cut here,
    // while the members still exist; the QObject destructor would drop the signal connections only
    // after they are gone.
    CStatusAdapter::detach(this, importHelper.get());
    disconnect(importHelper.get(), nullptr, this, nullptr);
    // The rows hold previews in the shared pyramid cache: they go first.
    if (lw_scans)
        lw_scans->clear();
}

// The order of the addTab calls fixes the tab numbers: 0 for the scans, 1 for the cluster tree, 2
// for the registration tables. onViewChange relies on them.
void MVCImportView::buildWidgets()
{
    auto *body = new QWidget(this);
    auto *layout = new QVBoxLayout(body);
    tw_import = new QTabWidget(body);

    auto *scansPage = new QWidget(tw_import);
    auto *scansLayout = new QVBoxLayout(scansPage);
    auto *top = new QHBoxLayout;
    le_output = new QLineEdit(scansPage);
    le_output->setReadOnly(true);
    pb_addFiles = new QPushButton(tr("Add files"), scansPage);
    pb_addFiles->setObjectName(QStringLiteral("pb_addFiles"));
    cb_projectType = new QComboBox(scansPage);
    cb_projectType->setObjectName(QStringLiteral("cb_projectType"));
    // The position of an entry is the project type number. onAdvanced stores the index as the
    // project type, and onAddFiles sets it from the import option of the source, so entries must
    // not be reordered or inserted in between.
    cb_projectType->addItems(
        {tr("Terrestrial"), tr("Mobile mapping"), tr("Airborne"), tr("Velmora"), tr("NavVis")});
    l_numScans = new QLabel(QStringLiteral("0"), scansPage);
    top->addWidget(le_output, 1);
    top->addWidget(cb_projectType);
    top->addWidget(pb_addFiles);
    top->addWidget(l_numScans);
    scansLayout->addLayout(top);
    lw_scans = new QListWidget(scansPage);
    lw_scans->setObjectName(QStringLiteral("lw_scans"));
    scansLayout->addWidget(lw_scans, 1);
    w_advanced = buildOptions();
    // The options grow with the panels of the scan type; they scroll rather
    // than push the dock, and with it the main window, past the screen.
    optionsArea = new QScrollArea(scansPage);
    optionsArea->setWidgetResizable(true);
    optionsArea->setFrameShape(QFrame::NoFrame);
    // setWidget gives the panel to the scroll area, which owns it from here on in place of the
    // view.
    optionsArea->setWidget(w_advanced);
    scansLayout->addWidget(optionsArea);
    auto *bottom = new QHBoxLayout;
    progressBar = new QProgressBar(scansPage);
    progressBar->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
    progressBar->setAlignment(Qt::AlignCenter);
    pb_start = new QPushButton(tr("Start import"), scansPage);
    pb_start->setObjectName(QStringLiteral("pb_start"));
    // Nothing is waiting yet. onAddFiles enables the button once it counts rows that are not
    // imported.
    pb_start->setEnabled(false);
    bottom->addWidget(progressBar, 1);
    bottom->addWidget(pb_start);
    scansLayout->addLayout(bottom);
    tw_import->addTab(scansPage, tr("Scans"));

    auto *clusterPage = new QWidget(tw_import);
    auto *clusterLayout = new QVBoxLayout(clusterPage);
    tv_cluster = new QClusterTreeView(session, clusterPage);
    clusterModel = tv_cluster->getItemModel();
    clusterLayout->addWidget(tv_cluster);
    tw_import->addTab(clusterPage, tr("Cluster"));

    auto *regPage = new QWidget(tw_import);
    auto *regLayout = new QVBoxLayout(regPage);
    // Takes the member pointers by reference and fills them in. The concrete model type matters,
    // since tableModels casts back to it. Sorting acts on the proxy only, so a row number seen in
    // the view has to pass mapToSource before it is used on the element list.
    const auto table = [this, regPage, regLayout](ElementTableModel *&model,
                                                  QSortFilterProxyModel *&proxy) {
        model = new MVCImportViewTableModel(this);
        proxy = new QSortFilterProxyModel(this);
        proxy->setSourceModel(model);
        auto *view = new QTableView(regPage);
        view->setModel(proxy);
        view->setSortingEnabled(true);
        regLayout->addWidget(view);
        return view;
    };
    tv_regScans = table(scanTableModel, scanProxyModel);
    tv_features = table(featureTableModel, featureProxyModel);
    tv_features2 = table(featureTableModel2, featureProxyModel2);
    tw_import->addTab(regPage, tr("Registration"));

    layout->addWidget(tw_import);
    setWidget(body);
}

// Creates the shared options, which stay visible, and five groups for particular kinds of source,
// which showPanels switches. The caller places the returned panel in the scroll area.
QWidget *MVCImportView::buildOptions()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("w_advanced"));
    auto *layout = new QVBoxLayout(panel);

    auto *general = new QGroupBox(tr("Options"), panel);
    auto *form = new QFormLayout(general);
    cb_maxerror = new QComboBox(general);
    // The list holds metres and the label shows millimetres, so 0.005 reads "5 mm". Entries keep
    // the order of the list, which makes the box index an index into MAXERRORS; CUBESIZES below
    // works the same way.
    for (double e : ktdefs::MAXERRORS)
        cb_maxerror->addItem(QStringLiteral("%1 mm").arg(e * 1000));
    cb_cubesize = new QComboBox(general);
    for (double c : ktdefs::CUBESIZES)
        cb_cubesize->addItem(QStringLiteral("%1 m").arg(c));
    sb_scalefac = new QDoubleSpinBox(general);
    // Eight decimals keep factors close to one intact: 0.99996012 stays as typed, while the
    // default of two decimals would round it to 1.00.
    sb_scalefac->setDecimals(8);
    sb_scalefac->setRange(0, 10000000);
    cb_unit = new QComboBox(general);
    // onAddFiles chooses entries of this box by number, 0 for meter and 2 for millimeter, so the
    // order has to stay.
    cb_unit->addItems({tr("Meter"), tr("Centimeter"), tr("Millimeter"), tr("Inch (0.0254 m)"),
                       tr("Ft (0.3048 m)"), tr("Yard (0.9144 m)"), tr("US survey ft")});
    sp_shiftX = metricBox(general, -99999999, 99999999, 0);
    sp_shiftY = metricBox(general, -99999999, 99999999, 0);
    sp_shiftZ = metricBox(general, -99999999, 99999999, 0);
    cb_importCluster = new QCheckBox(tr("Import"), general);
    cb_importCluster->setChecked(true);
    form->addRow(tr("Maximum point error:"), cb_maxerror);
    form->addRow(tr("Block size:"), cb_cubesize);
    form->addRow(tr("Scale factor:"), sb_scalefac);
    form->addRow(tr("Units:"), cb_unit);
    auto *shift = new QHBoxLayout;
    shift->addWidget(sp_shiftX);
    shift->addWidget(sp_shiftY);
    shift->addWidget(sp_shiftZ);
    form->addRow(tr("Shift X/Y/Z:"), shift);
    form->addRow(tr("Cluster:"), cb_importCluster);
    layout->addWidget(general);

    auto *unordered = new QGroupBox(tr("Unordered pointcloud"), panel);
    w_unordered = unordered;
    auto *uform = new QFormLayout(unordered);
    cb_ptx_orderRowCol = new QComboBox(unordered);
    cb_ptx_orderRowCol->addItems({tr("Column / Row"), tr("Row / Column")});
    cb_xyzseparator = new QComboBox(unordered);
    cb_xyzseparator->addItems({tr("Space"), tr("Comma")});
    uform->addRow(tr("PTX-Order:"), cb_ptx_orderRowCol);
    uform->addRow(tr("ASCII-Separator:"), cb_xyzseparator);
    layout->addWidget(unordered);

    auto *ordered = new QGroupBox(tr("Ordered point cloud"), panel);
    w_ordered = ordered;
    auto *oform = new QVBoxLayout(ordered);
    cb_flipscanH = new QCheckBox(tr("Flip left and right of panorama"), ordered);
    cb_flipscanV = new QCheckBox(tr("Flip top and bottom of panorama"), ordered);
    oform->addWidget(cb_flipscanH);
    oform->addWidget(cb_flipscanV);
    layout->addWidget(ordered);

    auto *riegl = new QGroupBox(tr("Riegl"), panel);
    w_riegl = riegl;
    auto *rform = new QFormLayout(riegl);
    cb_rieglPOP = new QCheckBox(tr("Use"), riegl);
    cb_rieglRDBX = new QCheckBox(tr("Use"), riegl);
    rform->addRow(tr("Riegl georeference frame:"), cb_rieglPOP);
    rform->addRow(tr("Filtered RDBX:"), cb_rieglRDBX);
    layout->addWidget(riegl);

    auto *zf = new QGroupBox(tr("ZF"), panel);
    w_zf = zf;
    auto *zform = new QFormLayout(zf);
    sp_zf_minintensity = spin(zf, 0, 100000000, 0);
    sp_zf_maxintensity = spin(zf, 1, 100000000, 4000000);
    sp_zf_mindist = metricBox(zf, 0, 100000, 0);
    sp_zf_maxdist = metricBox(zf, 0, 10000, 100);
    sp_zf_singlenum = spin(zf, 0, 1000, 1);
    sp_zf_singledist = metricBox(zf, 0, 1000, 0.5);
    sp_zf_overload = spin(zf, 1, 1000000000, 4000000);
    zform->addRow(tr("Min intensity:"), sp_zf_minintensity);
    zform->addRow(tr("Max intensity:"), sp_zf_maxintensity);
    zform->addRow(tr("Min range:"), sp_zf_mindist);
    zform->addRow(tr("Max range:"), sp_zf_maxdist);
    zform->addRow(tr("Single num:"), sp_zf_singlenum);
    zform->addRow(tr("Single dist:"), sp_zf_singledist);
    zform->addRow(tr("Overload:"), sp_zf_overload);
    layout->addWidget(zf);

    auto *las = new QGroupBox(tr("LAS"), panel);
    w_las = las;
    auto *lform = new QFormLayout(las);
    // LAS stores intensity and colour as unsigned 16-bit values, hence the upper limit of 65535.
    sp_las_minintensity = spin(las, 0, 65535, 0);
    sp_las_maxintensity = spin(las, 1, 65535, 65535);
    sp_las_mincolor = spin(las, 0, 65535, 0);
    sp_las_maxcolor = spin(las, 0, 65535, 65535);
    cb_las_filterbound = new QCheckBox(tr("Use bound filter"), las);
    lform->addRow(tr("Min intensity:"), sp_las_minintensity);
    lform->addRow(tr("Max intensity:"), sp_las_maxintensity);
    lform->addRow(tr("Min color:"), sp_las_mincolor);
    lform->addRow(tr("Max color:"), sp_las_maxcolor);
    lform->addRow(tr("Filter:"), cb_las_filterbound);
    layout->addWidget(las);

    // The groups start hidden and stay so until showPanels runs for a batch of files.
    // fillProperties also reads the visibility of two of them, so hiding a group does more than
    // change the look.
    for (QWidget *w : {w_unordered, w_ordered, w_riegl, w_zf, w_las})
        w->setVisible(false);
    return panel;
}

// Sets the starting values for the options. For the combo boxes these are positions, not values:
// index 2 of the errors and index 1 of the block sizes, so reordering those lists in ktdefs
// changes the defaults.
void MVCImportView::resetImportGUIValues()
{
    sp_shiftX->setValue(0);
    sp_shiftY->setValue(0);
    sp_shiftZ->setValue(0);
    // The box allows 0 and a new spin box also starts there, so without this line the panel would
    // open with a scale factor of 0.
    sb_scalefac->setValue(1.0);
    cb_maxerror->setCurrentIndex(2);
    cb_ptx_orderRowCol->setCurrentIndex(0);
    cb_xyzseparator->setCurrentIndex(0);
    cb_unit->setCurrentIndex(0);
    cb_cubesize->setCurrentIndex(1);
    cb_flipscanH->setChecked(false);
    cb_flipscanV->setChecked(false);
    cb_rieglPOP->setChecked(false);
    sp_zf_minintensity->setValue(0);
    sp_zf_maxintensity->setValue(4000000);
    sp_zf_mindist->setValue(0);
    sp_zf_maxdist->setValue(100);
    sp_zf_singlenum->setValue(1);
    sp_zf_singledist->setValue(0.5);
    sp_zf_overload->setValue(4000000);
    sp_las_minintensity->setValue(0);
    sp_las_maxintensity->setValue(65535);
}

// viewmode is used directly as the tab number. The tree in tab 1 is expanded on each switch to it,
// which also opens what the user had collapsed.
void MVCImportView::onViewChange(int viewmode)
{
    tw_import->setCurrentIndex(viewmode);
    if (viewmode == 1)
        tv_cluster->expandAll();
}

// Empties the views without removing elements from the project. Setting the source type back to
// SST_NONE matters most: as long as it names a type, onAddFiles refuses files of another one.
void MVCImportView::clearViewBase()
{
    lw_scans->clear();
    tv_cluster->setRegistration(nullptr);
    scanTableModel->setElementList({});
    featureTableModel->setElementList({});
    featureTableModel2->setElementList({});
    l_numScans->setText(QStringLiteral("0"));
    importHelper->scanSourceType = SST_NONE;
}

// Hands the element to each row and notes whether one of them stands for it, then passes it on to
// the cluster tree and the tables. A null element adds no row, and the two later calls return at
// once.
void MVCImportView::updateElement(std::shared_ptr<Element> element)
{
    bool shown = false;
    for (ScanRepresentationWidget *row : rows()) {
        row->updateGUI(element);
        shown = shown || (row->scan_ && std::static_pointer_cast<Element>(row->scan_) == element);
    }
    // A scan of the project that the list does not show yet gets its row:
    // an opened project's scans, a scan added by a task or a transform.
    if (!shown && element && element->getType() == ElementType::Scan)
        addScanRow(std::dynamic_pointer_cast<ElementScan>(element));
    refreshClustersFor(element, false);
    showInTables(element);
}

namespace {

// Looks at the type alone. showInTables needs this apart from isScanFeature to recognise a feature
// that no longer belongs to a scan and whose row has to go.
bool isScanFeatureType(int type)
{
    return type == ElementType::SphereFeature || type == ElementType::TargetFeature ||
           type == ElementType::PointFeature || type == ElementType::PlaneFeature;
}

// A feature found on a scan: what the first feature table lists.
bool isScanFeature(const std::shared_ptr<Element> &element)
{
    if (!isScanFeatureType(element->getType()))
        return false;
    // A feature with no parent, or with one that is not a scan, does not count.
    const std::shared_ptr<Element> parent = element->getParent();
    return parent && parent->getType() == ElementType::Scan;
}

// Starts at the parent, so an element does not descend from itself. For a scan in a cluster in a
// registration, depth 0 compares the cluster and depth 1 the registration. At most 64 ancestors
// are compared; the element itself must not be null.
bool descendsFrom(const std::shared_ptr<Element> &element, const Element *ancestor)
{
    // Bounded: a broken chain that loops must not hang the view.
    std::shared_ptr<Element> up = element->getParent();
    for (int depth = 0; up && depth < 64; ++depth, up = up->getParent())
        if (up.get() == ancestor)
            return true;
    return false;
}

} // namespace

// The order is scans, scan features, geodetic points. showInTables picks the tables by these
// positions.
QList<MVCImportViewTableModel *> MVCImportView::tableModels() const
{
    // Built as such in buildWidgets.
    return {static_cast<MVCImportViewTableModel *>(scanTableModel),
            static_cast<MVCImportViewTableModel *>(featureTableModel),
            static_cast<MVCImportViewTableModel *>(featureTableModel2)};
}

// Sorts an element into the table for its type and ignores other types. Parents bring their
// children along, so rows appear even when only the scan or the registration is announced.
void MVCImportView::showInTables(const std::shared_ptr<Element> &element)
{
    if (!element)
        return;
    const QList<MVCImportViewTableModel *> tables = tableModels();
    MVCImportViewTableModel *scans = tables[0];
    MVCImportViewTableModel *features = tables[1];
    MVCImportViewTableModel *geodetics = tables[2];
    // If addElementRow reports no new row, the existing one is refreshed. The flag is raised
    // around the refresh because its dataChanged would otherwise arrive at onManualChange and send
    // the element back to the model as a user edit.
    const auto follow = [this](MVCImportViewTableModel *table, const std::shared_ptr<Element> &e) {
        if (table->addElementRow(e))
            return;
        refreshingTables = true;
        table->refreshElementRow(e);
        refreshingTables = false;
    };
    const int type = element->getType();
    if (type == ElementType::Scan) {
        follow(scans, element);
        // Features put on a scan that is announced without its children
        // (a finished feature search may do so) are listed with it.
        for (const std::shared_ptr<Element> &child : element->getChildList())
            if (child && isScanFeatureType(child->getType()))
                features->addElementRow(child);
    } else if (isScanFeatureType(type)) {
        // A feature can change its parent between two announcements. Once that parent is not a
        // scan, its row is taken out rather than refreshed.
        if (isScanFeature(element))
            follow(features, element);
        else
            features->removeElementRow(element);
    } else if (type == ElementType::GeodeticPoint) {
        follow(geodetics, element);
    } else if (type == ElementType::Registration) {
        // Points already listed keep their row as it is, since the result of addElementRow is not
        // used here. A changed point is refreshed when it is announced itself.
        for (const std::shared_ptr<Element> &point :
             element->getChildren(ElementType::GeodeticPoint, true))
            geodetics->addElementRow(point);
    }
}

// Tries each table without looking at the element's type. Rows of descendants are found through
// the parent links, so this has to run while the removed element still has its children and they
// still point to it.
void MVCImportView::dropFromTables(const std::shared_ptr<Element> &element)
{
    if (!element)
        return;
    for (MVCImportViewTableModel *table : tableModels()) {
        table->removeElementRow(element);
        if (element->getChildList().isEmpty())
            continue;
        // The rows below a removed scan, cluster or registration leave with it.
        const QList<std::shared_ptr<Element>> listed = table->getElementList();
        // The loop walks a copy of the list, because removeElementRow changes the table's own list
        // meanwhile.
        for (const std::shared_ptr<Element> &e : listed)
            if (descendsFrom(e, element.get()))
                table->removeElementRow(e);
    }
}

// The argument reads as "updates enabled": false holds the tables and true releases them. Holds do
// not nest; after two calls with false, a single endUpdate attaches the proxies again.
void MVCImportView::beginUpdate(bool enabled)
{
    if (enabled) {
        endUpdate();
        return;
    }
    if (tablesHeld)
        return;
    tablesHeld = true;
    // Without their proxies the tables take a batch of rows without
    // re-sorting and relaying the views for every one.
    for (QSortFilterProxyModel *proxy : {scanProxyModel, featureProxyModel, featureProxyModel2})
        proxy->setSourceModel(nullptr);
}

// Attaching the sources makes each proxy build its order anew, once for the whole batch: 500 scans
// added during a hold cost one pass instead of 500. Without a hold the call does nothing, so
// beginUpdate(true) may come at any time.
void MVCImportView::endUpdate()
{
    if (!tablesHeld)
        return;
    tablesHeld = false;
    scanProxyModel->setSourceModel(scanTableModel);
    featureProxyModel->setSourceModel(featureTableModel);
    featureProxyModel2->setSourceModel(featureTableModel2);
}

// For a scan or transform, the rebuild runs when the tree disagrees with the change. A new scan
// gives shows = false and removed = false, which are equal, so it goes on; a scan already shown
// gives true against false and returns. On removal, an element still shown gives true and true and
// goes on. While a rebuild is pending, further changes return early, as it will pick them up.
void MVCImportView::refreshClustersFor(const std::shared_ptr<Element> &element, bool removed)
{
    if (!element || clusterRefreshPending)
        return;
    const int type = element->getType();
    if (type != ElementType::Registration && type != ElementType::Transform &&
        type != ElementType::Scan)
        return;
    // A change that leaves the tree as it is keeps its selection and what
    // the user expanded: only a new, renamed, moved or removed item, or a
    // registration reaching an empty tree, rebuilds it.
    if (type == ElementType::Registration ? tv_cluster->getItemModel()->rowCount() > 0
                                          : tv_cluster->shows(element) != removed)
        return;
    // One rebuild after a burst of changes: opening a project sends every
    // scan in turn.
    clusterRefreshPending = true;
    // A delay of 0 runs the rebuild once control is back in the event loop, so it reads the model
    // as it stands after the burst. Passing this as context drops the call if the view is
    // destroyed first. The flag is cleared before the rebuild so that a change arriving during it
    // can ask for another.
    QTimer::singleShot(0, this, [this] {
        clusterRefreshPending = false;
        MVCModelBase *m = getModel();
        const QList<std::shared_ptr<Element>> found =
            m ? m->getElementsOfType(ElementType::Registration) : QList<std::shared_ptr<Element>>();
        // The tree shows one registration, the first found. With no model or no registration it is
        // given null, as in clearViewBase.
        tv_cluster->setRegistration(
            found.isEmpty() ? nullptr
                            : std::dynamic_pointer_cast<ElementRegistration>(found.first()));
    });
}

void MVCImportView::removeElement(std::shared_ptr<Element> element)
{
    // Counts down because takeItem moves the later rows up: after taking row 1, the old row 2
    // becomes row 1, and a loop counting up would skip it.
    for (int i = lw_scans->count() - 1; i >= 0; --i) {
        auto *row =
            qobject_cast<ScanRepresentationWidget *>(lw_scans->itemWidget(lw_scans->item(i)));
        // takeItem hands the item to the caller, who therefore has to delete it.
        if (row && row->scan_ && std::static_pointer_cast<Element>(row->scan_) == element)
            delete lw_scans->takeItem(i);
    }
    refreshClustersFor(element, true);
    dropFromTables(element);
}

// Items without a scan widget are left out, so a position in this list need not match the row
// number in lw_scans. The pointers belong to the list widget and become invalid once their row is
// removed.
QList<ScanRepresentationWidget *> MVCImportView::rows()
{
    QList<ScanRepresentationWidget *> out;
    for (int i = 0; i < lw_scans->count(); ++i)
        if (auto *row =
                qobject_cast<ScanRepresentationWidget *>(lw_scans->itemWidget(lw_scans->item(i))))
            out << row;
    return out;
}

// One shared bit is enough for a row to count. Scans added as UNIMPORTED | EXTERN are therefore
// found by the mask REGSTATUS_UNIMPORTED just like those with that bit alone.
int MVCImportView::countScans(int statusMask)
{
    int n = 0;
    for (ScanRepresentationWidget *row : rows())
        if (row->scan_ && (row->scan_->getRegStatus() & statusMask))
            ++n;
    return n;
}

// Compares the full name with its case and returns the first match or null. onAddFiles uses it to
// keep names in the list unique.
ScanRepresentationWidget *MVCImportView::findScanWidget(const QString &name)
{
    for (ScanRepresentationWidget *row : rows())
        if (row->scan_ && row->scan_->getName() == name)
            return row;
    return nullptr;
}

// Stores the values in the adapter and shows what the adapter then reports, not the arguments
// directly.
void MVCImportView::setStatus(QString text, float progress, float total)
{
    CStatusAdapter::setStatus(text, progress, total);
    QString t;
    float p = 0, m = 0;
    CStatusAdapter::getStatus(t, p, m);
    // The maximum has to be set before the value, and the value is capped at it, because
    // QProgressBar ignores a value outside its range: 12 of 10 would leave the bar where it was,
    // while the cap shows 10. Fractions are cut off, so 7.9 shows as 7.
    progressBar->setMaximum(int(m));
    progressBar->setValue(int(std::min(p, m)));
    progressBar->setFormat(t.isEmpty() ? QStringLiteral("%p%") : t);
}

void MVCImportView::SetProgressStatus(QString text, float progress, float total)
{
    setStatus(text, progress, total);
}

// Writes into the ImportHelper that onStart has just created, so it must follow that step. Each
// default is put in first and replaced only if its group is visible. A flip box left ticked from
// an E57 batch thus has no effect on a LAS import, where the group is hidden and the value stays
// false.
void MVCImportView::fillProperties()
{
    ScanSourceProperties &p = importHelper->importHelper->properties;
    MVCImportHelper::insertSharedOptions(p, *this);
    p.insert(QStringLiteral("ssp_applyProjectMotion"), true);
    if (w_riegl->isVisible())
        p.insert(QStringLiteral("ssp_applyProjectMotion"), cb_rieglPOP->isChecked());
    p.insert(QStringLiteral("ssp_panoFlipH"), false);
    p.insert(QStringLiteral("ssp_panoFlipV"), false);
    if (w_ordered->isVisible()) {
        p.insert(QStringLiteral("ssp_panoFlipH"), cb_flipscanH->isChecked());
        p.insert(QStringLiteral("ssp_panoFlipV"), cb_flipscanV->isChecked());
    }
}

// Serves as both start and abort, since the same button triggers it: while importer processes
// exist, a press stops them. The result is true for a started import and for a completed stop.
bool MVCImportView::onStart()
{
    if (!importHelper->processes.isEmpty())
        return stopImport();
    std::shared_ptr<KtpFileHandler> ktp = getSession() ? getSession()->getKtpHandler() : nullptr;
    if (!ktp) {
        qWarning() << "MVCImportView::onStart"
                   << "no project is open";
        return false;
    }
    standardViewFiles.clear();
    // The standard views are prepared only for scans that count as registered. Otherwise the list
    // stays empty, which tells stopImport that there is nothing to remove.
    if (scansRegistered) {
        QString folder = ktp->getOrthoFolder();
        // With the prefix option, an output file "site.ktp" turns the first view into
        // "site_Standard_Top.zyb". Folder and name are joined without a separator, so the ortho
        // folder has to end with one.
        if (ConfigFileHandler::getInstance()->getBool(QStringLiteral("Section_NamePrefix"), false))
            folder += QFileInfo(le_output->text()).completeBaseName() + QLatin1Char('_');
        if (folder.contains(QLatin1Char('\\')))
            qDebug() << "MVCImportView::onStart"
                     << "Warning: we have backslashes";
        for (const QString &name : kStandardViews) {
            standardViewFiles << folder + name;
            ktp->addLayoutReference(QFileInfo(standardViewFiles.last()).fileName(),
                                    standardViewFiles.last(), true);
        }
    }
    progressBar->setValue(0);
    // A maximum equal to the minimum of 0 makes the bar show a busy indicator instead of a
    // percentage. If beginImport fails, the maximum goes back to 1 to end that state.
    progressBar->setMaximum(0);
    lw_scans->setEnabled(false);
    scanIndexFiles = ktp->getScanSourcePaths();
    // Notes which scans the index holds now, so that onFinished can tell the imported ones from
    // the old. Clearing comes first, as the ids of an earlier run would otherwise remain when
    // there is no index file yet.
    idsBeforeImport.clear();
    if (!scanIndexFiles.isEmpty()) {
        // The index object lives only in this block and is gone before the helper starts.
        const vyx::VYXx before(scanIndexFiles.first());
        idsBeforeImport = before.getScanIDs();
    }
    // A new object for each run keeps properties of an earlier run from leaking into this one.
    importHelper->importHelper = std::make_shared<ImportHelper>();
    fillProperties();
    importHelper->scanIndexFiles = scanIndexFiles;
    const QList<ScanRepresentationWidget *> list = rows();

    // Merging a VYXX source takes its own path: the call returns the result directly, so the
    // helper is attached just around it and detached right after, and the button never turns into
    // an abort button.
    if (importHelper->scanSourceType == SST_VYXX) {
        pb_addFiles->setEnabled(false);
        pb_start->setEnabled(false);
        w_advanced->setEnabled(false);
        addSlave(importHelper.get());
        const bool ok = importHelper->startImportMergeVYXx(list);
        CStatusAdapter::detach(this, importHelper.get());
        if (ok)
            clearViewBase();
        return ok;
    }
    if (!importHelper->beginImport(list)) {
        // Nothing runs: the view is usable again.
        lw_scans->setEnabled(true);
        progressBar->setMaximum(1);
        return false;
    }
    // The import runs from here on, and the tie made here is cut in onFinished or stopImport. The
    // start button stays enabled under its new label because the next press has to reach the abort
    // branch at the top.
    addSlave(importHelper.get());
    pb_start->setText(tr("Abort"));
    pb_addFiles->setEnabled(false);
    w_advanced->setEnabled(false);
    // Writes the project file with the layout references added above, once the import is known to
    // have begun.
    ktp->saveXMLFile();
    qDebug() << "Import Helper started ... write ktp";
    return true;
}

// Called through the helper's finished signal. Code 0 settles the new scans in the index and
// clears the view, code 2 reports the failure and keeps the rows, and other codes only reset the
// controls.
void MVCImportView::onFinished(int code)
{
    qDebug() << "MVCImportView::onFinished"
             << (code == 0   ? " ... success"
                 : code == 2 ? " ... crashed"
                             : " ... UPS ... unknown code");
    CStatusAdapter::detach(this, importHelper.get());
    pb_start->setText(tr("Start import"));
    pb_addFiles->setEnabled(true);
    lw_scans->setEnabled(true);
    w_advanced->setEnabled(true);
    // A total of 1 ends the busy state that onStart set with a maximum of 0, and the empty text
    // brings back the percentage format.
    setStatus(QString(), 0, 1);
    ProjectSession *session = getSession();
    if (code == 0) {
        std::shared_ptr<vyx::VYXx> index = session ? session->getVYXx() : nullptr;
        // The session's own index is preferred. Without one, the first file noted at the start is
        // opened; if none was noted either, the status update is skipped while the rest of the
        // clean-up still runs.
        if (!index && !scanIndexFiles.isEmpty())
            index = std::make_shared<vyx::VYXx>(scanIndexFiles.first());
        if (index) {
            for (qint64 id : index->getScanIDs()) {
                // The scans that were there before keep their registration.
                if (idsBeforeImport.contains(id))
                    continue;
                // Carries out the answer given in onAddFiles. Scans taken as registered are marked
                // ScanExtern; the others get status 0 and an empty matrix in place of a motion.
                if (scansRegistered) {
                    index->setScanStatus(id, vyx::VYXxBase::ScanExtern);
                } else {
                    index->setScanStatus(id, 0);
                    index->setScanMotion(id, cv::Mat());
                }
            }
            // The missing names are collected, logged and shown before repair changes the index.
            // The log lies beside the index under the same name, so "site.vyxx" gives "site.log".
            const QStringList missing = index->getMissingScanFiles(true);
            if (!missing.isEmpty()) {
                QString text = QStringLiteral("# Missing scan names\n\n");
                for (const QString &name : missing)
                    text += name + QLatin1Char('\n');
                ktdefs::writeFileByteArray(
                    ktdefs::changeSuffix(index->getPath(), QStringLiteral("log")), text.toLatin1());
                qDebug() << "Into Error File: " << missing;
                QVector<QVariant> args{missing};
                StandardMessages::getInstance()->showMessage(225, QApplication::activeWindow(),
                                                             args);
                index->repair();
            }
            // Saving comes after both the status loop and the repair, so one save covers them.
            indexsave::saveOrTell(*index, tr("The registration state of the imported scans"), this);
        }
        const QList<ScanRepresentationWidget *> list = rows();
        // Only input files with this generated suffix are deleted; the files the user chose stay.
        // This has to happen before clearViewBase, which deletes the rows and their paths with
        // them.
        for (ScanRepresentationWidget *row : list)
            if (row->inputFile.endsWith(QLatin1String("_generatedByMireveld.fws")))
                QFile::remove(row->inputFile);
        const std::shared_ptr<KtpFileHandler> ktp = session ? session->getKtpHandler() : nullptr;
        const QString project = ktp ? ktp->getFilePath() : QString();
        // 3 stands for scans that still need registration. For registered scans the code is 0 if
        // each row is marked unimported, and 5 if the list holds other rows as well: 4 marked of 4
        // rows give 0, 4 of 6 give 5. The count must precede clearViewBase, after which it would
        // be 0.
        int doneCode = 3;
        if (scansRegistered)
            doneCode = countScans(REGSTATUS_UNIMPORTED) == list.size() ? 0 : 5;
        // The rows' scans are in the project now; the list starts afresh.
        clearViewBase();
        emit importDone(doneCode, project);
    } else if (code == 2) {
        qDebug() << "MVCImportView::onFinished"
                 << " ... crash";
        // With names at hand the message lists the scans concerned, otherwise a general one is
        // shown.
        const QStringList failed = importHelper->getFailedScanNames();
        if (failed.isEmpty()) {
            StandardMessages::getInstance()->showMessage(211, QApplication::activeWindow());
        } else {
            QVector<QVariant> args{failed};
            StandardMessages::getInstance()->showMessage(225, QApplication::activeWindow(), args);
        }
        // Resets the controls and stops what may still be running. The rows stay, so the user can
        // start again without adding the files anew.
        stopImport();
    }
}

// Reached by the abort press in onStart and after a crash in onFinished. It leaves the list in
// place and enables the start button only if rows are still waiting.
bool MVCImportView::stopImport()
{
    // Disabled before the helper is stopped, so a second press cannot start this again meanwhile.
    pb_start->setEnabled(false);
    // Returns with the importer processes killed and gone.
    importHelper->stopImport();
    CStatusAdapter::detach(this, importHelper.get());
    setStatus(QString(), 0, 1);
    pb_start->setText(tr("Start import"));
    pb_addFiles->setEnabled(true);
    w_advanced->setEnabled(true);
    lw_scans->setEnabled(true);
    pb_start->setEnabled(countScans(REGSTATUS_UNIMPORTED) > 0);
    // Three entries mean that this run was started with registered scans and noted its standard
    // views. Their files go, as the import they belong to did not complete.
    if (standardViewFiles.size() == 3)
        for (const QString &file : qAsConst(standardViewFiles))
            ZybFileHandler::removeZybFile(file, true);
    return true;
}

// Reads originAvailable from the helper, so that has to be set first. PTX shows the unordered
// group in either case. E57 shows the ordered group with an origin and the unordered one without;
// LAS without an origin shows both the LAS and the unordered group.
void MVCImportView::showPanels(int sourceType)
{
    const bool origin = importHelper->originAvailable;
    w_unordered->setVisible(sourceType == SST_PTX || !origin);
    w_ordered->setVisible(sourceType == SST_E57 && origin);
    w_zf->setVisible(sourceType == SST_ZF);
    w_las->setVisible(sourceType == SST_LAS);
    w_riegl->setVisible(sourceType == SST_RIEGL || sourceType == SST_VYXX);
}

// The checks up to the comparison of the files' types return without touching the helper, so a
// refused batch leaves the waiting rows and their type as they were. Later steps store the new
// type, ask about registration and build the rows.
void MVCImportView::onAddFiles(QStringList files)
{
    if (files.isEmpty())
        return;
    if (MVCImportHelper::isOnNetworkDrive(files.first())) {
        StandardMessages::getInstance()->showMessage(8192, QApplication::activeWindow());
        if (StandardMessages::getInstance()->finalize(8192) != QMessageBox::Yes)
            return;
    }
    for (const QString &f : qAsConst(files))
        if (f.contains(QLatin1Char('\\')))
            qDebug() << "MVCImportView::onAddFiles"
                     << "Warning: we have backslashes";
    // The first file decides the type for the whole batch; the others are compared with it below.
    std::shared_ptr<ScanSource> source = readerFor(files.first());
    if (!source) {
        StandardMessages::getInstance()->showMessage(203, QApplication::activeWindow());
        return;
    }
    const int type = source->getType();
    // One import handles one source type. SST_NONE means that no type is fixed yet; it comes back
    // through clearViewBase.
    if (importHelper->scanSourceType != SST_NONE && importHelper->scanSourceType != type) {
        qDebug() << "A: " << importHelper->scanSourceType
                 << ScanSource::getTypeName(importHelper->scanSourceType);
        StandardMessagesHelper message(705);
        return;
    }
    if (type == 12) {
        // Scans already in the open project's index turn away the whole batch, not just the scans
        // concerned. Without an open index there is nothing to compare.
        if (std::shared_ptr<vyx::VYXx> index = getSession() ? getSession()->getVYXx() : nullptr) {
            const QStringList doubles = index->getDuplicateScans(files.first());
            if (!doubles.isEmpty()) {
                qDebug() << " ... double files";
                QString names;
                for (const QString &n : doubles)
                    names += QStringLiteral("<br>%1").arg(n);
                StandardMessages::getInstance()->showMessage(248, QApplication::activeWindow(),
                                                             {names});
                return;
            }
        }
    }
    for (int i = 1; i < files.size(); ++i) {
        std::shared_ptr<ScanSource> other = readerFor(files[i]);
        // A file without a reader is not treated as a conflict. The suffix filter further down
        // drops it, since it cannot have the suffix of the first file.
        if (other && other->getType() != type) {
            qDebug() << "B: " << type << ScanSource::getTypeName(type);
            StandardMessagesHelper message(705);
            return;
        }
    }
    // Kept so that a failed setup can put the helper back to its state before this batch.
    const bool wasOrigin = importHelper->originAvailable;
    const int wasType = importHelper->scanSourceType;
    importHelper->originAvailable = source->isOriginBased(-1);
    importHelper->scanSourceType = type;
    pb_addFiles->setEnabled(false);
    pb_start->setEnabled(false);
    // Remembered so that the file dialog in onAdvanced opens in the same folder next time.
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("ScanSourcePath"),
                                                 QFileInfo(files.first()).absolutePath());

    // Scans count as registered unless the user says no, and the question is asked only for
    // sources with an origin. The answer goes into the status of each new row and, through
    // scansRegistered, into onStart and onFinished.
    int status = REGSTATUS_UNIMPORTED | REGSTATUS_EXTERN;
    scansRegistered = true;
    if (importHelper->originAvailable &&
        QuestionMessage::question(504, this, QMessageBox::Yes | QMessageBox::No) ==
            QMessageBox::No) {
        status = REGSTATUS_UNIMPORTED;
        scansRegistered = false;
    }
    // The pattern uses the lower-case suffix of the first file, so "Hall.E57" gives "*.e57". The
    // list may be shorter afterwards, which is why the code below tests it again before using its
    // first entry.
    files = ktdefs::filterBySuffix(
        files, {QStringLiteral("*.") + QFileInfo(files.first()).suffix().toLower()});
    StatusSlaveHelper slave(this, importHelper);
    // Each batch sets the unit again, so a unit chosen earlier by hand does not carry over.
    cb_unit->setCurrentIndex(type == 13 ? 2 : 0);
    if (!files.isEmpty()) {
        cb_projectType->setEnabled(true);
        w_advanced->setEnabled(true);
        pb_addFiles->setEnabled(true);
        const QString first = files.first();
        if (!importHelper->setUpScans(files)) {
            const int code = first.endsWith(QLatin1String(".lsproj")) ? 208
                             : first.endsWith(QLatin1String(".fws"))  ? 209
                             : first.endsWith(QLatin1String(".vyxx")) ? 242
                                                                      : 203;
            StandardMessages::getInstance()->showMessage(code, QApplication::activeWindow());
            // Nothing was added: the rows already waiting keep their type.
            if (countScans(REGSTATUS_UNIMPORTED) == 0) {
                importHelper->scanSourceType = wasType;
                importHelper->originAvailable = wasOrigin;
            }
            // The scan source is given back on this way out too, as it is after the rows are
            // built.
            LayoutTask::getInstance()->releaseScanSource();
            return;
        }
        // The source may be null. Rows are still made then, with 0 rows and columns and with the
        // origin flag of the whole batch.
        std::shared_ptr<ScanSource> fetched = LayoutTask::getInstance()->getScanSource();
        if (fetched) {
            qDebug() << " Number of scans: " << fetched->getScanCount();
            const MireveldApplication *app = MireveldApplication::instance();
            // In edition 2, option 4, the NavVis entry, is replaced by 0, Terrestrial, before it
            // reaches the combo box.
            if (app && app->edition == 2 && fetched->getImportOption() == 4)
                fetched->setImportOption(0);
            // If this changes the index, onAdvanced runs right here: it applies the presets of the
            // type and saves it in the project file. An unchanged index emits nothing.
            cb_projectType->setCurrentIndex(fetched->getImportOption());
        }
        QList<qint64> ids;
        if (fetched)
            fetched->getScanIDs(ids);
        for (auto it = importHelper->scanNameToIndex.cbegin();
             it != importHelper->scanNameToIndex.cend(); ++it) {
            QString name = it.key();
            // The index numbers a scan within the batch. The same number finds its id, its file
            // and its position inside that file.
            const qint64 index = it.value();
            if (findScanWidget(name)) {
                // Declining skips this one scan; the rest of the batch goes on.
                if (QuestionMessage::question(507, this, QMessageBox::Yes | QMessageBox::No,
                                              {name}) != QMessageBox::Yes)
                    continue;
                const QString own = name;
                // Tries suffixes until a name is free. With "Hall" and "Hall_1" in the list, k = 1
                // gives "Hall_1", which is taken, and k = 2 gives "Hall_2". Building each try from
                // the first name avoids "Hall_1_2".
                for (int k = 1; findScanWidget(name); ++k)
                    name = QStringLiteral("%1_%2").arg(own).arg(k);
            }
            int rowsCount = 0, colsCount = 0;
            if (fetched && index < ids.size())
                fetched->getRowsCols(ids[int(index)], rowsCount, colsCount);
            auto *item = new QListWidgetItem;
            auto *row = new ScanRepresentationWidget(getSession(), this);
            row->scan_ = std::dynamic_pointer_cast<ElementScan>(
                ElementFactory::getInstance()->createElement(ElementType::Scan));
            // Neither object is in the list yet, so both have to be deleted here; the row would
            // otherwise stay behind as a child of the view.
            if (!row->scan_) {
                delete item;
                delete row;
                continue;
            }
            row->scan_->setName(name);
            row->inputFile = importHelper->scanIndexToFile.value(index);
            row->scan_->setInputFiles({row->inputFile});
            row->sourceScanIndex = importHelper->scanIndexInFile.value(index);
            row->scanSourceType = type;
            row->scan_->setRowCount(rowsCount);
            row->scan_->setColCount(colsCount);
            row->scan_->setRegStatus(status);
            // The scan's own answer is used when its id is known, since scans of one source may
            // differ.
            row->scan_->setRectLinear(fetched && index < ids.size()
                                          ? fetched->isOriginBased(ids[int(index)])
                                          : importHelper->originAvailable);
            // The row is filled before its size is read, because the list takes the row height
            // from the item's hint and not from the widget.
            row->updateGUI(row->scan_);
            item->setSizeHint(row->sizeHint());
            // The item has to be in the list before setItemWidget can attach the row to it. The
            // list then owns both.
            lw_scans->addItem(item);
            lw_scans->setItemWidget(item, row);
        }
        showPanels(type);
        LayoutTask::getInstance()->releaseScanSource();
        w_advanced->adjustSize();
        // The area offers the room the shown panels ask for, up to its bound.
        optionsArea->updateGeometry();
    }
    // Counts the rows still waiting from earlier batches too: 2 new scans after 3 others show 5.
    // With no rows waiting the start button is disabled.
    const int waiting = countScans(REGSTATUS_UNIMPORTED);
    l_numScans->setText(QString::number(waiting));
    pb_start->setEnabled(waiting != 0);
}

// One slot for two widgets, told apart by sender(). It therefore depends on being reached through
// a signal; a call from outside any signal matches neither branch.
void MVCImportView::onAdvanced()
{
    QObject *from = sender();
    if (from == pb_addFiles) {
        QFileDialog dialog(nullptr, QString(), QString(), QString());
        // The flags are passed along because setParent without them would clear the window flag
        // and embed the dialog in the list instead of opening it as a window.
        dialog.setParent(lw_scans, dialog.windowFlags());
        dialog.setDirectory(ConfigFileHandler::getInstance()->getQString(
            QStringLiteral("ScanSourcePath"), QString()));
        dialog.setNameFilter(ScanReaderPlugInManager::getInstance()->getPluginFilter());
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setViewMode(QFileDialog::Detail);
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.setModal(true);
        if (dialog.exec() == QDialog::Accepted)
            onAddFiles(dialog.selectedFiles());
        else
            qDebug() << "QFileDialog ... abort";
    } else if (from == cb_projectType) {
        const int t = cb_projectType->currentIndex();
        // If the presets are not applied, the type is not stored either. Without an open project
        // the presets still take effect in the view.
        if (!MVCImportHelper::applyProjectTypePresets(*this, t))
            return;
        if (std::shared_ptr<KtpFileHandler> ktp =
                getSession() ? getSession()->getKtpHandler() : nullptr) {
            ktp->setProjectType(t);
            qDebug() << "To Project Type: "
                     << KtpFileHandler::projectTypeToString(ktp->getProjectType());
            ktp->saveXMLFile();
        }
    }
}

void MVCImportView::onDoubleClicked(QModelIndex index)
{
    // Reacts only to column 3 of the scan table; double clicks elsewhere are ignored.
    if (index.model() != scanProxyModel || index.column() != 3)
        return;
    // The table may be sorted, so the row shown first can be row 7 of the source. Indexing the
    // element list with the proxy row would pick another scan.
    const QModelIndex source = scanProxyModel->mapToSource(index);
    auto scan = std::dynamic_pointer_cast<ElementScan>(
        scanTableModel->getElementList().value(source.row()));
    if (!getSession())
        return;
    auto *view = dynamic_cast<MVCRegistrationView *>(
        getSession()->getManager()->getSingletonView(WTypeRegSplit));
    // The slot is found by name at run time, so its name and argument types have to match as
    // spelled here. A mismatch gives a warning and no selection, not a build error.
    if (scan && view)
        QMetaObject::invokeMethod(view, "setScanSelection",
                                  Q_ARG(std::shared_ptr<ElementScan>, scan),
                                  Q_ARG(std::shared_ptr<ElementScan>, nullptr));
}

// Expects an index of a proxy model, as the lambdas in the constructor supply, and uses its model
// to find the table. An index of another model is ignored.
void MVCImportView::onManualChange(QModelIndex index)
{
    MVCModelBase *model = getSession() ? getSession()->getModel() : nullptr;
    const auto announce = [model](ElementTableModel *table, QSortFilterProxyModel *proxy,
                                  const QModelIndex &i, const char *what) {
        // An index that maps to no source row has row -1, for which value returns a null element,
        // and nothing is announced. Without a model the change is only logged.
        const std::shared_ptr<Element> e =
            table->getElementList().value(proxy->mapToSource(i).row());
        if (!e)
            return;
        if (model)
            model->addElement(e, false);
        qDebug() << what << e->getName();
    };
    if (index.model() == featureProxyModel)
        announce(featureTableModel, featureProxyModel, index,
                 "Manual change on FeatureProxyModel ");
    else if (index.model() == scanProxyModel)
        announce(scanTableModel, scanProxyModel, index, "Manual change on ScanProxyModel ");
}
