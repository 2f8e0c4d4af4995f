// What a session costs and how far it trails the camera.
//
//   corvane_session_bench [e2e|video|loop|all] [--seconds N] [--size WxH] [--video-dir DIR]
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
//   codec costs more to decode at 1920x1080 than a frame lasts).
//   Printed: camera frames the capture stage handed on per second, results
//   (analysed frames) reaching the display loop per second, frames
//   published per second, the deepest the capture -> face queue got
//   (sampled every 2 ms; over the whole session, start-up included, and
//   after warm-up), the latency from a frame's due time (when a camera
//   would have delivered it) to the display loop's receipt of the result
//   measured on it, and to the publication of the picture and of
//   the readout, and the proportional set size of the
//   session's processes (this one and its workers, from smaps_rollup every
//   0.25 s): the largest sum, and each process's largest.
// loop: the display loop alone, fed in-process (no workers, no pacing
//   waits): the cost of one pass with a new frame, and of one pass with a
//   new frame and a result that is drawn, converted and published.
//
// Run under `taskset -c 0,1` to see a two-core machine (the workers inherit
// the affinity).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "settings/constants.h"
#include "synthetic/synthetic_video.h"
#include "virtual_camera/writer/vcam_writer.h"
#include "host/clock.h"
#include "host/memory.h"
#include "host/process.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "session/corvane.h"
#include "tests/session/fakes.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBits = 16;
constexpr int kBlock = 24;  // pixels of one bit in a frame 640 pixels wide

// Size of the stamped video; the stamp's blocks grow with its width.
cv::Size g_video(640, 480);

int block_pixels() { return kBlock * g_video.width / 640; }

void stamp(cv::Mat& frame, int index) {
    const int block = block_pixels();
    for (int b = 0; b < kBits; ++b) {
        const cv::Rect r(b * block, frame.rows - block, block, block);
        frame(r).setTo(cv::Scalar::all(((index >> b) & 1) != 0 ? 255 : 0));
    }
}

// The number a frame of any size made from a stamped video frame carries
// (the blocks are grey, so the channel order does not matter).
int read_stamp(const cv::Mat& frame) {
    const double sx = frame.cols / static_cast<double>(g_video.width);
    const double sy = frame.rows / static_cast<double>(g_video.height);
    const int block = block_pixels();
    int index = 0;
    for (int b = 0; b < kBits; ++b) {
        const int x = static_cast<int>((b * block + block / 2) * sx);
        const int y = static_cast<int>((g_video.height - block / 2) * sy);
        const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
        if (p[0] + p[1] + p[2] > 3 * 128) index |= 1 << b;
    }
    return index;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

void print_stats(const char* what, const std::vector<double>& ms) {
    const double mean = ms.empty() ? 0 : std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
    std::printf("  %-34s mean %7.2f ms  p50 %7.2f  p95 %7.2f  max %7.2f  (n=%zu)\n", what, mean,
                percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0), ms.size());
}

double mono() { return host::clock().monotonic(); }

// The session's stdout (its workers' too) goes to the null device; figures
// go to the real one.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int out = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::close(out);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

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

class TimedDirectQueue final : public session::QueueFactory {
public:
    std::shared_ptr<TimedQueue> direct, results;
    host::QueuePtr analysis;  // capture -> face
    std::vector<std::pair<int, double>> frames_taken;  // frame number, time
    // Capture time of the frame each result was measured on, time taken.
    std::vector<std::pair<double, double>> results_taken;
    host::QueuePtr plain(std::int64_t maxsize, std::size_t ring_bytes) override {
        auto q = session::QueueFactory::plain(maxsize, ring_bytes);
        if (++made_ == 1) analysis = q;  // the first one made
        if (made_ == 2) {                // the second one made
            return direct = std::make_shared<TimedQueue>(q, [this](const host::Value& v, double now) {
                       const auto m = processes::CaptureMessage::from_value(v);
                       if (m.frame) frames_taken.emplace_back(read_stamp(*m.frame), now);
                   });
        }
        if (made_ == 5) {  // the output gate's results
            return results = std::make_shared<TimedQueue>(q, [this](const host::Value& v, double now) {
                       results_taken.emplace_back(processes::ResultMessage::from_value(v).capture_time, now);
                   });
        }
        return q;
    }

private:
    int made_ = 0;
};

