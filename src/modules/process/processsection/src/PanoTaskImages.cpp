// Finishing panorama images: the overlap cut, size limits, saving, cube faces
// and the two-to-one panorama size.

#include "PanoTask.h"

#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

// Pearson correlation of two byte runs: the means are taken out first, so a brighter or darker
// copy still scores near 1. The result is NaN for n <= 0, and also for a constant run, where the
// division is 0 by 0. cropOverlap relies on NaN failing its greater-than test.
double panoColumnCorrelation(const uchar *p, const uchar *q, int n)
{
    if (n <= 0)
        return std::nan("");
    double mp = 0, mq = 0;
    for (int i = 0; i < n; ++i) {
        mp += p[i];
        mq += q[i];
    }
    mp /= n;
    mq /= n;
    double spq = 0, spp = 0, sqq = 0;
    for (int i = 0; i < n; ++i) {
        const double a = p[i] - mp, b = q[i] - mq;
        spq += a * b;
        spp += a * a;
        sqq += b * b;
    }
    return spq / std::sqrt(spp * sqq);
}

// Looks for the column near the right edge that best repeats column 0 and cuts the image behind
// it. a is the overlap in degrees, b the correlation that must be exceeded. True means the search
// ran, even if nothing was cut; false means the input was unsuitable and the image is untouched.
bool PanoTask::cropOverlap(cv::Mat &image, double a, double b)
{
    if (a == 0 || image.empty() || image.rows < 100 || image.cols < 200) {
        qDebug() << "cropOverlap: ... skipped";
        return false;
    }
    const int cols = image.cols, rows = image.rows;
    // Widest strip to search, rounded up: 3600 columns and 5 degrees give 50 columns.
    const double f = std::ceil(cols * a / 360.0);
    // The search is made for a strip inside the image.
    if (!(f >= 0) || f + 1 > cols) {
        qDebug() << "cropOverlap: ... skipped";
        return false;
    }
    // A threshold outside [-1, 1) falls back to 0.95, since no correlation could exceed 1.
    if (b < -1 || b >= 1)
        b = 0.95;
    TicTocHelper timer(
        QStringLiteral("Crop Overlap: %1 (%2x%3 %4)").arg(a).arg(rows).arg(cols).arg(image.type()));
    cv::Mat grey;
    if (image.type() == CV_8UC3) {
        qDebug() << "Convert Color 2 GrayScale";
        cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    } else {
        grey = image.clone();
    }
    if (grey.type() != CV_8UC1) {
        qDebug() << "Image not a grayscale image";
        return false;
    }
    const int F = int(f);
    qDebug() << "ImgSize     : " << rows << " " << cols;
    qDebug() << "CropNumCols : " << F << " of " << cols;
    // The top and bottom tenths stay out of the comparison. With 1000 rows, rows 100 to 899 are
    // compared, so n is 800; the minimum of 100 rows above keeps n at 80 or more.
    const int r0 = int(0.1 * rows), r1 = int(0.9 * rows);
    const int n = r1 - r0;
    std::vector<uchar> reference(static_cast<size_t>(n)), candidate(static_cast<size_t>(n));
    for (int r = r0; r < r1; ++r)
        reference[size_t(r - r0)] = grey.at<uchar>(r, 0);
    // Starting at 0 with a strict comparison means a column must correlate positively to be
    // chosen, and the leftmost of equal matches wins.
    double best = 0;
    int S = -1;
    for (int k = 0; k <= F; ++k) {
        const int c = cols - F - 1 + k;
        for (int r = r0; r < r1; ++r)
            candidate[size_t(r - r0)] = grey.at<uchar>(r, c);
        const double corr = panoColumnCorrelation(reference.data(), candidate.data(), n);
        if (corr > best) {
            best = corr;
            S = k;
        }
    }
    qDebug() << "CrossCorr: " << best;
    // Without a matching column (S < 0) there is nothing to cut at.
    if (best > b && S >= 0) {
        // This is the matched column plus one, so that column stays as the last. With 3600
        // columns, F = 50 and S = 20 the match is column 3569 and 3570 columns are kept. S == F
        // keeps the full width.
        const int keep = cols - F + S;
        qDebug() << "Cropping : " << keep << " |" << cols << " " << F << " " << S;
        // The clone gives the result its own continuous memory; colRange alone would still point
        // into the wide image.
        image = image.colRange(0, keep).clone();
    } else {
        qDebug() << "No cropping because mcc < 0.95";
    }
    return true;
}

