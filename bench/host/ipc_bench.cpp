// Figures of the inter-process layer: a queue item's cost within one
// process and across a worker process, for a measurement record and for a
// camera frame, and the cost of the shared counter.
//
//   build/bench/host/host_ipc_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "host/codec.h"
#include "host/console.h"
#include "host/memory.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/shared_cell.h"

namespace {

using host::Dict;
using host::Value;

// A measurement record shaped like the pipeline's: 31 numeric and state
// fields plus a small display map.
Value record() {
    Dict phys;
    for (int i = 0; i < 28; ++i) phys.set("field_" + std::to_string(i), i * 0.25);
    phys.set("bad_face", false);
    phys.set("face_count", 1);
    phys.set("pulse_quality_state", host::State{"warmup"});
    Dict display{{"scale", 12}, {"bad_data", false}, {"marker_color", host::tuple(0, 255, 0)}};
    return host::tuple(Value(phys), Value(display));
}

Value frame(int rows, int cols) { return host::tuple(true, cv::Mat(rows, cols, CV_8UC3, cv::Scalar(10, 20, 30))); }

Value item(int kind) {
    return kind == 0 ? record() : kind == 1 ? frame(480, 640) : kind == 2 ? frame(720, 1280) : frame(1080, 1920);
}

const char* item_name(int kind) {
    return kind == 0 ? "record" : kind == 1 ? "frame 640x480" : kind == 2 ? "frame 1280x720" : "frame 1920x1080";
}

// Sends back everything it gets, up to a none.
struct Echo : host::Process {
    host::QueuePtr in, out;
    void run() override {
        for (Value v = in->get(); !v.is_none(); v = in->get()) out->put(v);
    }
    std::string role() const override { return "host_bench.echo"; }
    void save_args(host::ArgWriter& w) const override {
        w.args().set("in", in->save(w));
        w.args().set("out", out->save(w));
    }
};

// Says it is ready, takes items up to a none, then reports how many it
// took.
struct Sink : Echo {
    void run() override {
        out->put(Value(true));
        long long n = 0;
        for (Value v = in->get(); !v.is_none(); v = in->get()) ++n;
        out->put(n);
    }
    std::string role() const override { return "host_bench.sink"; }
};

template <typename W>
std::unique_ptr<host::Process> load(host::ArgReader& r) {
    auto w = std::make_unique<W>();
    w->in = host::load_queue(r, r.args().at("in"));
    w->out = host::load_queue(r, r.args().at("out"));
    return w;
}

const bool registered = [] {
    host::register_worker_role("host_bench.echo", load<Echo>);
    host::register_worker_role("host_bench.sink", load<Sink>);
    return true;
}();

void set_bytes(benchmark::State& state, const Value& v) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(host::encode(v).size()));
    state.SetLabel(item_name(static_cast<int>(state.range(0))));
}

