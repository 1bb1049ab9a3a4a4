#pragma once

#include "CCommand.h"

// The wake-up a splitter sends to its destinations (type 2).
class CCommandBool : public CCommand
{
public:
    explicit CCommandBool(int type = 2);

    bool value = false;
};
