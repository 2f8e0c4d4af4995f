// The six OBS helper functions over an explicit platform and settings; the
// free functions of obs_helper.h use the platform in force and the settings
// of the moment.
#pragma once

#include <string>

#include "obs_helper/obs_helper.h"
#include "obs_helper/platform.h"
#include "obs_helper/settings.h"

namespace obs_helper {

// Where the release record is read, under the API's base address.
inline constexpr const char* kReleasePath = "/repos/obsproject/obs-studio/releases/latest";

class ObsHelper {
public:
    ObsHelper(Platform& platform, Settings settings)
        : platform_(platform), settings_(std::move(settings)) {}

    bool is_obs_installed();
    std::string get_latest_obs_url();
    std::string get_downloads_folder();
    std::string download_obs_installer();
    void run_obs_installer(const std::string& installer_path);
    bool wait_for_obs_install(double timeout = 60, double interval = 5);

private:
    Platform& platform_;
    Settings settings_;
};

// Path rules of the named system: Windows takes "\" as well as "/".
std::string base_name(const std::string& path, const std::string& system);
std::string join_path(const std::string& folder, const std::string& name, const std::string& system);
// A file name that may be written into the Downloads folder: letters,
// digits, ".", "_" and "-", starting with a letter or digit, at most 128
// characters, ending in ".exe" (Windows) or ".dmg" (macOS), and on Windows
// not a reserved device name.
bool is_safe_installer_name(const std::string& name, const std::string& system);

}  // namespace obs_helper
