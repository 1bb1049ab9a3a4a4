/*
 * Shows two scan panoramas side by side above an adjacency graph, rates how well the scans' common
 * features tie them together, and runs a cloud-to-cloud search between them. Scans arrive through
 * updateElement, which fills one list model shared by both combo boxes and a map from scan ID to
 * scan. The combos, the arrow buttons, the graph and updateElement open scans through
 * setScanSelection, which then refreshes the quality bar and the search buttons. During a search,
 * the searching flag locks scan switching and closing, because the task reads the panoramas' image
 * caches while events are still handled.
 */
#include "views/MVCRegistrationView.h"

#include "ConstellationFeatures.h"
#include "PointCloudTask.h"
#include "RegistrationTask.h"
#include "elements/ElementFactory.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixMotionsEstimate.h"
#include "mvc/TaskStatusRelay.h"
#include "project/InitMireveld.h"
#include "project/ProjectManager.h"
#include "views/MVCAdjGraphView.h"
#include "views/MVCPanoViewer2d.h"
#include "views/ScanBackgroundLoader.h"
#include "widgets/EventLoopWait.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Item role that holds the scan itself as a shared Element pointer, so a list row keeps its scan
// alive as long as the row exists.
const int kScanRole = Qt::UserRole + 1;

// Passing the widget to the layout's constructor installs the layout on it. A negative spacing
// leaves the style's default in place; 0 closes the gap completely.
QVBoxLayout *vbox(const char *name, QWidget *on, int spacing = -1)
{
    auto *layout = new QVBoxLayout(on);
    layout->setObjectName(QLatin1String(name));
    layout->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

} // namespace

// setupForm has to come first, since it creates the child widgets that the rest of the constructor
// connects and configures. The closing clearViewBase brings the view into the same empty state as
// clearing a project: no scans, panoramas and arrows disabled.
MVCRegistrationView::MVCRegistrationView(QWidget *parent)
    : QWidget(parent), QFullScreenAdapter(this)
{
    setupForm();
    setViewType(WTypeRegSplit);
    scanListModel = new QStandardItemModel(this);
    // Both combos use the same model, so a scan added or removed once changes both lists and their
    // counts are equal. The current index remains separate for each combo.
    cb_left->setModel(scanListModel);
    cb_right->setModel(scanListModel);

    connect(cb_left, &QComboBox::currentTextChanged, this,
            &MVCRegistrationView::onScanSelectChanged, Qt::DirectConnection);
    connect(cb_right, &QComboBox::currentTextChanged, this,
            &MVCRegistrationView::onScanSelectChanged, Qt::DirectConnection);
    for (QToolButton *button : {tb_leftUp, tb_leftDown, tb_rightUp, tb_rightDown})
        connect(button, &QToolButton::pressed, this, &MVCRegistrationView::onScanSelectSwitch);
    connect(mvc2d_leftview, &MVCPanoViewer2d::backGroundChanged, this,
            &MVCRegistrationView::onBackgroundAvailable);
    connect(mvc2d_rightview, &MVCPanoViewer2d::backGroundChanged, this,
            &MVCRegistrationView::onBackgroundAvailable);
    connect(pb_searchCorres, &QPushButton::pressed, this,
            &MVCRegistrationView::onSearchCorrespondences);
    connect(pb_searchC2C, &QPushButton::pressed, this, &MVCRegistrationView::onSearchC2C);
    // The graph hands over a left and a right scan directly, without going through the combos;
    // setScanSelection moves the combos to match.
    connect(w_adjeditor, &MVCAdjGraphView::openScans, this, &MVCRegistrationView::setScanSelection);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    pb_quality->setStyleSheet(ktdefs::STYLE_PROGRESS_RED);
    pb_quality->setValue(0);
    pb_quality->setMaximum(100);
    for (MVCPanoViewer2d *pano : {mvc2d_leftview, mvc2d_rightview})
        pano->viewport()->setCursor(InitMireveld::getCursor(nullptr));

    // Both stay off until setScanSelection finds two different scans selected.
    pb_searchCorres->setEnabled(false);
    pb_searchC2C->setEnabled(false);
    clearViewBase();
}

