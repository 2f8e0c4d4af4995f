// Runtime telemetry: what the stages tell the session, as types, and how it
// is printed.
//
// Each stage sends its statistics (one type per stage) at the telemetry
// interval; the capture and face stages send capture health once; the
// output gate sends session-file health whenever rows are lost. On the
// queue a message is its kind (the name the console shows: "Process0",
// "CaptureHealth", ...) and the tuple of its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "processes/channel.h"

namespace processes {

// A queue's depth as the statistics show it: none when it cannot be told.
using Depth = std::optional<std::int64_t>;

// The capture stage's statistics: rates over the interval, queue depths.
struct CaptureStats {
    static constexpr const char* kind = "Process0";
    double capture_fps = 0.0, pipeline_fps = 0.0, direct_fps = 0.0, pipeline_drop_fps = 0.0, direct_drop_fps = 0.0;
    Depth pipeline_q, direct_q;

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("capture_fps", s.capture_fps);
        visit("pipeline_fps", s.pipeline_fps);
        visit("direct_fps", s.direct_fps);
        visit("pipeline_drop_fps", s.pipeline_drop_fps);
        visit("direct_drop_fps", s.direct_drop_fps);
        visit("pipeline_q", s.pipeline_q);
        visit("direct_q", s.direct_q);
    }
};

// The face stage's statistics.
struct FaceStats {
    static constexpr const char* kind = "ProcessA";
    double input_fps = 0.0, output_fps = 0.0, face_hit_rate = 0.0, face_miss_rate = 0.0;
    Depth input_q, output_q;
    std::int64_t ibi_fill = 0, ibi_target = 0;
    std::int64_t frames_skipped = 0;  // frames taken and passed over for a newer one

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("input_fps", s.input_fps);
        visit("output_fps", s.output_fps);
        visit("face_hit_rate", s.face_hit_rate);
        visit("face_miss_rate", s.face_miss_rate);
        visit("input_q", s.input_q);
        visit("output_q", s.output_q);
        visit("ibi_fill", s.ibi_fill);
        visit("ibi_target", s.ibi_target);
        visit("frames_skipped", s.frames_skipped);
    }
};

// The pulse stage's statistics.
struct PulseStats {
    static constexpr const char* kind = "ProcessB";
    double input_fps = 0.0, output_fps = 0.0, ibi_fps = 0.0, rsa_fps = 0.0;
    Depth input_q, output_q;
    std::int64_t rsa_fill = 0, rsa_target = 0, baseline_fill = 0, baseline_target = 0;
    double rsa_base = 0.0, rsa_sd = 0.0;

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("input_fps", s.input_fps);
        visit("output_fps", s.output_fps);
        visit("ibi_fps", s.ibi_fps);
        visit("rsa_fps", s.rsa_fps);
        visit("input_q", s.input_q);
        visit("output_q", s.output_q);
        visit("rsa_fill", s.rsa_fill);
        visit("rsa_target", s.rsa_target);
        visit("baseline_fill", s.baseline_fill);
        visit("baseline_target", s.baseline_target);
        visit("rsa_base", s.rsa_base);
        visit("rsa_sd", s.rsa_sd);
    }
};

// The output gate's statistics.
struct GateStats {
    static constexpr const char* kind = "ProcessC";
    double input_fps = 0.0, output_fps = 0.0, bad_face_fps = 0.0, bad_ibi_fps = 0.0, bad_rsa_fps = 0.0,
           insufficient_quality_fps = 0.0;
    Depth input_q, output_q;

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("input_fps", s.input_fps);
        visit("output_fps", s.output_fps);
        visit("bad_face_fps", s.bad_face_fps);
        visit("bad_ibi_fps", s.bad_ibi_fps);
        visit("bad_rsa_fps", s.bad_rsa_fps);
        visit("insufficient_quality_fps", s.insufficient_quality_fps);
        visit("input_q", s.input_q);
        visit("output_q", s.output_q);
    }
};

// The display loop's own view of the queues, printed first in the summary.
struct ParentStats {
    static constexpr const char* kind = "Parent";
    Depth direct_q, p0_q, pa_q, pb_q, pc_q;

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("direct_q", s.direct_q);
        visit("p0_q", s.p0_q);
        visit("pa_q", s.pa_q);
        visit("pb_q", s.pb_q);
        visit("pc_q", s.pc_q);
    }
};

// A condition of the camera's picture that the user may want to know of:
// "dark_scene" (with the gain the camera settled at, when known) or
// "too_bright" (with the face's red level and the top of its band).
struct CaptureHealth {
    static constexpr const char* kind = "CaptureHealth";
    // Every member has a start value, so a message names only what it knows.
    std::string condition = {};
    std::string severity = {};
    std::optional<double> warmup_gain = {};
    std::optional<double> face_red = {}, red_high = {};

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("condition", s.condition);
        visit("severity", s.severity);
        visit("warmup_gain", s.warmup_gain);
        visit("face_red", s.face_red);
        visit("red_high", s.red_high);
    }
};

// Rows of the session file are being lost: all so far, and the newest
// failure.
struct SessionFileHealth {
    static constexpr const char* kind = "SessionFileHealth";
    std::int64_t rows_lost = 0;
    std::string error;

    template <typename Self, typename Visit>
    static void fields(Self& s, Visit&& visit) {
        visit("rows_lost", s.rows_lost);
        visit("error", s.error);
    }
};

// One message on the telemetry channel.
using Telemetry = std::variant<CaptureStats, FaceStats, PulseStats, GateStats, CaptureHealth, SessionFileHealth>;
using TelemetryChannel = Channel<Telemetry>;

// Sends stage statistics or capture health without ever blocking: nothing
// while `enabled` (ENABLE_RUNTIME_TELEMETRY) is off or there is no channel,
// and a message the queue refuses is dropped silently.
void publish_runtime_telemetry(TelemetryChannel& telemetry, bool enabled, const Telemetry& message);

// Sends session-file health whatever the telemetry setting says: the
// session must learn that measurements are lost. Never blocks; a refused
// message is dropped (the next report carries the total again).
void publish_session_file_health(TelemetryChannel& telemetry, std::int64_t rows_lost, const std::string& error);

// "name=value" pieces joined by single spaces, in the fields' order: none
// as name=n/a, a real with two decimals, anything else in its plain text
// form.
std::string format_stats(const CaptureStats& s);
std::string format_stats(const FaceStats& s);
std::string format_stats(const PulseStats& s);
std::string format_stats(const GateStats& s);
std::string format_stats(const ParentStats& s);

// Prints "<time stamp> | <component> | <payload>".
void emit_runtime_telemetry(const std::string& component, const std::string& payload);

}  // namespace processes
