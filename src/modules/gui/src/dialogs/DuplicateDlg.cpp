/*
 * Lets the user copy the chosen element a number of times or give it a new name; both dialogs
 * share a base that holds the element, the session and the Ok and Cancel buttons. A caller hands
 * over the element with setElement, which also fits the input fields to its type, before the user
 * can confirm. On Ok, onDuplicate picks one duplicate method by element type; that method builds
 * copies through makeCopy, names and moves them and hangs them under a parent. It returns a list,
 * which onDuplicate then adds to the model as a single edit. Renaming changes the held element in
 * place and passes it to the model again.
 */
#include "dialogs/DuplicateDlg.h"

#include "dialogs/PropertyHP.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementCloudExport.h"
#include "elements/ElementDist.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMerger.h"
#include "elements/ElementMesh.h"
#include "elements/ElementPhotoMatch.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementSpaceWarp.h"
#include "elements/ElementTransform.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementVolume.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "mvc/MVCBase.h"
#include "project/InitMireveld.h"
#include "project/ProjectManager.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMetricLabel.h"
#include "widgets/StandardMessages.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The pose of an element: the motion into the frame of its view. An element
// without one lives in that frame already.
cv::Mat_<double> poseOf(const std::shared_ptr<Element> &elem)
{
    // A null element, or a matrix that is not 4x4, ends in the identity, so callers can multiply
    // and invert the result without a check of their own; duplicateScan passes nullptr just to get
    // that identity.
    const cv::Mat m = elem ? elem->getProjectionMatrix() : cv::Mat();
    if (m.rows != 4 || m.cols != 4)
        return cv::Mat_<double>::eye(4, 4);
    cv::Mat_<double> pose;
    // Converting into the still empty pose allocates new memory, so a caller that changes the
    // result leaves the element's own matrix as it was.
    m.convertTo(pose, CV_64F);
    return pose;
}

// Brings a point into the form that 4x4 motions multiply: one column of doubles. A row or column
// of three values gets a 1 appended, so (2, 5, 7) becomes (2, 5, 7, 1); four values keep their own
// last one. An empty point stays empty and cannot be multiplied.
cv::Mat_<double> point4(const cv::Mat &p)
{
    cv::Mat_<double> q;
    if (p.empty())
        return q;
    // The conversion writes to fresh memory. The result can be changed freely although cv::Mat
    // copies share their data.
    p.reshape(1, int(p.total())).convertTo(q, CV_64F);
    if (q.rows == 3)
        q.push_back(1.0);
    return q;
}

// Hangs a copy beside its source. A source without a parent leaves the copy without one as well,
// and the copy then reaches the project only through the list its duplicate method returns.
void attach(const std::shared_ptr<Element> &source, const std::shared_ptr<Element> &copy)
{
    if (const std::shared_ptr<Element> parent = source->getParent())
        parent->addChild(copy);
}

// Drops the state a copy took over from its source: the processing status goes back to 0, and
// neither mark nor selection is kept. Elements that are not processable have no status to reset.
void resetCopy(const std::shared_ptr<Element> &copy)
{
    if (auto processable = std::dynamic_pointer_cast<ElementProcessable>(copy))
        processable->setStatus(0);
    copy->setMarked(false);
    copy->setSelected(false);
}

// The layout file a section's products are drawn on.
QString layoutOf(const std::shared_ptr<ElementBaseSection> &section)
{
    // A section without a layout file of its own falls back to its output file.
    return section->getLayoutFile().isEmpty() ? section->getOutputFile() : section->getLayoutFile();
}

// Places the PDF in the folder of the source's PDF, under the copy's name: "/p/a.pdf" and "b_1"
// give "/p/b_1.pdf". A backslash in the result is only logged; the path is returned unchanged.
QString pdfPathFor(const QString &sourcePdf, const QString &name, const char *function)
{
    const QString path = QFileInfo(sourcePdf).path() + "/" + name + ".pdf";
    if (path.contains('\\'))
        qDebug() << function << "Warning: we have backslashes";
    return path;
}

// A quarter turn about the Z axis as a 4x4 motion: turns a line's direction
// into the direction its parallel copies are shifted along.
cv::Mat_<double> quarterTurnZ()
{
    cv::Mat rotation;
    cv::angles2Rotation(0, 0, M_PI / 2, rotation);
    cv::Mat_<double> R = cv::Mat_<double>::eye(4, 4);
    // R(...) is a view into R, and its size and type already match the target of the conversion,
    // so the values land in R itself. The last row and column keep their identity values, which
    // makes this a pure rotation.
    cv::Mat(rotation).convertTo(R(cv::Rect(0, 0, 3, 3)), CV_64F);
    return R;
}

// Builds the boxes for lengths in one way. The start value is left to the caller, who sets it once
// the limits are in place; without that a box keeps its default, moved into lo to hi.
QMetricDoubleSpinBox *metricBox(QWidget *parent, const char *name, int decimals, double lo,
                                double hi)
{
    auto *box = new QMetricDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(decimals);
    box->setMinimum(lo);
    box->setMaximum(hi);
    box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return box;
}

} // namespace

// ------------------------------------------------------------- ElementDialog

ElementDialog::ElementDialog(ProjectSession *session, QWidget *parent)
    : QDialog(parent), session_(session)
{}

// Gives up the dialog's share of the element; copies and parents that hold it keep it alive.
ElementDialog::~ElementDialog()
{
    element_.reset();
}

// Both dialogs call this first in their own setElement. The shared pointer keeps the element alive
// while the dialog is open.
void ElementDialog::setElement(std::shared_ptr<Element> element)
{
    element_ = element;
}

// Suggests a name from the output file: the folder and the last suffix go, so "/p/hall.v2.zyb"
// gives "hall.v2". A null element, one that is not processable and one without an output file all
// give an empty string.
QString ElementDialog::getOutputBaseName(std::shared_ptr<Element> element)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    if (!processable || processable->getOutputFile().isEmpty())
        return QString();
    return QFileInfo(processable->getOutputFile()).completeBaseName();
}

// Result 0 tells the caller of exec() that nothing was done; onDuplicate and onRename end with 1
// after their work.
void ElementDialog::onAbort()
{
    done(0);
}

// Closing the window by its frame gives the same result as Cancel.
void ElementDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
    done(0);
}

