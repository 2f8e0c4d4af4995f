// The face and skin stage with a scripted detector and landmarks: start-up
// and priming, calibration and the lighting check, the per-frame records,
// face tracking lines, diagnostics, statistics, and how the stage ends.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "settings/bundled_path.h"
#include "settings/debug_tools.h"
#include "face/face_util.h"
#include "signal/signal_quality_states.h"
#include "host/textforms.h"
#include "processes/debug_views.h"
#include "processes/module.h"

#include "tests/processes/face_stage_harness.h"
#include "tests/processes/support.h"
#include "tests/support/hang_limit.h"

namespace {

using ::testing::HasSubstr;
using settings::Constants;
using face_test::faces;
using face_test::StageRun;

// This binary is also the worker executable of the stage it starts.
[[maybe_unused]] const bool registered = [] {
    settings::init_constants();
    processes::init_processes_module();
    return true;
}();

const std::string P = "ProcessAWorker.run() - ";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (const auto& l : lines_of(text)) n += l == line;
    return n;
}

// Lines ending in `suffix` (time-stamped lines).
std::vector<std::string> lines_ending(const std::string& text, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(text))
        if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(l);
    return out;
}

// Whether `expected` appear in this order (not necessarily adjacent).
bool in_order(const std::string& text, const std::vector<std::string>& expected) {
    std::size_t next = 0;
    for (const auto& l : lines_of(text))
        if (next < expected.size() && l == expected[next]) ++next;
    return next == expected.size();
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

const cv::Size kAnalysis(213, 160);
const cv::Scalar SKIN(90, 120, 170);   // inside the range calibrated on it
const cv::Scalar OTHER(200, 60, 30);   // outside it: an empty skin mask
const cv::Scalar LEVEL(90, 150, 150);  // green equals red: a raw sample of exactly 1.0

cv::Mat uniform(const cv::Scalar& bgr) { return cv::Mat(kAnalysis, CV_8UC3, bgr); }

double confidence_of(double score) { return face::detector_score_to_confidence(score); }

// Number of pixels of the skin region that the fixed landmarks outline.
int skin_region_pixels() {
    face::Landmarks p;
    const auto pts = face_test::synthetic_landmarks();
    std::copy(pts.begin(), pts.end(), p.begin());
    cv::Mat one;
    cv::extractChannel(face::skin_region(kAnalysis, p), one, 0);
    return cv::countNonZero(one);
}

// Equal, or both NaN.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool all_zero(const cv::Mat& m) { return cv::countNonZero(m.reshape(1)) == 0; }

// ---------------------------------------------------------------- start-up

TEST(ProcessAStartup, ResolvesTheModelPathAndEndsWhenPrimingGetsNoFrame) {
    const std::string bundled = settings::get_bundled_path("corvane/shape_predictor_68_face_landmarks.dat");
    struct Case {
        const char* what;
        const char* env;
        std::string override_line;
        std::string final_path;
    } cases[] = {
        {"unset", nullptr, P + "No FACE_LANDMARK_MODEL override set", bundled},
        {"empty counts as unset", "", P + "No FACE_LANDMARK_MODEL override set", bundled},
        {"override, normalised", "/tmp//corvane-nowhere/./models/../m.dat",
         P + "FACE_LANDMARK_MODEL override found -> '/tmp//corvane-nowhere/./models/../m.dat'",
         "/tmp/corvane-nowhere/m.dat"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("FACE_LANDMARK_MODEL", c.env);
        StageRun s;
        s.feed->add_end();
        const std::string out = s.run();
        EXPECT_EQ(s.failure, "") << c.what;
        const bool exists = std::filesystem::exists(c.final_path);
        EXPECT_TRUE(in_order(out, {
                                      P + "Starting ProcessA...",
                                      P + "Starting dlib model path resolution...",
                                      P + "rel_model_path (os.path.join) = 'corvane/shape_predictor_68_face_landmarks.dat'",
                                      P + "After get_bundled_path -> " + host::quote(bundled),
                                      c.override_line,
                                      P + "Final normalized file_loc = " + host::quote(c.final_path),
                                      P + "File exists? " + host::bool_text(exists),
                                      P + "initializing dlib.shape_predictor...",
                                      P + "dlib.shape_predictor loaded",
                                      P + "entering initial face-detection priming loop",
                                      P + "priming loop: failed to grab frame, exiting priming",
                                      P + "priming did not complete (stop_event=False); exiting without calibration",
                                  }))
            << c.what << "\n" << out;
        EXPECT_EQ(s.models.loaded_paths, std::vector<std::string>{c.final_path}) << c.what;
        // Given up before calibration: the queues it writes are let go, nothing is sent.
        EXPECT_EQ(s.output->released, 1) << c.what;
        EXPECT_EQ(s.telemetry->released, 1) << c.what;
        EXPECT_EQ(s.feed->released, 0) << c.what;
        EXPECT_TRUE(s.output->items().empty()) << c.what;
        EXPECT_EQ(out.find("Setting Skin Mask Values"), std::string::npos) << c.what;
    }
}

// ---------------------------------------------------------------- priming

TEST(ProcessAPriming, NeedsConsecutiveSingleFaces) {
    StageRun s;
    Constants::set("CALIBRATION_FACE_FRAMES_REQUIRED", 3);
    const std::vector<int> counts = {0, 1, 1, 2, 1, 1, 1};
    s.models.detector->script = [&](int call, const cv::Mat&) {
        return faces(call < static_cast<int>(counts.size()) ? counts[call] : 1);
    };
    for (std::size_t i = 0; i < counts.size(); ++i) s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    const std::string out = s.run();
    EXPECT_EQ(s.failure, "");
    const std::string found = P + "Found 1 face during priming, raw_score: 1.5, confidence: 0.818, stable_face_frames=";
    EXPECT_TRUE(in_order(out, {found + "1/3", found + "2/3", P + "Priming lost stable face; resetting face-frame counter",
                               found + "1/3", found + "2/3", found + "3/3", P + "Setting Skin Mask Values"}))
        << out;
    // The frame without a face before any count wrote nothing.
    EXPECT_EQ(count_lines(out, P + "Priming lost stable face; resetting face-frame counter"), 1);
    EXPECT_EQ(s.models.detector->calls, 7);
    EXPECT_TRUE(s.output->items().empty());  // the priming frames are never forwarded
}

TEST(ProcessAPriming, RequiredCountOfOneOrLessCompletesOnTheFirstSingleFace) {
    for (int required : {1, 0, -2}) {
        StageRun s;
        Constants::set("CALIBRATION_FACE_FRAMES_REQUIRED", required);
        // A very low score still counts.
        s.models.detector->script = [](int, const cv::Mat&) { return faces(1, -3.5); };
        s.feed->add_frame(uniform(SKIN));
        s.feed->add_end();
        const std::string out = s.run();
        EXPECT_EQ(count_lines(out, P + "Found 1 face during priming, raw_score: -3.5, confidence: 0.029, "
                                       "stable_face_frames=1/1"),
                  1)
            << required << "\n" << out;
        EXPECT_EQ(count_lines(out, P + "Setting Skin Mask Values"), 1) << required;
    }
}

TEST(ProcessAPriming, DropsFramesUntilTheCameraHasSettled) {
    struct Case {
        double settle;
        int dropped;
        int settle_lines;
        std::string shown;
    } cases[] = {{2, 3, 1, "2.0"}, {0, 0, 0, ""}, {-1, 0, 0, ""}};
    for (const auto& c : cases) {
        StageRun s(0.5);  // each frame half a second after the previous one
        Constants::set("CAMERA_SETTLE_TIME_SEC", c.settle);
        s.models.detector->script = [](int, const cv::Mat&) { return faces(0); };
        for (int i = 0; i < 6; ++i) s.feed->add_frame(uniform(SKIN));
        s.feed->add_end();
        const std::string out = s.run();
        EXPECT_EQ(s.models.detector->calls, 6 - c.dropped) << c.settle;
        EXPECT_EQ(count_lines(out, P + "waiting for camera settle (" + c.shown + "s) before calibration"), c.settle_lines)
            << c.settle << "\n" << out;
        if (c.settle_lines == 0) {
            EXPECT_EQ(out.find("waiting for camera settle"), std::string::npos);
        }
    }
}

TEST(ProcessAPriming, StopWhileNoFramesComeEndsWithinHalfASecond) {
    StageRun s;
    s.feed->on_empty = [&] { s.stop_event->set(); };
    const double start = s.clock.time();
    const std::string out = s.run();
    EXPECT_EQ(s.failure, "");
    EXPECT_EQ(count_lines(out, P + "priming did not complete (stop_event=True); exiting without calibration"), 1) << out;
    EXPECT_LE(s.clock.time() - start, 0.5);
    EXPECT_EQ(s.output->released, 1);
    EXPECT_EQ(s.telemetry->released, 1);
    EXPECT_TRUE(s.output->items().empty());
}

// ---------------------------------------------------------------- calibration

TEST(ProcessACalibration, RangeIsFourDeviationsAroundTheFaceBox) {
    auto frame_with = [](std::initializer_list<std::pair<cv::Point, cv::Scalar>> pixels) {
        cv::Mat f = uniform(SKIN);
        for (const auto& [at, colour] : pixels) f.at<cv::Vec3b>(at) = cv::Vec3b(colour[0], colour[1], colour[2]);
        return f;
    };
    cv::Mat skin_hsv;
    cv::cvtColor(uniform(SKIN)(cv::Rect(0, 0, 1, 1)), skin_hsv, cv::COLOR_BGR2HSV);
    const cv::Vec3b h = skin_hsv.at<cv::Vec3b>(0, 0);
    const std::string skin_list = "[" + std::to_string(h[0]) + ", " + std::to_string(h[1]) + ", " + std::to_string(h[2]) + "]";
    struct Case {
        const char* what;
        cv::Mat frame;
        face::FaceRect rect;
        std::string low, high;
    } cases[] = {
        {"one pixel: no spread", uniform(SKIN), {10, 10, 10, 10}, skin_list, skin_list},
        // Greys 100 and 101: V mean 100.5, deviation 0.5, bounds 98.5 and 102.5 cut to whole levels.
        {"fractions are dropped", frame_with({{{20, 20}, {100, 100, 100}}, {{21, 20}, {101, 101, 101}}}), {20, 20, 21, 20},
         "[0, 0, 98]", "[0, 0, 102]"},
        {"wide spread clamps to 0 and 255", frame_with({{{30, 30}, {1, 1, 1}}, {{31, 30}, {255, 255, 255}}}), {30, 30, 31, 30},
         "[0, 0, 0]", "[0, 0, 255]"},
        {"box beyond the top left corner is clamped", uniform(SKIN), {-20, -30, 29, 19}, skin_list, skin_list},
    };
    for (const auto& c : cases) {
        StageRun s;
        s.models.detector->script = [&](int, const cv::Mat&) { return faces(1, 1.5, c.rect); };
        s.feed->add_frame(c.frame);
        s.feed->add_end();
        const std::string out = s.run();
        EXPECT_EQ(s.failure, "") << c.what;
        EXPECT_EQ(count_lines(out, P + "Skin mask calibrated from raw_roi: low=" + c.low + " high=" + c.high), 1)
            << c.what << "\n" << out;
    }
}

TEST(ProcessACalibration, EmptyFaceBoxIsAFailureThatStillReleasesTheQueues) {
    StageRun s;
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1, 1.5, {300, 10, 350, 60}); };
    s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    s.run();
    EXPECT_EQ(s.failure, "ProcessAWorker.run() - Unable to derive skin-mask calibration from the detected face ROI");
    EXPECT_EQ(s.output->released, 1);
    EXPECT_EQ(s.telemetry->released, 1);
    EXPECT_EQ(s.feed->released, 0);
    EXPECT_TRUE(s.output->items().empty());
}

