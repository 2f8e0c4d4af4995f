// The capture stage on the macOS branch (IS_MACOS true), driven by a scripted
// macOS camera: source resolution, refusals at the start, the baseline frame,
// contention and recovery, the sensor line and the hand-off.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/testing/mac_camera_fake.h"
#include "host/textforms.h"
#include "tests/processes/capture_stage_support.h"

namespace {

using capture::MacCameraScript;
using capture_test::count_lines;
using capture_test::has_line;
using capture_test::is_unavailable;
using capture_test::P;

// Runs the capture stage on a fake clock against a scripted camera, then compares the printed
// lines, the items put on the queues and the camera calls. The fixture's factory builds a fake
// camera over the current script when the stage asks for one, so a script has to be filled in
// before run_stage(). Hooks on camera calls and queue puts steer a run from inside and set the
// stop event that ends it. The failure text is checked before the rest, because the other results
// mean little after an unexpected exception.
const std::string M = "processes.Process0Worker.run() - ";

// OpenCV takes rows before columns, so height goes first here although callers give the width
// first: frame_of(1280, 720) has 720 rows and 1280 columns.
cv::Mat frame_of(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar(90, 120, 160)); }

class MacStage : public capture_test::StageTest {
protected:
    // The base set-up runs first, so that IS_MACOS is written after it and picks the branch. Tests
    // that loop over cases replace the script for each case, since its call list would otherwise
    // run on.
    void SetUp() override {
        StageTest::SetUp();
        settings::Constants::set("IS_MACOS", true);
        script = std::make_shared<MacCameraScript>();
    }

    // Times (fake clock) of the calls of one method.
    void time_calls(const std::string& method) {
        // The new hook keeps the present one as prev and notes the time before calling it, so a
        // call is timed even if prev throws. A later plain assignment to before, or a new script,
        // would drop the timing.
        script->before = [this, method, prev = script->before](const std::string& m, int n) {
            if (m == method) call_times.push_back(clock.time());
            if (prev) prev(m, n);
        };
    }

    int unavailable_puts() const {
        return static_cast<int>(std::count_if(direct->puts.begin(), direct->puts.end(),
                                              [](const auto& p) { return is_unavailable(p.item); }));
    }

    std::shared_ptr<MacCameraScript> script;
    // The lambda reads script when a camera is asked for, not when the fixture is built, so a test
    // may swap in a new script up to run_stage(). Test and camera share it, which lets the test
    // read the calls afterwards.
    capture::ScopedMacCameraFactory use_camera{[this] {
        return std::make_unique<capture::FakeMacCamera>(script);
    }};
    std::vector<double> call_times;
};

// The type of the source chooses the lookup: text goes to the UID lookup, an integer to the AVF
// conversion. Thus "0" ends at cv2 index 3 and 0 at index 2 under the same script, and a source
// without an entry falls back to 0.
TEST_F(MacStage, ResolvesTheSourceAndSelectsTheDevice) {
    struct Case {
        capture::CameraSource source;
        std::vector<std::string> lines;
        std::string lookup;  // the resolution call, if any
        std::int64_t index;
    };
    const std::vector<Case> cases = {
        {"0",
         {M + "Requested camera source: 0 (str)", M + "UID resolved -> cv2 index 3"},
         "get_cv2_index_from_uid(0)",
         3},
        {"FaceTime-HD",
         {M + "Requested camera source: FaceTime-HD (str)", M + "UID resolution failed, falling back to 0"},
         "get_cv2_index_from_uid(FaceTime-HD)",
         0},
        {0, {M + "Requested camera source: 0 (int)", M + "AVF index 0 -> cv2 index 2"}, "cv2IndexFromAVFIndex(0)", 2},
        {5,
         {M + "Requested camera source: 5 (int)", M + "AVF->cv2 conversion failed, falling back to 0"},
         "cv2IndexFromAVFIndex(5)",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.quoted());
        script = std::make_shared<MacCameraScript>();
        script->uid_index = {{"0", 3}};
        script->avf_index = {{0, 2}};
        // With stop already set the stage goes through start and clean-up without fetching, which
        // is why the expected calls hold no get_frame and the missing baseline is warned about.
        stop->set();
        run_stage(c.source);
        ASSERT_FALSE(failure) << *failure;
        std::vector<std::string> source_lines;
        for (const std::string& l : lines)
            if (l.rfind(M, 0) == 0 && l != M + "Starting Process0...") source_lines.push_back(l);
        EXPECT_EQ(source_lines, c.lines);
        EXPECT_EQ(worker->camera_source, capture::CameraSource(c.index));

        std::vector<std::string> want = {"list_devices"};
        if (!c.lookup.empty()) want.push_back(c.lookup);
        for (const std::string& call :
             {"select_device_from_cv2_index(" + std::to_string(c.index) + ")",
              std::string("is_in_use_by_another_app"), std::string("set_frame_rate(30.0)"),
              std::string("start_capture"), std::string("get_metadata"),
              std::string("lock_auto_adjustments"), std::string("stop_capture")})
            want.push_back(call);
        // Comparing the whole list checks the order too: the device is selected and tested for
        // another user before the rate is set, and the sensor is read before the lock.
        EXPECT_EQ(script->calls, want);
        EXPECT_TRUE(has_line(lines, P + "WARNING: No baseline frame available yet"));
        EXPECT_TRUE(has_line(lines, P + "MacCamera capture stopped"));
    }
}

