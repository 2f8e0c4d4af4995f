// Settings of the OBS helper: where the release feed is read from and the
// limits of every transfer. The values below are the built-in defaults; the
// application exposes them as the OBS_* members of app::Constants.
#pragma once

#include <cstdint>
#include <string>

namespace obs_helper {

struct Settings {
    // Base address of GitHub's REST API; the release path is appended.
    std::string api_base_url = "https://api.github.com";
    // PEM file of trusted certificates for the secure connections; empty
    // means the system's trusted roots.
    std::string ca_file;
    // Whole-transfer time limits, in seconds.
    double request_timeout_sec = 30.0;
    double download_timeout_sec = 1800.0;
    // Largest reply accepted, in bytes.
    std::int64_t release_max_bytes = 8LL << 20;
    std::int64_t installer_max_bytes = 1LL << 30;
};

// The settings in force, read anew at every call.
Settings load_settings();

}  // namespace obs_helper
