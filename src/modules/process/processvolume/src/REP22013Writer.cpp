/*
 * Computes the volume between two triangle meshes and documents it as a PDF page and as a
 * fixed-column data file. Each mesh is summed as prisms over one common height, and the result is
 * base minus reference. writeREB stores the meshes, the height and the point list as members
 * before writeNewPdf draws from them. writeREB2txtFile works from its arguments instead, builds
 * its lines with Record and leaves the reason for a failure in dataFileProblem. Positions in the
 * list from pointsOf serve as point numbers and tie the triangle records to the coordinate
 * records.
 */
#include "REP22013Writer.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementMesh.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace {

// One fixed-column line of the data file. A value wider than its field would
// lose its leading digits (a northing of 5432123.456 would read 432123.456),
// so it marks the record as failed instead.
class Record
{
public:
    // Adds literal text without a width check; the caller counts its columns.
    Record &text(const char *s)
    {
        line += s;
        return *this;
    }
    Record &blanks(int n)
    {
        line.append(n, ' ');
        return *this;
    }
    // Right-aligns the value: "42" in seven columns gets five blanks in front. A value that is too
    // wide is still appended, but the failure noted here makes writeTo refuse the record. Only the
    // first failure is kept, so the message names the field that went wrong first.
    Record &field(const QString &value, int width, const QString &what)
    {
        if (value.size() > width && failure.isEmpty())
            failure =
                QStringLiteral("%1 \"%2\" is wider than %3 columns").arg(what, value).arg(width);
        line.append(std::max(0, width - int(value.size())), ' ');
        line += value.toLatin1();
        return *this;
    }
    Record &number(qint64 value, int width, const QString &what)
    {
        return field(QString::number(value), width, what);
    }
    // A length in the display unit; QString::number never uses the locale.
    Record &length(double metres, int unit, int decimals, int width, const QString &what)
    {
        // NaN, infinity and coordinates at or beyond the INFINITE_COORD limit have no printable
        // value. The field is blanked to its full width and the record marked as failed.
        if (!std::isfinite(metres) || std::abs(metres) >= ktdefs::INFINITE_COORD) {
            if (failure.isEmpty())
                failure = QStringLiteral("%1 has no value").arg(what);
            return blanks(width);
        }
        return field(QString::number(ktdefs::convertFromMeter(metres, unit, 1), 'f', decimals),
                     width, what);
    }
    // Every line ends with CR LF whatever the platform writes for text files.
    bool writeTo(QIODevice &out, QString &why)
    {
        // Reports a bad field through why and writes nothing. If the device itself fails, why
        // stays as it was, and writeREB2txtFile then falls back on the file's own error text. The
        // line end is appended to the record, so a record can be written only once.
        if (!failure.isEmpty()) {
            qWarning() << "REP22013Writer" << failure << "- the data file is not written";
            why = failure;
            return false;
        }
        line += "\r\n";
        // A short write counts as a failure too.
        return out.write(line) == line.size();
    }

    QByteArray line;
    QString failure;
};

ktdefs::UNITS globalUnit()
{
    return ktdefs::unitFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
}

std::shared_ptr<ElementBaseSection> sectionOf(const std::shared_ptr<ElementMesh> &mesh)
{
    return mesh ? std::dynamic_pointer_cast<ElementBaseSection>(mesh->getParent()) : nullptr;
}

// Asks only whether there is a list of parts; the parts may be empty, which gives a volume of 0.
// Callers rely on it before they dereference getMesh().
bool hasTriangleParts(const std::shared_ptr<ElementMesh> &element)
{
    return element && element->getMesh() && !element->getMesh()->triangles.isEmpty();
}

// Counts null entries as well. writeMesh2txtFile numbers them too, so this count is also the
// highest triangle number it can reach.
int triangleCount(const Mesh &mesh)
{
    int n = 0;
    for (const auto &part : mesh.triangles)
        n += part.size();
    return n;
}

// The power selects the conversion: 1 for lengths, 3 for volumes. The number of decimals is
// adapted to the unit by unitPrec.
QString formatValue(double metres, ktdefs::UNITS unit, int power, int prec)
{
    return QStringLiteral("%1 [%2]").arg(
        QString::number(ktdefs::convertFromMeter(metres, unit, power), 'f',
                        ktdefs::unitPrec(prec, unit, power)),
        ktdefs::unit2shortQString(unit, power));
}

} // namespace

