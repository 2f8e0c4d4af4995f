// The capture stage as the session runs it: a real worker process reading a
// video file through the capture that the settings choose.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/constants.h"
#include "host/event.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "processes/stages.h"
#include "tests/processes/capture_stage_support.h"
#include "tests/support/hang_limit.h"

namespace {

using capture_test::has_line;
using capture_test::is_unavailable;
using capture_test::TempDir;
using processes::CaptureMessage;

using test_support::hang_limit;

// Upper bound for a wait: a hang fails the test instead of blocking it.
constexpr double kWait = hang_limit(120.0);
const std::string P = "Process0Worker.run() - ";

// This binary is also the worker executable of the stage it starts.
[[maybe_unused]] const bool registered = [] {
    settings::init_constants();
    processes::init_processes_module();
    return true;
}();

class CaptureProcess : public ::testing::Test {
protected:
    void SetUp() override {
        settings::Constants::reset_defaults();
        unsetenv("CORVANE_CAPTURE_BACKEND");
        settings::Constants::set("CAPTURE_SOURCE_LOOP", false);
        // The end of the clip is no stall worth a line here.
        settings::Constants::set("CAMERA_STALL_WARNING_SEC", 600.0);
    }
    void TearDown() override { settings::Constants::reset_defaults(); }

    // Starts the stage with its standard output collected in `out`.
    std::unique_ptr<processes::CaptureStage> start(capture::CameraSource source = 0) {
        auto w = std::make_unique<processes::CaptureStage>(direct, analysis, pause, stop, std::move(source), telemetry);
        out.capture([&] { w->start(); });
        return w;
    }

    std::vector<std::string> stopped_lines(processes::CaptureStage& w) {
        stop->set();
        w.join(kWait);
        EXPECT_FALSE(w.is_alive());
        EXPECT_EQ(w.exitcode(), 0);
        return capture_test::lines_of(out.text());
    }

    TempDir dir;
    std::shared_ptr<host::Queue> direct = std::make_shared<host::Queue>();
    std::shared_ptr<host::Queue> analysis = std::make_shared<host::Queue>();
    std::shared_ptr<host::Queue> telemetry = std::make_shared<host::Queue>(100);
    std::shared_ptr<host::Event> pause = std::make_shared<host::Event>();
    std::shared_ptr<host::Event> stop = std::make_shared<host::Event>();
    capture_test::ChildOutput out;
};

TEST_F(CaptureProcess, ReadsAVideoFileEndToEnd) {
    const std::string clip = (dir.path() / "clip.avi").string();
    constexpr int kFrames = 60;
    capture_test::write_numbered_clip(clip, kFrames, 30.0);
    settings::Constants::set("CAPTURE_SOURCE_FILE", clip);
    settings::Constants::set("CAM_FPS", 15);
    // The opening reads the warm-up frames and five for the black-frame test.
    const int opening = static_cast<int>(settings::Constants::integer("CAMERA_WARMUP_FRAMES")) + 5;

    // The end of the clip is the camera going quiet: the stage says so soon
    // after its last frame, which is how this test knows it has read the
    // whole clip (the last frame itself may never reach this reader: the
    // stage passes over display frames while three wait unread).
    settings::Constants::set("CAMERA_STALL_WARNING_SEC", 0.2);
    const std::string clip_ended = P + "WARNING: no frame from the camera for ";
    auto said_clip_ended = [&] {
        const std::vector<std::string> now = capture_test::lines_of(out.text());
        return std::any_of(now.begin(), now.end(), [&](const std::string& l) { return l.rfind(clip_ended, 0) == 0; });
    };

    const auto started = std::chrono::steady_clock::now();
    auto w = start();
    // The file keeps its own time like a camera: a reader that is late (a
    // slow or busy machine) may find frames passed over, never repeated or
    // out of order. Read until the stage has said the clip ended and every
    // frame it put before that is taken.
    std::vector<int> shown;
    const auto give_up = started + std::chrono::duration<double>(kWait);
    for (bool ended = false;;) {
        host::Value item;
        try {
            item = direct->get(true, 0.05);
        } catch (const host::Empty&) {
            if (ended) break;  // taken after the line: every frame put before it is in
            ended = said_clip_ended();
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the clip never ended\n" << out.text();
            ASSERT_TRUE(w->is_alive()) << out.text();
            continue;
        }
        const CaptureMessage m = host::decode<processes::CaptureMessage>(item);
        ASSERT_TRUE(m.ret);
        ASSERT_EQ(m.frame->size(), cv::Size(320, 240));
        shown.push_back(capture_test::frame_number(*m.frame));
    }
    const std::vector<std::string> lines = stopped_lines(*w);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Frames after the opening, in order, each once, until the file ended
    // (a stage that was late near the end passes the last frames over).
    ASSERT_FALSE(shown.empty());
    EXPECT_GE(shown.front(), opening);
    EXPECT_LT(shown.back(), kFrames);
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]);

    // The analysis stream: reduced copies of some of those frames, in order,
    // about one in two at CAM_FPS 15 from a 30 fps file: at least half of
    // the frames shown here (the display may have passed over more), and
    // never more than the camera rate allows in the time the stage ran.
    std::vector<int> analysed;
    try {
        for (;;) {
            const CaptureMessage m = host::decode<processes::CaptureMessage>(analysis->get(true, 1.0));
            ASSERT_TRUE(m.ret);
            ASSERT_EQ(m.frame->size(), cv::Size(106, 80));
            analysed.push_back(capture_test::frame_number(*m.frame));
        }
    } catch (const host::Empty&) {
    }
    const int n = static_cast<int>(shown.size());
    EXPECT_GE(static_cast<int>(analysed.size()), (n - 1) / 2 - 2);
    EXPECT_LE(static_cast<double>(analysed.size()), 1.0 + 15.0 * elapsed);
    for (std::size_t i = 1; i < analysed.size(); ++i) EXPECT_GT(analysed[i], analysed[i - 1]);
    for (int a : analysed) EXPECT_TRUE(a >= opening && a < kFrames) << a;

    EXPECT_TRUE(has_line(lines, "processes.Process0Worker.run() - Starting Process0..."));
    EXPECT_TRUE(has_line(lines, P + "camera opened index=0, backend=DSHOW"));
    EXPECT_TRUE(has_line(lines, P + "Process0 ending..."));
    EXPECT_TRUE(has_line(lines, P + "Camera released"));
    EXPECT_TRUE(has_line(lines, P + "Process0 ended."));
}

