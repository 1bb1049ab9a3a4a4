#pragma once

// Volume between two triangle meshes from vertical triangle prisms standing
// on a whole-metre reference height (KOBH): the base mesh (the measured
// surface, surface "10") minus the reference mesh (the floor, surface "20").
// Writes the one-page protocol into the open report and the fixed-column
// data file of 00, 57, 59, 58 (triangles), 45 (points) and 99 records.

#include "PDFWriter.h"

#include <QList>
#include <QString>

#include <opencv2/core.hpp>

#include <memory>

class ElementMesh;
class Mesh;
class QIODevice;

class REP22013Writer : public PDFWriter
{
    Q_OBJECT

public:
    REP22013Writer();
    ~REP22013Writer() override;

    // Base volume minus reference volume above KOBH; sets KOBH. 0 when either
    // element holds no triangle part.
    double computeVolume(std::shared_ptr<ElementMesh> base, std::shared_ptr<ElementMesh> reference);
    // Keeps the meshes, KOBH and the point list and draws the protocol page.
    // False when the base element has no section parent to take the tile
    // resolution from.
    bool writeREB(std::shared_ptr<ElementMesh> base, std::shared_ptr<ElementMesh> reference,
                  bool withDataFile);
    void writeNewPdf();
    // The data file, written beside path and renamed over it when complete.
    // False (and no file) on a stop request, too many points or triangles, a
    // value wider than its columns, a vertex without a finite coordinate, a
    // base element without section parent or a file that cannot be written.
    bool writeREB2txtFile(QString path, std::shared_ptr<ElementMesh> base,
                          std::shared_ptr<ElementMesh> reference);
    // Appends one 58 record per triangle; false on a stop or a field that
    // does not fit.
    bool writeMesh2txtFile(const QString &recordType, const QString &surfaceId,
                           std::shared_ptr<ElementMesh> mesh, const QList<cv::Mat_<double>> &points,
                           QIODevice &out);
    // Appends the 45 records, two points to a line; false on a stop or a
    // coordinate that does not fit.
    bool writeCoords2txtFile(const QList<cv::Mat_<double>> &points, QIODevice &out);

    double getKOBH() const { return kobh; }
    // Why the last writeREB2txtFile wrote no file, in words for the user.
    QString getDataFileProblem() const { return dataFileProblem; }

    static double computeMeshVolume(const Mesh &mesh, double kobh);
    static double prismVolume(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                              const cv::Mat_<double> &c, double kobh);
    static double triangleArea2d(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                                 const cv::Mat_<double> &c);
    // floor of the lower of the two meshes' lowest vertices.
    static double referenceHeight(const Mesh &base, const Mesh &reference);
    // Distinct vertices of the base mesh followed by those of the reference.
    static QList<cv::Mat_<double>> pointsOf(const Mesh &base, const Mesh &reference);

    // Limits of the data file's number fields.
    static constexpr int kMaxPoints = 9999999;
    static constexpr int kMaxTriangles = 9999;

private:
    double kobh = 0;
    std::shared_ptr<ElementMesh> baseMesh;
    std::shared_ptr<ElementMesh> refMesh;
    QList<cv::Mat_<double>> pointList;
    // Distinct vertices of the base mesh alone: the first entries of pointList.
    int baseVertexCount = 0;
    QString dataFileProblem;
};
