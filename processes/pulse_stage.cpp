// The pulse and RSA stage: turns each analysis message's window of pulse
// samples into the inter-beat interval, heart rate, pulse amplitude and
// slope, keeps the window of intervals from which the RSA magnitude and
// frequency are computed, learns the session's RSA baseline, moves the
// meter, feeds the two optional quality monitors and forwards one result
// per message to the output gate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "face/face_util.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/counted_queue.h"
#include "host/deque.h"
#include "host/textforms.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "processes/telemetry.h"
#include "settings/constants.h"
#include "settings/debug_tools.h"
#include "signal/signal_dsp.h"
#include "signal/signal_hooks.h"
#include "signal/signal_pulse.h"
#include "signal/signal_quality.h"
#include "signal/signal_rsa.h"

namespace processes {
namespace {

using settings::Constants;

constexpr const char* kPrefix = "ProcessBWorker.run() - ";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Record seconds between two quality diagnostic lines.
constexpr double kQualityLogSec = 5.0;
// Length of the cooldown after a lost face, in seconds of frames.
constexpr double kDropoutCooldownSec = 7.5;
// No frame for longer than this is no gap within a stretch of video but the
// end of one (the whole session stood still: the computer slept): the pulse
// and RSA windows start again after it (a pulse window is 5 s of samples).
constexpr double kPauseSec = 5.0;
constexpr BgrTriple kWhite{255, 255, 255};

void say(const std::string& text) { host::print_line(kPrefix + text); }
void debug(const std::string& text) { settings::DebugTools::dprint(kPrefix + text); }
// Printed times of day read the wall clock (intervals run on the monotonic one).
double wall() { return host::clock().time(); }

// ------------------------------------------------- the helpers, through the seams
// (named apart from app's, which the parameters' namespace would also offer)

// The real helper's newest interval is held once its beat is placed.
signal_proc::PulseReading seam_get_ibi(signal_proc::IntervalHold& hold, std::span<const double> win,
                                       std::span<const double> times, const signal_proc::SignalParams& p) {
    const auto& h = signal_proc::signal_helpers();
    return h.get_ibi ? h.get_ibi(win, times, p) : hold.read(win, times, p);
}
double seam_check_ibi_bounds(double raw, double last, const signal_proc::SignalParams& p) {
    const auto& h = signal_proc::signal_helpers();
    return h.check_ibi_bounds ? h.check_ibi_bounds(raw, last) : signal_proc::check_ibi_bounds(raw, last, p);
}
// The real helper's magnitude is brought back to the swing of the heart's
// intervals from the beats' upstrokes as `hold` last read them, and `steady`
// gives the median of it over the last few seconds' readings (the newest
// taken at `time`).
signal_proc::RsaReading seam_get_rsa(std::span<const double> win, std::span<const double> times,
                                     std::span<const double> coeffs, std::int64_t winsize,
                                     const signal_proc::SignalParams& p, const signal_proc::IntervalHold& hold,
                                     signal_proc::RecentMedian& steady, double time) {
    const auto& h = signal_proc::signal_helpers();
    if (h.get_rsa) return h.get_rsa(win, times, coeffs, winsize, p);
    signal_proc::RsaReading r =
        signal_proc::rise_corrected_rsa(signal_proc::get_rsa(win, times, coeffs, winsize, p), hold);
    r.magnitude = steady.add(time, r.magnitude);
    return r;
}
double seam_check_rsa_bounds(double mag, double last, const signal_proc::SignalParams& p) {
    const auto& h = signal_proc::signal_helpers();
    return h.check_rsa_bounds ? h.check_rsa_bounds(mag, last) : signal_proc::check_rsa_bounds(mag, last, p);
}
double seam_update_dynamic_baseline(double base, std::span<const double> window, const signal_proc::SignalParams& p) {
    const auto& h = signal_proc::signal_helpers();
    return h.update_dynamic_baseline ? h.update_dynamic_baseline(base, window)
                                     : signal_proc::update_dynamic_baseline(base, window, p);
}
std::unique_ptr<signal_proc::PulseQualityMonitor> make_pulse_monitor(double fps) {
    const auto& h = signal_proc::signal_helpers();
    return h.monitor_from_constants ? h.monitor_from_constants(Constants{}, fps)
                                    : signal_proc::monitor_from_constants(Constants{}, fps);
}
std::unique_ptr<signal_proc::RsaReliabilityMonitor> make_rsa_monitor(double fps) {
    const auto& h = signal_proc::signal_helpers();
    return h.rsa_monitor_from_constants ? h.rsa_monitor_from_constants(Constants{}, fps)
                                        : signal_proc::rsa_monitor_from_constants(Constants{}, fps);
}

// The signal functions' parameters from the stage's options; the grid and
// update rates are the camera rate, the one the window lengths and the
// smoothing coefficients are made for.
signal_proc::SignalParams signal_params(const settings::PulseOptions& o) {
    signal_proc::SignalParams p;
    p.hr_min_bpm = o.hr_min_bpm;
    p.hr_max_bpm = o.hr_max_bpm;
    p.ibi_max_change_frac = o.ibi_max_change_frac;
    p.rsa_window_sec = o.rsa_window_sec;
    p.rsa_freq_min_hz = o.rsa_freq_min_hz;
    p.rsa_freq_max_hz = o.rsa_freq_max_hz;
    p.rsa_mag_min_ms = o.rsa_mag_min_ms;
    p.rsa_mag_max_ms = o.rsa_mag_max_ms;
    p.baseline_lower = o.baseline_lower;
    p.baseline_upper = o.baseline_upper;
    p.baseline_tau_sec = o.baseline_tau_sec;
    p.rsa_grid_hz = o.camera_fps;
    p.baseline_updates_per_sec = o.camera_fps;
    return p;
}

}  // namespace

class PulseStage::Running {
public:
    explicit Running(PulseStage& w)
        : w_(w),
          loop_(StageControl{w.pause_event, w.stop_event, w.telemetry.queue(), w.options.telemetry.interval_sec},
                w.skin_samples, w.results, std::string(kPrefix) + "ProcessB is paused") {}

