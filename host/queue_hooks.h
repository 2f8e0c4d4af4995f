// Test seam of the queue: lets a test process stand for one killed in the
// middle of an item, without depending on when a signal lands.
#pragma once

#include "host/queue.h"

namespace host::queue_hooks {

// Takes the queue's shared lock and never gives it back. A process that
// calls this and then dies leaves the queue exactly as a process killed
// while writing or reading an item does.
void hold_lock(Queue& q);

}  // namespace host::queue_hooks