// Creates pb_ok and pb_cancel, so a constructor has to call it before it connects these buttons or
// puts them in a tab order. The stretch in front pushes them to the right edge.
void ElementDialog::addOkCancelRow(QBoxLayout *layout)
{
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    pb_ok = new QPushButton(tr("Ok"), this);
    pb_ok->setObjectName(QStringLiteral("pb_ok"));
    pb_cancel = new QPushButton(tr("Cancel"), this);
    pb_cancel->setObjectName(QStringLiteral("pb_cancel"));
    buttons->addWidget(pb_ok);
    buttons->addWidget(pb_cancel);
    layout->addLayout(buttons);
}

// ------------------------------------------------------------- DuplicateDlg

DuplicateDlg::DuplicateDlg(ProjectSession *session, QWidget *parent)
    : ElementDialog(session, parent)
{
    setObjectName(QStringLiteral("DuplicateDlgForm"));
    setWindowTitle(tr("Duplication"));
    resize(468, 215);
    auto *layout = new QVBoxLayout(this);
    stack = new QStackedWidget(this);
    stack->setObjectName(QStringLiteral("stack"));
    layout->addWidget(stack);

    // The order in which pages join the stack fixes their index: this one is 0 and serves all
    // types but the cloud export, whose page follows as 1. setElement selects by these numbers.
    auto *page = new QWidget(stack);
    page->setObjectName(QStringLiteral("page"));
    auto *pageLayout = new QVBoxLayout(page);
    auto *group = new QGroupBox(tr("Parameter"), page);
    pageLayout->addWidget(group);
    auto *grid = new QGridLayout(group);
    grid->addWidget(new QLabel(tr("Name:"), group), 0, 0);
    le_name = new QLineEdit(group);
    le_name->setObjectName(QStringLiteral("le_name"));
    grid->addWidget(le_name, 0, 1, 1, 3);
    l_poffset = new QLabel(tr("Parallel offset:"), group);
    l_poffset->setObjectName(QStringLiteral("l_poffset"));
    grid->addWidget(l_poffset, 1, 0);
    sp_duplicateoffset = metricBox(group, "sp_duplicateoffset", 3, -100000, 100000);
    sp_duplicateoffset->setKeyboardTracking(false);
    sp_duplicateoffset->setValue(1);
    grid->addWidget(sp_duplicateoffset, 1, 1, 1, 3);
    l_m1 = new QMetricLabel(group);
    l_m1->setObjectName(QStringLiteral("l_m1"));
    grid->addWidget(l_m1, 1, 4);
    l_offset = new QLabel(tr("Offset:"), group);
    l_offset->setObjectName(QStringLiteral("l_offset"));
    grid->addWidget(l_offset, 2, 0);
    sp_offsetX = metricBox(group, "sp_offsetX", 3, -100000, 100000);
    sp_offsetY = metricBox(group, "sp_offsetY", 3, -100000, 100000);
    sp_offsetZ = metricBox(group, "sp_offsetZ", 3, -100000, 100000);
    grid->addWidget(sp_offsetX, 2, 1);
    grid->addWidget(sp_offsetY, 2, 2);
    grid->addWidget(sp_offsetZ, 2, 3);
    l_m2 = new QMetricLabel(group);
    l_m2->setObjectName(QStringLiteral("l_m2"));
    grid->addWidget(l_m2, 2, 4);
    auto *quantityLabel = new QLabel(tr("Quantity:"), group);
    quantityLabel->setObjectName(QStringLiteral("label_61"));
    quantityLabel->setMinimumWidth(100);
    grid->addWidget(quantityLabel, 3, 0);
    sb_number = new QSpinBox(group);
    sb_number->setObjectName(QStringLiteral("sb_number"));
    // With a minimum of 1 the copy loops run at least once.
    sb_number->setRange(1, 9999);
    sb_number->setValue(1);
    sb_number->setKeyboardTracking(false);
    sb_number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(sb_number, 3, 1, 1, 3);
    auto *countUnit = new QLabel(QStringLiteral("[#]"), group);
    countUnit->setObjectName(QStringLiteral("label_64"));
    grid->addWidget(countUnit, 3, 4);
    stack->addWidget(page);

    auto *page2 = new QWidget(stack);
    page2->setObjectName(QStringLiteral("page_2"));
    auto *page2Layout = new QVBoxLayout(page2);
    auto *group2 = new QGroupBox(tr("Parameter"), page2);
    page2Layout->addWidget(group2);
    auto *grid2 = new QGridLayout(group2);
    grid2->addWidget(new QLabel(tr("Name:"), group2), 0, 0);
    le_namePW = new QLineEdit(group2);
    le_namePW->setObjectName(QStringLiteral("le_namePW"));
    grid2->addWidget(le_namePW, 0, 1);
    auto *radios = new QHBoxLayout;
    rb_rasterizePW = new QRadioButton(tr("Blockwise"), group2);
    rb_rasterizePW->setObjectName(QStringLiteral("rb_rasterizePW"));
    // Radio buttons with the same parent exclude each other, so this choice also leaves the other
    // one off at the start.
    rb_rasterizePW->setChecked(true);
    rb_duplicatePW = new QRadioButton(tr("Duplicate"), group2);
    rb_duplicatePW->setObjectName(QStringLiteral("rb_duplicatePW"));
    radios->addWidget(rb_rasterizePW);
    radios->addWidget(rb_duplicatePW);
    grid2->addLayout(radios, 1, 1);
    grid2->addWidget(new QLabel(tr("Block size:"), group2), 2, 0);
    // The minimum of 1 keeps the block size above zero, which the division into columns and rows
    // depends on.
    sb_blockSizePW = metricBox(group2, "sb_blockSizePW", 1, 1, 10000);
    sb_blockSizePW->setValue(10);
    grid2->addWidget(sb_blockSizePW, 2, 1);
    grid2->addWidget(new QMetricLabel(group2), 2, 2);
    grid2->addWidget(new QLabel(tr("Quantity:"), group2), 3, 0);
    sb_quantityPW = new QSpinBox(group2);
    sb_quantityPW->setObjectName(QStringLiteral("sb_quantityPW"));
    sb_quantityPW->setRange(1, 9999);
    sb_quantityPW->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid2->addWidget(sb_quantityPW, 3, 1);
    stack->addWidget(page2);

    addOkCancelRow(layout);

    // Comes after addOkCancelRow because both buttons must exist by now. The chain runs on into
    // the second page; widgets on the hidden page take no focus, so one order serves both.
    setTabOrder(le_name, sp_duplicateoffset);
    setTabOrder(sp_duplicateoffset, sp_offsetX);
    setTabOrder(sp_offsetX, sp_offsetY);
    setTabOrder(sp_offsetY, sp_offsetZ);
    setTabOrder(sp_offsetZ, sb_number);
    setTabOrder(sb_number, pb_ok);
    setTabOrder(pb_ok, pb_cancel);
    setTabOrder(pb_cancel, le_namePW);
    setTabOrder(le_namePW, rb_rasterizePW);
    setTabOrder(rb_rasterizePW, rb_duplicatePW);
    setTabOrder(rb_duplicatePW, sb_blockSizePW);
    setTabOrder(sb_blockSizePW, sb_quantityPW);

    setMinimumWidth(300);
    adjustSize();
    // The pressed signal fires as the button goes down, so the slots run without waiting for its
    // release.
    connect(pb_cancel, &QPushButton::pressed, this, &DuplicateDlg::onAbort);
    connect(pb_ok, &QPushButton::pressed, this, &DuplicateDlg::onDuplicate);
    const double offset =
        ConfigFileHandler::getInstance()->getDouble(QStringLiteral("Duplicate_Offset"), 1.0);
    // Replaces the 1 set above by the configured offset, held within the limits of the box.
    // setElement may still put it to 0 for types that are not shifted.
    sp_duplicateoffset->setValue(offset);
    qDebug() << "Duplicate Offset: " << offset;
}

