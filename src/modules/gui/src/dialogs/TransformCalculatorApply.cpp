// The pairing search, the calculation and the application of the
// transformation calculator.

#include "dialogs/TransformCalculator.h"

#include "ConstellationTask.h"
#include "RegistrationTask.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "widgets/EventLoopWait.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMetricLabel.h"
#include "widgets/StandardMessages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTextStream>
#include <QTimer>

#include <cmath>

namespace {

// Degrees per radian: the estimated angles are in radians, while the angle fields get degrees, so
// 0.01 appears as about 0.573.
constexpr double kDegree = 57.29577951308232;

// An empty matrix counts as not finite, so one test covers both a missing result and one holding
// NaN or infinity.
bool finite(const cv::Mat &m)
{
    return !m.empty() && cv::checkRange(m);
}

// Three or more points that span a plane: their scatter about the centroid
// has a second principal direction.
bool spansPlane(const cv::Mat_<double> &points)
{
    // With fewer than three points the scatter cannot fix a plane, and the test below may rely on
    // three singular values.
    if (points.cols < 3)
        return false;
    // The clone matters because rowRange shares its data with the caller's matrix; centring in
    // place would shift the points the calculation still needs. The fourth row, the constant 1, is
    // left out.
    cv::Mat xyz = points.rowRange(0, 3).clone();
    cv::Mat mean;
    // Dimension 1 collapses the columns, which gives one mean per coordinate row, a 3x1 centroid.
    cv::reduce(xyz, mean, 1, cv::REDUCE_AVG);
    xyz -= cv::repeat(mean, 1, xyz.cols);
    cv::Mat w;
    cv::SVD::compute(xyz, w, cv::SVD::NO_UV);
    const double largest = w.at<double>(0);
    // Singular values come in descending order. Points (0,0,0), (1,0,0), (2,0,0) give about 1.414
    // and 0, so they are refused; with the middle point at (1,1,0) the second value is about 0.816
    // and they pass. The first test refuses coinciding points. The third value is not looked at,
    // since a flat set of points is enough.
    return largest > 0 && w.at<double>(1) > 1e-9 * std::max(1.0, largest);
}

} // namespace

// Starts the pairing search, or asks a running one to stop. The tables go into a fresh search
// element, the task works on it, and on success its two point lists are written back to the tables
// and calculated at once. After an error the tables are not rewritten here and the element is left
// without a motion.
void TransformCalculator::onFindConstellation()
{
    std::shared_ptr<ConstellationTask> task = ConstellationTask::getInstance();
    if (task->isRunning()) {
        task->setTryStop(true);
        return;
    }
    // A search that is stopped or fails leaves nothing that may be applied.
    pb_align->setEnabled(false);
    newElement();
    storePointsInElement();
    // The settings from the form must be in the element before the task starts, because the
    // element is what the task is given to work on.
    element_->setOverlapping(0.0);
    element_->setTransformType(cb_transformationType->currentIndex());
    element_->setAssignMaxDist(sp_maxdiffauto->metricValue());
    task->setElement(element_);
    task->start(QThread::InheritPriority);
    // A second click meanwhile asks the task to stop (above).
    waitHandlingEvents([task] { task->wait(); });
    if (!task->isError()) {
        // Entries that are not features are skipped with both position and name, so the two lists
        // stay the same length and index i means the same point in each.
        auto readBack = [](const QList<std::shared_ptr<Element>> &list,
                           QList<cv::Mat_<double>> &points, QStringList &names) {
            for (const auto &element : list) {
                auto feature = std::dynamic_pointer_cast<ElementFeature>(element);
                if (!feature)
                    continue;
                points << cv::Mat_<double>(feature->getPosition().clone());
                names << feature->getName();
            }
        };
        QList<cv::Mat_<double>> refPoints, scanPoints;
        QStringList refNames, scanNames;
        // The order of the lists becomes the row order of the tables, and onCalculate pairs the
        // points by row, so neither list may be reordered on its own.
        readBack(element_->geodetics, refPoints, refNames);
        readBack(element_->features, scanPoints, scanNames);
        setTablePoints(refModel_, refPoints, refNames);
        tw_refxyz->resizeColumnsToContents();
        tw_refxyz->resizeRowsToContents();
        setTablePoints(scanModel_, scanPoints, scanNames);
        tw_scanxyz->resizeColumnsToContents();
        tw_scanxyz->resizeRowsToContents();
        // The apply button was switched off above; onCalculate switches it on once it has stored a
        // motion.
        onCalculate();
        onGui();
        return;
    }
    // The element of this search holds no calculated motion.
    element_->setMotion(cv::Mat());
    // The ambiguous case is tested as a bit and comes first; the other two must equal the whole
    // code. Other codes end here without a message.
    const quint32 code = task->getErrorCode();
    if (code & ConstellationTask::STATUSERROR_AMBIGUOUS)
        StandardMessages::getInstance()->showMessage(391, this);
    else if (code == ktdefs::STATUSERROR_INDEPENDENTGRAPH || code == ktdefs::STATUSERROR_NOSCAN)
        StandardMessages::getInstance()->showMessage(368, this);
}

