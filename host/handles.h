// Carrying inter-process objects (queues, events, shared cells) and other
// constructor arguments to a worker process.
//
// The parent describes each argument as a Value; operating-system handles
// (file descriptors) go in a separate list and are passed to the child with
// the description, which refers to them by index.
#pragma once

#include <string>
#include <vector>

#include "host/value.h"

namespace host {

class ArgWriter {
public:
    // Registers a descriptor to hand to the child; returns its index.
    int add_fd(int fd);
    Dict& args() { return args_; }
    const Dict& args() const { return args_; }
    const std::vector<int>& fds() const { return fds_; }

private:
    Dict args_;
    std::vector<int> fds_;
};

class ArgReader {
public:
    ArgReader(Dict args, std::vector<int> fds) : args_(std::move(args)), fds_(std::move(fds)) {}
    // The descriptor received at that index (owned by the reader's process).
    int fd(std::int64_t index) const;
    const Dict& args() const { return args_; }

private:
    Dict args_;
    std::vector<int> fds_;
};

}  // namespace host
