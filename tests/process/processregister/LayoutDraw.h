#pragma once

// One draw of a site with its truth, read from the feature lists and truth
// files of the registration layouts or made of a family, and how a stage of
// the user's flow left its scans against that truth.

#include "ConstellationFamilies.h"
#include "ConstellationFixture.h"
#include "SearchGroup.h"
#include "foundation/ktdefsHelper.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace layoutdraw {

using constellationfixture::Project;

inline cv::Mat doubleMotion(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// One draw of a site with its truth, from either source: where every scan
// stands (by scan, scan frame to site frame), which scans the data tie to
// the first one, and which pairs of scans share four or more true features
// (a drifted scan is reached from the first through pairs that all hold).
struct Draw
{
    QString family, label;
    Project p;
    std::vector<cv::Mat> truth;
    std::vector<bool> placeable;
    std::vector<std::pair<int, int>> links;
    int first = 0;
    // Only a family of ConstellationFamilies that has a room can give its
    // scans their points.
    std::shared_ptr<constellationfamilies::Family> site;
};

// How one stage left the scans against the truth, relative to the first
// scan on both sides.
struct Stage
{
    bool ran = false;
    quint32 code = 0;
    int placed = 0, right = 0, off = 0, gross = 0, drift = 0, apart = 0, weak = 0;
    // Off without the weak bit of the stage; gross and Registered without it.
    int unmarked = 0, grossRegistered = 0;
    bool success() const { return code == ktdefs::STATUSERROR_NONE; }
    bool offUnderSuccess() const { return ran && success() && off > 0; }
    bool wrongUnderSuccess() const
    {
        return ran && gross > 0 && (success() || grossRegistered > 0);
    }
};

inline bool placedScan(const ElementScan &scan)
{
    return !scan.getMotion().empty() &&
           !(scan.getRegStatus() & (REGSTATUS_UNUSED | REGSTATUS_DISABLED));
}

// weak: the scan ids the stage named weak.
inline Stage score(const Draw &d, const QSet<qint64> &weak, quint32 code)
{
    constexpr double rightShift = 0.1, rightTurn = 0.001, grossShift = 1.0, grossTurn = 0.02;
    Stage t;
    t.ran = true;
    t.code = code;
    const auto &scans = d.p.scans;
    const int n = int(scans.size());
    const bool based = placedScan(*scans[size_t(d.first)]);
    const cv::Mat base = based ? cv::Mat(cv::invertMotion(scans[size_t(d.first)]->getMotion()))
                               : cv::Mat::eye(4, 4, CV_64F);
    const cv::Mat truthBase = cv::invertMotion(d.truth[size_t(d.first)]);
    std::vector<bool> placed(size_t(n), false), gross(size_t(n), false);
    for (int k = 0; k < n; ++k) {
        const ElementScan &scan = *scans[size_t(k)];
        placed[size_t(k)] = placedScan(scan);
        if (!placed[size_t(k)]) {
            t.apart += d.placeable[size_t(k)] ? 1 : 0;
            continue;
        }
        ++t.placed;
        const bool named = weak.contains(scan.getScanID());
        t.weak += named ? 1 : 0;
        double turn = 0, shift = 0;
        constellationfixture::poseDifference(cv::Mat(truthBase * d.truth[size_t(k)]),
                                             cv::Mat(base * doubleMotion(scan.getMotion())), turn,
                                             shift);
        if (shift <= rightShift && turn <= rightTurn) {
            ++t.right;
            continue;
        }
        ++t.off;
        t.unmarked += named ? 0 : 1;
        if (shift > grossShift || turn > grossTurn) {
            gross[size_t(k)] = true;
            ++t.gross;
            t.grossRegistered += (scan.getRegStatus() & REGSTATUS_REGISTERED) && !named ? 1 : 0;
        }
    }
    // A true link between placed scans holds when their relative pose is
    // within the gross bounds; a gross scan reached through such links
    // only is drift, not a wrong join.
    std::vector<std::vector<int>> next;
    next.resize(size_t(n));
    for (const auto &[a, b] : d.links) {
        if (!placed[size_t(a)] || !placed[size_t(b)])
            continue;
        double turn = 0, shift = 0;
        constellationfixture::poseDifference(
            cv::Mat(cv::Mat(cv::invertMotion(d.truth[size_t(a)])) * d.truth[size_t(b)]),
            cv::Mat(cv::Mat(cv::invertMotion(doubleMotion(scans[size_t(a)]->getMotion()))) *
                    doubleMotion(scans[size_t(b)]->getMotion())),
            turn, shift);
        if (shift <= grossShift && turn <= grossTurn) {
            next[size_t(a)].push_back(b);
            next[size_t(b)].push_back(a);
        }
    }
    const std::vector<bool> reached =
        constellationfamilies::reachedFrom(next, placed[size_t(d.first)] ? d.first : -1);
    for (int k = 0; k < n; ++k)
        t.drift += gross[size_t(k)] && reached[size_t(k)] ? 1 : 0;
    return t;
}

// Bounds that keep a damaged file from asking for all memory.
constexpr int kMaxLayoutScans = 100000;
constexpr int kMaxLayoutFeatures = 20000000;

inline bool finiteNumbers(const QStringList &t, int from, int to, std::vector<double> &values)
{
    values.clear();
    for (int i = from; i < to; ++i) {
        bool ok = false;
        const double v = t[i].toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return false;
        values.push_back(v);
    }
    return true;
}

// A status is a whole number a status word holds.
inline bool isStatus(double v)
{
    return v >= 0.0 && v <= double(std::numeric_limits<int>::max()) && v == std::floor(v);
}

// Reads FAMILY_SEED.features into a registration: a cluster per CLUSTER
// line, a scan per SCAN line (id 100 + its place in the file), its spheres
// and boards in the scan's frame at their stated accuracies; the first scan
// is the first in the file. false with the line and reason in error.
inline bool readLayoutFeatures(const QString &path, Draw &d, QString &error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = path + ": " + f.errorString();
        return false;
    }
    Project &p = d.p;
    p.registration = std::make_shared<ElementRegistration>();
    p.unlink =
        std::shared_ptr<void>(nullptr, [tree = p.registration](void *) { tree->clearLinks(); });
    std::shared_ptr<ElementTransform> cluster;
    std::shared_ptr<ElementScan> scan;
    int features = 0, lineNo = 0;
    std::vector<double> v;
    while (!f.atEnd()) {
        ++lineNo;
        const QStringList t =
            QString::fromUtf8(f.readLine()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        auto fail = [&](const QString &why) {
            error = QString("line %1: %2").arg(lineNo).arg(why);
            return false;
        };
        if (t.isEmpty() || t[0].startsWith('#'))
            continue;
        if (t[0] == "SET") {
            if (t.size() != 3 || !finiteNumbers(t, 2, 3, v) || v[0] <= 0.0)
                return fail("SET needs a name and a positive number");
            if (t[1] == "sphereStd")
                p.registration->setSphereStd(v[0]);
            else if (t[1] == "targetStd")
                p.registration->setTargetStd(v[0]);
            else
                return fail("unknown setting " + t[1]);
        } else if (t[0] == "CLUSTER") {
            if (t.size() != 2)
                return fail("CLUSTER needs a name");
            cluster = std::make_shared<ElementTransform>();
            cluster->setName(t[1]);
            p.registration->addChild(cluster);
            if (!p.cluster)
                p.cluster = cluster;
        } else if (t[0] == "SCAN") {
            if (!cluster)
                return fail("SCAN before any CLUSTER");
            if (t.size() != 10 || !finiteNumbers(t, 2, 10, v) || !isStatus(v[0]))
                return fail("SCAN needs a name, a status, a pose flag and 6 numbers");
            if (int(p.scans.size()) >= kMaxLayoutScans)
                return fail("too many scans");
            cv::Mat pose;
            if (v[1] != 0.0)
                pose = cv::params2Motion(
                    cv::Mat(cv::Mat_<double>({6, 1}, {v[2], v[3], v[4], v[5], v[6], v[7]})));
            scan = constellationfixture::scan(t[1], 100 + qint64(p.scans.size()), pose, int(v[0]));
            cluster->addChild(scan);
            p.scans.push_back(scan);
            p.spheres.emplace_back();
        } else if (t[0] == "FEAT") {
            if (!scan)
                return fail("FEAT before any SCAN");
            const bool sphere = t.size() == 8 && t.value(1) == "sphere";
            const bool target = (t.size() == 8 || t.size() == 11) && t.value(1) == "target";
            if ((!sphere && !target) || !finiteNumbers(t, 3, t.size(), v) || v[3] <= 0.0 ||
                !isStatus(v[4]))
                return fail("FEAT needs sphere or target, a name, x y z, a positive sigma, a "
                            "status and for a target its normal or none");
            if (++features > kMaxLayoutFeatures)
                return fail("too many features");
            const cv::Mat_<double> at = constellationfixture::point(v[0], v[1], v[2]);
            std::shared_ptr<ElementFeature> feature;
            if (target) {
                auto board =
                    constellationfixture::feature<ElementTargetFeature>(t[2], at, int(v[4]), v[3]);
                if (t.size() == 11)
                    board->setNormal(cv::Mat(cv::Mat_<double>({4, 1}, {v[5], v[6], v[7], 0.0})));
                feature = board;
            } else {
                feature =
                    constellationfixture::feature<ElementSphereFeature>(t[2], at, int(v[4]), v[3]);
            }
            scan->addChild(feature);
            p.spheres.back().push_back(feature);
        } else {
            return fail("unknown record " + t[0]);
        }
    }
    if (p.scans.empty()) {
        error = "no scans";
        return false;
    }
    return true;
}

// Reads FAMILY_SEED.truth.json: every scan's true pose, the placeable
// scans, the true links and the first scan, matched to the scans by name.
inline bool readLayoutTruth(const QString &path, Draw &d, QString &error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = path + ": " + f.errorString();
        return false;
    }
    QJsonParseError parsed;
    const QJsonObject truth = QJsonDocument::fromJson(f.readAll(), &parsed).object();
    if (parsed.error != QJsonParseError::NoError) {
        error = parsed.errorString();
        return false;
    }
    QHash<QString, int> index;
    for (int k = 0; k < int(d.p.scans.size()); ++k)
        index.insert(d.p.scans[size_t(k)]->getName(), k);
    d.truth.assign(d.p.scans.size(), cv::Mat());
    for (const QJsonValue &s : truth.value("scans").toArray()) {
        const QJsonArray pose = s.toObject().value("pose").toArray();
        const int k = index.value(s.toObject().value("name").toString(), -1);
        if (k < 0 || pose.size() != 16) {
            error = "a scan of the truth is not in the features, or its pose has not 16 numbers";
            return false;
        }
        cv::Mat_<double> m(4, 4);
        for (int i = 0; i < 16; ++i) {
            if (!pose[i].isDouble() || !std::isfinite(pose[i].toDouble())) {
                error = "a true pose holds something that is no finite number";
                return false;
            }
            m(i / 4, i % 4) = pose[i].toDouble();
        }
        d.truth[size_t(k)] = m;
    }
    for (const cv::Mat &m : d.truth)
        if (m.empty()) {
            error = "a scan of the features has no true pose";
            return false;
        }
    d.placeable.assign(d.p.scans.size(), false);
    for (const QJsonValue &name : truth.value("placeable").toArray())
        if (index.contains(name.toString()))
            d.placeable[size_t(index.value(name.toString()))] = true;
    for (const QJsonValue &link : truth.value("links").toArray()) {
        const QJsonArray l = link.toArray();
        const int a = index.value(l.at(0).toString(), -1), b = index.value(l.at(1).toString(), -1);
        if (a >= 0 && b >= 0)
            d.links.push_back({a, b});
    }
    d.first = index.value(truth.value("first_scan").toString(), -1);
    if (d.first < 0) {
        error = "the truth names no first scan of the features";
        return false;
    }
    d.family = truth.value("family").toString();
    d.label = QString::number(qint64(truth.value("seed").toDouble()));
    return true;
}

} // namespace layoutdraw
