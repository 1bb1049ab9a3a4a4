/*
 * Builds a scene in memory from project elements or meshes and has the Assimp library write it as
 * a 3D model file. A write method fills the scene with a root node, child nodes, meshes and
 * materials; saveExportFile then writes that scene, so it has to come second. The root turns the
 * project's Z-up axes to Y-up, and the child nodes' matrices place the meshes below it. The scene
 * belongs to the exporter and is shared by its methods. A transform from the caller must be set
 * before an image rectangle is written.
 */
#include "AssImpExporter.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementDist.h"
#include "elements/ElementMerger.h"
#include "elements/ElementPhotoMatch.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include <assimp/DefaultLogger.hpp>
#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

const char *const kXFile64 = "EXPORT_XFILE_64BIT";

// MAXLEN includes the closing zero byte, so at most MAXLEN - 1 bytes of text fit. The length is
// counted in UTF-8 bytes, not in characters: "ä" counts as 2.
aiString toAiString(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    // aiString refuses longer texts altogether; cut them instead.
    if (utf8.size() > int(MAXLEN) - 1)
        utf8.truncate(int(MAXLEN) - 1);
    aiString s;
    s.length = ai_uint32(utf8.size());
    memcpy(s.data, utf8.constData(), size_t(utf8.size()));
    s.data[utf8.size()] = '\0';
    return s;
}

// Each matrix row yields one scene coordinate, so the project point (1, 2, 3) lands at (1, 3, -2).
aiMatrix4x4 rootTransformation()
{
    // Project Z-up to scene Y-up: (x, y, z) is written at (x, z, -y).
    return aiMatrix4x4(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1);
}

// A matrix that is not 4x4, an empty one included, gives the identity, so the node then leaves its
// mesh where it is.
aiMatrix4x4 toAiMatrix(const cv::Mat &m)
{
    cv::Mat_<double> d = cv::Mat_<double>::eye(4, 4);
    if (m.rows == 4 && m.cols == 4)
        m.convertTo(d, CV_64F);
    return aiMatrix4x4(ai_real(d(0, 0)), ai_real(d(0, 1)), ai_real(d(0, 2)), ai_real(d(0, 3)),
                       ai_real(d(1, 0)), ai_real(d(1, 1)), ai_real(d(1, 2)), ai_real(d(1, 3)),
                       ai_real(d(2, 0)), ai_real(d(2, 1)), ai_real(d(2, 2)), ai_real(d(2, 3)),
                       ai_real(d(3, 0)), ai_real(d(3, 1)), ai_real(d(3, 2)), ai_real(d(3, 3)));
}

// Reshaping to one column lets row and column vectors through alike. The input needs at least
// three elements; a fourth, homogeneous one is dropped without dividing by it.
aiVector3D toAiVector(const cv::Mat &p)
{
    cv::Mat_<double> d;
    p.reshape(1, int(p.total())).convertTo(d, CV_64F);
    return aiVector3D(ai_real(d(0)), ai_real(d(1)), ai_real(d(2)));
}

// The fourth coordinate of 1 makes a 4x4 matrix apply its translation to the point; with 0 it
// would only turn it.
cv::Mat_<double> homPoint(double x, double y, double z)
{
    cv::Mat_<double> p(4, 1);
    p(0) = x;
    p(1) = y;
    p(2) = z;
    p(3) = 1.0;
    return p;
}

// The result has its own data, so callers may change it without touching m. An empty input stays
// empty, which is why callers check rows and cols afterwards.
cv::Mat_<double> asDouble(const cv::Mat &m)
{
    cv::Mat_<double> d;
    m.convertTo(d, CV_64F);
    return d;
}

// Reads the first three elements of c only, so a homogeneous point serves as well as a plain
// vector.
cv::Mat_<double> translation(const cv::Mat_<double> &c)
{
    cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
    T(0, 3) = c(0);
    T(1, 3) = c(1);
    T(2, 3) = c(2);
    return T;
}

// The child slots start as null and are filled by newChild. Nodes and arrays come from new and
// new[] because Assimp's destructors release them with delete and delete[].
aiNode *newRoot(const QString &name, unsigned children)
{
    auto *root = new aiNode();
    root->mName = toAiString(name);
    root->mTransformation = rootTransformation();
    root->mNumChildren = children;
    root->mChildren = children ? new aiNode *[children]() : nullptr;
    return root;
}

// The root takes ownership of the child through its slot. The index must be below the number of
// children given to newRoot, as it is not checked here, and mesh is a position in the scene's mesh
// array.
aiNode *newChild(aiNode *root, unsigned index, unsigned mesh)
{
    auto *child = new aiNode();
    child->mParent = root;
    child->mNumMeshes = 1;
    child->mMeshes = new unsigned[1]{mesh};
    root->mChildren[index] = child;
    return child;
}

