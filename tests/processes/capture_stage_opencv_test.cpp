// The capture stage on the OpenCV branch (IS_MACOS false): opening, black
// frames, giving up, pacing of the analysis stream, downscale, statistics,
// the periodic camera line and the end of the stage.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "capture/testing/camera_scripted.h"
#include "host/textforms.h"
#include "tests/processes/capture_stage_support.h"

namespace {

using capture::ScriptedCapture;
using capture::ScriptedCaptureFactory;
using capture_test::count_lines;
using capture_test::has_line;
using capture_test::is_unavailable;
using capture_test::P;

// Drives the capture stage through OpenCV-style cameras that a factory scripts per backend, with a
// fake clock that the reads and sleeps move forward. A test registers a camera for a backend,
// arranges a stop, calls run_stage() and then inspects the lines, the queue logs and the camera's
// own record of reads, property writes and releases. A backend without a registration fails to
// open, which is how the tests force the next probe or the fallback. An accepted probe uses ten
// reads before the loop, so read numbers in the scripts count from there.
constexpr int kNoBackend = ScriptedCaptureFactory::kNoBackend;

// Level 100 lies above both the black limit of 5 and the dark-scene limit of 40, so this camera is
// accepted without a telemetry event. Callers leave count at -1, and runs of a thousand frames do
// not use it up.
std::shared_ptr<ScriptedCapture> bright_camera(int count = -1) {
    return std::make_shared<ScriptedCapture>(
        ScriptedCapture::solid({64, 48}, cv::Scalar::all(100), count));
}

class OpenCvStage : public capture_test::StageTest {
protected:
    // The base set-up runs first, so that IS_MACOS is written after it and picks the OpenCV
    // branch.
    void SetUp() override {
        StageTest::SetUp();
        settings::Constants::set("IS_MACOS", false);
    }

    // The stage's own lines, without those of the camera helpers.
    std::vector<std::string> stage_lines() const {
        std::vector<std::string> out;
        // Two prefixes are needed because the start line carries "processes." in front of P while
        // the later stage lines begin with P itself.
        for (const std::string& l : lines)
            if (l.rfind(P, 0) == 0 || l.rfind("processes." + P, 0) == 0) out.push_back(l);
        return out;
    }

    // Sets pause once the display loop has been handed `pause_at` frames,
    // clears it at the stage's `polls`-th one-second pause poll (then runs
    // `on_resume`) and sets stop at `stop_at` frames.
    void pause_once(std::size_t pause_at, int polls, std::size_t stop_at, std::function<void()> on_resume = {}) {
        // Counts only sleeps of exactly 1.0 s taken while pause is set, so the loop's shorter
        // waits do not shorten the pause. Arguments are captured by value because the hook
        // outlives this call. It takes over both clock.on_sleep and direct->on_put, so a test must
        // not assign either of them afterwards.
        clock.on_sleep = [this, polls, on_resume](double seconds) {
            if (seconds == 1.0 && pause->is_set() && ++pause_polls == polls) {
                pause->clear();
                if (on_resume) on_resume();
            }
        };
        // The put log already holds the current frame here, so pause is set during the put of
        // frame pause_at and takes effect after it. Both counts run from the start of the log,
        // with the frames before the pause included.
        direct->on_put = [this, pause_at, stop_at](const host::Value&) {
            if (direct->puts.size() == pause_at) pause->set();
            if (direct->puts.size() == stop_at) stop->set();
        };
    }

    ScriptedCaptureFactory factory;
    // Refers to the factory member instead of copying it, so a test can reset the factory by
    // assignment between cases. The member must be declared before it, as C++ builds members in
    // order of declaration.
    capture::ScopedCaptureFactory use_factory{factory};
    int pause_polls = 0;
};

TEST_F(OpenCvStage, ProbesTheBackendsThatTheEnvironmentNames) {
    struct Case {
        const char* env;  // nullptr: unset
        std::vector<std::string> names;
        std::vector<int> backends;
    };
    // A known name, trimmed and in either case, limits the probing to that one backend. Unset,
    // empty or unknown values give the full list in its fixed order, and "default" means ANY.
    const std::vector<Case> cases = {
        {nullptr, {"DSHOW", "MSMF", "ANY"}, {cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY}},
        {"", {"DSHOW", "MSMF", "ANY"}, {cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY}},
        {"v4l2", {"DSHOW", "MSMF", "ANY"}, {cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY}},
        {"  msmf\t", {"MSMF"}, {cv::CAP_MSMF}},
        {"default", {"ANY"}, {cv::CAP_ANY}},
        {"Any", {"ANY"}, {cv::CAP_ANY}},
        {"DSHOW", {"DSHOW"}, {cv::CAP_DSHOW}},
    };
    for (const Case& c : cases) {
        // A null env must not reach std::string, whose behaviour on a null pointer is undefined.
        SCOPED_TRACE(c.env ? std::string("'") + c.env + "'" : "unset");
        if (c.env) {
            setenv("CORVANE_CAPTURE_BACKEND", c.env, 1);
        } else {
            unsetenv("CORVANE_CAPTURE_BACKEND");
        }
        factory = ScriptedCaptureFactory();
        // Only the open without a backend succeeds, so each named backend is tried and fails
        // first, and the list of opens shows the complete probing order.
        factory.on(kNoBackend, [](int) { return bright_camera(); });
        stop->set();
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;

        std::vector<std::string> expected = {"processes." + P + "Starting Process0...",
                                             P + "requested camera index=0"};
        std::vector<int> opened;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            // Each probe leaves a pair of lines, trying and then failed. Comparing the full list
            // also proves that no further backend was tried between them.
            expected.push_back(P + "trying index=0, backend=" + c.names[i]);
            expected.push_back(P + "open failed index=0, backend=" + c.names[i]);
        }
        for (const std::string& l :
             {P + "fallback open with default backend on index=0",
              P + "camera opened index=0, backend=DEFAULT", P + "Process0 ending...",
              P + "Camera released", P + "Process0 ended."})
            expected.push_back(l);
        EXPECT_EQ(stage_lines(), expected);

        std::vector<int> backends;
        for (const auto& o : factory.opens) backends.push_back(o.backend);
        std::vector<int> want = c.backends;
        // The fallback open names no backend at all. It is a separate attempt, made even after ANY
        // has failed.
        want.push_back(kNoBackend);
        EXPECT_EQ(backends, want);
    }
}

