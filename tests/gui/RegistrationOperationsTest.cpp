// The registration tree of an open project: origin changes keep the scans'
// relative placements, duplicated registration elements merge without
// losing scans, the virtual scans' transform, the reset, feature-finding
// jobs and scan colours.

#include "ProjectOperationsFixture.h"

#include "GuiTestSupport.h"
#include "OpenProject.h"
#include "elements/ElementDist.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementText.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// Presses a button of a message box as a user would, which closes the box and hands that answer to
// the code that opened it. For another kind of window, or a box without that button, nothing is
// pressed and the window stays open.
void answer(QWidget *modal, QMessageBox::StandardButton button)
{
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        if (QAbstractButton *b = box->button(button))
            b->click();
}

class RegistrationOps : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        open(false);
        // Asked for after open(), since the element belongs to the project just opened. The tests
        // build on this one element.
        registration = pm()->getRegistrationElement();
    }

    // Builds a scan, puts it into the named cluster of the fixture's registration and makes the
    // model know it. The defaults describe a scan that has no registration flags and no group, -1.
    std::shared_ptr<ElementScan> addModelScan(qint64 id, const cv::Mat &motion, int status = 0,
                                              int group = -1, const QString &cluster = "Base")
    {
        auto s = std::make_shared<ElementScan>();
        s->setScanID(id);
        s->setName(QStringLiteral("Scan%1").arg(id));
        // Copying a cv::Mat shares its data, so the scan gets a clone. Without it, a change made
        // in place would also alter the caller's pose, which the origin test still needs for its
        // comparison. An empty matrix stands for a scan without a placement.
        s->setMotion(motion.empty() ? cv::Mat() : motion.clone());
        s->setRegStatus(status);
        s->setRegGroup(group);
        registration->addScanToCluster(cluster, s);
        // The registration is already in the model; adding it again brings in the new child
        // without making a second registration element.
        model->addElement(registration, true);
        return s;
    }

    std::shared_ptr<ElementRegistration> registration;
};

// ------------------------------------------------------------- origin

struct OriginCase
{
    const char *name;
    int origin;
};

// WithParamInterface brings just the parameter. TestWithParam would also bring in ::testing::Test,
// which RegistrationOps already derives from.
class OriginChange : public RegistrationOps, public ::testing::WithParamInterface<OriginCase>
{
};