// One face over n fresh vertices.
aiMesh *newPolygonMesh(const QList<cv::Mat> &corners, unsigned primitives)
{
    // An empty corner list still gives a mesh with one face of zero indices; writeAnnotations uses
    // that for a section without handles, so that its slot in the scene is not left null.
    auto *mesh = new aiMesh();
    const unsigned n = unsigned(corners.size());
    mesh->mPrimitiveTypes = primitives;
    mesh->mNumVertices = n;
    mesh->mVertices = new aiVector3D[n];
    for (unsigned i = 0; i < n; ++i)
        mesh->mVertices[i] = toAiVector(corners[int(i)]);
    mesh->mNumFaces = 1;
    mesh->mFaces = new aiFace[1];
    mesh->mFaces[0].mNumIndices = n;
    mesh->mFaces[0].mIndices = new unsigned[n];
    for (unsigned i = 0; i < n; ++i)
        mesh->mFaces[0].mIndices[i] = i;
    mesh->mMaterialIndex = 0;
    return mesh;
}

// Gives all vertices the same normal, which suits a flat polygon. An empty normal becomes (0, 0,
// 0). The mesh must have its vertex count set before the call, since that sizes the array.
void setNormals(aiMesh *mesh, const cv::Mat &normal)
{
    mesh->mNormals = new aiVector3D[mesh->mNumVertices];
    const aiVector3D n = normal.empty() ? aiVector3D(0, 0, 0) : toAiVector(normal);
    for (unsigned i = 0; i < mesh->mNumVertices; ++i)
        mesh->mNormals[i] = n;
}

void installLogger()
{
    // Assimp's logger is shared by the whole process and create() replaces the current one, so
    // only the first exporter installs it, even when several threads construct exporters at once.
    static std::once_flag once;
    std::call_once(once, [] {
        Assimp::DefaultLogger::create("", Assimp::Logger::VERBOSE, aiDefaultLogStream_STDOUT);
    });
}

// The library's ASCII STL has a blank line after every facet, and common
// viewers stop reading at the first one: the file is copied without them.
bool dropBlankLines(const QString &path)
{
    QFile in(path);
    QFile out(path + QStringLiteral(".lines"));
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    // The empty copy has to go as well: saveExportFile moves whatever lies in the work folder next
    // to the output.
    if (!in.peek(5).startsWith("solid"))
        return out.remove(); // binary STL: nothing to mend
    while (!in.atEnd()) {
        const QByteArray line = in.readLine();
        if (line.trimmed().isEmpty())
            continue;
        if (out.write(line) != line.size())
            return false;
    }
    in.close();
    // Buffered bytes may still fail to reach the disk here, and close() returns nothing, so the
    // flush is checked before the copy replaces the original.
    if (!out.flush())
        return false;
    out.close();
    return std::rename(QFile::encodeName(out.fileName()).constData(),
                       QFile::encodeName(path).constData()) == 0;
}

// Coordinates of this size keep about a millimetre in the 32-bit floats of
// a 3DS file; beyond it the scene is written relative to an offset.
const double kThreeDsPlain = 10000.0;

// Walks the tree depth first and notes for each mesh the product of the matrices from the starting
// node down to the node that uses it. A mesh used by several nodes gets the matrix of the first
// one met, as it has only one set of vertices to change. The nodes' own matrices end as identity,
// because their effect moves into the vertices.
void collectFlat(aiNode *node, const aiMatrix4x4 &parent, std::vector<bool> &done,
                 const aiScene &scene, std::vector<aiMatrix4x4> &trafoOfMesh)
{
    const aiMatrix4x4 own = parent * node->mTransformation;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        const unsigned m = node->mMeshes[i];
        if (m < scene.mNumMeshes && !done[m]) {
            done[m] = true;
            trafoOfMesh[m] = own;
        }
    }
    for (unsigned i = 0; i < node->mNumChildren; ++i)
        collectFlat(node->mChildren[i], own, done, scene, trafoOfMesh);
    node->mTransformation = aiMatrix4x4();
}

} // namespace

// Spaces are replaced in the file name only: "/my data/my model.obj" becomes "/my
// data/my_model.obj". Callers that look for the result must expect the changed name. The transform
// starts as identity and the scene without a root node, which saveExportFile refuses to write.
AssImpExporter::AssImpExporter(QString path)
    : transform(cv::Mat::eye(4, 4, CV_64F)), scene(new aiScene())
{
    const QFileInfo info(path);
    QString name = info.fileName();
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    outputPath = info.absolutePath() + QLatin1Char('/') + name;
    if (outputPath.contains(QLatin1Char('\\'))) {
        qDebug() << "";
        qDebug() << "AssImpExporter::AssImpExporter"
                 << "Warning: we have backslashes";
        qDebug() << "";
    }
    installLogger();
}

