/*
 * Lets the user pick one of four sources, one per tab, and brings its content into the open
 * project. The browse slots put a path into a disabled field and, for the two image sources, a
 * count beside it; the state of the Import button is worked out from these. onImport runs the
 * reader of the current tab within one undo step. Project files are merged view by view in
 * parseKTP, while parseDWG reads a drawing once and passes the same element list to the point step
 * and the line step. A negative result keeps the dialog open, and any other closes it with that
 * number.
 */
#include "dialogs/AnnotationImportDlg.h"

#include "PanoTask.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementTransform.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/vectorGeometry.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "mvc/MVCBase.h"
#include "mvc/standardViews.h"
#include "project/InitMireveld.h"
#include "project/ProjectSession.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "projectfiles/dwgDxfBridge.h"
#include "widgets/QMultiComboBox.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <optional>

namespace {

// The field is disabled so that its text comes only from the browse slots, which set the chosen
// path or leave it empty after a cancel.
QLineEdit *pathField(QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setEnabled(false);
    return field;
}

// Shows a count the user can't edit. QSpinBox ends at 99 by default and setValue() clamps to the
// maximum, so without the raised limit 250 images would show as 99.
QSpinBox *counter(QWidget *parent)
{
    auto *box = new QSpinBox(parent);
    box->setEnabled(false);
    box->setAlignment(Qt::AlignRight);
    box->setMaximum(10000000);
    return box;
}

// The widgets may come without a parent, as the [#] labels do: once the returned layout is added
// to a form, Qt makes them children of the form's widget. A null c is left out.
QHBoxLayout *row(QWidget *a, QWidget *b, QWidget *c = nullptr)
{
    auto *layout = new QHBoxLayout;
    for (QWidget *w : {a, b, c}) {
        if (w)
            layout->addWidget(w);
    }
    return layout;
}

} // namespace

