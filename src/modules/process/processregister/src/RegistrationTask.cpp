/*
 * Decides which scans, features and geodetic points of a registration element take part in a
 * least-squares adjustment, runs it and names the scans whose result stays in doubt. run() enters
 * runScanRegistration(), where checkUsed() first writes the status bits, the selection by name
 * then reads them, and AdjustmentHelmert works on that selection in its own thread while this one
 * waits. declareDoubt() then weighs the search's word, the record of the last run and the
 * adjustment's own precision. The records in doubts outlive a run, whereas weakScans is emptied as
 * a scan registration starts and doubtful as a run ends.
 */
#include "RegistrationTask.h"

#include "AdjustmentHelmert.h"
#include "RegistrationRecords.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <cmath>

namespace {

// Bits of one status word, so they combine: 0x5 is Manual and Unused at once.
constexpr int kFeatureUnused = 0x1;
constexpr int kFeatureDisabled = 0x2;
constexpr int kFeatureManual = 0x4;

const char *const kPlusLine = "+++++++++++++++++++++++++++++++++++++++++++++++";

// Says something about the current run only after checkUsed() has rewritten the Unused bits.
// Counting partners there goes by isDisabled() instead, so that a mark from an earlier run does
// not shut a feature out.
bool isUsable(const std::shared_ptr<ElementFeature> &f)
{
    return !(f->getStatus() & (kFeatureUnused | kFeatureDisabled));
}

bool isDisabled(const std::shared_ptr<ElementFeature> &f)
{
    return f->getStatus() & kFeatureDisabled;
}

// Unused, keeping what the user set (Manual, Disabled).
int markedUnused(int status)
{
    // For example 0x4 becomes 0x5 and 0x6 becomes 0x7; bits outside these three are dropped.
    return (status & (kFeatureManual | kFeatureDisabled)) | kFeatureUnused;
}

QList<std::shared_ptr<ElementFeature>> pointFeatures(const std::shared_ptr<ElementScan> &scan)
{
    QList<std::shared_ptr<ElementFeature>> list;
    for (int type :
         {ElementType::SphereFeature, ElementType::TargetFeature, ElementType::PointFeature}) {
        for (const auto &child : scan->getChildren(type, false)) {
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(child)) {
                list.append(f);
            }
        }
    }
    return list;
}

int countUsableFeatures(const std::shared_ptr<ElementScan> &scan)
{
    int n = 0;
    for (const auto &f : pointFeatures(scan)) {
        n += isUsable(f) ? 1 : 0;
    }
    return n;
}

int countUsableGeodetics(const QList<std::shared_ptr<ElementFeature>> &geodetics)
{
    int n = 0;
    for (const auto &g : geodetics) {
        n += isUsable(g) ? 1 : 0;
    }
    return n;
}

// Empty where the earlier pose is missing or the two agree within what
// both runs state: each holds the scan within the bounds of the truth, so
// they lie within twice the bounds of each other.
QString movedApart(const cv::Mat &earlier, const cv::Mat &now)
{
    if (earlier.empty() || now.empty()) {
        return {};
    }
    cv::Mat a, b;
    earlier.convertTo(a, CV_64F);
    now.convertTo(b, CV_64F);
    // The motion from the earlier pose to the present one. Its translation is as long as the
    // distance between the two scan origins, however far the site lies from the origin of its
    // coordinates.
    const cv::Mat d = cv::Mat(cv::invertMotion(a)) * b;
    const double trace = d.at<double>(0, 0) + d.at<double>(1, 1) + d.at<double>(2, 2);
    // The trace of a rotation is 1 + 2 cos(turn): 3 gives no turn, 1 gives a right angle. Without
    // the clamp, rounding just above 3 would make acos return NaN, which fails the comparison
    // below and would report an unmoved scan as moved.
    const double turn = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0));
    const double shift = cv::norm(d(cv::Rect(3, 0, 1, 3)));
    const StatedPrecision stated;
    if (turn <= 2.0 * stated.turn && shift <= 2.0 * stated.shift) {
        return {};
    }
    return QString("placed %1 m and %2 mrad from where an earlier run on these scans placed it")
        .arg(shift, 0, 'g', 3)
        .arg(turn * 1000.0, 0, 'g', 3);
}

} // namespace