AssImpExporter::~AssImpExporter()
{
    // Deleting the scene also frees the nodes, meshes and materials hung into it, so none of them
    // may be owned elsewhere.
    delete scene;
}

cv::Mat AssImpExporter::getTransform()
{
    // Copies of a cv::Mat share their data, so writing into the returned matrix changes the
    // exporter's transform as well.
    return transform;
}

void AssImpExporter::setTransform(cv::Mat value)
{
    transform = value;
}

// The suffix decides the format regardless of case: "a.STL" gives "stl". Anything not in the list,
// such as "a.dae" or a name without a suffix, falls back to "collada".
QString AssImpExporter::formatId(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    for (const char *id : {"stl", "obj", "ply", "x", "3ds", "stp"})
        if (suffix == QLatin1String(id))
            return QString::fromLatin1(id);
    return QStringLiteral("collada");
}

bool AssImpExporter::saveExportFile()
{
    qDebug() << "Save: " << outputPath;
    // This also catches a write method that succeeded with nothing to show, such as
    // writeAnnotations for a project without sections and distances.
    if (!scene->mRootNode || scene->mNumMeshes == 0) {
        qWarning() << "AssImpExporter::saveExportFile"
                   << "nothing to write: the scene has no mesh" << outputPath;
        return false;
    }
    const QString id = formatId(outputPath);
    // For the X format Assimp multiplies the node matrices into the vertices before writing; the
    // other formats get the scene without post-processing.
    const unsigned flags = id == QLatin1String("x") ? aiProcess_PreTransformVertices : 0u;
    // This rewrites the scene in place: vertices and matrices are changed for good, so a later
    // export of the same scene starts from the flattened state.
    if (id == QLatin1String("3ds"))
        flattenForThreeDs();

    const QFileInfo target(outputPath);
    // Writers may add files beside the output (an OBJ's material library), so
    // the whole set is written into a folder of its own and moved over.
    QTemporaryDir work(target.absolutePath() + QStringLiteral("/.export-XXXXXX"));
    // The folder lies inside the target folder so that the renames below stay on one file system,
    // which std::rename needs. It deletes itself when work goes out of scope, taking partial
    // output with it on the early returns.
    if (!work.isValid()) {
        qWarning() << "AssImpExporter::saveExportFile"
                   << "cannot write into" << target.absolutePath();
        return false;
    }
    const QString tmpPath = work.filePath(target.fileName());
    Assimp::Exporter exporter;
    Assimp::ExportProperties properties;
    properties.SetPropertyInteger(kXFile64, 1);
    const aiReturn result = exporter.Export(scene, id.toStdString(), tmpPath.toUtf8().toStdString(),
                                            flags, &properties);
    if (result != aiReturn_SUCCESS || !QFileInfo::exists(tmpPath)) {
        qWarning() << "AssImp Error: " << exporter.GetErrorString();
        return false;
    }
    // The blank lines must go before the folder is listed, while the file still has its temporary
    // place; a failure here leaves an existing output file untouched.
    if (id == QLatin1String("stl") && !dropBlankLines(tmpPath)) {
        qWarning() << "AssImpExporter::saveExportFile"
                   << "cannot rewrite" << tmpPath;
        return false;
    }
    const QStringList written = QDir(work.path()).entryList(QDir::Files | QDir::Hidden);
    for (const QString &file : written) {
        const QString from = work.filePath(file);
        const QString to = target.absolutePath() + QLatin1Char('/') + file;
        // On POSIX systems std::rename replaces an existing file in one step, whereas
        // QFile::rename refuses when the target exists.
        if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) !=
            0) {
            qWarning() << "AssImpExporter::saveExportFile"
                       << "cannot move" << from << "to" << to;
            return false;
        }
    }
    return true;
}

