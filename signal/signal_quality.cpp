#include "signal/signal_quality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "signal/signal_dsp.h"
#include "signal/signal_pulse.h"
#include "signal/signal_rsa.h"

namespace signal_proc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double clamp01(double x) { return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0; }


struct Thresholds {
    double enter, exit, marginal;
};

Thresholds profile_thresholds(const std::string& profile) {
    if (profile == "balanced") return {0.60, 0.50, 0.35};
    if (profile == "strict") return {0.70, 0.60, 0.45};
    if (profile == "lenient") return {0.50, 0.40, 0.25};
    throw std::invalid_argument("unknown pulse quality profile '" + profile +
                                "' (balanced, strict or lenient)");
}

// Fewer samples than this make no spectrum of the wave worth reading.
constexpr std::size_t kSpectrumSamples = 16;

// Share of the band's power (0.5 to 4 Hz) that lies around the heart rate
// and its second harmonic, as a ratio in dB, from the spectrum of the wave's
// `samples` samples.
double pulse_snr_db(const dsp::HannSeries& spectrum, std::size_t samples, double fs, double pulse_hz) {
    const double lo = 0.5, hi = std::min(4.0, 0.45 * fs), df = 0.05;
    // The Hann window's main lobe is 2/T wide on either side.
    const double lobe = 2.0 * fs / static_cast<double>(samples);
    std::vector<double> freqs;
    for (double f = lo; f <= hi + 1e-9; f += df) freqs.push_back(f);
    std::vector<double> powers(freqs.size());
    spectrum.powers(freqs, powers);
    double signal = 0.0, noise = 0.0;
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        const double f = freqs[k], p = powers[k];
        const bool at_rate = std::abs(f - pulse_hz) <= lobe + 0.05 ||
                             std::abs(f - 2.0 * pulse_hz) <= lobe + 0.1;
        (at_rate ? signal : noise) += p;
    }
    if (!(signal > 0.0)) return kNaN;
    if (!(noise > 0.0)) return 40.0;
    return std::min(40.0, 10.0 * std::log10(signal / noise));
}

// How far noise near the pulse's harmonics moves a beat (ms, like a
// standard deviation). A beat is timed against the mean upstroke, which is
// made of the pulse's harmonics k f (f the heart rate); noise of power N_k
// near harmonic k moves the timing by a variance of
//   sum_k w_k N_k / (sum_k w_k)^2 / (2 pi f)^2,  with w_k = k^2 S_k,
// S_k the power at the harmonic. N_k is read half a heart rate either side
// of the harmonic (midway to its neighbours, as far as can be from the
// beats' own power), up to the band the beats are timed in. Timing the beats
// again on the halves of the samples cannot see noise that is alike on
// neighbouring frames (slow drifts of light or of the sensor, compression):
// both halves carry it alike. This measure sees it, but only roughly: it
// takes the window's power where a beat is timed on a part of one period
// (real noise moves the beats two to three times as far as it says), and
// the heart's own changes leak into its bins (a clean pulse reads 2 to 4
// ms). So it counts as it is: it holds the pulse back from good where such
// noise is strong, and stays below the halves' estimate on a clean pulse.
// From the spectrum of the wave; NaN without a pulse rate.
double harmonic_noise_ms(const dsp::HannSeries& spectrum, double fs, double pulse_hz) {
    if (!(pulse_hz > 0)) return kNaN;
    const double top = std::min(kTimingBandHz, 0.45 * fs);
    std::vector<double> hz;
    for (int k = 1; (k + 0.5) * pulse_hz <= top; ++k) {
        hz.push_back(k * pulse_hz);
        hz.push_back((k - 0.5) * pulse_hz);
        hz.push_back((k + 0.5) * pulse_hz);
    }
    if (hz.empty()) return kNaN;
    std::vector<double> power(hz.size());
    spectrum.powers(hz, power);
    double noise = 0.0, weight = 0.0;
    for (std::size_t k = 0; 3 * k < hz.size(); ++k) {
        const double w = static_cast<double>((k + 1) * (k + 1)) * power[3 * k];
        noise += w * 0.5 * (power[3 * k + 1] + power[3 * k + 2]);
        weight += w;
    }
    if (!(weight > 0)) return kNaN;
    return 1000.0 * std::sqrt(noise) / weight / (2.0 * std::numbers::pi * pulse_hz);
}

}  // namespace