AnnotationImportDlg::AnnotationImportDlg(ProjectSession *session, QWidget *parent)
    : QDialog(parent), session_(session)
{
    setObjectName(QStringLiteral("AnnotationImportForm"));
    setWindowTitle(tr("Import Elements from other project"));
    setWindowModality(Qt::WindowModal);
    resize(761, 305);
    auto *layout = new QVBoxLayout(this);
    tab_import = new QTabWidget(this);
    layout->addWidget(tab_import);

    // The page has no parent here; addTab() makes the tab widget its owner. The order of the four
    // addTab() calls fixes the indexes 0 to 3 that onTabChange and onImport switch on, so a tab
    // that is added or moved needs a change there too.
    auto *elements = new QWidget;
    auto *f1 = new QFormLayout(elements);
    cb_types_KTP = new QMultiComboBox(elements);
    cb_types_KTP->setMinimumWidth(220);
    f1->addRow(tr("Types:"), cb_types_KTP);
    le_fpath_KTP = pathField(elements);
    pb_file_KTP = new QPushButton(tr("Browse"), elements);
    f1->addRow(tr("File:"), row(le_fpath_KTP, pb_file_KTP));
    tab_import->addTab(elements, tr("Import Elements"));

    auto *cad = new QWidget;
    auto *f2 = new QFormLayout(cad);
    cb_types_DWG = new QMultiComboBox(cad);
    cb_types_DWG->setMinimumWidth(220);
    f2->addRow(tr("Types:"), cb_types_DWG);
    le_fpath_dwg = pathField(cad);
    pb_file_dwg = new QPushButton(tr("Browse"), cad);
    f2->addRow(tr("File:"), row(le_fpath_dwg, pb_file_dwg));
    tab_import->addTab(cad, tr("Import CAD"));

    auto *velmora = new QWidget;
    auto *f3 = new QFormLayout(velmora);
    le_fpath_Velmora = pathField(velmora);
    pb_file_Velmora = new QPushButton(tr("Browse"), velmora);
    f3->addRow(tr("File:"), row(le_fpath_Velmora, pb_file_Velmora));
    sp_imagesNumVelmora = counter(velmora);
    f3->addRow(tr("Images:"), row(sp_imagesNumVelmora, new QLabel(QStringLiteral("[#]"))));
    cb_copyImagesVelmora = new QCheckBox(tr("Copy images into project"), velmora);
    f3->addRow(cb_copyImagesVelmora);
    tab_import->addTab(velmora, tr("Import Velmora"));

    auto *timms = new QWidget;
    auto *f4 = new QFormLayout(timms);
    le_fpath_TIMMs = pathField(timms);
    pb_file_TIMMs = new QPushButton(tr("Browse"), timms);
    f4->addRow(tr("Area file:"), row(le_fpath_TIMMs, pb_file_TIMMs));
    le_imgpath_TIMMs = pathField(timms);
    pb_imgpath_TIMMs = new QPushButton(tr("Browse"), timms);
    f4->addRow(tr("Image folder:"), row(le_imgpath_TIMMs, pb_imgpath_TIMMs));
    sp_imagesNumTIMMs = counter(timms);
    f4->addRow(tr("Images:"), row(sp_imagesNumTIMMs, new QLabel(QStringLiteral("[#]"))));
    cb_copyImagesTIMMs = new QCheckBox(tr("Copy images into project"), timms);
    f4->addRow(cb_copyImagesTIMMs);
    tab_import->addTab(timms, tr("Import TIMMs"));
    // Set before currentChanged is connected and before pb_import is made, so onTabChange, which
    // uses that button, does not run for the start tab.
    tab_import->setCurrentIndex(2);

    pb_import = new QPushButton(tr("Import"), this);
    pb_abort = new QPushButton(tr("Abort"), this);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(pb_import);
    buttons->addWidget(pb_abort);
    layout->addLayout(buttons);

    // Both buttons share one slot, which tells them apart by sender().
    connect(pb_abort, &QPushButton::pressed, this, &AnnotationImportDlg::onImport);
    connect(pb_import, &QPushButton::pressed, this, &AnnotationImportDlg::onImport);
    connect(tab_import, &QTabWidget::currentChanged, this, &AnnotationImportDlg::onTabChange);
    connect(pb_file_KTP, &QPushButton::pressed, this, &AnnotationImportDlg::onImportKTP);
    connect(pb_file_dwg, &QPushButton::pressed, this, &AnnotationImportDlg::onImportDwg);
    connect(pb_file_Velmora, &QPushButton::pressed, this, &AnnotationImportDlg::onImportVelmora);
    connect(pb_file_TIMMs, &QPushButton::pressed, this, &AnnotationImportDlg::onImportTIMMs);
    connect(pb_imgpath_TIMMs, &QPushButton::pressed, this, &AnnotationImportDlg::onImportTIMMs);
    // No source is chosen yet; a browse slot or a tab change enables the button later.
    pb_import->setEnabled(false);

    // The size is taken before the insert, so the keys run 0, 1, 2 in step with the rows: in the
    // first list Merger gets key 1 and Meshes key 3. The import code relies on key and row being
    // equal when it calls itemData(), so an insert here must stay paired with an addItem().
    auto fill = [this](QMultiComboBox *list, QMap<int, int> &map,
                       const QList<std::pair<QString, int>> &types) {
        list->setDisplayText(tr("Element types"));
        for (const auto &type : types) {
            map.insert(map.size(), type.second);
            list->addItem(type.first, true);
        }
    };
    fill(cb_types_KTP, ktpTypeMap_,
         {{tr("Layout & Section"), ElementType::Section},
          {tr("Merger"), ElementType::Merger},
          {tr("Web export"), ElementType::WebExport},
          {tr("Meshes"), ElementType::Mesh},
          {tr("Volumes"), ElementType::Volume},
          {tr("Cylindrical Section"), ElementType::CylindricalSection},
          {tr("Polygonal Section"), ElementType::PolySection},
          {tr("Curved Section"), ElementType::CurveSection},
          {tr("Vectorizer"), ElementType::VectorizerGroup},
          {tr("3D-Points"), ElementType::HeightPoint},
          {tr("Distance"), ElementType::Dist},
          {tr("Area"), ElementType::Area},
          {tr("Angles"), ElementType::Angle},
          {tr("Text"), ElementType::Text},
          {tr("PhotoMatch"), ElementType::PhotoMatch},
          {tr("Cloud Export"), ElementType::CloudExport}});
    fill(cb_types_DWG, dwgTypeMap_,
         {{tr("3D Points"), ElementType::HeightPoint}, {tr("Vectorlines"), ElementType::VecLine}});
}

// A non-null result also proves that session_ is set, which is why onImport and parseKTP use
// session_ without a check of their own once they have a model.
MVCModelBase *AnnotationImportDlg::projectModel() const
{
    return session_ ? session_->getModel() : nullptr;
}

