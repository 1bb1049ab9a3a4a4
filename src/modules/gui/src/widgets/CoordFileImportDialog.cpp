/*
 * Imports points, with optional names and normals, from a text file or a DWG/DXF drawing. Reading
 * and importing are two stages: readFile2GUI or readDWG2GUI fills rows_ with strings and
 * read2Table previews them under a row of boxes that give each column a role; importFile then
 * turns rows_ into numbers according to those roles, without opening the file again. A file
 * therefore has to be read before it can be imported. importCoordFile runs both stages, with the
 * dialog or without it, and hands out the result lists.
 */
#include "widgets/CoordFileImportDialog.h"

#include "OpenProject.h"
#include "elements/ElementHeightPoint.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/dwgDxfBridge.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTextStream>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The values are the indices of cb_colSeperator, which are stored in columnSeparator_ as they are.
// A new entry has to take the same place here and in buildForm.
enum ColumnSeparator : int
{
    Autodetect = 0,
    Comma = 1,
    Whitespace = 2,
    Semicolon = 3
};

// Matches the order of the entries in cb_decSeperator in the same way.
enum DecimalSeparator : int
{
    Dot = 0,
    DecimalComma = 1
};

const QRegularExpression &commentLine()
{
    static const QRegularExpression re(QStringLiteral("^\\s*#"));
    return re;
}

// A coordinate that can be used: a number, and a finite one.
bool readNumber(const QString &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value);
}

} // namespace

CoordFileImportDialog::CoordFileImportDialog(QWidget *parent) : QDialog(parent)
{
    buildForm();
    // Buttons and separator boxes share one slot, which tells them apart by sender(). A direct
    // call of onButton outside a signal has no sender and does nothing.
    for (QPushButton *button : {pb_abort, pb_import, pb_file})
        connect(button, &QPushButton::pressed, this, &CoordFileImportDialog::onButton);
    for (QComboBox *box : {cb_colSeperator, cb_decSeperator})
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &CoordFileImportDialog::onButton);
    setInputEnabled(false);
    // The positions are fixed: 0 is no role, 1 the name, 2 to 4 the coordinates, 5 to 7 the
    // normal. read2Table presets roles by these numbers and importFile looks them up by text, so
    // two roles must not share the same translation.
    columnRoles_ =
        QStringList{QString(),           tr("Name"),      tr("X-coordinates"), tr("Y-coordinates"),
                    tr("Z-coordinates"), tr("X-normals"), tr("Y-normals"),     tr("Z-normals")};
}

CoordFileImportDialog::~CoordFileImportDialog() = default;