DuplicateDlg::~DuplicateDlg() = default;

// Fits the fields to the element's type. Later steps override earlier ones, so their order
// matters: first either the parallel offset or the X, Y, Z offset is enabled, then some types lose
// single fields again. A null element counts as type 0, which gets the parallel offset and no
// name.
void DuplicateDlg::setElement(std::shared_ptr<Element> element)
{
    ElementDialog::setElement(element);
    const int type = element ? element->getType() : 0;
    const bool offsetMode = type == ElementType::Scan || type == ElementType::HeightPoint ||
                            ElementType::isUnrolled(type);
    for (QWidget *w : {static_cast<QWidget *>(l_poffset),
                       static_cast<QWidget *>(sp_duplicateoffset), static_cast<QWidget *>(l_m1)})
        w->setEnabled(!offsetMode);
    for (QWidget *w : {static_cast<QWidget *>(l_offset), static_cast<QWidget *>(sp_offsetX),
                       static_cast<QWidget *>(sp_offsetY), static_cast<QWidget *>(sp_offsetZ),
                       static_cast<QWidget *>(l_m2)})
        w->setEnabled(offsetMode);
    // For these types the name starts as that of the source's output file. For the others the box
    // is emptied and locked, and onDuplicate then works with its fallback name, which matters only
    // to the duplicate methods that read a name.
    static const QList<int> named = {1008, 1013, 1012, 1024, 1025, 1026, 1019, 1029, 1028, 1020};
    if (named.contains(type)) {
        const QString base = getOutputBaseName(element);
        le_name->setEnabled(true);
        le_name->setText(base);
        le_namePW->setEnabled(true);
        le_namePW->setText(base);
    } else {
        le_name->setEnabled(false);
        le_name->clear();
    }
    static const QList<int> unshifted = {1013, 1020, 1012, 1019, 1024, 1025, 1026};
    // Has to follow the loop above, which has just enabled the parallel offset for these types.
    // The 0 also replaces the configured value, so the box shows that the copies stay in place.
    if (unshifted.contains(type)) {
        sp_duplicateoffset->setValue(0);
        sp_duplicateoffset->setEnabled(false);
    }
    // duplicateHeightPoint shifts in X and Y only, so a Z entry would have no effect.
    if (type == ElementType::HeightPoint)
        sp_offsetZ->setEnabled(false);
    stack->setCurrentIndex(0);
    if (type == ElementType::CloudExport) {
        stack->setCurrentIndex(1);
        // The toggled signal reports changes only, so the state at the start is set by hand. From
        // then on each radio button switches its own field: the block size for cutting, the
        // quantity for cloning.
        sb_blockSizePW->setEnabled(rb_rasterizePW->isChecked());
        sb_quantityPW->setEnabled(rb_duplicatePW->isChecked());
        connect(rb_rasterizePW, &QRadioButton::toggled, sb_blockSizePW, &QWidget::setEnabled);
        connect(rb_duplicatePW, &QRadioButton::toggled, sb_quantityPW, &QWidget::setEnabled);
    }
    adjustSize();
}

