// Construction of the stages, their passage to a worker process and the
// passes they share. Each stage's run() lives in its own file.
#include "processes/stages.h"

#include <stdexcept>
#include <utility>

#include "host/clock.h"
#include "host/console.h"
#include "host/counted_queue.h"
#include "host/fields.h"

namespace processes {
namespace {

// Saves each argument of a stage under its name: a queue or an event by its
// description, anything else by its value.
struct ArgSaver {
    host::ArgWriter& w;

    // A missing queue is saved as an empty value under its name instead of being left out, so the
    // loader finds an entry for it and turns it back into null.
    void operator()(const char* name, const host::QueuePtr& q) const {
        w.args().set(name, q ? q->save(w) : host::Value());
    }
    // Being more specialised than the plain value overload, this one is picked for a channel, and
    // only the queue inside it is saved.
    template <typename T>
    void operator()(const char* name, const Channel<T>& c) const {
        (*this)(name, c.queue());
    }
    void operator()(const char* name, const host::EventPtr& e) const {
        w.args().set(name, e ? e->save(w) : host::Value());
    }
    template <typename T>
    void operator()(const char* name, const T& value) const {
        // The catch-all for copied arguments, such as the options or a bool: a type that reaches
        // it needs a to_value here and a matching from_value in ArgLoader.
        w.args().set(name, host::to_value(value));
    }
};

// Loads what ArgSaver saved.
struct ArgLoader {
    host::ArgReader& r;

