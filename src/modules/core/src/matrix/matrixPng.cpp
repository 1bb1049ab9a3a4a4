#include "matrix/matrixPng.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define VYX_PNG_SSE2 1
#endif

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

namespace {

// ---------------------------------------------------------------------------
// libpng's own writer: the reference the encoder below is held to, and what
// serves the images it does not take.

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

bool supported(const cv::Mat &image)
{
    const int channels = image.channels();
    return !image.empty() && (image.depth() == CV_8U || image.depth() == CV_16U) &&
           (channels == 1 || channels == 3 || channels == 4);
}

// ---------------------------------------------------------------------------
// The encoder of our own. The rows are filtered as libpng 1.6 filters them
// (its heuristic, ties included). Images of one row, the mostly empty rows
// of unordered clouds, go through zlib with libpng's parameters, IDAT cuts
// and header rewrite up to their last non-zero byte, and the zeros after it
// are one deflate block of our own: neither zlib nor libdeflate, whose
// fastest level hashes zero runs byte by byte, need pass over them. Those
// bytes are not libpng's, nor need they be: every reader decodes the same
// cells. Images of several rows, the layers of ordered scans, are deflated
// in one call of libdeflate, about four times faster than zlib and a few
// per cent smaller. Either way a PNG every reader takes, the same bytes for
// the same image on every thread and in every process.

// libpng's compression buffer; every IDAT but the last is this long.
constexpr size_t kIdatSize = 8192;
// libpng's default limit on either side; it refuses larger images.
constexpr int kMaxSide = 1000000;
// zlib's look-ahead reserve: libpng keeps the window this much above the
// image's size.
constexpr size_t kWindowSlack = 262;
// Zero bytes before each kept row: the left neighbours of the first pixel
// (at most 8 bytes) and the filter byte just before the row.
constexpr size_t kPad = 16;
// Filter sums are checked against the best so far every this many bytes, so
// a hopeless filter stops early.
constexpr size_t kSumBlock = 4096;

enum Filter : uchar
{
    None = 0,
    Sub = 1,
    Up = 2,
    Average = 3,
    Paeth = 4
};

// zlib's memory, kept per thread, so each image gets a fresh deflate state,
// as libpng's is, without fresh pages (their faults cost more than a small
// image's compression). Not deflateReset: it keeps zlib's mark of the window
// bytes already zeroed, so the previous image's bytes would stand where a
// fresh stream's matcher reads zeros past the data.
struct ZlibArena
{
    static constexpr size_t kSize = size_t(512) << 10;
    std::unique_ptr<uchar[]> block;
    size_t used = 0;

    static voidpf alloc(voidpf opaque, uInt items, uInt size)
    {
        auto *arena = static_cast<ZlibArena *>(opaque);
        const size_t bytes = (size_t(items) * size + 63) & ~size_t(63);
        if (!arena->block)
            arena->block.reset(new (std::nothrow) uchar[kSize + 64]);
        if (arena->block && arena->used + bytes <= kSize) {
            uchar *base = arena->block.get();
            base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
            void *p = base + arena->used;
            arena->used += bytes;
            return p;
        }
        return std::malloc(bytes);
    }

