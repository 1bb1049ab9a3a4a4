#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QString>
#include <QVector>

// A named colour ramp. The gradient's x axis carries the value range: it runs
// from the x of the start point to the x of the final stop; y is unused.
// The text form is a style-sheet gradient with the name in front, e.g.
// "DepthColorMap: QLinearGradient(x1: 0, y1: 0, x2: 5, y2: 0, stop: 0 #ffff0000, ...)",
// which is how settings, section elements and header constants keep ramps.
class QLinearRamp : public QLinearGradient
{
public:
    QLinearRamp();

    // Reads the text form. False when the text is no ramp or holds no valid
    // stop; the stops are then left as they were.
    bool fromStyleSheet(const QString &text);
    // The text form under the given name, or under the ramp's own name when
    // the argument is empty.
    QString toStyleSheet(const QString &name = QString()) const;

    // count colours sampled at equal steps over the relative positions 0..1.
    QVector<QRgb> getColorTable(bool discrete, int count) const;

    QString getName() const;
    int count() const;

    void getRange(double &start, double &end) const;
    void setRange(double start, double end);

    QGradientStop getStop(int index, bool absolute) const;
    void setStop(const QGradientStop &stop, int index, bool absolute);
    void removeStop(int index);

    QList<QColor> getStopColors() const;
    QList<double> getStopValues(bool absolute) const;

    // Relative position (0..1) to value and back; identity when absolute is false.
    double mapToRange(double t, bool absolute) const;
    double mapFromRange(double value, bool absolute) const;

private:
    QString m_name;
};
