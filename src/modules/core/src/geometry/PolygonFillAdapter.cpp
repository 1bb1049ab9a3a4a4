/*
 * Fills a polygon by scan lines, from the highest y down to the lowest. buildEdgeTable turns the
 * outline into a list of edges sorted by falling top and draws level sides at once; fillPolygon
 * then moves edges into an active set, pairs them by x and hands each pair to drawSpan. leftEdge
 * and rightEdge tell drawSpan which edges bound the span and are null for a level side. edgeStore
 * owns all edges, the list and the active set only point to them.
 */
#include "geometry/PolygonFillAdapter.h"

#include <algorithm>

namespace {

constexpr int headTop = 2147483647;
// Not INT_MIN: no scan line can activate the tail, whose top lies below every
// corner's y the list can hold.
constexpr int tailTop = -2147483647;

} // namespace

PolygonFillAdapter::PolygonFillAdapter() : leftEdge(nullptr), rightEdge(nullptr)
{}

PolygonFillAdapter::~PolygonFillAdapter()
{
    releaseEdges();
}

// Also clears leftEdge and rightEdge, which could otherwise point to deleted edges.
void PolygonFillAdapter::releaseEdges()
{
    for (PolygonEdge *e : edgeStore)
        delete e;
    edgeStore.clear();
    leftEdge = rightEdge = nullptr;
}

// Links the edges between head and a new tail and returns the lowest corner y, or 0 for an empty
// polygon.
int PolygonFillAdapter::buildEdgeTable(const QPolygon &points, PolygonEdge *head)
{
    auto *tail = new PolygonEdge;
    edgeStore.push_back(tail);
    head->yTop = headTop;
    tail->yTop = tailTop;
    head->next = tail;
    tail->next = nullptr;
    const int n = points.size();
    if (n == 0)
        return 0;

    // Starting from the last corner closes the outline.
    QPoint prev = points.last();
    int minY = prev.y();
    for (int i = 0; i < n; ++i) {
        const QPoint cur = points.at(i);
        if (cur.y() == prev.y()) {
            leftEdge = rightEdge = nullptr;
            drawSpan(prev.x(), prev.y(), cur.x());
            prev = cur;
            minY = std::min(minY, cur.y());
            continue;
        }
        // Where the outline goes after cur, past any corners on cur's level.
        int yNext = prev.y();
        for (int k = 1; k <= n; ++k) {
            const int y = points.at((i + k) % n).y();
            if (y != cur.y()) {
                yNext = y;
                break;
            }
        }
        // The 64-bit differences keep corners far apart from overflowing int. Level sides were
        // handled above, so the divisor is not 0.
        const double d = double(qint64(cur.x()) - prev.x()) / double(qint64(cur.y()) - prev.y());
        int yEnd = cur.y();
        bool shortenedTop = false;
        // Shortening one of the two edges at a corner the outline passes
        // through keeps every scan line crossing the outline an even number of times.
        if (prev.y() < cur.y() && cur.y() < yNext) {
            yEnd = cur.y() - 1;
            shortenedTop = true;
        } else if (prev.y() > cur.y() && cur.y() > yNext) {
            yEnd = cur.y() + 1;
        }
        auto *edge = new PolygonEdge;
        if (yEnd <= prev.y()) {
            edge->yTop = prev.y();
            edge->lineCount = prev.y() - yEnd + 1;
            edge->x = prev.x();
        } else {
            edge->yTop = yEnd;
            edge->lineCount = yEnd - prev.y() + 1;
            edge->x = shortenedTop ? cur.x() - d : cur.x();
        }
        edge->dxPerLine = d;
        PolygonEdge *at = head;
        // The tail's low top ends this search, so an edge always lands before it; edges with equal
        // tops keep outline order.
        while (at->next && at->next->yTop >= edge->yTop)
            at = at->next;
        edge->next = at->next;
        at->next = edge;
        edgeStore.push_back(edge);
        prev = cur;
        minY = std::min(minY, cur.y());
    }
    return minY;
}

void PolygonFillAdapter::fillPolygon(const QPolygon &points)
{
    releaseEdges();
    auto *head = new PolygonEdge;
    edgeStore.push_back(head);
    const int minY = buildEdgeTable(points, head);
    PolygonEdge *tail = head;
    while (tail->next)
        tail = tail->next;

    std::vector<PolygonEdge *> active;
    if (head->next != tail) {
        // Held in 64 bits so that stepping below the lowest int cannot wrap.
        qint64 y = head->next->yTop;
        while (y >= minY) {
            if (active.empty()) {
                if (head->next == tail)
                    break;
                y = std::min<qint64>(y, head->next->yTop); // skip empty lines
            }
            // The list is sorted by top, so the edges starting on this line are at its front.
            while (head->next != tail && head->next->yTop >= y) {
                PolygonEdge *e = head->next;
                head->next = e->next;
                e->next = nullptr;
                active.push_back(e);
            }
            // Insertion order: the order changes rarely between lines.
            for (size_t i = 1; i < active.size(); ++i) {
                PolygonEdge *e = active[i];
                size_t j = i;
                while (j > 0 && active[j - 1]->x > e->x) {
                    active[j] = active[j - 1];
                    --j;
                }
                active[j] = e;
            }
            // An odd edge left over (outlines that are no simple polygon) is not paired.
            for (size_t i = 0; i + 1 < active.size(); i += 2) {
                leftEdge = active[i];
                rightEdge = active[i + 1];
                drawSpan(int(leftEdge->x + 0.5), int(y), int(rightEdge->x + 0.5));
            }
            leftEdge = rightEdge = nullptr;
            size_t kept = 0;
            for (PolygonEdge *e : active) {
                // The line just drawn was this edge's last. The others move one line down, which
                // subtracts dxPerLine because that is the change in x per rising y.
                if (e->lineCount < 2)
                    continue;
                --e->lineCount;
                e->x -= e->dxPerLine;
                active[kept++] = e;
            }
            active.resize(kept);
            --y;
        }
    }
    releaseEdges();
}
