#include "settings/constants.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "settings/constants_defaults.h"
#include "settings/setting_rules.h"
#include "host/process.h"
#include "host/queue.h"

namespace app {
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
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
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
    throw host::TypeError("setting " + std::string(name) + " is not a whole number");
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

void Constants::load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read settings file '" + path + "'");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read settings file '" + path + "'");
    DepthCheck depth;
    if (!nlohmann::json::sax_parse(text, &depth)) {
        if (depth.too_deep)
            throw std::runtime_error("settings file '" + path + "' nests values deeper than " +
                                     std::to_string(kMaxSettingsDepth) + " levels");
        throw std::runtime_error("settings file '" + path + "' is not valid JSON: " + depth.parse_error_text);
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        throw std::runtime_error("settings file '" + path + "' is not valid JSON: " + e.what());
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
    restore(merged);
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

void init_constants() {
    static std::once_flag once;
    std::call_once(once, [] {
        host::register_inherited_state(
            "constants", [] { return Constants::snapshot(); },
            [](const host::Value& v) { Constants::restore(v); });
        sync_platform_switches();
        if (const char* path = std::getenv("CORVANE_SETTINGS"); path && *path)
            Constants::load_file(path);
    });
}

}  // namespace app
