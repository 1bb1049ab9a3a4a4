// The scan index of an open project becomes scans, clusters, features and
// geodetic points in the model, and the registration goes back into the
// index: a project moved by 100 m is changed, saved, and read back equal by
// a new model; an index that cannot be written makes saving fail.

#include "ProjectOperationsFixture.h"

#include "GuiTestSupport.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// Tests fill the index through the helpers here, call open() and then look at the model. Scans and
// features are looked up afresh on each call, so the same lookups work on the new model after
// reopen().
class ScanIndexProject : public OpenProjectTest
{
protected:
    std::shared_ptr<ElementScan> scan(qint64 id) { return projectfixture::scanWithId(model, id); }

    // Gives null unless the scan has exactly one feature of the type. A duplicate therefore fails
    // like a missing feature, and callers assert the result before using it.
    std::shared_ptr<ElementFeature> feature(qint64 scanId, int type)
    {
        const auto s = scan(scanId);
        const auto list = s ? s->getChildren(type, false) : QList<std::shared_ptr<Element>>();
        return list.size() == 1 ? std::dynamic_pointer_cast<ElementFeature>(list.first()) : nullptr;
    }

    // Features written into the entry as the element model writes them.
    void addFeatures(qint64 id, QList<std::shared_ptr<Element>> features,
                     const QString &tag = QStringLiteral("Features"))
    {
        // The elements are created by the index's own document, the one they are then appended to.
        QDomDocument &doc = index->getDocument();
        QDomElement list = doc.createElement(tag);
        for (const auto &f : features)
            list.appendChild(f->toDomElement(doc, QString()));
        index->getScanElement(id).appendChild(list);
    }

    // The position is in the scan's own coordinates; the scan's motion is applied only when the
    // global position is asked for.
    std::shared_ptr<ElementSphereFeature> sphere(int id, const cv::Mat &position, double radius)
    {
        auto s = std::make_shared<ElementSphereFeature>();
        s->setFeatureId(id);
        s->setPosition(position);
        s->setRadius(radius);
        return s;
    }

    // Scans 0-2 and a geodetic point in a project moved 100 m east.
    void buildMovedProject()
    {
        // The shift that tells the two kinds of position apart: scans come out of the model with
        // the very poses given below, while the geodetic point is stored without the shift and
        // gains 100 in x on opening.
        index->setProjectMotion(pose(0, 100, 0, 0));
        addScan(0, "Alpha", vyx::VYXxBase::ScanRegistered, pose(0.3, 110, 5, 1), "North");
        addScan(1, "Beta", vyx::VYXxBase::ScanExtern | vyx::VYXxBase::ScanDisabled,
                pose(-0.2, 90, -4, 0), "  North ");
        // Neither a pose nor a cluster name, for the case of a scan that falls to the base
        // cluster.
        addScan(2, "Gamma", vyx::VYXxBase::ScanNone | vyx::VYXxBase::ScanDisabled, cv::Mat());
        auto target = std::make_shared<ElementTargetFeature>();
        target->setFeatureId(6);
        target->setPosition(point(-1, 0, 0.5));
        addFeatures(0, {sphere(5, point(1, 2, 3), 0.07), target});

        QDomDocument &doc = index->getDocument();
        QDomElement geodetics = doc.createElement(QStringLiteral("Geodetics"));
        auto gp = std::make_shared<ElementGeodeticPoint>();
        gp->setName(QStringLiteral("GP1"));
        // Stored as x = 50, so the model must show 150.
        gp->setPosition(point(50, 10, 5));
        geodetics.appendChild(gp->toDomElement(doc, QString()));
        // A lower-case tag is not a geodetic point.
        QDomElement other = gp->toDomElement(doc, QString());
        other.setTagName(QStringLiteral("point3d"));
        geodetics.appendChild(other);
        QDomElement root = doc.documentElement();
        // Placed ahead of the scans on purpose: saving has to leave the tag here, and the save
        // test checks that it still follows the Project element.
        root.insertBefore(geodetics, root.firstChildElement(QStringLiteral("Scans")));
    }
};