REP22013Writer::REP22013Writer() = default;

REP22013Writer::~REP22013Writer()
{
    pointList.clear();
    baseMesh.reset();
    refMesh.reset();
}

// Shoelace formula on x and y. The absolute value makes the result independent of the order of the
// corners: (0, 0), (4, 0), (0, 3) sum to -12 and give 6.
double REP22013Writer::triangleArea2d(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                                      const cv::Mat_<double> &c)
{
    const double xa = a(0), ya = a(1), xb = b(0), yb = b(1), xc = c(0), yc = c(1);
    return std::abs((yc - yb) * xa + (ya - yc) * xb + (yb - ya) * xc) / 2.0;
}

// Plan area times the mean height of the corners above kobh. An area of 6 with heights 2, 3 and 4
// over a kobh of 1 gives 6 * (9 - 3) / 3 = 12.
double REP22013Writer::prismVolume(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                                   const cv::Mat_<double> &c, double kobh)
{
    return triangleArea2d(a, b, c) * (a(2) + b(2) + c(2) - 3.0 * kobh) / 3.0;
}

// Null triangles are skipped. Vertical ones add nothing, as their plan area is 0.
double REP22013Writer::computeMeshVolume(const Mesh &mesh, double kobh)
{
    double volume = 0;
    for (const auto &part : mesh.triangles) {
        for (const std::shared_ptr<Triangle> &t : part) {
            if (t)
                volume += prismVolume(t->vertexA, t->vertexB, t->vertexC, kobh);
        }
    }
    return volume;
}

// The lowest point of both meshes, rounded down to a whole metre, so that no prism has a negative
// height. Minima of 102.7 and 101.3 give 101; floor also goes downwards below zero, so -0.4 gives
// -1.
double REP22013Writer::referenceHeight(const Mesh &base, const Mesh &reference)
{
    double baseMin = 0, refMin = 0;
    base.getZRange(&baseMin, nullptr);
    reference.getZRange(&refMin, nullptr);
    return std::floor(std::min(baseMin, refMin));
}

// The order is fixed: base points first, then reference points. The base count therefore marks
// where the reference points begin.
QList<cv::Mat_<double>> REP22013Writer::pointsOf(const Mesh &base, const Mesh &reference)
{
    return base.getUniqueVertList() + reference.getUniqueVertList();
}

// Both volumes must use the same kobh, or their difference would contain a slab that belongs to
// neither mesh. The result is positive when the base mesh holds more volume than the reference,
// and 0 is also returned when a mesh is missing.
double REP22013Writer::computeVolume(std::shared_ptr<ElementMesh> base,
                                     std::shared_ptr<ElementMesh> reference)
{
    if (!hasTriangleParts(base) || !hasTriangleParts(reference)) {
        qDebug() << " ERROR: no Mesh";
        return 0;
    }
    kobh = referenceHeight(*base->getMesh(), *reference->getMesh());
    qDebug() << "KOBH: " << kobh;
    const double vb = computeMeshVolume(*base->getMesh(), kobh);
    qDebug() << "BaseMeshVolume: " << vb;
    const double vr = computeMeshVolume(*reference->getMesh(), kobh);
    qDebug() << "RefMeshVolume : " << vr;
    return vb - vr;
}

// Both checks come before any member is changed, so a refused call leaves the state of the
// previous one. The last parameter has no effect here.
bool REP22013Writer::writeREB(std::shared_ptr<ElementMesh> base,
                              std::shared_ptr<ElementMesh> reference, bool /*withDataFile*/)
{
    if (!hasTriangleParts(base) || !hasTriangleParts(reference)) {
        qWarning() << Q_FUNC_INFO << "no mesh to document";
        return false;
    }
    if (!sectionOf(base)) {
        qWarning() << Q_FUNC_INFO << "the surface mesh has no section parent";
        return false;
    }
    baseMesh = base;
    refMesh = reference;
    kobh = referenceHeight(*base->getMesh(), *reference->getMesh());
    // Kept separately because pointList holds the points of both meshes.
    baseVertexCount = int(base->getMesh()->getUniqueVertList().size());
    pointList = pointsOf(*base->getMesh(), *reference->getMesh());
    qDebug() << "Number of Vertices Base: " << pointList.size();
    qDebug() << "Number of Vertices Ref : " << pointList.size() - baseVertexCount;
    writeNewPdf();
    return true;
}

