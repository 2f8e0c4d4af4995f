// What a session costs and how far it trails the camera.
//
//   corvane_session_bench [e2e|video|loop|all] [--seconds N] [--size WxH] [--chroma 420|422|444]
//                         [--video-dir DIR] [--busy N]
//
// e2e: a whole session with its four worker processes on a generated pulse
//   video of WxH pixels (default 640x480; N seconds, default 20), published
//   through the shared-memory virtual camera. With --video-dir the video is
//   kept there and used again by later runs of the same size and length
//   (`video` only makes it). Its picture repeats every 4 s of generated
//   pulse video; every frame keeps its own number. Each video frame carries its number in a
//   strip of black and white blocks in its lower left corner, so that every
//   published frame tells which camera frame it shows, and the result it
//   was drawn with tells which camera frame that result was measured on.
//   The video is read at 30 frames per second; frame i is due at t0 + i/30,
//   t0 being estimated from the earliest arrival on the direct queue.
//   The video is Motion JPEG, as webcams deliver these sizes: the capture
//   stage pays about what it pays for a real camera's frames (a lossless
//   codec costs more to decode at 1920x1080 than a frame lasts). --chroma
//   chooses its frames' chroma: 4:2:0 (the default, as the image library's
//   own writer makes it), or 4:2:2 and 4:4:4 as webcams send it.
//   Printed: camera frames the capture stage handed on per second, results
//   (analysed frames) reaching the display loop per second, frames
//   published per second, the share of camera frames that reached the pulse
//   stage (the rows the output gate wrote to the session file, every record
//   of the pulse stage being written, against the camera's 30 a second),
//   the deepest the capture -> face and capture -> display queues got
//   (sampled every 2 ms; over the whole session, start-up included, and
//   after warm-up), the latency from a frame's due time (when a camera would
//   have delivered it) to the display loop's receipt of the result measured
//   on it and to the publication of that readout, and to the publication of
//   its picture (a result names its frame by the frame's capture time, which
//   the video file's clock gives: the frame number of the nearest capture
//   time seen on the capture -> display queue, one number per 1/30 s from
//   there; a reader that slowed the video down while the workers started
//   stamps its frames by the video's own clock, and the due times, not the
//   stamps, say when a camera would have delivered them) (a frame counts as
//   published when it is seen in the virtual camera's shared-memory queue,
//   read as the camera filter reads it), the
//   proportional set size of the session's processes (this one and its
//   workers, from smaps_rollup every 0.25 s): the largest sum, and each
//   process's largest, and the processor time of the session's processes
//   (user and system time from /proc/<pid>/stat; this process's without
//   the benchmark's own threads) per second of session, after warm-up and
//   over the whole session, start-up included, the share of each process
//   after warm-up, and beside them what the benchmark's own threads took
//   after warm-up (they read the memory
//   figures, the queues and the published frames; the kernel's walk of each
//   process's memory for its proportional set size is theirs). Figures after
//   warm-up are taken from 8 s after the first publication to the end. A
//   run whose video clock fell behind real time (the camera frames handed on
//   lag the video's own 30 a second) says so.
// --busy N: N threads that only spin, in another process, on the cores this
//   benchmark may use (it inherits this process's affinity), standing in
//   for a video-call program beside the session; ended with the session.
// loop: the display loop alone, fed in-process with WxH frames (no workers,
//   no pacing waits): the cost of one pass with a new frame, and of one pass with a
//   new frame and a result that is drawn, converted and published. It runs in
//   a program of its own, corvane_display_loop_bench.
//
// This process is the session's main process, and its memory counts as
// such: like the application, it reaches video input only through the
// module that the capture stage loads, and the video is made by a program of
// its own (bench_support.h).
//
// Run under `taskset -c 0,1` to see a two-core machine (the workers inherit
// the affinity).
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/bench_support.h"
#include "host/clock.h"
#include "host/memory.h"
#include "host/process.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "session/corvane.h"
#include "settings/constants.h"
#include "tests/session/fakes.h"
#include "virtual_camera/writer/vcam_writer.h"