void CoordFileImportDialog::buildForm()
{
    setWindowTitle(tr("XYZ import"));
    setWindowModality(Qt::WindowModal);
    resize(635, 424);
    auto *outer = new QVBoxLayout(this);
    auto *group = new QGroupBox(tr("Import"), this);
    outer->addWidget(group);
    auto *grid = new QGridLayout(group);

    le_fpath = new QLineEdit(group);
    le_fpath->setObjectName(QStringLiteral("le_fpath"));
    // The path can't be typed; it comes from Browse, so the line shows the file that was last
    // chosen there.
    le_fpath->setEnabled(false);
    pb_file = new QPushButton(tr("Browse"), group);
    pb_file->setObjectName(QStringLiteral("pb_file"));
    cb_inputcoordsystem = new QComboBox(group);
    cb_inputcoordsystem->setObjectName(QStringLiteral("cb_inputcoordsystem"));
    // The index is cast straight to ktdefs::COORDSYSTEM on import, so the order of the entries has
    // to follow that enum.
    cb_inputcoordsystem->addItems(
        {tr("Euclidean right hand system"), tr("Euclidean left hand system")});
    cb_inputcoordsystem->setMinimumWidth(150);
    cb_colSeperator = new QComboBox(group);
    cb_colSeperator->setObjectName(QStringLiteral("cb_colSeperator"));
    cb_colSeperator->addItems({tr("Autodetect"), tr("Comma"), tr("Whitespace"), tr("Semicolon")});
    cb_decSeperator = new QComboBox(group);
    cb_decSeperator->setObjectName(QStringLiteral("cb_decSeperator"));
    cb_decSeperator->addItems({tr("Dot"), tr("Comma")});

    // The shift is shown in the user's length unit and read in metres.
    auto shiftBox = [group](const char *name) {
        auto *box = new QMetricDoubleSpinBox(group);
        box->setObjectName(QLatin1String(name));
        box->setDecimals(3);
        box->setMinimum(-99999999);
        box->setMaximum(99999999);
        box->setAlignment(Qt::AlignRight);
        box->setValue(0);
        return box;
    };
    sp_shiftX = shiftBox("sp_shiftX");
    sp_shiftY = shiftBox("sp_shiftY");
    sp_shiftZ = shiftBox("sp_shiftZ");
    metriclabel_2 = new QLabel(ktdefs::unit2shortQString(ktdefs::UNITS(sp_shiftX->unit())), group);
    metriclabel_2->setObjectName(QStringLiteral("metriclabel_2"));

    cb_importunit = new QComboBox(group);
    cb_importunit->setObjectName(QStringLiteral("cb_importunit"));
    // importFile hands the index to convertToMeter as the unit, so the order of these entries is
    // part of the conversion.
    cb_importunit->addItems({tr("Meter"), tr("Centimeter"), tr("Millimeter"), tr("Inch (0.0254 m)"),
                             tr("Ft (0.3048 m)"), tr("Yard (0.9144 m)"),
                             tr("Ft (US survey 1200/3937)")});
    l_feedback = new QLabel(group);
    l_feedback->setObjectName(QStringLiteral("l_feedback"));
    l_feedback->setStyleSheet(QStringLiteral("QLabel {\ncolor: rgb(255, 0, 0);\n}"));
    pb_import = new QPushButton(tr("Import"), group);
    pb_import->setObjectName(QStringLiteral("pb_import"));
    pb_abort = new QPushButton(tr("Abort"), group);
    pb_abort->setObjectName(QStringLiteral("pb_abort"));
    tw_columnOrder = new QTableWidget(group);
    tw_columnOrder->setObjectName(QStringLiteral("tw_columnOrder"));
    tw_columnOrder->setMinimumHeight(150);
    tw_columnOrder->horizontalHeader()->setVisible(false);

    // row is raised with the last widget of each line, so a new line can be put in between without
    // renumbering the rest.
    int row = 0;
    grid->addWidget(new QLabel(tr("File:"), group), row, 0);
    grid->addWidget(le_fpath, row, 1, 1, 3);
    grid->addWidget(pb_file, row++, 4);
    grid->addWidget(new QLabel(tr("Coordinate system:"), group), row, 0);
    grid->addWidget(cb_inputcoordsystem, row++, 1, 1, 4);
    grid->addWidget(new QLabel(tr("Column separator:"), group), row, 0);
    grid->addWidget(cb_colSeperator, row++, 1, 1, 4);
    grid->addWidget(new QLabel(tr("Decimal separator:"), group), row, 0);
    grid->addWidget(cb_decSeperator, row++, 1, 1, 4);
    grid->addWidget(new QLabel(tr("Shift X/Y/Z:"), group), row, 0);
    grid->addWidget(sp_shiftX, row, 1);
    grid->addWidget(sp_shiftY, row, 2);
    grid->addWidget(sp_shiftZ, row, 3);
    grid->addWidget(metriclabel_2, row++, 4);
    grid->addWidget(new QLabel(tr("Import unit:"), group), row, 0);
    grid->addWidget(cb_importunit, row++, 1, 1, 4);
    grid->addWidget(l_feedback, row++, 0, 1, 5);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(pb_import);
    buttons->addWidget(pb_abort);
    grid->addLayout(buttons, row++, 0, 1, 5);
    grid->addWidget(tw_columnOrder, row++, 0, 1, 5);

    setTabOrder(le_fpath, pb_file);
    setTabOrder(pb_file, cb_inputcoordsystem);
    setTabOrder(cb_inputcoordsystem, cb_colSeperator);
    setTabOrder(cb_colSeperator, cb_decSeperator);
    setTabOrder(cb_decSeperator, pb_import);
    setTabOrder(pb_import, pb_abort);
    setTabOrder(pb_abort, tw_columnOrder);
    pb_import->setEnabled(false);
}