// Returns an empty string on cancel and then leaves the stored folder as it was. Otherwise the
// folder of the chosen file becomes the start folder of the next file dialog, here and in the
// export dialog, which uses the same KTPPath key.
QString AnnotationImportDlg::chooseFile(const QString &caption, const QString &filter)
{
    auto cfg = ConfigFileHandler::getInstance();
    const QString file =
        QFileDialog::getOpenFileName(QApplication::activeWindow(), caption,
                                     cfg->getQString(QStringLiteral("KTPPath"), QString()), filter);
    if (!file.isEmpty())
        cfg->setQString(QStringLiteral("KTPPath"), QFileInfo(file).path());
    return file;
}

void AnnotationImportDlg::onImportKTP()
{
    // The old path is dropped before the dialog opens, so a cancel does not bring it back: the
    // field stays empty and Import is disabled.
    le_fpath_KTP->clear();
    const QString file =
        chooseFile(tr("Open %1 project file").arg(QCoreApplication::applicationName()),
                   tr("All supported") + " (" + "*.ktp" + ")" + ";; KTP file (*.ktp)");
    le_fpath_KTP->setText(file);
    pb_import->setEnabled(!file.isEmpty());
}

void AnnotationImportDlg::onImportDwg()
{
    le_fpath_dwg->clear();
    const QString file =
        chooseFile(tr("Open %1 file").arg(QCoreApplication::applicationName()),
                   tr("All supported") + " (*.dwg" + " " + "*.dxf)" +
                       ";; Binary Drawing file (*.dwg);; Drawing Exchange Format (*.dxf)");
    le_fpath_dwg->setText(file);
    pb_import->setEnabled(!file.isEmpty());
}

void AnnotationImportDlg::onImportVelmora()
{
    le_fpath_Velmora->clear();
    const QString file =
        chooseFile(tr("Open %1 file").arg(QCoreApplication::applicationName()),
                   tr("All supported") + " (" + "*.xml" + ")" + ";; Velmora camera file (*.xml)");
    le_fpath_Velmora->setText(file);
    // With both flags false the file is parsed for its image count; onImport parses it again with
    // the first flag true. A negative result shows as 0, the minimum of the spin box, and leaves
    // Import disabled just as 0 does.
    const int count = file.isEmpty() ? 0 : PanoTask::parseVelmoraPanoXML(file, false, false);
    sp_imagesNumVelmora->setValue(count);
    pb_import->setEnabled(count > 0);
}

// Serves both browse buttons of the tab; any sender but the folder button is taken as the file
// button. The count is made anew from both fields after either choice, so they can be chosen in
// either order: a folder chosen first gives 0, and the count follows once the area file is set.
void AnnotationImportDlg::onImportTIMMs()
{
    if (sender() == pb_imgpath_TIMMs) {
        le_imgpath_TIMMs->clear();
        // Starts in the stored folder but, unlike chooseFile, does not store the one chosen.
        le_imgpath_TIMMs->setText(QFileDialog::getExistingDirectory(
            QApplication::activeWindow(), tr("Choose the image folder"),
            ConfigFileHandler::getInstance()->getQString(QStringLiteral("KTPPath"), QString()),
            QFileDialog::ShowDirsOnly));
    } else {
        le_fpath_TIMMs->clear();
        le_fpath_TIMMs->setText(
            chooseFile(tr("Open TIMMs file"),
                       tr("All supported") + " (" + "*.txt" + ")" + ";; TIMMs area file (*.txt)"));
    }
    const int count = le_fpath_TIMMs->text().isEmpty()
                          ? 0
                          : PanoTask::parseTIMMSPanoTXT(le_fpath_TIMMs->text(),
                                                        le_imgpath_TIMMs->text(), false, false);
    sp_imagesNumTIMMs->setValue(count);
    pb_import->setEnabled(count > 0);
}

// Sets the Import button for the tab now shown from what its browse slots left behind. onImport
// also calls this directly, to get back the button it disabled when a drawing could not be read.
void AnnotationImportDlg::onTabChange(int index)
{
    // On a signal the tab is already current, and QTabWidget emits currentChanged only on a
    // change, so this does not start the slot again.
    tab_import->setCurrentIndex(index);
    qDebug() << "Tab: " << tab_import->tabText(index);
    switch (index) {
    case 0:
        // An empty path does not exist, so the button is off while no file is chosen, and also
        // when the file has been removed since.
        pb_import->setEnabled(QFile::exists(le_fpath_KTP->text()));
        break;
    case 1:
        pb_import->setEnabled(QFile::exists(le_fpath_dwg->text()));
        break;
    case 2:
        pb_import->setEnabled(sp_imagesNumVelmora->value() > 0);
        break;
    case 3:
        pb_import->setEnabled(sp_imagesNumTIMMs->value() > 0);
        break;
    default:
        break;
    }
}

