#pragma once

#include <Qt3DCore/QEntity>

#include <memory>

class ElementScan;

// The entity of one scan: posed by the scan's motion; holds the position
// marker and, once loaded, the scan's super block.
class Qt3DScanEntity : public Qt3DCore::QEntity
{
    Q_OBJECT

public:
    explicit Qt3DScanEntity(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DScanEntity() override;

    virtual std::shared_ptr<ElementScan> getScan() const { return scan; }
    virtual void setScan(std::shared_ptr<ElementScan> value) { scan = value; }

private:
    std::shared_ptr<ElementScan> scan;
};

// The scanner position marker: a small sphere in the scan's registration colour.
class Qt3DPositionScanEntity : public Qt3DCore::QEntity
{
    Q_OBJECT

public:
    explicit Qt3DPositionScanEntity(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DPositionScanEntity() override;

    // context: a node of the scene whose shared materials the marker takes.
    void build(std::shared_ptr<ElementScan> scan, const Qt3DCore::QNode *context = nullptr);
    // The colour the marker of such a scan gets.
    static QColor markerColor(const ElementScan &scan);
};