namespace {

namespace fs = std::filesystem;

// Size of the stamped video; the stamp's blocks grow with its width.
cv::Size g_video(640, 480);

double mono() { return host::clock().monotonic(); }

// A queue the display loop takes from, telling `note` of each item it takes
// and when.
class TimedQueue final : public host::PipelineQueue {
public:
    using Note = std::function<void(const host::Value&, double now)>;
    TimedQueue(host::QueuePtr inner, Note note) : inner_(std::move(inner)), note_(std::move(note)) {}

    void put(const host::Value& v, bool b, host::Timeout t) override { inner_->put(v, b, t); }
    void put_nowait(const host::Value& v) override { inner_->put_nowait(v); }
    host::Value get(bool b, host::Timeout t) override { return note(inner_->get(b, t)); }
    host::Value get_nowait() override { return note(inner_->get_nowait()); }
    std::optional<host::Value> get_newest_nowait(std::int64_t* dropped) override {
        std::optional<host::Value> v = inner_->get_newest_nowait(dropped);
        if (v) note(*v);
        return v;
    }
    bool empty() override { return inner_->empty(); }
    bool full() override { return inner_->full(); }
    std::int64_t qsize() override { return inner_->qsize(); }
    void close() override { inner_->close(); }
    void join_thread() override { inner_->join_thread(); }
    void cancel_join_thread() override { inner_->cancel_join_thread(); }
    host::Value save(host::ArgWriter& w) const override { return inner_->save(w); }

private:
    host::Value note(host::Value v) {
        note_(v, mono());
        return v;
    }
    host::QueuePtr inner_;
    Note note_;
};

// The session's queues as they are made: the first is the capture -> face
// queue, the second the capture -> display queue, which is timed.
class TimedDirectQueue final : public session::QueueFactory {
public:
    std::shared_ptr<TimedQueue> direct, results;
    host::QueuePtr analysis;  // capture -> face
    std::vector<std::pair<int, double>> frames_taken;  // frame number, time
    std::map<double, int> frame_captures;               // capture time, frame number
    // Capture time of the frame each result was measured on, time taken.
    std::vector<std::pair<double, double>> results_taken;
    // The capture time of the newest result's frame, for readers on other
    // threads (0 before the first).
    std::atomic<double> last_result_capture{0.0};
    host::QueuePtr plain(std::int64_t maxsize, std::size_t ring_bytes) override {
        return made(session::QueueFactory::plain(maxsize, ring_bytes));
    }
    host::QueuePtr newest_wins(std::int64_t maxsize, std::size_t ring_bytes) override {
        return made(session::QueueFactory::newest_wins(maxsize, ring_bytes));
    }

private:
    host::QueuePtr made(host::QueuePtr q) {
        if (++made_ == 1) analysis = q;  // the first one made
        if (made_ == 2) {                // the second one made
            return direct = std::make_shared<TimedQueue>(q, [this](const host::Value& v, double now) {
                       const auto m = host::decode<processes::CaptureMessage>(v);
                       if (!m.frame) return;
                       const int frame = bench::read_stamp(*m.frame, g_video);
                       frames_taken.emplace_back(frame, now);
                       frame_captures.emplace(m.capture_time, frame);
                   });
        }
        if (made_ == 5) {  // the output gate's results
            return results = std::make_shared<TimedQueue>(q, [this](const host::Value& v, double now) {
                       const double captured = host::decode<processes::ResultMessage>(v).capture_time;
                       results_taken.emplace_back(captured, now);
                       last_result_capture = captured;
                   });
        }
        return q;
    }
    int made_ = 0;
};

// User and system time of a process or thread in clock ticks, from its
// stat file (0 when it is gone).
long long cpu_ticks(const std::string& stat_path) {
    std::ifstream stat(stat_path);
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt,
    // cminflt, majflt, cmajflt, utime, stime.
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 0; i < 11 && rest >> field; ++i) {
    }
    rest >> utime >> stime;
    return utime + stime;
}

long long process_ticks(pid_t pid) { return cpu_ticks("/proc/" + std::to_string(pid) + "/stat"); }