// Pairs row i of the scan table with row i of the reference table, estimates the motion that
// carries scan points onto reference points, and fills the parameter fields and the delta table.
// Returns true once the motion is stored in the element, which is where onApply takes it from.
bool TransformCalculator::onCalculate()
{
    TicTocHelper timer(QStringLiteral("TransformCalculator::onCalculate"));
    // Surplus rows of the longer table have no partner and are left out: 5 scan rows and 4
    // reference rows give n = 4.
    const int n = std::min(scanModel_->rowCount(), refModel_->rowCount());
    if (!element_ || n < 3)
        return false;
    // Sorting by column -1 puts the views back into source order, so that paired rows stand side
    // by side in the three tables. The numbers themselves are read from the source models and do
    // not depend on the sorting.
    for (QSortFilterProxyModel *proxy : {refProxy_, scanProxy_, deltaProxy_}) {
        proxy->sort(-1, Qt::AscendingOrder);
        proxy->invalidate();
    }
    const int type = cb_transformationType->currentIndex();
    qDebug() << "Points: " << n;
    // One point per column in homogeneous form, so a single product with the 4x4 motion turns and
    // shifts all points. The table's column 0 holds the name, hence k + 1 below.
    cv::Mat_<double> C(4, n), R(4, n);
    for (int i = 0; i < n; ++i) {
        qDebug() << "Row: " << i;
        for (int k = 0; k < 3; ++k) {
            C(k, i) = cellMetres(scanModel_, i, k + 1);
            R(k, i) = cellMetres(refModel_, i, k + 1);
        }
        // Type 0 drops the heights of both sets. The points then lie in the plane z = 0, which
        // spansPlane still accepts as long as they are not on one line.
        C(3, i) = R(3, i) = 1;
        if (type == 0)
            C(2, i) = R(2, i) = 0;
    }

    std::shared_ptr<ElementGHMCorresRelative12> result;
    cv::Mat_<double> residuals;
    // Points on one line leave a turn about that line free; such a result is
    // refused, never applied to a project.
    if (spansPlane(C) && spansPlane(R)) {
        // Only type 2 estimates a scale, which arrives as a seventh parameter after three shifts
        // and three angles.
        if (type == 2) {
            result = RegistrationTask::computeCorresRelativeScale(C, R, residuals, {}, {});
            if (result && result->p.rows > 6)
                qDebug() << "Scale: " << QString::number(result->p.at<double>(6), 'g', 16);
        } else {
            result = RegistrationTask::computeCorresRelative(C, R, residuals, {}, {});
        }
    }
    // The code below reads parameters 0 to 5 without further checks, so a shorter or non-finite
    // vector is treated like a failed estimate.
    if (result && (!finite(result->p) || result->p.rows < 6))
        result.reset();

    // The previous results go before either failure exit below, so a failed calculation cannot
    // leave old deltas, parameters or an old motion that onApply would accept.
    deltaModel_->removeRows(0, deltaModel_->rowCount());
    resetParameters();
    element_->setMotion(cv::Mat());
    covariance_ = cv::Mat();
    if (!result) {
        qWarning() << "TransformCalculator::onCalculate"
                   << "Failed to compute Relative/Scale";
        pb_align->setEnabled(false);
        return false;
    }

    cv::Mat p = result->p.clone();
    // Types above 2 use the estimated parameters only when the box is ticked. Otherwise six zeros
    // stand for no shift and no turn, and the deltas below compare the points where they are.
    if (type > 2 && !cb_Helmert->isChecked())
        p = cv::Mat::zeros(6, 1, CV_64F);
    const cv::Mat M = cv::params2Motion(p, true);
    // Finite parameters do not guarantee a finite matrix, so the motion is checked again before it
    // is stored.
    if (!finite(M)) {
        qWarning() << "TransformCalculator::onCalculate"
                   << "Failed to compute Relative/Scale";
        pb_align->setEnabled(false);
        return false;
    }
    element_->setMotion(M.clone());
    covariance_ = result->Cpp.clone();

    sp_X->setValue(p.at<double>(0));
    sp_Y->setValue(p.at<double>(1));
    sp_Z->setValue(p.at<double>(2));
    sp_omega->setValue(p.at<double>(3) * kDegree);
    sp_phi->setValue(p.at<double>(4) * kDegree);
    sp_kappa->setValue(p.at<double>(5) * kDegree);
    // Without a seventh parameter the scale fields keep what resetParameters put there.
    const bool scaled = p.rows > 6;
    if (scaled)
        sp_scale->setValue(p.at<double>(6));
    const cv::Mat &Cpp = result->Cpp;
    // Standard deviation of parameter k from the covariance diagonal: a variance of 4e-6 gives
    // 0.002. Slightly negative values from rounding become 0 instead of NaN, and an index outside
    // the matrix gives 0.
    auto sigma = [&Cpp](int k) {
        return k < Cpp.rows && k < Cpp.cols ? std::sqrt(std::max(0.0, Cpp.at<double>(k, k))) : 0.0;
    };
    if (!Cpp.empty()) {
        sp_sX->setValue(sigma(0));
        sp_sY->setValue(sigma(1));
        sp_sZ->setValue(sigma(2));
        sp_sOmega->setValue(sigma(3) * kDegree);
        sp_sPhi->setValue(sigma(4) * kDegree);
        sp_sKappa->setValue(sigma(5) * kDegree);
        if (scaled)
            sp_sscale->setValue(sigma(6));
    }
    sp_sigma0->setValue(std::sqrt(std::max(0.0, result->Sig0)));

    // Moved scan point minus reference point: a scan point that lands at X = 10.003 for a
    // reference of 10.000 has dX = +0.003. The fourth row is not used.
    const cv::Mat D = M * cv::Mat(C) - cv::Mat(R);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        double d[3] = {D.at<double>(0, i), D.at<double>(1, i), D.at<double>(2, i)};
        // For type 3 only the height difference counts: (0.03, 0.04, 0.02) is listed with a length
        // of 0.02 instead of about 0.054, and the RMS follows the same rule.
        if (type > 2)
            d[0] = d[1] = 0;
        if (type == 4)
            d[2] = 0;
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        QList<QStandardItem *> row;
        // The length comes first, then the components, matching the Delta, dX, dY, dZ heading in
        // writeProtocol. The model takes ownership of the items with appendRow.
        for (double value : {std::sqrt(d2), d[0], d[1], d[2]}) {
            auto *item = new QStandardItem(formatLength(value));
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            row << item;
        }
        deltaModel_->appendRow(row);
        sum += d2;
    }
    // The mean is taken over points, not coordinates, and from the unrounded values: lengths
    // 0.003, 0.004 and 0 give sqrt(25e-6 / 3), about 0.0029.
    sp_rms->setValue(std::sqrt(sum / n));
    tw_delta->resizeColumnsToContents();
    tw_delta->resizeRowsToContents();
    pb_align->setEnabled(true);
    return true;
}

