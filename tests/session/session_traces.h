// What a session leaves to look at from outside: its console text and CSV
// file, its worker processes and its shared-memory video queues. For tests
// that run the application as a separate process.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/csv.h"

namespace session_traces {

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, sep)) out.push_back(piece);
    return out;
}

// One CSV line into its fields: the session file's own reader.
using host::csv_fields;

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A file under /proc/<pid>: what could be read of it, or "" when the process
// has gone. A process may end between the open and the read, and the stream
// library reports that read as an exception.
inline std::string read_proc_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

// "<pid>: <command line>" of every worker process whose last argument names
// `parent` as its parent.
inline std::vector<std::string> workers_of(pid_t parent) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::string cmd = read_proc_file(entry.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find("--corvane-worker") == std::string::npos) continue;
        const auto args = split(cmd, ' ');
        if (!args.empty() && args.back() == std::to_string(parent)) found.push_back(pid + ": " + cmd);
    }
    return found;
}

// The shared-memory video queues of the writers of process `pid`.
inline std::vector<std::string> queues_of(pid_t pid) {
    std::vector<std::string> found;
    const std::string prefix = "OBSVirtualCamVideo." + std::to_string(pid) + ".";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// One run of an executable in `dir` (or in `work_dir` when given), with
// `env_overrides` ("NAME=value") added to this process's environment, its
// standard output and error in files in `dir`.
class AppRun {
public:
    AppRun(const std::string& exe, const std::filesystem::path& dir, const std::vector<std::string>& args,
           const std::vector<std::string>& env_overrides, const std::filesystem::path& work_dir = {})
        : dir_(dir) {
        const std::string cwd = (work_dir.empty() ? dir : work_dir).string();
        // Everything the child needs is made before the fork: between fork
        // and exec it only changes folder and descriptors.
        std::vector<std::string> env = env_overrides;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(env_overrides.begin(), env_overrides.end(),
                             [&](const std::string& o) { return o.rfind(name, 0) == 0; })) {
                env.push_back(entry);
            }
        }
        std::vector<char*> envp, argv = {const_cast<char*>(exe.c_str())};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out_path = (dir / "stdout.txt").string(), err_path = (dir / "stderr.txt").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(120);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(121);
        }
    }
    AppRun(const AppRun&) = delete;
    AppRun& operator=(const AppRun&) = delete;
    // Ends the session the way a user's interrupt does.
    void interrupt() const { ::kill(pid_, SIGINT); }
    ~AppRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code (128 + the signal for a process a signal ended), or
    // nullopt when it is still running after `seconds`.
    std::optional<int> wait(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status_;
    }
    std::string out() const { return read_file(dir_ / "stdout.txt"); }
    std::string err() const { return read_file(dir_ / "stderr.txt"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace session_traces