TEST_F(CaptureProcess, EndsPromptlyOnStopWithQueuesNobodyReads) {
    const std::string clip = (dir.path() / "big.avi").string();
    capture_test::write_numbered_clip(clip, 30, 30.0, {640, 480});
    settings::Constants::set("CAPTURE_SOURCE_FILE", clip);
    settings::Constants::set("CAPTURE_SOURCE_LOOP", true);
    // Room for about one full frame: the stage's further puts wait in its
    // own buffer, which nobody drains.
    direct = std::make_shared<host::Queue>(0, 1u << 20);
    analysis = std::make_shared<host::Queue>(0, 1u << 20);

    auto w = start();
    ASSERT_TRUE(host::decode<processes::CaptureMessage>(direct->get(true, kWait)).ret);
    // A backlog in the stage's own buffers: more analysis frames than the
    // ring holds, and display frames up to the stage's limit of three.
    ASSERT_TRUE(test_support::wait_until([&] { return analysis->qsize() >= 20 && direct->qsize() >= 3; },
                                         [&] { return !w->is_alive(); }, 120.0))
        << "no backlog built up\n"
        << out.text();
    // Stopped, it ends without waiting for a reader (stopped_lines joins it
    // with a bound that only a hang reaches).
    const std::vector<std::string> lines = stopped_lines(*w);
    EXPECT_TRUE(has_line(lines, P + "Process0 ended."));
}

TEST_F(CaptureProcess, AClipThatCannotBeOpenedEndsTheStageWithCameraUnavailable) {
    settings::Constants::set("CAPTURE_SOURCE_FILE", (dir.path() / "missing.avi").string());
    auto w = start();
    EXPECT_TRUE(is_unavailable(direct->get(true, kWait)));
    w->join(kWait);
    EXPECT_EQ(w->exitcode(), 0);
    EXPECT_TRUE(analysis->empty());
    const std::vector<std::string> lines = capture_test::lines_of(out.text());
    EXPECT_TRUE(has_line(lines, P + "ERROR: failed to open camera (requested index=0)"));
    EXPECT_FALSE(has_line(lines, P + "Process0 ending..."));
}

TEST_F(CaptureProcess, TheMacBranchRunsOnThisSystemsCapture) {
    const std::string clip = (dir.path() / "clip.avi").string();
    capture_test::write_numbered_clip(clip, 90, 30.0);
    settings::Constants::set("CAPTURE_SOURCE_FILE", clip);
    settings::Constants::set("IS_MACOS", true);

    auto w = start(0);
    // The stage keeps only the newest frame on the direct queue; what comes
    // is in order.
    std::vector<int> shown;
    for (int i = 0; i < 10; ++i) {
        const CaptureMessage m = host::decode<processes::CaptureMessage>(direct->get(true, kWait));
        ASSERT_TRUE(m.ret);
        shown.push_back(capture_test::frame_number(*m.frame));
    }
    const std::vector<std::string> lines = stopped_lines(*w);
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]);
    EXPECT_TRUE(has_line(lines, P + "MacCamera capture started successfully"));
    EXPECT_TRUE(has_line(lines, P + "Baseline frame dimensions: 320x240"));
    EXPECT_TRUE(has_line(lines, P + "MacCamera capture stopped"));
    EXPECT_TRUE(has_line(lines, P + "Process0 ended."));
}

}  // namespace