void AssImpExporter::flattenForThreeDs()
{
    // The 3DS writer keeps each mesh's vertices in its node's frame and
    // stores the node's whole transformation beside them, which readers
    // take for the frame the vertices are already in: a mesh read back lay
    // in neither frame. So every vertex is written in the project's Z-up
    // axes (the format's own; readers turn it upright themselves) with no
    // transformation left, relative to whole kilometres of its map position
    // where 32-bit floats would round it.
    threeDsOffset = cv::Vec3d(0, 0, 0);
    if (!scene->mRootNode)
        return;
    std::vector<aiMatrix4x4> trafo(scene->mNumMeshes);
    std::vector<bool> done(scene->mNumMeshes, false);
    aiNode *root = scene->mRootNode;
    // The walk starts below the root with an identity parent, so the root's turn to Y-up is left
    // out and the vertices stay in Z-up axes.
    for (unsigned i = 0; i < root->mNumChildren; ++i)
        collectFlat(root->mChildren[i], aiMatrix4x4(), done, *scene, trafo);
    for (unsigned m = 0; m < root->mNumMeshes; ++m)
        if (root->mMeshes[m] < scene->mNumMeshes)
            done[root->mMeshes[m]] = true;
    root->mTransformation = aiMatrix4x4();

    double lo[2] = {0, 0}, hi[2] = {0, 0};
    bool any = false;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        aiMesh *mesh = scene->mMeshes[m];
        if (!mesh)
            continue;
        // Normals are directions: they take the 3x3 part without the translation. NormalizeSafe
        // restores length 1 after a scaling matrix and leaves a zero normal as it is.
        aiMatrix3x3 turn(trafo[m]);
        for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
            mesh->mVertices[i] = trafo[m] * mesh->mVertices[i];
            const double v[2] = {double(mesh->mVertices[i].x), double(mesh->mVertices[i].y)};
            for (int a = 0; a < 2; ++a) {
                // The first vertex sets both bounds. Starting from the zeros above would stretch
                // the range to the origin and spoil the offset of a scene far away from it.
                lo[a] = any ? std::min(lo[a], v[a]) : v[a];
                hi[a] = any ? std::max(hi[a], v[a]) : v[a];
            }
            any = true;
            if (mesh->mNormals)
                mesh->mNormals[i] = (turn * mesh->mNormals[i]).NormalizeSafe();
        }
    }
    if (!any)
        return;
    // The largest absolute x or y decides, so a scene reaching to -12000 is shifted just like one
    // reaching to 12000. Heights are not considered.
    const bool plain = std::max({std::abs(lo[0]), std::abs(hi[0]), std::abs(lo[1]),
                                 std::abs(hi[1])}) < kThreeDsPlain;
    // Rounding down keeps the shifted coordinates from being negative: a lowest x of 432150 gives
    // the offset 432000 and leaves 150, and a lowest x of -1500 gives -2000 and leaves 500. Both
    // axes are shifted even if only one is large.
    if (!plain)
        threeDsOffset = cv::Vec3d(1000.0 * std::floor(lo[0] / 1000.0),
                                  1000.0 * std::floor(lo[1] / 1000.0), 0.0);
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        aiMesh *mesh = scene->mMeshes[m];
        for (unsigned i = 0; mesh && i < mesh->mNumVertices; ++i) {
            // In the plain case the offset is zero and this changes nothing.
            mesh->mVertices[i].x -= ai_real(threeDsOffset[0]);
            mesh->mVertices[i].y -= ai_real(threeDsOffset[1]);
        }
    }
    if (!plain)
        qWarning().noquote() << "AssImpExporter::saveExportFile 3DS holds 32-bit floats:"
                             << outputPath << "is written relative to the map offset x"
                             << QString::number(threeDsOffset[0], 'f', 0) << "y"
                             << QString::number(threeDsOffset[1], 'f', 0)
                             << "(z 0); add it to place the scene on the map";
}

// Leaves the scene with exactly one material at index 0, the index that newPolygonMesh gives its
// meshes.
bool AssImpExporter::addDefaultMaterial()
{
    delete[] scene->mMaterials;
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial *[1];
    auto *m = new aiMaterial();
    const aiString name = toAiString(QStringLiteral("DefaultMaterial"));
    m->AddProperty(&name, AI_MATKEY_NAME);
    const int phong = aiShadingMode_Phong;
    m->AddProperty(&phong, 1, AI_MATKEY_SHADING_MODEL);
    const aiColor4D ambient(ai_real(0.2f), ai_real(0.2f), ai_real(0.2f), 1);
    const aiColor4D diffuse(ai_real(0.8f), ai_real(0.8f), ai_real(0.8f), 1);
    const aiColor4D specular(ai_real(0.5f), ai_real(0.5f), ai_real(0.5f), ai_real(0.5f));
    m->AddProperty(&ambient, 1, AI_MATKEY_COLOR_AMBIENT);
    m->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
    m->AddProperty(&specular, 1, AI_MATKEY_COLOR_SPECULAR);
    const float shininess = 5.0f;
    m->AddProperty(&shininess, 1, AI_MATKEY_SHININESS);
    scene->mMaterials[0] = m;
    return true;
}

