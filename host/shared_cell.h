// How the processes and queues fit together: docs/architecture.md; how to change them: CONTRIBUTING.md.
// A signed integer cell in anonymous shared memory, seen by every process
// that holds a copy of it. Updates are lock-free atomics.
#pragma once

#include <cstdint>
#include <memory>

#include "host/handles.h"

namespace host {

class SharedMemory;

class SharedCell {
public:
    explicit SharedCell(std::int64_t initial = 0);
    std::int64_t load() const;
    void store(std::int64_t v);
    // Adds delta atomically; returns the new value.
    std::int64_t add(std::int64_t delta);
    // Subtracts 1 only while the value is above 0; returns whether it did.
    bool decrement_if_positive();

    Value save(ArgWriter& w) const;
    static std::shared_ptr<SharedCell> load(ArgReader& r, const Value& desc);

private:
    explicit SharedCell(std::shared_ptr<SharedMemory> mem);
    std::shared_ptr<SharedMemory> mem_;
};

}  // namespace host