RegistrationTask::RegistrationTask() = default;

RegistrationTask::~RegistrationTask()
{
    // run() works on this object's members in its own thread, so they must not go before it has
    // ended.
    wait();
}

std::shared_ptr<RegistrationTask> RegistrationTask::getInstance()
{
    // One instance serves every caller, which is what lets the records in doubts carry over from
    // one run to the next. The constructor is private, hence new in place of make_shared.
    static const std::shared_ptr<RegistrationTask> instance(new RegistrationTask());
    return instance;
}

void RegistrationTask::run()
{
    runTask([this] {
        registration = std::dynamic_pointer_cast<ElementRegistration>(element);
        if (registration) {
            registration->setHuber(0.0);
            runScanRegistration();
        } else {
            setErrorCode(ktdefs::STATUSERROR_UNINITSCANS);
        }
        // The search's word holds for the run it was given to; a later
        // starter that says nothing leaves no stale doubt on other scans.
        doubtful.clear();
    });
}

void RegistrationTask::runScanRegistration()
{
    // Emptied before the early return below, so that a run that fails there does not show the weak
    // scans of the run before it.
    weakScans.clear();
    qDebug() << "";
    qDebug().noquote() << kPlusLine;
    qDebug() << "Start Full Registration";
    qDebug() << "Scans               : " << scans.size();
    qDebug() << "Geos                : " << geodetics.size();
    qDebug().noquote() << kPlusLine;
    qDebug() << "";
    setStatus(BaseProcessTask::tr("Prepare"), 1, 3);

    checkUsed(scans, geodetics);
    if (countUsableScans(scans) == 0) {
        qDebug() << "ERROR: All scans disabled";
        setErrorCode(ktdefs::STATUSERROR_UNINITSCANS);
        return;
    }
    const QList<std::shared_ptr<ElementScan>> usable = getScanIndexMap(scans).keys();

    // Names are counted again here over the usable scans alone, since checkUsed() also counts
    // partners in scans that it then drops. G starts at 1 for a usable geodetic point and grows
    // with each feature that bears its name, so 2 means that a usable scan saw it.
    QHash<QString, int> G;
    for (const auto &g : geodetics) {
        if (isUsable(g)) {
            G[g->getName()] = 1;
        }
    }
    QHash<QString, int> F;
    for (const auto &scan : usable) {
        for (const auto &f : scan->getFeatures()) {
            if (isDisabled(f)) {
                continue;
            }
            F[f->getName()] += 1;
            if (G.contains(f->getName())) {
                // The geodetic point counts as a partner of the feature. A name seen in one scan
                // and measured geodetically reaches 2 in both F and G and is used; a name seen in
                // one scan only stays at 1 and is left out.
                F[f->getName()] += 1;
                G[f->getName()] += 1;
            }
        }
    }
    QList<std::shared_ptr<ElementFeature>> usedGeodetics;
    for (const auto &g : geodetics) {
        if (isUsable(g) && G.value(g->getName()) >= 2) {
            usedGeodetics.append(g);
        }
    }
    QList<std::shared_ptr<ElementFeature>> usedFeatures;
    for (const auto &scan : usable) {
        for (const auto &f : scan->getFeatures()) {
            if (!isDisabled(f) && F.value(f->getName()) >= 2) {
                usedFeatures.append(f);
            }
        }
    }

    AdjustmentHelmert adjustment(registration);
    adjustment.addMaster(this);
    // A stop that came before the link would not reach the adjustment.
    if (isTryStop()) {
        adjustment.setTryStop(true);
    }
    adjustment.setScans(usable);
    adjustment.setFeatures(usedFeatures);
    adjustment.setGeodetics(usedGeodetics);
    adjustment.setThreads(getThreads());
    adjustment.start(QThread::InheritPriority);
    // The adjustment lives on this stack and holds a thread, so it has to finish before its error
    // code is read and before it goes out of scope.
    adjustment.wait();
    CStatusAdapter::detach(&adjustment, this);
    // Doubt is declared on results only: a run that wrote nothing
    // Registered nothing and already ends with its failure.
    if (adjustment.getErrorCode() == ktdefs::STATUSERROR_NONE) {
        declareDoubt(usable, adjustment.getImpreciseScans());
    }
}