void AnnotationImportDlg::onImport()
{
    QObject *from = sender();
    if (from == pb_abort) {
        done(0);
        return;
    }
    if (from != pb_import)
        return;
    // parseKTP and the two drawing steps call processEvents(), which delivers waiting mouse
    // events. With the button disabled, a second press can't start another import inside this one.
    pb_import->setEnabled(false);
    int n = 0;
    // One import is one step of the undo history.
    std::optional<MVCModelBase::UserEdit> edit;
    if (MVCModelBase *model = projectModel())
        edit.emplace(model);
    switch (tab_import->currentIndex()) {
    case 0:
        n = parseKTP(le_fpath_KTP->text());
        break;
    case 1:
        qDebug() << "The import is: " << le_fpath_dwg->text();
        n = parseDWG(le_fpath_dwg->text());
        break;
    case 2:
        n = PanoTask::parseVelmoraPanoXML(le_fpath_Velmora->text(), true,
                                          cb_copyImagesVelmora->isChecked());
        break;
    case 3:
        n = PanoTask::parseTIMMSPanoTXT(le_fpath_TIMMs->text(), le_imgpath_TIMMs->text(), true,
                                        cb_copyImagesTIMMs->isChecked());
        break;
    default:
        break;
    }
    if (n < 0) {
        // Nothing came in and the user was told why: the dialog stays for
        // another file.
        onTabChange(tab_import->currentIndex());
        return;
    }
    if (MVCModelBase *model = projectModel()) {
        QList<std::shared_ptr<Element>> scans;
        // A project without this transform leaves the list empty, and updateElements() is called
        // all the same.
        if (auto virtualScans = session_->getVirtualScansTransform())
            scans = virtualScans->getChildren(ElementType::Scan, false);
        model->updateElements(scans);
    }
    // The result code is 0 after a project file or a drawing, and the parser's own number after
    // the two image tabs.
    done(n);
}

// Takes the layout paths from the other project, opens each layout and moves its elements of the
// checked types into the standard view with the same projection in the open project. A layout that
// can't be read, or whose projection has no such view, is skipped and the others go on. Every path
// returns 0, so onImport closes the dialog afterwards in each case.
int AnnotationImportDlg::parseKTP(QString path)
{
    if (!QFile::exists(path))
        return 0;
    MVCModelBase *model = projectModel();
    KtpFileHandler source;
    // A missing project and an unreadable file give the same message. The model is tested first,
    // so the file is not read when there is no place for its elements.
    if (!model || !source.readXMLFile(path)) {
        StandardMessages::getInstance()->showMessage(214);
        return 0;
    }
    QStringList names, paths;
    QList<bool> standard;
    source.getLayoutReferences(names, paths, standard, 0, true);
    for (const QString &zybPath : paths) {
        qDebug() << "Read zyb file: " << zybPath;
        ZybFileHandler zyb;
        if (!zyb.readXMLFile(zybPath)) {
            qDebug() << "Can not read zyb file";
            continue;
        }
        std::shared_ptr<ElementBaseSection> view = findStandardView(model, zyb.getProjection());
        if (!view) {
            qDebug() << "No corresponding projection: "
                     << ktdefs::projection2QString(zyb.getProjection());
            continue;
        }
        // Runs backwards because removeAt(k) moves the later entries down by one. Of three
        // elements, taking out index 2 leaves 0 and 1 where they were, while a forward loop would
        // step over the entry after each removed one. The elements therefore arrive in reverse
        // order.
        for (int k = zyb.elements.size() - 1; k >= 0; --k) {
            std::shared_ptr<Element> element = zyb.elements[k];
            if (!element)
                continue;
            int row = -1;
            // Finds the combo box row for the type: a Distance element matches key 10, and
            // itemData(10) then decides. A type without a row leaves row at -1 and is not
            // imported.
            for (auto it = ktpTypeMap_.cbegin(); it != ktpTypeMap_.cend(); ++it) {
                if (it.value() == element->getType()) {
                    row = it.key();
                    break;
                }
            }
            if (row < 0 || !cb_types_KTP->itemData(row).toBool()) {
                qDebug() << "Elem not activated: " << element->typeName();
                continue;
            }
            qDebug() << "Annotation Element Created ... " << element->typeName();
            // The local pointer keeps the element alive once it has left the source's list.
            zyb.elements.removeAt(k);
            view->addChild(element);
            // An element with an output file must not go on pointing at the file of the project it
            // came from. The old path is kept in oldOutput for the new name, then path and status
            // are reset before initElement() gets the element.
            auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
            QString oldOutput;
            if (processable) {
                oldOutput = processable->getOutputFile();
                processable->setOutputFile(QString());
                processable->setStatus(0);
            }
            session_->initElement(element);
            qDebug() << "Imported Element: " << element->typeName();
            if (processable) {
                const QFileInfo old(oldOutput);
                // completeBaseName() cuts only the last suffix, so wall.v2.tif gives wall.v2_copy.
                // If the model already has that name, the loop tries wall.v2_copy_0, then
                // wall.v2_copy_1, until one is free.
                const QString base = old.completeBaseName() + "_copy";
                QString name = base;
                for (int i = 0; model->containsElementName(name); ++i)
                    name = base + QStringLiteral("_%1").arg(i);
                element->setName(name);
                // The folder is that of the output path as it stands after initElement(), the
                // suffix that of the old file. Using the element's name as file name keeps the two
                // alike.
                processable->setOutputFile(QFileInfo(processable->getOutputFile()).path() + "/" +
                                           name + "." + old.suffix());
            }
            // The model gets the element only now, when its name and output path are final.
            model->addElement(element, true);
            QCoreApplication::processEvents();
        }
    }
    model->updateElements({});
    return 0;
}

