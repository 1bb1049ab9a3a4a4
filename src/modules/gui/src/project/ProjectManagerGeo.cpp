// The project in space: geodetic control points from coordinate files, the
// 3D grid fitted around the project, and the shift that moves far-off
// coordinates towards the origin for the views that need small numbers.

#include "project/ProjectManager.h"

#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGrid.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/cputimer.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpSeq.h"
#include "mvc/MVCBase.h"
#include "mvc/StandInViews.h"
#include "widgets/CoordFileImportDialog.h"
#include "widgets/StandardMessages.h"

#include <QDebug>

#include <cmath>

namespace {

constexpr double kGridMargin = 20.0;
// Cells along one side of the grid: a grid 1000 wide gets a step of 1000 / 20 = 50.
constexpr double kGridSteps = 20.0;
constexpr double kGridBelowBox = 15.0;
constexpr double kMillimetre = 0.001;
// Counted on a centre coordinate in whole millimetres; a coordinate with more digits than this
// makes the project far-off.
constexpr int kShiftDigits = 6;
constexpr double kKilometreInMm = 1e6;

} // namespace

// Reads the file into parallel lists, hangs one point element per position under the registration,
// then refits the grid and the 3D view. Returns 0 without a registration, and also after message
// 346 when the file gave no positions.
int ProjectManager::importGeodeticPoints(QString path)
{
    QList<cv::Mat_<double>> positions;
    QList<cv::Mat_<double>> normals;
    QStringList names;
    CoordFileImportDialog::importCoordFile(path, positions, names, normals, 100000000);
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    if (!registration)
        return 0;
    for (int i = 0; i < positions.size(); ++i) {
        auto point = std::dynamic_pointer_cast<ElementGeodeticPoint>(
            ElementFactory::getInstance()->createElement(ElementType::GeodeticPoint));
        if (!point)
            continue;
        // The clone gives the point its own matrix data; a plain cv::Mat copy would share the
        // buffer with the list entry.
        point->setPosition(cv::Mat(positions[i]).clone());
        // The name list may be shorter than the positions; points beyond its end get an empty
        // name.
        point->setName(i < names.size() ? names[i] : QString());
        registration->addChild(point);
    }
    model()->addElement(registration, true);
    if (positions.isEmpty()) {
        StandardMessages::getInstance()->showMessage(346, nullptr);
        return 0;
    }
    // Must follow addElement, since the grid is fitted to what the model holds; the view is fitted
    // last, around the new grid.
    adjustGrid();
    if (MVCViewBase *viewer = getSingletonView(WType3dView))
        viewer->showAll();
    return positions.size();
}

