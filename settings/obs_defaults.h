// Built-in defaults of the OBS helper's settings: the application's OBS_*
// settings start from them, and so does the helper where the application's
// settings are not linked (its Windows build).
#pragma once

#include <cstdint>

namespace settings::defaults::obs_settings {

// Base address of GitHub's REST API; the release path is appended.
inline constexpr const char* API_BASE_URL = "https://api.github.com";
// PEM file of trusted certificates; empty means the system's trusted roots.
inline constexpr const char* CA_FILE = "";
// Whole-transfer time limits, in seconds.
inline constexpr double REQUEST_TIMEOUT_SEC = 30.0;
inline constexpr double DOWNLOAD_TIMEOUT_SEC = 1800.0;
// Largest reply accepted, in bytes.
inline constexpr std::int64_t RELEASE_MAX_BYTES = 8LL << 20;
inline constexpr std::int64_t INSTALLER_MAX_BYTES = 1LL << 30;

}  // namespace settings::defaults::obs_settings