TEST_P(OriginChange, KeepsEveryPlacementRelativeToTheNewOrigin)
{
    const QList<cv::Mat> poses{pose(0.0, 0, 0, 0), pose(0.7, 12, -3, 1.5), pose(-1.9, -40, 22, 0.2),
                               pose(2.5, 5, 80, -3)};
    QList<std::shared_ptr<ElementScan>> scans;
    // Scan 0 starts as the origin. Scans 0 to 2 share group 1 and scan 3 stands alone in group 3,
    // so the groups have to be joined too.
    for (int i = 0; i < poses.size(); ++i)
        scans << addModelScan(i, poses[i], REGSTATUS_REGISTERED | (i == 0 ? REGSTATUS_ORIGIN : 0),
                              i == 3 ? 3 : 1);
    // The chosen scan starts disabled as well, so the exact comparison with REGSTATUS_ORIGIN below
    // shows that both this flag and the registered flag are gone.
    scans[GetParam().origin]->setRegStatus(REGSTATUS_REGISTERED | REGSTATUS_DISABLED);

    ASSERT_TRUE(pm()->setOrigin(scans[GetParam().origin]));

    EXPECT_EQ(pm()->getOriginScan(), scans[GetParam().origin]);
    for (int i = 0; i < scans.size(); ++i) {
        if (i == GetParam().origin) {
            // The new origin ends at the identity. As relative placements are kept, every other
            // pose T becomes inverse(O) * T, where O is the new origin's former pose.
            EXPECT_LT(distance(scans[i]->getMotion(), cv::Mat::eye(4, 4, CV_64F)), 1e-12);
            EXPECT_EQ(scans[i]->getRegStatus(), REGSTATUS_ORIGIN);
        } else {
            EXPECT_EQ(scans[i]->getRegStatus(), REGSTATUS_UNUSED) << i;
        }
        // Clusters 1 moved above the largest (3), then all join the origin's.
        EXPECT_EQ(scans[i]->getRegGroup(), GetParam().origin == 3 ? 3 : 4) << i;
        // For each pair, inverse(Ti) * Tj must be the same before and after, since inverse(O)
        // cancels out. The tolerance is wider than the one for the identity because inverses and
        // products with coordinates up to 80 add rounding.
        for (int j = 0; j < scans.size(); ++j) {
            const cv::Mat before = poses[i].inv() * poses[j];
            const cv::Mat after = scans[i]->getMotion().inv() * scans[j]->getMotion();
            EXPECT_LT(distance(before, after), 1e-9) << i << " to " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scans, OriginChange,
                         ::testing::Values(OriginCase{"old_origin", 0}, OriginCase{"turned", 1},
                                           OriginCase{"far", 2}, OriginCase{"other_cluster", 3}),
                         vyxtest::CaseName());

TEST_F(RegistrationOps, NoOriginLeavesEveryScanUnusedAndPlaced)
{
    auto a = addModelScan(0, pose(0, 1, 2, 3), REGSTATUS_ORIGIN | REGSTATUS_REGISTERED, 2);
    auto b = addModelScan(1, cv::Mat(), REGSTATUS_DISABLED | REGSTATUS_REGISTERED, 5);
    // A null scan is a valid request for having no origin. It must also cope with b, which has no
    // motion at all.
    ASSERT_TRUE(pm()->setOrigin(nullptr));
    EXPECT_EQ(pm()->getOriginScan(), nullptr);
    EXPECT_EQ(a->getRegStatus(), REGSTATUS_UNUSED);
    // Being disabled survives here, while the origin and registered flags are dropped for both
    // scans.
    EXPECT_EQ(b->getRegStatus(), REGSTATUS_UNUSED | REGSTATUS_DISABLED);
    EXPECT_LT(distance(a->getMotion(), pose(0, 1, 2, 3)), 1e-12);
    // Without an origin there is no group to join, so 2 and 5 stay apart.
    EXPECT_EQ(a->getRegGroup(), 2);
    EXPECT_EQ(b->getRegGroup(), 5);
}

// ------------------------------------------ duplicated registration elements

TEST_F(RegistrationOps, TwoRegistrationElementsMergeWithoutLosingScans)
{
    // Both registrations get a cluster named North, and South exists in the second alone. This
    // covers a cluster that must be joined as well as one that must be moved.
    auto first = addModelScan(0, pose(0, 0, 0, 0), 0, -1, "North");
    auto second = std::make_shared<ElementRegistration>();
    auto other = std::make_shared<ElementScan>();
    other->setScanID(1);
    auto third = std::make_shared<ElementScan>();
    third->setScanID(2);
    second->addScanToCluster(QStringLiteral("North"), other);
    second->addScanToCluster(QStringLiteral("South"), third);
    // The point hangs directly under the registration, outside the clusters, so merging the
    // clusters alone would lose it.
    auto point = std::make_shared<ElementGeodeticPoint>();
    second->addChild(point);
    model->addElement(second, true);
    ASSERT_EQ(model->getElementsOfType(ElementType::Registration).size(), 2);

    // Asking for the registration element is what does the merge, so a plain look-up can change
    // the tree.
    const auto survivor = pm()->getRegistrationElement();
    ASSERT_TRUE(survivor);
    EXPECT_EQ(model->getElementsOfType(ElementType::Registration).size(), 1);
    EXPECT_EQ(model->getElementsOfType(ElementType::Scan).size(), 3);
    EXPECT_TRUE(model->containsElement(point));
    QStringList clusters;
    for (const auto &c : survivor->getChildren(ElementType::Transform, false))
        clusters << c->getName();
    // North is listed once: clusters of the same name become one, and its two scans then share a
    // parent.
    EXPECT_EQ(clusters, (QStringList{"North", "South"}));
    for (const auto &s : {first, other, third})
        EXPECT_TRUE(s->hasAncestor(survivor));
    EXPECT_EQ(other->getParent(), first->getParent());
    // A second request finds a single element and returns the same one.
    EXPECT_EQ(pm()->getRegistrationElement(), survivor);
}

TEST_F(RegistrationOps, VirtualScansTransformIsTheOneImportsFindUnderTheMergedRegistration)
{
    model->addElement(std::make_shared<ElementRegistration>(), true);
    ASSERT_EQ(model->getElementsOfType(ElementType::Registration).size(), 2);

    // This call has to merge the registrations too. A transform placed under the one that
    // disappears would be lost to the later look-ups, so its parent is compared with the survivor.
    const auto cluster = pm()->getVirtualScansTransform();
    ASSERT_TRUE(cluster);
    EXPECT_EQ(cluster->getName(), "Virtual Scans");
    EXPECT_EQ(model->getElementsOfType(ElementType::Registration).size(), 1);
    EXPECT_EQ(cluster->getParent(), pm()->getRegistrationElement());
    EXPECT_TRUE(model->containsElement(cluster));
    EXPECT_EQ(OpenProject::getInstance()->getVirtualScansTransform(), cluster);
    // Asking again returns the existing transform and adds no second one.
    EXPECT_EQ(pm()->getVirtualScansTransform(), cluster);
}

TEST_F(RegistrationOps, NewRegistrationElementIsSelectedMarkedAndDoneForARegisteredIndex)
{
    ASSERT_TRUE(registration);
    EXPECT_TRUE(registration->isSelected());
    EXPECT_TRUE(registration->isMarked());
    EXPECT_EQ(registration->getStatus(), 2);
    // SetUp already asked for this element; a repeated request must return it and not create
    // another.
    EXPECT_EQ(pm()->getRegistrationElement(), registration);
    // Just the end of the path is compared, as the project's folder comes before it.
    EXPECT_TRUE(registration->getOutputFile().endsWith("Documentation/RegistrationReport_0.pdf"))
        << registration->getOutputFile().toStdString();
}

// --------------------------------------------------------------- reset

TEST_F(RegistrationOps, ClearRegistrationResetsPanoramaScansOnly)
{
    auto disabled = addModelScan(0, pose(0, 1, 0, 0), REGSTATUS_DISABLED | REGSTATUS_REGISTERED, 2);
    auto plain = addModelScan(1, pose(0, 2, 0, 0), REGSTATUS_REGISTERED | REGSTATUS_ORIGIN, 2);
    auto virtualScan = addModelScan(2, pose(0, 3, 0, 0), REGSTATUS_VIRTUAL, 2);
    auto cube = addModelScan(3, pose(0, 4, 0, 0), REGSTATUS_REGISTERED, 2);
    // Registered and placed like the plain scan; this setting alone sets it apart, and it is
    // enough for the motion and group to be kept.
    cube->setRectLinear(false);
    // Marked as finished first, so that the status of 0 at the end shows a real change.
    registration->setFinished(true);

    ASSERT_TRUE(pm()->clearRegistration());
    // The reset takes away the registration but not the user's choice to disable a scan.
    EXPECT_EQ(disabled->getRegStatus(), REGSTATUS_DISABLED | REGSTATUS_UNUSED);
    EXPECT_TRUE(disabled->getMotion().empty());
    EXPECT_EQ(disabled->getRegGroup(), -1);
    EXPECT_EQ(plain->getRegStatus(), REGSTATUS_UNUSED);
    EXPECT_TRUE(plain->getMotion().empty());
    // Both kinds keep their motion and group, yet they are marked unused like the others.
    for (const auto &kept : {virtualScan, cube}) {
        EXPECT_TRUE(kept->getRegStatus() & REGSTATUS_UNUSED);
        EXPECT_FALSE(kept->getMotion().empty());
        EXPECT_EQ(kept->getRegGroup(), 2);
    }
    EXPECT_EQ(registration->getStatus(), 0);
}

TEST_F(RegistrationOps, ClearFeaturesOfOneScanOrOfTheWholeRegistration)
{
    auto a = addModelScan(0, pose(0, 0, 0, 0));
    auto b = addModelScan(1, pose(0, 1, 0, 0));
    auto fa = std::make_shared<ElementTargetFeature>();
    auto fb = std::make_shared<ElementSphereFeature>();
    auto gp = std::make_shared<ElementGeodeticPoint>();
    // The three features have different types, so the list is spelled out with their base type.
    // Each gets a status and a residual that the clearing must visibly change.
    for (const auto &f : QList<std::shared_ptr<ElementFeature>>{fa, fb, gp}) {
        f->setStatus(0);
        f->setResidual(cv::Mat::ones(3, 1, CV_64F));
    }
    a->addChild(fa);
    b->addChild(fb);
    registration->addChild(gp);
    model->addElement(registration, true);

    // With a scan given, the clearing stops at that scan's features: fb, under the other scan,
    // keeps status 0.
    pm()->clearFeatures(a);
    EXPECT_EQ(fa->getStatus(), 1);
    EXPECT_TRUE(fa->getResidual().empty());
    EXPECT_EQ(fb->getStatus(), 0);
    // Null means the whole registration, including the point that hangs under it and belongs to no
    // scan.
    pm()->clearFeatures(nullptr);
    EXPECT_EQ(fb->getStatus(), 1);
    EXPECT_EQ(gp->getStatus(), 1);
    EXPECT_TRUE(gp->getResidual().empty());
}

// ---------------------------------------------------- feature-finding jobs

TEST_F(RegistrationOps, FeatureJobsForScansWithoutFeaturesAfterYes)
{
    auto a = addModelScan(0, pose(0, 0, 0, 0));
    addModelScan(1, pose(0, 1, 0, 0));
    addModelScan(2, pose(0, 2, 0, 0));
    addModelScan(3, pose(0, 3, 0, 0), REGSTATUS_DISABLED);
    // Scan 0 now has a feature and scan 3 is disabled, which leaves scans 1 and 2 in need of a
    // job.
    a->addChild(std::make_shared<ElementSphereFeature>());
    model->addElement(registration, true);

    // The answer is set up before the call because the question blocks the call until it is
    // closed. The seen flag proves that the question was really asked.
    auto no = guitest::answerNextModal([](QWidget *w) { answer(w, QMessageBox::No); });
    EXPECT_FALSE(pm()->addFeatureFindJobs(false));
    EXPECT_TRUE(no->seen);
    EXPECT_TRUE(model->getElementsOfType(ElementType::FeatureFind).isEmpty());

    // This job has a name but no scan, so the name is what can tell that Scan1 already has one.
    // After Yes, just Scan2 is added and Scan1 appears once.
    auto existing = std::make_shared<ElementFeatureFind>();
    existing->setName(QStringLiteral("Scan1"));
    registration->addChild(existing);
    model->addElement(registration, true);
    auto yes = guitest::answerNextModal([](QWidget *w) { answer(w, QMessageBox::Yes); });
    EXPECT_TRUE(pm()->addFeatureFindJobs(false));
    EXPECT_TRUE(yes->seen);
    QStringList names;
    for (const auto &job : model->getElementsOfType(ElementType::FeatureFind))
        names << job->getName();
    // Sorted so that the comparison does not depend on the order in which the model returns the
    // jobs.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Scan1", "Scan2"}));
}

TEST_F(RegistrationOps, WantedSphereRadiiDecideWhetherAScanNeedsAJob)
{
    registration->setSphereRadii({0.05, 0.1});
    registration->setSearchSpheres(true);
    registration->setSearchTargets(false);
    auto s = addModelScan(0, pose(0, 0, 0, 0));
    auto small = std::make_shared<ElementSphereFeature>();
    // Radii 0.05 and 0.1 are wanted and the scan has a sphere of 0.05, so having a feature is not
    // enough: 0.1 is still missing.
    small->setRadius(0.05);
    s->addChild(small);
    model->addElement(registration, true);
    auto yes = guitest::answerNextModal([](QWidget *w) { answer(w, QMessageBox::Yes); });
    ASSERT_TRUE(pm()->addFeatureFindJobs(true));
    const auto job = only<ElementFeatureFind>(ElementType::FeatureFind);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->getScan(), s);
    // The job searches for the full set of wanted radii, not just for the missing one.
    EXPECT_EQ(job->getSearchRadii(), (QVector<double>{0.05, 0.1}));
    // Taken away so that the old job cannot be the reason for the refusal below; the second sphere
    // must be.
    model->removeElement(job, nullptr, true);

    auto large = std::make_shared<ElementSphereFeature>();
    large->setRadius(0.1);
    s->addChild(large);
    // No answer is prepared, as no question may come up when every wanted radius is present.
    EXPECT_FALSE(pm()->addFeatureFindJobs(true));
}

// ------------------------------------------------------------ scan colours

TEST_F(RegistrationOps, ClusterColoursAreIndexColoursThenRandomOpaqueOnes)
{
    ConfigFileHandler::getInstance()->setQString("ScanColorizeMethod", "cluster");
    QList<std::shared_ptr<ElementScan>> scans;
    // Fourteen clusters of one scan each, two more than the twelve fixed colours. The padded names
    // C00 to C13 sort as text in the same order as their numbers.
    for (int i = 0; i < 14; ++i)
        scans << addModelScan(i, pose(0, i, 0, 0), 0, -1,
                              QStringLiteral("C%1").arg(i, 2, 10, QChar('0')));
    // This scan sits directly under the registration, in no cluster, and therefore keeps the
    // colour it was given.
    auto loose = std::make_shared<ElementScan>();
    loose->setColor(QColor(1, 2, 3, 4));
    registration->addChild(loose);
    pm()->refreshScanColors();
    EXPECT_EQ(scans[0]->getColor(), QColor(255, 0, 0, 128));
    EXPECT_EQ(scans[11]->getColor(), QColor(128, 128, 0, 128));
    // Clusters 12 and 13 are past the fixed colours. Theirs are random, so the test checks ranges:
    // full opacity, where the fixed ones have alpha 128, and no component below 20.
    for (int i : {12, 13}) {
        const QColor c = scans[i]->getColor();
        EXPECT_EQ(c.alpha(), 255);
        for (int v : {c.red(), c.green(), c.blue()}) {
            EXPECT_GE(v, 20);
            EXPECT_LE(v, 255);
        }
    }
    EXPECT_EQ(loose->getColor(), QColor(1, 2, 3, 4));
    // The settings object is shared, so the method is set to "height" for whatever runs next. The
    // checks above are EXPECTs, which do not end the test, so this line is still reached when one
    // fails.
    ConfigFileHandler::getInstance()->setQString("ScanColorizeMethod", "height");
}

TEST_F(RegistrationOps, HeightColoursRunFromVioletBlueToRed)
{
    ConfigFileHandler::getInstance()->setQString("ScanColorizeMethod", "height");
    // Two scans at heights 0 and 100 are the lowest and the highest, so they must get the two ends
    // of the hue range, 255 and 0.
    auto low = addModelScan(0, pose(0, 0, 0, 0));
    auto high = addModelScan(1, pose(0, 0, 0, 100));
    pm()->refreshScanColors();
    EXPECT_EQ(low->getColor().hsvHue(), 255);
    EXPECT_EQ(high->getColor().hsvHue(), 0);
    EXPECT_EQ(low->getColor().alpha(), 128);
}

// ------------------------------------------------------------- clipboard

TEST_F(RegistrationOps, SelectionGoesToTheClipboardOneLinePerElement)
{
    // Unit and precision shape the copied text, so both are fixed here and do not depend on
    // earlier settings.
    ConfigFileHandler::getInstance()->setQString("GlobalUnit", "meter");
    ConfigFileHandler::getInstance()->setInt("Point3DPrecision", 3);
    // A new registration element starts out selected and would otherwise add to the copied
    // selection.
    registration->setSelected(false);
    model->addElement(registration, false);
    auto dist = std::make_shared<ElementDist>();
    dist->setSelected(true);
    auto text = std::make_shared<ElementText>();
    text->setSelected(true);
    auto height = std::make_shared<ElementHeightPoint>();
    height->setOrigin3d(point(1.5, -2.25, 10));
    height->setSelected(true);
    model->addElement(dist, false);
    model->addElement(text, false);
    model->addElement(height, false);
    pm()->selectionToClipboard();
    const QStringList lines = QGuiApplication::clipboard()->text().split('\n');
    ASSERT_EQ(lines.size(), 3) << QGuiApplication::clipboard()->text().toStdString();
    const QLocale locale;
    // An element with no text to give still takes a line, so an empty one is expected among the
    // three.
    EXPECT_TRUE(lines.contains(QString()));
    // Numbers follow the user's locale: with a decimal point the line reads "1.500 -2.250 10.000",
    // elsewhere it may have commas. Building the expected text with QLocale keeps the test
    // independent of the machine.
    EXPECT_TRUE(lines.contains(locale.toString(1.5, 'f', 3) + " " + locale.toString(-2.25, 'f', 3) +
                               " " + locale.toString(10.0, 'f', 3)))
        << lines.join('|').toStdString();

    for (const auto &e : model->getSelectedElements())
        e->setSelected(false);
    // Copying an empty selection replaces the earlier text with an empty one and does not leave
    // the old lines on the clipboard.
    pm()->selectionToClipboard();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

} // namespace
