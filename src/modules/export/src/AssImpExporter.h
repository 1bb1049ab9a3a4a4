#pragma once

// Builds one in-memory scene from project content and writes it as one 3D
// file; the output suffix chooses the format (stl, obj, ply, x, 3ds, stp,
// anything else Collada). The project is Z-up, the written scene Y-up: the
// root node maps a project point (x, y, z) to (x, z, -y). Reals are doubles
// throughout, so map coordinates reach the text formats unrounded.
//
// One exporter serves one file: construct, optionally setTransform, one
// write operation, saveExportFile.

#include <QString>

#include <opencv2/core.hpp>

#include <memory>
#include <string>

struct aiScene;
class ElementMerger;
class ElementPhotoMatch;
class Element;
class Mesh;
class ZybFileHandler;

class AssImpExporter
{
public:
    // Blanks of the file name become "_"; the folder stays as given.
    explicit AssImpExporter(QString path);
    virtual ~AssImpExporter();
    AssImpExporter(const AssImpExporter &) = delete;
    AssImpExporter &operator=(const AssImpExporter &) = delete;

    virtual cv::Mat getTransform();
    virtual void setTransform(cv::Mat transform);

    QString getOutputPath() const { return outputPath; }
    // Writes into a fresh folder beside the output and renames the files
    // into place, so an existing file survives a failed write. False for a
    // scene without meshes (nothing is written) and when writing failed.
    bool saveExportFile();

    bool addDefaultMaterial();
    // Material "Image_<index>_Material" at position index of the material
    // array the caller has created.
    bool addTextureMaterial(int index, QString texturePath);

    // Sections and distances of the project's standard layouts; false when
    // the project file cannot be read.
    bool writeAnnotations(QString ktpPath);
    // The element's output image as a textured rectangle; false without an
    // existing image or a section parent.
    bool writeMerger(std::shared_ptr<ElementMerger> merger);
    bool writePhotoMatch(std::shared_ptr<ElementPhotoMatch> photoMatch);
    // One scene mesh per mesh part under a child node carrying the part's
    // motion. With a layout every part is textured with its layout tile
    // (path relative to the output); without, vertices are coloured by
    // height. False for a layout whose tile width is not positive.
    bool writeTriMesh(std::string name, std::shared_ptr<Mesh> mesh,
                      std::shared_ptr<ZybFileHandler> layout);

    // The format id Assimp knows for the output path's suffix.
    static QString formatId(const QString &path);

    // A 3DS file holds 32-bit floats: its scene is written in the project's
    // Z-up axes without node transformations, relative to this offset (whole
    // kilometres of x and y; zero while every coordinate stays within 10 km
    // of the origin). Set by saveExportFile.
    cv::Vec3d getThreeDsOffset() const { return threeDsOffset; }

private:
    void flattenForThreeDs();
    bool writeImageRectangle(const Element &element, const QString &image, int forceProjection,
                             const QList<cv::Mat> &corners, const char *rootName);

    cv::Mat transform;
    cv::Vec3d threeDsOffset{0, 0, 0};
    QString outputPath;
    aiScene *scene;
};