    static void release(voidpf opaque, voidpf p)
    {
        auto *arena = static_cast<ZlibArena *>(opaque);
        const auto q = reinterpret_cast<uintptr_t>(p);
        const auto base = reinterpret_cast<uintptr_t>(arena->block.get());
        if (!base || q < base || q >= base + kSize + 64)
            std::free(p);
    }
};

// libdeflate's level for a zlib level. Its level 1 already writes smaller
// streams than zlib's 3 on scan layers (sparse rows 3 % smaller, range
// images 3 %) at a fifth of the time, so the layers' level 3 and the
// previews' 1 both take it; higher levels keep their number.
int deflateLevel(int zlibLevel)
{
    return zlibLevel <= 0 ? 0 : zlibLevel <= 3 ? 1 : zlibLevel;
}

struct Compressor
{
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

struct EncoderState
{
    ZlibArena arena;
    // One libdeflate compressor per level used, made once per thread.
    std::unique_ptr<libdeflate_compressor, Compressor> compressors[10];
    // The filtered image of several rows, each row after its filter byte.
    std::vector<uchar> filtered;
    // The current and the previous row, each after kPad zero bytes.
    std::vector<uchar> rows;
    // Two rows (filter byte first) for the candidate filters.
    std::vector<uchar> tries;
    // The file as it grows; out gets a copy of the exact size.
    std::vector<uchar> file;
    uchar idat[kIdatSize];
};

EncoderState &encoderState()
{
    thread_local EncoderState state;
    return state;
}

// libpng ranks filters by the sum over the filtered bytes read as signed
// values, by magnitude: v and 256 - v count alike.
inline unsigned magnitude(uchar v)
{
    return v < 128 ? v : 256u - v;
}

// One filtered byte: x the byte, a its left neighbour (bpp bytes back), b the
// byte above, c above-left, all from the rows as stored.
template <Filter F> inline uchar filterByte(const uchar *x, const uchar *up, size_t bpp)
{
    const int a = x[-std::ptrdiff_t(bpp)], b = up[0], c = up[-std::ptrdiff_t(bpp)];
    switch (F) {
    case Sub:
        return uchar(x[0] - a);
    case Up:
        return uchar(x[0] - b);
    case Average:
        return uchar(x[0] - ((a + b) >> 1));
    case Paeth: {
        const int p = b - c, q = a - c;
        const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
        // Ties go to a, then to b, as the PNG predictor fixes.
        return uchar(x[0] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
    }
    default:
        return x[0];
    }
}

#ifdef VYX_PNG_SSE2
inline __m128i load(const uchar *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The Paeth predictor on eight 16-bit lanes (bytes widened, so no sum
// overflows).
inline __m128i paethPredictor(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i p = _mm_sub_epi16(b, c);
    const __m128i q = _mm_sub_epi16(a, c);
    const __m128i pq = _mm_add_epi16(p, q);
    const __m128i pa = _mm_max_epi16(p, _mm_sub_epi16(zero, p));
    const __m128i pb = _mm_max_epi16(q, _mm_sub_epi16(zero, q));
    const __m128i pc = _mm_max_epi16(pq, _mm_sub_epi16(zero, pq));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    const __m128i bc = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, b));
    return _mm_or_si128(_mm_and_si128(notA, bc), _mm_andnot_si128(notA, a));
}

template <Filter F> inline __m128i filterBlock(const uchar *x, const uchar *up, size_t bpp)
{
    const __m128i cur = load(x);
    switch (F) {
    case Sub:
        return _mm_sub_epi8(cur, load(x - bpp));
    case Up:
        return _mm_sub_epi8(cur, load(up));
    case Average: {
        const __m128i a = load(x - bpp), b = load(up);
        // pavgb rounds up where the filter's mean rounds down.
        const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
        return _mm_sub_epi8(cur, _mm_sub_epi8(_mm_avg_epu8(a, b), odd));
    }
    case Paeth: {
        const __m128i zero = _mm_setzero_si128();
        const __m128i a = load(x - bpp), b = load(up), c = load(up - bpp);
        const __m128i low = paethPredictor(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                           _mm_unpacklo_epi8(c, zero));
        const __m128i high = paethPredictor(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                            _mm_unpackhi_epi8(c, zero));
        return _mm_sub_epi8(cur, _mm_packus_epi16(low, high));
    }
    default:
        return cur;
    }
}
#endif

// Filters the n bytes of row x (up the previous row) into out (nothing is
// written for None) and returns the sum of their magnitudes. Once the sum
// passes limit the filter has lost and the rest is skipped: libpng stops
// there too, and a partial sum above the limit loses just as the whole would.
template <Filter F>
size_t filterRow(const uchar *x, const uchar *up, size_t n, size_t bpp, size_t limit, uchar *out)
{
    size_t sum = 0;
    for (size_t i = 0; i < n;) {
        const size_t end = std::min(n, i + kSumBlock);
#ifdef VYX_PNG_SSE2
        const __m128i zero = _mm_setzero_si128();
        __m128i acc = zero;
        for (; i + 16 <= end; i += 16) {
            const __m128i v = filterBlock<F>(x + i, up + i, bpp);
            if (F != None)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
            // min(v, -v) as unsigned bytes is the magnitude (128 stays 128).
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
        }
        sum += size_t(_mm_cvtsi128_si64(acc)) +
               size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
        for (; i < end; ++i) {
            const uchar v = filterByte<F>(x + i, up + i, bpp);
            if (F != None)
                out[i] = v;
            sum += magnitude(v);
        }
        if (sum > limit)
            break;
    }
    return sum;
}

#ifdef VYX_PNG_SSE2
// Blue and red change places in three-byte pixels, five pixels a step (the
// sixteenth byte stored is rewritten by the next step or the tail).
__attribute__((target("ssse3"))) size_t swapRedBlue3(const uchar *src, uchar *dst, size_t bytes)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 16 <= bytes; i += 15)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_shuffle_epi8(load(src + i), order));
    return i;
}

bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

// A row as PNG stores it: red first, 16-bit samples big-endian.
void storedRow(const uchar *src, uchar *dst, int cols, int channels, bool wide)
{
    const size_t bytes = size_t(cols) * size_t(channels) * (wide ? 2 : 1);
    size_t i = 0;
    if (!wide && channels == 1) {
        std::memcpy(dst, src, bytes);
        return;
    }
    if (!wide && channels == 3) {
#ifdef VYX_PNG_SSE2
        if (haveSsse3())
            i = swapRedBlue3(src, dst, bytes);
#endif
        for (; i < bytes; i += 3) {
            const uchar blue = src[i];
            dst[i] = src[i + 2];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = blue;
        }
        return;
    }
    if (!wide) {
#ifdef VYX_PNG_SSE2
        const __m128i keep = _mm_set1_epi32(int(0xff00ff00u)), low = _mm_set1_epi32(0xff);
        for (; i + 16 <= bytes; i += 16) {
            const __m128i v = load(src + i);
            const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
            const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                             _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(red, blue)));
        }
#endif
        for (; i < bytes; i += 4) {
            dst[i] = src[i + 2];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = src[i];
            dst[i + 3] = src[i + 3];
        }
        return;
    }
    const auto *s = reinterpret_cast<const ushort *>(src);
    const size_t samples = bytes / 2;
    if (channels == 1) {
#ifdef VYX_PNG_SSE2
        for (; i + 8 <= samples; i += 8) {
            const __m128i v = load(src + 2 * i);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i),
                             _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
        }
#endif
        for (; i < samples; ++i) {
            dst[2 * i] = uchar(s[i] >> 8);
            dst[2 * i + 1] = uchar(s[i]);
        }
        return;
    }
    for (; i < samples; i += size_t(channels), dst += 2 * channels) {
        const ushort red = s[i + 2], green = s[i + 1], blue = s[i];
        dst[0] = uchar(red >> 8);
        dst[1] = uchar(red);
        dst[2] = uchar(green >> 8);
        dst[3] = uchar(green);
        dst[4] = uchar(blue >> 8);
        dst[5] = uchar(blue);
        if (channels == 4) {
            dst[6] = uchar(s[i + 3] >> 8);
            dst[7] = uchar(s[i + 3]);
        }
    }
}

void putUint32(uchar *p, uint32_t v)
{
    p[0] = uchar(v >> 24);
    p[1] = uchar(v >> 16);
    p[2] = uchar(v >> 8);
    p[3] = uchar(v);
}

void appendChunk(std::vector<uchar> &file, const char *type, const uchar *data, size_t size)
{
    uchar head[8];
    putUint32(head, uint32_t(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0)
        crc = crc32(crc, data, uInt(size));
    uchar tail[4];
    putUint32(tail, uint32_t(crc));
    file.insert(file.end(), head, head + 8);
    file.insert(file.end(), data, data + size);
    file.insert(file.end(), tail, tail + 4);
}

// libpng rewrites the first IDAT's zlib header to announce the smallest
// window that holds the whole image, and sets the check bits its own way (a
// header already a multiple of 31 gets 31 added, not 0).
void shrinkHeaderWindow(uchar *data, size_t imageSize)
{
    if (imageSize > 16384)
        return;
    unsigned cmf = data[0];
    if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70)
        return;
    unsigned info = cmf >> 4;
    unsigned half = 1u << (info + 7);
    if (imageSize > half)
        return;
    do {
        half >>= 1;
        --info;
    } while (info > 0 && imageSize <= half);
    cmf = (cmf & 0x0f) | (info << 4);
    data[0] = uchar(cmf);
    unsigned flg = data[1] & 0xe0u;
    flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
    data[1] = uchar(flg);
}

