// Cost of the face and skin stage per analysis frame, and the frame rate the
// stage sustains on one core.
//
//   corvane_face_bench [FRAMES]
//
// For a 640x480 and a 1280x720 camera, frames of the synthetic pulse video
// (default motion and noise) are reduced by ANALYSIS_DOWNSCALE_FACTOR as the
// capture stage reduces them. Then:
//  - the steps: grey conversion, face detection (one upsampling step),
//    landmarks, and the skin masking and means, each timed per frame;
//  - the whole stage: ProcessAWorker::run on this thread, pinned to one CPU,
//    taking the frames from a real inter-process queue and putting its
//    messages on another, which a second thread drains; the rate is taken
//    between the first and the last message of the main loop.
// The landmark model is FACE_LANDMARK_MODEL, else the bundled one.
#include <fcntl.h>
#include <sched.h>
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
#include "face/face_util.h"
#include "synthetic/synthetic_video.h"
#include "host/console.h"
#include "host/event.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "processes/stages.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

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
    std::printf("  %-22s mean %7.2f ms   p50 %7.2f ms   p95 %7.2f ms\n", what, s.mean(), s.percentile(0.5),
                s.percentile(0.95));
}

std::string model_path() {
    const char* env = std::getenv("FACE_LANDMARK_MODEL");
    if (env != nullptr && *env != '\0') return env;
    return app::get_bundled_path("corvane/shape_predictor_68_face_landmarks.dat");
}

void pin_to_one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);  // this thread only
    cv::setNumThreads(1);
}

std::vector<cv::Mat> analysis_frames(cv::Size camera, int count, int factor) {
    app::synth::PulseVideoOptions o;
    o.width = camera.width;
    o.height = camera.height;
    o.seconds = count / o.fps;
    const app::synth::PulseVideo video(o);
    std::vector<cv::Mat> out;
    for (int i = 0; i < video.frame_count(); ++i) {
        cv::Mat a;
        cv::resize(video.frame(i), a, cv::Size(camera.width / factor, camera.height / factor), 0, 0, cv::INTER_LINEAR);
        out.push_back(a);
    }
    return out;
}

void bench_steps(const std::vector<cv::Mat>& frames, app::FaceDetector& detector, app::LandmarkPredictor& predictor) {
    Stats gray_s, detect_s, landmarks_s, mask_s;
    int faces = 0;
    // The calibrated range of a typical session: wide around the face's HSV.
    const app::HsvBound low{0, 20, 60}, high{40, 200, 255};
    for (const cv::Mat& frame : frames) {
        auto t = Clock::now();
        cv::Mat gray;
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        gray_s.add(ms_since(t));

        t = Clock::now();
        const app::FaceDetections d = detector.run(gray, 1, 0.8);
        detect_s.add(ms_since(t));
        if (d.rects.size() != 1) continue;
        ++faces;

        t = Clock::now();
        const app::Landmarks pts = app::shape_to_array(predictor.predict(gray, d.rects[0]));
        landmarks_s.add(ms_since(t));

        t = Clock::now();
        cv::Mat face;
        cv::bitwise_and(frame, app::skin_region(frame.size(), pts), face);
        const cv::Mat mask = app::apply_mask(face, low, high).first;
        const cv::Mat skin = app::image_to_array(mask);
        cv::Mat means;
        if (skin.rows > 0) cv::reduce(skin, means, 0, cv::REDUCE_AVG, CV_64F);
        mask_s.add(ms_since(t));
    }
    std::printf("  faces found in %d of %zu frames\n", faces, frames.size());
    print_stats("grey conversion", gray_s);
    print_stats("face detection", detect_s);
    print_stats("landmarks", landmarks_s);
    print_stats("skin mask and means", mask_s);
    std::printf("  %-22s %7.1f fps\n", "steps alone, one core",
                1000.0 / (gray_s.mean() + detect_s.mean() + landmarks_s.mean() + mask_s.mean()));
}

double bench_stage(const std::vector<cv::Mat>& frames, int passes) {
    app::Constants::set("CAMERA_SETTLE_TIME_SEC", 0.0);
    app::Constants::set("CALIBRATION_FACE_FRAMES_REQUIRED", 1);
    auto input = std::make_shared<host::Queue>();
    auto output = std::make_shared<host::Queue>();
    auto telemetry = std::make_shared<host::Queue>(100);
    for (int i = 0; i <= passes; ++i)
        input->put(processes::CaptureMessage{true, frames[static_cast<std::size_t>(i) % frames.size()]}.to_value());
    input->put(processes::CaptureMessage{false, std::nullopt}.to_value());

    std::vector<Clock::time_point> arrivals;
    std::thread drain([&] {
        for (;;) {
            const host::Value item = output->get(true, 120.0);
            arrivals.push_back(Clock::now());
            if (static_cast<int>(arrivals.size()) == passes) return;
            (void)item;
        }
    });
    processes::ProcessAWorker stage(input, output, std::make_shared<host::Event>(), std::make_shared<host::Event>(),
                                    telemetry);
    std::thread worker([&] {
        pin_to_one_cpu();
        stage.run();
    });
    worker.join();
    drain.join();
    const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    return (static_cast<double>(arrivals.size()) - 1) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    app::init_constants();
    processes::init_processes_module();
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 150;
    const int factor = static_cast<int>(app::Constants::get_or("ANALYSIS_DOWNSCALE_FACTOR", 3).to_real());

    const std::string path = model_path();
    auto t = Clock::now();
    auto detector = app::make_frontal_face_detector();
    const double detector_ms = ms_since(t);
    t = Clock::now();
    auto predictor = app::load_shape_predictor(path);
    std::printf("face detector created in %.0f ms; landmark model %s loaded in %.0f ms\n", detector_ms, path.c_str(),
                ms_since(t));

    for (const cv::Size camera : {cv::Size(640, 480), cv::Size(1280, 720)}) {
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
        // The stage's own console lines are not part of the figures.
        std::fflush(stdout);
        const int saved = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        const double fps = bench_stage(frames, count);
        dup2(saved, 1);
        close(null_fd);
        close(saved);
        std::printf("  %-22s %7.1f fps (messages put by ProcessAWorker::run, one core)\n", "whole stage", fps);
    }
    return 0;
}