    void run() {
        set_up();
        while (loop_.next_pass()) {
            std::optional<AnalysisMessage> taken = loop_.get();
            if (!taken) break;  // the stop came while nothing was there
            AnalysisMessage& m = *taken;
            ++inputs_;
            sample_times(m);
            dropout_cooldown(m.phys_data_dict);
            if (quality_monitor_) pulse_quality_update(m.phys_data_dict, m.capture_time);
            ibi_step(m);
            if (rsa_monitor_) rsa_reliability_fields(m.phys_data_dict);
            rsa_step(m.phys_data_dict, m.display_dict);
            loop_.put(ResultMessage{std::move(m.phys_data_dict), std::move(m.display_dict), m.capture_time});
            ++outputs_;
            statistics();
        }
        say("ProcessB ending...");
        summaries();
        loop_.release();
        say("ProcessB ended.");
    }

private:
    // ---------------------------------------------------------------- start-up

    void set_up() {
        say("Starting ProcessB...");
        params_ = signal_params(w_.options);
        ibi_hold_ = signal_proc::IntervalHold{};
        steady_mag_ = signal_proc::RecentMedian(params_.rsa_steady_sec);
        inputs_ = ibi_updates_ = rsa_updates_ = outputs_ = 0;

        rsa_window_sec_ = w_.options.rsa_window_sec;
        rsa_winsize_ = w_.options.rsa_window_samples;
        baseline_size_ = w_.options.baseline_samples;
        dynamic_baseline_winsize_ = w_.options.dynamic_baseline_samples;
        dynamic_baseline_min_samples_ = w_.options.dynamic_baseline_min_samples;

        rsa_win_ = host::BoundedDeque<double>(capacity(rsa_winsize_));
        rsa_times_ = host::BoundedDeque<double>(capacity(rsa_winsize_));
        pulse_times_.clear();
        samples_since_pause_.reset();
        baseline_.clear();
        dynamic_baseline_window_ = host::BoundedDeque<double>(capacity(dynamic_baseline_winsize_));

        say("Getting Sav-Gol Coefficients");
        rsa_coeffs_ = signal_proc::savgol_coeffs(w_.options.savgol_window_samples, w_.options.savgol_polyorder);

        ibi_ = 750.0;
        hr_ = 80.0;
        pulse_amp_ = 0.0;
        pulse_slope_ = 0.0;
        rsa_mag_ = 7.0;
        rsa_freq_ = 0.1;
        scale_ = 0;
        rsa_mag_base_ = kNaN;
        rsa_mag_base_sd_ = kNaN;

        dropout_cooldown_frames_ = static_cast<std::int64_t>(std::trunc(w_.options.camera_fps * kDropoutCooldownSec));
        post_dropout_frames_ = 0;

        create_monitors();
    }

