// The face and skin signal stage: finds the one face in every analysis
// frame, calibrates the skin colour range once per session, checks the
// lighting once, and turns the mean colour of the facial skin into one pulse
// sample per frame for the pulse and RSA stage.
//
// To keep up with large cameras on one core, the detector runs on every
// FACE_DETECT_INTERVAL_FRAMES-th frame (on a copy of at most
// FACE_DETECT_MAX_ROWS rows) and the face is followed from its landmarks in
// between; landmarks and the skin sample are made on every analysed frame.
// A detection pass can outlast a few frame periods: the frames that come
// meanwhile wait and are worked on in turn, each with its own capture time,
// so that every one gives its sample. Only when more than
// kFaceStageFramesBehind frames wait does the stage pass over the oldest of
// them, so that the readout stays current; it counts the ones it passed over
// ("frames_skipped").
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "face/face_detector.h"
#include "face/face_tracker.h"
#include "face/face_util.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/counted_queue.h"
#include "host/deque.h"
#include "host/text.h"
#include "host/textforms.h"
#include "processes/debug_views.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "processes/telemetry.h"
#include "settings/bundled_path.h"
#include "settings/debug_tools.h"

namespace processes {
namespace {

constexpr const char* kPrefix = "ProcessAWorker.run() - ";
constexpr int kUpsample = 1;
constexpr double kAdjustThreshold = 0.8;

void say(const std::string& text) { host::print_line(kPrefix + text); }

// Intervals, time-outs and the session's time run on the monotonic clock, so
// a step of the wall clock changes none of them; only printed times of day
// read the wall clock.
double now() { return host::clock().monotonic(); }
double wall() { return host::clock().time(); }

// A window of samples, newest first, that drops its oldest sample when full.
// A capacity of 0 or less holds nothing.
class SampleWindow {
public:
    explicit SampleWindow(std::int64_t capacity)
        : capacity_(capacity), items_(capacity > 0 ? static_cast<std::size_t>(capacity) : 1) {}
    void add_newest(double x) {
        if (capacity_ > 0) items_.appendleft(x);
    }
    std::size_t size() const { return capacity_ > 0 ? items_.size() : 0; }
    bool empty() const { return size() == 0; }
    double newest() const { return items_.front(); }
    double mean() const {
        double sum = 0;
        for (double x : items_) sum += x;
        return sum / static_cast<double>(items_.size());
    }
    std::vector<double> contents() const { return capacity_ > 0 ? items_.to_vector() : std::vector<double>{}; }

private:
    std::int64_t capacity_;
    host::BoundedDeque<double> items_;
};

std::string hsv_list(const face::HsvBound& b) {
    return "[" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " + std::to_string(b[2]) + "]";
}

cv::Mat hsv_to_bgr(const cv::Mat& hsv) {
    cv::Mat bgr;
    if (!hsv.empty()) cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    return bgr;
}

// A level rounded to a whole number, half to even, as it shows in the lines.
std::string whole(double level) { return std::to_string(static_cast<long long>(host::round_half_even(level))); }

}  // namespace

class FaceStage::Running {
public:
    explicit Running(FaceStage& w)
        : w_(w),
          loop_(StageControl{w.pause_event, w.stop_event, w.telemetry.queue(), w.options.telemetry.interval_sec},
                w.analysis_frames, w.skin_samples, std::string(kPrefix) + "ProcessA is paused.") {}

    void run() {
        // One core is this stage's share of the machine: OpenCV's own worker
        // threads would only compete with the other stages for the rest.
        cv::setNumThreads(1);
        say("Starting ProcessA...");
        load_models();
        if (!prime()) {
            say(std::string("priming did not complete (stop_event=") + host::bool_text(w_.stop_event->is_set()) +
                "); exiting without calibration");
            loop_.release();
            return;
        }
        calibrate_skin();
        check_lighting();
        set_up_loop();
        main_loop();
        say("ProcessA ending...");
        loop_.release();
        say("ProcessA ended.");
    }

private:
    // ---------------------------------------------------------------- start-up

