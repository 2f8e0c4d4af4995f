// The two quality monitors of the pulse and RSA stage.
//
// The pulse quality monitor judges, frame by frame, whether the skin pulse
// samples carry intervals and a heart rate to trust. Above all: how finely
// the beats are timed. The beats of each window are timed again on its even
// and on its odd samples alone; how far the two timings of a beat differ
// says how far the samples' noise moves the beats (from a camera below 20
// frames a second, the placement's own estimate from what the mean upstroke
// leaves of each beat's). Over the last 20 s this estimate of an interval's
// error, against the error allowed at the camera's rate (15 ms from 28
// frames a second, 25 ms from 20, 40 ms below), keeps the pulse from
// "good" with the cause "low_snr" where the intervals would miss by more
// in more than one beat of twenty. Beside it: how regular the intervals are
// (coefficient of variation; "irregular_rhythm"), how often the face was
// lost and whether the skin is lit within range. How alike whole beats are
// and how much of the band's power lies at the heart rate are reported, not
// judged: a face's pulse waveform (a dicrotic wave, a beat that stretches
// with its interval) changes them, not the timing.
//
// The RSA reliability monitor judges whether the RSA window can be trusted:
// beat-rate steps too fast for a heart (artefacts), the share of frames
// without a face or with a bad interval, and the window's pulse: where more
// than a fifth of its interval steps came while the pulse quality was
// insufficient (its warm-up does not count), the beats are too noisy to
// time the breaths' swing ("low_confidence"). How finely the beats were
// timed is reported (the tenth percentile of the frames' timing score); the
// breaths judge it for the RSA: a swing read from all the beats of a breath
// stands where single intervals miss.
//
// Both also judge whether the frames' timing and the beats support a
// measurement at all: too few samples per beat for the heart rate
// ("low_frame_rate"), gaps between frames long enough to hide a beat
// ("frame_gaps") and windows where many intervals had to be left out as
// missed or extra beats ("corrected_beats") keep the pulse from "good" and
// the RSA from reliable, with that cause. A heart rate whose medians over
// sixths of the RSA window differ by more than 10 bpm (a ramp, not
// breathing) makes its RSA unreliable ("hr_trend"). The RSA monitor also
// judges the window's breaths as the RSA is measured from them: fewer than
// four beats to a breath ("few_beats_per_breath"), a slow wave of the heart
// rate near 0.1 Hz swinging the intervals beside the breathing, or too alike
// to it in size to tell which is the breathing, or read in place of faster
// breathing that its breaths leave over ("slow_hr_wave"), intervals
// scattered about the breaths' cycles too widely for the swing, or beats
// placed late and early by too much for it (a late beat lengthens one
// interval and shortens the next; beats placed loosely by a weak or noisy
// pulse: "low_confidence"), a heart rate that
// wanders about the window's breathing by more than 0.15 of its swing
// ("slow_hr_wave"), breathing that changes its rate or size within the
// window as widely, too few whole breaths found for the breathing rate or
// one breath far beyond the others ("irregular_breathing", or "hr_trend"
// while the rate moves) keep the RSA from reliable. Its step
// limit (RSA_QUALITY_STEP_BPM_PER_S) holds up to 75 bpm and grows with the
// square of the rate above, so that a fast heart's breathing is no step.
//
// Both monitors are plain objects fed by one thread; their members are read
// after each update. update() and summary() are virtual so that a stage can
// be driven with a scripted monitor.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/deque.h"
#include "host/value.h"
#include "settings/constants.h"
#include "signal/signal_dsp.h"
#include "signal/signal_pulse.h"
#include "signal/signal_quality_states.h"

namespace signal_proc {

struct PulseQualitySummary {
    double evaluated_sec;  // record seconds judged after the warm-up
    double mean_score;     // NaN when nothing was judged
    double good_frac;
    double marginal_frac;
    double insufficient_frac;
    host::State final_state;
};

struct RsaQualitySummary {
    double evaluated_sec;
    double mean_score;
    double reliable_frac;
    double doubtful_frac;
    double unreliable_frac;
    host::State final_state;
};

namespace detail {
// Record seconds spent in each of three verdicts after the warm-up, and the
// scores seen meanwhile.
struct VerdictTally {
    double evaluated = 0.0;
    double seconds[3] = {0.0, 0.0, 0.0};
    double score_sum = 0.0;
    std::int64_t scores = 0;