// ---------------------------------------------------------------- lighting check

TEST(ProcessALighting, ChecksTheFaceRedOnlyWhereGainIsBounded) {
    const std::string under = " Gain is bounded and can't brighten the face \u2014 more light would help (raising gain "
                              "would only amplify noise).";
    const std::string clip = " The bright phase of the pulse is being compressed, degrading signal \u2014 lower the gain "
                             "cap, or dim/cool the light.";
    struct Case {
        const char* what;
        bool windows, macos;
        std::vector<std::pair<const char*, host::Value>> settings;
        std::optional<capture::CameraProfile> profile;
        int red;
        std::vector<std::string> lines;  // the lighting lines, none when the check does not run
        host::Value event_red_high;      // none: no event
    } cases[] = {
        {"Windows, gain free", true, false, {}, std::nullopt, 100, {}, {}},
        {"Windows, gain capped",
         true,
         false,
         {{"WINDOWS_GAIN_CAP", 8}},
         std::nullopt,
         100,
         {"Face red channel: 100.0 / 255 (default profile, ok band 60-235)"},
         {}},
        {"Windows, fixed gain, under-lit",
         true,
         false,
         {{"WINDOWS_FIXED_GAIN", 4}},
         std::nullopt,
         50,
         {"Face red channel: 50.0 / 255 (default profile, ok band 60-235)",
          "NOTE: Face under-lit (red=50.0 < 60)." + under},
         {}},
        {"red at the upper limit",
         true,
         false,
         {{"WINDOWS_GAIN_CAP", 8}},
         std::nullopt,
         235,
         {"Face red channel: 235.0 / 255 (default profile, ok band 60-235)",
          "NOTE: Face red channel near clipping (red=235.0 >= 235)." + clip},
         host::Value(235)},
        {"red at the lower limit is not under-lit",
         true,
         false,
         {{"WINDOWS_GAIN_CAP", 8}},
         std::nullopt,
         60,
         {"Face red channel: 60.0 / 255 (default profile, ok band 60-235)"},
         {}},
        {"macOS profile, no lower level",
         false,
         true,
         {},
         capture::CameraProfile{"Logitech C920", 5.0, std::nan(""), 200.0},
         200,
         {"Face red channel: 200.0 / 255 (Logitech C920 profile, ok band uncalibrated for this camera)",
          "NOTE: Face red channel near clipping (red=200.0 >= 200)." + clip},
         host::Value(200)},
        {"macOS ignores the Windows gain settings",
         false,
         true,
         {{"WINDOWS_GAIN_CAP", 8}},
         capture::CameraProfile{.matched = "x"},
         100,
         {},
         {}},
        {"neither platform", false, false, {}, capture::CameraProfile{.gain_cap = 5.0}, 100, {}, {}},
        {"under-lit is never also near clipping",
         true,
         false,
         {},
         capture::CameraProfile{"", 5.0, 150.0, 100.0},
         120,
         {"Face red channel: 120.0 / 255 (default profile, ok band 150-100)",
          "NOTE: Face under-lit (red=120.0 < 150)." + under},
         {}},
        {"profile band rounds half to even",
         true,
         false,
         {},
         capture::CameraProfile{"", 5.0, 90.5, 200.5},
         100,
         {"Face red channel: 100.0 / 255 (default profile, ok band 90-200)"},
         {}},
    };
    for (const auto& c : cases) {
        StageRun s;
        Constants::set("IS_WINDOWS", c.windows);
        Constants::set("IS_MACOS", c.macos);
        for (const auto& [name, value] : c.settings) Constants::set(name, value);
        s.camera_profile = c.profile;
        s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
        s.feed->add_frame(uniform(cv::Scalar(80, 100, c.red)));
        s.feed->add_end();
        const std::string out = s.run();
        EXPECT_EQ(s.failure, "") << c.what;
        std::vector<std::string> lighting;
        for (const auto& l : lines_of(out))
            if (l.rfind(P + "Face red", 0) == 0 || l.rfind(P + "NOTE", 0) == 0) lighting.push_back(l.substr(P.size()));
        EXPECT_EQ(lighting, c.lines) << c.what;

        std::vector<host::Value> events;
        for (const auto& item : s.telemetry->items())
            if (processes_test::telemetry_dict(item).at("component") == host::Value("CaptureHealth"))
                events.push_back(processes_test::telemetry_dict(item));
        if (c.event_red_high.is_none()) {
            EXPECT_TRUE(events.empty()) << c.what;
        } else {
            ASSERT_EQ(events.size(), 1u) << c.what;
            const host::Dict expected{{"component", "CaptureHealth"},
                                      {"stats", host::Dict{{"condition", "too_bright"},
                                                           {"severity", "info"},
                                                           {"warmup_gain", host::Value()},
                                                           {"face_red", static_cast<double>(c.red)},
                                                           {"red_high", c.event_red_high.to_real()}}}};
            EXPECT_TRUE(host::identical(events[0], host::Value(expected))) << c.what << ": " << host::repr(events[0]);
        }
    }
}