// Applies the stored motion in one of two ways: as a job that writes a new project, or by aligning
// the open project in place. Without a model or a finite motion it changes nothing.
void TransformCalculator::onApply()
{
    ProjectSession *session = getSession();
    MVCModelBase *model = session ? session->getModel() : nullptr;
    const cv::Mat motion = element_ ? element_->getMotion() : cv::Mat();
    if (!model || !finite(motion)) {
        qWarning() << "TransformCalculator::onApply"
                   << "no project or no calculated transformation";
        return;
    }
    if (MVCControllerBase *controller = session->getController())
        controller->resetTool();
    std::shared_ptr<ElementBaseSection> top = topStandardView();
    if (!top) {
        // The element takes its place from the top view; without one it
        // would land nowhere in the project.
        qWarning() << "TransformCalculator::onApply"
                   << "the project has no top standard view";
        QMessageBox::warning(this, tr("Apply transformation"),
                             tr("The project has no top view. Open the project again so that "
                                "its standard views are made, then apply the transformation."));
        return;
    }
    const int type = cb_transformationType->currentIndex();
    element_->setTransformType(type);
    element_->setProjection(top->getProjection());
    element_->setProjectionMatrix(top->getProjectionMatrix());
    element_->setAScale(20.0);
    bool attached = false;
    // Applying the same element again finds it already among the children, so it is not added to
    // the view twice.
    for (const auto &child : top->getChildList())
        attached = attached || child == element_;
    if (!attached)
        top->addChild(element_);

    // Types above 1 go to a new project even when the box is not ticked; only types 0 and 1 can be
    // aligned in place.
    if (cb_newProject->isChecked() || type > 1) {
        std::shared_ptr<KtpFileHandler> ktp = session->getKtpHandler();
        // For hall.ktp the proposal is hall_transformed.ktp. Without a file handler the base name
        // is empty and only the suffix remains.
        const QString proposed =
            QFileInfo(ktp ? ktp->getFilePath() : QString()).completeBaseName() + "_transformed.ktp";
        const QString start =
            ConfigFileHandler::getInstance()->getQString("ScanSourcePath", QString()) + "/" +
            proposed;
        QString file = QFileDialog::getSaveFileName(this, tr("Save Project File"), start,
                                                    tr("All supported") + " (" + "*.ktp" + ")");
        if (file.contains('\\'))
            qDebug() << "TransformCalculator::onApply"
                     << "Warning: we have backslashes";
        qDebug() << "TransformCalculator::onApply" << file;
        if (file.isEmpty())
            return;
        if (!file.endsWith(QStringLiteral(".ktp")))
            file += ".ktp";
        element_->setOutputFile(file);
        // Refreshes the element's point lists so that they match the tables as they are now.
        storePointsInElement();
        // The resampling job reads the open project's scans through its
        // index and writes the new project from them.
        std::shared_ptr<vyx::VYXx> index = session->getVYXx();
        element_->setVYXx(index);
        element_->setKtpFileHandler(ktp);
        element_->setInputFiles(index ? QStringList{index->getPath()} : QStringList());
        element_->setProcessable(true);
        element_->setFlags(0x100);
        // The output file, index, handler and inputs are all set before the element is handed to
        // the model. This route returns without writing a protocol.
        model->addElement(element_, false);
        return;
    }

    if (!attached)
        element_->setMotion(cv::invertMotion(element_->getMotion(), false));
    element_->setSelected(true);
    element_->setMarked(true);
    model->addElement(element_, false);
    ProjectManager *manager = session->getManager();
    // The alignment runs later from the event loop, so writeProtocol below still reads the project
    // motion from before it. With the manager as context the call is dropped if the manager is
    // destroyed first. The slot is looked up by name at run time, so renaming onAlign would not
    // fail to compile.
    QTimer::singleShot(200, manager, [manager] { QMetaObject::invokeMethod(manager, "onAlign"); });
    if (!writeProtocol())
        qWarning() << "TransformCalculator::onApply"
                   << "Failed to write transformation protocol";
}

