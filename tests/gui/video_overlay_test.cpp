// What the practitioner reads over the session video: the quality banner's
// words and how long they stay, the readout beside the meter (face loss,
// warm-up, a provisional marker) and the picture fitted into the preview
// with its aspect kept.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "host/clock.h"
#include "host/value.h"
#include "processes/messages.h"
#include "session/banner_state.h"
#include "session/meter_overlay.h"
#include "signal/signal_quality_states.h"

namespace {

// Every cause the quality monitors can give, with the words a clinician
// should be able to find in its banner.
struct CauseCase {
    const char* cause;
    const char* gist;
};
const CauseCase kCauses[] = {
    {"no_face", "Face not found"},
    {"face_lost", "whole face in view"},
    {"low_snr", "too faint"},
    {"irregular_waveform", "keep the head still"},
    {"irregular_rhythm", "Beats hard to tell apart"},
    {"too_dark", "too dark"},
    {"too_bright", "Too much light"},
    {"low_frame_rate", "Camera too slow"},
    {"frame_gaps", "skipping frames"},
    {"corrected_beats", "beats were missed"},
    {"hr_trend", "Heart rate is drifting"},
    {"few_beats_per_breath", "Breathing too fast"},
    {"slow_hr_wave", "Slow heart-rate swings"},
    {"irregular_breathing", "Breathing irregular"},
    {"contaminated", "disturbed"},
    {"artifact_steps", "Sudden jumps"},
    {"low_confidence", "beats unclear"},
};

std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cause codes the monitors' source sets: assignments to a cause,
// choices between two causes and the timing verdicts.
std::set<std::string> causes_in_source() {
    const std::string text = read_source("signal/signal_quality.cpp");
    std::set<std::string> found;
    const std::regex patterns[] = {
        std::regex(R"((?:why|cause|breaths_cause_)\s*=\s*"(\w+)\")"),
        std::regex(R"(\?\s*"(\w+)\")"),
        std::regex(R"(:\s*"(\w+)\"\s*;)"),
        std::regex(R"(return\s*\{\s*\d+\s*,\s*"(\w+)\"\s*\})"),
    };
    for (const std::regex& re : patterns)
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            found.insert((*it)[1].str());
    return found;
}

// Internal words a banner must never show: every cause code and every
// state name with an underscore.
std::vector<std::string> internal_codes() {
    std::vector<std::string> codes;
    for (const CauseCase& k : kCauses) codes.push_back(k.cause);
    const std::string states = read_source("signal/signal_quality_states.h");
    const std::regex state_name(R"re(State\s+\w+\{"(\w+)"\})re");
    for (auto it = std::sregex_iterator(states.begin(), states.end(), state_name); it != std::sregex_iterator(); ++it)
        codes.push_back((*it)[1].str());
    return codes;
}

void expect_plain_words(const std::string& text, const std::string& context) {
    EXPECT_FALSE(text.empty()) << context;
    EXPECT_EQ(text.find('_'), std::string::npos) << context << ": " << text;
    for (const std::string& code : internal_codes())
        if (code.find('_') != std::string::npos) {
            EXPECT_EQ(text.find(code), std::string::npos) << context << ": " << text;
        }
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << context << ": the banner font has ASCII glyphs only";
}

// ---------------------------------------------------------------- banner

TEST(BannerWords, EveryCauseOfTheMonitorsIsWordedForAClinician) {
    // The table covers every cause the monitors' source can set.
    const std::set<std::string> in_source = causes_in_source();
    ASSERT_FALSE(in_source.empty());
    std::set<std::string> in_table;
    for (const CauseCase& k : kCauses) in_table.insert(k.cause);
    for (const std::string& cause : in_source) EXPECT_TRUE(in_table.count(cause)) << "no words for " << cause;

    const std::string general = session::quality_cause_text("");
    for (const CauseCase& k : kCauses) {
        SCOPED_TRACE(k.cause);
        const std::string text = session::quality_cause_text(k.cause);
        expect_plain_words(text, k.cause);
        EXPECT_NE(text, general) << "falls back to the general text";
        EXPECT_NE(text.find(k.gist), std::string::npos) << text;
        // What is wrong, then what to do.
        EXPECT_NE(text.find(" - "), std::string::npos) << text;

        // The banner of a weak pulse with this cause, the face in view.
        host::FakeClock clock(100.0);
        session::WarningBannerState banner(2.0, 3.0);
        banner.set_pulse_quality(signal_proc::STATE_INSUFFICIENT, k.cause);
        for (int i = 0; i <= 25; ++i, clock.advance(0.1))
            banner.update(clock.time(), false, false, false, false, false);
        expect_plain_words(banner.message(), k.cause);
    }
    for (const char* unknown : {"", "some_new_cause"}) {
        expect_plain_words(session::quality_cause_text(unknown), unknown);
        EXPECT_EQ(session::quality_cause_text(unknown), general);
    }
}

// The pulse monitor judges a window of several seconds: after the face comes
// back it still says "no_face" for a while. The banner must not claim that
// the face is missing while this result sees it.
TEST(BannerWords, AFaceCauseIsWordedByWhatTheNewestResultSees) {
    const std::string no_face = "Face not found - look at the camera";
    struct Case {
        const char* cause;
        bool face_missing;
        bool claims_no_face;
    };
    const Case cases[] = {
        {"no_face", true, true},
        {"no_face", false, false},
        {"face_lost", false, false},
        {"face_lost", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.cause) + (k.face_missing ? " without a face" : " with a face"));
        session::WarningBannerState banner(2.0, 3.0);
        banner.set_pulse_quality(signal_proc::STATE_INSUFFICIENT, k.cause);
        for (double t = 0.0; t <= 2.5; t += 0.1) banner.update(t, false, k.face_missing, false, false, false);
        EXPECT_EQ(banner.message() == no_face, k.claims_no_face) << banner.message();
        if (!k.face_missing) {
            EXPECT_NE(banner.message().find("Face found again"), std::string::npos);
        }
    }
}