    // Adds the time from `last` to `now` (a gap counts as at most one
    // second) to verdict `which`, and the score.
    void add(double last, double now, int which, double score);
    double fraction(int which) const { return evaluated > 0 ? seconds[which] / evaluated : 0.0; }
    double mean_score() const;
};
}  // namespace detail

// Whether the timing and the beats of one analysed pulse window support a
// measurement: level 0 yes, 1 only doubtfully, 2 not at all, with the cause
// ("low_frame_rate": fewer than 4 samples per beat, or 2.5 for level 2;
// "frame_gaps": a gap of 40 % of a beat, or for level 2 gaps that leave the
// rate open between the pulse and twice it; "corrected_beats": more than a
// quarter of the intervals left out, or half for level 2).
struct TimingVerdict {
    int level = 0;
    std::string cause;
};
TimingVerdict timing_verdict(const PulseAnalysis& a);

class PulseQualityMonitor {
public:
    // Thresholds of the named profile ("balanced", "strict", "lenient");
    // std::invalid_argument for another name or a rate that is not above 0.
    PulseQualityMonitor(const std::string& profile, double fps, double window_sec,
                        double warmup_sec, double sustain_sec, double skin_red_low,
                        double skin_red_high);
    virtual ~PulseQualityMonitor() = default;

    // One frame: its pulse sample, whether it lacked a usable face, the
    // mean red of its skin (NaN when none) and its record time (s).
    virtual void update(double pulse_wave, bool bad_face, double skin_red, double now);
    virtual PulseQualitySummary summary() const;

    // Settings.
    std::string profile;
    double fps;
    double window_sec;
    double enter_thr;     // score to become good
    double exit_thr;      // score below which good is left
    double marginal_thr;  // score below which the pulse is insufficient
    double sustain_sec;   // how long a new verdict must hold before it is taken
    double warmup_sec;
    double skin_red_low;
    double skin_red_high;
    // Parameters of the beat analysis.
    SignalParams params;

    // After each update: the score (0..1, NaN before there is enough to
    // judge), the state, the main cause of a state other than good (empty
    // otherwise), and the measures behind it: "beat_jitter_ms" (the median
    // over the last 20 s of the estimated error of an interval that the
    // samples' noise causes, ms), "beat_cv", "bad_face_frac", "skin_red",
    // "rate_hz" (samples per second received), "max_gap_s",
    // "corrected_frac", and, reported only, "templ_corr" (how alike whole
    // beats are) and "snr_db" (the band's power at the heart rate and its
    // harmonic against the rest).
    double score;
    host::State state = STATE_WARMUP;
    std::string cause;
    std::map<std::string, double> metrics;

private:
    // The measures of the window behind the score; `judged` once it holds a
    // few seconds of samples.
    struct Measures {
        bool judged = false;
        double lost_frac = 0.0;
        double red = std::numeric_limits<double>::quiet_NaN();
        double templ = std::numeric_limits<double>::quiet_NaN();
        double cv = std::numeric_limits<double>::quiet_NaN();
        double snr = std::numeric_limits<double>::quiet_NaN();
        double jitter = std::numeric_limits<double>::quiet_NaN();         // this window's
        double jitter_recent = std::numeric_limits<double>::quiet_NaN();  // the recent median
        PulseAnalysis analysis;
    };
    struct Verdict {
        host::State state;
        std::string cause;
    };
    Measures measure() const;
    Verdict frame_verdict(const Measures& m);  // sets the score
    void take_verdict(const Verdict& v, double now);
    void judge(double now);

    // The beat jitters of the judgements over the last kJitterSpanSec (by
    // record time): one window holds too few beats to tell noise from a
    // heart's own changes, so the verdict reads their median.
    static constexpr double kJitterSpanSec = 20.0;
    RecentMedian jitters_{kJitterSpanSec};
    host::BoundedDeque<double> samples_;  // newest first
    host::BoundedDeque<double> times_;
    host::BoundedDeque<bool> lost_;
    host::BoundedDeque<double> red_;
    double first_now_;
    double last_now_;
    double differs_since_;  // record time since when the verdicts differ from the state
    detail::VerdictTally tally_;  // good, marginal, insufficient
};

class RsaReliabilityMonitor {
public:
    // std::invalid_argument for a window of fewer than 2 frames or a rate
    // that is not above 0.
    RsaReliabilityMonitor(std::int64_t rsa_window_frames, double fps, double step_bpm_per_s);
    virtual ~RsaReliabilityMonitor() = default;

