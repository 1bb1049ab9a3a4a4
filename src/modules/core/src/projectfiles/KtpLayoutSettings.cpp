/*
 * Builds the section element for a standard-view layout in memory. The scan motions are boxed
 * twice: first as given, to choose the depth offset of the view matrix, then in view coordinates
 * with the margin added. The face centres of the second box go back through the inverse view
 * matrix and become the section's handles.
 */
#include "projectfiles/KtpFileHandler.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>

namespace {

struct Box
{
    double lo[3];
    double hi[3];
};

// Box around the translations of the non-empty motions; the single point at
// the origin when there is none.
Box translationBox(const QList<cv::Mat_<double>> &motions, double margin)
{
    Box box{{0, 0, 0}, {0, 0, 0}};
    // The first usable motion replaces the origin instead of extending it; otherwise scans at x 10
    // to 20 would give a box from 0 to 20.
    bool any = false;
    for (const cv::Mat_<double> &m : motions) {
        if (m.rows != 4 || m.cols != 4)
            continue;
        for (int i = 0; i < 3; ++i) {
            const double t = m(i, 3);
            box.lo[i] = any ? std::min(box.lo[i], t) : t;
            box.hi[i] = any ? std::max(box.hi[i], t) : t;
        }
        any = true;
    }
    // The margin also applies when no motion was usable: a margin of 5 then gives a box from -5 to
    // 5 on each axis.
    for (int i = 0; i < 3; ++i) {
        box.lo[i] -= margin;
        box.hi[i] += margin;
    }
    return box;
}

} // namespace

std::shared_ptr<ElementBaseSection>
KtpFileHandler::getLayoutSettings(QStringList inputFiles, QString ktpPath, QList<qint64> usedScans,
                                  QList<cv::Mat_<double>> motions, QStringList scanNames,
                                  QString zybPath, int view, double margin)
{
    Q_UNUSED(ktpPath)
    Q_UNUSED(scanNames)
    if (inputFiles.isEmpty()) {
        qDebug() << "getLayoutSettings: No Input Files";
        return std::shared_ptr<ElementBaseSection>();
    }
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    if (!section)
        return section;
    section->setProjection(view == 1 ? 16 : 1);
    section->setInputFiles(inputFiles);
    section->setOutputFile(zybPath);
    section->setName(QFileInfo(zybPath).completeBaseName());
    auto config = ConfigFileHandler::getInstance();
    section->setMixRefl(config->getDouble(QStringLiteral("IntensityMixing"), 0.0));
    section->setMixColor(config->getDouble(QStringLiteral("ColorMixing"), 0.0));
    section->setUsedScans(usedScans);
    section->setProjectionMatrix(ktdefs::getProjectionMotion(view == 1 ? 16 : 1));

    const Box around = translationBox(motions, 0);
    double centre[3];
    for (int i = 0; i < 3; ++i)
        centre[i] = (around.lo[i] + around.hi[i]) / 2;

    // The centre of the scan positions lands at view depth 0.
    cv::Mat_<double> T = ktdefs::getProjectionMotion(view);
    if (view == 1)
        T(2, 3) = -centre[2];
    else if (view == 16)
        T(2, 3) = centre[1];
    else if (view == 4)
        T(2, 3) = centre[0];
    section->setProjectM(T.clone());
    section->setViewProjection(view);
    section->setViewMatrix(T.clone());

    QList<cv::Mat_<double>> inView;
    // Motions that are not 4x4 stay as empty entries, since multiplying them by T would throw;
    // translationBox skips them.
    for (const cv::Mat_<double> &m : qAsConst(motions)) {
        if (m.rows != 4 || m.cols != 4)
            inView.append(cv::Mat_<double>());
        else
            inView.append(T * m);
    }
    const Box box = translationBox(inView, margin);
    double mid[3];
    for (int i = 0; i < 3; ++i)
        mid[i] = (box.lo[i] + box.hi[i]) / 2;
    const cv::Mat_<double> inverse = cv::invertMotion(T);
    // Starts at the box centre, moves one coordinate onto the face and then leaves view
    // coordinates through the inverse.
    auto face = [&](int axis, bool upper) {
        cv::Mat_<double> p = (cv::Mat_<double>(4, 1) << mid[0], mid[1], mid[2], 1.0);
        p(axis) = upper ? box.hi[axis] : box.lo[axis];
        return cv::Mat(inverse * p);
    };
    // Handles 2 to 7 hold the upper and lower faces of x, y and z in that order, so axis 1 writes
    // 4 (upper) and 5 (lower).
    for (int axis = 0; axis < 3; ++axis) {
        section->setHandle(2 + 2 * axis, face(axis, true));
        section->setHandle(3 + 2 * axis, face(axis, false));
    }
    return section;
}
