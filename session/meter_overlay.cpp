#include "session/meter_overlay.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "host/clock.h"
#include "host/textforms.h"
#include "signal/signal_quality_states.h"

namespace session {

namespace {

constexpr int kMaxScale = 255;

std::int64_t clamp_scale(std::int64_t scale) { return std::clamp<std::int64_t>(scale, -kMaxScale, kMaxScale); }

// Meter position shown by row `row` of a bar `height` rows high.
std::int64_t scale_of_row(int row, int height) {
    if (height <= 1) return 0;
    return std::llround(kMaxScale - 2.0 * kMaxScale * row / (height - 1));
}

int row_of_scale(std::int64_t scale, int height) {
    if (height <= 1) return 0;
    return static_cast<int>(std::lround((kMaxScale - clamp_scale(scale)) * (height - 1) / (2.0 * kMaxScale)));
}

// The share `fill` of `size` as a whole percent below 100 (a phase that
// shows is not complete).
std::string progress(std::int64_t fill, std::int64_t size) {
    if (size <= 0) return {};
    const double share = std::clamp(static_cast<double>(fill) / static_cast<double>(size), 0.0, 0.99);
    return " " + host::fixed(std::floor(share * 100.0), 0) + "%";
}

// A line of text drawn once: how much of each pixel (0-255) its dark outline
// and its white letters cover. Anti-aliased Hershey text is drawn stroke by
// stroke, which costs far more than laying a drawn line over a picture, and
// the label's lines stay the same for many frames.
struct TextStamp {
    std::string text;
    double size = 0.0;
    int thickness = 0;
    cv::Mat outline;   // 8-bit, one channel
    cv::Mat letters;   // the same size
    cv::Point anchor;  // where the text's baseline starts, in the stamp
};

TextStamp make_stamp(const std::string& text, double size, int thickness) {
    TextStamp s{text, size, thickness, {}, {}, {}};
    int baseline = 0;
    const int outline_thickness = thickness + 2;
    const cv::Size sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, size, outline_thickness, &baseline);
    // Room for the thick strokes' round ends and their anti-aliased edge.
    const int pad = outline_thickness + 2;
    s.anchor = {pad, pad + sz.height};
    const cv::Size area(sz.width + 2 * pad, sz.height + baseline + 2 * pad);
    s.outline = cv::Mat::zeros(area, CV_8UC1);
    s.letters = cv::Mat::zeros(area, CV_8UC1);
    cv::putText(s.outline, text, s.anchor, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(255), outline_thickness,
                cv::LINE_AA);
    cv::putText(s.letters, text, s.anchor, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(255), thickness, cv::LINE_AA);
    return s;
}

// The stamp of a line, from the lines drawn lately (the label's few lines,
// a reading's last values) or drawn now.
const TextStamp& stamp_of(const std::string& text, double size, int thickness) {
    constexpr std::size_t kKept = 16;
    thread_local std::vector<TextStamp> kept;  // newest last
    const auto it = std::find_if(kept.begin(), kept.end(), [&](const TextStamp& s) {
        return s.text == text && s.size == size && s.thickness == thickness;
    });
    if (it != kept.end()) {
        std::rotate(it, it + 1, kept.end());
    } else {
        if (kept.size() == kKept) kept.erase(kept.begin());
        kept.push_back(make_stamp(text, size, thickness));
    }
    return kept.back();
}

// v scaled by k / 255, rounded.
inline int share_of(int v, int k) { return (v * k + 127) / 255; }

}  // namespace

void draw_outlined_text(cv::Mat& img, const std::string& text, cv::Point at, double size, int thickness) {
    if (img.type() != CV_8UC3 || text.empty()) return;
    const TextStamp& s = stamp_of(text, size, thickness);
    const cv::Rect placed(at - s.anchor, s.outline.size());
    const cv::Rect shown = placed & cv::Rect(0, 0, img.cols, img.rows);
    for (int r = shown.y; r < shown.y + shown.height; ++r) {
        const uchar* outline = s.outline.ptr<uchar>(r - placed.y) + (shown.x - placed.x);
        const uchar* letters = s.letters.ptr<uchar>(r - placed.y) + (shown.x - placed.x);
        uchar* px = img.ptr<uchar>(r) + 3 * shown.x;
        for (int c = 0; c < shown.width; ++c, px += 3) {
            const int dark = outline[c];
            const int light = letters[c];
            if (dark == 0 && light == 0) continue;
            for (int ch = 0; ch < 3; ++ch) {
                const int under = px[ch] - share_of(px[ch], dark);
                px[ch] = static_cast<uchar>(under + share_of(255 - under, light));
            }
        }
    }
}