// Reads the fields, lets the method for the element's type build the copies and adds them to the
// model. Without a session it ends with 0 before anything is made.
void DuplicateDlg::onDuplicate()
{
    if (!session_) {
        done(0);
        return;
    }
    // metricValue is read here rather than the plain number of the box, so everything further on
    // works in one unit whatever the box displays.
    const double offset = sp_duplicateoffset->metricValue();
    const int quantity = sb_number->value();
    cv::Mat_<double> vector = (cv::Mat_<double>(3, 1) << sp_offsetX->metricValue(),
                               sp_offsetY->metricValue(), sp_offsetZ->metricValue());
    const std::shared_ptr<Element> e = element_;
    qDebug() << "Offset         : " << offset;
    qDebug() << "OffsetPoint    : " << vector(0) << vector(1) << vector(2);
    qDebug() << "Duplicate Type : " << (e ? e->typeName() : QString());
    QString name = le_name->text().trimmed();
    if (name.isEmpty())
        name = tr("Unknown");

    QList<std::shared_ptr<Element>> copies;
    // A null element takes the default branch. The casts may give null when type and class
    // disagree; each duplicate method checks its source for that and then returns an empty list.
    switch (e ? e->getType() : 0) {
    case ElementType::Scan:
        copies = duplicateScan(std::dynamic_pointer_cast<ElementScan>(e), quantity, vector, name);
        break;
    case ElementType::Section:
        copies = duplicateSection(std::dynamic_pointer_cast<ElementBaseSection>(e), quantity,
                                  offset, name);
        break;
    case ElementType::Mesh:
        copies = duplicateMesh(std::dynamic_pointer_cast<ElementMesh>(e), quantity, offset, name);
        break;
    case ElementType::Volume:
        copies =
            duplicateVolume(std::dynamic_pointer_cast<ElementVolume>(e), quantity, offset, name);
        break;
    case ElementType::CylindricalSection:
    case ElementType::PolySection:
    case ElementType::CurveSection:
        copies = duplicateSpaceWarp(std::dynamic_pointer_cast<ElementSpaceWarp>(e), quantity,
                                    vector, name);
        break;
    case ElementType::Merger:
        copies =
            duplicateMerger(std::dynamic_pointer_cast<ElementMerger>(e), quantity, offset, name);
        break;
    case ElementType::WebExport:
        copies = duplicateWeb(std::dynamic_pointer_cast<ElementWeb>(e), quantity, offset, name);
        break;
    case ElementType::HeightPoint:
        copies = duplicateHeightPoint(std::dynamic_pointer_cast<ElementHeightPoint>(e), quantity,
                                      vector, name);
        break;
    case ElementType::Transform:
        copies = duplicateTransform(std::dynamic_pointer_cast<ElementTransform>(e), quantity,
                                    offset, name);
        break;
    case ElementType::Dist:
        copies = duplicateDist(std::dynamic_pointer_cast<ElementDist>(e), quantity, offset, name);
        break;
    case ElementType::PhotoMatch:
        copies = duplicatePhotoMatch(std::dynamic_pointer_cast<ElementPhotoMatch>(e), quantity,
                                     offset, name);
        break;
    case ElementType::CloudExport: {
        // A count of 0 asks duplicateCloudExport for blocks. The quantity box starts at 1, so
        // cloning cannot be mistaken for cutting.
        const int count = rb_duplicatePW->isChecked() ? sb_quantityPW->value() : 0;
        copies = duplicateCloudExport(std::dynamic_pointer_cast<ElementCloudExport>(e), count,
                                      sb_blockSizePW->metricValue(), le_namePW->text().trimmed());
        break;
    }
    case ElementType::VecLine:
        copies = duplicateVectorizerLine(std::dynamic_pointer_cast<ElementVecLine>(e), quantity,
                                         offset, name);
        break;
    default:
        qDebug() << "Unknow Element to copy";
        StandardMessages::getInstance()->showMessage(358, nullptr);
        break;
    }
    MVCModelBase *model = session_->getModel();
    {
        // The copies are one step of the undo history.
        MVCModelBase::UserEdit edit(model);
        // The edit object lives up to the end of this inner block, so it is gone before done()
        // gives control back to the caller. For a vectorizer line the list holds the group that
        // received the new lines, not the lines themselves.
        for (const std::shared_ptr<Element> &copy : std::as_const(copies)) {
            // Clears just this one bit and keeps the others: flags of 0xB become 0x3.
            copy->setFlags(copy->getFlags() & ~0x8u);
            if (model)
                model->addElement(copy, true);
        }
    }
    // The result is 1 even when the list is empty, for example after the message for a type that
    // cannot be copied.
    done(1);
}

// Asks the project manager's session, while nextOutputs asks the session this dialog was built
// with.
QStringList DuplicateDlg::getNewOutputs(std::shared_ptr<Element> source, QString name, int quantity,
                                        int &counter)
{
    return ProjectManager::getInstance()->session().newOutputs(source, name, quantity, counter);
}

// Gives the new name at index 0 and the new output file at index 1. session_ is used unchecked:
// the copy loops call this only after makeCopy returned an element, which it does not do without a
// session. They hand in the same counter each time, so it carries over from one copy to the next.
QStringList DuplicateDlg::nextOutputs(std::shared_ptr<Element> source, QString name, int quantity,
                                      int &counter)
{
    return session_->newOutputs(source, name, quantity, counter);
}

// Creates an empty element of the source's type, fills it from the source, leaves out disabled
// scans and, if init is set, lets the session initialise it. Null means there is no session or the
// factory knows no such element; callers then stop and keep the copies made so far. With init
// false the caller either initialises the copy later, as duplicateScan does, or goes without it,
// as duplicateDist does.
std::shared_ptr<Element> DuplicateDlg::makeCopy(const std::shared_ptr<Element> &source, bool init)
{
    if (!session_)
        return nullptr;
    std::shared_ptr<Element> copy = ElementFactory::getInstance()->createElement(source->getType());
    if (!copy)
        return nullptr;
    source->copyTo(copy);
    // A copy takes the scans as the user left them: one disabled since its
    // source was made is left out (saved or not). A web export documents
    // every scan.
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(copy);
    if (processable && copy->getType() != ElementType::WebExport && session_->getModel()) {
        // Works on a list of its own, so the source keeps its scans. If the copy uses 3, 5 and 8
        // and 5 is disabled, it goes on with 3 and 8. The disabled scans are fetched once, before
        // the first removal.
        QList<qint64> used = processable->getUsedScans();
        for (const std::shared_ptr<ElementScan> &scan : session_->disabledScans(used))
            used.removeAll(scan->getScanID());
        processable->setUsedScans(used);
    }
    if (init)
        session_->initElement(copy);
    return copy;
}

// Makes copies that stay where the source is and differ from it in name, output file and state.
// Methods for types without a shift end here. It stops at the first copy that cannot be made and
// returns the ones before it.
QList<std::shared_ptr<Element>> DuplicateDlg::plainCopies(const std::shared_ptr<Element> &source,
                                                          int quantity, const QString &name)
{
    QList<std::shared_ptr<Element>> copies;
    if (!source)
        return copies;
    int counter = -1;
    for (int k = 1; k <= quantity; ++k) {
        std::shared_ptr<Element> copy = makeCopy(source, true);
        if (!copy)
            break;
        // A new web export's defaults must not override the source's settings.
        if (source->getType() == ElementType::WebExport)
            source->copyTo(copy);
        // Name and file are set after copying and initialising, so neither of these steps can put
        // back the source's values. Two elements with the same output file would write over each
        // other.
        const QStringList outputs = nextOutputs(source, name, quantity, counter);
        copy->setName(outputs.at(0));
        if (auto processable = std::dynamic_pointer_cast<ElementProcessable>(copy))
            processable->setOutputFile(outputs.at(1));
        resetCopy(copy);
        copies << copy;
        attach(source, copy);
    }
    return copies;
}

