#include "settings/constants.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/constants_defaults.h"
#include "settings/setting_rules.h"
#include "host/process.h"
#include "host/queue.h"

namespace settings {
namespace {

std::shared_mutex g_mutex;

host::Dict build_defaults() {
    host::Dict d;
    defaults::platform(d);
    defaults::capture(d);
    defaults::face(d);
    defaults::signal(d);
    defaults::session(d);
    defaults::gui(d);
    defaults::obs(d);
    return d;
}

host::Dict& store() {
    static host::Dict values = build_defaults();
    return values;
}

host::Value from_json(const nlohmann::json& j) {
    if (j.is_null()) return {};
    if (j.is_boolean()) return j.get<bool>();
    // An integer beyond what 64 bits hold keeps its size as a real number.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
        return static_cast<double>(j.get<std::uint64_t>());
    if (j.is_number_integer()) return static_cast<std::int64_t>(j.get<std::int64_t>());
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    if (j.is_array()) {
        host::List items;
        for (const auto& x : j) items.push_back(from_json(x));
        return items;
    }
    host::Dict d;
    for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), from_json(it.value()));
    return d;
}

// Deepest nesting of arrays and objects a settings file may hold. The
// settings themselves need two levels; the limit keeps a hostile file from
// exhausting the stack of the readers that walk the value.
constexpr std::size_t kMaxSettingsDepth = 64;

// Walks the file's events without building anything and stops at the first
// level past kMaxSettingsDepth, so that no deep value is ever built.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool too_deep = false;
    std::size_t error_position = 0;  // bytes read up to the error, its own included
    std::string parse_error_text;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        error_position = position;
        parse_error_text = e.what();
        return false;
    }

private:
    bool enter() {
        if (++depth_ <= kMaxSettingsDepth) return true;
        too_deep = true;
        return false;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

// `text` with every control character (a line break, a tab) made a blank,
// so that it stays on one line.
std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

// The one line that refuses a settings file that is not JSON: where the
// parser stopped (`position`: the bytes it read, the offending one
// included) as line and column, both from 1, the column counted in
// characters, and what it found there, in the parser's words without its
// error number and without the text it had read (which can be long).
std::runtime_error not_json(const std::string& path, const std::string& text, std::size_t position,
                            const std::string& what) {
    const std::size_t at = std::min(position > 0 ? position - 1 : 0, text.size());
    const std::size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;  // UTF-8 continuation bytes do not count
    std::string problem = what;
    if (const std::size_t dash = problem.find(" - "); dash != std::string::npos) {
        problem.erase(0, dash + 3);  // "syntax error while parsing value - unexpected '}'; ..."
    } else if (const std::size_t colon = problem.find(": "); colon != std::string::npos) {
        problem.erase(0, colon + 2);  // "[json.exception...] parse error at line 1, column 1: ..."
    }
    if (const std::size_t read = problem.find("; last read: "); read != std::string::npos) problem.erase(read);
    return std::runtime_error("settings file '" + path + "' is not valid JSON: line " + std::to_string(line) +
                              ", column " + std::to_string(column) + ": " + one_line(problem));
}

void sync_platform_switches() {
    // A plain queue cannot report its size on macOS; tests that flip the
    // platform switch get the same behaviour.
    const host::Value* mac = store().find("IS_MACOS");
    host::set_qsize_supported(!(mac && mac->truthy()));
}

}  // namespace

host::Value Constants::get(std::string_view name) {
    std::shared_lock lock(g_mutex);
    if (const host::Value* v = store().find(name)) return *v;
    throw MissingSetting(name);
}

host::Value Constants::get_or(std::string_view name, host::Value fallback) {
    std::shared_lock lock(g_mutex);
    if (const host::Value* v = store().find(name)) return *v;
    return fallback;
}

bool Constants::has(std::string_view name) {
    std::shared_lock lock(g_mutex);
    return store().contains(name);
}

bool Constants::flag(std::string_view name) { return get(name).truthy(); }

double Constants::real(std::string_view name) { return get(name).to_real(); }