// The panoramas and the graph are child widgets, deleted only after this body has run. They are
// taken out of the model and controller here, while the pointers are still valid. The search is
// ended before anything else because it reads the panoramas' caches.
MVCRegistrationView::~MVCRegistrationView()
{
    stopSearch();
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    // Session, model and controller are each checked, so the view can also be destroyed when no
    // project is open.
    ProjectSession *s = getSession();
    if (MVCModelBase *mdl = s ? s->getModel() : nullptr) {
        mdl->unregisterView(this);
        mdl->unregisterView(mvc2d_leftview);
        mdl->unregisterView(mvc2d_rightview);
        mdl->unregisterView(w_adjeditor);
    }
    if (MVCControllerBase *ctrl = s ? s->getController() : nullptr) {
        ctrl->unregisterView(mvc2d_leftview);
        ctrl->unregisterView(mvc2d_rightview);
    }
}

// Builds the widget tree in code: an outer vertical splitter with the panoramas and the quality
// row on top and the graph below, and an inner horizontal splitter for the two panoramas. It
// assigns the member pointers that the other methods use without null checks.
void MVCRegistrationView::setupForm()
{
    setObjectName(QStringLiteral("RegistrationViewForm"));
    resize(961, 632);
    setWindowTitle(QCoreApplication::translate("RegistrationViewForm", "Registration Editor"));

    QVBoxLayout *verticalLayout_3 = vbox("verticalLayout_3", this);
    auto *splitter_2 = new QSplitter(Qt::Vertical, this);
    splitter_2->setObjectName(QStringLiteral("splitter_2"));
    verticalLayout_3->addWidget(splitter_2);

    auto *widget = new QWidget(splitter_2);
    widget->setObjectName(QStringLiteral("widget"));
    QVBoxLayout *verticalLayout_2 = vbox("verticalLayout_2", widget);
    auto *splitter = new QSplitter(Qt::Horizontal, widget);
    splitter->setObjectName(QStringLiteral("splitter"));
    QSizePolicy expanding(QSizePolicy::Expanding, QSizePolicy::Expanding);
    expanding.setHorizontalStretch(0);
    expanding.setVerticalStretch(0);
    splitter->setSizePolicy(expanding);
    verticalLayout_2->addWidget(splitter);

    // Builds one half of the inner splitter: combo and arrow buttons in a row, the panorama below.
    // The last five parameters are references to member pointers, so each call fills in the
    // members of its own side.
    auto side = [&](const char *widgetName, const char *layoutName, const char *rowName,
                    const char *comboName, const char *upName, const char *downName,
                    const char *viewName, QComboBox *&combo, QToolButton *&up, QToolButton *&down,
                    MVCPanoViewer2d *&view) {
        auto *holder = new QWidget(splitter);
        holder->setObjectName(QLatin1String(widgetName));
        holder->setMinimumSize(50, 50);
        QVBoxLayout *column = vbox(layoutName, holder, 0);
        auto *row = new QHBoxLayout;
        row->setObjectName(QLatin1String(rowName));
        combo = new QComboBox(holder);
        combo->setObjectName(QLatin1String(comboName));
        combo->setMaxVisibleItems(15);
        combo->setInsertPolicy(QComboBox::InsertAlphabetically);
        up = new QToolButton(holder);
        up->setObjectName(QLatin1String(upName));
        up->setText(QStringLiteral("<"));
        down = new QToolButton(holder);
        down->setObjectName(QLatin1String(downName));
        down->setText(QStringLiteral(">"));
        row->addWidget(combo);
        row->addWidget(up);
        row->addWidget(down);
        column->addLayout(row);
        view = new MVCPanoViewer2d(holder);
        view->setObjectName(QLatin1String(viewName));
        view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        view->setMinimumSize(0, 100);
        column->addWidget(view);
        splitter->addWidget(holder);
    };
    side("widget_2", "verticalLayout_4", "horizontalLayout_2", "cb_left", "tb_leftUp",
         "tb_leftDown", "mvc2d_leftview", cb_left, tb_leftUp, tb_leftDown, mvc2d_leftview);
    side("widget_3", "verticalLayout_5", "horizontalLayout_3", "cb_right", "tb_rightUp",
         "tb_rightDown", "mvc2d_rightview", cb_right, tb_rightUp, tb_rightDown, mvc2d_rightview);

    auto *horizontalLayout = new QHBoxLayout;
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    label = new QLabel(QCoreApplication::translate("RegistrationViewForm", "Quality:"), widget);
    label->setObjectName(QStringLiteral("label"));
    pb_quality = new QProgressBar(widget);
    pb_quality->setObjectName(QStringLiteral("pb_quality"));
    pb_quality->setValue(0);
    pb_quality->setAlignment(Qt::AlignCenter);
    pb_quality->setTextVisible(true);
    pb_searchCorres =
        new QPushButton(QCoreApplication::translate("RegistrationViewForm", "Auto search"), widget);
    pb_searchCorres->setObjectName(QStringLiteral("pb_searchCorres"));
    pb_searchC2C = new QPushButton(
        QCoreApplication::translate("RegistrationViewForm", "C2C Relative"), widget);
    pb_searchC2C->setObjectName(QStringLiteral("pb_searchC2C"));
    horizontalLayout->addWidget(label);
    horizontalLayout->addWidget(pb_quality);
    horizontalLayout->addWidget(pb_searchCorres);
    horizontalLayout->addWidget(pb_searchC2C);
    verticalLayout_2->addLayout(horizontalLayout);
    splitter_2->addWidget(widget);

    auto *widget_4 = new QWidget(splitter_2);
    widget_4->setObjectName(QStringLiteral("widget_4"));
    QVBoxLayout *verticalLayout = vbox("verticalLayout", widget_4);
    w_adjeditor = new MVCAdjGraphView(widget_4);
    w_adjeditor->setObjectName(QStringLiteral("w_adjeditor"));
    w_adjeditor->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    w_adjeditor->setMinimumSize(50, 50);
    QVBoxLayout *verticalLayout_11 = vbox("verticalLayout_11", w_adjeditor, 0);
    Q_UNUSED(verticalLayout_11);
    verticalLayout->addWidget(w_adjeditor);
    splitter_2->addWidget(widget_4);

    // Matches slots to children by object name, so it can only run after all children exist and
    // have their names.
    QMetaObject::connectSlotsByName(this);
}

