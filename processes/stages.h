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

// The capture stage: opens the camera, feeds the display loop with full
// frames (`camera_frames`) and the face stage with reduced copies
// (`analysis_frames`).
class CaptureStage : public host::Process {
public:
    // The role's name on the worker's command line and in console lines.
    static constexpr const char* ROLE = "Process0Worker";

    CaptureStage(host::QueuePtr camera_frames, host::QueuePtr analysis_frames, host::EventPtr pause_event,
                 host::EventPtr stop_event, host::Value camera_source, host::QueuePtr telemetry = nullptr,
                 host::Value camera_profile = host::Value());

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<CaptureStage> load(host::ArgReader& r);

    host::QueuePtr camera_frames;
    host::QueuePtr analysis_frames;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    host::Value camera_source;
    host::QueuePtr telemetry;
    host::Value camera_profile;

private:
    class Running;
};

// The loop every stage runs: the stop test and the pause at the top of each
// pass, the statistics at the telemetry interval and the release of the
// queues the stage writes. A later stage takes each item from its input
// queue and puts its result on its output queue (get, put); the capture
// stage reads its camera and hands each frame to its two queues itself.
class StageLoop {
public:
    // `input`, `output`: a later stage's queues (none for the capture
    // stage); `written`: every queue the stage writes; `paused_line`: the
    // console line printed when a pause begins.
    StageLoop(host::EventPtr stop_event, host::EventPtr pause_event, host::QueuePtr input, host::QueuePtr output,
              std::array<host::QueuePtr, 3> written, std::string paused_line);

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

    // Runs `body` (a stage's work); when it fails, `written` (the queues the
    // stage writes) are released before the failure goes on.
    template <typename Body>
    static void run_releasing(std::array<host::QueuePtr, 3> written, Body&& body) {
        try {
            body();
        } catch (...) {
            StageLoop(nullptr, nullptr, nullptr, nullptr, std::move(written), std::string()).release();
            throw;
        }
    }

private:
    host::EventPtr stop_event_;
    host::EventPtr pause_event_;
    // A later stage's queues; none for the capture stage.
    host::QueuePtr input_;
    host::QueuePtr output_;
    // Every queue the stage writes; unused places none.
    std::array<host::QueuePtr, 3> written_;
    std::string paused_line_;
    double statistics_last_;
    bool resumed_ = false;
};

// The depth of a queue as statistics show it: none when it cannot be told.
host::Value queue_depth(const host::QueuePtr& queue);

// The face and skin stage: one analysis message (the frame's measurement
// record and skin sample) per analysis frame. With `debug_pictures` the
// display record carries the face's skin region and skin mask (for the
// session's debug views).
class FaceStage : public host::Process {
public:
    static constexpr const char* ROLE = "ProcessAWorker";

    FaceStage(host::QueuePtr analysis_frames, host::QueuePtr skin_samples, host::EventPtr pause_event,
              host::EventPtr stop_event, host::QueuePtr telemetry = nullptr, host::Value camera_profile = host::Value(),
              bool debug_pictures = false);

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<FaceStage> load(host::ArgReader& r);

    host::QueuePtr analysis_frames;
    host::QueuePtr skin_samples;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    host::QueuePtr telemetry;
    host::Value camera_profile;
    bool debug_pictures = false;

private:
    class Running;
};

// The pulse and RSA stage: interval, rate, RSA, baseline and meter. With
// `debug_pictures` the display record carries a picture of the meter colour
// (for the session's debug views).
class PulseStage : public host::Process {
public:
    static constexpr const char* ROLE = "ProcessBWorker";

    PulseStage(host::QueuePtr skin_samples, host::QueuePtr results, host::EventPtr pause_event,
               host::EventPtr stop_event, host::QueuePtr telemetry = nullptr, bool debug_pictures = false);

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<PulseStage> load(host::ArgReader& r);

    host::QueuePtr skin_samples;
    host::QueuePtr results;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    host::QueuePtr telemetry;
    bool debug_pictures = false;

private:
    class Running;
};

// The output gate: flags bad data, appends the session CSV and forwards the
// results it has written (`logged_results`) to the display loop.
class OutputGate : public host::Process {
public:
    static constexpr const char* ROLE = "ProcessCWorker";

    OutputGate(host::QueuePtr results, host::QueuePtr logged_results, host::EventPtr pause_event,
               host::EventPtr stop_event, std::string output_file, host::QueuePtr telemetry = nullptr);

    void run() override;
    std::string role() const override { return ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<OutputGate> load(host::ArgReader& r);

    host::QueuePtr results;
    host::QueuePtr logged_results;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    host::QueuePtr telemetry;
    std::string output_file;  // the session CSV file

private:
    class Running;
};

// Registers the four roles, so that a worker process can rebuild its stage.
void register_stage_roles();

}  // namespace processes
