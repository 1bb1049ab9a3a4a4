/*
 * Collects reference and point cloud coordinates in two editable tables and turns them into the
 * point lists of an ElementTransform. Points arrive from a file or the project and pass through
 * setTablePoints into item models, which the views show through sorting proxies, so a view row has
 * to be mapped before it addresses a model. Cells hold lengths as displayed in the unit unit_,
 * while code outside the tables works in metres; formatLength and cellMetres convert between the
 * two, and updateMetric rewrites the cells when the unit changes. The motion kept in element_
 * decides whether the transformation can be applied, and changing the points by the context menu
 * or choosing another type discards it.
 */
#include "dialogs/TransformCalculator.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixhelp.h"
#include "mvc/standardViews.h"
#include "project/InitMireveld.h"
#include "project/ProjectSession.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/exchangeFiles.h"
#include "widgets/CoordFileImportDialog.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMetricLabel.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// The caller owns the item until it is inserted into a model, which then takes it over.
QStandardItem *cell(const QString &text, bool editable = true)
{
    auto *item = new QStandardItem(text);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    item->setEditable(editable);
    return item;
}

// Grows vertically. tableBox puts one above and one below the arrow buttons to keep them centred;
// the layout takes ownership.
QSpacerItem *spacer()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

} // namespace

// The order matters: session, form, models, element, unit, connections and finally the first
// import. Each step uses what an earlier one has set up, for example the import needs the models
// and the unit.
TransformCalculator::TransformCalculator(ProjectSession *session, QWidget *parent) : QWidget(parent)
{
    // Comes first because newElement and onImportPoint3D read the session through getSession.
    setSession(session);
    buildForm();
    setViewType(WTypeTransform);
    tw_refxyz->setSortingEnabled(true);
    tw_scanxyz->setSortingEnabled(true);
    tw_delta->setSortingEnabled(true);
    cb_Helmert->hide();

    delegate_ = new DoublePrecTableItemDelegate(4, this);
    delegate_->setEditable(true);
    // Columns 1 to 3 hold the coordinates. Column 0 is the name and keeps the default delegate, so
    // it can be edited as free text.
    for (int c = 1; c <= 3; ++c) {
        tw_refxyz->setItemDelegateForColumn(c, delegate_);
        tw_scanxyz->setItemDelegateForColumn(c, delegate_);
    }
    // Sorting a view reorders its proxy and leaves the source model alone. Code that walks the
    // source model therefore sees the points in their own order, whatever the user has sorted by.
    auto makeModel = [this](const char *name, QTableView *table, QSortFilterProxyModel **proxy) {
        auto *model = new QStandardItemModel(this);
        model->setObjectName(QString::fromLatin1(name));
        *proxy = new QSortFilterProxyModel(this);
        (*proxy)->setSourceModel(model);
        // Gives the view a new selection model, so the selectionChanged connections further down
        // have to be made after this.
        table->setModel(*proxy);
        return model;
    };
    refModel_ = makeModel("Ref Model", tw_refxyz, &refProxy_);
    scanModel_ = makeModel("Scan Model", tw_scanxyz, &scanProxy_);
    deltaModel_ = makeModel("Delta Model", tw_delta, &deltaProxy_);

    // Has to precede the connections, because slots such as onGui use element_ without testing it.
    newElement();
    l_newProject->hide();
    // Selects "3D" before onGui is connected, so the slot doesn't run here. The hidden label and
    // the hidden Helmert box already match this type.
    cb_transformationType->setCurrentIndex(1);

    connect(ConfigFileHandler::getInstance().get(), &ConfigFileHandler::propertyChange, this,
            &TransformCalculator::updateMetric);
    // Called by hand once, since no change has been signalled yet: it sets unit_ and the column
    // headers that the first import relies on.
    updateMetric(QStringLiteral("GlobalUnit"));

    connect(pb_refxyz, &QPushButton::pressed, this, &TransformCalculator::onImportReference);
    connect(pb_updatepoints, &QPushButton::pressed, this, &TransformCalculator::onImportPoint3D);
    connect(pb_find, &QPushButton::pressed, this, &TransformCalculator::onFindConstellation);
    connect(pb_calc, &QPushButton::pressed, this, &TransformCalculator::onCalculate);
    // These buttons share one slot, which finds out by sender() what to do.
    for (QPushButton *button : {pb_clear, pb_ref_up, pb_ref_do, pb_hp_up, pb_hp_do})
        connect(button, &QPushButton::pressed, this, &TransformCalculator::onGui);
    connect(pb_align, &QPushButton::pressed, this, &TransformCalculator::onApply);
    connect(cb_transformationType, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &TransformCalculator::onGui);
    connect(tw_refxyz->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TransformCalculator::onSelChanged);
    connect(tw_scanxyz->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TransformCalculator::onSelChanged);
    for (QTableView *table : {tw_refxyz, tw_scanxyz}) {
        table->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(table, &QWidget::customContextMenuRequested, this,
                &TransformCalculator::onContextMenuRequest);
    }
    // Lets eventFilter replace the table's own copy command, which would take the current cell
    // instead of the selected rows.
    tw_scanxyz->installEventFilter(this);
    // Fills the point cloud table at once from the project, as if the import button had been
    // pressed.
    onImportPoint3D();
}

