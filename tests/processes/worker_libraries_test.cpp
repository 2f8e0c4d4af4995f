// Which libraries the real worker executable maps, per role: the image
// library's video input and codecs (and the media libraries they bring) are
// loaded only by a worker that reads video or writes an image.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "host/counted_queue.h"
#include "host/event.h"
#include "host/process.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "processes/stages.h"
#include "settings/constants.h"
#include "tests/processes/capture_stage_support.h"
#include "tests/support/hang_limit.h"

namespace {

using capture_test::has_line;
using capture_test::TempDir;
using host::CountedQueue;
using processes::CaptureMessage;

// Upper bound for a wait: a hang fails the test instead of blocking it.
constexpr double kWait = test_support::hang_limit(120.0);
const std::string kWorker = CORVANE_BINARY_DIR "/processes/corvane-worker";
const std::string P = "Process0Worker.run() - ";

[[maybe_unused]] const bool registered = [] {
    settings::init_constants();
    processes::init_processes_module();
    return true;
}();

std::string maps_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Mapped {
    bool videoio;
    bool imgcodecs;
};

Mapped mapped_by(pid_t pid) {
    const std::string maps = maps_of(pid);
    return {maps.find("libopencv_videoio.so") != std::string::npos,
            maps.find("libopencv_imgcodecs.so") != std::string::npos};
}

class WorkerLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        settings::Constants::reset_defaults();
        unsetenv("CORVANE_CAPTURE_BACKEND");
        unsetenv("CORVANE_SNAPSHOT_DIR");
        self = std::filesystem::read_symlink("/proc/self/exe").string();
        host::set_worker_executable(kWorker);
        clip = (dir.path() / "clip.avi").string();
        capture_test::write_numbered_clip(clip, 60, 30.0);
        settings::Constants::set("CAPTURE_SOURCE_FILE", clip);
        settings::Constants::set("CAPTURE_SOURCE_LOOP", true);
        settings::Constants::set("CAMERA_STALL_WARNING_SEC", 600.0);
    }
    void TearDown() override {
        // Every worker sees the stop, the pulse and output workers too while
        // they wait for input that never comes: each ends by itself.
        stop->set();
        for (const auto& p : workers) {
            p->join(kWait);
            EXPECT_FALSE(p->is_alive()) << p->role() << " did not end on the stop";
        }
        host::set_worker_executable(self);
        unsetenv("CORVANE_SNAPSHOT_DIR");
        settings::Constants::reset_defaults();
    }

    // Starts a worker that the fixture stops and joins at the end.
    template <typename Worker, typename... Args>
    Worker& start(Args&&... args) {
        auto w = std::make_unique<Worker>(std::forward<Args>(args)...);
        Worker& started = *w;
        workers.push_back(std::move(w));
        out.capture([&] { errors.capture([&] { started.start(); }); });
        return started;
    }

    // Waits until the workers' output has `line`.
    bool wait_for_line(const std::string& line) {
        return test_support::wait_until([&] { return has_line(capture_test::lines_of(out.text()), line); }, 120.0);
    }

    TempDir dir;
    std::string self, clip;
    // Unbounded, as the session makes it: the capture stage stops handing
    // frames on while three wait here. A bounded one of two items filled
    // while the test looked at the workers, and the stage then waited for
    // room for good, never seeing the stop.
    std::shared_ptr<host::Queue> direct = std::make_shared<host::Queue>(0);
    // Unbounded, as the session makes it (or one that drops its oldest
    // frame): the capture stage never waits on it, and nothing here reads it.
    std::shared_ptr<CountedQueue> analysis = std::make_shared<CountedQueue>(0);
    std::shared_ptr<CountedQueue> a_to_b = std::make_shared<CountedQueue>(10);
    std::shared_ptr<CountedQueue> b_to_c = std::make_shared<CountedQueue>(10);
    std::shared_ptr<CountedQueue> results = std::make_shared<CountedQueue>(10);
    std::shared_ptr<host::Queue> telemetry = std::make_shared<host::Queue>(100);
    std::shared_ptr<host::Event> pause = std::make_shared<host::Event>();
    std::shared_ptr<host::Event> stop = std::make_shared<host::Event>();
    capture_test::ChildOutput out;
    capture_test::ChildOutput errors{2};
    std::vector<std::unique_ptr<host::Process>> workers;
};

