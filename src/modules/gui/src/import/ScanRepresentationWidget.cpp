/*
 * Shows one scan as a form and writes the user's edits back to it. The constructor builds the
 * widgets and then wires them; updateGUI fills them with signals blocked, so that a refresh is not
 * taken for an edit. Edits arrive in onPropertyChanged, which tells the fields apart by sender,
 * changes the scan and passes an imported one to the model again. The preview runs beside this:
 * updateGUI requests an image, pyrcomputed puts it in the label when it is finished, and a double
 * click there asks for the panorama.
 */
#include "import/ScanRepresentationWidget.h"

#include "PyramideImageCache.h"
#include "PyramideImageRunnable.h"
#include "QImageTile.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "import/MVCImportView.h"
#include "mvc/MVCBase.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"
#include "widgets/CountText.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMetricLabel.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace {

// Unit code for both accuracy conversions, to and from metres; it has to agree with the fixed [mm]
// label beside the accuracy box.
constexpr int kUnitMillimetre = 2;

QMetricDoubleSpinBox *positionBox(QWidget *parent)
{
    auto *box = new QMetricDoubleSpinBox(parent);
    // The position is display only: updateGUI fills these boxes and no signal of theirs is
    // connected.
    box->setEnabled(false);
    box->setAlignment(Qt::AlignRight);
    box->setDecimals(4);
    // A spin box clamps what it is given to its range, so the range has to be wide enough for
    // large site coordinates.
    box->setRange(-990000000, 990000000);
    return box;
}