TEST_F(MacStage, GivesUpWhenTheCameraIsBusyOrWillNotStart) {
    struct Case {
        const char* what;
        bool busy;
        std::string line;
    };
    // Starting would be refused in both cases, but the busy test comes first. Hence no
    // start_capture call when busy and one when refused.
    for (const Case& c : std::vector<Case>{
             {"busy", true, P + "Camera busy before capture start"},
             {"start refused", false, P + "ERROR: Failed to start MacCamera capture"}}) {
        SCOPED_TRACE(c.what);
        script = std::make_shared<MacCameraScript>();
        script->in_use = [&](int) { return c.busy; };
        script->start = [](int) { return false; };
        // Two old items wait and one item is left at the end, so the stage must empty the queue
        // before it puts CAMERA_UNAVAILABLE. That put is non-blocking, so giving up cannot hang on
        // a full queue.
        direct->items = {host::Value("stale"), host::Value("stale")};
        direct->puts.clear();
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;
        EXPECT_EQ(count_lines(lines, c.line), 1);
        ASSERT_EQ(direct->items.size(), 1u);
        EXPECT_TRUE(is_unavailable(direct->items.front()));
        EXPECT_FALSE(direct->puts.back().blocking);
        EXPECT_TRUE(analysis->puts.empty());
        EXPECT_FALSE(has_line(lines, P + "MacCamera capture started successfully"));
        EXPECT_FALSE(has_line(lines, P + "Process0 ending..."));
        EXPECT_FALSE(has_line(lines, P + "Process0 ended."));
        EXPECT_EQ(script->count("start_capture"), c.busy ? 0 : 1);
        // No capture began, so there is nothing to stop.
        EXPECT_EQ(script->count("stop_capture"), 0);
        EXPECT_EQ(direct->releases + analysis->releases + telemetry->releases, 0);
    }
}

TEST_F(MacStage, AFailedLockIsPrintedAndTheStartGoesOn) {
    // The lock fails after the sensor values marked the scene dark.
    script->metadata = [](int) {
        // An average of 10 against a target of 100 counts as a dark scene, and the AGC value is
        // what the event must carry as warmup_gain.
        return host::Value(host::Dict{{"AEAverage", 10}, {"AETarget", 100}, {"AGC", 8.0}});
    };
    script->fail = {"lock_auto_adjustments"};
    script->frames = [](int) { return frame_of(64, 48); };
    // The first frame handed over ends the run, which shows that the loop was reached in spite of
    // the failed lock.
    direct->on_put = [this](const host::Value&) { stop->set(); };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(capture_test::line_after(lines, P + "exception during external-camera lock:"),
              std::optional<std::string>("std::runtime_error: lock_auto_adjustments failed"));
    const std::vector<host::Dict> events = telemetry_of("CaptureHealth");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(host::identical(events[0].at("warmup_gain"), host::Value(8.0)));
    EXPECT_TRUE(has_line(lines, P + "Baseline frame dimensions: 64x48"));
}