TEST(ProcessALighting, NoteWithoutEventWhenTelemetryIsOff) {
    StageRun s;
    Constants::set("IS_WINDOWS", true);
    Constants::set("WINDOWS_GAIN_CAP", 8);
    Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    s.feed->add_frame(uniform(cv::Scalar(80, 100, 240)));
    s.feed->add_end();
    const std::string out = s.run();
    EXPECT_THAT(out, HasSubstr(P + "NOTE: Face red channel near clipping (red=240.0 >= 235)."));
    EXPECT_TRUE(s.telemetry->items().empty());
}

// ---------------------------------------------------------------- per-frame records

TEST(ProcessARecords, EachKindOfPassSetsItsFieldsAndSample) {
  // The face and mask pictures travel only for the session's debug views.
  for (const bool pictures : {false, true}) {
    StageRun s;
    s.debug_pictures = pictures;
    Constants::set("CAM_FPS", 3);  // the third good sample is the first divided by the running mean
    settings::DebugTools::verbose = true;
    // Priming sees one face; then, pass by pass:
    const std::vector<std::pair<int, cv::Scalar>> passes = {
        {0, SKIN},    // 0: no face before any sample: start value
        {1, SKIN},    // 1: good, raw
        {1, SKIN},    // 2: good, raw
        {1, SKIN},    // 3: good, normalised
        {1, OTHER},   // 4: one face, empty skin mask: held
        {2, SKIN},    // 5: two faces: held
        {1, SKIN},    // 6: good again, normalised
    };
    s.models.detector->script = [&](int call, const cv::Mat&) { return faces(call == 0 ? 1 : passes[call - 1].first); };
    s.feed->add_frame(uniform(SKIN));
    for (const auto& [n, colour] : passes) s.feed->add_frame(uniform(colour));
    s.feed->add_end();
    const std::string out = s.run();
    settings::DebugTools::verbose = false;
    ASSERT_EQ(s.failure, "");

    const auto msgs = s.messages();
    ASSERT_EQ(msgs.size(), passes.size());
    const double raw = 121.0 / 171.0;  // (G + 1) / (R + 1) of SKIN
    const double normalised = raw / (raw + 1e-9);
    const double conf = confidence_of(1.5);
    const int region = skin_region_pixels();
    const double nan = host::nan();
    const host::Count none;
    struct Expect {
        host::Count face_count;
        double face_confidence, skin_red;
        host::Count skin_mask_px;
        bool bad_face;
        double pulse;
        std::vector<double> window;
    } expect[] = {
        {0, nan, nan, none, true, 0.7, {}},
        {1, conf, 170.0, region, false, raw, {raw}},
        {1, conf, 170.0, region, false, raw, {raw, raw}},
        {1, conf, 170.0, region, false, normalised, {normalised, raw, raw}},
        {1, conf, nan, 0, true, normalised, {normalised, normalised, raw, raw}},
        {2, nan, nan, none, true, normalised, {normalised, normalised, normalised, raw, raw}},
        {1, conf, 170.0, region, false, normalised, {normalised, normalised, normalised, normalised, raw, raw}},
    };
    for (std::size_t k = 0; k < msgs.size(); ++k) {
        const processes::MeasurementRecord& phys = msgs[k].phys_data_dict;
        const processes::DisplayRecord& disp = msgs[k].display_dict;
        const Expect& e = expect[k];
        EXPECT_EQ(phys.face_count, e.face_count) << k;
        EXPECT_TRUE(same(phys.face_confidence, e.face_confidence)) << k;
        EXPECT_TRUE(same(phys.skin_red, e.skin_red)) << k << " " << phys.skin_red;
        EXPECT_EQ(phys.skin_mask_px, e.skin_mask_px) << k;
        EXPECT_EQ(phys.bad_face, e.bad_face) << k;
        EXPECT_DOUBLE_EQ(phys.pulse_wave, e.pulse) << k;
        // The window as it stood at this put, newest first; later samples never reach it.
        ASSERT_EQ(msgs[k].pulse_window.size(), e.window.size()) << k;
        for (std::size_t i = 0; i < e.window.size(); ++i) EXPECT_DOUBLE_EQ(msgs[k].pulse_window[i], e.window[i]) << k;
        EXPECT_EQ(msgs[k].pulse_window_size, Constants::processing_window_samples(Constants::real("IBI_WINDOW_SEC")));
        EXPECT_EQ(msgs[k].frame_rate, 3.0);
        // Fields this stage never touches keep their first values.
        EXPECT_TRUE(std::isnan(phys.hr) && std::isnan(phys.lf_hrv) && std::isnan(phys.vasomotor_mag));
        EXPECT_FALSE(phys.bad_rsa);
        EXPECT_EQ(phys.pulse_quality_state, signal_proc::STATE_WARMUP);
        // Display: face and mask pictures only with one face, and only
        // while they are shown; never the analysis frame or a meter picture.
        const bool one_face = passes[k].first == 1;
        EXPECT_EQ(disp.face.has_value(), pictures && one_face) << k;
        EXPECT_EQ(disp.mask.has_value(), pictures && one_face) << k;
        EXPECT_FALSE(disp.corvane_output.has_value()) << k;
        if (disp.face && disp.mask) {
            EXPECT_EQ(disp.face->size(), kAnalysis) << k;
            EXPECT_FALSE(all_zero(*disp.face)) << k;
            EXPECT_EQ(all_zero(*disp.mask), passes[k].second == OTHER) << k;
        }
    }
    // Face tracking lines: lost with no face, found again, lost on the empty
    // mask with that pass's confidence, found again.
    EXPECT_EQ(lines_ending(out, " | FACE_LOST: confidence=n/a").size(), 1u) << out;
    EXPECT_EQ(lines_ending(out, " | FACE_LOST: confidence=0.818").size(), 1u) << out;
    EXPECT_EQ(lines_ending(out, " | FACE_RECOVERED").size(), 2u) << out;
    // The debug printer gets one line per single-face pass.
    EXPECT_EQ(count_lines(out, "[DEBUG] " + P + "Face detected with raw_score=1.5 confidence=0.818"), 5);
  }
}