RegistrationTask::Doubt &RegistrationTask::doubtOfRun()
{
    return recordOf(doubts, registration);
}

void RegistrationTask::declareDoubt(const QList<std::shared_ptr<ElementScan>> &adjusted,
                                    const QList<AdjustmentHelmert::Imprecise> &imprecise)
{
    QSet<qint64> ids;
    QHash<qint64, cv::Mat> poses;
    for (const auto &scan : adjusted) {
        ids.insert(scan->getScanID());
        // A cv::Mat shares its data when copied; the clone keeps the recorded pose from following
        // later changes to the scan's motion.
        poses.insert(scan->getScanID(), scan->getMotion().clone());
    }
    // A later run on these scans or fewer adds no evidence for them: it
    // keeps the search's doubt, which its own search may no longer see, and
    // a scan that it places further from the earlier run than both state is
    // in doubt. The adjustment's own precision is judged afresh every run.
    Doubt &doubt = doubtOfRun();
    // True when every scan of this run was in the last one: after a run on 1, 2 and 3, a run on 1
    // and 2 is a rerun, one on 1, 2 and 4 is not.
    const bool rerun = doubt.among.contains(ids);
    // Copied because the record is overwritten below. For a new set of scans it is empty, so the
    // lookups find neither a doubt nor a pose and movedApart() returns an empty text.
    const Doubt before = rerun ? doubt : Doubt{};
    QHash<qint64, QString> reasons;
    for (const auto &scan : adjusted) {
        const qint64 id = scan->getScanID();
        if (doubtful.contains(id)) {
            reasons[id] = "left in doubt by the search";
        } else if (before.scans.contains(id)) {
            reasons[id] = "left in doubt by an earlier run on these scans";
        } else {
            const QString moved = movedApart(before.poses.value(id), poses.value(id));
            if (!moved.isEmpty()) {
                reasons[id] = moved;
            }
        }
    }
    // Stored before the imprecise scans join reasons, so that poor precision is not handed on to
    // the next run, while the search's doubt and a move are. The new record replaces the scans and
    // poses of the last run.
    doubt = Doubt{registration, ids, QSet<qint64>(reasons.keyBegin(), reasons.keyEnd()), poses};
    for (const auto &p : imprecise) {
        reasons[p.scan->getScanID()] =
            QString("fixed to %1 mrad and %2 m at one standard deviation")
                .arg(p.turn * 1000.0, 0, 'g', 3)
                .arg(p.shift, 0, 'g', 3);
    }
    for (const auto &scan : adjusted) {
        if (reasons.contains(scan->getScanID())) {
            weakScans.insert(scan->getScanID());
            qDebug() << "RegistrationTask:" << scan->getName() << "Registered in doubt,"
                     << reasons.value(scan->getScanID());
        }
    }
    if (weakScans.isEmpty()) {
        return;
    }
    const StatedPrecision stated;
    qDebug() << "RegistrationTask:" << weakScans.size() << "of" << adjusted.size()
             << "scans Registered in doubt; a firm scan is held within" << stated.turn * 1000.0
             << "mrad and" << stated.shift << "m at" << stated.sigmas << "standard deviations";
    // Takes the bits of STATUSERROR_NONE out before adding the weak bit, so that the code no
    // longer reads as plain success; other bits already set stay.
    setErrorCode((getErrorCode() & ~quint32(ktdefs::STATUSERROR_NONE)) |
                 ktdefs::STATUSERROR_NOTENOUTHFEATURES);
}