TimingVerdict timing_verdict(const PulseAnalysis& a) {
    if (!std::isfinite(a.pulse_hz) || !(a.pulse_hz > 0) || !(a.timing.rate_hz > 0)) return {};
    const double per_beat = a.timing.rate_hz / a.pulse_hz;
    if (per_beat < 2.5) return {2, "low_frame_rate"};
    if (a.rate_ambiguous) return {2, "frame_gaps"};
    const double corrected = a.corrected_frac();
    if (corrected > 0.5) return {2, "corrected_beats"};
    if (per_beat < 4.0) return {1, "low_frame_rate"};
    // A gap of 40 % of a beat can hide its peak.
    if (a.timing.max_gap_s > 0.4 / a.pulse_hz) return {1, "frame_gaps"};
    if (corrected > 0.25) return {1, "corrected_beats"};
    return {};
}

void detail::VerdictTally::add(double last, double now, int which, double score) {
    const double dt = std::isfinite(last) && std::isfinite(now) ? std::clamp(now - last, 0.0, 1.0) : 0.0;
    evaluated += dt;
    seconds[which] += dt;
    score_sum += score;
    ++scores;
}

double detail::VerdictTally::mean_score() const {
    return scores ? score_sum / static_cast<double>(scores) : kNaN;
}

double beat_template_correlation(std::span<const double> wave, std::span<const double> positions,
                                 double half) {
    const std::size_t len = 2 * static_cast<std::size_t>(std::lround(half)) + 1;
    if (len < 3) return kNaN;
    const double n = static_cast<double>(wave.size());
    std::vector<std::vector<double>> beats;
    for (double p : positions) {
        const double start = p - static_cast<double>(len / 2);
        if (start < 0.0 || start + static_cast<double>(len - 1) > n - 1.0) continue;
        std::vector<double> seg(len);
        for (std::size_t j = 0; j < len; ++j) {
            const double pos = start + static_cast<double>(j);
            const std::size_t i = std::min(static_cast<std::size_t>(pos), wave.size() - 2);
            const double f = pos - static_cast<double>(i);
            seg[j] = wave[i] + f * (wave[i + 1] - wave[i]);
        }
        beats.push_back(std::move(seg));
    }
    if (beats.size() < 2) return kNaN;
    std::vector<double> mean(len, 0.0);
    for (const auto& b : beats)
        for (std::size_t j = 0; j < len; ++j) mean[j] += b[j] / static_cast<double>(beats.size());
    auto corr = [len](const std::vector<double>& a, const std::vector<double>& b) {
        double ma = 0, mb = 0;
        for (std::size_t j = 0; j < len; ++j) {
            ma += a[j];
            mb += b[j];
        }
        ma /= static_cast<double>(len);
        mb /= static_cast<double>(len);
        double sab = 0, saa = 0, sbb = 0;
        for (std::size_t j = 0; j < len; ++j) {
            sab += (a[j] - ma) * (b[j] - mb);
            saa += (a[j] - ma) * (a[j] - ma);
            sbb += (b[j] - mb) * (b[j] - mb);
        }
        return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
    };
    double sum = 0.0;
    for (const auto& b : beats) sum += corr(b, mean);
    return sum / static_cast<double>(beats.size());
}

// ------------------------------------------------------------ pulse quality

PulseQualityMonitor::PulseQualityMonitor(const std::string& profile_name, double fps_,
                                         double window_sec_, double warmup_sec_,
                                         double sustain_sec_, double skin_red_low_,
                                         double skin_red_high_)
    : profile(profile_name),
      fps(fps_),
      window_sec(window_sec_),
      sustain_sec(sustain_sec_),
      warmup_sec(warmup_sec_),
      skin_red_low(skin_red_low_),
      skin_red_high(skin_red_high_),
      score(kNaN),
      samples_(1),
      times_(1),
      lost_(1),
      red_(1),
      first_now_(kNaN),
      last_now_(kNaN),
      differs_since_(kNaN) {
    if (!(fps > 0) || !std::isfinite(fps))
        throw std::invalid_argument("pulse quality monitor: camera rate must be above 0");
    if (!(window_sec > 0))
        throw std::invalid_argument("pulse quality monitor: window must be above 0 seconds");
    const Thresholds t = profile_thresholds(profile);
    enter_thr = t.enter;
    exit_thr = t.exit;
    marginal_thr = t.marginal;
    const auto frames = static_cast<std::size_t>(std::max(8.0, std::round(window_sec * fps)));
    samples_ = host::BoundedDeque<double>(frames);
    times_ = host::BoundedDeque<double>(frames);
    lost_ = host::BoundedDeque<bool>(frames);
    red_ = host::BoundedDeque<double>(frames);
}

