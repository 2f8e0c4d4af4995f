// The four stage workers of a session. Each runs in its own worker process;
// the constructor only stores its arguments, the work happens in run().
//
// In the worker process each stage is rebuilt from its saved arguments: the
// channels and events are the same inter-process objects, everything else
// is a copy. A stage lists its arguments once (args()), and that list both
// saves and loads them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/camera_profile.h"
#include "host/event.h"
#include "host/process.h"
#include "host/queue.h"
#include "processes/channel.h"
#include "processes/messages.h"
#include "processes/telemetry.h"
#include "settings/options.h"

namespace processes {

// What every stage's loop needs beside its data channels: the session's
// events and the queue of its telemetry (none when the session has no
// telemetry).
struct StageControl {
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    host::QueuePtr telemetry;
    double telemetry_interval_sec = 10.0;  // how often statistics are due
};

// The passes every stage makes: the stop test and the pause at the top of
// each pass, the statistics at the telemetry interval and the release of
// the queues the stage writes.
class StagePasses {
public:
    // `written`: every queue the stage writes (none where absent);
    // `paused_line`: the console line printed when a pause begins.
    StagePasses(const StageControl& control, std::vector<host::QueuePtr> written, std::string paused_line);

    // False once the stop event is set; while the pause event is set,
    // prints the pause line and idles, polling once a second.
    bool next_pass();
    // True when the last next_pass() waited out a pause.
    bool resumed() const { return resumed_; }
    // Seconds since the statistics were last published (or the loop
    // began) when the telemetry interval has passed, which starts a new
    // interval; none before that.
    std::optional<double> statistics_due();
    // Lets go of the queues the stage writes (its output queues and
    // telemetry), so that the stages after it never wait on this process.
    void release() const;

protected:
    // True once the session has asked the stage to end.
    bool stop_requested() const { return stop_event_->is_set(); }

private:
    host::EventPtr stop_event_;
    host::EventPtr pause_event_;
    std::vector<host::QueuePtr> written_;
    std::string paused_line_;
    double statistics_interval_;
    double statistics_last_;
    bool resumed_ = false;
};

// How long a stage waits for its input, or for room on its output, before
// it looks at the stop event again: a stop reaches a waiting stage within
// this time, whatever its queues hold.
constexpr double kStopCheckSec = 0.1;

// The loop of a stage that takes each `In` from its input channel and puts
// an `Out` on its output channel. Both wait as long as it takes, but no
// longer than the stop: a stage whose input stays empty, or whose output
// stays full, ends with the session instead of waiting for an item or a
// reader that will not come.
template <typename In, typename Out>
class StageLoop : public StagePasses {
public:
    StageLoop(const StageControl& control, Channel<In> input, Channel<Out> output, std::string paused_line)
        : StagePasses(control, {output.queue(), control.telemetry}, std::move(paused_line)),
          input_(std::move(input)),
          output_(std::move(output)) {}

    // The flow every later stage reports: messages in and out per second
    // over `elapsed` seconds, and the depths of its two queues.
    template <typename Stats>
    void flow_statistics(Stats& stats, double elapsed, std::int64_t inputs, std::int64_t outputs) const {
        stats.input_fps = static_cast<double>(inputs) / elapsed;
        stats.output_fps = static_cast<double>(outputs) / elapsed;
        stats.input_q = input_.depth();
        stats.output_q = output_.depth();
    }

    // The next message; none when the stop came while none was there (an
    // item already waiting is still taken).
    std::optional<In> get() {
        for (;;) {
            try {
                return input_.get(true, kStopCheckSec);
            } catch (const host::Empty&) {
            }
            if (stop_requested()) return std::nullopt;
        }
    }
    // Hands `message` on; false when the stop came while the output had no
    // room (the message is dropped: no stage will take it any more).
    bool put(const Out& message) {
        for (;;) {
            try {
                output_.put(message, true, kStopCheckSec);
                return true;
            } catch (const host::Full&) {
            }
            if (stop_requested()) return false;
        }
    }
    Channel<In>& input() { return input_; }
    Channel<Out>& output() { return output_; }

private:
    Channel<In> input_;
    Channel<Out> output_;
};

// Runs `body` (a stage's work); when it fails, `written` (the queues the
// stage writes) are released before the failure goes on.
template <typename Body>
void run_releasing(const std::vector<host::QueuePtr>& written, Body&& body) {
    try {
        body();
    } catch (...) {
        StagePasses(StageControl{}, written, std::string()).release();
        throw;
    }
}

// What the four stages share as worker processes: the role they are started
// in, and their arguments saved and rebuilt by the list each one gives
// (args()).
template <typename Stage>
class StageWorker : public host::Process {
public:
    std::string role() const override { return Stage::ROLE; }
    void save_args(host::ArgWriter& w) const override;
    static std::unique_ptr<Stage> load(host::ArgReader& r);
};

// The capture stage: opens the camera, feeds the display loop with full
// frames (`camera_frames`) and the face stage with reduced copies
// (`analysis_frames`).
class CaptureStage : public StageWorker<CaptureStage> {
public:
    // The role's name on the worker's command line and in console lines:
    // the stages keep the names they have always shown.
    static constexpr const char* ROLE = "Process0Worker";

