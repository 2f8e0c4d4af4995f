// How the processes and queues fit together: docs/architecture.md; how to change them: CONTRIBUTING.md.
// An inter-process event: a flag in anonymous shared memory that any process
// holding a copy can set, clear, test and wait for.
#pragma once

#include <memory>
#include <optional>

#include "host/handles.h"

namespace host {

class SharedMemory;

class Event {
public:
    Event();
    void set();
    void clear();
    bool is_set() const;
    // Waits until set or until `timeout` seconds pass; returns is_set().
    bool wait(std::optional<double> timeout = std::nullopt) const;

    Value save(ArgWriter& w) const;
    static std::shared_ptr<Event> load(ArgReader& r, const Value& desc);

private:
    explicit Event(std::shared_ptr<SharedMemory> mem);
    std::shared_ptr<SharedMemory> mem_;
};

using EventPtr = std::shared_ptr<Event>;

}  // namespace host