cv::Scalar meter_colour(std::int64_t scale) {
    const auto s = static_cast<double>(clamp_scale(scale));
    if (s > 0) return cv::Scalar(0, 255 - s, 255);
    if (s < 0) return cv::Scalar(0, 255, 255 + s);
    return cv::Scalar(0, 255, 255);
}

MeterGradient create_meter_gradient(std::int64_t cam_height) {
    MeterGradient m;
    m.meter_height = std::max(40, static_cast<int>(std::lround(static_cast<double>(cam_height) * 0.6)));
    m.meter_width = std::max(12, static_cast<int>(std::lround(static_cast<double>(cam_height) / 20.0)));
    m.gradient.create(m.meter_height, m.meter_width, CV_8UC3);
    for (int r = 0; r < m.meter_height; ++r) {
        m.gradient.row(r).setTo(meter_colour(scale_of_row(r, m.meter_height)));
    }
    return m;
}

MeterLabel MeterReadout::label(double now, const processes::MeasurementRecord& phys_data_dict,
                               const processes::DisplayRecord& display_dict) {
    MeterLabel label;
    const bool face_missing = phys_data_dict.bad_face;
    if (!face_missing) {
        face_lost_since_.reset();
    } else if (!face_lost_since_) {
        face_lost_since_ = now;
    }
    // No baseline yet: the marker's position is a starting point only.
    label.provisional = !phys_data_dict.color_red.known();
    if (face_lost_since_ && now - *face_lost_since_ >= kFaceLossHoldSec) {
        hr_shown_ = rsa_shown_ = false;
        label.lines.push_back("No face - readings paused");
        return label;
    }

    // A reading its quality monitor calls untrustworthy is not shown, nor
    // one that would first appear on a frame without the face.
    const double hr = phys_data_dict.hr;
    const double rsa = phys_data_dict.rsa_mag;
    hr_shown_ = std::isfinite(hr) && phys_data_dict.pulse_quality_state != signal_proc::STATE_INSUFFICIENT &&
                (hr_shown_ || !face_missing);
    rsa_shown_ = std::isfinite(rsa) && phys_data_dict.rsa_quality_state != signal_proc::RSA_STATE_UNRELIABLE &&
                 (rsa_shown_ || !face_missing);
    if (hr_shown_) label.lines.push_back("HR " + host::fixed(hr, 0) + " bpm");
    if (rsa_shown_) label.lines.push_back("RSA " + host::fixed(rsa, 0) + " ms");

    // The warm-up: the first RSA window, then the session baseline.
    if (label.provisional) {
        if (!std::isfinite(rsa))
            label.lines.push_back("Collecting pulses" + progress(display_dict.rsa_fill, display_dict.rsa_size));
        else
            label.lines.push_back("Creating baseline" +
                                  progress(display_dict.baseline_fill, display_dict.baseline_size));
        label.lines.push_back("Meter provisional");
    }
    return label;
}

MeterLabel build_meter_label(const processes::MeasurementRecord& phys_data_dict,
                             const processes::DisplayRecord& display_dict) {
    static std::mutex mutex;
    static MeterReadout readout;
    const double now = host::clock().monotonic();
    std::lock_guard lock(mutex);
    return readout.label(now, phys_data_dict, display_dict);
}

