#pragma once

#include <QList>
#include <QMap>

#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

class Patchlet;

// The patchlet graph while it is merged, held as indices instead of objects:
// node i is the i-th patchlet of the graph as it was handed in. A merge links
// the absorbed node to its keeper (union-find), appends its run of cells in
// O(1) and moves the smaller of the two link lists into the larger one, so a
// region of n cells costs about n log n however its merges are ordered.
//
// Wherever the merge has to pick one neighbour among several it decides by
// the nodes' indices, never by addresses or hash order: the same graph
// always merges the same way, whatever the run or the thread count.
class PatchletGraph
{
public:
    // The graph of a list of patchlets; links to patchlets outside the list
    // are ignored.
    explicit PatchletGraph(const QList<std::shared_ptr<Patchlet>> &patchlets);
    // The graph of a label grid without making a patchlet per cell: the
    // nodes are the cells with a label >= 0 from the last cell to the first,
    // each linked to the labelled cells above, below, left and right (not
    // across the seam), as CFilterExtractPlanes::buildInitGraph lists them.
    // The touching cells of equal labels are joined here already, into the
    // regions merge would make of them: band by band of cell rows on that
    // many workers, then across the bands' borders.
    explicit PatchletGraph(const cv::Mat_<int> &labels, int threads = 1);

    // Touching nodes of equal labels, then of neighbouring direction bins
    // (the smaller into the larger), until nothing merges.
    //
    // Equal labels make the connected regions of one label: each is kept by
    // its node of the lowest index and holds its nodes' cells in the order of
    // their indices. Then the regions: the list sorted by size, larger first
    // (equal sizes by index), walked backwards; a region goes into its
    // largest neighbour of a neighbouring bin (equal sizes: the first by
    // index); passes repeat until nothing merges.
    void merge(const QMap<int, QList<int>> &neighbourBins);

    // Writes the result back into the list it was made from: the survivors
    // in their final order, each with its cells, points and normals in merge
    // order and its links to the other survivors; absorbed patchlets keep
    // their contents but lose their links.
    void writeBack(QList<std::shared_ptr<Patchlet>> &patchlets) const;
    // The surviving patchlets of a graph made from a label grid, with the
    // grid's mean points and normals (left empty where those are empty),
    // made on the workers the graph was given.
    QList<std::shared_ptr<Patchlet>> toPatchlets(const cv::Mat_<cv::Vec3d> &meanPoints,
                                                 const cv::Mat_<cv::Vec3d> &meanNormals) const;

    int size() const { return int(order.size()); }

private:
    int find(int i) const;
    // The connected regions of equal labels, as merge describes them.
    void mergeEqualLabels();
    // The same for a grid graph, on workers that each join the cells of
    // their bands of rows, then across the bands' borders.
    void mergeEqualCells(const cv::Mat_<int> &labels, const std::vector<int> &nodeOf, int threads);
    // The distinct keepers that node p is linked to, p itself left out; the
    // list is compacted to them on the way.
    const std::vector<int> &resolve(int p) const;
    void absorb(int keeper, int absorbed);
    // Drops the nodes marked -1 from the order, keeping the others' order.
    void compact();
    void initNodes(int n);

    // What the graph was made from: a list of patchlets or a grid's cells.
    QList<std::shared_ptr<Patchlet>> source;
    std::vector<int> cellOf;
    int gridRows = 0;
    int gridCols = 0;

    std::vector<int> label;
    std::vector<int> cellCount;
    // Runs of cells: next node of the run, last node of a keeper's run.
    std::vector<int> next;
    std::vector<int> tail;
    // Union-find parents and link lists, compacted lazily while searching.
    mutable std::vector<int> parent;
    mutable std::vector<std::vector<int>> links;
    mutable std::vector<int> seen;
    mutable int epoch = 0;
    // The surviving nodes in list order.
    std::vector<int> order;
    // Touching nodes of equal labels are joined already.
    bool equalLabelsMerged = false;
    // Workers of the grid's joins and of toPatchlets.
    int threads = 1;
};