// The offset has no name because it is not used: merged results, like meshes, photo matches,
// volumes and web exports, are repeated in place by plainCopies. The parameter keeps the signature
// in line with the methods that do shift.
QList<std::shared_ptr<Element>> DuplicateDlg::duplicateMerger(std::shared_ptr<ElementMerger> source,
                                                              int quantity, double, QString name)
{
    return plainCopies(source, quantity, name);
}

QList<std::shared_ptr<Element>> DuplicateDlg::duplicateMesh(std::shared_ptr<ElementMesh> source,
                                                            int quantity, double, QString name)
{
    return plainCopies(source, quantity, name);
}

QList<std::shared_ptr<Element>>
DuplicateDlg::duplicatePhotoMatch(std::shared_ptr<ElementPhotoMatch> source, int quantity, double,
                                  QString name)
{
    return plainCopies(source, quantity, name);
}

QList<std::shared_ptr<Element>> DuplicateDlg::duplicateVolume(std::shared_ptr<ElementVolume> source,
                                                              int quantity, double, QString name)
{
    return plainCopies(source, quantity, name);
}

QList<std::shared_ptr<Element>> DuplicateDlg::duplicateWeb(std::shared_ptr<ElementWeb> source,
                                                           int quantity, double, QString name)
{
    return plainCopies(source, quantity, name);
}

// Makes a row of parallel sections. Copy k moves by k times the offset along the line from the box
// centre to handle 7, so an offset of 2 puts three copies at 2, 4 and 6; a negative offset runs
// the other way.
QList<std::shared_ptr<Element>>
DuplicateDlg::duplicateSection(std::shared_ptr<ElementBaseSection> source, int quantity,
                               double offset, QString name)
{
    QList<std::shared_ptr<Element>> copies;
    if (!source)
        return copies;
    // The shift runs towards the negative Z face: without it there is no
    // direction to move the copies in.
    if (!source->getHandleMap().contains(7) || source->getHandleMap().value(7).empty()) {
        qWarning() << Q_FUNC_INFO << source->getName() << "has no face to shift along";
        QMessageBox::information(
            nullptr, tr("Information"),
            tr("The section %1 has no box and cannot be duplicated.").arg(source->getName()));
        return copies;
    }
    int counter = -1;
    for (int k = 1; k <= quantity; ++k) {
        auto copy = std::dynamic_pointer_cast<ElementBaseSection>(makeCopy(source, true));
        if (!copy)
            break;
        copy->setStatus(0);
        // Even a copy of a standard view is an ordinary section, which also keeps it out of the
        // search for a standard view below.
        copy->setStandardView(false);
        const QStringList outputs = nextOutputs(source, name, quantity, counter);
        copy->setName(outputs.at(0));
        copy->setOutputFile(outputs.at(1));
        copy->setPDFFilePath(
            pdfPathFor(source->getPDFFilePath(), outputs.at(0), "DuplicateDlg::duplicateSection"));
        if (const std::shared_ptr<Element> parent = source->getParent()) {
            parent->addChild(copy);
        } else if (MVCModelBase *model = session_->getModel()) {
            // A source without a parent, such as a standard view may be, has its copies put under
            // the first standard view whose projection is the wanted one. If there is none, the
            // copy stays without a parent.
            const int wanted = copy->computeViewDirection() == 1 ? 16 : 1;
            for (const std::shared_ptr<Element> &candidate :
                 model->getElementsOfType(ElementType::Section)) {
                auto view = std::dynamic_pointer_cast<ElementBaseSection>(candidate);
                if (view && view->isStandardView() && view->getViewProjection() == wanted) {
                    view->addChild(copy);
                    break;
                }
            }
        }
        const cv::Mat_<double> P = poseOf(copy);
        // Centre and handle are both taken into the view's frame by P, because updateBox gets the
        // new centre there.
        const cv::Mat_<double> c = P * point4(copy->getBoxCenter());
        const cv::Mat_<double> h = P * point4(copy->getHandleMap().value(7));
        // With the centre at (10, 4), the handle at (10, 1), an offset of 2 and k = 3 the
        // direction is (0, -1) and the shift (0, -6), which puts the centre at (10, -2). Only X
        // and Y are passed on.
        const cv::Mat d = cv::unitDirection(c, h) * (k * offset);
        copy->updateBox(copy->getProjection(), P,
                        QPointF(c(0) + d.at<double>(0), c(1) + d.at<double>(1)), 1);
        copy->setMarked(false);
        copy->setSelected(false);
        copies << copy;
    }
    return copies;
}

// Copies an unrolled section together with its control points, which define its course, so they
// are what has to move rather than a box centre.
QList<std::shared_ptr<Element>>
DuplicateDlg::duplicateSpaceWarp(std::shared_ptr<ElementSpaceWarp> source, int quantity,
                                 cv::Mat_<double> offset, QString name)
{
    QList<std::shared_ptr<Element>> copies;
    if (!source)
        return copies;
    int counter = -1;
    for (int k = 1; k <= quantity; ++k) {
        auto copy = std::dynamic_pointer_cast<ElementSpaceWarp>(makeCopy(source, true));
        if (!copy)
            break;
        const QStringList outputs = nextOutputs(source, name, quantity, counter);
        copy->setName(outputs.at(0));
        copy->setOutputFile(outputs.at(1));
        resetCopy(copy);
        copies << copy;
        attach(source, copy);
        copy->setPDFFilePath(pdfPathFor(source->getPDFFilePath(), outputs.at(0),
                                        "DuplicateDlg::duplicateSpaceWarp"));
        const cv::Mat_<double> P = poseOf(copy);
        // The points are read with P and stored with its inverse; the offset is added in between
        // and therefore runs along the axes of the view.
        QList<cv::Mat> points = copy->getControlPoints(P);
        for (cv::Mat &p : points) {
            cv::Mat_<double> q = point4(p);
            for (int i = 0; i < 3 && i < offset.rows; ++i)
                q(i) += offset(i);
            // q has memory of its own, so replacing the list entry leaves alone any point data the
            // copy may share with its source.
            p = q;
        }
        copy->setControlPoints(points, cv::invertMotion(P));
        // Comes last because the control points have just changed and the handles must fit the new
        // ones.
        copy->recreateHandles();
    }
    return copies;
}