// zlib's Adler-32 of the uncompressed data, the stream's trailer; zlib's own
// sums a byte at a time and took a sixth of an encoding.
uint32_t adler32Of(uint32_t adler, const uchar *p, size_t n)
{
#ifdef VYX_PNG_SSE2
    constexpr uint32_t kBase = 65521;
    // Blocks of 16 bytes per round such that no 32-bit lane overflows.
    constexpr size_t kRoundBlocks = 5552 / 16;
    uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (n >= 16) {
        const size_t blocks = std::min(n / 16, kRoundBlocks);
        n -= blocks * 16;
        // Over the round: byte sums, the byte sum before each block summed,
        // and each block's bytes weighted by their distance from its end.
        __m128i sum = zero, before = zero, weighted = zero;
        for (size_t b = 0; b < blocks; ++b, p += 16) {
            const __m128i v = load(p);
            before = _mm_add_epi32(before, sum);
            sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(
                weighted, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLow),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHigh)));
        }
        alignas(16) uint32_t lanes[3][4];
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes[0]), sum);
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes[1]), before);
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes[2]), weighted);
        const uint64_t bytes = uint64_t(lanes[0][0]) + lanes[0][2];
        const uint64_t prefix = uint64_t(lanes[1][0]) + lanes[1][2];
        const uint64_t weights = uint64_t(lanes[2][0]) + lanes[2][1] + lanes[2][2] + lanes[2][3];
        s2 = (s2 + blocks * 16 * s1 + 16 * prefix + weights) % kBase;
        s1 = (s1 + bytes) % kBase;
    }
    for (; n > 0; --n, ++p) {
        s1 += *p;
        s2 += s1;
    }
    return uint32_t((s2 % kBase) << 16 | (s1 % kBase));
#else
    return uint32_t(adler32(adler, p, uInt(n)));
#endif
}

// The Adler-32 continued over n zero bytes: each adds nothing to the byte
// sum and the byte sum to the running sum.
uint32_t adler32OfZeros(uint32_t adler, size_t n)
{
    constexpr uint64_t kBase = 65521;
    const uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
    return uint32_t((s2 + (n % kBase) * s1) % kBase << 16 | s1);
}

// The bytes of p up to its last non-zero one: rows of unordered clouds hold
// their points first and empty cells after them.
size_t usedBytes(const uchar *p, size_t n)
{
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p + n - 8, 8);
        if (word != 0)
            break;
        n -= 8;
    }
    while (n > 0 && p[n - 1] == 0)
        --n;
    return n;
}

// The empty end of a one-row layer as the stream's last deflate block: a
// zero literal (the byte before is not zero, or there is none), copies of
// the byte before (distance 1) as long as deflate allows, the last of 3..258
// bytes, a rest of one or two as literals. The block takes deflate's fixed
// codes or a small code of its own, in which a copy of 258 bytes takes two
// bits instead of thirteen for about 100 bits of code table, whichever is
// shorter. Codes enter the stream high bit first and everything else low
// bit first, so they are written reversed.
constexpr uint32_t reversedCode(uint32_t code, int length)
{
    uint32_t r = 0;
    for (int i = 0; i < length; ++i)
        r |= ((code >> i) & 1u) << (length - 1 - i);
    return r;
}

class ZeroBlock
{
public:
    explicit ZeroBlock(size_t zeros)
        : copies_((zeros - 1) / kLongest), rest_((zeros - 1) % kLongest)
    {
        if (rest_ >= 3) {
            code_ = 27;
            while (kBase[code_] > rest_)
                --code_;
        }
        own_ = ownBits() < fixedBits();
    }

    // The first bits, the same for every block of a kind: at least eleven.
    uint32_t start() const
    {
        // Last block (1), then its type: 01 fixed, 10 own code.
        // Fixed: the zero literal follows. Own: 286 length codes (29 + 257)
        // and one distance code (0 + 1).
        return own_ ? 1u | 2u << 1 | 29u << 3 : 1u | 1u << 1 | reversedCode(0x30, 8) << 3;
    }
    int startBits() const { return own_ ? 13 : 11; }

    template <class Put> void putRest(Put put) const
    {
        if (own_) {
            putOwnTable(put);
            put(reversedCode(2, 2), 2); // the zero literal
        }
        for (size_t i = 0; i < copies_; ++i) {
            // Length 258 (code 285), then distance code 0.
            if (own_)
                put(0, 2);
            else
                put(reversedCode(0xc5, 8), 13);
        }
        if (rest_ >= 3) {
            if (own_)
                put(reversedCode(7, 3), 3);
            else
                put(fixedLengthCode(), fixedLengthBits());
            put(uint32_t(rest_ - kBase[code_]), kExtra[code_]);
            put(0, own_ ? 1 : 5); // distance 1
        } else {
            for (size_t i = 0; i < rest_; ++i)
                put(own_ ? reversedCode(2, 2) : reversedCode(0x30, 8), own_ ? 2 : 8);
        }
        // End of block.
        put(own_ ? reversedCode(6, 3) : 0, own_ ? 3 : 7);
    }

private:
    static constexpr size_t kLongest = 258;
    static constexpr uint16_t kBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                         15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                         67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr uchar kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