// Draws nothing after a stop or without an open painter and writer. Both volumes are computed
// afresh from the stored meshes, over the kobh that writeREB has set.
void REP22013Writer::writeNewPdf()
{
    if (isTryStop() || !painter || !writer || !baseMesh || !refMesh)
        return;
    const auto tr = [](const char *text) {
        return QCoreApplication::translate("REP22013Writer", text);
    };
    drawHeader(tr("Volume REB 22013 protocol"), QString());

    const QFont font = fonts[2];
    painter->setFont(font);
    painter->setPen(QPen(Qt::black));
    painter->setBrush(QBrush(Qt::white, Qt::SolidPattern));
    // Measured against the PDF writer, since a height taken at screen resolution would not fit the
    // page's pixels.
    const double h = QFontMetricsF(font, writer.get()).height();

    const QRectF page = writer->pageLayout().fullRectPixels(writer->resolution());
    // The margin is a fraction of the page. A value of 0.1 would put the text 10 % in from the
    // left and 30 % down, over 80 % of the width.
    const double m = margin;
    const double x = page.x() + m * page.width();
    const double top = page.y() + 3 * m * page.height();
    const double width = (1 - 2 * m) * page.width();

    // Label, value and the advance after the line, in font heights.
    const ktdefs::UNITS unit = globalUnit();
    const std::shared_ptr<ElementBaseSection> section = sectionOf(baseMesh);
    const double tileRes = section ? section->getTileRes() : 0.0;
    const double approx = baseMesh->getAccuracy();
    qDebug() << "Surface approx: " << tileRes << approx;
    const Mesh &base = *baseMesh->getMesh();
    const Mesh &ref = *refMesh->getMesh();
    const double vr = computeMeshVolume(ref, kobh);
    const double vb = computeMeshVolume(base, kobh);
    struct Line
    {
        QString label;
        QString value;
        double advance;
    };
    // An advance of 1.2 moves to the next line and 2.4 leaves a blank one, which separates the
    // general values, the two meshes and the difference.
    const QList<Line> lines = {
        {tr("KWYX:"), formatValue(tileRes / 2.0, unit, 1, 4), 1.2},
        {tr("KWZ:"), formatValue(approx, unit, 1, 3), 1.2},
        {tr("KOBH:"), formatValue(kobh, unit, 1, 3), 2.4},
        {tr("Reference vertices:"),
         QStringLiteral("%1").arg(ref.vertices.isEmpty() ? 0 : ref.vertices.first().size()), 1.2},
        {tr("Reference triangles:"), QStringLiteral("%1").arg(triangleCount(ref)), 1.2},
        {tr("Reference volume:"), formatValue(vr, unit, 3, 3), 2.4},
        // The base mesh's own vertices: the point list also holds the floor's.
        {tr("Base vertices:"), QStringLiteral("%1").arg(baseVertexCount), 1.2},
        {tr("Base triangles:"), QStringLiteral("%1").arg(triangleCount(base)), 1.2},
        {tr("Base volume:"), formatValue(vb, unit, 3, 3), 2.4},
        {tr("Difference volume:"), formatValue(vb - vr, unit, 3, 3), 0.0},
    };
    double y = top;
    for (const Line &line : lines) {
        // Label and value share one line: the label starts at the left edge, while the value is
        // right-aligned to the middle of the text width so that the numbers line up in a column.
        painter->drawText(QRectF(x, y, width, 1.2 * h), Qt::AlignLeft | Qt::AlignVCenter,
                          line.label);
        painter->drawText(QRectF(x, y, width / 2.0, 1.2 * h), Qt::AlignRight | Qt::AlignVCenter,
                          line.value);
        y += line.advance * h;
    }
    qDebug() << "Volumes: " << vr << vb;
    drawFooter();
}