bool AssImpExporter::addTextureMaterial(int index, QString texturePath)
{
    // The material array must already have a slot for the index; the method fills slots but does
    // not add any. On false the scene is unchanged.
    if (index < 0 || unsigned(index) >= scene->mNumMaterials || !scene->mMaterials)
        return false;
    auto *m = new aiMaterial();
    const aiString name = toAiString(QStringLiteral("Image_%1_Material").arg(index));
    m->AddProperty(&name, AI_MATKEY_NAME);
    const int phong = aiShadingMode_Phong;
    m->AddProperty(&phong, 1, AI_MATKEY_SHADING_MODEL);
    const int twoSided = 1;
    m->AddProperty(&twoSided, 1, AI_MATKEY_TWOSIDED);
    const aiColor4D diffuse(ai_real(0.8f), ai_real(0.8f), ai_real(0.8f), 1);
    const aiColor4D ambient(ai_real(0.2f), ai_real(0.2f), ai_real(0.2f), 1);
    const aiColor4D specular(ai_real(0.5f), ai_real(0.5f), ai_real(0.5f), ai_real(0.5f));
    m->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
    m->AddProperty(&ambient, 1, AI_MATKEY_COLOR_AMBIENT);
    m->AddProperty(&specular, 1, AI_MATKEY_COLOR_SPECULAR);
    const float shininess = 5.0f;
    m->AddProperty(&shininess, 1, AI_MATKEY_SHININESS);
    const aiString texture = toAiString(texturePath);
    m->AddProperty(&texture, AI_MATKEY_TEXTURE_DIFFUSE(0));
    // Clamping repeats the edge pixels outside the range 0 to 1 instead of starting the image
    // again at the opposite edge.
    const int clamp = aiTextureMapMode_Clamp;
    m->AddProperty(&clamp, 1, AI_MATKEY_MAPPINGMODE_U_DIFFUSE(0));
    m->AddProperty(&clamp, 1, AI_MATKEY_MAPPINGMODE_V_DIFFUSE(0));
    // The slot must hold null or a material from new. This is why callers allocate the array with
    // (), which sets the slots to null.
    delete scene->mMaterials[index];
    scene->mMaterials[index] = m;
    return true;
}

bool AssImpExporter::writeAnnotations(QString ktpPath)
{
    KtpFileHandler project;
    if (!project.readXMLFile(ktpPath))
        return false;
    QStringList names, paths;
    QList<bool> standard;
    project.getLayoutReferences(names, paths, standard, 0, true);
    qDebug() << names;
    qDebug() << paths;

    // The handler lives only inside this call; the copied list of shared pointers keeps the
    // elements alive after it is gone.
    auto loadElements = [](const QString &path, QList<std::shared_ptr<Element>> &out) {
        ZybFileHandler layout;
        if (!layout.readXMLFile(path))
            return false;
        layout.parseAnnoElements();
        out = layout.elements;
        return true;
    };
    QList<std::shared_ptr<Element>> elements;
    for (const QString &path : std::as_const(paths)) {
        QList<std::shared_ptr<Element>> list;
        // A layout that cannot be read is skipped, so one bad file does not stop the export of the
        // others. Only a project file that fails to read makes the method return false.
        if (!loadElements(path, list))
            continue;
        for (const std::shared_ptr<Element> &e : std::as_const(list))
            if (e && (e->getType() == ElementType::Section || e->getType() == ElementType::Dist))
                elements.append(e);
    }
    // Each element gets one mesh and one child node under the same number, so mesh k is shown by
    // child k of the root.
    const unsigned n = unsigned(elements.size());
    delete scene->mRootNode;
    scene->mRootNode = newRoot(QStringLiteral("MireveldExport"), n);
    scene->mNumMeshes = n;
    scene->mMeshes = n ? new aiMesh *[n]() : nullptr;
    addDefaultMaterial();
    for (unsigned k = 0; k < n; ++k) {
        const std::shared_ptr<Element> &e = elements[int(k)];
        aiMesh *mesh = nullptr;
        if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(e)) {
            const cv::Mat_<double> C = section->getBoxCenter();
            const cv::Mat h2 = section->getHandle(2), h3 = section->getHandle(3),
                          h4 = section->getHandle(4);
            if (C.empty() || h2.empty() || h3.empty() || h4.empty()) {
                qWarning() << "AssImpExporter::writeAnnotations"
                           << "section without box handles" << e->getName();
                mesh = newPolygonMesh({}, aiPrimitiveType_POLYGON);
            } else {
                // M leads from the box centre to handle 4. Taking it from and adding it to handles
                // 2 and 3 spans the rectangle: with the centre at (0, 0, 0) and handles 2, 3 and 4
                // at (5, 0, 0), (-5, 0, 0) and (0, 2, 0), the corners r0 to r3 are (-5, -2, 0),
                // (5, -2, 0), (5, 2, 0) and (-5, 2, 0).
                const cv::Mat_<double> M = asDouble(h4) - C;
                const cv::Mat r0 = asDouble(h3) - M, r1 = asDouble(h2) - M, r2 = asDouble(h2) + M,
                              r3 = asDouble(h3) + M;
                mesh = newPolygonMesh({r0, r1, r2, r3},
                                      aiPrimitiveType_POINT | aiPrimitiveType_LINE |
                                          aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON);
                setNormals(mesh, cv::triangleNormal(r1, r3, r0));
            }
            mesh->mName = toAiString(e->getName());
        } else if (auto dist = std::dynamic_pointer_cast<ElementDist>(e)) {
            // A distance becomes a face with two indices, a line, and gets no normals.
            mesh = newPolygonMesh({dist->getStartPoint(), dist->getEndPoint()},
                                  aiPrimitiveType_POINT | aiPrimitiveType_LINE);
        }
        scene->mMeshes[k] = mesh;
        newChild(scene->mRootNode, k, k);
    }
    return true;
}

