// Settings of the OBS helper: where the release feed is read from and the
// limits of every transfer. The built-in defaults are in settings/obs_defaults.h; the
// application exposes them as the OBS_* members of settings::Constants.
#pragma once

#include <cstdint>
#include <string>

#include "settings/obs_defaults.h"

namespace obs_helper {

struct Settings {
    // Base address of GitHub's REST API; the release path is appended.
    std::string api_base_url = settings::defaults::obs_settings::API_BASE_URL;
    // PEM file of trusted certificates for the secure connections; empty
    // means the system's trusted roots.
    std::string ca_file = settings::defaults::obs_settings::CA_FILE;
    // Whole-transfer time limits, in seconds.
    double request_timeout_sec = settings::defaults::obs_settings::REQUEST_TIMEOUT_SEC;
    double download_timeout_sec = settings::defaults::obs_settings::DOWNLOAD_TIMEOUT_SEC;
    // Largest reply accepted, in bytes.
    std::int64_t release_max_bytes = settings::defaults::obs_settings::RELEASE_MAX_BYTES;
    std::int64_t installer_max_bytes = settings::defaults::obs_settings::INSTALLER_MAX_BYTES;
};

// The settings in force, read anew at every call.
Settings load_settings();

}  // namespace obs_helper