// Everything that can be refused is tested before the file is opened. Height and points are worked
// out by the same helpers as for the PDF, so both documents rest on the same numbers without
// depending on writeREB having run.
bool REP22013Writer::writeREB2txtFile(QString path, std::shared_ptr<ElementMesh> base,
                                      std::shared_ptr<ElementMesh> reference)
{
    dataFileProblem.clear();
    const auto fail = [this](const QString &why) {
        dataFileProblem = why;
        return false;
    };
    if (isTryStop())
        return fail(QStringLiteral("stopped"));
    if (!hasTriangleParts(base) || !hasTriangleParts(reference)) {
        qWarning() << Q_FUNC_INFO << "no mesh to write";
        return fail(QStringLiteral("no mesh to write"));
    }
    const std::shared_ptr<ElementBaseSection> section = sectionOf(base);
    if (!section) {
        qWarning() << Q_FUNC_INFO << "the surface mesh has no section parent";
        return fail(QStringLiteral("the surface mesh has no section"));
    }
    const double height = referenceHeight(*base->getMesh(), *reference->getMesh());
    const int baseCount = int(base->getMesh()->getUniqueVertList().size());
    const QList<cv::Mat_<double>> points = pointsOf(*base->getMesh(), *reference->getMesh());
    // Point numbers have seven columns in the triangle and coordinate records, so the total of
    // both meshes is limited.
    if (points.size() > kMaxPoints) {
        qWarning() << "Can't write protocol due to too many points for reb txt file (Max. "
                      "9,999,999 points allowed";
        return fail(QStringLiteral("%1 points, the format holds at most %2")
                        .arg(points.size())
                        .arg(kMaxPoints));
    }
    // Triangle numbers have four columns; a fifth digit would be cut off and
    // two triangles would share a number.
    for (const auto &element : {base, reference}) {
        // Checked for each mesh alone, because the numbering starts again at 1 for the second
        // surface.
        const int n = triangleCount(*element->getMesh());
        if (n > kMaxTriangles) {
            qWarning() << "Can't write the REB data file:" << n
                       << "triangles in one mesh (Max. 9,999 triangles allowed)";
            return fail(QStringLiteral("%1 triangles in one surface, the format holds at most %2")
                            .arg(n)
                            .arg(kMaxTriangles));
        }
    }
    qDebug() << "Number of Vertices Base: " << points.size();
    qDebug() << "Number of Vertices Ref : " << points.size() - baseCount;

    const ktdefs::UNITS unit = globalUnit();
    const double tileRes = section->getTileRes();
    const int lengthDecimals = ktdefs::unitPrec(3, unit, 1);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path << file.errorString();
        return fail(file.errorString());
    }
    Record r00;
    r00.text("00").blanks(8).text("22.013").blanks(4).text("Volume REB 22013 protocol");
    Record r57;
    r57.text("57")
        .blanks(8)
        .length(height, unit, lengthDecimals, 10, QStringLiteral("KOBH"))
        .blanks(4)
        .length(base->getAccuracy(), unit, lengthDecimals, 6, QStringLiteral("KWZ"))
        .blanks(4)
        .length(tileRes / 2.0, unit, ktdefs::unitPrec(4, unit, 1), 6, QStringLiteral("KWYX"));
    // Names the two surfaces, 10 for the base and 20 for the reference; the 58 records below must
    // carry the same ids. The columns add up to 9 + 31 + 2 + 8 + 2 + 28 = 80.
    Record r59;
    r59.text("59123456A").blanks(31).text("10").blanks(8).text("20").blanks(28);
    Record r99;
    r99.text("99");
    // QSaveFile puts the file in place only on commit: a failed or stopped
    // write leaves no partial file and keeps an older one.
    const bool ok =
        r00.writeTo(file, dataFileProblem) && r57.writeTo(file, dataFileProblem) &&
        r59.writeTo(file, dataFileProblem) &&
        writeMesh2txtFile(QStringLiteral("58"), QStringLiteral("10"), base, points, file) &&
        writeMesh2txtFile(QStringLiteral("58"), QStringLiteral("20"), reference, points, file) &&
        writeCoords2txtFile(points, file) && r99.writeTo(file, dataFileProblem) && !isTryStop();
    if (!ok) {
        file.cancelWriting();
        qWarning() << Q_FUNC_INFO << "the data file was not written:" << path;
        // Empty when no record gave a reason, which leaves a stop or an error of the file itself.
        if (dataFileProblem.isEmpty())
            dataFileProblem = isTryStop() ? QStringLiteral("stopped") : file.errorString();
        return false;
    }
    // Output still held in a buffer can fail as late as this, so the result of commit has to be
    // checked too.
    if (!file.commit()) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path << file.errorString();
        return fail(file.errorString());
    }
    return true;
}

