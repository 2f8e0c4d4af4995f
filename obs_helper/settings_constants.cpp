// The OBS helper's settings from settings::Constants (OBS_* members).
#include "obs_helper/settings.h"

#include "settings/constants.h"

namespace obs_helper {

// Starts from a default Settings and replaces each field with the constant looked up by name. Only
// the CA file is tested for none, which becomes the empty string because the field has no separate
// unset state.
Settings load_settings() {
    using settings::Constants;
    Settings s;
    s.api_base_url = Constants::text("OBS_API_BASE_URL");
    const host::Value ca = Constants::get("OBS_CA_FILE");
    s.ca_file = ca.is_none() ? std::string() : ca.as_text();
    s.request_timeout_sec = Constants::real("OBS_REQUEST_TIMEOUT_SEC");
    s.download_timeout_sec = Constants::real("OBS_DOWNLOAD_TIMEOUT_SEC");
    s.release_max_bytes = Constants::integer("OBS_RELEASE_MAX_BYTES");
    s.installer_max_bytes = Constants::integer("OBS_INSTALLER_MAX_BYTES");
    return s;
}

}  // namespace obs_helper