    CaptureStage() = default;
    CaptureStage(Channel<CaptureMessage> camera_frames, Channel<CaptureMessage> analysis_frames,
                 host::EventPtr pause_event, host::EventPtr stop_event, capture::CameraSource camera_source,
                 TelemetryChannel telemetry = {}, std::optional<capture::CameraProfile> camera_profile = {},
                 settings::CaptureOptions options = settings::read_capture_options());

    void run() override;

    template <typename Self, typename Visit>
    static void args(Self& s, Visit&& visit) {
        visit("camera_frames", s.camera_frames);
        visit("analysis_frames", s.analysis_frames);
        visit("pause_event", s.pause_event);
        visit("stop_event", s.stop_event);
        visit("telemetry", s.telemetry);
        visit("camera_source", s.camera_source);
        visit("camera_profile", s.camera_profile);
        visit("options", s.options);
    }

    Channel<CaptureMessage> camera_frames;
    Channel<CaptureMessage> analysis_frames;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    TelemetryChannel telemetry;
    capture::CameraSource camera_source;
    std::optional<capture::CameraProfile> camera_profile;  // none when no profile applies
    settings::CaptureOptions options;

private:
    class Running;
};

// The most analysis frames the face and skin stage lets wait behind the one
// it works on: a face detection at the largest camera size lasts a few frame
// periods, and the frames that come meanwhile are worked on afterwards, in
// turn. Beyond this many the oldest are passed over.
constexpr std::int64_t kFaceStageFramesBehind = 6;

// The face and skin stage: one analysis message (the frame's measurement
// record and skin sample) per analysis frame. With `debug_pictures` the
// display record carries the face's skin region and skin mask (for the
// session's debug views).
class FaceStage : public StageWorker<FaceStage> {
public:
    static constexpr const char* ROLE = "ProcessAWorker";

    FaceStage() = default;
    FaceStage(Channel<CaptureMessage> analysis_frames, Channel<AnalysisMessage> skin_samples,
              host::EventPtr pause_event, host::EventPtr stop_event, TelemetryChannel telemetry = {},
              std::optional<capture::CameraProfile> camera_profile = {}, bool debug_pictures = false,
              settings::FaceOptions options = settings::read_face_options());

    void run() override;

    template <typename Self, typename Visit>
    static void args(Self& s, Visit&& visit) {
        visit("analysis_frames", s.analysis_frames);
        visit("skin_samples", s.skin_samples);
        visit("pause_event", s.pause_event);
        visit("stop_event", s.stop_event);
        visit("telemetry", s.telemetry);
        visit("camera_profile", s.camera_profile);
        visit("debug_pictures", s.debug_pictures);
        visit("options", s.options);
    }

    Channel<CaptureMessage> analysis_frames;
    Channel<AnalysisMessage> skin_samples;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    TelemetryChannel telemetry;
    std::optional<capture::CameraProfile> camera_profile;  // none when no profile applies
    bool debug_pictures = false;
    settings::FaceOptions options;

private:
    class Running;
};

// The pulse and RSA stage: interval, rate, RSA, baseline and meter. With
// `debug_pictures` the display record carries a picture of the meter colour
// (for the session's debug views).
class PulseStage : public StageWorker<PulseStage> {
public:
    static constexpr const char* ROLE = "ProcessBWorker";

    PulseStage() = default;
    PulseStage(Channel<AnalysisMessage> skin_samples, Channel<ResultMessage> results, host::EventPtr pause_event,
               host::EventPtr stop_event, TelemetryChannel telemetry = {}, bool debug_pictures = false,
               settings::PulseOptions options = settings::read_pulse_options());

    void run() override;

    template <typename Self, typename Visit>
    static void args(Self& s, Visit&& visit) {
        visit("skin_samples", s.skin_samples);
        visit("results", s.results);
        visit("pause_event", s.pause_event);
        visit("stop_event", s.stop_event);
        visit("telemetry", s.telemetry);
        visit("debug_pictures", s.debug_pictures);
        visit("options", s.options);
    }

    Channel<AnalysisMessage> skin_samples;
    Channel<ResultMessage> results;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    TelemetryChannel telemetry;
    bool debug_pictures = false;
    settings::PulseOptions options;

private:
    class Running;
};

// The output gate: flags bad data, appends the session CSV and forwards the
// results it has written (`logged_results`) to the display loop.
class OutputGate : public StageWorker<OutputGate> {
public:
    static constexpr const char* ROLE = "ProcessCWorker";

    OutputGate() = default;
    OutputGate(Channel<ResultMessage> results, Channel<ResultMessage> logged_results, host::EventPtr pause_event,
               host::EventPtr stop_event, std::string output_file, TelemetryChannel telemetry = {},
               settings::GateOptions options = settings::read_gate_options());

    void run() override;

    template <typename Self, typename Visit>
    static void args(Self& s, Visit&& visit) {
        visit("results", s.results);
        visit("logged_results", s.logged_results);
        visit("pause_event", s.pause_event);
        visit("stop_event", s.stop_event);
        visit("telemetry", s.telemetry);
        visit("output_file", s.output_file);
        visit("options", s.options);
    }

    Channel<ResultMessage> results;
    Channel<ResultMessage> logged_results;
    host::EventPtr pause_event;
    host::EventPtr stop_event;
    TelemetryChannel telemetry;
    std::string output_file;  // the session CSV file
    settings::GateOptions options;

private:
    class Running;
};

// Registers the four roles, so that a worker process can rebuild its stage.
void register_stage_roles();

}  // namespace processes