// Gives up this window's share of the element; it lives on if someone else still holds it.
TransformCalculator::~TransformCalculator()
{
    element_.reset();
}

// Creates the widgets and their layout but connects nothing. Buttons that need points, a selection
// or a result start disabled and are released by enableSearch, onSelChanged and onGui.
void TransformCalculator::buildForm()
{
    setObjectName(QStringLiteral("TransformCalculatorForm"));
    setWindowTitle(tr("Transform Calculator"));
    resize(961, 784);
    auto *top = new QVBoxLayout(this);
    auto *grid = new QGridLayout;
    top->addLayout(grid);

    // Stores the created widgets through the pointers it is given. up and down belong together:
    // pass both, or null for both to get a table without arrow buttons, as the residuals do.
    auto tableBox = [this](const QString &title, const char *name, QTableView **table,
                           QPushButton **up, QPushButton **down) {
        auto *box = new QGroupBox(title, this);
        box->setObjectName(QString::fromLatin1(name));
        auto *row = new QHBoxLayout(box);
        *table = new QTableView(box);
        (*table)->setStyleSheet(
            QStringLiteral("QHeaderView { font-size: 8pt; }\nQTableWidget { font-size: 8pt; }"));
        (*table)->setSelectionBehavior(QAbstractItemView::SelectRows);
        (*table)->horizontalHeader()->setStretchLastSection(true);
        (*table)->horizontalHeader()->setHighlightSections(true);
        (*table)->horizontalHeader()->setSortIndicatorShown(true);
        (*table)->verticalHeader()->setCascadingSectionResizes(true);
        (*table)->verticalHeader()->setMinimumSectionSize(20);
        row->addWidget(*table);
        if (up) {
            auto *arrows = new QVBoxLayout;
            arrows->addItem(spacer());
            *up = new QPushButton(QStringLiteral("\u2191"), box);
            *down = new QPushButton(QStringLiteral("\u2193"), box);
            for (QPushButton *b : {*up, *down}) {
                b->setMaximumWidth(25);
                // Stays disabled until onSelChanged reports a selected row.
                b->setEnabled(false);
                arrows->addWidget(b);
            }
            arrows->addItem(spacer());
            row->addLayout(arrows);
        }
        return box;
    };
    groupBox = tableBox(tr("Reference system"), "groupBox", &tw_refxyz, &pb_ref_up, &pb_ref_do);
    groupBox_2 = tableBox(tr("Pointcloud system"), "groupBox_2", &tw_scanxyz, &pb_hp_up, &pb_hp_do);
    groupBox_5 = tableBox(tr("Residuals"), "groupBox_5", &tw_delta, nullptr, nullptr);
    tw_refxyz->setObjectName(QStringLiteral("tw_refxyz"));
    tw_scanxyz->setObjectName(QStringLiteral("tw_scanxyz"));
    tw_delta->setObjectName(QStringLiteral("tw_delta"));
    // Residuals are results, so this table can't be edited, unlike the two point tables.
    tw_delta->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->addWidget(groupBox, 0, 0);
    grid->addWidget(groupBox_2, 0, 1);
    grid->addWidget(groupBox_5, 0, 2);

    pb_refxyz = new QPushButton(tr("Add file"), this);
    pb_updatepoints = new QPushButton(tr("Import from project"), this);
    pb_clear = new QPushButton(tr("Clear"), this);
    grid->addWidget(pb_refxyz, 2, 0);
    grid->addWidget(pb_updatepoints, 2, 1);
    grid->addWidget(pb_clear, 2, 2);
    auto *checks = new QHBoxLayout;
    cb_3dpoints = new QCheckBox(tr("3D Points"), this);
    cb_spheres = new QCheckBox(tr("Spheres"), this);
    cb_targets = new QCheckBox(tr("Targets"), this);
    cb_points = new QCheckBox(tr("Points"), this);
    // Ticked from the start, so that the import at the end of the constructor takes in the four
    // kinds.
    for (QCheckBox *box : {cb_3dpoints, cb_spheres, cb_targets, cb_points}) {
        box->setChecked(true);
        checks->addWidget(box);
    }
    grid->addLayout(checks, 3, 1);

    // Parameters.
    gb_transform = new QGroupBox(tr("Transformation parameter"), this);
    auto *params = new QGridLayout(gb_transform);
    label_2 = new QLabel(tr("Value"), gb_transform);
    label_3 = new QLabel(tr("Sigma (gravity center)"), gb_transform);
    params->addWidget(label_2, 0, 1);
    params->addWidget(label_3, 0, 2);
    // Decimals are set before the limits, because a spin box rounds its limits to the current
    // precision.
    auto metricBox = [this](int decimals, double min, double max) {
        auto *box = new QMetricDoubleSpinBox(gb_transform);
        box->setDecimals(decimals);
        box->setMinimum(min);
        box->setMaximum(max);
        return box;
    };
    auto plainBox = [this](int decimals, double min, double max) {
        auto *box = new QDoubleSpinBox(gb_transform);
        box->setDecimals(decimals);
        box->setRange(min, max);
        return box;
    };
    sp_X = metricBox(4, -99999999, 99999999);
    sp_Y = metricBox(4, -99999999, 99999999);
    sp_Z = metricBox(4, -99999999, 99999999);
    sp_sX = metricBox(4, 0, 999999);
    sp_sY = metricBox(4, 0, 99999);
    sp_sZ = metricBox(4, 0, 99999);
    sp_omega = plainBox(4, -360, 360);
    sp_phi = plainBox(4, -360, 360);
    sp_kappa = plainBox(4, -360, 360);
    sp_sOmega = plainBox(4, 0, 360);
    sp_sPhi = plainBox(4, 0, 360);
    sp_sKappa = plainBox(4, 0, 360);
    // Scales lie close to 1, so they need more digits than lengths: 1.000001 would show as 1.0000
    // with four decimals.
    sp_scale = plainBox(8, 0, 100000);
    sp_sscale = plainBox(6, 0, 1000);
    sp_sigma0 = plainBox(4, 0, 1000);
    sp_rms = metricBox(4, 0, 9999999999.0);
    label_11 = new QMetricLabel(gb_transform);
    label_12 = new QMetricLabel(gb_transform);
    label_13 = new QMetricLabel(gb_transform);
    label_23 = new QMetricLabel(gb_transform);
    label_14 = new QLabel(QStringLiteral("[\u00b0]"), gb_transform);
    label_15 = new QLabel(QStringLiteral("[\u00b0]"), gb_transform);
    label_16 = new QLabel(QStringLiteral("[\u00b0]"), gb_transform);
    label_20 = new QLabel(QStringLiteral("[-]"), gb_transform);
    label_17 = new QLabel(QStringLiteral("[-]"), gb_transform);
    label_25 = new QLabel(QStringLiteral("X_r =sRX_c + T"), gb_transform);
    // One line of the parameter grid. sigma may be null for a value without a deviation; value and
    // unit must be set.
    struct Row
    {
        QString name;
        QDoubleSpinBox *value;
        QDoubleSpinBox *sigma;
        QLabel *unit;
    };
    const Row rows[] = {{tr("X:"), sp_X, sp_sX, label_11},
                        {tr("Y:"), sp_Y, sp_sY, label_12},
                        {tr("Z:"), sp_Z, sp_sZ, label_13},
                        {tr("Omega:"), sp_omega, sp_sOmega, label_14},
                        {tr("Phi:"), sp_phi, sp_sPhi, label_15},
                        {tr("Kappa:"), sp_kappa, sp_sKappa, label_16},
                        {tr("Scale:"), sp_scale, sp_sscale, label_20},
                        {tr("Sigma 0:"), sp_sigma0, nullptr, label_17},
                        {tr("RMS:"), sp_rms, nullptr, label_23}};
    // Row 0 holds the column titles. The nine parameters take rows 1 to 9, which leaves r at 10
    // for the model line below.
    int r = 1;
    for (const Row &row : rows) {
        params->addWidget(new QLabel(row.name, gb_transform), r, 0);
        for (QDoubleSpinBox *box : {row.value, row.sigma}) {
            if (!box)
                continue;
            // The boxes display results, so typing and the step buttons are turned off.
            box->setReadOnly(true);
            box->setAlignment(Qt::AlignRight);
            box->setButtonSymbols(QAbstractSpinBox::NoButtons);
        }
        params->addWidget(row.value, r, 1);
        if (row.sigma)
            params->addWidget(row.sigma, r, 2);
        params->addWidget(row.unit, r, 3);
        ++r;
    }
    params->addWidget(new QLabel(tr("Model:"), gb_transform), r, 0);
    params->addWidget(label_25, r, 1);
    grid->addWidget(gb_transform, 4, 0);

    // Options.
    auto *options = new QGroupBox(tr("Options"), this);
    options->setObjectName(QStringLiteral("groupBox_4"));
    auto *opt = new QGridLayout(options);
    // onGui compares the index of these entries: 0 and 1 are the plain 2D and 3D types, 2 adds a
    // scale, 3 and 4 are nonlinear. Inserting or reordering entries means adapting the limits
    // there.
    cb_transformationType = new QComboBox(options);
    cb_transformationType->addItems(
        {tr("2D"), tr("3D"), tr("3D Scale"), tr("2D Nonlinear"), tr("3D Nonlinear")});
    opt->addWidget(new QLabel(tr("Transformation:"), options), 0, 0);
    opt->addWidget(cb_transformationType, 0, 1, 1, 2);
    sp_maxdiffauto = new QMetricDoubleSpinBox(options);
    sp_maxdiffauto->setAlignment(Qt::AlignRight);
    sp_maxdiffauto->setMaximum(1000);
    sp_maxdiffauto->setValue(1);
    opt->addWidget(new QLabel(tr("Max difference:"), options), 1, 0);
    opt->addWidget(sp_maxdiffauto, 1, 1);
    opt->addWidget(new QMetricLabel(options), 1, 2);
    pb_find = new QPushButton(tr("Find constellations"), options);
    pb_find->setEnabled(false);
    opt->addWidget(pb_find, 2, 0, 1, 3);
    l_newProject = new QLabel(tr("This type of transformation requires a resampling of the point "
                                 "cloud. Please specify a new project when apply the "
                                 "transformation."),
                              options);
    l_newProject->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    l_newProject->setWordWrap(true);
    opt->addWidget(l_newProject, 3, 0, 1, 3);
    cb_Helmert = new QCheckBox(tr("Helmert transformation"), options);
    cb_Helmert->setChecked(true);
    opt->addWidget(cb_Helmert, 4, 0, 1, 3);
    pb_calc = new QPushButton(tr("Calculate transformation"), options);
    pb_calc->setEnabled(false);
    opt->addWidget(pb_calc, 5, 0, 1, 3);
    // The user can't tick this box; onGui sets it according to the chosen type.
    cb_newProject = new QCheckBox(tr("Create new project"), options);
    cb_newProject->setEnabled(false);
    opt->addWidget(cb_newProject, 6, 0, 1, 3);
    pb_align = new QPushButton(tr("Apply transformation"), options);
    pb_align->setEnabled(false);
    opt->addWidget(pb_align, 7, 0, 1, 3);
    grid->addWidget(options, 4, 1);

    const QWidget *order[] = {tw_refxyz,      pb_refxyz,
                              pb_ref_up,      pb_ref_do,
                              tw_scanxyz,     pb_updatepoints,
                              pb_hp_up,       pb_hp_do,
                              tw_delta,       pb_clear,
                              sp_X,           sp_sX,
                              sp_Y,           sp_sY,
                              sp_Z,           sp_sZ,
                              sp_omega,       sp_sOmega,
                              sp_phi,         sp_sPhi,
                              sp_kappa,       sp_sKappa,
                              sp_scale,       sp_sscale,
                              sp_sigma0,      cb_transformationType,
                              sp_maxdiffauto, pb_find,
                              pb_calc,        pb_align};
    // setTabOrder links two widgets at a time, so the chain is built from neighbouring pairs and
    // starts at index 1. The widgets must already exist.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(const_cast<QWidget *>(order[i - 1]), const_cast<QWidget *>(order[i]));
}

