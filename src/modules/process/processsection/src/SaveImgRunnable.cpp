/*
 * Passes image to imwriteUni and keeps its result in written.
 */
#include "SaveImgRunnable.h"

#include "matrix/matrixIO.h"

void SaveImgRunnable::run()
{
    written = cv::imwriteUni(path, image, false);
}