void PulseQualityMonitor::update(double pulse_wave, bool bad_face, double skin_red, double now) {
    if (!std::isfinite(first_now_) && std::isfinite(now)) first_now_ = now;
    samples_.appendleft(pulse_wave);
    times_.appendleft(now);
    lost_.appendleft(bad_face);
    red_.appendleft(bad_face ? kNaN : skin_red);
    judge(now);
    last_now_ = now;
}

namespace {

// The intervals' coefficient of variation; NaN for fewer than two.
double interval_cv(const std::vector<double>& intervals_ms) {
    if (intervals_ms.size() < 2) return kNaN;
    double m = 0.0, v = 0.0;
    for (double iv : intervals_ms) m += iv;
    m /= static_cast<double>(intervals_ms.size());
    for (double iv : intervals_ms) v += (iv - m) * (iv - m);
    v /= static_cast<double>(intervals_ms.size());
    return m > 0 ? std::sqrt(v) / m : kNaN;
}

// What the intervals' error runs at, against the estimate of it: above it
// (the estimate is the median over 20 s of spreads of a few beats' timings
// each, which runs low, and does not see what the rise's shape adds).
constexpr double kErrorOverEstimate = 1.3;

// The largest error (ms) of an interval that still counts as right at a
// camera of `rate_hz` frames a second: 15 ms from 28 frames a second up, 25
// ms from 20 (a frame is 35 to 50 ms there), 40 ms below (a frame is 50 to
// 100 ms).
double interval_tolerance_ms(double rate_hz) {
    if (rate_hz >= 28.0) return 15.0;
    if (rate_hz >= 20.0) return 25.0;
    return 40.0;
}

// How well the beats are timed, 0..1, from the recent estimate of an
// interval's error (a standard deviation, ms) against the tolerance, through
// the error expected (kErrorOverEstimate times the estimate) as a share r of
// the tolerance: 1 up to r = 0.35, 0.6 (the balanced profile's threshold to
// become good) at r = 0.55, where one interval in twenty or fewer misses the
// tolerance, and down to 0 at r = 1.5, where the beats are still found (the
// heart rate holds) but most intervals miss.
double timing_score(double error_ms, double rate_hz) {
    if (!std::isfinite(error_ms)) return kNaN;
    const double r = kErrorOverEstimate * error_ms / interval_tolerance_ms(rate_hz);
    if (r <= 0.55) return clamp01(0.6 + 0.4 * (0.55 - r) / 0.2);
    return clamp01(0.6 * (1.5 - r) / 0.95);
}

}  // namespace

PulseQualityMonitor::Measures PulseQualityMonitor::measure() const {
    Measures m;
    const std::size_t n = samples_.size();
    std::size_t lost = 0;
    for (bool b : lost_) lost += b ? 1 : 0;
    m.lost_frac = static_cast<double>(lost) / static_cast<double>(n);
    const std::vector<double> reds = red_.to_vector();
    m.red = finite_median(reds);

    // Measures need a few seconds of samples.
    const double seen = n >= 2 ? times_[0] - times_[n - 1] : 0.0;
    const double enough = n >= 2 && std::isfinite(seen) ? seen + seen / static_cast<double>(n - 1) : 0.0;
    if (n < 8 || enough < 3.0) return m;
    m.judged = true;
    const std::vector<double> window = samples_.to_vector();
    const std::vector<double> times = times_.to_vector();
    m.analysis = analyse_pulse(window, times, params, TimingError::split);
    const PulseAnalysis& a = m.analysis;
    double harmonic_noise = kNaN;
    if (std::isfinite(a.pulse_hz)) {
        m.templ = beat_template_correlation(a.wave, a.peaks, 0.5 * a.fs / a.pulse_hz);
        if (a.wave.size() >= kSpectrumSamples) {
            const dsp::HannSeries spectrum(a.wave, a.fs);
            m.snr = pulse_snr_db(spectrum, a.wave.size(), a.fs, a.pulse_hz);
            harmonic_noise = harmonic_noise_ms(spectrum, a.fs, a.pulse_hz);
        }
    }
    m.cv = interval_cv(a.intervals_ms);
    // The larger of the two ways of telling how far noise moves the beats.
    m.jitter = std::fmax(a.beat_error_ms, harmonic_noise);
    return m;
}

