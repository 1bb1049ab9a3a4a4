#pragma once

#include "NCTechColourCloudSDK.h"
#include "PanoTask.h"

#include <QString>
#include <opencv2/core/mat.hpp>

#include <memory>
#include <mutex>

class ElementScan;

// Colours a scan from a spherical camera image through the camera maker's
// colour-cloud library: the scan's points go to the library, the colours it
// returns become the scan file's colour layer and its preview. Its element
// is a colourisation element naming the scan, the image file and whether HDR
// is wanted. Also makes previews of such image files.
class NCTechTask : public PanoTask, public nct::ProgressReportable
{
    Q_OBJECT
public:
    ~NCTechTask() override;

    static std::shared_ptr<NCTechTask> getInstance();

    // A ktdefs::JOBSTATUS value.
    int colorizeScan();
    // Rewrites the scan file with colour as its colour layer and updates the
    // preview; a ktdefs::JOBSTATUS value. The scan file is replaced only by a
    // complete new file.
    int colorizeVYX(std::shared_ptr<ElementScan> scan, cv::Mat colour);
    // The image file's preview as CV_8UC3, empty when there is none.
    cv::Mat getNCTechPreview(QString imageFile);

    bool ReportProgress(int percent, const char *message) override;

    // The library file: the setting "NCTechColourCloudLibrary", else
    // "libNCTechColourCloud.so" in the program's folder (the loader does not
    // look there on its own).
    static QString libraryFile();
    // Longest wait for outside programs to end before colouring anyway.
    static constexpr int kOutsideWaitMs = 15 * 60 * 1000;

protected:
    NCTechTask();
    void run() override;

private:
    // Loads the library unless it is; the binding's lock must be held.
    bool loadLibrary();
    // Waits while "enfuse" or "enblend" run; false when a stop came first.
    bool waitForOutsidePrograms();

    std::shared_ptr<nct::NCTechColourCloudSDK> sdk;
    // The colouring on the task's thread and the previews on the user
    // interface's thread share the one library object.
    std::mutex sdkMutex;
};
