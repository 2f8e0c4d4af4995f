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

// ---------------------------------------------------------------- Process0Worker

Process0Worker::Process0Worker(host::QueuePtr direct_frame_queue, host::QueuePtr output_queue,
                               host::EventPtr pause_event, host::EventPtr stop_event,
                               host::Value camera_source_index, host::QueuePtr telemetry_queue,
                               host::Value camera_profile)
    : direct_frame_queue(std::move(direct_frame_queue)),
      output_queue(std::move(output_queue)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      camera_source_index(std::move(camera_source_index)),
      telemetry_queue(std::move(telemetry_queue)),
      camera_profile(std::move(camera_profile)) {}

void Process0Worker::save_args(host::ArgWriter& w) const {
    host::Dict& a = w.args();
    a.set("direct_frame_queue", save_queue(w, direct_frame_queue));
    a.set("output_queue", save_queue(w, output_queue));
    a.set("pause_event", save_event(w, pause_event));
    a.set("stop_event", save_event(w, stop_event));
    a.set("camera_source_index", camera_source_index);
    a.set("telemetry_queue", save_queue(w, telemetry_queue));
    a.set("camera_profile", camera_profile);
}

std::unique_ptr<Process0Worker> Process0Worker::load(host::ArgReader& r) {
    return std::make_unique<Process0Worker>(
        load_queue(r, "direct_frame_queue"), load_queue(r, "output_queue"),
        load_event(r, "pause_event"), load_event(r, "stop_event"),
        r.args().at("camera_source_index"), load_queue(r, "telemetry_queue"),
        r.args().at("camera_profile"));
}

// ---------------------------------------------------------------- later stages

ChainedStage::ChainedStage(host::QueuePtr input_queue, host::QueuePtr output_queue,
                           host::EventPtr pause_event, host::EventPtr stop_event,
                           host::QueuePtr telemetry_queue)
    : input_queue(std::move(input_queue)),
      output_queue(std::move(output_queue)),
      pause_event(std::move(pause_event)),
      stop_event(std::move(stop_event)),
      telemetry_queue(std::move(telemetry_queue)) {}

void ChainedStage::save_chain(host::ArgWriter& w) const {
    host::Dict& a = w.args();
    a.set("input_queue", save_queue(w, input_queue));
    a.set("output_queue", save_queue(w, output_queue));
    a.set("pause_event", save_event(w, pause_event));
    a.set("stop_event", save_event(w, stop_event));
    a.set("telemetry_queue", save_queue(w, telemetry_queue));
}

ChainedStage::Chain ChainedStage::load_chain(host::ArgReader& r) {
    return Chain{load_queue(r, "input_queue"), load_queue(r, "output_queue"),
                 load_event(r, "pause_event"), load_event(r, "stop_event"),
                 load_queue(r, "telemetry_queue")};
}

// ---------------------------------------------------------------- the loop

StageLoop::StageLoop(ChainedStage& stage, std::string paused_line)
    : StageLoop(stage.stop_event, stage.pause_event, stage.input_queue, stage.output_queue,
                {stage.output_queue, stage.telemetry_queue, nullptr}, std::move(paused_line)) {}

StageLoop::StageLoop(Process0Worker& stage, std::string paused_line)
    : StageLoop(stage.stop_event, stage.pause_event, nullptr, nullptr,
                {stage.direct_frame_queue, stage.output_queue, stage.telemetry_queue}, std::move(paused_line)) {}

StageLoop::StageLoop(host::EventPtr stop_event, host::EventPtr pause_event, host::QueuePtr input_queue,
                     host::QueuePtr output_queue, std::array<host::QueuePtr, 3> written, std::string paused_line)
    : stop_event_(std::move(stop_event)),
      pause_event_(std::move(pause_event)),
      input_queue_(std::move(input_queue)),
      output_queue_(std::move(output_queue)),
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
    if (!input_queue_) throw std::logic_error("StageLoop::get: the stage has no input queue");
    return input_queue_->get();
}