// Returns the number of points, 0 when the user aborts or nothing could be read. An empty path or
// a directory opens the dialog and waits for it to close. With a file name the dialog is never
// shown, and the import uses its initial settings: metres, no shift, right-handed axes and a
// detected separator. maxRows is set before any reading starts, because readFile checks it.
int CoordFileImportDialog::importCoordFile(QString path, QList<cv::Mat_<double>> &positions,
                                           QStringList &names, QList<cv::Mat_<double>> &normals,
                                           int maxRows)
{
    CoordFileImportDialog dialog(QApplication::activeWindow());
    dialog.maxRows_ = maxRows;
    if (path.isEmpty() || QFileInfo(path).isDir()) {
        const int code = dialog.exec();
        qDebug() << "CoordFileImportDialog: " << code;
    } else {
        // A named file is read as Browse would read it, so its columns take
        // their preset roles before the import.
        const QString suffix = QFileInfo(path).suffix().toLower();
        const bool drawing = suffix == QLatin1String("dwg") || suffix == QLatin1String("dxf");
        // Both readers return the number of rows, and the import is tried only if there is at
        // least one. Otherwise the lists stay empty.
        if ((drawing ? dialog.readDWG2GUI(path) : dialog.readFile2GUI(path)) > 0)
            dialog.importFile(path, ktdefs::COORDSYSTEM_XY);
    }
    positions = dialog.positions_;
    names = dialog.names_;
    normals = dialog.normals_;
    return positions.size();
}

// Browse and Abort are left out on purpose of the list, so the user can choose another file or
// leave in any state.
void CoordFileImportDialog::setInputEnabled(bool enabled)
{
    for (QWidget *w : std::initializer_list<QWidget *>{pb_import, cb_colSeperator, cb_decSeperator,
                                                       cb_importunit, sp_shiftX, sp_shiftY,
                                                       sp_shiftZ, cb_inputcoordsystem})
        w->setEnabled(enabled);
}

void CoordFileImportDialog::onButton()
{
    QObject *from = sender();
    if (from == pb_abort) {
        close();
    } else if (from == pb_import) {
        const int n =
            importFile(le_fpath->text(), ktdefs::COORDSYSTEM(cb_inputcoordsystem->currentIndex()));
        // With no point imported the dialog stays open, so roles or separators can be changed and
        // the import tried again.
        if (n != 0)
            close();
    } else if (from == pb_file) {
        l_feedback->clear();
        const std::shared_ptr<KtpFileHandler> ktp = OpenProject::getInstance()->getKtpHandler();
        const QString start = ktp ? QFileInfo(ktp->getFilePath()).absolutePath() : QString();
        const QString filter = tr("All supported") + " (" + "*.xyz; " + "*.txt; " + "*.cor; " +
                               "*.dwg; " + "*.dxf; " + ")" + ";;" + tr("XYZ") + " (*.xyz)" + ";;" +
                               tr("TXT") + " (*.txt)" + ";;" + tr("COR") + " (*.cor)" + ";;" +
                               tr("DWG") + " (*.dwg)" + ";;" + tr("DXF") + " (*.dxf)";
        const QString path =
            QFileDialog::getOpenFileName(QApplication::activeWindow(),
                                         tr("Open coordinate point file"), start, filter)
                .trimmed();
        le_fpath->setText(path);
        {
            // The path line already holds the new file, so without the blockers a reset separator
            // would call this slot and read the file as text at once, even a drawing.
            const QSignalBlocker col(cb_colSeperator), dec(cb_decSeperator);
            cb_colSeperator->setCurrentIndex(Autodetect);
            cb_decSeperator->setCurrentIndex(Dot);
        }
        if (path.isEmpty())
            return;
        const QString suffix = QFileInfo(path).suffix().toLower();
        if (suffix == QLatin1String("dwg") || suffix == QLatin1String("dxf")) {
            if (readDWG2GUI(path)) {
                // A drawing brings its points as numbers, so separators and axis order offer no
                // choice. The three boxes are switched off after the general call, which would
                // enable them again.
                setInputEnabled(true);
                cb_inputcoordsystem->setEnabled(false);
                cb_colSeperator->setEnabled(false);
                cb_decSeperator->setEnabled(false);
            } else {
                qDebug() << "Read DWG/DXF file to GUI Failed...";
                setInputEnabled(false);
            }
        } else if (readFile2GUI(path)) {
            setInputEnabled(true);
        } else {
            qDebug() << "Read file to GUI Failed...";
            pb_import->setEnabled(false);
        }
    } else if (from == cb_colSeperator || from == cb_decSeperator) {
        // A new separator means the whole file is read and split again; roles set by hand in the
        // table go back to their presets.
        l_feedback->clear();
        if (le_fpath->text().isEmpty())
            return;
        const int n = readFile2GUI(le_fpath->text());
        if (n == 0)
            qDebug() << "Read file to GUI Failed...";
        pb_import->setEnabled(n > 0);
    }
}