    // The length code of the last copy (257 + code_); 257 stands in the
    // own code's table when there is none.
    uint32_t symbol() const { return 257 + uint32_t(code_); }
    // Fixed codes 257..279 take seven bits, 280..287 eight.
    int fixedLengthBits() const { return symbol() < 280 ? 7 : 8; }
    uint32_t fixedLengthCode() const
    {
        return symbol() < 280 ? reversedCode(symbol() - 256, 7)
                              : reversedCode(0xc0 + symbol() - 280, 8);
    }

    size_t fixedBits() const
    {
        const size_t last = rest_ >= 3 ? size_t(fixedLengthBits()) + kExtra[code_] + 5 : 8 * rest_;
        return 11 + 13 * copies_ + last + 7;
    }
    size_t ownBits() const
    {
        const size_t table = 4 + 18 * 3 + 3 + zeroLengthsBits(255) + 3 +
                             zeroLengthsBits(symbol() - 257) + 3 + zeroLengthsBits(284 - symbol()) +
                             3 + 3;
        const size_t last = rest_ >= 3 ? 3 + size_t(kExtra[code_]) + 1 : 2 * rest_;
        return 13 + table + 2 + 2 * copies_ + last + 3;
    }

    // The code lengths of the own code, in the code of code lengths: 17 and
    // 18 (runs of zeros) two bits, the lengths 0 to 3 three.
    template <class Put> void putOwnTable(Put put) const
    {
        // 18 code-length codes, their lengths in the format's order (16, 17,
        // 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1).
        static constexpr uchar lengths[18] = {0, 2, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3, 0, 3};
        put(18 - 4, 4);
        for (uchar length : lengths)
            put(length, 3);
        // Zero literal 2 bits, end of block 3, the last copy's length 3,
        // length 258 one bit; the one distance code (distance 1) one bit.
        putLength(put, 2);
        putZeroLengths(put, 255);
        putLength(put, 3);
        putZeroLengths(put, symbol() - 257);
        putLength(put, 3);
        putZeroLengths(put, 284 - symbol());
        putLength(put, 1);
        putLength(put, 1);
    }
    // Canonical codes of the code of code lengths: 17 is 00, 18 01, then 0
    // to 3 are 100 to 111.
    template <class Put> static void putLength(Put put, uint32_t length)
    {
        put(reversedCode(4 + length, 3), 3);
    }
    template <class Put> static void putZeroLengths(Put put, size_t n)
    {
        while (n >= 11) {
            const size_t run = std::min<size_t>(n, 138);
            put(reversedCode(1, 2), 2);
            put(uint32_t(run - 11), 7);
            n -= run;
        }
        if (n >= 3) {
            put(reversedCode(0, 2), 2);
            put(uint32_t(n - 3), 3);
        } else {
            for (; n > 0; --n)
                putLength(put, 0);
        }
    }
    static size_t zeroLengthsBits(size_t n)
    {
        const size_t runs = n / 138 + (n % 138 >= 11 ? 1 : 0);
        const size_t rest = n % 138 >= 11 ? 0 : n % 138;
        return 9 * runs + (rest >= 3 ? 5 : 3 * rest);
    }

    size_t copies_, rest_;
    int code_ = 0;
    bool own_ = false;
};

// The stream of one-row images, cut into IDAT chunks of libpng's size. The
// bytes up to the row's last non-zero one go through zlib, the zeros after
// them, most of a cloud's layer, are a ZeroBlock: zlib passing over them
// took a quarter of an unordered conversion's CPU. A row without zeros at
// its end, and any row at level 0 (stored, as libpng stores it), is
// deflated by zlib alone with libpng's calls, since where zlib's output must
// pause can shape what it writes. zlib writes the bare deflate data; the
// header and the Adler-32 trailer are written here as zlib writes them, the
// header taking the buffer's first two bytes as zlib's own would.
class IdatStream
{
public:
    IdatStream(EncoderState &state, size_t imageSize) : state_(state), imageSize_(imageSize)
    {
        stream_.zalloc = ZlibArena::alloc;
        stream_.zfree = ZlibArena::release;
        stream_.opaque = &state.arena;
    }
    ~IdatStream()
    {
        // A stream ended by a ZeroBlock is unfinished to zlib, which says so
        // here and frees its memory all the same.
        if (open_)
            deflateEnd(&stream_);
    }
    IdatStream(const IdatStream &) = delete;
    IdatStream &operator=(const IdatStream &) = delete;