    // Window lengths come from processing_window_samples, which gives at
    // least one sample.
    static std::size_t capacity(std::int64_t n) { return static_cast<std::size_t>(std::max<std::int64_t>(n, 1)); }

    void create_monitors() {
        quality_monitor_.reset();
        if (w_.options.pulse_quality_enabled) {
            try {
                quality_monitor_ = make_pulse_monitor(w_.options.camera_fps);
                say("Pulse quality monitor active (profile=" + w_.options.pulse_quality_profile +
                    ", enter_thr=" + host::real_repr(quality_monitor_->enter_thr) +
                    ", sustain=" + host::real_repr(quality_monitor_->sustain_sec) +
                    "s, warmup=" + host::real_repr(quality_monitor_->warmup_sec) + "s)");
            } catch (const std::exception& e) {
                say(std::string("Pulse quality monitor unavailable: ") + e.what());
                quality_monitor_.reset();
            }
        }
        last_quality_log_ = 0.0;

        rsa_monitor_.reset();
        if (w_.options.rsa_quality_enabled) {
            try {
                rsa_monitor_ = make_rsa_monitor(w_.options.camera_fps);
                say("RSA reliability monitor active (window=" +
                    std::to_string(rsa_monitor_->rsa_window_frames) + " IBI frames, step>" +
                    host::real_repr(rsa_monitor_->step_bpm_per_s) + " bpm/s)");
            } catch (const std::exception& e) {
                say(std::string("RSA reliability monitor unavailable: ") + e.what());
                rsa_monitor_.reset();
            }
        }
    }

    // ------------------------------------------------------------ each message

    // The time of each sample of the pulse window, newest first: the
    // capture time of the frame it was taken from, which the message that
    // brought it carries (the record time would add the time the frame
    // waited in the queues). Every message adds one sample once the window
    // holds any; frames the face and skin stage passed over leave gaps at
    // their true times.
    //
    // A step in the capture times longer than kPauseSec (the session was
    // paused: the computer slept) parts two stretches of video:
    // neither the samples nor the intervals before it are measured with those
    // after it. The stage measures again, as at its start: intervals once the
    // pulse window holds fresh samples only, RSA once its own window has
    // filled again with fresh intervals.
    void sample_times(const AnalysisMessage& m) {
        if (m.pulse_window.empty()) return;
        if (!pulse_times_.empty() && m.capture_time - pulse_times_.front() > kPauseSec) {
            samples_since_pause_ = 0;
            rsa_win_.clear();
            rsa_times_.clear();
        }
        if (samples_since_pause_) ++*samples_since_pause_;
        pulse_times_.push_front(m.capture_time);
        while (pulse_times_.size() > m.pulse_window.size()) pulse_times_.pop_back();
    }

    // The times of a window of `n` samples, newest first. Samples older than
    // the stage's first message (a window that was already filled when the
    // stage started) are placed back from the oldest known time at the
    // typical spacing of the known ones (the configured rate without two).
    std::vector<double> window_times(std::size_t n) const {
        std::vector<double> times(pulse_times_.begin(), pulse_times_.end());
        if (times.size() >= n || times.empty()) return times;
        double step = 1.0 / w_.options.camera_fps;
        if (times.size() >= 2) {
            std::vector<double> dt;
            for (std::size_t k = 1; k < times.size(); ++k) dt.push_back(times[k - 1] - times[k]);
            const double med = signal_proc::finite_median(dt);
            if (std::isfinite(med) && med > 0) step = med;
        }
        while (times.size() < n) times.push_back(times.back() - step);
        return times;
    }

