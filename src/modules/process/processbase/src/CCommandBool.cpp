/*
 * Builds a wake-up without a sender, which CBase::send fills in.
 */
#include "CCommandBool.h"

CCommandBool::CCommandBool(int type) : CCommand(nullptr, type)
{}
