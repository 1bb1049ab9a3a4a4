/*
 * Judges whether one group of scans can lie on another as a motion claims, by asking if points of
 * either side fall where the other side's scanners looked through. A verdict is first sought among
 * the kept ones; otherwise both directions are counted and the hits are weighed against those
 * expected by chance. Only the kept verdicts and their size are shared between callers, and the
 * mutex covers just these, so counting runs unlocked.
 */
#include "RangeImageSurfaceCheck.h"

#include "SearchEvidence.h"
#include "elements/ElementRegisterScan.h"

#include <QDebug>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// The inverse of a rigid motion.
cv::Matx44d inverted(const cv::Matx44d &m)
{
    // The transposed rotation undoes the turn, and the translation becomes minus that transpose
    // times the old one. A quarter turn about z with translation (1, 0, 0) gives (0, 1, 0). This
    // holds for rigid motions only; scale or shear would give a wrong inverse.
    cv::Matx44d r = cv::Matx44d::eye();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            r(i, j) = m(j, i);
        r(i, 3) = -(m(0, i) * m(0, 3) + m(1, i) * m(1, 3) + m(2, i) * m(2, 3));
    }
    return r;
}

cv::Vec3d apply(const cv::Matx44d &m, double x, double y, double z)
{
    return {m(0, 0) * x + m(0, 1) * y + m(0, 2) * z + m(0, 3),
            m(1, 0) * x + m(1, 1) * y + m(1, 2) * z + m(1, 3),
            m(2, 0) * x + m(2, 1) * y + m(2, 2) * z + m(2, 3)};
}

// Every bit of a question: the sides' scans and poses, and the motion.
std::vector<std::uint64_t> questionOf(const std::vector<PlacedScan> &a,
                                      const std::vector<PlacedScan> &b, const cv::Matx44d &bToA)
{
    std::vector<std::uint64_t> q;
    // Each scan takes 17 words, its address and 16 pose values; the other 18 are two side sizes
    // and the motion. One scan per side makes 52.
    q.reserve((a.size() + b.size()) * 17 + 18);
    auto add = [&q](const cv::Matx44d &m) {
        for (int k = 0; k < 16; ++k) {
            std::uint64_t bits = 0;
            // Copying the bits makes the match exact: poses that differ in the last digit are
            // different questions, and a NaN still equals itself.
            std::memcpy(&bits, &m.val[k], sizeof(bits));
            q.push_back(bits);
        }
    };
    for (const auto *side : {&a, &b}) {
        // The size goes first so that two scans against none cannot read the same as one against
        // one.
        q.push_back(side->size());
        for (const PlacedScan &s : *side) {
            // A scan is known by its address, so renaming it does not change the question.
            q.push_back(std::uint64_t(reinterpret_cast<std::uintptr_t>(s.scan)));
            add(s.pose);
        }
    }
    add(bToA);
    return q;
}

QString firstName(const std::vector<PlacedScan> &side)
{
    // Names the first non-null scan, while the rest are counted by entry: three entries read as
    // the name "and 2 more".
    for (const PlacedScan &s : side)
        if (s.scan)
            return side.size() > 1
                       ? s.scan->getName() + QStringLiteral(" and %1 more").arg(side.size() - 1)
                       : s.scan->getName();
    return QStringLiteral("nothing");
}

} // namespace

RangeImageSurfaceCheck::RangeImageSurfaceCheck(std::shared_ptr<const ScanRangeImage::Set> images,
                                               SurfaceCheckOptions options)
    : images(std::move(images)), options(options)
{}

const ScanRangeImage *RangeImageSurfaceCheck::imageOf(const PlacedScan &s) const
{
    if (!images || !s.scan)
        return nullptr;
    // The set is keyed by the base class pointer, hence the cast. The image stays owned by the
    // set, and null tells callers to skip the scan.
    const auto it = images->constFind(static_cast<const Element *>(s.scan));
    return it == images->constEnd() ? nullptr : it.value().get();
}

