#include "RegistrationTask.h"

#include "AdjustmentHelmert.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QHash>

namespace {

constexpr int kFeatureUnused = 0x1;
constexpr int kFeatureDisabled = 0x2;
constexpr int kFeatureManual = 0x4;

const char *const kPlusLine = "+++++++++++++++++++++++++++++++++++++++++++++++";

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

} // namespace

RegistrationTask::RegistrationTask() = default;

RegistrationTask::~RegistrationTask()
{
    wait();
}

std::shared_ptr<RegistrationTask> RegistrationTask::getInstance()
{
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
    adjustment.wait();
    CStatusAdapter::detach(&adjustment, this);
    // Doubt is declared on results only: a run that wrote nothing
    // Registered nothing and already ends with its failure.
    if (adjustment.getErrorCode() == ktdefs::STATUSERROR_NONE) {
        declareDoubt(usable, adjustment.getImpreciseScans());
    }
}

void RegistrationTask::declareDoubt(const QList<std::shared_ptr<ElementScan>> &adjusted,
                                    const QList<AdjustmentHelmert::Imprecise> &imprecise)
{
    QSet<qint64> ids;
    for (const auto &scan : adjusted) {
        ids.insert(scan->getScanID());
    }
    // The search's doubt is kept for a later run on these scans or fewer,
    // whose search may no longer see what raised it; the adjustment's own
    // is judged again from the data on every run.
    const bool rerun = doubt.registration.lock() == registration && doubt.among.contains(ids);
    const QSet<qint64> earlier = rerun ? doubt.scans : QSet<qint64>();
    doubt = Doubt{registration, ids, (doubtful | earlier) & ids};
    QHash<qint64, QString> reasons;
    for (const qint64 id : doubt.scans) {
        reasons[id] = doubtful.contains(id) ? "left in doubt by the search"
                                            : "left in doubt by an earlier run on these scans";
    }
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
             << "scans Registered in doubt; a firm scan is fixed to" << stated.turn * 1000.0
             << "mrad and" << stated.shift << "m at one standard deviation";
    setErrorCode((getErrorCode() & ~quint32(ktdefs::STATUSERROR_NONE)) |
                 ktdefs::STATUSERROR_NOTENOUTHFEATURES);
}

void RegistrationTask::checkUsed(QList<std::shared_ptr<ElementScan>> &scans,
                                 QList<std::shared_ptr<ElementFeature>> &geodetics)
{
    TicTocHelper timer("RegistrationTask::checkUsed");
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
    for (int i = scans.size() - 1; i >= 0; --i) {
        const auto &scan = scans[i];
        const bool qualifies = !(scan->getRegStatus() & REGSTATUS_DISABLED) &&
                               !scan->getMotion().empty() && countUsableFeatures(scan) >= 3;
        if (!qualifies) {
            scan->setRegStatus(scan->getRegStatus() | REGSTATUS_UNUSED);
        }
    }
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