bool AssImpExporter::writeMerger(std::shared_ptr<ElementMerger> merger)
{
    if (!merger)
        return false;
    QList<cv::Mat> outline = merger->getPointList();
    // The last point of the list is not used, so a list of three points is the shortest that
    // passes the check below.
    if (!outline.isEmpty())
        outline.removeLast();
    if (outline.size() < 2) {
        qWarning() << "AssImpExporter::writeMerger"
                   << "outline too short";
        return false;
    }
    const cv::Mat_<double> P = asDouble(merger->getProjectionMatrix());
    if (P.rows != 4 || P.cols != 4)
        return false;
    // The bounding box is taken in projection coordinates, where its sides run along the axes of
    // the projection, and its corners are then brought back with the inverse matrix.
    QList<cv::Mat> projected;
    for (const cv::Mat &p : std::as_const(outline))
        projected.append(cv::Mat(P * asDouble(p)));
    const cv::Mat_<double> box = asDouble(cv::boundingBoxCorners(projected, 0.0));
    const cv::Mat_<double> Pinv = asDouble(cv::invertMotion(P));
    // writeImageRectangle pairs the corners by position with fixed texture coordinates, so this
    // order decides how the image lies on the rectangle.
    const int order[4] = {0, 3, 2, 1};
    QList<cv::Mat> corners;
    for (int c : order)
        corners.append(cv::Mat(Pinv * box.col(c)));
    return writeImageRectangle(*merger, merger->getOutputFile(), merger->getForceProjection(),
                               corners, "MireveldMerger");
}

bool AssImpExporter::writePhotoMatch(std::shared_ptr<ElementPhotoMatch> photoMatch)
{
    if (!photoMatch)
        return false;
    const cv::Mat_<double> P = asDouble(photoMatch->getProjectionMatrix());
    if (P.rows != 4 || P.cols != 4)
        return false;
    const QRectF r = photoMatch->getBoundingRect();
    const cv::Mat_<double> Pinv = asDouble(cv::invertMotion(P));
    QList<cv::Mat> corners;
    // The corners go round the rectangle from its top left: x 2, y 1, width 4 and height 3 give
    // (2, 1), (6, 1), (6, 4) and (2, 4), in step with the texture coordinates (0, 0), (1, 0), (1,
    // 1) and (0, 1).
    for (const QPointF &p :
         {r.topLeft(), QPointF(r.x() + r.width(), r.y()),
          QPointF(r.x() + r.width(), r.y() + r.height()), QPointF(r.x(), r.y() + r.height())})
        corners.append(cv::Mat(Pinv * homPoint(p.x(), p.y(), 0.0001)));
    return writeImageRectangle(*photoMatch, photoMatch->getOutputFile(),
                               photoMatch->getForceProjection(), corners, "MireveldPhotoMatch");
}