// Starts over with an empty element. The covariance belongs to the solution of the previous one
// and is dropped with it. Without a session the element is created but not initialised by one.
void TransformCalculator::newElement()
{
    element_ = std::dynamic_pointer_cast<ElementTransform>(
        ElementFactory::getInstance()->createElement(ElementType::Transform));
    if (ProjectSession *session = getSession())
        session->initElement(element_);
    covariance_ = cv::Mat();
}

// The text is rounded to the decimals of the unit, and the cell keeps nothing beyond it. With four
// decimals 1.23456 is stored as 1.2346, and cellMetres later reads back just that.
QString TransformCalculator::formatLength(double metres) const
{
    return QString::number(ktdefs::convertFromMeter(metres, unit_), 'f',
                           ktdefs::unitPrec(4, ktdefs::UNITS(unit_)));
}

// Row and column refer to the source model, not to the sorted view. A missing item or a text that
// isn't a number counts as 0. The cell is taken to be in unit_, so unit_ must match what was
// written.
double TransformCalculator::cellMetres(QStandardItemModel *model, int row, int column) const
{
    const QStandardItem *item = model->item(row, column);
    const QVariant data = item ? item->data(Qt::DisplayRole) : QVariant();
    // An edited cell holds a double, an imported one text; both read the same.
    return ktdefs::convertToMeter(data.toString().toDouble(), unit_);
}