    bool open(int level, int windowBits)
    {
        state_.arena.used = 0;
        level_ = level;
        open_ =
            deflateInit2(&stream_, level, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        // zlib's header: method and window, its level class, check bits.
        const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
        unsigned header = (Z_DEFLATED + unsigned((windowBits - 8) << 4)) << 8 | levelClass << 6;
        header += 31 - header % 31;
        state_.idat[0] = uchar(header >> 8);
        state_.idat[1] = uchar(header);
        stream_.next_out = state_.idat + 2;
        stream_.avail_out = uInt(kIdatSize - 2);
        return open_;
    }

    // Writes the whole stream of data, whose last zeros bytes are zero and
    // the byte before them (if any) is not.
    bool finish(const uchar *data, size_t size, size_t zeros)
    {
        // Level 0 promises stored data, which the block of matches is not.
        if (level_ == 0 || zeros == 0)
            return write(data, size, Z_NO_FLUSH, zeros) && write(nullptr, 0, Z_FINISH);
        const size_t head = size - zeros;
        adler_ = adler32OfZeros(adler32Of(adler_, data, head), zeros);
        int bits = 0;
        if (head > 0 && !deflateHead(data, head, bits))
            return false;
        // zlib keeps up to seven bits of its last block; the first bits of
        // ours go in behind them to reach a byte boundary.
        const ZeroBlock block(zeros);
        const int primed = (8 - bits) % 8;
        if (primed > 0 && !primeBits(primed, block.start() & ((1u << primed) - 1)))
            return false;
        putBits(block.start() >> primed, block.startBits() - primed);
        block.putRest([this](uint32_t value, int count) { putBits(value, count); });
        if (bitCount_ > 0)
            putBits(0, 8 - bitCount_);
        putTrailer();
        flushIdat(kIdatSize - stream_.avail_out);
        return true;
    }

private:
    // The last zeros bytes of data are known to be zero.
    bool write(const uchar *data, size_t size, int flush, size_t zeros = 0)
    {
        if (size > 0)
            adler_ = adler32OfZeros(adler32Of(adler_, data, size - zeros), zeros);
        stream_.next_in = const_cast<Bytef *>(data);
        size_t left = size;
        for (;;) {
            stream_.avail_in = uInt(left);
            left = 0;
            const int ret = deflate(&stream_, flush);
            left += stream_.avail_in;
            stream_.avail_in = 0;
            if (stream_.avail_out == 0) {
                flushIdat(kIdatSize);
                if (ret == Z_OK && flush != Z_NO_FLUSH)
                    continue;
            }
            if (ret == Z_OK) {
                if (left == 0)
                    return flush != Z_FINISH;
            } else if (ret == Z_STREAM_END && flush == Z_FINISH) {
                putTrailer();
                flushIdat(kIdatSize - stream_.avail_out);
                return true;
            } else {
                return false;
            }
        }
    }

    // Deflates data in blocks that are not the last, all written out but
    // the bits of the last byte that are not full; bits says how many.
    bool deflateHead(const uchar *data, size_t size, int &bits)
    {
        stream_.next_in = const_cast<Bytef *>(data);
        stream_.avail_in = uInt(size);
        for (;;) {
            const int ret = deflate(&stream_, Z_BLOCK);
            // A buffer filled by the last byte leaves zlib nothing to do on
            // the next call: Z_BUF_ERROR then, and no fault.
            if (ret != Z_OK && !(ret == Z_BUF_ERROR && stream_.avail_in == 0))
                return false;
            if (stream_.avail_out > 0)
                break;
            flushIdat(kIdatSize);
        }
        unsigned pending = 0;
        return stream_.avail_in == 0 && deflatePending(&stream_, &pending, &bits) == Z_OK &&
               pending == 0;
    }

    // Appends count bits to zlib's last byte and writes that byte out.
    bool primeBits(int count, uint32_t value)
    {
        if (deflatePrime(&stream_, count, int(value)) != Z_OK)
            return false;
        stream_.avail_in = 0;
        if (deflate(&stream_, Z_BLOCK) != Z_OK)
            return false;
        if (stream_.avail_out == 0)
            flushIdat(kIdatSize);
        unsigned pending = 0;
        int bits = 0;
        return deflatePending(&stream_, &pending, &bits) == Z_OK && pending == 0 && bits == 0;
    }

    void putBits(uint32_t value, int count)
    {
        bitBuffer_ |= uint64_t(value) << bitCount_;
        bitCount_ += count;
        for (; bitCount_ >= 8; bitCount_ -= 8, bitBuffer_ >>= 8)
            putByte(uchar(bitBuffer_));
    }

    void putByte(uchar byte)
    {
        if (stream_.avail_out == 0)
            flushIdat(kIdatSize);
        *stream_.next_out++ = byte;
        --stream_.avail_out;
    }

    void putTrailer()
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            putByte(uchar(adler_ >> shift));
    }