PulseQualityMonitor::Verdict PulseQualityMonitor::frame_verdict(const Measures& m) {
    // Each measure as 0..1: the beats timed finely enough for the
    // intervals (the estimated error of an interval over the last 20 s
    // against the tolerance at this camera rate), the intervals regular from
    // a variation of 20 % down to 8 % (the breathing alone varies them by a
    // few per cent). The waveform's own shape (how alike whole beats are,
    // how much of the band's power lies off the heart rate's harmonics)
    // varies from face to face and says nothing of the timing: it is
    // reported, not judged.
    const double s_timing = timing_score(m.jitter_recent, m.analysis.timing.rate_hz);
    const double s_cv = clamp01((0.20 - m.cv) / 0.12);
    score = std::isfinite(s_timing) ? std::min(s_timing, s_cv) * (1.0 - m.lost_frac) : 0.0;

    // The verdict of this frame, and its main cause.
    Verdict v;
    const bool was_good = state == STATE_GOOD;
    if (m.lost_frac >= 0.5) {
        v = {STATE_INSUFFICIENT, "no_face"};
    } else if (score >= (was_good ? exit_thr : enter_thr)) {
        v.state = STATE_GOOD;
    } else {
        v.state = score >= marginal_thr ? STATE_MARGINAL : STATE_INSUFFICIENT;
        if (m.lost_frac >= 0.2)
            v.cause = "face_lost";
        else if (!(s_cv < s_timing))
            // Beats the noise moves: more light on the face helps.
            v.cause = "low_snr";
        else
            v.cause = "irregular_rhythm";
    }
    if (v.state == STATE_GOOD && std::isfinite(m.red) && (m.red < skin_red_low || m.red > skin_red_high))
        v = {STATE_MARGINAL, m.red < skin_red_low ? "too_dark" : "too_bright"};
    // What the timing and the beats support, whatever the waveform. Where
    // they fall short, that is the cause to name (a slow camera, gaps, missed
    // beats move the timing too), unless the face itself was lost.
    if (m.lost_frac < 0.5) {
        const TimingVerdict tv = timing_verdict(m.analysis);
        if (tv.level > 0 && v.cause != "face_lost") {
            if (tv.level >= 2 || v.state == STATE_INSUFFICIENT)
                v.state = STATE_INSUFFICIENT;
            else if (v.state == STATE_GOOD)
                v.state = STATE_MARGINAL;
            v.cause = tv.cause;
        }
    }
    return v;
}

// The first verdict after the warm-up is taken at once; a later change of
// state once the verdicts have differed from the state for the sustain time
// (then the newest verdict is taken). While the state stands, its cause
// follows the newest verdict.
void PulseQualityMonitor::take_verdict(const Verdict& v, double now) {
    if (state == STATE_WARMUP || v.state == state) {
        state = v.state;
        cause = v.cause;
        differs_since_ = kNaN;
    } else {
        if (!std::isfinite(differs_since_)) differs_since_ = now;
        if (now - differs_since_ >= sustain_sec) {
            state = v.state;
            cause = v.cause;
            differs_since_ = kNaN;
        }
    }
    tally_.add(last_now_, now, state == STATE_GOOD ? 0 : state == STATE_MARGINAL ? 1 : 2, score);
}

void PulseQualityMonitor::judge(double now) {
    Measures m = measure();
    if (m.judged) {
        m.jitter_recent = jitters_.add(now, m.jitter);
        const Verdict v = frame_verdict(m);
        if (std::isfinite(first_now_) && now - first_now_ >= warmup_sec) take_verdict(v, now);
    }
    metrics["templ_corr"] = m.templ;
    metrics["beat_cv"] = m.cv;
    metrics["snr_db"] = m.snr;
    metrics["beat_jitter_ms"] = m.jitter_recent;
    metrics["bad_face_frac"] = m.lost_frac;
    metrics["skin_red"] = m.red;
    metrics["rate_hz"] = m.analysis.timing.rate_hz;
    metrics["max_gap_s"] = m.analysis.timing.max_gap_s;
    metrics["corrected_frac"] = m.analysis.corrected_frac();
}

PulseQualitySummary PulseQualityMonitor::summary() const {
    return {tally_.evaluated, tally_.mean_score(), tally_.fraction(0), tally_.fraction(1),
            tally_.fraction(2), state};
}

// ---------------------------------------------------------- RSA reliability

namespace {
// The breaths are judged a few times a second (the RSA of a whole window):
// every this many updates at `fps`.
std::size_t updates_per_judgement(double fps) {
    return static_cast<std::size_t>(std::max<std::int64_t>(1, std::llround(fps / 6.0)));
}
}  // namespace

