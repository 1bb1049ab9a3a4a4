/*
 * Keeps the rows of a job table as parallel lists: an element, a start/stop button, a progress bar
 * and a label share one row number. The model's cells carry almost no data; updateJobRow turns an
 * element's status, output file and process text into the widgets' colours, icon and texts. addJob
 * and removeJob change the lists together, which keeps the row numbers in step. A button press is
 * only passed on as a row number through startStopIndex; starting or stopping the job is left to
 * the receiver.
 */
#include "mvc/JobTableModel.h"

#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Why a job with this status failed, in the user's words; empty for a status
// that is no failure (new, running, done, stopped).
QString failureReason(int status)
{
    struct Reason
    {
        // An entry applies when any of these bits is set, so two codes can share one text that is
        // listed once.
        quint32 bits;
        const char *text;
    };
    // The macro only marks the texts for translation. They are looked up at each call below, so a
    // change of language is followed, and the context name there must be the same as here.
    static const Reason kReasons[] = {
        {ktdefs::STATUSERROR_LOAD,
         QT_TRANSLATE_NOOP("JobTableModel", "its input could not be loaded")},
        {ktdefs::STATUSERROR_SAVE,
         QT_TRANSLATE_NOOP("JobTableModel", "its result could not be written")},
        {ktdefs::STATUSERROR_NOSCAN, QT_TRANSLATE_NOOP("JobTableModel", "it has no scan")},
        {ktdefs::STATUSERROR_NOSCANDATA,
         QT_TRANSLATE_NOOP("JobTableModel", "its scan holds no data")},
        {ktdefs::STATUSERROR_MEMORY | ktdefs::STATUSERROR_MEM_SCANLOAD,
         QT_TRANSLATE_NOOP("JobTableModel", "not enough memory")},
        {ktdefs::STATUSERROR_NOACCESS | ktdefs::STATUSERROR_NOFILEACCESS,
         QT_TRANSLATE_NOOP("JobTableModel", "a file could not be opened")},
        {ktdefs::STATUSERROR_NOTSUPPORTED, QT_TRANSLATE_NOOP("JobTableModel", "not supported")},
        {ktdefs::STATUSERROR_NOTRECTLINEAR,
         QT_TRANSLATE_NOOP("JobTableModel", "the scan is not a grid of rows and columns")},
        {ktdefs::STATUSERROR_INPUTERROR,
         QT_TRANSLATE_NOOP("JobTableModel", "its input is not usable")},
        {ktdefs::STATUSERROR_FETCH,
         QT_TRANSLATE_NOOP("JobTableModel", "the scans could not be read")},
        {ktdefs::STATUSERROR_LAYOUT,
         QT_TRANSLATE_NOOP("JobTableModel", "the layout could not be made")},
        {ktdefs::STATUSERROR_VOLUMEINTERPOLATION,
         QT_TRANSLATE_NOOP("JobTableModel", "the surface could not be interpolated")},
        {ktdefs::STATUSERROR_NOTENOUTHFEATURES,
         QT_TRANSLATE_NOOP("JobTableModel", "not enough features")},
        {ktdefs::STATUSERROR_INDEPENDENTGRAPH,
         QT_TRANSLATE_NOOP("JobTableModel",
                           "no origin scan or geodetic points to place the scans on")},
        {ktdefs::STATUSERROR_UNINITSCANS,
         QT_TRANSLATE_NOOP("JobTableModel", "scans could not be placed")},
        {0x80000000u, QT_TRANSLATE_NOOP("JobTableModel", "the constellation is ambiguous")},
    };
    // Whole values are compared here: a status that combines one of these with error bits goes on
    // to the table.
    if (status == ktdefs::JOB_RUNS || status == ktdefs::JOB_DONE ||
        status == ktdefs::JOB_INTERRUPTED || status == ktdefs::JOB_AUTOSTART || status == 0)
        return QString();
    // Reasons gather in table order: a status with the load and the no-scan bits reads "Failed:
    // its input could not be loaded, it has no scan".
    QStringList reasons;
    for (const Reason &r : kReasons)
        if (quint32(status) & r.bits)
            reasons << QCoreApplication::translate("JobTableModel", r.text);
    // Bits without a reason of their own still mean failure.
    const quint32 known = ktdefs::JOB_RUNS | ktdefs::JOB_DONE | ktdefs::JOB_INTERRUPTED |
                          ktdefs::JOB_AUTOSTART | ktdefs::STATUSERROR_NONE;
    // With no table entry matched, bits outside the known states give a plain "Failed"; known bits
    // alone, even combined, give an empty text.
    if (reasons.isEmpty())
        return (quint32(status) & ~known) ? QCoreApplication::translate("JobTableModel", "Failed")
                                          : QString();
    return QCoreApplication::translate("JobTableModel", "Failed: %1")
        .arg(reasons.join(QStringLiteral(", ")));
}