// Replaces list entries in place. An entry that reaches either limit is resized to exactly maxRows
// x maxCols, so its aspect ratio is not kept: 1000 x 4000 under limits of 2000 x 3000 becomes 2000
// x 3000. Types other than CV_8UC1 and CV_8UC3 stay as they are, and the result is still true.
bool PanoTask::reshapePanos(QList<cv::Mat> &images, int maxRows, int maxCols)
{
    if (maxRows < 1 || maxCols < 1)
        return false;
    TicTocHelper timer(QStringLiteral("Reshape Panos to (%1x%2)").arg(maxRows).arg(maxCols));
    for (cv::Mat &image : images) {
        if (image.empty() || (image.rows < maxRows && image.cols < maxCols))
            continue;
        qDebug() << "Image: " << image.rows << " " << image.cols;
        qDebug() << "Restrict: " << maxRows << " " << maxCols;
        qDebug() << "Adjusted Restrict to: " << maxRows << " " << maxCols;
        if (image.type() == CV_8UC1 || image.type() == CV_8UC3) {
            cv::Mat resized;
            cv::resize(image, resized, cv::Size(maxCols, maxRows), 0, 0, cv::INTER_LINEAR);
            image = resized;
        } else {
            qDebug() << "PanoTask::reshapePanos" << image.type() << " Not supported yet";
        }
    }
    return true;
}

// Writes the colour image, or the reflectance image when there is no colour. The retries work on a
// local Mat, so the images in the map keep their size.
bool PanoTask::savePano(QString path, QMap<quint64, cv::Mat> &images)
{
    TicTocHelper timer(QStringLiteral("Save Pano"));
    if (path.isEmpty())
        return false;
    cv::Mat image = images.value(ktdefs::TCL_PANOCOLOR);
    if (image.empty())
        image = images.value(ktdefs::TCL_PANOREFLECTION);
    if (image.empty()) {
        qWarning() << Q_FUNC_INFO << "no colour or reflectance image to write to" << path;
        return false;
    }
    bool written = cv::imwriteUni(path, image, false);
    // An 8-bit image of 4096 columns that cannot be written is tried again at 2048 and then 1024
    // columns; a failure at 1024 ends the attempts.
    while (!written && image.cols > 1024) {
        qDebug() << "Because we can not write image (too large), reduce resultion by 2: "
                 << image.rows << "x" << image.cols;
        QList<cv::Mat> one{image};
        reshapePanos(one, image.rows / 2, image.cols / 2);
        image = one.first();
        written = cv::imwriteUni(path, image, false);
    }
    if (!written)
        qWarning() << Q_FUNC_INFO << "nothing written to" << path;
    return written;
}

namespace {

// T must match the element type of both matrices, because at<T> does not convert. Indices are row
// before column on both sides.
template <typename T>
void copyPixel(const cv::Mat &pano, int row, int col, cv::Mat &face, int j, int i)
{
    face.at<T>(j, i) = pano.at<T>(row, col);
}

} // namespace

