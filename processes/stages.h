// The four stage workers of a session. Each runs in its own worker process;
// the constructor only stores its arguments, the work happens in run().
//
// In the worker process each stage is rebuilt from its saved arguments: the
// queues and events are the same inter-process objects, everything else is
// a copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/event.h"
#include "host/handles.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/value.h"

namespace processes {

// The capture stage. Camera capture: feeds the direct queue with full frames and the analysis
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

// The loop every stage runs: the stop test and the pause at the top of each
// pass, the statistics at the telemetry interval and the release of the
// queues the stage writes. A later stage takes each item from its input
// queue and puts its result on its output queue (get, put); the capture
// stage reads its camera and hands each frame to its two queues itself.
class StageLoop {
public:
    // `paused_line`: the console line printed when a pause begins.
    StageLoop(ChainedStage& stage, std::string paused_line);
    StageLoop(Process0Worker& stage, std::string paused_line);

    // False once stop_event is set; while pause_event is set, prints the
    // pause line and idles, polling once a second.
    bool next_pass();
    // True when the last next_pass() waited out a pause.
    bool resumed() const { return resumed_; }
    // The next message of the input queue (blocking). A later stage's only.
    host::Value get();
    // Puts a message on the output queue (blocking). A later stage's only.
    void put(const host::Value& message);
    // Seconds since the statistics were last published (or the loop
    // began) when the telemetry interval (RUNTIME_TELEMETRY_INTERVAL_SEC)
    // has passed, which starts a new interval; none before that.
    std::optional<double> statistics_due();
    // Lets go of the queues the stage writes (its output queues and
    // telemetry), so that the stages after it never wait on this process.
    void release() const;

    // Runs `body` (the stage's work); when it fails, the queues the stage
    // writes are released before the failure goes on.
    template <typename Body>
    static void run_releasing(ChainedStage& stage, Body&& body) {
        try {
            body();
        } catch (...) {
            StageLoop(stage, std::string()).release();
            throw;
        }
    }

private:
    StageLoop(host::EventPtr stop_event, host::EventPtr pause_event, host::QueuePtr input_queue,
              host::QueuePtr output_queue, std::array<host::QueuePtr, 3> written, std::string paused_line);

    host::EventPtr stop_event_;
    host::EventPtr pause_event_;
    // A later stage's queues; none for the capture stage.
    host::QueuePtr input_queue_;
    host::QueuePtr output_queue_;
    // Every queue the stage writes; unused places none.
    std::array<host::QueuePtr, 3> written_;
    std::string paused_line_;
    double statistics_last_;
    bool resumed_ = false;
};

// The depth of a queue as statistics show it: none when it cannot be told.
host::Value queue_depth(const host::QueuePtr& queue);

// The face and skin stage. Face and skin signal: one analysis message per
// captured frame. With `debug_pictures` the display record carries the
// face's skin region and skin mask (for the session's debug views).
class ProcessAWorker : public ChainedStage {
public:
    static constexpr const char* ROLE = "ProcessAWorker";

    ProcessAWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                   host::EventPtr pause_event, host::EventPtr stop_event,
                   host::QueuePtr telemetry_queue = nullptr,
                   host::Value camera_profile = host::Value(), bool debug_pictures = false);

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<ProcessAWorker> load(host::ArgReader& r);

    host::Value camera_profile;
    bool debug_pictures = false;
};

// The pulse and RSA stage. Pulse and RSA: interval, rate, RSA, baseline and
// meter. With `debug_pictures` the display record carries a picture of the
// meter colour (for the session's debug views).
class ProcessBWorker : public ChainedStage {
public:
    static constexpr const char* ROLE = "ProcessBWorker";

    ProcessBWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                   host::EventPtr pause_event, host::EventPtr stop_event,
                   host::QueuePtr telemetry_queue = nullptr, bool debug_pictures = false);

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<ProcessBWorker> load(host::ArgReader& r);

    bool debug_pictures = false;
};

// The output gate. Output gate: flags bad data, appends the session CSV and forwards results.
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
