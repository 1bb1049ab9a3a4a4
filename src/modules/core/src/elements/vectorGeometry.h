#pragma once

// Operations on pairs of vector lines and on the output file of a drawing,
// used by the vectorizer, the 2D views and the drawing import.

#include <QLineF>

#include <opencv2/core.hpp>

#include <memory>

class ElementVecLine;
class ElementVectorizerGroup;
class ElementBaseSection;

// 1x6 squared planar distances between end points: (a start, a end),
// (a start, b start), (a start, b end), (a end, b start), (a end, b end),
// (b start, b end).
cv::Mat endPointDistances(std::shared_ptr<ElementVecLine> a, std::shared_ptr<ElementVecLine> b);
// The line spanning both: a or b itself when its own ends are farthest apart,
// else a new line with two new planar points (z = 0).
std::shared_ptr<ElementVecLine> mergeVecLines(std::shared_ptr<ElementVecLine> a,
                                              std::shared_ptr<ElementVecLine> b);
// Angle from a to b folded into (-90, 90] degrees (directions do not count);
// true when it lies within [minAngle, maxAngle]. absAngle gets its magnitude.
bool lineAngleInRange(QLineF a, QLineF b, double minAngle, double maxAngle,
                      double *absAngle = nullptr);
// Names the drawing's output file "Vectorize_<layout base name>" in the folder
// of its current output file, numbered on until the name is free.
void setVectorizeOutputFile(std::shared_ptr<ElementVectorizerGroup> group,
                            std::shared_ptr<ElementBaseSection> section);