QLabel *countLabel(QWidget *parent)
{
    auto *label = new QLabel(QStringLiteral("0"), parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Blocks a widget's signals for a scope and restores what was there before.
class SignalBlock
{
public:
    // blockSignals returns the previous state, which the destructor puts back. An inner block on
    // an already blocked object therefore remembers true and leaves it blocked for the outer one.
    explicit SignalBlock(QObject *o) : object(o), was(o->blockSignals(true)) {}
    ~SignalBlock() { object->blockSignals(was); }
    // A copy would restore the signals a second time, at the end of its own scope, so copying is
    // ruled out.
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;

private:
    // Not owned; the object has to outlive the block.
    QObject *object;
    bool was;
};

} // namespace

// The session is kept as a plain pointer and not owned. It may be null: onPropertyChanged then
// ignores edits and a double click requests no panorama.
ScanRepresentationWidget::ScanRepresentationWidget(ProjectSession *session, MVCImportView *parent)
    : QWidget(parent), session_(session)
{
    // Queued connections look argument types up by name, so the alias has to be registered before
    // a signal can carry an int64_t across one.
    qRegisterMetaType<qint64>("int64_t");
    // Has to run first: everything below uses the widgets it creates, and the cluster box only has
    // a lineEdit() once it was made editable there.
    setupForm();
    pb_status->setStyleSheet(ktdefs::STYLE_PROGRESS_GREEN);
    if (parent && parent->clusterModel)
        cb_clusterName->setModel(parent->clusterModel);
    // A QLabel has no double-click signal, so its mouse events are caught in eventFilter.
    l_preview->installEventFilter(this);
    connect(cb_upsideDown, &QCheckBox::stateChanged, this,
            &ScanRepresentationWidget::onPropertyChanged);
    connect(le_scanname, &QLineEdit::editingFinished, this,
            &ScanRepresentationWidget::onPropertyChanged);
    // Only the user's choice moves the scan: the box shares the cluster tree's
    // model, whose rebuilds change the box's current index on their own.
    connect(cb_clusterName, qOverload<int>(&QComboBox::activated), this,
            &ScanRepresentationWidget::onPropertyChanged);
    connect(cb_clusterName->lineEdit(), &QLineEdit::editingFinished, this,
            &ScanRepresentationWidget::onPropertyChanged);
    connect(sb_accuracy, &QAbstractSpinBox::editingFinished, this,
            &ScanRepresentationWidget::onPropertyChanged);
}

// Ends the link to the preview image before the pointer is dropped, since both the disconnect and
// the removal from the cache need it.
ScanRepresentationWidget::~ScanRepresentationWidget()
{
    if (pyrImage_) {
        disconnect(pyrImage_.get(), &PyramideImageRunnable::finished, this,
                   &ScanRepresentationWidget::pyrcomputed);
        PyramideImageCache::getInstance()->removePyramideImage(pyrImage_);
    }
    pyrImage_.reset();
    scan_.reset();
}

// Creates each child widget and lays out five groups side by side. It is meant to run once, from
// the constructor. Qt's parent links own the widgets, so the member pointers are never deleted by
// hand.
void ScanRepresentationWidget::setupForm()
{
    setObjectName(QStringLiteral("ScanImportElementForm"));
    resize(1070, 158);
    auto *row = new QHBoxLayout(this);

    gb_preview = new QGroupBox(this);
    gb_preview->setObjectName(QStringLiteral("gb_preview"));
    auto *previewLayout = new QVBoxLayout(gb_preview);
    previewLayout->setSpacing(0);
    previewLayout->setContentsMargins(3, 3, 3, 3);
    l_preview = new QLabel(tr("Not available yet"), gb_preview);
    l_preview->setObjectName(QStringLiteral("l_preview"));
    l_preview->setFixedSize(200, 100);
    l_preview->setLineWidth(0);
    // The pixmap is stretched to the fixed 200 x 100 label whatever its own proportions are.
    l_preview->setScaledContents(true);
    l_preview->setAlignment(Qt::AlignCenter);
    previewLayout->addWidget(l_preview);
    row->addWidget(gb_preview);

    auto *gb_scantype = new QGroupBox(this);
    auto *typeGrid = new QGridLayout(gb_scantype);
    le_scanname = new QLineEdit(gb_scantype);
    le_scanname->setObjectName(QStringLiteral("le_scanname"));
    QFont bold = le_scanname->font();
    bold.setWeight(75);
    le_scanname->setFont(bold);
    le_scanname->setMaxLength(255);
    le_scanname->setClearButtonEnabled(true);
    cb_clusterName = new QComboBox(gb_scantype);
    cb_clusterName->setObjectName(QStringLiteral("cb_clusterName"));
    cb_clusterName->setEditable(true);
    cb_clusterName->setInsertPolicy(QComboBox::InsertAlphabetically);
    l_id = new QLabel(QStringLiteral("0"), gb_scantype);
    l_id->setMinimumWidth(40);
    l_id->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pb_status = new QProgressBar(gb_scantype);
    pb_status->setObjectName(QStringLiteral("pb_status"));
    pb_status->setMinimumWidth(200);
    pb_status->setValue(0);
    pb_status->setAlignment(Qt::AlignCenter);
    pb_status->setTextVisible(true);
    typeGrid->addWidget(new QLabel(tr("Name:"), gb_scantype), 0, 0);
    typeGrid->addWidget(le_scanname, 0, 1, 1, 3);
    typeGrid->addWidget(new QLabel(tr("Cluster:"), gb_scantype), 1, 0);
    typeGrid->addWidget(cb_clusterName, 1, 1);
    typeGrid->addWidget(new QLabel(tr("ID:"), gb_scantype), 1, 2);
    typeGrid->addWidget(l_id, 1, 3);
    typeGrid->addWidget(new QLabel(tr("Status:"), gb_scantype), 2, 0);
    typeGrid->addWidget(pb_status, 2, 1, 1, 3);
    row->addWidget(gb_scantype);

    auto *gb_scaninfo = new QGroupBox(this);
    auto *infoGrid = new QGridLayout(gb_scaninfo);
    l_scanimporttype = new QLabel(tr("Faro (Raw)"), gb_scaninfo);
    // Starts as rectlinear because updateGUI writes this label only for scans that are not.
    l_scantype = new QLabel(tr("Rectlinear"), gb_scaninfo);
    l_points = new QLabel(tr("Unknown"), gb_scaninfo);
    cb_upsideDown = new QCheckBox(gb_scaninfo);
    cb_upsideDown->setObjectName(QStringLiteral("cb_upsideDown"));
    infoGrid->addWidget(new QLabel(tr("Importformat:"), gb_scaninfo), 0, 0);
    infoGrid->addWidget(l_scanimporttype, 0, 1);
    infoGrid->addWidget(new QLabel(tr("Type:"), gb_scaninfo), 1, 0);
    infoGrid->addWidget(l_scantype, 1, 1);
    infoGrid->addWidget(new QLabel(tr("Points:"), gb_scaninfo), 2, 0);
    infoGrid->addWidget(l_points, 2, 1);
    infoGrid->addWidget(new QLabel(tr("Upside down:"), gb_scaninfo), 3, 0);
    infoGrid->addWidget(cb_upsideDown, 3, 1);
    row->addWidget(gb_scaninfo);

    auto *groupBox = new QGroupBox(this);
    auto *posGrid = new QGridLayout(groupBox);
    sb_lposX = positionBox(groupBox);
    sb_lposY = positionBox(groupBox);
    sb_lposZ = positionBox(groupBox);
    const QStringList axes{tr("X:"), tr("Y:"), tr("Z:")};
    // Must list the boxes in the order of the axis names, since one index picks both: i = 1 puts
    // "Y:" beside sb_lposY in grid row 1.
    QMetricDoubleSpinBox *boxes[] = {sb_lposX, sb_lposY, sb_lposZ};
    for (int i = 0; i < 3; ++i) {
        posGrid->addWidget(new QLabel(axes[i], groupBox), i, 0);
        posGrid->addWidget(boxes[i], i, 1);
        posGrid->addWidget(new QMetricLabel(groupBox), i, 2);
    }
    sb_accuracy = new QMetricDoubleSpinBox(groupBox);
    sb_accuracy->setObjectName(QStringLiteral("sb_accuracy"));
    sb_accuracy->setAlignment(Qt::AlignRight);
    sb_accuracy->setDecimals(1);
    // The box does not go below 0.5, so a smaller accuracy is shown as 0.5.
    sb_accuracy->setMinimum(0.5);
    sb_accuracy->setValue(1);
    posGrid->addWidget(new QLabel(tr("Accuracy:"), groupBox), 3, 0);
    posGrid->addWidget(sb_accuracy, 3, 1);
    posGrid->addWidget(new QLabel(QStringLiteral("[mm]"), groupBox), 3, 2);
    row->addWidget(groupBox);

    auto *gb_features = new QGroupBox(this);
    auto *featureGrid = new QGridLayout(gb_features);
    l_numTargets = countLabel(gb_features);
    l_numSpheres = countLabel(gb_features);
    l_numPoints = countLabel(gb_features);
    l_numPlanes = countLabel(gb_features);
    const QStringList kinds{tr("Targets:"), tr("Spheres:"), tr("Points:"), tr("Planes:")};
    // Same order as the captions in kinds; swapping two entries in one list alone would put a
    // count beside the wrong caption.
    QLabel *counts[] = {l_numTargets, l_numSpheres, l_numPoints, l_numPlanes};
    for (int i = 0; i < 4; ++i) {
        featureGrid->addWidget(new QLabel(kinds[i], gb_features), i, 0);
        featureGrid->addWidget(counts[i], i, 1);
    }
    row->addWidget(gb_features);
    row->addStretch(1);
}

// Refreshes the form from the scan. A call for another element, or for null, is ignored, so the
// widget can be told about elements that are not its own.
void ScanRepresentationWidget::updateGUI(std::shared_ptr<Element> element)
{
    if (!scan_ || element.get() != static_cast<Element *>(scan_.get()))
        return;
    const QString preview = scan_->getPreviewFile();
    // The preview is requested once. While the file does not exist or no image could be created,
    // pyrImage_ stays null and the next refresh tries again.
    if (!pyrImage_ && !preview.isEmpty() && QFileInfo::exists(preview)) {
        std::shared_ptr<PyramideImageCache> cache = PyramideImageCache::getInstance();
        pyrImage_ = cache->createPyramideImage(preview, 1);
        if (pyrImage_) {
            // Connected before the image goes to the cache, so that an early finish is not missed.
            // The queued connection runs pyrcomputed in this widget's thread whichever thread
            // emits, which matters because pixmaps belong to the GUI thread.
            connect(pyrImage_.get(), &PyramideImageRunnable::finished, this,
                    &ScanRepresentationWidget::pyrcomputed, Qt::QueuedConnection);
            cache->addPyramideImage(pyrImage_);
        }
    }
    // Holds back repainting until all fields are filled, so the form does not flicker through
    // half-updated states.
    setUpdatesEnabled(false);
    {
        // Without these blocks, setting the check box below would reach onPropertyChanged, which
        // would reset the scan's group and save the registration. The cluster box's line edit is
        // an object of its own with its own connection, so it needs its own block.
        SignalBlock b1(le_scanname), b2(cb_upsideDown), b3(cb_clusterName),
            b4(cb_clusterName->lineEdit()), b5(sb_accuracy);
        const int status = scan_->getRegStatus();
        l_id->setText(QString::number(scan_->getScanID()));
        le_scanname->setText(scan_->getName());
        // A scan still waiting for import has its name, orientation and cluster locked. The
        // accuracy box stays usable, as onPropertyChanged keeps that value on the scan for the
        // import.
        const bool editable = !(status & REGSTATUS_UNIMPORTED);
        le_scanname->setEnabled(editable);
        cb_upsideDown->setEnabled(editable);
        cb_clusterName->setEnabled(editable);
        if (std::shared_ptr<Element> cluster = scan_->getParent())
            cb_clusterName->setCurrentText(cluster->getName());
        if (!scan_->isRectLinear())
            l_scantype->setText(tr("Unordered"));
        // Held in 64 bits so that the product for unordered scans does not overflow: 100000
        // columns by 50000 rows give 5000000000 points, too many for a 32-bit int. A rectlinear
        // scan of that size shows "100000 x 50000" instead, and a missing dimension shows "-".
        const qint64 rows = scan_->getRowCount(), cols = scan_->getColCount();
        if (scan_->isRectLinear() && cols > 0 && rows > 0)
            l_points->setText(QStringLiteral("%1 x %2").arg(cols).arg(rows));
        else if (cols > 0 && rows > 0)
            l_points->setText(countText(cols * rows));
        else
            l_points->setText(QStringLiteral("-"));
        l_scanimporttype->setText(ScanSource::getTypeName(scanSourceType));

        pb_status->setFormat(scan_->getRegStatusText());
        pb_status->setEnabled(true);
        // The bar is always full: it serves as a coloured status field with text, not as progress.
        pb_status->setValue(100);
        // Ordered by priority, as the loop below stops at the first match. A scan with both the
        // disabled and the registered bit turns white, because the disabled rule comes first. The
        // first two rules compare the whole status, so REGSTATUS_UNUSED together with another bit
        // does not match there. When no rule matches, the bar keeps its previous style.
        const struct
        {
            bool match;
            const QString &style;
        } rules[] = {{status == 0, ktdefs::STYLE_PROGRESS_RED},
                     {status == REGSTATUS_UNUSED, ktdefs::STYLE_PROGRESS_RED},
                     {(status & REGSTATUS_DISABLED) != 0, ktdefs::STYLE_PROGRESS_WHITE},
                     {(status & REGSTATUS_UNIMPORTED) != 0, ktdefs::STYLE_PROGRESS_WHITE},
                     {(status & REGSTATUS_REGISTERED) != 0, ktdefs::STYLE_PROGRESS_GREEN},
                     {(status & REGSTATUS_ORIGIN) != 0, ktdefs::STYLE_PROGRESS_PURPLE},
                     {(status & REGSTATUS_GPS) != 0, ktdefs::STYLE_PROGRESS_PURPLE},
                     {(status & REGSTATUS_EXTERN) != 0, ktdefs::STYLE_PROGRESS_GREEN}};
        for (const auto &rule : rules)
            if (rule.match) {
                pb_status->setStyleSheet(rule.style);
                break;
            }

        const cv::Mat motion = scan_->getMotion();
        // The position is the fourth column of the motion matrix, rows 0 to 2, so at least 3 x 4
        // elements are needed. An empty or smaller matrix shows 0 for each axis. The elements are
        // read as double, which the matrix has to hold.
        const bool placed = !motion.empty() && motion.rows >= 3 && motion.cols >= 4;
        sb_lposX->setValue(placed ? motion.at<double>(0, 3) : 0);
        sb_lposY->setValue(placed ? motion.at<double>(1, 3) : 0);
        sb_lposZ->setValue(placed ? motion.at<double>(2, 3) : 0);
        // The scan keeps its accuracy in metres while the box shows millimetres, so 0.002 m
        // appears as 2.0.
        sb_accuracy->setValue(
            ktdefs::convertFromMeter(scan_->getPointAccuracy(), kUnitMillimetre, 1));

        l_numSpheres->setText(
            QString::number(scan_->getChildren(ElementType::SphereFeature, false).size()));
        l_numTargets->setText(
            QString::number(scan_->getChildren(ElementType::TargetFeature, false).size()));
        l_numPoints->setText(
            QString::number(scan_->getChildren(ElementType::PointFeature, false).size()));
        l_numPlanes->setText(
            QString::number(scan_->getChildren(ElementType::PlaneFeature, false).size()));
        // The box says the opposite of the scan's flag; onPropertyChanged negates it again on the
        // way back.
        cb_upsideDown->setChecked(!scan_->isUpright());
    }
    setUpdatesEnabled(true);
}

// Shared slot for all editable fields. It has to be reached through a signal, because sender() is
// what selects the branch.
void ScanRepresentationWidget::onPropertyChanged()
{
    if (!scan_ || !session_)
        return;
    QObject *from = sender();
    const bool unimported = scan_->getRegStatus() & REGSTATUS_UNIMPORTED;
    // A save that another program's change refuses is the user's to know.
    const auto saveRegistrationOrTell = [this] {
        if (!session_->saveRegistration() && session_->getVYXx())
            indexsave::tell(*session_->getVYXx(), tr("The scan's new setting"), this);
    };
    // A choice from the list comes from the box itself and a typed name from its line edit; both
    // are handled alike.
    if (from == cb_clusterName || from == cb_clusterName->lineEdit()) {
        qDebug() << "ScanRepresentationWidget::onPropertyChanged"
                 << " Set ClusterName: " << cb_clusterName->currentText().trimmed();
        if (std::shared_ptr<ElementRegistration> reg = session_->getRegistrationElement())
            reg->addScanToCluster(cb_clusterName->currentText(), scan_);
        // Reset before the save, so that the new cluster and the cleared group are written
        // together.
        scan_->setRegGroup(-1);
        saveRegistrationOrTell();
    } else if (from == cb_upsideDown) {
        qDebug() << " Upside: " << cb_upsideDown->checkState();
        scan_->setUpright(!cb_upsideDown->isChecked());
        scan_->setRegGroup(-1);
        saveRegistrationOrTell();
    } else if (from == le_scanname) {
        const QString name = le_scanname->text().trimmed();
        // editingFinished also comes when the field merely loses focus, so an unchanged name must
        // not start a rename. Typing " Hall " for a scan named "Hall" trims to the same name and
        // only tidies the field; an empty name brings the old one back.
        if (!name.isEmpty() && name != scan_->getName()) {
            std::shared_ptr<vyx::VYXx> index = session_->getVYXx();
            // The index is renamed first and the scan only after that succeeded, so the two cannot
            // disagree. The second argument is the file name: "Hall" goes with "Hall.vyx". A
            // missing index counts as a failed rename.
            if (index &&
                index->renameScan(scan_->getScanID(), name, name + QStringLiteral(".vyx"))) {
                scan_->setName(name);
                qDebug() << "Set new Name: " << name;
            } else {
                qDebug() << "Rename Failed: " << le_scanname->text();
                {
                    // The old name returns before the message appears. Should the message take the
                    // focus, the field may finish editing again, and it then holds the scan's own
                    // name and starts no second rename.
                    SignalBlock block(le_scanname);
                    le_scanname->setText(scan_->getName());
                }
                StandardMessagesHelper message(380, QApplication::activeWindow());
            }
        }
        // The field shows the name the scan has, trimmed or kept.
        SignalBlock block(le_scanname);
        le_scanname->setText(scan_->getName());
    } else if (from == sb_accuracy) {
        // Undoes the conversion of updateGUI, from the box's millimetres back to metres.
        scan_->setPointAccuracy(
            ktdefs::convertToMeter(sb_accuracy->metricValue(), kUnitMillimetre, 1));
        // A scan waiting for import is not in the project yet: its accuracy
        // goes with it into the import, not into the index under another
        // scan's id.
        if (!unimported)
            if (std::shared_ptr<vyx::VYXx> index = session_->getVYXx())
                index->setPointAccuracy(scan_->getScanID(), scan_->getPointAccuracy());
    }
    // A scan that is not imported yet is kept from the model. An imported one is passed on after
    // each edit, even when its name was left as it was.
    if (unimported)
        return;
    if (MVCModelBase *model = session_->getModel())
        model->addElement(scan_, false);
}

// Takes the finished image's tile 0 as the preview. If there is no image in it, the label keeps
// what it showed before.
void ScanRepresentationWidget::pyrcomputed()
{
    if (!pyrImage_) {
        qDebug() << "ScanRepresentationWidget::pyrcomputed"
                 << "No pyrImage";
        return;
    }
    // The cast gives null both for a missing tile and for one of another type, so the check below
    // covers both.
    auto tile = std::dynamic_pointer_cast<QImageTile>(pyrImage_->requestTile(0));
    if (!tile) {
        qDebug() << "ScanRepresentationWidget::pyrcomputed"
                 << "No QImageTile";
        return;
    }
    std::shared_ptr<QImage> image = tile->getData();
    const QPixmap pix = image ? QPixmap::fromImage(*image) : QPixmap();
    if (pix.isNull())
        qDebug() << "ScanRepresentationWidget::pyrcomputed"
                 << "No QPix";
    else
        l_preview->setPixmap(pix);
    // Pairs with requestTile above and comes after the pixmap has been made, since the tile's
    // image is in use until then.
    pyrImage_->releaseTile(0);
    // One result is enough: later finished signals of the same image no longer touch the label.
    disconnect(pyrImage_.get(), &PyramideImageRunnable::finished, this,
               &ScanRepresentationWidget::pyrcomputed);
}

// Opens the scan's panorama on a left double click. The event is passed on to the base class
// afterwards, so the label still gets it.
bool ScanRepresentationWidget::eventFilter(QObject *watched, QEvent *event)
{
    // The type is tested first because the cast to QMouseEvent is valid only for a mouse event.
    if (event->type() == QEvent::MouseButtonDblClick && scan_ &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        qDebug() << "Open Scan " << scan_->getScanID() << scan_->getPanoMaxVisCol()
                 << scan_->getPanoMaxVisRow();
        // The view settings are placed on the scan before requestPanorama receives it.
        scan_->setPanoPlanar(true);
        scan_->setPanoMaxVisCol(0);
        scan_->setPanoMaxVisRow(0);
        scan_->setPanoLayerTypes(0x100000);
        std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
        const QString layer = config->getQString(QStringLiteral("PanoramaViewLayerPreSelection"),
                                                 QStringLiteral("Reflectivity"));
        // The 0x100000 layer is set in either case. A configured layer that resolves to 0x200000
        // is added to it, which makes the mask 0x300000; other names leave it at 0x100000.
        if (ktdefs::panoLayerFromString(layer) == 0x200000)
            scan_->setPanoLayerTypes(0x200000 | 0x100000);
        if (session_)
            session_->getManager()->requestPanorama(scan_);
        scan_->setPanoPlanar(config->getBool(QStringLiteral("PanoramaOpenPlanar"), true));
    }
    return QWidget::eventFilter(watched, event);
}
