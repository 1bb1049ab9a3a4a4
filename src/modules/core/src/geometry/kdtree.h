#pragma once

// Nearest-neighbour search over a fixed point set, the rows of a CV_64F
// matrix. The tree splits at the median of the coordinate of largest variance
// and keeps one point per leaf; a built tree may be searched from any number
// of threads at once.

#include <QtGlobal>

#include <opencv2/core.hpp>

#include <vector>

class CKDTree
{
public:
    struct Node
    {
        bool enabled = true;
        // Inner node: the split coordinate. Leaf: ~row of its point (negative).
        qint32 dim = -1;
        qint32 left = -1;
        qint32 right = -1;
        double split = 0.0;
        // Range of the node's points along dim.
        double lower = 0.0;
        double upper = 0.0;
    };

    CKDTree();

    // Copies the points; maxDims < 0 splits on all columns, otherwise on the
    // first min(columns, maxDims). An empty matrix or one of another type than
    // CV_64F raises cv::Exception and builds nothing.
    void buildTree(const cv::Mat &points, int maxDims = -1);
    // The k nearest points to query (searchDim coordinates, in the frame of the
    // built points), nearest first: row numbers and Euclidean distances. Slots
    // beyond the points found keep -1 and the largest double. Returns the count
    // found, min(k, N); -1 when the tree has fewer columns than searchDim, 0
    // for a tree never built or k < 1. Either output may be null.
    int knnSearch(const double *query, int k, int *indices, double *distances) const;
    void setSearchDim(int dim) { searchDim = dim; }
    int getSearchDim() const { return searchDim; }
    int getDepth() const { return depth; }
    int nodeCount() const { return int(nodes.size()); }
    const std::vector<Node> &getNodes() const { return nodes; }

    // Partial three-way quickselect of items[l..r] by column[item]: afterwards
    // items[k] holds the k-th value, smaller ones before it, larger ones after
    // it, items[l] the smallest and items[r] the largest. Returns column[items[k]].
    static double qselect3way(int *items, int l, int r, const double *column, int k, int depth);

private:
    std::vector<Node> nodes;
    cv::Mat_<double> origin;
    cv::Mat_<double> points;
    int searchDim;
    int depth;
};