// The skin calibration view shows the frame-sized face and mask pictures
// even when the display record carries none.
class ShownPictures final : public processes::DebugWindows {
public:
    std::map<std::string, std::vector<cv::Mat>> shown;
    void show(const std::string& name, const cv::Mat& image) override { shown[name].push_back(image.clone()); }
    int wait_key(int) override { return -1; }
};

TEST(ProcessARecords, CalibrationViewShowsTheWholeFramesFaceAndMask) {
    StageRun s;
    ShownPictures windows;
    processes::set_debug_windows(&windows);
    Constants::set("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW", true);
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    s.feed->add_frame(uniform(SKIN));
    s.feed->add_frame(uniform(SKIN));
    s.feed->add_frame(uniform(OTHER));
    s.feed->add_end();
    (void)s.run();
    processes::set_debug_windows(nullptr);
    ASSERT_EQ(s.failure, "");
    ASSERT_EQ(s.messages().size(), 2u);
    EXPECT_FALSE(s.messages()[0].display_dict.face.has_value());

    // The region of the fixed landmarks, in the frame, as the view enlarges it.
    face::Landmarks p;
    const auto pts = face_test::synthetic_landmarks();
    std::copy(pts.begin(), pts.end(), p.begin());
    cv::Mat skin_face;
    cv::bitwise_and(uniform(SKIN), face::skin_region(kAnalysis, p), skin_face);
    auto enlarged = [](const cv::Mat& m) {
        cv::Mat out;
        cv::resize(m, out, {}, 3, 3, cv::INTER_NEAREST);
        return out;
    };
    cv::Mat other_face;
    cv::bitwise_and(uniform(OTHER), face::skin_region(kAnalysis, p), other_face);
    const cv::Mat faces_seen[] = {enlarged(skin_face), enlarged(other_face)};
    const cv::Mat masks_seen[] = {enlarged(skin_face), enlarged(cv::Mat::zeros(kAnalysis, CV_8UC3))};
    ASSERT_EQ(windows.shown["2 - Face"].size(), 2u);
    ASSERT_EQ(windows.shown["2 - Mask"].size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const cv::Mat& face = windows.shown["2 - Face"][k];
        const cv::Mat& mask = windows.shown["2 - Mask"][k];
        ASSERT_EQ(face.size(), faces_seen[k].size()) << k;
        ASSERT_EQ(mask.size(), masks_seen[k].size()) << k;
        EXPECT_EQ(cv::norm(face, faces_seen[k], cv::NORM_INF), 0.0) << k;
        EXPECT_EQ(cv::norm(mask, masks_seen[k], cv::NORM_INF), 0.0) << k;
    }
}

TEST(ProcessARecords, TimeAndRateComeFromTheClockAndAZeroCycleGivesNoRate) {
    StageRun s(0.25);
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    for (int i = 0; i < 4; ++i) s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    const std::string out = s.run();
    ASSERT_EQ(s.failure, "");
    const auto msgs = s.messages();
    ASSERT_EQ(msgs.size(), 3u);
    // The epoch is taken right after priming's last frame, so the first pass
    // starts at the epoch itself: a cycle of 0 seconds has no rate.
    EXPECT_TRUE(std::isnan(msgs[0].phys_data_dict.fps));
    for (std::size_t k = 0; k < msgs.size(); ++k) {
        EXPECT_DOUBLE_EQ(msgs[k].phys_data_dict.time, 0.25 * static_cast<double>(k)) << k;
        if (k > 0) {
            EXPECT_DOUBLE_EQ(msgs[k].phys_data_dict.fps, 4.0) << k;
        }
    }
    EXPECT_THAT(out, HasSubstr(P + "Session epoch (unix s, CSV time 0): 1700000000.250000"));
}

