#pragma once

#include <QDockWidget>

// The dock window that shows the log console's lines.
class DebugDock : public QDockWidget
{
    Q_OBJECT
public:
    explicit DebugDock(QWidget *parent = nullptr);
    ~DebugDock() override;
};
