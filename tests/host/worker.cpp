/*
 * Runs one small function, picked from a table by the mode string, inside a worker process. The
 * sending side writes mode, parameter and whichever shared objects are set into a dictionary, and
 * the loader reads the same keys back to build an equal worker, whose run then looks up the mode.
 * Static initialisation registers the loader under the role name that the worker reports, together
 * with the getter and setter that carry the inherited marker across.
 */
#include "tests/host/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "host/queue_hooks.h"

namespace host_test {

using host::Dict;
using host::Value;

Value inherited_marker;

void TestWorker::save_args(host::ArgWriter& w) const {
    Dict& a = w.args();
    a.set("mode", mode);
    a.set("param", param);
    // An unset pointer writes no key, and the loader then leaves its own pointer null. A key
    // renamed here must be renamed there too.
    if (in) a.set("in", in->save(w));
    if (out) a.set("out", out->save(w));
    if (event) a.set("event", event->save(w));
    if (cell) a.set("cell", cell->save(w));
}

namespace {

// What each mode does in the worker process.
const std::map<std::string, void (*)(TestWorker&)> kModes = {
    // Sends back everything up to a none.
    {"echo",
     [](TestWorker& w) {
         // The none ends the loop and is not sent back.
         for (Value v = w.in->get(); !v.is_none(); v = w.in->get()) w.out->put(v);
     }},
    {"report",
     [](TestWorker& w) {
         Dict d;
         d.set("param", w.param);
         d.set("inherited", inherited_marker);
         d.set("qsize_supported", host::qsize_supported());
         w.out->put(Value(std::move(d)));
     }},
    {"fd_open", [](TestWorker& w) { w.out->put(::fcntl(static_cast<int>(w.param.as_int()), F_GETFD) != -1); }},
    {"exit", [](TestWorker& w) { std::_Exit(static_cast<int>(w.param.as_int())); }},
    {"throw", [](TestWorker&) { throw std::runtime_error("worker gave up"); }},
    {"wait_event", [](TestWorker& w) { w.event->wait(); }},
    {"interrupt_self", [](TestWorker&) { ::raise(SIGINT); }},
    {"ignore_term",
     [](TestWorker& w) {
         ::signal(SIGTERM, SIG_IGN);
         // Set only after SIGTERM is ignored, so whoever waits for the event can send the signal
         // without racing the setup.
         w.event->set();
         // pause returns after a handled signal, hence the loop.
         for (;;) ::pause();
     }},
    {"add",
     [](TestWorker& w) {
         for (std::int64_t i = 0; i < w.param.as_int(); ++i) w.cell->add(1);
     }},
    // Tries `param` guarded decrements and reports how many succeeded.
    {"take",
     [](TestWorker& w) {
         std::int64_t taken = 0;
         for (std::int64_t i = 0; i < w.param.as_int(); ++i) taken += w.cell->decrement_if_positive();
         w.out->put(taken);
     }},
    // param: (count, cancel) - puts `count` texts of 1000 bytes.
    {"flood",
     [](TestWorker& w) {
         const auto& p = w.param.items();
         if (p[1].as_bool()) w.out->cancel_join_thread();
         for (std::int64_t i = 0; i < p[0].as_int(); ++i) w.out->put(host::tuple(i, std::string(1000, 'x')));
         if (w.event) w.event->set();
     }},
    {"die_holding_lock",
     [](TestWorker& w) {
         // The reference cast throws std::bad_cast if `out` is not a host::Queue. SIGKILL cannot
         // be caught, so no destructor gets to run after it.
         host::queue_hooks::hold_lock(dynamic_cast<host::Queue&>(*w.out));
         ::raise(SIGKILL);
     }},
    // Starts a grandchild that waits for ever, tells its pid, then waits.
    {"spawn_child",
     [](TestWorker& w) {
         TestWorker child("wait_event");
         // Both processes wait on the same event, so one set releases the two of them.
         child.event = w.event;
         child.start();
         w.out->put(static_cast<long long>(child.pid()));
         w.event->wait();
     }},
};

}  // namespace

void TestWorker::run() {
    const auto found = kModes.find(mode);
    if (found == kModes.end()) throw std::invalid_argument("unknown test mode " + mode);
    found->second(*this);
}

namespace {

std::unique_ptr<host::Process> load(host::ArgReader& r) {
    const Dict& a = r.args();
    // Mode and param are required, so they are read with at; the shared objects are optional and
    // go through find.
    auto w = std::make_unique<TestWorker>(a.at("mode").as_text(), a.at("param"));
    if (auto* d = a.find("in")) w->in = host::load_queue(r, *d);
    if (auto* d = a.find("out")) w->out = host::load_queue(r, *d);
    if (auto* d = a.find("event")) w->event = host::Event::load(r, *d);
    if (auto* d = a.find("cell")) w->cell = host::SharedCell::load(r, *d);
    return w;
}

// The constant exists only so that its initialiser performs the registration.
const bool registered = [] {
    host::register_worker_role("host_test.worker", load);
    host::register_inherited_state(
        "host_test.marker", [] { return inherited_marker; }, [](const Value& v) { inherited_marker = v; });
    return true;
}();

}  // namespace

}  // namespace host_test