TEST_F(OpenCvStage, RejectsABlackCameraStrictlyBelowTheThreshold) {
    struct Case {
        const char* what;
        ScriptedCapture::FrameSource frames;
        bool black;
    };
    // The numbers are hundredths of a grey level: 500 averages 5.00 and is accepted, 499 averages
    // 4.99 and is rejected. The limit itself therefore counts as bright enough.
    const std::vector<Case> cases = {
        {"average 5.00", [](int) { return capture_test::frame_averaging(500); }, false},
        {"average 4.99", [](int) { return capture_test::frame_averaging(499); }, true},
        {"no frame at all", [](int) { return std::optional<cv::Mat>(); }, true},
        // Four failed reads and one good frame: the good one alone decides.
        {"one good frame of 5.00",
         [](int n) {
             // Reads 0 to 4 are the warm-up and 5 to 9 the black test, so read 7 is the one good
             // frame of the test. Averaged over good frames it gives 5.00; spread over all five
             // reads it would give 1.00 and the camera would be rejected.
             return n == 7 ? std::optional<cv::Mat>(capture_test::flat_frame(5))
                           : std::optional<cv::Mat>();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        factory = ScriptedCaptureFactory();
        // Kept outside the factory's lambda so that the reads and releases can be checked after
        // the stage has dropped its own pointer.
        std::shared_ptr<ScriptedCapture> dshow;
        factory.on(cv::CAP_DSHOW, [&](int) {
            dshow = std::make_shared<ScriptedCapture>(c.frames);
            return dshow;
        });
        factory.on(cv::CAP_MSMF, [](int) { return bright_camera(); });
        stop->set();
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;
        EXPECT_EQ(has_line(lines, P + "black frames index=0, backend=DSHOW"), c.black);
        EXPECT_TRUE(has_line(lines, P + "camera opened index=0, backend=" +
                                        std::string(c.black ? "MSMF" : "DSHOW")));
        // Released once: when rejected, or at the end when used.
        EXPECT_EQ(dshow->releases, 1);
        // Five warm-up reads by the configuration, five by the test.
        EXPECT_EQ(dshow->reads, 10);
    }
}

TEST_F(OpenCvStage, UsesTheFallbackWithoutABlackTestWhenEveryBackendIsBlack) {
    std::vector<std::shared_ptr<ScriptedCapture>> probes;
    for (int backend : {cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY})
        factory.on(backend, [&](int) {
            probes.push_back(std::make_shared<ScriptedCapture>(
                ScriptedCapture::solid({64, 48}, cv::Scalar::all(0))));
            // These are the values a rejected probe has to leave behind, as a later program or the
            // next probe would otherwise start with a held exposure.
            probes.back()->props = {{cv::CAP_PROP_AUTO_EXPOSURE, 3}, {cv::CAP_PROP_EXPOSURE, 156}};
            return probes.back();
        });
    std::shared_ptr<ScriptedCapture> fallback;
    factory.on(kNoBackend, [&](int) {
        fallback = std::make_shared<ScriptedCapture>(
            ScriptedCapture::solid({64, 48}, cv::Scalar::all(0)));
        return fallback;
    });
    stop->set();
    run_stage("0");
    ASSERT_FALSE(failure) << *failure;
    ASSERT_EQ(probes.size(), 3u);
    for (const auto& p : probes) {
        EXPECT_EQ(p->releases, 1);
        // The configuration held the exposure; a rejected probe puts it back.
        EXPECT_EQ(p->props[cv::CAP_PROP_AUTO_EXPOSURE], 3);
        EXPECT_EQ(p->props[cv::CAP_PROP_EXPOSURE], 156);
        // Four writes cover holding the exposure and putting it back. There is no room in that
        // count for the four mode settings, which a rejected camera is not asked for.
        EXPECT_EQ(p->sets.size(), 4u);
    }
    for (const char* name : {"DSHOW", "MSMF", "ANY"})
        EXPECT_TRUE(has_line(lines, P + "black frames index=0, backend=" + name));
    EXPECT_TRUE(has_line(lines, P + "camera opened index=0, backend=DEFAULT"));
    // Nothing is left to try after the fallback, so a black picture is accepted here, where a
    // probe with the same picture was refused.
    EXPECT_EQ(fallback->reads, 5);  // warm-up only: no black test
}

TEST_F(OpenCvStage, GivesUpWithOneCameraUnavailableWhenNothingOpens) {
    direct->items.push_back(host::Value("stale frame"));
    // Nothing is registered with the factory, so the three probes and the fallback all fail to
    // open.
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(stage_lines().back(), P + "ERROR: failed to open camera (requested index=0)");
    ASSERT_EQ(direct->items.size(), 1u);
    EXPECT_TRUE(is_unavailable(direct->items.front()));
    // The put does not block, so a full queue cannot keep the stage from ending. One item remains,
    // which means the old frame was removed first.
    EXPECT_FALSE(direct->puts.back().blocking);
    EXPECT_TRUE(analysis->puts.empty());
    EXPECT_FALSE(has_line(lines, P + "Process0 ending..."));
    // Not released: the message must still be written out at exit.
    EXPECT_EQ(direct->releases + analysis->releases + telemetry->releases, 0);
}

TEST_F(OpenCvStage, AProbeWhoseConfigurationFailsIsReleasedAndTheNextIsTried) {
    std::shared_ptr<ScriptedCapture> dshow;
    factory.on(cv::CAP_DSHOW, [&](int) {
        dshow = bright_camera();
        // Property 14 in the expected message is the number of CAP_PROP_GAIN. The exception must
        // stay inside the probe: the camera is released and the next backend is tried.
        dshow->throw_on.insert(cv::CAP_PROP_GAIN);
        return dshow;
    });
    factory.on(cv::CAP_MSMF, [](int) { return bright_camera(); });
    stop->set();
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(capture_test::line_after(lines, P + "exception while probing camera:"),
              std::optional<std::string>("std::runtime_error: property 14 failed"));
    EXPECT_EQ(dshow->releases, 1);
    EXPECT_TRUE(has_line(lines, P + "camera opened index=0, backend=MSMF"));
}

// Text that is not one decimal number draws a warning and falls back to index 0. A number outside
// 0 to 99 is refused instead, however many digits it has, so a value too large for an integer type
// must not be taken for bad text.
TEST_F(OpenCvStage, ResolvesTheRequestedIndex) {
    struct Case {
        capture::CameraSource source;
        std::optional<int> index;  // none: refused as out of range
        bool warned;
    };
    // The limits are inclusive: 99 is used and 100 refused. " +3 \n" shows that blanks and a sign
    // are accepted, and "-0" is index 0, whereas "-1" is a number below the range and is refused
    // without a warning.
    const std::vector<Case> cases = {
        {"2", 2, false},
        {" +3 \n", 3, false},
        {7, 7, false},
        {"abc", 0, true},
        {"1.5", 0, true},
        {99, 99, false},
        {100, std::nullopt, false},
        {"-1", std::nullopt, false},
        {"99999999999999999999", std::nullopt, false},
        // Texts: blanks, signs, leading zeros, what is not one decimal number.
        {"\t42\r", 42, false},
        {"007", 7, false},
        {"-0", 0, false},
        {"99", 99, false},
        {"100", std::nullopt, false},
        {"", 0, true},
        {"   ", 0, true},
        {"+", 0, true},
        {"-", 0, true},
        {"+-1", 0, true},
        {"--1", 0, true},
        {"1 2", 0, true},
        {"0x10", 0, true},
        {"1e2", 0, true},
        {"12abc", 0, true},
        {"1_0", 0, true},
        // Past any device index, past 32 and 64 bits, on either side.
        {"1000000001", std::nullopt, false},
        {"9223372036854775807", std::nullopt, false},
        {"9223372036854775808", std::nullopt, false},
        {"-9223372036854775809", std::nullopt, false},
        {"-99999999999999999999", std::nullopt, false},
        // A negative number is no index.
        {-3, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.quoted());
        factory = ScriptedCaptureFactory();
        factory.on(kNoBackend, [](int) { return bright_camera(); });
        // A refused case leaves CAMERA_UNAVAILABLE in the queue; clearing it keeps the next case
        // from being judged by it.
        direct->items.clear();
        stop->set();
        run_stage(c.source);
        ASSERT_FALSE(failure) << *failure;
        const std::string warning =
            P + "WARNING: camera source " + c.source.quoted() + " is not a camera index; using index 0";
        EXPECT_EQ(has_line(lines, warning), c.warned);
        if (c.index) {
            EXPECT_TRUE(has_line(lines, P + "requested camera index=" + std::to_string(*c.index)));
            ASSERT_FALSE(factory.opens.empty());
            // Probes and fallback alike must use the resolved index, not just the open that
            // succeeds.
            for (const auto& o : factory.opens) EXPECT_EQ(o.index, *c.index);
            EXPECT_EQ(worker->camera_source, capture::CameraSource(*c.index));
        } else {
            EXPECT_TRUE(has_line(lines, P + "ERROR: camera index " + c.source.quoted() + " is out of range (0 to 99)"));
            // The range test comes before any open, so a refused index never reaches OpenCV.
            EXPECT_TRUE(factory.opens.empty());
            ASSERT_EQ(direct->items.size(), 1u);
            EXPECT_TRUE(is_unavailable(direct->items.front()));
        }
    }
}

TEST_F(OpenCvStage, ReportsADarkSceneOnceWithTheSettledGain) {
    struct Case {
        int level;
        std::optional<double> gain;  // none: the camera has no gain control
        bool event;
    };
    // The frames are uniform, so their average is the level itself: 39 is dark and 40 is not. Even
    // level 20 is above the black limit of 5, so the camera is kept and only reported.
    for (const Case& c : std::vector<Case>{{20, 7.5, true}, {39, std::nullopt, true},
                                           {40, 7.5, false}, {200, 7.5, false}}) {
        SCOPED_TRACE(c.level);
        factory = ScriptedCaptureFactory();
        factory.on(cv::CAP_DSHOW, [&](int) {
            auto cam = std::make_shared<ScriptedCapture>(
                ScriptedCapture::solid({64, 48}, cv::Scalar::all(c.level)));
            // Without this entry the camera has no gain to report, and the event must then carry
            // none, not 0.
            if (c.gain) cam->props[cv::CAP_PROP_GAIN] = *c.gain;
            return cam;
        });
        // The log runs on across cases, so an event from the case before would be counted here
        // again.
        telemetry->puts.clear();
        stop->set();
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;
        const std::vector<host::Dict> events = telemetry_of("CaptureHealth");
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (!c.event) continue;
        EXPECT_EQ(events[0].keys(),
                  (std::vector<std::string>{"condition", "severity", "warmup_gain", "face_red", "red_high"}));
        EXPECT_EQ(events[0].at("condition").as_text(), "dark_scene");
        EXPECT_EQ(events[0].at("severity").as_text(), "info");
        const host::Value expected_gain = c.gain ? host::Value(*c.gain) : host::Value();
        EXPECT_TRUE(host::identical(events[0].at("warmup_gain"), expected_gain));
        // No face has been measured when the stage starts, so these two fields are present but
        // empty.
        EXPECT_TRUE(events[0].at("face_red").is_none() && events[0].at("red_high").is_none());
    }
}

// ---------------------------------------------------------------- loop

// A camera of `fps` frames per second on the fake clock.
std::shared_ptr<ScriptedCapture> camera_at(double fps) {
    auto cam = bright_camera();
    // Each read moves the fake clock by one frame period, so 64 reads at 64 fps take exactly one
    // second and no real time passes.
    cam->read_seconds = 1.0 / fps;
    return cam;
}

TEST_F(OpenCvStage, PacesTheAnalysisStreamToTheCameraRate) {
    // Rates that are powers of two keep the fake clock's sums exact.
    settings::Constants::set("CAM_FPS", 32);
    factory.on(cv::CAP_DSHOW, [](int) { return camera_at(64); });
    stop_after(640);  // ten seconds of a 64 fps camera
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    ASSERT_EQ(direct->puts.size(), 640u);
    for (const auto& p : direct->puts) EXPECT_TRUE(p.blocking);
    // About half, never more than 1 + elapsed * CAM_FPS at any moment.
    const double start = direct->puts.front().time - 1.0 / 64;
    // 640 frames at 64 fps last 10 s, and 10 s at 32 a second make 320 frames. The first frame
    // goes out without waiting, hence 321 as the upper limit.
    EXPECT_GE(analysis->puts.size(), 320u);
    EXPECT_LE(analysis->puts.size(), 321u);
    for (std::size_t i = 0; i < analysis->puts.size(); ++i) {
        EXPECT_TRUE(analysis->puts[i].blocking);
        // Checks the rate at each single frame, not only in total. The second analysis frame, for
        // example, needs 2 <= 1 + t * 32, so it may not come before t = 1/32 s; a burst would fail
        // here though the sum was right.
        EXPECT_LE(static_cast<double>(i + 1), 1.0 + (analysis->puts[i].time - start) * 32)
            << "analysis frame " << i;
    }
}

TEST_F(OpenCvStage, AWallClockSteppedBackAnHourLeavesThePacingAlone) {
    // NTP, a user or a resumed virtual machine moves the wall clock; the
    // analysis stream keeps following the camera rate.
    settings::Constants::set("CAM_FPS", 32);
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 1.0);
    factory.on(cv::CAP_DSHOW, [](int) { return camera_at(64); });
    double longest_sleep = 0.0;
    clock.on_sleep = [&](double seconds) { longest_sleep = std::max(longest_sleep, seconds); };
    std::size_t analysed_before_step = 0;
    direct->on_put = [&](const host::Value&) {
        if (direct->puts.size() == 100) {
            // The hook runs in the middle of a pass, so the analysis copy of frame 100 may fall on
            // either side of this count. The limits of 319 and 321 around the expected 320 allow
            // for that.
            analysed_before_step = analysis->puts.size();
            clock.set_time(clock.time() - 3600.0);
        }
        if (direct->puts.size() >= 740) stop->set();
    };
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    ASSERT_EQ(direct->puts.size(), 740u);
    // Every other frame of the ten seconds after the step still goes on.
    const std::size_t after = analysis->puts.size() - analysed_before_step;
    EXPECT_GE(after, 319u);
    EXPECT_LE(after, 321u);
    // A pace computed from the wall clock would try to sleep through the lost hour.
    EXPECT_LE(longest_sleep, 1.0);
    // The statistics keep coming at their interval, with rates near the camera's.
    const std::vector<host::Dict> stats = telemetry_of("Process0");
    ASSERT_GE(stats.size(), 10u);
    // A report interval measured across the step would be negative or an hour long; a rate close
    // to 64 rules out both.
    EXPECT_NEAR(stats.back().at("capture_fps").as_real(), 64.0, 2.0);
}

TEST_F(OpenCvStage, AfterAPauseEveryFrameGoesToAnalysisUntilTheStreamCatchesUp) {
    settings::Constants::set("CAM_FPS", 32);
    factory.on(cv::CAP_DSHOW, [](int) { return camera_at(64); });
    // Five polls of 1 s stop the stream for 5 s after frame 100. At 32 a second it is then 160
    // frames behind its schedule.
    pause_once(100, 5, 1000);
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(count_lines(lines, P + "Process0 is paused."), 1);
    EXPECT_EQ(pause_polls, 5);

    std::set<double> analysed;
    // A frame sent to both queues has the same fake time in both logs, because only reads and
    // sleeps move the clock. The put time therefore serves as the key that matches the two copies.
    for (const auto& p : analysis->puts) analysed.insert(p.time);
    std::vector<bool> sent;
    for (const auto& p : direct->puts) sent.push_back(analysed.count(p.time) > 0);
    // The 5 s lag shrinks by 1/64 s with each frame sent at 64 fps: the 320
    // frames after the pause all go, then every other one again.
    for (int i = 100; i < 100 + 318; ++i) EXPECT_TRUE(sent[i]) << "frame " << i;
    // The stream has caught up well before frame 500, so the last 500 frames are back to every
    // other one, which is 250.
    int tail = 0;
    for (int i = 500; i < 1000; ++i) tail += sent[i];
    EXPECT_EQ(tail, 250);
}

TEST_F(OpenCvStage, PublishesRatesAndDepthsAtTheTelemetryInterval) {
    settings::Constants::set("CAM_FPS", 16);
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 10.0);
    factory.on(cv::CAP_DSHOW, [](int) { return camera_at(32); });
    direct->qsize_fails = true;  // a queue that cannot tell its size
    // 800 frames at 32 fps last 25 s, so reports fall due after about 10 s and 20 s and the
    // remaining 5 s bring no third one.
    stop_after(32 * 25);
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    const std::vector<host::Dict> stats = telemetry_of("Process0");
    ASSERT_EQ(stats.size(), 2u);
    const host::Dict& second = stats[1];  // a whole interval, opening not included
    EXPECT_EQ(second.keys(),
              (std::vector<std::string>{"capture_fps", "pipeline_fps", "direct_fps",
                                        "pipeline_drop_fps", "direct_drop_fps", "pipeline_q",
                                        "direct_q"}));
    EXPECT_TRUE(host::identical(second.at("capture_fps"), 32.0));
    EXPECT_TRUE(host::identical(second.at("pipeline_fps"), 16.0));
    EXPECT_TRUE(host::identical(second.at("direct_fps"), 32.0));
    EXPECT_TRUE(host::identical(second.at("pipeline_drop_fps"), 0.0));
    EXPECT_TRUE(host::identical(second.at("direct_drop_fps"), 0.0));
    EXPECT_TRUE(second.at("pipeline_q").is_int());
    // A queue whose size cannot be read gives none for its depth, and the rest of the report still
    // goes out.
    EXPECT_TRUE(second.at("direct_q").is_none());
    // The first covers the time since run() started, the opening included.
    EXPECT_LT(stats[0].at("capture_fps").as_real(), 32.0);

    // Runs the same camera again with telemetry switched off. Stop has to be cleared first,
    // because it is still set from the run before.
    settings::Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    telemetry->puts.clear();
    direct->puts.clear();
    stop->clear();
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_TRUE(telemetry->puts.empty());
}

