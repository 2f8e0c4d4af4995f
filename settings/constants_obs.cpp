// Default settings of this area: the OBS helper.
#include "settings/constants_defaults.h"
#include "settings/obs_defaults.h"

namespace settings::defaults {

void obs(host::Dict& d) {
    namespace D = defaults::obs_settings;  // the helper's built-in defaults
    d.set("OBS_API_BASE_URL", D::API_BASE_URL);  // GitHub's REST API
    d.set("OBS_CA_FILE", D::CA_FILE);            // "": the system's trusted roots
    d.set("OBS_REQUEST_TIMEOUT_SEC", D::REQUEST_TIMEOUT_SEC);
    d.set("OBS_DOWNLOAD_TIMEOUT_SEC", D::DOWNLOAD_TIMEOUT_SEC);
    d.set("OBS_RELEASE_MAX_BYTES", D::RELEASE_MAX_BYTES);
    d.set("OBS_INSTALLER_MAX_BYTES", D::INSTALLER_MAX_BYTES);
}

}  // namespace settings::defaults
