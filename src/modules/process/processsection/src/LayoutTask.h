#pragma once

#include "BaseProcessTask.h"

#include <atomic>
#include <memory>

// The process-wide task that opens the scan source of an element (FETCH),
// so the scans of its input files become known and the source stays open for
// whoever runs next, and that renders the layout layers of a section
// (LAYOUT). Both may be set; FETCH then runs first.
class LayoutTask : public BaseProcessTask
{
    Q_OBJECT

public:
    enum Mode : int
    {
        FETCH = 0x1,
        LAYOUT = 0x2
    };

    ~LayoutTask() override;

    static std::shared_ptr<LayoutTask> getInstance();

    void run() override;

    virtual int getMode() { return mode.load(); }
    virtual void setMode(int value) { mode.store(value); }

    // Section rendering; false when the element is not a section. Renders
    // the scans into a new image cache, which stays the task's image cache
    // until the run's clean-up, and hands it to the layouter.
    bool computeOrthoImage();

private:
    LayoutTask();

    void fetch();
    // The finishing stage of a layout (layout file, layer images); false when
    // it failed.
    bool runLayouter(std::shared_ptr<CImgCache> cache);
    // The delta report of a section that asks for a PDF, written from the
    // layout file to the section's PDF path; false when it was not written.
    bool writeDeltaReport();

    std::atomic<int> mode{0};
};