TEST_F(MacStage, TheBaselineFrameFixesTheSizeAndIsArchived) {
    capture_test::TempDir dir;
    setenv("CORVANE_SNAPSHOT_DIR", dir.path().c_str(), 1);
    const std::filesystem::path snapshot = dir.path() / "config_snapshot.png";
    struct Case {
        double first_frame_after;
        bool baseline;
    };
    // The baseline wait ends somewhere between the two delays: a first frame after 0.5 s is still
    // taken, one after 2.5 s comes too late and leaves neither a size line nor a snapshot.
    for (const Case& c : std::vector<Case>{{0.5, true}, {2.5, false}}) {
        SCOPED_TRACE(c.first_frame_after);
        // The first case writes the file, so without this the second would find it and fail.
        std::filesystem::remove(snapshot);
        script = std::make_shared<MacCameraScript>();
        double started = 0;
        script->before = [&](const std::string& m, int) {
            if (m == "start_capture") started = clock.time();
        };
        script->frames = [&](int) -> std::optional<cv::Mat> {
            if (clock.time() - started < c.first_frame_after) return std::nullopt;
            return frame_of(1280, 720);
        };
        stop->clear();
        direct->puts.clear();
        direct->on_put = [this](const host::Value&) { stop->set(); };
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;
        EXPECT_EQ(count_lines(lines, P + "Baseline frame dimensions: 1280x720"), c.baseline ? 1 : 0);
        EXPECT_EQ(has_line(lines, P + "WARNING: No baseline frame available yet"), !c.baseline);
        EXPECT_EQ(std::filesystem::exists(snapshot), c.baseline);
        EXPECT_EQ(has_line(lines, "_save_config_snapshot() - Saved post-config frame -> " +
                                      snapshot.string()),
                  c.baseline);
        // The loop got its frame either way; it is full size on the direct queue.
        ASSERT_EQ(direct->puts.size(), 1u);
        EXPECT_EQ(host::decode<processes::CaptureMessage>(direct->puts[0].item).frame->size(), cv::Size(1280, 720));
    }
}

TEST_F(MacStage, AStopDuringTheBaselineWaitEndsTheStageAtOnce) {
    // Calls are numbered from 0 and the hook runs before the call. Stop is set ahead of the fourth
    // fetch, that fetch still completes, and a fifth would show that the wait ignored the stop.
    script->before = [this](const std::string& m, int n) {
        if (m == "get_frame" && n == 3) stop->set();
    };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(script->count("get_frame"), 4);
    EXPECT_TRUE(has_line(lines, P + "WARNING: No baseline frame available yet"));
    EXPECT_TRUE(has_line(lines, P + "Process0 ended."));
    EXPECT_TRUE(direct->puts.empty());
}

TEST_F(MacStage, HandsOffEveryFrameAfterEmptyingTheDirectQueue) {
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 0.25);
    script->frames = [](int) { return frame_of(300, 150); };
    time_calls("get_frame");
    int handed = 0;
    // The hook runs with the new item already in the queue, so a size of 1 means that the two old
    // ones were removed first.
    direct->on_put = [&](const host::Value&) {
        // Stale items left for the stage: it must empty the queue first.
        EXPECT_EQ(direct->items.size(), 1u);
        if (++handed == 30) stop->set();
        // The display loop takes the frame; two stale items come in its place.
        direct->items = {host::Value("stale"), host::Value("stale")};
    };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    ASSERT_EQ(analysis->puts.size(), 30u);
    for (const auto& p : analysis->puts) {
        EXPECT_TRUE(p.blocking);
        EXPECT_EQ(host::decode<processes::CaptureMessage>(p.item).frame->size(), cv::Size(100, 50));
    }
    // At most CAM_FPS fetches a second.
    for (std::size_t i = 2; i < call_times.size(); ++i)
        EXPECT_GE(call_times[i] - call_times[i - 1], 1.0 / 30 - 1e-6);
    // Two stale items dropped per frame, counted as direct drops.
    const std::vector<host::Dict> stats = telemetry_of("Process0");
    ASSERT_FALSE(stats.empty());
    // The last report is used because the very first frame found no old items; a report that
    // includes it has fewer than two drops per frame.
    const host::Dict& s = stats.back();
    EXPECT_DOUBLE_EQ(s.at("direct_drop_fps").as_real(), 2 * s.at("direct_fps").as_real());
    EXPECT_DOUBLE_EQ(s.at("pipeline_drop_fps").as_real(), 0.0);
}

