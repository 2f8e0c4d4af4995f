// The module's six functions: the platform in force, the settings of the
// moment (read only by the two functions that use the network).
#include "obs_helper/obs_helper.h"

#include "obs_helper/helper.h"

namespace obs_helper {
namespace {

ObsHelper offline() { return ObsHelper(platform(), Settings{}); }
ObsHelper online() { return ObsHelper(platform(), load_settings()); }

}  // namespace

bool is_obs_installed() { return offline().is_obs_installed(); }

std::string get_latest_obs_url() { return online().get_latest_obs_url(); }

std::string get_downloads_folder() { return offline().get_downloads_folder(); }

std::string download_obs_installer() { return online().download_obs_installer(); }

void run_obs_installer(const std::string& installer_path) {
    offline().run_obs_installer(installer_path);
}

bool wait_for_obs_install(double timeout, double interval) {
    return offline().wait_for_obs_install(timeout, interval);
}

}  // namespace obs_helper