    void load_models() {
        detector_ = face::face_models().make_detector();
        say("Starting dlib model path resolution...");
        const std::string rel_model_path =
            (std::filesystem::path("corvane") / "shape_predictor_68_face_landmarks.dat").string();
        say("rel_model_path (os.path.join) = " + host::quote(rel_model_path));
        std::string file_loc = settings::get_bundled_path(rel_model_path);
        say("After get_bundled_path -> " + host::quote(file_loc));
        const char* env_override = std::getenv("FACE_LANDMARK_MODEL");
        if (env_override != nullptr && *env_override != '\0') {
            say(std::string("FACE_LANDMARK_MODEL override found -> ") + host::quote(env_override));
            file_loc = env_override;
        } else {
            say("No FACE_LANDMARK_MODEL override set");
        }
        file_loc = host::normalize_path(file_loc);
        say("Final normalized file_loc = " + host::quote(file_loc));
        std::error_code ec;
        say(std::string("File exists? ") + host::bool_text(std::filesystem::exists(file_loc, ec)));
        say("initializing dlib.shape_predictor...");
        predictor_ = face::face_models().load_predictor(file_loc);
        say("dlib.shape_predictor loaded");
    }

    // A message taken from the input channel; one with ret true must carry
    // a picture.
    static CaptureMessage checked(CaptureMessage m) {
        if (m.ret && (!m.frame || m.frame->empty()))
            throw std::runtime_error("ProcessAWorker.run() - a frame message without a picture");
        return m;
    }

    // The faces in the grey analysis frame; a large frame is searched in a
    // reduced copy (FACE_DETECT_MAX_ROWS), the rectangles come back in the
    // analysis frame's pixels.
    face::FaceDetections detect(const cv::Mat& gray) {
        const std::int64_t max_rows = w_.options.detect_max_rows;
        return face::detect_faces(*detector_, gray, static_cast<int>(max_rows), kUpsample, kAdjustThreshold);
    }

    // Waits for the camera to settle and for a single face in enough
    // consecutive frames. Leaves the frame and rectangles of its last pass.
    bool prime() {
        say("entering initial face-detection priming loop");
        const double priming_started_at = now();
        const std::int64_t required = std::max<std::int64_t>(w_.options.calibration_face_frames, 1);
        std::int64_t stable_face_frames = 0;
        bool settle_announced = false;

        while (!w_.stop_event->is_set()) {
            CaptureMessage m;
            try {
                m = checked(w_.analysis_frames.get(true, 0.5));
            } catch (const host::Empty&) {
                continue;
            }
            if (!m.ret) {
                say("priming loop: failed to grab frame, exiting priming");
                return false;
            }
            const double settle = w_.options.camera_settle_sec;
            if (now() - priming_started_at < settle) {
                if (!settle_announced) {
                    say("waiting for camera settle (" + host::fixed(settle, 1) + "s) before calibration");
                    settle_announced = true;
                }
                continue;
            }
            frame_ = *m.frame;
            cv::Mat gray;
            cv::cvtColor(frame_, gray, cv::COLOR_BGR2GRAY);
            const face::FaceDetections d = detect(gray);
            rects_ = d.rects;
            if (d.rects.size() == 1) {
                const double raw_confidence = d.scores.at(0);
                const double confidence = face::detector_score_to_confidence(raw_confidence);
                ++stable_face_frames;
                say("Found 1 face during priming, raw_score: " + host::real_repr(raw_confidence) +
                    ", confidence: " + host::fixed(confidence, 3) +
                    ", stable_face_frames=" + std::to_string(stable_face_frames) + "/" + std::to_string(required));
                if (stable_face_frames >= required) return true;
            } else {
                if (stable_face_frames > 0) say("Priming lost stable face; resetting face-frame counter");
                stable_face_frames = 0;
            }
        }
        return false;
    }

