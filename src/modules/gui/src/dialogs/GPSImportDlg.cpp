/*
 * Reads four-line records of scanner and target positions from a text file, converts them from
 * earth-centred to local coordinates if asked to, and writes them into the project's model. One
 * slot serves the three buttons: Browse fills in the path, Import copies the widget values into
 * members and runs the import, and the number of records becomes the dialog's result. The import
 * parses the whole file into a list, transforms that list in place and stores it last, so when no
 * local frame can be built the model is still untouched.
 */
#include "dialogs/GPSImportDlg.h"

#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/geodetic.h"
#include "mvc/MVCBase.h"
#include "project/ProjectSession.h"
#include "widgets/QMetricDoubleSpinBox.h"

#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextStream>
#include <QVBoxLayout>

#include <opencv2/core.hpp>

#include <cmath>

namespace {

// One record of the file. Both positions are 4x1 homogeneous columns of doubles, so 4x4 matrices
// apply to them directly; in earth-centred mode they are overwritten step by step with their local
// values.
struct GpsRecord
{
    qint64 id = 0;
    QString name;
    cv::Mat scanner;
    cv::Mat target;
};

// The fourth component is 1 so that a 4x4 matrix can shift the point as well as rotate it.
cv::Mat column(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

// Fields 2 to 4 of a position line; false when one is missing or no number.
bool readPosition(const QString &line, cv::Mat &position)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
    // The first field is not read and those after the fourth are ignored: "S 10 20 30" gives 10,
    // 20 and 30.
    if (fields.size() < 4)
        return false;
    double xyz[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        xyz[i] = fields[i + 1].toDouble(&ok);
        if (!ok || !std::isfinite(xyz[i]))
            return false;
    }
    position = column(xyz[0], xyz[1], xyz[2]);
    return true;
}

// Feeds the log lines only. A rotation leaves this value unchanged apart from rounding, which
// makes the logged distances before and after it comparable.
double distance3(const cv::Mat &a, const cv::Mat &b)
{
    return cv::norm(a.rowRange(0, 3), b.rowRange(0, 3));
}

// A zero vector has no direction and gives an empty matrix, which the caller has to test for
// before using the result.
cv::Mat unit3(const cv::Mat &v)
{
    const double n = cv::norm(v);
    return n > 0 ? cv::Mat(v / n) : cv::Mat();
}

} // namespace

