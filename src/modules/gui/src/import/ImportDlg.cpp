/*
 * Leads the user from a choice of scan files to a new project filled by an import. onImport passes
 * the files to analyse, which sets up the scans and lets showOptions fit the form to them;
 * onOutput passes the target to chooseProject, which starts onStart by timer. The import helper
 * then runs and reports back to onFinished. inputFiles, projectFile and projectCreated carry the
 * state between these steps, and projectCreated decides whether stopping may delete the project.
 * The dialog ends through done with 0 or 3 for success, 1 for stopped, 2 for crashed and 4 for the
 * advanced importer.
 */
#include "import/ImportDlg.h"

#include "ImportHelper.h"
#include "KtpProject.h"
#include "LayoutTask.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "StatisticsHandler.h"
#include "VYXx.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ScanSourceType.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "import/MVCImportHelper.h"
#include "matrix/matrixIO.h"
#include "project/IndexSaveReport.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/QExpanderWidget.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMultiComboBox.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QTextCodec>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A scroll area that asks for all of its page when there is room: the dialog
// only scrolls the options when the screen is too small for them.
class FullPageScrollArea : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    // The base class caps its hint, which would bring scroll bars even on a large screen. The
    // page's own hint is used instead, with the frame added on both sides: a frame of 1 pixel adds
    // 2.
    QSize sizeHint() const override
    {
        const int frame = 2 * frameWidth();
        return widget() ? widget()->sizeHint() + QSize(frame, frame) : QScrollArea::sizeHint();
    }
};

// Marks an input file that was generated for the import. The mark is cut from the proposed project
// name, and a .fws input that ends with it is deleted when the dialog is done with it.
const QString kGenerated = QStringLiteral("_generatedByMireveld");

// The range comes before the value because a spin box clamps to its current range: with the
// default of 0 to 99 a start value of 4000000 would end as 99.
QSpinBox *spin(QWidget *parent, int min, int max, int value)
{
    auto *box = new QSpinBox(parent);
    box->setRange(min, max);
    box->setValue(value);
    return box;
}

// Decimals come first because a double spin box rounds its limits and value to them: at two
// decimals the density minimum of 0.001 would become 0.
QMetricDoubleSpinBox *metricBox(QWidget *parent, int decimals, double min, double max, double value)
{
    auto *box = new QMetricDoubleSpinBox(parent);
    box->setDecimals(decimals);
    box->setMinimum(min);
    box->setMaximum(max);
    box->setValue(value);
    return box;
}

// Hands the new form layout back through form, so buildForm can use one pointer for group after
// group. The box owns the layout.
QGroupBox *group(QWidget *parent, const QString &title, QFormLayout *&form)
{
    auto *box = new QGroupBox(title, parent);
    form = new QFormLayout(box);
    return box;
}

} // namespace

ImportDlg::ImportDlg(QWidget *parent)
    : QDialog(parent), importHelper(std::make_shared<ImportHelper>())
{
    // Has to come first: the rest of the constructor works on the widgets made here.
    buildForm();
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) |
                   Qt::WindowMinimizeButtonHint);
    const MireveldApplication *app = MireveldApplication::instance();
    // This edition goes without the fifth project type. analyse has to match it and maps import
    // option 4 to 0 there.
    if (app && app->edition == 2)
        cb_projectType->removeItem(4);
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    importHelper->properties.insert(QStringLiteral("ssp_maxerror"),
                                    config->getDouble(QStringLiteral("VYXMaxError"), 0.0005));
    importHelper->maxImporters =
        int(config->getInt(QStringLiteral("Import_VYXConvertRestriction"), 48));
    // Ties the helper's status reports to this dialog; the destructor undoes it with detach.
    addSlave(importHelper.get());
    connect(importHelper.get(), &ImportHelper::finished, this, &ImportDlg::onFinished);
    setWindowTitle(tr("Create new %1 project").arg(QCoreApplication::applicationName()));
    progressBar->setStyleSheet(ktdefs::STYLE_PROGRESS_BLUE);
    progressBar->setEnabled(false);
    tb_advanced->setWidget(w_advanced);
    // The options stay locked until analyse has looked at the files, since their meaning depends
    // on the file type.
    tb_advanced->setEnabled(false);
    tb_advanced->setExpanded(false);
    w_advanced->setEnabled(false);
    // Index 2 is the entry of 0.5 mm in the list that buildForm fills.
    cb_maxerror->setCurrentIndex(2);
    cb_cubesize->setCurrentIndex(1);
    cb_scanPositions->setDisplayText(tr("Select scanner positions"));
    pb_project->setEnabled(false);
    pb_start->setVisible(false);
    cb_scansregistered->setEnabled(true);
    // These parts depend on the file type and stay hidden until showOptions knows it.
    for (QWidget *w : {w_mesh, w_zf, w_las, static_cast<QWidget *>(cb_ptx_orderRowCol),
                       static_cast<QWidget *>(l_ptx_order), w_riegl, w_ordered, w_cube})
        w->setVisible(false);
    // Four widgets share the slot onAdvanced, which tells them apart by sender. They are connected
    // after the presets above, so setting up the form does not run it.
    connect(tb_advanced, &QExpanderWidget::expanderChanged, this, &ImportDlg::onAdvanced);
    connect(cb_scanPositions, &QMultiComboBox::itemChanged, this, &ImportDlg::onAdvanced);
    connect(cb_projectType, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ImportDlg::onAdvanced);
    connect(pb_ws, &QPushButton::pressed, this, &ImportDlg::onImport);
    connect(pb_project, &QPushButton::pressed, this, &ImportDlg::onOutput);
    connect(pb_start, &QPushButton::pressed, this, &ImportDlg::onStart);
    connect(pb_advanced, &QPushButton::pressed, this, &ImportDlg::onAdvanced);
    setMinimumWidth(500);
    updateGeometry();
    fitToScreen();
}

