// Cost of the face and skin stage per analysis frame, and the frame rate the
// whole stage sustains on one core.
//
//   corvane_face_bench [FRAMES]
//
// For 640x480, 1280x720 and 1920x1080 cameras, FRAMES (default 150) frames of
// the synthetic pulse video (default motion and noise) are reduced by
// ANALYSIS_DOWNSCALE_FACTOR as the capture stage reduces them. Then:
//  - the steps, each timed per frame on one pinned CPU: grey conversion,
//    face detection on the analysis frame (one upsampling step) and as the
//    stage runs it (on a copy of at most FACE_DETECT_MAX_ROWS rows),
//    landmarks, the followed face's likeness to the detected one, and the
//    skin masking and means; the stage runs the detector
//    only on every FACE_DETECT_INTERVAL_FRAMES-th frame and follows the face
//    from its landmarks between;
//  - the whole stage, as fast as it goes: FaceStage::run on a thread
//    pinned to one CPU, taking frames from a real inter-process queue and
//    putting its messages on another, which a second thread drains. A
//    feeder thread keeps one frame waiting: it puts the next frame once the
//    stage has taken the last one and started on it (its landmarks). The
//    rate is taken between the first and the last message of the main loop,
//    by the wall clock and by the stage thread's own CPU time;
//  - the whole stage behind a 30 fps camera: the same, with the frames put
//    at 30 per second whatever the stage does (from the moment it has
//    primed on the first frame); it shows the messages per
//    second, the frames the stage skipped to stay current, the deepest the
//    input queue got and the share of its CPU the stage used.
// Only the stage's thread is pinned; the feeder and the drain run elsewhere,
// as the capture and pulse stages do in a session.
// The landmark model is FACE_LANDMARK_MODEL, else the bundled one.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "settings/bundled_path.h"
#include "settings/constants.h"
#include "face/face_detector.h"
#include "face/face_tracker.h"
#include "face/face_util.h"
#include "synthetic/synthetic_video.h"
#include "host/console.h"
#include "host/event.h"
#include "host/memory.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "processes/stages.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Stats {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double mean() const {
        double s = 0;
        for (double v : ms) s += v;
        return ms.empty() ? 0 : s / static_cast<double>(ms.size());
    }
    double percentile(double q) const {
        if (ms.empty()) return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    }
};

void print_stats(const char* what, const Stats& s) {
    std::printf("  %-26s mean %7.2f ms   p50 %7.2f ms   p95 %7.2f ms\n", what, s.mean(), s.percentile(0.5),
                s.percentile(0.95));
}

std::string model_path() {
    const char* env = std::getenv("FACE_LANDMARK_MODEL");
    if (env != nullptr && *env != '\0') return env;
    return settings::get_bundled_path("corvane/shape_predictor_68_face_landmarks.dat");
}

void pin_to_one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);  // this thread only
    cv::setNumThreads(1);
}