TEST_F(OpenCvStage, ADisplayLoopThatIsBehindGetsNoMoreFramesAndTheAnalysisGoesOn) {
    // The display loop shows only the newest frame: while three wait for it,
    // a new one would only wait too (and make its picture later), so it goes
    // to the analysis stream alone and counts as dropped for the display.
    struct Case {
        std::int64_t waiting;
        bool handed_to_display;
    };
    settings::Constants::set("CAM_FPS", 16);
    settings::Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 10.0);
    // The camera rate equals CAM_FPS, so every frame is due for the analysis stream and its count
    // does not depend on the pacing.
    factory.on(cv::CAP_DSHOW, [](int) { return camera_at(16); });
    for (const Case c : {Case{2, true}, Case{3, false}, Case{40, false}}) {
        SCOPED_TRACE(c.waiting);
        direct->puts.clear();
        analysis->puts.clear();
        telemetry->puts.clear();
        stop->clear();
        // Makes the queue report a fixed depth whatever is put on it: 2 is still below the limit,
        // 3 has reached it.
        direct->waiting = c.waiting;
        // The stop hangs on the analysis queue here because in two of the cases the direct queue
        // gets nothing and its hook would never run.
        analysis->on_put = [this](const host::Value&) {
            if (analysis->puts.size() >= 16 * 25) stop->set();
        };
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;
        EXPECT_EQ(analysis->puts.size(), 16u * 25);
        const std::vector<host::Dict> stats = telemetry_of("Process0");
        ASSERT_GE(stats.size(), 2u);
        if (c.handed_to_display) {
            EXPECT_EQ(direct->puts.size(), analysis->puts.size());
            EXPECT_TRUE(host::identical(stats[1].at("direct_drop_fps"), 0.0));
        } else {
            EXPECT_TRUE(direct->puts.empty());
            EXPECT_TRUE(host::identical(stats[1].at("direct_fps"), 0.0));
            // At 16 fps each of the 16 frames a second is withheld from the display, so the drop
            // rate equals the camera rate.
            EXPECT_TRUE(host::identical(stats[1].at("direct_drop_fps"), 16.0));
        }
    }
}

