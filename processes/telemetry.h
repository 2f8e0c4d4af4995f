// Runtime telemetry: what the stages send to the orchestrator and how it is
// printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/queue.h"
#include "host/value.h"

namespace processes {

// Sends {"component", "stats"} to the orchestrator without ever blocking:
// nothing while ENABLE_RUNTIME_TELEMETRY is off or there is no queue, and a
// message the queue refuses is dropped silently. The setting must exist.
void publish_runtime_telemetry(host::PipelineQueue* telemetry, std::string_view component, host::Dict stats);
inline void publish_runtime_telemetry(const host::QueuePtr& telemetry, std::string_view component, host::Dict stats) {
    publish_runtime_telemetry(telemetry.get(), component, std::move(stats));
}

// The component of the output gate's report that rows of the session file
// are being lost: its stats hold "rows_lost" (all so far) and "error" (the
// newest failure).
inline constexpr const char* kSessionFileHealth = "SessionFileHealth";

// Sends that report whatever ENABLE_RUNTIME_TELEMETRY says: the session must
// learn that measurements are lost. Never blocks; a refused message is
// dropped (the next report carries the total again).
void publish_session_file_health(host::PipelineQueue* telemetry, std::int64_t rows_lost, const std::string& error);

// key=value pieces joined by single spaces, in the map's order: none as
// key=n/a, a real with two decimals, anything else in its plain text form.
// Throws host::TypeError when `stats` is not a map.
std::string format_runtime_telemetry_stats(const host::Value& stats);

// Prints "<time stamp> | <component> | <payload>" while
// ENABLE_RUNTIME_TELEMETRY is on. The payload is the text itself for a map
// holding only a text "summary", else the formatted map.
void emit_runtime_telemetry(std::string_view component, const host::Value& stats);

}  // namespace processes