    void dropout_cooldown(MeasurementRecord& phys) {
        if (phys.bad_face) {
            post_dropout_frames_ = dropout_cooldown_frames_;
        } else if (post_dropout_frames_ > 0) {
            --post_dropout_frames_;
            phys.bad_ibi = true;
        }
    }

    void pulse_quality_update(MeasurementRecord& phys, double capture_time) {
        signal_proc::PulseQualityMonitor& q = *quality_monitor_;
        try {
            q.update(phys.pulse_wave, phys.bad_face, phys.skin_red, capture_time);
            phys.pulse_quality = q.score;
            phys.pulse_quality_state = q.state;
            phys.pulse_quality_cause = q.cause;
            const double now_t = phys.time;
            if (now_t - last_quality_log_ >= kQualityLogSec) {
                last_quality_log_ = now_t;
                auto metric = [&](const char* key) {
                    const auto it = q.metrics.find(key);
                    return it == q.metrics.end() ? kNaN : it->second;
                };
                debug("QualityDiag | score=" + host::fixed(q.score, 3) + " state=" +
                      host::str(q.state) + " cause=" + q.cause +
                      " templCorr=" + host::fixed(metric("templ_corr"), 3) +
                      " beatCV=" + host::fixed(metric("beat_cv"), 3) +
                      " snr=" + host::fixed(metric("snr_db"), 2) + "dB");
            }
        } catch (const std::exception& e) {
            debug(std::string("quality scoring failed: ") + e.what());
        }
    }

    void ibi_step(AnalysisMessage& m) {
        MeasurementRecord& phys = m.phys_data_dict;
        if (static_cast<std::int64_t>(m.pulse_window.size()) < m.pulse_window_size) return;
        // The window still reaches back across a pause.
        if (samples_since_pause_ && *samples_since_pause_ < m.pulse_window_size) return;
        ++ibi_updates_;
        const bool bad_face = phys.bad_face;
        const double last_ibi = ibi_;

        // Without a face the last interval, rate, amplitude and slope are held.
        double raw_ibi = ibi_;
        if (!bad_face) {
            const std::vector<double> times = window_times(m.pulse_window.size());
            const signal_proc::PulseReading r = seam_get_ibi(ibi_hold_, m.pulse_window, times, params_);
            raw_ibi = r.ibi;
            hr_ = r.hr;
            pulse_amp_ = r.amplitude;
            pulse_slope_ = r.slope;
        } else {
            debug("ibi=" + host::real_repr(ibi_) + ", hr=" + host::real_repr(hr_) +
                  ", pulse_amp=" + host::real_repr(pulse_amp_) +
                  ", pulse_slope=" + host::real_repr(pulse_slope_));
            phys.bad_ibi = true;
        }
        ibi_ = seam_check_ibi_bounds(raw_ibi, last_ibi, params_);

        // A difference that is NaN is not above the limit.
        const bool bounded = std::abs(ibi_ - raw_ibi) > 1e-9;
        if (w_.options.pulse_diagnostics && (!std::isfinite(raw_ibi) || !std::isfinite(hr_) ||
                                             !std::isfinite(pulse_amp_) || !std::isfinite(pulse_slope_) || bounded)) {
            host::print_line(host::timestamp_ms(wall()) + " | IBIDiag | raw_ibi=" +
                             host::real_repr(raw_ibi) + " bounded_ibi=" + host::real_repr(ibi_) +
                             " last_ibi=" + host::real_repr(last_ibi) + " hr=" + host::real_repr(hr_) +
                             " pulse_amp=" + host::real_repr(pulse_amp_) +
                             " pulse_slope=" + host::real_repr(pulse_slope_) +
                             " bad_face=" + host::bool_text(bad_face));
        }
        if (!std::isfinite(hr_) || bounded) phys.bad_ibi = true;

        rsa_win_.appendleft(ibi_);
        rsa_times_.appendleft(m.capture_time);
        if (rsa_monitor_) {
            try {
                // The pulse quality of this record was judged before its
                // interval.
                const std::optional<host::State> pulse_state =
                    quality_monitor_ ? std::optional<host::State>(phys.pulse_quality_state) : std::nullopt;
                rsa_monitor_->update(m.pulse_window, ibi_, bad_face, phys.bad_ibi, m.capture_time, pulse_state);
            } catch (const std::exception& e) {
                debug(std::string("RSA reliability failed: ") + e.what());
            }
        }
        phys.ibi = ibi_;
        phys.hr = hr_;
        phys.pulse_amplitude = pulse_amp_;
        phys.pulse_slope = pulse_slope_;
        m.display_dict.marker_color = kWhite;
    }