TEST_F(OpenCvStage, PrintsTheCameraLineWithEveryThirtiethGoodFrame) {
    std::shared_ptr<ScriptedCapture> cam;
    factory.on(cv::CAP_DSHOW, [&](int) {
        // Every third read after the opening fails.
        cam = std::make_shared<ScriptedCapture>([](int n) -> std::optional<cv::Mat> {
            // From read 10 on, reads 12, 15, 18 and so forth fail, which leaves two good frames in
            // every three reads. The line follows the good frames: the 30th comes with read 53 and
            // the 60th with read 98.
            if (n >= 10 && n % 3 == 0) return std::nullopt;
            return capture_test::flat_frame(100);
        });
        cam->props[cv::CAP_PROP_EXPOSURE] = -6.5;
        cam->props[cv::CAP_PROP_GAIN] = 7.125;
        // Read 70 lies between the two lines, so the first prints normally and the second meets
        // the failing property. The hook refers to cam instead of copying the pointer, because a
        // copy stored inside the camera would keep it alive for good.
        cam->on_read = [&cam](int n) {
            if (n == 70) cam->throw_on.insert(cv::CAP_PROP_EXPOSURE);
        };
        return cam;
    });
    stop_after(60);
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    const std::vector<std::string> camera_lines = frame_lines();
    ASSERT_EQ(camera_lines.size(), 2u);
    // Exposure has four decimals, gain and brightness two. 7.125 is exact in binary and halfway
    // between two results; it rounds to the even digit, 7.12.
    const std::regex first(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| Frame: 30 \| Res: 64x48 \| Exposure: -6\.5000 \| Gain: 7\.12 \| Brightness: 100\.00)");
    EXPECT_TRUE(std::regex_match(camera_lines[0], first)) << camera_lines[0];
    // Property 15 is CAP_PROP_EXPOSURE. A failing property costs one line of output and must not
    // end the loop.
    EXPECT_EQ(camera_lines[1], "Frame: 60 | Windows camera telemetry error: property 15 failed");
}