// put then get in one process: serialise, copy in, copy out, rebuild.
void BM_QueuePutGetInProcess(benchmark::State& state) {
    const Value v = item(static_cast<int>(state.range(0)));
    host::Queue q;
    for (auto _ : state) {
        q.put(v);
        benchmark::DoNotOptimize(q.get());
    }
    set_bytes(state, v);
}
BENCHMARK(BM_QueuePutGetInProcess)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// One item to a worker and back: two crossings and the wake-ups.
void BM_QueueRoundTripAcrossProcesses(benchmark::State& state) {
    const Value v = item(static_cast<int>(state.range(0)));
    Echo echo;
    echo.in = std::make_shared<host::Queue>();
    echo.out = std::make_shared<host::Queue>();
    echo.start();
    for (auto _ : state) {
        echo.in->put(v);
        benchmark::DoNotOptimize(echo.out->get());
    }
    echo.in->put(Value());
    echo.join();
    set_bytes(state, v);
}
BENCHMARK(BM_QueueRoundTripAcrossProcesses)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Streams `v` through `in` (bounded to 10, as the macOS pipeline's later
// queues) to a worker that takes the items: the sustained rate, once the
// worker has started and a first stretch of items has gone through (as in
// a session, where the queue's memory is in use after its first items; the
// worker's start and the first touch of every page are not the stream's
// rate).
void stream_to_worker(benchmark::State& state, const Value& v, host::QueuePtr in) {
    constexpr int kWarmUpItems = 30;
    Sink sink;
    sink.in = std::move(in);
    sink.out = std::make_shared<host::Queue>();
    sink.start();
    sink.out->get();
    for (int i = 0; i < kWarmUpItems; ++i) sink.in->put(v);
    for (auto _ : state) sink.in->put(v);
    sink.in->put(Value());
    const long long taken = sink.out->get().as_int();
    sink.join();
    if (taken != state.iterations() + kWarmUpItems) state.SkipWithError("the worker lost items");
    set_bytes(state, v);
    state.counters["items_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_QueueStreamToWorker(benchmark::State& state) {
    stream_to_worker(state, item(static_cast<int>(state.range(0))), std::make_shared<host::Queue>(10));
}
BENCHMARK(BM_QueueStreamToWorker)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same stream through a queue whose ring holds three items, and through
// one whose ring is half an item: then every item travels through the
// overflow area, whose pages go back to the system each time it drains.
void BM_QueueStreamToWorkerSizedRing(benchmark::State& state) {
    const Value v = item(static_cast<int>(state.range(0)));
    const std::size_t bytes = host::encode(v).size();
    const bool small = state.range(1) != 0;
    stream_to_worker(state, v,
                     std::make_shared<host::Queue>(10, host::Queue::kDefaultBufferBytes,
                                                   small ? bytes / 2 : 3 * (bytes + 16)));
    state.SetLabel(std::string(item_name(static_cast<int>(state.range(0)))) +
                   (small ? ", ring of half an item" : ", ring of three items"));
}
BENCHMARK(BM_QueueStreamToWorkerSizedRing)
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Shared memory this process holds resident (kB), from /proc/self/status.
long resident_shared_kb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "RssShmem: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// Resident shared memory of one default queue after a stream of frames has
// gone through it and it has been drained again.
void BM_QueueResidentAfterDrain(benchmark::State& state) {
    const Value v = frame(720, 1280);
    for (auto _ : state) {
        const long before = resident_shared_kb();
        host::Queue q;
        for (int i = 0; i < 40; ++i) {
            q.put(v);
            benchmark::DoNotOptimize(q.get());
        }
        state.counters["resident_MiB"] = static_cast<double>(resident_shared_kb() - before) / 1024.0;
    }
}
BENCHMARK(BM_QueueResidentAfterDrain)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same after a backlog: 40 frames put, then all taken, through a ring
// of three frames (the rest waits in this process and is fed in as the
// reader takes).
void BM_QueueResidentAfterBacklog(benchmark::State& state) {
    const Value v = frame(720, 1280);
    const std::size_t bytes = host::encode(v).size();
    for (auto _ : state) {
        const long before = resident_shared_kb();
        host::Queue q(0, host::Queue::kDefaultBufferBytes, 3 * (bytes + 16));
        for (int i = 0; i < 40; ++i) q.put(v);
        for (int i = 0; i < 40; ++i) benchmark::DoNotOptimize(q.get());
        state.counters["resident_MiB"] = static_cast<double>(resident_shared_kb() - before) / 1024.0;
    }
}
BENCHMARK(BM_QueueResidentAfterBacklog)->Iterations(1)->Unit(benchmark::kMillisecond);

// The analysis queue as a session makes it (the newest two frames kept, a
// ring of four reduced frames of a 1920x1080 camera: a third of its width
// and height) for a 640x480 camera, through two seconds while its reader
// loads its models (every frame but the newest two dropped) and then
// while it takes the newest after every second frame: only the pages the
// items reach are resident.
void BM_QueueResidentNewestKept(benchmark::State& state) {
    const Value v = frame(160, 213);
    const std::size_t ring = 4 * std::size_t{1920} * 1080 * 3 / 9 + (64u << 10);
    for (auto _ : state) {
        const long before = resident_shared_kb();
        host::Queue q(2, host::Queue::kDefaultBufferBytes, ring, host::Queue::WhenFull::DropOldest);
        for (int i = 0; i < 300; ++i) {
            q.put(v);
            if (i >= 60 && i % 2 == 1) benchmark::DoNotOptimize(q.get_newest_nowait());
        }
        state.counters["resident_MiB"] = static_cast<double>(resident_shared_kb() - before) / 1024.0;
    }
}
BENCHMARK(BM_QueueResidentNewestKept)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SharedCellAdd(benchmark::State& state) {
    host::SharedCell c;
    for (auto _ : state) benchmark::DoNotOptimize(c.add(1));
}
BENCHMARK(BM_SharedCellAdd);

}  // namespace

int main(int argc, char** argv) {
    host::use_picture_allocator();  // as the application and its workers do
    if (auto status = host::run_worker_if_requested(argc, argv)) return *status;
    host::init_process_streams();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident memory of this process: %.1f MiB (default queue buffer: %zu MiB shared)\n",
                static_cast<double>(ru.ru_maxrss) / 1024.0, host::Queue::kDefaultBufferBytes >> 20);
    return 0;
}