long long thread_ticks(pid_t tid) {
    return cpu_ticks("/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid) + "/stat");
}

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Samples the session's memory, processor time and session-file rows, and
// the depth of the capture -> face and capture -> display queues, until
// stopped.
class Sampler {
public:
    static constexpr const char* kThisProcess = "session (this process)";
    // The capture -> face queue and the capture -> display loop queue, once
    // made; the folder the session writes its file in.
    Sampler(std::function<host::QueuePtr()> analysis, std::function<host::QueuePtr()> direct, fs::path session_dir)
        : analysis_(std::move(analysis)), direct_(std::move(direct)), rows_(std::move(session_dir)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Sampler() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // A thread of this process that belongs to the benchmark, not the
    // session: its processor time is not counted.
    void exclude_thread(pid_t tid) {
        std::lock_guard lock(mu_);
        excluded_.push_back(tid);
    }
    long max_pss_sum_kib = 0;
    std::map<std::string, long> max_pss_kib;  // by process role
    std::int64_t max_depth = 0;
    std::vector<std::pair<double, std::int64_t>> depths;  // time, depth when it changed
    std::int64_t max_direct_depth = 0;
    std::vector<std::pair<double, std::int64_t>> direct_depths;
    struct Totals {
        double time;
        long long own;                                // the benchmark's own threads' processor time so far
        std::map<std::string, long long> by_process;  // the session's, by process role
        long long rows;                               // session-file lines so far
        // The session's processor time so far.
        long long ticks() const {
            long long sum = 0;
            for (const auto& [role, t] : by_process) sum += t;
            return sum;
        }
    };
    std::vector<Totals> totals;  // every 0.25 s

private:
    void run() {
        exclude_thread(this_thread_id());
        double next_pss = 0;
        while (!done_) {
            note_depth(analysis_(), max_depth, depths);
            note_depth(direct_(), max_direct_depth, direct_depths);
            const double now = mono();
            if (now >= next_pss) {
                next_pss = now + 0.25;
                long sum = bench::pss_kib(::getpid());
                long long own = 0;
                {
                    std::lock_guard lock(mu_);
                    for (pid_t tid : excluded_) own += thread_ticks(tid);
                }
                std::map<std::string, long long> by_process{{kThisProcess, process_ticks(::getpid()) - own}};
                max_pss_kib[kThisProcess] = std::max(max_pss_kib[kThisProcess], sum);
                for (const auto& [pid, role] : bench::worker_processes(::getpid())) {
                    const long kib = bench::pss_kib(pid);
                    sum += kib;
                    max_pss_kib[role] = std::max(max_pss_kib[role], kib);
                    by_process[role] = process_ticks(pid);
                }
                max_pss_sum_kib = std::max(max_pss_sum_kib, sum);
                totals.push_back({now, own, std::move(by_process), rows_.rows()});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    static void note_depth(const host::QueuePtr& q, std::int64_t& deepest,
                           std::vector<std::pair<double, std::int64_t>>& changes) {
        if (!q) return;
        try {
            const std::int64_t depth = q->qsize();
            deepest = std::max(deepest, depth);
            if (changes.empty() || changes.back().second != depth) changes.emplace_back(mono(), depth);
        } catch (const std::exception&) {
        }
    }
    std::function<host::QueuePtr()> analysis_;
    std::function<host::QueuePtr()> direct_;
    bench::RowCounter rows_;
    std::mutex mu_;
    std::vector<pid_t> excluded_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Publication {
    double time;
    int video_frame;
    double result_capture_time;  // of the frame the newest result was measured on
};

// Every frame the virtual camera publishes, with the camera frame its
// picture shows and the capture time of the frame of the newest result the
// display loop had taken by then.
class PublicationReader {
public:
    PublicationReader(const std::string& queue_name, const std::atomic<double>& last_result_capture, Sampler& sampler)
        : watcher_(
              queue_name,
              [this, &last_result_capture](double seen, const cv::Mat& luma) {
                  // The video lies in the picture fitted with its aspect
                  // kept, centred, as the writer places it.
                  const double scale = std::min(static_cast<double>(luma.cols) / g_video.width,
                                                static_cast<double>(luma.rows) / g_video.height);
                  const int w = std::min(luma.cols, static_cast<int>(std::lround(g_video.width * scale)));
                  const int h = std::min(luma.rows, static_cast<int>(std::lround(g_video.height * scale)));
                  const cv::Rect at(((luma.cols - w) / 2) & ~1, ((luma.rows - h) / 2) & ~1, w, h);
                  pubs_.push_back({seen, bench::read_stamp(luma(at), g_video), last_result_capture.load()});
              },
              [&sampler] { sampler.exclude_thread(this_thread_id()); }) {}
    std::vector<Publication> take() {
        watcher_.stop();
        return std::move(pubs_);
    }

private:
    std::vector<Publication> pubs_;  // before the watcher, which fills it
    bench::PublicationWatcher watcher_;
};

// `threads` threads that only spin, in a process of their own (this
// executable started with --spin), which ends with this one.
class BusyProcess {
public:
    explicit BusyProcess(int threads) {
        if (threads <= 0) return;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string count = std::to_string(threads);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--spin"), const_cast<char*>(count.c_str()),
                        nullptr};
        if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start the busy process");
    }
    ~BusyProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

// The busy process itself: spins `threads` threads until it is killed (or
// its parent ends).
void spin_forever() {
    std::atomic<unsigned long> n{0};
    for (;;) n.fetch_add(1, std::memory_order_relaxed);
}

[[noreturn]] void spin(int threads) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::thread> spinners;
    for (int i = 1; i < threads; ++i) spinners.emplace_back(spin_forever);
    spin_forever();
    std::abort();
}

// The session runs as the headless application runs it: without a window,
// so with no preview callback.
const session::FrameCallback kNoWindow;

// Points the session at the video (an absolute path) and at the worker
// executable.
void configure_e2e_session(const fs::path& video) {
    settings::Constants::set("CAPTURE_SOURCE_FILE", video.string());
    settings::Constants::set("CAPTURE_SOURCE_LOOP", false);
    settings::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    settings::Constants::set("ENABLE_SESSION_LOGGING", true);
    // The worker beside this executable when there is one (a copy of both
    // keeps a build's figures), else the build's.
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "corvane-worker";
    host::set_worker_executable(fs::exists(beside) ? beside.string()
                                                   : std::string(CORVANE_BINARY_DIR "/processes/corvane-worker"));
}

// What a session run leaves to be measured besides its queues and samples.
struct E2eRun {
    std::vector<Publication> pubs;
    double stopped_at = 0.0;
};

// Runs the session for `seconds`, reading what the virtual camera publishes.
E2eRun run_e2e_session(double seconds, int busy_threads, const std::shared_ptr<TimedDirectQueue>& queues,
                       Sampler& sampler) {
    session::Module& m = session::module();
    std::unique_ptr<PublicationReader> reader;
    m.virtual_camera_class = [&](int w, int h, double fps) -> std::unique_ptr<corvane::vcam::VirtualCamera> {
        auto writer = std::make_unique<corvane::vcam::WindowsVirtualCamera>(w, h, fps);
        reader = std::make_unique<PublicationReader>(writer->queue_name(), queues->last_result_capture, sampler);
        return writer;
    };

    auto stop = std::make_shared<host::Event>();
    auto overlay = std::make_shared<host::Event>();
    session::Corvane corvane(
        stop, overlay, kNoWindow, [](const std::string&) {}, [] { return capture::CameraSource(0); },
        host::Dict{{"role", "local"}});
    BusyProcess busy(busy_threads);
    std::atomic<double> stopped_at{0.0};
    std::thread timer([&] {
        sampler.exclude_thread(this_thread_id());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stopped_at = mono();
        stop->set();
    });
    {
        bench::QuietStdout quiet;
        corvane.run();
    }
    sampler.stop();
    timer.join();
    return {reader ? reader->take() : std::vector<Publication>{}, stopped_at.load()};
}

// Frame i was due at t0 + i / 30; t0 from the earliest arrival after
// warm-up. (A video reader that fell more than a second behind while the
// workers started paces afresh from there, as a camera keeps delivering
// on its own clock: the earliest arrival of all would count that start as
// lateness of every later frame. A reader that falls behind after
// warm-up shows as a video clock slower than real time.)
double due_origin(const std::vector<std::pair<int, double>>& frames_taken, double warm) {
    double t0 = 1e300;
    for (const auto& [i, t] : frames_taken)
        if (t >= warm) t0 = std::min(t0, t - i / 30.0);
    if (t0 == 1e300)
        for (const auto& [i, t] : frames_taken) t0 = std::min(t0, t - i / 30.0);
    return t0;
}

// The due time of the frame captured at `captured` (video clock): the
// frame number of the nearest capture time seen, counted on at 30 a second.
class DueTimes {
public:
    DueTimes(const std::map<double, int>& known, double t0) : known_(known), t0_(t0) {}
    double t0() const { return t0_; }
    std::optional<double> operator()(double captured) const {
        if (known_.empty()) return std::nullopt;
        auto at = known_.lower_bound(captured);
        if (at == known_.end() || (at != known_.begin() && captured - std::prev(at)->first < at->first - captured))
            at = std::prev(at);
        const long frame = at->second + std::lround((captured - at->first) * 30.0);
        return t0_ + static_cast<double>(frame) / 30.0;
    }

private:
    const std::map<double, int>& known_;
    double t0_;
};

// Frames published after warm-up: the latency of their pictures and of
// their readouts, and how many a second.
struct Published {
    std::vector<double> picture_ms, readout_ms;
    std::size_t count = 0;
    double per_second = 0.0;
};

// Results reaching the display loop after warm-up: their latency, and how
// many a second.
struct Results {
    std::vector<double> ms;
    double per_second = 0.0;
};

Published publications_after(const std::vector<Publication>& pubs, double warm, const DueTimes& due_of) {
    Published a;
    double first = 0, last = 0;
    for (const auto& p : pubs) {
        if (p.time < warm) continue;
        if (a.count++ == 0) first = p.time;
        last = p.time;
        a.picture_ms.push_back((p.time - (due_of.t0() + p.video_frame / 30.0)) * 1000.0);
        if (const auto due = due_of(p.result_capture_time)) a.readout_ms.push_back((p.time - *due) * 1000.0);
    }
    a.per_second = a.count > 1 ? (a.count - 1) / (last - first) : 0.0;
    return a;
}

// Results: the first arrival of each analysed frame's result, from the
// time a camera would have delivered that frame.
Results results_after(const std::vector<std::pair<double, double>>& results_taken, double warm,
                      const DueTimes& due_of) {
    Results r;
    std::set<double> seen;
    double first_result = 0, last_result = 0;
    for (const auto& [captured, t] : results_taken) {
        if (t < warm || !seen.insert(captured).second) continue;
        if (r.ms.empty()) first_result = t;
        last_result = t;
        if (const auto due = due_of(captured)) r.ms.push_back((t - *due) * 1000.0);
    }
    r.per_second = r.ms.size() > 1 ? (r.ms.size() - 1) / (last_result - first_result) : 0.0;
    return r;
}

// Camera frames handed on per second: the newest frame number on the direct
// queue.
double handed_on_per_second(const std::vector<std::pair<int, double>>& frames_taken, double warm) {
    int first_taken = -1, last_taken = -1;
    double first_taken_t = 0, last_taken_t = 0;
    for (const auto& [i, t] : frames_taken) {
        if (t < warm) continue;
        if (first_taken < 0) first_taken = i, first_taken_t = t;
        if (i > last_taken) last_taken = i, last_taken_t = t;
    }
    return last_taken > first_taken ? (last_taken - first_taken) / (last_taken_t - first_taken_t) : 0.0;
}

double ticks_per_second(long long ticks, double seconds) {
    return seconds > 0 ? static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds : 0.0;
}

// Processor time and session-file rows.
struct CpuFigures {
    double per_second = 0.0;           // from warm-up to the stop
    double whole_per_second = 0.0;     // over the whole session
    double own_per_second = 0.0;       // the benchmark's own threads, from warm-up to the stop
    std::map<std::string, double> by_process;  // per_second of each process
    double reached_pulse = 0.0;        // session-file rows per camera frame
    std::optional<double> ms_per_row;  // when rows were written after warm-up
};

CpuFigures cpu_figures(const std::vector<Sampler::Totals>& totals, double warm, double stopped_at) {
    CpuFigures c;
    // Processor time and session-file rows from warm-up to the stop.
    std::optional<Sampler::Totals> from, to;
    for (const Sampler::Totals& t : totals) {
        if (t.time < warm || t.time > stopped_at) continue;
        if (!from) from = t;
        to = t;
    }
    const double span = from && to ? to->time - from->time : 0.0;
    c.per_second = span > 0 ? ticks_per_second(to->ticks() - from->ticks(), span) : 0.0;
    c.own_per_second = span > 0 ? ticks_per_second(to->own - from->own, span) : 0.0;
    if (span > 0) {
        for (const auto& [role, ticks] : to->by_process) {
            const auto before = from->by_process.find(role);
            c.by_process[role] =
                ticks_per_second(ticks - (before == from->by_process.end() ? 0 : before->second), span);
        }
    }
    // The whole session: from the first sample (before the workers start)
    // to the last one before the stop.
    std::optional<Sampler::Totals> whole_to;
    for (const Sampler::Totals& t : totals)
        if (t.time <= stopped_at) whole_to = t;
    c.whole_per_second =
        whole_to ? ticks_per_second(whole_to->ticks() - totals.front().ticks(), whole_to->time - totals.front().time)
                 : 0.0;
    c.reached_pulse = span > 0 ? static_cast<double>(to->rows - from->rows) / (30.0 * span) : 0.0;
    if (from && to && to->rows > from->rows)
        c.ms_per_row = 1000.0 * c.per_second * span / static_cast<double>(to->rows - from->rows);
    return c;
}

// The deepest a queue got: its depth at warm-up, and every depth after.
long long deepest_after(const std::vector<std::pair<double, std::int64_t>>& changes, double warm) {
    std::int64_t deepest = 0;
    for (const auto& [t, depth] : changes) deepest = t < warm ? depth : std::max(deepest, depth);
    return static_cast<long long>(deepest);
}

const char* chroma_text(bench::Chroma chroma) {
    return chroma == bench::Chroma::k422 ? "4:2:2" : chroma == bench::Chroma::k444 ? "4:4:4" : "4:2:0";
}

// What the session measured; figures after warm-up from `warm` on.
struct E2eFigures {
    double warm = 0.0;
    Published published;
    Results results;
    double handed_on = 0.0;  // camera frames a second
    CpuFigures cpu;
};

void print_e2e(double seconds, int busy_threads, bench::Chroma chroma, const Sampler& sampler, const E2eFigures& f) {
    const Published& published = f.published;
    const CpuFigures& cpu = f.cpu;
    const double handed_on = f.handed_on;
    std::printf(
        "e2e: %dx%d Motion JPEG %s, %.0f s session, %zu frames published after warm-up, cores %s, busy threads %d\n",
        g_video.width, g_video.height, chroma_text(chroma), seconds, published.count, bench::allowed_cores().c_str(),
        busy_threads);
    if (handed_on < 0.97 * 30.0)
        std::printf("  FELL BEHIND REAL TIME: the video clock ran at %.2f of real time\n", handed_on / 30.0);
    std::printf("  camera frames handed on per second   %7.2f  (camera: 30)\n", handed_on);
    std::printf("  frames reaching the pulse stage      %7.1f %%  (session-file rows per camera frame)\n",
                100.0 * cpu.reached_pulse);
    std::printf("  CPU seconds per session second      %7.3f  (this process and its workers)\n", cpu.per_second);
    std::printf("    start-up included                 %7.3f  (over the whole session)\n", cpu.whole_per_second);
    for (const auto& [role, per_second] : cpu.by_process) std::printf("    %-34s%7.3f\n", role.c_str(), per_second);
    std::printf("    the benchmark's own threads       %7.3f  (not counted: sampling, reading the camera)\n",
                cpu.own_per_second);
    if (cpu.ms_per_row) std::printf("  CPU ms per frame reaching the pulse stage %7.1f\n", *cpu.ms_per_row);
    std::printf("  analysed frames per second           %7.2f\n", f.results.per_second);
    std::printf("  published frames per second          %7.2f\n", published.per_second);
    std::printf("  deepest capture -> face queue        %7lld frames (after warm-up %lld)\n",
                static_cast<long long>(sampler.max_depth), deepest_after(sampler.depths, f.warm));
    std::printf("  deepest capture -> display queue     %7lld frames (after warm-up %lld)\n",
                static_cast<long long>(sampler.max_direct_depth), deepest_after(sampler.direct_depths, f.warm));
    bench::print_stats("camera -> result at display loop", f.results.ms);
    bench::print_stats("camera -> published picture", published.picture_ms);
    bench::print_stats("camera -> published readout", published.readout_ms);
    std::printf("  PSS of the session's processes, largest sum %7.1f MB\n", sampler.max_pss_sum_kib / 1024.0);
    for (const auto& [role, kib] : sampler.max_pss_kib)
        if (kib > 0) std::printf("    %-32s largest %7.1f MB\n", role.c_str(), kib / 1024.0);
}

void bench_e2e(double seconds, const std::string& video_dir, int busy_threads, bench::Chroma chroma) {
    const fs::path dir = fs::temp_directory_path() / ("corvane-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path =
        bench::stamped_video(video_dir.empty() ? dir : fs::path(video_dir), seconds, g_video, chroma);
    // The session file goes to the working folder: this run's own.
    const fs::path session_dir = dir / "session";
    fs::create_directories(session_dir);
    const fs::path saved_cwd = fs::current_path();
    fs::current_path(session_dir);
    configure_e2e_session(fs::absolute(saved_cwd / path));

    auto queues = std::make_shared<TimedDirectQueue>();
    session::module().queues = queues;
    Sampler sampler([&] { return queues->analysis; }, [&]() -> host::QueuePtr { return queues->direct; }, session_dir);
    const E2eRun run = run_e2e_session(seconds, busy_threads, queues, sampler);
    fs::current_path(saved_cwd);

    const double warm = run.pubs.empty() ? 0 : run.pubs.front().time + 8.0;  // past start-up and calibration
    const DueTimes due_of(queues->frame_captures, due_origin(queues->frames_taken, warm));
    const E2eFigures figures{
        warm, publications_after(run.pubs, warm, due_of), results_after(queues->results_taken, warm, due_of),
        handed_on_per_second(queues->frames_taken, warm), cpu_figures(sampler.totals, warm, run.stopped_at)};
    print_e2e(seconds, busy_threads, chroma, sampler, figures);
    fs::remove_all(dir);
}

// What the command line asks for.
struct Options {
    std::string mode = "all";
    std::string video_dir;
    double seconds = 20;
    int busy_threads = 0;
    bench::Chroma chroma = bench::Chroma::k420;
    cv::Size size = g_video;
};

// The options that take a value: each sets it, or says why it cannot and
// returns false.
using SetOption = bool (*)(Options&, const char* value);
const std::map<std::string, SetOption> kValueOptions = {
    {"--seconds",
     [](Options& o, const char* value) {
         o.seconds = std::stod(value);
         return true;
     }},
    {"--busy",
     [](Options& o, const char* value) {
         o.busy_threads = std::atoi(value);
         return true;
     }},
    {"--chroma",
     [](Options& o, const char* value) {
         const std::optional<bench::Chroma> c = bench::chroma_from_text(value);
         if (!c) {
             std::fprintf(stderr, "--chroma takes 420, 422 or 444\n");
             return false;
         }
         o.chroma = *c;
         return true;
     }},
    {"--video-dir",
     [](Options& o, const char* value) {
         o.video_dir = value;
         return true;
     }},
    {"--size",
     [](Options& o, const char* value) {
         const std::optional<cv::Size> size = bench::size_from_text(value);
         if (!size || size->width < 160 || size->height < 120) {
             std::fprintf(stderr, "--size takes WIDTHxHEIGHT\n");
             return false;
         }
         o.size = *size;
         return true;
     }},
};

// An option with its value sets that; any other word is the mode (the last
// one counts). None when a value is wrong (said on stderr).
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto option = kValueOptions.find(a);
        if (option != kValueOptions.end() && i + 1 < argc) {
            if (!option->second(o, argv[++i])) return std::nullopt;
        } else {
            o.mode = a;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = host::run_worker_if_requested(argc, argv)) return *status;
    if (argc == 3 && std::string(argv[1]) == "--spin") spin(std::atoi(argv[2]));
    host::use_picture_allocator();  // as the application does
    settings::init_constants();
    processes::init_processes_module();
    session::init_corvane_module();
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) return 2;
    const Options& o = *options;
    g_video = o.size;
    if (o.mode == "loop" || o.mode == "all") {
        // In a process of its own, which makes its frames in memory with the
        // generator (and so loads the image library's codecs).
        if (host::run_program({CORVANE_DISPLAY_LOOP_BENCH, "--size", bench::size_text(g_video)}) != 0) return 1;
    }
    if (o.mode == "video")
        bench::stamped_video(o.video_dir.empty() ? fs::temp_directory_path() : fs::path(o.video_dir), o.seconds,
                             g_video, o.chroma);
    if (o.mode == "e2e" || o.mode == "all") bench_e2e(o.seconds, o.video_dir, o.busy_threads, o.chroma);
    return 0;
}