TEST_F(WorkerLibraries, OnlyTheCaptureWorkerLoadsVideoInput) {
    auto& pulse = start<processes::PulseStage>(a_to_b, b_to_c, pause, stop);
    auto& gate =
        start<processes::OutputGate>(b_to_c, results, pause, stop, (dir.path() / "out.csv").string(), telemetry);
    auto& capture = start<processes::CaptureStage>(direct, analysis, pause, stop, 0, telemetry);

    // The capture worker reads the clip: its frames arrive, and it has the
    // video libraries mapped.
    for (int i = 0; i < 3; ++i) {
        const CaptureMessage m = host::decode<processes::CaptureMessage>(direct->get(true, kWait));
        ASSERT_TRUE(m.ret);
        EXPECT_EQ(m.frame->size(), cv::Size(320, 240));
    }
    const Mapped by_capture = mapped_by(capture.pid());
    EXPECT_TRUE(by_capture.videoio);
    EXPECT_TRUE(by_capture.imgcodecs);

    // The pulse and output workers, running their stages, have neither.
    ASSERT_TRUE(wait_for_line("ProcessBWorker.run() - Starting ProcessB...")) << out.text();
    ASSERT_TRUE(wait_for_line("ProcessCWorker.run() - Starting ProcessC")) << out.text();
    for (const host::Process* p : {static_cast<host::Process*>(&pulse),
                                   static_cast<host::Process*>(&gate)}) {
        const Mapped m = mapped_by(p->pid());
        EXPECT_FALSE(m.videoio) << p->role();
        EXPECT_FALSE(m.imgcodecs) << p->role();
    }
}

TEST_F(WorkerLibraries, TheCaptureWorkerWritesItsSnapshotThroughTheModule) {
    // The snapshot is taken once the capture has its first frame (the macOS
    // branch, which runs on this system's capture).
    const std::filesystem::path snapshots = dir.path() / "snapshots";
    setenv("CORVANE_SNAPSHOT_DIR", snapshots.c_str(), 1);
    settings::Constants::set("IS_MACOS", true);
    start<processes::CaptureStage>(direct, analysis, pause, stop, 0, telemetry);

    ASSERT_TRUE(host::decode<processes::CaptureMessage>(direct->get(true, kWait)).ret);
    const std::string png = (snapshots / "config_snapshot.png").string();
    ASSERT_TRUE(wait_for_line("_save_config_snapshot() - Saved post-config frame -> " + png))
        << out.text();
    const cv::Mat saved = cv::imread(png);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.size(), cv::Size(320, 240));
}

TEST_F(WorkerLibraries, ACaptureWorkerWithoutTheModuleFailsSayingWhy) {
    // The worker executable alone, without the module beside it.
    const std::filesystem::path lone = dir.path() / "bin" / "corvane-worker";
    std::filesystem::create_directories(lone.parent_path());
    std::filesystem::copy_file(kWorker, lone);
    host::set_worker_executable(lone.string());

    auto& capture = start<processes::CaptureStage>(direct, analysis, pause, stop, 0, telemetry);
    capture.join(kWait);
    ASSERT_FALSE(capture.is_alive());
    ASSERT_TRUE(capture.exitcode());
    EXPECT_NE(*capture.exitcode(), 0);
    const std::string why = "video input and image writing are unavailable (corvane-videoio.so "
                            "could not be loaded): " +
                            (lone.parent_path() / "corvane-videoio.so").string();
    EXPECT_NE(errors.text().find("Worker 'Process0Worker' failed: " + why), std::string::npos)
        << errors.text();
    EXPECT_FALSE(has_line(capture_test::lines_of(out.text()), P + "Process0 ending..."));
    EXPECT_FALSE(has_line(capture_test::lines_of(out.text()),
                          P + "camera opened index=0, backend=DSHOW"));
}

}  // namespace
