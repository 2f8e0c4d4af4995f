// The camera helpers (configure, lock, restore), the video-file capture and
// the choice of capture by settings, and the macOS interface over a capture.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "capture/camera_control.h"
#include "capture/testing/camera_scripted.h"
#include "capture/mac_camera.h"
#include "capture/testing/mac_camera_fake.h"
#include "host/textforms.h"
#include "tests/processes/capture_stage_support.h"
#include "tests/support/hang_limit.h"

namespace {

using capture::ScriptedCapture;
using capture_test::StdoutCapture;
using capture_test::TempDir;
using Sets = std::vector<std::pair<int, double>>;

constexpr int AE = cv::CAP_PROP_AUTO_EXPOSURE;
constexpr int EXPOSURE = cv::CAP_PROP_EXPOSURE;
constexpr int AWB = cv::CAP_PROP_AUTO_WB;
constexpr int WBT = cv::CAP_PROP_WB_TEMPERATURE;
constexpr int GAIN = cv::CAP_PROP_GAIN;

class CameraHelpers : public ::testing::Test {
protected:
    void SetUp() override { settings::Constants::reset_defaults(); }
    void TearDown() override { settings::Constants::reset_defaults(); }

    static std::shared_ptr<ScriptedCapture> webcam(int level = 120) {
        auto cam = std::make_shared<ScriptedCapture>(
            ScriptedCapture::solid({64, 48}, cv::Scalar::all(level)));
        cam->props = {{AE, 3}, {EXPOSURE, 156}, {AWB, 1}, {WBT, 4600}, {GAIN, 64}};
        return cam;
    }

    capture::CaptureReport configure(const std::shared_ptr<ScriptedCapture>& cam,
                                 std::optional<capture::CameraProfile> profile = {}) {
        capture::CaptureReport report;
        StdoutCapture quiet;
        const capture::CapturePtr got = capture::configure_camera(cam, true, 0, profile, report);
        EXPECT_EQ(got, cam);
        return report;
    }
};

TEST_F(CameraHelpers, LocksWhatSettledAndRestoresExactlyWhatWasThere) {
    auto cam = webcam();
    const capture::CaptureReport report = configure(cam, capture::CameraProfile{.matched = "C920", .gain_cap = 20.0});
    EXPECT_EQ(cam->reads, 5);  // the warm-up
    EXPECT_EQ(cam->sets, (Sets{{AE, 1}, {EXPOSURE, 156}, {AWB, 0}, {WBT, 4600}, {GAIN, 20}}));
    EXPECT_EQ(report.dark_scene, false);
    EXPECT_EQ(report.warmup_gain, 64.0);

    cam->sets.clear();
    capture::restore_camera_defaults(*cam, false);
    EXPECT_EQ(cam->sets, (Sets{{GAIN, 64}, {WBT, 4600}, {AWB, 1}, {EXPOSURE, 156}, {AE, 3}}));
    // Nothing is restored twice.
    cam->sets.clear();
    capture::restore_camera_defaults(*cam, false);
    cam->release();
    EXPECT_TRUE(cam->sets.empty());

    // A capture let go without the restore puts the values back itself.
    auto dropped = webcam();
    configure(dropped);
    dropped->sets.clear();
    dropped->release();
    EXPECT_EQ(dropped->sets, (Sets{{WBT, 4600}, {AWB, 1}, {EXPOSURE, 156}, {AE, 3}}));
    EXPECT_EQ(dropped->releases, 1);
}

TEST_F(CameraHelpers, LeavesAloneWhatItCannotReadOrWasRefused) {
    struct Case {
        const char* what;
        std::function<void(ScriptedCapture&)> arrange;
        Sets sets;
    };
    const std::vector<Case> cases = {
        {"no controls", [](ScriptedCapture& c) { c.props.clear(); }, {}},
        {"unknown backend", [](ScriptedCapture& c) { c.backend = "GSTREAMER"; },
         {{AWB, 0}, {WBT, 4600}, {GAIN, 20}}},
        {"automatic exposure refused", [](ScriptedCapture& c) { c.refuse_set = {AE}; },
         {{AWB, 0}, {WBT, 4600}, {GAIN, 20}}},
        {"already manual", [](ScriptedCapture& c) { c.props[AE] = 1; c.props[AWB] = 0; },
         {{GAIN, 20}}},
        {"gain below the cap",
         [](ScriptedCapture& c) {
             c.props[GAIN] = 10;
             c.props.erase(AE);
             c.props.erase(AWB);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto cam = webcam();
        c.arrange(*cam);
        configure(cam, capture::CameraProfile{.gain_cap = 20.0});
        EXPECT_EQ(cam->sets, c.sets);
        cam->sets.clear();
        capture::restore_camera_defaults(*cam, false);
        Sets back(c.sets.rbegin(), c.sets.rend());
        for (auto& s : back) s.second = webcam()->props[s.first];
        EXPECT_EQ(cam->sets, back);
    }
}

TEST_F(CameraHelpers, ARestoreThatFailsIsPrintedAndTheRestStillGoBack) {
    auto cam = webcam();
    configure(cam);
    cam->throw_on = {WBT};
    cam->sets.clear();
    StdoutCapture out;
    capture::restore_camera_defaults(*cam, false);
    const std::vector<std::string> lines = capture_test::lines_of(out.text());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "restore_camera_defaults() - could not restore white balance temperature "
                         "to 4600.0: property 45 failed"}));
    EXPECT_EQ(cam->sets, (Sets{{AWB, 1}, {EXPOSURE, 156}, {AE, 3}}));
}