ImportDlg::~ImportDlg()
{
    // The helper is held by a shared pointer and may outlive the dialog, so both ties to it are
    // cut before the widgets go.
    CStatusAdapter::detach(this, importHelper.get());
    disconnect(importHelper.get(), &ImportHelper::finished, this, &ImportDlg::onFinished);
    // Clears the status text last; the progress bar it writes to is a child widget and still
    // exists at this point.
    SetProgressStatus(QString(), 0, 0);
}

// Creates the widgets and places them in a grid of two columns, with the type-dependent options on
// a scrolling page in row 4. It connects nothing and decides nothing about visibility by file
// type. Widgets are made with a parent, which deletes them.
void ImportDlg::buildForm()
{
    setObjectName(QStringLiteral("ImportDlgForm"));
    setModal(true);
    auto *grid = new QGridLayout(this);
    l_ws = new QLineEdit(this);
    l_ws->setEnabled(false);
    l_ws->setReadOnly(true);
    pb_ws = new QPushButton(tr("Open scan data"), this);
    pb_ws->setToolTip(tr("Choose a scan project Faro Workspace ( *.fws), Riegl (*.rsp), Leica "
                         "(*.ptg), Dataexchange (*.ptx)"));
    cb_projectType = new QComboBox(this);
    // The position in this list is the project type: it is handed to createKtpProject and to the
    // presets, and it is set from the scan source's import option. New types therefore belong at
    // the end.
    cb_projectType->addItems({tr("Terrestrial scanning project"),
                              tr("Drone/Mobile mapping project"), tr("Airborne scanning project"),
                              tr("Velmora scanning project"), tr("NavVis scanning project")});
    pb_advanced = new QPushButton(tr("Advanced importer"), this);
    tb_advanced = new QExpanderWidget(this);
    tb_advanced->setProperty("expanderTitle", tr("Advanced"));
    le_output = new QLineEdit(this);
    le_output->setEnabled(false);
    le_output->setReadOnly(true);
    pb_project = new QPushButton(tr("Save to"), this);
    pb_project->setMinimumWidth(120);
    progressBar = new QProgressBar(this);
    progressBar->setValue(0);
    progressBar->setAlignment(Qt::AlignCenter);
    progressBar->setTextVisible(true);
    pb_start = new QPushButton(tr("Create project"), this);
    pb_start->setMinimumWidth(120);
    pb_start->setEnabled(false);
    QFont bold = pb_start->font();
    bold.setBold(true);
    pb_start->setFont(bold);
    grid->addWidget(new QLabel(tr("Scan project path"), this), 0, 0, 1, 2);
    grid->addWidget(l_ws, 1, 0);
    grid->addWidget(pb_ws, 1, 1);
    grid->addWidget(cb_projectType, 2, 0);
    grid->addWidget(pb_advanced, 2, 1);
    grid->addWidget(tb_advanced, 3, 0, 1, 2);
    grid->addWidget(new QLabel(tr("Import"), this), 5, 0, 1, 2);
    grid->addWidget(le_output, 6, 0);
    grid->addWidget(pb_project, 6, 1);
    grid->addWidget(progressBar, 7, 0);
    grid->addWidget(pb_start, 7, 1);

    // The expander only shows and hides its content: the content has its
    // own row under it.
    auto *scroll = new FullPageScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With no horizontal bar the page is fitted to the width of the dialog, and scrolling is left
    // to the vertical direction.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    w_advanced = scroll;
    grid->addWidget(w_advanced, 4, 0, 1, 2);
    auto *page = new QWidget(scroll);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *general = new QWidget(page);
    auto *form = new QFormLayout(general);
    cb_scansregistered = new QCheckBox(tr("Available"), general);
    cb_scansregistered->setChecked(true);
    cb_scanPositions = new QMultiComboBox(general);
    cb_importCluster = new QCheckBox(tr("Import"), general);
    cb_importCluster->setChecked(true);
    sp_shiftX = metricBox(general, 3, -99999999, 99999999, 0);
    sp_shiftY = metricBox(general, 3, -99999999, 99999999, 0);
    sp_shiftZ = metricBox(general, 3, -99999999, 99999999, 0);
    sb_scalefac = new QDoubleSpinBox(general);
    // Eight decimals, set before the range and value, keep a fine scale factor such as 0.30480061
    // from being rounded to 0.30.
    sb_scalefac->setDecimals(8);
    sb_scalefac->setRange(0, 10000000);
    sb_scalefac->setValue(1);
    cb_maxerror = new QComboBox(general);
    cb_maxerror->setMinimumWidth(100);
    // The constructor picks its default by position, so an entry put in front of 0.5 mm would
    // change that default.
    cb_maxerror->addItems({QStringLiteral("0.1 mm"), QStringLiteral("0.2 mm"),
                           QStringLiteral("0.5 mm"), QStringLiteral("1 mm"), QStringLiteral("5 mm"),
                           QStringLiteral("10 mm"), QStringLiteral("50 mm"),
                           QStringLiteral("100 mm")});
    sb_importsingledist = metricBox(general, 1, 0, 1000, 0.5);
    form->addRow(tr("Registration:"), cb_scansregistered);
    form->addRow(tr("Scanpositions:"), cb_scanPositions);
    form->addRow(tr("Cluster:"), cb_importCluster);
    auto *shift = new QHBoxLayout;
    shift->addWidget(sp_shiftX);
    shift->addWidget(sp_shiftY);
    shift->addWidget(sp_shiftZ);
    form->addRow(tr("Shift X/Y/Z:"), shift);
    form->addRow(tr("Scale factor:"), sb_scalefac);
    form->addRow(tr("Maximum point error:"), cb_maxerror);
    form->addRow(tr("Single point filter distance:"), sb_importsingledist);
    layout->addWidget(general);

    // One pointer serves the groups in turn: each call of group points it at the form of the box
    // just made, so rows must be added before the next call.
    QFormLayout *f = nullptr;
    w_ordered = group(page, tr("Ordered point cloud"), f);
    cb_flipscanH = new QCheckBox(tr("Flip left and right of panorama"), w_ordered);
    cb_flipscanV = new QCheckBox(tr("Flip top and bottom of panorama"), w_ordered);
    cb_resamplePano = new QCheckBox(tr("Resample (E57 only)"), w_ordered);
    f->addRow(cb_flipscanH);
    f->addRow(cb_flipscanV);
    f->addRow(cb_resamplePano);
    layout->addWidget(w_ordered);

    w_mesh = group(page, tr("Mesh"), f);
    sp_density = metricBox(w_mesh, 4, 0.001, 1000, 0.1);
    f->addRow(tr("Density:"), sp_density);
    layout->addWidget(w_mesh);

    w_zf = group(page, tr("ZF"), f);
    sp_zf_minintensity = spin(w_zf, 0, 100000000, 0);
    sp_zf_maxintensity = spin(w_zf, 1, 100000000, 4000000);
    sp_zf_mindist = metricBox(w_zf, 2, 0, 100000, 0);
    sp_zf_maxdist = metricBox(w_zf, 2, 0, 10000, 100);
    sp_zf_singlenum = spin(w_zf, 0, 1000, 1);
    sp_zf_singledist = metricBox(w_zf, 2, 0, 1000, 0.5);
    sp_zf_overload = spin(w_zf, 1, 1000000000, 4000000);
    sp_zf_overload->setSingleStep(100000);
    f->addRow(tr("Min/Max intensity:"), sp_zf_minintensity);
    f->addRow(QString(), sp_zf_maxintensity);
    f->addRow(tr("Min/Max range:"), sp_zf_mindist);
    f->addRow(QString(), sp_zf_maxdist);
    f->addRow(tr("Single num/dist:"), sp_zf_singlenum);
    f->addRow(QString(), sp_zf_singledist);
    f->addRow(tr("Overload:"), sp_zf_overload);
    layout->addWidget(w_zf);

    w_las = group(page, tr("LAS"), f);
    sp_las_minintensity = spin(w_las, 0, 65535, 0);
    sp_las_maxintensity = spin(w_las, 1, 65535, 65535);
    sp_las_mincolor = spin(w_las, 0, 65535, 0);
    sp_las_maxcolor = spin(w_las, 0, 65535, 65535);
    cb_las_filterbound = new QCheckBox(tr("Use bound filter"), w_las);
    f->addRow(tr("Min/Max intensity:"), sp_las_minintensity);
    f->addRow(QString(), sp_las_maxintensity);
    f->addRow(tr("Min/Max color:"), sp_las_mincolor);
    f->addRow(QString(), sp_las_maxcolor);
    f->addRow(tr("Filter:"), cb_las_filterbound);
    layout->addWidget(w_las);

    w_riegl = group(page, tr("Riegl"), f);
    cb_rieglPOP = new QCheckBox(tr("Use"), w_riegl);
    cb_rieglRDBX = new QCheckBox(tr("Use"), w_riegl);
    f->addRow(tr("Riegl georeference frame:"), cb_rieglPOP);
    f->addRow(tr("Filtered RDBX:"), cb_rieglRDBX);
    layout->addWidget(w_riegl);

    w_cube = group(page, tr("Unordered pointcloud"), f);
    l_ptx_order = new QLabel(tr("PTX-Order:"), w_cube);
    cb_ptx_orderRowCol = new QComboBox(w_cube);
    cb_ptx_orderRowCol->addItems({tr("Column / Row"), tr("Row / Column")});
    cb_xyzseparator = new QComboBox(w_cube);
    cb_xyzseparator->addItems({tr("Space"), tr("Comma")});
    cb_unit = new QComboBox(w_cube);
    // showOptions picks from this list by position: 0 is meters and 2 is millimeters.
    cb_unit->addItems({tr("Meter"), tr("Centimeter"), tr("Millimeter"), tr("Inch (0.0254 m)"),
                       tr("Ft (0.3048 m)")});
    cb_cubesize = new QComboBox(w_cube);
    for (double c : ktdefs::CUBESIZES)
        cb_cubesize->addItem(QStringLiteral("%1 m").arg(c));
    f->addRow(l_ptx_order, cb_ptx_orderRowCol);
    f->addRow(tr("ASCII-Separator:"), cb_xyzseparator);
    f->addRow(tr("Units:"), cb_unit);
    f->addRow(tr("Block size:"), cb_cubesize);
    layout->addWidget(w_cube);
    // The page is handed over once its layout and rows exist; a scroll area expects the layout to
    // be there before setWidget.
    scroll->setWidget(page);
}