// Works in two ways. A count of 1 or more clones the export in place; a count of 0 covers the
// whole layout of the parent section with square blocks and makes one export for each. In both
// cases the source has to hang under a section.
QList<std::shared_ptr<Element>>
DuplicateDlg::duplicateCloudExport(std::shared_ptr<ElementCloudExport> source, int count,
                                   double blockSize, QString name)
{
    QList<std::shared_ptr<Element>> copies;
    auto section =
        source ? std::dynamic_pointer_cast<ElementBaseSection>(source->getParent()) : nullptr;
    if (!section)
        return copies;
    int counter = 0;
    const QString F = source->getOutputFile();
    if (count >= 1) {
        qDebug() << "Duplicate CloudExport ... by Clone";
        for (int k = 1; k <= count; ++k) {
            std::shared_ptr<Element> copy = makeCopy(source, true);
            if (!copy)
                break;
            const QStringList outputs = nextOutputs(source, name, count, counter);
            copy->setName(outputs.at(0));
            std::dynamic_pointer_cast<ElementProcessable>(copy)->setOutputFile(outputs.at(1));
            resetCopy(copy);
            copies << copy;
            attach(source, copy);
        }
        return copies;
    }
    qDebug() << "Duplicate CloudExport ... by Raster";
    // Written as a negation so that a value that is not a number is turned away too.
    if (!(blockSize > 0))
        return copies;
    // The outline's first point gives the blocks their Z, so an export without an outline cannot
    // be cut. The user is told, and nothing is made.
    const QList<cv::Mat> sourcePoints = source->getPointList();
    if (sourcePoints.isEmpty() || sourcePoints.first().empty()) {
        qWarning() << Q_FUNC_INFO << source->getName() << "has no outline";
        QMessageBox::information(
            nullptr, tr("Information"),
            tr("The export %1 has no area and cannot be cut into blocks.").arg(source->getName()));
        return copies;
    }
    ZybFileHandler zyb;
    cv::Mat lo, hi;
    // The area to cover comes from the section's layout, not from the outline of the export. If
    // the file cannot be read, both bounds stay empty and the method returns without copies.
    if (zyb.readXMLFile(layoutOf(section)))
        zyb.getLayoutBounds(lo, hi);
    if (lo.empty() || hi.empty())
        return copies;
    const double minX = lo.at<double>(0), minY = lo.at<double>(1);
    const double maxX = hi.at<double>(0), maxY = hi.at<double>(1);
    if (!(minX < maxX) || !(minY < maxY))
        return copies;
    // Rounding up covers the far edge: 25 m by 12 m in blocks of 10 m gives 3 columns and 2 rows,
    // and the last column reaches to 30 m. Both stay doubles until the limit is checked, so a huge
    // area cannot overflow an int; the loops convert them only afterwards.
    const double columns = std::ceil((maxX - minX) / blockSize);
    const double rows = std::ceil((maxY - minY) / blockSize);
    if (columns * rows > kMaxBlocks) {
        qWarning() << Q_FUNC_INFO << columns * rows << "blocks asked for";
        QMessageBox::information(nullptr, tr("Information"),
                                 tr("A block size of %1 m would make %2 exports; at most %3 are "
                                    "made at once. Please choose a larger block size.")
                                     .arg(blockSize)
                                     .arg(qint64(columns * rows))
                                     .arg(kMaxBlocks));
        return copies;
    }
    const cv::Mat_<double> P = poseOf(source);
    const cv::Mat_<double> Pi = cv::invertMotion(P);
    const QFileInfo info(F);
    // Fetched once, before any block is made. Names within this run stay distinct through the
    // running counter, so the list is needed only for exports that already exist.
    QList<std::shared_ptr<Element>> exports;
    if (MVCModelBase *model = session_ ? session_->getModel() : nullptr)
        exports = model->getElementsOfType(ElementType::CloudExport);
    for (int ix = 0; ix < int(columns); ++ix) {
        const double x0 = minX + ix * blockSize;
        for (int iy = 0; iy < int(rows); ++iy) {
            const double y0 = minY + iy * blockSize;
            const double x1 = x0 + blockSize, y1 = y0 + blockSize;
            qDebug() << "Raster: " << x0 << " " << y0 << " " << x1 << " " << y1;
            auto copy = std::dynamic_pointer_cast<ElementCloudExport>(makeCopy(source, true));
            if (!copy)
                return copies;
            // The copy's first outline point, taken into the view's frame, supplies the height of
            // all corners. If the copy has no outline, the source's first point stands in.
            const cv::Mat_<double> first =
                P * point4(copy->getPointList().value(0, sourcePoints.first()));
            const double z = first(2);
            auto corner = [&](double x, double y) {
                return cv::Mat(Pi * (cv::Mat_<double>(4, 1) << x, y, z, 1));
            };
            // The corners are laid out along the view's axes and taken back by the inverse pose.
            // The first one is repeated to close the outline: a block of 10 m at (10, 0) runs (10,
            // 0), (20, 0), (20, 10), (10, 10), (10, 0).
            copy->setPointList(
                {corner(x0, y0), corner(x1, y0), corner(x1, y1), corner(x0, y1), corner(x0, y0)});
            QString output;
            QString tagged;
            // Builds names such as "hall_10_0_4" from the block's corner and the counter until no
            // existing export writes to that path. The counter is not reset between blocks. It
            // also tells apart corners that print alike, as arg() writes a double with six
            // significant digits.
            for (;;) {
                ++counter;
                const QString tag = QStringLiteral("_%1_%2_%3").arg(x0).arg(y0).arg(counter);
                tagged = name + tag;
                output = info.absolutePath() + "/" + tagged + "." + info.suffix();
                bool taken = false;
                for (const std::shared_ptr<Element> &other : std::as_const(exports)) {
                    auto p = std::dynamic_pointer_cast<ElementProcessable>(other);
                    if (p && p->isProcessable() && !p->getOutputFile().isEmpty() &&
                        p->getOutputFile() == output)
                        taken = true;
                }
                if (!taken)
                    break;
            }
            copy->setOutputFile(output);
            copy->setName(tagged);
            resetCopy(copy);
            copies << copy;
            attach(source, copy);
        }
    }
    return copies;
}

