// The Windows platform: file attributes, the user profile, Authenticode
// trust verification on the open installer, the shell's administrator test
// and elevated start.
#pragma once

#include <string>

#include "obs_helper/platform.h"

namespace obs_helper {

class WindowsPlatform : public Platform {
public:
    std::string system_name() override { return "Windows"; }
    bool path_exists(const std::string& path) override;
    std::string home_folder() override;
    std::unique_ptr<PendingFile> create_pending_file(const std::string& final_path) override;
    // Opened for reading with no write or delete sharing: while it is held
    // the file cannot be changed, renamed or replaced.
    std::unique_ptr<InstallerFile> open_installer(const std::string& path) override;
    void verify_signature(InstallerFile& file) override;
    bool is_user_admin() override;
    int run_and_wait(InstallerFile& file) override;
    void start_elevated(InstallerFile& file) override;
    int open_disk_image(InstallerFile& file) override;
    void sleep(double seconds) override;
    void print_line(std::string_view line) override;
};

// UTF-8 and UTF-16 text for the wide Windows calls.
std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& s);
// The system's message for an error code, with the code.
std::string windows_error_text(unsigned long code);

}  // namespace obs_helper
