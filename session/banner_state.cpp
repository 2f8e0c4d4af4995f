/*
 * Reduces result flags, pulse quality, camera notices and video lag to one line of text, and draws
 * that line onto a picture. The setters only store what they are given; update() runs the timers
 * and decides which problem is shown, and message() picks among lag, camera notice and problem.
 * Time comes solely from the `now` passed to update(), so the delays advance only while results
 * arrive and need values that do not run backwards. add_warning_banner() holds no state and takes
 * any text.
 */
#include "session/banner_state.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "signal/signal_quality_states.h"

namespace session {

namespace {

// The banner is drawn with the image library's built-in fonts, which have
// ASCII glyphs only.
constexpr const char* kVideoLag = "Video is lagging - readings trail real time";
constexpr const char* kMultipleFaces = "More than one face in view - keep one person in the picture";
constexpr const char* kNoFace = "Face not found - look at the camera";
// The pulse monitor still judges the seconds without a face while the
// camera sees one again.
constexpr const char* kFaceBack = "Face found again - the pulse reading resumes in a few seconds";
constexpr const char* kWeakPulse = "Pulse signal too weak - face the camera in even light and keep still";
constexpr const char* kUnsteady = "Unsteady signal - hold still";
constexpr const char* kTooBright = "Too much light on the face - soften the light";

// How severe each problem is: a more severe one replaces a shown text at
// once.
constexpr int kSeverityUnsteady = 1;
constexpr int kSeverityPulse = 2;
constexpr int kSeverityNoFace = 3;
constexpr int kSeverityMultipleFaces = 4;

bool is_face_cause(const std::string& cause) { return cause == "no_face" || cause == "face_lost"; }

}  // namespace

std::string quality_cause_text(const std::string& cause) {
    struct Entry {
        const char* cause;
        const char* text;
    };
    static constexpr Entry kTexts[] = {
        // Pulse quality.
        {"no_face", kNoFace},
        {"face_lost", "Face lost from time to time - keep the whole face in view"},
        {"low_snr", "Pulse too faint to read - add soft, even light on the face"},
        {"irregular_waveform", "Pulse signal disturbed - keep the head still"},
        {"irregular_rhythm", "Beats hard to tell apart - keep still and avoid talking"},
        {"too_dark", "Face too dark for a pulse reading - add light in front of the face"},
        {"too_bright", kTooBright},
        {"low_frame_rate", "Camera too slow for a pulse reading - close other programs or add light"},
        {"frame_gaps", "Camera is skipping frames - close programs that load the computer"},
        {"corrected_beats", "Some beats were missed - keep still with the face in view"},
        // RSA reliability.
        {"hr_trend", "Heart rate is drifting - RSA needs a steady rate, sit quietly"},
        {"few_beats_per_breath", "Breathing too fast for an RSA reading - breathe slowly"},
        {"slow_hr_wave", "Slow heart-rate swings hide the breathing - breathe slowly and evenly"},
        {"irregular_breathing", "Breathing irregular - breathe slowly and evenly"},
        {"contaminated", "Readings disturbed by face loss or missed beats - keep still in view"},
        {"artifact_steps", "Sudden jumps in the beat timing - keep still"},
        {"low_confidence", "Pulse beats unclear - keep still in even light"},
    };
    for (const Entry& e : kTexts)
        if (cause == e.cause) return e.text;
    return kWeakPulse;
}

// Unlike quality_cause_text(), an unknown condition is shown as it came, so a new code reaches the
// user unless it gets its own line here.
std::string capture_condition_text(const std::string& condition) {
    if (condition == "dark_scene") return "Scene too dark - add light in front of the face";
    if (condition == "too_bright") return kTooBright;
    return "Camera warning: " + condition;
}

WarningBannerState::WarningBannerState(double show_after_s, double hide_after_s, double capture_notice_s)
    : show_after_s_(show_after_s), hide_after_s_(hide_after_s), capture_notice_s_(capture_notice_s) {}

void WarningBannerState::set_pulse_quality(const host::State& state, const std::string& cause) {
    pulse_state_ = state;
    pulse_cause_ = cause;
}

// No time is passed in, so the end of the notice is left for the next update() to set. message()
// returns the text at once, and a second notice replaces the first and gets the full duration
// again.
void WarningBannerState::set_capture_condition(const std::string& condition) {
    capture_text_ = capture_condition_text(condition);
    capture_pending_ = true;
    capture_until_.reset();
}

void WarningBannerState::set_video_lag(bool lagging) { video_lag_ = lagging; }

// Tests run from the most to the least severe, so the first hit wins. Before the first
// set_pulse_quality() call pulse_state_ is empty, equals no state and raises no pulse problem.
WarningBannerState::Problem WarningBannerState::current_problem() const {
    if (multiple_faces_) return {kMultipleFaces, kSeverityMultipleFaces};
    if (bad_face_) return {kNoFace, kSeverityNoFace};
    if (pulse_state_ == signal_proc::STATE_INSUFFICIENT) {
        // This result sees the face: a cause about the face is the past.
        if (is_face_cause(pulse_cause_)) return {kFaceBack, kSeverityPulse};
        return {quality_cause_text(pulse_cause_), kSeverityPulse};
    }
    if (bad_data_ || bad_ibi_ || bad_rsa_) return {kUnsteady, kSeverityUnsteady};
    return {};
}

void WarningBannerState::update(double now, bool bad_data, bool bad_face, bool bad_ibi, bool bad_rsa,
                                bool multiple_faces) {
    bad_data_ = bad_data;
    bad_face_ = bad_face;
    bad_ibi_ = bad_ibi;
    bad_rsa_ = bad_rsa;
    multiple_faces_ = multiple_faces;

    // With a 10 s notice, a first update at 100 sets the end to 110, and the first update at 110
    // or later clears the text.
    if (capture_pending_) {
        capture_until_ = now + capture_notice_s_;
        capture_pending_ = false;
    } else if (capture_until_ && now >= *capture_until_) {
        capture_until_.reset();
        capture_text_.clear();
    }

    const Problem problem = current_problem();
    if (!problem.text.empty()) {
        clear_since_.reset();
        // The wait counts from the start of an unbroken run of problems, not from each text. With
        // show_after_s at 1, no face at 5.0 and unsteady data from 5.6 shows the unsteady text at
        // 6.0.
        if (!problem_since_) problem_since_ = now;
        // Returning on an unchanged text leaves shown_at_ alone, so the hold time counts from when
        // the text first appeared.
        if (now - *problem_since_ < show_after_s_ || problem.text == shown_) return;
        // A shown text is held long enough to be read.
        if (shown_.empty() || problem.severity > shown_severity_ || now - shown_at_ >= kBannerHoldSec) {
            // A pulse text shown at 10.0 gives way to another pulse text from 13.0 on, but to a
            // missing face already at 12.0.
            shown_ = problem.text;
            shown_severity_ = problem.severity;
            shown_at_ = now;
        }
        return;
    }
    // One clean update restarts the show delay for the next problem, while a text already shown
    // stays until the clean run reaches hide_after_s_. Hiding does not wait for kBannerHoldSec.
    problem_since_.reset();
    if (shown_.empty()) return;
    if (!clear_since_) clear_since_ = now;
    if (now - *clear_since_ >= hide_after_s_) {
        shown_.clear();
        clear_since_.reset();
    }
}

// Lag hides a camera notice, and either hides the problem text. The timers in update() go on
// underneath, so a notice may run out without being seen.
std::string WarningBannerState::message() const {
    if (video_lag_) return kVideoLag;
    if (!capture_text_.empty()) return capture_text_;
    return shown_;
}

cv::Mat add_warning_banner(const cv::Mat& frame, const std::string& text) {
    // Nothing to draw: the picture itself, not a copy (a copy of every
    // 1920x1080 frame cost the display loop more than its drawing).
    if (text.empty() || frame.empty() || frame.type() != CV_8UC3) return frame;
    // Drawing goes to a clone so that the caller's picture keeps its pixels.
    cv::Mat out = frame.clone();
    const int band = std::clamp(out.rows / 12, 20, out.rows);
    // `top` is a view into `out`, so the blend below writes straight into the result.
    cv::Mat top = out(cv::Rect(0, 0, out.cols, band));
    cv::Mat red(top.size(), top.type(), cv::Scalar(20, 20, 170));
    cv::addWeighted(red, 0.8, top, 0.2, 0.0, top);

    // As large as fits in the band's height and the picture's width.
    const int thick = std::max(1, band / 24);
    int baseline = 0;
    // The scale follows the band: 1080 rows give a band of 90 and a size of 2.0.
    double size = band / 45.0;
    cv::Size sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, size, thick, &baseline);
    // Leaves 8 pixels free on each side. At 1920 columns, a text measured at 2380 shrinks by
    // 1904/2380, from size 2.0 to 1.6, and is measured again for centring.
    if (sz.width > out.cols - 16) {
        size *= static_cast<double>(out.cols - 16) / sz.width;
        sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, size, thick, &baseline);
    }
    // putText() takes the left end of the baseline, hence the sum: a text 44 high in a band of 90
    // has its baseline at 67 and its top at 23.
    const cv::Point at(std::max(0, (out.cols - sz.width) / 2), (band + sz.height) / 2);
    cv::putText(out, text, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(255, 255, 255), thick, cv::LINE_AA);
    return out;
}

}  // namespace session
