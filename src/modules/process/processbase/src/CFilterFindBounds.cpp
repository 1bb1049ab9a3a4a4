/*
 * Shrinks a rectangle from the outer edges of a layer's tile area until its sides reach data.
 * compute runs four searches on the calling thread, in the order bottom, top, left, right; the
 * last two read only the rows the first two left over, so the order matters. Each search reads
 * strips one tile deep through Strip, counts the pixels that differ from the background and stops
 * once threshold is met. The result is stored only if no strip failed to read.
 */
#include "CFilterFindBounds.h"

#include "CImgCache.h"
#include "foundation/cputimer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <climits>

namespace {

// One strip of the layer read as doubles, addressed in layer pixels.
class Strip
{
public:
    // Takes inclusive corners in either order, hence the + 1 on width and height. Whether the
    // cache's y runs down is kept, because it decides which matrix row a layer line is in.
    Strip(CImgCache &cache, quint64 layer, qint64 x0, qint64 y0, qint64 x1, qint64 y1, double fill)
        : m_x0(std::min(x0, x1)), m_y0(std::min(y0, y1)), m_y1(std::max(y0, y1)),
          m_down(cache.getYDown() != 0)
    {
        const cv::Mat area =
            cache.getRect(layer, QRectF(m_x0, m_y0, std::max(x0, x1) - m_x0 + 1, m_y1 - m_y0 + 1),
                          false, cv::Scalar::all(fill));
        // Holding doubles lets the searches use one comparison for both supported types. An empty
        // area stays empty, which is what valid tests.
        area.convertTo(m_values, CV_64F);
    }
    double at(qint64 x, qint64 y) const
    {
        const int row = int(m_down ? y - m_y0 : m_y1 - y);
        return m_values.at<double>(row, int(x - m_x0));
    }
    bool valid() const { return !m_values.empty(); }

private:
    qint64 m_x0, m_y0, m_y1;
    bool m_down;
    cv::Mat m_values;
};

} // namespace

CFilterFindBounds::CFilterFindBounds(const QString &name) : CFilter(name)
{}

CFilterFindBounds::~CFilterFindBounds() = default;

bool CFilterFindBounds::compute(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Filter Bound"));
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    const int type = cache->determineLayerType(sourceLayer);
    if (type != CV_8UC1 && type != CV_64F) {
        qWarning() << " Type not defined yet" << type;
        return false;
    }
    qint64 x0, y0, x1, y1;
    cache->getArea(x0, y0, x1, y1, sourceLayer, QRectF());
    const QSize size = cache->getTileSize(sourceLayer);
    const qint64 W = size.width();
    const qint64 H = size.height();
    // Tile indices become inclusive pixel limits: tiles 2 to 3 of width 256 give left 512 and
    // right 1023.
    qint64 left = x0 * W;
    qint64 right = (x1 + 1) * W - 1;
    qint64 bottom = y0 * H;
    qint64 top = (y1 + 1) * H - 1;
    const qint64 stripWidth = (x1 - x0 + 1) * W;
    qDebug() << "Pre PixelBound: " << left << "->" << right << "| " << top << "->" << bottom;
    qDebug() << "Background: " << ignorer;

    double background = ignorer;
    // In an 8-bit layer the no-data value is compared by its low byte: -1 becomes 255 and 300
    // becomes 44. A value outside the int range, such as the filter's default, turns into INT_MIN
    // and so into 0.
    if (type == CV_8UC1) {
        const qint32 v =
            (ignorer >= double(INT_MIN) && ignorer <= double(INT_MAX)) ? qint32(ignorer) : INT_MIN;
        background = double(uchar(v & 0xff));
    }
    const QString text = QCoreApplication::translate("CFilter", "Search");
    bool ok = true;
    // Counts data pixels of one search; true once the threshold is met.
    qint64 counter = 0;
    // The count runs on from line to line within a search. With a threshold of 5 and two data
    // pixels in each row, the third row meets it, and the two rows before it fall outside the
    // bounds. A threshold of 0 or less acts like 1, since only a data pixel can end a search.
    const auto meets = [&](double v) { return v != background && ++counter >= threshold; };

    // Each search reads whole strips and moves its side past every line
    // without enough data; the line where the threshold is met stays inside.
    setStatus(text, 1, 4);
    counter = 0;
    for (qint64 ty = y0, done = 0; ty <= y1 && !done; ++ty) {
        // The strip's start is fixed before bottom moves. A strip that ends without meeting the
        // threshold has moved bottom by H, so the next one begins at the following tile row.
        const qint64 s0 = bottom;
        const Strip strip(*cache, sourceLayer, left, s0, left + stripWidth - 1, s0 + H - 1,
                          background);
        ok = ok && strip.valid();
        for (qint64 y = s0; y < s0 + H && strip.valid() && !done; ++y) {
            for (qint64 x = left; x < left + stripWidth && !done; ++x)
                done = meets(strip.at(x, y));
            if (!done)
                bottom = y + 1;
        }
    }
    setStatus(text, 2, 4);
    counter = 0;
    for (qint64 ty = y1, done = 0; ty >= y0 && !done; --ty) {
        const qint64 s1 = top;
        const Strip strip(*cache, sourceLayer, left, s1 - H + 1, left + stripWidth - 1, s1,
                          background);
        ok = ok && strip.valid();
        for (qint64 y = s1; y > s1 - H && strip.valid() && !done; --y) {
            for (qint64 x = left; x < left + stripWidth && !done; ++x)
                done = meets(strip.at(x, y));
            if (!done)
                top = y - 1;
        }
    }
    // With too little data bottom ends up beyond top. The rows are put in order for reading, while
    // the bottom <= top test in the column searches stops any counting, so left and right pass
    // each other as well. An empty layer of one 256-pixel tile at index 0 gives left 256 and right
    // -1.
    const qint64 rowLow = std::min(bottom, top);
    const qint64 rowHigh = std::max(bottom, top);
    setStatus(text, 3, 4);
    counter = 0;
    for (qint64 tx = x0, done = 0; tx <= x1 && !done; ++tx) {
        const qint64 s0 = left;
        const Strip strip(*cache, sourceLayer, s0, rowLow, s0 + W - 1, rowHigh, background);
        ok = ok && strip.valid();
        for (qint64 x = s0; x < s0 + W && strip.valid() && !done; ++x) {
            for (qint64 y = rowHigh; y >= rowLow && bottom <= top && !done; --y)
                done = meets(strip.at(x, y));
            if (!done)
                left = x + 1;
        }
    }
    setStatus(text, 4, 4);
    counter = 0;
    for (qint64 tx = x1, done = 0; tx >= x0 && !done; --tx) {
        const qint64 s1 = right;
        const Strip strip(*cache, sourceLayer, s1 - W + 1, rowLow, s1, rowHigh, background);
        ok = ok && strip.valid();
        for (qint64 x = s1; x > s1 - W && strip.valid() && !done; --x) {
            for (qint64 y = rowHigh; y >= rowLow && bottom <= top && !done; --y)
                done = meets(strip.at(x, y));
            if (!done)
                right = x - 1;
        }
    }
    // An unread strip may have hidden data, so the sides found are dropped and bounds keeps its
    // former value.
    if (!ok) {
        qWarning() << Q_FUNC_INFO << "a strip of layer" << sourceLayer << "could not be read";
        return false;
    }
    bounds.setCoords(int(left), int(bottom), int(right), int(top));
    qDebug() << "Found PixelBound: " << left << "->" << right << "| " << top << "->" << bottom;
    return true;
}
