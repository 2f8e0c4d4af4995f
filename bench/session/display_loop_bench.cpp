// The display loop's cost per pass, alone: fed in-process with frames of the
// generated pulse video (no workers, no pacing waits), once with a new frame
// each pass, once with a new frame and a result that is drawn, converted and
// published.
//
//   corvane_display_loop_bench [--size WxH]
//
// `corvane_session_bench loop` runs it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/support/bench_support.h"
#include "host/clock.h"
#include "host/memory.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "session/corvane.h"
#include "settings/constants.h"
#include "synthetic/synthetic_video.h"
#include "tests/session/fakes.h"

namespace {

// Swaps the session module's queues, workers and windows for fakes, runs the session's own loop
// twice, and lets the windows' script callback both feed the queues and take the times.
void bench_loop(cv::Size size) {
    host::FakeClock fake;  // the loop's sleeps cost nothing here
    host::ScopedClock scoped(fake);
    session::Module& m = session::module();
    // A copy, not a reference: `m` is the shared module itself, and the last statement writes this
    // copy back over the fakes.
    const session::Module saved = m;
    auto queues = std::make_shared<session_test::FakeQueueFactory>();
    m.queues = queues;
    m.workers = std::make_shared<session_test::FakeWorkerControl>();
    auto windows = std::make_shared<session_test::ScriptedWindows>();
    m.windows = windows;
    auto stop = std::make_shared<host::Event>();
    windows->stop_button = stop;

    synth::PulseVideoOptions o;
    o.seconds = 2;
    o.width = size.width;
    o.height = size.height;
    const synth::PulseVideo video(o);
    // Built once and put again on each pass, so making it adds nothing to the figures.
    const host::Value result = session_test::make_result({});

    for (bool with_result : {false, true}) {
        std::vector<double> pass_ms;
        // Read from the standard library, not from the host clock, which is faked here and would
        // not show real time.
        auto tick = std::chrono::steady_clock::now();
        windows->passes = 0;
        windows->max_passes = 301;
        stop->clear();
        // The script finds queues by position, so the second round must not see those of the
        // first.
        queues->made.clear();
        windows->script = [&](int pass) {
            // Time is taken on entry and `tick` is reset on leaving, so generating and encoding
            // the frame falls outside the measured span. The first pass has no predecessor and
            // records nothing.
            const auto now = std::chrono::steady_clock::now();
            if (pass > 1) pass_ms.push_back(std::chrono::duration<double, std::milli>(now - tick).count());
            // Index 1 is the second queue made, which carries camera frames to the display loop;
            // index 4, the fifth, carries results. Frame numbers wrap round when the video is
            // shorter than the run.
            queues->made.at(1)->put(
                host::encode(processes::CaptureMessage{true, video.frame(pass % video.frame_count())}));
            if (with_result) queues->made.at(4)->put(result);
            tick = std::chrono::steady_clock::now();
            return -1;
        };
        session::Corvane corvane(
            stop, std::make_shared<host::Event>(), [](const cv::Mat&) {}, [](const std::string&) {},
            [] { return capture::CameraSource(0); }, host::Dict());
        {
            // Ends with this block, before the statistics are printed.
            bench::QuietStdout quiet;
            corvane.run();
        }
        bench::print_stats(with_result ? "pass with frame + result (publish)" : "pass with a new frame", pass_ms);
    }
    m = saved;
}

}  // namespace

int main(int argc, char** argv) {
    cv::Size size(640, 480);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A trailing `--size` without a value gives none and so ends in the usage message, as does
        // 100x100, which is below the 160x120 minimum.
        const std::optional<cv::Size> given =
            a == "--size" && i + 1 < argc ? bench::size_from_text(argv[i + 1]) : std::nullopt;
        if (given && given->width >= 160 && given->height >= 120) {
            size = *given;
            ++i;
        } else {
            std::fprintf(stderr, "usage: corvane_display_loop_bench [--size WIDTHxHEIGHT]\n");
            return 2;
        }
    }
    host::use_picture_allocator();  // as the application does
    settings::init_constants();
    processes::init_processes_module();
    // Must come before bench_loop, which saves and alters the module set up here.
    session::init_corvane_module();
    std::printf("display loop, %dx%d camera, 1280x720 virtual camera:\n", size.width, size.height);
    bench_loop(size);
    return 0;
}