    // One interval step: the pulse window it came from (newest first), the
    // bounded interval (ms), the frame's flags, its record time (s) and the
    // pulse quality state of the same frame (none without a pulse quality
    // monitor: the step is then judged without it).
    virtual void update(std::span<const double> ibi_win, double ibi, bool bad_face, bool bad_ibi, double now,
                        const std::optional<host::State>& pulse_state);
    virtual RsaQualitySummary summary() const;

    // Settings.
    std::int64_t rsa_window_frames;  // interval steps judged together
    double fps;
    double step_bpm_per_s;  // a faster change of the beat rate is an artefact
    double reliable_thr;
    double doubtful_thr;
    SignalParams params;
    // The smoothing the stage's RSA reading uses (Savitzky-Golay, convolution
    // order; empty: none), so that the breaths judged are the ones read.
    std::vector<double> rsa_coeffs;

    // After each update (NaN, warm-up and empty until the window has filled
    // once): score 0..1, state, cause, the 10th percentile over the window
    // of how finely its frames' beats were timed (0..1), the artefact steps
    // in the window, the share of its frames without a face or with a bad
    // interval and the share of its steps whose pulse quality was judged
    // insufficient.
    double score;
    host::State state = RSA_STATE_WARMUP;
    std::string cause;
    double conf_p10;
    double step_count;
    double contam_frac;
    double pulse_doubt_frac;

private:
    host::BoundedDeque<double> conf_;
    host::BoundedDeque<bool> contaminated_;
    host::BoundedDeque<bool> steps_;
    host::BoundedDeque<bool> unsupported_;  // timing too poor for the beats
    host::BoundedDeque<bool> corrected_;    // many beats left out
    host::BoundedDeque<bool> pulse_doubted_;  // pulse quality judged, not good
    host::BoundedDeque<double> rates_;      // beat rate of each update (bpm)
    host::BoundedDeque<double> ibis_;       // the bounded intervals (ms), newest first
    host::BoundedDeque<double> ibi_times_;  // and their record times (s)
    std::int64_t since_breaths_ = 0;        // updates until the breaths are judged again
    host::BoundedDeque<double> breath_rates_;  // the last judgements' breathing rates (Hz)
    host::BoundedDeque<double> timing_noises_;  // the judgements' timing noise over the last window (ms)
    bool breaths_unfit_ = false;            // the window's breaths do not support
    std::string breaths_cause_;             // its RSA magnitude, and why
    std::deque<double> pulse_times_;        // of the pulse window, newest first
    struct FramePulse {
        double conf = 0.0;
        TimingVerdict timing;
    };
    struct WindowScores {
        double contam, step, timing, beats, score;
        bool pulse_doubted;  // too many steps the pulse quality does not vouch for
    };
    FramePulse frame_pulse(std::span<const double> ibi_win, bool bad_face) const;
    bool is_step(double ibi) const;
    WindowScores window_scores();
    double rate_spread() const;
    std::string window_cause(const WindowScores& s, double spread) const;
    void judge_window(double now);
    void judge_breaths();
    double last_ibi_;
    double last_now_;
    detail::VerdictTally tally_;  // reliable, doubtful, unreliable
};

// The monitors as the settings describe them, for a camera of `cam_fps`.
// Pulse: PULSE_QUALITY_PROFILE, PULSE_QUALITY_WINDOW_SEC,
// PULSE_QUALITY_WARMUP_SEC, PULSE_QUALITY_SUSTAIN_SEC,
// PULSE_QUALITY_SKIN_RED_LOW/HIGH. RSA: RSA_WINDOW_SEC (the stage's RSA
// window), RSA_QUALITY_STEP_BPM_PER_S. A missing setting or a bad value
// throws.
std::unique_ptr<PulseQualityMonitor> monitor_from_constants(const settings::Constants& constants,
                                                            double cam_fps);
std::unique_ptr<RsaReliabilityMonitor> rsa_monitor_from_constants(const settings::Constants& constants,
                                                                  double cam_fps);


// How alike the beats of `wave` are: the mean correlation of each beat
// (`half` samples either side of its position) with the mean beat; NaN for
// fewer than two whole beats.
double beat_template_correlation(std::span<const double> wave, std::span<const double> positions,
                                 double half);

}  // namespace signal_proc