TEST_F(OpenCvStage, DownscalesTheAnalysisCopyBySettings) {
    // The copy is the library's resize, pixel for pixel, whether or not the
    // factor divides the frame (where linear interpolation at an odd whole
    // factor lands on single pixels, they are copied directly).
    struct Case {
        host::Value factor;  // none: setting absent
        host::Value interp;  // none: setting absent
        cv::Size camera;
        cv::Size size;
        int interpolation;  // -1: the frame itself
    };
    // An absent factor means 3 and an absent method means linear. Sizes are cut, not rounded: 643
    // / 5 = 128.6 gives 128. Factors 0 and 1 leave the frame as it is, and "AREA" in capitals is
    // not recognised, so it falls back to linear.
    const std::vector<Case> cases = {
        {host::Value(), host::Value(), {640, 480}, {213, 160}, cv::INTER_LINEAR},
        {host::Value(), host::Value(), {1920, 1080}, {640, 360}, cv::INTER_LINEAR},
        {host::Value(), "area", {1920, 1080}, {640, 360}, cv::INTER_AREA},
        {1, "area", {640, 480}, {640, 480}, -1},
        {0, "area", {640, 480}, {640, 480}, -1},
        {2, "area", {640, 480}, {320, 240}, cv::INTER_AREA},
        {2, "AREA", {640, 480}, {320, 240}, cv::INTER_LINEAR},
        {4, host::Value(), {640, 480}, {160, 120}, cv::INTER_LINEAR},
        {5, host::Value(), {640, 480}, {128, 96}, cv::INTER_LINEAR},
        {5, host::Value(), {643, 480}, {128, 96}, cv::INTER_LINEAR},
        {2.5, "linear", {640, 480}, {256, 192}, cv::INTER_LINEAR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(host::repr(c.factor) + " " + host::repr(c.interp) + " " + std::to_string(c.camera.width));
        cv::Mat source(c.camera, CV_8UC3);
        // Random pixels make the interpolation methods give different results, which a plain frame
        // would hide. The fixed seed repeats the same picture on each run; the upper limit 256 is
        // exclusive.
        cv::RNG(7).fill(source, cv::RNG::UNIFORM, 0, 256);
        // None stands for a setting that is absent, so it is removed and not stored as an empty
        // value. That also clears what the case before had set.
        c.factor.is_none() ? settings::Constants::unset("ANALYSIS_DOWNSCALE_FACTOR")
                           : settings::Constants::set("ANALYSIS_DOWNSCALE_FACTOR", c.factor);
        c.interp.is_none() ? settings::Constants::unset("ANALYSIS_DOWNSCALE_INTERP")
                           : settings::Constants::set("ANALYSIS_DOWNSCALE_INTERP", c.interp);
        factory = ScriptedCaptureFactory();
        factory.on(cv::CAP_DSHOW, [&](int) {
            // The clone protects the reference: if the stage changed its frame in place, source
            // would change with it and the comparison would not notice.
            return std::make_shared<ScriptedCapture>([&](int) { return source.clone(); });
        });
        analysis->puts.clear();
        direct->puts.clear();
        stop->clear();
        stop_after(1);
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;
        ASSERT_EQ(analysis->puts.size(), 1u);
        const processes::CaptureMessage full = host::decode<processes::CaptureMessage>(direct->puts[0].item);
        const processes::CaptureMessage reduced = host::decode<processes::CaptureMessage>(analysis->puts[0].item);
        ASSERT_TRUE(full.ret && reduced.ret);
        // The largest difference over all pixels being 0 means the pictures are identical, not
        // just similar.
        EXPECT_EQ(cv::norm(*full.frame, source, cv::NORM_INF), 0.0);  // never changed
        EXPECT_EQ(reduced.frame->size(), c.size);
        cv::Mat want = source;
        // want shares its pixels with source at first. As the target size differs, resize gives
        // want a new buffer, so source keeps its content for the next comparison.
        if (c.interpolation >= 0) cv::resize(source, want, c.size, 0, 0, c.interpolation);
        EXPECT_EQ(cv::norm(*reduced.frame, want, cv::NORM_INF), 0.0);
    }
}

TEST_F(OpenCvStage, StopEndsWithReleasedQueuesAndTheCameraRestored) {
    std::shared_ptr<ScriptedCapture> cam;
    factory.on(cv::CAP_DSHOW, [&](int) {
        cam = bright_camera();
        cam->props = {{cv::CAP_PROP_AUTO_EXPOSURE, 3}, {cv::CAP_PROP_EXPOSURE, 156}};
        // The stop comes while the third frame of the loop is read.
        cam->on_read = [this](int n) {
            // Reads 0 to 9 belong to the opening, so 10, 11 and 12 are the loop's first three.
            // Stop is tested between passes, hence the third frame is still delivered.
            if (n == 12) stop->set();
        };
        return cam;
    });
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(direct->puts.size(), 3u);  // the frame of the stopping pass still went
    const std::vector<std::string> l = stage_lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(l.end() - 3, l.end()),
              (std::vector<std::string>{P + "Process0 ending...", P + "Camera released",
                                        P + "Process0 ended."}));
    EXPECT_EQ(direct->releases, 1);
    EXPECT_EQ(analysis->releases, 1);
    EXPECT_EQ(telemetry->releases, 1);
    EXPECT_EQ(cam->releases, 1);
    EXPECT_EQ(cam->props[cv::CAP_PROP_AUTO_EXPOSURE], 3);
    EXPECT_EQ(cam->props[cv::CAP_PROP_EXPOSURE], 156);
    ASSERT_GE(cam->sets.size(), 2u);
    // The exposure mode has to be the last write of all, after the exposure value has been put
    // back.
    EXPECT_EQ(cam->sets.back(), std::make_pair(int(cv::CAP_PROP_AUTO_EXPOSURE), 3.0));
}