// The monitor's cause changes every 0.1 s between three causes: the banner
// keeps each text for at least kBannerHoldSec, but a more severe problem (no
// face) replaces it at the next result.
TEST(BannerWords, ACauseThatChangesEveryTenthOfASecondDoesNotFlicker) {
    host::FakeClock clock(1000.0);
    host::ScopedClock use(clock);
    session::WarningBannerState banner(2.0, 3.0);
    const char* cycle[] = {"corrected_beats", "irregular_rhythm", "low_snr"};
    std::vector<std::pair<double, std::string>> changes;  // (time, new text)
    for (int i = 0; i < 200; ++i, clock.advance(0.1)) {
        banner.set_pulse_quality(signal_proc::STATE_INSUFFICIENT, cycle[i % 3]);
        banner.update(host::clock().time(), false, false, false, false, false);
        if (changes.empty() ? !banner.message().empty() : banner.message() != changes.back().second)
            changes.emplace_back(host::clock().time(), banner.message());
    }
    ASSERT_GE(changes.size(), 2u) << "the banner never showed the weak pulse";
    for (std::size_t i = 1; i < changes.size(); ++i)
        EXPECT_GE(changes[i].first - changes[i - 1].first, session::kBannerHoldSec - 1e-9)
            << "'" << changes[i - 1].second << "' gave way to '" << changes[i].second << "' after "
            << changes[i].first - changes[i - 1].first << " s";
    for (const auto& [t, text] : changes) expect_plain_words(text, "at " + std::to_string(t));

    // The face goes: shown at once, over the held text.
    banner.update(host::clock().time(), false, true, false, false, false);
    EXPECT_EQ(banner.message(), "Face not found - look at the camera");
    // It comes back: the no-face text is held for its time too.
    clock.advance(0.1);
    banner.update(host::clock().time(), false, false, false, false, false);
    EXPECT_EQ(banner.message(), "Face not found - look at the camera");
    clock.advance(session::kBannerHoldSec);
    banner.update(host::clock().time(), false, false, false, false, false);
    EXPECT_NE(banner.message(), "Face not found - look at the camera");
}

// ---------------------------------------------------------------- readout

struct Record {
    bool bad_face = false;
    double hr = 68.0;
    double rsa = 40.0;
    double color_red = 128.0;
};

processes::MeasurementRecord phys(const Record& r) {
    processes::MeasurementRecord d;
    d.hr = r.hr;
    d.rsa_mag = r.rsa;
    if (std::isfinite(r.color_red)) d.color_red = static_cast<std::int64_t>(r.color_red);
    d.bad_face = r.bad_face;
    d.pulse_quality_state = signal_proc::STATE_GOOD;
    d.rsa_quality_state = signal_proc::RSA_STATE_RELIABLE;
    return d;
}

processes::DisplayRecord display(std::int64_t rsa_fill = 600, std::int64_t rsa_size = 600,
                                 std::int64_t baseline_fill = 120, std::int64_t baseline_size = 120) {
    processes::DisplayRecord d;
    d.rsa_fill = rsa_fill;
    d.rsa_size = rsa_size;
    d.baseline_fill = baseline_fill;
    d.baseline_size = baseline_size;
    return d;
}

bool shows_numbers(const session::MeterLabel& label) {
    for (const std::string& line : label.lines)
        if (line.find("HR ") == 0 || line.find("RSA ") == 0) return true;
    return false;
}

