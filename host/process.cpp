#include "host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/codec.h"
#include "host/console.h"
#include "host/queue.h"
#include "host/shm.h"

extern char** environ;

namespace host {

namespace {

// argv of a worker: <executable> --corvane-worker <role> <payload fd> <parent pid>
constexpr const char* kWorkerFlag = "--corvane-worker";
// A join after terminate() kills a worker that is still there after this.
constexpr double kTerminateGrace = 2.0;

struct InheritedState {
    std::string name;
    std::function<Value()> save;
    std::function<void(const Value&)> load;
};

struct Registry {
    std::mutex mu;
    std::map<std::string, WorkerFactory> roles;
    std::vector<InheritedState> states;  // in the order registered
    std::string executable;
};

Registry& registry() {
    static Registry r;
    return r;
}

// A descriptor closed when the holder goes away.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Every worker is started from this one thread, which lives as long as the
// process. A worker's death signal (PR_SET_PDEATHSIG) fires when the thread
// that started it ends, so a worker started from a short-lived thread would
// otherwise die with that thread instead of with its parent process.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // never destroyed: its thread outlives static destruction
        return *s;
    }

    // Runs `job` on the spawner thread and returns its result.
    int run(const std::function<int()>& job) {
        Job j{&job};
        std::unique_lock lock(mu_);
        jobs_.push_back(&j);
        cv_.notify_all();
        cv_.wait(lock, [&] { return j.done; });
        return j.result;
    }

private:
    struct Job {
        const std::function<int()>* fn;
        int result = 0;
        bool done = false;
    };

    Spawner() {
        // The thread takes no asynchronous signal meant for the process.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread([this] { loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void loop() {
        pthread_setname_np(pthread_self(), "worker-spawner");
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return !jobs_.empty(); });
            Job* j = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            const int result = (*j->fn)();
            lock.lock();
            j->result = result;
            j->done = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job*> jobs_;
};

// A duplicate of `fd` numbered `lowest` or above.
OwnedFd duplicate_from(int fd, int lowest) {
    OwnedFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
    if (dup.get() < 0) fail("dup of a descriptor for a worker");
    return dup;
}

OwnedFd write_payload(const std::string& bytes) {
    OwnedFd fd(::memfd_create("corvane-worker-args", MFD_CLOEXEC));
    if (fd.get() < 0) fail("memfd_create");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("writing the arguments of a worker");
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

std::string read_payload(int fd) {
    OwnedFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("reading the arguments of this worker");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("reading the arguments of this worker");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::string own_executable() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

void signal_child(pid_t pid, int pidfd, int sig) {
    if (pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    else
        ::kill(pid, sig);
}

// Waits until the child may have ended: its pidfd becomes readable, the
// time runs out, or (without a pidfd) a short while has passed.
void wait_for_exit(int pidfd, std::optional<double> left) {
    if (pidfd >= 0) {
        const int ms = left ? static_cast<int>(std::ceil(std::min(*left, 3600.0) * 1000.0)) : -1;
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, ms);
        return;
    }
    const double t = std::min(left.value_or(0.01), 0.01);
    timespec ts{0, static_cast<long>(t * 1e9)};
    ::nanosleep(&ts, nullptr);
}

template <typename T>
T parse_number(const char* text) {
    T v{};
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr != end) throw std::invalid_argument(std::string("bad number '") + text + "'");
    return v;
}

// The worker's side of start(): rebuilds the inherited state and the
// process object from the payload.
std::unique_ptr<Process> load_worker(const std::string& role, int payload_fd) {
    const Value payload_value = decode(read_payload(payload_fd));
    const Dict& payload = payload_value.as_dict();
    if (payload.at("role").as_text() != role) throw std::invalid_argument("worker arguments of another role");

    std::vector<int> fds;
    for (const Value& v : payload.at("fds").as_list()) {
        const int fd = static_cast<int>(v.as_int());
        // Received open across exec; not to be passed on to further children.
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("descriptor handed to this worker");
        fds.push_back(fd);
    }

    set_qsize_supported(payload.at("qsize_supported").as_bool());
    std::vector<InheritedState> states;
    WorkerFactory factory;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mu);
        states = reg.states;
        const auto it = reg.roles.find(role);
        if (it == reg.roles.end()) throw std::runtime_error("no worker role '" + role + "' in this executable");
        factory = it->second;
    }
    for (const DictEntry& e : payload.at("state").as_dict().entries()) {
        const auto it = std::find_if(states.begin(), states.end(), [&](auto& s) { return s.name == e.key; });
        if (it == states.end()) throw std::runtime_error("no loader for the inherited state '" + e.key + "'");
        it->load(e.value);
    }

    ArgReader reader(payload.at("args").as_dict(), std::move(fds));
    auto proc = factory(reader);
    if (!proc) throw std::runtime_error("the factory of worker role '" + role + "' made nothing");
    return proc;
}

}  // namespace