TEST(ProcessARecords, AStepOfTheWallClockMovesNoRecordTimeOrRate) {
    // The wall clock jumps an hour between two frames (a time-zone or
    // network-time correction); the monotonic clock goes on as before.
    for (double step : {3600.0, -3600.0}) {
        SCOPED_TRACE(step);
        StageRun s(0.25);
        s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
        for (int i = 0; i < 4; ++i) s.feed->add_frame(uniform(SKIN));
        s.feed->add_end();
        s.feed->on_get = [&s, step](int taken) {
            if (taken == 2) s.clock.set_time(s.clock.time() + step);
        };
        s.run();
        ASSERT_EQ(s.failure, "");
        const auto msgs = s.messages();
        ASSERT_EQ(msgs.size(), 3u);
        for (std::size_t k = 1; k < msgs.size(); ++k) {
            EXPECT_DOUBLE_EQ(msgs[k].phys_data_dict.time, 0.25 * static_cast<double>(k)) << k;
            EXPECT_DOUBLE_EQ(msgs[k].phys_data_dict.fps, 4.0) << k;
        }
    }
}

TEST(ProcessARecords, NormalisationStartsAtGoodSampleNumberCamFps) {
    StageRun s;
    Constants::set("CAM_FPS", 40);
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    for (int i = 0; i < 42; ++i) s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    s.run();
    const auto msgs = s.messages();
    ASSERT_EQ(msgs.size(), 41u);
    const double raw = 121.0 / 171.0;
    EXPECT_DOUBLE_EQ(msgs[38].phys_data_dict.pulse_wave, raw);              // 39th good sample
    EXPECT_DOUBLE_EQ(msgs[39].phys_data_dict.pulse_wave, raw / (raw + 1e-9));  // 40th
}

TEST(ProcessARecords, ALostFaceHoldsTheNewestSample) {
    StageRun s;
    // Priming, one good pass, then no face twice, then the face again.
    s.models.detector->script = [](int call, const cv::Mat&) { return faces(call == 2 || call == 3 ? 0 : 1); };
    for (int i = 0; i < 5; ++i) s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    s.run();
    ASSERT_EQ(s.failure, "");
    const auto msgs = s.messages();
    ASSERT_EQ(msgs.size(), 4u);
    const double sample = msgs[0].phys_data_dict.pulse_wave;  // the sample of the good pass
    EXPECT_DOUBLE_EQ(sample, 121.0 / 171.0);
    for (std::size_t k = 1; k <= 2; ++k) {
        EXPECT_TRUE(msgs[k].phys_data_dict.bad_face) << k;
        EXPECT_EQ(msgs[k].phys_data_dict.pulse_wave, sample) << k;
        // The held sample goes into the window like any other.
        EXPECT_EQ(msgs[k].pulse_window, std::vector<double>(k + 1, sample)) << k;
    }
    EXPECT_FALSE(msgs[3].phys_data_dict.bad_face);
    EXPECT_EQ(msgs[3].pulse_window.size(), 4u);
}

TEST(ProcessARecords, TheSkinRegionFollowsTheFaceButNotTheJitterOfItsPoints) {
    // On alternate passes the jaw's points jump, the left side 4 px up and
    // the right 4 px down (the jitter of a landmark model: the face's centre
    // and size stay), or the whole face glides 2 px right a pass. The masks
    // show the skin region.
    auto masks_with = [](std::function<std::vector<cv::Point>(int)> script) {
        StageRun s;
        s.debug_pictures = true;
        s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
        s.models.landmark_script = std::move(script);
        for (int i = 0; i < 31; ++i) s.feed->add_frame(uniform(SKIN));
        s.feed->add_end();
        s.run();
        EXPECT_EQ(s.failure, "");
        std::vector<cv::Mat> masks;
        for (const auto& m : s.messages()) {
            cv::Mat grey;
            cv::cvtColor(*m.display_dict.mask, grey, cv::COLOR_BGR2GRAY);
            masks.push_back(grey > 0);
        }
        return masks;
    };
    const auto changed = [](const cv::Mat& a, const cv::Mat& b) {
        cv::Mat x;
        cv::bitwise_xor(a, b, x);
        return cv::countNonZero(x);
    };
    const auto jittered = [](int call) {
        std::vector<cv::Point> p = face_test::synthetic_landmarks();
        if (call % 2 == 1)
            for (int i = 0; i <= 16; ++i) p[i].y += i < 8 ? -4 : i > 8 ? 4 : 0;
        return p;
    };
    const std::vector<cv::Mat> jitter = masks_with(jittered);
    const std::vector<cv::Mat> glide = masks_with([](int call) {
        std::vector<cv::Point> p = face_test::synthetic_landmarks();
        for (cv::Point& q : p) q.x += 2 * call;
        return p;
    });
    ASSERT_EQ(jitter.size(), 30u);
    ASSERT_EQ(glide.size(), 30u);
    // The region of each shape as placed, and how much the jump moves it.
    const auto region = [&](int call) {
        cv::Mat grey;
        const face::Landmarks points = face::shape_to_array(face::FaceShape{{}, jittered(call)});
        cv::cvtColor(face::skin_region(kAnalysis, points), grey, cv::COLOR_BGR2GRAY);
        return cv::Mat(grey > 0);
    };
    const int jump = changed(region(1), region(0));
    ASSERT_GT(jump, 100);
    // The first pass takes the landmarks as they are; from the second on,
    // the jump is steadied away: a second later a tenth of it is left.
    EXPECT_EQ(changed(jitter[0], region(0)), 0);
    for (std::size_t k = 20; k < 30; ++k) EXPECT_LT(changed(jitter[k], jitter[k - 1]), jump / 10) << k;
    // The gliding face's region moves with it on every pass.
    for (std::size_t k = 1; k < 30; ++k) {
        const cv::Moments a = cv::moments(glide[k - 1], true), b = cv::moments(glide[k], true);
        EXPECT_NEAR(b.m10 / b.m00 - a.m10 / a.m00, 2.0, 0.5) << k;
    }
}

// ---------------------------------------------------------------- pause, stop, end

