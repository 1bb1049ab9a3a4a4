/*
 * Builds a command without block or sender; CBase::send sets the latter.
 */
#include "CCommandScanData.h"

CCommandScanData::CCommandScanData(int type) : CCommand(nullptr, type)
{}
