// The import dock on an opened project: its registration tables list the
// project's scans, the features found on them and the geodetic points,
// however the project reaches the dock, and follow features that a search
// adds and the user removes; the dock fits a main window on the screen.

#include "ProjectOperationsFixture.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "import/MVCImportView.h"
#include "mainwindow/mainwindow.h"
#include "mvc/ElementTableModel.h"
#include "mvc/MVCBase.h"

#include <QDomDocument>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

using ElementSet = QSet<const Element *>;

ElementSet setOf(const QList<std::shared_ptr<Element>> &list)
{
    ElementSet set;
    for (const auto &e : list)
        set.insert(e.get());
    return set;
}

// Names in the order a table shows them.
QStringList shownNames(QTableView *table)
{
    QStringList names;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        names << table->model()->index(row, 0).data().toString();
    return names;
}

// A change of size climbs the widget tree one posted layout request at a
// time; the window's layout is through once no request is left.
void settleLayouts()
{
    for (int level = 0; level < 32; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
}

class ImportDockProject : public OpenProjectTest
{
protected:
    void SetUp() override
    {
        OpenProjectTest::SetUp();
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
        dock = qobject_cast<MVCImportView *>(window->getDock(DockImporter));
        ASSERT_TRUE(dock);
        buildProject();
    }

    void TearDown() override
    {
        OpenProjectTest::TearDown();
        window->detachProject();
        window.reset();
    }

    // Two scans with features found on them, and a geodetic point.
    void buildProject()
    {
        addScan(0, "Alpha", vyx::VYXxBase::ScanNone, cv::Mat(), "North");
        addScan(1, "Beta", vyx::VYXxBase::ScanNone, cv::Mat(), "North");
        addScan(2, "Gamma", vyx::VYXxBase::ScanNone, cv::Mat());
        writeFeatures(
            0, {feature<ElementSphereFeature>(5, "S5"), feature<ElementTargetFeature>(6, "T6")});
        writeFeatures(
            1, {feature<ElementPlaneFeature>(7, "P7"), feature<ElementPointFeature>(8, "Q8")});
        QDomDocument &doc = index->getDocument();
        QDomElement geodetics = doc.createElement(QStringLiteral("Geodetics"));
        auto gp = std::make_shared<ElementGeodeticPoint>();
        gp->setName(QStringLiteral("GP1"));
        gp->setPosition(point(50, 10, 5));
        geodetics.appendChild(gp->toDomElement(doc, QString()));
        QDomElement root = doc.documentElement();
        root.insertBefore(geodetics, root.firstChildElement(QStringLiteral("Scans")));
    }

    template <class T> static std::shared_ptr<Element> feature(int id, const QString &name)
    {
        auto f = std::make_shared<T>();
        f->setFeatureId(id);
        f->setName(name);
        f->setPosition(point(id, 1, 2));
        return f;
    }

    void writeFeatures(qint64 id, const QList<std::shared_ptr<Element>> &features)
    {
        QDomDocument &doc = index->getDocument();
        QDomElement list = doc.createElement(QStringLiteral("Features"));
        for (const auto &f : features)
            list.appendChild(f->toDomElement(doc, QString()));
        index->getScanElement(id).appendChild(list);
    }

    // What the tables must show: every scan, every feature below a scan,
    // every geodetic point of the model.
    ElementSet modelScans() { return setOf(model->getElementsOfType(ElementType::Scan)); }
    ElementSet modelScanFeatures()
    {
        ElementSet set;
        for (const auto &scan : model->getElementsOfType(ElementType::Scan))
            for (int type : {ElementType::SphereFeature, ElementType::TargetFeature,
                             ElementType::PointFeature, ElementType::PlaneFeature})
                set += setOf(scan->getChildren(type, false));
        return set;
    }
    ElementSet modelGeodetics()
    {
        return setOf(model->getElementsOfType(ElementType::GeodeticPoint));
    }

    ElementSet listedScans() { return setOf(dock->scanTableModel->getElementList()); }
    ElementSet listedFeatures() { return setOf(dock->featureTableModel->getElementList()); }
    ElementSet listedGeodetics() { return setOf(dock->featureTableModel2->getElementList()); }

    std::shared_ptr<ElementScan> scan(const QString &name)
    {
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            if (e->getName() == name)
                return std::dynamic_pointer_cast<ElementScan>(e);
        return nullptr;
    }

    // Opens the project and shows the dock on it as the menu does.
    void openWithDock()
    {
        open();
        dock->setVisible(true);
        model->updateView(dock, {});
    }

    std::unique_ptr<MainWindowMireveld> window;
    MVCImportView *dock = nullptr;
};

// The ways an opened project's elements reach the dock.
enum class Arrival
{
    // The menu and the window show the dock on a project opened before.
    DockShownAfterOpening,
    // A project without a registration refreshes every view at once.
    EveryViewRefreshed,
    // The dock listens while the project's elements are announced.
    AnnouncedWhileListening
};

struct ArrivalCase
{
    const char *name;
    Arrival arrival;
};

class ImportDockArrival : public ImportDockProject,
                          public ::testing::WithParamInterface<ArrivalCase>
{
protected:
    void arrive()
    {
        switch (GetParam().arrival) {
        case Arrival::DockShownAfterOpening:
            openWithDock();
            break;
        case Arrival::EveryViewRefreshed:
            open();
            model->updateElements({});
            break;
        case Arrival::AnnouncedWhileListening:
            open(false);
            pm()->importRegistrationTag(index);
            pm()->importScansTag(index);
            pm()->importGeodeticsTag(index);
            break;
        }
    }
};

TEST_P(ImportDockArrival, ListsEveryScanFeatureAndGeodeticPointOnce)
{
    arrive();
    ASSERT_TRUE(model);
    ASSERT_EQ(modelScans().size(), 3);
    ASSERT_EQ(modelScanFeatures().size(), 4);
    ASSERT_EQ(modelGeodetics().size(), 1);
    EXPECT_EQ(listedScans(), modelScans());
    EXPECT_EQ(listedFeatures(), modelScanFeatures());
    EXPECT_EQ(listedGeodetics(), modelGeodetics());
    EXPECT_EQ(dock->featureTableModel->getElementList().size(), 4) << "one row per feature";
    EXPECT_EQ(dock->tv_features->model()->rowCount(), 4) << "the table shows the rows";
    EXPECT_EQ(dock->tv_features2->model()->rowCount(), 1);
    EXPECT_EQ(dock->tv_regScans->model()->rowCount(), 3);

    // Shown again on the same project: nothing doubles.
    model->updateView(dock, {});
    EXPECT_EQ(dock->featureTableModel->getElementList().size(), 4);
    EXPECT_EQ(dock->scanTableModel->getElementList().size(), 3);

    ASSERT_TRUE(pm()->closeProject());
    model = nullptr;
    EXPECT_TRUE(dock->featureTableModel->getElementList().isEmpty())
        << "a closed project's features leave with it";
    EXPECT_TRUE(dock->featureTableModel2->getElementList().isEmpty());
    EXPECT_TRUE(dock->scanTableModel->getElementList().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    OpenedProject, ImportDockArrival,
    ::testing::Values(ArrivalCase{"dockShownAfterOpening", Arrival::DockShownAfterOpening},
                      ArrivalCase{"everyViewRefreshed", Arrival::EveryViewRefreshed},
                      ArrivalCase{"announcedWhileListening", Arrival::AnnouncedWhileListening}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImportDockProject, FeaturesASearchAddsAppearAndRemovedOnesLeave)
{
    openWithDock();
    const auto gamma = scan("Gamma");
    ASSERT_TRUE(gamma);

    // A finished search puts its features on the scan and announces it with
    // its children.
    auto found = std::dynamic_pointer_cast<ElementFeature>(
        feature<ElementSphereFeature>(20, QStringLiteral("S20")));
    gamma->addChild(found);
    model->addElement(gamma, true);
    EXPECT_TRUE(listedFeatures().contains(found.get()));
    // Announced without its children, the scan still brings its features.
    auto quiet = feature<ElementTargetFeature>(21, QStringLiteral("T21"));
    gamma->addChild(quiet);
    model->addElement(gamma, false);
    EXPECT_TRUE(listedFeatures().contains(quiet.get()));
    EXPECT_EQ(dock->featureTableModel->getElementList().count(found), 1);

    // A changed feature keeps its one row.
    found->setStatus(found->getStatus() | 0x2);
    model->addElement(found, false);
    EXPECT_EQ(dock->featureTableModel->getElementList().count(found), 1);

    // "Remove" of the feature menu, and "Remove spheres" of all features.
    model->removeElement(found, nullptr, true);
    EXPECT_FALSE(listedFeatures().contains(found.get()));
    model->removeElements(model->getElementsOfType(ElementType::SphereFeature));
    EXPECT_TRUE(model->getElementsOfType(ElementType::SphereFeature).isEmpty());
    EXPECT_EQ(listedFeatures(), modelScanFeatures());

    // A removed scan takes its row and its features' rows along.
    const auto alpha = scan("Alpha");
    model->removeElement(alpha, nullptr, true);
    EXPECT_FALSE(listedScans().contains(alpha.get()));
    EXPECT_EQ(listedScans(), modelScans());
    EXPECT_EQ(listedFeatures(), modelScanFeatures());
    for (const auto &e : dock->featureTableModel->getElementList())
        EXPECT_NE(e->getParent(), alpha) << e->getName().toStdString();

    // Geodetic points come and go in the second table.
    auto gp = std::make_shared<ElementGeodeticPoint>();
    gp->setName(QStringLiteral("GP2"));
    pm()->getRegistrationElement()->addChild(gp);
    model->addElement(gp, false);
    EXPECT_EQ(listedGeodetics(), modelGeodetics());
    EXPECT_EQ(listedGeodetics().size(), 2);
    model->removeElement(gp, nullptr, true);
    EXPECT_EQ(listedGeodetics(), modelGeodetics());
    EXPECT_EQ(listedGeodetics().size(), 1);
}

// The table repaints a feature changed elsewhere without taking that for the
// user's edit; the user's own edit is announced once.
TEST_F(ImportDockProject, AFeatureRenamedInTheTableIsAnnouncedOnce)
{
    openWithDock();
    QSignalSpy changed(model, &MVCModelBase::elementChangedSignal);
    const auto features = dock->featureTableModel->getElementList();
    ASSERT_FALSE(features.isEmpty());
    features.first()->setName(QStringLiteral("Moved"));
    model->addElement(features.first(), false);
    EXPECT_EQ(changed.count(), 1) << "a change from the model is not announced back";

    QAbstractItemModel *shown = dock->tv_features->model();
    ASSERT_TRUE(shown->setData(shown->index(0, 0), QStringLiteral("Renamed"), Qt::EditRole));
    EXPECT_EQ(changed.count(), 2);
}

// Showing the dock again refreshes the tables in one batch; the order the
// user chose stays.
TEST_F(ImportDockProject, TheUsersSortOrderSurvivesARefresh)
{
    openWithDock();
    dock->tv_features->sortByColumn(0, Qt::DescendingOrder);
    const QStringList before = shownNames(dock->tv_features);
    ASSERT_EQ(before, (QStringList{"T6", "S5", "Q8", "P7"}));
    model->updateView(dock, {});
    EXPECT_EQ(shownNames(dock->tv_features), before);
    dock->tv_features->sortByColumn(0, Qt::AscendingOrder);
    model->updateElements({});
    EXPECT_EQ(shownNames(dock->tv_features), (QStringList{"P7", "Q8", "S5", "T6"}));
}

// The dock's own minimum, with every option panel of every scan type shown,
// leaves room on a small screen.
TEST_F(ImportDockProject, TheDocksMinimumIsModest)
{
    window->show();
    openWithDock();
    for (QWidget *panel :
         {dock->w_unordered, dock->w_ordered, dock->w_riegl, dock->w_zf, dock->w_las})
        panel->setVisible(true);
    settleLayouts();
    const QSize least = dock->minimumSizeHint();
    EXPECT_LT(least.height(), 400);
    EXPECT_LT(least.width(), 600);
}

// A main window that fits the screen keeps its size when the dock opens,
// on any of its pages.
struct WindowCase
{
    const char *name;
    int page;
    bool screenSized;
};

class ImportDockWindow : public ImportDockProject, public ::testing::WithParamInterface<WindowCase>
{
};

TEST_P(ImportDockWindow, KeepsItsSizeWhenTheDockOpens)
{
    open();
    QSize size(1280, 1024);
    if (GetParam().screenSized)
        size = QGuiApplication::primaryScreen()->availableGeometry().size();
    window->resize(size);
    window->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(window->size(), size);

    for (QWidget *panel :
         {dock->w_unordered, dock->w_ordered, dock->w_riegl, dock->w_zf, dock->w_las})
        panel->setVisible(true);
    dock->setVisible(true);
    model->updateView(dock, {});
    dock->onViewChange(GetParam().page);
    settleLayouts();
    ASSERT_GE(dock->height(), dock->minimumSizeHint().height()) << "the layouts have settled";
    EXPECT_EQ(window->size(), size);
    EXPECT_LE(window->minimumSizeHint().height(), size.height());
}

INSTANTIATE_TEST_SUITE_P(Pages, ImportDockWindow,
                         ::testing::Values(WindowCase{"scans", 0, false},
                                           WindowCase{"registration", 2, false},
                                           WindowCase{"scansOnTheScreen", 0, true},
                                           WindowCase{"registrationOnTheScreen", 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