    void rsa_reliability_fields(MeasurementRecord& phys) {
        const signal_proc::RsaReliabilityMonitor& r = *rsa_monitor_;
        phys.rsa_quality = r.score;
        phys.rsa_quality_state = r.state;
        phys.rsa_quality_cause = r.cause;
        phys.rsa_conf_p10 = r.conf_p10;
        phys.rsa_step_count = r.state != signal_proc::RSA_STATE_WARMUP ? r.step_count : kNaN;
        phys.rsa_contam_frac = r.contam_frac;
    }

    // The RSA window is ready once it holds its samples at the configured
    // camera rate, or, from a slower camera (or a stage that had to pass
    // frames over), once its samples span the window's time.
    bool rsa_window_ready() const {
        if (static_cast<std::int64_t>(rsa_win_.size()) >= rsa_winsize_) return true;
        const std::size_t n = rsa_times_.size();
        return n >= 2 && rsa_times_[0] - rsa_times_[n - 1] >= rsa_window_sec_;
    }

    void rsa_step(MeasurementRecord& phys, DisplayRecord& display) {
        if (rsa_window_ready()) {
            ++rsa_updates_;
            const double last_rsa_mag = rsa_mag_;
            // While the interval is bad the last magnitude and frequency are held.
            double mag = rsa_mag_, freq = rsa_freq_;
            if (!phys.bad_ibi) {
                const std::vector<double> window = rsa_win_.to_vector();
                const std::vector<double> times = rsa_times_.to_vector();
                const signal_proc::RsaReading r = seam_get_rsa(window, times, rsa_coeffs_, rsa_winsize_, params_,
                                                               ibi_hold_, steady_mag_, times.front());
                mag = r.magnitude;
                freq = r.frequency;
            }
            mag = seam_check_rsa_bounds(mag, last_rsa_mag, params_);
            rsa_mag_ = mag;
            rsa_freq_ = freq;
            phys.rsa_mag = rsa_mag_;
            phys.rsa_freq = rsa_freq_;

            dynamic_baseline_window_.appendleft(mag);
            static_baseline(mag);
            const bool dynamic_ready =
                static_cast<std::int64_t>(dynamic_baseline_window_.size()) >= dynamic_baseline_min_samples_;
            if (dynamic_ready) {
                const std::vector<double> window = dynamic_baseline_window_.to_vector();
                params_.baseline_updates_per_sec = update_rate();
                rsa_mag_base_ = seam_update_dynamic_baseline(rsa_mag_base_, window, params_);
            }
            phys.rsa_base = rsa_mag_base_;
            phys.rsa_std = rsa_mag_base_sd_;

            if (dynamic_ready && std::isfinite(rsa_mag_base_sd_)) meter(mag, phys, display);
        } else {
            if (w_.debug_pictures) display.corvane_output = black_image();
            display.marker_color = kWhite;
        }
        display.rsa_fill = static_cast<std::int64_t>(rsa_win_.size());
        display.rsa_size = rsa_winsize_;
        display.baseline_fill = static_cast<std::int64_t>(baseline_.size());
        display.baseline_size = baseline_size_;
    }

