/*
 * Puts stage reports on the telemetry channel and turns statistics into console text. Both publish
 * functions go through send(), so neither passes a queue failure on to its caller, and only the
 * runtime one heeds the enabled flag. Printing is a separate path: format_stats() builds a payload
 * string, and emit_runtime_telemetry() puts the time and component before it.
 */
#include "processes/telemetry.h"

#include "host/clock.h"
#include "host/console.h"
#include "host/textforms.h"

namespace processes {
namespace {

// Sends without ever blocking; a full or failing queue loses the message
// and the stage goes on.
void send(TelemetryChannel& telemetry, const Telemetry& message) {
    if (!telemetry) return;
    try {
        telemetry.put_nowait(message);
    } catch (...) {
    }
}

// The visitor runs once per field, in the order Stats::fields() gives, and to_value() brings
// doubles, counts and optional depths into one form to branch on. With direct_q at 2 and p0_q
// unset, a ParentStats text begins "direct_q=2 p0_q=n/a".
template <typename Stats>
std::string format_fields(const Stats& s) {
    std::string out;
    Stats::fields(s, [&out](const char* name, const auto& field) {
        const host::Value v = host::to_value(field);
        if (!out.empty()) out += ' ';
        out += name;
        if (v.is_none()) {
            out += "=n/a";
        } else if (v.is_real()) {
            out += '=' + host::fixed(v.as_real(), 2);
        } else {
            out += '=' + host::str(v);
        }
    });
    return out;
}

}  // namespace

void publish_runtime_telemetry(TelemetryChannel& telemetry, bool enabled, const Telemetry& message) {
    if (enabled) send(telemetry, message);
}

void publish_session_file_health(TelemetryChannel& telemetry, std::int64_t rows_lost, const std::string& error) {
    // The next report carries the total again when this one is lost.
    send(telemetry, SessionFileHealth{rows_lost, error});
}

std::string format_stats(const CaptureStats& s) { return format_fields(s); }
std::string format_stats(const FaceStats& s) { return format_fields(s); }
std::string format_stats(const PulseStats& s) { return format_fields(s); }
std::string format_stats(const GateStats& s) { return format_fields(s); }
std::string format_stats(const ParentStats& s) { return format_fields(s); }

void emit_runtime_telemetry(const std::string& component, const std::string& payload) {
    host::print_line(host::timestamp_ms(host::clock().time()) + " | " + component + " | " + payload);
}

}  // namespace processes
