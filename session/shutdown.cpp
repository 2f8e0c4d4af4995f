// The end of a session: the writer is closed whatever ended the loop; after
// a normal end the frame server stops, the workers are joined (survivors
// terminated), the data queues are emptied and the session is uploaded;
// after a failure the writer, the frame server and the workers are ended
// before the failure goes on to the caller.
#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "settings/constants.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/textforms.h"
#include "session/session_state.h"

namespace session {

using settings::Constants;

void say(const std::string& line) { host::print_line(line); }

std::string failure_repr(const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string kind = (status == 0 && demangled != nullptr) ? demangled : typeid(e).name();
    std::free(demangled);
    // The kind without its namespaces.
    if (const auto colons = kind.rfind("::"); colons != std::string::npos) kind = kind.substr(colons + 2);
    return kind + "(" + host::quote(e.what()) + ")";
}

void clear_queue(host::PipelineQueue& queue, std::int64_t max_items) {
    try {
        for (std::int64_t taken = 0; taken < max_items; ++taken) {
            if (queue.empty()) return;
            queue.get_nowait();
        }
    } catch (const host::Empty&) {
    } catch (const std::exception& e) {
        say("[Corvane] discarding damaged queue contents: " + failure_repr(e));
    }
}

namespace {

// How long a stage that can get no more input is given to finish the item
// in its hands once a stage has died.
constexpr double kStarvedJoinSec = 0.5;

// True when `queue` holds nothing; a damaged queue will deliver nothing either.
bool queue_drained(host::PipelineQueue* queue) {
    if (queue == nullptr) return false;
    try {
        return queue->empty();
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

void Session::close_writer() {
    if (!virtual_cam) return;
    try {
        virtual_cam->close();
    } catch (...) {
    }
    virtual_cam.reset();
}

void Session::shutdown() {
    if (owner.websocket_server) {
        say("[Corvane] Stopping WebSocket server...");
        frame_server_stopped = true;
        owner.websocket_server->stop();
    }

    const std::array<double, 4> join_plan = {options.camera_worker_join_timeout_sec, options.worker_join_timeout_sec,
                                             options.worker_join_timeout_sec, options.worker_join_timeout_sec};
    // Every stage was asked to stop at the same moment, so their time-outs
    // run side by side: each one ends its own time after the start of the
    // joins, and the session waits for the longest, not for their sum. After
    // a stage has died, a later stage whose input is empty and whose
    // upstream can send nothing more only waits for the item in its hands.
    host::Clock& clock = host::clock();
    const double joins_started = clock.monotonic();
    const auto all = workers();
    const std::array<host::PipelineQueue*, 4> inputs = {
        nullptr, queues.analysis_frames.queue().get(), queues.skin_samples.queue().get(), queues.results.queue().get()};
    bool upstream_gone = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        double timeout = std::max(0.0, std::min(joins_started + join_plan[i] - clock.monotonic(), join_plan[i]));
        const bool starved = stage_died && upstream_gone && queue_drained(inputs[i]);
        if (starved) timeout = std::min(timeout, kStarvedJoinSec);
        mod.workers->join(*all[i], timeout);
        upstream_gone = starved || !mod.workers->is_alive(*all[i]);
    }
    for (host::Process* worker : all) {
        if (mod.workers->is_alive(*worker)) {
            mod.workers->terminate(*worker);
            mod.workers->join(*worker, std::nullopt);
        }
    }

    for (host::PipelineQueue* queue :
         {queues.camera_frames.queue().get(), queues.analysis_frames.queue().get(), queues.skin_samples.queue().get(),
          queues.results.queue().get(), queues.logged_results.queue().get()}) {
        clear_queue(*queue);
    }

    // The output gate's last word on rows it could not write.
    try {
        drain_telemetry();
    } catch (const std::exception&) {
        // A malformed message at the very end changes nothing recorded.
    }
    owner.rows_lost = watch.rows_lost();

    discard_empty_csv();

    if (options.session_logging && options.upload) {
        mod.util.uploadToAWS(owner.user_credentials);
    }
    if (owner.debug_views) mod.windows->destroy_all();
}

void Session::discard_empty_csv() noexcept {
    if (created_csv.empty()) return;
    struct stat st {};
    if (::lstat(created_csv.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(created_csv.c_str());
}

void Session::abort_session() noexcept {
    auto attempt = [](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            say(std::string("[Corvane] after the failure, ") + what + " failed: " + failure_repr(e));
        } catch (...) {
            say(std::string("[Corvane] after the failure, ") + what + " failed");
        }
    };
    close_writer();
    if (frame_server_started && !frame_server_stopped && owner.websocket_server) {
        frame_server_stopped = true;
        attempt("stopping the WebSocket server", [this] { owner.websocket_server->stop(); });
    }
    if (stop_event) attempt("setting the stop event", [this] { stop_event->set(); });

    // The workers see the stop at their next pass; those that wait for input
    // that will not come are ended by the time-out and termination.
    const auto all = workers();
    for (int i = 0; i < workers_started; ++i) {
        host::Process& worker = *all[i];
        const double t = i == 0 ? options.camera_worker_join_timeout_sec : options.worker_join_timeout_sec;
        attempt("joining a worker", [&] { mod.workers->join(worker, t); });
    }
    for (int i = 0; i < workers_started; ++i) {
        host::Process& worker = *all[i];
        attempt("ending a worker", [&] {
            if (mod.workers->is_alive(worker)) {
                mod.workers->terminate(worker);
                mod.workers->join(worker, std::nullopt);
            }
        });
    }
    discard_empty_csv();
}

}  // namespace session