// A null model is stored, but the child views are then left as they were. With a model, each
// panorama gets its controller first and its model after that.
void MVCRegistrationView::setModel(MVCModelBase *value)
{
    MVCViewBase::setModel(value);
    if (!value)
        return;
    // The two panoramas work on the project's model and take the project's
    // tools, as the editor's other views do.
    ProjectSession *s = getSession();
    MVCControllerBase *ctrl = s ? s->getController() : nullptr;
    for (MVCPanoViewer2d *pano : {mvc2d_leftview, mvc2d_rightview}) {
        pano->setController(ctrl);
        // setModel may be called again with the same model; the check keeps a panorama from being
        // registered twice. The controller's list is checked the same way below.
        if (!value->getViews().contains(pano))
            value->registerView(pano);
        pano->setModel(value);
        if (ctrl && !ctrl->getViews().contains(pano))
            ctrl->registerView(pano);
        pano->viewport()->setCursor(InitMireveld::getCursor(ctrl));
    }
    value->registerView(w_adjeditor);
    w_adjeditor->setModel(value);
}

// Asks the running search to stop and blocks until its thread has ended. The searching flag stays
// set here; onSearchC2C clears it when its own wait returns, provided the view still exists.
void MVCRegistrationView::stopSearch()
{
    if (!searching)
        return;
    const std::shared_ptr<PointCloudTask> task = PointCloudTask::getInstance();
    // Set before the wait, which would otherwise last until the search finished by itself. The
    // request stays on the shared task until onSearchC2C resets it for the next run.
    task->setTryStop(true);
    task->wait();
}