    // RSA updates per second: the measured message rate over the RSA
    // window, the configured camera rate until it can be measured.
    double update_rate() const {
        const std::size_t n = rsa_times_.size();
        if (n >= 2) {
            const double span = rsa_times_[0] - rsa_times_[n - 1];
            const double rate = static_cast<double>(n - 1) / span;
            if (std::isfinite(rate) && rate > 0) return rate;
        }
        return w_.options.camera_fps;
    }

    // The first baseline_size bounded magnitudes of the session; when the
    // last of them arrives, the mean of the later half (clipped to the
    // baseline bounds) and its spread (population standard deviation).
    void static_baseline(double mag) {
        if (static_cast<std::int64_t>(baseline_.size()) >= baseline_size_) return;
        baseline_.push_back(mag);
        if (static_cast<std::int64_t>(baseline_.size()) != baseline_size_) return;
        const std::size_t mid = baseline_.size() / 2;
        const std::size_t n = baseline_.size() - mid;
        double mean = 0.0;
        for (std::size_t i = mid; i < baseline_.size(); ++i) mean += baseline_[i];
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (std::size_t i = mid; i < baseline_.size(); ++i) var += (baseline_[i] - mean) * (baseline_[i] - mean);
        var /= static_cast<double>(n);
        const double lower = w_.options.baseline_lower;
        const double upper = w_.options.baseline_upper;
        // Clipping as the numeric library does it: NaN stays NaN.
        rsa_mag_base_ = std::isnan(mean) ? mean : std::min(std::max(mean, lower), upper);
        rsa_mag_base_sd_ = std::sqrt(var);
    }

    // The meter pictures, made only for the debug views. No stage writes
    // into an image of a record (a stage that changes one stores another),
    // and a put copies the image, so one image of each colour serves every
    // message that shows it; a new one is made only when the colour changes.
    const cv::Mat& black_image() {
        if (black_.empty()) black_ = cv::Mat::zeros(BLANK_IMAGE_SIZE, BLANK_IMAGE_SIZE, CV_8UC3);
        return black_;
    }
    const cv::Mat& colour_image(std::int64_t g, std::int64_t r) {
        if (colour_.empty() || colour_g_ != g || colour_r_ != r) {
            colour_ = cv::Mat(BLANK_IMAGE_SIZE, BLANK_IMAGE_SIZE, CV_8UC3,
                              cv::Scalar(0, static_cast<double>(g), static_cast<double>(r)));
            colour_g_ = g;
            colour_r_ = r;
        }
        return colour_;
    }

    // The meter moves one step towards the side of the baseline the
    // magnitude is on, and one more beyond one spread; its colour runs from
    // green (-255) through yellow (0) to red (+255).
    void meter(double m, MeasurementRecord& phys, DisplayRecord& display) {
        const double b = rsa_mag_base_, s = rsa_mag_base_sd_;
        if (m > b)
            scale_ += 1;
        else if (m < b)
            scale_ -= 1;
        if (m > b + s)
            scale_ += 1;
        else if (m < b - s)
            scale_ -= 1;
        scale_ = std::clamp<std::int64_t>(scale_, -255, 255);

        std::int64_t g = 255, r = 255;
        if (scale_ > 0) g = 255 - scale_;
        if (scale_ < 0) r = 255 + scale_;
        phys.color_red = r;
        phys.color_green = g;
        if (w_.debug_pictures) display.corvane_output = colour_image(g, r);
        display.scale = scale_;
        display.marker_color = BgrTriple{0, 0, 0};
    }