// Replaces the scene by one textured rectangle. N becomes the matrix of the child node and V turns
// the project corners into mesh coordinates; forceProjection chooses the pair. Needs four
// homogeneous corners in order round the image, an image that exists and a parent that is a
// section; on false the scene has not been touched.
bool AssImpExporter::writeImageRectangle(const Element &element, const QString &image,
                                         int forceProjection, const QList<cv::Mat> &corners,
                                         const char *rootName)
{
    if (image.isEmpty() || !QFileInfo::exists(image))
        return false;
    if (!std::dynamic_pointer_cast<ElementBaseSection>(element.getParent()))
        return false;
    const cv::Mat_<double> P = asDouble(element.getProjectionMatrix());
    const cv::Mat_<double> Tx = asDouble(transform);
    const cv::Mat_<double> c0 = asDouble(corners[0]);
    // The frame B has its origin at the first corner and its axes from the caller's transform.
    const cv::Mat_<double> B = translation(c0) * Tx;
    cv::Mat_<double> N, V;
    switch (forceProjection) {
    case 1:
        qDebug() << " Force Planar";
        N = cv::Mat_<double>::eye(4, 4);
        // The node does nothing here, so the mesh itself holds projection coordinates.
        V = P.clone();
        break;
    case 2: {
        qDebug() << " Force Planar origin";
        N = cv::Mat_<double>::eye(4, 4);
        const cv::Mat_<double> pc0 = P * c0;
        // Projecting first and then shifting by the projected first corner puts that corner at (0,
        // 0, 0), with the others relative to it.
        V = translation(-pc0) * P;
        break;
    }
    case 3:
        qDebug() << "Force Projective planar";
        N = B;
        // Assigning a cv::Mat shares its data; without clone() the zeros below would be written
        // into P too. They remove the translation and keep the turning part.
        V = P.clone();
        V(0, 3) = 0;
        V(1, 3) = 0;
        V(2, 3) = 0;
        break;
    default:
        N = B;
        // V undoes N, so the rectangle keeps its project position while the mesh holds small
        // numbers. With an identity transform and a first corner at (10, 20, 5), a corner at (14,
        // 20, 5) is stored as (4, 0, 0).
        V = asDouble(cv::invertMotion(B));
        break;
    }
    delete scene->mRootNode;
    scene->mRootNode = newRoot(QString::fromLatin1(rootName), 1);
    aiNode *child = newChild(scene->mRootNode, 0, 0);
    child->mTransformation = toAiMatrix(N);
    QList<cv::Mat> r;
    for (const cv::Mat &c : corners)
        r.append(cv::Mat(V * asDouble(c)));
    aiMesh *mesh = newPolygonMesh(r, aiPrimitiveType_POINT | aiPrimitiveType_LINE |
                                         aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON);
    // The fixed seed 0 gives an element the same mesh name from run to run.
    mesh->mName = toAiString(QStringLiteral("Merger_%1").arg(qHash(element.getUuid(), 0)));
    setNormals(mesh, cv::triangleNormal(r[1], r[0], r[3]));
    // Two components mark the coordinates as u and v; the third value of each vector is not used.
    mesh->mNumUVComponents[0] = 2;
    mesh->mTextureCoords[0] = new aiVector3D[4]{aiVector3D(0, 0, 0), aiVector3D(1, 0, 0),
                                                aiVector3D(1, 1, 0), aiVector3D(0, 1, 0)};
    scene->mNumMeshes = 1;
    scene->mMeshes = new aiMesh *[1] { mesh };
    delete[] scene->mMaterials;
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial *[1]();
    // Only the file name is stored, without a folder, so the model refers to an image lying beside
    // it.
    addTextureMaterial(0, QFileInfo(image).fileName());
    return true;
}