const char *const kStartIcon = ":/img/Icon_Set_Blue/button_start_R.png";
const char *const kStopIcon = ":/img/Icon_Set_Red/button_stop2.png";

// Shows what a press would do: the start icon when start is true, else the stop icon. A null
// button is accepted because setEnableJob looks buttons up by a row that may not exist.
void setButtonIcon(QPushButton *button, bool start)
{
    if (!button)
        return;
    button->setIcon(QIcon(QString::fromLatin1(start ? kStartIcon : kStopIcon)));
    button->setIconSize(QSize(24, 24));
}

} // namespace

JobTableModel::JobTableModel(QObject *parent) : QAbstractTableModel(parent)
{}

// A widget with a parent is deleted by that parent, so only those without one are deleted here;
// deleting the others too would free them twice.
JobTableModel::~JobTableModel()
{
    // Widgets that were never placed in a view are still ours.
    for (QPushButton *button : std::as_const(buttons_))
        if (button && !button->parent())
            delete button;
    for (QProgressBar *bar : std::as_const(bars_))
        if (bar && !bar->parent())
            delete bar;
    for (QLabel *label : std::as_const(labels_))
        if (label && !label->parent())
            delete label;
}

int JobTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(jobs_.size());
}

int JobTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant JobTableModel::data(const QModelIndex &index, int role) const
{
    // Everything a row shows is in its widgets; the names serve accessibility.
    if (role != Qt::AccessibleTextRole || index.column() != LabelColumn)
        return QVariant();
    // getElement checks the row, so an index beyond the list yields an empty value.
    const std::shared_ptr<Element> elem = getElement(index.row());
    return elem ? QVariant(elem->getName()) : QVariant();
}

QVariant JobTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The base class is not asked, which keeps its row numbers out of the vertical header.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case LabelColumn:
        return tr("Job");
    case BarColumn:
        return tr("Progress");
    default:
        return QString();
    }
}

std::shared_ptr<Element> JobTableModel::getElement(int row) const
{
    if (row < 0 || row >= jobs_.size())
        return nullptr;
    return jobs_.at(row);
}

// Finds the row by pointer, not by name or content, and gives -1 for null or an element not
// listed. addJob does not look for duplicates; an element added twice is found at its first row.
int JobTableModel::getRow(std::shared_ptr<Element> elem) const
{
    if (!elem)
        return -1;
    return int(jobs_.indexOf(elem));
}

int JobTableModel::addJob(std::shared_ptr<Element> elem)
{
    const int row = int(jobs_.size());
    // The element and its three widgets must all be appended before endInsertRows, since views may
    // ask about the new row from then on.
    beginInsertRows(QModelIndex(), row, row);
    jobs_.append(elem);
    auto *button = new QPushButton;
    button->setFlat(true);
    setButtonIcon(button, true);
    // The row is not bound to the connection because removals shift it; onStartPressed looks it up
    // at the press.
    connect(button, &QPushButton::pressed, this, &JobTableModel::onStartPressed);
    buttons_.append(button);
    auto *bar = new QProgressBar;
    bar->setTextVisible(true);
    bars_.append(bar);
    labels_.append(new QLabel);
    endInsertRows();
    // Filling the row has to wait until the insertion has ended: updateJobRow finds the row
    // through the lists and also processes events, which may read the model.
    updateJobRow(elem);
    return row;
}

