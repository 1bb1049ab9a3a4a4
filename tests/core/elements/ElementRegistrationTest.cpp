/*
 * Covers the registration side of the elements: transforms that act as scan clusters, the
 * registration that owns them, the feature search and correspondence jobs, and the stored forms of
 * the built kinds. Elements come from the factory through make, and XML is passed through text
 * before it is read, so the checks see what a stored document would give. Scans hang below
 * clusters and features below scans, and the registration reaches both through this tree. Several
 * tests write the shared settings store first, because elements read it while they are being
 * built.
 */
#include "elements/ElementRegistration.h"
#include "TestSupport.h"
#include "elements/ElementCorrespondence.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDomDocument>

#include <cmath>

namespace {

// Pi / 180; angles are held in radians, while settings and XML give them in degrees.
constexpr double DEG = 0.017453292519943295;

template <class T> std::shared_ptr<T> make(int typeId)
{
    // The cast gives null when the factory returns another class; that is recorded with the type
    // id, but the null pointer is still returned.
    auto e = std::dynamic_pointer_cast<T>(ElementFactory::getInstance()->createElement(typeId));
    EXPECT_TRUE(e) << typeId;
    return e;
}

// The element's XML form as text, parsed again: what a file would give back.
QDomElement throughText(QDomDocument &doc, const std::shared_ptr<Element> &e)
{
    // The written document is local and only its text is used. The parsed nodes belong to doc,
    // which the caller supplies so that it outlives the returned element.
    QDomDocument written;
    written.appendChild(e->toDomElement(written, QString()));
    EXPECT_TRUE(doc.setContent(written.toString(2)));
    return doc.documentElement();
}

QDomElement parse(QDomDocument &doc, const QString &text)
{
    EXPECT_TRUE(doc.setContent(text));
    return doc.documentElement();
}

// Two of the rotation values are fixed and not zero, so even with kappa 0 the result is no pure
// translation.
cv::Mat motion(double tx, double ty, double tz, double kappa)
{
    return cv::params2Motion((cv::Mat_<double>(6, 1) << tx, ty, tz, 0.1, -0.2, kappa));
}

cv::Mat point(double x, double y, double z)
{
    // The fourth coordinate 1 lets a 4x4 motion shift the point as well as turn it.
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

} // namespace

// ---------------------------------------------------------------- transform

TEST(ElementTransform, FreshValues)
{
    auto t = make<ElementTransform>(ElementType::Transform);
    EXPECT_EQ(t->getTransformType(), 1);
    EXPECT_TRUE(cv::isIdentity(t->getMotion()));
    EXPECT_EQ(t->getAScale(), 1.0);
    EXPECT_TRUE(t->getShiftO());
    EXPECT_EQ(t->getNLGridSize(), 5.0);
    EXPECT_EQ(t->getNLSmoothing(), 5.0);
    EXPECT_EQ(t->getNLInfluence(), 2.0);
    EXPECT_EQ(t->getNLLengthInfluence(), 0.5);
    // Both bits, 0x200 and 0x80, have to be set in a fresh transform.
    EXPECT_EQ(t->getFlags() & 0x280, 0x280u);
    EXPECT_FALSE(t->isProcessable());
}

TEST(ElementTransform, MotionAroundItsTranslation)
{
    auto t = make<ElementTransform>(ElementType::Transform);
    const cv::Mat m = motion(4, -2, 1, 0.7);
    t->setMotion(m);
    EXPECT_LT(cv::norm(t->getMotionAround(), m), 1e-15);
    // With shiftO on, the motion is returned as stored. Switched off, the rotation is taken about
    // the translation itself, so that (4, -2, 1) becomes the fixed point.
    t->setShiftO(false);
    const cv::Mat around = t->getMotionAround();
    const cv::Mat translation = point(4, -2, 1);
    EXPECT_LT(cv::norm(around * translation, translation), 1e-12);
    // A point one metre beside it turns about it.
    const cv::Mat beside = around * point(5, -2, 1);
    EXPECT_NEAR(cv::norm(beside - translation), 1.0, 1e-12);
    EXPECT_LT(cv::norm(t->getMotion(), m), 1e-15) << "the stored motion stays";
}

TEST(ElementTransform, HandlePositions)
{
    auto t = make<ElementTransform>(ElementType::Transform);
    // The motion is still the identity, so handles 2, 4 and 6 lie on the x, y and z axes at a
    // distance equal to the scale, while handle 1 stays at the origin.
    t->setAScale(2);
    const struct
    {
        int handle;
        cv::Mat expected;
    } cases[] = {
        {2, point(2, 0, 0)}, {4, point(0, 2, 0)}, {6, point(0, 0, 2)}, {1, point(0, 0, 0)}};
    for (const auto &c : cases) {
        EXPECT_LT(cv::norm(t->getHandlePosition(c.handle), c.expected), 1e-15) << c.handle;
    }
}

TEST(ElementTransform, XmlRoundTrip)
{
    auto t = make<ElementTransform>(ElementType::Transform);
    t->setName("Cluster A");
    t->setMotion(motion(1, 2, 3, 0.4));
    t->setShiftO(false);
    t->setAScale(2.5);
    t->setStatus(2);
    QDomDocument doc;
    QDomElement e = throughText(doc, t);
    EXPECT_EQ(e.attribute("type"), "transform");
    // Status 2 is stored as the word "done" and has to become 2 again on reading.
    EXPECT_EQ(e.firstChildElement("Process").attribute("status"), "done");

    auto back = make<ElementTransform>(ElementType::Transform);
    EXPECT_TRUE(back->fromDomElement(doc, e, QString()));
    EXPECT_EQ(back->getName(), "Cluster A");
    EXPECT_EQ(back->getUuid(), t->getUuid());
    EXPECT_FALSE(back->getShiftO());
    EXPECT_EQ(back->getAScale(), 2.5);
    EXPECT_EQ(back->getStatus(), 2);
    EXPECT_LT(cv::norm(back->getMotion(), t->getMotion()), 1e-15);
}

TEST(ElementTransform, ReadingDefaultsAndDamage)
{
    struct Case
    {
        const char *name;
        const char *xml;
        bool ok;
        bool shift;
        double scale;
        int status;
        // Tells a kept motion from a lost one: 4 rows for a usable matrix, 0 for an empty one.
        int motionRows;
    };
    // Missing attributes fall back to shift on and scale 1, and "DONE" shows that the status word
    // is read without regard to case. Without Geometry the read fails and the fresh 4x4 motion
    // stays. With Geometry but no Motion the read succeeds and leaves an empty matrix.
    const Case cases[] = {
        {"noAttributes",
         "<Element><Process status=\"DONE\"/><Geometry><Motion rows=\"4\" cols=\"4\">"
         "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</Motion></Geometry></Element>",
         true, true, 1.0, 2, 4},
        {"noGeometry", "<Element><Process status=\"none\"/></Element>", false, true, 1.0, 0, 4},
        {"noMotion", "<Element><Geometry shift=\"false\" scale=\"3\"/></Element>", true, false, 3.0,
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make<ElementTransform>(ElementType::Transform);
        QDomDocument doc;
        QDomElement e = parse(doc, c.xml);
        EXPECT_EQ(t->fromDomElement(doc, e, QString()), c.ok);
        EXPECT_EQ(t->getShiftO(), c.shift);
        EXPECT_EQ(t->getAScale(), c.scale);
        EXPECT_EQ(t->getStatus(), c.status);
        EXPECT_EQ(t->getMotion().rows, c.motionRows);
        // Without a usable motion the transform acts as the identity.
        EXPECT_TRUE(cv::isIdentity(t->getMotionAround()));
        EXPECT_LT(cv::norm(t->getHandlePosition(3), point(0, 0, 0)), 1e-15);
    }
}

TEST(ElementTransform, CopyKeepsTheTargetsGridParameters)
{
    auto a = make<ElementTransform>(ElementType::Transform);
    a->setMotion(motion(1, 1, 1, 1));
    a->setTransformType(4);
    a->setAScale(3);
    // Grid size and smoothing are set away from their fresh value 5, so that the checks at the end
    // can show they are not copied.
    a->setNLGridSize(9);
    a->setNLSmoothing(8);
    a->setFlag3(false);
    a->setColor(Qt::red);
    a->sourcePoints = {point(1, 2, 3)};
    a->targetPoints = {point(1, 2, 4)};
    auto b = make<ElementTransform>(ElementType::Transform);
    a->copyTo(b);
    EXPECT_EQ(b->getTransformType(), 4);
    EXPECT_EQ(b->getAScale(), 3);
    EXPECT_FALSE(b->getFlag3());
    EXPECT_EQ(b->getColor(), QColor(Qt::red));
    EXPECT_EQ(b->sourcePoints.size(), 1);
    EXPECT_EQ(b->targetPoints.size(), 1);
    EXPECT_LT(cv::norm(b->getMotion(), a->getMotion()), 1e-15);
    EXPECT_NE(b->getMotion().data, a->getMotion().data) << "the motion is cloned";
    EXPECT_EQ(b->getNLGridSize(), 5.0);
    EXPECT_EQ(b->getNLSmoothing(), 5.0);
}

// ---------------------------------------------------------------- registration

struct RadiiCase
{
    const char *name;
    // Diameters and active flags belong together by index; the flags may be the shorter list.
    QStringList diameters;
    QStringList active;
    QVector<double> radii;
};

class RegistrationSphereRadii : public ::testing::TestWithParam<RadiiCase>
{
};

TEST_P(RegistrationSphereRadii, ActiveNonZeroDiametersHalved)
{
    EXPECT_EQ(ElementRegistration::sphereRadiiOf(GetParam().diameters, GetParam().active),
              GetParam().radii);
}

// A diameter counts only if its flag reads as active, and is then halved: 0.145 gives 0.0725. A
// diameter of 0, a missing flag and a flag that is no number each drop the entry.
INSTANTIATE_TEST_SUITE_P(
    Lists, RegistrationSphereRadii,
    ::testing::Values(RadiiCase{"firstActive", {"0.060", "0.145"}, {"1", "0"}, {0.03}},
                      RadiiCase{"secondActive", {"0.060", "0.145"}, {"0", "1"}, {0.0725}},
                      RadiiCase{"zeroDiameter", {"0"}, {"1"}, {}},
                      RadiiCase{"shortFlagList", {"0.1", "0.2"}, {"1"}, {0.05}},
                      RadiiCase{"unreadableFlag", {"0.1"}, {"yes"}, {}}),
    vyxtest::CaseName());

TEST(ElementRegistration, ConstructionReadsTheSettings)
{
    auto settings = ConfigFileHandler::getInstance();
    // The settings have to be written before make is called, since the registration takes them
    // over in its construction.
    settings->setQStringList("RegisterSphereDiameter", {"0.060", "0.100", "0.145"});
    settings->setQStringList("RegisterSphereDiameterActive", {"1", "0", "1"});
    settings->setDouble("RegisterHuber", 7);
    settings->setDouble("RegisterAutoAssignLevelingDegree", 30);
    settings->setDouble("RegisterInclinometerStd", 0.5);
    settings->setInt("RegisterC2CPointsPerScan", 1234);
    settings->setBool("RegisterSearchPlanes", false);
    auto r = make<ElementRegistration>(ElementType::Registration);
    // The middle diameter 0.100 is switched off, which leaves 0.060 / 2 and 0.145 / 2.
    EXPECT_EQ(r->getSphereRadii(), (QVector<double>{0.03, 0.0725}));
    EXPECT_EQ(r->getHuber(), 7);
    // The setting is in degrees: 30 becomes about 0.5236 rad.
    EXPECT_NEAR(r->getLevelingAngle(), 30 * DEG, 1e-15);
    EXPECT_NEAR(r->getInclinometerStd(), 0.5 * DEG, 1e-15);
    EXPECT_EQ(r->getC2CPoints(), 1234);
    EXPECT_FALSE(r->isSearchPlanes());
    EXPECT_EQ(r->getIterations(), 10);
    EXPECT_EQ(r->getIterationsDone(), 10);
    EXPECT_TRUE(r->getParameters().empty());
    // A fresh registration already counts as finished. Status 2 and flag 0x8 change together, and
    // setFinished switches both.
    EXPECT_EQ(r->getStatus(), 2);
    EXPECT_EQ(r->getFlags() & 0x8, 0x8u);
    EXPECT_EQ(r->getFlags() & 0x300, 0u);
    r->setFinished(false);
    EXPECT_EQ(r->getStatus(), 0);
    EXPECT_EQ(r->getFlags() & 0x8, 0u);
    r->setFinished(true);
    EXPECT_EQ(r->getStatus(), 2);
    EXPECT_EQ(r->getFlags() & 0x8, 0x8u);
}

TEST(ElementRegistration, ScansGoIntoNamedClusters)
{
    auto r = make<ElementRegistration>(ElementType::Registration);
    auto scan = make<ElementScan>(ElementType::Scan);
    // A name of blanks only is replaced by "Base", so the second call with that name finds the
    // same cluster.
    auto base = r->addScanToCluster("  ", scan);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->getName(), "Base");
    EXPECT_EQ(base->getFlags(), 0u);
    EXPECT_EQ(scan->getParent(), base);
    EXPECT_EQ(r->addScanToCluster("Base", scan), base);
    EXPECT_EQ(scan->getParentList().size(), 1) << "a scan already there is not moved again";
    EXPECT_EQ(base->getChildList().size(), 1);

    // Cluster names are compared with their case, so "base" opens a second cluster. The scan is
    // moved, not shared: it leaves the first one.
    auto other = r->addScanToCluster("base", scan);
    EXPECT_NE(other, base);
    EXPECT_EQ(scan->getParent(), other);
    EXPECT_TRUE(base->getChildList().isEmpty());
    EXPECT_EQ(r->getChildren(ElementType::Transform, false).size(), 2);
    // Without a scan the cluster is still created and returned, only empty.
    EXPECT_EQ(r->addScanToCluster("empty", nullptr)->getChildList().size(), 0);
}

TEST(ElementRegistration, FeatureResidualsAndAccuracies)
{
    auto r = make<ElementRegistration>(ElementType::Registration);
    r->setGeodeticStd(0.01);
    r->setTargetStd(0.02);
    r->setSphereStd(0.03);
    r->setPointStd(0.04);
    auto scan = make<ElementScan>(ElementType::Scan);
    // The scan must be in a cluster of the registration, as the calls below find the features
    // through that tree.
    r->addScanToCluster("A", scan);
    // Planes have no value of their own and take the point accuracy, 0.04.
    const struct
    {
        int type;
        double accuracy;
    } kinds[] = {{ElementType::SphereFeature, 0.03},
                 {ElementType::TargetFeature, 0.02},
                 {ElementType::PointFeature, 0.04},
                 {ElementType::PlaneFeature, 0.04},
                 {ElementType::GeodeticPoint, 0.01}};
    QList<std::shared_ptr<ElementFeature>> features;
    for (const auto &k : kinds) {
        auto f = make<ElementFeature>(k.type);
        f->setResidual(cv::Mat::ones(3, 1, CV_64F));
        // A start value of 4 lets the check below see that 4 is kept and bit 0x1 is added, giving
        // 5.
        f->setStatus(4);
        scan->addChild(f);
        features.append(f);
    }
    r->resetFeatureResiduals();
    r->applyFeatureAccuracies();
    for (int i = 0; i < features.size(); ++i) {
        SCOPED_TRACE(kinds[i].type);
        EXPECT_TRUE(features[i]->getResidual().empty());
        EXPECT_EQ(features[i]->getStatus(), 5);
        EXPECT_EQ(features[i]->getExpAccuracy(), kinds[i].accuracy);
    }
}

TEST(ElementRegistration, XmlFormAndAngles)
{
    auto r = make<ElementRegistration>(ElementType::Registration);
    r->setLevelingAngle(20 * DEG);
    r->setWeakAngle(10 * DEG);
    QDomDocument doc;
    QDomElement e = throughText(doc, r);
    EXPECT_EQ(e.tagName(), "Registration");
    const QDomElement process = e.firstChildElement("Process");
    EXPECT_EQ(process.attribute("status"), "done");
    // The file form is in degrees: 20 * DEG, about 0.349 rad, is written as 20.
    EXPECT_DOUBLE_EQ(process.attribute("leveling").toDouble(), 20);
    EXPECT_DOUBLE_EQ(process.attribute("weak").toDouble(), 10);

    auto back = make<ElementRegistration>(ElementType::Registration);
    // Moved to 1 rad so that the angle can only come from the document.
    back->setLevelingAngle(1);
    EXPECT_TRUE(back->fromDomElement(doc, e, QString()));
    EXPECT_NEAR(back->getLevelingAngle(), 20 * DEG, 1e-12);

    QDomDocument plain;
    QDomElement noAngles = parse(plain, "<Registration><Process status=\"none\"/></Registration>");
    EXPECT_TRUE(back->fromDomElement(plain, noAngles, QString()));
    // A missing leveling attribute does not keep the value read before; it gives 10 degrees.
    EXPECT_NEAR(back->getLevelingAngle(), 10 * DEG, 1e-15); // not the constructor's 20
    EXPECT_EQ(back->getStatus(), 0);
    EXPECT_EQ(back->getFlags() & 0x8, 0u);

    // setContent replaces what plain held before. The leveling angle on the root is not looked at,
    // and without a Process child the read fails and keeps the angle.
    QDomElement noProcess = parse(plain, "<Registration leveling=\"5\"/>");
    EXPECT_FALSE(back->fromDomElement(plain, noProcess, QString()));
    EXPECT_NEAR(back->getLevelingAngle(), 10 * DEG, 1e-15);
}

TEST(ElementRegistration, CorrespondencesBecomeObservationsPerScanPair)
{
    auto r = make<ElementRegistration>(ElementType::Registration);
    auto scan7 = make<ElementScan>(ElementType::Scan);
    auto scan3 = make<ElementScan>(ElementType::Scan);
    auto scan5 = make<ElementScan>(ElementType::Scan);
    scan7->setScanID(7);
    scan3->setScanID(3);
    scan5->setScanID(5);
    r->addScanToCluster("A", scan7);
    r->addScanToCluster("A", scan3);
    r->addScanToCluster("A", scan5);
    // Feature ids: 1xx in scan 7, 3xx in scan 3, 5xx in scan 5.
    for (const auto &s : {scan7, scan3, scan5}) {
        // The ids are the scan id times 100 plus i, so scan 7 holds 700 to 703, scan 3 holds 300
        // to 303 and scan 5 holds 500 to 503. The features have to hang in the tree before the XML
        // is read, since reading looks the ids up.
        for (int i = 0; i < 4; ++i) {
            auto f = make<ElementPointFeature>(ElementType::PointFeature);
            f->setFeatureId(int(s->getScanID()) * 100 + i);
            s->addChild(f);
        }
    }
    // Two entries join scans 7 and 3, written in opposite directions, and four join scans 5 and 3.
    // The last entry names id 999, which no feature has, and is skipped.
    const QString xml = "<Registration><Process status=\"done\"/><Correspondences>"
                        "<PointCorrespondence id1=\"700\" id2=\"300\"/>"
                        "<PointCorrespondence id1=\"301\" id2=\"701\"/>"
                        "<PointCorrespondence id1=\"500\" id2=\"300\"/>"
                        "<PointCorrespondence id1=\"501\" id2=\"301\"/>"
                        "<PointCorrespondence id1=\"502\" id2=\"302\"/>"
                        "<PointCorrespondence id1=\"503\" id2=\"303\"/>"
                        "<PointCorrespondence id1=\"999\" id2=\"303\"/>"
                        "</Correspondences></Registration>";
    QDomDocument doc;
    QDomElement e = parse(doc, xml);
    ASSERT_TRUE(r->fromDomElement(doc, e, QString()));
    const auto observations = r->getChildren(ElementType::GHMCorresRelative12, false);
    // One observation results for each pair of scans, whichever side an id stands on. They follow
    // the first mention of the pair: 3 with 7 comes before 3 with 5.
    ASSERT_EQ(observations.size(), 2);
    auto first = std::dynamic_pointer_cast<ElementGHMCorresRelative12>(observations[0]);
    auto second = std::dynamic_pointer_cast<ElementGHMCorresRelative12>(observations[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->correspondences.size(), 2);
    EXPECT_EQ(first->scanRef, scan3) << "ordered by scan id";
    EXPECT_EQ(first->scanTar, scan7);
    // Two correspondences leave the observation disabled, while the four of the other pair enable
    // it.
    EXPECT_FALSE(first->isEnabled());
    EXPECT_EQ(second->correspondences.size(), 4);
    EXPECT_EQ(second->scanRef, scan3);
    EXPECT_EQ(second->scanTar, scan5);
    EXPECT_TRUE(second->isEnabled());

    // Written back, the observations keep their own form: reading that form
    // makes no new observations.
    QDomDocument again;
    QDomElement written = throughText(again, r);
    EXPECT_EQ(written.elementsByTagName("PointCorrespondence").size(), 0);
    // The two observations are the only Element nodes in the document; the cluster and its scans
    // are not written along with them.
    EXPECT_EQ(written.elementsByTagName("Element").size(), 2);
    auto fresh = make<ElementRegistration>(ElementType::Registration);
    ASSERT_TRUE(fresh->fromDomElement(again, written, QString()));
    EXPECT_TRUE(fresh->getChildren(ElementType::GHMCorresRelative12, false).isEmpty());
}

// ---------------------------------------------------------------- jobs

TEST(ElementFeatureFind, FreshJobAndCopy)
{
    auto settings = ConfigFileHandler::getInstance();
    // Values are stored before the job is made, because it reads them in its construction.
    settings->setDouble("RegisterScanPointStd", 0.004);
    settings->setInt("RegisterFindMaxNumSpheres", 12);
    auto job = make<ElementFeatureFind>(ElementType::FeatureFind);
    EXPECT_TRUE(job->isSearchSpheres());
    EXPECT_FALSE(job->isSearchTargets());
    EXPECT_FALSE(job->isSearchPlanes());
    EXPECT_TRUE(job->getSearchRadii().isEmpty());
    EXPECT_FALSE(job->getScan());
    EXPECT_EQ(job->getScanPointStd(), 0.004);
    EXPECT_EQ(job->getMaxNumSpheres(), 12);
    EXPECT_EQ(job->getStatus(), 0);

    auto scan = make<ElementScan>(ElementType::Scan);
    scan->setScanID(42);
    job->setScan(scan);
    job->setSearchRadii({0.03, 0.07});
    job->setSearchTargets(true);
    job->setName("S42");
    {
        // The capture lives in its own block so that it ends before the next one begins.
        LogCapture log;
        job->print();
        EXPECT_TRUE(log.contains("42"));
        EXPECT_TRUE(log.contains("QVector(0.03, 0.07)"));
    }
    auto other = make<ElementFeatureFind>(ElementType::FeatureFind);
    job->copyTo(other);
    EXPECT_EQ(other->getName(), "S42");
    // The copy carries the name but not the job itself: target search, scan and radii stay as in a
    // fresh element.
    EXPECT_FALSE(other->isSearchTargets());
    EXPECT_FALSE(other->getScan());
    EXPECT_TRUE(other->getSearchRadii().isEmpty());
    LogCapture log;
    // Printing must cope with a missing scan; the label then appears without an id being required.
    other->print(); // no scan set
    EXPECT_TRUE(log.contains("For Scan  : "));
}

TEST(ElementCorrespondence, FreshElements)
{
    auto corr = make<ElementCorrespondence>(ElementType::Correspondence);
    EXPECT_EQ(corr->getName(), "Correspondences");
    // Bit 0x2 is off in a fresh correspondence.
    EXPECT_EQ(corr->getFlags() & 0x2, 0u);
    {
        LogCapture log;
        corr->print();
        EXPECT_TRUE(log.contains("P1: -"));
        EXPECT_TRUE(log.contains("P2: -"));
    }
    corr->P1 = make<ElementPointFeature>(ElementType::PointFeature);
    // A new capture starts empty, so the text checked next can only come from the second print.
    LogCapture log;
    corr->print();
    EXPECT_TRUE(log.contains("P1: Available"));

    auto search = make<ElementSearchCorres>(ElementType::SearchCorres);
    EXPECT_EQ(search->getSearchCount(), 10);
    EXPECT_EQ(search->getSearchDistance(), 0.04);
    // The four element slots start out null.
    EXPECT_FALSE(search->getElementA() || search->getElementB() || search->getElementC() ||
                 search->getElementD());
    search->setElementC(corr);
    EXPECT_EQ(search->getElementC(), corr);
}

// ---------------------------------------------------------------- stored forms

struct KindRoundTrip
{
    const char *name;
    int typeId;
};

class BuiltKindsRoundTrip : public ::testing::TestWithParam<KindRoundTrip>
{
};

// For these kinds the base binary record is just 4 bytes, from which the type id comes back. The
// XML form is then checked for name and identity.
TEST_P(BuiltKindsRoundTrip, BinaryAndXmlFormsComeBack)
{
    const int id = GetParam().typeId;
    auto e = ElementFactory::getInstance()->createElement(id);
    ASSERT_TRUE(e);
    QByteArray bytes;
    {
        // The block closes this buffer before another one is opened on the same bytes.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QDataStream out(&buffer);
        EXPECT_EQ(e->toDataStream(out), 4);
    }
    auto back = ElementFactory::getInstance()->createElement(id);
    // The factory has already set the right type, so it is cleared to prove that the id comes from
    // the stream.
    back->setType(0);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    EXPECT_EQ(back->fromDataStream(in), 4);
    EXPECT_EQ(back->getType(), id);

    // The registration writes no element attributes of its own; every other
    // kind keeps name and identity through its XML form.
    if (id == ElementType::Registration) {
        return;
    }
    // A letter outside ASCII shows that the name survives the way through text.
    e->setName(QStringLiteral("Kind %1 ä").arg(id));
    QDomDocument doc;
    QDomElement x = throughText(doc, e);
    auto read = ElementFactory::getInstance()->createElement(id);
    read->fromDomElement(doc, x, QString());
    EXPECT_EQ(read->getName(), e->getName());
    EXPECT_EQ(read->getUuid(), e->getUuid());
}

// A kind fits in this list only while its binary record is the bare 4 bytes; one that writes more
// fields needs a test of its own. Apart from the registration, it must also keep name and identity
// in its XML form.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BuiltKindsRoundTrip,
    ::testing::Values(KindRoundTrip{"transform", ElementType::Transform},
                      KindRoundTrip{"registration", ElementType::Registration},
                      KindRoundTrip{"featureFind", ElementType::FeatureFind},
                      KindRoundTrip{"correspondence", ElementType::Correspondence},
                      KindRoundTrip{"searchCorres", ElementType::SearchCorres},
                      KindRoundTrip{"ghmPoint", ElementType::GHMPoint},
                      KindRoundTrip{"ghmHelmert", ElementType::GHMHelmert},
                      KindRoundTrip{"ghmHelmertRef", ElementType::GHMHelmertRef},
                      KindRoundTrip{"ghmHelmert7", ElementType::GHMHelmert7},
                      KindRoundTrip{"ghmAbsolute6", ElementType::GHMAbsolute6},
                      KindRoundTrip{"ghmPlanePointGlobal", ElementType::GHMPlanePointGlobal},
                      KindRoundTrip{"ghmPlanePointLocal", ElementType::GHMPlanePointLocal},
                      KindRoundTrip{"ghmRelative12", ElementType::GHMRelative12},
                      KindRoundTrip{"ghmCorres12", ElementType::GHMCorresRelative12},
                      KindRoundTrip{"ghmCamera",
                                    ElementType::GHMAbsoluteCameraByLineCorrespondence},
                      KindRoundTrip{"ghmSphere", ElementType::GHMSphere},
                      KindRoundTrip{"ghmPlaneH", ElementType::GHMPlaneH},
                      KindRoundTrip{"ghmPlaneHPseudo", ElementType::GHMPlaneHPseudo},
                      KindRoundTrip{"ghmPatchlet", ElementType::GHMPlanePatchlet},
                      KindRoundTrip{"ghmInclinometer", ElementType::GHMInclinometer}),
    vyxtest::CaseName());
