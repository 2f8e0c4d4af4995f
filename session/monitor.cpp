// The bookkeeping at the head of every display-loop pass: the debug depth
// line, the telemetry drain (capture warnings to the banner, the newest
// statistics of each stage), the periodic telemetry summary and the
// performance monitor.
#include <array>
#include <utility>
#include <variant>

#include "host/counted_queue.h"
#include "host/textforms.h"
#include "processes/telemetry.h"
#include "session/session_state.h"
#include "settings/constants.h"

namespace session {

using settings::Constants;

namespace {

// The stages' statistics in the order the summary shows them.
constexpr std::array<const char*, 4> kStageComponents = {processes::CaptureStats::kind, processes::FaceStats::kind,
                                                         processes::PulseStats::kind, processes::GateStats::kind};

// A queue's own size for the debug line. A queue that cannot tell its size
// (the plain queue on macOS) shows "n/a" there instead of ending the session.
std::string debug_depth(host::PipelineQueue& queue) {
    try {
        return std::to_string(queue.qsize());
    } catch (const host::NotImplementedError&) {
        return "n/a";
    }
}

}  // namespace

void Session::debug_depth_line() {
    ++debug_counter;
    if (debug_counter % 200 != 0 || !owner.debug_views) return;
    say(std::to_string(debug_counter) + "\tPDir: " + debug_depth(*queues.camera_frames.queue()) +
        "\tP0: " + debug_depth(*queues.analysis_frames.queue()) + "\tPA: " + debug_depth(*queues.skin_samples.queue()) +
        "\tPB: " + debug_depth(*queues.results.queue()) + "\tPC: " + debug_depth(*queues.logged_results.queue()));
}

void Session::drain_telemetry() {
    for (;;) {
        processes::Telemetry message;
        try {
            message = queues.telemetry.get_nowait();
        } catch (const host::Empty&) {
            return;
        } catch (const host::QueueDamaged& e) {
            report_damaged(*queues.telemetry.queue(), e);
            return;
        }
        std::visit([this](const auto& m) { take_telemetry(m); }, message);
    }
}

void Session::take_telemetry(const processes::CaptureHealth& health) {
    if (!should_surface_capture(health.condition, capture_conditions_shown, options.surface_capture_warnings, true))
        return;
    capture_conditions_shown.insert(health.condition);
    quality_banner->set_capture_condition(health.condition);
}

void Session::take_telemetry(const processes::SessionFileHealth& health) {
    watch.file_failure(health.rows_lost, health.error);
    owner.rows_lost = watch.rows_lost();
}

template <typename Stats>
void Session::take_telemetry(const Stats& stats) {
    stage_statistics[Stats::kind] = processes::format_stats(stats);
}

void Session::telemetry_summary(double now) {
    if (!options.telemetry.enabled) return;
    if (!(now - telemetry_last >= options.telemetry.interval_sec)) return;

    const processes::ParentStats parent{queues.camera_frames.depth(), queues.analysis_frames.depth(),
                                        queues.skin_samples.depth(), queues.results.depth(),
                                        queues.logged_results.depth()};
    std::string summary = "Parent " + processes::format_stats(parent);
    for (const char* component : kStageComponents) {
        const auto it = stage_statistics.find(component);
        if (it != stage_statistics.end()) summary += std::string(" || ") + component + " " + it->second;
    }
    processes::emit_runtime_telemetry("Telemetry", summary);
    telemetry_last = now;
}

// ---------------------------------------------------------------- performance monitor

namespace {

void send_alert(const Session& s, const char* name) {
    if (s.owner.performance_alert_callback) s.owner.performance_alert_callback(name);
}

// Ends the session in an orderly way: the reason, the alert, then the stop.
void end_session(Session& s, std::string reason, const char* alert) {
    s.owner.end_reason = std::move(reason);
    send_alert(s, alert);
    s.stop_event->set();
}

// One pass of a warn episode: a pass at or over its depth (`over`) opens it
// or keeps it open, a pass below closes it. True (and the episode marked
// shown) on the pass where it has lasted PERF_WARN_SUSTAIN_SEC and has not
// been shown yet.
bool warn_episode_due(std::optional<double>& since, bool& shown, bool over, double now, double sustain_sec) {
    if (!over) {
        since.reset();
        shown = false;
        return false;
    }
    if (!since) {
        since = now;
        return false;
    }
    if (shown || !(now - *since >= sustain_sec)) return false;
    shown = true;
    return true;
}

// The direct queue at or over its critical depth opens an episode marked
// with that depth. Once the episode has lasted its sustain time the session
// ends, unless the depth has fallen below the mark: then the episode starts
// again from this pass and depth. True when the session ends.
bool direct_queue_critical(Session& s, double now, std::int64_t depth) {
    if (!(depth >= s.options.perf_direct_q_critical_depth)) {
        s.perf_critical_since.reset();
        s.perf_critical_depth.reset();
        return false;
    }
    const auto open_episode = [&] {
        s.perf_critical_since = now;
        s.perf_critical_depth = depth;
    };
    if (!s.perf_critical_since) {
        open_episode();
        return false;
    }
    const double lasted = now - *s.perf_critical_since;
    if (!(lasted >= s.options.perf_critical_sustain_sec)) return false;
    if (depth < *s.perf_critical_depth) {
        open_episode();  // shrinking: renewed with the lower depth as the mark
        return false;
    }
    end_session(s,
                "the display could not keep up with the camera (" + std::to_string(depth) + " frames waiting for " +
                    host::fixed(lasted, 1) + " s)",
                "critical");
    return true;
}

// The direct queue at or over its warn depth for the sustain time: the
// display is behind the camera, which the banner shows.
void direct_queue_warn(Session& s, double now, std::int64_t depth) {
    warn_episode_due(s.perf_warn_since, s.perf_warn_shown, depth >= s.options.perf_direct_q_warn_depth, now,
                     s.options.perf_warn_sustain_sec);
}

// An analysis queue at or over its warn depth for the sustain time: one line
// and one alert per episode; the session goes on. A queue that cannot tell
// its depth keeps its episode as it is.
void analysis_backlog_warnings(Session& s, double now) {
    for (const auto& [q_name, q] : s.monitored_queues) {
        const auto q_depth = host::safe_queue_size(q);
        if (!q_depth) continue;
        PipelinePerfState& state = s.queue_perf_state.at(q_name);
        const bool over = *q_depth >= s.options.perf_pipeline_q_warn_depth;
        if (!warn_episode_due(state.warn_since, state.warn_shown, over, now, s.options.perf_warn_sustain_sec)) continue;
        say("[Corvane] Analysis backlog on " + q_name + ": depth=" + std::to_string(*q_depth) +
            " (readout is trailing real time; session continues)");
        send_alert(s, "analysis_backlog");
    }
}

// The memory the analysis queues hold, in MiB: each queue's depth times the
// estimated size of its items (PERF_QUEUE_ITEM_BYTES, by label; 0 for a
// label it lacks).
double analysis_backlog_mb(const Session& s) {
    const std::map<std::string, double>& item_bytes = s.options.perf_queue_item_bytes;
    double backlog_bytes = 0.0;
    for (const auto& [q_name, q] : s.monitored_queues) {
        const auto q_depth = host::safe_queue_size(q);
        if (!q_depth || *q_depth == 0) continue;
        const auto per_item = item_bytes.find(q_name);
        backlog_bytes += static_cast<double>(*q_depth) * (per_item != item_bytes.end() ? per_item->second : 0.0);
    }
    return backlog_bytes / 1048576.0;
}

// That memory at or over its limit for the sustain time ends the session,
// with a line that says the data is saved. True when the session ends.
bool memory_backlog_critical(Session& s, double now) {
    const double backlog_mb = analysis_backlog_mb(s);
    const std::string limit = std::to_string(s.options.perf_backlog_memory_limit_mb);
    if (!(backlog_mb >= static_cast<double>(s.options.perf_backlog_memory_limit_mb))) {
        s.perf_backlog_critical_since.reset();
        return false;
    }
    if (!s.perf_backlog_critical_since) {
        s.perf_backlog_critical_since = now;
        return false;
    }
    if (!(now - *s.perf_backlog_critical_since >= s.options.perf_backlog_sustain_sec)) return false;
    say("[Corvane] Analysis backlog reached " + host::fixed(backlog_mb, 0) + " MB (limit " + limit +
        " MB); ending session cleanly. Recorded data is saved.");
    end_session(s,
                "the analysis could not keep up with the camera (its queues held " + host::fixed(backlog_mb, 0) +
                    " MB, limit " + limit + " MB)",
                "backlog_critical");
    return true;
}

}  // namespace

bool Session::performance_monitor(double now) {
    if (!options.perf_monitor) return false;
    if (!(now - perf_monitor_started >= options.perf_startup_grace_sec)) return false;

    // The direct queue (the display trailing the camera) cannot tell its
    // depth on macOS: its two rules then keep their state.
    if (const auto direct_depth = queues.camera_frames.depth()) {
        if (direct_queue_critical(*this, now, *direct_depth)) return true;
        direct_queue_warn(*this, now, *direct_depth);
    }
    analysis_backlog_warnings(*this, now);
    if (memory_backlog_critical(*this, now)) return true;
    quality_banner->set_video_lag(perf_warn_shown);
    return false;
}

bool Session::session_watch(double now) {
    std::array<std::optional<std::int64_t>, 3> depths;
    for (std::size_t i = 0; i < depths.size(); ++i) depths[i] = host::safe_queue_size(monitored_queues[i].second);
    SessionWatch::Verdict verdict = watch.check(now, depths);
    for (const std::string& line : verdict.lines) say(line);
    if (!verdict.end_reason) return false;
    owner.end_reason = *verdict.end_reason;
    say("[Corvane] " + owner.end_reason + "; ending the session");
    stop_event->set();
    return true;
}

}  // namespace session
