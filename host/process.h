// How the processes and queues fit together: docs/architecture.md; how to change them: CONTRIBUTING.md.
// Worker processes.
//
// start() runs the worker executable again (posix_spawn, never a bare fork)
// in the role the class names; the constructor arguments (save_args) and the
// process-wide inherited state (settings) go to the child serialised, with
// the descriptors of queues and events, so the child works on copies. The
// child dies with its parent.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/handles.h"
#include "host/value.h"

namespace host {

class Process {
public:
    Process() = default;
    // A worker still running when its object goes away is killed and reaped:
    // no orphan is left behind.
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Launches the child and returns at once. Throws std::runtime_error when
    // the executable cannot be started or was started already.
    void start();
    // Waits for the child to end, at most `timeout` seconds when given.
    // After terminate() the wait is bounded even without a time-out: a child
    // that does not end within a grace period is killed.
    void join(std::optional<double> timeout = std::nullopt);
    bool is_alive();
    // Sends SIGTERM.
    void terminate();
    // Sends SIGKILL.
    void kill();
    // None while running or not started; the exit status, or minus the
    // signal number for a child ended by a signal.
    std::optional<int> exitcode() const { return exitcode_; }
    pid_t pid() const { return pid_; }

    // The work, in the child process.
    virtual void run() = 0;
    // The registered role that rebuilds this class in the child.
    virtual std::string role() const = 0;
    // Describes the constructor arguments for the child.
    virtual void save_args(ArgWriter& w) const = 0;

private:
    bool reap(int options);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool terminated_ = false;
    std::optional<int> exitcode_;
};

using WorkerFactory = std::function<std::unique_ptr<Process>(ArgReader&)>;
void register_worker_role(const std::string& role, WorkerFactory factory);

// Process-wide state that every child inherits (for example the settings):
// `save` runs in the parent at start(), `load` in the child before run().
void register_inherited_state(const std::string& name, std::function<Value()> save,
                              std::function<void(const Value&)> load);

// The executable that start() runs; defaults to this process's own.
void set_worker_executable(const std::string& path);

// Call first in main(): when the process was started as a worker, runs the
// worker and returns its exit status; otherwise returns std::nullopt.
// A worker whose run() throws prints the failure and exits with status 1.
std::optional<int> run_worker_if_requested(int argc, char** argv);

// ---------------------------------------------------------------- other programs

// Starts `args` (args[0] looked up on PATH unless it holds a '/') with
// `actions` on its file descriptors (none: this process's): 0 with its pid in
// `pid`, or the error number.
int spawn_program(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions, pid_t& pid);

// Waits for the child `pid`: its exit status, or -1 when it did not exit
// normally.
int wait_exit(pid_t pid);

// Runs `args` as spawn_program() does and waits for it: its exit status, or
// -1 when it could not be started or did not exit normally.
int run_program(const std::vector<std::string>& args);

}  // namespace host