    // The session's skin range: four standard deviations either side of
    // the mean HSV of the whole face box.
    void calibrate_skin() {
        say("Setting Skin Mask Values");
        const cv::Rect box = face::rect_to_bb(rects_.at(0), frame_.size());
        const cv::Mat roi = frame_(box);
        const auto [bgr_mask, hsv_mask] = face::apply_mask(roi);
        (void)bgr_mask;
        show_calibration_view("0 - Frame", frame_);
        show_calibration_view("0 - ROI", roi);
        show_calibration_view("0 - Skin Calibration - hsv_mask", hsv_to_bgr(hsv_mask));
        cv::Mat raw_hsv;
        if (!roi.empty()) cv::cvtColor(roi, raw_hsv, cv::COLOR_BGR2HSV);
        const cv::Mat hsv_arr = face::image_to_array(raw_hsv);
        const std::string hsv_source = "raw_roi";
        show_calibration_view("1 - Skin Calibration - raw_roi_hsv", hsv_to_bgr(raw_hsv));
        if (hsv_arr.total() == 0)
            throw std::runtime_error("ProcessAWorker.run() - Unable to derive skin-mask calibration from the detected face ROI");

        const double n = hsv_arr.rows;
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (int r = 0; r < hsv_arr.rows; ++r) sum += hsv_arr.at<unsigned char>(r, c);
            const double m = sum / n;
            double sq = 0;
            for (int r = 0; r < hsv_arr.rows; ++r) {
                const double d = hsv_arr.at<unsigned char>(r, c) - m;
                sq += d * d;
            }
            const double s = std::sqrt(sq / n);
            double low = m - 4 * s;
            double high = m + 4 * s;
            if (0 > low) low = 0;
            if (255 < high) high = 255;
            skin_low_[c] = static_cast<unsigned char>(low);  // the fraction is dropped
            skin_high_[c] = static_cast<unsigned char>(high);
        }
        say("Skin mask calibrated from " + hsv_source + ": low=" + hsv_list(skin_low_) + " high=" + hsv_list(skin_high_));
        face_box_ = roi;
    }

    // Once per session, on cameras whose gain cannot brighten the face: is
    // the face lit within the red band of this camera?
    void check_lighting() {
        const std::optional<capture::CameraProfile>& profile = w_.camera_profile;
        bool gain_bounded = profile && profile->gain_cap && !std::isnan(*profile->gain_cap);
        if (!gain_bounded && w_.options.windows) gain_bounded = w_.options.windows_gain_bounded;
        if (!((w_.options.windows || w_.options.macos) && gain_bounded)) return;

        // An end of the band: the profile's, else the default; none where the
        // profile says no band is known (null).
        const auto band_end = [](const std::optional<double>& entry, double fallback) -> std::optional<double> {
            if (!entry) return fallback;
            if (std::isnan(*entry)) return std::nullopt;
            return *entry;
        };
        const double face_red = cv::mean(face_box_)[2];
        const std::optional<double> red_low =
            band_end(profile ? profile->face_red_low : std::nullopt, w_.options.face_red_low);
        const std::optional<double> red_high =
            band_end(profile ? profile->face_red_high : std::nullopt, w_.options.face_red_high);
        const std::string cam_label = profile && !profile->matched.empty() ? profile->matched : "default";
        const std::string band =
            red_low && red_high ? whole(*red_low) + "-" + whole(*red_high) : "uncalibrated for this camera";
        say("Face red channel: " + host::fixed(face_red, 1) + " / 255 (" + cam_label + " profile, ok band " + band + ")");
        if (red_low && face_red < *red_low) {
            say("NOTE: Face under-lit (red=" + host::fixed(face_red, 1) + " < " + whole(*red_low) +
                "). Gain is bounded and can't brighten the face \u2014 more light would help (raising gain would only "
                "amplify noise).");
        } else if (red_high && face_red >= *red_high) {
            say("NOTE: Face red channel near clipping (red=" + host::fixed(face_red, 1) + " >= " + whole(*red_high) +
                "). The bright phase of the pulse is being compressed, degrading signal \u2014 lower the gain cap, or "
                "dim/cool the light.");
            CaptureHealth health{.condition = "too_bright", .severity = "info"};
            health.face_red = face_red;
            health.red_high = red_high;
            publish_runtime_telemetry(w_.telemetry, w_.options.telemetry.enabled, health);
        }
    }

    void set_up_loop() {
        say("Defining baseline length");
        pulse_winsize_ = w_.options.pulse_window_samples;
        pulse_win_.emplace(pulse_winsize_);
        pulse_norm_win_.emplace(w_.options.pulse_norm_window_samples);
        say("Setting Start Time");
        epoch_ = now();
        say("Session epoch (unix s, CSV time 0): " + host::fixed(wall(), 6));
        // No rate before a previous pass: the first record's fps is NaN.
        last_cycle_time_ = std::nan("");
        pulse_diag_last_ = epoch_;
        reset_diagnostics();
        prev_bad_face_ = false;
        follower_.emplace(w_.options.detect_interval_frames);
        steady_.reset();
        say("entering main processing loop");
    }

    // ---------------------------------------------------------------- per frame

    void main_loop() {
        while (loop_.next_pass()) {
            const double cycle_time = now() - epoch_;
            const double cycle_duration = cycle_time - last_cycle_time_;
            last_cycle_time_ = cycle_time;
            // A coarse clock can give two passes the same start: no rate then.
            const double fps = cycle_duration != 0.0 ? 1.0 / cycle_duration : std::nan("");
            MeasurementRecord phys(now() - epoch_, fps);
            DisplayRecord display;

            std::optional<CaptureMessage> taken = take_next();
            if (!taken) return;  // the stop came while no frame was there
            CaptureMessage& m = *taken;
            if (!m.ret) {
                say("Breaking Main Loop: Failed to grab frame");
                return;
            }
            const cv::Mat frame = *m.frame;
            double confidence = std::nan("");

            cv::Mat gray;
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            std::int64_t face_count = 0;
            std::optional<OneFace> one = find_face(frame, gray, m.capture_time, face_count);
            phys.face_count = face_count;
            if (one) {
                confidence = single_face(*one, phys, display);
            } else {
                hold_or_start(phys);
            }
            face_tracking_lines(phys, confidence);

            AnalysisMessage out;
            out.phys_data_dict = std::move(phys);
            out.display_dict = std::move(display);
            out.frame_rate = w_.options.camera_fps;
            out.pulse_window = pulse_win_->contents();
            out.pulse_window_size = pulse_winsize_;
            out.capture_time = m.capture_time;
            loop_.put(out);
            ++outputs_;

            diagnostics_report();
            stage_statistics();
        }
    }

    // The next frame: waits for one, then, when more than
    // kFaceStageFramesBehind frames wait behind it (the stage has fallen
    // further behind than a detection pass puts it), passes over the oldest
    // until that many wait, so that the readout stays current. The frames
    // passed over are counted as skipped. A message without a frame ends the
    // taking at once. None when the stop came while no frame was there.
    std::optional<CaptureMessage> take_next() {
        std::optional<CaptureMessage> first = loop_.get();
        if (!first) return std::nullopt;
        CaptureMessage m = checked(std::move(*first));
        ++frames_in_;
        while (m.ret && w_.analysis_frames.depth().value_or(0) > kFaceStageFramesBehind) {
            CaptureMessage next;
            try {
                next = w_.analysis_frames.get_nowait();
            } catch (const host::Empty&) {
                break;
            }
            ++frames_in_;
            ++frames_skipped_;
            m = checked(std::move(next));
        }
        return m;
    }

    using SkinMeasure = face::SkinMeasure;

    // The skin region of a face and what of it is skin; the frame-sized
    // face and mask pictures only while a debug view shows them.
    SkinMeasure measure_skin(const cv::Mat& frame, const face::Landmarks& shape) const {
        const bool pictures = w_.debug_pictures || w_.options.skin_calibration_debug_view;
        return face::measure_skin(frame, shape, skin_low_, skin_high_, pictures);
    }

    // The single face of a pass: its detector score and its skin.
    struct OneFace {
        double raw_confidence;
        SkinMeasure skin;
    };

    // No usable face on this frame: the next one runs the detector, and the
    // landmarks of the next face start afresh.
    void lose_face() {
        follower_->lose();
        steady_.reset();
    }

    // Finds the face of this frame, taken at `t` seconds: follows the face of
    // the last frames from its landmarks while that holds, else runs the
    // detector. The skin region is drawn from the landmarks steadied over
    // the frames (face::SteadyShape). Gives the face when there is exactly
    // one; `face_count` is the number of faces.
    std::optional<OneFace> find_face(const cv::Mat& frame, const cv::Mat& gray, double t, std::int64_t& face_count) {
        if (!follower_->must_detect()) {
            const face::Landmarks shape = face::shape_to_array(predictor_->predict(gray, follower_->rect()));
            if (follower_->follow(shape, gray)) {
                SkinMeasure skin = measure_skin(frame, steady_.steady(shape, t));
                if (follower_->skin_holds(skin.mask_pixels)) {
                    face_count = 1;
                    return OneFace{follower_->score(), std::move(skin)};
                }
            }
            lose_face();
        }
        const face::FaceDetections d = detect(gray);
        face_count = static_cast<std::int64_t>(d.rects.size());
        if (d.rects.size() != 1) {
            lose_face();
            return std::nullopt;
        }
        const double raw_confidence = d.scores.at(0);
        const face::Landmarks shape = face::shape_to_array(predictor_->predict(gray, d.rects[0]));
        SkinMeasure skin = measure_skin(frame, steady_.steady(shape, t));
        follower_->start(d.rects[0], raw_confidence, shape, skin.mask_pixels, gray);
        return OneFace{raw_confidence, std::move(skin)};
    }

    // One face: the skin region, the skin mask and the sample. Returns the
    // face's confidence.
    double single_face(const OneFace& one, MeasurementRecord& phys, DisplayRecord& display) {
        const double raw_confidence = one.raw_confidence;
        const double confidence = face::detector_score_to_confidence(raw_confidence);
        settings::DebugTools::dprint("ProcessAWorker.run() - Face detected with raw_score=" + host::real_repr(raw_confidence) +
                                " confidence=" + host::fixed(confidence, 3));
        if (w_.options.macos) macos_confidence_means(confidence, raw_confidence);
        phys.face_confidence = confidence;

        const SkinMeasure& skin = one.skin;
        show_calibration_view("2 - Face", skin.face);
        if (w_.debug_pictures) {
            display.face = skin.face;
            display.mask = skin.mask;
        }
        show_calibration_view("2 - Mask", skin.mask);

        const std::int64_t mask_pixels = skin.mask_pixels;
        const bool has_skin = skin.has_skin;
        const cv::Vec3d means = skin.means;
        const bool means_finite = std::isfinite(means[0]) && std::isfinite(means[1]) && std::isfinite(means[2]);
        // The pulse sample: the skin's mean green over its mean red. Blood
        // absorbs green light strongly and red light weakly, so the green
        // the skin reflects dips with each beat's surge of blood while the
        // red barely does; what both share (the lamp's level, shading as the
        // head turns, the camera's exposure and white balance) divides out,
        // which leaves the blood volume. The +1 keeps the ratio finite for an
        // unlit mask. Once a second of samples exists, each is divided by
        // the mean of the recent ones (about 30 s of them), so that the
        // sample sits near 1 for any skin tone and light: the pulse becomes a
        // relative change of a few tenths of a per cent, comparable from
        // face to face, and the signal maths takes the one step at that
        // start as a level step, not a beat.
        double pulse = (means[1] + 1.0) / (means[2] + 1.0);
        phys.skin_mask_px = mask_pixels;
        if (has_skin && means_finite) phys.skin_red = means[2];
        const bool mask_valid = has_skin && means_finite && std::isfinite(pulse);

        if (mask_valid) {
            ++face_hits_;
            phys.bad_face = false;
            pulse_norm_win_->add_newest(pulse);
            if (static_cast<double>(pulse_norm_win_->size()) >= w_.options.camera_fps)
                pulse = pulse / (pulse_norm_win_->mean() + 1e-9);
            pulse_win_->add_newest(pulse);
            phys.pulse_wave = pulse;
        } else {
            lose_face();
            hold_or_start(phys);
        }

        if (w_.options.pulse_diagnostics) {
            ++diag_frames_;
            diag_mask_pixels_sum_ += mask_pixels;
            diag_face_conf_sum_ += confidence;
            if (!has_skin) {
                ++diag_empty_masks_;
            } else {
                diag_b_sum_ += means[0];
                diag_g_sum_ += means[1];
                diag_r_sum_ += means[2];
            }
            const double stored = phys.pulse_wave;
            if (std::isfinite(stored)) {
                diag_pulse_sum_ += stored;
                if (std::abs(stored - 1.0) < 1e-6) ++diag_flat_pulse_frames_;
            }
        }
        return confidence;
    }

    // No usable sample: the newest sample is held, which keeps the window
    // going; before any sample exists the start value 0.7 is sent and
    // nothing is kept.
    void hold_or_start(MeasurementRecord& phys) {
        ++face_misses_;
        phys.bad_face = true;
        if (pulse_win_->empty()) {
            phys.pulse_wave = 0.7;
            return;
        }
        const double pulse = pulse_win_->newest();
        pulse_win_->add_newest(pulse);
        phys.pulse_wave = pulse;
    }

    // ---------------------------------------------------------------- reporting

    void macos_confidence_means(double confidence, double raw_confidence) {
        const double t = now();
        if (!conf_last_) conf_last_ = t;
        conf_buffer_.push_back(confidence);
        raw_conf_buffer_.push_back(raw_confidence);
        if (t - *conf_last_ >= 1.0) {
            if (!conf_buffer_.empty()) {
                double sum = 0, raw_sum = 0;
                for (double c : conf_buffer_) sum += c;
                for (double r : raw_conf_buffer_) raw_sum += r;
                const double avg_conf = sum / static_cast<double>(conf_buffer_.size());
                const double avg_raw_conf = raw_sum / static_cast<double>(raw_conf_buffer_.size());
                host::print_line(host::timestamp_ms(wall()) + " | face_confidence: " + host::fixed(avg_conf, 3) +
                                 " | raw_face_score: " + host::fixed(avg_raw_conf, 3));
            }
            conf_buffer_.clear();
            raw_conf_buffer_.clear();
            conf_last_ = t;
        }
    }

    void face_tracking_lines(const MeasurementRecord& phys, double confidence) {
        const bool now_bad = phys.bad_face;
        if (now_bad && !prev_bad_face_) {
            const std::string conf_str = std::isfinite(confidence) ? host::fixed(confidence, 3) : "n/a";
            host::print_line(host::timestamp_ms(wall()) + " | FACE_LOST: confidence=" + conf_str);
        } else if (!now_bad && prev_bad_face_) {
            host::print_line(host::timestamp_ms(wall()) + " | FACE_RECOVERED");
        }
        prev_bad_face_ = now_bad;
    }

    void reset_diagnostics() {
        diag_frames_ = diag_empty_masks_ = diag_flat_pulse_frames_ = diag_mask_pixels_sum_ = 0;
        diag_pulse_sum_ = diag_b_sum_ = diag_g_sum_ = diag_r_sum_ = diag_face_conf_sum_ = 0.0;
    }

    void diagnostics_report() {
        if (!w_.options.pulse_diagnostics) return;
        const double t = now();
        if (t - pulse_diag_last_ < w_.options.pulse_diagnostic_interval_sec) return;
        if (diag_frames_ > 0) {
            const double frames = static_cast<double>(diag_frames_);
            const double valid_frames = static_cast<double>(std::max<std::int64_t>(1, diag_frames_ - diag_empty_masks_));
            host::print_line(host::timestamp_ms(wall()) + " | PulseDiag | frames=" + std::to_string(diag_frames_) +
                             " avg_pulse=" + host::fixed(diag_pulse_sum_ / frames, 6) +
                             " avg_b=" + host::fixed(diag_b_sum_ / valid_frames, 3) +
                             " avg_g=" + host::fixed(diag_g_sum_ / valid_frames, 3) +
                             " avg_r=" + host::fixed(diag_r_sum_ / valid_frames, 3) +
                             " avg_mask_px=" + host::fixed(static_cast<double>(diag_mask_pixels_sum_) / frames, 1) +
                             " empty_masks=" + std::to_string(diag_empty_masks_) +
                             " flat_pulse_frames=" + std::to_string(diag_flat_pulse_frames_) +
                             " avg_face_conf=" + host::fixed(diag_face_conf_sum_ / frames, 3));
        }
        pulse_diag_last_ = t;
        reset_diagnostics();
    }

    void stage_statistics() {
        const std::optional<double> due = loop_.statistics_due();
        if (!due) return;
        const double elapsed = *due;
        const auto rate = [elapsed](std::int64_t count) { return static_cast<double>(count) / elapsed; };
        FaceStats stats;
        loop_.flow_statistics(stats, elapsed, frames_in_, outputs_);
        stats.face_hit_rate = rate(face_hits_);
        stats.face_miss_rate = rate(face_misses_);
        stats.ibi_fill = static_cast<std::int64_t>(pulse_win_->size());
        stats.ibi_target = pulse_winsize_;
        stats.frames_skipped = frames_skipped_;
        publish_runtime_telemetry(w_.telemetry, w_.options.telemetry.enabled, stats);
        frames_in_ = face_hits_ = face_misses_ = outputs_ = frames_skipped_ = 0;
    }

    FaceStage& w_;
    StageLoop<CaptureMessage, AnalysisMessage> loop_;
    std::unique_ptr<face::FaceDetector> detector_;
    std::unique_ptr<face::LandmarkPredictor> predictor_;

    // Priming leaves the frame and face rectangles of its last pass.
    cv::Mat frame_;
    std::vector<face::FaceRect> rects_;
    cv::Mat face_box_;
    face::HsvBound skin_low_, skin_high_;

    std::int64_t pulse_winsize_ = 0;
    std::optional<SampleWindow> pulse_win_;
    std::optional<SampleWindow> pulse_norm_win_;
    std::optional<face::FaceFollower> follower_;
    // The landmarks' shape follows the frames with this time constant
    // (seconds): jitter at a resting heart rate's 1.2 Hz keeps about a third
    // of its size.
    static constexpr double kShapeSteadySec = 0.33;
    face::SteadyShape steady_{kShapeSteadySec};
    double epoch_ = 0.0;
    double last_cycle_time_ = 0.0;
    bool prev_bad_face_ = false;

    // Stage statistics.
    std::int64_t frames_in_ = 0, face_hits_ = 0, face_misses_ = 0, outputs_ = 0;
    // Frames taken and passed over for a newer one.
    std::int64_t frames_skipped_ = 0;

    // Pulse diagnostics of the current interval.
    double pulse_diag_last_ = 0.0;
    std::int64_t diag_frames_ = 0, diag_empty_masks_ = 0, diag_flat_pulse_frames_ = 0, diag_mask_pixels_sum_ = 0;
    double diag_pulse_sum_ = 0.0, diag_b_sum_ = 0.0, diag_g_sum_ = 0.0, diag_r_sum_ = 0.0, diag_face_conf_sum_ = 0.0;

    // macOS once-a-second confidence means.
    std::vector<double> conf_buffer_, raw_conf_buffer_;
    std::optional<double> conf_last_;
};

void FaceStage::run() {
    run_releasing({skin_samples.queue(), telemetry.queue()}, [this] { Running(*this).run(); });
}

}  // namespace processes
