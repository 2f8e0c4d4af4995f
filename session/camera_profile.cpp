/*
 * Finds the settings profile that fits a camera by comparing names. An index, or a text holding
 * one, is first turned into a device name through the lookup; other text serves as the name
 * itself. The lower-cased name is then searched for each profile's key, and the first hit is
 * copied into a CameraProfile. Nothing is cached, so each call reads the setting and the name
 * afresh.
 */
#include "session/camera_profile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>

#include "settings/constants.h"

namespace session {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The limit of nine digits keeps std::stoll() in range; a longer run of digits is treated as a
// name.
bool all_digits(const std::string& s) {
    return !s.empty() && s.size() < 10 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A number entry of a profile: none when the profile does not give it (or
// gives something other than a number), NaN when it gives null.
std::optional<double> profile_entry(const host::Dict& entries, std::string_view key) {
    const host::Value* v = entries.find(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_none()) return std::nan("");
    if (v->is_bool() || !v->is_number()) return std::nullopt;
    return v->to_real();
}

}  // namespace

std::string camera_device_name(std::int64_t index) {
#if defined(__linux__)
    if (index < 0) return {};
    // A missing device leaves the stream unopened and the name empty, which the resolver takes as
    // no profile.
    std::ifstream in("/sys/class/video4linux/video" + std::to_string(index) + "/name");
    std::string name;
    std::getline(in, name);
    return name;
#else
    (void)index;
    return {};
#endif
}

std::optional<capture::CameraProfile> resolve_camera_profile(const capture::CameraSource& camera_source, const CameraNameLookup& lookup) {
    const host::Value profiles = settings::Constants::get_or("CAMERA_PROFILES", host::Value());
    if (!profiles.is_dict() || profiles.as_dict().empty()) return std::nullopt;

    std::string name;
    if (camera_source.is_index()) {
        name = lookup(*camera_source.index);
    } else {
        const std::string& text = camera_source.identifier;
        name = all_digits(text) ? lookup(std::stoll(text)) : text;
    }
    name = lower(name);
    if (name.empty()) return std::nullopt;

    for (const host::DictEntry& e : profiles.as_dict().entries()) {
        // An empty key would be found in every name, so it is skipped. Key "Model X" fits "usb
        // model x camera"; when two keys fit, the earlier entry wins, so a more specific key must
        // come first.
        if (e.key.empty() || !e.value.is_dict() || name.find(lower(e.key)) == std::string::npos) continue;
        const host::Dict& entries = e.value.as_dict();
        capture::CameraProfile profile;
        profile.matched = e.key;
        profile.gain_cap = profile_entry(entries, "gain_cap");
        profile.face_red_low = profile_entry(entries, "face_red_low");
        profile.face_red_high = profile_entry(entries, "face_red_high");
        return profile;
    }
    return std::nullopt;
}

}  // namespace session