TEST(ProcessALoop, PauseIsAnnouncedOnceAndCountsInTheRate) {
    StageRun s(0.25);
    s.pause_event->set();
    s.clock.on_sleep = [&](int sleeps) {
        if (sleeps == 3) s.pause_event->clear();
    };
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    for (int i = 0; i < 3; ++i) s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    const std::string out = s.run();
    EXPECT_EQ(count_lines(out, P + "ProcessA is paused."), 1);
    const auto msgs = s.messages();
    ASSERT_EQ(msgs.size(), 2u);
    // The first pass has no previous cycle, so no rate; the three one-second
    // sleeps count in its time.
    EXPECT_TRUE(std::isnan(msgs[0].phys_data_dict.fps));
    EXPECT_DOUBLE_EQ(msgs[0].phys_data_dict.time, 3.0);
}

TEST(ProcessALoop, EndsInOrderOnStopOrOnAFrameMessageWithoutPicture) {
    for (bool by_stop : {true, false}) {
        StageRun s;
        s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
        for (int i = 0; i < 4; ++i) s.feed->add_frame(uniform(SKIN));
        s.feed->add_end();
        if (by_stop)
            s.feed->on_get = [&](int index) {
                if (index == 2) s.stop_event->set();  // during the second pass
            };
        const std::string out = s.run();
        EXPECT_EQ(s.failure, "");
        EXPECT_EQ(s.messages().size(), by_stop ? 2u : 3u);
        std::vector<std::string> end = {P + "ProcessA ending...", P + "ProcessA ended."};
        if (!by_stop) end.insert(end.begin(), P + "Breaking Main Loop: Failed to grab frame");
        EXPECT_TRUE(in_order(out, end)) << out;
        EXPECT_EQ(out.find("Breaking Main Loop") != std::string::npos, !by_stop);
        EXPECT_EQ(s.output->released, 1);
        EXPECT_EQ(s.telemetry->released, 1);
        EXPECT_EQ(s.feed->released, 0);
    }
}

// Past its priming, the stage waits for the next frame; a stop that comes
// while none does reaches it there within half a second.
TEST(ProcessALoop, AStopWhileItWaitsForAFrameEndsItWithinHalfASecond) {
    StageRun s;
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    for (int i = 0; i < 4; ++i) s.feed->add_frame(uniform(SKIN));
    // The feed is first found empty when the stage looks for newer frames
    // behind the last one (without waiting); the second time, the stage
    // waits for the next frame: the stop comes then.
    std::optional<double> stopped_at;
    int empty = 0;
    s.feed->on_empty = [&] {
        if (++empty != 2) return;
        s.stop_event->set();
        stopped_at = s.clock.monotonic();
    };
    const std::string out = s.run();
    EXPECT_EQ(s.failure, "");
    EXPECT_FALSE(s.messages().empty()) << "the stage never reached its main loop\n" << out;
    ASSERT_TRUE(stopped_at.has_value());
    EXPECT_LE(s.clock.monotonic() - *stopped_at, 0.5);
    EXPECT_TRUE(in_order(out, {P + "ProcessA ending...", P + "ProcessA ended."})) << out;
    EXPECT_EQ(s.output->released, 1);
    EXPECT_EQ(s.telemetry->released, 1);
}

TEST(ProcessALoop, AFailureInTheLoopReleasesTheQueuesAndReachesTheCaller) {
    StageRun s;
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    s.feed->add_frame(uniform(SKIN));
    s.feed->add_frame(uniform(SKIN));
    s.feed->add(host::Value(42));  // not a (ret, frame) pair
    s.run();
    EXPECT_THAT(s.failure, HasSubstr("CaptureMessage"));
    EXPECT_EQ(s.messages().size(), 1u);
    EXPECT_EQ(s.output->released, 1);
    EXPECT_EQ(s.telemetry->released, 1);
}

// ---------------------------------------------------------------- falling behind

// A skin frame told apart by a mark in its top row, outside the face.
cv::Mat marked(int k) {
    cv::Mat f = uniform(SKIN);
    f.at<cv::Vec3b>(0, k) = cv::Vec3b(0, 0, 255);
    return f;
}

TEST(ProcessABacklog, WorksThroughWaitingFramesInTurnAndPassesOverOnlyWhatLiesBeyondTheBound) {
    constexpr int kBound = static_cast<int>(processes::kFaceStageFramesBehind);
    // Frames after priming: 0 and 1 come one at a time; `behind` more were
    // already queued behind frame 1 when it was taken; one last frame comes
    // after them.
    struct Case {
        const char* what;
        int behind;
        bool end_waiting;
        std::vector<int> analysed;  // the frames that got a message, in order
        int skipped;
    };
    auto from = [](int first, int last) {
        std::vector<int> v{0};
        for (int k = first; k <= last; ++k) v.push_back(k);
        return v;
    };
    const Case cases[] = {
        // A detection's worth of frames waits: each is worked on, in turn.
        {"three waiting", 3, false, from(1, 5), 0},
        {"as many waiting as the bound", kBound, false, from(1, kBound + 2), 0},
        // Two beyond the bound: frame 1 and the oldest waiting one are passed
        // over, and the bound's worth behind them are worked on.
        {"two beyond the bound", kBound + 2, false, from(3, kBound + 4), 2},
        // The end of the frames waits behind the backlog: the stage works
        // through the frames before it, then ends.
        {"backlog ending the frames", 3, true, from(1, 4), 0},
    };
    for (const auto& c : cases) {
        StageRun s(0.25);
        Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 100.0);
        std::vector<int> detected;  // the feed item each detector run looked at
        s.models.detector->script = [&](int, const cv::Mat&) {
            detected.push_back(s.feed->taken - 1);
            return faces(1);
        };
        s.feed->add_frame(uniform(SKIN));  // priming
        // Each frame carries its own capture time, which tells which one a
        // message was made from.
        const int frames = c.behind + (c.end_waiting ? 2 : 3);
        for (int k = 0; k < frames; ++k) {
            const bool waiting = k >= 2 && k < 2 + c.behind;
            s.feed->add_frame(marked(k), waiting, 500.0 + k);
        }
        s.feed->add_end(c.end_waiting);
        const std::string out = s.run();
        ASSERT_EQ(s.failure, "") << c.what;
        const auto msgs = s.messages();
        ASSERT_EQ(msgs.size(), c.analysed.size()) << c.what;
        std::vector<int> expected_detected = {0};
        for (std::size_t k = 0; k < msgs.size(); ++k) {
            EXPECT_EQ(msgs[k].capture_time, 500.0 + c.analysed[k]) << c.what << " message " << k;
            // A record's time is its pass's: the clock moves a step for each
            // frame that comes, none for one that already waited.
            EXPECT_DOUBLE_EQ(msgs[k].phys_data_dict.time, k == 0 ? 0.0 : k == 1 ? 0.25 : 0.5)
                << c.what << " message " << k;
            EXPECT_FALSE(msgs[k].phys_data_dict.bad_face) << c.what;
            // One sample per analysed frame: the skipped ones add nothing.
            EXPECT_EQ(msgs[k].pulse_window.size(), k + 1) << c.what;
            expected_detected.push_back(c.analysed[k] + 1);
        }
        // Skipped frames are never searched for a face.
        EXPECT_EQ(detected, expected_detected) << c.what;
        EXPECT_TRUE(s.feed->empty()) << c.what;
        EXPECT_TRUE(in_order(out, {P + "Breaking Main Loop: Failed to grab frame", P + "ProcessA ending...",
                                   P + "ProcessA ended."}))
            << c.what << "\n" << out;
        EXPECT_EQ(s.output->released, 1) << c.what;
        EXPECT_EQ(s.feed->released, 0) << c.what;
        EXPECT_EQ(static_cast<int>(frames) - static_cast<int>(c.analysed.size()), c.skipped) << c.what;
    }
}