TEST_F(ScanIndexProject, OpensScansFeaturesClustersAndPointsInProjectCoordinates)
{
    buildMovedProject();
    open();

    ASSERT_EQ(model->getElementsOfType(ElementType::Scan).size(), 3);
    EXPECT_EQ(model->getElementsOfType(ElementType::Registration).size(), 1);
    EXPECT_EQ(scan(0)->getName(), "Alpha");
    EXPECT_EQ(scan(0)->getRegStatus(), REGSTATUS_REGISTERED);
    // Disabled is kept beside Extern: the two bits are carried over independently of each other.
    EXPECT_EQ(scan(1)->getRegStatus(), REGSTATUS_EXTERN | REGSTATUS_DISABLED);
    EXPECT_LT(distance(scan(0)->getMotion(), pose(0.3, 110, 5, 1)), 1e-9);
    EXPECT_LT(distance(scan(1)->getMotion(), pose(-0.2, 90, -4, 0)), 1e-9);
    // Blanks around a cluster name do not make another cluster; no name is
    // the base cluster.
    EXPECT_EQ(scan(0)->getParent()->getName(), "North");
    EXPECT_EQ(scan(1)->getParent(), scan(0)->getParent());
    EXPECT_EQ(scan(2)->getParent()->getName(), "Base");
    // Clusters hang directly below the single registration element, which gives the chain
    // registration, cluster, scan.
    EXPECT_EQ(scan(0)->getParent()->getParent(), only<Element>(ElementType::Registration));

    const auto s = feature(0, ElementType::SphereFeature);
    ASSERT_TRUE(s);
    // The expected value is the scan's pose times the local point, worked out apart from the
    // model.
    EXPECT_LT(distance(s->getGlobalPosition(), pose(0.3, 110, 5, 1) * point(1, 2, 3)), 1e-9);
    ASSERT_TRUE(feature(0, ElementType::TargetFeature));

    const auto gp = only<ElementGeodeticPoint>(ElementType::GeodeticPoint);
    ASSERT_TRUE(gp);
    EXPECT_EQ(gp->getName(), "GP1");
    // 50 in the file plus the 100 of the project motion.
    EXPECT_LT(distance(gp->getPosition(), point(150, 10, 5)), 1e-9);
}

TEST_F(ScanIndexProject, ChangesSavedAreReadBackEqualByANewModel)
{
    buildMovedProject();
    open();
    // Both are dereferenced below, so a failed lookup has to end the test here.
    ASSERT_TRUE(scan(0) && feature(0, ElementType::SphereFeature));
    // The Origin bit is set together with Registered but is not expected back: after reopening,
    // the status is Registered alone.
    scan(0)->setRegStatus(REGSTATUS_REGISTERED | REGSTATUS_ORIGIN);
    scan(0)->setMotion(pose(1.1, 130, 20, 2));
    scan(1)->setRegStatus(REGSTATUS_UNUSED | REGSTATUS_DISABLED);
    scan(1)->setUpright(false);
    feature(0, ElementType::SphereFeature)->setPosition(point(4, 5, 6));
    // In project coordinates. The file has to hold 160 - 100 = 60 in x, and the next opening has
    // to add the 100 again.
    only<ElementGeodeticPoint>(ElementType::GeodeticPoint)->setPosition(point(160, 12, 6));
    ASSERT_TRUE(pm()->saveRegistration());
    // The model keeps project coordinates.
    EXPECT_LT(distance(only<ElementGeodeticPoint>(ElementType::GeodeticPoint)->getPosition(),
                       point(160, 12, 6)),
              1e-9);

    // On disk the point is stored without the project motion, and the
    // registration is the root's last child while the geodetic points keep
    // their place.
    const QDomDocument disk = readXml(indexPath);
    const QDomElement root = disk.documentElement();
    EXPECT_EQ(root.lastChildElement().tagName(), "Registration");
    EXPECT_EQ(root.firstChildElement(QStringLiteral("Project")).nextSiblingElement().tagName(),
              "Geodetics");
    const QDomElement stored =
        root.firstChildElement(QStringLiteral("Geodetics")).firstChildElement();
    auto check = std::make_shared<ElementGeodeticPoint>();
    // fromDomElement takes references it may change, so it gets non-const handles in place of the
    // const ones.
    QDomDocument copy = disk;
    QDomElement storedCopy = stored;
    check->fromDomElement(copy, storedCopy, QString());
    EXPECT_LT(distance(check->getPosition(), point(60, 12, 6)), 1e-9);

    // The values below come from a new model built from the saved files, so nothing that stayed
    // only in the old one can satisfy them.
    reopen();
    ASSERT_EQ(model->getElementsOfType(ElementType::Scan).size(), 3);
    EXPECT_EQ(scan(0)->getRegStatus(), REGSTATUS_REGISTERED);
    EXPECT_LT(distance(scan(0)->getMotion(), pose(1.1, 130, 20, 2)), 1e-9);
    // The index keeps no Unused bit.
    EXPECT_EQ(scan(1)->getRegStatus(), REGSTATUS_DISABLED);
    EXPECT_FALSE(scan(1)->isUpright());
    ASSERT_TRUE(feature(0, ElementType::SphereFeature));
    EXPECT_LT(distance(feature(0, ElementType::SphereFeature)->getPosition(), point(4, 5, 6)),
              1e-9);
    // Moved scan and moved feature together: the global position must follow from the saved pose
    // and the saved local point.
    EXPECT_LT(distance(feature(0, ElementType::SphereFeature)->getGlobalPosition(),
                       pose(1.1, 130, 20, 2) * point(4, 5, 6)),
              1e-9);
    ASSERT_TRUE(feature(0, ElementType::TargetFeature));
    ASSERT_TRUE(only<ElementGeodeticPoint>(ElementType::GeodeticPoint));
    EXPECT_LT(distance(only<ElementGeodeticPoint>(ElementType::GeodeticPoint)->getPosition(),
                       point(160, 12, 6)),
              1e-9);
    EXPECT_EQ(scan(1)->getParent()->getName(), "North");
}

