#include "ConstellationFeatures.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QMap>
#include <QSet>

namespace {

constexpr int kStatusManual = 0x4;

QMap<QString, std::shared_ptr<ElementFeature>> featuresByName(const std::shared_ptr<Element> &e)
{
    QMap<QString, std::shared_ptr<ElementFeature>> map;
    if (!e) {
        return map;
    }
    for (int type : {ElementType::PointFeature, ElementType::SphereFeature,
                     ElementType::TargetFeature, ElementType::PlaneFeature}) {
        for (const auto &child : e->getChildren(type, false)) {
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(child)) {
                map.insert(f->getName(), f);
            }
        }
    }
    return map;
}

void printMotion(const cv::Mat &M, std::shared_ptr<ElementScan> from,
                 std::shared_ptr<ElementScan> to)
{
    cv::printMatrix(cv::motion2Params(M).t(),
                    QString("Scan: %1 %2 - %3 -> %4")
                        .arg(from->getScanID())
                        .arg(to->getScanID())
                        .arg(from->getName(), to->getName()),
                    16);
}

} // namespace

ConstellationFeatures::FeaturePairs
ConstellationFeatures::getCommonFeatures(std::shared_ptr<Element> a, std::shared_ptr<Element> b)
{
    const auto mapA = featuresByName(a);
    const auto mapB = featuresByName(b);
    FeaturePairs pairs;
    for (auto it = mapA.cbegin(); it != mapA.cend(); ++it) {
        const auto other = mapB.constFind(it.key());
        if (other != mapB.cend()) {
            pairs.append({it.value(), other.value()});
        }
    }
    return pairs;
}

void ConstellationFeatures::makeUniqueFeatures(std::shared_ptr<Element> root)
{
    TicTocHelper timer("Make Unique Features");
    if (!root) {
        return;
    }
    QList<std::shared_ptr<ElementFeature>> features;
    for (int type :
         {ElementType::PointFeature, ElementType::TargetFeature, ElementType::SphereFeature}) {
        for (const auto &child : root->getChildren(type, true)) {
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(child)) {
                features.append(f);
            }
        }
    }
    QSet<QString> reserved;
    for (int i = features.size() - 1; i >= 0; --i) {
        if (features[i]->getStatus() & kStatusManual) {
            reserved.insert(features[i]->getName());
            features.removeAt(i);
        }
    }
    int counter = 1001;
    for (int i = features.size() - 1; i >= 0; --i) {
        const auto &f = features[i];
        const char *prefix = f->getType() == ElementType::SphereFeature   ? "S%1"
                             : f->getType() == ElementType::TargetFeature ? "T%1"
                                                                          : "P%1";
        QString name;
        do {
            name = QString(prefix).arg(counter++);
        } while (reserved.contains(name));
        f->setName(name);
    }
}

void ConstellationFeatures::printRelativeMotions(QList<std::shared_ptr<Element>> scans)
{
    for (int a = 0; a < scans.size(); ++a) {
        for (int b = a + 1; b < scans.size(); ++b) {
            auto scanA = std::dynamic_pointer_cast<ElementScan>(scans[a]);
            auto scanB = std::dynamic_pointer_cast<ElementScan>(scans[b]);
            if (!scanA || !scanB || scanA->getMotion().empty() || scanB->getMotion().empty()) {
                continue;
            }
            const cv::Mat M = cv::invertMotion(scanB->getMotion()) * scanA->getMotion();
            printMotion(M, scanA, scanB);
            printMotion(cv::invertMotion(M), scanB, scanA);
        }
    }
}
