// A worker process for the host tests: what it does is chosen by its mode,
// and it carries the inter-process objects it needs as arguments.
#pragma once

#include <memory>
#include <string>

#include "host/event.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/shared_cell.h"

namespace host_test {

struct TestWorker : host::Process {
    // Modes (see worker.cpp): echo, report, fd_open, exit, throw, wait_event,
    // interrupt_self, ignore_term, add, take, flood, die_holding_lock, spawn_child.
    explicit TestWorker(std::string mode, host::Value param = {}) : mode(std::move(mode)), param(std::move(param)) {}

    std::string mode;
    host::Value param;
    host::QueuePtr in, out;
    host::EventPtr event;
    std::shared_ptr<host::SharedCell> cell;

    void run() override;
    std::string role() const override { return "host_test.worker"; }
    void save_args(host::ArgWriter& w) const override;
};

// A value that every worker inherits from the test process.
extern host::Value inherited_marker;

}  // namespace host_test
