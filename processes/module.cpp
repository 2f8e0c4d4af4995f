/*
 * Runs the set-up a process needs before it uses stages or queues, behind a single once-flag.
 */
#include "processes/module.h"

#include <mutex>

#include "host/console.h"
#include "host/counted_queue.h"
#include "host/queue.h"
#include "processes/stages.h"
#include "settings/debug_tools.h"

namespace processes {

void init_processes_module() {
    static std::once_flag once;
    // Concurrent callers wait here until the first finishes; if a step throws, the flag stays
    // unset and the next call repeats them all.
    std::call_once(once, [] {
        settings::DebugTools::verbose = false;
        host::init_process_streams();
        register_stage_roles();
        host::register_queue_kind(host::CountedQueue::KIND,
                                  [](host::ArgReader& r, const host::Value& desc) -> host::QueuePtr {
                                      return host::CountedQueue::load(r, desc);
                                  });
    });
}

}  // namespace processes
