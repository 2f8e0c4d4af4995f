// Per-camera settings: some camera models need a cap on their gain or a
// different band of skin red levels. Profiles come from the setting
// CAMERA_PROFILES, a map from a model name (matched, ignoring case, as a
// part of the camera's device name) to the profile's entries ("gain_cap",
// "face_red_low", "face_red_high"; a number, or null for "not known").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/camera_profile.h"

namespace session {

// The device name of the camera at a capture index ("" when unknown).
using CameraNameLookup = std::function<std::string(std::int64_t index)>;

// The name the system gives the camera at `index`: on Linux the V4L2
// device's name; "" elsewhere or when there is none.
std::string camera_device_name(std::int64_t index);

// The profile of the camera `camera_source` (a capture index, a text holding
// one, or a device identifier text): the first matching profile, with the
// model name that matched, or none when no profile applies (no profiles, an
// unknown name, a video file).
std::optional<capture::CameraProfile> resolve_camera_profile(const capture::CameraSource& camera_source,
                                                    const CameraNameLookup& lookup = camera_device_name);

}  // namespace session
