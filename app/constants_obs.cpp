// Default settings of this area: the OBS helper.
#include "app/constants_defaults.h"
#include "obs_helper/settings.h"

namespace app::defaults {

void obs(host::Dict& d) {
    const obs_helper::Settings s;  // the helper's built-in defaults
    d.set("OBS_API_BASE_URL", s.api_base_url);       // GitHub's REST API
    d.set("OBS_CA_FILE", s.ca_file);                 // "": the system's trusted roots
    d.set("OBS_REQUEST_TIMEOUT_SEC", s.request_timeout_sec);
    d.set("OBS_DOWNLOAD_TIMEOUT_SEC", s.download_timeout_sec);
    d.set("OBS_RELEASE_MAX_BYTES", s.release_max_bytes);
    d.set("OBS_INSTALLER_MAX_BYTES", s.installer_max_bytes);
}

}  // namespace app::defaults