// Takes positions from the first source that has elements: geodetic points, then scans, then the
// scan index. Reuses the model's first grid, or creates one when there is none.
void ProjectManager::adjustGrid()
{
    TicTocHelper timing(QStringLiteral("ProjectManager::adjustGrid"));
    if (!model())
        return;
    QList<cv::Mat> positions;
    const QList<std::shared_ptr<Element>> points =
        model()->getElementsOfType(ElementType::GeodeticPoint);
    const QList<std::shared_ptr<Element>> scans = model()->getElementsOfType(ElementType::Scan);
    if (!points.isEmpty()) {
        qDebug() << "Update 3DGrid - by Geodetics: " << points.size();
        for (const auto &e : points)
            if (auto point = std::dynamic_pointer_cast<ElementFeature>(e))
                positions << point->getPosition();
    } else if (!scans.isEmpty()) {
        qDebug() << "Update 3DGrid - by Scan Poses: " << scans.size();
        for (const auto &e : scans)
            if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                if (!(scan->getRegStatus() & REGSTATUS_DISABLED) && !scan->getMotion().empty())
                    positions << scan->getMotion();
    } else if (const std::shared_ptr<vyx::VYXx> index = getVYXx()) {
        positions = index->getScanMotions(index->getProjectMotion());
    }

    std::shared_ptr<ElementGrid> grid;
    const QList<std::shared_ptr<Element>> grids = model()->getElementsOfType(ElementType::Grid);
    if (!grids.isEmpty())
        grid = std::dynamic_pointer_cast<ElementGrid>(grids.first());
    if (!grid)
        grid = std::dynamic_pointer_cast<ElementGrid>(
            ElementFactory::getInstance()->createElement(ElementType::Grid));
    if (!grid)
        return;

    const cv::Mat box = cv::boundingBoxCorners(positions, kGridMargin);
    if (box.empty()) {
        // Without a box only the origin is reset; the grid's rectangle and step stay as they are.
        grid->setOrigin(cv::createHomPoint(0, 0, 0, 1));
    } else {
        double lo[3], hi[3];
        for (int r = 0; r < 3; ++r) {
            cv::minMaxLoc(box.row(r), &lo[r], &hi[r]);
        }
        const double dx = hi[0] - lo[0];
        const double dy = hi[1] - lo[1];
        // The side is the smallest power of ten that covers the longer horizontal extent, and at
        // least 10. For dx 130 and dy 60 the logarithms round up to 3 and 2, giving size 1000 and
        // step 50.
        const double e =
            std::max(1.0, std::max(std::ceil(std::log10(dy)), std::ceil(std::log10(dx))));
        const double size = std::pow(10.0, e);
        const double step = size / kGridSteps;
        cv::Mat center = cv::boxCenter(box).clone();
        // Snaps the centre to a multiple of the step, so that grid lines fall on round
        // coordinates: with step 50, 137 becomes 150.
        center.at<double>(0) = std::floor(center.at<double>(0) / step + 0.5) * step;
        center.at<double>(1) = std::floor(center.at<double>(1) / step + 0.5) * step;
        // The height is measured up from the box's lowest corner and rounded to a whole unit: -20
        // gives floor(-4.5) = -5.
        center.at<double>(2) = std::floor(lo[2] + kGridBelowBox + 0.5);
        grid->setRect(QRectF(-size / 2, -size / 2, size, size));
        grid->setStep(step);
        grid->setOrigin(center);
        qDebug() << "Grid dx/dy: " << dx << "/" << dy;
    }
    model()->addElement(grid, false);
}

cv::Mat_<double> ProjectManager::getGeoRefShift(int kind)
{
    cv::Mat_<double> shift = cv::Mat_<double>::eye(4, 4);
    const std::shared_ptr<vyx::VYXx> index = getVYXx();
    if (kind == ElementType::Scan && model() && index) {
        const cv::Mat box = index->getProjectBoundingBox(-1, false);
        if (box.rows >= 3 && box.cols >= 2 && box.type() == CV_64F) {
            qint64 mm[3];
            bool far = false;
            for (int a = 0; a < 3; ++a) {
                // The box holds one axis per row, its two bounds in the columns.
                const double centre = (box.at<double>(a, 0) + box.at<double>(a, 1)) * 0.5;
                mm[a] = qint64(std::floor(centre / kMillimetre + 0.5));
                far = far || cv::digits(mm[a]) > kShiftDigits;
            }
            // One far axis is enough to shift, but each axis is rounded to its own nearest
            // kilometre: a centre at 4321987.4 gives 4322000, while one at 300 gives 0 and stays
            // put.
            if (far)
                for (int a = 0; a < 3; ++a)
                    shift(a, 3) = std::floor(double(mm[a]) / kKilometreInMm + 0.5) *
                                  kKilometreInMm * kMillimetre;
        }
    } else {
        qDebug() << "ProjectManager::getGeoRefShift"
                 << " Not supported yet";
    }
    // The matrix so far moves the origin out to the project; its inverse brings the project back,
    // so 4322000 becomes -4322000. An untouched identity stays the identity.
    return cv::Mat_<double>(cv::invertMotion(shift));
}