TEST_F(MacStage, AWallClockSteppedBackAnHourLeavesThePacingAlone) {
    script->frames = [](int) { return frame_of(300, 150); };
    std::vector<double> fetched;  // monotonic times of the fetches
    script->before = [&](const std::string& m, int) {
        if (m == "get_frame") fetched.push_back(clock.monotonic());
    };
    double longest_sleep = 0.0;
    clock.on_sleep = [&](double seconds) { longest_sleep = std::max(longest_sleep, seconds); };
    int handed = 0;
    direct->on_put = [&](const host::Value&) {
        // Only the wall clock moves. The fetches are timed with the monotonic clock, so the
        // measurement itself does not jump.
        if (++handed == 10) clock.set_time(clock.time() - 3600.0);
        if (handed == 40) stop->set();
    };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(analysis->puts.size(), 40u);
    // No hour-long sleep, and still at most CAM_FPS fetches a second.
    EXPECT_LE(longest_sleep, 1.0 / 30 + 1e-9);
    for (std::size_t i = 2; i < fetched.size(); ++i) EXPECT_GE(fetched[i] - fetched[i - 1], 1.0 / 30 - 1e-6);
    // fetched[0] is the baseline fetch, so 40 loop fetches span 39 periods, or 1.3 s. The bound of
    // 40/30 s leaves one period spare and catches a pace that slows down after the step.
    EXPECT_LE(fetched.back() - fetched[1], 40.0 / 30 + 1e-6);
}

// ---------------------------------------------------------------- contention

TEST_F(MacStage, ASizeChangeStartsContentionAndRecoveryTakesTheNewSize) {
    // 1280x720 until the tenth fetch, then 640x480 while nobody else holds the
    // camera; after a restart the camera delivers 1920x1080.
    int after_recovery = 0;
    script->frames = [this](int n) -> std::optional<cv::Mat> {
        // The new size depends on a second start_capture, so it can be seen only after a recovery,
        // however many fetches went before.
        if (script->count("start_capture") > 1) return frame_of(1920, 1080);
        return n < 10 ? frame_of(1280, 720) : frame_of(640, 480);
    };
    direct->on_put = [&](const host::Value& item) {
        if (is_unavailable(item)) return;
        const cv::Mat f = host::decode<processes::CaptureMessage>(item).frame.value();
        if (f.cols == 1920 && ++after_recovery == 3) stop->set();
    };
    // This item is text while the camera's messages are tuples, so the tuple check below fails if
    // contention leaves it in the queue.
    analysis->items.push_back(host::Value("untaken frame"));
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    // in_use=False shows that a changed size is enough by itself to start contention.
    EXPECT_EQ(count_lines(lines, P + "Camera contention detected (in_use=False, dims=(640, 480), "
                                     "expected=(1280, 720))"),
              1);
    EXPECT_EQ(count_lines(lines, P + "Attempting camera recovery..."), 1);
    EXPECT_EQ(count_lines(lines, P + "Camera recovery succeeded (1920x1080)"), 1);
    EXPECT_GE(unavailable_puts(), 1);
    // Nothing but the camera's frames reached the analysis queue; what the
    // face and skin stage had not taken was dropped.
    for (const auto& p : analysis->items) EXPECT_TRUE(p.is_tuple());
    EXPECT_EQ(after_recovery, 3);
}