TEST_F(CameraHelpers, ReportsADarkSceneBelowTheBrightnessSetting) {
    struct Case {
        int level;
        std::optional<bool> dark;  // none: nothing measured
    };
    for (const Case& c : std::vector<Case>{{39, true}, {40, false}, {-1, std::nullopt}}) {
        SCOPED_TRACE(c.level);
        auto cam = webcam(c.level < 0 ? 0 : c.level);
        if (c.level < 0) cam = std::make_shared<ScriptedCapture>([](int) { return std::nullopt; });
        const capture::CaptureReport report = configure(cam);
        EXPECT_EQ(report.dark_scene, c.dark);
        if (c.dark) {
            EXPECT_EQ(report.warmup_brightness, double(c.level));
        }
    }
}

TEST_F(CameraHelpers, TheMacLockReportsFromTheSensorValues) {
    struct Case {
        host::Value metadata;
        std::optional<bool> dark_scene;
        std::optional<double> warmup_gain;
    };
    const std::vector<Case> cases = {
        {host::Dict{{"AEAverage", 20}, {"AETarget", 100}, {"AGC", 4}}, true, 4.0},
        {host::Dict{{"AEAverage", 50}, {"AETarget", 100}}, false, std::nullopt},
        {host::Dict{{"AEAverage", 50}, {"AETarget", 0}, {"AGC", 1.5}}, std::nullopt, 1.5},
        {host::Dict{}, std::nullopt, std::nullopt},
        {false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(host::repr(c.metadata));
        auto script = std::make_shared<capture::MacCameraScript>();
        script->metadata = [&](int) { return c.metadata; };
        capture::FakeMacCamera cam(script);
        capture::CaptureReport report;
        StdoutCapture quiet;
        capture::lock_external_camera(cam, report, true);
        EXPECT_EQ(report.dark_scene, c.dark_scene);
        EXPECT_EQ(report.warmup_gain, c.warmup_gain);
        EXPECT_EQ(report.warmup_brightness, std::nullopt);
        EXPECT_EQ(script->count("lock_auto_adjustments"), 1);
    }
    // A camera whose sensor values cannot be read: the failure reaches the caller.
    auto script = std::make_shared<capture::MacCameraScript>();
    script->fail = {"get_metadata"};
    capture::FakeMacCamera cam(script);
    capture::CaptureReport report;
    EXPECT_THROW(capture::lock_external_camera(cam, report, false), std::runtime_error);
}

TEST_F(CameraHelpers, AsksForTheHdModeAndKeepsTheCamerasOwnWhereRefused) {
    constexpr int FOURCC = cv::CAP_PROP_FOURCC, W = cv::CAP_PROP_FRAME_WIDTH, H = cv::CAP_PROP_FRAME_HEIGHT,
                  FPS = cv::CAP_PROP_FPS;
    const double mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    const double yuyv = cv::VideoWriter::fourcc('Y', 'U', 'Y', 'V');
    struct Case {
        const char* name;
        std::vector<int> refused;
        Sets sets;         // what was asked, in order
        std::string line;  // the mode got, as printed
    };
    const std::vector<Case> cases = {
        {"takes it all",
         {},
         {{FOURCC, mjpg}, {W, 1280}, {H, 720}, {FPS, 25}},
         "1280x720 at 25 fps, MJPG (asked 1280x720 at 25 fps, MJPG)"},
        {"no Motion JPEG",
         {FOURCC},
         {{W, 1280}, {H, 720}, {FPS, 25}},
         "1280x720 at 25 fps, YUYV (asked 1280x720 at 25 fps, MJPG); refused by the camera: Motion JPEG"},
        {"not that size",
         {H},
         {{FOURCC, mjpg}, {W, 1280}, {W, 640}, {FPS, 25}},
         "640x480 at 25 fps, MJPG (asked 1280x720 at 25 fps, MJPG); refused by the camera: the size"},
        {"not that rate",
         {FPS},
         {{FOURCC, mjpg}, {W, 1280}, {H, 720}},
         "1280x720 at 30 fps, MJPG (asked 1280x720 at 25 fps, MJPG); refused by the camera: the rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cam = webcam();
        cam->props.insert({{FOURCC, yuyv}, {W, 640}, {H, 480}, {FPS, 30}});
        cam->refuse_set.insert(c.refused.begin(), c.refused.end());
        StdoutCapture out;
        const capture::CameraMode got = capture::request_camera_mode(*cam, capture::CameraMode{1280, 720, 25, "MJPG"}, true, 2);
        EXPECT_EQ(cam->sets, c.sets);
        EXPECT_EQ(capture_test::lines_of(out.text()),
                  std::vector<std::string>{"request_camera_mode() - camera 2 (V4L2): " + c.line});
        EXPECT_EQ(capture::mode_text(got) + " (", c.line.substr(0, c.line.find('(') + 1));
    }
}

// ---------------------------------------------------------------- video file

// A clock on which every frame costs 0.11 s to take from a 10 fps file.
struct SlowFile final : host::FakeClock {
    double monotonic() override {
        advance(0.11);
        return host::FakeClock::monotonic();
    }
};

class VideoFile : public CameraHelpers {
protected:
    void SetUp() override {
        CameraHelpers::SetUp();
        clip = (dir.path() / "clip.avi").string();
        capture_test::write_numbered_clip(clip, 5, 10.0);
    }
    TempDir dir;
    std::string clip;
    host::FakeClock clock{1'700'000'000.0};
    host::ScopedClock scoped{clock};
};

TEST_F(VideoFile, ReadsAtTheFilesRateAndStartsOverWhenLooping) {
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop);
        capture::FileCapture cap(clip, loop);
        ASSERT_TRUE(cap.isOpened());
        EXPECT_EQ(cap.backend_name(), "FILE");
        EXPECT_DOUBLE_EQ(cap.frame_rate(), 10.0);
        EXPECT_FALSE(cap.set(cv::CAP_PROP_GAIN, 1));  // a file has no controls
        const double start = clock.time();
        std::vector<int> numbers;
        std::vector<double> times;
        cv::Mat f;
        for (int i = 0; i < 7 && cap.read(f); ++i) {
            numbers.push_back(capture_test::frame_number(f));
            times.push_back(clock.time() - start);
        }
        if (loop) {
            EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 0, 1}));
        } else {
            EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4}));
            EXPECT_FALSE(cap.read(f));
            EXPECT_TRUE(f.empty());
        }
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 0.1 * i, 1e-6);
    }
}