void MVCRegistrationView::closeEvent(QCloseEvent *event)
{
    // The wait of a running search is on the stack below this event.
    if (searching) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void MVCRegistrationView::clearViewBase()
{
    // The panoramas' caches are about to be cleared; a search reads them.
    stopSearch();
    mvc2d_leftview->clearViewBase();
    mvc2d_rightview->clearViewBase();
    w_adjeditor->clearViewBase();
    // The map is emptied before the list model, so a text change that the combos signal while the
    // model is cleared finds no scan and opens nothing.
    scanMap.clear();
    scanListModel->clear();
    mvc2d_leftview->setEnabled(false);
    mvc2d_rightview->setEnabled(false);
    for (QToolButton *button : {tb_leftUp, tb_leftDown, tb_rightUp, tb_rightDown})
        button->setEnabled(false);
}

// Searches the map linearly by name, because the combos know only the text while the map is keyed
// by scan ID. If two scans share a name, the first one met is returned; null if none matches.
std::shared_ptr<ElementScan> MVCRegistrationView::findScan(QString name)
{
    for (auto it = scanMap.cbegin(); it != scanMap.cend(); ++it)
        if (it.value() && it.value()->getName() == name)
            return it.value();
    return nullptr;
}

void MVCRegistrationView::updateArrowButtons()
{
    const auto arrows = [](QComboBox *combo, QToolButton *up, QToolButton *down) {
        const int i = combo->currentIndex();
        const int n = combo->count();
        up->setEnabled(i != 0);
        // Off on the last row and with fewer than two scans. With n = 3 and i = 2, i + 1 equals n
        // and the button is disabled; with i = 1 it is enabled.
        down->setEnabled(n > 1 && i + 1 != n);
    };
    arrows(cb_left, tb_leftUp, tb_leftDown);
    arrows(cb_right, tb_rightUp, tb_rightDown);
}

// Adds scans to the list and refreshes the quality bar when a change concerns a scan that is
// currently selected. Other element types skip the first part and can only trigger the refresh.
void MVCRegistrationView::updateElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    if (element->getType() == ElementType::Scan) {
        const auto scan = std::dynamic_pointer_cast<ElementScan>(element);
        // Only rect-linear scans without the virtual flag are listed; the others leave here and do
        // not touch the quality bar either.
        if (!scan || !scan->isRectLinear() || (scan->getRegStatus() & REGSTATUS_VIRTUAL))
            return;
        // A repeated update of a listed scan adds no second row. Appending to an empty model makes
        // both combos select row 0 and signal it, but the scan is not in scanMap yet, so
        // onScanSelectChanged only logs and returns. The explicit selection below opens the scan.
        if (scanListModel->findItems(scan->getName(), Qt::MatchExactly, 0).isEmpty()) {
            auto *item = new QStandardItem(scan->getName());
            item->setData(QVariant::fromValue(std::shared_ptr<Element>(scan)), kScanRole);
            scanListModel->appendRow(item);
            scanListModel->sort(0, Qt::AscendingOrder);
        }
        if (!scanMap.contains(scan->getScanID())) {
            scanMap.insert(scan->getScanID(), scan);
            // The first scan goes to the left panorama, when the count is 1, and the second to the
            // right, when it is 2. Later scans only extend the list, and the user's selection
            // stays.
            if (cb_left->count() == 1) {
                mvc2d_leftview->setEnabled(true);
                setScanSelection(scan, nullptr);
            }
            if (cb_right->count() == 2) {
                mvc2d_rightview->setEnabled(true);
                setScanSelection(nullptr, scan);
            }
        }
        updateArrowButtons();
    }
    const std::shared_ptr<ElementScan> left = findScan(cb_left->currentText());
    const std::shared_ptr<ElementScan> right = findScan(cb_right->currentText());
    // Features count through their parent scan: moving or adding one changes the common features
    // of the pair. The range test relies on the feature types lying consecutively between
    // SphereFeature and PointFeature in the enum.
    const std::shared_ptr<Element> parent = element->getType() >= ElementType::SphereFeature &&
                                                    element->getType() <= ElementType::PointFeature
                                                ? element->getParent()
                                                : nullptr;
    if ((left && (element == left || parent == left)) ||
        (right && (element == right || parent == right)))
        updateQuality(left, right);
}

void MVCRegistrationView::removeElement(std::shared_ptr<Element> element)
{
    const auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    if (!scan || element->getType() != ElementType::Scan)
        return;
    // The blockers last until the function returns, so neither the jump to row 0 nor the removal
    // of the row reaches onScanSelectChanged.
    const QSignalBlocker leftBlocker(cb_left);
    const QSignalBlocker rightBlocker(cb_right);
    cb_left->setCurrentIndex(0);
    cb_right->setCurrentIndex(0);
    scanMap.remove(scan->getScanID());
    const QList<QStandardItem *> found =
        scanListModel->findItems(scan->getName(), Qt::MatchExactly, 0);
    if (!found.isEmpty())
        scanListModel->removeRow(found.first()->row());
}

