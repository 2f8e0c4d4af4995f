// The four stage workers of a session. Each runs in its own worker process;
// the constructor only stores its arguments, the work happens in run().
//
// In the worker process each stage is rebuilt from its saved arguments: the
// queues and events are the same inter-process objects, everything else is
// a copy.
#pragma once

#include <memory>
#include <string>

#include "host/event.h"
#include "host/handles.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/value.h"

namespace processes {

// Camera capture: feeds the direct queue with full frames and the analysis
// queue (`output_queue`) with reduced copies.
class Process0Worker : public host::Process {
public:
    static constexpr const char* ROLE = "Process0Worker";

    Process0Worker(host::QueuePtr direct_frame_queue, host::QueuePtr output_queue,
                   host::EventPtr pause_event, host::EventPtr stop_event,
                   host::Value camera_source_index, host::QueuePtr telemetry_queue = nullptr,
                   host::Value camera_profile = host::Value());

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<Process0Worker> load(host::ArgReader& r);

    host::QueuePtr direct_frame_queue;
    host::QueuePtr output_queue;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    host::Value camera_source_index;
    host::QueuePtr telemetry_queue;
    host::Value camera_profile;
};

// What the three later stages hold in common: they take from `input_queue`
// and write `output_queue` and `telemetry_queue` (none when the session has
// no telemetry).
class ChainedStage : public host::Process {
public:
    host::QueuePtr input_queue;
    host::QueuePtr output_queue;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    host::QueuePtr telemetry_queue;

protected:
    ChainedStage(host::QueuePtr input_queue, host::QueuePtr output_queue,
                 host::EventPtr pause_event, host::EventPtr stop_event,
                 host::QueuePtr telemetry_queue);
    // Describes the five shared arguments; load_chain() rebuilds them.
    void save_chain(host::ArgWriter& w) const;
    struct Chain {
        host::QueuePtr input_queue;
        host::QueuePtr output_queue;
        host::EventPtr pause_event;
        host::EventPtr stop_event;
        host::QueuePtr telemetry_queue;
    };
    static Chain load_chain(host::ArgReader& r);
};

// Face and skin signal: one analysis message per captured frame.
class ProcessAWorker : public ChainedStage {
public:
    static constexpr const char* ROLE = "ProcessAWorker";

    ProcessAWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                   host::EventPtr pause_event, host::EventPtr stop_event,
                   host::QueuePtr telemetry_queue = nullptr,
                   host::Value camera_profile = host::Value());

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<ProcessAWorker> load(host::ArgReader& r);

    host::Value camera_profile;
};

// Pulse and RSA: interval, rate, RSA, baseline and meter.
class ProcessBWorker : public ChainedStage {
public:
    static constexpr const char* ROLE = "ProcessBWorker";

    ProcessBWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                   host::EventPtr pause_event, host::EventPtr stop_event,
                   host::QueuePtr telemetry_queue = nullptr);

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<ProcessBWorker> load(host::ArgReader& r);
};

// Output gate: flags bad data, appends the session CSV and forwards results.
class ProcessCWorker : public ChainedStage {
public:
    static constexpr const char* ROLE = "ProcessCWorker";

    ProcessCWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                   host::EventPtr pause_event, host::EventPtr stop_event, std::string output_file,
                   host::QueuePtr telemetry_queue = nullptr);

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<ProcessCWorker> load(host::ArgReader& r);

    std::string output_file;  // the session CSV file
};

// Registers the four roles, so that a worker process can rebuild its stage.
void register_stage_roles();

}  // namespace processes