double thread_cpu_seconds(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<cv::Mat> analysis_frames(cv::Size camera, int count, int factor) {
    synth::PulseVideoOptions o;
    o.width = camera.width;
    o.height = camera.height;
    o.seconds = count / o.fps;
    const synth::PulseVideo video(o);
    std::vector<cv::Mat> out;
    for (int i = 0; i < video.frame_count(); ++i) {
        cv::Mat a;
        cv::resize(video.frame(i), a, cv::Size(camera.width / factor, camera.height / factor), 0, 0, cv::INTER_LINEAR);
        out.push_back(a);
    }
    return out;
}

void bench_steps(const std::vector<cv::Mat>& frames, face::FaceDetector& detector, face::LandmarkPredictor& predictor) {
    Stats gray_s, detect_s, reduced_s, landmarks_s, likeness_s, mask_s;
    cv::Mat first_face;
    const int max_rows = static_cast<int>(settings::Constants::integer("FACE_DETECT_MAX_ROWS"));
    int faces = 0;
    // The calibrated range of a typical session: wide around the face's HSV.
    const face::HsvBound low{0, 20, 60}, high{40, 200, 255};
    for (const cv::Mat& frame : frames) {
        auto t = Clock::now();
        cv::Mat gray;
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        gray_s.add(ms_since(t));

        t = Clock::now();
        const face::FaceDetections d = detector.run(gray, 1, 0.8);
        detect_s.add(ms_since(t));

        t = Clock::now();
        (void)face::detect_faces(detector, gray, max_rows, 1, 0.8);
        reduced_s.add(ms_since(t));
        if (d.rects.size() != 1) continue;
        ++faces;

        t = Clock::now();
        const face::Landmarks pts = face::shape_to_array(predictor.predict(gray, d.rects[0]));
        landmarks_s.add(ms_since(t));

        t = Clock::now();
        const cv::Mat patch = face::face_patch(gray, d.rects[0]);
        if (first_face.empty()) first_face = patch;
        (void)face::patch_likeness(patch, first_face);
        likeness_s.add(ms_since(t));

        t = Clock::now();
        (void)face::measure_skin(frame, pts, low, high, false);
        mask_s.add(ms_since(t));
    }
    std::printf("  faces found in %d of %zu frames\n", faces, frames.size());
    print_stats("grey conversion", gray_s);
    print_stats("detection, analysis frame", detect_s);
    std::printf("  %-26s mean %7.2f ms   p50 %7.2f ms   p95 %7.2f ms   (at most %d rows)\n", "detection as the stage",
                reduced_s.mean(), reduced_s.percentile(0.5), reduced_s.percentile(0.95), max_rows);
    print_stats("landmarks", landmarks_s);
    print_stats("likeness to the detected", likeness_s);
    print_stats("skin mask and means", mask_s);
}

// dlib's models, with a count of the landmark placements: the stage places
// landmarks on every frame it analyses, so a new count means that it has
// taken its frame and is working on it.
class CountingModels final : public face::FaceModels {
public:
    std::atomic<long> predictions{0};

    std::unique_ptr<face::FaceDetector> make_detector() override { return face::make_frontal_face_detector(); }
    std::unique_ptr<face::LandmarkPredictor> load_predictor(const std::string& path) override {
        return std::make_unique<Counting>(face::load_shape_predictor(path), predictions);
    }

private:
    class Counting final : public face::LandmarkPredictor {
    public:
        Counting(std::unique_ptr<face::LandmarkPredictor> inner, std::atomic<long>& count)
            : inner_(std::move(inner)), count_(count) {}
        face::FaceShape predict(const cv::Mat& gray, const face::FaceRect& rect) override {
            ++count_;
            return inner_->predict(gray, rect);
        }
        unsigned long num_parts() const override { return inner_->num_parts(); }

    private:
        std::unique_ptr<face::LandmarkPredictor> inner_;
        std::atomic<long>& count_;
    };
};

struct StageFigures {
    int fed = 0;
    int messages = 0;
    double wall_fps = 0;
    double cpu_fps = 0;
    double cpu_share = 0;  // stage CPU seconds over wall seconds, first to last message
    std::int64_t deepest_input = 0;
};

// Runs the stage on `frames` (the first one completes priming). With
// `camera_fps` 0 the feeder keeps one frame waiting; else it puts frames at
// that rate.
StageFigures bench_stage(const std::vector<cv::Mat>& frames, double camera_fps) {
    settings::Constants::set("CAMERA_SETTLE_TIME_SEC", 0.0);
    settings::Constants::set("CALIBRATION_FACE_FRAMES_REQUIRED", 1);
    CountingModels models;
    face::set_face_models(&models);
    auto input = std::make_shared<host::Queue>();
    auto output = std::make_shared<host::Queue>();
    auto telemetry = std::make_shared<host::Queue>(100);
    processes::FaceStage stage(input, output, std::make_shared<host::Event>(), std::make_shared<host::Event>(),
                               telemetry);
    std::atomic<bool> stage_done{false};
    std::thread worker([&] {
        pin_to_one_cpu();
        stage.run();
        stage_done = true;
    });
    const pthread_t worker_handle = worker.native_handle();

    StageFigures f;
    std::thread feeder([&] {
        auto put = [&](const cv::Mat& frame) {
            f.deepest_input = std::max(f.deepest_input, input->qsize());
            input->put(host::encode(processes::CaptureMessage{true, frame}));
            ++f.fed;
        };
        // The first frame completes priming; the camera starts once the stage
        // has loaded its models and taken it.
        put(frames[0]);
        while (input->qsize() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const Clock::time_point start = Clock::now();
        long seen = 0;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (camera_fps > 0) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>((i - 1) / camera_fps)));
            } else if (i >= 2) {
                // The stage has taken the last frame and is placing its landmarks.
                // A frame without a face places none: after a second, feed on.
                const Clock::time_point waited = Clock::now();
                while ((input->qsize() > 0 || models.predictions.load() == seen) &&
                       Clock::now() - waited < std::chrono::seconds(1))
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                seen = models.predictions.load();
            }
            put(frames[i]);
        }
        input->put(host::encode(processes::CaptureMessage{false, std::nullopt}));
    });

    std::vector<Clock::time_point> arrivals;
    std::vector<double> cpu;
    for (;;) {
        try {
            const host::Value item = output->get(true, 0.2);
            (void)item;
            arrivals.push_back(Clock::now());
            cpu.push_back(thread_cpu_seconds(worker_handle));
        } catch (const host::Empty&) {
            if (stage_done) break;
        }
    }
    feeder.join();
    worker.join();
    face::set_face_models(nullptr);
    f.messages = static_cast<int>(arrivals.size());
    if (arrivals.size() >= 2) {
        const double wall = seconds_between(arrivals.front(), arrivals.back());
        const double cpu_s = cpu.back() - cpu.front();
        f.wall_fps = (static_cast<double>(arrivals.size()) - 1) / wall;
        f.cpu_fps = (static_cast<double>(arrivals.size()) - 1) / cpu_s;
        f.cpu_share = cpu_s / wall;
    }
    return f;
}