RsaReliabilityMonitor::RsaReliabilityMonitor(std::int64_t frames, double fps_, double step_bpm_per_s_)
    : rsa_window_frames(frames),
      fps(fps_),
      step_bpm_per_s(step_bpm_per_s_),
      reliable_thr(0.6),
      doubtful_thr(0.35),
      score(kNaN),
      conf_p10(kNaN),
      step_count(kNaN),
      contam_frac(kNaN),
      pulse_doubt_frac(kNaN),
      conf_(1),
      contaminated_(1),
      steps_(1),
      unsupported_(1),
      corrected_(1),
      pulse_doubted_(1),
      rates_(1),
      ibis_(1),
      ibi_times_(1),
      breath_rates_(6),
      timing_noises_(1),
      last_ibi_(kNaN),
      last_now_(kNaN) {
    if (frames < 2) throw std::invalid_argument("RSA reliability monitor: window below 2 frames");
    if (!(fps > 0) || !std::isfinite(fps))
        throw std::invalid_argument("RSA reliability monitor: camera rate must be above 0");
    const auto size = static_cast<std::size_t>(frames);
    conf_ = host::BoundedDeque<double>(size);
    contaminated_ = host::BoundedDeque<bool>(size);
    steps_ = host::BoundedDeque<bool>(size);
    unsupported_ = host::BoundedDeque<bool>(size);
    corrected_ = host::BoundedDeque<bool>(size);
    pulse_doubted_ = host::BoundedDeque<bool>(size);
    rates_ = host::BoundedDeque<double>(size);
    ibis_ = host::BoundedDeque<double>(size);
    ibi_times_ = host::BoundedDeque<double>(size);
    timing_noises_ = host::BoundedDeque<double>(std::max<std::size_t>(1, size / updates_per_judgement(fps)));
}

namespace {
// The largest uncertainty of the median swing, as a share of it, that
// leaves it reliable.
constexpr double kMaxUncertainty = 0.175;
// The largest share of a window's interval steps whose pulse quality was
// judged not good that leaves its RSA reliable. The RSA magnitude is the
// median of the breaths' swings, and noise that moves the beats widens the
// swings of the breaths it falls in: with a fifth of the breaths widened
// the median moves to the clean breaths' 62nd percentile, within their
// spread; beyond that it leaves them. (Steps whose timing or beats fail
// outright are allowed half as many; a pulse judged marginal is the
// milder fault. The pulse quality holds a new verdict only once it has
// lasted a while, so a passing dip does not reach this share.)
constexpr double kMaxPulseDoubtedShare = 0.2;
// The most a heart rate may wander about the window's breathing (the part
// of the intervals' spread about it that carries over from beat to beat), as
// a share of the swing, and leave the swing reliable. Each breath's
// peak-to-trough takes in the wandering within the breath, which its cycle
// does not follow. A heart wandering as 1/f variability of 25 ms beside a
// swing of 60 ms reads about 0.2 here, and its breaths' swings then miss by
// more than 15 % for much of the time; a Mayer wave, taken out as the slow
// wave, leaves about 0.05, breathing that speeds up and slows down within
// the window about 0.07 (0.15 to 0.2 about one steady cycle); beats with
// timing noise or with each beat's own change alone, close to 0.
constexpr double kMaxWanderShare = 0.15;
// The largest uncertainty of the median swing, as a share of it, that the
// beats' timing noise (RsaAnalysis::timing_noise_ms, the median over the
// last window's judgements) may leave and the swing stay reliable. The
// breaths' fits take up much of that noise, so their scatter alone reads it
// low; and each breath's peak and trough take the noise's extremes, so it
// widens the swings too. Over intervals held per frame at 60, 72 and 90 bpm
// (breathing at 0.25 Hz swinging them 80 ms, beats placed off by 3 to
// 17 ms, 30-s windows 5 s apart), the windows whose uncertainty from the
// timing noise is below 0.05 of the swing miss it by more than 15 % in 1 %
// of cases, at 0.05 to 0.07 in 5 %, at 0.09 to 0.10 in 19 %, from 0.11 up
// in 26 to 31 %. 0.12 is the loosest bound (in hundredths) under which a
// camera whose noise wanders slowly over the face, placing beats about
// 13 ms off and reading the swings 20 % wide, is called reliable while
// wrong at most 5 % of a session.
constexpr double kMaxTimingUncertainty = 0.12;
}  // namespace