std::string joined(const session::MeterLabel& label) {
    std::string out;
    for (const std::string& line : label.lines) out += (out.empty() ? "" : " | ") + line;
    return out;
}

// The face is covered at 10 s and uncovered at 20 s; the records keep their
// last numbers meanwhile, and an RSA is first computed at 15 s. Within a
// second of the loss the readout shows no number, no RSA appears without
// the face, and the numbers return with it. Driven through the entry the
// display loop calls, on the session clock.
TEST(MeterReadout, NumbersStopWithinASecondOfLosingTheFace) {
    host::FakeClock clock(5000.0);
    host::ScopedClock use(clock);
    const double start = clock.time();
    double rsa_first_shown = -1.0;
    for (int i = 0; i <= 250; ++i, clock.advance(0.1)) {
        const double t = clock.time() - start;
        Record r;
        r.bad_face = t >= 10.0 - 1e-9 && t < 20.0 - 1e-9;
        r.rsa = t < 15.0 - 1e-9 ? std::nan("") : 7.0;
        const session::MeterLabel label = session::build_meter_label(phys(r), display());
        const std::string text = joined(label);
        if (t < 10.0 - 1e-9) {
            EXPECT_EQ(text, "HR 68 bpm") << "at " << t;
        }
        if (t >= 11.0 - 1e-9 && t < 20.0 - 1e-9) {
            EXPECT_FALSE(shows_numbers(label)) << "at " << t << ": " << text;
            EXPECT_EQ(text, "No face - readings paused") << "at " << t;
        }
        if (text.find("RSA ") != std::string::npos && rsa_first_shown < 0) rsa_first_shown = t;
        if (t >= 20.0 - 1e-9) {
            EXPECT_EQ(text, "HR 68 bpm | RSA 7 ms") << "at " << t;
        }
    }
    EXPECT_NEAR(rsa_first_shown, 20.0, 1e-6) << "an RSA appeared without the face";
}

// The face-loss hold is a period: a step of the wall clock (a time-zone or
// network-time correction) neither keeps numbers up nor blanks them early.
TEST(MeterReadout, AStepOfTheWallClockMovesNoFaceLossHold) {
    for (double step : {-3600.0, 3600.0}) {
        SCOPED_TRACE(step);
        host::FakeClock clock(5000.0);
        host::ScopedClock use(clock);
        Record r;
        r.rsa = std::nan("");
        EXPECT_EQ(joined(session::build_meter_label(phys(r), display())), "HR 68 bpm");  // ends any earlier loss
        r.bad_face = true;
        EXPECT_EQ(joined(session::build_meter_label(phys(r), display())), "HR 68 bpm");
        clock.set_time(clock.time() + step);
        clock.advance(session::kFaceLossHoldSec / 2);
        EXPECT_EQ(joined(session::build_meter_label(phys(r), display())), "HR 68 bpm");
        clock.advance(session::kFaceLossHoldSec / 2);
        EXPECT_EQ(joined(session::build_meter_label(phys(r), display())), "No face - readings paused");
    }
}

// A single frame without the face (a missed detection) does not blank the
// readout, and no reading first appears on such a frame.
TEST(MeterReadout, AShortFaceLossKeepsTheShownNumbersAndAddsNone) {
    session::MeterReadout readout;
    Record r;
    r.rsa = std::nan("");
    EXPECT_EQ(joined(readout.label(0.0, phys(r), display())), "HR 68 bpm");
    r.bad_face = true;
    r.rsa = 41.0;  // new, on a frame without the face
    EXPECT_EQ(joined(readout.label(1.0, phys(r), display())), "HR 68 bpm");
    EXPECT_EQ(joined(readout.label(1.0 + session::kFaceLossHoldSec - 0.01, phys(r), display())), "HR 68 bpm");
    EXPECT_EQ(joined(readout.label(1.0 + session::kFaceLossHoldSec, phys(r), display())), "No face - readings paused");
    r.bad_face = false;
    EXPECT_EQ(joined(readout.label(2.0, phys(r), display())), "HR 68 bpm | RSA 41 ms");
}