// The stage's own console lines are not part of the figures.
template <typename F>
auto quietly(F&& f) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    auto result = f();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null_fd);
    close(saved);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    host::use_picture_allocator();  // as the worker does
    settings::init_constants();
    processes::init_processes_module();
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 150;
    const int factor = static_cast<int>(settings::Constants::get_or("ANALYSIS_DOWNSCALE_FACTOR", 3).to_real());

    const std::string path = model_path();
    auto t = Clock::now();
    auto detector = face::make_frontal_face_detector();
    const double detector_ms = ms_since(t);
    t = Clock::now();
    auto predictor = face::load_shape_predictor(path);
    std::printf("face detector created in %.0f ms; landmark model %s loaded in %.0f ms\n", detector_ms, path.c_str(),
                ms_since(t));

    for (const cv::Size camera : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(1920, 1080)}) {
        const std::vector<cv::Mat> frames = analysis_frames(camera, count, factor);
        std::printf("\ncamera %dx%d, analysis frame %dx%d, %zu frames\n", camera.width, camera.height, frames[0].cols,
                    frames[0].rows, frames.size());
        {
            std::thread one_core([&] {
                pin_to_one_cpu();
                bench_steps(frames, *detector, *predictor);
            });
            one_core.join();
        }
        const StageFigures fast = quietly([&] { return bench_stage(frames, 0); });
        std::printf("  %-26s %7.1f fps wall clock, %7.1f fps by its CPU time (%d messages)\n",
                    "whole stage, one core", fast.wall_fps, fast.cpu_fps, fast.messages);
        const StageFigures paced = quietly([&] { return bench_stage(frames, 30.0); });
        std::printf("  %-26s %7.1f messages/s, %d of %d frames skipped, deepest input queue %lld, CPU %.0f%%\n",
                    "behind a 30 fps camera", paced.wall_fps, paced.fed - 1 - paced.messages, paced.fed - 1,
                    static_cast<long long>(paced.deepest_input), 100.0 * paced.cpu_share);
    }
    return 0;
}
