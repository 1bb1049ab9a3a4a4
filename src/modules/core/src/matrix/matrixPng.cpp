#include "matrix/matrixPng.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <exception>

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto *out = static_cast<std::vector<uchar> *>(png_get_io_ptr(png));
    // No exception may cross libpng's C frames.
    try {
        out->insert(out->end(), data, data + length);
    } catch (const std::exception &) {
        png_error(png, "out of memory");
    }
}

void noFlush(png_structp)
{}

// libpng reports errors by longjmp; nothing with a destructor may live in the
// frames it unwinds, so the work happens in these C-like functions on
// pointers the callers own.
bool encodeRows(const cv::Mat &image, int level, std::vector<uchar> *out, png_bytep *rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendBytes, noFlush);
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, 0); // Z_DEFAULT_STRATEGY
    const int channels = image.channels();
    png_set_IHDR(png, info, png_uint_32(image.cols), png_uint_32(image.rows),
                 image.depth() == CV_8U ? 8 : 16,
                 channels == 1   ? PNG_COLOR_TYPE_GRAY
                 : channels == 3 ? PNG_COLOR_TYPE_RGB
                                 : PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    // PNG stores 16-bit samples big-endian.
    png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct Source
{
    const uchar *data;
    size_t size;
    size_t pos;
};

void readBytes(png_structp png, png_bytep out, png_size_t length)
{
    auto *src = static_cast<Source *>(png_get_io_ptr(png));
    if (length > src->size - src->pos)
        png_error(png, "PNG data ends early");
    std::memcpy(out, src->data + src->pos, length);
    src->pos += length;
}

// The OpenCV type a decoded image gets: the channels the file holds (or one
// for grey), 16 bit only when asked to keep it; -1 for a size no sound image
// has.
int decodedType(png_uint_32 width, png_uint_32 height, int depth, int colourType, bool transparency,
                cv::PngColour colour, bool keep16)
{
    // Sides and pixel counts beyond these are damage, not images.
    if (width == 0 || height == 0 || width > (1u << 20) || height > (1u << 20) ||
        uint64_t(width) * height > (uint64_t(1) << 30))
        return -1;
    // As OpenCV reads without IMREAD_UNCHANGED: any second channel (colour,
    // alpha, transparency) makes a BGR image, alpha itself is dropped.
    const bool several = colourType != PNG_COLOR_TYPE_GRAY || transparency;
    const int channels = colour == cv::PngColour::AnyColor && several ? 3 : 1;
    return CV_MAKETYPE(depth == 16 && keep16 ? CV_16U : CV_8U, channels);
}

// Sets out to the decoded image. The matrix and the row table belong to the
// caller, so a longjmp from libpng skips no destructor here.
bool decodeInto(Source *src, cv::Mat *out, std::vector<png_bytep> *rows, cv::PngColour colour,
                bool keep16)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = info ? png_create_info_struct(png) : nullptr;
    if (!info || !endInfo) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, &endInfo);
        return false;
    }
    png_set_read_fn(png, src, readBytes);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
    png_bytep trans = nullptr;
    int transCount = 0;
    png_color_16p transValues = nullptr;
    const bool transparency =
        png_get_tRNS(png, info, &trans, &transCount, &transValues) && transCount > 0;
    const int type = decodedType(width, height, depth, colourType, transparency, colour, keep16);
    if (type < 0) {
        png_destroy_read_struct(&png, &info, &endInfo);
        return false;
    }
    const bool colourFile = (colourType & PNG_COLOR_MASK_COLOR) != 0;
    if (depth == 16 && !keep16)
        png_set_strip_16(png);
    else
        png_set_swap(png);
    png_set_strip_alpha(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (!colourFile && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (colour == cv::PngColour::Grey) {
        if (colourFile)
            png_set_rgb_to_gray(png, 1, 0.299, 0.587);
    } else if (colourFile) {
        png_set_bgr(png);
    } else if (CV_MAT_CN(type) > 1) {
        png_set_gray_to_rgb(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->create(int(height), int(width), type);
    if (png_get_rowbytes(png, info) != out->cols * out->elemSize()) {
        png_destroy_read_struct(&png, &info, &endInfo);
        return false;
    }
    rows->resize(height);
    for (png_uint_32 r = 0; r < height; ++r)
        (*rows)[r] = out->ptr(int(r));
    png_read_image(png, rows->data());
    png_read_end(png, endInfo);
    png_destroy_read_struct(&png, &info, &endInfo);
    return true;
}

} // namespace

namespace cv {

bool pngEncode(const cv::Mat &image, int level, std::vector<uchar> &out)
{
    out.clear();
    const int channels = image.channels();
    if (image.empty() || (image.depth() != CV_8U && image.depth() != CV_16U) ||
        (channels != 1 && channels != 3 && channels != 4))
        return false;
    std::vector<png_bytep> rows(size_t(image.rows));
    for (int r = 0; r < image.rows; ++r)
        rows[size_t(r)] = const_cast<png_bytep>(image.ptr(r));
    out.reserve(image.total() * image.elemSize() / 2 + 1024);
    if (!encodeRows(image, std::min(std::max(level, 0), 9), &out, rows.data())) {
        out.clear();
        return false;
    }
    return true;
}

cv::Mat pngDecode(const uchar *data, size_t size, PngColour colour, bool keep16)
{
    static const uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!data || size < 8 || std::memcmp(data, signature, 8) != 0)
        return cv::Mat();
    Source src{data, size, 0};
    cv::Mat image;
    std::vector<png_bytep> rows;
    try {
        if (!decodeInto(&src, &image, &rows, colour, keep16))
            return cv::Mat();
    } catch (const std::exception &) {
        return cv::Mat();
    }
    return image;
}

} // namespace cv