cv::Mat letterbox(const cv::Mat& src, cv::Size size) {
    if (src.empty() || size.width <= 0 || size.height <= 0) return {};
    if (src.size() == size) return src.clone();
    // The largest scale that keeps the whole picture inside.
    const double scale =
        std::min(static_cast<double>(size.width) / src.cols, static_cast<double>(size.height) / src.rows);
    const int w = std::clamp(static_cast<int>(std::lround(src.cols * scale)), 1, size.width);
    const int h = std::clamp(static_cast<int>(std::lround(src.rows * scale)), 1, size.height);
    cv::Mat out(size, src.type(), cv::Scalar::all(0));
    cv::Mat inner = out(cv::Rect((size.width - w) / 2, (size.height - h) / 2, w, h));
    // Bilinear, except where the picture shrinks to half or less, where it
    // would pass over pixels: area averaging there (a whole-number shrink
    // costs it no more). Area averaging by another share, such as 1280x720
    // to 960x540, costs seven times as much as bilinear.
    cv::resize(src, inner, inner.size(), 0, 0, scale <= 0.5 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

void draw_meter_overlay(cv::Mat& out, std::int64_t scale, const cv::Mat& gradient, int meter_height, int meter_width,
                        const cv::Scalar& marker_color, double alpha, const std::optional<MeterLabel>& marker_label) {
    if (out.empty() || out.type() != CV_8UC3 || gradient.empty() || meter_width <= 0 || meter_height <= 0) {
        return;
    }
    // The bar keeps a margin of one bar width to the right edge and leaves
    // a tenth of the picture free above and below.
    const int width = meter_width;
    if (out.cols < 3 * width) return;
    const int height = std::min(meter_height, out.rows * 8 / 10);
    if (height < 2) return;
    const cv::Rect bar(out.cols - 2 * width, (out.rows - height) / 2, width, height);

    cv::Mat colours = gradient;
    if (gradient.rows != height || gradient.cols != width) {
        cv::resize(gradient, colours, bar.size(), 0, 0, cv::INTER_NEAREST);
    }
    const double a = std::clamp(std::isfinite(alpha) ? alpha : 1.0, 0.0, 1.0);
    cv::Mat roi = out(bar);
    cv::addWeighted(colours, a, roi, 1.0 - a, 0.0, roi);
    cv::rectangle(out, bar, cv::Scalar(40, 40, 40), 1);

    // Marker: a bar-wide line with a pointer on the left, outlined so that
    // it shows on every colour of the bar.
    const int y = bar.y + row_of_scale(scale, height);
    const int tip = std::max(4, width / 2);
    std::vector<cv::Point> pointer = {{bar.x - 1, y}, {bar.x - 1 - tip, y - tip}, {bar.x - 1 - tip, y + tip}};
    const int thick = std::max(2, height / 100);
    cv::line(out, {bar.x - 1, y}, {bar.x + width, y}, cv::Scalar(128, 128, 128), thick + 2);
    cv::line(out, {bar.x - 1, y}, {bar.x + width, y}, marker_color, thick);
    if (marker_label && marker_label->provisional) {
        // Hollow: only the outline, in the marker's colour on grey.
        cv::polylines(out, pointer, true, cv::Scalar(128, 128, 128), thick + 2, cv::LINE_AA);
        cv::polylines(out, pointer, true, marker_color, thick, cv::LINE_AA);
    } else {
        cv::fillConvexPoly(out, pointer, marker_color, cv::LINE_AA);
        cv::polylines(out, pointer, true, cv::Scalar(128, 128, 128), 1, cv::LINE_AA);
    }

    if (marker_label && !marker_label->lines.empty()) {
        const double size = std::max(0.4, out.rows / 900.0);
        const int text_thick = std::max(1, static_cast<int>(size * 1.5));
        int baseline = 0;
        int line_h = 0;
        int text_w = 0;
        for (const auto& line : marker_label->lines) {
            const cv::Size sz = cv::getTextSize(line, cv::FONT_HERSHEY_SIMPLEX, size, text_thick, &baseline);
            line_h = std::max(line_h, sz.height + baseline + 4);
            text_w = std::max(text_w, sz.width);
        }
        const int x = std::max(0, bar.x - tip - 8 - text_w);
        int ty = y - (line_h * static_cast<int>(marker_label->lines.size())) / 2 + line_h - baseline;
        ty = std::clamp(ty, line_h, out.rows - 2);
        for (const auto& line : marker_label->lines) {
            draw_outlined_text(out, line, {x, ty}, size, text_thick);
            ty += line_h;
        }
    }
}

cv::Mat add_meter_overlay(const cv::Mat& frame, std::int64_t scale, const cv::Mat& gradient, int meter_height,
                          int meter_width, const cv::Scalar& marker_color, double alpha,
                          const std::optional<MeterLabel>& marker_label) {
    cv::Mat out = frame.clone();
    draw_meter_overlay(out, scale, gradient, meter_height, meter_width, marker_color, alpha, marker_label);
    return out;
}

}  // namespace session
