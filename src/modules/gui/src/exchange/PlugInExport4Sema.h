#pragma once

#include "exchange/PlugInExport4Flexi.h"

// The same hand-over for the other measuring program: its own file, message
// and line format.
class PlugInExport4Sema : public PlugInExport4Flexi
{
    Q_OBJECT

public:
    PlugInExport4Sema();
    ~PlugInExport4Sema() override;

    // Only for the user-interface thread.
    static std::shared_ptr<PlugInExport4Sema> getInstance();

    QString getFileString(std::shared_ptr<ElementHeightPoint> point) override;
};
