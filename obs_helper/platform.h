// What the OBS helper asks of the operating system, behind one interface so
// that tests can stand in for the system (fake platform) and so that the
// Windows and POSIX builds each bring their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace obs_helper {

// An installer file opened for its signature check and its start. While this
// object lives the file is held open so that, where the system allows it
// (Windows), nobody can change or replace it between the check and the start.
class InstallerFile {
public:
    explicit InstallerFile(std::string path) : path_(std::move(path)) {}
    virtual ~InstallerFile() = default;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A download being written under a temporary name beside its final path.
// commit() puts it in place (replacing a file of the final name); destroyed
// without a commit, the temporary file is removed.
class PendingFile {
public:
    virtual ~PendingFile() = default;
    virtual void write(const char* data, std::size_t size) = 0;
    virtual void commit() = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // "Windows", "Darwin" (macOS) or the system's own name (e.g. "Linux").
    virtual std::string system_name() = 0;
    // A file or folder is there; a path that cannot be examined is absent.
    virtual bool path_exists(const std::string& path) = 0;
    // The user's home folder (what "~" expands to).
    virtual std::string home_folder() = 0;

    // Throws OSError when the file cannot be created.
    virtual std::unique_ptr<PendingFile> create_pending_file(const std::string& final_path) = 0;

    // Opens the installer for checking and starting; OSError when it cannot.
    virtual std::unique_ptr<InstallerFile> open_installer(const std::string& path) = 0;
    // Checks the signature of that open file; SignatureError when it fails.
    virtual void verify_signature(InstallerFile& file) = 0;
    // The process has administrator rights.
    virtual bool is_user_admin() = 0;
    // Starts the installer directly, waits for its end and returns its exit
    // code; OSError when it cannot be started.
    virtual int run_and_wait(InstallerFile& file) = 0;
    // Asks the system to start the installer with administrator rights (the
    // user is asked for consent). Reports nothing and waits for nothing.
    virtual void start_elevated(InstallerFile& file) = 0;
    // macOS: runs the command "open" on the disk image, waits for the command
    // (not for the installation) and returns its exit code.
    virtual int open_disk_image(InstallerFile& file) = 0;

    virtual void sleep(double seconds) = 0;
    // One line on standard output, written at once.
    virtual void print_line(std::string_view line) = 0;
};

// The platform in force: the running system's unless replaced.
Platform& platform();
// Replaces the platform; nullptr restores the system's. Not owned.
void set_platform(Platform* p);
// The running system's own platform.
Platform& system_platform();

// Installs a platform for the life of the scope.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform& p) { set_platform(&p); }
    ~ScopedPlatform() { set_platform(nullptr); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace obs_helper