// Returns null if the table's model isn't a proxy over a standard item model.
QStandardItemModel *TransformCalculator::sourceOf(QTableView *table) const
{
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    return proxy ? qobject_cast<QStandardItemModel *>(proxy->sourceModel()) : nullptr;
}

// Replaces the whole content of the model. Points are in metres and are converted for display. The
// name list may be shorter than the point list: value(i) then gives an empty string, and the
// zero-based index takes its place, so an unnamed third point is called "2".
void TransformCalculator::setTablePoints(QStandardItemModel *model,
                                         const QList<cv::Mat_<double>> &points,
                                         const QStringList &names)
{
    qDebug() << "Set Points xyz: " << points.size() << " for table " << model->objectName();
    model->removeRows(0, model->rowCount());
    for (int i = 0; i < points.size(); ++i) {
        const cv::Mat_<double> &p = points[i];
        const QString name = names.value(i);
        QList<QStandardItem *> row{cell(name.isEmpty() ? QString::number(i) : name)};
        // A matrix with fewer than three rows gets 0 for the missing coordinates.
        for (int k = 0; k < 3; ++k)
            row << cell(p.rows > k ? formatLength(p(k, 0)) : formatLength(0));
        // The last column is a blank, read-only filler that takes up the stretched width;
        // eventFilter leaves it out when copying.
        row << cell(QString(), false);
        model->insertRow(i, row);
    }
}