TEST_F(ScanIndexProject, AnIndexThatCannotBeWrittenMakesSavingFail)
{
    buildMovedProject();
    open();
    // With its folder renamed, the index path leads nowhere and can't be written. Unlike withdrawn
    // write permission, this also holds when the tests run as root.
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("index"), QStringLiteral("gone")));
    EXPECT_FALSE(pm()->saveRegistration());
    // With the folder back, the same call succeeds, so a failed save leaves the project able to
    // save again.
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("gone"), QStringLiteral("index")));
    EXPECT_TRUE(pm()->saveRegistration());
}

TEST_F(ScanIndexProject, ProjectWhoseIndexCannotBeWrittenStaysOpen)
{
    buildMovedProject();
    open();
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("index"), QStringLiteral("gone")));
    // The failure is told in a modal message, which has to be answered before closeProject can
    // return.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "OK"); });
    EXPECT_FALSE(pm()->closeProject());
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains("Site.vyxx")) << seen->text.toStdString();
    // The very same model object is still in place with its scans, so the unsaved registration is
    // not lost with the refused close.
    EXPECT_EQ(pm()->getModel(), model);
    EXPECT_EQ(model->getElementsOfType(ElementType::Scan).size(), 3);
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("gone"), QStringLiteral("index")));
    EXPECT_TRUE(pm()->closeProject());
}

// The test sets no project motion, unlike buildMovedProject. The Registered and Extern bits of A
// and B don't reach the model, which shows 0 for both, while C, with no status and no pose,
// becomes Unused.
TEST_F(ScanIndexProject, UnregisteredIndexGivesScansWithoutRegisteredOrExtern)
{
    addScan(0, "A", vyx::VYXxBase::ScanRegistered, pose(0, 1, 2, 3));
    addScan(1, "B", vyx::VYXxBase::ScanExtern, pose(0, 4, 5, 6));
    addScan(2, "C", vyx::VYXxBase::ScanNone, cv::Mat());
    open();
    EXPECT_EQ(scan(0)->getRegStatus(), 0);
    EXPECT_EQ(scan(1)->getRegStatus(), 0);
    EXPECT_EQ(scan(2)->getRegStatus(), REGSTATUS_UNUSED);
}

