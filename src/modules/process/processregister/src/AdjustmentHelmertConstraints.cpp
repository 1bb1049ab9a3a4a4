// Parameter layout, observations and approximate values of the registration
// adjustment.

#include "AdjustmentHelmert.h"

#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMHelmert.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/cputimer.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QHash>

#include <cmath>

namespace {

constexpr int kNotUsable = REGSTATUS_DISABLED | REGSTATUS_UNUSED | REGSTATUS_VIRTUAL;
// A datum parameter's variance: fixed for every practical purpose.
constexpr double kFixed = 1e-12;

// The cast yields null when the created element is not a T, and the callers dereference the result
// at once, so type and T must belong together.
template <class T> std::shared_ptr<T> createObservation(int type)
{
    return std::dynamic_pointer_cast<T>(ElementFactory::getInstance()->createElement(type));
}

// Accepts a row or a column and keeps its first three values, so a homogeneous fourth one is
// dropped. The result owns its memory, which lets buildApproxVector sum into it without touching
// the element.
cv::Mat xyz(const cv::Mat &position)
{
    cv::Mat p;
    position.convertTo(p, CV_64F);
    return p.reshape(1, int(p.total())).rowRange(0, 3).clone();
}

bool isCovariance3(const cv::Mat &c)
{
    return c.rows == 3 && c.cols == 3;
}

cv::Mat asDouble(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// The covariance a position is weighted with. Without a fitted covariance the
// feature's stated accuracy stands for it: the unit matrix would weigh a
// millimetre feature as a metre one, and the stabilising pose observations
// (45 degrees an angle) would then hold every poorly determined turn near
// where the search left it instead of where the features put it.
cv::Mat positionCovariance(const ElementFeature &f)
{
    if (isCovariance3(f.getCovariance())) {
        return asDouble(f.getCovariance());
    }
    // The accuracy is a standard deviation and is squared here: 0.002 gives variances of 4e-6.
    // Zero, negative and non-finite values fall through to the unit matrix.
    const double accuracy = f.getExpAccuracy();
    if (std::isfinite(accuracy) && accuracy > 0.0) {
        return cv::Mat::eye(3, 3, CV_64F) * (accuracy * accuracy);
    }
    return cv::Mat::eye(3, 3, CV_64F);
}

} // namespace

// Null, unusable and repeated scans take up no rows: for A, a disabled B, C and A again, A gets
// row 0 and C row 6. The row is computed before the entry is appended, because size() counts the
// entries.
ScanIndexMap::ScanIndexMap(const QList<std::shared_ptr<ElementScan>> &scans)
{
    for (const auto &scan : scans) {
        if (scan && !(scan->getRegStatus() & kNotUsable) && !rows.contains(scan.get())) {
            const int row = 6 * size();
            rows.insert(scan.get(), row);
            entries.push_back({scan, row});
        }
    }
}

int ScanIndexMap::value(const std::shared_ptr<ElementScan> &scan, int absent) const
{
    return rows.value(scan.get(), absent);
}

QList<std::shared_ptr<ElementScan>> ScanIndexMap::keys() const
{
    QList<std::shared_ptr<ElementScan>> list;
    for (const auto &entry : entries) {
        list.append(entry.scan);
    }
    return list;
}

ScanIndexMap getScanIndexMap(const QList<std::shared_ptr<ElementScan>> &scans)
{
    return ScanIndexMap(scans);
}

// Lays out the parameter vector: 6 rows per usable scan, then 3 per point, with c counting
// geodetic and tie points together. Two scans and three geodetic points give P = 12, geodetic rows
// 12, 15 and 18, and 21 for the first tie point. Observations are appended to the list, so callers
// clear it before a second preparation.
bool AdjustmentHelmert::prepareConstraints()
{
    TicTocHelper timer("AdjustmentHelmert::prepareConstraints");
    const auto m = getScanIndexMap(scans);
    const int P = 6 * m.size();
    int c = 0;
    QHash<QString, int> G, T;

    std::shared_ptr<ElementScan> origin;
    // Fewer than three geodetic points cannot fix the frame, so one scan is held instead: the
    // first flagged as origin, else the first usable one. From three on, origin stays null and
    // matches no scan below.
    if (geodetics.size() < 3) {
        for (const auto &[scan, row] : m) {
            if (!origin && (scan->getRegStatus() & REGSTATUS_ORIGIN)) {
                origin = scan;
            }
        }
        if (!origin && !m.isEmpty()) {
            origin = m.begin()->scan;
        }
    } else {
        for (const auto &g : geodetics) {
            auto o = createObservation<ElementGHMPoint>(ElementType::GHMPoint);
            o->Sub = P + 3 * c;
            o->pointLink = g;
            o->z = xyz(g->getPosition());
            o->Czz = positionCovariance(*g);
            observations.append(o);
            G[g->getName()] = P + 3 * c;
            ++c;
        }
    }

    const double inclinometerStd = registration->getInclinometerStd();
    for (const auto &[s, k] : m) {
        // Leaves the observations incomplete; callers notice the stop through the status adapter,
        // not through the return value.
        if (isTryStop()) {
            return true;
        }
        const bool useInclinometer =
            registration->isUseInclinometer() && !s->getInclinometer().empty();
        if (s == origin || registration->isStabilize()) {
            auto o = createObservation<ElementGHMAbsolute6>(ElementType::GHMAbsolute6);
            o->scanLink = s;
            o->Sub = k;
            o->z = cv::motion2Params(s->getMotion());
            if (s == origin) {
                qDebug() << "Add New Origin: " << s->getName() << k << inclinometerStd;
                // The inclinometer observation below covers rows 3 and 4 of the pose, so the
                // origin fixes only the other four here. Fixing all six would leave the measured
                // tilt no influence on this scan.
                if (useInclinometer) {
                    for (int i : {0, 1, 2, 5}) {
                        o->Czz.at<double>(i, i) = kFixed;
                    }
                } else {
                    o->Czz = cv::Mat::eye(6, 6, CV_64F) * kFixed;
                }
            }
            observations.append(o);
        }
        if (useInclinometer) {
            auto o = createObservation<ElementGHMInclinometer>(ElementType::GHMInclinometer);
            o->scanLink = s;
            o->Sub = k + 3;
            // Only omega and phi are observed, at rows k + 3 and k + 4; kappa is computed because
            // the call returns all three, and then dropped.
            double omega = 0, phi = 0, kappa = 0;
            cv::rotation2Angles(asDouble(s->getInclinometer()), omega, phi, kappa);
            o->z = (cv::Mat_<double>(2, 1) << omega, phi);
            const double var = inclinometerStd * inclinometerStd;
            o->Czz = (cv::Mat_<double>(2, 2) << var, 0, 0, var);
            observations.append(o);
        }
    }

    for (const auto &f : features) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(f->getParent());
        auto o = createObservation<ElementGHMHelmert>(ElementType::GHMHelmert);
        o->Sub = m.value(scan, 0);
        const QString name = f->getName();
        // Equal names share one set of point rows, and this is what joins the scans. With P = 12
        // and no geodetic points, A gets 12, B gets 15, and A seen from another scan gets 12
        // again. A geodetic name takes precedence, tying the feature to the known point.
        if (G.contains(name)) {
            o->SubX = G[name];
        } else if (T.contains(name)) {
            o->SubX = T[name];
        } else {
            o->SubX = T[name] = P + 3 * c;
            ++c;
        }
        o->setName(name);
        o->scanLink = scan;
        o->featureLink = f;
        o->z = xyz(f->getPosition());
        o->Czz = positionCovariance(*f);
        observations.append(o);
    }
    qDebug() << "Length of ParameterVector: " << P + 3 * c;
    return true;
}