// The statistics count the frames passed over.
TEST(ProcessABacklog, CountsTheSkippedFramesInItsStatistics) {
    constexpr int kBound = static_cast<int>(processes::kFaceStageFramesBehind);
    StageRun s(0.25);
    Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 0.5);
    s.models.detector->script = [](int, const cv::Mat&) { return faces(1); };
    s.feed->add_frame(uniform(SKIN));  // priming
    // Frame 1, then the bound and three more already waiting behind it, then
    // two frames that come one at a time and carry the clock past the end of
    // an interval.
    for (int k = 0; k < kBound + 5; ++k) s.feed->add_frame(marked(k), k >= 2);
    s.feed->add_frame(marked(kBound + 5));
    s.feed->add_frame(marked(kBound + 6));
    s.feed->add_end();
    s.run();
    ASSERT_EQ(s.failure, "");
    // The first interval holds frame 0 alone. The second, half a second
    // long, ends with frame kBound + 5, the first to come after the waiting
    // ones: frames 1 to kBound + 5 taken, 1 to 3 passed over, 4 onwards
    // analysed.
    ASSERT_EQ(s.telemetry->items().size(), 2u);
    const double taken = kBound + 5, analysed = kBound + 2;
    const host::Dict expected{{"input_fps", 2 * taken},
                              {"output_fps", 2 * analysed},
                              {"face_hit_rate", 2 * analysed},
                              {"face_miss_rate", 0.0},
                              {"input_q", 0},
                              {"output_q", kBound + 3},
                              {"ibi_fill", kBound + 3},
                              {"ibi_target", Constants::processing_window_samples(5.0)},
                              {"frames_skipped", 3}};
    const host::Value stats = processes_test::telemetry_dict(s.telemetry->items()[1]).at("stats");
    EXPECT_TRUE(host::identical(stats, host::Value(expected))) << host::repr(stats);
}

// ---------------------------------------------------------------- following the face

