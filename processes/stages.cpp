// Construction of the stages and their passage to a worker process. Each
// stage's run() lives in its own file.
#include "processes/stages.h"

#include <stdexcept>
#include <utility>

#include "host/clock.h"
#include "host/console.h"
#include "processes/counted_queue.h"
#include "settings/constants.h"

namespace processes {
namespace {

host::Value save_queue(host::ArgWriter& w, const host::QueuePtr& q) {
    return q ? q->save(w) : host::Value();
}

host::Value save_event(host::ArgWriter& w, const host::EventPtr& e) {
    return e ? e->save(w) : host::Value();
}

host::QueuePtr load_queue(host::ArgReader& r, const char* name) {
    const host::Value& desc = r.args().at(name);
    return desc.is_none() ? nullptr : host::load_queue(r, desc);
}

host::EventPtr load_event(host::ArgReader& r, const char* name) {
    const host::Value& desc = r.args().at(name);
    return desc.is_none() ? nullptr : host::Event::load(r, desc);
}

template <typename Stage>
void register_role() {
    host::register_worker_role(Stage::ROLE, [](host::ArgReader& r) -> std::unique_ptr<host::Process> {
        return Stage::load(r);
    });
}

}  // namespace

// ---------------------------------------------------------------- the stages

CaptureStage::CaptureStage(host::QueuePtr camera_frames, host::QueuePtr analysis_frames, host::EventPtr pause_event,
                           host::EventPtr stop_event, host::Value camera_source, host::QueuePtr telemetry,
                           host::Value camera_profile)
    : camera_frames(std::move(camera_frames)),
      analysis_frames(std::move(analysis_frames)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      camera_source(std::move(camera_source)),
      telemetry(std::move(telemetry)),
      camera_profile(std::move(camera_profile)) {}

void CaptureStage::save_args(host::ArgWriter& w) const {
    host::Dict& a = w.args();
    a.set("camera_frames", save_queue(w, camera_frames));
    a.set("analysis_frames", save_queue(w, analysis_frames));
    a.set("pause_event", save_event(w, pause_event));
    a.set("stop_event", save_event(w, stop_event));
    a.set("camera_source", camera_source);
    a.set("telemetry", save_queue(w, telemetry));
    a.set("camera_profile", camera_profile);
}

std::unique_ptr<CaptureStage> CaptureStage::load(host::ArgReader& r) {
    return std::make_unique<CaptureStage>(load_queue(r, "camera_frames"), load_queue(r, "analysis_frames"),
                                          load_event(r, "pause_event"), load_event(r, "stop_event"),
                                          r.args().at("camera_source"), load_queue(r, "telemetry"),
                                          r.args().at("camera_profile"));
}

FaceStage::FaceStage(host::QueuePtr analysis_frames, host::QueuePtr skin_samples, host::EventPtr pause_event,
                     host::EventPtr stop_event, host::QueuePtr telemetry, host::Value camera_profile,
                     bool debug_pictures)
    : analysis_frames(std::move(analysis_frames)),
      skin_samples(std::move(skin_samples)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry(std::move(telemetry)),
      camera_profile(std::move(camera_profile)),
      debug_pictures(debug_pictures) {}

void FaceStage::save_args(host::ArgWriter& w) const {
    host::Dict& a = w.args();
    a.set("analysis_frames", save_queue(w, analysis_frames));
    a.set("skin_samples", save_queue(w, skin_samples));
    a.set("pause_event", save_event(w, pause_event));
    a.set("stop_event", save_event(w, stop_event));
    a.set("telemetry", save_queue(w, telemetry));
    a.set("camera_profile", camera_profile);
    a.set("debug_pictures", debug_pictures);
}

std::unique_ptr<FaceStage> FaceStage::load(host::ArgReader& r) {
    return std::make_unique<FaceStage>(load_queue(r, "analysis_frames"), load_queue(r, "skin_samples"),
                                       load_event(r, "pause_event"), load_event(r, "stop_event"),
                                       load_queue(r, "telemetry"), r.args().at("camera_profile"),
                                       r.args().at("debug_pictures").as_bool());
}

PulseStage::PulseStage(host::QueuePtr skin_samples, host::QueuePtr results, host::EventPtr pause_event,
                       host::EventPtr stop_event, host::QueuePtr telemetry, bool debug_pictures)
    : skin_samples(std::move(skin_samples)),
      results(std::move(results)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry(std::move(telemetry)),
      debug_pictures(debug_pictures) {}

void PulseStage::save_args(host::ArgWriter& w) const {
    host::Dict& a = w.args();
    a.set("skin_samples", save_queue(w, skin_samples));
    a.set("results", save_queue(w, results));
    a.set("pause_event", save_event(w, pause_event));
    a.set("stop_event", save_event(w, stop_event));
    a.set("telemetry", save_queue(w, telemetry));
    a.set("debug_pictures", debug_pictures);
}

std::unique_ptr<PulseStage> PulseStage::load(host::ArgReader& r) {
    return std::make_unique<PulseStage>(load_queue(r, "skin_samples"), load_queue(r, "results"),
                                        load_event(r, "pause_event"), load_event(r, "stop_event"),
                                        load_queue(r, "telemetry"), r.args().at("debug_pictures").as_bool());
}

OutputGate::OutputGate(host::QueuePtr results, host::QueuePtr logged_results, host::EventPtr pause_event,
                       host::EventPtr stop_event, std::string output_file, host::QueuePtr telemetry)
    : results(std::move(results)),
      logged_results(std::move(logged_results)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry(std::move(telemetry)),
      output_file(std::move(output_file)) {}

void OutputGate::save_args(host::ArgWriter& w) const {
    host::Dict& a = w.args();
    a.set("results", save_queue(w, results));
    a.set("logged_results", save_queue(w, logged_results));
    a.set("pause_event", save_event(w, pause_event));
    a.set("stop_event", save_event(w, stop_event));
    a.set("telemetry", save_queue(w, telemetry));
    a.set("output_file", output_file);
}

std::unique_ptr<OutputGate> OutputGate::load(host::ArgReader& r) {
    return std::make_unique<OutputGate>(load_queue(r, "results"), load_queue(r, "logged_results"),
                                        load_event(r, "pause_event"), load_event(r, "stop_event"),
                                        r.args().at("output_file").as_text(), load_queue(r, "telemetry"));
}

// ---------------------------------------------------------------- the loop

StageLoop::StageLoop(host::EventPtr stop_event, host::EventPtr pause_event, host::QueuePtr input, host::QueuePtr output,
                     std::array<host::QueuePtr, 3> written, std::string paused_line)
    : stop_event_(std::move(stop_event)),
      pause_event_(std::move(pause_event)),
      input_(std::move(input)),
      output_(std::move(output)),
      written_(std::move(written)),
      paused_line_(std::move(paused_line)),
      statistics_last_(host::clock().monotonic()) {}

bool StageLoop::next_pass() {
    resumed_ = false;
    if (stop_event_->is_set()) return false;
    if (pause_event_->is_set()) {
        host::print_line(paused_line_);
        while (pause_event_->is_set()) host::clock().sleep(1.0);
        resumed_ = true;
    }
    return true;
}

host::Value StageLoop::get() {
    if (!input_) throw std::logic_error("StageLoop::get: the stage has no input queue");
    return input_->get();
}

void StageLoop::put(const host::Value& message) {
    if (!output_) throw std::logic_error("StageLoop::put: the stage has no output queue");
    output_->put(message);
}

std::optional<double> StageLoop::statistics_due() {
    const double t = host::clock().monotonic();
    const double elapsed = t - statistics_last_;
    // A rate over no time is no rate.
    if (!(elapsed >= app::Constants::real("RUNTIME_TELEMETRY_INTERVAL_SEC")) || !(elapsed > 0)) return std::nullopt;
    statistics_last_ = t;
    return elapsed;
}

void StageLoop::release() const { release_queues(written_[0], written_[1], written_[2]); }

host::Value queue_depth(const host::QueuePtr& queue) {
    const std::optional<std::int64_t> n = safe_queue_size(queue);
    return n ? host::Value(*n) : host::Value();
}

void register_stage_roles() {
    register_role<CaptureStage>();
    register_role<FaceStage>();
    register_role<PulseStage>();
    register_role<OutputGate>();
}

}  // namespace processes
