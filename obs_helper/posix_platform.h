// The POSIX systems' platform (Linux, macOS).
#pragma once

#include "obs_helper/platform.h"

namespace obs_helper {

class PosixPlatform : public Platform {
public:
    std::string system_name() override;
    bool path_exists(const std::string& path) override;
    std::string home_folder() override;
    std::unique_ptr<PendingFile> create_pending_file(const std::string& final_path) override;
    std::unique_ptr<InstallerFile> open_installer(const std::string& path) override;
    // macOS: the system's code-signature check of the disk image.
    void verify_signature(InstallerFile& file) override;
    bool is_user_admin() override;
    int run_and_wait(InstallerFile& file) override;
    void start_elevated(InstallerFile& file) override;
    int open_disk_image(InstallerFile& file) override;
    void sleep(double seconds) override;
    void print_line(std::string_view line) override;
};

}  // namespace obs_helper
