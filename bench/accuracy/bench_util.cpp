/*
 * Turns text into numbers and times, averages them, and runs other programs for the accuracy
 * benchmark. A value that cannot be had comes back as NaN, or as -1 from the process and disk
 * calls, so callers have to test the result. run_to_files sets up the redirections, leaves the
 * start to spawn_pinned and waits for the child itself; whoever calls spawn_pinned directly has to
 * wait for the pid. The lock around progress lines is the one piece of shared state.
 */
#include "bench/accuracy/bench_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>

namespace accuracy {

namespace {
std::mutex print_mutex;
}

void progress(const std::string& text) {
    std::lock_guard lock(print_mutex);
    std::fprintf(stderr, "accuracy_bench: %s\n", text.c_str());
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double mean_of(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Takes its own copy because it sorts it. {4, 1, 3} gives 3, and {4, 1, 3, 2} gives (2 + 3) / 2 =
// 2.5.
double median_of(std::vector<double> v) {
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double number(const std::string& s) {
    if (s.empty() || s == "nan" || s == "None") return kNaN;
    try {
        // stod stops at the first character that is not part of the number, so "12 ms" gives 12.
        // Text without a number, or one out of range, throws and becomes NaN.
        return std::stod(s);
    } catch (const std::exception&) {
        return kNaN;
    }
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

double parse_stamp(const std::string& s) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) != 7)
        return kNaN;
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

pid_t spawn_pinned(const std::vector<std::string>& args, const std::vector<int>& cores,
                   const posix_spawn_file_actions_t* actions, char* const* envp, std::string& error, bool search) {
    // The start call wants writable strings in an array ended by null. `copy` owns the characters
    // argv points to, so it has to outlive the call.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    cpu_set_t before, pinned;
    CPU_ZERO(&pinned);
    for (int c : cores) CPU_SET(c, &pinned);
    const bool pin = !cores.empty();
    if (pin &&
        (sched_getaffinity(0, sizeof before, &before) != 0 || sched_setaffinity(0, sizeof pinned, &pinned) != 0)) {
        error = std::string("cannot pin to the cores asked for: ") + std::strerror(errno);
        return -1;
    }
    pid_t pid = 0;
    char* const* env = envp != nullptr ? envp : environ;
    const int rc = search ? posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), env)
                          : posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), env);
    // Done before rc is looked at, so that a failed start gives the cores back too.
    if (pin) sched_setaffinity(0, sizeof before, &before);
    if (rc != 0) {
        error = "cannot start " + args[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

int run_to_files(const std::vector<std::string>& args, const fs::path& out_file, const fs::path& err_file,
                 std::string& error) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = out_file.empty() ? "/dev/null" : out_file.string();
    const std::string err = err_file.empty() ? "/dev/null" : err_file.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn_pinned(args, {}, &fa, nullptr, error, true);
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            error = "lost " + args[0];
            return -1;
        }
    if (!WIFEXITED(status)) {
        error = args[0] + " did not exit normally";
        return -1;
    }
    return WEXITSTATUS(status);
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

double free_bytes(const fs::path& p) {
    struct statvfs s {};
    if (statvfs(p.c_str(), &s) != 0) return -1;
    // f_bavail counts the blocks an unprivileged user may take, in units of f_frsize.
    return static_cast<double>(s.f_bavail) * static_cast<double>(s.f_frsize);
}

}  // namespace accuracy