Process::~Process() {
    if (pid_ != -1 && !exitcode_) {
        signal_child(pid_, pidfd_, SIGKILL);
        reap(0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

void Process::start() {
    if (pid_ != -1) throw std::runtime_error("a worker process can be started only once");
    const std::string who = role();

    ArgWriter w;
    save_args(w);
    Dict state;
    std::string executable;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mu);
        for (const auto& s : reg.states) state.set(s.name, s.save());
        executable = reg.executable;
    }

    // The child gets the handed descriptors as 3, 4, ... and the payload
    // right after them; every other descriptor of this process is closed in
    // the child. Duplicates numbered above that range are moved down there,
    // so that no move overwrites a descriptor still to be moved.
    const int count = static_cast<int>(w.fds().size()) + 1;
    List fd_numbers;
    for (int i = 0; i < count - 1; ++i) fd_numbers.emplace_back(static_cast<long long>(3 + i));
    Dict payload;
    payload.set("role", who);
    payload.set("args", w.args());
    payload.set("fds", std::move(fd_numbers));
    payload.set("state", std::move(state));
    payload.set("qsize_supported", qsize_supported());
    std::vector<OwnedFd> moved;
    for (const int fd : w.fds()) moved.push_back(duplicate_from(fd, 3 + count));
    moved.push_back(duplicate_from(write_payload(encode(payload)).get(), 3 + count));

    const std::string path = executable.empty() ? "/proc/self/exe" : executable;
    const std::string argv0 = executable.empty() ? own_executable() : executable;
    const std::string fd_text = std::to_string(3 + count - 1);
    const std::string parent_text = std::to_string(::getpid());
    std::vector<char*> argv{const_cast<char*>(argv0.c_str()), const_cast<char*>(kWorkerFlag),
                            const_cast<char*>(who.c_str()), const_cast<char*>(fd_text.c_str()),
                            const_cast<char*>(parent_text.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (int i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, moved[i].get(), 3 + i);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3 + count);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = Spawner::instance().run(
        [&] { return posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ); });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("cannot start worker '" + who + "' (" + argv0 + "): " + std::strerror(rc));
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: fall back to polling
    terminated_ = false;
}

bool Process::reap(int options) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0)
        exitcode_ = 255;  // reaped elsewhere: ended, with a status nobody can tell
    else if (WIFSIGNALED(status))
        exitcode_ = -WTERMSIG(status);
    else
        exitcode_ = WEXITSTATUS(status);
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    return true;
}

void Process::join(std::optional<double> timeout) {
    if (pid_ == -1) throw std::runtime_error("can only join a started process");
    if (exitcode_) return;
    auto wait = [&](std::optional<double> t) {
        const Deadline deadline(t);
        while (!reap(WNOHANG)) {
            const auto left = deadline.remaining();
            if (left && *left <= 0) return false;
            wait_for_exit(pidfd_, left);
        }
        return true;
    };
    if (terminated_ && (!timeout || *timeout > kTerminateGrace)) {
        if (wait(kTerminateGrace)) return;
        signal_child(pid_, pidfd_, SIGKILL);
        wait(timeout ? std::optional<double>(*timeout - kTerminateGrace) : std::nullopt);
        return;
    }
    wait(timeout);
}

bool Process::is_alive() {
    if (pid_ == -1 || exitcode_) return false;
    return !reap(WNOHANG);
}

void Process::terminate() {
    if (pid_ == -1 || exitcode_) return;
    signal_child(pid_, pidfd_, SIGTERM);
    terminated_ = true;
}

void Process::kill() {
    if (pid_ == -1 || exitcode_) return;
    signal_child(pid_, pidfd_, SIGKILL);
    terminated_ = true;
}

void register_worker_role(const std::string& role, WorkerFactory factory) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.roles[role] = std::move(factory);
}

void register_inherited_state(const std::string& name, std::function<Value()> save,
                              std::function<void(const Value&)> load) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (auto& s : reg.states) {
        if (s.name == name) {
            s.save = std::move(save);
            s.load = std::move(load);
            return;
        }
    }
    reg.states.push_back(InheritedState{name, std::move(save), std::move(load)});
}

void set_worker_executable(const std::string& path) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.executable = path;
}

std::optional<int> run_worker_if_requested(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], kWorkerFlag) != 0) return std::nullopt;
    if (argc != 5) {
        print_err_line(std::string("worker: expected ") + kWorkerFlag + " ROLE FD PARENT");
        return 2;
    }
    // Dies with the process that started it; when that one is gone already,
    // there is nobody to work for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A Ctrl-C at the terminal reaches the whole process group. The process
    // that started this worker decides when the work ends (its stop event,
    // terminate), so an interrupt must not cut an item or a file row in half.
    ::signal(SIGINT, SIG_IGN);
    try {
        if (::getppid() != parse_number<pid_t>(argv[4])) return 1;
    } catch (const std::exception&) {
        return 2;
    }
    init_process_streams();

    const std::string role = argv[2];
    std::unique_ptr<Process> proc;
    try {
        proc = load_worker(role, parse_number<int>(argv[3]));
    } catch (const std::exception& e) {
        print_err_line("Worker '" + role + "' could not start: " + e.what());
        return 1;
    }
    int status = 0;
    try {
        proc->run();
    } catch (const std::exception& e) {
        print_err_line("Worker '" + role + "' failed: " + e.what());
        status = 1;
    } catch (...) {
        print_err_line("Worker '" + role + "' failed with an unknown error");
        status = 1;
    }
    flush_all_queues();
    return status;
}

// ---------------------------------------------------------------- other programs

int spawn_program(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions, pid_t& pid) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& args) {
    pid_t pid = 0;
    if (spawn_program(args, nullptr, pid) != 0) return -1;
    return wait_exit(pid);
}

}  // namespace host