// Copies a scan and moves copy k by k times the offset. The name field is not used. A source
// without an output file is turned away because the files of the copies take their folder and
// suffix from it.
QList<std::shared_ptr<Element>> DuplicateDlg::duplicateScan(std::shared_ptr<ElementScan> source,
                                                            int quantity, cv::Mat_<double> offset,
                                                            QString)
{
    QList<std::shared_ptr<Element>> copies;
    if (!source || source->getOutputFile().isEmpty())
        return copies;
    int counter = 0;
    for (int k = 1; k <= quantity; ++k) {
        // Initialising is put off so that the registration status is already set when initElement
        // runs; that call also supplies the name read below.
        auto copy = std::dynamic_pointer_cast<ElementScan>(makeCopy(source, false));
        if (!copy)
            break;
        copy->setRegStatus(130);
        session_->initElement(copy);
        // Numbered after the name the project manager gave the new scan, in
        // the folder and with the suffix of the source's file.
        const QString base = copy->getName();
        // Only a stepping stone: nextOutputs is asked with the copy itself and reads the folder
        // and suffix from it. The file it returns replaces this one at once, so the copy does not
        // keep the source's file.
        copy->setOutputFile(source->getOutputFile());
        const QStringList outputs = nextOutputs(copy, base, quantity, counter);
        copy->setName(outputs.at(0));
        copy->setOutputFile(outputs.at(1));
        resetCopy(copy);
        // Starts from the identity, which stays in use when the copy has no 4x4 motion. Otherwise
        // the values are copied in, and the change below does not reach the stored matrix until
        // setMotion.
        cv::Mat_<double> pose = poseOf(nullptr);
        if (copy->getMotion().rows == 4 && copy->getMotion().cols == 4)
            copy->getMotion().convertTo(pose, CV_64F);
        // The last column of the motion holds the translation. An offset of 0.5 in X moves the
        // third copy by 1.5; the rotation stays as it is.
        for (int i = 0; i < 3 && i < offset.rows; ++i)
            pose(i, 3) += k * offset(i);
        copy->setMotion(pose);
        copies << copy;
        attach(source, copy);
    }
    return copies;
}

// Sets further height points at equal steps in the plane of the view and numbers them on. Their
// elevations are worked out at the end, for all copies in one call.
QList<std::shared_ptr<Element>>
DuplicateDlg::duplicateHeightPoint(std::shared_ptr<ElementHeightPoint> source, int quantity,
                                   cv::Mat_<double> offset, QString)
{
    QList<std::shared_ptr<Element>> copies;
    if (!source)
        return copies;
    qint64 number = 1;
    QString unusedName;
    // The first free number is fetched once and counted up here, so with 7 as the start the copies
    // get 7, 8 and 9. Without a session the model is null.
    nextHeightPointNumber(session_ ? session_->getModel() : nullptr, &number, &unusedName);
    const cv::Mat_<double> P = poseOf(source);
    const cv::Mat_<double> Pi = cv::invertMotion(P);
    for (int k = 1; k <= quantity; ++k) {
        auto copy = std::dynamic_pointer_cast<ElementHeightPoint>(makeCopy(source, false));
        if (!copy)
            break;
        // Taken into the view's frame, shifted there and taken back, so the steps follow the axes
        // the user sees. Z is left alone.
        cv::Mat_<double> b = P * point4(copy->getPoint3d());
        b(0) += k * offset(0);
        b(1) += k * offset(1);
        copy->setPoint3d(cv::Mat(Pi * b));
        copy->setNumber(number++);
        copies << copy;
        attach(source, copy);
    }
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(source->getParent());
    // Has to wait until every copy stands at its new place. Without a parent section there is no
    // layout to work from, and the copies keep the Z they have.
    if (section && !copies.isEmpty())
        PropHP::updateElevation(session_, layoutOf(section), copies, false);
    return copies;
}

// Draws parallels to a measured distance at k times the offset, square to the line within the
// plane of the view. The source must hang under a section.
QList<std::shared_ptr<Element>> DuplicateDlg::duplicateDist(std::shared_ptr<ElementDist> source,
                                                            int quantity, double offset, QString)
{
    QList<std::shared_ptr<Element>> copies;
    if (!source || !std::dynamic_pointer_cast<ElementBaseSection>(source->getParent()))
        return copies;
    const cv::Mat_<double> P = poseOf(source);
    const cv::Mat_<double> Pi = cv::invertMotion(P);
    // Both points end in 1, so the difference ends in 0: it is a direction, and the translation in
    // a pose does not affect it.
    cv::Mat_<double> d = point4(source->getEndPoint()) - point4(source->getStartPoint());
    if (d.rows != 4)
        return copies;
    const cv::Mat_<double> R = quarterTurnZ();
    // Read from right to left: into the view, a quarter turn there, and back into the frame of the
    // stored points. Turning the stored direction itself would leave the plane of the view
    // whenever the pose tilts it.
    cv::Mat_<double> n = Pi * R * P * d;
    const double length = cv::vectorLength(n);
    // Start and end at the same place give no direction, and dividing by this length would spoil
    // every coordinate. The negated test catches a length that is not a number as well.
    if (!(length > 0))
        return copies;
    n /= length;
    for (int k = 1; k <= quantity; ++k) {
        auto copy = std::dynamic_pointer_cast<ElementDist>(makeCopy(source, false));
        if (!copy)
            break;
        // n has length 1, so the offset is a true distance: with 1.5 the second copy lies 3 away
        // from the source.
        const cv::Mat_<double> s = point4(copy->getStartPoint()) + n * (k * offset);
        const cv::Mat_<double> e = point4(copy->getEndPoint()) + n * (k * offset);
        copy->setStartPoint(s);
        copy->setEndPoint(e);
        // The projected ends are stored separately and have to be renewed together with the 3D
        // ends, or the two would describe different lines.
        copy->setStartPointProj(cv::Mat(P * s));
        copy->setEndPointProj(cv::Mat(P * e));
        copies << copy;
        attach(source, copy);
    }
    return copies;
}

