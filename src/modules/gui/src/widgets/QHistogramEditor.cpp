/*
 * Draws a histogram with a threshold line and turns mouse positions into threshold values.
 * setHistogram stores the counts and goes through onHistEqui, which refreshes the equalised data
 * even while the plain view is shown, so switching views needs no new input. valueAt maps a pixel
 * to a value for the mouse handlers, and placeOf maps the threshold back to a pixel for painting;
 * both follow the view in use. Pressing and dragging emit valueChanged, releasing emits
 * editFinished.
 */
#include "widgets/QHistogramEditor.h"

#include "matrix/matrixhelpSeq.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The equalised view always has this many output levels.
constexpr int kLevels = 256;
// Marks a level that no bin landed on yet; counts and positions are never
// negative.
constexpr double kUnset = -1.0;

} // namespace

QHistogramEditor::QHistogramEditor(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(64, 48);
}

void QHistogramEditor::setHistogram(const cv::Mat &histogram, double minValue, double maxValue)
{
    histogram.convertTo(histogram_, CV_64F);
    minValue_ = minValue;
    maxValue_ = maxValue;
    onHistEqui(histEqui_);
}

// Each bin goes to the level given by its cumulative count, less the first bin's, scaled to
// 0..255. Counts 1, 1, 2 add up to 1, 2, 4; the range is 3 and the scale 85, so the bins land on
// levels 0, 85 and 255 with positions 0, 1/3 and 2/3. An empty input leaves both outputs at
// kUnset.
void QHistogramEditor::equalize(const cv::Mat &h, cv::Mat &levels, cv::Mat &positions)
{
    const int n = int(h.total());
    // A histogram of fewer classes than output levels still gets all of
    // them: the levels are written up to 255 whatever the bin count.
    const int size = std::max(n, kLevels);
    const bool row = h.rows == 1;
    levels = cv::Mat(row ? 1 : size, row ? size : 1, CV_64F, cv::Scalar(kUnset));
    positions = cv::Mat(levels.size(), CV_64F, cv::Scalar(kUnset));
    if (n == 0)
        return;

    // Reshaping to a single row needs continuous memory, which the clone provides.
    cv::Mat values;
    (h.isContinuous() ? h : h.clone()).reshape(1, 1).convertTo(values, CV_64F);
    const double *counts = values.ptr<double>();
    double *e = levels.ptr<double>();
    double *p = positions.ptr<double>();

    std::vector<double> cumulative(static_cast<size_t>(n));
    cumulative[0] = counts[0];
    for (int i = 1; i < n; ++i)
        cumulative[size_t(i)] = cumulative[size_t(i - 1)] + counts[i];
    const double range = cumulative[size_t(n - 1)] - counts[0];
    // A zero range, as with a single bin, would divide by zero; with the fixed scale such bins
    // land on level 0.
    const double scale = range != 0 ? 255.0 / range : 128.0;
    for (int i = 0; i < n; ++i) {
        const double level = std::trunc((cumulative[size_t(i)] - counts[0]) * scale);
        // Only a histogram with negative or not-finite counts leaves 0..size-1.
        if (!(level >= 0 && level < size))
            continue;
        const int j = int(level);
        // When several bins share a level, the last one wins.
        e[j] = counts[i];
        p[j] = double(i) / n;
    }
    cv::fillGaps(levels, kUnset, true);
    cv::fillGaps(positions, kUnset, true);
}

void QHistogramEditor::onSetThreshold(double value)
{
    // Sends no signal, so the slot can be connected to another control's value without a loop. The
    // value is not clamped here; placeOf keeps the line inside the widget.
    threshold_ = value;
    update();
}

void QHistogramEditor::onHistEqui(bool val)
{
    histEqui_ = val;
    if (!histogram_.empty() && histogram_.dims >= 1)
        equalize(histogram_.clone(), equalized_, equalizedPositions_);
    update();
}

double QHistogramEditor::valueAt(int x) const
{
    // Clamped because a drag can leave the widget. At width 101, x = 50 gives 0.5, which is 15 for
    // values from 10 to 20.
    const double t = std::min(1.0, std::max(0.0, double(x) / std::max(1, width() - 1)));
    double relative = t;
    if (histEqui_ && !equalizedPositions_.empty()) {
        const int levels = int(equalizedPositions_.total());
        // Rounds to the nearest level, then takes the source position stored for it. In the 1, 1,
        // 2 example the right edge is level 255 with position 2/3, or 20 for values from 0 to 30.
        const int j = std::min(levels - 1, int(t * (levels - 1) + 0.5));
        relative = equalizedPositions_.ptr<double>()[j];
    }
    return minValue_ + relative * (maxValue_ - minValue_);
}

int QHistogramEditor::placeOf(double value) const
{
    // A range without extent would divide by zero below.
    if (maxValue_ == minValue_)
        return 0;
    const double relative = (value - minValue_) / (maxValue_ - minValue_);
    double t = relative;
    if (histEqui_ && !equalizedPositions_.empty()) {
        // The first level whose source place reaches the value.
        const int levels = int(equalizedPositions_.total());
        const double *p = equalizedPositions_.ptr<double>();
        int j = 0;
        while (j + 1 < levels && p[j] < relative)
            ++j;
        t = double(j) / (levels - 1);
    }
    return int(std::min(1.0, std::max(0.0, t)) * (width() - 1));
}

void QHistogramEditor::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const cv::Mat shown = histEqui_ ? equalized_ : histogram_;
    if (!shown.empty()) {
        const int n = int(shown.total());
        cv::Mat values;
        shown.reshape(1, 1).convertTo(values, CV_64F);
        double top = 0;
        cv::minMaxLoc(values, nullptr, &top);
        // A histogram with no positive count draws no bars, which also avoids dividing by zero.
        // Otherwise the tallest bar fills the height: a count of 5 with a top of 20 is 25 pixels
        // high in a widget of 100.
        if (top > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette().text());
            const double w = double(width()) / n;
            for (int i = 0; i < n; ++i) {
                const double h = std::max(0.0, values.at<double>(0, i)) / top * height();
                painter.drawRect(QRectF(i * w, height() - h, std::max(1.0, w), h));
            }
        }
    }
    painter.setPen(QPen(Qt::red, 1));
    const int x = placeOf(threshold_);
    painter.drawLine(x, 0, x, height());
}

void QHistogramEditor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    update();
}

void QHistogramEditor::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging_ = true;
    onSetThreshold(valueAt(event->pos().x()));
    emit valueChanged(threshold_);
}

void QHistogramEditor::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging_)
        return;
    onSetThreshold(valueAt(event->pos().x()));
    emit valueChanged(threshold_);
}

void QHistogramEditor::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing another button during a drag does not end it.
    if (!dragging_ || event->button() != Qt::LeftButton)
        return;
    dragging_ = false;
    onSetThreshold(valueAt(event->pos().x()));
    emit editFinished(threshold_);
}