// Returns -1 only when the drawing can't be read, which keeps the dialog open for another file. A
// missing top view returns 0 and lets it close, since another drawing would meet the same lack and
// the message asks for the project to be opened again.
int AnnotationImportDlg::parseDWG(QString path)
{
    MVCModelBase *model = projectModel();
    // Points and lines land in the top view; without one they would be lost.
    if (!findStandardView(model, 1)) {
        qWarning() << "AnnotationImportDlg::parseDWG"
                   << "the project has no top standard view";
        QMessageBox::warning(this, tr("Import CAD"),
                             tr("The project has no top view to take the drawing's points and "
                                "lines. Open the project again so that its standard views are "
                                "made, then import the drawing."));
        return 0;
    }
    // QMap::values() follows the key order, so an index in this list is also the row in the combo
    // box: 0 for points, 1 for lines.
    const QList<int> types = dwgTypeMap_.values();
    QList<std::shared_ptr<Element>> elements;
    ktdefs::DrawingImportReport report;
    if (!ktdefs::readDwgDxf(path, elements, report)) {
        qWarning() << "AnnotationImportDlg::parseDWG"
                   << "Something went wrong in readDwgDxf:" << report.error;
        QMessageBox::warning(this, tr("Import CAD"),
                             tr("The drawing %1 could not be read; nothing was imported.\n\n%2")
                                 .arg(QDir::toNativeSeparators(path), report.error));
        return -1;
    }
    // What the converter left out, and the elements it made that this
    // import has no place for, per kind as the drawing names them.
    QMap<QString, int> notImported = report.leftOut;
    for (const auto &element : qAsConst(elements)) {
        if (!element)
            continue;
        // Points and lines have their own step below and are not counted here, even if their row
        // is unchecked. A new kind starts at 0 and a known one is added to: if the converter left
        // out 2 under TEXT, one Text element makes it 3.
        switch (element->getType()) {
        case ElementType::HeightPoint:
        case ElementType::VecLine:
            break;
        case ElementType::VecCurve:
            ++notImported[QStringLiteral("POLYLINE")];
            break;
        case ElementType::Text:
            ++notImported[QStringLiteral("TEXT")];
            break;
        case ElementType::Mesh:
            ++notImported[tr("3DFACE (as one mesh)")];
            break;
        default:
            ++notImported[element->typeName()];
            break;
        }
    }
    // Each step gets the whole list and picks out its own kind, so an unchecked row simply leaves
    // its elements unused.
    for (int row = 0; row < types.size(); ++row) {
        if (!cb_types_DWG->itemData(row).toBool())
            continue;
        if (types[row] == ElementType::HeightPoint)
            importDWGHPs(elements);
        else if (types[row] == ElementType::VecLine)
            importDWGLines(elements);
    }
    if (!notImported.isEmpty()) {
        int total = 0;
        QStringList kinds;
        // The map is sorted by kind, and so is the message: 2 POLYLINE and 3 TEXT give a total of
        // 5 and the list 2 POLYLINE, 3 TEXT.
        for (auto it = notImported.cbegin(); it != notImported.cend(); ++it) {
            total += it.value();
            kinds << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
        }
        const QString list = kinds.join(QLatin1String(", "));
        const QString text =
            total == 1
                ? tr("1 entity of the drawing was not imported: %1").arg(list)
                : tr("%1 entities of the drawing were not imported: %2").arg(total).arg(list);
        qWarning() << "AnnotationImportDlg::parseDWG" << text;
        QMessageBox::information(this, tr("Import CAD"), text);
    }
    return 0;
}

