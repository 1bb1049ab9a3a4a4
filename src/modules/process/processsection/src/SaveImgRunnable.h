#pragma once

#include <QRunnable>
#include <QString>
#include <opencv2/core/mat.hpp>

// Writes one panorama image on a thread pool while its creator waits; the
// creator reads whether the file was written from written.
class SaveImgRunnable : public QRunnable
{
public:
    SaveImgRunnable() = default;
    SaveImgRunnable(const QString &path, const cv::Mat &image) : path(path), image(image) {}
    void run() override;

    QString path;
    cv::Mat image;
    bool written = false;
};