void RegistrationTask::checkUsed(QList<std::shared_ptr<ElementScan>> &scans,
                                 QList<std::shared_ptr<ElementFeature>> &geodetics)
{
    TicTocHelper timer("RegistrationTask::checkUsed");
    // P counts the features of a name over all scans, disabled ones left out. S starts at 1 for a
    // geodetic point, so 2 or more means that some feature bears its name.
    QHash<QString, int> P, S;
    for (const auto &g : geodetics) {
        if (!isDisabled(g)) {
            S[g->getName()] = 1;
        }
    }
    QList<std::shared_ptr<ElementFeature>> collected;
    for (const auto &scan : scans) {
        collected += pointFeatures(scan);
    }
    for (const auto &f : collected) {
        if (isDisabled(f)) {
            continue;
        }
        P[f->getName()] += 1;
        if (S.contains(f->getName())) {
            S[f->getName()] += 1;
        }
    }
    for (const auto &f : collected) {
        if (isDisabled(f)) {
            continue;
        }
        // A target in one scan only has P = 1, but with a geodetic point of its name S = 2 and it
        // is partnered. Keeping just the Manual bit then also lifts an Unused mark set by an
        // earlier run.
        const bool partnered = P.value(f->getName()) > 1 || S.value(f->getName()) > 1;
        f->setStatus(partnered ? f->getStatus() & kFeatureManual : markedUnused(f->getStatus()));
    }
    for (const auto &g : geodetics) {
        if (isDisabled(g)) {
            continue;
        }
        g->setStatus(S.value(g->getName()) < 2 ? markedUnused(g->getStatus())
                                               : g->getStatus() & kFeatureManual);
    }
    // Has to follow the marking above, because countUsableFeatures() reads the Unused bits just
    // written.
    for (int i = scans.size() - 1; i >= 0; --i) {
        const auto &scan = scans[i];
        const bool qualifies = !(scan->getRegStatus() & REGSTATUS_DISABLED) &&
                               !scan->getMotion().empty() && countUsableFeatures(scan) >= 3;
        if (!qualifies) {
            scan->setRegStatus(scan->getRegStatus() | REGSTATUS_UNUSED);
        }
    }
    // Two points leave the rotation about their line open, so fewer than three cannot fix a datum
    // and the rest are marked as well. The Disabled bit survives this.
    if (countUsableGeodetics(geodetics) < 3) {
        for (const auto &g : geodetics) {
            g->setStatus(markedUnused(g->getStatus()));
        }
    }
    if (countUsableScans(scans) <= 1) {
        QList<std::shared_ptr<ElementScan>> candidates;
        QList<std::shared_ptr<ElementScan>> origins;
        for (int i = scans.size() - 1; i >= 0; --i) {
            const int status = scans[i]->getRegStatus();
            if (!(status & REGSTATUS_DISABLED) && !scans[i]->getMotion().empty()) {
                candidates.append(scans[i]);
                if ((status & REGSTATUS_ORIGIN) && !(status & REGSTATUS_VIRTUAL)) {
                    origins.append(scans[i]);
                }
            }
        }
        // Three geodetic points give the datum themselves; a scan alone then
        // needs features that tie it to them.
        const auto mayRunAlone = [&geodetics](const std::shared_ptr<ElementScan> &scan) {
            return countUsableGeodetics(geodetics) < 3 || countUsableFeatures(scan) >= 3;
        };
        // With one scan that is enabled and has a pose, that scan is chosen. With five such scans,
        // none usable and one of them a non-virtual origin, the origin is chosen. With one usable
        // among several, nothing is chosen and the marks stay.
        std::shared_ptr<ElementScan> alone;
        if (candidates.size() == 1) {
            alone = candidates[0];
        } else if (countUsableScans(scans) == 0 && origins.size() == 1) {
            // Scans the search left apart keep their poses, so the origin is
            // rarely the only candidate. Marked Unused, it would be disabled
            // with them when the user disables every Unused scan, and the
            // rerun would have no datum.
            alone = origins[0];
        }
        if (alone && mayRunAlone(alone)) {
            alone->setRegStatus(alone->getRegStatus() & ~REGSTATUS_UNUSED);
        }
    }
    qDebug() << "Remaining Scans     : " << countUsableScans(scans);
    qDebug() << "Remaining Geodetics : " << countUsableGeodetics(geodetics);
}