TEST_F(ScanIndexProject, FeatureTagsAreReadCaseInsensitivelyAndLaterDuplicatesWin)
{
    addScan(0, "Cube", vyx::VYXxBase::ScanRegistered, pose(0, 0, 0, 0));
    index->getScanElement(0).setAttribute(QStringLiteral("datatype"), QStringLiteral("cube"));
    QDomDocument &doc = index->getDocument();
    QDomElement list = doc.createElement(QStringLiteral("Features"));
    list.appendChild(sphere(3, point(1, 1, 1), 0.05)->toDomElement(doc, QString()));
    // The same feature id 3 as the sphere before it, with another radius and an upper-case tag. It
    // has to be recognised in spite of the tag, and to replace the first one.
    QDomElement upper = sphere(3, point(2, 2, 2), 0.1)->toDomElement(doc, QString());
    upper.setTagName(QStringLiteral("SPHERE"));
    list.appendChild(upper);
    // A tag that is no known feature; reading must pass over it and still reach the plane that
    // follows.
    QDomElement unknown = doc.createElement(QStringLiteral("Cylinder"));
    list.appendChild(unknown);
    auto plane = std::make_shared<ElementPlaneFeature>();
    plane->setFeatureId(9);
    plane->setPosition((cv::Mat_<double>(3, 1) << 1, 2, 3));
    list.appendChild(plane->toDomElement(doc, QString()));
    index->getScanElement(0).appendChild(list);
    open();

    ASSERT_TRUE(scan(0));
    // A cube scan is hidden and has no panorama; only its spheres say so.
    EXPECT_FALSE(scan(0)->isVisible());
    EXPECT_FALSE(scan(0)->isRectLinear());
    const auto s =
        std::dynamic_pointer_cast<ElementSphereFeature>(feature(0, ElementType::SphereFeature));
    ASSERT_TRUE(s);
    // 0.1 is the radius of the later sphere; 0.05 would mean that the first had won.
    EXPECT_DOUBLE_EQ(s->getRadius(), 0.1);
    EXPECT_TRUE(s->getFlags() & 0x80);
    const auto p = feature(0, ElementType::PlaneFeature);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->getFlags() & 0x80);
    // Four entries were written and two are left, one sphere and one plane: the duplicate and the
    // unknown tag add nothing.
    EXPECT_EQ(scan(0)->getChildren(ElementType::Abstract, false).size(), 2);
}

TEST_F(ScanIndexProject, RegistrationTagMakesOneClusterPerName)
{
    addScan(0, "A", vyx::VYXxBase::ScanRegistered, pose(0, 0, 0, 0), "East");
    addScan(1, "B", vyx::VYXxBase::ScanRegistered, pose(0, 1, 0, 0), "East");
    addScan(2, "C", vyx::VYXxBase::ScanRegistered, pose(0, 2, 0, 0), "");
    // This element never joins the model; it only supplies the XML of a registration with a known
    // leveling angle.
    ElementRegistration settings;
    settings.setLevelingAngle(3.5);
    QDomDocument &doc = index->getDocument();
    doc.documentElement().appendChild(settings.toDomElement(doc, indexPath));
    open(false);
    // The import of the tag is called directly, so its own result can be checked.
    ASSERT_TRUE(pm()->importRegistrationTag(index));
    const auto registration = pm()->getRegistrationElement();
    // Three scans make two clusters: A and B share East, and the empty name of C stands for Base.
    QStringList names;
    for (const auto &c : registration->getChildren(ElementType::Transform, false))
        names << c->getName();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Base", "East"}));
    EXPECT_NEAR(registration->getLevelingAngle(), 3.5, 1e-9);
    // The index has no geodetic points here, and the import says so with false.
    EXPECT_FALSE(pm()->importGeodeticsTag(index));
}

TEST_F(ScanIndexProject, VirtualScanWithoutFileIsUnimported)
{
    addScan(0, "V", vyx::VYXxBase::ScanVirtual, pose(0, 0, 0, 0));
    index->setDataType(0, 5);
    index->setDataType(0, 7);
    index->setDataType(0, 1);
    // The entry stays in the index and only its scan file goes; the remove is asserted, so the
    // file must have been there before.
    ASSERT_TRUE(QFile::remove(dir.file("index/V.vyx")));
    open();
    ASSERT_TRUE(scan(0));
    // Unimported comes from the missing file and is added to Virtual, not put in its place.
    EXPECT_EQ(scan(0)->getRegStatus(), REGSTATUS_VIRTUAL | REGSTATUS_UNIMPORTED);
    EXPECT_EQ(scan(0)->getStatus(), 0);
    // Three data types were set above, and the mask has three bits: 0x1000000, 0x200000 and
    // 0x100000.
    EXPECT_EQ(scan(0)->getPanoLayerTypes(), 0x1300000);
    EXPECT_TRUE(scan(0)->getFlags() & 0x200);
}

} // namespace