// Fills the face backwards: for each face pixel it computes the viewing direction and fetches the
// nearest panorama pixel, so the face has no holes. Faces 0 to 3 are the sides, a quarter turn
// apart; 4 looks at the first panorama row and 5 at the last. A panorama under 8 columns or a face
// outside 0 to 5 gives an empty Mat.
cv::Mat PanoTask::cubeFace(cv::Mat pano, int face)
{
    const int rows = pano.rows, cols = pano.cols;
    // Half the face width, and also the distance from the viewer to the face, which makes a side
    // span 90 degrees. 8192 columns give x = 1024 and a face of 2048 x 2048.
    const int x = int(cols * 0.125);
    const int m = 2 * x;
    if (pano.empty() || m <= 0 || face < 0 || face > 5)
        return cv::Mat();
    cv::Mat out = cv::Mat::zeros(m, m, pano.type());
    const double pi = M_PI, twoPi = 2.0 * M_PI;
    const int h = rows / 2;
    for (int j = 0; j < m; ++j) {
        for (int i = 0; i < m; ++i) {
            double srcCol = 0, srcRow = 0;
            if (face <= 3) {
                const double phi = face * pi / 2.0;
                // Horizontal angle of the pixel. On face 0 the left half is negative and wraps to
                // the right end of the panorama: with 8192 columns, i = 0 gives -45 degrees, hence
                // 315 degrees and column 7168.
                double beta = std::atan2(double(i - x), double(x)) + phi;
                if ((face == 0 || face == 3) && beta < 0)
                    beta += twoPi;
                srcCol = std::floor(beta / twoPi * cols + 0.5);
                // Horizontal distance from the viewer to this face column. Cosine or sine is
                // picked by the face's direction, so the divisor stays away from zero.
                const double g = (face == 0 || face == 2) ? x / std::fabs(std::cos(beta))
                                                          : x / std::fabs(std::sin(beta));
                // Angle below the horizon, negative above it. With 4096 rows, the top pixel of the
                // middle column is at -45 degrees and reads row 1024.
                const double t = std::atan2(double(j - x), g);
                if (face == 1)
                    srcRow = std::floor(h + t * rows / pi + 0.5);
                else
                    srcRow = std::floor(rows - (pi / 2.0 - t) * rows / pi + 0.5);
            } else {
                double gamma;
                // The quadrants join into one angle from 0 to a full turn. Face 4 counts from
                // straight down through left, up and right; face 5 from straight up through right,
                // down and left. Both thus meet face 0 at the edge where they start.
                const bool left = i <= x, upper = j <= x;
                if (left && upper)
                    gamma = std::atan2(double(x - j), double(x - i)) +
                            (face == 4 ? pi / 2 : 3 * pi / 2);
                else if (left)
                    gamma = std::atan2(double(x - i), double(j - x)) + (face == 4 ? 0.0 : pi);
                else if (upper)
                    gamma = std::atan2(double(i - x), double(x - j)) + (face == 4 ? pi : 0.0);
                else
                    gamma = std::atan2(double(j - x), double(i - x)) +
                            (face == 4 ? 3 * pi / 2 : pi / 2);
                const double d = std::hypot(double(i - x), double(j - x));
                // Angle away from the pole: 0 in the centre, 45 degrees at the middle of an edge.
                // With 4096 rows that edge reads row 1024 on face 4, the row where the side face
                // begins.
                const double delta = std::atan2(d, double(x));
                if (face == 4) {
                    srcCol = std::floor(cols - gamma / twoPi * cols + 0.5);
                    srcRow = std::floor(delta * rows / pi + 0.5);
                } else {
                    srcCol = std::floor(gamma / twoPi * cols + 0.5);
                    srcRow = std::floor(rows - delta * rows / pi + 0.5);
                }
            }
            // Rounding can land one past the end, as in the centre of face 5, where srcRow equals
            // rows; the clamp keeps the read inside.
            const int r = int(std::min<double>(std::max<double>(srcRow, 0), rows - 1));
            const int c = int(std::min<double>(std::max<double>(srcCol, 0), cols - 1));
            switch (pano.type()) {
            case CV_8UC1:
                copyPixel<uchar>(pano, r, c, out, j, i);
                break;
            case CV_64FC1:
                copyPixel<double>(pano, r, c, out, j, i);
                break;
            default:
                // A CV_8UC3 pixel is three bytes; the size test keeps the copy from reading past a
                // smaller pixel.
                if (pano.elemSize() >= 3)
                    std::memcpy(out.ptr(j, i), pano.ptr(r, c), 3);
                break;
            }
        }
    }
    return out;
}

// Shrinks the size in place and does not enlarge it. Without keepAspect the limits are applied
// first, if both are at least 1, and the two-to-one shape is enforced either way.
void PanoTask::adjustPanoSize(int &rows, int &cols, int maxRows, int maxCols, bool keepAspect)
{
    if (keepAspect) {
        // One factor for both, the smaller of the two the limits ask for.
        if (maxRows < 1 || maxCols < 1 || rows <= 0 || cols <= 0)
            return;
        // 5000 x 10000 under limits of 2000 x 8000 gives factors 0.4 and 0.8; 0.4 wins and the
        // size becomes 2000 x 4000.
        const double f = std::min({1.0, double(maxRows) / rows, double(maxCols) / cols});
        rows = int(rows * f);
        cols = int(cols * f);
        return;
    }
    if (maxRows >= 1 && maxCols >= 1) {
        rows = std::min(rows, maxRows);
        cols = std::min(cols, maxCols);
    }
    // Rows go first, as the column limit uses the reduced rows: 2500 x 4001 becomes 2000 rows,
    // then 4000 columns.
    rows = std::min(rows, cols / 2);
    cols = std::min(cols, 2 * rows);
}
