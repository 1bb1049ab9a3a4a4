#pragma once

#include <functional>

// Runs blockingWait (a thread's end, a pool running dry) on a helper thread
// while the calling GUI thread goes on handling its events, and returns once
// blockingWait has returned. The GUI stays responsive without a sleep between
// looks at the thing waited for: the helper's end wakes the caller.
void waitHandlingEvents(const std::function<void()> &blockingWait);