// Opens the given scans; a null side keeps what it shows, and two nulls do nothing. Combo,
// panorama, arrows, quality and search buttons are all brought up to date here, so callers need no
// further steps.
void MVCRegistrationView::setScanSelection(std::shared_ptr<ElementScan> left,
                                           std::shared_ptr<ElementScan> right)
{
    if (!left && !right)
        return;
    // Disabling the combos during a search does not cover every caller: updateElement also comes
    // here, and events are handled while the search runs.
    if (searching) {
        qDebug() << "MVCRegistrationView::setScanSelection"
                 << "locked while the cloud-to-cloud search runs";
        return;
    }
    MVCModelBase *mdl = getModel();
    const auto show = [mdl](const std::shared_ptr<ElementScan> &scan, QComboBox *combo,
                            MVCPanoViewer2d *view) {
        // Without the blocker, setting the index would signal a text change and lead through
        // onScanSelectChanged back into setScanSelection.
        const QSignalBlocker blocker(combo);
        const int index = combo->findText(scan->getName(), Qt::MatchExactly);
        if (index >= 0)
            combo->setCurrentIndex(index);
        view->openScan(scan);
        // After the scan is opened, the view is given all scans of the model again, so that it can
        // place the neighbouring positions on the new panorama.
        if (mdl)
            for (const std::shared_ptr<Element> &other : mdl->getElementsOfType(ElementType::Scan))
                view->updateElement(other);
    };
    if (left)
        show(left, cb_left, mvc2d_leftview);
    if (right)
        show(right, cb_right, mvc2d_rightview);
    updateArrowButtons();
    qDebug() << "Left/Right Ind: " << cb_left->currentIndex() << cb_right->currentIndex();

    // Read back from the combos because the call may have named only one side. The quality and the
    // buttons depend on both.
    const std::shared_ptr<ElementScan> l = findScan(cb_left->currentText());
    const std::shared_ptr<ElementScan> r = findScan(cb_right->currentText());
    updateQuality(l, r);
    const bool pair = l && r && l != r;
    pb_searchCorres->setEnabled(pair);
    pb_searchC2C->setEnabled(pair);
}

void MVCRegistrationView::onScanSelectChanged(QString name)
{
    const std::shared_ptr<ElementScan> scan = findScan(name);
    if (!scan) {
        qDebug() << "MVCRegistrationView::onScanSelectChanged"
                 << " ERROR: " << name << " not in map ";
        return;
    }
    // One slot serves both combos, and sender() tells which side changed. The other side is passed
    // as null and so stays untouched.
    if (sender() == cb_left)
        setScanSelection(scan, nullptr);
    else if (sender() == cb_right)
        setScanSelection(nullptr, scan);
}

void MVCRegistrationView::onScanSelectSwitch()
{
    QObject *from = sender();
    QComboBox *combo = (from == tb_leftUp || from == tb_leftDown) ? cb_left : cb_right;
    const int step = (from == tb_leftDown || from == tb_rightDown) ? 1 : -1;
    // The neighbouring row is looked up by its text: from index 2, ">" reads row 3 and "<" row 1.
    // Outside the list itemText returns an empty text, and without a matching scan the selection
    // stays. The combo itself is moved by setScanSelection.
    const std::shared_ptr<ElementScan> scan =
        findScan(combo->itemText(combo->currentIndex() + step));
    if (!scan)
        return;
    if (combo == cb_left)
        setScanSelection(scan, nullptr);
    else
        setScanSelection(nullptr, scan);
}

void MVCRegistrationView::fitInView()
{
    mvc2d_leftview->fitInView();
    mvc2d_rightview->fitInView();
}

// Rates the pair by the largest point uncertainty that the relative pose from its common features
// gives. The result goes into the bar as text, colour and a value from 0 to 100.
void MVCRegistrationView::updateQuality(std::shared_ptr<ElementScan> left,
                                        std::shared_ptr<ElementScan> right)
{
    // A search scales the bar to its own total, so the range is restored before a percentage is
    // shown.
    pb_quality->setMaximum(100);
    // A missing scan or the same scan on both sides has no relative pose to rate and shows a full
    // blue bar. This happens with the first scan of a project, when both combos select the same
    // row.
    if (!left || !right || left == right) {
        pb_quality->setFormat(tr("Identity scan"));
        pb_quality->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
        pb_quality->setValue(100);
        return;
    }
    const auto common = ConstellationFeatures::getCommonFeatures(left, right);
    const std::shared_ptr<ElementGHMCorresRelative12> observation =
        RegistrationTask::createCorresRelative(left, right, common);
    // Shown in red with value 0 if there are fewer than four common features or no observation
    // could be made.
    QString text = QStringLiteral("#%1 Precision (inf) mm").arg(common.size());
    QString style = ktdefs::STYLE_PROGRESS_RED;
    int value = 0;
    if (common.size() >= 4 && observation) {
        const double d = ConfigFileHandler::getInstance()->getDouble(
            QStringLiteral("RegisterRelativeCheckDistance"), 20);
        // The factor 1000 turns metres into the millimetres of the text. The distance d comes from
        // the configuration, with 20 as the default.
        const double mm = cv::maxPointSigma(observation->z, observation->Czz, d) * 1000;
        text =
            QStringLiteral("#%1 Precision %2 mm").arg(observation->correspondences.size()).arg(mm);
        // The tenth root flattens the scale, and the lower bound of 1 caps q at 1. For 1 mm or
        // less the bar shows 100; 10 mm gives 1 / 1.26 = 0.79, so 79 and green; 100 mm gives 1 /
        // 1.58 = 0.63, so 63 and yellow.
        const double q = 1 / std::max(std::pow(mm, 0.1), 1.0);
        style = q < 0.33   ? ktdefs::STYLE_PROGRESS_RED
                : q > 0.66 ? ktdefs::STYLE_PROGRESS_GREEN
                           : ktdefs::STYLE_PROGRESS_YELLOW;
        value = int(q * 100);
    }
    pb_quality->setStyleSheet(style);
    pb_quality->setFormat(text);
    pb_quality->setValue(value);
}