TEST(ProcessAFollowing, DetectorRunsEveryIntervalAndWhenTheFaceIsLostWithTheSameRecords) {
    struct Run {
        std::vector<processes::AnalysisMessage> msgs;
        std::vector<int> detected;  // feed items the detector looked at (0: priming)
    };
    auto run_with = [](std::int64_t interval, const std::vector<cv::Scalar>& colours) {
        StageRun s;
        s.debug_pictures = true;
        Constants::set("FACE_DETECT_INTERVAL_FRAMES", interval);
        Run r;
        s.models.detector->script = [&](int, const cv::Mat&) {
            r.detected.push_back(s.feed->taken - 1);
            return faces(1);
        };
        s.feed->add_frame(uniform(SKIN));
        for (const cv::Scalar& c : colours) s.feed->add_frame(uniform(c));
        s.feed->add_end();
        s.run();
        EXPECT_EQ(s.failure, "");
        r.msgs = s.messages();
        return r;
    };
    struct Case {
        const char* what;
        std::vector<cv::Scalar> colours;
        std::vector<int> detected;
    } cases[] = {
        // Every third pass (items 1, 4, 7) runs the detector.
        {"face followed", std::vector<cv::Scalar>(8, SKIN), {0, 1, 4, 7}},
        // Pass 4's skin vanishes: the detector looks at once, and again on the
        // next pass, since that face gave no usable sample.
        {"skin lost", {SKIN, SKIN, SKIN, SKIN, OTHER, SKIN, SKIN, SKIN}, {0, 1, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        const Run followed = run_with(3, c.colours);
        const Run every = run_with(1, c.colours);
        EXPECT_EQ(followed.detected, c.detected) << c.what;
        EXPECT_EQ(every.detected.size(), c.colours.size() + 1) << c.what;
        ASSERT_EQ(followed.msgs.size(), c.colours.size()) << c.what;
        ASSERT_EQ(every.msgs.size(), c.colours.size()) << c.what;
        for (std::size_t k = 0; k < c.colours.size(); ++k) {
            // The same record fields (their text form, kinds included).
            const host::Dict f = host::fields_to_dict(followed.msgs[k].phys_data_dict);
            const host::Dict e = host::fields_to_dict(every.msgs[k].phys_data_dict);
            for (const char* field : {"face_count", "face_confidence", "skin_mask_px", "skin_red", "bad_face", "pulse_wave"})
                EXPECT_TRUE(host::identical(f.at(field), e.at(field))) << c.what << " pass " << k << " " << field;
            EXPECT_EQ(followed.msgs[k].pulse_window, every.msgs[k].pulse_window) << c.what << " pass " << k;
            const auto& followed_mask = followed.msgs[k].display_dict.mask;
            const auto& every_mask = every.msgs[k].display_dict.mask;
            ASSERT_EQ(followed_mask.has_value(), every_mask.has_value()) << c.what << " pass " << k;
            if (followed_mask) {
                EXPECT_EQ(cv::norm(*followed_mask, *every_mask, cv::NORM_INF), 0.0) << c.what << " pass " << k;
            }
        }
    }
}

// ---------------------------------------------------------------- reporting

TEST(ProcessAReporting, PulseDiagnosticsPerInterval) {
    StageRun s(0.25);
    Constants::set("ENABLE_PULSE_DIAGNOSTICS", true);
    Constants::set("PULSE_DIAGNOSTIC_INTERVAL_SEC", 1.0);
    // Four passes per interval. 1st: level skin twice (raw 1.0, flat), an
    // empty mask (held 1.0, flat), two faces (not counted). 2nd: two faces
    // only (no line). 3rd: empty masks only.
    const std::vector<std::pair<int, cv::Scalar>> passes = {
        {1, LEVEL}, {1, LEVEL}, {1, OTHER}, {2, LEVEL},
        {2, LEVEL}, {2, LEVEL}, {2, LEVEL}, {2, LEVEL},
        {1, OTHER}, {1, OTHER}, {1, OTHER}, {1, OTHER},
    };
    s.models.detector->script = [&](int call, const cv::Mat&) { return faces(call == 0 ? 1 : passes[call - 1].first); };
    s.feed->add_frame(uniform(LEVEL));
    for (const auto& [n, colour] : passes) s.feed->add_frame(uniform(colour));
    s.feed->add_end();
    const std::string out = s.run();
    ASSERT_EQ(s.failure, "");
    const int region = skin_region_pixels();
    const auto diag = lines_ending(out, "avg_face_conf=0.818");
    ASSERT_EQ(diag.size(), 2u) << out;
    EXPECT_THAT(diag[0], HasSubstr(" | PulseDiag | frames=3 avg_pulse=1.000000 avg_b=90.000 avg_g=150.000 avg_r=150.000 "
                                   "avg_mask_px=" + host::fixed(2.0 * region / 3.0, 1) +
                                   " empty_masks=1 flat_pulse_frames=3 avg_face_conf=0.818"));
    EXPECT_THAT(diag[1], HasSubstr(" | PulseDiag | frames=4 avg_pulse=1.000000 avg_b=0.000 avg_g=0.000 avg_r=0.000 "
                                   "avg_mask_px=0.0 empty_masks=4 flat_pulse_frames=4 avg_face_conf=0.818"));
}

TEST(ProcessAReporting, StageStatisticsPerIntervalAlsoResetWhileTelemetryIsOff) {
    StageRun s(0.25);
    Constants::set("RUNTIME_TELEMETRY_INTERVAL_SEC", 0.5);
    Constants::set("ENABLE_RUNTIME_TELEMETRY", false);
    s.models.detector->script = [](int call, const cv::Mat&) { return faces(call == 2 ? 0 : 1); };
    for (int i = 0; i < 6; ++i) s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    // Off for the first interval (start of run to the first pass), on after.
    s.feed->on_get = [&s](int index) {
        if (index == 2) s.running->options.telemetry.enabled = true;
    };
    s.run();
    ASSERT_EQ(s.failure, "");
    ASSERT_EQ(s.telemetry->items().size(), 2u);
    const host::Dict msg = processes_test::telemetry_dict(s.telemetry->items()[0]);
    EXPECT_EQ(msg.at("component"), host::Value("ProcessA"));
    // Second and third passes (one of them without a face) over half a second;
    // each frame arrives as the stage asks for it, so none waits.
    const host::Dict expected{{"input_fps", 4.0},  {"output_fps", 4.0}, {"face_hit_rate", 2.0},
                              {"face_miss_rate", 2.0}, {"input_q", 0}, {"output_q", 3},
                              {"ibi_fill", 3},       {"ibi_target", Constants::processing_window_samples(5.0)},
                              {"frames_skipped", 0}};
    EXPECT_TRUE(host::identical(msg.at("stats"), host::Value(expected))) << host::repr(msg.at("stats"));
}

TEST(ProcessAReporting, MacConfidenceMeansOncePerSecond) {
    StageRun s(0.25);
    Constants::set("IS_MACOS", true);
    s.models.detector->script = [](int call, const cv::Mat&) { return faces(1, call % 2 ? 1.0 : 2.0); };
    for (int i = 0; i < 10; ++i) s.feed->add_frame(uniform(SKIN));
    s.feed->add_end();
    const std::string out = s.run();
    // Passes at 0.25 s intervals: the buffers open on the first, the first
    // mean covers five passes (1, 2, 1, 2, 1 -> 1.4), the next four.
    const auto means = lines_ending(out, " | raw_face_score: 1.400");
    ASSERT_EQ(means.size(), 1u) << out;
    const double avg = (3 * confidence_of(1.0) + 2 * confidence_of(2.0)) / 5;
    EXPECT_THAT(means[0], HasSubstr(" | face_confidence: " + host::fixed(avg, 3) + " | raw_face_score: 1.400"));
    EXPECT_EQ(lines_ending(out, " | raw_face_score: 1.500").size(), 1u) << out;
}

// ---------------------------------------------------------------- landmark model failures

TEST(ProcessAModel, MissingOrCorruptModelEndsTheStageNamingThePath) {
    face_test::TempDir dir;
    const std::string missing = (dir.path() / "no-such-model.dat").string();
    const std::string corrupt = (dir.path() / "corrupt.dat").string();
    std::ofstream(corrupt) << "not a model";
    for (const std::string& path : {missing, corrupt}) {
        ScopedEnv env("FACE_LANDMARK_MODEL", path.c_str());
        StageRun s;
        face::set_face_models(nullptr);  // dlib's own
        s.feed->add_frame(uniform(SKIN));
        const std::string out = s.run();
        EXPECT_THAT(s.failure, HasSubstr("'" + path + "'"));
        EXPECT_THAT(out, HasSubstr(P + "File exists? " + host::bool_text(path == corrupt)));
        EXPECT_EQ(out.find("dlib.shape_predictor loaded"), std::string::npos);
        EXPECT_EQ(s.feed->taken, 0);
        EXPECT_EQ(s.output->released, 1);
        EXPECT_EQ(s.telemetry->released, 1);
    }
}

TEST(ProcessAModel, AsAWorkerProcessTheFailureIsPrintedAndTheExitIsNonZero) {
    face_test::TempDir dir;
    const std::string missing = (dir.path() / "absent" / "shape_predictor_68_face_landmarks.dat").string();
    ScopedEnv env("FACE_LANDMARK_MODEL", missing.c_str());
    Constants::reset_defaults();
    auto input = std::make_shared<host::Queue>();
    auto output = std::make_shared<host::Queue>();
    auto telemetry = std::make_shared<host::Queue>(100);
    processes::FaceStage worker(input, output, std::make_shared<host::Event>(), std::make_shared<host::Event>(),
                                telemetry);
    face_test::FdCapture err(2);
    worker.start();
    worker.join(test_support::hang_limit(60.0));
    const std::string text = err.text();
    ASSERT_TRUE(worker.exitcode().has_value());
    EXPECT_EQ(*worker.exitcode(), 1);
    EXPECT_THAT(text, HasSubstr("'" + missing + "'"));
    EXPECT_THAT(text, HasSubstr("ProcessAWorker"));
}

}  // namespace