std::int64_t Constants::integer(std::string_view name) {
    host::Value v = get(name);
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_real() && std::isfinite(v.as_real()) && std::floor(v.as_real()) == v.as_real())
        return static_cast<std::int64_t>(v.as_real());
    throw host::WrongKind("setting " + std::string(name) + " is not a whole number");
}

std::string Constants::text(std::string_view name) { return get(name).as_text(); }

void Constants::set(std::string_view name, host::Value value) {
    {
        std::unique_lock lock(g_mutex);
        store().set(name, std::move(value));
    }
    if (name == "IS_MACOS") sync_platform_switches();
}

void Constants::unset(std::string_view name) {
    {
        std::unique_lock lock(g_mutex);
        store().erase(name);
    }
    if (name == "IS_MACOS") sync_platform_switches();
}

void Constants::reset_defaults() {
    {
        std::unique_lock lock(g_mutex);
        store() = build_defaults();
    }
    sync_platform_switches();
}

std::vector<std::string> Constants::load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read settings file '" + path + "'");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read settings file '" + path + "'");
    DepthCheck depth;
    if (!nlohmann::json::sax_parse(text, &depth)) {
        if (depth.too_deep)
            throw std::runtime_error("settings file '" + path + "' nests values deeper than " +
                                     std::to_string(kMaxSettingsDepth) + " levels");
        throw not_json(path, text, depth.error_position, depth.parse_error_text);
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw not_json(path, text, e.byte, e.what());
    }
    if (!j.is_object())
        throw std::runtime_error("settings file '" + path + "' must hold one JSON object");
    // Every value is checked with the file applied, before any of it is.
    host::Value merged = snapshot();
    for (auto it = j.begin(); it != j.end(); ++it) merged.as_dict().set(it.key(), from_json(it.value()));
    const std::vector<std::string> problems = setting_problems(merged.as_dict());
    if (!problems.empty()) {
        std::string message = "settings file '" + path + "': ";
        for (std::size_t i = 0; i < problems.size(); ++i) message += (i ? "; " : "") + problems[i];
        throw std::runtime_error(message);
    }
    // A name no setting has (mistyped, or of another version) is kept but
    // read by nothing: said once, with the setting it is nearest to.
    std::vector<std::string> known = build_defaults().keys();
    for (std::string& name : ruled_setting_names())
        if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(std::move(name));
    std::vector<std::string> warnings;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
        warnings.push_back("settings file '" + path + "': unknown setting " + one_line(it.key()) +
                           " has no effect; the nearest known setting is " + nearest_setting(it.key(), known));
    }
    restore(merged);
    return warnings;
}

host::Value Constants::snapshot() {
    std::shared_lock lock(g_mutex);
    return store();
}

void Constants::restore(const host::Value& snapshot) {
    {
        std::unique_lock lock(g_mutex);
        store() = snapshot.as_dict();
    }
    sync_platform_switches();
}

std::int64_t Constants::processing_window_samples(double seconds) {
    const double fps = real("CAM_FPS");
    const double n = std::round(seconds * fps);
    if (!std::isfinite(n) || n < 1) return 1;
    return static_cast<std::int64_t>(n);
}

std::int64_t Constants::rsa_savgol_window_samples() {
    const std::int64_t order = integer("RSA_SAVGOL_POLYORDER");
    std::int64_t n = processing_window_samples(real("RSA_SAVGOL_WINDOW_SEC"));
    if (n % 2 == 0) ++n;
    const std::int64_t least = order + 2 - (order % 2);  // smallest odd length above the order
    return n < least ? least : n;
}

std::vector<std::string> init_constants() {
    static std::once_flag once;
    std::vector<std::string> warnings;
    std::call_once(once, [&warnings] {
        host::register_inherited_state(
            "constants", [] { return Constants::snapshot(); },
            [](const host::Value& v) { Constants::restore(v); });
        sync_platform_switches();
        if (const char* path = std::getenv("CORVANE_SETTINGS"); path && *path)
            warnings = Constants::load_file(path);
    });
    return warnings;
}

}  // namespace settings