// Starts the search on the shared task and stays in this function until it ends, while events are
// still handled. The button remains enabled meanwhile, so pressing it again enters here a second
// time and stops the search through the branch below.
void MVCRegistrationView::onSearchC2C()
{
    const std::shared_ptr<PointCloudTask> task = PointCloudTask::getInstance();
    if (task->isRunning()) {
        ProjectManager::stopAllTasks(true);
        return;
    }
    auto element = std::dynamic_pointer_cast<ElementGHMRelative12>(
        ElementFactory::getInstance()->createElement(ElementType::GHMRelative12));
    if (!element)
        return;
    element->scanRef = findScan(cb_left->currentText());
    element->cacheRef = mvc2d_leftview->getBackgroundLoader()->getImgCache();
    element->scanTar = findScan(cb_right->currentText());
    element->cacheTar = mvc2d_rightview->getBackgroundLoader()->getImgCache();
    // stopSearch leaves the stop request set; without this reset the next search would start with
    // it.
    task->setTryStop(false);
    task->setElement(element);
    task->start(QThread::InheritPriority);

    // Scan switching and closing are locked until the search ends: both
    // would clear the caches the search reads.
    searching = true;
    // The list type is spelled out because the pointers have different widget types, from which
    // the loop could not deduce a common one.
    for (QWidget *w : std::initializer_list<QWidget *>{cb_left, cb_right, tb_leftUp, tb_leftDown,
                                                       tb_rightUp, tb_rightDown, w_adjeditor})
        w->setEnabled(false);
    // Events handled during the wait can delete this view. The guarded pointers become null then,
    // so the code after the wait and the progress updates can tell.
    QPointer<MVCRegistrationView> self(this);
    QPointer<QProgressBar> bar(pb_quality);
    {
        // The search's progress is shown on the GUI thread while it runs.
        // Reports still queued when the wait is over go with their context.
        QObject context;
        // Declared after context and therefore destroyed before it, so the relay never outlives
        // the object its callback points to.
        TaskStatusRelay relay(task.get(),
                              [&context, bar](const QString &text, float progress, float total) {
                                  QMetaObject::invokeMethod(
                                      &context,
                                      [bar, text, progress, total] {
                                          if (!bar)
                                              return;
                                          bar->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
                                          bar->setFormat(text);
                                          // Progress is scaled by 100 because the bar takes whole
                                          // numbers: a progress of 0.25 out of 1 becomes 25 of
                                          // 100.
                                          bar->setMaximum(int(total * 100));
                                          bar->setValue(int(progress * 100));
                                      },
                                      Qt::QueuedConnection);
                              });
        waitHandlingEvents([task] { task->wait(); });
    }
    // Checked before any member is touched, since the view may have been destroyed during the
    // wait.
    if (!self)
        return;
    searching = false;
    for (QWidget *w : std::initializer_list<QWidget *>{cb_left, cb_right, w_adjeditor})
        w->setEnabled(true);
    // The arrows are not simply switched on again like the other widgets; their state depends on
    // the row each combo is on.
    updateArrowButtons();
}

void MVCRegistrationView::onSearchCorrespondences()
{}

void MVCRegistrationView::onBackgroundAvailable()
{}
