#include "session/banner_state.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "signal/signal_quality_states.h"

namespace app {

namespace {

// The banner is drawn with the image library's built-in fonts, which have
// ASCII glyphs only.
constexpr const char* kVideoLag = "Video is lagging - readings trail real time";
constexpr const char* kMultipleFaces = "More than one face in view - keep one person in the picture";
constexpr const char* kNoFace = "Face not found - look at the camera";
constexpr const char* kWeakPulse = "Pulse signal too weak";
constexpr const char* kUnsteady = "Unsteady signal - hold still";

}  // namespace

std::string capture_condition_text(const std::string& condition) {
    if (condition == "dark_scene") return "Scene too dark - add light in front of the face";
    if (condition == "too_bright") return "Too much light on the face - soften the light";
    return "Camera warning: " + condition;
}

WarningBannerState::WarningBannerState(double show_after_s, double hide_after_s, double capture_notice_s)
    : show_after_s_(show_after_s), hide_after_s_(hide_after_s), capture_notice_s_(capture_notice_s) {}

void WarningBannerState::set_pulse_quality(const host::Value& state, const host::Value& cause) {
    pulse_state_ = state;
    pulse_cause_ = cause.is_text() ? cause.as_text() : std::string();
}

void WarningBannerState::set_capture_condition(const std::string& condition) {
    capture_text_ = capture_condition_text(condition);
    capture_pending_ = true;
    capture_until_.reset();
}

void WarningBannerState::set_video_lag(bool lagging) { video_lag_ = lagging; }

std::string WarningBannerState::current_problem() const {
    if (multiple_faces_) return kMultipleFaces;
    if (bad_face_) return kNoFace;
    if (pulse_state_.is_state() && pulse_state_.as_state() == STATE_INSUFFICIENT) {
        return pulse_cause_.empty() ? std::string(kWeakPulse) : std::string(kWeakPulse) + " - " + pulse_cause_;
    }
    if (bad_data_ || bad_ibi_ || bad_rsa_) return kUnsteady;
    return {};
}

void WarningBannerState::update(double now, const host::Value& bad_data, const host::Value& bad_face,
                                const host::Value& bad_ibi, const host::Value& bad_rsa, bool multiple_faces) {
    bad_data_ = bad_data.truthy();
    bad_face_ = bad_face.truthy();
    bad_ibi_ = bad_ibi.truthy();
    bad_rsa_ = bad_rsa.truthy();
    multiple_faces_ = multiple_faces;

    if (capture_pending_) {
        capture_until_ = now + capture_notice_s_;
        capture_pending_ = false;
    } else if (capture_until_ && now >= *capture_until_) {
        capture_until_.reset();
        capture_text_.clear();
    }

    const std::string problem = current_problem();
    if (!problem.empty()) {
        clear_since_.reset();
        if (!problem_since_) problem_since_ = now;
        if (now - *problem_since_ >= show_after_s_) shown_ = problem;
        return;
    }
    problem_since_.reset();
    if (shown_.empty()) return;
    if (!clear_since_) clear_since_ = now;
    if (now - *clear_since_ >= hide_after_s_) {
        shown_.clear();
        clear_since_.reset();
    }
}

std::string WarningBannerState::message() const {
    if (video_lag_) return kVideoLag;
    if (!capture_text_.empty()) return capture_text_;
    return shown_;
}

cv::Mat add_warning_banner(const cv::Mat& frame, const std::string& text) {
    // Nothing to draw: the picture itself, not a copy (a copy of every
    // 1920x1080 frame cost the display loop more than its drawing).
    if (text.empty() || frame.empty() || frame.type() != CV_8UC3) return frame;
    cv::Mat out = frame.clone();
    const int band = std::clamp(out.rows / 12, 20, out.rows);
    cv::Mat top = out(cv::Rect(0, 0, out.cols, band));
    cv::Mat red(top.size(), top.type(), cv::Scalar(20, 20, 170));
    cv::addWeighted(red, 0.8, top, 0.2, 0.0, top);

    // As large as fits in the band's height and the picture's width.
    const int thick = std::max(1, band / 24);
    int baseline = 0;
    double size = band / 45.0;
    cv::Size sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, size, thick, &baseline);
    if (sz.width > out.cols - 16) {
        size *= static_cast<double>(out.cols - 16) / sz.width;
        sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, size, thick, &baseline);
    }
    const cv::Point at(std::max(0, (out.cols - sz.width) / 2), (band + sz.height) / 2);
    cv::putText(out, text, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(255, 255, 255), thick, cv::LINE_AA);
    return out;
}

}  // namespace app