// During the warm-up the label says what is being collected and how far
// along, and the marker is provisional until the baseline exists.
TEST(MeterReadout, TheWarmUpShowsWhatIsCollectedAndHowFarAlong) {
    const double nan = std::nan("");
    struct Case {
        const char* phase;
        Record record;
        processes::DisplayRecord display;
        std::string text;
        bool provisional;
    };
    const Case cases[] = {
        {"no pulse yet",
         {false, nan, nan, nan},
         display(0, 600, 0, 120),
         "Collecting pulses 0% | Meter provisional",
         true},
        {"pulses",
         {false, 71.6, nan, nan},
         display(150, 600, 0, 120),
         "HR 72 bpm | Collecting pulses 25% | Meter provisional",
         true},
        {"window full, no RSA yet",
         {false, 71.6, nan, nan},
         display(600, 600, 0, 120),
         "HR 72 bpm | Collecting pulses 99% | Meter provisional",
         true},
        {"baseline",
         {false, 71.6, 44.5, nan},
         display(600, 600, 30, 120),
         "HR 72 bpm | RSA 44 ms | Creating baseline 25% | Meter provisional",
         true},
        {"live", {false, 71.6, 44.5, 128.0}, display(), "HR 72 bpm | RSA 44 ms", false},
    };
    for (const Case& k : cases) {
        session::MeterReadout readout;
        const session::MeterLabel label = readout.label(0.0, phys(k.record), k.display);
        EXPECT_EQ(joined(label), k.text) << k.phase;
        EXPECT_EQ(label.provisional, k.provisional) << k.phase;
    }
}

// A provisional marker is drawn hollow: the pointer's inside keeps the
// picture; a live one is filled with the marker colour.
TEST(MeterReadout, AProvisionalMarkerIsHollow) {
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(30, 30, 30));
    const session::MeterGradient m = session::create_meter_gradient(1080);
    const cv::Scalar marker(0, 0, 255);
    const int tip = std::max(4, m.meter_width / 2);
    const int bar_x = 1920 - 2 * m.meter_width;
    const cv::Point inside(bar_x - 1 - 2 * tip / 3, 1080 / 2);
    for (bool provisional : {false, true}) {
        session::MeterLabel label;
        label.provisional = provisional;
        const cv::Mat out =
            session::add_meter_overlay(frame, 0, m.gradient, m.meter_height, m.meter_width, marker, 1.0, label);
        const cv::Vec3b px = out.at<cv::Vec3b>(inside);
        EXPECT_EQ(px, provisional ? cv::Vec3b(30, 30, 30) : cv::Vec3b(0, 0, 255)) << "provisional " << provisional;
    }
}

// ---------------------------------------------------------------- letterbox

// The bounding box of the white pixels.
cv::Rect white_box(const cv::Mat& img) {
    cv::Mat grey, mask;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, 200, 255, cv::THRESH_BINARY);
    return cv::boundingRect(mask);
}

TEST(Letterbox, ThePictureKeepsItsAspectInsideThePreviewWithBands) {
    const cv::Size preview(960, 540);
    struct Case {
        cv::Size camera;
        cv::Rect picture;  // where the camera picture lands in the preview
    };
    const Case cases[] = {
        {{640, 480}, {120, 0, 720, 540}},                                     // 4:3: bands left and right
        {{1280, 720}, {0, 0, 960, 540}},                                      // 16:9: no band
        {{1920, 1080}, {0, 0, 960, 540}}, {{2560, 1080}, {0, 67, 960, 405}},  // wider: bands above and below
        {{480, 640}, {277, 0, 405, 540}},                                     // upright
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.camera.width) + "x" + std::to_string(k.camera.height));
        // Green with a white square in the middle.
        cv::Mat src(k.camera, CV_8UC3, cv::Scalar(0, 160, 0));
        const int side = std::min(k.camera.width, k.camera.height) / 2;
        src(cv::Rect((k.camera.width - side) / 2, (k.camera.height - side) / 2, side, side))
            .setTo(cv::Scalar::all(255));
        const cv::Mat out = session::letterbox(src, preview);
        ASSERT_EQ(out.size(), preview);
        ASSERT_EQ(out.type(), src.type());

        // Black bands outside the picture, the picture inside.
        cv::Mat outside(preview, CV_8UC1, cv::Scalar(255));
        outside(k.picture).setTo(0);
        EXPECT_EQ(cv::countNonZero(outside), preview.area() - k.picture.area());
        double band_max = 0;
        cv::Mat grey;
        cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
        cv::minMaxLoc(grey, nullptr, &band_max, nullptr, nullptr, outside);
        if (k.picture.area() < preview.area()) {
            EXPECT_EQ(band_max, 0.0) << "a band is not black";
        }
        const cv::Vec3b corner = out.at<cv::Vec3b>(k.picture.y + 2, k.picture.x + 2);
        EXPECT_EQ(corner, cv::Vec3b(0, 160, 0)) << "the picture does not fill its place";

        // The square stays a square.
        const cv::Rect sq = white_box(out);
        EXPECT_LE(std::abs(sq.width - sq.height), 2) << sq;
    }
    EXPECT_TRUE(session::letterbox(cv::Mat(), preview).empty());
}

}  // namespace