// The breaths of the window, as the stage's RSA reading measures them (with
// its smoothing, so that the breaths judged are the ones read). With
// fewer than four beats to a breath, a breath's highest and lowest interval
// depend on where its beats fall more than on the breathing, which matters
// once the intervals' timing error (a slow camera) reaches a fifth of the
// breath's swing. Where the breathing rate promises several whole breaths
// but few are found (a heart-rate trend or irregular intervals swamp them),
// the magnitude is the window's pattern rather than a breath's swing; and
// one breath swinging three times the median breath is a misplaced beat or
// a movement, with which the other breaths are rarely right either. Beats
// placed too loosely for the swing leave it to the noise, and a heart rate
// wandering widely about the breathing leaves it to the wandering (as does
// breathing that changes its rate widely within the window).
void RsaReliabilityMonitor::judge_breaths() {
    breaths_unfit_ = false;
    breaths_cause_.clear();
    const std::vector<double> ibis = ibis_.to_vector(), times = ibi_times_.to_vector();
    const RsaAnalysis a = analyse_rsa(ibis, times, rsa_coeffs, static_cast<std::int64_t>(ibis.size()), params);
    // One window's timing noise scatters widely (a covariance over a few
    // dozen beats, which a wandering heart rate pulls down); a camera's
    // noise changes slowly, so the judgement takes the median of the last
    // window's worth of judgements.
    timing_noises_.appendleft(a.timing_noise_ms);
    const double ibi = finite_median(ibis);
    if (!std::isfinite(a.reading.frequency) || !(a.reading.frequency > 0) || !(ibi > 0)) return;
    // The breathing rate over the last second of judgements: one window's
    // stray rate does not change the verdict.
    breath_rates_.appendleft(a.reading.frequency);
    const double f = finite_median(breath_rates_.to_vector());
    // With fewer than four beats to a breath the highest minus the lowest
    // interval of a breath depends on where the beats fall in it, and on
    // how the beat's shape follows its interval, as much as on the
    // breathing: whole sessions with finely timed beats read it 20 to 30 %
    // low. However fine the camera's timing, it is not reliable then.
    if (1000.0 / ibi / f < 3.8) {
        breaths_unfit_ = true;
        breaths_cause_ = "few_beats_per_breath";
        return;
    }
    // A slow wave of the heart rate beside the breathing bends each breath's
    // swing, and where the two are alike in size it is not certain which
    // one is the breathing.
    if (a.slow_wave_beside) {
        breaths_unfit_ = true;
        breaths_cause_ = "slow_hr_wave";
        return;
    }
    // The intervals' scatter about their breaths' cycles is the beats'
    // timing noise: over a breath's beats and the window's breaths, noise of
    // n ms on each interval leaves the median swing uncertain by about
    // 2 * n * sqrt(2 / beats per breath) * 1.25 / sqrt(breaths), which must
    // stay within a fifth of the swing (a weak or noisy pulse). The same
    // holds for the beats' timing noise, which each beat's error leaves on
    // two intervals (sqrt 2 of it on each), within its own bound.
    const double mag = a.reading.magnitude, breaths = static_cast<double>(a.breaths_ms.size());
    const auto uncertainty = [&](double interval_noise_ms) {
        return 2.0 * interval_noise_ms * std::sqrt(2.0 * ibi * f / 1000.0) * 1.25 / std::sqrt(std::max(1.0, breaths));
    };
    if (uncertainty(a.beat_noise_ms) > kMaxUncertainty * mag ||
        uncertainty(std::numbers::sqrt2 * finite_median(timing_noises_.to_vector())) > kMaxTimingUncertainty * mag) {
        breaths_unfit_ = true;
        breaths_cause_ = "low_confidence";
        return;
    }
    // A heart rate that wanders about the breathing by more than 0.15 of its
    // swing: each breath's peak-to-trough is partly that wandering. Breathing
    // that changes its rate or size within the window leaves as much over
    // one steady cycle: the window's one reading does not stand for it.
    if (a.wander_ms > kMaxWanderShare * mag) {
        breaths_unfit_ = true;
        breaths_cause_ = "slow_hr_wave";
        return;
    }
    if (a.steady_wander_ms > kMaxWanderShare * mag) {
        breaths_unfit_ = true;
        breaths_cause_ = "irregular_breathing";
        return;
    }
    const double expected = a.span_s * a.reading.frequency;
    const double found = static_cast<double>(a.breaths_ms.size());
    if (found == 0.0 || (expected >= 2.0 && found < std::floor(0.4 * expected))) {
        breaths_unfit_ = true;
        breaths_cause_ = "irregular_breathing";
        return;
    }
    const double typical = finite_median(a.breaths_ms);
    if (a.breaths_ms.size() >= 3 && *std::max_element(a.breaths_ms.begin(), a.breaths_ms.end()) > 3.0 * typical) {
        breaths_unfit_ = true;
        breaths_cause_ = "irregular_breathing";
    }
}

