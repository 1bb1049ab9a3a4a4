#pragma once

#include "mvc/MVCBase.h"
#include "widgets/QFullScreenAdapter.h"

#include <QGraphicsItem>
#include <QGraphicsView>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QTimer>

#include <memory>

class ElementScan;
class MVCAdjGraphView;
class QCursorLabel;
class QGraphicsTextItem;

// One cell of the connection matrix: its colour tells how many features
// the row's and the column's scan have in common.
class QGConItem : public QGraphicsItem
{
public:
    explicit QGConItem(MVCAdjGraphView *view);

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // Stores the key and moves the cell to its column and row.
    void setConnectionKey(uint key);
    uint getConnectionKey() const { return connectionKey; }

    // 0 none, 1 one common feature, 2 two, 3 three or more, 4 the diagonal.
    QList<QColor> colors;
    int colorIndex = 0;

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent *event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;

private:
    MVCAdjGraphView *view = nullptr;
    uint connectionKey = 0xffffffffu;
};

// The outline of one cluster's block along the diagonal.
class QGClusterItem : public QGraphicsItem
{
public:
    explicit QGClusterItem(QRectF r) : rect(r) {}

    QRectF boundingRect() const override { return rect; }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QRectF rect;
};

// How the registration's scans are connected: a symmetric matrix with one
// row and one column per scan, rows ordered by cluster and then scan name,
// cells coloured by the number of common features, clusters outlined along
// the diagonal. Pressing a cell asks for its two scans side by side. Colours
// are recomputed once a second for the scans that changed.
class MVCAdjGraphView : public QGraphicsView, public MVCViewBase, public QFullScreenAdapter
{
    Q_OBJECT

public:
    explicit MVCAdjGraphView(QWidget *parent = nullptr);
    ~MVCAdjGraphView() override;

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;

    // The scans of the key's row and column; empty when out of range.
    QPair<std::shared_ptr<ElementScan>, std::shared_ptr<ElementScan>> getScanPair(uint key);
    // The row of that scan object; -1 when it has none.
    int getScanIndex(std::shared_ptr<Element> scan);
    // Made at its first use, over the project's window when the view is in
    // a project that has one, else over the view.
    QCursorLabel *getCursorLabel();

    int matrixSize() const { return scanMap.size(); }
    QGConItem *cellAt(int row, int column) const;
    QList<std::shared_ptr<Element>> pendingScans() const { return pending; }
    QList<QGraphicsTextItem *> getLabelItems() const { return labelItems; }
    QList<QGClusterItem *> getClusterItems() const { return clusterItems; }

    static uint connectionKey(int row, int column) { return (uint(row) << 16) | uint(column); }

signals:
    void openScans(std::shared_ptr<ElementScan> rowScan, std::shared_ptr<ElementScan> columnScan);

public slots:
    void fitInView();
    void updateScanText();
    void updateCluster();
    void updateConnections();
    void insertScan(std::shared_ptr<ElementScan> scan);
    void removeScan(std::shared_ptr<ElementScan> scan);
    void insertRow(int a);
    void removeRow(int r);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Cluster name and scan name, compared as a pair: a cluster's rows stay
    // together whatever characters its name and its neighbours' names hold.
    using ScanKey = QPair<QString, QString>;
    static bool keyOf(const std::shared_ptr<Element> &scan, ScanKey &key);
    void addPending(const std::shared_ptr<Element> &scan);
    void moveCell(uint from, uint to, const char *pass);

    QMap<uint, QGConItem *> cellMap;
    QMap<ScanKey, std::shared_ptr<Element>> scanMap;
    QList<QGraphicsTextItem *> labelItems;
    QList<QGClusterItem *> clusterItems;
    // The main window may go before the view, and the label with it.
    QPointer<QCursorLabel> cursorLabel;
    QList<std::shared_ptr<Element>> pending;
    QTimer timer;
};