// Dropping the columns also removes the role boxes. importFile then finds no coordinate roles and
// refuses to import.
void CoordFileImportDialog::clearTable()
{
    tw_columnOrder->clear();
    tw_columnOrder->setColumnCount(0);
    tw_columnOrder->setRowCount(0);
}

// Discards what an earlier file left behind, even if the new path is empty. The folder is
// remembered before the file is opened, so it is stored for a file that turns out to be unreadable
// too.
bool CoordFileImportDialog::startReading(const QString &path)
{
    positions_.clear();
    names_.clear();
    rows_.clear();
    if (path.isEmpty())
        return false;
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("ScanSourcePath"),
                                                 QFileInfo(path).absolutePath());
    return true;
}

// Ends both readers: shows the preview or, with no rows, the given text. The returned count serves
// the callers as their sign of success.
int CoordFileImportDialog::showRows(const QString &emptyText)
{
    if (rows_.isEmpty()) {
        l_feedback->setText(emptyText);
        clearTable();
    } else {
        read2Table(rows_);
        l_feedback->setText(tr("Unit and shift will be applied when clicking on Import."));
    }
    return rows_.size();
}

int CoordFileImportDialog::readFile2GUI(QString path)
{
    qDebug() << "CoordFileImportDialog::readFile2GUI";
    if (!startReading(path))
        return 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Open in text mode failed: " << file.fileName();
        return 0;
    }
    QTextStream stream(&file);
    columnSeparator_ = cb_colSeperator->currentIndex();
    decimalSeparator_ = cb_decSeperator->currentIndex();
    if (columnSeparator_ == Autodetect) {
        // fileStructure sets the decimal sign only when it finds a comma, so it has to start from
        // the dot and not from the user's last choice.
        decimalSeparator_ = Dot;
        {
            const QSignalBlocker dec(cb_decSeperator);
            cb_decSeperator->setCurrentIndex(Dot);
        }
        fileStructure(stream);
        // Shows the detected separators in the boxes. The signals are blocked, because a change
        // would call onButton and read the file a second time from within this read.
        const QSignalBlocker col(cb_colSeperator), dec(cb_decSeperator);
        cb_colSeperator->setCurrentIndex(columnSeparator_);
        cb_decSeperator->setCurrentIndex(decimalSeparator_);
    }
    readFile(stream, rows_);
    file.close();
    return showRows(tr("Parsing the file was not possible, please use another separator."));
}

