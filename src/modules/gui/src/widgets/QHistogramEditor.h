#pragma once

#include <QWidget>

#include <opencv2/core.hpp>

// A histogram of measured values (such as reflection intensities) on which
// the user places a threshold with the mouse. The equalised view spreads
// the classes so that each of 256 output levels holds an equal share of
// the cumulative count.
class QHistogramEditor : public QWidget
{
    Q_OBJECT

public:
    explicit QHistogramEditor(QWidget *parent = nullptr);

    // The counts of the bins (CV_64F, a row or a column) and the values the
    // first and last bin stand for.
    void setHistogram(const cv::Mat &histogram, double minValue, double maxValue);
    cv::Mat histogram() const { return histogram_; }
    double threshold() const { return threshold_; }
    bool isHistEqui() const { return histEqui_; }
    // For each output level, the count that lands there and the relative
    // place (bin index / bins) of the bin it comes from.
    cv::Mat equalized() const { return equalized_; }
    cv::Mat equalizedPositions() const { return equalizedPositions_; }

    // The equalisation of h; both outputs hold at least 256 levels.
    static void equalize(const cv::Mat &h, cv::Mat &levels, cv::Mat &positions);

signals:
    void valueChanged(double value);
    void editFinished(double value);

public slots:
    void onSetThreshold(double value);
    void onHistEqui(bool val);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // The value a horizontal place on the widget stands for, and back.
    double valueAt(int x) const;
    int placeOf(double value) const;

    double threshold_ = 0;
    cv::Mat histogram_;
    bool histEqui_ = false;
    cv::Mat equalized_;
    cv::Mat equalizedPositions_;
    double minValue_ = 0;
    double maxValue_ = 1;
    bool dragging_ = false;
};
