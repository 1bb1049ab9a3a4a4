#pragma once

#include <QString>
#include <Qt3DCore/QEntity>
#include <opencv2/core.hpp>

#include <memory>

class ElementGrid;

// The project grid in 3D: grey lines over the grid rectangle in the XY
// plane, the axes gizmo labelled with the origin's coordinates and, when a
// picture is configured, the sky dome.
class Qt3DGridEntity : public Qt3DCore::QEntity
{
    Q_OBJECT

public:
    // Lines per direction at most: a tiny step is widened to this many lines
    // over the rectangle, as each line is an entity of its own.
    static constexpr int kMaxLines = 1001;

    explicit Qt3DGridEntity(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DGridEntity() override;

    // context: a node of the scene whose shared meshes and materials the
    // grid takes (the grid is filled before it enters the scene). A step of
    // 0 or less, or one that is not a number, draws no lines.
    void setGrid(std::shared_ptr<ElementGrid> grid, const Qt3DCore::QNode *context = nullptr);

    // The axes, one unit long, labelled with the origin's x, y and z
    // truncated to integers; an empty origin gives no labels.
    static Qt3DCore::QEntity *createCoordSystem(const cv::Mat &origin,
                                                const Qt3DCore::QNode *context = nullptr);
    // Null when the file is missing or not an image.
    static Qt3DCore::QEntity *createSkyDome(const QString &path, const cv::Mat_<double> &position,
                                            const Qt3DCore::QNode *context = nullptr);

public slots:
    void onEnableChange(bool enabled);
};
