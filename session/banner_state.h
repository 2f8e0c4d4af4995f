// The quality banner over the session video: one line that tells the user
// what keeps the readings from being trustworthy right now.
//
// Per-frame problems (no face, several faces, a weak pulse, unsteady data)
// are shown only once they have lasted `show_after_s`, and the banner stays
// until the problem has been gone for `hide_after_s`, so a single bad frame
// never makes it flicker. A text once shown stays for at least
// `kBannerHoldSec` before another problem of the same or lower severity
// replaces it (a quality monitor's cause may change several times a
// second); a more severe problem replaces it at once. Every text says what
// is wrong and what to do, in plain words. Two notices need no such delay, as their sources
// have already waited: the video-lag warning of the performance monitor
// (while it is set) and a capture warning (for `capture_notice_s` from the
// first update after it came).
#pragma once

#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "host/value.h"

namespace session {

// The shortest time a banner text stays before a problem no more severe
// replaces it.
inline constexpr double kBannerHoldSec = 3.0;

// Plain words for a quality monitor's cause ("low_snr", "hr_trend", ...):
// what is wrong and what to do. An unknown or empty cause gets a general
// text; no internal code is ever shown.
std::string quality_cause_text(const std::string& cause);

class WarningBannerState {
public:
    WarningBannerState(double show_after_s, double hide_after_s, double capture_notice_s = 10.0);
    virtual ~WarningBannerState() = default;

    // The pulse quality monitor's state and cause of the newest result.
    virtual void set_pulse_quality(const host::State& state, const std::string& cause);
    // One result: its time (seconds) and flags.
    virtual void update(double now, bool bad_data, bool bad_face, bool bad_ibi, bool bad_rsa, bool multiple_faces);
    // A capture condition of the camera ("dark_scene", "too_bright", ...).
    virtual void set_capture_condition(const std::string& condition);
    // Whether the display trails the camera.
    virtual void set_video_lag(bool lagging);
    // The text to draw; empty when nothing is to be shown.
    virtual std::string message() const;

private:
    struct Problem {
        std::string text;  // empty: nothing wrong
        int severity = 0;  // higher is more severe
    };
    Problem current_problem() const;

    double show_after_s_;
    double hide_after_s_;
    double capture_notice_s_;
    std::optional<host::State> pulse_state_;
    std::string pulse_cause_;
    bool bad_data_ = false, bad_face_ = false, bad_ibi_ = false, bad_rsa_ = false;
    bool multiple_faces_ = false;
    bool video_lag_ = false;
    std::string capture_text_;
    std::optional<double> capture_until_;  // set at the first update after the notice came
    bool capture_pending_ = false;
    std::optional<double> problem_since_;
    std::optional<double> clear_since_;
    std::string shown_;
    int shown_severity_ = 0;
    double shown_at_ = 0.0;
};

// The banner text of a capture condition.
std::string capture_condition_text(const std::string& condition);

// A copy of `frame` (8-bit BGR) with `text` in a dark red band across its
// top; with an empty text, `frame` itself (no copy is made).
cv::Mat add_warning_banner(const cv::Mat& frame, const std::string& text);

}  // namespace session