// The element comes by value, so a caller may pass an entry of jobs_ itself, as clearJobs does,
// and it outlives the removal from the list.
bool JobTableModel::removeJob(std::shared_ptr<Element> elem)
{
    const int row = getRow(elem);
    if (row < 0)
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    jobs_.removeAt(row);
    // Placed widgets are the view's and go with its row.
    QPushButton *button = buttons_.takeAt(row);
    // All lists give up the same row, or later rows would pair a job with another job's widgets.
    QProgressBar *bar = bars_.takeAt(row);
    QLabel *label = labels_.takeAt(row);
    for (QWidget *widget : {static_cast<QWidget *>(button), static_cast<QWidget *>(bar),
                            static_cast<QWidget *>(label)})
        if (widget && !widget->parent())
            delete widget;
    endRemoveRows();
    return true;
}

void JobTableModel::clearJobs()
{
    // Going through removeJob announces each row to the views and deletes widgets that have no
    // parent.
    while (!jobs_.isEmpty())
        removeJob(jobs_.last());
}

// Names the kind of job for the bar's text; null and types without a case both give "UNKNOWN".
QString JobTableModel::jobKindText(const std::shared_ptr<Element> &elem)
{
    if (!elem)
        return tr("UNKNOWN");
    switch (elem->getType()) {
    case ElementType::Section:
        // Sections share one element type and are told apart by projection: 1 is a section, any
        // other value a layout.
        return elem->getProjection() == 1 ? tr("Section") : tr("Layout");
    case ElementType::Volume:
        return tr("Volume");
    case ElementType::Mesh:
        return tr("Mesh");
    case ElementType::Merger:
        return tr("Merger");
    case ElementType::WebExport:
        return tr("Web export");
    case ElementType::Transform:
        return tr("Transform");
    case ElementType::CylindricalSection:
        return tr("Cylindrical Section");
    case ElementType::PolySection:
        return tr("Polygonal Section");
    case ElementType::CurveSection:
        return tr("Curved Section");
    case ElementType::Registration:
        return tr("Registration");
    case ElementType::CloudExport:
        return tr("Cloud Export");
    case ElementType::PhotoMatch:
        return tr("PhotoMatch");
    case ElementType::ContourVectorizer:
        return tr("Contour");
    case ElementType::Scan:
        return tr("Virtual Panorama");
    case ElementType::FeatureFind:
        return tr("Feature Find");
    case ElementType::AutoVectorizer:
        return tr("Vectorize");
    case ElementType::VectorizerGroup:
        return tr("Vectorization export");
    case ElementType::View3D:
        return tr("View 3D");
    case ElementType::Colorize:
        return tr("Colorize");
    default:
        return tr("UNKNOWN");
    }
}

// Opens the file-local reason table to callers outside; empty means that the status is no failure.
QString JobTableModel::failureText(int status)
{
    return failureReason(status);
}