    void flushIdat(size_t size)
    {
        if (first_)
            shrinkHeaderWindow(state_.idat, imageSize_);
        first_ = false;
        if (size > 0)
            appendChunk(state_.file, "IDAT", state_.idat, size);
        stream_.next_out = state_.idat;
        stream_.avail_out = uInt(kIdatSize);
    }

    EncoderState &state_;
    size_t imageSize_;
    z_stream stream_{};
    uint32_t adler_ = 1;
    uint64_t bitBuffer_ = 0;
    int bitCount_ = 0;
    int level_ = 0;
    bool open_ = false;
    bool first_ = true;
};

// Appends one IDAT chunk holding the zlib stream of data at the zlib level,
// deflated straight into the file; false when the compressor cannot be had.
// One chunk rather than libpng's 8 KiB pieces: readers take any cut, and
// the stream needs no buffer of its own on every encoding thread.
bool appendIdat(EncoderState &state, int level, const std::vector<uchar> &data)
{
    auto &compressor = state.compressors[level];
    if (!compressor)
        compressor.reset(libdeflate_alloc_compressor(deflateLevel(level)));
    if (!compressor)
        return false;
    std::vector<uchar> &file = state.file;
    const size_t at = file.size();
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), data.size());
    file.resize(at + 8 + bound + 4);
    uchar *chunk = file.data() + at;
    const size_t size =
        libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), chunk + 8, bound);
    // The bound holds every stream, so a zero here is a fault of the library.
    if (size == 0 || size > 0x7fffffffu)
        return false;
    putUint32(chunk, uint32_t(size));
    std::memcpy(chunk + 4, "IDAT", 4);
    putUint32(chunk + 8 + size, libdeflate_crc32(0, chunk + 4, 4 + size));
    file.resize(at + 12 + size);
    return true;
}

// Buffers keep their memory between images up to this size; a rare larger
// image's goes back when it is done.
constexpr size_t kKeptBytes = size_t(2) << 20;

void trim(std::vector<uchar> &buffer)
{
    if (buffer.capacity() > kKeptBytes)
        std::vector<uchar>().swap(buffer);
}