// Guesses the separators from character counts in the first ten lines; comment lines use up one of
// the ten but are not counted. Ten lines like "1,5;2,5;3,5" give 30 commas, 20 semicolons and no
// dot, so the result is decimal comma with semicolon columns. Ten lines like "1.5 2.5 3.5" give 30
// dots and 20 blanks, so whitespace is chosen.
void CoordFileImportDialog::fileStructure(QTextStream &stream)
{
    qDebug() << "CoordFileImportDialog::fileStructure";
    int blanks = 0, commas = 0, semicolons = 0, dots = 0;
    for (int i = 0; i < 10 && !stream.atEnd(); ++i) {
        const QString line = stream.readLine();
        if (commentLine().match(line).hasMatch())
            continue;
        blanks += line.count(QLatin1Char(' '));
        commas += line.count(QLatin1Char(','));
        semicolons += line.count(QLatin1Char(';'));
        dots += line.count(QLatin1Char('.'));
    }
    qDebug() << "Whitespace: " << blanks;
    qDebug() << "Comma: " << commas;
    qDebug() << "Semicolon: " << semicolons;
    qDebug() << "Dot: " << dots;
    // Whole numbers only, so neither decimal sign occurs. Tabs are not counted as blanks, but a
    // tab separated file still ends up as Whitespace, because 0 < 0 is false.
    if (dots == 0 && commas == 0) {
        columnSeparator_ = blanks < semicolons ? Semicolon : Whitespace;
    } else if (dots >= 3) {
        if (blanks >= semicolons && blanks >= commas)
            columnSeparator_ = Whitespace;
        else if (semicolons >= blanks && semicolons >= commas)
            columnSeparator_ = Semicolon;
        else
            columnSeparator_ = Comma;
    } else if (dots <= 1 && commas > 0) {
        // Commas with hardly a dot are decimal signs if there is another candidate for the
        // columns, and column separators if not. Two dots, or one dot without commas, match none
        // of the branches: the separator stays Autodetect, readFile splits nothing and the user is
        // asked to choose.
        if (blanks > 2 || semicolons > 2) {
            decimalSeparator_ = DecimalComma;
            columnSeparator_ = blanks < semicolons ? Semicolon : Whitespace;
        } else {
            columnSeparator_ = Comma;
        }
    }
    // readFile uses the same stream and would miss the sampled lines without this.
    stream.seek(0);
}

void CoordFileImportDialog::readFile(QTextStream &stream, QList<QStringList> &rows)
{
    qDebug() << "CoordFileImportDialog::readFile";
    static const QRegularExpression space(QStringLiteral("\\s+"));
    static const QRegularExpression commas(QStringLiteral(",+"));
    static const QRegularExpression semicolons(QStringLiteral(";+"));
    while (!stream.atEnd()) {
        // Checked before the next line is read, so a file that ends exactly at the limit raises no
        // message. The rows read so far are kept.
        if (rows.size() >= maxRows_) {
            StandardMessages::getInstance()->showMessage(384, this, {QVariant(maxRows_)});
            break;
        }
        QString line = stream.readLine();
        if (commentLine().match(line).hasMatch())
            continue;
        if (decimalSeparator_ == DecimalComma)
            line.replace(QLatin1Char(','), QLatin1Char('.'));
        QStringList fields;
        switch (columnSeparator_) {
        case Comma:
            // Blanks are removed throughout, also inside a name, so "Point 1" becomes "Point1".
            // Neighbouring commas count as one, so an empty cell does not keep its place: "P1,,3"
            // yields two fields. Semicolons below work the same way.
            fields = line.remove(space).split(commas, Qt::SkipEmptyParts);
            break;
        case Whitespace:
            fields = line.split(space, Qt::SkipEmptyParts);
            break;
        case Semicolon:
            fields = line.remove(space).split(semicolons, Qt::SkipEmptyParts);
            break;
        default:
            break;
        }
        // Three fields are the least that can hold X, Y and Z; this also drops blank lines. A
        // heading such as "X Y Z" does pass here and is turned down in importFile, where its texts
        // do not read as numbers.
        if (fields.size() < 3) {
            qDebug() << "*** Skip line";
            continue;
        }
        // The first accepted line sets the number of columns for the file, so one table layout and
        // one set of roles fit all rows.
        if (!rows.isEmpty() && fields.size() != rows.first().size()) {
            qDebug() << "Wrong formating in file";
            qDebug() << "*** Skip line";
            continue;
        }
        rows << fields;
    }
}