// Writes one record per triangle of a surface, naming its corners by their place in points. The
// list must hold the meshes' own matrices: cloned points would have other buffers and no corner
// would be found.
bool REP22013Writer::writeMesh2txtFile(const QString &recordType, const QString &surfaceId,
                                       std::shared_ptr<ElementMesh> mesh,
                                       const QList<cv::Mat_<double>> &points, QIODevice &out)
{
    if (isTryStop() || !mesh || !mesh->getMesh())
        return false;
    QList<std::shared_ptr<Triangle>> triangles;
    for (const auto &part : mesh->getMesh()->triangles)
        triangles += part;
    qDebug() << "Number of Triangles: " << triangles.size();
    qDebug() << "Write Data: ";
    // Corners are found by the buffer they share with the point list.
    QHash<const uchar *, int> numbers;
    numbers.reserve(points.size());
    // Runs backwards because insert replaces an earlier entry: a buffer that occurs twice ends up
    // with its lowest number. Numbers start at 1, as in writeCoords2txtFile.
    for (int i = points.size() - 1; i >= 0; --i)
        numbers.insert(points.at(i).data, i + 1);
    const int missing = int(points.size());
    const QByteArray type = recordType.toLatin1();
    const QByteArray id = surfaceId.toLatin1();
    int number = 0;
    for (const std::shared_ptr<Triangle> &t : std::as_const(triangles)) {
        if (isTryStop())
            return false;
        // Raised before the null check, so a triangle's number is its position in the mesh and a
        // null entry leaves a gap.
        ++number;
        if (!t)
            continue;
        const int a = numbers.value(t->vertexA.data, missing);
        const int b = numbers.value(t->vertexB.data, missing);
        const int c = numbers.value(t->vertexC.data, missing);
        if (a == missing && b == missing && c == missing)
            qDebug() << "Triangle Reference Points not found: " << number;
        // The columns add up to 80: 2 + 5 + 2 + 7 for the head, 4 for the triangle number, three
        // times 3 + 7 for the corners, and 30 blanks.
        Record r;
        r.text(type.constData()).blanks(5).text(id.constData()).blanks(7);
        r.number(number, 4, QStringLiteral("triangle number"))
            .blanks(3)
            .number(a, 7, QStringLiteral("point number"))
            .blanks(3)
            .number(b, 7, QStringLiteral("point number"))
            .blanks(3)
            .number(c, 7, QStringLiteral("point number"))
            .blanks(30);
        if (!r.writeTo(out, dataFileProblem))
            return false;
    }
    return true;
}

// Writes two points per record: 2 + 38 + 2 + 38 = 80 columns, where 38 is a number of 7, a blank
// and three coordinates of 10. Five points give three records, the last with one point.
bool REP22013Writer::writeCoords2txtFile(const QList<cv::Mat_<double>> &points, QIODevice &out)
{
    if (isTryStop())
        return false;
    const ktdefs::UNITS unit = globalUnit();
    const int decimals = ktdefs::unitPrec(3, unit, 1);
    qDebug() << "Number of Verts: " << points.size();
    for (int i = 0; i < points.size(); i += 2) {
        if (isTryStop())
            return false;
        Record r;
        r.text("45");
        for (int k = i; k < std::min(i + 2, int(points.size())); ++k) {
            const cv::Mat_<double> &p = points.at(k);
            const QString name = QStringLiteral("point %1").arg(k + 1);
            if (k > i)
                r.blanks(2);
            r.number(k + 1, 7, QStringLiteral("point number")).blanks(1);
            // A point with fewer than three values cannot be indexed below. Passing NaN marks the
            // record as failed, so the whole file is refused with the point's name; 30 is the
            // width of the three coordinates.
            if (p.total() < 3) {
                r.length(std::nan(""), unit, decimals, 30, name);
                continue;
            }
            r.length(p(0), unit, decimals, 10, name + QStringLiteral(" x"))
                .length(p(1), unit, decimals, 10, name + QStringLiteral(" y"))
                .length(p(2), unit, decimals, 10, name + QStringLiteral(" z"));
        }
        // True only for a last point without a partner; it gets the two blanks that otherwise
        // separate the points.
        if (i + 1 == points.size())
            r.blanks(2);
        if (!r.writeTo(out, dataFileProblem))
            return false;
    }
    return true;
}
