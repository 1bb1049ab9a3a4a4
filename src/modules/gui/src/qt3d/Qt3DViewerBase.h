#pragma once

#include <QWidget>

#include <memory>

class Qt3DAdvancedWindow;
namespace Qt3DCore {
class QEntity;
}
namespace Qt3DRender {
class QCamera;
}
namespace Qt3DExtrasKT {
class Qt3DObjectBuffer;
}

// Base of every 3D view: a widget holding one 3D window with its scene root,
// background, default camera, directional light and the scene's object buffer.
class Qt3DViewerBase : public QWidget
{
    Q_OBJECT

public:
    enum HOMEVIEWS
    {
        HOME_REFRESH = 0,
        HOME_ALL = 1,
        HOME_TOP = 2,
        HOME_FRONT = 3
    };

    explicit Qt3DViewerBase(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Qt3DViewerBase() override;

    Qt3DRender::QCamera *getCamera() const;
    Qt3DAdvancedWindow *getWindow() const { return window; }
    Qt3DCore::QEntity *getRootEntity() const { return rootEntity; }
    Qt3DCore::QEntity *getLightEntity() const { return lightEntity; }
    // The shared meshes, materials and states of this view's scene.
    std::shared_ptr<Qt3DExtrasKT::Qt3DObjectBuffer> getObjectBuffer() const { return objectBuffer; }
    void setupLight();

    virtual void resetCamera();

protected:
    Qt3DCore::QEntity *rootEntity = nullptr;
    Qt3DAdvancedWindow *window = nullptr;
    Qt3DCore::QEntity *controller = nullptr;
    Qt3DCore::QEntity *lightEntity = nullptr;

private:
    void applyBackgroundAndCamera();

    std::shared_ptr<Qt3DExtrasKT::Qt3DObjectBuffer> objectBuffer;
};
