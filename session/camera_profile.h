// Per-camera settings: some camera models need a cap on their gain or a
// different band of skin red levels. Profiles come from the setting
// CAMERA_PROFILES, a map from a model name (matched, ignoring case, as a
// part of the camera's device name) to the profile's entries ("gain_cap",
// "face_red_low", "face_red_high", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/value.h"

namespace app {

// The device name of the camera at a capture index ("" when unknown).
using CameraNameLookup = std::function<std::string(std::int64_t index)>;

// The name the system gives the camera at `index`: on Linux the V4L2
// device's name; "" elsewhere or when there is none.
std::string camera_device_name(std::int64_t index);

// The profile of the camera `camera_source` (a capture index, a text holding
// one, or a device identifier text): a copy of the first matching profile
// with "_matched" set to the model name that matched, or none when no
// profile applies (no profiles, an unknown name, a video file).
host::Value resolve_camera_profile(const host::Value& camera_source,
                                   const CameraNameLookup& lookup = camera_device_name);

}  // namespace app
