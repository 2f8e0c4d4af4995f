#include "settings/setting_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "host/textforms.h"

namespace settings {
namespace {

enum class Kind {
    Flag,        // true or false
    Whole,       // a whole number (a whole real such as 30.0 counts)
    EvenWhole,   // an even whole number
    Number,      // any finite number
    Text,        // a text
    TextOrNone,  // a text or null
    Mapping,     // a JSON object
    Choice,      // one of the texts listed in `choices`
};

struct Rule {
    std::string_view name;
    Kind kind;
    double least = 0.0;
    double greatest = 0.0;
    std::string_view choices = {};  // Choice only: the texts, separated by '|'
};

constexpr double kHour = 3600.0;
constexpr double kMaxDepth = 1'000'000.0;  // queue depths, in items
// The pulse is searched up to 0.45 of the camera rate: 27 beats a minute
// for each frame a second.
constexpr double kFastestBpmPerFps = 27.0;

// Ranges: what a session can measure with and what the code can hold. The
// camera rate stays where a webcam goes; every window in seconds stays short
// enough that its count of frames fits in memory; the published picture is
// at most the largest size the virtual camera offers, in even sizes as its
// picture format needs.
constexpr std::array kRules{
    // Platform switches, camera rate and the pipeline's shared settings.
    Rule{"IS_WINDOWS", Kind::Flag},
    Rule{"IS_MACOS", Kind::Flag},
    Rule{"CAM_FPS", Kind::Whole, 1, 240},
    Rule{"ANALYSIS_DOWNSCALE_FACTOR", Kind::Whole, 0, 8},  // 0 and 1: the full frame
    Rule{"ANALYSIS_DOWNSCALE_INTERP", Kind::Text},
    Rule{"RUNTIME_TELEMETRY_INTERVAL_SEC", Kind::Number, 0.1, kHour},
    Rule{"ENABLE_RUNTIME_TELEMETRY", Kind::Flag},
    Rule{"ENABLE_SKIN_CALIBRATION_DEBUG_VIEW", Kind::Flag},
    Rule{"CALIBRATION_FACE_FRAMES_REQUIRED", Kind::Whole, 1, 3600},
    Rule{"CAMERA_SETTLE_TIME_SEC", Kind::Number, 0, 60},
    Rule{"WINDOWS_FACE_RED_LOW", Kind::Number, 0, 255},
    Rule{"WINDOWS_FACE_RED_HIGH", Kind::Number, 0, 255},
    Rule{"IBI_WINDOW_SEC", Kind::Number, 2, 60},
    Rule{"ENABLE_PULSE_DIAGNOSTICS", Kind::Flag},
    Rule{"PULSE_DIAGNOSTIC_INTERVAL_SEC", Kind::Number, 0.1, kHour},
    // Capture.
    Rule{"CAPTURE_SOURCE_FILE", Kind::Text},
    Rule{"CAPTURE_SOURCE_LOOP", Kind::Flag},
    Rule{"CAMERA_WARMUP_FRAMES", Kind::Whole, 0, 300},
    Rule{"CAMERA_DARK_SCENE_BRIGHTNESS", Kind::Number, 0, 255},
    Rule{"MAC_DARK_SCENE_AE_FRACTION", Kind::Number, 0, 1},
    Rule{"CAMERA_STALL_WARNING_SEC", Kind::Number, 0.1, kHour},
    Rule{"CAMERA_READ_RETRY_SEC", Kind::Number, 0.001, 1},
    Rule{"CAMERA_LOST_SEC", Kind::Number, 0.5, 600},
    // Face and skin.
    Rule{"FACE_DETECT_INTERVAL_FRAMES", Kind::Whole, 1, 300},
    Rule{"FACE_DETECT_MAX_ROWS", Kind::Whole, 0, 2160},  // 0: the analysis frame itself
    // Pulse, RSA and output.
    Rule{"HR_MIN_BPM", Kind::Number, 20, 250},
    Rule{"HR_MAX_BPM", Kind::Number, 20, 250},
    Rule{"IBI_MAX_CHANGE_FRAC", Kind::Number, 0.01, 1},
    Rule{"RSA_WINDOW_SEC", Kind::Number, 5, 600},
    Rule{"RSA_SAVGOL_WINDOW_SEC", Kind::Number, 0.05, 10},
    Rule{"RSA_SAVGOL_POLYORDER", Kind::Whole, 0, 5},
    Rule{"RSA_FREQ_MIN_HZ", Kind::Number, 0.01, 2},
    Rule{"RSA_FREQ_MAX_HZ", Kind::Number, 0.01, 2},
    Rule{"RSA_MAG_MIN_MS", Kind::Number, 0, 1000},
    Rule{"RSA_MAG_MAX_MS", Kind::Number, 0, 1000},
    Rule{"BASELINE_WINDOW_SEC", Kind::Number, 1, kHour},
    Rule{"DYNAMIC_BASELINE_WINDOW_SEC", Kind::Number, 1, kHour},
    Rule{"DYNAMIC_BASELINE_MIN_SEC", Kind::Number, 1, kHour},
    Rule{"DYNAMIC_BASELINE_TAU_SEC", Kind::Number, 0.1, kHour},
    Rule{"RSA_BASELINE_LOWER", Kind::Number, 0, 1000},
    Rule{"RSA_BASELINE_UPPER", Kind::Number, 0, 1000},
    Rule{"PULSE_QUALITY_ENABLED", Kind::Flag},
    Rule{"PULSE_QUALITY_PROFILE", Kind::Choice, 0, 0, "balanced|strict|lenient"},
    Rule{"PULSE_QUALITY_WINDOW_SEC", Kind::Number, 1, 60},
    Rule{"PULSE_QUALITY_WARMUP_SEC", Kind::Number, 0, 600},
    Rule{"PULSE_QUALITY_SUSTAIN_SEC", Kind::Number, 0, 600},
    Rule{"PULSE_QUALITY_SKIN_RED_LOW", Kind::Number, 0, 255},
    Rule{"PULSE_QUALITY_SKIN_RED_HIGH", Kind::Number, 0, 255},
    Rule{"RSA_QUALITY_ENABLED", Kind::Flag},
    Rule{"RSA_QUALITY_STEP_BPM_PER_S", Kind::Number, 0.1, 1000},
    Rule{"ENABLE_SESSION_LOGGING", Kind::Flag},
    // Session: display loop, virtual camera, banner, monitor, shutdown.
    Rule{"CAM_HEIGHT", Kind::Whole, 120, 4320},
    Rule{"CAM_WIDTH", Kind::Whole, 160, 7680},
    Rule{"CAMERA_PROFILES", Kind::Mapping},
    Rule{"VIRTUAL_CAM_WIDTH", Kind::EvenWhole, 320, 1920},
    Rule{"VIRTUAL_CAM_HEIGHT", Kind::EvenWhole, 240, 1080},
    Rule{"VIRTUAL_CAM_FPS", Kind::Whole, 1, 60},
    Rule{"SHOW_QUALITY_BANNER", Kind::Flag},
    Rule{"QUALITY_BANNER_SHOW_AFTER_SEC", Kind::Number, 0, 600},
    Rule{"QUALITY_BANNER_HIDE_AFTER_SEC", Kind::Number, 0, 600},
    Rule{"SURFACE_CAPTURE_WARNINGS", Kind::Flag},
    Rule{"PERF_MONITOR_ENABLED", Kind::Flag},
    Rule{"PERF_STARTUP_GRACE_SEC", Kind::Number, 0, kHour},
    Rule{"PERF_DIRECT_Q_WARN_DEPTH", Kind::Whole, 1, kMaxDepth},
    Rule{"PERF_WARN_SUSTAIN_SEC", Kind::Number, 0, kHour},
    Rule{"PERF_DIRECT_Q_CRITICAL_DEPTH", Kind::Whole, 1, kMaxDepth},
    Rule{"PERF_CRITICAL_SUSTAIN_SEC", Kind::Number, 0, kHour},
    Rule{"PERF_PIPELINE_Q_WARN_DEPTH", Kind::Whole, 1, kMaxDepth},
    Rule{"PERF_QUEUE_ITEM_BYTES", Kind::Mapping},
    Rule{"PERF_BACKLOG_MEMORY_LIMIT_MB", Kind::Whole, 1, 1 << 20},
    Rule{"PERF_BACKLOG_SUSTAIN_SEC", Kind::Number, 0, kHour},
    Rule{"CAMERA_WORKER_JOIN_TIMEOUT_SEC", Kind::Number, 0.1, 600},
    Rule{"WORKER_JOIN_TIMEOUT_SEC", Kind::Number, 0.1, 600},
    Rule{"ENABLE_AWS_UPLOAD", Kind::Flag},
    Rule{"SESSION_UPLOAD_URL", Kind::TextOrNone},
    // Forms and the OBS helper.
    Rule{"WEBSITE_URL", Kind::Text},
    Rule{"OBS_API_BASE_URL", Kind::Text},
    Rule{"OBS_CA_FILE", Kind::Text},
    Rule{"OBS_REQUEST_TIMEOUT_SEC", Kind::Number, 0.1, kHour},
    Rule{"OBS_DOWNLOAD_TIMEOUT_SEC", Kind::Number, 1, 24 * kHour},
    Rule{"OBS_RELEASE_MAX_BYTES", Kind::Whole, 1, 1LL << 30},
    Rule{"OBS_INSTALLER_MAX_BYTES", Kind::Whole, 1, 1LL << 34},
};

// Settings read with a fallback where absent, with no built-in default and
// no rule: a camera profile's gain settings on Windows.
constexpr std::array<std::string_view, 2> kOptionalSettings{"WINDOWS_GAIN_CAP", "WINDOWS_FIXED_GAIN"};

// Pairs that must keep their order: `low` below `high` (or at most `high`
// where equal values are allowed).
struct Order {
    std::string_view low, high;
    bool equal_allowed;
};

constexpr std::array kOrders{
    Order{"HR_MIN_BPM", "HR_MAX_BPM", false},
    Order{"RSA_FREQ_MIN_HZ", "RSA_FREQ_MAX_HZ", false},
    Order{"RSA_MAG_MIN_MS", "RSA_MAG_MAX_MS", false},
    Order{"RSA_BASELINE_LOWER", "RSA_BASELINE_UPPER", true},
    Order{"DYNAMIC_BASELINE_MIN_SEC", "DYNAMIC_BASELINE_WINDOW_SEC", true},
    Order{"PULSE_QUALITY_SKIN_RED_LOW", "PULSE_QUALITY_SKIN_RED_HIGH", false},
    Order{"WINDOWS_FACE_RED_LOW", "WINDOWS_FACE_RED_HIGH", false},
    Order{"CAMERA_LOST_SEC", "STAGE_STALL_END_SEC", false},
};

const Rule* find_rule(std::string_view name) {
    for (const Rule& r : kRules)
        if (r.name == name) return &r;
    return nullptr;
}

std::string bound_text(double x) {
    if (std::floor(x) == x && std::fabs(x) < 1e15) return std::to_string(static_cast<std::int64_t>(x));
    return host::real_repr(x);
}

std::string allowed_text(const Rule& r) {
    const std::string range = " from " + bound_text(r.least) + " to " + bound_text(r.greatest);
    switch (r.kind) {
        case Kind::Flag: return "true or false";
        case Kind::Whole: return "a whole number" + range;
        case Kind::EvenWhole: return "an even whole number" + range;
        case Kind::Number: return "a number" + range;
        case Kind::Text: return "a text";
        case Kind::TextOrNone: return "a text or null";
        case Kind::Mapping: return "an object of names and values";
        case Kind::Choice: {
            std::string out = "one of";
            std::string_view rest = r.choices;
            while (!rest.empty()) {
                const std::size_t bar = rest.find('|');
                out += " \"" + std::string(rest.substr(0, bar)) + "\"";
                rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
                if (!rest.empty()) out += ',';
            }
            return out;
        }
    }
    return {};
}

// The number a value stands for, when it is a number (not a flag).
bool number_of(const host::Value& v, double& out) {
    if (v.is_int()) {
        out = static_cast<double>(v.as_int());
        return true;
    }
    if (v.is_real() && std::isfinite(v.as_real())) {
        out = v.as_real();
        return true;
    }
    return false;
}

bool in_choices(std::string_view text, std::string_view choices) {
    while (true) {
        const std::size_t bar = choices.find('|');
        if (choices.substr(0, bar) == text) return true;
        if (bar == std::string_view::npos) return false;
        choices = choices.substr(bar + 1);
    }
}

bool keeps_rule(const Rule& r, const host::Value& v) {
    double x = 0.0;
    switch (r.kind) {
        case Kind::Flag: return v.is_bool();
        case Kind::Text: return v.is_text();
        case Kind::TextOrNone: return v.is_text() || v.is_none();
        case Kind::Mapping: return v.is_dict();
        case Kind::Choice: return v.is_text() && in_choices(v.as_text(), r.choices);
        case Kind::Number: return number_of(v, x) && x >= r.least && x <= r.greatest;
        case Kind::Whole:
        case Kind::EvenWhole:
            if (!number_of(v, x) || std::floor(x) != x || x < r.least || x > r.greatest) return false;
            return r.kind == Kind::Whole || std::fmod(x, 2.0) == 0.0;
    }
    return false;
}

// How alike two names are, from 0 to 1: the characters they have in common
// in the same order (the longest common subsequence), twice over, as a
// share of both names' characters; letter case aside.
double likeness(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    const auto same = [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    };
    std::vector<std::size_t> last(b.size() + 1, 0), row(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            row[j] = same(a[i - 1], b[j - 1]) ? last[j - 1] + 1 : std::max(last[j], row[j - 1]);
        std::swap(last, row);
    }
    return 2.0 * static_cast<double>(last[b.size()]) / static_cast<double>(a.size() + b.size());
}

}  // namespace

std::vector<std::string> ruled_setting_names() {
    std::vector<std::string> names;
    for (const Rule& r : kRules) names.emplace_back(r.name);
    for (std::string_view name : kOptionalSettings) names.emplace_back(name);
    return names;
}

std::string nearest_setting(std::string_view name, const std::vector<std::string>& known) {
    const std::string* nearest = nullptr;
    double best = -1.0;
    for (const std::string& k : known) {
        const double alike = likeness(name, k);
        if (alike > best) {
            nearest = &k;
            best = alike;
        }
    }
    return nearest ? *nearest : std::string();
}

std::string allowed_setting(std::string_view name) {
    const Rule* r = find_rule(name);
    return r ? allowed_text(*r) : std::string();
}

std::vector<std::string> setting_problems(const host::Dict& values) {
    std::vector<std::string> problems;
    for (const Rule& r : kRules) {
        const host::Value* v = values.find(r.name);
        if (v && !keeps_rule(r, *v))
            problems.push_back(std::string(r.name) + " is " + host::repr(*v) + ", allowed: " + allowed_text(r));
    }
    for (const Order& o : kOrders) {
        const host::Value* low = values.find(o.low);
        const host::Value* high = values.find(o.high);
        double a = 0.0, b = 0.0;
        if (!low || !high || !number_of(*low, a) || !number_of(*high, b)) continue;
        if (a < b || (o.equal_allowed && a == b)) continue;
        problems.push_back(std::string(o.low) + " is " + host::repr(*low) +
                           ", allowed: " + (o.equal_allowed ? "at most " : "below ") + std::string(o.high) + " (" +
                           host::repr(*high) + ")");
    }
    // The fastest heart rate of the range must lie where the pulse is searched.
    const host::Value* fps = values.find("CAM_FPS");
    const host::Value* hr_max = values.find("HR_MAX_BPM");
    double rate = 0.0, bpm = 0.0;
    if (fps && hr_max && number_of(*fps, rate) && number_of(*hr_max, bpm) && rate > 0 && bpm > kFastestBpmPerFps * rate)
        problems.push_back("HR_MAX_BPM is " + host::repr(*hr_max) + ", allowed: at most " +
                           bound_text(kFastestBpmPerFps * rate) + " at CAM_FPS " + host::repr(*fps));
    return problems;
}

}  // namespace settings