// Rebuilds the row's widgets from the element's present state, in the order style, texts,
// progress, button and note. An element that is not in the list is ignored.
void JobTableModel::updateJobRow(std::shared_ptr<Element> elem)
{
    const int row = getRow(elem);
    if (row < 0 || row >= bars_.size() || row >= labels_.size())
        return;
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    // An element that cannot be processed counts as status 0 and so looks like a job that has not
    // run.
    const int status = processable ? processable->getStatus() : 0;
    QLabel *label = labels_.at(row);
    QProgressBar *bar = bars_.at(row);
    QPushButton *button = buttons_.value(row);

    // Selection sets the colour first; a running or autostart job then replaces it with red below,
    // selected or not.
    label->setStyleSheet(elem->isSelected() ? ktdefs::STYLE_LABEL_YELLOW
                                            : ktdefs::STYLE_LABEL_GRAY);
    const QString output = processable ? processable->getOutputFile() : QString();
    // A job with an output file is shown by that file's name without its folder: "/data/hall.obj"
    // gives "hall.obj". Without one, the element's name is used.
    const QString shown = output.isEmpty() ? elem->getName() : QFileInfo(output).fileName();
    label->setText(QStringLiteral("  ") + shown + QStringLiteral("  "));
    // The scale is thousandths: a finished job is set to 1000 of 1000, or 100 %. Any other status
    // leaves the bar at 0 after this refresh.
    bar->setMaximum(1000);
    bar->setValue(0);

    switch (status) {
    case ktdefs::JOB_RUNS:
        label->setStyleSheet(ktdefs::STYLE_LABEL_RED);
        setButtonIcon(button, false);
        button->setEnabled(true);
        break;
    // A finished job shows the start icon but cannot be pressed, unlike a failed or stopped one,
    // which can be started again.
    case ktdefs::JOB_DONE:
        bar->setStyleSheet(ktdefs::STYLE_PROGRESS_GREEN);
        bar->setValue(1000);
        setButtonIcon(button, true);
        button->setEnabled(false);
        break;
    case ktdefs::JOB_FAILED:
        bar->setStyleSheet(ktdefs::STYLE_PROGRESS_RED);
        setButtonIcon(button, true);
        button->setEnabled(true);
        break;
    // The button offers to stop, as for a running job, while the blue bar tells the two apart from
    // a finished or failed one.
    case ktdefs::JOB_AUTOSTART:
        label->setStyleSheet(ktdefs::STYLE_LABEL_RED);
        bar->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
        setButtonIcon(button, false);
        button->setEnabled(true);
        break;
    default:
        // A job that ended with an error shows it, with its reason, rather
        // than looking like one that never ran.
        bar->setStyleSheet(failureReason(status).isEmpty() ? ktdefs::STYLE_PROGRESS_BLUE
                                                           : ktdefs::STYLE_PROGRESS_RED);
        setButtonIcon(button, true);
        button->setEnabled(true);
        break;
    }
    // What the job's last run has to tell beyond its status (a product it
    // could not write, a limit it reached), else why it failed. A running
    // task may be writing it, so it is read only once the job has ended.
    QString note = processable && status != ktdefs::JOB_RUNS ? processable->getProcText().trimmed()
                                                             : QString();
    // The job's own text wins over the reason from its status; the reason only fills in when that
    // text is blank.
    if (note.isEmpty() && status != ktdefs::JOB_RUNS)
        note = failureReason(status);
    // failureReason counts an interrupted job as no failure and returns nothing, so it gets its
    // own word here.
    if (note.isEmpty() && status == ktdefs::JOB_INTERRUPTED)
        note = tr("Stopped");
    // The bar shows the kind and the note's first line: a mesh with the note "Limit reached at
    // 50%", followed by a second line, reads "Mesh: Limit reached at 50%". Without a note only the
    // kind is shown.
    QString format = jobKindText(elem);
    if (!note.isEmpty()) {
        // The bar's format string replaces %p, %v and %m and knows no
        // escape: an invisible word joiner after each % keeps the note's
        // text as it is.
        QString shown = note.section(QLatin1Char('\n'), 0, 0);
        shown.replace(QLatin1Char('%'), QStringLiteral("%\u2060"));
        format = tr("%1: %2").arg(format, shown);
    }
    // The tooltip carries the whole note, including lines the bar leaves out; an empty note clears
    // the tooltip of an earlier run.
    for (QWidget *widget : {static_cast<QWidget *>(label), static_cast<QWidget *>(bar),
                            static_cast<QWidget *>(button)})
        if (widget)
            widget->setToolTip(note);
    bar->setFormat(format);
    // repaint draws at once instead of queueing. The event processing after it can run handlers
    // that add or remove rows, so row and the widget pointers must not be used beyond that point,
    // and callers should look their row up again.
    bar->repaint();
    // A row refresh must show even while the GUI thread is busy.
    QCoreApplication::processEvents();
}

void JobTableModel::onStartPressed()
{
    // The sender is matched against the current list: after row 0 is removed, the button once at
    // row 2 reports 1. A call that comes from no button reports -1.
    auto *button = qobject_cast<QPushButton *>(sender());
    emit startStopIndex(button ? int(buttons_.indexOf(button)) : -1);
}

// Swaps the icon only: true shows start, false shows stop. Whether the button can be pressed stays
// as updateJobRow left it, and a row out of range changes nothing.
void JobTableModel::setEnableJob(int row, bool val)
{
    setButtonIcon(buttons_.value(row), val);
}

// Icons set here last until the next updateJobRow of a row, which chooses the icon from the job's
// status again.
void JobTableModel::setEnableAllJobs(bool val)
{
    for (int row = 0; row < rowCount(); ++row)
        setEnableJob(row, val);
}