    void operator()(const char* name, host::QueuePtr& q) const {
        const host::Value& desc = r.args().at(name);
        q = desc.is_none() ? nullptr : host::load_queue(r, desc);
    }
    template <typename T>
    void operator()(const char* name, Channel<T>& c) const {
        // Goes through the queue overload above, so a channel saved without a queue comes back as
        // a channel around a null pointer.
        host::QueuePtr q;
        (*this)(name, q);
        c = Channel<T>(std::move(q));
    }
    void operator()(const char* name, host::EventPtr& e) const {
        const host::Value& desc = r.args().at(name);
        e = desc.is_none() ? nullptr : host::Event::load(r, desc);
    }
    template <typename T>
    void operator()(const char* name, T& value) const {
        host::from_value(r.args().at(name), value);
    }
};

template <typename Stage>
void register_role() {
    // The explicit return type converts the unique_ptr to the concrete stage into one to
    // host::Process, giving all the registered loaders the same signature.
    host::register_worker_role(Stage::ROLE, [](host::ArgReader& r) -> std::unique_ptr<host::Process> {
        return Stage::load(r);
    });
}

}  // namespace

// ---------------------------------------------------------------- the stages' arguments

template <typename Stage>
void StageWorker<Stage>::save_args(host::ArgWriter& w) const {
    // The cast to the const stage makes args() deduce a const Self, so the visitor sees the fields
    // read-only. It is valid only while Stage itself derives from StageWorker<Stage>.
    Stage::args(static_cast<const Stage&>(*this), ArgSaver{w});
}

template <typename Stage>
std::unique_ptr<Stage> StageWorker<Stage>::load(host::ArgReader& r) {
    // The default constructor is used on purpose: the full one would read the options from the
    // settings again, while the worker has to run with the copy saved by the process that built
    // the stage.
    auto stage = std::make_unique<Stage>();
    // A field that a stage leaves out of args() is not an error here; it just keeps its default
    // value in the worker.
    Stage::args(*stage, ArgLoader{r});
    return stage;
}

// The two member templates are defined in this source file, so other files can only link to the
// instances listed here. A new stage needs its own line.
template class StageWorker<CaptureStage>;
template class StageWorker<FaceStage>;
template class StageWorker<PulseStage>;
template class StageWorker<OutputGate>;

// ---------------------------------------------------------------- the passes

StagePasses::StagePasses(const StageControl& control, std::vector<host::QueuePtr> written, std::string paused_line)
    : stop_event_(control.stop_event),
      pause_event_(control.pause_event),
      written_(std::move(written)),
      paused_line_(std::move(paused_line)),
      statistics_interval_(control.telemetry_interval_sec),
      statistics_last_(host::clock().monotonic()) {}

bool StagePasses::next_pass() {
    // Cleared on every call, so resumed() speaks of the latest pass alone and not of an earlier
    // pause.
    resumed_ = false;
    if (stop_event_->is_set()) return false;
    if (pause_event_->is_set()) {
        // Printed before the wait loop, hence once per pause and not at every poll. The end of a
        // pause is noticed up to a second late, because the event is read again only after each
        // sleep.
        host::print_line(paused_line_);
        while (pause_event_->is_set()) host::clock().sleep(1.0);
        resumed_ = true;
    }
    return true;
}

// With an interval of 10 and a last time of 100, a call at 109.9 gives none and changes nothing. A
// call at 112.5 gives 12.5, and the next statistics are due from 122.5, not 120. Callers should
// divide by the returned span, not the nominal interval: 375 messages over 12.5 seconds are 30 per
// second.
std::optional<double> StagePasses::statistics_due() {
    const double t = host::clock().monotonic();
    const double elapsed = t - statistics_last_;
    // A rate over no time is no rate.
    if (!(elapsed >= statistics_interval_) || !(elapsed > 0)) return std::nullopt;
    // Uses the reading taken above instead of asking the clock again, so successive spans join
    // without a gap.
    statistics_last_ = t;
    return elapsed;
}

// Works from written_ alone. run_releasing() relies on that: it calls this on an object built from
// an empty StageControl, whose events are null.
void StagePasses::release() const {
    std::vector<host::PipelineQueue*> queues;
    // These are borrowed pointers, kept alive by written_ during the call. The entry of an absent
    // queue is passed on as null.
    for (const host::QueuePtr& q : written_) queues.push_back(q.get());
    host::detail::release_each(queues.data(), queues.size());
}

// ---------------------------------------------------------------- the stages

CaptureStage::CaptureStage(Channel<CaptureMessage> camera_frames, Channel<CaptureMessage> analysis_frames,
                           host::EventPtr pause_event, host::EventPtr stop_event, capture::CameraSource camera_source,
                           TelemetryChannel telemetry, std::optional<capture::CameraProfile> camera_profile,
                           settings::CaptureOptions options)
    : camera_frames(std::move(camera_frames)),
      analysis_frames(std::move(analysis_frames)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry(std::move(telemetry)),
      camera_source(std::move(camera_source)),
      camera_profile(std::move(camera_profile)),
      options(std::move(options)) {}

// Each parameter hides the field of the same name and is moved from in the initialiser list, so
// code added to the body would have to reach the fields through this->.
FaceStage::FaceStage(Channel<CaptureMessage> analysis_frames, Channel<AnalysisMessage> skin_samples,
                     host::EventPtr pause_event, host::EventPtr stop_event, TelemetryChannel telemetry,
                     std::optional<capture::CameraProfile> camera_profile, bool debug_pictures,
                     settings::FaceOptions options)
    : analysis_frames(std::move(analysis_frames)),
      skin_samples(std::move(skin_samples)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry(std::move(telemetry)),
      camera_profile(std::move(camera_profile)),
      debug_pictures(debug_pictures),
      options(std::move(options)) {}

PulseStage::PulseStage(Channel<AnalysisMessage> skin_samples, Channel<ResultMessage> results,
                       host::EventPtr pause_event, host::EventPtr stop_event, TelemetryChannel telemetry,
                       bool debug_pictures, settings::PulseOptions options)
    : skin_samples(std::move(skin_samples)),
      results(std::move(results)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry(std::move(telemetry)),
      debug_pictures(debug_pictures),
      options(std::move(options)) {}

// The file name comes before the telemetry in the parameters but after it among the fields;
// initialisation follows the order of the fields.
OutputGate::OutputGate(Channel<ResultMessage> results, Channel<ResultMessage> logged_results,
                       host::EventPtr pause_event, host::EventPtr stop_event, std::string output_file,
                       TelemetryChannel telemetry, settings::GateOptions options)
    : results(std::move(results)),
      logged_results(std::move(logged_results)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry(std::move(telemetry)),
      output_file(std::move(output_file)),
      options(std::move(options)) {}

// Each stage is registered under the same ROLE that its role() returns. A stage missing from this
// list could still save its arguments, but no loader would be registered to rebuild it.
void register_stage_roles() {
    register_role<CaptureStage>();
    register_role<FaceStage>();
    register_role<PulseStage>();
    register_role<OutputGate>();
}

}  // namespace processes