SurfaceVerdict RangeImageSurfaceCheck::verdict(const std::vector<PlacedScan> &a,
                                               const std::vector<PlacedScan> &b,
                                               const cv::Matx44d &bToA) const
{
    SurfaceVerdict v;
    if (!images || images->isEmpty())
        return v;
    Question question = questionOf(a, b, bToA);
    {
        // The lock ends with this block, so other threads can ask while this one counts.
        std::lock_guard<std::mutex> lock(keptMutex);
        const auto it = kept.find(question);
        if (it != kept.end())
            return it->second;
    }
    // One direction alone would miss contradictions only the other side's scanners can see, so
    // points of b go into a's images and, by the inverse motion, points of a into b's.
    const Count ab = count(b, a, bToA), ba = count(a, b, inverted(bToA));
    v.tested = ab.tested + ba.tested;
    v.inFreeSpace = ab.inFreeSpace + ba.inFreeSpace;
    v.known = v.tested > 0;
    v.expectedInFreeSpace = double(v.tested) * options.chanceRate;
    // Refuted when so many hits would be too unlikely by chance. At a chance rate of 0.01, 2000
    // tested points are expected to give 20 hits, and only a clear excess counts.
    v.refuted = v.known &&
                tailProbability(v.tested, v.inFreeSpace, options.chanceRate) < options.significance;
    if (v.refuted)
        qDebug().noquote() << "Surfaces refute placing" << firstName(b) << "on" << firstName(a)
                           << "by"
                           << QStringLiteral("(%1, %2, %3) m:")
                                  .arg(bToA(0, 3), 0, 'f', 3)
                                  .arg(bToA(1, 3), 0, 'f', 3)
                                  .arg(bToA(2, 3), 0, 'f', 3)
                           << v.inFreeSpace << "of" << v.tested
                           << "points of the scans lie where the other side looked through,"
                           << QString::number(v.expectedInFreeSpace, 'f', 1) << "by chance";
    std::lock_guard<std::mutex> lock(keptMutex);
    // Both the number of verdicts and the total words of their questions are bounded. Reaching
    // either bound drops everything at once, and the new verdict is then stored even if its
    // question alone is over the limit.
    if (kept.size() >= KeptVerdicts || keptWords + question.size() > KeptWords) {
        kept.clear();
        keptWords = 0;
    }
    // The size must be taken before the question is moved into the map.
    keptWords += question.size();
    kept.emplace(std::move(question), v);
    return v;
}

RangeImageSurfaceCheck::Count RangeImageSurfaceCheck::count(const std::vector<PlacedScan> &from,
                                                            const std::vector<PlacedScan> &onto,
                                                            const cv::Matx44d &fromToOnto) const
{
    // The other side's images, each with the turn into its scan's frame and
    // how far from its scanner anything it says lies.
    struct Target
    {
        const ScanRangeImage *image;
        cv::Matx44d toOwn;
        cv::Vec3d origin;
        double reach2;
    };
    std::vector<Target> targets;
    for (const PlacedScan &s : onto)
        if (const ScanRangeImage *image = imageOf(s)) {
            // Points beyond this distance are left out, with the margins added so that those just
            // past the farthest reading still get asked. It is stored squared to spare a root per
            // point.
            const double reach =
                image->reach() * (1.0 + ScanRangeImage::RelativeMargin) + ScanRangeImage::Margin;
            targets.push_back({image, inverted(s.pose),
                               cv::Vec3d(s.pose(0, 3), s.pose(1, 3), s.pose(2, 3)), reach * reach});
        }
    Count n;
    if (targets.empty())
        return n;
    size_t total = 0;
    for (const PlacedScan &s : from)
        if (const ScanRangeImage *image = imageOf(s))
            total += image->samples().size();
    const size_t budget = size_t(std::max(1, options.pointsPerSide));
    // Rounded up so the budget is not exceeded: 2500 samples with a budget of 1000 give a stride
    // of 3 and 834 points. The lower bounds of 1 prevent a division by zero and an endless loop.
    const size_t stride = std::max<size_t>(1, (total + budget - 1) / budget);
    size_t running = 0;
    for (const PlacedScan &s : from) {
        const ScanRangeImage *image = imageOf(s);
        if (!image)
            continue;
        // The scan's own pose acts first, then the motion between the sides.
        const cv::Matx44d toOnto = fromToOnto * s.pose;
        const auto &samples = image->samples();
        // The running index carries on across scans, so that every scan
        // gives its share of the budget.
        for (size_t i = (stride - running % stride) % stride; i < samples.size(); i += stride) {
            const cv::Vec3d p = apply(toOnto, samples[i][0], samples[i][1], samples[i][2]);
            bool tested = false, inFree = false;
            // A point counts once however many images see it. Free space in one image outweighs a
            // surface in another, so only that ends the loop early.
            for (const Target &t : targets) {
                const cv::Vec3d d = p - t.origin;
                if (d.dot(d) > t.reach2)
                    continue;
                const cv::Vec3d q = apply(t.toOwn, p[0], p[1], p[2]);
                const ScanRangeImage::Sight seen = t.image->sight(q[0], q[1], q[2]);
                tested = tested || seen == ScanRangeImage::Sight::Surface ||
                         seen == ScanRangeImage::Sight::Free;
                if (seen == ScanRangeImage::Sight::Free) {
                    inFree = true;
                    break;
                }
            }
            n.tested += tested;
            n.inFreeSpace += inFree;
        }
        // Advances by all samples of the scan, not just those visited, to keep the stride in step.
        running += samples.size();
    }
    return n;
}

double RangeImageSurfaceCheck::tailProbability(long n, long k, double p)
{
    // Nothing tested shows nothing: certain, so that it never refutes.
    if (n <= 0)
        return 1.0;
    // The tail is worked out as a logarithm, and one too small for a double becomes 0, which still
    // compares as below a positive significance. Counts are capped because the helper takes int.
    return std::exp(searchevidence::logBinomialTail(int(std::min<long>(n, INT_MAX)),
                                                    int(std::min<long>(k, INT_MAX)), p));
}
