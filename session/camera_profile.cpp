#include "session/camera_profile.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "settings/constants.h"

namespace app {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.size() < 10 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string camera_device_name(std::int64_t index) {
#if defined(__linux__)
    if (index < 0) return {};
    std::ifstream in("/sys/class/video4linux/video" + std::to_string(index) + "/name");
    std::string name;
    std::getline(in, name);
    return name;
#else
    (void)index;
    return {};
#endif
}

host::Value resolve_camera_profile(const host::Value& camera_source, const CameraNameLookup& lookup) {
    const host::Value profiles = Constants::get_or("CAMERA_PROFILES", host::Value());
    if (!profiles.is_dict() || profiles.as_dict().empty()) return {};

    std::string name;
    if (camera_source.is_int()) {
        name = lookup(camera_source.as_int());
    } else if (camera_source.is_text()) {
        const std::string& text = camera_source.as_text();
        name = all_digits(text) ? lookup(std::stoll(text)) : text;
    }
    name = lower(name);
    if (name.empty()) return {};

    for (const host::DictEntry& e : profiles.as_dict().entries()) {
        if (e.key.empty() || !e.value.is_dict() || name.find(lower(e.key)) == std::string::npos) continue;
        host::Dict profile;
        profile.set("_matched", e.key);
        for (const host::DictEntry& field : e.value.as_dict().entries()) profile.set(field.key, field.value);
        return profile;
    }
    return {};
}

}  // namespace app
