#include "tests/host/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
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
    if (in) a.set("in", in->save(w));
    if (out) a.set("out", out->save(w));
    if (event) a.set("event", event->save(w));
    if (cell) a.set("cell", cell->save(w));
}

void TestWorker::run() {
    if (mode == "echo") {
        // Sends back everything up to a none.
        for (Value v = in->get(); !v.is_none(); v = in->get()) out->put(v);
    } else if (mode == "report") {
        Dict d;
        d.set("param", param);
        d.set("inherited", inherited_marker);
        d.set("qsize_supported", host::qsize_supported());
        out->put(Value(std::move(d)));
    } else if (mode == "fd_open") {
        out->put(::fcntl(static_cast<int>(param.as_int()), F_GETFD) != -1);
    } else if (mode == "exit") {
        std::_Exit(static_cast<int>(param.as_int()));
    } else if (mode == "throw") {
        throw std::runtime_error("worker gave up");
    } else if (mode == "wait_event") {
        event->wait();
    } else if (mode == "interrupt_self") {
        ::raise(SIGINT);
    } else if (mode == "ignore_term") {
        ::signal(SIGTERM, SIG_IGN);
        event->set();
        for (;;) ::pause();
    } else if (mode == "add") {
        for (std::int64_t i = 0; i < param.as_int(); ++i) cell->add(1);
    } else if (mode == "take") {
        // Tries `param` guarded decrements and reports how many succeeded.
        std::int64_t taken = 0;
        for (std::int64_t i = 0; i < param.as_int(); ++i) taken += cell->decrement_if_positive();
        out->put(taken);
    } else if (mode == "flood") {
        // param: (count, cancel) - puts `count` texts of 1000 bytes.
        const auto& p = param.items();
        if (p[1].as_bool()) out->cancel_join_thread();
        for (std::int64_t i = 0; i < p[0].as_int(); ++i) out->put(host::tuple(i, std::string(1000, 'x')));
        if (event) event->set();
    } else if (mode == "die_holding_lock") {
        host::queue_hooks::hold_lock(dynamic_cast<host::Queue&>(*out));
        ::raise(SIGKILL);
    } else if (mode == "spawn_child") {
        // Starts a grandchild that waits for ever, tells its pid, then waits.
        TestWorker child("wait_event");
        child.event = event;
        child.start();
        out->put(static_cast<long long>(child.pid()));
        event->wait();
    } else {
        throw std::invalid_argument("unknown test mode " + mode);
    }
}

namespace {

std::unique_ptr<host::Process> load(host::ArgReader& r) {
    const Dict& a = r.args();
    auto w = std::make_unique<TestWorker>(a.at("mode").as_text(), a.at("param"));
    if (auto* d = a.find("in")) w->in = host::load_queue(r, *d);
    if (auto* d = a.find("out")) w->out = host::load_queue(r, *d);
    if (auto* d = a.find("event")) w->event = host::Event::load(r, *d);
    if (auto* d = a.find("cell")) w->cell = host::SharedCell::load(r, *d);
    return w;
}

const bool registered = [] {
    host::register_worker_role("host_test.worker", load);
    host::register_inherited_state(
        "host_test.marker", [] { return inherited_marker; }, [](const Value& v) { inherited_marker = v; });
    return true;
}();

}  // namespace

}  // namespace host_test