// Adds parallel lines to the vectorizer group of the source. The new lines go into the group here,
// and the group itself is returned, so onDuplicate hands the group to the model once. Without a
// group, or without two points that differ, the result is empty.
QList<std::shared_ptr<Element>>
DuplicateDlg::duplicateVectorizerLine(std::shared_ptr<ElementVecLine> source, int quantity,
                                      double offset, QString)
{
    auto group =
        source ? std::dynamic_pointer_cast<ElementVectorizerGroup>(source->getParent()) : nullptr;
    if (!group)
        return {};
    const QList<std::shared_ptr<Element>> points =
        source->getChildren(ElementType::VecPoint, false);
    if (points.size() < 2)
        return {};
    try {
        auto a = std::dynamic_pointer_cast<ElementVecPoint>(points.at(0));
        auto b = std::dynamic_pointer_cast<ElementVecPoint>(points.at(1));
        if (!a || !b)
            return {};
        const cv::Mat_<double> R = quarterTurnZ();
        // The positions are turned as they are stored, without a pose, unlike in duplicateDist.
        cv::Mat_<double> n = R * (point4(b->getPosition()) - point4(a->getPosition()));
        // Keeps the length and the shift to X, Y and Z, so that adding n cannot change the last
        // value of a position.
        n(3) = 0;
        const double length = cv::vectorLength(n);
        if (!(length > 0))
            return {};
        n /= length;
        for (int k = 1; k <= quantity; ++k) {
            auto copy = std::dynamic_pointer_cast<ElementVecLine>(makeCopy(source, false));
            if (!copy)
                break;
            const QList<std::shared_ptr<Element>> own =
                copy->getChildren(ElementType::VecPoint, false);
            // The source's first two points gave the direction, and the copy's first two are the
            // ones moved. The bound on the size covers a copy that came without its points.
            for (int i = 0; i < 2 && i < own.size(); ++i) {
                auto p = std::dynamic_pointer_cast<ElementVecPoint>(own.at(i));
                if (p)
                    p->setPosition(cv::Mat(point4(p->getPosition()) + n * (k * offset)));
            }
            group->addChild(copy);
        }
    } catch (const std::exception &) {
        qDebug() << "Duplicate VectorLine error";
    }
    return {group};
}

// Copies a transformation with a changed motion. The file names come from the source's output
// file, not from the dialog's name field, and a source without a file leaves the copies without a
// new one.
QList<std::shared_ptr<Element>>
DuplicateDlg::duplicateTransform(std::shared_ptr<ElementTransform> source, int quantity,
                                 double offset, QString)
{
    QList<std::shared_ptr<Element>> copies;
    if (!source)
        return copies;
    const cv::Mat_<double> P = poseOf(source);
    const cv::Mat_<double> Pi = cv::invertMotion(P);
    // Stays the identity when the source has no 4x4 motion. It is read once, so every copy starts
    // from the source's motion and not from that of the copy before.
    cv::Mat_<double> motion = cv::Mat_<double>::eye(4, 4);
    if (source->getMotion().rows == 4 && source->getMotion().cols == 4)
        source->getMotion().convertTo(motion, CV_64F);
    int counter = -1;
    const QString base = getOutputBaseName(source);
    for (int k = 1; k <= quantity; ++k) {
        auto copy = std::dynamic_pointer_cast<ElementTransform>(makeCopy(source, true));
        if (!copy)
            break;
        cv::Mat_<double> W = P * motion;
        W(1, 3) += quantity * offset;
        // Takes the motion back out of the view's frame, the reverse of the product with P above.
        copy->setMotion(cv::Mat(Pi * W));
        // Each copy writes a project of its own and has not been processed:
        // sharing the source's file would overwrite its product.
        if (!source->getOutputFile().isEmpty()) {
            const QStringList outputs = nextOutputs(source, base, quantity, counter);
            copy->setOutputFile(outputs.at(1));
        }
        copy->setStatus(0);
        copies << copy;
        attach(source, copy);
    }
    return copies;
}

// ------------------------------------------------------------- RenameDlg

RenameDlg::RenameDlg(ProjectSession *session, QWidget *parent) : ElementDialog(session, parent)
{
    setObjectName(QStringLiteral("RenameDlgForm"));
    setWindowTitle(tr("Rename"));
    resize(468, 121);
    auto *layout = new QVBoxLayout(this);
    auto *group = new QGroupBox(tr("Parameter"), this);
    auto *grid = new QGridLayout(group);
    grid->addWidget(new QLabel(tr("Name:"), group), 0, 0);
    le_name = new QLineEdit(group);
    le_name->setObjectName(QStringLiteral("le_name"));
    grid->addWidget(le_name, 0, 1, 1, 2);
    layout->addWidget(group);
    addOkCancelRow(layout);
    setTabOrder(le_name, pb_ok);
    setTabOrder(pb_ok, pb_cancel);
    setMinimumWidth(300);
    adjustSize();
    connect(pb_cancel, &QPushButton::pressed, this, &RenameDlg::onAbort);
    connect(pb_ok, &QPushButton::pressed, this, &RenameDlg::onRename);
}

RenameDlg::~RenameDlg() = default;

// Offers the output file's base name and selects it, so that typing replaces it at once. An
// element without an output file starts with an empty field.
void RenameDlg::setElement(std::shared_ptr<Element> element)
{
    ElementDialog::setElement(element);
    le_name->setEnabled(true);
    le_name->setText(getOutputBaseName(element));
    le_name->selectAll();
    adjustSize();
}

// Gives the element a new name and rebuilds its output path to match. It ends with 1 only when the
// name was changed, with 0 when there was nothing to do, and stays open when the name is taken.
void RenameDlg::onRename()
{
    const QString name = le_name->text().trimmed();
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element_);
    // The test for a processable element comes before element_ is used, so a null element ends
    // here too. An unchanged name has to be sorted out before the search below, which would find
    // the element itself and report its name as taken.
    if (!session_ || !processable || processable->getStatus() == 2 || name.isEmpty() ||
        name == element_->getName()) {
        done(0);
        return;
    }
    MVCModelBase *model = session_->getModel();
    // Returns without done(), so the dialog stays open and the user can try another name.
    if (model && model->containsElementName(name)) {
        StandardMessages::getInstance()->showMessage(238, this);
        return;
    }
    element_->setName(name);
    if (!processable->getOutputFile().isEmpty()) {
        const QFileInfo info(processable->getOutputFile());
        // Folder and last suffix are kept: "/p/old.v2.zyb" renamed to "new" becomes "/p/new.zyb".
        processable->setOutputFile(info.absolutePath() + "/" + name + "." + info.suffix());
    }
    // Passes the element with false, where onDuplicate passes true for its copies; name and path
    // are already final at this point.
    if (model)
        model->addElement(element_, false);
    done(1);
}
