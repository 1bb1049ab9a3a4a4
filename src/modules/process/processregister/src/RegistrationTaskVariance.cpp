// Variance components of the registration adjustment, one per observation
// family.

#include "RegistrationTask.h"

#include "elements/ElementGHMHelmert.h"

#include <QDebug>

#include <array>

namespace {

// Groups the enabled observations into six families and estimates one variance component for each,
// the weighted squared residuals divided by the redundancy. A first pass picks each observation's
// family, hands it the parameter covariance and adds its shares to that family's sums. A second
// pass turns the sums into the returned map, keyed by element type. The sums live in a local
// table, so every call starts from zero.
struct Family
{
    int key;
    const char *tag;
    double r = 0.0;
    double omega = 0.0;
    int count = 0;
};

} // namespace

QMap<int, double>
RegistrationTask::computeVarianceComponents(QList<std::shared_ptr<ElementGHMBase>> &observations,
                                            cv::Mat_<double> &parameterCovariance)
{
    std::array<Family, 6> families{{{ElementType::GHMAbsolute6, "RedSum ABS: "},
                                    {ElementType::GHMInclinometer, "RedSum INC: "},
                                    {ElementType::SphereFeature, "RedSum SPH: "},
                                    {ElementType::TargetFeature, "RedSum TAR: "},
                                    {ElementType::PointFeature, "RedSum NP : "},
                                    {ElementType::GHMPoint, "RedSum GEO: "}}};
    // The pointer refers into the table itself, so additions through it reach the sums read at the
    // end; null means the key has no row.
    auto familyOf = [&families](int key) -> Family * {
        for (auto &f : families) {
            if (f.key == key) {
                return &f;
            }
        }
        return nullptr;
    };
    for (const auto &o : observations) {
        if (!o->isEnabled()) {
            qDebug() << o->typeName() << " Not Enabled";
            continue;
        }
        Family *family = nullptr;
        switch (o->getType()) {
        case ElementType::GHMAbsolute6:
        case ElementType::GHMInclinometer:
        case ElementType::GHMPoint:
            family = familyOf(o->getType());
            break;
        case ElementType::GHMHelmert: {
            const auto &feature = std::static_pointer_cast<ElementGHMHelmert>(o)->featureLink;
            // Helmert observations are filed by the type of the feature they link to; a null link
            // is read as type 0 rather than dereferenced.
            const int featureType = feature ? feature->getType() : 0;
            if (featureType == ElementType::SphereFeature ||
                featureType == ElementType::TargetFeature ||
                featureType == ElementType::PointFeature) {
                family = familyOf(featureType);
            } else {
                qDebug() << "RegistrationTask::computeVarianceComponents"
                         << "Unknown Feature Type";
            }
            break;
        }
        default:
            qDebug() << "RegistrationTask::computeVarianceComponents"
                     << "Unknown GHMType";
            break;
        }
        // Leaves before the observation is given the covariance or counted.
        if (!family) {
            continue;
        }
        o->takeCovariance(parameterCovariance);
        o->computeRedundanceParts();
        cv::Mat Wzz;
        cv::invert(o->Czz, Wzz, cv::DECOMP_LU);
        // The sum over the diagonal is the matrix's trace, this observation's share of the
        // redundancy.
        family->r += cv::sum(o->redundancyMatrix.diag())[0];
        // A 1x1 product: v = (2, 1) with Wzz = diag(1, 4) adds 4 + 4 = 8.
        family->omega += cv::Mat(o->v.t() * Wzz * o->v).at<double>(0);
        ++family->count;
    }
    QMap<int, double> components;
    double redundancy = 0.0;
    for (const auto &f : families) {
        // The logged total also includes families too weak for an estimate.
        redundancy += f.r;
        // A family without observations or redundancy has no estimate; an
        // entry of 0/0 would carry NaN into the stored registration.
        const bool estimable = f.count > 0 && f.r > 1e-6;
        qDebug() << f.tag << f.r << (estimable ? f.omega / f.r : 0.0);
        if (estimable) {
            // With omega 12 and r 8 the entry is 1.5. A family without an estimate is absent from
            // the map, although the log prints 0 for it.
            components.insert(f.key, f.omega / f.r);
        }
    }
    qDebug() << "Redundance: " << redundancy;
    return components;
}