// Rebuilds both point lists from the current cells, including the user's edits, in the order of
// the source models and not of the sorted views. Cloud rows become TargetFeature elements whatever
// kind they were imported from. Calling it again replaces the earlier lists.
void TransformCalculator::storePointsInElement()
{
    element_->geodetics.clear();
    element_->features.clear();
    auto factory = ElementFactory::getInstance();
    auto fill = [&](QStandardItemModel *model, int type, QList<std::shared_ptr<Element>> &list) {
        for (int row = 0; row < model->rowCount(); ++row) {
            auto point = std::dynamic_pointer_cast<ElementFeature>(factory->createElement(type));
            if (!point)
                continue;
            const cv::Mat p = cv::createHomPoint(
                cellMetres(model, row, 1), cellMetres(model, row, 2), cellMetres(model, row, 3), 1);
            // Copying a cv::Mat shares its data, so both positions get a clone of their own and a
            // change to one can't alter the other.
            point->setPosition(p.clone());
            point->setGlobalPosition(p.clone());
            point->setName(model->item(row, 0) ? model->item(row, 0)->text() : QString());
            list << point;
        }
    };
    fill(refModel_, ElementType::GeodeticPoint, element_->geodetics);
    fill(scanModel_, ElementType::TargetFeature, element_->features);
}

// Both tables need at least three rows; with five and two the buttons stay disabled.
// onContextMenuRequest makes the same test on the smaller count, so the two places have to change
// together.
void TransformCalculator::enableSearch()
{
    const bool enough = refModel_->rowCount() >= 3 && scanModel_->rowCount() >= 3;
    pb_find->setEnabled(enough);
    pb_calc->setEnabled(enough);
}

// If no positions come back, the table keeps its rows instead of being emptied. The normals are
// received because the import delivers them, but aren't used.
void TransformCalculator::onImportReference()
{
    QList<cv::Mat_<double>> positions, normals;
    QStringList names;
    CoordFileImportDialog::importCoordFile(QString(), positions, names, normals, 500);
    if (!positions.isEmpty())
        setTablePoints(refModel_, positions, names);
    tw_refxyz->resizeColumnsToContents();
    tw_refxyz->resizeRowsToContents();
    enableSearch();
}