TEST_F(VideoFile, ALateReaderGetsTheFrameDueNowAsFromACamera) {
    // The video keeps its own time while nobody reads, as a camera does: a
    // reader three and a half frames late gets frame 3 (due 0.3 s) at once,
    // not frames 1 and 2 in slow motion, and frame 4 at its own time.
    capture::FileCapture cap(clip, false);
    cv::Mat f;
    const double start = clock.monotonic();
    ASSERT_TRUE(cap.read(f));
    EXPECT_EQ(capture_test::frame_number(f), 0);
    clock.advance(0.35);
    ASSERT_TRUE(cap.read(f));
    EXPECT_EQ(capture_test::frame_number(f), 3);
    EXPECT_NEAR(clock.monotonic() - start, 0.35, 1e-9);  // no wait
    ASSERT_TRUE(cap.read(f));
    EXPECT_EQ(capture_test::frame_number(f), 4);
    EXPECT_NEAR(clock.monotonic() - start, 0.4, 1e-6);

    // Further behind than a second of frames: the next frame, paced afresh.
    capture::FileCapture looping(clip, true);
    ASSERT_TRUE(looping.read(f));
    clock.advance(5.0);
    const double late = clock.monotonic();
    ASSERT_TRUE(looping.read(f));
    EXPECT_EQ(clock.monotonic(), late);
    ASSERT_TRUE(looping.read(f));
    EXPECT_NEAR(clock.monotonic() - late, 0.1, 1e-6);
}