// Reads the row numbers prepareConstraints stored in the observations, so it must run after it.
// Points start at the mean of their positions carried into the common frame by the present poses.
cv::Mat_<double> AdjustmentHelmert::buildApproxVector()
{
    TicTocHelper timer("AdjustmentHelmert::buildApproxVector");
    int n = 6 * scans.size();
    for (const auto &o : observations) {
        // Several observations may point at the same rows, so the length follows from the highest
        // row used, not from their number: SubX = 21 needs at least 24 rows.
        if (o->getType() == ElementType::GHMPoint) {
            n = std::max(n, o->Sub + 3);
        } else if (o->getType() == ElementType::GHMHelmert) {
            n = std::max(n, std::static_pointer_cast<ElementGHMHelmert>(o)->SubX + 3);
        }
    }
    cv::Mat_<double> x = cv::Mat_<double>::zeros(n, 1);
    const auto m = getScanIndexMap(scans);
    for (const auto &f : features) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(f->getParent());
        if (scan && !scan->getMotion().empty()) {
            cv::motion2Params(scan->getMotion())
                .copyTo(x.rowRange(m.value(scan, 0), m.value(scan, 0) + 6));
        }
    }

    QHash<QString, cv::Mat> S;
    QHash<QString, int> C;
    // A geodetic position enters the mean as one sample: 10.00 with features transformed to 10.06
    // and 10.03 starts at 30.09 / 3 = 10.03.
    for (const auto &g : geodetics) {
        S[g->getName()] = xyz(g->getPosition());
        C[g->getName()] = 1;
    }
    for (const auto &f : features) {
        const QString name = f->getName();
        if (!S.contains(name)) {
            S[name] = cv::Mat::zeros(3, 1, CV_64F);
            C[name] = 0;
        }
        auto scan = std::dynamic_pointer_cast<ElementScan>(f->getParent());
        // Without a scan or a pose the identity stands in, so the feature's coordinates count as
        // already in the common frame.
        const cv::Mat pose = scan && !scan->getMotion().empty() ? asDouble(scan->getMotion())
                                                                : cv::Mat::eye(4, 4, CV_64F);
        const cv::Mat p = xyz(f->getPosition());
        S[name] += pose(cv::Rect(0, 0, 3, 3)) * p + pose(cv::Rect(3, 0, 1, 3));
        C[name] += 1;
    }
    for (auto it = S.begin(); it != S.end(); ++it) {
        it.value() /= std::max(1, C[it.key()]);
    }
    for (const auto &o : observations) {
        if (o->getType() == ElementType::GHMHelmert) {
            auto h = std::static_pointer_cast<ElementGHMHelmert>(o);
            // The row range is a view into x, and copyTo writes through it only while size and
            // type match; S must therefore hold 3 x 1 matrices of doubles. Observations sharing
            // SubX write the same mean again.
            S[h->featureLink->getName()].copyTo(x.rowRange(h->SubX, h->SubX + 3));
        } else if (o->getType() == ElementType::GHMPoint) {
            auto p = std::static_pointer_cast<ElementGHMPoint>(o);
            S[p->pointLink->getName()].copyTo(x.rowRange(p->Sub, p->Sub + 3));
        }
    }
    return x;
}
