#pragma once

// PNG images without OpenCV's image codecs, which bring some hundred
// libraries (GDAL, DICOM, HDF5 and more) whose loading and start-up took
// most of a short conversion. Encoding filters the rows as
// cv::imencode(".png", image, {cv::IMWRITE_PNG_COMPRESSION, level}) does;
// a one-row image is deflated by zlib up to its empty end, a larger one by
// libdeflate: a PNG every reader takes, the same bytes for the same image
// everywhere. Decoding goes through libpng.

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace cv {

// Appends nothing and returns false unless image is 8- or 16-bit with 1, 3
// (BGR) or 4 (BGRA) channels; out is replaced by the PNG file's bytes.
bool pngEncode(const cv::Mat &image, int level, std::vector<uchar> &out);

// The same through libpng's own writer and zlib, as OpenCV writes it: the
// reference pngEncode's filters are held to, some times slower.
bool pngEncodeLibpng(const cv::Mat &image, int level, std::vector<uchar> &out);

// How a decoded image keeps what the file holds, as OpenCV's imdecode does:
// AnyColor (IMREAD_ANYCOLOR) gives one channel for grey files and BGR for all
// others, alpha dropped; Grey (IMREAD_ANYDEPTH) reduces colour to one
// channel. Sixteen-bit samples stay 16 bit only with keep16.
enum class PngColour
{
    AnyColor,
    Grey
};

// Decodes a whole PNG held in memory; an empty matrix when the bytes are not
// a complete, sound PNG image.
cv::Mat pngDecode(const uchar *data, size_t size, PngColour colour, bool keep16);

} // namespace cv