// Proportional set size of a process in KiB (0 when it is gone).
long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// The live worker processes started by this one, with their roles.
std::map<pid_t, std::string> children() {
    std::map<pid_t, std::string> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at < args.size()) {
            const std::size_t end = args.find('\0', at);
            parts.push_back(args.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        // A child still between spawn and exec shares this process's memory:
        // counted once, here, not again.
        if (parts.size() > 2 && parts[1] == "--corvane-worker") out[pid] = parts[2];
    }
    ::closedir(d);
    return out;
}

// Samples the session's memory and the depth of the capture -> face queue
// until stopped.
class Sampler {
public:
    // The capture -> face queue and the capture -> display loop queue, once made.
    explicit Sampler(std::function<host::QueuePtr()> analysis, std::function<host::QueuePtr()> direct)
        : analysis_(std::move(analysis)), direct_(std::move(direct)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Sampler() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long max_pss_sum_kib = 0;
    std::map<std::string, long> max_pss_kib;  // by process role
    std::int64_t max_depth = 0;
    std::vector<std::pair<double, std::int64_t>> depths;  // time, depth when it changed
    std::int64_t max_direct_depth = 0;
    std::vector<std::pair<double, std::int64_t>> direct_depths;

private:
    void run() {
        double next_pss = 0;
        while (!done_) {
            note_depth(analysis_(), max_depth, depths);
            note_depth(direct_(), max_direct_depth, direct_depths);
            const double now = mono();
            if (now >= next_pss) {
                next_pss = now + 0.25;
                long sum = pss_kib(::getpid());
                max_pss_kib["session (this process)"] = std::max(max_pss_kib["session (this process)"], sum);
                for (const auto& [pid, role] : children()) {
                    const long kib = pss_kib(pid);
                    sum += kib;
                    max_pss_kib[role] = std::max(max_pss_kib[role], kib);
                }
                max_pss_sum_kib = std::max(max_pss_sum_kib, sum);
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
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Publication {
    double time;
    int video_frame;
    double result_capture_time;  // of the frame the newest result was measured on
};

// The stamped video of `seconds` + 5 s: made in `dir`, or found there from
// an earlier run. Motion JPEG at high quality: the stamps' blocks survive
// it exactly.
std::string stamped_video(const fs::path& dir, double seconds) {
    const int frames = static_cast<int>((seconds + 5) * 30);
    const fs::path path = dir / ("stamped-" + std::to_string(g_video.width) + "x" + std::to_string(g_video.height) +
                                 "-" + std::to_string(frames) + ".avi");
    if (fs::exists(path)) return path.string();
    std::printf("e2e: generating %.0f s of %dx%d pulse video...\n", seconds + 5, g_video.width, g_video.height);
    std::fflush(stdout);
    app::synth::PulseVideoOptions o;
    o.seconds = 4;
    o.width = g_video.width;
    o.height = g_video.height;
    const app::synth::PulseVideo video(o);
    std::vector<cv::Mat> picture;
    for (int i = 0; i < video.frame_count(); ++i) picture.push_back(video.frame(i));
    const fs::path part = path.string() + ".part.avi";
    {
        cv::VideoWriter writer(part.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                               o.fps, video.frame_size(), {cv::VIDEOWRITER_PROP_QUALITY, 90});
        if (!writer.isOpened()) throw std::runtime_error("cannot write " + part.string());
        for (int i = 0; i < frames; ++i) {
            cv::Mat f = picture[static_cast<std::size_t>(i) % picture.size()].clone();
            stamp(f, i);
            writer.write(f);
        }
    }
    fs::rename(part, path);
    return path.string();
}

void bench_e2e(double seconds, const std::string& video_dir) {
    const fs::path dir = fs::temp_directory_path() / ("corvane-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = stamped_video(video_dir.empty() ? dir : fs::path(video_dir), seconds);

    app::Constants::set("CAPTURE_SOURCE_FILE", path);
    app::Constants::set("CAPTURE_SOURCE_LOOP", false);
    app::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    // The worker beside this executable when there is one (a copy of both
    // keeps a build's figures), else the build's.
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "corvane-worker";
    host::set_worker_executable(fs::exists(beside) ? beside.string()
                                                   : std::string(CORVANE_BINARY_DIR "/processes/corvane-worker"));

    session::Module& m = session::module();
    auto queues = std::make_shared<TimedDirectQueue>();
    m.queues = queues;
    std::mutex mu;
    std::vector<Publication> pubs;
    struct Writer final : app::VirtualCamera {
        std::unique_ptr<app::WindowsVirtualCamera> real;
        std::function<void(const cv::Mat&)> on_send;
        std::optional<std::string> backend() const override { return real->backend(); }
        void send(const cv::Mat& rgb) override {
            real->send(rgb);
            on_send(rgb);
        }
        void sleep_until_next_frame() override { real->sleep_until_next_frame(); }
        void close() override { real->close(); }
    };
    m._VirtualCam = [&](int w, int h, double fps) -> std::unique_ptr<app::VirtualCamera> {
        auto writer = std::make_unique<Writer>();
        writer->real = std::make_unique<app::WindowsVirtualCamera>(w, h, fps);
        writer->on_send = [&](const cv::Mat& rgb) {
            std::lock_guard lock(mu);
            pubs.push_back({mono(), read_stamp(rgb),
                            queues->results_taken.empty() ? 0.0 : queues->results_taken.back().first});
        };
        return writer;
    };

    auto stop = std::make_shared<host::Event>();
    auto overlay = std::make_shared<host::Event>();
    session::Corvane corvane(stop, overlay, [](const cv::Mat&) {}, [](const std::string&) {},
                             [] { return host::Value(0); }, host::Dict{{"role", "local"}});
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop->set();
    });
    Sampler sampler([&] { return queues->analysis; }, [&]() -> host::QueuePtr { return queues->direct; });
    {
        QuietStdout quiet;
        corvane.run();
    }
    sampler.stop();
    timer.join();

    // Frame i was due at t0 + i / 30; t0 from the earliest arrival.
    double t0 = 1e300;
    for (const auto& [i, t] : queues->frames_taken) t0 = std::min(t0, t - i / 30.0);
    const double warm = pubs.empty() ? 0 : pubs.front().time + 8.0;  // past start-up and calibration
    std::vector<double> video_ms, readout_ms;
    double first = 0, last = 0;
    std::size_t n = 0;
    for (const auto& p : pubs) {
        if (p.time < warm) continue;
        if (n++ == 0) first = p.time;
        last = p.time;
        video_ms.push_back((p.time - (t0 + p.video_frame / 30.0)) * 1000.0);
        readout_ms.push_back((p.time - p.result_capture_time) * 1000.0);
    }
    // Camera frames handed on: the newest frame number on the direct queue.
    int first_taken = -1, last_taken = -1;
    double first_taken_t = 0, last_taken_t = 0;
    for (const auto& [i, t] : queues->frames_taken) {
        if (t < warm) continue;
        if (first_taken < 0) first_taken = i, first_taken_t = t;
        if (i > last_taken) last_taken = i, last_taken_t = t;
    }
    // Results: the first arrival of each analysed frame's result, from the
    // time the camera (the video file's clock) delivered that frame.
    std::set<double> seen;
    std::vector<double> result_ms;
    double first_result = 0, last_result = 0;
    for (const auto& [captured, t] : queues->results_taken) {
        if (t < warm || !seen.insert(captured).second) continue;
        if (result_ms.empty()) first_result = t;
        last_result = t;
        result_ms.push_back((t - captured) * 1000.0);
    }
    std::printf("e2e: %dx%d, %.0f s session, %zu frames published after warm-up\n", g_video.width,
                g_video.height, seconds, n);
    std::printf("  camera frames handed on per second   %7.2f  (camera: 30)\n",
                last_taken > first_taken ? (last_taken - first_taken) / (last_taken_t - first_taken_t) : 0.0);
    std::printf("  analysed frames per second           %7.2f\n",
                result_ms.size() > 1 ? (result_ms.size() - 1) / (last_result - first_result) : 0.0);
    std::printf("  published frames per second          %7.2f\n", n > 1 ? (n - 1) / (last - first) : 0.0);
    auto after_warm = [&](const std::vector<std::pair<double, std::int64_t>>& changes) {
        std::int64_t deepest = 0;
        for (const auto& [t, depth] : changes)  // the depth at warm-up, and every depth after
            deepest = t < warm ? depth : std::max(deepest, depth);
        return static_cast<long long>(deepest);
    };
    std::printf("  deepest capture -> face queue        %7lld frames (after warm-up %lld)\n",
                static_cast<long long>(sampler.max_depth), after_warm(sampler.depths));
    std::printf("  deepest capture -> display queue     %7lld frames (after warm-up %lld)\n",
                static_cast<long long>(sampler.max_direct_depth), after_warm(sampler.direct_depths));
    print_stats("capture -> result at display loop", result_ms);
    print_stats("camera -> published picture", video_ms);
    print_stats("camera -> published readout", readout_ms);
    std::printf("  PSS of the session's processes, largest sum %7.1f MB\n", sampler.max_pss_sum_kib / 1024.0);
    for (const auto& [role, kib] : sampler.max_pss_kib)
        if (kib > 0) std::printf("    %-32s largest %7.1f MB\n", role.c_str(), kib / 1024.0);
    fs::remove_all(dir);
}

void bench_loop() {
    host::FakeClock fake;  // the loop's sleeps cost nothing here
    host::ScopedClock scoped(fake);
    session::Module& m = session::module();
    const session::Module saved = m;
    auto queues = std::make_shared<session_test::FakeQueueFactory>();
    m.queues = queues;
    m.workers = std::make_shared<session_test::FakeWorkerControl>();
    auto windows = std::make_shared<session_test::ScriptedWindows>();
    m.windows = windows;
    auto stop = std::make_shared<host::Event>();
    windows->stop_button = stop;

    app::synth::PulseVideoOptions o;
    o.seconds = 2;
    const app::synth::PulseVideo video(o);
    const host::Value result = session_test::make_result({});

    for (bool with_result : {false, true}) {
        std::vector<double> pass_ms;
        auto tick = std::chrono::steady_clock::now();
        windows->passes = 0;
        windows->max_passes = 301;
        stop->clear();
        queues->made.clear();
        windows->script = [&](int pass) {
            const auto now = std::chrono::steady_clock::now();
            if (pass > 1) pass_ms.push_back(std::chrono::duration<double, std::milli>(now - tick).count());
            queues->made.at(1)->put(processes::CaptureMessage{true, video.frame(pass % video.frame_count())}.to_value());
            if (with_result) queues->made.at(4)->put(result);
            tick = std::chrono::steady_clock::now();
            return -1;
        };
        session::Corvane corvane(stop, std::make_shared<host::Event>(), [](const cv::Mat&) {},
                                 [](const std::string&) {}, [] { return host::Value(0); }, host::Dict());
        {
            QuietStdout quiet;
            corvane.run();
        }
        print_stats(with_result ? "pass with frame + result (publish)" : "pass with a new frame", pass_ms);
    }
    m = saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = host::run_worker_if_requested(argc, argv)) return *status;
    host::use_picture_allocator();  // as the application does
    app::init_constants();
    processes::init_processes_module();
    session::init_corvane_module();
    std::string mode = "all";
    std::string video_dir;
    double seconds = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (a == "--video-dir" && i + 1 < argc) {
            video_dir = argv[++i];
        } else if (a == "--size" && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 160 || h < 120) {
                std::fprintf(stderr, "--size takes WIDTHxHEIGHT\n");
                return 2;
            }
            g_video = cv::Size(w, h);
        } else {
            mode = a;
        }
    }
    if (mode == "loop" || mode == "all") {
        std::printf("display loop, 640x480 camera, 1280x720 virtual camera:\n");
        bench_loop();
    }
    if (mode == "video") stamped_video(video_dir.empty() ? fs::temp_directory_path() : fs::path(video_dir), seconds);
    if (mode == "e2e" || mode == "all") bench_e2e(seconds, video_dir);
    return 0;
}