// Writes one node and one mesh for each entry of mesh->triangles. With a layout each mesh gets a
// material with its tile image and texture coordinates; without one all meshes share the default
// material and the vertices are coloured by height.
bool AssImpExporter::writeTriMesh(std::string name, std::shared_ptr<Mesh> mesh,
                                  std::shared_ptr<ZybFileHandler> layout)
{
    if (!mesh)
        return false;
    const unsigned n = unsigned(mesh->triangles.size());
    const QString folder = QFileInfo(outputPath).absolutePath();
    double w = 0.0;
    double zMin = 0.0, zMax = 0.0;
    // The count goes to zero together with the array, so the scene stays consistent if the tile
    // width check below returns early.
    delete[] scene->mMaterials;
    scene->mMaterials = nullptr;
    scene->mNumMaterials = 0;
    if (layout) {
        layout->setActiveLayerType(ktdefs::TCL_LAYOUT);
        w = layout->getTileWidth();
        qDebug() << "Write Layout Texture-Material for mesh - " << w;
        // Written as a negation so that a NaN width is refused as well as zero and negative ones.
        if (!(w > 0.0)) {
            // Texture coordinates are positions divided by the tile width.
            qWarning() << "AssImpExporter::writeTriMesh"
                       << "the layout has no tile width" << w;
            return false;
        }
        scene->mNumMaterials = n;
        scene->mMaterials = n ? new aiMaterial *[n]() : nullptr;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        layout->getTileExtent(x0, y0, x1, y1);
        for (unsigned i = 0; i < n; ++i) {
            const int u = i < unsigned(mesh->tileX.size()) ? mesh->tileX[int(i)] : 0;
            const int v = i < unsigned(mesh->tileY.size()) ? mesh->tileY[int(i)] : 0;
            // Tile numbers may start anywhere, while the index is asked for relative to the first
            // tile: with x0 = 5, tile 7 is column 2.
            const QString path =
                layout->getTileFilePath(layout->getTileIndex(u - x0, v - y0), true);
            QString texture;
            if (!path.isEmpty()) {
                // The path is made relative to the output folder, so model and tiles can be moved
                // together.
                texture = QDir(folder).relativeFilePath(path);
                if (texture.contains(QLatin1Char('\\'))) {
                    qDebug() << "";
                    qDebug() << "AssImpExporter::writeTriMesh"
                             << "Warning: we have backslashes";
                    qDebug() << "";
                }
            } else {
                qDebug() << "No tile available: " << u << v;
            }
            // A missing tile still gets its material, with an empty texture path, because mesh i
            // refers to material i and a null slot would break the export.
            addTextureMaterial(int(i), texture);
        }
    } else {
        addDefaultMaterial();
        mesh->getZRange(&zMin, &zMax);
    }

    delete scene->mRootNode;
    scene->mRootNode = newRoot(QString::fromStdString(name), n);
    scene->mNumMeshes = n;
    scene->mMeshes = n ? new aiMesh *[n]() : nullptr;
    for (unsigned i = 0; i < n; ++i) {
        // A missing matrix or one of another size counts as identity; the mesh then holds project
        // coordinates directly.
        const cv::Mat_<double> E = i < unsigned(mesh->matrices.size()) &&
                                           mesh->matrices[int(i)].rows == 4 &&
                                           mesh->matrices[int(i)].cols == 4
                                       ? asDouble(mesh->matrices[int(i)])
                                       : cv::Mat_<double>::eye(4, 4);
        // Vertices are stored in the tile's own frame and the node matrix E brings them back, so
        // the numbers in the mesh stay small for a tile far from the origin.
        const cv::Mat_<double> Einv = asDouble(cv::invertMotion(E));
        aiNode *child = newChild(scene->mRootNode, i, i);
        child->mName = toAiString(QStringLiteral("Node_%1").arg(i));
        child->mTransformation = toAiMatrix(E);

        const QList<std::shared_ptr<Triangle>> &tris = mesh->triangles[int(i)];
        const unsigned T = unsigned(tris.size());
        auto *m = new aiMesh();
        m->mName = toAiString(QString::fromStdString(name) + QStringLiteral("_%1").arg(i));
        m->mPrimitiveTypes =
            aiPrimitiveType_POINT | aiPrimitiveType_LINE | aiPrimitiveType_TRIANGLE;
        m->mMaterialIndex = layout ? i : 0;
        m->mNumFaces = T;
        m->mNumVertices = 3 * T;
        // An entry without triangles keeps its node and an empty mesh, so the numbering of nodes,
        // meshes and materials stays in step.
        if (T) {
            m->mFaces = new aiFace[T];
            m->mVertices = new aiVector3D[3 * T];
            m->mNormals = new aiVector3D[3 * T];
            if (layout) {
                m->mNumUVComponents[0] = 2;
                m->mTextureCoords[0] = new aiVector3D[3 * T];
            } else {
                m->mColors[0] = new aiColor4D[3 * T];
            }
        }
        for (unsigned t = 0; t < T; ++t) {
            const Triangle &tri = *tris[int(t)];
            // Written in reverse order: c, b, a.
            const cv::Mat_<double> *world[3] = {&tri.vertexC, &tri.vertexB, &tri.vertexA};
            cv::Mat_<double> local[3];
            for (int k = 0; k < 3; ++k)
                local[k] = Einv * *world[k];
            // The normal is computed from the local vertices in the order written, so it is in the
            // same frame as they are and follows the reversed winding.
            const cv::Mat normal = cv::triangleNormal(local[0], local[1], local[2]);
            aiFace &face = m->mFaces[t];
            face.mNumIndices = 3;
            // Triangles share no vertices, which lets each corner carry the normal of its own
            // face. Triangle 2 uses the vertices 6, 7 and 8.
            face.mIndices = new unsigned[3]{3 * t, 3 * t + 1, 3 * t + 2};
            for (int k = 0; k < 3; ++k) {
                const unsigned idx = 3 * t + unsigned(k);
                m->mVertices[idx] = toAiVector(local[k]);
                m->mNormals[idx] = normal.empty() ? aiVector3D(0, 0, 0) : toAiVector(normal);
                if (layout) {
                    // Local x and y run over the tile, so dividing by its width gives the place in
                    // the image: at a width of 10, a vertex at (2.5, 5) gets (0.25, 0.5).
                    m->mTextureCoords[0][idx] =
                        aiVector3D(ai_real(local[k](0) / w), ai_real(local[k](1) / w), 0);
                } else {
                    uchar rgb[3] = {0, 0, 0};
                    // The colour follows the project height and not the local one, so that equal
                    // heights in different tiles look the same; zMin and zMax cover the whole
                    // mesh.
                    ktdefs::jet2RGB((*world[k])(2), zMin, zMax, rgb);
                    // Opaque: a colour of alpha 0 would make the mesh invisible.
                    m->mColors[0][idx] =
                        aiColor4D(ai_real(rgb[0] / 255.0f), ai_real(rgb[1] / 255.0f),
                                  ai_real(rgb[2] / 255.0f), 1);
                }
            }
        }
        scene->mMeshes[i] = m;
    }
    return true;
}