QString TransformCalculator::protocolPath() const
{
    std::shared_ptr<KtpFileHandler> ktp = getSession() ? getSession()->getKtpHandler() : nullptr;
    if (!ktp)
        return QString();
    // The clock is read once, so the date and the time in the name belong together even around
    // midnight. Two protocols in the same minute get the same path, and the later one replaces the
    // earlier.
    const QDateTime now = QDateTime::currentDateTime();
    return QDir(ktp->getDocumentationFolder())
        .filePath("Transformation_" + now.toString("yyyy-MM-dd_") + now.toString("HH-mm") + ".txt");
}

// Writes a tab-separated text of the three tables, the parameters and the motions, taken from what
// the form shows. It expects element_ to be set.
bool TransformCalculator::writeProtocol()
{
    const QString path = protocolPath();
    if (path.isEmpty())
        return false;
    // The data goes to a temporary file that takes the final name only on commit, so a failed
    // write leaves an existing protocol as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    // Uses the displayed text, with its rounding, and turns a decimal comma into a point: 1,250 is
    // written as 1.250.
    auto text = [](const QDoubleSpinBox *box) { return box->text().replace(',', '.'); };
    auto cells = [](QStandardItemModel *model, int row) {
        QString line;
        // Missing rows and items still yield four tabs, so the columns of the tables further right
        // stay in place. A fifth reference row with only four deltas ends in four empty cells.
        for (int c = 0; c < 4; ++c) {
            const QStandardItem *item = row < model->rowCount() ? model->item(row, c) : nullptr;
            line += (item ? item->data(Qt::DisplayRole).toString() : QString()) + "\t";
        }
        return line;
    };
    out << groupBox->title() << ":\t"
        << "ID\tX\tY\tZ\t" << groupBox_2->title() << ":\t"
        << "ID\tX\tY\tZ\t" << groupBox_5->title() << ":\t"
        << "Delta\tdX\tdY\tdZ\t"
        << "\n";
    for (int row = 0; row < refModel_->rowCount(); ++row)
        out << cells(refModel_, row) << cells(scanModel_, row) << cells(deltaModel_, row) << "\n";
    out << tr("Name") << "\t" << label_2->text() << "\t" << label_3->text() << "\n";
    out << "X " << label_11->text() << ":\t" << text(sp_X) << "\t" << text(sp_sX) << "\n";
    out << "Y " << label_12->text() << ":\t" << text(sp_Y) << "\t" << text(sp_sY) << "\n";
    out << "Z " << label_13->text() << ":\t" << text(sp_Z) << "\t" << text(sp_sZ) << "\n";
    out << "Omega " << label_14->text() << ":\t" << text(sp_omega) << "\t" << text(sp_sOmega)
        << "\n";
    out << "Phi " << label_15->text() << ":\t" << text(sp_phi) << "\t" << text(sp_sPhi) << "\n";
    out << "Kappa " << label_16->text() << ":\t" << text(sp_kappa) << "\t" << text(sp_sKappa)
        << "\n";
    out << "Scale:\t" << text(sp_scale) << "\t" << text(sp_sscale) << "\n";
    out << "Sigma 0:\t" << text(sp_sigma0) << "\n";
    out << "RMS " << label_23->text() << ":\t" << text(sp_rms) << "\n";
    out << "Model:\t"
        << "X_r = sRX_c + T"
        << "\n";
    out << "Transformation:\t" << cb_transformationType->currentText() << "\n";
    const cv::Mat motion = element_->getMotion();
    out << "Transformation Motion:\t" << cv::mat2QString(motion) << "\n";
    // The project motion the alignment that follows will set.
    std::shared_ptr<vyx::VYXx> index = getSession() ? getSession()->getVYXx() : nullptr;
    // The new project motion is the inverse of the element's motion times the current one: a
    // stored shift of -2 along X and a project shift of 5 give 7. It stays empty when either
    // motion is missing.
    const cv::Mat projectMotion = index ? index->getProjectMotion() : cv::Mat();
    cv::Mat next;
    if (finite(motion) && !projectMotion.empty())
        next = cv::invertMotion(motion, false) * projectMotion;
    out << "New Project Motion:\t" << cv::mat2QString(next) << "\n";
    // The stream keeps its own buffer; without the flush, the end of the text could be missing
    // from the committed file.
    out.flush();
    return file.commit();
}