TEST_F(MacStage, AnotherApplicationHoldsTheCameraUntilARecoveryFindsItFree) {
    // In use from the 5th fetch for 3.5 s; no frame comes while it is held;
    // the first two restarts are refused.
    double held_from = -1;
    const auto held = [&] { return held_from >= 0 && clock.time() - held_from < 3.5; };
    script->in_use = [&](int) { return held(); };
    script->frames = [&](int n) -> std::optional<cv::Mat> {
        if (n == 5) held_from = clock.time();
        if (held()) return std::nullopt;
        return frame_of(64, 48);
    };
    // Start 0 is the stage's own and has to succeed; starts 1 and 2 are the refused recoveries.
    script->start = [](int n) { return n == 0 || n >= 3; };
    // A recovery attempt begins with stop_capture, so these times stand for the attempts. The
    // clean-up adds one more stop, hence the list may be longer than the number of attempts.
    time_calls("stop_capture");
    int frames_after = 0;
    direct->on_put = [&](const host::Value& item) {
        if (held_from >= 0 && !is_unavailable(item) && ++frames_after == 5) stop->set();
    };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(count_lines(lines, P + "Camera contention detected (in_use=True, dims=None, "
                                     "expected=(64, 48))"),
              1);
    // Attempts at least a second apart; refused restarts print nothing more.
    const int attempts = count_lines(lines, P + "Attempting camera recovery...");
    // Two starts are refused and a third attempt can still fall within the 3.5 s hold, so success
    // is expected at the fourth or later.
    EXPECT_GE(attempts, 4);
    ASSERT_GE(call_times.size(), static_cast<std::size_t>(attempts));
    for (int i = 1; i < attempts; ++i) EXPECT_GE(call_times[i] - call_times[i - 1], 1.0);
    EXPECT_EQ(count_lines(lines, P + "Camera recovery succeeded (64x48)"), 1);
    // The search has a capital R, as in the messages for failed recovery calls; "Camera recovery
    // succeeded" does not match it.
    for (const std::string& l : lines) EXPECT_EQ(l.find("Recovery"), std::string::npos) << l;
    // CAMERA_UNAVAILABLE on every contended pass, far more often than attempts.
    EXPECT_GT(unavailable_puts(), 2 * attempts);
    // No statistics while contended: the counters did not move.
    EXPECT_EQ(frames_after, 5);
}

TEST_F(MacStage, RecoveryFailuresArePrintedAndTheStageStaysContended) {
    script->frames = [](int) { return frame_of(64, 48); };
    // The fetch count never falls, so the camera stays in use and no attempt can succeed. Start 0
    // is the stage's own, which makes start 2 the second attempt and start 3 the third, where the
    // stop is set.
    script->in_use = [this](int) { return script->count("get_frame") >= 3; };
    script->before = [this](const std::string& m, int n) {
        // The first attempt's stop fails (the start still runs), the second
        // attempt's start fails; the stage then stops.
        if (m == "stop_capture" && n == 0) throw std::runtime_error("device gone");
        if (m == "start_capture" && n == 2) throw std::runtime_error("no device");
        if (m == "start_capture" && n == 3) stop->set();
    };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(count_lines(lines, P + "Recovery stop_capture error: device gone"), 1);
    EXPECT_EQ(count_lines(lines, P + "Recovery start_capture error: no device"), 1);
    EXPECT_FALSE(has_line(lines, P + "Camera recovery succeeded (64x48)"));
    EXPECT_TRUE(has_line(lines, P + "MacCamera capture stopped"));
}

TEST_F(MacStage, AStopDuringARecoveryPollEndsTheStage) {
    script->frames = [](int) { return frame_of(64, 48); };
    script->in_use = [this](int) { return script->count("get_frame") >= 2; };
    script->before = [this](const std::string& m, int) {
        if (m == "get_frame" && script->count("start_capture") == 2) stop->set();
    };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(count_lines(lines, P + "Attempting camera recovery..."), 1);
    // The poll fetched once, saw the stop at its next test and the loop ended.
    int polls = 0;
    int starts = 0;
    // The calls are in time order, so a fetch after the second start comes from the recovery poll
    // or from a loop pass after it. One in total proves that neither went on.
    for (const std::string& c : script->calls) {
        if (c == "start_capture") ++starts;
        if (starts == 2 && c == "get_frame") ++polls;
    }
    EXPECT_EQ(polls, 1);
    EXPECT_TRUE(has_line(lines, P + "Process0 ended."));
}