GPSImportDlg::GPSImportDlg(ProjectSession *session, QWidget *parent)
    : QDialog(parent), session_(session)
{
    setObjectName(QStringLiteral("GPSImportDlg"));
    setWindowTitle(tr("Import GPS positions"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    auto *pathRow = new QHBoxLayout;
    le_Path = new QLineEdit(this);
    le_Path->setObjectName(QStringLiteral("le_Path"));
    le_Path->setReadOnly(true);
    pb_Browse = new QPushButton(tr("Browse"), this);
    pb_Browse->setObjectName(QStringLiteral("pb_Browse"));
    pathRow->addWidget(le_Path);
    pathRow->addWidget(pb_Browse);
    form->addRow(tr("GPS file"), pathRow);
    cb_Mode = new QComboBox(this);
    cb_Mode->setObjectName(QStringLiteral("cb_Mode"));
    cb_Mode->addItems({tr("Earth-centred (ECEF)"), tr("Local coordinates")});
    form->addRow(tr("Coordinates"), cb_Mode);
    sp_ScannerOffset = new QMetricDoubleSpinBox(this);
    sp_ScannerOffset->setObjectName(QStringLiteral("sp_ScannerOffset"));
    sp_ScannerOffset->setDecimals(3);
    sp_ScannerOffset->setMinimum(-100);
    sp_ScannerOffset->setMaximum(100);
    sp_ScannerOffset->setValue(0);
    form->addRow(tr("Scanner height offset"), sp_ScannerOffset);
    sp_TargetOffset = new QMetricDoubleSpinBox(this);
    sp_TargetOffset->setObjectName(QStringLiteral("sp_TargetOffset"));
    sp_TargetOffset->setDecimals(3);
    sp_TargetOffset->setMinimum(-100);
    sp_TargetOffset->setMaximum(100);
    sp_TargetOffset->setValue(0);
    form->addRow(tr("Target height offset"), sp_TargetOffset);
    layout->addLayout(form);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    pb_Import = new QPushButton(tr("Import"), this);
    pb_Import->setObjectName(QStringLiteral("pb_Import"));
    pb_Import->setEnabled(false);
    pb_Abort = new QPushButton(tr("Abort"), this);
    pb_Abort->setObjectName(QStringLiteral("pb_Abort"));
    buttons->addWidget(pb_Import);
    buttons->addWidget(pb_Abort);
    layout->addLayout(buttons);
    for (QPushButton *button : {pb_Browse, pb_Import, pb_Abort})
        connect(button, &QPushButton::pressed, this, &GPSImportDlg::onButton);
}

// The buttons are told apart by sender(), so a direct call, which has no sender, does nothing.
void GPSImportDlg::onButton()
{
    QObject *from = sender();
    if (from == pb_Browse) {
        auto cfg = ConfigFileHandler::getInstance();
        const QString filter =
            tr("All supported") + " (" + "*.gps" + ")" + ";; " + tr("GPS file (*.gps)");
        const QString file = QFileDialog::getOpenFileName(
            QApplication::activeWindow(), tr("Open Trekla file"),
            cfg->getQString(QStringLiteral("ScanSourcePath"), QString()), filter);
        // Cancelling the file dialog keeps the earlier path, the remembered folder and the state
        // of Import.
        if (file.isEmpty())
            return;
        cfg->setQString(QStringLiteral("ScanSourcePath"), QFileInfo(file).absolutePath());
        le_Path->setText(file);
        pb_Import->setEnabled(true);
    } else if (from == pb_Abort) {
        reject();
    } else if (from == pb_Import) {
        // importFile() takes the mode and the offsets from these members, not from the widgets, so
        // they have to be set before it runs.
        coordinateMode_ = cb_Mode->currentIndex() != 0 ? 1 : 0;
        scannerHeightOffset_ = sp_ScannerOffset->metricValue();
        targetHeightOffset_ = sp_TargetOffset->metricValue();
        // The dialog's result code is the record count; 0 has the same value as QDialog::Rejected,
        // but counts above 1 match neither standard code, so test for non-zero.
        done(importFile(le_Path->text()));
    }
}

int GPSImportDlg::importFile(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning() << "GPSImportDlg::importFile"
                   << "Open in text mode failed: " << file.fileName();
        return 0;
    }
    // Without a model the file is still parsed and malformed records are reported; the scan list
    // is then empty and nothing is stored.
    MVCModelBase *model = session_ ? session_->getModel() : nullptr;
    const auto scans =
        model ? model->getElementsOfType(ElementType::Scan) : QList<std::shared_ptr<Element>>();

    QList<GpsRecord> records;
    QStringList skipped;
    if (path.endsWith(QStringLiteral(".gps"))) {
        QTextStream in(&file);
        int lineNumber = 0;
        while (!in.atEnd()) {
            QString first = in.readLine().trimmed();
            ++lineNumber;
            // Blank lines and comments are skipped only here, between records. Inside a record
            // each line counts as one of the four, whatever it holds.
            if (first.isEmpty() || first.startsWith(';') || first.startsWith('#'))
                continue;
            const int start = lineNumber;
            QStringList lines{first};
            while (lines.size() < 4 && !in.atEnd()) {
                lines << in.readLine().trimmed();
                ++lineNumber;
            }
            if (lines.size() < 4) {
                skipped << tr("line %1: the file ends inside the record").arg(start);
                break;
            }
            qDebug() << "Line ID: " << lines[0] << "Name: " << lines[1] << "Scanner: " << lines[2]
                     << "Target: " << lines[3];
            GpsRecord record;
            bool ok = false;
            // All four lines are consumed by now, so skipping a malformed record resumes at the
            // line after it.
            record.id = lines[0].toLongLong(&ok, 10);
            if (!ok) {
                skipped << tr("line %1: the scan id is not a number").arg(start);
                continue;
            }
            record.name = lines[1];
            if (!readPosition(lines[2], record.scanner)) {
                skipped << tr("line %1: the scanner position needs three numbers").arg(start + 2);
                continue;
            }
            if (!readPosition(lines[3], record.target)) {
                skipped << tr("line %1: the target position needs three numbers").arg(start + 3);
                continue;
            }
            records << record;
        }
    }
    file.close();
    if (!skipped.isEmpty()) {
        qWarning() << "GPSImportDlg::importFile"
                   << "skipped records:" << skipped;
        // The file name and the list go into one arg() call, so a "%3" inside the file name is not
        // taken for a placeholder.
        QMessageBox::warning(this, tr("GPS import"),
                             tr("%1 record(s) of %2 were skipped:\n%3")
                                 .arg(skipped.size())
                                 .arg(QFileInfo(path).fileName(), skipped.join('\n')));
    }
    // The frame below is built from the first record, so the list must not be empty beyond this
    // point.
    if (records.isEmpty())
        return 0;

    if (coordinateMode_ == 0) {
        QList<cv::Mat> scannerGeo, targetGeo;
        for (const GpsRecord &record : records) {
            // The heights come from the earth-centred positions, so they are taken before the
            // rotation overwrites those. Both lists run parallel to records.
            scannerGeo << ecefToGeodeticMat(record.scanner);
            targetGeo << ecefToGeodeticMat(record.target);
            qDebug() << "WGS84 Scan2Target Dist: " << distance3(record.scanner, record.target);
        }
        // The local frame at the first scanner: up away from the earth's
        // centre, east along the parallel.
        const cv::Mat origin = records.first().scanner.rowRange(0, 3).clone();
        // For a first scanner at (r, 0, 0), up is (1, 0, 0), east is (0, 1, 0) and north is (0, 0,
        // 1).
        const cv::Mat up = unit3(origin);
        const cv::Mat pole = (cv::Mat_<double>(3, 1) << 0, 0, 1);
        // On the earth's axis up is parallel to the pole, the cross product is zero and east comes
        // out empty; there is no east to choose there.
        const cv::Mat east = up.empty() ? cv::Mat() : unit3(pole.cross(up));
        if (up.empty() || east.empty() || cv::norm(origin) < 1.0) {
            qWarning() << "GPSImportDlg::importFile"
                       << "no local frame at the first scanner" << records.first().name;
            QMessageBox::warning(
                this, tr("GPS import"),
                tr("The first scanner position lies at the earth's centre or on its axis; no "
                   "local east-north-up frame can be made there. Nothing was imported."));
            return 0;
        }
        const cv::Mat north = unit3(up.cross(east));
        // The rows are the new axes, so a product gives the east, north and up components: with
        // the frame above, (r, 3, 4) becomes (3, 4, r). The identity's last row keeps the fourth
        // component at 1.
        cv::Mat rotation = cv::Mat::eye(4, 4, CV_64F);
        for (int r = 0; r < 3; ++r) {
            rotation.at<double>(0, r) = east.at<double>(r);
            rotation.at<double>(1, r) = north.at<double>(r);
            rotation.at<double>(2, r) = up.at<double>(r);
        }
        for (GpsRecord &record : records) {
            record.scanner = rotation * record.scanner;
            record.target = rotation * record.target;
            qDebug() << "Rotated Pole Scan2Target Dist: "
                     << distance3(record.scanner, record.target);
        }
        // Built from the rotated first scanner, hence after the rotation loop. It moves that
        // scanner to the origin, and (3, 4, r) from the example to (3, 4, 0).
        cv::Mat shift = cv::Mat::eye(4, 4, CV_64F);
        for (int r = 0; r < 3; ++r)
            shift.at<double>(r, 3) = -records.first().scanner.at<double>(r);
        for (int i = 0; i < records.size(); ++i) {
            GpsRecord &record = records[i];
            record.scanner = shift * record.scanner;
            record.target = shift * record.target;
            // East and north stay relative to the first scanner, but the third component is
            // replaced by the geodetic height less the offset: height 412.5 with offset 1.5 gives
            // 411. The first scanner therefore ends at (0, 0, height - offset), not at zero
            // height.
            record.scanner.at<double>(2) = scannerGeo[i].at<double>(2) - scannerHeightOffset_;
            record.target.at<double>(2) = targetGeo[i].at<double>(2) - targetHeightOffset_;
            qDebug() << "Local Scan2Target Dist: " << distance3(record.scanner, record.target);
        }
    }

    for (const GpsRecord &record : records) {
        qDebug() << "Name: " << record.name << "Pos : " << record.scanner.at<double>(0)
                 << record.scanner.at<double>(1) << record.scanner.at<double>(2);
    }
    // A record whose id matches no scan still adds its target point. If two records share an id,
    // the later one overwrites the scan's position, while both targets are added.
    for (const GpsRecord &record : records) {
        for (const auto &element : scans) {
            auto scan = std::dynamic_pointer_cast<ElementScan>(element);
            if (!scan || scan->getScanID() != record.id)
                continue;
            // Copying a cv::Mat shares its data; clone() gives the scan a matrix of its own.
            scan->setGPSPosition(record.scanner.clone());
            // The bit is added with OR so that the status bits already set survive.
            scan->setRegStatus(scan->getRegStatus() | 0x20);
            model->addElement(scan, false);
            break;
        }
        if (!model)
            continue;
        auto point = std::dynamic_pointer_cast<ElementFeature>(
            ElementFactory::getInstance()->createElement(ElementType::GeodeticPoint));
        if (!point)
            continue;
        point->setPosition(record.target.clone());
        model->addElement(point, false);
    }
    // Counts the records read, including those for which no scan was found.
    return records.size();
}