void StageLoop::put(const host::Value& message) {
    if (!output_queue_) throw std::logic_error("StageLoop::put: the stage has no output queue");
    output_queue_->put(message);
}

std::optional<double> StageLoop::statistics_due() {
    const double t = host::clock().monotonic();
    const double elapsed = t - statistics_last_;
    // A rate over no time is no rate.
    if (!(elapsed >= app::Constants::real("RUNTIME_TELEMETRY_INTERVAL_SEC")) || !(elapsed > 0)) return std::nullopt;
    statistics_last_ = t;
    return elapsed;
}

void StageLoop::release() const { _release_queues(written_[0], written_[1], written_[2]); }

host::Value queue_depth(const host::QueuePtr& queue) {
    const std::optional<std::int64_t> n = safe_queue_size(queue);
    return n ? host::Value(*n) : host::Value();
}

ProcessAWorker::ProcessAWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                               host::EventPtr pause_event, host::EventPtr stop_event,
                               host::QueuePtr telemetry_queue, host::Value camera_profile,
                               bool debug_pictures)
    : ChainedStage(std::move(input_queue), std::move(output_queue), std::move(pause_event),
                   std::move(stop_event), std::move(telemetry_queue)),
      camera_profile(std::move(camera_profile)),
      debug_pictures(debug_pictures) {}

void ProcessAWorker::save_args(host::ArgWriter& w) const {
    save_chain(w);
    w.args().set("camera_profile", camera_profile);
    w.args().set("debug_pictures", debug_pictures);
}

std::unique_ptr<ProcessAWorker> ProcessAWorker::load(host::ArgReader& r) {
    Chain c = load_chain(r);
    return std::make_unique<ProcessAWorker>(c.input_queue, c.output_queue, c.pause_event,
                                            c.stop_event, c.telemetry_queue,
                                            r.args().at("camera_profile"),
                                            r.args().at("debug_pictures").as_bool());
}

ProcessBWorker::ProcessBWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                               host::EventPtr pause_event, host::EventPtr stop_event,
                               host::QueuePtr telemetry_queue, bool debug_pictures)
    : ChainedStage(std::move(input_queue), std::move(output_queue), std::move(pause_event),
                   std::move(stop_event), std::move(telemetry_queue)),
      debug_pictures(debug_pictures) {}

void ProcessBWorker::save_args(host::ArgWriter& w) const {
    save_chain(w);
    w.args().set("debug_pictures", debug_pictures);
}

std::unique_ptr<ProcessBWorker> ProcessBWorker::load(host::ArgReader& r) {
    Chain c = load_chain(r);
    return std::make_unique<ProcessBWorker>(c.input_queue, c.output_queue, c.pause_event,
                                            c.stop_event, c.telemetry_queue,
                                            r.args().at("debug_pictures").as_bool());
}

ProcessCWorker::ProcessCWorker(host::QueuePtr input_queue, host::QueuePtr output_queue,
                               host::EventPtr pause_event, host::EventPtr stop_event,
                               std::string output_file, host::QueuePtr telemetry_queue)
    : ChainedStage(std::move(input_queue), std::move(output_queue), std::move(pause_event),
                   std::move(stop_event), std::move(telemetry_queue)),
      output_file(std::move(output_file)) {}

void ProcessCWorker::save_args(host::ArgWriter& w) const {
    save_chain(w);
    w.args().set("output_file", output_file);
}

std::unique_ptr<ProcessCWorker> ProcessCWorker::load(host::ArgReader& r) {
    Chain c = load_chain(r);
    return std::make_unique<ProcessCWorker>(c.input_queue, c.output_queue, c.pause_event,
                                            c.stop_event, r.args().at("output_file").as_text(),
                                            c.telemetry_queue);
}

void register_stage_roles() {
    register_role<Process0Worker>();
    register_role<ProcessAWorker>();
    register_role<ProcessBWorker>();
    register_role<ProcessCWorker>();
}

}  // namespace processes