// Gives the dialog the size its visible rows ask for and then cuts and moves it so that it fits
// the free area of its screen. It has to run after each change of visible rows, as showOptions and
// the expander branch of onAdvanced do.
void ImportDlg::fitToScreen()
{
    // The page's rows come and go with the scan type: its size is asked anew.
    w_advanced->updateGeometry();
    if (layout())
        layout()->activate();
    adjustSize();
    // The screen under the dialog's centre counts. If the centre lies on no screen the primary one
    // is used, and without a screen the size is left as it is.
    QScreen *screen = QGuiApplication::screenAt(frameGeometry().center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    // resize takes the size without the window frame, so the frame's share is subtracted. On a
    // free height of 768 with a frame of 30, a dialog that wants 900 becomes 738 high, unless its
    // minimum is larger.
    const int frame = frameGeometry().height() - height();
    if (frameGeometry().height() > room.height())
        resize(width(), std::max(minimumSizeHint().height(), room.height() - frame));
    const QRect outer = frameGeometry();
    // The bottom of a QRect is its last pixel, hence the + 1. On rows 0 to 767 an outer height of
    // 700 gives a top of 768 - 700 = 68. The top edge wins when both cannot fit, which keeps the
    // title bar in reach.
    if (outer.bottom() > room.bottom())
        move(outer.left(), std::max(room.top(), room.bottom() + 1 - outer.height()));
}

// Returns true for an explicit Yes. No is the default button, so pressing Enter without reading
// does not agree to the deletion.
bool ImportDlg::confirmReplaceProject(QWidget *parent, const QString &ktpPath)
{
    return QMessageBox::question(parent, tr("Question"),
                                 tr("The project %1 exists already.<br>Do you want to replace it "
                                    "with its scans and results?")
                                     .arg(QFileInfo(ktpPath).fileName()),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void ImportDlg::onImport()
{
    QString start =
        ConfigFileHandler::getInstance()->getQString(QStringLiteral("ScanSourcePath"), QString());
    if (!l_ws->text().isEmpty())
        start = l_ws->text();
    const QStringList files = QFileDialog::getOpenFileNames(
        this, tr("Open"), start, ScanReaderPlugInManager::getInstance()->getPluginFilter());
    // A cancelled file dialog gives an empty list; an earlier analysis and its options then stay
    // as they were.
    if (files.isEmpty())
        return;
    analyse(files);
}

// Makes files the current input and reports whether their scans could be set up. Returning early,
// for an empty list or a refused network drive, leaves the form untouched; after that the old
// output path is cleared and the buttons are freed again whatever the result is.
bool ImportDlg::analyse(const QStringList &files)
{
    if (files.isEmpty())
        return false;
    if (files.first().contains(QLatin1Char('\\')))
        qDebug() << "ImportDlg::onImport"
                 << "Warning: we have backslashes";
    if (MVCImportHelper::isOnNetworkDrive(files.first())) {
        StandardMessages::getInstance()->showMessage(8192, QApplication::activeWindow());
        // An answer other than Yes stops here, before an earlier input is replaced.
        if (StandardMessages::getInstance()->finalize(8192) != QMessageBox::Yes)
            return false;
    }
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    // Read again for each analysis, so a setting changed while the dialog is open still counts.
    importHelper->maxImporters =
        int(config->getInt(QStringLiteral("Import_VYXConvertRestriction"), 48));
    pb_advanced->setEnabled(false);
    inputFiles = files;
    standardViewFiles.clear();
    le_output->clear();
    // Remembered as the start folder for the next file dialog, here and in onOutput.
    config->setQString(QStringLiteral("ScanSourcePath"), QFileInfo(files.first()).absolutePath());
    l_ws->setText(files.size() == 1 ? files.first() : tr("Multiple files"));
    pb_ws->setEnabled(false);
    progressBar->setValue(0);
    // A maximum of 0 equal to the minimum turns the bar into a busy indicator, because the length
    // of the analysis is not known.
    progressBar->setMaximum(0);
    progressBar->setFormat(tr("Analyzing ... please wait"));

    // A name the reader cannot take is told before the scans are fetched;
    // the fetch itself refuses a running layout task and warns of a wide
    // extent.
    const bool namesTaken =
        std::all_of(inputFiles.cbegin(), inputFiles.cend(), &MVCImportHelper::readerTakesFileName);
    if (!namesTaken)
        StandardMessages::getInstance()->showMessage(205, nullptr,
                                                     {QCoreApplication::applicationName()});
    std::shared_ptr<LayoutTask> layout = LayoutTask::getInstance();
    bool ready = false;
    if (namesTaken) {
        // A copy goes to the helper, so that inputFiles keeps the user's choice whatever the call
        // does with its list.
        QStringList list = inputFiles;
        ready = importHelper->setUpScans(list);
        if (ready) {
            if (std::shared_ptr<ScanSource> source = layout->getScanSource()) {
                const MireveldApplication *app = MireveldApplication::instance();
                // Without the fifth entry, index 4 would leave the box with no selection, so the
                // option falls back to 0.
                if (app && app->edition == 2 && source->getImportOption() == 4)
                    source->setImportOption(0);
                // If this changes the index, the connected onAdvanced applies the presets of that
                // project type; if the index stays the same, no signal comes and the options keep
                // their values.
                cb_projectType->setCurrentIndex(source->getImportOption());
            }
        }
    }
    // Released after the import option has been read, and also when the analysis failed.
    layout->releaseScanSource();
    progressBar->setValue(0);
    progressBar->setMaximum(1);
    progressBar->setFormat(QString());
    // Done for a failed analysis as well, so that the user can open other files without closing
    // the dialog.
    for (QWidget *w :
         {static_cast<QWidget *>(pb_ws), static_cast<QWidget *>(pb_project),
          static_cast<QWidget *>(cb_projectType), static_cast<QWidget *>(tb_advanced), w_advanced})
        w->setEnabled(true);
    if (ready) {
        showOptions(true);
    } else {
        const QString first = inputFiles.first();
        // Two project formats have a message of their own: hall.lsproj gives 208, hall.fws gives
        // 209 and hall.ptx gives the general 203.
        const int code = first.endsWith(QLatin1String(".lsproj")) ? 208
                         : first.endsWith(QLatin1String(".fws"))  ? 209
                                                                  : 203;
        StandardMessages::getInstance()->showMessage(code);
    }
    return ready;
}

// Shows the option groups that suit the input and sets their start values. The suffix of the first
// file, in lower case, stands for the whole selection, so inputFiles must not be empty. The
// argument has no effect.
void ImportDlg::showOptions(bool)
{
    const QString suffix = QFileInfo(inputFiles.first().toLower()).suffix();
    const bool origin = importHelper->originAvailable;
    w_mesh->setVisible(QStringList({"dae", "3ds", "ifc", "ply", "stl"}).contains(suffix));
    w_zf->setVisible(suffix == QLatin1String("zfs") || suffix == QLatin1String("zfprj"));
    w_las->setVisible(suffix == QLatin1String("las") || suffix == QLatin1String("laz"));
    l_ptx_order->setVisible(suffix == QLatin1String("ptx"));
    cb_ptx_orderRowCol->setVisible(suffix == QLatin1String("ptx"));
    w_riegl->setVisible(suffix == QLatin1String("rsp"));
    // A ptx file needs this group even when it has scan origins, since its row order is chosen
    // there. An e57 file gets it without origins and gets the ordered group with them.
    w_cube->setVisible(suffix == QLatin1String("ptx") || !origin);
    w_ordered->setVisible(suffix == QLatin1String("e57") && origin);
    cb_scansregistered->setEnabled(origin);
    // An index file records for itself whether its scans are registered, so the box shows that
    // state and cannot be changed. If the file cannot be read the box keeps its last state.
    if (suffix == QLatin1String("vyxx")) {
        cb_scansregistered->setEnabled(false);
        vyx::VYXx index;
        if (index.readXMLFile(inputFiles.first()))
            cb_scansregistered->setChecked(index.isRegistered());
    }
    cb_cubesize->setEnabled(!origin);
    // For ptx the filter distance starts at 0; other formats start with the configured distance,
    // or 0.5 when none is set.
    sb_importsingledist->setValue(
        suffix == QLatin1String("ptx")
            ? 0.0
            : ConfigFileHandler::getInstance()->getDouble(
                  QStringLiteral("Import_SinglePointFilterDistance"), 0.5));
    cb_scanPositions->clear();
    // The item data holds the tick: a scan whose index is already among the chosen ones starts
    // ticked. onAdvanced reads the same data back to rebuild the choice.
    for (auto it = importHelper->scanIndexByName.cbegin();
         it != importHelper->scanIndexByName.cend(); ++it)
        cb_scanPositions->addItem(it.key(), importHelper->scanIndices.contains(it.value()));
    cb_scanPositions->setDisplayText(tr("Select scanner positions"));
    std::shared_ptr<ScanSource> reader =
        ScanReaderPlugInManager::getInstance()->getScanSource(suffix);
    // One reader type starts with millimeters; others start with meters, as does a suffix for
    // which no reader is found.
    cb_unit->setCurrentIndex(reader && reader->getType() == SST_MPC ? 2 : 0);
    fitToScreen();
}

// Serves several widgets and acts on the one that sent the signal. Called directly, without a
// sender, it does nothing.
void ImportDlg::onAdvanced()
{
    QObject *from = sender();
    if (from == pb_advanced) {
        // Closes with 4, which tells the caller that the user wants the advanced importer. No
        // project has to be removed here, as the button is locked from the analysis on.
        done(4);
    } else if (from == tb_advanced) {
        // Position and width are kept while the height is pressed down to 20; fitToScreen then
        // lets it grow to what the opened or closed options need.
        setGeometry(QRect(geometry().topLeft(), QSize(width(), 20)));
        fitToScreen();
    } else if (from == cb_scanPositions) {
        // The choice is rebuilt from nothing, so an unticked scan drops out. With no tick left the
        // list is empty, and onStart refuses to run.
        importHelper->scanIndices.clear();
        for (int i = 0; i < cb_scanPositions->count(); ++i)
            if (cb_scanPositions->itemData(i).toBool())
                importHelper->scanIndices
                    << importHelper->scanIndexByName.value(cb_scanPositions->itemText(i), 0);
        qDebug() << "Scan pos Changed Num: " << importHelper->scanIndices.size();
    } else if (from == cb_projectType) {
        MVCImportHelper::applyProjectTypePresets(*this, cb_projectType->currentIndex());
    }
}

// Proposes a project name made from the first input and lets the user pick the target.
// Hall_generatedByMireveld.fws leads to Hall.ktp; if nothing is left after the mark is cut, the
// proposal is Project.ktp.
void ImportDlg::onOutput()
{
    QString proposed = QStringLiteral("Project.ktp");
    if (!inputFiles.isEmpty()) {
        QString base = QFileInfo(inputFiles.first()).completeBaseName();
        base.remove(kGenerated);
        proposed = (base.isEmpty() ? QStringLiteral("Project") : base) + QStringLiteral(".ktp");
    }
    const QString start =
        ConfigFileHandler::getInstance()->getQString(QStringLiteral("ScanSourcePath"), QString()) +
        QLatin1Char('/') + proposed;
    // The question whether an existing project is replaced is asked below,
    // where the project's folders are named too.
    const QString file = QFileDialog::getSaveFileName(
        this, tr("Save Project File"), start, tr("All supported") + QStringLiteral(" (*.ktp)"),
        nullptr, QFileDialog::DontConfirmOverwrite);
    // A cancelled dialog passes an empty string, which clears the earlier output and locks the
    // start button.
    chooseProject(file);
}

// Checks the target, clears away a project that the user agrees to replace, and starts the import.
// The start button is locked first and freed after the last check, so a refused target cannot be
// started. The suffix is added when absent: Hall becomes Hall.ktp.
bool ImportDlg::chooseProject(QString file)
{
    pb_start->setEnabled(false);
    le_output->clear();
    if (file.contains(QLatin1Char('\\')))
        qDebug() << "ImportDlg::onOutput"
                 << "Warning: we have backslashes";
    if (file.isEmpty())
        return false;
    if (!file.endsWith(QLatin1String(".ktp")))
        file += QStringLiteral(".ktp");
    le_output->setText(file);
    // Tested before an existing project is touched. The file name has to fit into Latin-1, folders
    // are not tested: Büro.ktp passes, a name in Cyrillic letters does not.
    if (!QTextCodec::codecForName("latin1")->canEncode(QFileInfo(file).fileName())) {
        StandardMessages::getInstance()->showMessage(207, nullptr,
                                                     {QCoreApplication::applicationName()});
        return false;
    }
    if (QFileInfo::exists(file)) {
        // Replacing a project deletes its scans and results: the user says so.
        if (!confirmReplaceProject(this, file))
            return false;
        if (!KtpFileHandler::removeProject(file, true)) {
            StandardMessages::getInstance()->showMessage(230);
            return false;
        }
    }
    // Set after the checks and after the old project is gone, because onStart refuses a path where
    // a file exists that this dialog did not make.
    projectFile = file;
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    config->setQString(QStringLiteral("KTPPath"), QFileInfo(file).absolutePath());
    config->saveXMLFile();
    pb_start->setEnabled(true);
    progressBar->setEnabled(true);
    // Runs from the event loop 100 ms later, so this method returns true before the import has
    // begun; the result does not tell whether it started.
    QTimer::singleShot(100, this, &ImportDlg::onStart);
    return true;
}

// Copies the state of the widgets into the helper's properties. onStart calls it just before
// startImport, so that the last changes made in the form count.
void ImportDlg::fillProperties()
{
    ScanSourceProperties &p = importHelper->properties;
    MVCImportHelper::insertSharedOptions(p, *this);
    p.insert(QStringLiteral("ssp_applyProjectMotion"), cb_rieglPOP->isChecked());
    p.insert(QStringLiteral("ssp_panoFlipH"), cb_flipscanH->isChecked());
    p.insert(QStringLiteral("ssp_panoFlipV"), cb_flipscanV->isChecked());
    p.insert(QStringLiteral("ssp_panoResample"), cb_resamplePano->isChecked());
    p.insert(QStringLiteral("ssp_singlePointDist"), sb_importsingledist->metricValue());
    p.insert(QStringLiteral("ssp_density"), sp_density->metricValue());
}

// Starts the import, or stops it when one is running, which is why the button reads Abort
// meanwhile. The order matters: the project file has to exist before references are added, and the
// helper needs its inputs, properties and targets before startImport.
void ImportDlg::onStart()
{
    if (importHelper->isRunning()) {
        stopImport();
        return;
    }
    for (const QString &f : qAsConst(inputFiles))
        if (f.contains(QLatin1Char('\\')))
            qDebug() << "ImportDlg::onStart"
                     << "Warning: we have backslashes";
    if (importHelper->scanIndices.isEmpty()) {
        pb_start->setText(tr("Create project"));
        StandardMessages::getInstance()->showMessage(306);
        return;
    }
    // Checked from left to right, so the project is created only at a path that is free or that
    // this dialog made itself. A file that appeared there since chooseProject is not overwritten.
    if (projectFile.isEmpty() || (QFileInfo::exists(projectFile) && !projectCreated) ||
        !vyx::KtpProject::createKtpProject(projectFile, cb_projectType->currentIndex())) {
        StandardMessages::getInstance()->showMessage(217);
        return;
    }
    // From here on stopWith may delete the project, as it is known to be the dialog's own.
    projectCreated = true;
    KtpFileHandler ktp(projectFile);
    pb_start->setText(tr("Abort"));
    progressBar->setValue(0);
    progressBar->setMaximum(0);

    QString folder = ktp.getOrthoFolder();
    // With the prefix switched on, Hall.ktp gives files such as Hall_Standard_Top.zyb; the
    // reference in the project keeps the plain name Standard_Top.zyb.
    if (ConfigFileHandler::getInstance()->getBool(QStringLiteral("Section_NamePrefix"), false))
        folder += QFileInfo(le_output->text()).completeBaseName() + QLatin1Char('_');
    standardViewFiles.clear();
    for (const char *name : {"Standard_Top.zyb", "Standard_Front.zyb", "Standard_Left.zyb"}) {
        standardViewFiles << folder + QLatin1String(name);
        ktp.addLayoutReference(QLatin1String(name), standardViewFiles.last(), true);
    }
    // An empty list also tells stopWith that there are no view files to remove.
    if (!cb_scansregistered->isChecked())
        standardViewFiles.clear();
    const QFileInfo info(projectFile);
    // For /data/Hall.ktp the index is /data/Hall_PointCloud/Hall.vyxx. onFinished opens it under
    // the same name.
    scanIndexFiles = QStringList{info.absolutePath() + QLatin1Char('/') + info.completeBaseName() +
                                 QStringLiteral("_PointCloud/") + info.completeBaseName() +
                                 QStringLiteral(".vyxx")};
    importHelper->inputFiles = inputFiles;
    fillProperties();
    importHelper->targetFiles = scanIndexFiles;
    if (!importHelper->startImport()) {
        // Reported, and the half-made project goes again.
        qWarning() << "ImportDlg::onStart"
                   << "the import did not start";
        StandardMessages::getInstance()->showMessage(211);
        stopImport();
        return;
    }
    SetProgressStatus(tr("Please wait ..."), 1, 0);
    if (!importHelper->sourceFiles.isEmpty())
        StatisticsHandler::getInstance()->addToQueue(
            QStringLiteral("/Statistics/Importer"),
            QFileInfo(importHelper->sourceFiles.first()).suffix().toLower());
    // The inputs must not change while the helper works on them. The start button is not in this
    // list, since it now aborts the import; onFinished and stopWith free the others.
    for (QWidget *w :
         {static_cast<QWidget *>(pb_ws), static_cast<QWidget *>(pb_project),
          static_cast<QWidget *>(cb_projectType), w_advanced, static_cast<QWidget *>(pb_advanced)})
        w->setEnabled(false);
    // Entered and saved after the import has started, so a failed start does not get this far.
    ktp.addScanSourcePath(scanIndexFiles.first(), 12);
    ktp.saveXMLFile(projectFile);
}

// Takes the helper's result. Code 0 completes the project and closes the dialog; code 2 goes
// through stopWith, which removes the project and closes too. Another code is logged and frees the
// inputs, and the dialog stays open.
void ImportDlg::onFinished(int code)
{
    if (code == 0) {
        qDebug() << "ImportDlg::onFinished"
                 << " ... success";
        vyx::VYXx index(scanIndexFiles.value(0));
        // The check box decides for the whole import: registered scans are marked as registered
        // from outside, the others get status 0 and an empty motion, so that no position from the
        // source remains.
        for (qint64 id : index.getScanIDs()) {
            if (cb_scansregistered->isChecked()) {
                index.setScanStatus(id, vyx::VYXxBase::ScanExtern);
            } else {
                index.setScanStatus(id, 0);
                index.setScanMotion(id, cv::Mat());
            }
        }
        indexsave::saveOrTell(index, tr("The registration state of the imported scans"), this);
    } else if (code == 2) {
        qDebug() << "ImportDlg::onFinished"
                 << " ... crashed";
        StandardMessages::getInstance()->showMessage(211);
        stopWith(2);
    } else {
        qDebug() << "ImportDlg::onFinished"
                 << " ... UPS ... unknown code";
    }
    pb_ws->setEnabled(true);
    pb_project->setEnabled(true);
    cb_projectType->setEnabled(true);
    progressBar->setValue(0);
    // After a crash stopWith has already cleaned up and closed; what follows is for a completed
    // import.
    if (code != 0)
        return;
    KtpFileHandler ktp;
    // A project that cannot be read back is logged, and the dialog still ends as a success.
    if (!ktp.readXMLFile(projectFile))
        qWarning() << "ImportDlg::onFinished"
                   << "cannot re-read" << projectFile;
    // The project is the user's now: no later stop may remove it.
    projectCreated = false;
    qDebug() << "Check Delete: " << inputFiles.value(0);
    // value(0) gives an empty string for an empty list, so first is reached only when there is a
    // file. The generated input has served its purpose once the scans are imported.
    if (inputFiles.value(0).endsWith(kGenerated + QStringLiteral(".fws")))
        QFile::remove(inputFiles.first());
    // 0 stands for registered scans, 3 for scans that still lack a registration. These are not
    // QDialog's codes, where 0 means rejected and 1 accepted, so a caller has to compare the
    // numbers.
    done(cb_scansregistered->isChecked() ? 0 : 3);
}

void ImportDlg::stopImport()
{
    stopWith(1);
}

// Stops the helper, takes back what this dialog has put on disk, resets the form and closes with
// result. The helper is stopped first because it works on the project that is deleted next.
void ImportDlg::stopWith(int result)
{
    if (importHelper)
        importHelper->stopImport();
    // Only a project this dialog made goes; one that was there stays.
    if (projectCreated && !projectFile.isEmpty())
        KtpFileHandler::removeProject(projectFile, true);
    // A second call, as may come from closing the window, then leaves the project path alone.
    projectCreated = false;
    pb_start->setText(tr("Create project"));
    // The list is either empty or holds the three standard views, and the size test covers the
    // empty case.
    if (standardViewFiles.size() >= 3)
        for (int i = 0; i < 3; ++i)
            ZybFileHandler::removeZybFile(standardViewFiles[i], true);
    progressBar->setValue(0);
    progressBar->setMaximum(1);
    progressBar->setFormat(QString());
    for (QWidget *w :
         {static_cast<QWidget *>(pb_ws), static_cast<QWidget *>(pb_project),
          static_cast<QWidget *>(cb_projectType), static_cast<QWidget *>(pb_advanced), w_advanced})
        w->setEnabled(true);
    // The generated input goes on a stop as well, so the user has to open the scans anew for
    // another attempt.
    if (inputFiles.value(0).endsWith(kGenerated + QStringLiteral(".fws")))
        QFile::remove(inputFiles.first());
    done(result);
}

// The Escape key ends here. The base method is not called, because it would close with 0, which
// means success in this dialog, and would leave the import running.
void ImportDlg::reject()
{
    stopImport();
}

// Cleans up before the base class sees the event. By then done has hidden the dialog, and the base
// handler calls reject only for a visible one.
void ImportDlg::closeEvent(QCloseEvent *event)
{
    stopImport();
    QDialog::closeEvent(event);
}

// Stores the report in the adapter and reads the resulting status back, so the bar shows what the
// adapter holds and not the bare arguments.
void ImportDlg::setStatus(QString text, float progress, float total)
{
    CStatusAdapter::setStatus(text, progress, total);
    QString t;
    float p = 0, m = 0;
    CStatusAdapter::getStatus(t, p, m);
    // The maximum is set before the value, since a progress bar ignores a value outside its range.
    // The value is capped for the same reason: 7 of 5 is shown as 5.
    progressBar->setMaximum(int(m));
    progressBar->setValue(int(std::min(p, m)));
    progressBar->setFormat(t);
    // Status reports come often, so the flag keeps this note to one per dialog.
    if (!taskbarLogged) {
        // This platform has no taskbar progress.
        qDebug() << "ImportDlg::SetProgressStatus"
                 << " No QWinTaskbarProgress";
        taskbarLogged = true;
    }
}

void ImportDlg::SetProgressStatus(QString text, float progress, float total)
{
    setStatus(text, progress, total);
}

void ImportDlg::changeEvent(QEvent *event)
{
    // A modal dialog blocks its main window, so minimizing the dialog alone would leave a window
    // on screen that takes no input. The main window is minimized along with it; a parent of
    // another kind, or none, is left alone.
    if (event->type() == QEvent::WindowStateChange)
        if (auto *window = qobject_cast<QMainWindow *>(parentWidget()))
            if (isMinimized())
                window->showMinimized();
    QDialog::changeEvent(event);
}