TEST_F(VideoFile, AReaderSlowerThanTheFileSlowsItDownInsteadOfPassingOverEveryFrame) {
    // Every frame costs longer to take than the 0.1 s it lasts: passing over
    // frames to catch up would never catch up (once it read to the end of the
    // file and gave nothing). The late reader gets the next frame, and the
    // one after it next.
    SlowFile slow;
    host::ScopedClock use(slow);
    capture::FileCapture cap(clip, false);
    cv::Mat f;
    ASSERT_TRUE(cap.read(f));
    slow.advance(0.35);
    for (int expected : {1, 2, 3, 4}) {
        ASSERT_TRUE(cap.read(f));
        EXPECT_EQ(capture_test::frame_number(f), expected);
    }
}

TEST_F(VideoFile, AReaderHeldUpForLessThanTwoFramesGetsEveryFrameAndCatchesUp) {
    // As from a camera that holds the frame before the newest: 0.15 s late
    // at 10 fps, the reader gets frames 1 and 2 at once (each with its own
    // time), then frame 3 at its time.
    capture::FileCapture cap(clip, false);
    cv::Mat f;
    ASSERT_TRUE(cap.read(f));
    const double start = clock.monotonic();
    clock.advance(0.25);
    for (int expected : {1, 2, 3}) {
        ASSERT_TRUE(cap.read(f));
        EXPECT_EQ(capture_test::frame_number(f), expected);
        EXPECT_NEAR(*cap.delivered_at() - start, 0.1 * expected, 1e-9);
    }
    EXPECT_NEAR(clock.monotonic() - start, 0.3, 1e-9);
}

