// Image files: the formats Qt reads and writes, JPEG 2000 through OpenCV's
// codecs (loaded when the first such image comes) and DDS written directly.

#include "matrix/matrixIO.h"

#include "foundation/ktdefsColor.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QtEndian>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <dlfcn.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// OpenCV's image codecs, loaded at the first JPEG 2000 image. Linked at start
// they bring GDAL, DICOM, HDF5 and some hundred libraries more into every
// program that uses the core, which was most of a short conversion's time;
// Qt and libpng cover every other format here.
struct Codecs
{
    using Encode = bool (*)(const cv::String &, cv::InputArray, std::vector<uchar> &,
                            const std::vector<int> &);
    using Decode = cv::Mat (*)(cv::InputArray, int);
    Encode encode = nullptr;
    Decode decode = nullptr;
};

static_assert(std::is_same_v<Codecs::Encode, decltype(&cv::imencode)>);
static_assert(std::is_same_v<Codecs::Decode, decltype(static_cast<Codecs::Decode>(&cv::imdecode))>);

const Codecs &codecs()
{
    static const Codecs loaded = [] {
        Codecs c;
        void *lib = dlopen(VYX_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            qWarning() << "cv::imwriteUni cannot load" << VYX_IMGCODECS_SONAME << dlerror();
            return c;
        }
        // The linker names of the two functions declared as Codecs' types.
        c.encode = reinterpret_cast<Codecs::Encode>(
            dlsym(lib, "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKN"
                       "S_11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE"));
        c.decode =
            reinterpret_cast<Codecs::Decode>(dlsym(lib, "_ZN2cv8imdecodeERKNS_11_InputArrayEi"));
        if (!c.encode || !c.decode)
            qWarning() << "cv::imwriteUni" << VYX_IMGCODECS_SONAME << "lacks imencode or imdecode";
        return c;
    }();
    return loaded;
}

bool readWhole(const QString &path, QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    content = file.readAll();
    return file.error() == QFileDevice::NoError;
}

// The bytes of an ARGB32 image as a DDS file: uncompressed 32-bit pixels with
// alpha, the layout every DDS reader understands.
QByteArray ddsBytes(const QImage &argb)
{
    QByteArray b;
    auto u32 = [&b](quint32 v) {
        uchar le[4];
        qToLittleEndian(v, le);
        b.append(reinterpret_cast<const char *>(le), 4);
    };
    const quint32 w = quint32(argb.width()), h = quint32(argb.height());
    b.append("DDS ", 4);
    u32(124);                            // header size
    u32(0x1 | 0x2 | 0x4 | 0x8 | 0x1000); // caps, height, width, pitch, pixel format
    u32(h);
    u32(w);
    u32(w * 4); // pitch
    u32(0);     // depth
    u32(0);     // mipmap count
    for (int i = 0; i < 11; ++i)
        u32(0);      // reserved
    u32(32);         // pixel format size
    u32(0x1 | 0x40); // alpha pixels, RGB
    u32(0);          // no FourCC
    u32(32);         // bits per pixel
    u32(0x00FF0000); // red mask
    u32(0x0000FF00); // green mask
    u32(0x000000FF); // blue mask
    u32(0xFF000000); // alpha mask
    u32(0x1000);     // texture
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    for (int r = 0; r < argb.height(); ++r) {
        const QRgb *line = reinterpret_cast<const QRgb *>(argb.constScanLine(r));
        for (int c = 0; c < argb.width(); ++c)
            u32(line[c]);
    }
    return b;
}

bool saveBytes(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// JPEG 2000 through OpenCV's codec (Qt has no plug-in for it here). ARGB32
// bytes are OpenCV's BGRA order.
bool writeJp2(const QString &path, const QImage &argb, int quality)
{
    const cv::Mat bgra(argb.height(), argb.width(), CV_8UC4, const_cast<uchar *>(argb.constBits()),
                       size_t(argb.bytesPerLine()));
    std::vector<uchar> buf;
    const std::vector<int> params{cv::IMWRITE_JPEG2000_COMPRESSION_X1000, quality * 10};
    try {
        if (!codecs().encode || !codecs().encode(".jp2", bgra, buf, params))
            return false;
    } catch (const cv::Exception &e) {
        qDebug() << "cv::imwriteUni"
                 << " JPEG 2000 encoding failed" << e.what();
        return false;
    }
    return saveBytes(path, QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size())));
}

// Reads what Qt cannot (JPEG 2000) through OpenCV, giving the matrix the
// Qt path would give: grey, RGB or ARGB32 byte order.
bool readWithOpenCV(const QString &path, cv::Mat &out)
{
    QByteArray bytes;
    if (!readWhole(path, bytes) || bytes.isEmpty())
        return false;
    const cv::Mat encoded(1, bytes.size(), CV_8U, bytes.data());
    cv::Mat decoded;
    try {
        if (!codecs().decode)
            return false;
        decoded = codecs().decode(encoded, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception &) {
        return false;
    }
    if (decoded.empty() || decoded.depth() != CV_8U)
        return false;
    switch (decoded.channels()) {
    case 1:
        out = decoded;
        return true;
    case 3:
        cv::cvtColor(decoded, out, cv::COLOR_BGR2RGB);
        return true;
    case 4:
        out = decoded;
        return true;
    default:
        return false;
    }
}

} // namespace