void CoordFileImportDialog::read2Table(QList<QStringList> &rows)
{
    qDebug() << "CoordFileImportDialog::read2Table";
    clearTable();
    if (rows.isEmpty())
        return;
    const int columns = rows.first().size();
    const int shown = std::min<int>(rows.size(), kPreviewRows);
    tw_columnOrder->setColumnCount(columns);
    // One row more than the preview shows, because row 0 holds the role boxes.
    tw_columnOrder->setRowCount(shown + 1);
    // Up to four columns can hold no full normal beside the coordinates, so only the first five
    // roles are offered.
    const int roles = columns <= 4 ? 5 : 8;
    for (int i = 0; i < columns; ++i) {
        auto *box = new QComboBox(tw_columnOrder);
        box->addItems(columnRoles_.mid(0, roles));
        // Three columns are taken as X, Y, Z (roles 2 to 4), any other number as starting with the
        // name. Seven columns get roles 1 to 7, that is name, point and normal. An eighth would
        // get 8, which does not exist, so its box is left without a selection and importFile reads
        // it as no role.
        const int preset = columns == 3 ? i + 2 : i + 1;
        box->setCurrentIndex(preset < roles ? preset : -1);
        tw_columnOrder->setCellWidget(0, i, box);
    }
    // The numbers count accepted rows from 1, not lines of the file, and are the ones importFile
    // names when a row is bad.
    QStringList header{tr("Row")};
    for (int r = 0; r < shown; ++r) {
        header << QString::number(r + 1);
        for (int i = 0; i < columns && i < rows[r].size(); ++i)
            tw_columnOrder->setItem(r + 1, i, new QTableWidgetItem(rows[r][i]));
    }
    tw_columnOrder->setVerticalHeaderLabels(header);
}

int CoordFileImportDialog::readDWG2GUI(QString path)
{
    qDebug() << "CoordFileImportDialog::readDWG2GUI";
    if (!startReading(path))
        return 0;
    QList<std::shared_ptr<Element>> elements;
    ktdefs::DrawingImportReport report;
    if (!ktdefs::readDwgDxf(path, elements, report)) {
        qWarning() << Q_FUNC_INFO << "cannot read" << path << report.error;
        // The converter's own words say what was wrong with the drawing.
        l_feedback->setText(report.error.isEmpty()
                                ? tr("The drawing could not be read.")
                                : tr("The drawing could not be read: %1").arg(report.error));
        clearTable();
        return 0;
    }
    for (const auto &e : elements) {
        // Only height points are taken from the drawing; its other elements are passed over.
        auto point = std::dynamic_pointer_cast<ElementHeightPoint>(e);
        if (!point)
            continue;
        cv::Mat origin;
        // Converted to double first, since at<double> below would misread a matrix of another
        // element type.
        point->getOrigin3d().convertTo(origin, CV_64F);
        if (origin.total() < 3)
            continue;
        QStringList fields;
        for (int k = 0; k < 3; ++k)
            fields << QString::number(origin.at<double>(k), 'f', 16);
        rows_ << fields;
    }
    return showRows(tr("There are no 3d points in the file."));
}

int CoordFileImportDialog::importFile(QString path)
{
    return importFile(path, ktdefs::COORDSYSTEM_XY);
}