    void statistics() {
        const std::optional<double> due = loop_.statistics_due();
        if (!due) return;
        const double elapsed = *due;
        const auto rate = [elapsed](std::int64_t count) { return static_cast<double>(count) / elapsed; };
        PulseStats stats;
        loop_.flow_statistics(stats, elapsed, inputs_, outputs_);
        stats.ibi_fps = rate(ibi_updates_);
        stats.rsa_fps = rate(rsa_updates_);
        stats.rsa_fill = static_cast<std::int64_t>(rsa_win_.size());
        stats.rsa_target = rsa_winsize_;
        stats.baseline_fill = static_cast<std::int64_t>(dynamic_baseline_window_.size());
        stats.baseline_target = dynamic_baseline_winsize_;
        stats.rsa_base = rsa_mag_base_;
        stats.rsa_sd = rsa_mag_base_sd_;
        publish_runtime_telemetry(w_.telemetry, w_.options.telemetry.enabled, stats);
        inputs_ = ibi_updates_ = rsa_updates_ = outputs_ = 0;
    }

    // ------------------------------------------------------------------ ending

    void summaries() {
        if (rsa_monitor_) {
            const signal_proc::RsaQualitySummary s = rsa_monitor_->summary();
            summary_line("RSAQualitySummary", s.evaluated_sec, s.mean_score,
                         {{"reliable", s.reliable_frac}, {"doubtful", s.doubtful_frac},
                          {"unreliable", s.unreliable_frac}},
                         s.final_state);
        }
        if (quality_monitor_) {
            const signal_proc::PulseQualitySummary s = quality_monitor_->summary();
            summary_line("QualitySummary", s.evaluated_sec, s.mean_score,
                         {{"good", s.good_frac}, {"marginal", s.marginal_frac},
                          {"insufficient", s.insufficient_frac}},
                         s.final_state);
        }
    }

    static void summary_line(const char* name, double evaluated, double mean_score,
                             std::initializer_list<std::pair<const char*, double>> fractions,
                             const host::State& final_state) {
        std::string line = std::string(name) + " | evaluated=" + host::real_repr(evaluated) +
                           "s mean_score=" + host::real_repr(mean_score);
        for (const auto& [label, frac] : fractions) line += std::string(" ") + label + "=" + host::percent(frac);
        say(line + " final=" + host::str(final_state));
    }

    PulseStage& w_;
    StageLoop<AnalysisMessage, ResultMessage> loop_;

    // Statistics since the last publication.
    std::int64_t inputs_ = 0, ibi_updates_ = 0, rsa_updates_ = 0, outputs_ = 0;

    std::int64_t rsa_winsize_ = 0, baseline_size_ = 0;
    double rsa_window_sec_ = 0.0;
    std::int64_t dynamic_baseline_winsize_ = 0, dynamic_baseline_min_samples_ = 0;
    signal_proc::SignalParams params_;
    signal_proc::IntervalHold ibi_hold_;
    signal_proc::RecentMedian steady_mag_;                // the magnitude over the last rsa_steady_sec
    std::deque<double> pulse_times_;                      // newest first, one per pulse sample
    std::optional<std::int64_t> samples_since_pause_;     // none before the first pause
    host::BoundedDeque<double> rsa_win_;                  // newest first
    host::BoundedDeque<double> rsa_times_;                // capture times of rsa_win_
    std::vector<double> baseline_;                        // oldest first
    host::BoundedDeque<double> dynamic_baseline_window_;  // newest first
    std::vector<double> rsa_coeffs_;

    // Held values.
    double ibi_ = 750.0, hr_ = 80.0, pulse_amp_ = 0.0, pulse_slope_ = 0.0;
    double rsa_mag_ = 7.0, rsa_freq_ = 0.1;
    std::int64_t scale_ = 0;
    double rsa_mag_base_ = kNaN, rsa_mag_base_sd_ = kNaN;

    std::int64_t dropout_cooldown_frames_ = 0, post_dropout_frames_ = 0;

    std::unique_ptr<signal_proc::PulseQualityMonitor> quality_monitor_;
    double last_quality_log_ = 0.0;
    std::unique_ptr<signal_proc::RsaReliabilityMonitor> rsa_monitor_;

    cv::Mat black_, colour_;
    std::int64_t colour_g_ = -1, colour_r_ = -1;
};

void PulseStage::run() {
    run_releasing({results.queue(), telemetry.queue()}, [this] { Running(*this).run(); });
}

}  // namespace processes