// Turns the height points of the list into children of the top view, with that view's projection
// and matrix. Null entries and other kinds fail the cast and are passed over.
void AnnotationImportDlg::importDWGHPs(QList<std::shared_ptr<Element>> &elements)
{
    MVCModelBase *model = projectModel();
    std::shared_ptr<ElementBaseSection> view = findStandardView(model, 1);
    if (!model || !view)
        return;
    int count = 0;
    for (const auto &element : elements) {
        auto point = std::dynamic_pointer_cast<ElementHeightPoint>(element);
        if (!point)
            continue;
        qint64 number = 1;
        QString name;
        // The number and name are worked out from the model, so a point has to be added to it
        // before the next one asks. Numbering all points first and adding them afterwards would
        // put the same question to an unchanged model.
        nextHeightPointNumber(session_ ? session_->getModel() : nullptr, &number, &name);
        point->setNumber(number);
        point->setName(name);
        point->setInterpolation(0);
        point->setSelected(true);
        point->setMarked(true);
        point->setProjection(view->getViewProjection());
        point->setProjectionMatrix(view->getViewMatrix());
        view->addChild(point);
        model->addElement(point, false);
        ++count;
    }
    qDebug() << QStringLiteral("Inserted %1 3dpoints").arg(count);
    QCoreApplication::processEvents();
    // Called once after the loop instead of once per point.
    model->updateElements({});
}

// Collects the lines under one vectorizer group of the top view and makes that group only if the
// view has none. The lines are not given to the model one by one; the group is passed to it after
// it has received them.
void AnnotationImportDlg::importDWGLines(QList<std::shared_ptr<Element>> &elements)
{
    QList<std::shared_ptr<Element>> lines;
    for (const auto &element : elements) {
        if (element && element->getType() == ElementType::VecLine) {
            element->setProjection(1);
            lines << element;
        }
    }
    // Leaves before a group is looked up or made, so a drawing without lines does not add an empty
    // group to the project.
    if (lines.isEmpty())
        return;
    MVCModelBase *model = projectModel();
    std::shared_ptr<ElementBaseSection> view = findStandardView(model, 1);
    if (!model || !view)
        return;
    std::shared_ptr<ElementVectorizerGroup> group;
    const auto groups = view->getChildren(ElementType::VectorizerGroup, false);
    // If the view has several groups, the first one takes the lines.
    if (!groups.isEmpty())
        group = std::dynamic_pointer_cast<ElementVectorizerGroup>(groups.first());
    if (!group) {
        // A new group gets its projection, matrix, layout file and output file from the view
        // before the view and the model receive it.
        group = std::dynamic_pointer_cast<ElementVectorizerGroup>(
            ElementFactory::getInstance()->createElement(ElementType::VectorizerGroup));
        session_->initElement(group);
        group->setProjection(view->getViewProjection());
        group->setProjectionMatrix(view->getViewMatrix());
        group->setLayoutFile(view->getLayoutFile());
        setVectorizeOutputFile(group, view);
        view->addChild(group);
        model->addElement(group, false);
    }
    for (const auto &line : lines) {
        // The group puts a new line on its current layer; a line of a
        // drawing stays on the drawing's layer, which the group then knows.
        auto vec = std::dynamic_pointer_cast<ElementVecLine>(line);
        const QString layer = vec ? vec->getLayerName() : QString();
        group->addChild(line);
        if (layer.isEmpty())
            continue;
        // A layer name that is not empty means the cast worked, so vec is not null here. A colour
        // the group already holds for the layer is kept; only a layer new to it gets the default.
        vec->setLayerName(layer);
        if (!group->layerColors.contains(layer))
            group->layerColors.insert(layer, QStringLiteral("#c0ff00ff"));
    }
    qDebug() << QStringLiteral("Inserted %1 lines").arg(lines.size());
    model->addElement(group, true);
    QCoreApplication::processEvents();
    model->updateElements({});
}
