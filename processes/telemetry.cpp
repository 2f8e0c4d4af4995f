#include "processes/telemetry.h"

#include "host/clock.h"
#include "host/console.h"
#include "host/textforms.h"
#include "settings/constants.h"

namespace processes {

// ---------------------------------------------------------------- telemetry

void publish_runtime_telemetry(host::PipelineQueue* telemetry, std::string_view component, host::Dict stats) {
    if (!app::Constants::flag("ENABLE_RUNTIME_TELEMETRY")) return;
    if (telemetry == nullptr) return;
    try {
        telemetry->put_nowait(host::Dict{{"component", component}, {"stats", std::move(stats)}});
    } catch (...) {
        // A full or failing telemetry queue loses the message; the stage goes on.
    }
}

void publish_session_file_health(host::PipelineQueue* telemetry, std::int64_t rows_lost, const std::string& error) {
    if (telemetry == nullptr) return;
    try {
        telemetry->put_nowait(host::Dict{{"component", kSessionFileHealth},
                                         {"stats", host::Dict{{"rows_lost", rows_lost}, {"error", error}}}});
    } catch (...) {
        // A full or failing queue: the next report carries the total again.
    }
}

std::string format_runtime_telemetry_stats(const host::Value& stats) {
    if (!stats.is_dict())
        throw host::TypeError("format_runtime_telemetry_stats() - stats must be a map, got " +
                              stats.kind_name());
    std::string out;
    bool first = true;
    for (const host::DictEntry& e : stats.as_dict().entries()) {
        if (!first) out += ' ';
        first = false;
        out += e.key;
        if (e.value.is_none()) {
            out += "=n/a";
        } else if (e.value.is_real()) {
            out += '=';
            out += host::fixed(e.value.as_real(), 2);
        } else {
            out += '=';
            out += host::str(e.value);
        }
    }
    return out;
}

void emit_runtime_telemetry(std::string_view component, const host::Value& stats) {
    if (!app::Constants::flag("ENABLE_RUNTIME_TELEMETRY")) return;
    const std::string stamp = host::timestamp_ms(host::clock().time());
    std::string payload;
    const host::Value* summary = nullptr;
    if (stats.is_dict() && stats.as_dict().size() == 1) summary = stats.as_dict().find("summary");
    if (summary != nullptr && summary->is_text()) {
        payload = summary->as_text();
    } else {
        payload = format_runtime_telemetry_stats(stats);
    }
    std::string line = stamp;
    line += " | ";
    line += component;
    line += " | ";
    line += payload;
    host::print_line(line);
}

}  // namespace processes