// Turns rows_ into positions_, names_ and normals_ and returns the number of points; the path is
// only tested for being empty. Missing or doubled coordinate roles stop the import with a message,
// whereas a bad row is left out and the rest goes on. The lists are emptied first, so a second
// click on Import does not add the points twice.
int CoordFileImportDialog::importFile(QString path, ktdefs::COORDSYSTEM system)
{
    positions_.clear();
    normals_.clear();
    names_.clear();
    if (path.isEmpty())
        return 0;

    QStringList roles;
    for (int i = 0; i < tw_columnOrder->columnCount(); ++i) {
        auto *box = qobject_cast<QComboBox *>(tw_columnOrder->cellWidget(0, i));
        roles << (box ? box->currentText() : QString());
    }
    const int colName = roles.indexOf(columnRoles_[1]);
    const int colX = roles.indexOf(columnRoles_[2]);
    const int colY = roles.indexOf(columnRoles_[3]);
    const int colZ = roles.indexOf(columnRoles_[4]);
    if (colX < 0 || colY < 0 || colZ < 0) {
        StandardMessages::getInstance()->showMessage(387, this);
        return 0;
    }
    for (int k = 2; k <= 4; ++k)
        if (roles.lastIndexOf(columnRoles_[k]) != roles.indexOf(columnRoles_[k])) {
            StandardMessages::getInstance()->showMessage(386, this);
            return 0;
        }
    const int colNX = roles.indexOf(columnRoles_[5]);
    const int colNY = roles.indexOf(columnRoles_[6]);
    const int colNZ = roles.indexOf(columnRoles_[7]);
    // Normals need each of their three roles exactly once. If not, they are dropped without a
    // message and the points are imported alone.
    bool withNormals = colNX >= 0 && colNY >= 0 && colNZ >= 0;
    for (int k = 5; k <= 7 && withNormals; ++k)
        withNormals = roles.lastIndexOf(columnRoles_[k]) == roles.indexOf(columnRoles_[k]);

    const double shift[3] = {sp_shiftX->metricValue(), sp_shiftY->metricValue(),
                             sp_shiftZ->metricValue()};
    const int unit = cb_importunit->currentIndex();
    const bool leftHanded = system == ktdefs::COORDSYSTEM_YX;
    int firstBad = 0;
    // A column beyond the end of a row gives an empty text, which readNumber rejects, so the row
    // counts as bad.
    auto field = [](const QStringList &row, int col) {
        return col < row.size() ? row[col] : QString();
    };
    for (int r = 1; r <= rows_.size(); ++r) {
        const QStringList &row = rows_[r - 1];
        double p[3];
        bool ok = readNumber(field(row, colX), p[0]) && readNumber(field(row, colY), p[1]) &&
                  readNumber(field(row, colZ), p[2]);
        double n[3] = {0, 0, 0};
        bool normalOk = false;
        if (ok && withNormals) {
            // A normal that does not read leaves ok untouched: the point is still imported, but
            // its missing normal leads to all normals being cleared after the loop.
            normalOk = readNumber(field(row, colNX), n[0]) && readNumber(field(row, colNY), n[1]) &&
                       readNumber(field(row, colNZ), n[2]);
            // A normal that reads but cannot be normalised spoils its row.
            if (normalOk && std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) == 0)
                ok = false;
        }
        if (!ok) {
            if (!firstBad)
                firstBad = r;
            continue;
        }
        // Swapping two axes changes the handedness, and the normal has to follow its point. It
        // happens before the shift, so the shift belongs to the resulting axes: in metres, X = 1,
        // Y = 2 with an X shift of 10 gives x = 12, y = 1.
        if (leftHanded) {
            std::swap(p[0], p[1]);
            std::swap(n[0], n[1]);
        }
        cv::Mat_<double> position(4, 1);
        for (int k = 0; k < 3; ++k)
            position(k) = ktdefs::convertToMeter(p[k], unit, 1) + shift[k];
        // Homogeneous coordinates: the 1 lets a translation move the point, while the 0 at the end
        // of a normal keeps a direction unaffected by it.
        position(3) = 1;
        positions_ << position;
        if (normalOk) {
            // The length can't be 0 here, since such rows were rejected above. Example: (0, 3, 4)
            // has length 5 and becomes (0, 0.6, 0.8).
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            normals_ << (cv::Mat_<double>(4, 1) << n[0] / length, n[1] / length, n[2] / length, 0);
        }
        // Added for each position, empty if there is no name column, so a name and its point share
        // the same index.
        names_ << (colName >= 0 ? field(row, colName).trimmed() : QString());
    }
    // Normals are matched to points by index alone. With three points and two normals it would be
    // unclear which point lacks one, so none are returned.
    if (normals_.size() != positions_.size() && !normals_.isEmpty()) {
        qDebug() << "Needed to clear normals, due to different size in points and normals"
                 << normals_.size() << positions_.size();
        normals_.clear();
    }
    // Reported once after the loop with the first bad row only; later ones are left out without
    // being named.
    if (firstBad)
        StandardMessages::getInstance()->showMessage(385, this, {QVariant(firstBad)});
    return positions_.size();
}