TEST_F(VideoFile, OneTakeHeldUpByTheMachineIsCaughtUpAndTheFramesKeepTheVideosTimes) {
    // Frames take 0.01 s each, but one take is held up for 0.35 s (another
    // program had the core): the reader passes over the frames whose time
    // went by, as from a camera, and the video keeps its pace. Each frame's
    // time is the video's own, also once a reader slower than the file has
    // slowed the video down.
    struct HeldUpOnce final : host::FakeClock {
        double monotonic() override {
            if (++calls % 2 == 0) advance(calls == held_call ? 0.35 : 0.01);
            return host::FakeClock::monotonic();
        }
        int calls = 0;
        int held_call = -1;
    } clock;
    host::ScopedClock use(clock);
    capture::FileCapture cap(clip, false);
    cv::Mat f;
    EXPECT_FALSE(cap.delivered_at().has_value());
    ASSERT_TRUE(cap.read(f));
    const double start = *cap.delivered_at();
    clock.held_call = clock.calls + 2;  // the next take
    ASSERT_TRUE(cap.read(f));
    EXPECT_EQ(capture_test::frame_number(f), 3);
    EXPECT_NEAR(*cap.delivered_at() - start, 0.3, 1e-9);
    ASSERT_TRUE(cap.read(f));
    EXPECT_EQ(capture_test::frame_number(f), 4);
    EXPECT_NEAR(*cap.delivered_at() - start, 0.4, 1e-9);

    SlowFile slow;
    host::ScopedClock use_slow(slow);
    capture::FileCapture slowed(clip, false);
    ASSERT_TRUE(slowed.read(f));
    const double first = *slowed.delivered_at();
    for (int expected : {1, 2, 3, 4}) {
        ASSERT_TRUE(slowed.read(f));
        EXPECT_EQ(capture_test::frame_number(f), expected);
        EXPECT_NEAR(*slowed.delivered_at() - first, 0.1 * expected, 1e-9);
    }
    EXPECT_GT(slow.monotonic() - first, 0.8);  // the video itself slowed down
}

TEST_F(VideoFile, TheSettingsChooseTheCapture) {
    settings::Constants::set("CAPTURE_SOURCE_FILE", clip);
    for (const capture::CapturePtr& cap :
         {capture::capture_factory().open(3, cv::CAP_DSHOW), capture::capture_factory().open(0)}) {
        EXPECT_TRUE(cap->isOpened());
        EXPECT_EQ(cap->backend_name(), "FILE");
    }
    settings::Constants::set("CAPTURE_SOURCE_FILE", (dir.path() / "missing.avi").string());
    const capture::CapturePtr missing = capture::capture_factory().open(0, cv::CAP_ANY);
    EXPECT_FALSE(missing->isOpened());
    cv::Mat f;
    EXPECT_FALSE(missing->read(f));

    // Without a file: OpenCV's cameras, where DirectShow does not exist.
    settings::Constants::set("CAPTURE_SOURCE_FILE", "");
    const capture::CapturePtr dshow = capture::capture_factory().open(0, cv::CAP_DSHOW);
    EXPECT_NE(dynamic_cast<capture::OpenCvCapture*>(dshow.get()), nullptr);
    EXPECT_FALSE(dshow->isOpened());
}

TEST(MacCapture, MapsIdentifiersToIndexesAndDeliversTheNewestFrame) {
    capture::MacCapture cam;
    EXPECT_EQ(cam.get_cv2_index_from_uid("2"), 2);
    EXPECT_EQ(cam.get_cv2_index_from_uid("FaceTime"), std::nullopt);
    EXPECT_EQ(cam.cv2IndexFromAVFIndex(1), 1);
    EXPECT_EQ(cam.cv2IndexFromAVFIndex(-1), std::nullopt);
    EXPECT_FALSE(cam.is_in_use_by_another_app());

    TempDir dir;
    const std::string clip = (dir.path() / "clip.avi").string();
    capture_test::write_numbered_clip(clip, 3, 30.0);
    capture::ScriptedCaptureFactory none;
    capture::FileCaptureFactory file(clip, true);
    capture::ScopedCaptureFactory use(file);
    EXPECT_FALSE(cam.get_frame().has_value());  // not started
    cam.select_device_from_cv2_index(0);
    ASSERT_TRUE(cam.start_capture());
    std::optional<cv::Mat> frame;
    // Real time here: the reader thread paces the file. The bound only stops
    // a hang.
    ASSERT_TRUE(test_support::wait_until([&] { return (frame = cam.get_frame()).has_value(); }, 60.0,
                                         std::chrono::milliseconds(10)));
    EXPECT_EQ(frame->size(), cv::Size(320, 240));
    cam.stop_capture();
    EXPECT_FALSE(cam.get_frame().has_value());

    capture::ScopedCaptureFactory nothing(none);
    capture::MacCapture closed;
    EXPECT_FALSE(closed.start_capture());
}

}  // namespace