namespace cv {

bool imreadUni(const QString &path, cv::Mat &out)
{
    if (!QFile::exists(path))
        return false;
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) {
        if (path.endsWith(QLatin1String(".jp2"), Qt::CaseInsensitive) && readWithOpenCV(path, out))
            return true;
        qDebug() << "Image can not be read: " << path;
        return false;
    }
    if (image.format() == QImage::Format_RGB32)
        image = image.convertToFormat(QImage::Format_RGB888);
    cv::Mat m = QImage2Mat(image, -1);
    if (m.empty()) {
        qDebug() << "Image 2 Mat not possible: " << path;
        return false;
    }
    out = m;
    return true;
}

bool imwriteUni(const QString &path, const cv::Mat &m, bool toIndexed)
{
    const bool empty = m.data == nullptr || m.total() == 0 || m.dims != 2;
    if (!m.isContinuous() || empty) {
        qDebug() << "cv::imwriteUni"
                 << " Not a continues matrix or empty " << m.isContinuous() << empty;
        return false;
    }

    QImage image;
    cv::Mat converted; // lives until the image has been written
    try {
        const int bpl = int(size_t(m.cols) * m.elemSize());
        switch (m.type()) {
        case CV_8UC1:
            image = QImage(m.data, m.cols, m.rows, bpl, QImage::Format_Indexed8);
            image.setColorTable(ktdefs::grayColorTable());
            break;
        case CV_8UC3:
            image = QImage(m.data, m.cols, m.rows, bpl, QImage::Format_RGB888);
            break;
        case CV_8UC4:
            image = QImage(m.data, m.cols, m.rows, bpl, QImage::Format_ARGB32);
            break;
        case CV_32S:
            image = QImage(m.data, m.cols, m.rows, bpl, QImage::Format_RGB32);
            break;
        case CV_32F:
        case CV_64F:
            converted = cv::matrix2Gray(m, 0.0, 0.0);
            image = QImage(converted.data, converted.cols, converted.rows, int(converted.step[0]),
                           QImage::Format_Indexed8);
            break;
        case CV_32FC3:
        case CV_64FC3:
            converted = cv::matrix2Color(m, 0.0, 0.0, false);
            image = QImage(converted.data, converted.cols, converted.rows, int(converted.step[0]),
                           QImage::Format_RGB888);
            break;
        default:
            qDebug() << "cv::imwriteUni" << m.type() << " Format not supported";
            break;
        }
        if (toIndexed && !image.isNull() &&
            (m.type() == CV_8UC3 || m.type() == CV_8UC4 || m.type() == CV_32S))
            image = image.convertToFormat(QImage::Format_Indexed8);

        if (image.isNull()) {
            qDebug() << "cv::imwriteUni" << m.rows << "x" << m.cols
                     << " Null QImage or invalid format";
            qDebug() << "Failed to write Image: " << path;
            return false;
        }
        const QString lower = path.toLower();
        if (lower.endsWith(QLatin1String(".bmp")))
            image = image.convertToFormat(QImage::Format_RGB888);
        else if (lower.endsWith(QLatin1String(".jp2")))
            image = image.convertToFormat(QImage::Format_ARGB32);
    } catch (const std::exception &) {
        qDebug() << "cv::imwriteUni"
                 << " Exception ...";
        return false;
    }

    QByteArray format;
    int quality = -1;
    if (path.endsWith(QLatin1String(".webp")))
        format = "webp";
    else if (path.endsWith(QLatin1String(".jp2")))
        format = "jp2";
    else if (path.endsWith(QLatin1String(".dds")))
        format = "dds";
    else if (path.endsWith(QLatin1String(".jpg")))
        format = "jpg";
    if (!format.isEmpty())
        quality = 95;

    bool ok = false;
    if (format == "jp2" && !QImageWriter::supportedImageFormats().contains("jp2")) {
        ok = writeJp2(path, image, quality);
    } else if (format == "dds" && !QImageWriter::supportedImageFormats().contains("dds")) {
        ok = saveBytes(path, ddsBytes(image.convertToFormat(QImage::Format_ARGB32)));
    } else {
        QImageWriter writer(path, format);
        writer.setQuality(quality);
        ok = writer.write(image);
        if (!ok)
            qDebug() << "cv::imwriteUni" << writer.errorString();
    }
    if (!ok)
        qDebug() << "Failed to write Image: " << path;
    return ok;
}

} // namespace cv