// Confidence of a frame's pulse (how finely its window's beats are timed)
// and whether its timing and beats support a measurement.
RsaReliabilityMonitor::FramePulse RsaReliabilityMonitor::frame_pulse(std::span<const double> ibi_win,
                                                                     bool bad_face) const {
    FramePulse f;
    if (bad_face) return f;
    const std::vector<double> times(pulse_times_.begin(), pulse_times_.end());
    const PulseAnalysis a = analyse_pulse(ibi_win, times, params, TimingError::split);
    // How finely the window's beats are timed: the breaths' swings are
    // read from their intervals.
    f.conf = clamp01(timing_score(a.beat_error_ms, a.timing.rate_hz));
    f.timing = timing_verdict(a);
    return f;
}

// Whether a new interval's beat rate differs from the previous one's faster
// than a heart can change.
bool RsaReliabilityMonitor::is_step(double ibi) const {
    if (!(std::isfinite(ibi) && ibi > 0 && std::isfinite(last_ibi_) && last_ibi_ > 0 &&
          std::abs(ibi - last_ibi_) > 0.5))
        return false;
    // bpm per second over the two intervals' mean duration.
    const double rate = std::abs(60000.0 / ibi - 60000.0 / last_ibi_) / ((ibi + last_ibi_) / 2000.0);
    // The limit holds up to a resting rate; above it, it grows with the
    // square of the rate, which keeps the change allowed per beat the same
    // share of the rate (a fast heart's breathing changes its rate by as
    // many bpm in a far shorter beat).
    const double mean_bpm = 120000.0 / (ibi + last_ibi_);
    return rate > step_bpm_per_s * std::max(1.0, (mean_bpm / 75.0) * (mean_bpm / 75.0));
}

namespace {

double count_true(const host::BoundedDeque<bool>& flags) {
    double n = 0;
    for (bool f : flags) n += f ? 1 : 0;
    return n;
}

}  // namespace

// The window's measures as 0..1 scores, and its score.
RsaReliabilityMonitor::WindowScores RsaReliabilityMonitor::window_scores() {
    WindowScores s;
    // How finely the window's beats were timed is reported; the breaths
    // judge it for the RSA (their swings against the intervals' scatter,
    // judge_breaths): a swing read from many beats stands where single
    // intervals miss.
    conf_p10 = finite_quantile(conf_.to_vector(), 0.10);
    step_count = count_true(steps_);
    contam_frac = count_true(contaminated_) / static_cast<double>(contaminated_.size());
    s.contam = clamp01(1.0 - contam_frac / 0.5);
    s.step = 1.0 / (1.0 + step_count / 2.0);
    // Timing or beats that do not support the intervals in more than a
    // tenth of the window: the RSA of the window is not reliable.
    const double frames = static_cast<double>(unsupported_.size());
    s.timing = clamp01(1.0 - count_true(unsupported_) / frames / 0.2);
    s.beats = clamp01(1.0 - count_true(corrected_) / frames / 0.2);
    s.score = s.contam * s.step * std::min(1.0, 0.5 + 0.5 * std::min(s.timing, s.beats));
    if (s.timing < 0.5 || s.beats < 0.5) s.score = std::min(s.score, reliable_thr - 0.01);
    // Beats the pulse quality does not vouch for in more than a fifth of the
    // window: their times cannot carry the breaths' swing.
    pulse_doubt_frac = count_true(pulse_doubted_) / frames;
    s.pulse_doubted = pulse_doubt_frac > kMaxPulseDoubtedShare;
    if (s.pulse_doubted) s.score = std::min(s.score, reliable_thr - 0.01);
    return s;
}

// How far the heart rate moves across the window (bpm): the spread of the
// medians of its sixths (breathing mostly averages out within each); NaN
// when none is known.
double RsaReliabilityMonitor::rate_spread() const {
    const std::vector<double> rates = rates_.to_vector();
    const std::size_t part = rates.size() / 6;
    double lo_rate = kNaN, hi_rate = kNaN;
    for (std::size_t k = 0; k < 6 && part > 0; ++k) {
        const double m = finite_median(std::span<const double>(rates).subspan(k * part, part));
        if (!std::isfinite(m)) continue;
        lo_rate = std::isfinite(lo_rate) ? std::min(lo_rate, m) : m;
        hi_rate = std::isfinite(hi_rate) ? std::max(hi_rate, m) : m;
    }
    return hi_rate - lo_rate;
}

// The main cause of a window that is not reliable.
std::string RsaReliabilityMonitor::window_cause(const WindowScores& s, double spread) const {
    const bool trend = spread > 10.0;
    const double worst = std::min({s.contam, s.step, s.timing, s.beats});
    if (trend && worst >= 0.5) return "hr_trend";
    if (breaths_unfit_ && worst >= 0.5)
        // Breaths lost while the rate moves: its trend hides them.
        return breaths_cause_ == "irregular_breathing" && spread > 5.0 ? "hr_trend" : breaths_cause_;
    // A weak or noisy pulse: more light on the face.
    if (s.pulse_doubted && worst >= 0.5) return "low_confidence";
    if (s.timing == worst) return "low_frame_rate";
    if (s.beats == worst) return "corrected_beats";
    if (s.contam < 1.0 && s.contam <= s.step) return "contaminated";
    if (s.step < 1.0) return "artifact_steps";
    return "low_confidence";
}

