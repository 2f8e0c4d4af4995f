/*
 * Implements the Platform interface with POSIX calls, reporting failures such as an installer that
 * cannot be opened as OSError with the system's error text. Programs such as codesign and open run
 * through one spawn-and-wait helper, so starting them blocks the caller. A download goes through
 * PosixPendingFile, which is created, written chunk by chunk and then committed by renaming the
 * temporary file into place.
 */
#include "obs_helper/posix_platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host/console.h"
#include "obs_helper/obs_helper.h"

extern char** environ;

namespace obs_helper {
namespace {

std::string os_error_text(int err) { return std::strerror(err); }

[[noreturn]] void throw_os_error(const std::string& what, int err) {
    throw OSError(what + ": " + os_error_text(err));
}

// Runs `argv[0]` (an absolute path) with these arguments, waits for its end
// and returns its exit code (minus the signal number when a signal ended it).
int spawn_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv only borrows the strings, so args must stay unchanged until posix_spawn returns. Its
    // signature asks for non-const pointers, hence the cast.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and does not search PATH.
    const int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (err != 0) throw_os_error("Could not start " + args[0], err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_os_error("Could not wait for " + args[0], errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

class PosixInstallerFile : public InstallerFile {
public:
    PosixInstallerFile(std::string path, int fd) : InstallerFile(std::move(path)), fd_(fd) {}
    ~PosixInstallerFile() override { ::close(fd_); }

private:
    int fd_;
};

class PosixPendingFile : public PendingFile {
public:
    explicit PosixPendingFile(const std::string& final_path) : final_path_(final_path) {
        const std::size_t slash = final_path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : final_path.substr(0, slash);
        const std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
        // The temporary file sits in the target's folder so that the later rename stays on one
        // file system and replaces the target in one step. For "/d/a.dmg" the template is
        // "/d/.a.dmg.part-XXXXXX".
        temp_path_ = folder + "/." + name + ".part-XXXXXX";
        // mkostemp creates the file and overwrites the X's in temp_path_, which from then on holds
        // the real name. Close-on-exec keeps spawned programs from inheriting the descriptor.
        fd_ = mkostemp(temp_path_.data(), O_CLOEXEC);
        if (fd_ < 0) throw_os_error("Could not create a file in " + folder, errno);
    }

    ~PosixPendingFile() override {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(temp_path_.c_str());
    }

    void write(const char* data, std::size_t size) override {
        while (size > 0) {
            // write may take part of the data: of 10 bytes it may accept 4, and the loop goes on
            // with the other 6.
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error("Could not write " + temp_path_, errno);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void commit() override {
        // Flushed before the rename, so a write error that shows up late stops the commit while an
        // earlier file is still in place.
        if (::fsync(fd_) != 0) throw_os_error("Could not write " + temp_path_, errno);
        const int fd = fd_;
        // Cleared before close, so the destructor does not close the descriptor a second time,
        // even when close reports an error.
        fd_ = -1;
        if (::close(fd) != 0) throw_os_error("Could not write " + temp_path_, errno);
        if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0)
            throw_os_error("Could not put the download in place at " + final_path_, errno);
        // Set last: a failure in an earlier step leaves it false and the destructor removes the
        // temporary file.
        committed_ = true;
    }

private:
    std::string final_path_;
    std::string temp_path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

std::string PosixPlatform::system_name() {
    struct utsname u {};
    if (uname(&u) != 0) throw_os_error("Could not read the system's name", errno);
    return u.sysname;
}

bool PosixPlatform::path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string PosixPlatform::home_folder() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        std::vector<char> buf(16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        // A missing entry returns 0 with found left null, so both are tested. The strings pw
        // points to lie in buf, so home takes a copy before buf goes.
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
            throw OSError("Could not find the user's home folder");
        home = pw.pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::unique_ptr<PendingFile> PosixPlatform::create_pending_file(const std::string& final_path) {
    return std::make_unique<PosixPendingFile>(final_path);
}

std::unique_ptr<InstallerFile> PosixPlatform::open_installer(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error("Could not open the installer " + path, errno);
    return std::make_unique<PosixInstallerFile>(path, fd);
}

void PosixPlatform::verify_signature(InstallerFile& file) {
#if defined(__APPLE__)
    int code = 0;
    try {
        code = spawn_and_wait({"/usr/bin/codesign", "--verify", file.path()});
    } catch (const OSError& e) {
        // A codesign that cannot be run counts as a failed check, so the caller gets
        // SignatureError in either case.
        throw SignatureError("The signature of " + file.path() + " could not be checked: " + e.what());
    }
    if (code != 0)
        throw SignatureError("The signature of " + file.path() + " is missing or not valid");
#else
    throw SignatureError("This system offers no signature check for " + file.path());
#endif
}

bool PosixPlatform::is_user_admin() { return geteuid() == 0; }

int PosixPlatform::run_and_wait(InstallerFile& file) { return spawn_and_wait({file.path()}); }

void PosixPlatform::start_elevated(InstallerFile& file) {
    throw OSError("Elevated start is not available on this system: " + file.path());
}

int PosixPlatform::open_disk_image(InstallerFile& file) {
    return spawn_and_wait({"/usr/bin/open", file.path()});
}

void PosixPlatform::sleep(double seconds) {
    // In slices, so that a very long interval cannot overflow the clock type.
    constexpr double kSlice = 86400.0;
    // 200000 seconds are slept as 86400, 86400 and 27200; zero, negative and NaN return at once.
    while (seconds > 0) {
        const double step = std::min(seconds, kSlice);
        std::this_thread::sleep_for(std::chrono::duration<double>(step));
        seconds -= step;
    }
}

void PosixPlatform::print_line(std::string_view line) { host::print_line(line); }

Platform& system_platform() {
    // Built on the first call, with the language guarding against concurrent first callers, and
    // kept until the program ends, so the returned reference stays valid.
    static PosixPlatform p;
    return p;
}

}  // namespace obs_helper