void TransformCalculator::onImportPoint3D()
{
    QList<std::shared_ptr<Element>> elements;
    // Without a session or model the list stays empty, and the table remains as it was.
    if (MVCModelBase *model = getSession() ? getSession()->getModel() : nullptr) {
        const std::pair<int, QCheckBox *> kinds[] = {{ElementType::HeightPoint, cb_3dpoints},
                                                     {ElementType::SphereFeature, cb_spheres},
                                                     {ElementType::TargetFeature, cb_targets},
                                                     {ElementType::PointFeature, cb_points}};
        // The boxes are read at this moment, so ticking one has no effect until the next import.
        // Points end up grouped by kind, in the order of this array.
        for (const auto &kind : kinds) {
            if (kind.second->isChecked())
                elements << model->getElementsOfType(kind.first);
        }
    }
    qDebug() << "Number of Features to Import: " << elements.size();
    QList<cv::Mat_<double>> positions;
    QStringList names;
    for (const auto &element : elements) {
        if (auto point = std::dynamic_pointer_cast<ElementHeightPoint>(element)) {
            const cv::Mat p = point->getPoint3d();
            if (p.rows < 3)
                continue;
            // Name and position are appended together, after the size test, because setTablePoints
            // pairs them by index. The number is added to the name: point "P" with number 7
            // becomes "P|7".
            names << point->getName() + "|" + QString::number(point->getNumber());
            positions << cv::Mat_<double>(p.clone());
        } else if (auto feature = std::dynamic_pointer_cast<ElementFeature>(element)) {
            // Features take part with their global position; one without three coordinates is left
            // out along with its name.
            const cv::Mat p = feature->getGlobalPosition();
            if (p.empty() || p.rows < 3)
                continue;
            names << feature->getName();
            positions << cv::Mat_<double>(p.clone());
        }
    }
    if (!positions.isEmpty())
        setTablePoints(scanModel_, positions, names);
    tw_scanxyz->resizeColumnsToContents();
    tw_scanxyz->resizeRowsToContents();
    enableSearch();
}

// Receives changes of other settings too and ignores them. Cells are converted from the old unit
// to the new one before unit_ is switched, then the headers are renewed, also when the unit is the
// same, which is how they get their first labels.
void TransformCalculator::updateMetric(QString key)
{
    if (key != QLatin1String("GlobalUnit"))
        return;
    const int newUnit = int(ktdefs::unitFromString(
        ConfigFileHandler::getInstance()->getQString(key, QStringLiteral("Meter"))));
    if (newUnit != unit_) {
        const int decimals = ktdefs::unitPrec(4, ktdefs::UNITS(newUnit));
        auto convert = [&](QStandardItemModel *model, int first, QTableView *table) {
            for (int row = 0; row < model->rowCount(); ++row) {
                for (int column = first; column <= 3; ++column) {
                    QStandardItem *item = model->item(row, column);
                    if (!item)
                        continue;
                    // cellMetres still reads with the old unit_ here. Had unit_ been switched
                    // before, a "1.5000" entered in metres would be taken as 1.5 of the new unit
                    // and keep its number.
                    const double metres = cellMetres(model, row, column);
                    item->setText(
                        QString::number(ktdefs::convertFromMeter(metres, newUnit), 'f', decimals));
                }
            }
            table->resizeColumnsToContents();
        };
        convert(refModel_, 1, tw_refxyz);
        convert(scanModel_, 1, tw_scanxyz);
        // Starts at column 0, since the first residual column is a length as well; in the point
        // tables that column is the name.
        convert(deltaModel_, 0, tw_delta);
    }
    // Must stay behind the conversion above and before the headers, which take their suffix from
    // it.
    unit_ = newUnit;
    const QString suffix =
        QStringLiteral(" [") + ktdefs::unit2shortQString(ktdefs::UNITS(unit_), 1) + "]";
    // Five labels also give an empty model its five columns, so the view shows its headers before
    // there are points.
    for (QStandardItemModel *model : {refModel_, scanModel_})
        model->setHorizontalHeaderLabels(
            {tr("ID"), "X" + suffix, "Y" + suffix, "Z" + suffix, QString()});
    deltaModel_->setHorizontalHeaderLabels(
        {tr("Delta") + suffix, "dX" + suffix, "dY" + suffix, "dZ" + suffix, QString()});
}