void RsaReliabilityMonitor::judge_window(double now) {
    const WindowScores s = window_scores();
    score = s.score;
    const double spread = rate_spread();
    if (spread > 10.0) score = std::min(score, doubtful_thr - 0.01);
    // The breaths, judged a few times a second (the RSA of a whole window).
    if (since_breaths_ <= 0) {
        judge_breaths();
        since_breaths_ = static_cast<std::int64_t>(updates_per_judgement(fps));
    }
    --since_breaths_;
    if (breaths_unfit_) score = std::min(score, reliable_thr - 0.01);
    if (score >= reliable_thr) {
        state = RSA_STATE_RELIABLE;
        cause.clear();
    } else {
        state = score >= doubtful_thr ? RSA_STATE_DOUBTFUL : RSA_STATE_UNRELIABLE;
        cause = window_cause(s, spread);
    }
    tally_.add(last_now_, now, state == RSA_STATE_RELIABLE ? 0 : state == RSA_STATE_DOUBTFUL ? 1 : 2, score);
}

void RsaReliabilityMonitor::update(std::span<const double> ibi_win, double ibi, bool bad_face, bool bad_ibi, double now,
                                   const std::optional<host::State>& pulse_state) {
    // The pulse window's sample times: one more per update once it holds
    // samples.
    if (!ibi_win.empty()) {
        pulse_times_.push_front(now);
        while (pulse_times_.size() > ibi_win.size()) pulse_times_.pop_back();
    }
    const FramePulse f = frame_pulse(ibi_win, bad_face);
    const bool step = is_step(ibi);
    if (std::isfinite(ibi)) last_ibi_ = ibi;
    conf_.appendleft(f.conf);
    contaminated_.appendleft(bad_face || bad_ibi);
    steps_.appendleft(step);
    unsupported_.appendleft(f.timing.level > 0 && f.timing.cause != "corrected_beats");
    corrected_.appendleft(f.timing.cause == "corrected_beats");
    // Still warming up, the pulse quality has not judged the beats: that
    // does not count against them.
    pulse_doubted_.appendleft(pulse_state && *pulse_state == STATE_INSUFFICIENT);
    rates_.appendleft(std::isfinite(ibi) && ibi > 0 ? 60000.0 / ibi : kNaN);
    ibis_.appendleft(ibi);
    ibi_times_.appendleft(now);
    if (conf_.full()) judge_window(now);
    last_now_ = now;
}

RsaQualitySummary RsaReliabilityMonitor::summary() const {
    return {tally_.evaluated, tally_.mean_score(), tally_.fraction(0), tally_.fraction(1),
            tally_.fraction(2), state};
}

// ---------------------------------------------------------------- factories

std::unique_ptr<PulseQualityMonitor> monitor_from_constants(const settings::Constants& c, double cam_fps) {
    auto m = std::make_unique<PulseQualityMonitor>(
        c.text("PULSE_QUALITY_PROFILE"), cam_fps, c.real("PULSE_QUALITY_WINDOW_SEC"),
        c.real("PULSE_QUALITY_WARMUP_SEC"), c.real("PULSE_QUALITY_SUSTAIN_SEC"),
        c.real("PULSE_QUALITY_SKIN_RED_LOW"), c.real("PULSE_QUALITY_SKIN_RED_HIGH"));
    m->params = signal_params_from_constants();
    return m;
}

std::unique_ptr<RsaReliabilityMonitor> rsa_monitor_from_constants(const settings::Constants& c,
                                                                  double cam_fps) {
    if (!(cam_fps > 0) || !std::isfinite(cam_fps))
        throw std::invalid_argument("RSA reliability monitor: camera rate must be above 0");
    const double frames = std::round(c.real("RSA_WINDOW_SEC") * cam_fps);
    auto m = std::make_unique<RsaReliabilityMonitor>(static_cast<std::int64_t>(std::max(2.0, frames)),
                                                     cam_fps, c.real("RSA_QUALITY_STEP_BPM_PER_S"));
    m->params = signal_params_from_constants();
    m->rsa_coeffs = savgol_coeffs(settings::Constants::rsa_savgol_window_samples(), c.integer("RSA_SAVGOL_POLYORDER"));
    return m;
}

}  // namespace signal_proc
