#pragma once

#include "BaseProcessTask.h"

#include <QList>
#include <QMap>
#include <QStringList>
#include <opencv2/core/mat.hpp>

#include <memory>
#include <mutex>

class ElementScan;

// Renders the panorama layers of a scan, or of every scan of a group, as
// equirectangular images and saves them. A virtual scan (a pose without data)
// whose panorama was not rendered yet is rendered from the project's scans
// into a VYX scan of its own, with its index entry and preview.
class PanoTask : public BaseProcessTask
{
    Q_OBJECT
public:
    ~PanoTask() override;

    static std::shared_ptr<PanoTask> getInstance();

    virtual double getContrastEnhancement() { return contrastEnhancement; }
    virtual void setContrastEnhancement(double value) { contrastEnhancement = value; }
    virtual double getOverlapping() { return overlapping; }
    virtual void setOverlapping(double value) { overlapping = value; }
    virtual double getOverlappingCorrelation() { return overlappingCorrelation; }
    virtual void setOverlappingCorrelation(double value) { overlappingCorrelation = value; }
    virtual QStringList getOutputFiles() { return outputFiles; }
    virtual void setOutputFiles(QStringList value) { outputFiles = value; }
    virtual bool getFlipHorizontal() { return flipHorizontal; }
    virtual void setFlipHorizontal(bool value) { flipHorizontal = value; }
    virtual bool getFlipVertical() { return flipVertical; }
    virtual void setFlipVertical(bool value) { flipVertical = value; }

    // The images of the last single-scan run, by panorama layer bit; valid
    // once the thread has ended, until the next run starts.
    QMap<quint64, cv::Mat> panoViews;

    QMap<quint64, cv::Mat> createPanoViews(std::shared_ptr<ElementScan> scan);
    // Nine images indexed by VYX layer type (NONE, X, Y, Z, XYZ, REFL, REFLF,
    // COLOR, VALID); empty where not asked for or not in the file.
    QList<cv::Mat> getPano(std::shared_ptr<ElementScan> scan, QList<int> types);
    static cv::Mat_<double> createDepthImage(QList<cv::Mat> &images);
    static cv::Mat_<cv::Vec3d> createPointsImage(QList<cv::Mat> &images);
    // Leaves the scan's validity, points, distance and normal layers in a new
    // image cache that becomes the task's. False when the scan could not be
    // imported or a filter failed.
    bool createNormals(std::shared_ptr<ElementScan> scan);

    static bool cropOverlap(cv::Mat &image, double overlapping, double correlation);
    static bool reshapePanos(QList<cv::Mat> &images, int maxRows, int maxCols);
    // Writes the colour image, else the reflectance image; false when no file
    // was written.
    static bool savePano(QString path, QMap<quint64, cv::Mat> &images);

    static cv::Mat cubeFace(cv::Mat pano, int face);
    static void adjustPanoSize(int &rows, int &cols, int maxRows, int maxCols, bool keepAspect);

    // Renders a virtual scan from the scans of the task's scan source. False
    // with an error code when the input cannot be opened or the panorama
    // cannot be written; a stopped render keeps the old file and entry.
    bool createVirtualPano(std::shared_ptr<ElementScan> scan);
    static void writePanoScan(std::shared_ptr<ElementScan> scan, cv::Mat preview);

    // Camera positions as virtual scans of the open project, under its
    // "Virtual Scans" transform and in its scan index: every image frame of
    // a camera file, every image of a folder that matches a photo of a
    // position file. apply false only counts; copyImages puts the images
    // under "References/" beside the scan index. The number of positions,
    // 0 on any failure.
    static int parseVelmoraPanoXML(QString file, bool apply, bool copyImages);
    static int parseTIMMSPanoTXT(QString textFile, QString imageFolder, bool apply,
                                 bool copyImages);

    // Bytes per panorama pixel that making the layers of mask takes at most.
    static qint64 bytesPerPixel(qint64 mask);

protected:
    PanoTask();
    void run() override;

private:
    // One scan: its images, rendered or saved as the run asks, made on
    // threads threads.
    void processScan(std::shared_ptr<ElementScan> scan, QMap<quint64, cv::Mat> &views,
                     const QString &outputFile, int threads);
    QMap<quint64, cv::Mat> makePanoViews(std::shared_ptr<ElementScan> scan, int threads);
    // The images of the VYX layer types asked for, nine as getPano gives
    // them, read by threads workers, each walking a band of columns with a
    // reader of its own. With depth or points given, the distance and points
    // images are formed block by block as the coordinates arrive, so these
    // are never held as images of their own.
    QList<cv::Mat> readPano(std::shared_ptr<ElementScan> scan, QList<int> types, int threads,
                            cv::Mat *depth, cv::Mat *points);
    void runGroup();
    // The normal layers of one scan in a cache of the caller's own.
    bool makeNormals(std::shared_ptr<ElementScan> scan, std::shared_ptr<CImgCache> &cache);

    double contrastEnhancement = 0.0;
    double overlapping = 5.0;
    double overlappingCorrelation = 0.95;
    QStringList outputFiles;
    bool flipHorizontal = false;
    bool flipVertical = false;

    // Virtual renders open and configure the task's one scan source; they
    // take turns on it.
    std::mutex m_sourceMutex;
};

// Pearson correlation of two byte runs of n bytes; NaN for a run without
// variation.
double panoColumnCorrelation(const uchar *p, const uchar *q, int n);
