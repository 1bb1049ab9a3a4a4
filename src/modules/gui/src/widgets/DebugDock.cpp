/*
 * Gives the log console a text widget to write to while the dock exists, and resets that target in
 * the destructor, before Qt deletes the child widget.
 */
#include "widgets/DebugDock.h"

#include "foundation/DebugConsole.h"

#include <QSizePolicy>
#include <QTextEdit>

DebugDock::DebugDock(QWidget *parent) : QDockWidget(parent)
{
    setObjectName(QStringLiteral("DebugDock"));
    auto *text = new QTextEdit(this);
    text->setObjectName(QStringLiteral("DebugDockText"));
    text->setMinimumSize(80, 100);
    text->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Expanding);
    DebugConsole::getInstance(QString(), nullptr, false)->setTarget(text);
    setWidget(text);
}

DebugDock::~DebugDock()
{
    DebugConsole::getInstance()->setTarget(nullptr);
}
