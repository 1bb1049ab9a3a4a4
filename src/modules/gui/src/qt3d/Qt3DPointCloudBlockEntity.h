#pragma once

#include <QByteArray>
#include <QVector3D>
#include <Qt3DCore/QEntity>

#include <memory>

namespace vyx {
class VYXx;
}

// One cubic block of a scan's level-of-detail octree. Its id's low 56 bits
// are the octree key: a level-L block has its low 3 (7 - L) bits clear and
// the three bits above them select its octant in the parent.
class Qt3DPointCloudBlockEntity : public Qt3DCore::QEntity
{
    Q_OBJECT

public:
    // Where the block's data stands, as the GUI thread sees it. A block that
    // is loading has a runner filling an array of its own: it is neither
    // scheduled again nor freed until the runner has reported.
    enum LoadState
    {
        Idle,
        Loading,
        Loaded
    };

    explicit Qt3DPointCloudBlockEntity(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DPointCloudBlockEntity() override;

    // Files child under this block or the right descendant; false when its
    // key lies outside this block or no parent of the level above exists.
    bool addChildLOD(Qt3DPointCloudBlockEntity *child);
    // Attaches a mesh once data is there, detaches and destroys it once the
    // data has been freed.
    void updateMesh();

    virtual bool hasMesh() const { return m_hasMesh; }
    virtual void setHasMesh(bool value) { m_hasMesh = value; }
    virtual std::shared_ptr<vyx::VYXx> getSource() const { return source; }
    virtual void setSource(std::shared_ptr<vyx::VYXx> value) { source = value; }
    virtual qint64 getID() const { return id; }
    virtual void setID(qint64 value) { id = value; }
    virtual qint64 getPointCount() const { return pointCount; }
    virtual void setPointCount(qint64 value) { pointCount = value; }
    virtual double getSize() const { return size; }
    virtual void setSize(double value) { size = value; }
    virtual int getLevel() const { return level; }
    virtual void setLevel(int value) { level = value; }
    virtual QVector3D getOrigin() const { return origin; }
    virtual void setOrigin(QVector3D value) { origin = value; }

    LoadState getLoadState() const { return loadState; }
    void setLoadState(LoadState value) { loadState = value; }

    // 19-byte vertex records; touched on the GUI thread only.
    QByteArray vertexData;

private:
    bool m_hasMesh = false;
    std::shared_ptr<vyx::VYXx> source;
    qint64 id = -1;
    qint64 pointCount = 0;
    double size = 0;
    int level = -1;
    QVector3D origin;
    LoadState loadState = Idle;
};