TEST_F(OpenCvStage, AFailureInTheLoopStillCleansUpAndEndsTheStageWithIt) {
    std::shared_ptr<ScriptedCapture> cam;
    // The assignment is returned as a copy of the shared pointer, so the test and the stage hold
    // the same camera and its release count can be read afterwards.
    factory.on(cv::CAP_DSHOW, [&](int) { return cam = bright_camera(); });
    // The exception from the analysis put leaves the loop, but the camera must still be released
    // before the stage ends with that error.
    analysis->fail_put = true;
    run_stage(0);
    expect_failed_after_clean_up("put failed");
    EXPECT_TRUE(has_line(lines, P + "Camera released"));
    EXPECT_EQ(cam->releases, 1);
}

TEST_F(OpenCvStage, AFailureBeforeTheLoopReleasesTheQueuesAndEndsTheStage) {
    struct Case {
        const char* what;
        // Called inside the loop after the factory has been reset; registering the cameras any
        // earlier would be undone by that reset.
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"camera rate 0",
         [this] {
             settings::Constants::set("CAM_FPS", 0);
             factory.on(cv::CAP_DSHOW, [](int) { return bright_camera(); });
         }},
        {"configuration of the fallback fails",
         [this] {
             factory.on(kNoBackend, [](int) {
                 auto cam = bright_camera();
                 // A probe that fails like this just gives way to the next backend. The fallback
                 // has none after it, so its exception ends the stage.
                 cam->throw_on.insert(cv::CAP_PROP_GAIN);
                 return cam;
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        factory = ScriptedCaptureFactory();
        direct->releases = analysis->releases = telemetry->releases = 0;
        c.arrange();
        run_stage(0);
        EXPECT_TRUE(failure);
        // This line belongs to the clean-up after the loop, which was never entered. The queues
        // are released all the same, once each.
        EXPECT_FALSE(has_line(lines, P + "Process0 ending..."));
        EXPECT_EQ(direct->releases, 1);
        EXPECT_EQ(analysis->releases, 1);
        EXPECT_EQ(telemetry->releases, 1);
        EXPECT_TRUE(analysis->puts.empty());
        EXPECT_TRUE(direct->puts.empty());
        // Puts a usable rate back, since the next case would otherwise fail because of the 0 and
        // not because of its camera.
        settings::Constants::set("CAM_FPS", 30);
    }
}

TEST_F(OpenCvStage, APauseLongerThanTheStallTimeIsNoStall) {
    // Paused for 10 s (the stall warning comes after 5 s), then the first
    // read finds no frame: the camera has not stalled, the session paused.
    bool miss_next = false;
    factory.on(cv::CAP_DSHOW, [&](int) {
        return std::make_shared<ScriptedCapture>([&](int) -> std::optional<cv::Mat> {
            // The exchange reads the flag and clears it in one step, so exactly one read after the
            // pause comes back empty.
            if (std::exchange(miss_next, false)) return std::nullopt;
            return capture_test::flat_frame(100);
        });
    });
    // Pauses at frame 3 for ten 1 s polls and stops at frame 5. A stall timer that kept running
    // through the pause would stand at 10 s, past its 5 s limit, at the very first missed read.
    pause_once(3, 10, 5, [&] { miss_next = true; });
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(count_lines(lines, P + "Process0 is paused."), 1);
    EXPECT_EQ(pause_polls, 10);
    EXPECT_FALSE(miss_next);  // the missed read happened
    for (const std::string& l : lines) EXPECT_EQ(l.find("no frame from the camera"), std::string::npos) << l;
    EXPECT_EQ(direct->puts.size(), 5u);
}

TEST_F(OpenCvStage, ACameraThatStopsDeliveringIsReportedAndRetriedGently) {
    std::shared_ptr<ScriptedCapture> cam;
    factory.on(cv::CAP_DSHOW, [&](int) {
        cam = std::make_shared<ScriptedCapture>([&](int n) -> std::optional<cv::Mat> {
            if (n > 100000) stop->set();  // spinning: end the test instead of hanging
            if (camera_dead) return std::nullopt;
            return capture_test::flat_frame(100);
        });
        return cam;
    });
    camera_dies_after(3, 12.0);
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    expect_stall_reported();
    // One read per retry pause of 0.01 s, not a spin.
    EXPECT_LE(cam->reads, 10 + 3 + 1 + 1300);
    EXPECT_EQ(direct->puts.size(), 4u);
}

TEST_F(OpenCvStage, ALostCameraIsNamedOpenedAgainAndResumesWhenItComesBack) {
    struct Case {
        const char* name;
        double dead_for;  // seconds without a frame (fake clock)
        int reopens;      // the opens after the first one, every 3 s from the loss on
        bool comes_back;
    };
    // Opens come at 3 s and then every 3 s. A loss of 7 s sees those at 3 and 6, which makes two;
    // a run stopped after 20 s sees 3, 6, 9, 12, 15 and 18, which makes six.
    const Case cases[] = {{"back after 7 s", 7.0, 2, true}, {"never back", 1e9, 6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory = ScriptedCaptureFactory();
        direct->puts.clear();
        stop->clear();
        // The flag may still be set from the case before, and the new camera would then be dead
        // from its first read.
        camera_dead = false;
        std::vector<std::shared_ptr<ScriptedCapture>> opened;
        factory.on(cv::CAP_DSHOW, [&](int) {
            opened.push_back(std::make_shared<ScriptedCapture>([&](int) -> std::optional<cv::Mat> {
                if (camera_dead) return std::nullopt;
                return capture_test::flat_frame(100);
            }));
            return opened.back();
        });
        camera_dies_after(3, c.dead_for);
        // Declared outside the if because the sleep hook refers to it and runs later, during
        // run_stage(). 0 means that the loss has not been seen yet.
        double died_at = 0;
        if (!c.comes_back) {
            // Stopped 20 s after the camera went.
            clock.on_sleep = [&](double) {
                // The first sleep that finds the camera dead starts the count. Without this hook
                // nothing would end the run, as the camera stays away for 1e9 s.
                if (died_at == 0 && camera_dead) died_at = clock.time();
                if (died_at > 0 && clock.time() - died_at > 20.0) stop->set();
            };
        }
        run_stage(0);
        ASSERT_FALSE(failure) << *failure;
        EXPECT_EQ(count_lines(lines, P + "WARNING: camera lost (index=0): no frame for 3.0 s; the readings pause "
                                         "until it delivers again"),
                  1);
        EXPECT_EQ(factory.opens.size(), 1u + c.reopens);
        ASSERT_EQ(opened.size(), 1u + c.reopens);
        // Each camera let go before the next was opened; each asked for the HD mode.
        for (std::size_t i = 0; i + 1 < opened.size(); ++i) EXPECT_EQ(opened[i]->releases, 1) << i;
        // A camera opened again has lost its settings, so each one must get all four requests, in
        // this order, with the pixel format ahead of the size and the rate.
        for (const auto& cam : opened)
            EXPECT_EQ(cam->sets, (std::vector<std::pair<int, double>>{
                                     {cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G')},
                                     {cv::CAP_PROP_FRAME_WIDTH, 1280},
                                     {cv::CAP_PROP_FRAME_HEIGHT, 720},
                                     {cv::CAP_PROP_FPS, 30}}));
        EXPECT_EQ(has_line(lines, P + "camera delivering frames again (index=0)"), c.comes_back);
        // Three frames went out before the loss; the fourth is the first one after the camera
        // returned.
        EXPECT_EQ(direct->puts.size(), c.comes_back ? 4u : 3u);
        EXPECT_EQ(opened.back()->releases, 1);  // at the end of the stage
    }
}

TEST_F(OpenCvStage, TheOpenedCameraIsAskedForTheConfiguredModeAndAVideoFileIsNot) {
    settings::Constants::set("CAM_WIDTH", 1920);
    settings::Constants::set("CAM_HEIGHT", 1080);
    std::shared_ptr<ScriptedCapture> cam;
    std::string backend = "V4L2";
    factory.on(cv::CAP_DSHOW, [&](int) {
        cam = bright_camera();
        // The lambda reads the backend name at each open, so the later change to "FILE" reaches
        // the second run without registering a new camera.
        cam->backend = backend;
        return cam;
    });
    stop->set();
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    EXPECT_TRUE(has_line(lines,
                         "request_camera_mode() - camera 0 (V4L2): 1920x1080 at 30 fps, MJPG (asked "
                         "1920x1080 at 30 fps, MJPG)"));

    backend = "FILE";
    run_stage(0);
    ASSERT_FALSE(failure) << *failure;
    // The second run opened a new camera, so an empty list means that a video file gets no
    // property write at all, neither mode nor exposure.
    EXPECT_TRUE(cam->sets.empty());
}

}  // namespace
