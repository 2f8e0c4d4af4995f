// What a session costs and how far it trails the camera.
//
//   corvane_session_bench [e2e|loop|all] [--seconds N]
//
// e2e: a whole session with its four worker processes on the generated
//   640x480 pulse video (N seconds, default 20), published through the
//   shared-memory virtual camera. Each video frame carries its number in a
//   strip of black and white blocks in its lower left corner, so that every
//   published frame tells which camera frame it shows, and the result it
//   was drawn with tells which camera frame that result was measured on.
//   The video is read at 30 frames per second; frame i is due at t0 + i/30,
//   t0 being estimated from the earliest arrival on the direct queue.
//   Printed: frames published and results used per second, and the latency
//   from the camera to the publication of the picture and of the readout.
// loop: the display loop alone, fed in-process (no workers, no pacing
//   waits): the cost of one pass with a new frame, and of one pass with a
//   new frame and a result that is drawn, converted and published.
//
// Run under `taskset -c 0,1` to see a two-core machine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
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
#include "host/process.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "session/corvane.h"
#include "tests/session/fakes.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBits = 16;
constexpr int kBlock = 24;  // pixels of one bit in a 640x480 frame

void stamp(cv::Mat& frame, int index) {
    for (int b = 0; b < kBits; ++b) {
        const cv::Rect r(b * kBlock, frame.rows - kBlock, kBlock, kBlock);
        frame(r).setTo(cv::Scalar::all(((index >> b) & 1) != 0 ? 255 : 0));
    }
}

// The number a frame of any size made from a stamped 640x480 frame carries
// (the blocks are grey, so the channel order does not matter).
int read_stamp(const cv::Mat& frame) {
    const double sx = frame.cols / 640.0, sy = frame.rows / 480.0;
    int index = 0;
    for (int b = 0; b < kBits; ++b) {
        const int x = static_cast<int>((b * kBlock + kBlock / 2) * sx);
        const int y = static_cast<int>((480 - kBlock / 2) * sy);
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

// The session's stdout goes to the null device; figures go to the real one.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

// The direct queue as the display loop sees it: records when each frame
// is taken.
class TimedQueue final : public host::PipelineQueue {
public:
    explicit TimedQueue(host::QueuePtr inner) : inner_(std::move(inner)) {}
    std::vector<std::pair<int, double>> taken;  // frame number, time

    void put(const host::Value& v, bool b, host::Timeout t) override { inner_->put(v, b, t); }
    void put_nowait(const host::Value& v) override { inner_->put_nowait(v); }
    host::Value get(bool b, host::Timeout t) override { return note(inner_->get(b, t)); }
    host::Value get_nowait() override { return note(inner_->get_nowait()); }
    bool empty() override { return inner_->empty(); }
    bool full() override { return inner_->full(); }
    std::int64_t qsize() override { return inner_->qsize(); }
    void close() override { inner_->close(); }
    void join_thread() override { inner_->join_thread(); }
    void cancel_join_thread() override { inner_->cancel_join_thread(); }
    host::Value save(host::ArgWriter& w) const override { return inner_->save(w); }

private:
    host::Value note(host::Value v) {
        const double now = mono();
        const auto m = processes::CaptureMessage::from_value(v);
        if (m.frame) taken.emplace_back(read_stamp(*m.frame), now);
        return v;
    }
    host::QueuePtr inner_;
};

class TimedDirectQueue final : public session::QueueFactory {
public:
    std::shared_ptr<TimedQueue> direct;
    host::QueuePtr plain(std::int64_t maxsize) override {
        auto q = session::QueueFactory::plain(maxsize);
        if (++made_ == 2) return direct = std::make_shared<TimedQueue>(q);  // the second one made
        return q;
    }

private:
    int made_ = 0;
};

struct Publication {
    double time;
    int video_frame;
    int result_frame;
};

void bench_e2e(double seconds) {
    const fs::path dir = fs::temp_directory_path() / ("corvane-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("e2e: generating %.0f s of 640x480 pulse video...\n", seconds + 5);
    std::fflush(stdout);
    app::synth::PulseVideoOptions o;
    o.seconds = seconds + 5;
    const app::synth::PulseVideo video(o);
    // Lossless, so that the stamps survive exactly.
    const std::string path = (dir / "stamped.mkv").string();
    {
        cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), o.fps,
                               video.frame_size());
        if (!writer.isOpened()) throw std::runtime_error("cannot write " + path);
        for (int i = 0; i < video.frame_count(); ++i) {
            cv::Mat f = video.frame(i);
            stamp(f, i);
            writer.write(f);
        }
    }

    app::Constants::set("CAPTURE_SOURCE_FILE", path);
    app::Constants::set("CAPTURE_SOURCE_LOOP", false);
    app::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    host::set_worker_executable(CORVANE_BINARY_DIR "/processes/corvane-worker");

    session::Module& m = session::module();
    auto queues = std::make_shared<TimedDirectQueue>();
    m.queues = queues;
    std::mutex mu;
    std::vector<Publication> pubs;
    int last_result_frame = -1;
    const auto label = m.util.build_meter_label;
    m.util.build_meter_label = [&](const host::Dict& data, const host::Dict& display) {
        last_result_frame = read_stamp(display.at("camera").as_image());
        return label(data, display);
    };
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
            pubs.push_back({mono(), read_stamp(rgb), last_result_frame});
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
    {
        QuietStdout quiet;
        corvane.run();
    }
    timer.join();

    // Frame i was due at t0 + i / 30; t0 from the earliest arrival.
    double t0 = 1e300;
    for (const auto& [i, t] : queues->direct->taken) t0 = std::min(t0, t - i / 30.0);
    const double warm = pubs.empty() ? 0 : pubs.front().time + 8.0;  // past start-up and calibration
    std::vector<double> video_ms, readout_ms;
    double first = 0, last = 0;
    std::size_t n = 0;
    for (const auto& p : pubs) {
        if (p.time < warm) continue;
        if (n++ == 0) first = p.time;
        last = p.time;
        video_ms.push_back((p.time - (t0 + p.video_frame / 30.0)) * 1000.0);
        readout_ms.push_back((p.time - (t0 + p.result_frame / 30.0)) * 1000.0);
    }
    std::printf("e2e: %.0f s session, %zu frames published after warm-up\n", seconds, n);
    std::printf("  published frames per second          %7.2f  (camera: 30)\n", n > 1 ? (n - 1) / (last - first) : 0.0);
    print_stats("camera -> published picture", video_ms);
    print_stats("camera -> published readout", readout_ms);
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
    app::init_constants();
    processes::init_processes_module();
    session::init_corvane_module();
    std::string mode = "all";
    double seconds = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else {
            mode = a;
        }
    }
    std::printf("display loop, 640x480 camera, 1280x720 virtual camera:\n");
    if (mode == "loop" || mode == "all") bench_loop();
    if (mode == "e2e" || mode == "all") bench_e2e(seconds);
    return 0;
}