TEST_F(MacStage, PrintsTheSensorValuesEveryCamFpsFrames) {
    // At a rate of 4 a line comes with every fourth frame, so 17 frames give four lines, at 4, 8,
    // 12 and 16, each with its own metadata answer.
    settings::Constants::set("CAM_FPS", 4);
    script->frames = [](int) { return frame_of(64, 48); };
    script->metadata = [](int n) -> host::Value {
        switch (n) {
            case 0: return host::Dict{};  // the lock's own reading
            case 1:
                // No Lux entry is given, and the expected line shows 0 for it. The other values
                // appear as they are, 60.5 and hi alike.
                return host::Dict{{"AEAverage", 50}, {"AETarget", 60.5}, {"AGC", 3},
                                  {"ispDGain", 1.5}, {"sensorDGain", 2},
                                  {"ConversionGain", "hi"}};
            case 2: return host::Dict{};
            case 3: return false;
            // A list is neither a dictionary nor empty, so it takes the error path. The loop has
            // to survive it, and the test compares only the start of that line.
            default: return host::List{1, 2};
        }
    };
    stop_after(17);
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    const std::vector<std::string> sensor = frame_lines();
    ASSERT_EQ(sensor.size(), 4u);
    EXPECT_TRUE(std::regex_match(
        sensor[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| Frame: 4 \| Res: 64x48 )"
                              R"(\| AE: 50/60\.5 \| AGC: 3 \| Lux: 0 \| isp: 1\.5 \| sensor: 2 )"
                              R"(\| conv: hi)")))
        << sensor[0];
    EXPECT_EQ(sensor[1], "Frame: 8 | 64x48 | No metadata");
    EXPECT_EQ(sensor[2], "Frame: 12 | 64x48 | No metadata");
    EXPECT_EQ(sensor[3].rfind("Frame: 16 | Metadata error: ", 0), 0u) << sensor[3];
}

TEST_F(MacStage, AFailingFetchEndsTheLoopThroughTheCleanUp) {
    script->frames = [](int n) -> std::optional<cv::Mat> {
        // The baseline and several loop frames succeed first, so the exception comes out of the
        // running loop and has to pass through the clean-up that stops the camera.
        if (n == 6) throw std::runtime_error("camera unplugged");
        return frame_of(64, 48);
    };
    run_stage(0);
    expect_failed_after_clean_up("camera unplugged");
    EXPECT_TRUE(has_line(lines, P + "MacCamera capture stopped"));
    EXPECT_FALSE(script->capturing);
}

TEST_F(MacStage, AFailureDuringTheStartReleasesTheQueues) {
    // Selecting the device comes before start_capture. This is an exception and not a refusal: the
    // queues are released and no CAMERA_UNAVAILABLE is put.
    script->fail = {"select_device_from_cv2_index"};
    run_stage(0);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "select_device_from_cv2_index failed");
    EXPECT_FALSE(has_line(lines, P + "Process0 ending..."));
    EXPECT_EQ(direct->releases + analysis->releases + telemetry->releases, 3);
    EXPECT_TRUE(direct->puts.empty());
}

TEST_F(MacStage, ACameraThatStopsDeliveringIsReportedOnce) {
    script->frames = [this](int) -> std::optional<cv::Mat> {
        if (camera_dead) return std::nullopt;
        return frame_of(64, 48);
    };
    camera_dies_after(2, 8.0);
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    expect_stall_reported();
    // Paced at CAM_FPS meanwhile: about 8 s * 30 fetches.
    EXPECT_LE(script->count("get_frame"), 2 + 8 * 30 + 10);
}

}  // namespace