// Copies the selected rows as lines of tab-separated cells, ready to paste into a spreadsheet. Of
// five columns the first four are taken. Returning true keeps the event from the table, which
// would otherwise overwrite the clipboard.
bool TransformCalculator::eventFilter(QObject *watched, QEvent *event)
{
    // The type is tested first, because the cast is valid for key events alone.
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy)) {
        auto *table = qobject_cast<QTableView *>(watched);
        if (table && table->selectionModel()) {
            QStringList lines;
            const int columns = table->model()->columnCount();
            // These indexes belong to the view's own model, the proxy, so their rows can be used
            // here without mapping.
            for (const QModelIndex &index : table->selectionModel()->selectedRows()) {
                QStringList cells;
                for (int c = 0; c < columns - 1; ++c)
                    cells << table->model()->index(index.row(), c).data().toString();
                lines << cells.join('\t');
            }
            QApplication::clipboard()->setText(lines.join('\n'));
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Serves both point tables and finds the one meant by sender(). The actions work on the source
// model, while the clicked row is a row of the view.
void TransformCalculator::onContextMenuRequest(QPoint pos)
{
    auto *table = qobject_cast<QTableView *>(sender());
    if (!table)
        return;
    QStandardItemModel *model = sourceOf(table);
    // Is -1 when the click lands below the last row; removing a single row then does nothing.
    const int row = table->rowAt(pos.y());
    qDebug() << "Row: " << row;
    QMenu menu(this);
    QAction *remove = menu.addAction(tr("Remove"));
    QAction *removeAll = menu.addAction(tr("Remove all"));
    QAction *add = menu.addAction(tr("Add Point"));
    QAction *exportPoints = menu.addAction(tr("Export Scan points"));
    QAction *chosen = menu.exec(table->viewport()->mapToGlobal(pos));
    if (chosen == exportPoints) {
        // Exporting leaves the points unchanged, so it returns before the result is discarded
        // below.
        exportTable(model);
        return;
    }
    if (chosen == remove && row >= 0) {
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
        // In a sorted view the first visible row may be, say, row 4 of the source. Without the
        // mapping another point would be removed.
        model->removeRow(proxy->mapToSource(proxy->index(row, 0)).row());
    } else if (chosen == removeAll) {
        model->removeRows(0, model->rowCount());
    } else if (chosen == add) {
        qDebug() << "Add Point";
        // With three rows present the new point is called "New|4". Its coordinates start at 0 for
        // the user to fill in.
        QList<QStandardItem *> cells{
            cell(QStringLiteral("%1|%2").arg("New").arg(model->rowCount() + 1))};
        for (int k = 0; k < 3; ++k)
            cells << cell(formatLength(0));
        model->appendRow(cells);
    }
    // Motion, covariance and residuals were derived from the earlier points, so they go together
    // and Apply is locked until there is a new result.
    element_->setMotion(cv::Mat());
    covariance_ = cv::Mat();
    deltaModel_->removeRows(0, deltaModel_->rowCount());
    const int n = std::min(scanModel_->rowCount(), refModel_->rowCount());
    pb_find->setEnabled(n > 2);
    pb_calc->setEnabled(n > 2);
    pb_align->setEnabled(false);
}

// Writes the rows of the given model, whichever table it belongs to, in source order. Coordinates
// go out in metres, independent of the displayed unit, because cellMetres converts them back.
void TransformCalculator::exportTable(QStandardItemModel *model)
{
    std::shared_ptr<KtpFileHandler> ktp = getSession() ? getSession()->getKtpHandler() : nullptr;
    const QString start = (ktp ? ktp->getDocumentationFolder() : QString()) + "/features";
    const QString filter = tr("All supported") + " (" + "*.xyz; " + "*.txt; " + "*.cor; " + ")" +
                           ";;" + tr("XYZ") + " (*.xyz)" + ";;" + tr("TXT") + " (*.txt)" + ";;" +
                           tr("COR") + " (*.cor)";
    const QString file = QFileDialog::getSaveFileName(QApplication::activeWindow(),
                                                      tr("Save Features"), start, filter);
    // An empty name means the dialog was cancelled.
    if (file.isEmpty())
        return;
    QList<std::shared_ptr<Element>> points;
    for (int row = 0; row < model->rowCount(); ++row) {
        // The points are temporary carriers for name and global position; they aren't added to
        // element_ or the project.
        auto point = std::dynamic_pointer_cast<ElementFeature>(
            ElementFactory::getInstance()->createElement(ElementType::GeodeticPoint));
        point->setName(model->item(row, 0) ? model->item(row, 0)->text() : QString());
        point->setGlobalPosition(cv::createHomPoint(
            cellMetres(model, row, 1), cellMetres(model, row, 2), cellMetres(model, row, 3), 1));
        points << point;
    }
    if (!ktdefs::writeCoordinateFile(file, points, 5, 0)) {
        qWarning() << "TransformCalculator::exportTable"
                   << "Failed to write XYZ file";
        StandardMessages::getInstance()->showMessage(219, this);
    }
}

// Handles the clear and arrow buttons and the type selection. Whatever the sender, the last line
// brings the Apply button into line with the stored motion.
void TransformCalculator::onGui()
{
    QObject *from = sender();
    // Moves the first selected row by one place within the source model. The neighbour is
    // therefore the one in the source, which in a sorted view need not be the one seen next to it.
    auto move = [this](QTableView *table, QStandardItemModel *model, bool up) {
        const QModelIndexList selected = table->selectionModel()->selectedRows();
        if (selected.isEmpty())
            return;
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
        const int a = proxy->mapToSource(selected.first()).row();
        // Clamped at both ends: row 0 moved up stays 0, and row 3 of four moved down stays 3.
        // swapRows then has nothing to do.
        const int b = up ? std::max(0, a - 1) : std::min(model->rowCount() - 1, a + 1);
        swapRows(model, a, b);
        table->resizeColumnsToContents();
        table->resizeRowsToContents();
        // Taking a row out of the model drops its selection, so it is selected again at its new
        // place. That lets the user press the arrow repeatedly.
        table->selectRow(proxy->mapFromSource(model->index(b, 0)).row());
    };
    if (from == pb_clear) {
        for (QStandardItemModel *model : {refModel_, scanModel_, deltaModel_})
            model->removeRows(0, model->rowCount());
    } else if (from == pb_ref_up || from == pb_ref_do) {
        move(tw_refxyz, refModel_, from == pb_ref_up);
    } else if (from == pb_hp_up || from == pb_hp_do) {
        move(tw_scanxyz, scanModel_, from == pb_hp_up);
    } else if (from == cb_transformationType) {
        const int index = cb_transformationType->currentIndex();
        qDebug() << "TransfoType Changed: " << index;
        // A motion found for another type no longer applies; emptying it also disables Apply at
        // the end of this method.
        element_->setMotion(cv::Mat());
        // Example "3D Scale", index 2: the parameters stay enabled, the note on a new project
        // appears and its box is ticked, while the Helmert option stays hidden. That option shows
        // up from index 3, where the parameters are disabled.
        gb_transform->setEnabled(index < 3);
        l_newProject->setVisible(index > 1);
        cb_newProject->setChecked(index > 1);
        cb_Helmert->setChecked(true);
        cb_Helmert->setVisible(index > 2);
    }
    pb_align->setEnabled(!element_->getMotion().empty());
}

// Switches the arrow buttons of the table whose selection changed. The sender is compared with the
// current selection models, so a table given another model would need its connection made again.
void TransformCalculator::onSelChanged()
{
    QObject *from = sender();
    if (from == tw_refxyz->selectionModel()) {
        const bool any = tw_refxyz->selectionModel()->hasSelection();
        pb_ref_up->setEnabled(any);
        pb_ref_do->setEnabled(any);
    } else if (from == tw_scanxyz->selectionModel()) {
        const bool any = tw_scanxyz->selectionModel()->hasSelection();
        pb_hp_up->setEnabled(any);
        pb_hp_do->setEnabled(any);
    }
}

// Exchanges two rows with their items, so text, alignment and editability move along. Both indexes
// must exist in the model.
void TransformCalculator::swapRows(QStandardItemModel *model, int a, int b)
{
    if (a == b)
        return;
    const int hi = std::max(a, b), lo = std::min(a, b);
    // In A B C D with lo 1 and hi 3, D is put in front of B, giving A D B C. B has slipped to lo +
    // 1, and moving it to 3 gives A D C B. Taking the higher row first keeps lo valid.
    model->insertRow(lo, model->takeRow(hi));
    model->insertRow(hi, model->takeRow(lo + 1));
}

// Shows the neutral transformation: factor 1, no shift and no rotation. It changes the display and
// leaves the motion in element_ alone.
void TransformCalculator::resetParameters()
{
    sp_scale->setValue(1);
    // The list type is spelled out because the boxes are of two classes, from which the compiler
    // couldn't deduce a common one.
    for (QDoubleSpinBox *box : std::initializer_list<QDoubleSpinBox *>{
             sp_X, sp_Y, sp_Z, sp_omega, sp_phi, sp_kappa, sp_sX, sp_sY, sp_sZ, sp_sOmega, sp_sPhi,
             sp_sKappa, sp_rms})
        box->setValue(0);
    sp_sscale->setValue(1);
}

std::shared_ptr<ElementBaseSection> TransformCalculator::topStandardView() const
{
    // Without a session a null model is handed on, so findStandardView has to accept one.
    return findStandardView(getSession() ? getSession()->getModel() : nullptr, 1);
}