// Writes image as a PNG with libpng's filters; false (out untouched) when
// zlib or libdeflate fails, for the caller to fall back on libpng.
bool encodeOwn(const cv::Mat &image, int level, std::vector<uchar> &out)
{
    EncoderState &state = encoderState();
    const int channels = image.channels();
    const bool wide = image.depth() == CV_16U;
    const size_t bpp = size_t(channels) * (wide ? 2 : 1);
    const size_t rowBytes = bpp * size_t(image.cols);
    const size_t rows = size_t(image.rows);

    // libpng tries every filter on 8- and 16-bit images, less those that
    // would only see the zero bytes outside a one-pixel row or column.
    const bool sub = image.cols > 1, up = image.rows > 1, all = sub && up;

    const size_t stride = kPad + ((rowBytes + 15) & ~size_t(15));
    if (state.rows.size() < 2 * stride)
        state.rows.resize(2 * stride);
    if (state.tries.size() < 2 * (rowBytes + 1))
        state.tries.resize(2 * (rowBytes + 1));
    uchar *cur = state.rows.data() + kPad;
    uchar *prev = cur + stride;
    // The pads are the zero neighbours left of the first pixel, and the
    // byte before cur is the None filter's type byte; the first row's
    // "above" is zeros.
    std::memset(cur - kPad, 0, kPad);
    std::memset(prev - kPad, 0, kPad + (up ? rowBytes : 0));

    std::vector<uchar> &file = state.file;
    static const uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Copied, not inserted: g++ 12 at -O3 warns wrongly about inserting
    // into a vector that was just emptied.
    file.resize(sizeof signature);
    std::memcpy(file.data(), signature, sizeof signature);
    uchar header[13];
    putUint32(header, uint32_t(image.cols));
    putUint32(header + 4, uint32_t(image.rows));
    header[8] = wide ? 16 : 8;
    header[9] = channels == 1 ? 0 : channels == 3 ? 2 : 6; // grey, RGB, RGBA
    header[10] = header[11] = header[12] = 0;
    appendChunk(file, "IHDR", header, sizeof header);

    // libpng's estimate of the filtered image's size, exact only below
    // 32768 bytes a row and rows: it shrinks zlib's window to the smallest
    // that holds the image and zlib's look-ahead.
    const size_t imageSize =
        rowBytes < 32768 && rows < 32768 ? (rowBytes + 1) * rows : size_t(0xffffffffu);
    int windowBits = 15;
    if (imageSize <= 16384) {
        for (size_t half = size_t(1) << (windowBits - 1); imageSize + kWindowSlack <= half;
             half >>= 1)
            --windowBits;
    }
    // One row through zlib, several in one call of libdeflate (see above).
    const bool whole = rows > 1;
    std::optional<IdatStream> idat;
    if (whole) {
        state.filtered.resize((rowBytes + 1) * rows);
    } else {
        idat.emplace(state, imageSize);
        if (!idat->open(level, windowBits))
            return false;
    }

    uchar *tryRow = state.tries.data();
    uchar *spare = tryRow + rowBytes + 1;
    for (size_t r = 0; r < rows; ++r) {
        storedRow(image.ptr(int(r)), cur, image.cols, channels, wide);
        // A lone row has no row above, so past its last non-zero pixel
        // every filter tried (None, Sub) gives zeros: they are neither
        // summed nor filtered one by one.
        const size_t span = whole ? rowBytes : std::min(rowBytes, usedBytes(cur, rowBytes) + bpp);
        uchar *line = cur - 1;
        if (sub || up) {
            // The smallest sum wins, the earlier filter on a tie (None,
            // Sub, Up, Average, Paeth).
            size_t best = filterRow<None>(cur, prev, span, bpp, ~size_t(0), nullptr);
            auto consider = [&](Filter f, size_t sum) {
                if (sum >= best)
                    return;
                tryRow[0] = f;
                best = sum;
                line = tryRow;
                std::swap(tryRow, spare);
            };
            if (sub)
                consider(Sub, filterRow<Sub>(cur, prev, span, bpp, best, tryRow + 1));
            if (up)
                consider(Up, filterRow<Up>(cur, prev, span, bpp, best, tryRow + 1));
            if (all) {
                consider(Average, filterRow<Average>(cur, prev, span, bpp, best, tryRow + 1));
                consider(Paeth, filterRow<Paeth>(cur, prev, span, bpp, best, tryRow + 1));
            }
            if (line != cur - 1)
                std::memset(line + 1 + span, 0, rowBytes - span);
        }
        if (whole) {
            std::memcpy(state.filtered.data() + r * (rowBytes + 1), line, rowBytes + 1);
        } else {
            // Every filtered byte past the span is zero.
            const size_t zeros = rowBytes + 1 - usedBytes(line, span + 1);
            if (!idat->finish(line, rowBytes + 1, zeros))
                return false;
        }
        std::swap(cur, prev);
    }
    if (whole && !appendIdat(state, level, state.filtered))
        return false;
    appendChunk(file, "IEND", nullptr, 0);

    out.assign(file.begin(), file.end());
    for (std::vector<uchar> *buffer : {&file, &state.rows, &state.tries, &state.filtered})
        trim(*buffer);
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
    if (!supported(image))
        return false;
    // libpng refuses sides beyond its limit; it gives the answer for those.
    if (image.rows > kMaxSide || image.cols > kMaxSide)
        return pngEncodeLibpng(image, level, out);
    try {
        if (encodeOwn(image, std::min(std::max(level, 0), 9), out))
            return true;
    } catch (const std::bad_alloc &) {
        out.clear();
        return false;
    }
    return pngEncodeLibpng(image, level, out);
}

bool pngEncodeLibpng(const cv::Mat &image, int level, std::vector<uchar> &out)
{
    out.clear();
    if (!supported(image))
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
